#include "token.hpp"

#include "app_handle.hpp"
#include "keychain.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "watch_setup.hpp"

namespace quaylight::keychain {

std::optional<std::string> token_for_command(AppHandle& app, const std::string& account) {
    auto entry = app.state().find_account(account);
    if (!entry) return std::nullopt;
    if (auto cached = app.state().token_of(account)) return cached;
    // The mock service asks for none: an empty one stands in, and the store is not read.
    if (!app.state().account().needs_token()) return std::string();
    // A keyring that was locked at start reads as no token; once it is unlocked the stored
    // token is there. The read never prompts.
    auto stored = app.secret_store().get_token(entry->token_item());
    if (!stored) return std::nullopt;
    pick_up_stored_token(app, account, *stored);
    return stored;
}

void pick_up_stored_token(AppHandle& app, const std::string& account, std::string token) {
    // A token saved meanwhile from the Settings page is newer than the stored copy read here.
    if (app.state().token_of(account) || !app.state().find_account(account)) return;
    app.state().set_token_of(account, std::move(token));
    (void)tray::rebuild_tray_menu(app);
    update_watch(app);
}

void read_stored_tokens(AppHandle& app) {
    if (!app.state().account().needs_token()) return;
    const auto accounts = app.state().accounts();
    if (accounts.empty()) {
        // A token saved before any preferences were: the original item makes the first account.
        if (auto stored = app.secret_store().get_token(std::string())) {
            app.state().set_token(std::move(*stored));
            save_prefs(app, app.state());
            (void)tray::rebuild_tray_menu(app);
            update_watch(app);
        }
        return;
    }
    for (const auto& account : accounts) {
        if (app.state().token_of(account.key)) continue;
        if (auto stored = app.secret_store().get_token(account.token_item()))
            pick_up_stored_token(app, account.key, std::move(*stored));
    }
}

}  // namespace quaylight::keychain
