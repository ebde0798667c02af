// The tray icon: an Ayatana AppIndicator whose menu is exported over dbusmenu. Main thread only.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app_handle.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace quaylight::linux_shell {

class TrayIndicator {
  public:
    // icon_theme_dir holds "<icon_name>.svg"; a symbolic name lets the panel recolour it.
    TrayIndicator(std::string id, const std::filesystem::path& icon_theme_dir,
                  const std::string& icon_name);
    ~TrayIndicator();
    TrayIndicator(const TrayIndicator&) = delete;
    TrayIndicator& operator=(const TrayIndicator&) = delete;

    const std::string& id() const { return id_; }
    // Replaces the entries of the one exported menu; the menu object itself stays, so the
    // tray host sees a layout update instead of a new menu.
    void set_menu(const menu::Menu& menu);
    void set_handler(std::function<void(std::string)> handler);

  private:
    void append_entries(GtkWidget* menu_shell, const std::vector<menu::Entry>& entries);
    static void on_activate(GtkWidget* item, void* self);

    std::string id_;
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void(std::string)> handler_;
};

}  // namespace quaylight::linux_shell
