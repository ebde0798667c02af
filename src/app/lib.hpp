// The program's entry function and its setup step.
#pragma once

#include <expected>
#include <string>

namespace quaylight {

class AppHandle;
namespace linux_shell {
class LoginItem;
}

// Starts the program and runs it until it quits; never returns (the process exits with the
// code given to the quit request).
[[noreturn]] void run();

// Called once on the main thread when the event loop is ready: stored preferences, the first
// tray menu and its handler, the login item, and the quiet update check 5 s later.
std::expected<void, std::string> setup(AppHandle& app, const linux_shell::LoginItem& login_item);

}  // namespace quaylight
