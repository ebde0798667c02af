#include "commands/deploy_poll.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "fake_server_forge.hpp"
#include "rate_limit.hpp"
#include "runtime.hpp"

namespace quaylight {
namespace {

using models::DeployStatus;
using namespace std::chrono_literals;

constexpr const char* log_path = "/servers/1/sites/2/deployment/log";
constexpr const char* history_path = "/servers/1/sites/2/deployment-history";

std::string deployment_json(std::uint64_t id, std::string_view status) {
    return R"({"id":)" + std::to_string(id) + R"(,"server_id":1,"site_id":2,"status":")" +
           std::string(status) +
           R"(","commit_hash":"abc123","commit_message":"Fix it","started_at":"2024-01-01 10:00:00"})";
}

std::string history_json(const std::vector<std::string>& deployments) {
    std::string body = R"({"deployments":[)";
    for (std::size_t i = 0; i < deployments.size(); ++i) body += (i ? "," : "") + deployments[i];
    return body + "]}";
}

test::FakeAppOptions app_options(std::string api_url, std::optional<std::string> token,
                                 bool mock = false) {
    test::FakeAppOptions options;
    options.api_url = std::move(api_url);
    options.token = std::move(token);
    options.mock = mock;
    return options;
}

// Runs one poll and waits for its answer (the limit only keeps a broken poll from hanging).
commands::PollResult poll_once(AppHandle& app, std::uint64_t server_id = 1,
                               std::uint64_t site_id = 2) {
    std::promise<commands::PollResult> answer;
    auto future = answer.get_future();
    commands::deploy_poll(app, server_id, site_id, [&answer](commands::PollResult result) {
        answer.set_value(std::move(result));
    });
    if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the poll never answered";
        return std::unexpected(std::string("no answer"));
    }
    return future.get();
}

class DeployPoll : public testing::Test {
  protected:
    test::FakeServer server;
    test::FakeApp app{app_options(server.base_url() + "/api/v1", "tok-1")};

    std::size_t requests_to(std::string_view path) const {
        const auto requests = server.requests();
        return static_cast<std::size_t>(std::ranges::count_if(
            requests, [&](const auto& r) { return r.path == "/api/v1" + std::string(path); }));
    }
};

// The follower asks at most every 2 s (less the slack it allows page timers): polls of a test
// that need a request wait that long.
constexpr auto budget_gap = 1800ms;

TEST_F(DeployPoll, FollowsTheNewestDeploymentStatusFirstThenItsOutput) {
    server.route("GET", std::string("/api/v1") + log_path,
                 test::Reply::text("\x1b[32mCloning...\x1b[0m\nDone\n"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(
                     history_json({deployment_json(30, "finished"), deployment_json(29, "failed"),
                                   deployment_json(28, "deploying")})));
    // Nothing was started here: the newest deployment is followed as it is. Its end is told
    // together with the output fetched after it.
    auto first = poll_once(app);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->status, DeployStatus::Deploying);
    EXPECT_EQ(first->log, "");
    ASSERT_TRUE(first->deployment.has_value());
    EXPECT_EQ(first->deployment->id, 30u);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(requests_to(history_path), 1u);

    std::this_thread::sleep_for(budget_gap);
    auto second = poll_once(app);
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->status, DeployStatus::Finished);
    EXPECT_EQ(second->log, "Cloning...\nDone\n");
    EXPECT_EQ(second->deployment->id, 30u);
    EXPECT_EQ(second->retry_after, std::nullopt);
    EXPECT_EQ(requests_to(log_path), 1u);
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }

    // Ended: later polls cost nothing.
    std::this_thread::sleep_for(budget_gap);
    EXPECT_EQ(poll_once(app), second);
    EXPECT_EQ(server.request_count(), 2u);
}

TEST_F(DeployPoll, EmptyHistoryGivesUnknownWithoutDeployment) {
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(R"({"deployments":[]})"));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "");
    EXPECT_EQ(result->status, DeployStatus::Unknown);
    EXPECT_EQ(result->deployment, std::nullopt);
}

TEST_F(DeployPoll, PollsSoonerThanTheBudgetAreAnsweredWithoutARequest) {
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(history_json({deployment_json(5, "deploying")})));
    auto first = poll_once(app);
    ASSERT_TRUE(first.has_value());
    // A second window, or the same one again right away: the same answer, no request.
    EXPECT_EQ(poll_once(app), first);
    EXPECT_EQ(poll_once(app), first);
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DeployPoll, ARefusedTokenRejectsAndTheFollowerStops) {
    server.route("GET", std::string("/api/v1") + history_path, test::Reply::status_only(401));
    auto result = poll_once(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Invalid or expired API token");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DeployPoll, TooManyRequestsKeepsWhatIsShownAndSaysHowLongToWait) {
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(history_json({deployment_json(5, "deploying")})));
    server.route("GET", std::string("/api/v1") + log_path,
                 test::Reply::status_only(429).with_header("Retry-After", "30"));
    auto first = poll_once(app);
    ASSERT_TRUE(first.has_value());
    std::this_thread::sleep_for(budget_gap);
    auto limited = poll_once(app);
    ASSERT_TRUE(limited.has_value());
    EXPECT_EQ(limited->log, "") << "a 429 never reaches the log";
    EXPECT_EQ(limited->status, DeployStatus::Deploying);
    ASSERT_TRUE(limited->retry_after.has_value());
    EXPECT_GE(*limited->retry_after, 1u);
    // While Forge asked to wait, polls send nothing.
    std::this_thread::sleep_for(budget_gap);
    auto waiting = poll_once(app);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_TRUE(waiting->retry_after.has_value());
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(DeployPollNoToken, FailsAndSendsNothing) {
    test::FakeServer server;
    test::FakeApp app(app_options(server.base_url(), std::nullopt));
    auto result = poll_once(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No API token configured");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DeployPoll, TwoWindowsPollingAtOnceShareOneRequest) {
    // The history answer is held until both polls have been made.
    std::promise<void> both_asked;
    auto asked = both_asked.get_future().share();
    server.set_handler([asked](const test::RecordedRequest&) {
        asked.wait_for(5s);
        return test::Reply::json(history_json({deployment_json(1, "deploying")}));
    });
    std::promise<commands::PollResult> one;
    std::promise<commands::PollResult> two;
    commands::deploy_poll(app, 1, 2, [&](commands::PollResult r) { one.set_value(std::move(r)); });
    commands::deploy_poll(app, 1, 2, [&](commands::PollResult r) { two.set_value(std::move(r)); });
    both_asked.set_value();
    auto first = one.get_future();
    auto second = two.get_future();
    ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(DeployPoll, AnEndedDeploymentIsToldOnceUnlessTheDeployLogIsActive) {
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {models::Server{1, "web_one", std::nullopt, true}};
        prefs.cached_sites = {
            models::Site{2, 1, "shop.example.com", std::nullopt, std::nullopt, std::nullopt}};
    });
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(history_json({deployment_json(30, "failed")})));
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::text("boom\n"));
    ASSERT_TRUE(poll_once(app).has_value());
    std::this_thread::sleep_for(budget_gap);
    auto ended = poll_once(app);
    ASSERT_TRUE(ended.has_value());
    ASSERT_EQ(ended->status, DeployStatus::Failed);
    std::this_thread::sleep_for(budget_gap);
    ASSERT_TRUE(poll_once(app).has_value());
    const auto shown = app.notifications();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Deployment of shop.example.com failed");
    EXPECT_EQ(shown[0].body, "web_one");
    EXPECT_EQ(shown[0].unless_window_active, "deploy-log");
    // The click brings the Deploy Log window back (here: creates it).
    ASSERT_TRUE(shown[0].on_click);
    shown[0].on_click();
    EXPECT_EQ(app.window_calls(), std::vector<std::string>{"create:deploy-log"});

    // With the Deploy Log window in front, the user sees the end there.
    test::FakeApp front(app_options(server.base_url() + "/api/v1", "tok-1"));
    front.set_active_window("deploy-log");
    ASSERT_TRUE(poll_once(front).has_value());
    std::this_thread::sleep_for(budget_gap);
    ASSERT_EQ(poll_once(front)->status, DeployStatus::Failed);
    EXPECT_TRUE(front.notifications().empty());
}

TEST(DeployPollMock, AnswersFromTheMockAfterTheDelayWithoutAToken) {
    test::FakeApp app(app_options("http://127.0.0.1:1", std::nullopt, true));
    app.mock_state().start_deploy(1, 2);
    MockState reference;
    reference.start_deploy(1, 2);

    const auto started = std::chrono::steady_clock::now();
    auto result = poll_once(app);
    const auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, reference.poll_deploy(1, 2));
    EXPECT_GE(waited, 800ms);
}

TEST(DeployPollMock, OnlyADeploymentStartedHereEndsWithANotice) {
    test::FakeApp app(app_options("http://127.0.0.1:1", std::nullopt, true));
    // Never started: the mock has no deployment, nothing is told.
    ASSERT_TRUE(poll_once(app, 101, 1001).has_value());
    app.mock_state().start_deploy(101, 1001);
    DeployStatus last = DeployStatus::Deploying;
    for (int i = 0; i < 6; ++i) last = poll_once(app, 101, 1001)->status;
    EXPECT_EQ(last, DeployStatus::Finished);
    const auto shown = app.notifications();
    ASSERT_EQ(shown.size(), 1u) << "once, however often the ended script is polled";
    EXPECT_EQ(shown[0].title, "Deployed api.example.com");
    EXPECT_EQ(shown[0].body, "Production US");
}

TEST(DeployPollMock, WaitingPollsLeaveTheWorkersFree) {
    test::FakeApp app(app_options("http://127.0.0.1:1", std::nullopt, true));
    // More waiting polls than the runtime has workers.
    constexpr int polls = 6;
    std::atomic<int> answered{0};
    std::promise<void> all_answered;
    for (int i = 0; i < polls; ++i) {
        commands::deploy_poll(app, 1, static_cast<std::uint64_t>(i), [&](commands::PollResult) {
            if (++answered == polls) all_answered.set_value();
        });
    }
    std::promise<int> task_ran;
    app.runtime().spawn([&] { task_ran.set_value(answered.load()); });
    auto ran = task_ran.get_future();
    ASSERT_EQ(ran.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 0) << "a task had to wait for sleeping polls";
    ASSERT_EQ(all_answered.get_future().wait_for(20s), std::future_status::ready);
}

// The follower against Forge's current API: one organization "acme" with server 1 and site 2,
// cached as the site picker leaves it.
class DeployPollCurrent : public testing::Test {
  protected:
    DeployPollCurrent() {
        forge.organizations = {
            {"acme", "Acme", {{.id = 1, .name = "web", .sites = {{2, "a.test"}}}}}};
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {
                {.id = 1, .name = "web", .is_ready = true, .organization_slug = "acme"}};
        });
    }

    void start(std::uint64_t deployment_id) {
        app.state().record_started_deployment(
            {1, 2, deployment_id, std::chrono::system_clock::now()});
    }

    // Polls as a page does, one budget gap apart, until `wanted` holds or `limit` polls.
    commands::PollResult poll_until(const std::function<bool(const commands::PollResult&)>& wanted,
                                    int limit = 6) {
        auto result = poll_once(app);
        for (int i = 1; i < limit && !wanted(result); ++i) {
            std::this_thread::sleep_for(budget_gap);
            result = poll_once(app);
        }
        return result;
    }

    std::size_t requests_to(const std::string& path) const {
        const auto requests = forge.requests();
        return static_cast<std::size_t>(
            std::ranges::count_if(requests, [&](const auto& r) { return r.path == path; }));
    }

    static constexpr const char* site_path = "/api/orgs/acme/servers/1/sites/2/deployments";

    test::FakeForge forge;
    test::FakeApp app{app_options(forge.base_url(), forge.token)};
};

TEST_F(DeployPollCurrent, FollowsTheStartedDeploymentByIdToItsEnd) {
    // Someone else's deployment is newer than ours: ours is still followed, by its id.
    forge.set_deployments(2, {{.id = 7, .status = "finished", .output = "old\n"},
                              {.id = 8, .status = "queued", .output = ""},
                              {.id = 9, .status = "failed", .output = "theirs\n"}});
    start(8);
    auto queued = poll_once(app);
    ASSERT_TRUE(queued.has_value()) << queued.error();
    EXPECT_EQ(queued->status, DeployStatus::Deploying);
    EXPECT_EQ(queued->log, "");
    ASSERT_TRUE(queued->deployment.has_value());
    EXPECT_EQ(queued->deployment->id, 8u);
    EXPECT_EQ(queued->deployment->status, "queued");

    forge.set_deployments(2, {{.id = 7, .status = "finished", .output = "old\n"},
                              {.id = 8, .status = "deploying", .output = "step 1\n"},
                              {.id = 9, .status = "failed", .output = "theirs\n"}});
    auto running = poll_until([](const commands::PollResult& r) { return r && !r->log.empty(); });
    ASSERT_TRUE(running.has_value()) << running.error();
    EXPECT_EQ(running->log, "step 1\n");
    EXPECT_EQ(running->status, DeployStatus::Deploying);

    forge.set_deployments(2, {{.id = 7, .status = "finished", .output = "old\n"},
                              {.id = 8, .status = "finished", .output = "step 1\ndone\n"},
                              {.id = 9, .status = "failed", .output = "theirs\n"}});
    auto ended = poll_until(
        [](const commands::PollResult& r) { return r && r->status != DeployStatus::Deploying; });
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->status, DeployStatus::Finished);
    EXPECT_EQ(ended->log, "step 1\ndone\n") << "the output fetched after the end is shown";
    EXPECT_EQ(ended->deployment->id, 8u);
    EXPECT_EQ(ended->retry_after, std::nullopt);

    // Only deployment 8 was asked for, never the site's list nor the others.
    EXPECT_GE(requests_to(std::string(site_path) + "/8"), 2u);
    EXPECT_GE(requests_to(std::string(site_path) + "/8/log"), 2u);
    for (const auto& request : forge.requests()) {
        EXPECT_TRUE(request.path.starts_with(std::string(site_path) + "/8")) << request.path;
        EXPECT_EQ(request.header("Authorization"), "Bearer " + forge.token);
    }
}

TEST_F(DeployPollCurrent, TooManyRequestsKeepsTheLogAndSaysHowLongToWait) {
    forge.set_deployments(2, {{.id = 8, .status = "deploying", .output = "building\n"}});
    start(8);
    auto shown = poll_until([](const commands::PollResult& r) { return r && !r->log.empty(); });
    ASSERT_TRUE(shown.has_value()) << shown.error();
    ASSERT_EQ(shown->log, "building\n");

    const auto limited_reply = test::Reply::status_only(429).with_header("Retry-After", "30");
    forge.server().route("GET", std::string(site_path) + "/8", limited_reply);
    forge.server().route("GET", std::string(site_path) + "/8/log", limited_reply);
    std::this_thread::sleep_for(budget_gap);
    auto limited = poll_once(app);
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(limited->log, "building\n") << "a 429 never replaces the log";
    EXPECT_EQ(limited->status, DeployStatus::Deploying);
    ASSERT_TRUE(limited->deployment.has_value());
    EXPECT_EQ(limited->deployment->id, 8u);
    ASSERT_TRUE(limited->retry_after.has_value());
    EXPECT_GE(*limited->retry_after, 25u) << "Forge's Retry-After, not the default wait";
    EXPECT_LE(*limited->retry_after, 30u);

    // While Forge asked to wait, polls send nothing.
    const auto sent = forge.request_count();
    std::this_thread::sleep_for(budget_gap);
    auto waiting = poll_once(app);
    ASSERT_TRUE(waiting.has_value());
    EXPECT_EQ(waiting->log, "building\n");
    EXPECT_TRUE(waiting->retry_after.has_value());
    EXPECT_EQ(forge.request_count(), sent);
}

// Deployments that live on by themselves as on Forge: the new one stays out of the site's list
// for a while, waits queued with no output, then deploys and ends. Every poll before the end
// says "deploying", whatever the previous deployment said.
struct LateStart {
    const char* name;
    const char* end_word;
    DeployStatus ends_as;
};

class DeployPollLateStart : public DeployPollCurrent,
                            public testing::WithParamInterface<LateStart> {};

TEST_P(DeployPollLateStart, EndsOnlyAfterForgeEndedIt) {
    constexpr auto queued = 1500ms, deploying = 2000ms;
    forge.walk = test::ForgeWalk{.unlisted = 2500ms,
                                 .stages = {{"queued", queued}, {"deploying", deploying}},
                                 .end = GetParam().end_word,
                                 .output = {"Building\n", "Migrating\n", "Done.\n"}};
    // The previous deployment ended long ago and is still the newest in the list.
    forge.set_deployments(2, {{.id = 7, .status = "finished", .output = "old\n"}});

    std::promise<commands::Reply> started;
    const auto posted = std::chrono::steady_clock::now();
    commands::dispatch(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}},
                       [&started](commands::Reply reply) { started.set_value(reply); });
    auto reply = started.get_future().get();
    ASSERT_TRUE(reply.ok) << reply.error;
    const auto forge_ends = posted + queued + deploying;

    commands::PollResult result;
    bool saw_queued = false;
    for (int i = 0; i < 12; ++i) {
        result = poll_once(app);
        ASSERT_TRUE(result.has_value()) << result.error();
        ASSERT_TRUE(result->deployment.has_value());
        EXPECT_EQ(result->deployment->id, 9000u) << "the previous deployment is never shown";
        if (result->status != DeployStatus::Deploying) break;
        EXPECT_EQ(result->log.find("Failed"), std::string::npos) << result->log;
        if (result->deployment->status == "queued") {
            saw_queued = true;
            EXPECT_EQ(result->log, "") << "no output before the start: the page's placeholder";
        }
        std::this_thread::sleep_for(budget_gap);
    }
    EXPECT_TRUE(saw_queued);
    EXPECT_EQ(result->status, GetParam().ends_as);
    EXPECT_GE(std::chrono::steady_clock::now(), forge_ends);
    EXPECT_EQ(result->log, "Building\nMigrating\nDone.\n") << "the whole output at the end";
}

INSTANTIATE_TEST_SUITE_P(
    EndWords, DeployPollLateStart,
    testing::Values(LateStart{"finished", "finished", DeployStatus::Finished},
                    LateStart{"failedBuild", "failed-build", DeployStatus::Failed},
                    LateStart{"cancelled", "cancelled", DeployStatus::Cancelled}),
    [](const auto& info) { return std::string(info.param.name); });

// The same token spent elsewhere: Forge's limit answers 429 in the middle of a deployment. The
// log stays, the page is told how long Forge asked to wait, and following ends as Forge did.
TEST_F(DeployPollCurrent, ABudgetSpentElsewhereDelaysButNeverBreaksFollowing) {
    forge.limit_rate(60);
    forge.walk =
        test::ForgeWalk{.stages = {{"deploying", 7000ms}}, .output = {"Building\n", "Done.\n"}};
    std::promise<commands::Reply> started;
    commands::dispatch(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}},
                       [&started](commands::Reply reply) { started.set_value(reply); });
    ASSERT_TRUE(started.get_future().get().ok);

    auto shown = poll_until([](const commands::PollResult& r) { return r && !r->log.empty(); });
    ASSERT_TRUE(shown.has_value()) << shown.error();
    const std::string log = shown->log;

    forge.rate_limit()->spend("Bearer " + forge.token, 60, 3s);
    std::this_thread::sleep_for(budget_gap);
    auto limited = poll_once(app);
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(limited->log, log) << "a 429 never replaces the log";
    EXPECT_EQ(limited->status, DeployStatus::Deploying);
    ASSERT_TRUE(limited->retry_after.has_value());
    EXPECT_LE(*limited->retry_after, 3u);
    EXPECT_EQ(forge.rate_limit()->limited(), 1u);

    auto ended = poll_until(
        [](const commands::PollResult& r) { return r && r->status != DeployStatus::Deploying; }, 8);
    ASSERT_TRUE(ended.has_value()) << ended.error();
    EXPECT_EQ(ended->status, DeployStatus::Finished);
    EXPECT_EQ(ended->log, "Building\nDone.\n");
    EXPECT_EQ(ended->retry_after, std::nullopt);
    EXPECT_EQ(forge.rate_limit()->limited(), 1u) << "after the wait, no second 429";
}

}  // namespace
}  // namespace quaylight
