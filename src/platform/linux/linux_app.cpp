/*
 * Carries requests on the application handle over to the GTK main thread and links the tray, the
 * page windows, the dialogs and the notifications there. start_shell comes first, since menus and
 * their handlers are refused until it has set the tray id. The window host and the notification
 * object are made on first need. A tray or notification click runs inside with_activation_token,
 * which leaves the desktop's token in activation_ for the window and link calls the handler makes.
 * exit ends the loop, and stop_shell follows it. mutex_ guards what other threads may read or set:
 * the exit and restart flags, the window host pointer and the updater.
 */
#include "linux_app.hpp"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

#include "base/paths.hpp"
#include "base/preferences_store.hpp"
#include "config.hpp"
#include "dialogs.hpp"
#include "main_thread.hpp"
#include "notifications.hpp"
#include "tray_indicator.hpp"
#include "window_host.hpp"

namespace quaylight::linux_shell {

// The module path is read from parts_, as parts has been moved from by then. This relies on parts_
// being declared before page_module_ in the class.
LinuxApp::LinuxApp(LinuxAppParts parts)
    : parts_(std::move(parts)), page_module_(parts_.executable, window_host_module) {}

// One attempt is made: after a failure windows_tried_ makes later calls return null at once,
// without a second message on stderr.
WindowHost* LinuxApp::windows() {
    if (windows_ || windows_tried_) return windows_.get();
    windows_tried_ = true;
    void* module = page_module_.load();
    auto factory =
        module ? reinterpret_cast<WindowHostFactory>(dlsym(module, window_host_factory)) : nullptr;
    if (!factory) {
        // dlerror forgets its text once read, and load() has already read it for a failed dlopen.
        // So it is asked here for a missing symbol, and otherwise the text kept by page_module_ is
        // printed.
        const char* reason = module ? dlerror() : nullptr;
        std::fprintf(stderr, "Quaylight: the page windows cannot be shown: %s\n",
                     reason ? reason : page_module_.error().c_str());
        return nullptr;
    }
    WindowHostServices services{[this](const std::string& command, const nlohmann::json& args,
                                       commands::ReplyCallback reply) {
                                    commands::dispatch(*this, command, args, std::move(reply));
                                },
                                [](std::string_view path) { return assets::serve(path); }};
    windows_.reset(factory(parts_.context.window_icon, parts_.automation, std::move(services)));
    // Published under the lock once the host is complete, so that has_window on another thread
    // sees either null or a finished host.
    std::lock_guard lock(mutex_);
    windows_ready_ = windows_.get();
    return windows_.get();
}

// Defined here because the header only declares DesktopNotifications, and its unique_ptr needs the
// full type to delete it.
LinuxApp::~LinuxApp() = default;

void LinuxApp::start_shell(const std::filesystem::path& icon_theme_dir, TrayIconNames icons) {
    tray_ = std::make_unique<TrayIndicator>(std::string(config::tray_id), icon_theme_dir,
                                            std::move(icons));
    // A copy of the id lets has_tray answer on other threads without touching tray_, and it
    // outlives the icon.
    tray_id_ = tray_->id();
    if (parts_.automation) {
        if (WindowHost* host = windows()) host->prepare_web_context();
    }
}

// The action runs synchronously, so window calls it makes on this thread still find the token. The
// reset afterwards keeps a later, unrelated call from using it.
void LinuxApp::with_activation_token(std::string token, const std::function<void()>& action) {
    activation_ = Activation{true, std::move(token)};
    action();
    activation_ = {};
}

// Notifications go first, so that no click can start a handler while the windows close. The window
// host itself is kept, which leaves the pointer used by has_window valid.
void LinuxApp::stop_shell() {
    notifications_.reset();
    if (windows_) windows_->close_all();
    tray_.reset();
}

int LinuxApp::exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
}

// Queued work outlives this call, so it must own what it uses; callers therefore copy their
// string_view arguments into strings.
std::expected<void, std::string> LinuxApp::on_main(
    std::function<std::expected<void, std::string>()> work) {
    if (on_main_thread()) return work();
    run_on_main([work = std::move(work)] { (void)work(); });
    return {};
}

bool LinuxApp::has_tray(std::string_view tray_id) {
    // tray_id_ is empty until start_shell has run; the first test keeps an empty argument from
    // matching it.
    return !tray_id_.empty() && tray_id == tray_id_;
}

std::expected<void, std::string> LinuxApp::set_tray_menu(std::string_view tray_id,
                                                         menu::Menu menu) {
    if (!has_tray(tray_id)) return std::unexpected("no tray icon " + std::string(tray_id));
    return on_main([this, menu = std::move(menu)]() -> std::expected<void, std::string> {
        // A menu built from older state than the one shown arrives late: keep the newer one.
        if (menu.revision != 0 && menu.revision <= shown_menu_revision_) return {};
        // Revision 0 means unnumbered: such a menu is shown and leaves the mark alone. With 7 as
        // the mark, a 5 or another 7 is dropped, while 8 is shown and becomes the mark.
        if (menu.revision != 0) shown_menu_revision_ = menu.revision;
        // tray_ is null once stop_shell has run, while has_tray still knows the id; late work then
        // does nothing.
        if (tray_) {
            tray_->set_menu(menu);
            tray_->set_look(menu.look);
        }
        return {};
    });
}

void LinuxApp::on_menu_event(std::string_view tray_id,
                             std::function<void(std::string id)> handler) {
    if (!has_tray(tray_id)) return;
    (void)on_main([this, handler = std::move(handler)]() -> std::expected<void, std::string> {
        if (tray_)
            tray_->set_handler([this, handler](std::string id, std::string token) {
                // Capturing by reference is fine here, because with_activation_token calls the
                // lambda before it returns.
                with_activation_token(std::move(token), [&] { handler(std::move(id)); });
            });
        return {};
    });
}

bool LinuxApp::has_window(std::string_view label) {
    WindowHost* host = nullptr;
    {
        std::lock_guard lock(mutex_);
        // The lock covers just the copy of the pointer, so the host is called without it. The
        // pointer stays good because the host, once made, lives as long as this object.
        host = windows_ready_;
    }
    return host && host->has(label);
}

std::expected<void, std::string> LinuxApp::show_window(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> std::expected<void, std::string> {
        // Tests windows_ instead of calling windows(): asking for a window that was not created
        // must not load the module.
        if (!windows_) return std::unexpected("no window labelled " + label);
        return windows_->show(label);
    });
}

std::expected<void, std::string> LinuxApp::focus_window(std::string_view label) {
    return on_main([this, label = std::string(label)]() -> std::expected<void, std::string> {
        if (!windows_) return std::unexpected("no window labelled " + label);
        // activation_ is read when the work runs, so a token counts if this is called directly
        // from the user's action.
        return windows_->focus(label, activation_);
    });
}

std::expected<void, std::string> LinuxApp::create_window(WindowSpec window_spec) {
    return on_main(
        [this, window_spec = std::move(window_spec)]() -> std::expected<void, std::string> {
            // Loads the module if this is the first window.
            WindowHost* host = windows();
            if (!host) return std::unexpected(std::string("the page windows are not available"));
            return host->create(window_spec, activation_);
        });
}

std::expected<void, std::string> LinuxApp::emit(std::string_view event, nlohmann::json payload) {
    return on_main([this, event = std::string(event),
                    payload = std::move(payload)]() -> std::expected<void, std::string> {
        // Without a window host there is nobody to tell, and the event is dropped as a success.
        if (windows_) windows_->emit(event, payload);
        return {};
    });
}

void LinuxApp::exit(int code) {
    run_on_main([this, code] {
        {
            std::lock_guard lock(mutex_);
            // The first call wins: after exit(0), a later exit(1) changes nothing and does not
            // quit the loop a second time.
            if (exiting_) return;
            exiting_ = true;
            exit_code_ = code;
        }
        // Flushed while the loop has yet to be told to quit, so the stores are dealt with before
        // shutdown begins.
        parts_.stores.flush_all();
        gtk_main_quit();
    });
}

void LinuxApp::open_url(std::string url) {
    // Opened for the user's action (a notification's button), the handler gets the desktop's
    // activation token for it, so that under Wayland the browser may come to the front.
    std::string token = on_main_thread() && activation_.by_user ? activation_.token : "";
    // The token was taken before queueing, since activation_ may be read on the main thread only;
    // a call from another thread goes without one.
    run_on_main([url = std::move(url), token = std::move(token)] {
        GAppLaunchContext* context = g_app_launch_context_new();
        if (!token.empty())
            g_app_launch_context_setenv(context, "XDG_ACTIVATION_TOKEN", token.c_str());
        // Not waited for; a missing handler simply shows nothing.
        g_app_info_launch_default_for_uri_async(url.c_str(), context, nullptr, nullptr, nullptr);
        // The launch holds its own reference to the context, so ours can go while it is still
        // under way.
        g_object_unref(context);
    });
}

void LinuxApp::show_dialog(std::string title, std::string message) {
    run_on_main([this, title = std::move(title), message = std::move(message)] {
        // The parent is looked up when the work runs, not when the dialog was asked for, so a
        // window closed in between is not used.
        show_message_dialog(dialog_parent(), title, message);
    });
}

GtkWindow* LinuxApp::dialog_parent() {
    return windows_ ? windows_->dialog_parent() : nullptr;
}

namespace {

// What the service reported the user chose: the click on the notice ("default") or a button.
const std::function<void()>* action_handler(const Notification& notification,
                                            std::string_view key) {
    // The result points into the notification and is valid as long as that lives. "default" is
    // tested first, so a button with that id would not be reached; an unknown key gives null.
    if (key == std::string_view("default")) return &notification.on_click;
    for (const auto& action : notification.actions) {
        if (std::string_view(action.id) == key) return &action.run;
    }
    return nullptr;
}

}  // namespace

void LinuxApp::notify(Notification notification) {
    // The lambda is mutable so that the notification can be moved on into the click handler below.
    run_on_main([this, notification = std::move(notification)]() mutable {
        const auto& window = notification.unless_window_active;
        if (!window.empty() && windows_ && windows_->is_active(window)) {
            if (notification.on_not_shown) notification.on_not_shown();
            return;
        }
        if (!notifications_) notifications_ = std::make_unique<DesktopNotifications>();
        std::vector<DesktopNotifications::Button> buttons;
        buttons.reserve(notification.actions.size());
        for (const auto& action : notification.actions)
            buttons.emplace_back(action.id, action.label);
        // Title and body are copied because the same call moves the notification away, which could
        // empty them before show reads them.
        const std::string title = notification.title;
        const std::string body = notification.body;
        notifications_->show(title, body, buttons,
                             [this, notification = std::move(notification)](const std::string& key,
                                                                            std::string token) {
                                 // Each button, like the click, acts with the token the desktop
                                 // gave for it.
                                 const std::function<void()>* run =
                                     action_handler(notification, key);
                                 // run is null for an unknown key and may point to an empty
                                 // function when no handler was set; both clicks are ignored.
                                 if (run && *run) with_activation_token(std::move(token), *run);
                             });
    });
}

void LinuxApp::show_dialog_with_action(std::string title, std::string message,
                                       std::string accept_label, std::function<void()> on_accept) {
    run_on_main([this, title = std::move(title), message = std::move(message),
                 accept_label = std::move(accept_label), on_accept = std::move(on_accept)] {
        show_action_dialog(dialog_parent(), title, message, accept_label, on_accept);
    });
}

void LinuxApp::restart() {
    {
        std::lock_guard lock(mutex_);
        restart_requested_ = true;
    }
    // Called after the lock is released: on the main thread exit runs at once and takes the same
    // mutex, which would deadlock.
    exit(0);
}

bool LinuxApp::restart_requested() const {
    std::lock_guard lock(mutex_);
    return restart_requested_;
}

std::shared_ptr<PreferencesStore> LinuxApp::open_store(std::string_view file_name) {
    return parts_.stores.open(file_name);
}

std::expected<std::shared_ptr<updater::Updater>, std::string> LinuxApp::updater() {
    // Held while the updater is made, so two threads asking together get the same one.
    // make_updater must therefore not call back into methods that take this mutex.
    std::lock_guard lock(mutex_);
    // The settings never change while the program runs, so one updater serves every check.
    if (updater_) return updater_;
    auto made = parts_.make_updater();
    // A failure is not remembered, so the next call tries again.
    if (!made) return std::unexpected(made.error());
    updater_ = *made;
    return updater_;
}

}  // namespace quaylight::linux_shell
