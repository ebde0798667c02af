// Native message dialogs, gone when answered. Main thread only.
//
// A dialog with a parent window belongs to it and appears centred over it. Under Wayland, where
// a window cannot place itself and the compositor places a dialog over its parent only when it
// knows that parent, such a dialog is modal for its parent; otherwise dialogs are not modal.
// Without a parent (no window open) the desktop places it.
#pragma once

#include <functional>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace quaylight::linux_shell {

// One "OK" button.
void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message);

// "OK" and a default button accept_label, which runs on_accept (on the main thread).
void show_action_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                        const std::string& accept_label, std::function<void()> on_accept);

}  // namespace quaylight::linux_shell
