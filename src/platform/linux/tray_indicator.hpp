// The tray icon: an Ayatana AppIndicator whose menu is exported over dbusmenu. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMessage GDBusMessage;

namespace quaylight::linux_shell {

// The icon names of the three looks, each "<name>.svg" in the icon folder; symbolic names let
// the panel recolour them.
struct TrayIconNames {
    std::string idle;
    std::string deploying;
    std::string failed;
};

class TrayIndicator {
  public:
    TrayIndicator(std::string id, const std::filesystem::path& icon_theme_dir, TrayIconNames icons);
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    const std::string& id() const { return id_; }
    // Replaces the entries of the one exported menu; the menu object itself stays, so the
    // tray host sees a layout update instead of a new menu. Entries that stay in their places
    // are updated, not replaced.
    void set_menu(const menu::Menu& menu);
    // The icon's look: the deploying glyph while something deploys; while a failure waits to be
    // seen the item's status is "NeedsAttention", which makes the panel show the failed glyph
    // (the attention icon). The title names what runs and what failed.
    void set_look(const menu::TrayLook& look);
    // The handler of a chosen entry gets its id and the activation token the tray host handed
    // over for that click (empty when it gave none).
    void set_handler(std::function<void(std::string id, std::string activation_token)> handler);

  private:
    void append_entries(GtkWidget* menu_shell, const std::vector<menu::Entry>& entries);
    static void update_entries(GtkWidget* menu_shell, const std::vector<menu::Entry>& shown,
                               const std::vector<menu::Entry>& entries);
    static void on_activate(GtkWidget* item, void* self);
    // Runs on the bus connection's own thread for every incoming message.
    static GDBusMessage* filter_message(GDBusConnection* bus, GDBusMessage* message, int incoming,
                                        void* self);

    std::string id_;
    TrayIconNames icons_;
    menu::TrayLook look_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::vector<menu::Entry> shown_;  // what menu_ holds
    std::function<void(std::string, std::string)> handler_;
    GDBusConnection* bus_ = nullptr;
    unsigned filter_ = 0;
    std::mutex token_mutex_;
    std::string activation_token_;  // guarded by token_mutex_
};

}  // namespace quaylight::linux_shell
