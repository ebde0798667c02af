// One request budget per Forge user (base URL and token): every request the program sends to
// Forge waits here for its turn. Forge allows 60 requests a minute per user, shared with every
// other program using the token; the budget keeps this program to at most 50 in any 60 s, reads
// X-RateLimit-Remaining (holding back when Forge says the minute is spent, until
// X-RateLimit-Reset), and holds every request after a 429 or a 503 until Retry-After has passed.
// Waiting requests are served by priority: what the user just asked for first, then the
// deployment a front window shows, then other followed deployments, then background reads;
// in the order they came within one priority.
//
// Any thread may call it. A request allowed at once is sent on the caller's thread; one that had
// to wait is sent from the budget's own thread. `send` must only hand the request over (to the
// HTTP engine) and return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quaylight {

enum class Priority {
    User,        // deploy, refresh: what the user just asked for
    Shown,       // the deployment a front window shows
    Followed,    // other deployments the program follows
    Background,  // reads nobody waits for
};

struct BudgetLimits {
    std::size_t per_window = 50;
    std::chrono::milliseconds window{60'000};
    // The wait after a 429 or 503 that named no time, and after Forge said the minute is spent
    // without saying when it starts again.
    std::chrono::seconds default_wait{60};
    // How often a request answered 429 is sent in all (each time after the wait); only a Forge
    // that keeps refusing past that is reported.
    int sends_per_request = 3;
};

// What the rate headers of one answer said.
struct RateReading {
    long status = 0;
    std::optional<long long> remaining;    // X-RateLimit-Remaining
    std::optional<long long> reset_unix;   // X-RateLimit-Reset (a Unix time)
    std::optional<long long> retry_after;  // Retry-After, in seconds
};

class RequestBudget {
  public:
    using Clock = std::chrono::steady_clock;

    explicit RequestBudget(BudgetLimits limits = {}, std::string name = "budget");
    ~RequestBudget();  // requests still waiting are dropped
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

    // The budget of this Forge user (the account's key and the token), alive for the rest of the
    // process; made with `limits_if_new` on first use (tests of many requests give a roomier one).
    static RequestBudget& of(const std::string& account_key, const std::string& token,
                             BudgetLimits limits_if_new = {});

    // Sends when the budget allows. Every sent request must be followed by one answered() or
    // unanswered().
    void enqueue(Priority priority, std::function<void()> send);
    void answered(const RateReading& reading);
    void unanswered();

    const BudgetLimits& limits() const { return limits_; }
    // The wait still ahead because Forge asked for it (429, 503, the minute spent); zero when none.
    std::chrono::milliseconds held_for() const;
    std::size_t sent() const;
    std::size_t waiting() const;
    // How many requests could go now without waiting: what is left of the window (and of
    // Forge's own count, while that reading is younger than the window and its minute has not
    // started again), less those already waiting; 0 while Forge asked to wait. Background work
    // asks before it starts, so that it never takes the room a user's request needs.
    std::size_t spare() const;
    // "budget 2": how the diagnostics log names it (never by its token).
    const std::string& name() const { return name_; }

  private:
    struct Waiting {
        std::uint64_t order;
        std::function<void()> send;
    };
    // Under mutex_: when the next request may go (now when it may go at once).
    Clock::time_point next_slot(Clock::time_point now);
    // Under mutex_: Forge's count still says something (not older than the window, not past
    // the reset it named, not from before a hold that has passed).
    bool reading_counts(Clock::time_point now) const;
    // Under mutex_: why a request must wait now, for the diagnostics log.
    std::string wait_reason(Clock::time_point now, Clock::time_point slot) const;
    std::optional<std::function<void()>> take_next();
    void run();
    // Ends the budget's thread; what waits is never sent. Requests may still be answered.
    void stop();

    const BudgetLimits limits_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<Priority, std::deque<Waiting>> queues_;
    std::uint64_t order_ = 0;
    std::deque<Clock::time_point> sends_;  // within the last window
    std::size_t sent_total_ = 0;
    std::size_t in_flight_ = 0;
    std::optional<Clock::time_point> hold_until_;
    // Forge's count at the last reading, less what was sent since; it says nothing after
    // remaining_until_ (the window after the reading, or Forge's reset if sooner).
    std::optional<long long> remaining_;
    Clock::time_point remaining_seen_;
    Clock::time_point remaining_until_;
    const std::string name_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace quaylight
