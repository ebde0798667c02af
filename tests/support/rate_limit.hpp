// Forge's rate limit in front of a fake server's handler: at most `per_minute` requests per
// token in a window of 60 s that starts with the window's first request (as Laravel's throttle
// counts). Every answer carries X-RateLimit-Limit and X-RateLimit-Remaining; a request over the
// limit is answered 429 with Retry-After (whole seconds until the window ends) and
// X-RateLimit-Reset, and does not reach the handler. With ResetHeader::Always every answer
// carries X-RateLimit-Reset (the Unix time the window ends), as Forge sends it.
//
//   test::RateLimit limit(60);
//   server.set_handler(limit.wrap([](const RecordedRequest& r) { return Reply::json("{}"); }));
//   limit.limited();            // 429 answers so far
//   limit.limited_requests();   // the requests answered 429, oldest first
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fake_server.hpp"

namespace quaylight::test {

// Which answers carry X-RateLimit-Reset: only those over the limit (as Laravel's throttle sends
// it), or every answer.
enum class ResetHeader { OnLimited, Always };

class RateLimit {
  public:
    explicit RateLimit(std::size_t per_minute = 60, ResetHeader reset = ResetHeader::OnLimited)
        : per_minute_(per_minute), reset_(reset) {}

    // The handler behind the limit; the limit must outlive the returned handler's use.
    Handler wrap(Handler inner);

    // Another client of the same token (the Authorization header's value) has made `count`
    // requests in a window that ends `window_left` from now; it replaces the token's window.
    void spend(const std::string& authorization, std::size_t count,
               std::chrono::milliseconds window_left);

    std::size_t limited() const;
    std::size_t passed() const;
    // The requests answered 429, oldest first: which client of the token was refused.
    std::vector<RecordedRequest> limited_requests() const;

  private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t count = 0;
    };
    const std::size_t per_minute_;
    const ResetHeader reset_;
    mutable std::mutex mutex_;
    std::map<std::string, Window> windows_;  // by Authorization header
    std::size_t limited_ = 0;
    std::size_t passed_ = 0;
    std::vector<RecordedRequest> limited_requests_;
};

}  // namespace quaylight::test
