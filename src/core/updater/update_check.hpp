// The update check with its dialogs, shared by the start-up check (quiet) and the menu entry.
#pragma once

#include <string>
#include <string_view>

namespace quaylight {

class AppHandle;

// Runs the whole check on the calling thread (a runtime worker); reports only through dialogs.
void check_for_update(AppHandle& app, bool quiet);

// The AppleScript statement the macOS shell runs with `osascript -e` to show a dialog.
std::string applescript_dialog_statement(std::string_view title, std::string_view message);

}  // namespace quaylight
