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
#include "keychain.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace quaylight::commands {

namespace {

constexpr std::chrono::milliseconds mock_delay{800};
constexpr const char* no_token = "No API token configured";

// How a failed request counts for the follower: the error's kind and HTTP status, and the
// wait Forge named for a 429 (none named, as always on a legacy base: the follower's default
// wait).
follow::FetchError fetch_error_of(const ApiError& error) {
    using Kind = follow::FetchError::Kind;
    if (error.status == 429 && error.kind != ApiError::Kind::RateLimited) {
        return {Kind::RateLimited, error.display(), {}};
    }
    switch (error.kind) {
        case ApiError::Kind::Unauthorized:
            return {Kind::Unauthorized, error.display(), {}};
        case ApiError::Kind::RateLimited:
            return {Kind::RateLimited, error.display(),
                    error.retry_after.value_or(std::chrono::seconds::zero())};
        default:
            if (error.status == 404) return {Kind::NotFound, error.display(), {}};
            return {Kind::Other, error.display(), {}};
    }
}

// X-RateLimit-Remaining of the answer to a request sent at `sent`: the shared gauge's reading,
// when an answer carrying the headers has arrived since.
std::optional<long> remaining_since(std::chrono::steady_clock::time_point sent) {
    auto reading = RateGauge::shared().last();
    if (!reading || reading->seen < sent) return std::nullopt;
    return reading->remaining;
}

template <class T, class Value, class Convert>
void answer(std::function<void(follow::Fetched<T>)>& done,
            std::chrono::steady_clock::time_point sent, ApiResult<Value>&& result,
            Convert convert) {
    if (!result) {
        done({std::unexpected(fetch_error_of(result.error())), remaining_since(sent)});
        return;
    }
    done({convert(std::move(*result)), remaining_since(sent)});
}

// Forge as the follower of one site sees it, through a fresh ApiClient per request (the
// connections live in the engine) with the token cached at that moment. Both API generations
// answer through the same requests: the created deployment by id (else the site's newest) and
// that deployment's output by id.
class ForgeSource : public follow::DeploymentSource {
  public:
    ForgeSource(AppState& state, SiteRef site, http::Engine& engine)
        : state_(state), site_(std::move(site)), engine_(engine) {}

    void deployment(std::optional<std::uint64_t> id,
                    std::function<void(follow::DeploymentFetched)> done) override {
        auto token = state_.get_token();
        if (!token) {
            done({std::unexpected(refused()), std::nullopt});
            return;
        }
        auto client = std::make_shared<const ApiClient>(state_.api_url(), engine_);
        const auto sent = std::chrono::steady_clock::now();
        if (id) {
            client->deployment(
                *token, site_, *id,
                [client, sent,
                 done = std::move(done)](ApiResult<models::Deployment>&& found) mutable {
                    answer(done, sent, std::move(found), [](models::Deployment&& deployment) {
                        return std::optional<models::Deployment>(std::move(deployment));
                    });
                });
            return;
        }
        client->deployment_history(
            *token, site_,
            [client, sent,
             done = std::move(done)](ApiResult<std::vector<models::Deployment>>&& list) mutable {
                answer(done, sent, std::move(list), [](std::vector<models::Deployment>&& all) {
                    std::optional<models::Deployment> newest;
                    if (!all.empty()) newest = std::move(all.front());
                    return newest;
                });
            },
            1);
    }

    void output(std::uint64_t id, std::function<void(follow::OutputFetched)> done) override {
        auto token = state_.get_token();
        if (!token) {
            done({std::unexpected(refused()), std::nullopt});
            return;
        }
        auto client = std::make_shared<const ApiClient>(state_.api_url(), engine_);
        const auto sent = std::chrono::steady_clock::now();
        client->deployment_output(
            *token, site_, id,
            [client, sent, done = std::move(done)](ApiResult<std::string>&& log) mutable {
                answer(done, sent, std::move(log),
                       [](std::string&& text) { return std::move(text); });
            });
    }

  private:
    // The token was removed meanwhile: following ends as with a refused one.
    static follow::FetchError refused() {
        return {follow::FetchError::Kind::Unauthorized, no_token, {}};
    }

    AppState& state_;
    const SiteRef site_;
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
    if (!keychain::token_for_command(app)) {
        done(std::unexpected(std::string(no_token)));
        return;
    }
    const auto started = state.started_deployment(server_id, site_id);
    follow::FollowTarget target;
    target.requested = started.has_value();
    if (started) target.deployment_id = started->deployment_id;
    auto follower = state.followers().follower_for(
        {server_id, site_id}, target, [&](const follow::FollowTarget& wanted) {
            SiteRef site{state.organization_of(server_id), server_id, site_id};
            return std::make_shared<follow::DeployFollower>(
                wanted, std::make_shared<ForgeSource>(state, std::move(site), engine),
                [] { return std::chrono::steady_clock::now(); }, follow::Budget{},
                [&app, server_id, site_id](const models::DeployPollResult& result) {
                    notify_deployment_end(app, server_id, site_id, result.status);
                });
        });
    follower->poll(std::move(done));
}

}  // namespace quaylight::commands
