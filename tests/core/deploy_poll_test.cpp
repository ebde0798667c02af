#include "commands/deploy_poll.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "fake_server_forge.hpp"
#include "rate_limit.hpp"

namespace quaylight {
namespace {

using models::DeployStatus;
using namespace std::chrono_literals;

test::FakeAppOptions app_options(std::string api_url, std::optional<std::string> token,
                                 bool mock = false) {
    test::FakeAppOptions options;
    options.api_url = std::move(api_url);
    options.token = std::move(token);
    options.mock = mock;
    // The monitor at a test's pace; failures keep their real waits.
    options.monitor.tick = 50ms;
    options.monitor.timing.shown_interval = 200ms;
    options.monitor.timing.other_interval = 200ms;
    return options;
}

// Runs one poll and waits for its answer (the limit only keeps a broken poll from hanging).
commands::PollResult poll_once(AppHandle& app, std::uint64_t server_id = 1,
                               std::uint64_t site_id = 2,
                               std::optional<std::string> organization = std::nullopt) {
    std::promise<commands::PollResult> answer;
    auto future = answer.get_future();
    commands::deploy_poll(
        app, server_id, site_id, organization, std::nullopt, std::nullopt,
        [&answer](commands::PollResult result) { answer.set_value(std::move(result)); });
    if (future.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the poll never answered";
        return std::unexpected(std::string("no answer"));
    }
    return future.get();
}

// A command as a page calls it: its error text, empty on success.
std::string call(AppHandle& app, const std::string& command, const nlohmann::json& args) {
    std::promise<std::string> answer;
    auto future = answer.get_future();
    commands::dispatch(app, command, args, [&answer](commands::Reply reply) {
        answer.set_value(reply.ok ? std::string() : reply.error);
    });
    if (future.wait_for(60s) != std::future_status::ready) return "no answer";
    return future.get();
}

// Mock mode runs the real path: the deploy is followed by the monitor, a poll answers from it,
// and the end is told once, all without a token.
TEST(DeployPollMock, AMockDeploymentIsFollowedToItsEndAndToldOnceWithoutAToken) {
    auto options = app_options("http://127.0.0.1:1", std::nullopt, true);
    options.mock_delay = 10ms;
    test::FakeApp app(options);
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = MockState::servers();
        prefs.cached_sites = MockState::sites();
    });
    // Never started: nothing is followed, nothing is told.
    ASSERT_TRUE(poll_once(app, 101, 1001).has_value());
    EXPECT_EQ(call(app, "deploy_start", {{"serverId", 101}, {"siteId", 1001}}), "");

    MockState reference;
    reference.start_deploy(101, 1001);
    models::DeployPollResult finished;
    for (int i = 0; i < 6; ++i) finished = reference.poll_deploy(101, 1001);

    commands::PollResult last;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    do {
        std::this_thread::sleep_for(20ms);
        last = poll_once(app, 101, 1001);
        ASSERT_TRUE(last.has_value()) << last.error();
    } while (last->status != DeployStatus::Finished && std::chrono::steady_clock::now() < limit);
    EXPECT_EQ(*last, finished);
    ASSERT_TRUE(app.wait_for_notifications(1, 10s));
    std::this_thread::sleep_for(300ms);
    (void)poll_once(app, 101, 1001);
    const auto shown = app.notifications();
    ASSERT_EQ(shown.size(), 1u) << "once, however often the ended deployment is polled";
    EXPECT_EQ(shown[0].title, "Deployed api.example.com");
    EXPECT_EQ(shown[0].body, "Production US");
}

TEST(DeployPollNoToken, FailsAndSendsNothing) {
    test::FakeServer server;
    test::FakeApp app(app_options(server.base_url(), std::nullopt));
    auto result = poll_once(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No API token configured");
    EXPECT_EQ(server.request_count(), 0u);
}

// Forge's current API with two organizations whose servers share the id 1: "acme" with site 2
// (a.test) and "zeta" with site 3 (z.test), cached as a refresh leaves them. Deployments walk by
// themselves, with capitalised status words.
class DeployFollowing : public testing::Test {
  protected:
    DeployFollowing() {
        forge.organizations = {
            {"acme", "Acme", {{.id = 1, .name = "web", .sites = {{2, "a.test"}}}}},
            {"zeta", "Zeta", {{.id = 1, .name = "zeta-web", .sites = {{3, "z.test"}}}}}};
        forge.walk = test::ForgeWalk{.stages = {{"Queued", 300ms}, {"Deploying", 900ms}},
                                     .end = "Finished",
                                     .output = {"Building\n", "Done.\n"}};
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {
                {.id = 1, .name = "web", .is_ready = true, .organization_slug = "acme"},
                {.id = 1, .name = "zeta-web", .is_ready = true, .organization_slug = "zeta"}};
            prefs.cached_sites = {
                {.id = 2, .server_id = 1, .name = "a.test", .organization_slug = "acme"},
                {.id = 3, .server_id = 1, .name = "z.test", .organization_slug = "zeta"}};
        });
    }

    // Polls as a page does until `wanted` holds (the limit only keeps a broken test from hanging).
    commands::PollResult poll_until(const std::function<bool(const commands::PollResult&)>& wanted,
                                    std::uint64_t site_id = 2,
                                    std::optional<std::string> organization = std::nullopt) {
        auto result = poll_once(app, 1, site_id, organization);
        for (int i = 0; i < 600 && !wanted(result); ++i) {
            std::this_thread::sleep_for(100ms);
            result = poll_once(app, 1, site_id, organization);
        }
        return result;
    }

    std::size_t requests_to(const std::string& path) const {
        const auto requests = forge.requests();
        return static_cast<std::size_t>(
            std::ranges::count_if(requests, [&](const auto& r) { return r.path == path; }));
    }

    test::FakeForge forge;
    test::FakeApp app{app_options(forge.base_url(), forge.token)};
};

bool ended(const commands::PollResult& result) {
    return !result || result->status == DeployStatus::Finished ||
           result->status == DeployStatus::Failed;
}

TEST_F(DeployFollowing, ASiteNeverFollowedAnswersUnknownWithoutARequest) {
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, models::DeployPollResult{});
    EXPECT_EQ(forge.request_count(), 0u);
}

TEST_F(DeployFollowing, ADeploymentWithoutAnyWindowIsFollowedToItsEndAndTold) {
    ASSERT_EQ(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}}), "");
    // No page polls: the monitor follows it on its own.
    ASSERT_TRUE(app.wait_for_notifications(1, 60s));
    const auto shown = app.notifications();
    EXPECT_EQ(shown[0].title, "Deployed a.test");
    EXPECT_EQ(shown[0].body, "web");
    EXPECT_EQ(shown[0].unless_window_active, "deploy-log");
    // A page opened afterwards reads the log and the result, and that costs no request.
    const auto sent = forge.request_count();
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, DeployStatus::Finished);
    EXPECT_EQ(result->log, "Building\nDone.\n");
    EXPECT_EQ(forge.request_count(), sent);
    // The click opens the Deploy Log on that deployment, not on a confirmation.
    ASSERT_TRUE(shown[0].on_click);
    shown[0].on_click();
    EXPECT_EQ(app.window_calls(), std::vector<std::string>{"create:deploy-log"});
    auto pending = app.state().take_pending_deploy();
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ((*pending)["follow"], true);
    EXPECT_EQ((*pending)["organization"], "acme");
    EXPECT_EQ((*pending)["siteId"], 2);
    EXPECT_EQ((*pending)["siteName"], "a.test");
    // It names the deployment told of: the page shows that one even once a newer one runs.
    ASSERT_TRUE(result->deployment.has_value());
    EXPECT_EQ((*pending)["deploymentId"], result->deployment->id);
    // The pages heard of the end first, then the click handed the request over.
    ASSERT_EQ(app.events().size(), 2u);
    EXPECT_EQ(app.events()[0].first, "deployment-ended");
    EXPECT_EQ(app.events()[1].first, "deploy-request");
    EXPECT_EQ(app.events()[1].second, *pending);
}

TEST_F(DeployFollowing, TheDeployLogInFrontHoldsBackOnlyTheEndOfTheSiteItShows) {
    struct Case {
        std::string name;
        std::uint64_t shown_site;  // what the Deploy Log in front shows when a.test fails
        std::string shown_organization;
        bool told;
    };
    forge.walk->end = "Failed";
    app.set_active_window("deploy-log");
    const follow::SiteKey deployed{"acme", 1, 2, "a1"};
    for (const Case& c :
         {Case{"the same site", 2, "acme", false}, Case{"another site", 3, "zeta", true}}) {
        const auto notices = app.notifications().size();
        ASSERT_EQ(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}}), "") << c.name;
        // The page shows (and asks about) the site the user chose since.
        (void)poll_once(app, 1, c.shown_site, c.shown_organization);
        std::vector<follow::SiteActivity> activity;
        for (int i = 0; i < 600; ++i) {
            activity = app.monitors().activity();
            if (activity.empty() || !activity[0].deploying) break;
            std::this_thread::sleep_for(100ms);
        }
        if (c.told) {
            ASSERT_EQ(app.notifications().size(), notices + 1) << c.name;
            EXPECT_EQ(app.notifications().back().title, "Deployment of a.test failed");
            // The failure waits to be seen.
            EXPECT_EQ(activity, (std::vector<follow::SiteActivity>{{deployed, false, true}}));
        } else {
            EXPECT_EQ(app.notifications().size(), notices) << c.name;
            EXPECT_TRUE(activity.empty()) << c.name << ": the user saw it in the window";
        }
    }
}

TEST_F(DeployFollowing, TwoOrganizationsWithAnEqualServerIdDeployToTheRightOne) {
    ASSERT_EQ(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 3}, {"organization", "zeta"}}),
              "");
    ASSERT_TRUE(app.wait_for_notifications(1, 60s));
    EXPECT_EQ(app.notifications()[0].title, "Deployed z.test");
    EXPECT_EQ(app.notifications()[0].body, "zeta-web");
    EXPECT_EQ(requests_to("/api/orgs/zeta/servers/1/sites/3/deployments"), 1u) << "the POST";
    for (const auto& request : forge.requests())
        EXPECT_FALSE(request.path.starts_with("/api/orgs/acme/")) << request.path;
    auto result = poll_once(app, 1, 3, "zeta");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, DeployStatus::Finished);
    // The other organization's site of the same ids was never followed.
    EXPECT_EQ(*poll_once(app, 1, 3, "acme"), models::DeployPollResult{});
}

TEST_F(DeployFollowing, AnIdLessAnswerNeverAdoptsAPushDeploymentAlreadyRunning) {
    forge.deploy_answer_names_id = false;
    forge.set_deployments(2, {{.id = 50, .status = "deploying", .output = "push\n"}});
    ASSERT_EQ(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}}), "");
    ASSERT_TRUE(app.wait_for_notifications(1, 60s));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, DeployStatus::Finished);
    ASSERT_TRUE(result->deployment.has_value());
    EXPECT_NE(result->deployment->id, 50u);
    EXPECT_EQ(result->log, "Building\nDone.\n");
    EXPECT_EQ(requests_to("/api/orgs/acme/servers/1/sites/2/deployments/50"), 0u);
}

TEST_F(DeployFollowing, AMissingPermissionStopsFollowingWithItsText) {
    forge.scopes.erase("server:view");
    ASSERT_EQ(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 2}}), "");
    auto result = poll_until(ended);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              "Permission denied: the API token needs the scope server:view (Forge: Invalid "
              "scope(s) provided.)");
    const auto sent = forge.request_count();
    EXPECT_EQ(poll_once(app).error(), result.error());
    EXPECT_EQ(forge.request_count(), sent);
    EXPECT_TRUE(app.notifications().empty());
}

}  // namespace
}  // namespace quaylight
