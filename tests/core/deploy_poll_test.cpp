#include "commands/deploy_poll.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "fake_server.hpp"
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
};

TEST_F(DeployPoll, FirstHistoryEntryDecidesAndTheRestIsDropped) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::text("Cloning...\nDone\n"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(
                     history_json({deployment_json(30, "finished"), deployment_json(29, "failed"),
                                   deployment_json(28, "deploying")})));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->log, "Cloning...\nDone\n");
    EXPECT_EQ(result->status, DeployStatus::Finished);
    ASSERT_TRUE(result->deployment.has_value());
    EXPECT_EQ(result->deployment->id, 30u);
    EXPECT_EQ(result->deployment->commit_hash, "abc123");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-1");
    }
}

TEST_F(DeployPoll, EmptyHistoryGivesUnknownWithoutDeployment) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::text("still going"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(R"({"deployments":[]})"));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "still going");
    EXPECT_EQ(result->status, DeployStatus::Unknown);
    EXPECT_EQ(result->deployment, std::nullopt);
}

TEST_F(DeployPoll, FailedLogBecomesTheLogLine) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::status_only(500, "boom"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(history_json({deployment_json(5, "deploying")})));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "Failed to fetch log: Server error: HTTP 500 Internal Server Error");
    EXPECT_EQ(result->status, DeployStatus::Deploying);
    ASSERT_TRUE(result->deployment.has_value());
    EXPECT_EQ(result->deployment->id, 5u);
}

TEST_F(DeployPoll, RejectedTokenIsAnAnswerNotAnError) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::status_only(401));
    server.route("GET", std::string("/api/v1") + history_path, test::Reply::status_only(401));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "Failed to fetch log: Invalid or expired API token");
    EXPECT_EQ(result->status, DeployStatus::Unknown);
    EXPECT_EQ(result->deployment, std::nullopt);
}

TEST_F(DeployPoll, UnreadableHistoryIsNoDeployment) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::text("log"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::text("<html>oops</html>", "text/html"));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "log");
    EXPECT_EQ(result->status, DeployStatus::Unknown);
    EXPECT_EQ(result->deployment, std::nullopt);
}

TEST_F(DeployPoll, StatusWordIsComparedExactly) {
    server.route("GET", std::string("/api/v1") + log_path, test::Reply::text(""));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(history_json({deployment_json(1, "Finished")})));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, DeployStatus::Unknown);
    ASSERT_TRUE(result->deployment.has_value());
    EXPECT_EQ(result->deployment->status, "Finished");
}

TEST(DeployStatusWord, OnlyTheThreeExactWordsAreKnown) {
    const std::pair<std::string, DeployStatus> cases[] = {
        {"deploying", DeployStatus::Deploying},
        {"finished", DeployStatus::Finished},
        {"failed", DeployStatus::Failed},
        {"Finished", DeployStatus::Unknown},
        {"FAILED", DeployStatus::Unknown},
        {"queued", DeployStatus::Unknown},
        {"cancelled", DeployStatus::Unknown},
        {"finished ", DeployStatus::Unknown},
        {"", DeployStatus::Unknown},
        {"unknown", DeployStatus::Unknown},
    };
    for (const auto& [word, status] : cases)
        EXPECT_EQ(commands::status_of(word), status) << '"' << word << '"';
}

TEST_F(DeployPoll, EscapeCodesAreRemovedFromTheLog) {
    server.route("GET", std::string("/api/v1") + log_path,
                 test::Reply::text("\x1b[32mOK\x1b[0m\r\n\x1b[1;31mred\x1b[0m line"));
    server.route("GET", std::string("/api/v1") + history_path,
                 test::Reply::json(R"({"deployments":[]})"));
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->log, "OK\r\nred line");
}

TEST(DeployPollNoToken, FailsAndSendsNothing) {
    test::FakeServer server;
    test::FakeApp app(app_options(server.base_url(), std::nullopt));
    auto result = poll_once(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "No API token configured");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DeployPoll, BothRequestsAreInFlightTogether) {
    // Each request is held until the server has seen both: a poll that waited for the log
    // before asking for the history would leave the first one waiting in vain.
    std::atomic<int> saw_both{0};
    server.set_handler([&](const test::RecordedRequest& request) {
        if (server.wait_for_requests(2, 5s)) ++saw_both;
        if (request.path.ends_with("/log")) return test::Reply::text("log");
        return test::Reply::json(history_json({deployment_json(1, "deploying")}));
    });
    auto result = poll_once(app);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(saw_both.load(), 2);
    EXPECT_EQ(result->log, "log");
    EXPECT_EQ(result->status, DeployStatus::Deploying);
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

}  // namespace
}  // namespace quaylight
