// The application's token glue over the secret store: the token a command sends, and a stored
// token picked up after start.
#pragma once

#include <optional>
#include <string>

namespace quaylight {
class AppHandle;
}

namespace quaylight::keychain {

// What a command answers when there is no token to send.
inline constexpr const char* no_token_text = "No API token configured";

// The token a command sends: the cached one, else the stored one read again now (a keyring
// locked at start may have been unlocked since; the read never prompts), which is then cached
// and shown in the menu. None when neither exists; an empty one for an account that needs none
// (the mock service). May wait on the secret store: workers only.
std::optional<std::string> token_for_command(AppHandle& app);

// Caches a token read from the store after start (the keyring was unlocked) and rebuilds the
// menu, unless a token is cached already.
void pick_up_stored_token(AppHandle& app, std::string token);

}  // namespace quaylight::keychain
