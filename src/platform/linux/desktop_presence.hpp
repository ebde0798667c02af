// How the program meets the rest of the desktop session: one instance per session, and a
// way back to it when the desktop shows no tray icons.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GApplication GApplication;

namespace quaylight::linux_shell {

// One instance per user session: the first start owns the name com.quaylight.app on the
// session bus (GApplication uniqueness); a later start hands over to it and ends. Without a
// session bus every start runs on its own. Main thread only.
class SingleInstance {
  public:
    enum class Role { Primary, HandedOver };

    // Registers on the session bus. When another instance owns the name, asks it to activate
    // (it opens Settings) and answers HandedOver: the caller then exits at once, having
    // written nothing. The activation carries the token the launcher gave this start
    // (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID), so the first instance's window may come to
    // the front under Wayland.
    Role claim();
    // What the primary instance does when a later start hands over (main thread); it gets the
    // activation token that start brought, or an empty text.
    void on_activate(std::function<void(std::string activation_token)> handler);

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

  private:
    GApplication* application_ = nullptr;
    std::function<void(std::string)> activate_;
};

// Watches the session bus for a StatusNotifierWatcher (the tray host's registry). When none
// is there at start and none appears within the grace period, `missing` runs once on the
// main thread. The tray icon itself registers with a watcher that appears later.
class TrayHostWatch {
  public:
    TrayHostWatch(unsigned grace_ms, std::function<void()> missing);
    ~TrayHostWatch();
    TrayHostWatch(const TrayHostWatch&) = delete;
    TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  private:
    std::function<void()> missing_;
    unsigned watch_ = 0;
    unsigned timer_ = 0;
    bool present_ = false;
};

}  // namespace quaylight::linux_shell
