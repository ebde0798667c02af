// The background page commands: the Forge fetches and the deployment start and poll. Each
// body runs off the main thread and answers through its responder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_reply.hpp"
#include "forge/models.hpp"

namespace quaylight {
class AppHandle;
namespace commands {

// What a command answers when the account it names is not there (it was removed meanwhile).
inline constexpr const char* no_account_text = "This Forge account was removed.";

// The background bodies; each answers through the responder from whichever thread finishes it.
// `account`: the key of the account the page named; none: the first account.
void fetch_servers_body(AppHandle& app, const std::optional<std::string>& account,
                        const Responder& responder);
void fetch_sites_body(AppHandle& app, const std::optional<std::string>& account,
                      const Responder& responder);
// `organization`: the slug the page named (a request from the menu carries it); none: the
// organization of the account's first cached server with that id.
void deploy_start_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                       const std::optional<std::string>& organization,
                       const std::optional<std::string>& account, const Responder& responder);
// `deployment_id`: the deployment a notification was about; none: the site's latest.
void deploy_poll_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                      const std::optional<std::string>& organization,
                      const std::optional<std::string>& account,
                      std::optional<std::uint64_t> deployment_id, const Responder& responder);

// The key of the account a command means: the one it names, else the first (made now for the
// mock service, or from a token found in the keyring). The failure's text when there is none.
std::expected<std::string, std::string> command_account(AppHandle& app,
                                                        const std::optional<std::string>& account);

// The account a command means and its token, or none after answering why there is none.
struct AccountToken {
    std::string account;
    std::string token;
};
std::optional<AccountToken> account_token_or_fail(AppHandle& app,
                                                  const std::optional<std::string>& account,
                                                  const Responder& responder);
// The answer of the history commands for these deployments (below).
nlohmann::ordered_json history_answer(AppHandle& app,
                                      const std::vector<models::Deployment>& deployments);
// The site's last deployments read from Forge (at most DeployHistory::listed, newest first, at the
// priority of what a window shows) and kept: {"deployments": [...], "canReset": bool}, canReset
// telling whether Forge's API can reset a deployment state.
void deploy_history_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                         const std::optional<std::string>& organization,
                         const std::optional<std::string>& account, const Responder& responder);
// One deployment's log, escape sequences removed: the kept one, or Forge's (kept once it ended).
void deployment_log_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                         const std::optional<std::string>& organization,
                         const std::optional<std::string>& account, std::uint64_t deployment_id,
                         const Responder& responder);
// Tells Forge to drop the site's deployment state; answers null once it has.
void reset_deploy_state_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                             const std::optional<std::string>& organization,
                             const std::optional<std::string>& account, const Responder& responder);

}  // namespace commands
}  // namespace quaylight
