/*
 * Runs one update check from start to finish: it asks the updater what it found, turns the answer
 * into a dialog or silence, and for an installable update goes on to download, install and offer a
 * restart. The steps are nested callbacks, so the function can return before the work is over;
 * what later steps need travels in their captures. The file also builds the text of an AppleScript
 * dialog statement, with its two strings escaped.
 */
#include "update_check.hpp"

#include <memory>
#include <utility>

#include "app_handle.hpp"
#include "base/runtime.hpp"
#include "config.hpp"
#include "updater/updater.hpp"

namespace quaylight {
namespace {

// Puts a backslash before each backslash and double quote, so the text can't end the quoted
// AppleScript literal it is placed in: the three characters a"b become the four a\"b.
std::string escape_applescript(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

void check_for_update(AppHandle& app, bool quiet, std::function<void()> done) {
    using Kind = updater::CheckResult::Kind;
    // Shared by every step; `done` runs when the last step lets go of it.
    struct Finish {
        std::function<void()> done;
        // Runs on whichever thread drops the last reference, so `done` must not count on a
        // particular one. An empty function is skipped, since calling it would throw.
        ~Finish() {
            if (done) done();
        }
    };
    auto finish = std::make_shared<Finish>();
    finish->done = std::move(done);
    auto could_not_check = [&app, quiet](const std::string& error) {
        if (!quiet) app.show_dialog("Update Error", "Could not check for updates:\n" + error);
    };
    // Declining keeps the old program running as before.
    auto installed = [&app](const std::string& version) {
        app.show_dialog_with_action(
            "Update Installed",
            "Quaylight v" + version +
                " has been installed.\nRestart the app to use the new version.",
            "Restart Now", [&app] { app.restart(); });
    };
    auto made = app.updater();
    // No callback holds `finish` yet on this path, so `done` runs as this call returns.
    if (!made) return could_not_check(made.error());
    const std::shared_ptr<updater::Updater>& component = *made;
    // The manifest and the package arrive through the HTTP engine's callbacks; only the
    // verification and install, which is disk work, runs on a runtime worker.
    component->check([&app, quiet, component, finish, could_not_check,
                      installed](updater::CheckAnswer found) {
        if (!found) return could_not_check(found.error());
        // Refers into `found`, which ends with this callback; the lambdas below therefore capture
        // copies of the update or its version.
        const updater::Update& update = found->update;
        const std::string available = "Quaylight v" + update.version + " is available.\n";
        switch (found->kind) {
            case Kind::NoUpdate:
                if (!quiet)
                    app.show_dialog("No Update Available", "Quaylight v" +
                                                               std::string(config::version) +
                                                               " is already the latest version.");
                return;
            // The start-up check stays quiet about copies it cannot update: it would say the
            // same at every login. Asked from the menu, one dialog says why and what to do.
            case Kind::ManagedElsewhere:
                if (!quiet)
                    app.show_dialog("Update Available",
                                    available + "This copy is managed elsewhere (" + found->reason +
                                        "), so it is not updated in place: install the new "
                                        "release the way this copy was installed.");
                return;
            case Kind::SystemPackage:
                if (!quiet)
                    app.show_dialog("Update Available",
                                    available +
                                        "This copy is updated by the system's package manager, "
                                        "not by Quaylight: install the new release with your "
                                        "software updates (or apt) when it is offered there.");
                return;
            case Kind::Unwritable:
                if (!quiet)
                    app.show_dialog("Update Available",
                                    available + "It cannot be installed: " + found->reason + ".");
                return;
            case Kind::AwaitingRestart:
                if (!quiet) installed(update.version);
                return;
            // The only case that leaves the switch for the download. From here on `quiet` is no
            // longer consulted, so a start-up check shows these dialogs too.
            case Kind::Available:
                break;
        }
        app.show_dialog("Update Available", "Downloading Quaylight v" + update.version + "...");
        // Shared ending for a failed download and for both install results. Its `done` is the
        // install's outcome, not the caller's completion function.
        auto report = [&app, installed,
                       version = update.version](std::expected<void, std::string> done) {
            if (done)
                installed(version);
            else
                app.show_dialog("Update Error", "Failed to install update:\n" + done.error());
        };
        // Capturing `finish` here and in the worker's job holds `done` back until the install has
        // been reported, or until a failed download has.
        component->download(update, [&app, component, update, finish,
                                     report](updater::DownloadResult package) {
            if (!package) return report(std::unexpected(package.error()));
            // The downloaded package is moved into the job, as `package` itself ends with this
            // callback.
            app.runtime().spawn([component, update, finish, report, package = std::move(*package)] {
                report(component->install(update, package));
            });
        });
    });
}

// Both arguments are escaped here, so callers pass plain text; escaping it beforehand would make
// the added backslashes show in the dialog.
std::string applescript_dialog_statement(std::string_view title, std::string_view message) {
    return "display dialog \"" + escape_applescript(message) + "\" with title \"" +
           escape_applescript(title) + "\" buttons {\"OK\"} default button \"OK\"";
}

}  // namespace quaylight
