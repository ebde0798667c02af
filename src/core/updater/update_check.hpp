// The update check with its dialogs, shared by the start-up check (quiet) and the menu entry.
#pragma once

namespace quaylight {

class AppHandle;

// Runs the whole check on the calling thread (a runtime worker); reports only through dialogs.
void check_for_update(AppHandle& app, bool quiet);

}  // namespace quaylight
