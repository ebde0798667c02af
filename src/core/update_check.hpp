// The update check with its dialogs, shared by the start-up check (quiet) and the menu entry.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quaylight {

class AppHandle;

// Starts the check and returns at once: the requests run through the HTTP engine, the install
// on a runtime worker. Reports only through dialogs; `done` (tests) runs once when the check
// has ended, on whichever thread ended it. If the engine or the runtime is shut down first,
// the check is dropped and `done` runs when its last step is released.
void check_for_update(AppHandle& app, bool quiet, std::function<void()> done = {});

// The AppleScript statement the macOS shell runs with `osascript -e` to show a dialog.
std::string applescript_dialog_statement(std::string_view title, std::string_view message);

}  // namespace quaylight
