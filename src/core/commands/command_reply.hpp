// The answer side of one page command, shared by the immediate and the background bodies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/commands.hpp"

namespace quaylight {

class AppHandle;

namespace commands {

// Copies share one reply: the first answer goes to the page, any later one is dropped, so a
// call is answered once even when a body fails after it already replied.
class Responder {
  public:
    explicit Responder(ReplyCallback callback);

    template <class Json>
    void ok(const Json& value) const {
        // Invalid UTF-8 is replaced rather than thrown at a page that cannot handle it.
        send({true, value.dump(-1, ' ', false, Json::error_handler_t::replace), {}});
    }
    void ok_null() const { send({true, "null", {}}); }
    void fail(std::string error) const { send({false, {}, std::move(error)}); }
    bool answered() const;

  private:
    struct Shared {
        std::atomic<bool> answered{false};
        ReplyCallback callback;
    };
    void send(Reply reply) const;
    std::shared_ptr<Shared> shared_;
};

// After a change of the cached lists, the selection or the watch: save the preferences, rebuild
// the menu and bring the watch in line. Failures of these are not the command's failure.
void persist_and_refresh(AppHandle& app);

}  // namespace commands
}  // namespace quaylight
