#include "commands/deploy_follower.hpp"

#include <atomic>
#include <deque>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

namespace quaylight::follow {
namespace {

using models::DeployStatus;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

class ManualClock {
  public:
    TimePoint now() const {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(std::chrono::milliseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    Clock clock() {
        return [this] { return now(); };
    }

  private:
    mutable std::mutex mutex_;
    TimePoint now_{std::chrono::hours(1000)};
};

models::Deployment record(std::uint64_t id, std::string word) {
    models::Deployment d;
    d.id = id;
    d.server_id = 1;
    d.site_id = 2;
    d.status = std::move(word);
    d.commit_hash = "abc1234";
    return d;
}

// What Forge answers to one request.
using Answer = std::variant<DeploymentFetched, OutputFetched>;

Answer dep(std::uint64_t id, std::string word, std::optional<long> remaining = std::nullopt) {
    return DeploymentFetched{record(id, std::move(word)), remaining};
}
Answer no_deployment() {
    return DeploymentFetched{std::optional<models::Deployment>{}, std::nullopt};
}
Answer out(std::string text, std::optional<long> remaining = std::nullopt) {
    return OutputFetched{std::move(text), remaining};
}
FetchError error(FetchError::Kind kind, std::string text = {},
                 std::chrono::seconds retry_after = 0s) {
    return FetchError{kind, std::move(text), retry_after};
}
Answer dep_error(FetchError e) {
    return DeploymentFetched{std::unexpected(std::move(e)), std::nullopt};
}
Answer out_error(FetchError e) {
    return OutputFetched{std::unexpected(std::move(e)), std::nullopt};
}

// A Forge that answers each request at once with the next scripted answer, and records what
// was asked: "status:new", "status:<id>" or "output:<id>".
class ScriptedSource : public DeploymentSource {
  public:
    void deployment(std::optional<std::uint64_t> id,
                    std::function<void(DeploymentFetched)> done) override {
        auto answer = take(id ? "status:" + std::to_string(*id) : std::string("status:new"));
        if (auto* fetched = std::get_if<DeploymentFetched>(&answer)) {
            done(std::move(*fetched));
        } else {
            ADD_FAILURE() << "an output answer was scripted for a status request";
            done(DeploymentFetched{std::unexpected(error(FetchError::Kind::Other, "script")), {}});
        }
    }
    void output(std::uint64_t id, std::function<void(OutputFetched)> done) override {
        auto answer = take("output:" + std::to_string(id));
        if (auto* fetched = std::get_if<OutputFetched>(&answer)) {
            done(std::move(*fetched));
        } else {
            ADD_FAILURE() << "a status answer was scripted for an output request";
            done(OutputFetched{std::unexpected(error(FetchError::Kind::Other, "script")), {}});
        }
    }

    std::vector<std::string> asked;
    std::optional<Answer> next;

  private:
    Answer take(std::string request) {
        asked.push_back(std::move(request));
        if (!next) {
            ADD_FAILURE() << "unexpected request " << asked.back();
            return out_error(error(FetchError::Kind::Other, "unscripted"));
        }
        return *std::exchange(next, std::nullopt);
    }
};

// One poll of the page: `after` since the previous one; the request it should cause (empty:
// none) with Forge's answer; what the poll should answer.
struct Step {
    std::chrono::milliseconds after;
    std::string request;
    std::optional<Answer> answer;
    DeployStatus status;
    std::string log;
    std::optional<std::uint64_t> shown_id = std::nullopt;  // the deployment in the result
    std::optional<std::uint32_t> retry_after = std::nullopt;
    std::optional<std::string> rejected = std::nullopt;  // the poll rejects with this text
};

struct Scenario {
    std::string name;
    FollowTarget target;
    std::vector<Step> steps;
    std::optional<DeployStatus> end_hook;  // the status the end hook saw, once
};

constexpr auto deploying = DeployStatus::Deploying;
constexpr auto finished = DeployStatus::Finished;
constexpr auto failed = DeployStatus::Failed;
constexpr auto cancelled = DeployStatus::Cancelled;
constexpr auto unknown = DeployStatus::Unknown;
constexpr auto rate_limited = FetchError::Kind::RateLimited;
constexpr auto not_found = FetchError::Kind::NotFound;
constexpr auto other = FetchError::Kind::Other;
constexpr auto unauthorized = FetchError::Kind::Unauthorized;
FollowTarget target(std::optional<std::uint64_t> id, bool requested,
                    std::optional<std::uint64_t> older_up_to = std::nullopt) {
    FollowTarget t;
    t.deployment_id = id;
    t.requested = requested;
    t.older_up_to = older_up_to;
    return t;
}
const FollowTarget by_id = target(7, true);
const FollowTarget requested_newest = target(std::nullopt, true);

std::vector<Scenario> scenarios() {
    return {
        {"queued, then running, then finished: the end comes with the final output",
         by_id,
         {
             {0ms, "status:7", dep(7, "queued"), deploying, "", 7},
             {2s, "status:7", dep(7, "pending"), deploying, "", 7},
             {2s, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out("Cloning\n"), deploying, "Cloning\n", 7},
             {2s, "status:7", dep(7, "deploying"), deploying, "Cloning\n", 7},
             {2s, "output:7", out("Cloning\nBuilding\n"), deploying, "Cloning\nBuilding\n", 7},
             {2s, "status:7", dep(7, "finished"), deploying, "Cloning\nBuilding\n", 7},
             {2s, "output:7", out("Cloning\nBuilding\nDone\n"), finished,
              "Cloning\nBuilding\nDone\n", 7},
             {2s, "", {}, finished, "Cloning\nBuilding\nDone\n", 7},
             {60s, "", {}, finished, "Cloning\nBuilding\nDone\n", 7},
         },
         finished},
        {"failed-build is a failure",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out("npm run build\n"), deploying, "npm run build\n", 7},
             {2s, "status:7", dep(7, "failed-build"), deploying, "npm run build\n", 7},
             {2s, "output:7", out("npm run build\nexit 1\n"), failed, "npm run build\nexit 1\n", 7},
         },
         failed},
        {"plain failed",
         by_id,
         {
             {0ms, "status:7", dep(7, "failed"), deploying, "", 7},
             {2s, "output:7", out("boom\n"), failed, "boom\n", 7},
         },
         failed},
        {"cancelled while queued ends with no output",
         by_id,
         {
             {0ms, "status:7", dep(7, "queued"), deploying, "", 7},
             {2s, "status:7", dep(7, "cancelled"), deploying, "", 7},
             {2s, "output:7", out_error(error(not_found, "Server error: HTTP 404 Not Found")),
              cancelled, "", 7},
             {2s, "", {}, cancelled, "", 7},
         },
         cancelled},
        {"a word of its own is unknown, polling and output go on",
         by_id,
         {
             {0ms, "status:7", dep(7, "paused"), unknown, "", 7},
             {2s, "output:7", out("half\n"), unknown, "half\n", 7},
             {2s, "status:7", dep(7, "Finished"), unknown, "half\n", 7},
             {2s, "output:7", out("half\n"), unknown, "half\n", 7},
         },
         std::nullopt},
        {"the previous deployment, still first in the history, never ends the following",
         requested_newest,
         {
             {0ms, "status:new", dep(5, "finished"), deploying, ""},
             {2s, "status:new", dep(5, "finished"), deploying, ""},
             {2s, "status:new", dep(6, "queued"), deploying, "", 6},
             {2s, "status:6", dep(6, "deploying"), deploying, "", 6},
             {2s, "output:6", out("go\n"), deploying, "go\n", 6},
             {2s, "status:6", dep(6, "finished"), deploying, "go\n", 6},
             {2s, "output:6", out("go\ndone\n"), finished, "go\ndone\n", 6},
         },
         finished},
        {"entries up to the known bound are older than the request",
         target(std::nullopt, true, 9),
         {
             {0ms, "status:new", dep(9, "deploying"), deploying, ""},
             {2s, "status:new", dep(10, "finished"), deploying, "", 10},
             {2s, "output:10", out("all\n"), finished, "all\n", 10},
         },
         finished},
        {"no request of ours: the newest deployment is followed as it is",
         FollowTarget{},
         {
             {0ms, "status:new", no_deployment(), unknown, ""},
             {2s, "status:new", dep(4, "finished"), deploying, "", 4},
             {2s, "output:4", out("old log\n"), finished, "old log\n", 4},
         },
         finished},
        {"after a request, an empty history means the deployment is still to come",
         requested_newest,
         {
             {0ms, "status:new", no_deployment(), deploying, ""},
             {2s, "status:new", dep(1, "finished"), deploying, "", 1},
             {2s, "output:1", out("first\n"), finished, "first\n", 1},
         },
         finished},
        {"an answer about another deployment is ignored",
         by_id,
         {
             {0ms, "status:7", dep(8, "finished"), deploying, ""},
             {2s, "status:7", dep(7, "deploying"), deploying, "", 7},
         },
         std::nullopt},
        {"429: the last log and status stay, Forge's wait is kept, then polling resumes",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out("one\n"), deploying, "one\n", 7},
             {2s, "status:7", dep_error(error(rate_limited, "", 7s)), deploying, "one\n", 7, 7},
             {2s, "", {}, deploying, "one\n", 7, 5},
             {2s, "", {}, deploying, "one\n", 7, 3},
             {2500ms, "", {}, deploying, "one\n", 7, 1},
             {500ms, "output:7", out("one\ntwo\n"), deploying, "one\ntwo\n", 7},
             {2s, "status:7", dep(7, "finished"), deploying, "one\ntwo\n", 7},
         },
         std::nullopt},
        {"429 on the final output: the end waits for it",
         by_id,
         {
             {0ms, "status:7", dep(7, "finished"), deploying, "", 7},
             {2s, "output:7", out_error(error(rate_limited, "", 3s)), deploying, "", 7, 3},
             {2s, "", {}, deploying, "", 7, 1},
             {1s, "output:7", out("all\n"), finished, "all\n", 7},
         },
         finished},
        {"429 without Retry-After waits a whole minute",
         by_id,
         {
             {0ms, "status:7", dep_error(error(rate_limited)), deploying, "", std::nullopt, 60},
             {59s, "", {}, deploying, "", std::nullopt, 1},
             {1s, "status:7", dep(7, "deploying"), deploying, "", 7},
         },
         std::nullopt},
        {"a revoked token rejects once, then the follower is stopped",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out_error(error(unauthorized, "Invalid or expired API token")),
              deploying, "", std::nullopt, std::nullopt, "Invalid or expired API token"},
             {2s,
              "",
              {},
              deploying,
              "",
              std::nullopt,
              std::nullopt,
              "Invalid or expired API token"},
         },
         std::nullopt},
        {"output not there yet while deploying shows no error line",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out_error(error(not_found, "Server error: HTTP 404 Not Found")),
              deploying, "", 7},
             {2s, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out(""), deploying, "", 7},
         },
         std::nullopt},
        {"a failed output keeps the log and adds the error line until the next output",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out("\x1b[32mok\x1b[0m\n"), deploying, "ok\n", 7},
             {2s, "status:7", dep(7, "deploying"), deploying, "ok\n", 7},
             {2s, "output:7",
              out_error(error(other, "Server error: HTTP 500 Internal Server Error")), deploying,
              "ok\nFailed to fetch log: Server error: HTTP 500 Internal Server Error", 7},
             {2s, "status:7", dep(7, "deploying"), deploying,
              "ok\nFailed to fetch log: Server error: HTTP 500 Internal Server Error", 7},
             {2s, "output:7", out("ok\nmore\n"), deploying, "ok\nmore\n", 7},
         },
         std::nullopt},
        {"a failed status keeps what is shown",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {2s, "output:7", out("a\n"), deploying, "a\n", 7},
             {2s, "status:7", dep_error(error(other, "Network error: reset")), deploying, "a\n", 7},
         },
         std::nullopt},
        {"polls sooner than the budget allows are answered from the last result",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying"), deploying, "", 7},
             {500ms, "", {}, deploying, "", 7},
             {1000ms, "", {}, deploying, "", 7},
             {250ms, "output:7", out("x\n"), deploying, "x\n", 7},
         },
         std::nullopt},
        {"little budget left: requests spread over the minute",
         by_id,
         {
             {0ms, "status:7", dep(7, "deploying", 6), deploying, "", 7},
             {2s, "", {}, deploying, "", 7},
             {4s, "", {}, deploying, "", 7},
             {4s, "output:7", out("x\n", 40), deploying, "x\n", 7},
             {2s, "status:7", dep(7, "deploying", 1), deploying, "x\n", 7},
             {10s, "", {}, deploying, "x\n", 7},
             {5s, "output:7", out("y\n"), deploying, "y\n", 7},
         },
         std::nullopt},
    };
}

TEST(DeployFollower, FollowsEachScenarioStepByStep) {
    for (const auto& scenario : scenarios()) {
        SCOPED_TRACE(scenario.name);
        ManualClock clock;
        auto source = std::make_shared<ScriptedSource>();
        std::vector<DeployStatus> ends;
        auto follower = std::make_shared<DeployFollower>(
            scenario.target, source, clock.clock(), Budget{},
            [&ends](const models::DeployPollResult& result) { ends.push_back(result.status); });
        for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
            const Step& step = scenario.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            clock.advance(step.after);
            source->next = step.answer;
            const std::size_t asked_before = source->asked.size();
            std::optional<PollAnswer> answer;
            follower->poll([&answer](PollAnswer a) { answer = std::move(a); });
            ASSERT_TRUE(answer.has_value()) << "the poll was not answered";
            if (step.request.empty()) {
                EXPECT_EQ(source->asked.size(), asked_before) << "asked " << source->asked.back();
            } else {
                ASSERT_EQ(source->asked.size(), asked_before + 1) << "no request";
                EXPECT_EQ(source->asked.back(), step.request);
            }
            if (step.rejected) {
                ASSERT_FALSE(answer->has_value());
                EXPECT_EQ(answer->error(), *step.rejected);
                continue;
            }
            ASSERT_TRUE(answer->has_value()) << answer->error();
            const auto& result = **answer;
            EXPECT_EQ(result.status, step.status);
            EXPECT_EQ(result.log, step.log);
            EXPECT_EQ(result.retry_after, step.retry_after);
            EXPECT_EQ(result.deployment ? std::optional(result.deployment->id) : std::nullopt,
                      step.shown_id);
        }
        if (scenario.end_hook) {
            EXPECT_EQ(ends, std::vector<DeployStatus>{*scenario.end_hook});
        } else {
            EXPECT_TRUE(ends.empty());
        }
    }
}

TEST(DeployFollowerStatusWord, ForgeWordsMapExactly) {
    const std::pair<std::string, DeployStatus> cases[] = {
        {"queued", DeployStatus::Deploying},    {"pending", DeployStatus::Deploying},
        {"deploying", DeployStatus::Deploying}, {"finished", DeployStatus::Finished},
        {"failed", DeployStatus::Failed},       {"failed-build", DeployStatus::Failed},
        {"cancelled", DeployStatus::Cancelled}, {"canceled", DeployStatus::Unknown},
        {"Finished", DeployStatus::Unknown},    {"DEPLOYING", DeployStatus::Unknown},
        {"finished ", DeployStatus::Unknown},   {"", DeployStatus::Unknown},
        {"unknown", DeployStatus::Unknown},     {"failed_build", DeployStatus::Unknown},
    };
    for (const auto& [word, status] : cases)
        EXPECT_EQ(status_of(word), status) << '"' << word << '"';
}

// A Forge that answers whatever is asked at once and counts when it was asked.
class CountingSource : public DeploymentSource {
  public:
    explicit CountingSource(ManualClock& clock) : clock_(clock) {}
    void deployment(std::optional<std::uint64_t>,
                    std::function<void(DeploymentFetched)> done) override {
        times.push_back(clock_.now());
        done(DeploymentFetched{record(7, "deploying"), std::nullopt});
    }
    void output(std::uint64_t, std::function<void(OutputFetched)> done) override {
        times.push_back(clock_.now());
        done(OutputFetched{std::string("log\n"), std::nullopt});
    }
    std::vector<TimePoint> times;

  private:
    ManualClock& clock_;
};

std::size_t most_in_any_minute(const std::vector<TimePoint>& times) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::size_t n = 0;
        for (std::size_t j = i; j < times.size() && times[j] - times[i] < 60s; ++j) ++n;
        most = std::max(most, n);
    }
    return most;
}

TEST(DeployFollowerBudget, NoMoreThanThirtyInAnyMinuteHoweverOftenThePagesAsk) {
    // Page timers as they come: one window every 2 s, a second one offset and jittering, and a
    // burst of polls now and then.
    const std::pair<std::string, std::vector<std::chrono::milliseconds>> patterns[] = {
        {"one window every 2 s", {2000ms}},
        {"two windows", {1000ms, 1000ms}},
        {"jitter around 2 s", {1900ms, 2100ms, 1800ms, 2000ms, 1760ms}},
        {"a poll every 100 ms", {100ms}},
        {"bursts", {10ms, 10ms, 10ms, 1970ms}},
    };
    for (const auto& [name, gaps] : patterns) {
        SCOPED_TRACE(name);
        ManualClock clock;
        auto source = std::make_shared<CountingSource>(clock);
        auto follower = std::make_shared<DeployFollower>(by_id, source, clock.clock());
        for (std::size_t i = 0; clock.now() < TimePoint(std::chrono::hours(1000)) + 10min; ++i) {
            clock.advance(gaps[i % gaps.size()]);
            follower->poll([](PollAnswer a) { ASSERT_TRUE(a.has_value()); });
        }
        EXPECT_LE(most_in_any_minute(source->times), 30u);
        EXPECT_EQ(follower->requests_sent(), source->times.size());
        // Not starved either: a page polling every 2 s keeps the whole budget.
        EXPECT_GE(source->times.size(), 10u * 25u);
    }
}

// A Forge whose answers the test sends when it wants, from another thread if it likes.
class HeldSource : public DeploymentSource {
  public:
    void deployment(std::optional<std::uint64_t>,
                    std::function<void(DeploymentFetched)> done) override {
        std::lock_guard lock(mutex);
        held_status.push_back(std::move(done));
    }
    void output(std::uint64_t, std::function<void(OutputFetched)> done) override {
        std::lock_guard lock(mutex);
        held_output.push_back(std::move(done));
    }
    std::size_t held() {
        std::lock_guard lock(mutex);
        return held_status.size() + held_output.size();
    }
    // Answers the oldest held status request. The callback leaves the source first: it holds
    // the follower, which holds this source.
    void answer_status(DeploymentFetched fetched) {
        std::function<void(DeploymentFetched)> done;
        {
            std::lock_guard lock(mutex);
            done = std::move(held_status.front());
            held_status.erase(held_status.begin());
        }
        done(std::move(fetched));
    }
    std::mutex mutex;
    std::vector<std::function<void(DeploymentFetched)>> held_status;
    std::vector<std::function<void(OutputFetched)>> held_output;
};

TEST(DeployFollowerSharing, PollsWhileARequestIsOutTakeItsAnswer) {
    ManualClock clock;
    auto source = std::make_shared<HeldSource>();
    auto follower = std::make_shared<DeployFollower>(by_id, source, clock.clock());
    std::vector<PollAnswer> answers;
    for (int i = 0; i < 3; ++i) {
        follower->poll([&answers](PollAnswer a) { answers.push_back(std::move(a)); });
        clock.advance(3s);  // later polls would be due, but one request is already out
    }
    EXPECT_EQ(source->held(), 1u);
    EXPECT_TRUE(answers.empty());
    source->answer_status(DeploymentFetched{record(7, "deploying"), std::nullopt});
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, DeployStatus::Deploying);
        ASSERT_TRUE(answer->deployment.has_value());
        EXPECT_EQ(answer->deployment->id, 7u);
    }
}

TEST(DeployFollowerSharing, ARevokedTokenRejectsEveryWaitingPollOnce) {
    ManualClock clock;
    auto source = std::make_shared<HeldSource>();
    int hooks = 0;
    auto follower =
        std::make_shared<DeployFollower>(by_id, source, clock.clock(), Budget{},
                                         [&hooks](const models::DeployPollResult&) { ++hooks; });
    std::vector<PollAnswer> answers;
    follower->poll([&answers](PollAnswer a) { answers.push_back(std::move(a)); });
    follower->poll([&answers](PollAnswer a) { answers.push_back(std::move(a)); });
    source->answer_status(DeploymentFetched{
        std::unexpected(error(unauthorized, "Invalid or expired API token")), std::nullopt});
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), "Invalid or expired API token");
    }
    EXPECT_TRUE(follower->stopped());
    EXPECT_EQ(hooks, 0);
}

TEST(DeployFollowerSharing, ManyThreadsPollingOneFollowerAgree) {
    // Pages on several threads, Forge answering on its own thread: every poll is answered
    // once, the budget holds, and the end hook runs once.
    ManualClock clock;
    auto source = std::make_shared<HeldSource>();
    std::atomic<int> hooks{0};
    auto follower =
        std::make_shared<DeployFollower>(by_id, source, clock.clock(), Budget{},
                                         [&hooks](const models::DeployPollResult&) { ++hooks; });
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::thread forge([&] {
        int round = 0;
        while (!stop) {
            std::vector<std::function<void(DeploymentFetched)>> statuses;
            std::vector<std::function<void(OutputFetched)>> outputs;
            {
                std::lock_guard lock(source->mutex);
                statuses.swap(source->held_status);
                outputs.swap(source->held_output);
            }
            for (auto& done : statuses)
                done(DeploymentFetched{record(7, ++round > 40 ? "finished" : "deploying"),
                                       std::nullopt});
            for (auto& done : outputs) done(OutputFetched{std::string("log\n"), std::nullopt});
            std::this_thread::yield();
        }
    });
    constexpr int pages = 4;
    constexpr int polls_each = 300;
    std::vector<std::thread> threads;
    for (int p = 0; p < pages; ++p) {
        threads.emplace_back([&] {
            for (int i = 0; i < polls_each; ++i) {
                clock.advance(500ms);
                follower->poll([&answered](PollAnswer a) {
                    if (a) ++answered;
                });
            }
        });
    }
    for (auto& t : threads) t.join();
    // Whatever is still out gets its answer before the check.
    while (source->held() > 0) std::this_thread::yield();
    stop = true;
    forge.join();
    EXPECT_EQ(answered.load(), pages * polls_each);
    EXPECT_LE(hooks.load(), 1);
    EXPECT_LE(follower->requests_sent(), 30u * 11u);
}

TEST(FollowerRegistry, OneFollowerPerSiteAndTarget) {
    ManualClock clock;
    auto source = std::make_shared<ScriptedSource>();
    FollowerRegistry registry;
    int made = 0;
    auto make = [&](const FollowTarget& target) {
        ++made;
        return std::make_shared<DeployFollower>(target, source, clock.clock());
    };
    auto first = registry.follower_for({1, 2}, by_id, make);
    EXPECT_EQ(registry.follower_for({1, 2}, by_id, make), first) << "a second window shares it";
    auto other_site = registry.follower_for({1, 3}, by_id, make);
    EXPECT_NE(other_site, first);
    auto next_deployment = registry.follower_for({1, 2}, target(8, true), make);
    EXPECT_NE(next_deployment, first) << "a new deployment gets a new follower";
    EXPECT_EQ(made, 3);

    // A follower stopped by a refused token is replaced by the next poll's.
    source->next = dep_error(error(unauthorized, "Invalid or expired API token"));
    next_deployment->poll([](PollAnswer a) { EXPECT_FALSE(a.has_value()); });
    ASSERT_TRUE(next_deployment->stopped());
    EXPECT_NE(registry.follower_for({1, 2}, target(8, true), make), next_deployment);
    EXPECT_EQ(made, 4);
}

}  // namespace
}  // namespace quaylight::follow
