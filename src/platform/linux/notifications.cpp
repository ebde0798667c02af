/*
 * Sends notifications to the desktop's service over the session bus and routes its signals back to
 * click handlers. show sends a Notify call without waiting; the answer brings the id under which
 * shown_ keeps the handler and the bus name of the service that replied. on_signal looks entries
 * up by that id and checks the sender, then stores a token, runs the handler or drops the entry.
 * Pending calls hold a plain pointer to the object, so its destructor cancels them before it goes.
 */
#include "notifications.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "config.hpp"

namespace quaylight::linux_shell {

namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// Used twice: as the desktop-entry hint and as the base name of the icon file.
constexpr const char* desktop_id = "com.quaylight.app";

// The installed bundle's icon (<prefix>/share/icons/...), when the program runs from one.
std::string installed_icon() {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    // Two steps up from the program file give the prefix: /opt/app/bin/program looks in
    // /opt/app/share/icons/hicolor/256x256/apps.
    const auto icon = exe.parent_path().parent_path() / "share/icons/hicolor/256x256/apps" /
                      (std::string(desktop_id) + ".png");
    // The error argument keeps a failed lookup from throwing; an empty result sends the
    // notification without an icon.
    return std::filesystem::exists(icon, error) ? icon.string() : std::string();
}

// What a Notify call needs to find its way back once the service has answered.
struct PendingShow {
    // Not owned, and possibly gone when the answer comes, so the callback rules out a cancelled
    // call before using it.
    DesktopNotifications* self;
    DesktopNotifications::ClickHandler on_click;
};

}  // namespace

// Connecting is synchronous. If it fails, bus_ stays null, which turns show and the destructor
// into no-ops.
DesktopNotifications::DesktopNotifications() : icon_(installed_icon()) {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) {
        failed(error ? error->message : "no session bus");
        g_clear_error(&error);
        return;
    }
    // Shared by the Notify calls, so that the destructor can cancel whatever is pending in one go.
    cancellable_ = g_cancellable_new();
    GDBusSignalCallback handler = &DesktopNotifications::on_signal;
    // No sender is given to the three subscriptions, so matching signals from other bus clients
    // arrive too; on_signal sorts them out. One handler serves all three and tells them apart by
    // signal name.
    action_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, service_interface, "ActionInvoked", service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, handler, this, nullptr);
    closed_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, service_interface, "NotificationClosed", service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, handler, this, nullptr);
    token_subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, service_interface, "ActivationToken", service_path, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, handler, this, nullptr);
}

DesktopNotifications::~DesktopNotifications() {
    if (!bus_) return;
    // Answers still on their way find a cancelled call and leave this object alone.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    // A subscription left in place would call on_signal with a pointer to a destroyed object.
    g_dbus_connection_signal_unsubscribe(bus_, action_subscription_);
    g_dbus_connection_signal_unsubscribe(bus_, closed_subscription_);
    g_dbus_connection_signal_unsubscribe(bus_, token_subscription_);
    // The session connection is shared within the process; this gives up our reference and does
    // not close it.
    g_object_unref(bus_);
}

void DesktopNotifications::failed(const std::string& why) {
    // One line on stderr is enough, as a missing service would fail each notification in the same
    // way.
    if (failure_told_) return;
    failure_told_ = true;
    std::fprintf(stderr, "Quaylight: desktop notifications are not available: %s\n", why.c_str());
}

void DesktopNotifications::show(const std::string& title, const std::string& body,
                                const std::vector<Button>& buttons, ClickHandler on_click) {
    if (!bus_) return;
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself; the label is for services that show
    // actions as buttons.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Show Deploy Log");
    // The protocol takes a flat list of alternating keys and labels: a button with key "retry" and
    // label "Retry" adds "retry", "Retry" after the default pair.
    for (const auto& [key, label] : buttons) {
        g_variant_builder_add(&actions, "s", key.c_str());
        g_variant_builder_add(&actions, "s", label.c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_id));
    // The protocol wants a byte here, not an integer; 1 is normal urgency.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));

    // Built as a whole message because its reply carries the sender's unique bus name, which
    // shown_ needs. In the body, 0 asks for a new notification instead of replacing one, and -1
    // leaves the display time to the service.
    GDBusMessage* call =
        g_dbus_message_new_method_call(service_name, service_path, service_interface, "Notify");
    // The texts are sent as plain strings; services that read markup in the body see the
    // server's name, which holds no markup of ours.
    g_dbus_message_set_body(
        call, g_variant_new("(susssasa{sv}i)", std::string(config::product_name).c_str(), 0u,
                            icon_.c_str(), title.c_str(), body.c_str(), &actions, &hints, -1));
    // Owned by the callback, which GIO also runs after a failure or a cancellation.
    auto* pending = new PendingShow{this, std::move(on_click)};
    g_dbus_connection_send_message_with_reply(
        bus_, call, G_DBUS_SEND_MESSAGE_FLAGS_NONE, -1, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<PendingShow> pending(static_cast<PendingShow*>(data));
            GError* error = nullptr;
            GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(
                G_DBUS_CONNECTION(source), result, &error);
            // No reply means that the call itself failed or was cancelled. In the cancelled case
            // self may already be destroyed and must not be touched.
            if (!reply) {
                if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                    pending->self->failed(error->message);
                g_clear_error(&error);
                return;
            }
            // A reply can itself be an error, for instance when no notification service is
            // running.
            if (g_dbus_message_to_gerror(reply, &error)) {
                pending->self->failed(error->message);
                g_clear_error(&error);
            } else if (GVariant* body = g_dbus_message_get_body(reply);
                       body && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
                guint32 id = 0;
                g_variant_get(body, "(u)", &id);
                const char* sender = g_dbus_message_get_sender(reply);
                pending->self->shown(id, sender ? sender : "", std::move(pending->on_click));
            }
            // The body and the sender name belong to the reply, so it is released after their last
            // use.
            g_object_unref(reply);
        },
        pending);
    g_object_unref(call);
}

void DesktopNotifications::shown(std::uint32_t id, std::string service, ClickHandler on_click) {
    // A service may hand out an id again, for example after a restart; the new entry then replaces
    // the old handler and any token left with it.
    shown_.insert_or_assign(id, Shown{std::move(service), std::move(on_click), {}});
}

void DesktopNotifications::on_signal(GDBusConnection*, const char* sender, const char*, const char*,
                                     const char* signal, GVariant* values, void* data) {
    auto* self = static_cast<DesktopNotifications*>(data);
    const bool closed = g_strcmp0(signal, "NotificationClosed") == 0;
    // NotificationClosed carries two numbers, the other signals a number and a string. Checking
    // this first makes the reads below match the data.
    if (!g_variant_is_of_type(values, closed ? G_VARIANT_TYPE("(uu)") : G_VARIANT_TYPE("(us)")))
        return;
    guint32 id = 0;
    g_variant_get_child(values, 0, "u", &id);
    auto found = self->shown_.find(id);
    // Ids are the service's own: a signal from anyone else is not about our notifications.
    if (found == self->shown_.end() || found->second.service != (sender ? sender : "")) return;
    if (closed) {
        // No click can follow a close, so the handler and what it captured are freed here.
        self->shown_.erase(found);
        return;
    }
    const char* text = nullptr;
    // "&s" borrows the string from values, so it is not freed and must be copied to be kept.
    g_variant_get_child(values, 1, "&s", &text);
    // The token comes as a signal of its own and waits in the entry. ActivationToken (12, "abc")
    // followed by ActionInvoked (12, "default") calls the handler with "default" and "abc"; a
    // second click without a new token gets an empty one.
    if (g_strcmp0(signal, "ActivationToken") == 0) {
        found->second.activation_token = text;
        return;
    }
    // The token belongs to this click only.
    std::string token = std::exchange(found->second.activation_token, {});
    if (found->second.on_click) {
        // Copied first: the handler may show windows and re-enter the loop.
        auto on_click = found->second.on_click;
        // The entry is not used after this point, since a close handled during the call may have
        // erased it.
        on_click(text ? text : "", std::move(token));
    }
}

}  // namespace quaylight::linux_shell
