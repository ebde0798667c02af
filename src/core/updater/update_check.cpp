/*
 * Looks for an update and installs it in one pass, each stage handing over a value or an error
 * text that ends the run. The quiet flag hides a failed check and the lack of an update; once one
 * is offered, its dialogs appear regardless.
 */
#include "updater/update_check.hpp"

#include "app_handle.hpp"
#include "config.hpp"
#include "updater/updater.hpp"

namespace quaylight {

void check_for_update(AppHandle& app, bool quiet) {
    auto could_not_check = [&](const std::string& error) {
        if (!quiet) app.show_dialog("Update Error", "Could not check for updates:\n" + error);
    };
    auto updater = app.updater();
    if (!updater) return could_not_check(updater.error());
    auto found = (*updater)->check();
    if (!found) return could_not_check(found.error());
    // The check answers in two layers: an error means it failed, an empty optional that it
    // succeeded with nothing to offer.
    const std::optional<updater::Update>& offered = *found;
    if (!offered) {
        if (!quiet)
            app.show_dialog("No Update Available", "Quaylight v" + std::string(config::version) +
                                                       " is already the latest version.");
        return;
    }
    const updater::Update& update = *offered;
    app.show_dialog("Update Available", "Downloading Quaylight v" + update.version + "...");
    auto installed = (*updater)->download_and_install(update);
    if (installed)
        app.show_dialog("Update Installed",
                        "Quaylight v" + update.version +
                            " has been installed.\nRestart the app to use the new version.");
    else
        app.show_dialog("Update Error", "Failed to install update:\n" + installed.error());
}

}  // namespace quaylight
