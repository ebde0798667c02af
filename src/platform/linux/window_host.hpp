// The page windows as the rest of the shell sees them. Their implementation lives in a module
// of its own (quaylight-pages.so) that is loaded when the first window opens, so a program that
// only shows its tray icon never maps WebKit and its libraries.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_handle.hpp"
#include "assets/assets.hpp"
#include "commands/commands.hpp"
#include "shell_context.hpp"

typedef struct _GtkWindow GtkWindow;

namespace quaylight::linux_shell {

// Why a window is shown or focused: for the user's own action (a menu entry, a notification's
// click, a later start handing over) it comes to the front, with the desktop's activation token
// (xdg-activation) for that action when it gave one. Under Wayland a program cannot take the
// focus by itself: the compositor grants it for such a token, and gives it to new windows.
struct Activation {
    bool by_user = false;
    std::string token;
};

// Runs one page command; the reply callback may be called from any thread, exactly once.
using CommandRunner =
    std::function<void(std::string command, nlohmann::json args, commands::ReplyCallback reply)>;

struct WindowHostServices {
    CommandRunner run_command;
    std::function<std::expected<assets::Served, std::string>(std::string_view path)> serve_asset;
};

// Main thread only, except has().
class WindowHost {
  public:
    virtual ~WindowHost() = default;
    virtual bool has(std::string_view label) const = 0;
    virtual std::expected<void, std::string> create(const WindowSpec& window_spec,
                                                    const Activation& activation) = 0;
    virtual std::expected<void, std::string> show(std::string_view label) = 0;
    virtual std::expected<void, std::string> focus(std::string_view label,
                                                   const Activation& activation) = 0;
    // Whether the window with this label is the desktop's active window (it has the focus).
    virtual bool is_active(std::string_view label) = 0;
    // The window a dialog is shown over: the active page window, else Settings, else any open
    // one; nullptr when none is open.
    virtual GtkWindow* dialog_parent() = 0;
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
    virtual void close_all() = 0;
    // Creates the web context now; the automation flag needs it before any window exists.
    virtual void prepare_web_context() = 0;
};

// The module's entry point, called on the main thread.
inline constexpr const char* window_host_module = "quaylight-pages.so";
inline constexpr const char* window_host_factory = "quaylight_create_window_host";
using WindowHostFactory = WindowHost* (*)(RawImage icon, bool automation,
                                          WindowHostServices services);

}  // namespace quaylight::linux_shell
