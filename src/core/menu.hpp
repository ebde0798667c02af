// What the core asks a shell to show, as plain data: the tray menu and the look of its icon, a
// page window, a desktop notification. Values only; any thread may build them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace quaylight {

namespace menu {

struct Item;
struct Submenu;
struct Separator {
    bool operator==(const Separator&) const = default;
};
using Entry = std::variant<Item, Submenu, Separator>;

// A small state icon before an entry's label, which itself stays as it is.
enum class Mark {
    None,
    Deploying,  // a deployment of the site runs
    Failed,     // the site's last deployment failed and its log has not been opened since
};

struct Item {
    std::string id;
    std::string label;  // shown literally: no mnemonics, no markup
    bool enabled = true;
    Mark mark = Mark::None;
    bool operator==(const Item&) const = default;
};
struct Submenu {
    std::string id;
    std::string label;
    bool enabled = true;
    std::vector<Entry> entries;
    bool operator==(const Submenu&) const;
};
// How the tray icon looks along with its menu.
struct TrayLook {
    // A followed or watched deployment runs: the icon's deploying shape.
    bool deploying = false;
    // A deployment failed and its log has not been opened since: the item asks for attention
    // (and shows its failed shape).
    bool failed = false;
    // The item's title, which panels show when the pointer rests on it: "Quaylight", or what
    // runs and what failed ("Deploying shop.example.com").
    std::string title;
    bool operator==(const TrayLook&) const = default;
};

struct Menu {
    std::vector<Entry> entries;
    TrayLook look{};
    // Taken before the state the menu shows was read; a shell never replaces a menu with one
    // of a lower revision, so a rebuild finished late cannot bring back an older menu.
    // 0: unordered (always applied). Neither it nor the look is part of the comparison.
    std::uint64_t revision = 0;
    bool operator==(const Menu&) const;
};

inline bool Submenu::operator==(const Submenu& o) const {
    return id == o.id && label == o.label && enabled == o.enabled && entries == o.entries;
}
inline bool Menu::operator==(const Menu& o) const {
    return entries == o.entries;
}

}  // namespace menu

struct WindowSpec {
    std::string label;
    std::string title;
    std::string
        url;  // page address within the program's own pages, e.g. "index.html?view=settings"
    double width = 0;  // inner size, logical points
    double height = 0;
    bool resizable = true;
};

// A button of a notification, beside the click on the notification itself.
struct NotificationAction {
    std::string id;     // the action's key, e.g. "show-log"
    std::string label;  // the button's text
    // Runs on the main thread when the user presses the button.
    std::function<void()> run;
};

// A desktop notification (the desktop's notification service shows it).
struct Notification {
    std::string title;
    std::string body;
    // Shown only while the window with this label is not the active window; empty: always.
    std::string unless_window_active;
    // Runs on the main thread when the user clicks the notification.
    std::function<void()> on_click;
    // Runs on the main thread when the notification was not shown because that window was the
    // active one (the user was looking at it).
    std::function<void()> on_not_shown;
    // Its buttons, in order; at most three (GNOME shows no more). A service without buttons
    // shows none, and the click still runs on_click.
    std::vector<NotificationAction> actions;
};

}  // namespace quaylight
