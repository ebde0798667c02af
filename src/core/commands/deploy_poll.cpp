#include "commands/deploy_poll.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "app_handle.hpp"
#include "commands/deploy_follower.hpp"
#include "commands/deploy_notice.hpp"
#include "forge/api_client.hpp"
#include "forge/mock.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace quaylight::commands {

namespace {

constexpr std::chrono::milliseconds mock_delay{800};
constexpr const char* no_token = "No API token configured";

follow::FetchError fetch_error_of(const ApiError& error) {
    using Kind = follow::FetchError::Kind;
    switch (error.kind) {
        case ApiError::Kind::Unauthorized:
            return {Kind::Unauthorized, error.display(), {}};
        case ApiError::Kind::ServerError:
            if (error.payload.starts_with("HTTP 404 "))
                return {Kind::NotFound, error.display(), {}};
            if (error.payload.starts_with("HTTP 429 "))
                return {Kind::RateLimited, error.display(), {}};
            break;
        case ApiError::Kind::NetworkError:
        case ApiError::Kind::ParseError:
            break;
    }
    return {Kind::Other, error.display(), {}};
}

// Forge as the follower of one site sees it, through a fresh ApiClient per request (the
// connections live in the engine) with the token cached at that moment.
class ForgeSource : public follow::DeploymentSource {
  public:
    ForgeSource(AppState& state, std::uint64_t server_id, std::uint64_t site_id,
                http::Engine& engine)
        : state_(state), server_id_(server_id), site_id_(site_id), engine_(engine) {}

    void deployment(std::optional<std::uint64_t> id,
                    std::function<void(follow::DeploymentFetched)> done) override {
        auto token = state_.get_token();
        if (!token) {
            done({std::unexpected(
                      follow::FetchError{follow::FetchError::Kind::Unauthorized, no_token, {}}),
                  std::nullopt});
            return;
        }
        auto client = std::make_shared<const ApiClient>(state_.api_url(), engine_);
        client->deployment_history(
            *token, server_id_, site_id_,
            [client, id, done = std::move(done)](ApiResult<std::vector<models::Deployment>> list) {
                if (!list) {
                    done({std::unexpected(fetch_error_of(list.error())), std::nullopt});
                    return;
                }
                std::optional<models::Deployment> found;
                if (!id) {
                    if (!list->empty()) found = list->front();
                } else if (auto it = std::ranges::find(*list, *id, &models::Deployment::id);
                           it != list->end()) {
                    found = *it;
                }
                if (id && !found) {
                    done({std::unexpected(follow::FetchError{
                              follow::FetchError::Kind::NotFound, "not in the history", {}}),
                          std::nullopt});
                    return;
                }
                done({std::move(found), std::nullopt});
            });
    }

    void output(std::uint64_t, std::function<void(follow::OutputFetched)> done) override {
        auto token = state_.get_token();
        if (!token) {
            done({std::unexpected(
                      follow::FetchError{follow::FetchError::Kind::Unauthorized, no_token, {}}),
                  std::nullopt});
            return;
        }
        auto client = std::make_shared<const ApiClient>(state_.api_url(), engine_);
        client->deployment_log(
            *token, server_id_, site_id_,
            [client, done = std::move(done)](ApiResult<std::string> log) {
                if (!log) {
                    done({std::unexpected(fetch_error_of(log.error())), std::nullopt});
                    return;
                }
                done({std::move(*log), std::nullopt});
            });
    }

  private:
    AppState& state_;
    const std::uint64_t server_id_;
    const std::uint64_t site_id_;
    http::Engine& engine_;
};

}  // namespace

void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id, PollCallback done,
                 http::Engine& engine) {
    AppState& state = app.state();
    if (state.mock()) {
        // A timer, not a sleeping worker: many polls may wait at once.
        app.runtime().spawn_after(mock_delay, [&app, server_id, site_id, done = std::move(done)] {
            auto result = app.mock_state().poll_deploy(server_id, site_id);
            // Only a deployment started here ends with a notice, and only once.
            if (follow::is_terminal(result.status) &&
                app.mock_state().claim_end(server_id, site_id))
                notify_deployment_end(app, server_id, site_id, result.status);
            done(std::move(result));
        });
        return;
    }
    if (!state.get_token()) {
        done(std::unexpected(std::string(no_token)));
        return;
    }
    const auto started = state.started_deployment(server_id, site_id);
    follow::FollowTarget target;
    target.requested = started.has_value();
    if (started) target.deployment_id = started->deployment_id;
    auto follower = state.followers().follower_for(
        {server_id, site_id}, target, [&](const follow::FollowTarget& wanted) {
            return std::make_shared<follow::DeployFollower>(
                wanted, std::make_shared<ForgeSource>(state, server_id, site_id, engine),
                [] { return std::chrono::steady_clock::now(); }, follow::Budget{},
                [&app, server_id, site_id](const models::DeployPollResult& result) {
                    notify_deployment_end(app, server_id, site_id, result.status);
                });
        });
    follower->poll(std::move(done));
}

}  // namespace quaylight::commands
