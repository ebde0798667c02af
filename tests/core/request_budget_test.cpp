#include "forge/request_budget.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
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

    std::function<void()> as(std::string name) {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            changed.notify_all();
        };
    }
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
    budget.enqueue(Priority::User, sends.as("over"));
    EXPECT_EQ(budget.waiting(), 1u);
    EXPECT_EQ(budget.sent(), 3u);
}

TEST(RequestBudget, AFullWindowServesTheUserFirstThenShownThenFollowedThenBackground) {
    // A window short enough for a test: one request per 300 ms.
    RequestBudget budget(BudgetLimits{.per_window = 1, .window = 300ms});
    Sends sends;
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
    EXPECT_GE(held, GetParam().at_least - 1s) << GetParam().name;
    EXPECT_LE(held, GetParam().at_most) << GetParam().name;
    budget.enqueue(Priority::User, sends.as("next"));
    EXPECT_EQ(budget.waiting(), GetParam().at_most > 0s ? 1u : 0u);
}

const long long far_reset = 4'000'000'000LL;  // a Unix time long after any test runs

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
    budget.answered(RateReading{200, 2, std::nullopt, std::nullopt});
    budget.enqueue(Priority::User, sends.as("1"));
    budget.enqueue(Priority::User, sends.as("2"));
    // Forge said two were left, both are spent now: the third waits for Forge's next minute.
    budget.enqueue(Priority::User, sends.as("3"));
    EXPECT_EQ(sends.taken(), (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(budget.waiting(), 1u);
}

}  // namespace
}  // namespace quaylight
