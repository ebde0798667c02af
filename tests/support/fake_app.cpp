/*
 * Test double for the application shell: each request made through the AppHandle interface is
 * appended to a vector or counter under mutex_, and the accessors hand tests a copy taken under
 * the same lock. Tray menus, events, dialogs and shown notifications also signal changed_, and the
 * wait_for functions sleep on it until enough dialogs or notifications have arrived. Callbacks
 * supplied by tests or by the application run with mutex_ released, because they may call back
 * into the fake. Stores, monitors and state are real objects built from the options and a
 * temporary directory.
 */
#include "fake_app.hpp"

#include <algorithm>

#include "follow/forge_source.hpp"

namespace quaylight::test {

// An empty item name selects the single stored token and any other name is looked up in items.
// Reads ignore fail_with, so a test can make writes fail while tokens stay readable.
std::optional<std::string> FakeSecretStore::get_token(const std::string& item) {
    std::lock_guard lock(mutex);
    if (item.empty()) return stored;
    auto found = items.find(item);
    return found == items.end() ? std::nullopt : std::optional(found->second);
}

std::expected<void, std::string> FakeSecretStore::set_token(const std::string& item,
                                                            const std::string& token) {
    std::lock_guard lock(mutex);
    // An injected failure returns before anything changes, so the old token survives and writes
    // counts successful saves alone.
    if (fail_with) return std::unexpected(*fail_with);
    if (item.empty())
        stored = token;
    else
        items[item] = token;
    ++writes;
    return {};
}

std::expected<void, std::string> FakeSecretStore::delete_token(const std::string& item) {
    std::lock_guard lock(mutex);
    // The same fail_with text that stops saving stops deletion too. Without it, deleting an absent
    // item succeeds, and writes is not touched.
    if (fail_with) return std::unexpected(*fail_with);
    if (item.empty())
        stored.reset();
    else
        items.erase(item);
    return {};
}

namespace {

ForgeAccount account_of(const FakeAppOptions& options) {
    return options.mock ? ForgeAccount::mock(options.api_url) : ForgeAccount::at(options.api_url);
}

}  // namespace

// Members are built in their declared order, so the later initializers read options_, since the
// parameter has been moved from. The monitors need runtime_ and mock_ to exist already, and the
// stores need dir_ and runtime_. The initial token goes both to the state and to the secret store,
// so the two agree at the start.
FakeApp::FakeApp(FakeAppOptions options)
    : options_(std::move(options)),
      runtime_(std::make_unique<Runtime>(2)),
      mock_(options_.mock_delay),
      monitors_(follow::forge_monitors(account_of(options_), *runtime_, mock_,
                                       http::Engine::shared(), options_.monitor, options_.watch)),
      stores_(std::make_unique<StoreRegistry>(dir_.path() / "com.quaylight.app", runtime_.get())),
      state_(std::make_unique<AppState>(account_of(options_), options_.token)) {
    secrets.stored = options_.token;
}

FakeApp::~FakeApp() {
    // The monitors work on runtime_, so they are stopped before it is shut down; both happen while
    // all members are still alive.
    monitors_->stop_all();
    runtime_->shutdown();
}

bool FakeApp::has_tray(std::string_view tray_id) {
    return options_.has_tray && tray_id == "main-tray";
}

std::expected<void, std::string> FakeApp::set_tray_menu(std::string_view tray_id, menu::Menu menu) {
    // Failures are decided before the hook runs and before anything is recorded, so a refused menu
    // leaves no trace in menus().
    if (!has_tray(tray_id)) return std::unexpected(std::string("no tray icon"));
    if (options_.fail_set_menu) return std::unexpected(*options_.fail_set_menu);
    // The hook runs without mutex_, so a test can block here while other threads go on using the
    // fake. The revision is checked afterwards: a menu held back while a newer one gets applied is
    // then dropped.
    if (before_set_menu) before_set_menu(menu);
    std::lock_guard lock(mutex_);
    // As the shell does: a menu of a lower revision than the one shown is not applied.
    if (menu.revision != 0 && menu.revision <= shown_revision_) return {};
    // With revision 5 shown, a menu of revision 5 or 3 is dropped yet reported as success, and 6
    // is applied. Revision 0 means unordered: it is applied each time and leaves the shown
    // revision at 5.
    if (menu.revision != 0) shown_revision_ = menu.revision;
    menus_.push_back(std::move(menu));
    changed_.notify_all();
    return {};
}

void FakeApp::on_menu_event(std::string_view tray_id, std::function<void(std::string)> handler) {
    if (!has_tray(tray_id)) return;
    std::lock_guard lock(mutex_);
    menu_handler_ = std::move(handler);
}

bool FakeApp::has_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    return std::ranges::find(open_windows_, label) != open_windows_.end();
}

std::expected<void, std::string> FakeApp::show_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    // The call is recorded whether or not the window is open; has_window answers from
    // open_windows_, which create_window fills.
    window_calls_.push_back("show:" + std::string(label));
    return {};
}

std::expected<void, std::string> FakeApp::focus_window(std::string_view label) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("focus:" + std::string(label));
    return {};
}

std::expected<void, std::string> FakeApp::create_window(WindowSpec window_spec) {
    std::lock_guard lock(mutex_);
    window_calls_.push_back("create:" + window_spec.label);
    open_windows_.push_back(window_spec.label);
    created_.push_back(std::move(window_spec));
    return {};
}

std::expected<void, std::string> FakeApp::emit(std::string_view event, nlohmann::json payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    changed_.notify_all();
    return {};
}

void FakeApp::exit(int code) {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
}

void FakeApp::open_url(std::string url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(std::move(url));
}

void FakeApp::show_dialog(std::string title, std::string message) {
    std::lock_guard lock(mutex_);
    dialogs_.emplace_back(std::move(title), std::move(message));
    changed_.notify_all();
}

void FakeApp::notify(Notification notification) {
    std::unique_lock lock(mutex_);
    // With no active window the optional is empty and equals no label, so the notification is
    // recorded.
    if (!notification.unless_window_active.empty() &&
        active_window_ == notification.unless_window_active) {
        // The mutex is not recursive, so it is released before the callback, which may call the
        // fake again.
        lock.unlock();
        if (notification.on_not_shown) notification.on_not_shown();
        return;
    }
    notifications_.push_back(std::move(notification));
    changed_.notify_all();
}

void FakeApp::set_active_window(std::optional<std::string> label) {
    std::lock_guard lock(mutex_);
    active_window_ = std::move(label);
}

std::vector<Notification> FakeApp::notifications() const {
    std::lock_guard lock(mutex_);
    return notifications_;
}

bool FakeApp::wait_for_notifications(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and again at the deadline, so notifications that
    // came earlier count and n = 0 returns true at once.
    return changed_.wait_for(lock, limit, [&] { return notifications_.size() >= n; });
}

void FakeApp::show_dialog_with_action(std::string title, std::string message,
                                      std::string accept_label, std::function<void()> on_accept) {
    {
        std::lock_guard lock(mutex_);
        actions_.push_back({title, std::move(accept_label), std::move(on_accept)});
    }
    show_dialog(std::move(title), std::move(message));
}

void FakeApp::restart() {
    std::lock_guard lock(mutex_);
    ++restarts_;
}

std::vector<FakeApp::DialogAction> FakeApp::dialog_actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

int FakeApp::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

std::shared_ptr<PreferencesStore> FakeApp::open_store(std::string_view file_name) {
    if (!options_.stores_open) return nullptr;
    return stores_->open(file_name);
}

std::expected<std::shared_ptr<updater::Updater>, std::string> FakeApp::updater() {
    if (!updater_factory) return std::unexpected(std::string("no updater configured"));
    return updater_factory();
}

void FakeApp::close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    // Removes each entry with this label, so has_window turns false even if the window was created
    // twice. The records of created windows and calls stay.
    std::erase(open_windows_, label);
}

std::vector<menu::Menu> FakeApp::menus() const {
    std::lock_guard lock(mutex_);
    return menus_;
}
std::vector<WindowSpec> FakeApp::created_windows() const {
    std::lock_guard lock(mutex_);
    return created_;
}
std::vector<std::string> FakeApp::window_calls() const {
    std::lock_guard lock(mutex_);
    return window_calls_;
}
std::vector<std::pair<std::string, nlohmann::json>> FakeApp::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}
std::vector<std::pair<std::string, std::string>> FakeApp::dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
}
std::vector<std::string> FakeApp::opened_urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
}
std::vector<int> FakeApp::exit_codes() const {
    std::lock_guard lock(mutex_);
    return exits_;
}

bool FakeApp::wait_for_dialogs(std::size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return dialogs_.size() >= n; });
}

void FakeApp::choose(const std::string& id) {
    // The handler is copied under the lock and called outside it, so choosing an item may rebuild
    // the menu through set_tray_menu without deadlock. With no handler registered the choice is
    // ignored.
    std::function<void(std::string)> handler;
    {
        std::lock_guard lock(mutex_);
        handler = menu_handler_;
    }
    if (handler) handler(id);
}

}  // namespace quaylight::test
