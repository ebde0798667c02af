#include "desktop_presence.hpp"

#include <gio/gio.h>

#include <cstring>

#include "config.hpp"

// A GApplication that carries activation tokens with a hand-over: the later start puts its own
// into the activation's platform data, the first instance keeps the one it received until its
// "activate" handler has run. These are the keys GTK and the desktops use.
struct QuaylightApplication {
    GApplication parent;
    char* activation_token;
};
struct QuaylightApplicationClass {
    GApplicationClass parent_class;
};
G_DEFINE_TYPE(QuaylightApplication, quaylight_application, G_TYPE_APPLICATION)

namespace {

constexpr const char* token_key = "activation-token";
constexpr const char* startup_id_key = "desktop-startup-id";

QuaylightApplication* as_quaylight(GApplication* application) {
    return G_TYPE_CHECK_INSTANCE_CAST(application, quaylight_application_get_type(),
                                      QuaylightApplication);
}

void add_platform_data(GApplication* application, GVariantBuilder* builder) {
    G_APPLICATION_CLASS(quaylight_application_parent_class)
        ->add_platform_data(application, builder);
    if (const char* token = g_getenv("XDG_ACTIVATION_TOKEN"); token && *token)
        g_variant_builder_add(builder, "{sv}", token_key, g_variant_new_string(token));
    if (const char* id = g_getenv("DESKTOP_STARTUP_ID"); id && *id)
        g_variant_builder_add(builder, "{sv}", startup_id_key, g_variant_new_string(id));
}

void before_emit(GApplication* application, GVariant* platform_data) {
    auto* self = as_quaylight(application);
    g_clear_pointer(&self->activation_token, g_free);
    const char* token = nullptr;
    if (!g_variant_lookup(platform_data, token_key, "&s", &token)) {
        // A startup id serves as the token too, unless it only carries a time ("_TIME<ms>"),
        // which no compositor hands out as a token.
        if (g_variant_lookup(platform_data, startup_id_key, "&s", &token) &&
            std::strncmp(token, "_TIME", 5) == 0)
            token = nullptr;
    }
    if (token && *token) self->activation_token = g_strdup(token);
    G_APPLICATION_CLASS(quaylight_application_parent_class)
        ->before_emit(application, platform_data);
}

void after_emit(GApplication* application, GVariant* platform_data) {
    g_clear_pointer(&as_quaylight(application)->activation_token, g_free);
    G_APPLICATION_CLASS(quaylight_application_parent_class)->after_emit(application, platform_data);
}

void finalize(GObject* object) {
    g_free(as_quaylight(G_APPLICATION(object))->activation_token);
    G_OBJECT_CLASS(quaylight_application_parent_class)->finalize(object);
}

}  // namespace

static void quaylight_application_class_init(QuaylightApplicationClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = finalize;
    GApplicationClass* application = G_APPLICATION_CLASS(klass);
    application->add_platform_data = add_platform_data;
    application->before_emit = before_emit;
    application->after_emit = after_emit;
}

static void quaylight_application_init(QuaylightApplication* self) {
    self->activation_token = nullptr;
}

namespace quaylight::linux_shell {

SingleInstance::SingleInstance() {
    application_ = G_APPLICATION(g_object_new(quaylight_application_get_type(), "application-id",
                                              std::string(config::identifier).c_str(), "flags",
                                              G_APPLICATION_DEFAULT_FLAGS, nullptr));
    g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication* app, gpointer self) {
                         auto* instance = static_cast<SingleInstance*>(self);
                         const char* token = as_quaylight(app)->activation_token;
                         if (instance->activate_) instance->activate_(token ? token : "");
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

void SingleInstance::on_activate(std::function<void(std::string)> handler) {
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
