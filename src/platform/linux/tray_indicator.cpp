#include "tray_indicator.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstddef>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "config.hpp"

namespace quaylight::linux_shell {

namespace {

constexpr const char* id_key = "quaylight-menu-id";

GtkWidget* labelled_item(const std::string& label, bool enabled) {
    // The plain-label constructor: underscores in server and site names stay literal.
    GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
    gtk_widget_set_sensitive(item, enabled);
    return item;
}

// The theme's icon for a mark; the panel draws it (exported as the entry's "icon-name").
const char* mark_icon(menu::Mark mark) {
    switch (mark) {
        case menu::Mark::Deploying:
            return "emblem-synchronizing-symbolic";
        case menu::Mark::Failed:
            return "dialog-error-symbolic";
        case menu::Mark::None:
            break;
    }
    return nullptr;
}

void set_mark(GtkWidget* item, menu::Mark mark) {
    const char* icon = mark_icon(mark);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_image_menu_item_set_image(
        GTK_IMAGE_MENU_ITEM(item),
        icon ? gtk_image_new_from_icon_name(icon, GTK_ICON_SIZE_MENU) : nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// An entry with room for an icon before its label. Only an image menu item carries its icon over
// dbusmenu, so the deprecated widget is the one that works here; every entry is one, so a mark
// comes and goes without replacing the entry.
GtkWidget* entry_item(const std::string& label, bool enabled, menu::Mark mark) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* item = gtk_image_menu_item_new_with_label(label.c_str());
    gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    set_mark(item, mark);
    gtk_widget_set_sensitive(item, enabled);
    return item;
}

// Two menus of the same entries in the same places, whatever their labels, states and marks.
bool same_shape(const std::vector<menu::Entry>& a, const std::vector<menu::Entry>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].index() != b[i].index()) return false;
        if (const auto* item = std::get_if<menu::Item>(&a[i])) {
            if (item->id != std::get<menu::Item>(b[i]).id) return false;
        } else if (const auto* submenu = std::get_if<menu::Submenu>(&a[i])) {
            const auto& other = std::get<menu::Submenu>(b[i]);
            if (submenu->id != other.id || !same_shape(submenu->entries, other.entries))
                return false;
        }
    }
    return true;
}

}  // namespace

TrayIndicator::TrayIndicator(std::string id, const std::filesystem::path& icon_theme_dir,
                             TrayIconNames icons)
    : id_(std::move(id)), icons_(std::move(icons)) {
    indicator_ = app_indicator_new_with_path(id_.c_str(), icons_.idle.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                             icon_theme_dir.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    look_.title = std::string(config::product_name);
    app_indicator_set_attention_icon_full(indicator_, icons_.failed.c_str(), look_.title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    // Under Wayland a window comes to the front only with a token the compositor handed out for
    // the user's click. A tray host gives it with StatusNotifierItem.ProvideXdgActivationToken
    // just before the menu click; the indicator library does not know that method, so it is
    // answered here, on the connection the item is exported on (the shared session bus).
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_)
        filter_ = g_dbus_connection_add_filter(
            bus_,
            +[](GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer self) {
                return filter_message(bus, message, incoming, self);
            },
            this, nullptr);
    // Panels and screen readers name the item by its title and the icon's description.
    app_indicator_set_title(indicator_, look_.title.c_str());
    app_indicator_set_icon_full(indicator_, icons_.idle.c_str(), look_.title.c_str());
}

void TrayIndicator::set_look(const menu::TrayLook& look) {
    // Each change is a signal to the panel: only what changed is sent.
    if (look == look_) return;
    const char* title = look.title.c_str();
    if (look.title != look_.title) {
        app_indicator_set_title(indicator_, title);
        app_indicator_set_attention_icon_full(indicator_, icons_.failed.c_str(), title);
    }
    if (look.deploying != look_.deploying || look.title != look_.title) {
        app_indicator_set_icon_full(
            indicator_, (look.deploying ? icons_.deploying : icons_.idle).c_str(), title);
    }
    if (look.failed != look_.failed) {
        app_indicator_set_status(
            indicator_, look.failed ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
    }
    look_ = look;
}

TrayIndicator::~TrayIndicator() {
    if (bus_) {
        g_dbus_connection_remove_filter(bus_, filter_);
        g_object_unref(bus_);
    }
    if (indicator_) g_object_unref(indicator_);
    if (menu_) {
        gtk_widget_destroy(menu_);
        g_object_unref(menu_);
    }
}

GDBusMessage* TrayIndicator::filter_message(GDBusConnection* bus, GDBusMessage* message,
                                            int incoming, void* self) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "ProvideXdgActivationToken") != 0)
        return message;
    const char* path = g_dbus_message_get_path(message);
    constexpr const char* item_paths = "/org/ayatana/NotificationItem/";
    if (!path || std::strncmp(path, item_paths, std::strlen(item_paths)) != 0) return message;
    GVariant* body = g_dbus_message_get_body(message);
    GDBusMessage* reply = nullptr;
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
        const char* token = nullptr;
        g_variant_get(body, "(&s)", &token);
        auto* tray = static_cast<TrayIndicator*>(self);
        {
            std::lock_guard lock(tray->token_mutex_);
            tray->activation_token_ = token;
        }
        reply = g_dbus_message_new_method_reply(message);
    } else {
        reply = g_dbus_message_new_method_error(message, "org.freedesktop.DBus.Error.InvalidArgs",
                                                "expected one string");
    }
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    // Handled: the library would answer "unknown method".
    g_object_unref(message);
    return nullptr;
}

void TrayIndicator::set_handler(std::function<void(std::string, std::string)> handler) {
    handler_ = std::move(handler);
}

void TrayIndicator::set_menu(const menu::Menu& menu) {
    // A change of labels, states or marks alone (a deployment starts or ends) updates the
    // entries in place: they keep their dbusmenu ids, so a click the panel sends for an entry of
    // the menu it shows still reaches it.
    if (same_shape(shown_, menu.entries)) {
        update_entries(menu_, shown_, menu.entries);
    } else {
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
        for (GList* child = children; child; child = child->next)
            gtk_widget_destroy(GTK_WIDGET(child->data));
        g_list_free(children);
        append_entries(menu_, menu.entries);
        gtk_widget_show_all(menu_);
    }
    shown_ = menu.entries;
}

void TrayIndicator::update_entries(GtkWidget* menu_shell, const std::vector<menu::Entry>& shown,
                                   const std::vector<menu::Entry>& entries) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_shell));
    GList* child = children;
    for (std::size_t i = 0; i < entries.size() && child; ++i, child = child->next) {
        auto* widget = GTK_WIDGET(child->data);
        if (const auto* item = std::get_if<menu::Item>(&entries[i])) {
            const auto& before = std::get<menu::Item>(shown[i]);
            if (item->label != before.label)
                gtk_menu_item_set_label(GTK_MENU_ITEM(widget), item->label.c_str());
            if (item->mark != before.mark) set_mark(widget, item->mark);
            gtk_widget_set_sensitive(widget, item->enabled);
        } else if (const auto* submenu = std::get_if<menu::Submenu>(&entries[i])) {
            const auto& before = std::get<menu::Submenu>(shown[i]);
            if (submenu->label != before.label)
                gtk_menu_item_set_label(GTK_MENU_ITEM(widget), submenu->label.c_str());
            gtk_widget_set_sensitive(widget, submenu->enabled);
            update_entries(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), before.entries,
                           submenu->entries);
        }
    }
    g_list_free(children);
}

void TrayIndicator::append_entries(GtkWidget* menu_shell, const std::vector<menu::Entry>& entries) {
    for (const auto& entry : entries) {
        GtkWidget* widget = nullptr;
        if (const auto* item = std::get_if<menu::Item>(&entry)) {
            widget = entry_item(item->label, item->enabled, item->mark);
            g_object_set_data_full(G_OBJECT(widget), id_key, g_strdup(item->id.c_str()), g_free);
            g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
        } else if (const auto* submenu = std::get_if<menu::Submenu>(&entry)) {
            widget = labelled_item(submenu->label, submenu->enabled);
            g_object_set_data_full(G_OBJECT(widget), id_key, g_strdup(submenu->id.c_str()), g_free);
            GtkWidget* child_menu = gtk_menu_new();
            append_entries(child_menu, submenu->entries);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), child_menu);
        } else {
            widget = gtk_separator_menu_item_new();
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_shell), widget);
    }
}

void TrayIndicator::on_activate(GtkWidget* item, void* self) {
    auto* tray = static_cast<TrayIndicator*>(self);
    // dbusmenu delivers clicks on insensitive entries too; a person cannot choose those.
    if (!gtk_widget_is_sensitive(item)) return;
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), id_key));
    // The token came for this click or not at all: a host sends it just before the click, on
    // the same connection, so it has arrived by now; taken, it serves no later click.
    std::string token;
    {
        std::lock_guard lock(tray->token_mutex_);
        token = std::exchange(tray->activation_token_, {});
    }
    if (id && tray->handler_) tray->handler_(id, std::move(token));
}

}  // namespace quaylight::linux_shell
