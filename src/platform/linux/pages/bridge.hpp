// One page window: a GTK window hosting a web view, and what its page subscribed to.
#pragma once

#include <functional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "window_host.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserContentManager WebKitUserContentManager;

namespace quaylight::linux_shell {

struct PageView {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content_manager = nullptr;  // own reference
    unsigned long message_handler = 0;
    std::set<std::string, std::less<>> events;
};

// The bridge of one view: answers its posted messages (main thread).
void attach_bridge(PageView& page, const CommandRunner& run_command);
void detach_bridge(PageView& page);
// Delivers the event if the page subscribed to it and still shows the program's own page.
void deliver_event(PageView& page, std::string_view event, const nlohmann::json& payload);

}  // namespace quaylight::linux_shell
