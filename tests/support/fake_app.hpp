// A recording AppHandle for tests: it keeps the menus, windows, events, dialogs and exits it
// was asked for, serves stores from a temporary directory and holds its own state, mock state,
// runtime and an in-memory secret store with failure injection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.hpp"
#include "base/preferences_store.hpp"
#include "base/runtime.hpp"
#include "deploy_history.hpp"
#include "follow/deploy_watch.hpp"
#include "follow/monitor_set.hpp"
#include "forge/mock.hpp"
#include "keychain.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

namespace quaylight::test {

class FakeSecretStore : public keychain::SecretStore {
  public:
    using keychain::SecretStore::get_token;
    using keychain::SecretStore::set_token;
    std::optional<std::string> get_token(const std::string& item) override;
    std::expected<void, std::string> set_token(const std::string& item,
                                               const std::string& token) override;
    std::expected<void, std::string> delete_token(const std::string& item) override;
    std::string place_name() const override { return "keyring"; }

    std::mutex mutex;
    std::optional<std::string> stored;         // the original item
    std::map<std::string, std::string> items;  // the accounts' own items, by name
    std::optional<std::string> fail_with;      // set_token returns this error text when set
    int writes = 0;
};

struct FakeAppOptions {
    std::string api_url = "http://127.0.0.1:1/api/v1";
    bool mock = false;
    std::chrono::milliseconds mock_delay{800};  // the mock's deployment requests take this long
    std::optional<std::string> token{};
    bool has_tray = true;
    std::optional<std::string> fail_set_menu{};  // set_tray_menu fails with this text
    bool stores_open = true;                     // open_store returns nullptr when false
    follow::MonitorOptions monitor{};            // the deployment monitors' pace
    follow::WatchTiming watch{};                 // the watch's pace
};

class FakeApp : public AppHandle {
  public:
    explicit FakeApp(FakeAppOptions options = {});
    ~FakeApp() override;

    AppState& state() override { return *state_; }
    MockState& mock_state() override { return mock_; }
    Runtime& runtime() override { return *runtime_; }
    keychain::SecretStore& secret_store() override { return secrets; }
    follow::MonitorSet& monitors() override { return *monitors_; }
    DeployHistory& deploy_history() override { return history_; }

    bool has_tray(std::string_view tray_id) override;
    std::expected<void, std::string> set_tray_menu(std::string_view tray_id,
                                                   menu::Menu menu) override;
    void on_menu_event(std::string_view tray_id, std::function<void(std::string)> handler) override;

    bool has_window(std::string_view label) override;
    std::expected<void, std::string> show_window(std::string_view label) override;
    std::expected<void, std::string> focus_window(std::string_view label) override;
    std::expected<void, std::string> create_window(WindowSpec window_spec) override;

    std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) override;
    void exit(int code) override;
    void open_url(std::string url) override;
    void show_dialog(std::string title, std::string message) override;
    void notify(Notification notification) override;
    // Recorded among dialogs() too; the action waits in dialog_actions() for the test to run.
    void show_dialog_with_action(std::string title, std::string message, std::string accept_label,
                                 std::function<void()> on_accept) override;
    void restart() override;
    std::shared_ptr<PreferencesStore> open_store(std::string_view file_name) override;
    std::expected<std::shared_ptr<updater::Updater>, std::string> updater() override;

    // Test controls and records (guarded by mutex; use the accessors from other threads).
    void close_window(const std::string& label);
    std::vector<menu::Menu> menus() const;
    std::vector<WindowSpec> created_windows() const;
    std::vector<std::string> window_calls() const;  // "show:label", "focus:label", "create:label"
    std::vector<std::pair<std::string, nlohmann::json>> events() const;
    std::vector<std::pair<std::string, std::string>> dialogs() const;
    std::vector<std::string> opened_urls() const;
    std::vector<int> exit_codes() const;
    struct DialogAction {
        std::string title;
        std::string accept_label;
        std::function<void()> on_accept;
    };
    std::vector<DialogAction> dialog_actions() const;
    int restarts() const;
    // Waits until at least n dialogs were shown; false on time-out.
    bool wait_for_dialogs(std::size_t n, std::chrono::milliseconds limit);
    // The window the desktop has active (none at first); notifications that ask not to be
    // shown over it are dropped (their on_not_shown runs), as the shell drops them.
    void set_active_window(std::optional<std::string> label);
    // The notifications shown, oldest first.
    std::vector<Notification> notifications() const;
    bool wait_for_notifications(std::size_t n, std::chrono::milliseconds limit);
    // Delivers a menu choice to the registered handler as the shell would.
    void choose(const std::string& id);

    std::function<std::expected<std::shared_ptr<updater::Updater>, std::string>()> updater_factory;
    // Called by set_tray_menu before the menu is applied, on the caller's thread (tests that
    // hold a rebuild back).
    std::function<void(const menu::Menu&)> before_set_menu;
    const std::filesystem::path& data_dir() const { return dir_.path(); }
    StoreRegistry& stores() { return *stores_; }

    FakeSecretStore secrets;

  private:
    FakeAppOptions options_;
    TempDir dir_;
    std::unique_ptr<Runtime> runtime_;
    MockState mock_;
    DeployHistory history_;
    std::unique_ptr<follow::MonitorSet> monitors_;
    std::unique_ptr<StoreRegistry> stores_;
    std::unique_ptr<AppState> state_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<menu::Menu> menus_;  // the menus applied, in order
    std::uint64_t shown_revision_ = 0;
    std::function<void(std::string)> menu_handler_;
    std::vector<std::string> open_windows_;
    std::vector<WindowSpec> created_;
    std::vector<std::string> window_calls_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::pair<std::string, std::string>> dialogs_;
    std::optional<std::string> active_window_;
    std::vector<Notification> notifications_;
    std::vector<std::string> urls_;
    std::vector<int> exits_;
    std::vector<DialogAction> actions_;
    int restarts_ = 0;
};

}  // namespace quaylight::test
