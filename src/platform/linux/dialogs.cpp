#include "dialogs.hpp"

#include <gtk/gtk.h>

namespace quaylight::linux_shell {

void show_message_dialog(const std::string& title, const std::string& message) {
    // "%s": the message is shown as given, never read as a format or as markup.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quaylight::linux_shell
