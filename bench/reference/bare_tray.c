// A bare GTK 3 + Ayatana AppIndicator tray with a menu shaped like the program's (a header,
// a servers section with two servers and three sites, the window entries, an about submenu
// and quit), built with default settings and nothing else.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

// One handler serves all items from add_item and tells them apart by label text. Only an exact
// "Quit" ends the main loop, so changing that label in main means changing it here as well.
static void on_activate(GtkMenuItem* item, gpointer data) {
    (void)data;
    if (g_strcmp0(gtk_menu_item_get_label(item), "Quit") == 0) gtk_main_quit();
}

// An item added with enabled FALSE is greyed out and cannot be activated, which is how main makes
// its header and version lines.
static GtkWidget* add_item(GtkWidget* menu, const char* label, gboolean enabled) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    gtk_widget_set_sensitive(item, enabled);
    g_signal_connect(item, "activate", G_CALLBACK(on_activate), NULL);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
}

// Returns the new inner menu, not the item that opens it, so the result can be passed straight
// back as a parent: main hangs "Server One" under "Servers" this way.
static GtkWidget* add_submenu(GtkWidget* menu, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    GtkWidget* child = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), child);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return child;
}

static void add_separator(GtkWidget* menu) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    GtkWidget* menu = gtk_menu_new();
    add_item(menu, "Bare Tray", FALSE);
    GtkWidget* servers = add_submenu(menu, "Servers");
    GtkWidget* first = add_submenu(servers, "Server One");
    add_item(first, "one.example.com", TRUE);
    add_item(first, "two.example.com", TRUE);
    GtkWidget* second = add_submenu(servers, "Server Two");
    add_item(second, "three.example.com", TRUE);
    add_separator(menu);
    add_item(menu, "Open Log...", TRUE);
    add_item(menu, "Settings...", TRUE);
    add_item(menu, "Check for Updates...", TRUE);
    GtkWidget* about = add_submenu(menu, "About");
    add_item(about, "Version 1.0.0", FALSE);
    add_item(about, "Maker", FALSE);
    add_separator(about);
    add_item(about, "Contact...", TRUE);
    add_separator(menu);
    add_item(menu, "Quit", TRUE);
    // GTK 3 widgets start hidden, so the entries must be shown once the whole tree is built.
    gtk_widget_show_all(menu);

    AppIndicator* indicator = app_indicator_new("bare-tray", "application-x-executable",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator is passive; making it active is what puts it in the tray.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

    // Blocks until on_activate calls gtk_main_quit; the indicator is released only after that.
    gtk_main();
    g_object_unref(indicator);
    return 0;
}
