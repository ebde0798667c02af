// The application handle of the Linux shell. Any thread may call it: work that touches GTK or
// WebKit is done on the main thread, at once when the caller is the main thread, else queued
// on the main loop. A queued call that returns a result (set_tray_menu, show_window,
// focus_window, create_window, emit) reports success once the work is queued; its own failure
// then goes unreported, as the callers ignore those failures anyway.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app_handle.hpp"
#include "deploy_history.hpp"
#include "page_module.hpp"
#include "shell_context.hpp"
#include "tray_indicator.hpp"
#include "updater/updater.hpp"
#include "window_host.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quaylight {
class StoreRegistry;
}

namespace quaylight::linux_shell {

class DesktopNotifications;

struct LinuxAppParts {
    AppState& state;
    MockState& mock;
    Runtime& runtime;
    follow::MonitorSet& monitors;
    keychain::SecretStore& secrets;
    StoreRegistry& stores;
    // Makes the update component when it is first needed (an error text when its settings are
    // missing or invalid); the program decides which one.
    std::function<std::expected<std::shared_ptr<updater::Updater>, std::string>()> make_updater;
    ShellContext context;
    bool automation = false;
    // The canonical path the program was started from, read once at start.
    std::filesystem::path executable;
};

class LinuxApp : public AppHandle {
  public:
    explicit LinuxApp(LinuxAppParts parts);
    ~LinuxApp() override;

    // Main thread, after gtk_init: the tray icon, and the web context when automation is on.
    void start_shell(const std::filesystem::path& icon_theme_dir, TrayIconNames icons);
    // Main thread: runs a handler of the user's action (a menu click, a notification's click, a
    // later start handing over); a window it shows or focuses comes to the front with the
    // activation token the desktop gave for that action (empty: none).
    void with_activation_token(std::string token, const std::function<void()>& action);
    // Main thread, after the loop has ended: closes the windows and drops the tray icon.
    void stop_shell();
    int exit_code() const;
    // The user chose to restart: once the loop has ended, the program starts its executable.
    bool restart_requested() const;

    AppState& state() override { return parts_.state; }
    MockState& mock_state() override { return parts_.mock; }
    Runtime& runtime() override { return parts_.runtime; }
    keychain::SecretStore& secret_store() override { return parts_.secrets; }
    follow::MonitorSet& monitors() override { return parts_.monitors; }
    DeployHistory& deploy_history() override { return history_; }

    bool has_tray(std::string_view tray_id) override;
    std::expected<void, std::string> set_tray_menu(std::string_view tray_id,
                                                   menu::Menu menu) override;
    void on_menu_event(std::string_view tray_id,
                       std::function<void(std::string id)> handler) override;

    bool has_window(std::string_view label) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> create_window(WindowSpec window_spec) override;

    std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) override;
    void exit(int code) override;
    void open_url(std::string url) override;
    void show_dialog(std::string title, std::string message) override;
    void notify(Notification notification) override;
    void show_dialog_with_action(std::string title, std::string message, std::string accept_label,
                                 std::function<void()> on_accept) override;
    void restart() override;
    std::shared_ptr<PreferencesStore> open_store(std::string_view file_name) override;
    std::expected<std::shared_ptr<updater::Updater>, std::string> updater() override;

  private:
    // Runs the work on the main thread; its result when it ran at once, success when queued.
    std::expected<void, std::string> on_main(
        std::function<std::expected<void, std::string>()> work);

    // The page windows, loaded with their module on first use (main thread); nullptr when the
    // module could not be loaded.
    WindowHost* windows();
    // The window a dialog belongs over (main thread), or nullptr.
    GtkWindow* dialog_parent();

    LinuxAppParts parts_;
    DeployHistory history_;
    PageModule page_module_;
    std::unique_ptr<WindowHost> windows_;
    bool windows_tried_ = false;
    std::unique_ptr<TrayIndicator> tray_;
    std::unique_ptr<DesktopNotifications> notifications_;  // main thread, made on first use
    std::string tray_id_;  // set once by start_shell, before any other thread can ask
    std::uint64_t shown_menu_revision_ = 0;  // main thread only
    Activation activation_;                  // main thread only, while an action is handled
    mutable std::mutex mutex_;
    int exit_code_ = 0;
    WindowHost* windows_ready_ = nullptr;  // for has_window from any thread
    bool exiting_ = false;
    bool restart_requested_ = false;
    std::shared_ptr<updater::Updater> updater_;
};

}  // namespace quaylight::linux_shell
