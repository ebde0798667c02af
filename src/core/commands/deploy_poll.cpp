#include "commands/deploy_poll.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "app_handle.hpp"
#include "commands/strip_ansi.hpp"
#include "forge/api_client.hpp"
#include "forge/mock.hpp"
#include "keychain.hpp"
#include "runtime.hpp"
#include "state.hpp"

namespace quaylight::commands {

namespace {

constexpr std::chrono::milliseconds mock_delay{800};

// Both requests of a poll report here; whichever finishes second composes the answer.
struct PollJoin {
    std::shared_ptr<const ApiClient> client;  // kept alive until both requests are done
    PollCallback done;
    std::atomic<int> remaining{2};
    std::optional<ApiResult<std::string>> log;
    std::optional<ApiResult<std::vector<models::Deployment>>> history;

    void finish_one() {
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        models::DeployPollResult result;
        result.log = *log ? strip_ansi_codes(**log)
                          : strip_ansi_codes("Failed to fetch log: " + log->error().display());
        if (*history && !(*history)->empty()) result.deployment = (*history)->front();
        result.status = result.deployment ? status_of(result.deployment->status)
                                          : models::DeployStatus::Unknown;
        done(std::move(result));
    }
};

}  // namespace

models::DeployStatus status_of(const std::string& word) {
    if (word == "deploying") return models::DeployStatus::Deploying;
    if (word == "finished") return models::DeployStatus::Finished;
    if (word == "failed") return models::DeployStatus::Failed;
    return models::DeployStatus::Unknown;
}

void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id, PollCallback done,
                 http::Engine& engine) {
    AppState& state = app.state();
    if (state.mock()) {
        // A timer, not a sleeping worker: many polls may wait at once.
        app.runtime().spawn_after(mock_delay, [&app, server_id, site_id, done = std::move(done)] {
            done(app.mock_state().poll_deploy(server_id, site_id));
        });
        return;
    }
    auto token = keychain::token_for_command(app);
    if (!token) {
        done(std::unexpected(std::string("No API token configured")));
        return;
    }
    auto join = std::make_shared<PollJoin>();
    join->client = std::make_shared<const ApiClient>(state.api_url(), engine);
    join->done = std::move(done);
    // Both are started before either is awaited, so they run side by side.
    join->client->deployment_log(*token, server_id, site_id, [join](ApiResult<std::string> log) {
        join->log = std::move(log);
        join->finish_one();
    });
    join->client->deployment_history(*token, server_id, site_id,
                                     [join](ApiResult<std::vector<models::Deployment>> history) {
                                         join->history = std::move(history);
                                         join->finish_one();
                                     });
}

}  // namespace quaylight::commands
