/*
 * Answers one poll of the deploy log from the app's monitors, once the account and its token are
 * resolved. Every path calls done exactly once, before the function returns.
 */
#include "commands/deploy_poll.hpp"

#include "commands/command_background.hpp"

#include "app_handle.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"
#include "token.hpp"

namespace quaylight::commands {

void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                 const std::optional<std::string>& organization,
                 const std::optional<std::string>& account,
                 std::optional<std::uint64_t> deployment_id, const PollCallback& done) {
    AppState& state = app.state();
    const auto key = command_account(app, account);
    if (!key) {
        done(std::unexpected(key.error()));
        return;
    }
    auto token = keychain::token_for_command(app, *key);
    if (!token) {
        done(std::unexpected(std::string(keychain::no_token_text)));
        return;
    }
    // An organization passed by the caller wins; otherwise it is looked up by account and server.
    const follow::SiteKey site{organization ? organization : state.organization_of(*key, server_id),
                               server_id, site_id, *key};
    // The page asks about the site it shows.
    state.set_deploy_log_site(site);
    // With an id, that deployment is asked for first and the site's general answer is the
    // fallback; without one, only the general answer is tried.
    auto answer = deployment_id ? app.monitors().answer(site, token, deployment_id) : std::nullopt;
    if (!answer) answer = app.monitors().answer(site, token);
    if (!answer) {
        // No monitor has an answer yet, so the poll succeeds with a default result instead of an
        // error.
        done(models::DeployPollResult{});
        return;
    }
    done(std::move(*answer));
}

}  // namespace quaylight::commands
