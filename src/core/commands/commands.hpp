// The page commands: the whole surface the two pages see of the native side.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quaylight {

class AppHandle;

namespace commands {

// The reply of one command: the JSON result serialised as text, or the error text.
struct Reply {
    bool ok = false;
    std::string json;   // when ok: the result as JSON text
    std::string error;  // when not ok: the plain error text the page shows
};
using ReplyCallback = std::function<void(Reply)>;

// Runs the named command with its JSON argument object. Immediate commands run on the calling
// thread (the shell's main thread); the background commands (fetch_servers, fetch_sites,
// deploy_start, deploy_poll) run on the app's runtime. The reply
// callback is called exactly once, from any thread. Unknown names and missing or mistyped
// arguments are rejected before anything runs, with a text naming the command (and argument).
void dispatch(AppHandle& app, std::string_view name, const nlohmann::json& args,
              ReplyCallback reply);

}  // namespace commands
}  // namespace quaylight
