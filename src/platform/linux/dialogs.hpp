// Native message dialogs: non-modal, one "OK" button, gone when answered. Main thread only.
#pragma once

#include <string>

namespace quaylight::linux_shell {

void show_message_dialog(const std::string& title, const std::string& message);

}  // namespace quaylight::linux_shell
