#include "dialogs.hpp"

#include <gtk/gtk.h>

namespace quaylight::linux_shell {

namespace {

GtkWidget* message_dialog(const std::string& title, const std::string& message,
                          GtkButtonsType buttons) {
    // "%s": the message is shown as given, never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_INFO, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    return dialog;
}

void on_action_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* action = static_cast<std::function<void()>*>(data);
    if (response == GTK_RESPONSE_ACCEPT && *action) (*action)();
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

void free_action(gpointer data, GClosure*) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void show_message_dialog(const std::string& title, const std::string& message) {
    GtkWidget* dialog = message_dialog(title, message, GTK_BUTTONS_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_window_present(GTK_WINDOW(dialog));
}

void show_action_dialog(const std::string& title, const std::string& message,
                        const std::string& accept_label, std::function<void()> on_accept) {
    GtkWidget* dialog = message_dialog(title, message, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_CLOSE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_action_response),
                          new std::function<void()>(std::move(on_accept)), free_action,
                          GConnectFlags{});
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace quaylight::linux_shell
