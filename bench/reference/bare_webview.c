// A bare WebKitGTK program: one window, one web view with default settings, one trivial page.
// It prints "shown <us>" (CLOCK_MONOTONIC) when it starts the window work, "loaded <us>" when
// the page has finished loading and "show-to-loaded <ms>" between the two, so a caller can
// time the window from the same clock.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

// A solid block in the colour of the program's confirmation button, so the same screen probe
// can find both pages.
static const char page[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Bare</title></head>"
    "<body style=\"background:#111;color:#eee;font-family:sans-serif\">"
    "<h1>Bare page</h1><p>One trivial page.</p>"
    "<div style=\"background:#00e5ff;width:120px;height:40px\"></div>"
    "</body></html>";

static gint64 shown_at;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    const gint64 loaded_at = g_get_monotonic_time();
    printf("loaded %" G_GINT64_FORMAT "\nshow-to-loaded %.1f\n", loaded_at,
           (loaded_at - shown_at) / 1000.0);
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    shown_at = g_get_monotonic_time();
    printf("shown %" G_GINT64_FORMAT "\n", shown_at);
    fflush(stdout);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 450);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, NULL);
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
