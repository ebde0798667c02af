#include "follow/mock_source.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "forge/mock.hpp"

namespace quaylight::follow {
namespace {

using namespace std::chrono_literals;

// Each request moves the script on by one stage and answers after the mock's pause, on a timer:
// a runtime task is never held up behind requests in flight.
TEST(MockSource, EachRequestAnswersAfterThePauseWithoutHoldingAWorker) {
    MockState mock(300ms);
    Runtime runtime(2);
    const auto started = mock.start_deploy(101, 1001);
    auto source = mock_source(mock, runtime, {std::nullopt, 101, 1001});

    constexpr int requests = 6;  // more than the runtime has workers
    std::atomic<int> answered{0};
    std::promise<void> all_answered;
    std::mutex mutex;
    std::vector<models::DeployStatus> statuses;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < requests; ++i) {
        source->deployment(started.id, Priority::User, [&](DeploymentFetched fetched) {
            {
                std::lock_guard lock(mutex);
                ASSERT_TRUE(fetched.has_value());
                ASSERT_TRUE(fetched->has_value());
                EXPECT_EQ((*fetched)->id, started.id);
                statuses.push_back(status_of((*fetched)->status));
            }
            if (++answered == requests) all_answered.set_value();
        });
    }
    std::promise<int> task_ran;
    runtime.spawn([&] { task_ran.set_value(answered.load()); });
    auto ran = task_ran.get_future();
    ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0) << "a task had to wait for requests in flight";
    ASSERT_EQ(all_answered.get_future().wait_for(20s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), models::DeployStatus::Deploying), 4)
        << "four running stages, then the end";
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), models::DeployStatus::Finished), 2);
    runtime.shutdown();
}

// A request for a deployment that is not the pair's latest (replaced by a new start) finds
// nothing, as Forge would not list it as running; the newest is read without moving it on.
TEST(MockSource, AnOlderDeploymentIsNotFoundAndTheNewestIsOnlyRead) {
    MockState mock(0ms);
    Runtime runtime(1);
    const auto first = mock.start_deploy(202, 2001);
    const auto second = mock.start_deploy(202, 2001);
    auto source = mock_source(mock, runtime, {std::nullopt, 202, 2001});

    std::promise<DeploymentFetched> old_answer;
    source->deployment(first.id, Priority::User, [&](DeploymentFetched fetched) {
        old_answer.set_value(std::move(fetched));
    });
    const auto old = old_answer.get_future().get();
    ASSERT_FALSE(old.has_value());
    EXPECT_EQ(old.error().kind, FetchError::Kind::NotFound);

    std::promise<DeploymentFetched> newest_answer;
    source->deployment(std::nullopt, Priority::User, [&](DeploymentFetched fetched) {
        newest_answer.set_value(std::move(fetched));
    });
    const auto newest = newest_answer.get_future().get();
    ASSERT_TRUE(newest.has_value() && newest->has_value());
    EXPECT_EQ((*newest)->id, second.id);

    // The watch reads where each script stands, and only with the site read.
    auto watch = mock_watch_source(mock);
    EXPECT_TRUE(watch->legacy());
    std::promise<Fetched<ReadResult>> read;
    watch->read({ReadKind::SiteHistory, std::nullopt, 202, 2001},
                [&](Fetched<ReadResult> result) { read.set_value(std::move(result)); });
    const auto result = read.get_future().get();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->seen.size(), 1u);
    ASSERT_TRUE(result->seen[0].newest.has_value());
    EXPECT_EQ(result->seen[0].newest->id, second.id);
    EXPECT_EQ(result->seen[0].newest->status, "deploying") << "reading moved the script on";
    runtime.shutdown();
}

}  // namespace
}  // namespace quaylight::follow
