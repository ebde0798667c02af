#include "commands/deploy_poll.hpp"

#include <chrono>

#include "app_handle.hpp"
#include "base/runtime.hpp"
#include "deploy_notice.hpp"
#include "follow/monitor_set.hpp"
#include "forge/mock.hpp"
#include "state.hpp"
#include "token.hpp"
#include "tray.hpp"

namespace quaylight::commands {

namespace {

constexpr std::chrono::milliseconds mock_delay{800};
constexpr const char* no_token = "No API token configured";

}  // namespace

void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                 const std::optional<std::string>& organization,
                 std::optional<std::uint64_t> deployment_id, PollCallback done) {
    AppState& state = app.state();
    if (state.mock()) {
        // The page asks about the site it shows.
        state.set_deploy_log_site(std::nullopt, server_id, site_id);
        // A timer, not a sleeping worker: many polls may wait at once.
        app.runtime().spawn_after(mock_delay, [&app, server_id, site_id, done = std::move(done)] {
            auto result = app.mock_state().poll_deploy(server_id, site_id);
            // Only a deployment started here ends with a notice, and only once.
            if (follow::is_terminal(result.status) &&
                app.mock_state().claim_end(server_id, site_id)) {
                (void)tray::rebuild_tray_menu(app);
                notify_deployment_end(app, {std::nullopt, server_id, site_id}, result);
            }
            done(std::move(result));
        });
        return;
    }
    auto token = keychain::token_for_command(app);
    if (!token) {
        done(std::unexpected(std::string(no_token)));
        return;
    }
    const follow::SiteKey site{organization ? organization : state.organization_of(server_id),
                               server_id, site_id};
    // The page asks about the site it shows.
    state.set_deploy_log_site(site.organization, server_id, site_id);
    auto answer = deployment_id ? app.monitors().answer(site, token, deployment_id) : std::nullopt;
    if (!answer) answer = app.monitors().answer(site, token);
    if (!answer) {
        done(models::DeployPollResult{});
        return;
    }
    done(std::move(*answer));
}

}  // namespace quaylight::commands
