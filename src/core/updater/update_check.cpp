#include "updater/update_check.hpp"

#include "app_handle.hpp"
#include "config.hpp"
#include "updater/updater.hpp"

namespace quaylight {
namespace {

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

void check_for_update(AppHandle& app, bool quiet) {
    auto could_not_check = [&](const std::string& error) {
        if (!quiet) app.show_dialog("Update Error", "Could not check for updates:\n" + error);
    };
    auto updater = app.updater();
    if (!updater) return could_not_check(updater.error());
    auto found = (*updater)->check();
    if (!found) return could_not_check(found.error());
    if (!*found) {
        if (!quiet)
            app.show_dialog("No Update Available", "Quaylight v" + std::string(config::version) +
                                                       " is already the latest version.");
        return;
    }
    const updater::Update& update = **found;
    app.show_dialog("Update Available", "Downloading Quaylight v" + update.version + "...");
    auto installed = (*updater)->download_and_install(
        update, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (installed)
        app.show_dialog("Update Installed",
                        "Quaylight v" + update.version +
                            " has been installed.\nRestart the app to use the new version.");
    else
        app.show_dialog("Update Error", "Failed to install update:\n" + installed.error());
}

std::string applescript_dialog_statement(std::string_view title, std::string_view message) {
    return "display dialog \"" + escape_applescript(message) + "\" with title \"" +
           escape_applescript(title) + "\" buttons {\"OK\"} default button \"OK\"";
}

}  // namespace quaylight
