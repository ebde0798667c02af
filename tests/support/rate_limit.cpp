#include "rate_limit.hpp"

#include <algorithm>
#include <ctime>

namespace quaylight::test {

Handler RateLimit::wrap(Handler inner) {
    return [this, inner = std::move(inner)](const RecordedRequest& request) {
        const auto now = std::chrono::steady_clock::now();
        const std::string key = request.header("Authorization").value_or("");
        std::size_t remaining = 0;
        std::chrono::seconds retry_after{0};
        bool over = false;
        {
            std::lock_guard lock(mutex_);
            Window& window = windows_[key];
            if (window.count == 0 || now - window.start >= std::chrono::minutes(1)) {
                window = Window{now, 0};
            }
            if (window.count >= per_minute_) {
                over = true;
                ++limited_;
                retry_after = std::max(std::chrono::seconds(1),
                                       std::chrono::ceil<std::chrono::seconds>(
                                           window.start + std::chrono::minutes(1) - now));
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
        return inner(request)
            .with_header("X-RateLimit-Limit", std::to_string(per_minute_))
            .with_header("X-RateLimit-Remaining", std::to_string(remaining));
    };
}

void RateLimit::spend(const std::string& authorization, std::size_t count,
                      std::chrono::milliseconds window_left) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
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

}  // namespace quaylight::test
