/*
 * Spaces out sends so that a sliding window, the count Forge reports and any wait it asks for are
 * all respected. enqueue() sends at once on the caller's thread or queues the request, and the
 * worker in run() sends queued ones when next_slot() says so. answered() feeds back the hold and
 * count that next_slot() reads. One mutex per budget guards this state, and it is released while a
 * send callback runs.
 */
#include "forge/request_budget.hpp"

#include <algorithm>
#include <string_view>

#include <ctime>
#include <memory>
#include <utility>
#include <vector>
#include "base/diagnostics.hpp"

namespace quaylight {

namespace {

using diagnostics::Category;

std::string_view priority_name(Priority priority) {
    switch (priority) {
        case Priority::User:
            return "user";
        case Priority::Shown:
            return "shown";
        case Priority::Followed:
            return "followed";
        case Priority::Background:
            return "background";
    }
    return "request";
}

}  // namespace

// worker_ is declared last in the class, so every other member is built before run() starts on the
// new thread.
RequestBudget::RequestBudget(BudgetLimits limits, std::string name)
    : limits_(limits), name_(std::move(name)), worker_([this] { run(); }) {}

RequestBudget::~RequestBudget() {
    stop();
}

void RequestBudget::stop() {
    {
        // Set under the mutex so the worker cannot miss it between testing stopping_ and starting
        // to wait, which would leave join() blocked.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

RequestBudget& RequestBudget::of(const std::string& account_key, const std::string& token,
                                 BudgetLimits limits_if_new) {
    // The budgets are never freed: the HTTP engine's thread may still report an answer while the
    // process exits. At exit they only stop sending what waits.
    struct Registry {
        std::mutex mutex;
        std::map<std::string, std::unique_ptr<RequestBudget>> budgets;
    };
    static auto* const registry = new Registry;
    static const struct StopAtExit {
        ~StopAtExit() {
            // Pointers are collected first so that no worker is joined under the registry lock,
            // which its send might need. They stay valid because no budget is ever erased.
            std::vector<RequestBudget*> budgets;
            {
                std::lock_guard lock(registry->mutex);
                for (auto& [key, budget] : registry->budgets) budgets.push_back(budget.get());
            }
            for (auto* budget : budgets) budget->stop();
        }
    } stop_at_exit;
    std::lock_guard lock(registry->mutex);
    auto& slot = registry->budgets[account_key + '\n' + token];
    if (!slot) {
        // The slot is already in the map, so size() counts it and the first budget is "budget 1".
        // Later calls with the same key ignore limits_if_new.
        slot = std::make_unique<RequestBudget>(
            limits_if_new, "budget " + std::to_string(registry->budgets.size()));
    }
    return *slot;
}

RequestBudget::Clock::time_point RequestBudget::next_slot(Clock::time_point now) {
    while (!sends_.empty() && now - sends_.front() >= limits_.window) sends_.pop_front();
    Clock::time_point slot = now;
    if (hold_until_) {
        if (*hold_until_ > now) {
            slot = *hold_until_;
        } else {
            hold_until_.reset();
            // Forge's minute has started again: its old count says nothing any more.
            remaining_.reset();
        }
    } else if (remaining_ && !reading_counts(now)) {
        remaining_.reset();
    } else if (remaining_ && *remaining_ <= 0) {
        // With a default wait and window of 60 s, a spent count read 20 s ago gives a slot at most
        // 40 s ahead.
        slot = std::max(slot, std::min(remaining_seen_ + limits_.default_wait, remaining_until_));
    }
    // The send that must age out first is per_window places from the end. With a limit of 50 and
    // 50 sends, that is the oldest; if it went 45 s ago, the slot is 15 s ahead.
    if (sends_.size() >= limits_.per_window)
        slot = std::max(slot, sends_[sends_.size() - limits_.per_window] + limits_.window);
    return slot;
}

bool RequestBudget::reading_counts(Clock::time_point now) const {
    if (!remaining_ || now >= remaining_until_) return false;
    // A hold that has passed ends the minute the reading was taken in.
    return !(hold_until_ && *hold_until_ <= now);
}

std::string RequestBudget::wait_reason(Clock::time_point now, Clock::time_point slot) const {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(slot - now);
    if (hold_until_ && *hold_until_ > now)
        return "Forge asked to wait, " + diagnostics::seconds(wait) + " more";
    if (remaining_ && *remaining_ <= 0)
        return "Forge's minute is spent, " + diagnostics::seconds(wait);
    if (slot > now)
        return std::to_string(limits_.per_window) + " sent in the last " +
               diagnostics::seconds(limits_.window) + ", " + diagnostics::seconds(wait);
    return "behind others waiting";
}

std::optional<std::function<void()>> RequestBudget::take_next() {
    // The map is ordered by Priority value, so User is tried first and Background last. Emptied
    // queues stay in the map and are skipped.
    for (auto& [priority, queue] : queues_) {
        if (queue.empty()) continue;
        auto send = std::move(queue.front().send);
        queue.pop_front();
        return send;
    }
    return std::nullopt;
}

void RequestBudget::enqueue(Priority priority, std::function<void()> send) {
    std::unique_lock lock(mutex_);
    const auto now = Clock::now();
    // A newcomer queues whenever anything waits, even if a slot is open, so that take_next()
    // decides the order by priority.
    const bool anyone_waiting =
        std::ranges::any_of(queues_, [](const auto& entry) { return !entry.second.empty(); });
    if (!anyone_waiting && next_slot(now) <= now) {
        // Booked before unlocking, so concurrent callers cannot take the same slot. The lock must
        // be gone before send(), as a callback reaching answered() would deadlock on it.
        sends_.push_back(now);
        ++sent_total_;
        ++in_flight_;
        if (remaining_) --*remaining_;
        lock.unlock();
        send();
        return;
    }
    queues_[priority].push_back({order_++, std::move(send)});
    diagnostics::log(Category::Budget, [&] {
        return name_ + ": a " + std::string(priority_name(priority)) + " request waits (" +
               wait_reason(now, next_slot(now)) + ")";
    });
    lock.unlock();
    wake_.notify_all();
}

void RequestBudget::answered(const RateReading& reading) {
    {
        std::lock_guard lock(mutex_);
        // Lowered before the count is stored below, so this request is not subtracted as still in
        // flight. The guard keeps the unsigned counter from wrapping.
        if (in_flight_ > 0) --in_flight_;
        const auto now = Clock::now();
        auto hold = [&](std::chrono::seconds wait) {
            const auto until = now + wait;
            if (!hold_until_ || *hold_until_ < until) hold_until_ = until;
        };
        // Forge's minute starts again within a window: a reset further ahead comes from a clock
        // that is off, and is not waited for longer than that.
        const auto window_seconds = std::chrono::ceil<std::chrono::seconds>(limits_.window).count();
        // With a 60 s window, a reset 90 s ahead counts as 60 s and one already past as 1 s.
        const std::optional<std::chrono::seconds> until_reset =
            reading.reset_unix
                ? std::optional(std::chrono::seconds(std::clamp<long long>(
                      *reading.reset_unix - static_cast<long long>(std::time(nullptr)), 1,
                      window_seconds)))
                : std::nullopt;
        bool told = false;  // Forge said how long to wait
        if (reading.status == 429 || reading.status == 503) {
            if (reading.retry_after && *reading.retry_after >= 0) {
                hold(std::chrono::seconds(std::max<long long>(*reading.retry_after, 1)));
                told = true;
            } else if (reading.status == 429) {
                hold(until_reset.value_or(limits_.default_wait));
                told = true;
            }
        }
        // With 10 reported left and 3 other requests in flight, 7 is kept.
        if (reading.remaining) {
            // Requests still in flight may not have been counted yet.
            remaining_ = *reading.remaining - static_cast<long long>(in_flight_);
            remaining_seen_ = now;
            remaining_until_ = now + limits_.window;
            if (until_reset) remaining_until_ = std::min(remaining_until_, now + *until_reset);
            // A wait already taken from this answer stands: Retry-After 5 with none left and a
            // reset 40 s ahead asks for 5 s, not 40.
            if (*remaining_ <= 0 && !told) hold(until_reset.value_or(limits_.default_wait));
        }
        if (hold_until_ && *hold_until_ > now) {
            diagnostics::log(Category::Budget, [&] {
                return name_ + ": answer " + std::to_string(reading.status) +
                       (reading.remaining ? ", " + std::to_string(*reading.remaining) + " left"
                                          : std::string()) +
                       "; holding every request for " +
                       diagnostics::seconds(
                           std::chrono::ceil<std::chrono::milliseconds>(*hold_until_ - now));
            });
        }
    }
    // The worker may be sleeping until a slot worked out from older readings; waking it makes it
    // ask next_slot() again.
    wake_.notify_all();
}

// The send stays in sends_ and in the lowered count, so a request without an answer still uses its
// place in the window.
void RequestBudget::unanswered() {
    std::lock_guard lock(mutex_);
    if (in_flight_ > 0) --in_flight_;
}

std::chrono::milliseconds RequestBudget::held_for() const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!hold_until_ || *hold_until_ <= now) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(*hold_until_ - now);
}

std::size_t RequestBudget::sent() const {
    std::lock_guard lock(mutex_);
    return sent_total_;
}

std::size_t RequestBudget::waiting() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [priority, queue] : queues_) count += queue.size();
    return count;
}

std::size_t RequestBudget::spare() const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (hold_until_ && *hold_until_ > now) return 0;
    const auto recent = static_cast<std::size_t>(std::ranges::count_if(
        sends_, [&](Clock::time_point sent) { return now - sent < limits_.window; }));
    // With a limit of 50, 30 recent sends, 12 left by Forge and 5 waiting, the result is min(20,
    // 12) - 5 = 7. Signed arithmetic lets a long queue go below zero before the clamp.
    long long left = static_cast<long long>(limits_.per_window) - static_cast<long long>(recent);
    if (reading_counts(now)) left = std::min(left, remaining_.value_or(left));
    for (const auto& [priority, queue] : queues_) left -= static_cast<long long>(queue.size());
    return static_cast<std::size_t>(std::max<long long>(left, 0));
}

void RequestBudget::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const bool anyone_waiting =
            std::ranges::any_of(queues_, [](const auto& entry) { return !entry.second.empty(); });
        if (!anyone_waiting) {
            wake_.wait(lock);
            continue;
        }
        const auto now = Clock::now();
        const auto slot = next_slot(now);
        if (slot > now) {
            // An early wake only repeats the tests. The request is picked after the wait, so a
            // User request that came meanwhile goes first.
            wake_.wait_until(lock, slot);
            continue;
        }
        auto send = take_next();
        if (!send) continue;
        sends_.push_back(now);
        ++sent_total_;
        ++in_flight_;
        if (remaining_) --*remaining_;
        lock.unlock();
        (*send)();
        lock.lock();
    }
}

}  // namespace quaylight
