#include "pages/page_windows.hpp"

#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "config.hpp"
#include "main_thread.hpp"
#include "pages/bridge_protocol.hpp"
#include "window_table.hpp"

namespace quaylight::linux_shell {

namespace {

void answer_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& serve = *static_cast<const WindowHostServices*>(data);
    auto served = serve.serve_asset(webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* error =
            g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, served->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Pages may load only the program's own addresses, and never open windows of their own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && bridge::is_own_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document starts with no subscriptions; its script listens again.
    if (event == WEBKIT_LOAD_STARTED) static_cast<PageView*>(data)->events.clear();
}

void on_view_close(WebKitWebView*, gpointer window) {
    gtk_widget_destroy(GTK_WIDGET(window));
}

// The desktop's light or dark preference as the settings portal reports it: 1 asks for dark, 2
// for light, 0 (or no portal) states none. The value may arrive wrapped in extra variants.
std::optional<bool> dark_from_portal_value(GVariant* value) {
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    std::optional<bool> dark;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(inner);
        if (scheme == 1) dark = true;
        if (scheme == 2) dark = false;
    }
    g_variant_unref(inner);
    return dark;
}

// GTK draws the title bar and WebKit answers the pages' prefers-color-scheme from the same
// setting, so one switch keeps the window's frame and its page alike. When the desktop stops
// stating a preference (GNOME's "Default" appearance, which is light), the setting goes back to
// what it was before the desktop's first one.
void apply_desktop_preference(std::optional<bool> dark) {
    static std::optional<gboolean> before_desktop;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    if (dark && !before_desktop) {
        gboolean own = FALSE;
        g_object_get(settings, "gtk-application-prefer-dark-theme", &own, nullptr);
        before_desktop = own;
    }
    if (!dark && !before_desktop) return;
    const gboolean prefer_dark = dark ? (*dark ? TRUE : FALSE) : *before_desktop;
    g_object_set(settings, "gtk-application-prefer-dark-theme", prefer_dark, nullptr);
}

void on_portal_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                               const gchar*, GVariant* parameters, gpointer) {
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    if (std::strcmp(name_space, "org.freedesktop.appearance") == 0 &&
        std::strcmp(key, "color-scheme") == 0)
        apply_desktop_preference(dark_from_portal_value(value));
    g_variant_unref(value);
}

// Asks the settings portal once (briefly: without a portal the desktop states no preference
// and GTK's theme decides alone), then follows its changes for the life of the process.
void follow_desktop_preference() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    constexpr const char* portal = "org.freedesktop.portal.Desktop";
    constexpr const char* path = "/org/freedesktop/portal/desktop";
    constexpr const char* interface = "org.freedesktop.portal.Settings";
    constexpr int timeout_ms = 300;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, portal, path, interface, "Read",
        g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, nullptr);
    if (reply) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        apply_desktop_preference(dark_from_portal_value(value));
        g_variant_unref(value);
        g_variant_unref(reply);
    }
    g_dbus_connection_signal_subscribe(bus, portal, interface, "SettingChanged", path, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting_changed, nullptr,
                                       nullptr);
    g_object_unref(bus);
}

bool on_wayland(GtkWidget* widget) {
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(widget));
#else
    (void)widget;
    return false;
#endif
}

// Brings the window to the front. Under Wayland the compositor grants that only for a token it
// handed out for the user's action; without one GTK asks with a token of its own, which GNOME
// answers with an "is ready" notice instead. A desktop that gave no token for the user's action
// (GNOME 43's notifications give none) still lets a newly mapped window take the focus, so such
// a window is mapped anew; its page stays as it is. X11 needs none of this.
void present(GtkWindow* window, const Activation& activation) {
    if (on_wayland(GTK_WIDGET(window)) && activation.by_user) {
#ifdef GDK_WINDOWING_WAYLAND
        if (!activation.token.empty()) {
            gdk_wayland_display_set_startup_notification_id(
                gtk_widget_get_display(GTK_WIDGET(window)), activation.token.c_str());
        } else if (!gtk_window_is_active(window)) {
            gtk_widget_hide(GTK_WIDGET(window));
        }
#endif
    }
    gtk_window_present(window);
}

}  // namespace

PageWindows::PageWindows(RawImage icon, bool automation, WindowHostServices services)
    : icon_(icon), automation_(automation), services_(std::move(services)) {}

PageWindows::~PageWindows() {
    close_all();
    if (icon_pixbuf_) g_object_unref(icon_pixbuf_);
    if (settings_) g_object_unref(settings_);
    if (context_) g_object_unref(context_);
}

bool PageWindows::has(std::string_view label) const {
    std::lock_guard lock(labels_mutex_);
    return labels_.contains(label);
}

void PageWindows::prepare_web_context() {
    web_context();
}

WebKitWebContext* PageWindows::web_context() {
    if (context_) return context_;
    follow_desktop_preference();
    // Nothing the pages do needs to outlive the process: no cookies, caches or storage on disk.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(bridge::scheme);
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), answer_asset_request,
                                           &services_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    // One settings object for every view, given at construction: related views must not have
    // their settings changed afterwards.
    settings_ = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
        "enable-developer-extras", FALSE, "javascript-can-access-clipboard", FALSE, nullptr);
    if (automation_) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    return context_;
}

PageView* PageWindows::find(std::string_view label) {
    auto found = pages_.find(label);
    return found == pages_.end() ? nullptr : found->second.get();
}

std::expected<void, std::string> PageWindows::create(const WindowSpec& window_spec,
                                                     const Activation& activation) {
    if (find(window_spec.label))
        return std::unexpected("a window labelled " + window_spec.label + " already exists");
    WebKitWebContext* context = web_context();

    auto page = std::make_unique<PageView>();
    page->label = window_spec.label;
    page->content_manager = webkit_user_content_manager_new();
    attach_bridge(*page, services_.run_command);

    // Every view after the first joins the first one's web process.
    WebKitWebView* related = pages_.empty() ? nullptr : pages_.begin()->second->view;
    GObject* view =
        related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                        settings_, "user-content-manager", page->content_manager,
                                        "is-controlled-by-automation", automation_, nullptr))
                : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                        settings_, "user-content-manager", page->content_manager,
                                        "is-controlled-by-automation", automation_, nullptr));
    page->view = WEBKIT_WEB_VIEW(view);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    page->window = window;
    gtk_window_set_title(GTK_WINDOW(window), window_spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window),
                                static_cast<int>(std::lround(window_spec.width)),
                                static_cast<int>(std::lround(window_spec.height)));
    gtk_window_set_resizable(GTK_WINDOW(window), window_spec.resizable);
    if (!icon_pixbuf_ && !icon_.rgba.empty()) {
        icon_pixbuf_ =
            gdk_pixbuf_new_from_data(icon_.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon_.width,
                                     icon_.height, icon_.width * 4, nullptr, nullptr);
    }
    if (icon_pixbuf_) gtk_window_set_icon(GTK_WINDOW(window), icon_pixbuf_);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), page.get());
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);

    const std::string uri = std::string(bridge::page_origin) + window_spec.url;
    webkit_web_view_load_uri(page->view, uri.c_str());
    gtk_widget_show_all(window);
    // A new window gets the focus if the compositor allows it; the user's token asks for it.
    if (!activation.token.empty() && on_wayland(window)) present(GTK_WINDOW(window), activation);

    {
        std::lock_guard lock(labels_mutex_);
        labels_.insert(window_spec.label);
    }
    pages_.emplace(window_spec.label, std::move(page));
    return {};
}

std::expected<void, std::string> PageWindows::show(std::string_view label) {
    PageView* page = find(label);
    if (!page) return std::unexpected("no window labelled " + std::string(label));
    gtk_widget_show(page->window);
    return {};
}

std::expected<void, std::string> PageWindows::focus(std::string_view label,
                                                    const Activation& activation) {
    PageView* page = find(label);
    if (!page) return std::unexpected("no window labelled " + std::string(label));
    present(GTK_WINDOW(page->window), activation);
    return {};
}

GtkWindow* PageWindows::dialog_parent() {
    for (auto& [label, page] : pages_)
        if (gtk_window_is_active(GTK_WINDOW(page->window))) return GTK_WINDOW(page->window);
    if (PageView* settings = find(windows::settings.label)) return GTK_WINDOW(settings->window);
    return pages_.empty() ? nullptr : GTK_WINDOW(pages_.begin()->second->window);
}

bool PageWindows::is_active(std::string_view label) {
    PageView* page = find(label);
    return page && gtk_window_is_active(GTK_WINDOW(page->window));
}

void PageWindows::emit(std::string_view event, const nlohmann::json& payload) {
    for (auto& [label, page] : pages_) deliver_event(*page, event, payload);
}

void PageWindows::on_window_destroy(GtkWidget* window, void* self) {
    static_cast<PageWindows*>(self)->forget(window);
}

void PageWindows::forget(GtkWidget* window) {
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
        if (it->second->window != window) continue;
        PageView& page = *it->second;
        g_signal_handlers_disconnect_by_data(page.view, &page);
        detach_bridge(page);
        g_object_unref(page.content_manager);
        {
            std::lock_guard lock(labels_mutex_);
            labels_.erase(it->first);
        }
        pages_.erase(it);
        return;
    }
}

void PageWindows::close_all() {
    std::vector<GtkWidget*> windows;
    windows.reserve(pages_.size());
    for (auto& [label, page] : pages_) windows.push_back(page->window);
    for (GtkWidget* window : windows) gtk_widget_destroy(window);
}

void* PageWindows::on_automation_web_view(WebKitAutomationSession*, void* data) {
    auto* self = static_cast<PageWindows*>(data);
    // The driver's first browsing context is the Settings window; later ones get labels of
    // their own, which keeps them away from event subscriptions.
    WindowSpec window_spec = windows::window_spec(windows::settings);
    if (self->find(window_spec.label))
        window_spec.label = "automation-" + std::to_string(++self->automation_windows_);
    if (!self->create(window_spec, {})) return nullptr;
    return self->find(window_spec.label)->view;
}

void PageWindows::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                        void* self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(config::product_name).c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_web_view), self);
}

}  // namespace quaylight::linux_shell

extern "C" __attribute__((visibility("default"))) quaylight::linux_shell::WindowHost*
quaylight_create_window_host(quaylight::linux_shell::RawImage icon, bool automation,
                             quaylight::linux_shell::WindowHostServices services) {
    // The module keeps its own record of the main thread: it is loaded and called there.
    quaylight::linux_shell::mark_main_thread();
    return new quaylight::linux_shell::PageWindows(icon, automation, std::move(services));
}
