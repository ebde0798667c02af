// Desktop notifications through the desktop's notification service (the
// org.freedesktop.Notifications D-Bus interface), called directly over GIO's D-Bus: no
// GApplication or installed desktop file is needed, nothing blocks the main loop, and a click
// comes back as the service's ActionInvoked signal, preceded by ActivationToken from services
// that hand one over (version 1.2 of the freedesktop notification protocol). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GVariant GVariant;

namespace quaylight::linux_shell {

class DesktopNotifications {
  public:
    DesktopNotifications();
    ~DesktopNotifications();
    DesktopNotifications(const DesktopNotifications&) = delete;
    DesktopNotifications& operator=(const DesktopNotifications&) = delete;

    // A click's handler gets the action invoked ("default" for the click on the notification
    // itself, else a button's key) and the activation token the service gave for it (empty when
    // it gave none); a window shown with it comes to the front under Wayland.
    using ClickHandler = std::function<void(std::string action, std::string activation_token)>;
    // A button: its key and its label.
    using Button = std::pair<std::string, std::string>;

    // Hands the notification to the service with its buttons; `on_click` runs (on the main
    // thread) when the user clicks it or one of them. Without a session bus or a service,
    // nothing is shown; the first failure is written to stderr.
    void show(const std::string& title, const std::string& body, const std::vector<Button>& buttons,
              ClickHandler on_click);

  private:
    static void on_signal(GDBusConnection* bus, const char* sender, const char* path,
                          const char* interface, const char* signal, GVariant* parameters,
                          void* self);
    void shown(std::uint32_t id, std::string service, ClickHandler on_click);
    void failed(const std::string& why);

    GDBusConnection* bus_ = nullptr;
    GCancellable* cancellable_ = nullptr;
    unsigned action_subscription_ = 0;
    unsigned closed_subscription_ = 0;
    unsigned token_subscription_ = 0;
    bool failure_told_ = false;
    std::string icon_;
    // Shown notifications by id, with the unique bus name of the service that showed them (only
    // it may report their clicks).
    struct Shown {
        std::string service;
        ClickHandler on_click;
        std::string activation_token;  // sent just before the click's ActionInvoked
    };
    std::map<std::uint32_t, Shown> shown_;
};

}  // namespace quaylight::linux_shell
