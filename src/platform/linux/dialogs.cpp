#include "dialogs.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace quaylight::linux_shell {

namespace {

#ifdef GDK_WINDOWING_WAYLAND
// A dialog waiting for its parent's next frame.
struct AfterParentFrame {
    GtkWidget* dialog;
    GdkFrameClock* clock;
    gulong painted = 0;
    gulong destroyed = 0;
};

void stop_waiting(AfterParentFrame* wait, bool show) {
    g_signal_handler_disconnect(wait->clock, wait->painted);
    g_signal_handler_disconnect(wait->dialog, wait->destroyed);
    if (show) gtk_window_present(GTK_WINDOW(wait->dialog));
    g_object_unref(wait->clock);
    delete wait;
}
#endif

// Under Wayland the compositor centres a dialog over its parent only once the parent is on
// screen, and a parent made together with the dialog (Settings with the no-tray notice) is not
// yet: the dialog is shown after the parent's next frame has reached the compositor.
void present_over(GtkWindow* parent, GtkWidget* dialog) {
#ifdef GDK_WINDOWING_WAYLAND
    GdkWindow* window = parent ? gtk_widget_get_window(GTK_WIDGET(parent)) : nullptr;
    if (window && GDK_IS_WAYLAND_WINDOW(window)) {
        auto* wait = new AfterParentFrame{
            dialog, GDK_FRAME_CLOCK(g_object_ref(gdk_window_get_frame_clock(window)))};
        wait->painted = g_signal_connect_swapped(
            wait->clock, "after-paint",
            G_CALLBACK(+[](AfterParentFrame* self) { stop_waiting(self, true); }), wait);
        // Destroyed with its parent before it was shown.
        wait->destroyed = g_signal_connect_swapped(
            dialog, "destroy",
            G_CALLBACK(+[](AfterParentFrame* self) { stop_waiting(self, false); }), wait);
        gtk_widget_queue_draw(GTK_WIDGET(parent));
        return;
    }
#endif
    gtk_window_present(GTK_WINDOW(dialog));
}

GtkWidget* message_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                          GtkButtonsType buttons) {
    // "%s": the message is shown as given, never read as a format or as markup.
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT,
                                               GTK_MESSAGE_INFO, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), FALSE);
    if (parent) {
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
#ifdef GDK_WINDOWING_WAYLAND
        // A Wayland compositor places a dialog itself; GNOME centres it over its parent (and
        // attaches it there) only when it is modal, and otherwise may put it beside the parent.
        if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(parent))))
            gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
#endif
    }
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

void show_message_dialog(GtkWindow* parent, const std::string& title, const std::string& message) {
    GtkWidget* dialog = message_dialog(parent, title, message, GTK_BUTTONS_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    present_over(parent, dialog);
}

void show_action_dialog(GtkWindow* parent, const std::string& title, const std::string& message,
                        const std::string& accept_label, std::function<void()> on_accept) {
    GtkWidget* dialog = message_dialog(parent, title, message, GTK_BUTTONS_NONE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_CLOSE);
    gtk_dialog_add_button(GTK_DIALOG(dialog), accept_label.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_action_response),
                          new std::function<void()>(std::move(on_accept)), free_action,
                          GConnectFlags{});
    present_over(parent, dialog);
}

}  // namespace quaylight::linux_shell
