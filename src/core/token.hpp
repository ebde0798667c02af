// The application's token glue over the secret store: the token a command sends for an account,
// and a stored token picked up after start.
#pragma once

#include <optional>
#include <string>

namespace quaylight {
class AppHandle;
}

namespace quaylight::keychain {

// What a command answers when there is no token to send.
inline constexpr const char* no_token_text = "No API token configured";

// The token a command sends for the account: the cached one, else the stored one read again
// now (a keyring locked at start may have been unlocked since; the read never prompts), which
// is then cached and shown in the menu. None when neither exists or there is no such account;
// an empty one for an account that needs none (the mock service). May wait on the secret store:
// workers only.
std::optional<std::string> token_for_command(AppHandle& app, const std::string& account);

// Caches a token read from the account's item after start (the keyring was unlocked) and
// rebuilds the menu, unless a token is cached for it already.
void pick_up_stored_token(AppHandle& app, const std::string& account, std::string token);

// Reads the token of every account that has none cached (after start, or once the keyring is
// unlocked): each found is picked up. Blocking: workers only.
void read_stored_tokens(AppHandle& app);

}  // namespace quaylight::keychain
