#include "token.hpp"

#include "app_handle.hpp"
#include "keychain.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "watch_setup.hpp"

namespace quaylight::keychain {

std::optional<std::string> token_for_command(AppHandle& app) {
    if (auto cached = app.state().get_token()) return cached;
    // The mock service asks for none: an empty one stands in, and the store is not read.
    if (!app.state().account().needs_token()) return std::string();
    // A keyring that was locked at start reads as no token; once it is unlocked the stored
    // token is there. The read never prompts.
    auto stored = app.secret_store().get_token();
    if (!stored) return std::nullopt;
    pick_up_stored_token(app, *stored);
    return stored;
}

void pick_up_stored_token(AppHandle& app, std::string token) {
    // A token saved meanwhile from the Settings page is newer than the stored copy read here.
    if (app.state().has_token()) return;
    app.state().set_token(std::move(token));
    (void)tray::rebuild_tray_menu(app);
    update_watch(app);
}

}  // namespace quaylight::keychain
