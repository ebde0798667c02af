/*
 * Translates between the JSON a page posts and the typed messages native code acts on, and builds
 * the script that carries an event back. It keeps no state, and malformed input comes back as an
 * error text rather than an exception.
 */
#include "pages/bridge_protocol.hpp"

#include <algorithm>
#include <cctype>

#include "window_table.hpp"

namespace quaylight::linux_shell::bridge {

namespace {

// The kind serves the error text only: an invoke without a command gives: invoke needs a string
// "command".
std::expected<std::string, std::string> string_member(const nlohmann::json& message,
                                                      const char* key, std::string_view kind) {
    const auto found = message.find(key);
    if (found == message.end() || !found->is_string()) {
        return std::unexpected("Invalid bridge message: " + std::string(kind) +
                               " needs a string \"" + key + "\"");
    }
    return found->get<std::string>();
}

}  // namespace

std::expected<Message, std::string> parse_message(std::string_view json_text) {
    // With exceptions turned off, bad JSON yields a discarded value, which has to be ruled out
    // before any lookup.
    const auto message = nlohmann::json::parse(json_text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) {
        return std::unexpected(std::string("Invalid bridge message: not an object"));
    }
    const auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) {
        return std::unexpected(std::string("Invalid bridge message: no kind"));
    }
    const auto& name = kind->get_ref<const std::string&>();
    if (name == "invoke") {
        auto command = string_member(message, "command", name);
        if (!command) return std::unexpected(command.error());
        nlohmann::json args = nlohmann::json::object();
        // Missing or null args become an empty object; an array or a number is refused, which
        // keeps Invoke::args an object.
        if (const auto given = message.find("args"); given != message.end() && !given->is_null()) {
            if (!given->is_object()) {
                return std::unexpected("Invalid arguments for command " + *command +
                                       ": not an object");
            }
            args = *given;
        }
        return Invoke{std::move(*command), std::move(args)};
    }
    if (name == "listen" || name == "unlisten") {
        auto event = string_member(message, "event", name);
        if (!event) return std::unexpected(event.error());
        if (name == "listen") return Listen{std::move(*event)};
        return Unlisten{std::move(*event)};
    }
    return std::unexpected("Invalid bridge message: unknown kind " + name);
}

bool may_subscribe(std::string_view window_label) {
    return std::ranges::find(windows::all, window_label, &windows::PageWindow::label) !=
           windows::all.end();
}

bool is_own_page(std::string_view uri) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    return std::ranges::equal(uri.substr(0, scheme.size()), scheme, [](char a, char b) {
        // Only the address is lowercased, so the scheme constant must stay lowercase. The cast is
        // needed because tolower is undefined for negative char values.
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

// The name is written as JSON too, so quotes in it are escaped. Event saved with payload {"n":1}
// gives window.__quaylight_event("saved", {"n":1}).
std::string event_script(std::string_view event, const nlohmann::json& payload) {
    constexpr auto replace = nlohmann::json::error_handler_t::replace;
    // ASCII-only output: the script text then holds no line terminator a parser could trip on.
    return "window.__quaylight_event(" + nlohmann::json(event).dump(-1, ' ', true, replace) + ", " +
           payload.dump(-1, ' ', true, replace) + ")";
}

}  // namespace quaylight::linux_shell::bridge
