/*
 * Drives DeployFollower step by step on a clock moved by hand, with a scripted source answering in
 * place of Forge. A test queues one answer, moves the clock to the moment the follower's next
 * request is due and calls step(); the answer arrives during that call, so nothing here sleeps or
 * needs a second thread. The outcome is read from answer(), over() and next_due(), from the list
 * the end hook fills, and from the requests and priorities the source recorded. The reading of
 * status words is checked separately, by direct calls.
 */
#include "follow/deploy_follower.hpp"

#include <deque>
#include <variant>

#include <gtest/gtest.h>

namespace quaylight::follow {
namespace {

using models::DeployStatus;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Time stands still until advance() is called, so long waits cost nothing and intervals can be
// compared exactly.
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
    // The returned function keeps a bare pointer to this object, so the ManualClock must outlive
    // whatever holds the function.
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
    return d;
}

using Answer = std::variant<DeploymentFetched, OutputFetched>;

Answer dep(std::uint64_t id, std::string word) {
    return DeploymentFetched{record(id, std::move(word))};
}
Answer out(std::string text) {
    return OutputFetched{std::move(text)};
}
Answer dep_error(FetchError::Kind kind, std::string text, std::chrono::seconds retry = 0s) {
    return DeploymentFetched{std::unexpected(FetchError{kind, std::move(text), retry})};
}

// A Forge that answers each request at once with the next scripted answer, and records what
// was asked ("status:new", "status:<id>", "output:<id>") and at which priority.
class ScriptedSource : public DeploymentSource {
  public:
    // done is called before this returns, so the follower must cope with an answer that arrives
    // while its own step() is still running.
    void deployment(std::optional<std::uint64_t> id, Priority priority,
                    std::function<void(DeploymentFetched)> done) override {
        priorities.push_back(priority);
        auto answer = take(id ? "status:" + std::to_string(*id) : std::string("status:new"));
        // An answer of the wrong kind means the follower asked for something the test did not
        // expect. ASSERT leaves only this function, so done is not called and later checks may
        // fail as a consequence.
        ASSERT_TRUE(std::holds_alternative<DeploymentFetched>(answer)) << asked.back();
        done(std::get<DeploymentFetched>(std::move(answer)));
    }
    void output(std::uint64_t id, Priority priority,
                std::function<void(OutputFetched)> done) override {
        priorities.push_back(priority);
        auto answer = take("output:" + std::to_string(id));
        ASSERT_TRUE(std::holds_alternative<OutputFetched>(answer)) << asked.back();
        done(std::get<OutputFetched>(std::move(answer)));
    }

    std::chrono::milliseconds held_for() const override { return held; }

    std::vector<std::string> asked;
    std::vector<Priority> priorities;
    std::deque<Answer> script;
    std::chrono::milliseconds held{0};

  private:
    // The request is recorded before the script is looked at, so asked.back() names it in the
    // failure messages, even when the script is empty.
    Answer take(std::string request) {
        asked.push_back(std::move(request));
        if (script.empty()) {
            ADD_FAILURE() << "unexpected request " << asked.back();
            // Some Answer has to be returned, and an output error is chosen. A status request
            // therefore fails again at the check of the answer kind, while an output request
            // passes the error on.
            return OutputFetched{std::unexpected(FetchError{FetchError::Kind::Other, "none"})};
        }
        auto answer = std::move(script.front());
        script.pop_front();
        return answer;
    }
};

// Ties one follower to its clock, its script and its list of ends. The end hook captures this, so
// a Fixture has to stay where it was built; the tests construct it in place as a local.
struct Fixture {
    explicit Fixture(FollowTarget target) {
        follower = std::make_shared<DeployFollower>(
            target, source, clock.clock(), Timing{},
            [this](const models::DeployPollResult& result) { ended.push_back(result); });
    }
    // Waits until the follower's next request is due, then lets it send it with `answer`.
    void step(Answer answer, bool shown = true) {
        source->script.push_back(std::move(answer));
        const auto due = follower->next_due(shown);
        ASSERT_TRUE(due.has_value());
        // The clock moves only when the due time is still ahead, and the distance is rounded up: a
        // request due in 3.2 ms advances it by 4 ms, where rounding down would stop short of the
        // due time.
        if (*due > clock.now())
            clock.advance(std::chrono::ceil<std::chrono::milliseconds>(*due - clock.now()));
        follower->step(shown ? Priority::Shown : Priority::Followed);
    }
    // Reads the wait without moving the clock or stepping the follower. With nothing due it gives
    // the largest value, so a comparison with a real interval simply fails.
    std::chrono::milliseconds wait_ahead(bool shown = true) const {
        const auto due = follower->next_due(shown);
        if (!due) return std::chrono::milliseconds::max();
        return std::chrono::ceil<std::chrono::milliseconds>(*due - clock.now());
    }

    ManualClock clock;
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<DeployFollower> follower;
    std::vector<models::DeployPollResult> ended;
};

struct WordCase {
    std::string word;
    DeployStatus status;
    bool waiting;
};

class StatusWords : public testing::TestWithParam<WordCase> {};

TEST_P(StatusWords, AreTrimmedAndCaseFolded) {
    EXPECT_EQ(status_of(GetParam().word), GetParam().status) << "'" << GetParam().word << "'";
    EXPECT_EQ(is_waiting_word(GetParam().word), GetParam().waiting) << GetParam().word;
}

// The whole trimmed word has to match: "finish" and "failed build" are Unknown although "finished"
// and "failed-build" are known, and so is a blank word. Queued and pending share the status
// Deploying and differ from it only in the waiting flag.
INSTANTIATE_TEST_SUITE_P(Words, StatusWords,
                         testing::Values(WordCase{"deploying", DeployStatus::Deploying, false},
                                         WordCase{"Deploying", DeployStatus::Deploying, false},
                                         WordCase{" DEPLOYING\n", DeployStatus::Deploying, false},
                                         WordCase{"Queued", DeployStatus::Deploying, true},
                                         WordCase{"\tpending ", DeployStatus::Deploying, true},
                                         WordCase{"Finished", DeployStatus::Finished, false},
                                         WordCase{"FAILED", DeployStatus::Failed, false},
                                         WordCase{"Failed-Build", DeployStatus::Failed, false},
                                         WordCase{" Cancelled", DeployStatus::Cancelled, false},
                                         WordCase{"finish", DeployStatus::Unknown, false},
                                         WordCase{"failed build", DeployStatus::Unknown, false},
                                         WordCase{"", DeployStatus::Unknown, false},
                                         WordCase{"   ", DeployStatus::Unknown, false}));

// The list of requests at the end shows the pattern. "Queued" is followed by another status
// request, not by one for output; "Deploying" is followed by output, then the status again.
// "Finished" brings one last output request, which makes five in all.
TEST(DeployFollower, CapitalisedWordsFollowTheDeploymentToItsEndAndReportItOnce) {
    Fixture f(FollowTarget{.deployment_id = 7});
    f.step(dep(7, "Queued"));
    EXPECT_EQ(f.follower->answer()->status, DeployStatus::Deploying);
    f.step(dep(7, "Deploying"));
    f.step(out("Building\n"));
    EXPECT_EQ(f.follower->answer()->log, "Building\n");
    f.step(dep(7, "Finished"));
    // The end is told with the output fetched after it.
    EXPECT_EQ(f.follower->answer()->status, DeployStatus::Deploying);
    // An end told at this point would carry the log "Building\n", without its last line.
    EXPECT_TRUE(f.ended.empty());
    f.step(out("Building\nDone\n"));
    const auto final = f.follower->answer();
    ASSERT_TRUE(final.has_value());
    EXPECT_EQ(final->status, DeployStatus::Finished);
    EXPECT_EQ(final->log, "Building\nDone\n");
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0], *final);
    EXPECT_TRUE(f.follower->over());
    EXPECT_FALSE(f.follower->next_due(true).has_value());
    EXPECT_EQ(f.source->asked, (std::vector<std::string>{"status:7", "status:7", "output:7",
                                                         "status:7", "output:7"}));
}

// shown is an argument of next_due(), so the same moment gives two different waits. The second
// step runs with shown false and must reach the source as Followed.
TEST(DeployFollower, AShownDeploymentIsAskedSoonerAndAtItsPriority) {
    Fixture f(FollowTarget{.deployment_id = 7});
    f.step(dep(7, "deploying"), true);
    EXPECT_EQ(f.wait_ahead(true), Timing{}.shown_interval);
    EXPECT_EQ(f.wait_ahead(false), Timing{}.other_interval);
    f.step(out("a"), false);
    EXPECT_EQ(f.source->priorities, (std::vector<Priority>{Priority::Shown, Priority::Followed}));
}

TEST(DeployFollower, AWaitForgeAskedForIsShownWithTheLastResult) {
    Fixture f(FollowTarget{.deployment_id = 7});
    f.step(dep(7, "deploying"));
    f.step(out("line\n"));
    EXPECT_EQ(f.follower->answer()->retry_after, std::nullopt);
    // The budget holds every request after Forge's 429: the page says how long, and keeps the log.
    f.source->held = 9500ms;
    const auto answer = f.follower->answer();
    // 9.5 s is given as 10 whole seconds, rounded up so that the wait shown is not too short.
    EXPECT_EQ(answer->retry_after, 10u);
    EXPECT_EQ(answer->log, "line\n");
    EXPECT_EQ(answer->status, DeployStatus::Deploying);
}

// A failing status request, after the deployment was seen running with some output.
struct FailureCase {
    std::string name;
    std::vector<Answer> failures;  // answered to the status requests, one after the other
    std::optional<std::string> stops_with;
    std::string log;                               // shown while it waits
    std::vector<std::chrono::milliseconds> waits;  // before each next request, after each failure
};

class StatusFailures : public testing::TestWithParam<FailureCase> {};

TEST_P(StatusFailures, AreShownAndBounded) {
    const auto& c = GetParam();
    Fixture f(FollowTarget{.deployment_id = 7});
    f.step(dep(7, "deploying"));
    f.step(out("line\n"));
    // Each step first moves the clock over the wait checked in the round before, so the waits add
    // up. In the long 404 case the fourth failure comes 4 + 8 + 16 = 28 s after the first and is
    // still waited on; the fifth comes 30 s later, at 58 s, and stops the follower.
    for (std::size_t i = 0; i < c.failures.size(); ++i) {
        f.step(c.failures[i]);
        // waits can be shorter than failures, because after a failure that stops the follower
        // there is no next request to measure.
        if (i < c.waits.size()) {
            EXPECT_EQ(f.wait_ahead(), c.waits[i]) << "after failure " << i;
            EXPECT_GE(f.wait_ahead(), 4s) << "a failing deployment is asked at most every 4 s";
        }
    }
    const auto answer = f.follower->answer();
    if (c.stops_with) {
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), *c.stops_with);
        EXPECT_TRUE(f.follower->over());
        EXPECT_FALSE(f.follower->next_due(true).has_value());
    } else {
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->log, c.log);
        EXPECT_EQ(answer->status, DeployStatus::Deploying);
        EXPECT_FALSE(f.follower->over());
        // Once Forge answers again the text goes and the pace is back to normal.
        f.step(dep(7, "deploying"));
        EXPECT_EQ(f.follower->answer()->log, "line\n");
        EXPECT_EQ(f.wait_ahead(), Timing{}.shown_interval);
    }
    // Losing sight of a deployment is not its end: even a follower that stopped with an error must
    // not call the end hook.
    EXPECT_TRUE(f.ended.empty());
}

using Kind = FetchError::Kind;
const std::string e500 = "Server error: HTTP 500 Internal Server Error";
const std::string net = "Network error: connection refused";
// Its 45 s lie above the 30 s where the growing waits level off, so the case shows that a named
// retry time is not cut to that limit.
const std::string maintenance = "Forge is down for maintenance; try again in 45 seconds";
const std::string forbidden = "Permission denied: the API token needs the scope server:view";
// A 404 is handled apart from the other errors: while it is waited on, its text stays out of the
// log.
const std::string not_found = "Server error: HTTP 404 Not Found";

// The waits double from 4 s to 8 and 16, then stay at 30 because 32 would pass the limit. A
// refused token or a missing permission stops the follower at the first failure, so those cases
// have no waits.
INSTANTIATE_TEST_SUITE_P(
    Failures, StatusFailures,
    testing::Values(
        FailureCase{"TokenRefused",
                    {dep_error(Kind::Unauthorized, "Invalid or expired API token")},
                    "Invalid or expired API token",
                    "",
                    {}},
        FailureCase{
            "PermissionMissing", {dep_error(Kind::Forbidden, forbidden)}, forbidden, "", {}},
        FailureCase{"ServerErrorsRetryFrom4sGrowingTo30s",
                    {dep_error(Kind::Other, e500), dep_error(Kind::Other, e500),
                     dep_error(Kind::Other, e500), dep_error(Kind::Other, e500),
                     dep_error(Kind::Other, e500)},
                    std::nullopt,
                    "line\nFailed to fetch status: " + e500,
                    {4s, 8s, 16s, 30s, 30s}},
        FailureCase{"NetworkErrorRetries",
                    {dep_error(Kind::Other, net)},
                    std::nullopt,
                    "line\nFailed to fetch status: " + net,
                    {4s}},
        FailureCase{"MaintenanceWaitsItsRetryAfter",
                    {dep_error(Kind::Maintenance, maintenance, 45s)},
                    std::nullopt,
                    "line\nFailed to fetch status: " + maintenance,
                    {45s}},
        FailureCase{"NotFoundForAMomentWaitsQuietly",
                    {dep_error(Kind::NotFound, not_found), dep_error(Kind::NotFound, not_found)},
                    std::nullopt,
                    "line\n",
                    {4s, 8s}},
        FailureCase{"NotFoundForMoreThan30sStops",
                    {dep_error(Kind::NotFound, not_found), dep_error(Kind::NotFound, not_found),
                     dep_error(Kind::NotFound, not_found), dep_error(Kind::NotFound, not_found),
                     dep_error(Kind::NotFound, not_found)},
                    "Forge no longer finds this deployment (HTTP 404 Not Found)",
                    "",
                    {4s, 8s, 16s, 30s}}),
    [](const auto& info) { return info.param.name; });

// With older_up_to 5 the follower asks for the newest deployment and passes over 5 whether it runs
// or has ended; 6 is the first id it may take.
TEST(DeployFollowerWithoutId, APushDeploymentRunningAtThePostIsNeverAdopted) {
    // Forge's 202 named no id; deployment 5, a push deployment, was the newest before the POST.
    Fixture f(FollowTarget{.older_up_to = 5});
    f.step(DeploymentFetched{record(5, "deploying")});
    auto shown = f.follower->answer();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->deployment, std::nullopt);
    EXPECT_EQ(shown->status, DeployStatus::Deploying);
    // It ends; still not ours, and no end is reported.
    f.step(DeploymentFetched{record(5, "finished")});
    EXPECT_TRUE(f.ended.empty());
    EXPECT_FALSE(f.follower->over());
    // Ours shows up, already ended: it is followed by its id, and its end reported.
    f.step(DeploymentFetched{record(6, "Failed")});
    f.step(out("boom\n"));
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0].status, DeployStatus::Failed);
    EXPECT_EQ(f.ended[0].deployment->id, 6u);
    // The id found by the third look is used at once for the output. No "status:6" is sent,
    // because that look already gave the final word.
    EXPECT_EQ(f.source->asked,
              (std::vector<std::string>{"status:new", "status:new", "status:new", "output:6"}));
}

TEST(DeployFollowerWithoutId, NothingNewWithinTwoMinutesSaysSoAndStops) {
    Fixture f(FollowTarget{.older_up_to = 5});
    // Repeats the same old answer until the clock stands 120 s past its start. The script is empty
    // after that, so the direct step() below would fail the test through take() if it sent a
    // request.
    while (f.clock.now() - TimePoint{std::chrono::hours(1000)} < 120s) {
        f.step(DeploymentFetched{record(5, "finished")}, false);
    }
    // The step that is due now sends nothing and stops.
    f.follower->step(Priority::Followed);
    const auto answer = f.follower->answer();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(),
              "Forge shows no new deployment of this site after 2 minutes; it may not have "
              "started.");
    EXPECT_TRUE(f.follower->over());
    EXPECT_TRUE(f.ended.empty());
}

TEST(DeployFollowerWithoutId, ASiteWithoutDeploymentsTakesTheFirstOneSeen) {
    Fixture f(FollowTarget{});
    // An empty optional is a good answer saying that the site has no deployment yet, and the
    // follower goes on looking. As the target names no older id, id 1 can be taken when it
    // appears.
    f.step(DeploymentFetched{std::optional<models::Deployment>{}});
    f.step(DeploymentFetched{record(1, "DEPLOYING")});
    f.step(out("x"));
    EXPECT_EQ(f.follower->answer()->deployment->id, 1u);
    EXPECT_EQ(f.source->asked.back(), "output:1");
}

Answer out_error(FetchError::Kind kind, std::string text) {
    return OutputFetched{std::unexpected(FetchError{kind, std::move(text), {}})};
}

// Forge has ended the deployment; the output after it is what fails.
TEST(DeployFollowerEnd, IsToldWhenTheLastLogKeepsFailingAndTheLogCompletedLater) {
    Fixture f(FollowTarget{.deployment_id = 7});
    f.step(dep(7, "deploying"));
    f.step(out("Building\n"));
    f.step(dep(7, "failed"));
    // final_tries limits how long a known end is held back for its log. The check before each try
    // shows that the end is still untold until the last of these failures.
    for (int i = 0; i < Timing{}.final_tries; ++i) {
        EXPECT_TRUE(f.ended.empty()) << "before the last try " << i;
        f.step(out_error(FetchError::Kind::Other, "Server error: HTTP 500"));
    }
    ASSERT_EQ(f.ended.size(), 1u) << "told with the log known so far";
    EXPECT_EQ(f.ended[0].status, DeployStatus::Failed);
    EXPECT_EQ(f.ended[0].log, "Building\nFailed to fetch log: Server error: HTTP 500");
    EXPECT_TRUE(f.follower->over());
    // over() and outcome() already give the end, yet next_due() still returns a time, which the
    // two steps below depend on.
    EXPECT_EQ(f.follower->outcome(), DeployStatus::Failed);
    // The log is still asked for, and shown whole once it comes; the end is not told again.
    f.step(out_error(FetchError::Kind::Other, "Network error: connection refused"));
    f.step(out("Building\nboom\n"));
    EXPECT_EQ(f.follower->answer()->log, "Building\nboom\n");
    EXPECT_EQ(f.follower->answer()->status, DeployStatus::Failed);
    EXPECT_FALSE(f.follower->next_due(true).has_value());
    EXPECT_EQ(f.ended.size(), 1u);
}

TEST(DeployFollowerEnd, IsToldWhenTheOutputIsRefused) {
    struct Case {
        std::string name;
        bool refused_while_running;  // else only after the end
    };
    for (const Case& c :
         {Case{"refused from the start", true}, Case{"refused at the end", false}}) {
        Fixture f(FollowTarget{.deployment_id = 7});
        f.step(dep(7, "deploying"));
        if (c.refused_while_running) {
            // A refusal settles the matter at once, unlike the failures that are tried again. The
            // next two steps script status answers, so an output request there would fail the
            // source's check of the answer kind.
            f.step(out_error(FetchError::Kind::Forbidden, forbidden));
            // Only the status is followed from then on.
            f.step(dep(7, "deploying"));
            f.step(dep(7, "finished"));
        } else {
            f.step(out("Building\n"));
            f.step(dep(7, "finished"));
            f.step(out_error(FetchError::Kind::Forbidden, forbidden));
        }
        ASSERT_EQ(f.ended.size(), 1u) << c.name;
        EXPECT_EQ(f.ended[0].status, DeployStatus::Finished) << c.name;
        // Only the ending is compared, because the log before it differs: the second case has
        // fetched "Building\n", the first has fetched no output.
        EXPECT_TRUE(f.ended[0].log.ends_with("Failed to fetch log: " + forbidden)) << c.name;
        EXPECT_TRUE(f.follower->over()) << c.name;
        EXPECT_FALSE(f.follower->next_due(true).has_value()) << c.name;
    }
}

TEST(DeployFollowerWithoutId, AfterAFailedLookAnEndedDeploymentIsNeverAdopted) {
    // The look before the POST failed, and the 202 named no id: deployment 5, already finished,
    // was there before.
    Fixture f(FollowTarget{.looked = false});
    // With looked false there is no earlier id to compare with. A first record that has already
    // ended is passed over, and 6 is then taken as newer than 5 although it has ended too.
    f.step(DeploymentFetched{record(5, "finished")});
    EXPECT_EQ(f.follower->answer()->deployment, std::nullopt);
    EXPECT_FALSE(f.follower->over());
    // A newer one is ours, even once it has ended.
    f.step(DeploymentFetched{record(6, "finished")});
    f.step(out("done\n"));
    ASSERT_EQ(f.ended.size(), 1u);
    EXPECT_EQ(f.ended[0].deployment->id, 6u);
}

}  // namespace
}  // namespace quaylight::follow
