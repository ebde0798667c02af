/*
 * Puts a fixed-window request counter, kept per Authorization value, in front of a handler. For
 * each request the wrapped handler finds or restarts the token's window under the mutex, then
 * either records a refusal and answers 429 itself or counts the request and calls the inner
 * handler. spend() overwrites a window in the same map, so it affects the next request with that
 * token, while the getters copy the totals under the same mutex.
 */
#include "rate_limit.hpp"

#include <algorithm>
#include <ctime>

namespace quaylight::test {

namespace {

// The Unix time of a steady-clock instant, rounded up to a whole second.
std::time_t unix_time_of(std::chrono::steady_clock::time_point when) {
    const auto from_now = std::chrono::ceil<std::chrono::seconds>(std::max(
        std::chrono::steady_clock::duration::zero(), when - std::chrono::steady_clock::now()));
    return std::time(nullptr) + from_now.count();
}

}  // namespace

Handler RateLimit::wrap(Handler inner) {
    return [this, inner = std::move(inner)](const RecordedRequest& request) {
        const auto now = std::chrono::steady_clock::now();
        // Requests without the header share one window.
        const std::string key = request.header("Authorization").value_or("");
        std::size_t remaining = 0;
        std::chrono::seconds retry_after{0};
        std::chrono::steady_clock::time_point window_end;
        bool over = false;
        {
            std::lock_guard lock(mutex_);
            Window& window = windows_[key];
            // A zero count marks an entry the map has just created, whose start is not a real time
            // yet. A request exactly 60 s after the start opens a new window.
            if (window.count == 0 || now - window.start >= std::chrono::minutes(1)) {
                window = Window{now, 0};
            }
            window_end = window.start + std::chrono::minutes(1);
            if (window.count >= per_minute_) {
                over = true;
                ++limited_;
                limited_requests_.push_back(request);
                // Rounded up, so that a client waiting this long does not return early: 200 ms
                // left gives 1 s.
                retry_after = std::max(std::chrono::seconds(1),
                                       std::chrono::ceil<std::chrono::seconds>(window_end - now));
            } else {
                ++window.count;
                ++passed_;
                remaining = per_minute_ - window.count;
            }
        }
        if (over) {
            const auto reset = std::time(nullptr) + retry_after.count();
            return Reply::json(R"({"message":"Too Many Attempts."})", 429)
                .with_header("Retry-After", std::to_string(retry_after.count()))
                .with_header("X-RateLimit-Reset", std::to_string(reset))
                .with_header("X-RateLimit-Limit", std::to_string(per_minute_))
                .with_header("X-RateLimit-Remaining", "0");
        }
        // The lock is released by now, so slow handlers do not hold up other requests.
        Reply reply = inner(request)
                          .with_header("X-RateLimit-Limit", std::to_string(per_minute_))
                          .with_header("X-RateLimit-Remaining", std::to_string(remaining));
        if (reset_ == ResetHeader::Always) {
            reply =
                reply.with_header("X-RateLimit-Reset", std::to_string(unix_time_of(window_end)));
        }
        return reply;
    };
}

void RateLimit::spend(const std::string& authorization, std::size_t count,
                      std::chrono::milliseconds window_left) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    // The start is back-dated: with 10 s left it lies 50 s ago.
    windows_[authorization] =
        Window{now - (std::chrono::minutes(1) - window_left), std::min(per_minute_, count)};
}

std::size_t RateLimit::limited() const {
    std::lock_guard lock(mutex_);
    return limited_;
}

std::size_t RateLimit::passed() const {
    std::lock_guard lock(mutex_);
    return passed_;
}

std::vector<RecordedRequest> RateLimit::limited_requests() const {
    std::lock_guard lock(mutex_);
    return limited_requests_;
}

}  // namespace quaylight::test
