#include "commands/deploy_poll.hpp"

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
    auto client = std::make_shared<const ApiClient>(state.api_url(), engine);
    const SiteRef site{state.organization_of(server_id), server_id, site_id};
    client->site_progress(*token, site, [client, done = std::move(done)](SiteProgress progress) {
        models::DeployPollResult result;
        result.log =
            progress.log
                ? strip_ansi_codes(*progress.log)
                : strip_ansi_codes("Failed to fetch log: " + progress.log.error().display());
        if (progress.newest && *progress.newest) result.deployment = **progress.newest;
        result.status = result.deployment ? status_of(result.deployment->status)
                                          : models::DeployStatus::Unknown;
        done(std::move(result));
    });
}

}  // namespace quaylight::commands
