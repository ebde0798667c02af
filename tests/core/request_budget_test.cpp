/*
 * Checks how a budget lets queued requests go: how many per window, in what order of priority, and
 * how long Forge's answers hold them back. Enqueued callbacks record a name when they run, so the
 * recorded order and waiting() show what got through. Readings are fed in by hand with answered(),
 * after a first request, and their effect is read from held_for() and spare(). Time is real here,
 * so the checks use bounds and long deadlines.
 */
#include "forge/request_budget.hpp"

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quaylight {
namespace {

using namespace std::chrono_literals;

// Records the order in which the budget lets requests go.
struct Sends {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> order;

    // The name is appended when the budget runs the callback, not when it is enqueued, so the
    // vector holds the order of sending.
    std::function<void()> as(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            changed.notify_all();
        };
    }
    // Gives false if fewer than n callbacks have run within 60 s.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return order.size() >= n; });
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return order;
    }
};

TEST(RequestBudget, SendsAtOnceWhileTheWindowHasRoom) {
    RequestBudget budget(BudgetLimits{.per_window = 3, .window = 60s});
    Sends sends;
    for (int i = 0; i < 3; ++i) budget.enqueue(Priority::Background, sends.as(std::to_string(i)));
    // Sent on the caller's thread: nothing to wait for.
    EXPECT_EQ(sends.taken(), (std::vector<std::string>{"0", "1", "2"}));
    // Three of three places are used, so even a User request queues: priority changes the order,
    // not the limit.
    budget.enqueue(Priority::User, sends.as("over"));
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(budget.sent(), 3u);
}

TEST(RequestBudget, AFullWindowServesTheUserFirstThenShownThenFollowedThenBackground) {
    // A window short enough for a test: one request per 300 ms.
    RequestBudget budget(BudgetLimits{.per_window = 1, .window = 300ms});
    Sends sends;
    // Takes the window's only place at once although it is Background. The six after it queue, and
    // equal priorities leave in the order they were enqueued.
    budget.enqueue(Priority::Background, sends.as("first"));
    budget.enqueue(Priority::Background, sends.as("background-1"));
    budget.enqueue(Priority::Followed, sends.as("followed"));
    budget.enqueue(Priority::Background, sends.as("background-2"));
    budget.enqueue(Priority::Shown, sends.as("shown"));
    budget.enqueue(Priority::User, sends.as("user-1"));
    budget.enqueue(Priority::User, sends.as("user-2"));
    ASSERT_TRUE(sends.wait_for(7));
    EXPECT_EQ(sends.taken(),
              (std::vector<std::string>{"first", "user-1", "user-2", "shown", "followed",
                                        "background-1", "background-2"}));
}

struct HoldCase {
    std::string name;
    RateReading reading;
    std::chrono::seconds at_least;
    std::chrono::seconds at_most;
};

class Holds : public testing::TestWithParam<HoldCase> {};

TEST_P(Holds, WhatForgeSaysHoldsEveryRequest) {
    RequestBudget budget(BudgetLimits{.per_window = 50, .window = 60s, .default_wait = 60s});
    Sends sends;
    budget.enqueue(Priority::User, sends.as("asked"));
    budget.answered(GetParam().reading);
    const auto held = budget.held_for();
    // One second of slack covers the time that passes between answered() and held_for(). In the 0
    // s rows the upper bound is what shows that nothing is held.
    EXPECT_GE(held, GetParam().at_least - 1s) << GetParam().name;
    EXPECT_LE(held, GetParam().at_most) << GetParam().name;
    budget.enqueue(Priority::User, sends.as("next"));
    // at_most also picks the expected outcome: 30 s means the new request waits, 0 s means it goes
    // at once, as just one of 50 places is used.
    EXPECT_EQ(budget.waiting(), GetParam().at_most > 0s ? 1u : 0u);
}

const long long far_reset = 4'000'000'000LL;  // a Unix time long after any test runs

// A reading lists status, requests left, reset time and seconds to wait. A 429 without a time
// falls back to default_wait, a 503 without one holds nothing, and a far reset does not matter
// while 20 requests are left.
INSTANTIATE_TEST_SUITE_P(
    Readings, Holds,
    testing::Values(
        HoldCase{"TooManyRequestsWaitsRetryAfter", {429, 0, std::nullopt, 30}, 30s, 30s},
        HoldCase{"TooManyRequestsWithoutATimeWaitsAMinute",
                 {429, std::nullopt, std::nullopt, std::nullopt},
                 60s,
                 60s},
        HoldCase{"MaintenanceWaitsRetryAfter", {503, std::nullopt, std::nullopt, 12}, 12s, 12s},
        HoldCase{"MaintenanceWithoutATimeHoldsNothing",
                 {503, std::nullopt, std::nullopt, std::nullopt},
                 0s,
                 0s},
        HoldCase{"TheMinuteSpentWaitsForItsReset", {200, 0, std::nullopt, std::nullopt}, 60s, 60s},
        HoldCase{"RoomLeftHoldsNothing", {200, 20, far_reset, std::nullopt}, 0s, 0s}),
    [](const auto& info) { return info.param.name; });

TEST(RequestBudget, RemainingCountsDownWithOwnRequests) {
    RequestBudget budget(BudgetLimits{.per_window = 50, .window = 60s, .default_wait = 60s});
    Sends sends;
    budget.enqueue(Priority::User, sends.as("0"));
    // The budget's own window still has 49 places, so Forge's two are the tighter limit.
    budget.answered(RateReading{200, 2, std::nullopt, std::nullopt});
    budget.enqueue(Priority::User, sends.as("1"));
    budget.enqueue(Priority::User, sends.as("2"));
    // Forge said two were left, both are spent now: the third waits for Forge's next minute.
    budget.enqueue(Priority::User, sends.as("3"));
    EXPECT_EQ(sends.taken(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(budget.waiting(), 1u);
}

struct StaleCase {
    std::string name;
    std::chrono::milliseconds window;
    RateReading reading;  // reset_unix is taken as seconds from now
};

class StaleReadings : public testing::TestWithParam<StaleCase> {};

// The watch sends nothing while it waits for spare room, so nothing renews Forge's count: a
// reading must stop counting by itself once Forge's minute has moved on.
TEST_P(StaleReadings, AnOldReadingNoLongerLimitsTheSpareRoom) {
    const auto& param = GetParam();
    RequestBudget budget(BudgetLimits{.per_window = 50, .window = param.window});
    Sends sends;
    budget.enqueue(Priority::Background, sends.as("read"));
    RateReading reading = param.reading;
    // The row's offset becomes a Unix time as the test runs: 1 means one second from now.
    if (reading.reset_unix) *reading.reset_unix += static_cast<long long>(std::time(nullptr));
    budget.answered(reading);
    EXPECT_LE(budget.spare(), 20u) << param.name;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The target is 49, not 50, because the request sent above still counts in a 60 s window.
    while (budget.spare() < 49u && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(budget.spare(), 49u) << param.name;
}

// The first row has no reset, so it has to expire by age against its 400 ms window. The others
// pass after about a second, well inside their 60 s window.
INSTANTIATE_TEST_SUITE_P(
    Readings, StaleReadings,
    testing::Values(StaleCase{"OlderThanTheWindow", 400ms, {200, 20, std::nullopt, std::nullopt}},
                    StaleCase{"PastForgesReset", 60s, {200, 20, 1, std::nullopt}},
                    StaleCase{"FromBeforeAHoldThatPassed", 60s, {429, 0, std::nullopt, 1}}),
    [](const auto& info) { return info.param.name; });

TEST(RequestBudget, AResetFarAheadHoldsNoLongerThanTheWindow) {
    // A clock running behind Forge's would otherwise hold the user's deploy for hours.
    RequestBudget budget(BudgetLimits{.per_window = 50, .window = 60s});
    Sends sends;
    budget.enqueue(Priority::User, sends.as("asked"));
    budget.answered(RateReading{429, 0, far_reset, std::nullopt});
    EXPECT_GT(budget.held_for(), 0ms);
    EXPECT_LE(budget.held_for(), 60s);
}

}  // namespace
}  // namespace quaylight
