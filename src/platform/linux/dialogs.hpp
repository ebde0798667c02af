// Native message dialogs: non-modal, gone when answered. Main thread only.
#pragma once

#include <functional>
#include <string>

namespace quaylight::linux_shell {

// One "OK" button.
void show_message_dialog(const std::string& title, const std::string& message);

// "OK" and a default button accept_label, which runs on_accept (on the main thread).
void show_action_dialog(const std::string& title, const std::string& message,
                        const std::string& accept_label, std::function<void()> on_accept);

}  // namespace quaylight::linux_shell
