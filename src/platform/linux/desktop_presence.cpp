#include "desktop_presence.hpp"

#include <gio/gio.h>

#include "config.hpp"

namespace quaylight::linux_shell {

SingleInstance::SingleInstance() {
    application_ =
        g_application_new(std::string(config::identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         auto* instance = static_cast<SingleInstance*>(self);
                         if (instance->activate_) instance->activate_();
                     }),
                     this);
}

SingleInstance::~SingleInstance() {
    if (application_) g_object_unref(application_);
}

SingleInstance::Role SingleInstance::claim() {
    GError* error = nullptr;
    if (!g_application_register(application_, nullptr, &error)) {
        // No session bus: nothing to hand over to, and nothing can hand over to us.
        g_clear_error(&error);
        return Role::Primary;
    }
    if (!g_application_get_is_remote(application_)) return Role::Primary;
    g_application_activate(application_);
    // The activation is queued on the connection; it must leave before the process ends.
    if (GDBusConnection* bus = g_application_get_dbus_connection(application_))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    else if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(session, nullptr, nullptr);
        g_object_unref(session);
    }
    return Role::HandedOver;
}

void SingleInstance::on_activate(std::function<void()> handler) {
    activate_ = std::move(handler);
}

TrayHostWatch::TrayHostWatch(unsigned grace_ms, std::function<void()> missing)
    : missing_(std::move(missing)) {
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->present_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<TrayHostWatch*>(self)->present_ = false;
        },
        this, nullptr);
    // A panel started with the session may register its watcher a moment after this
    // program: only a watcher still missing after the grace period counts.
    timer_ = g_timeout_add(
        grace_ms,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<TrayHostWatch*>(data);
            self->timer_ = 0;
            if (!self->present_ && self->missing_) self->missing_();
            return G_SOURCE_REMOVE;
        },
        this);
}

TrayHostWatch::~TrayHostWatch() {
    if (timer_) g_source_remove(timer_);
    if (watch_) g_bus_unwatch_name(watch_);
}

}  // namespace quaylight::linux_shell
