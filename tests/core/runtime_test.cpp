/*
 * Checks that a worker pool keeps delayed tasks off its workers until they are due, and that
 * shutdown cancels what is pending and refuses new work.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

using namespace std::chrono_literals;

namespace quaylight {
namespace {

TEST(Runtime, TimerDoesNotParkTheOnlyWorker) {
    // With one worker, a timer that slept on it would delay the task spawned second past 300 ms,
    // and ran_at would no longer come before fired_at.
    Runtime runtime(1);
    std::promise<std::chrono::steady_clock::time_point> timer_fired;
    std::promise<std::chrono::steady_clock::time_point> task_ran;
    auto start = std::chrono::steady_clock::now();
    runtime.spawn_after(300ms, [&] { timer_fired.set_value(std::chrono::steady_clock::now()); });
    runtime.spawn([&] { task_ran.set_value(std::chrono::steady_clock::now()); });

    auto ran_at = task_ran.get_future().get();
    auto fired_at = timer_fired.get_future().get();
    EXPECT_LT(ran_at, fired_at) << "a pending timer must not hold the worker";
    EXPECT_GE(fired_at - start, 300ms);
}

TEST(Runtime, ShutdownDropsPendingTimersAndIgnoresLaterSpawns) {
    std::atomic<int> runs{0};
    {
        Runtime runtime(2);
        runtime.spawn_after(10s, [&] { ++runs; });
        runtime.shutdown();
        runtime.spawn([&] { ++runs; });
    }
    EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace quaylight
