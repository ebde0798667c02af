// The seam between the portable core and the desktop shell. The core builds menus, windows
// and dialogs as plain data and asks the shell, through this interface, to show them. The
// Linux shell implements it with GTK, WebKitGTK and AppIndicator; tests pass a recording fake.
// Every method may be called from any thread; the shell hops to its main thread itself.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "menu.hpp"

namespace quaylight {

class AppState;
class DeployHistory;
class MockState;
class Runtime;
class PreferencesStore;
namespace updater {
class Updater;
}
namespace keychain {
class SecretStore;
}
namespace follow {
class MonitorSet;
}

class AppHandle {
  public:
    virtual ~AppHandle() = default;

    // Managed state.
    virtual AppState& state() = 0;
    virtual MockState& mock_state() = 0;
    virtual Runtime& runtime() = 0;
    virtual keychain::SecretStore& secret_store() = 0;
    // The deployment monitors (one per token), alive until the runtime stops.
    virtual follow::MonitorSet& monitors() = 0;
    // What the Deploy Log page has read of the sites' past deployments, kept while it runs.
    virtual DeployHistory& deploy_history() = 0;

    // Tray icon by id. has_tray is false when no icon with that id exists.
    virtual bool has_tray(std::string_view tray_id) = 0;
    // Replaces the icon's menu unless the icon already shows one of a higher revision. An
    // error text when the shell could not build or attach it.
    virtual std::expected<void, std::string> set_tray_menu(std::string_view tray_id,
                                                           menu::Menu menu) = 0;
    // Registers the handler that receives the id of every menu choice (on the main thread).
    virtual void on_menu_event(std::string_view tray_id,
                               std::function<void(std::string id)> handler) = 0;

    // Windows, by label.
    virtual bool has_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
    virtual std::expected<void, std::string> create_window(WindowSpec window_spec) = 0;

    // Sends an event with a JSON payload to every page that listens for it.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  nlohmann::json payload) = 0;

    // Ends the event loop; the process exits with the code after the orderly-exit work.
    virtual void exit(int code) = 0;

    // Opens a URL (the support mailto: address) with the desktop's default handler; not waited for.
    virtual void open_url(std::string url) = 0;
    // A native dialog with the title, the message and one "OK" button; returns at once.
    virtual void show_dialog(std::string title, std::string message) = 0;
    // Hands a notification to the desktop; returns at once. Without a notification service
    // nothing is shown and nothing is reported.
    virtual void notify(Notification notification) = 0;
    // The same with a second button, accept_label, that runs on_accept on the main thread;
    // "OK" just closes the dialog. Returns at once.
    virtual void show_dialog_with_action(std::string title, std::string message,
                                         std::string accept_label,
                                         std::function<void()> on_accept) = 0;
    // Ends the program in order, as exit(0) does, then starts the installed program again
    // from the executable the process was started from (after an update, the new version).
    virtual void restart() = 0;

    // The preferences store with this file name in the application data directory; nullptr
    // when it cannot be opened. Opening the same name again returns the same store.
    virtual std::shared_ptr<PreferencesStore> open_store(std::string_view file_name) = 0;

    // The update component; an error text when its settings are missing or invalid.
    virtual std::expected<std::shared_ptr<updater::Updater>, std::string> updater() = 0;
};

}  // namespace quaylight
