// The page bridge's message forms, apart from WebKit: what a page posts and what native code
// runs to deliver an event. The page side lives in web/src/bridge.ts.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace quaylight::linux_shell::bridge {

inline constexpr std::string_view handler_name = "quaylight";
inline constexpr std::string_view scheme = "quaylight";
inline constexpr std::string_view page_origin = "quaylight://localhost/";

struct Invoke {
    std::string command;
    nlohmann::json args;  // always an object
};
struct Listen {
    std::string event;
};
struct Unlisten {
    std::string event;
};
using Message = std::variant<Invoke, Listen, Unlisten>;

// Reads the JSON text of one posted message. The error is the text the page's promise
// rejects with.
std::expected<Message, std::string> parse_message(std::string_view json_text);

// Only the page windows (window_table.hpp) may subscribe to events.
bool may_subscribe(std::string_view window_label);

// True when the address uses the program's own scheme (compared case-insensitively).
bool is_own_page(std::string_view uri);

// The script that hands one event to the page: window.__quaylight_event(name, payload).
// Invalid UTF-8 in the payload is replaced rather than refused, so an event is never lost.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace quaylight::linux_shell::bridge
