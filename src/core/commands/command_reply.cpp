/*
 * Delivers a command's reply at most once across all copies of its responder, and carries changed
 * state to disk, menu and watch.
 */
#include "commands/command_reply.hpp"

#include "app_handle.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "watch_setup.hpp"

namespace quaylight::commands {

Responder::Responder(ReplyCallback callback) : shared_(std::make_shared<Shared>()) {
    shared_->callback = std::move(callback);
}

bool Responder::answered() const {
    return shared_->answered.load();
}

void Responder::send(Reply reply) const {
    // exchange returns the earlier value, so of two threads answering together just one passes.
    if (shared_->answered.exchange(true)) return;
    if (shared_->callback) shared_->callback(std::move(reply));
}

void persist_and_refresh(AppHandle& app) {
    // Callers update the state first, as it is what gets saved.
    save_prefs(app, app.state());
    (void)tray::rebuild_tray_menu(app);
    // What the menu shows is what the watch covers.
    update_watch(app);
}

}  // namespace quaylight::commands
