/*
 * Pins down the scripted behaviour of MockState: fixed tables of servers and sites, and a
 * make-believe deployment that moves on by one stage with each poll of its server and site pair.
 * The deploy tests first call start_deploy and then poll, often through expect_script, which
 * compares one answer per expected stage. Polling uses up the script, so the number and order of
 * polls decide what the next answer holds. The last test covers the canned past of a site and the
 * logs kept by deployment id.
 */
#include "forge/mock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <thread>
#include <vector>

namespace quaylight {
namespace {

using models::DeployStatus;

// GoogleTest builds a new fixture object for each test, so every test starts with no deployments.
// That is why 9999 can be expected as the first id again and again.
class MockDeploy : public ::testing::Test {
  protected:
    MockState mock;
};

TEST(MockTables, ServersAndSites) {
    const auto servers = MockState::servers();
    // A fatal check, because the lines below index both entries.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0], (models::Server{101, "Production US", "10.0.0.1", true}));
    EXPECT_EQ(servers[1], (models::Server{202, "Staging EU", "10.0.0.2", true}));

    const auto sites = MockState::sites();
    ASSERT_EQ(sites.size(), 3u);
    const std::vector<std::uint64_t> ids{sites[0].id, sites[1].id, sites[2].id};
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{1001, 1002, 2001}));
    // The first two sites belong to server 101 and the third to 202, in the order of the ids
    // above.
    const std::vector<std::uint64_t> servers_of{sites[0].server_id, sites[1].server_id,
                                                sites[2].server_id};
    EXPECT_EQ(servers_of, (std::vector<std::uint64_t>{101, 101, 202}));
    const std::vector<std::string> labels{"api.", "app.", "staging."};
    for (std::size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE(sites[i].name);
        EXPECT_TRUE(sites[i].name.starts_with(labels[i]));
        // Documentation-only names (RFC 2606), so the mock never points at a real host.
        const auto& n = sites[i].name;
        EXPECT_TRUE(n.ends_with(".example.com") || n.ends_with(".example.org") ||
                    n.ends_with(".example.net") || n.ends_with(".example") || n.ends_with(".test"));
        // The tables are static and carry no deployment state, whatever a MockState instance has
        // been told to start.
        EXPECT_FALSE(sites[i].deployment_status.has_value());
    }
    EXPECT_EQ(sites[0].repository, "org/api");
    EXPECT_EQ(sites[1].repository, "org/app");
    EXPECT_EQ(sites[2].repository, "org/app");
    EXPECT_EQ(sites[0].repository_branch, "main");
    EXPECT_EQ(sites[1].repository_branch, "main");
    EXPECT_EQ(sites[2].repository_branch, "develop");
}

TEST_F(MockDeploy, UnknownPairHasNoDeployment) {
    // Polling a pair that was never started must not create or advance anything, so the third
    // answer has to equal the first.
    for (int i = 0; i < 3; ++i) {
        const auto result = mock.poll_deploy(101, 1001);
        EXPECT_EQ(result.log, "No active deployment found.");
        EXPECT_EQ(result.status, DeployStatus::Unknown);
        EXPECT_FALSE(result.deployment.has_value());
    }
    mock.start_deploy(101, 1001);
    // The lookup uses both ids in order: the same server with another site finds nothing, and
    // neither do the two ids swapped.
    EXPECT_FALSE(mock.poll_deploy(101, 1002).deployment.has_value());
    EXPECT_FALSE(mock.poll_deploy(1001, 101).deployment.has_value());
}

// One expected poll answer. The log is cumulative, so bytes is its whole length after that poll,
// not what the poll added.
struct Stage {
    std::size_t bytes;
    DeployStatus status;
};

// Polls once per entry of stages, so the pair must stand at the start of its script when this is
// called, and it is left that many polls further on. The default id is the one a fresh MockState
// gives its first deployment; later ones need their own id passed in.
void expect_script(MockState& mock, std::uint64_t server, std::uint64_t site,
                   const std::vector<Stage>& stages, std::uint64_t id = 9999) {
    for (std::size_t i = 0; i < stages.size(); ++i) {
        SCOPED_TRACE("poll " + std::to_string(i + 1));
        const auto result = mock.poll_deploy(server, site);
        EXPECT_EQ(result.log.size(), stages[i].bytes);
        EXPECT_EQ(result.status, stages[i].status);
        // Guards the dereference below. A fatal failure leaves this helper only, and the calling
        // test carries on.
        ASSERT_TRUE(result.deployment.has_value());
        const auto& d = *result.deployment;
        // The status is reported twice, as an enum in the answer and as a word in the record, and
        // the two must agree.
        EXPECT_EQ(d.status, models::to_string(stages[i].status));
        EXPECT_EQ(d.id, id);
        EXPECT_EQ(d.server_id, server);
        EXPECT_EQ(d.site_id, site);
        EXPECT_EQ(d.started_at, "2025-01-01 12:00:00");
        EXPECT_EQ(d.commit_hash, "abc1234");
        EXPECT_EQ(d.commit_author, "Developer");
        EXPECT_EQ(d.commit_message, "Fix bug");
        EXPECT_EQ(d.displayable_type, "Deployment API");
        // A running deployment has no end time. It appears together with the first status other
        // than Deploying.
        if (stages[i].status == DeployStatus::Deploying) {
            EXPECT_FALSE(d.ended_at.has_value());
        } else {
            EXPECT_EQ(d.ended_at, "2025-01-01 12:00:30");
        }
        EXPECT_EQ(result.log.back(), '\n');
    }
}

// The first entry is "Pulling latest changes..." with its newline, 26 bytes. The next poll adds
// lines of 20 and 28 bytes, which makes 74. The ending repeats because polls after the last stage
// keep giving the same answer.
const std::vector<Stage> success_script{
    {26, DeployStatus::Deploying},  {74, DeployStatus::Deploying}, {189, DeployStatus::Deploying},
    {227, DeployStatus::Deploying}, {260, DeployStatus::Finished}, {260, DeployStatus::Finished},
    {260, DeployStatus::Finished}};
// The same four running stages as the success, then an error text of 44 bytes: 227 + 44 = 271.
const std::vector<Stage> failure_script{
    {26, DeployStatus::Deploying},  {74, DeployStatus::Deploying}, {189, DeployStatus::Deploying},
    {227, DeployStatus::Deploying}, {271, DeployStatus::Failed},   {271, DeployStatus::Failed}};

TEST_F(MockDeploy, SuccessScript) {
    mock.start_deploy(101, 1001);
    expect_script(mock, 101, 1001, success_script);
}

TEST_F(MockDeploy, LogTexts) {
    mock.start_deploy(101, 1001);
    EXPECT_EQ(mock.poll_deploy(101, 1001).log, "Pulling latest changes...\n");
    EXPECT_EQ(mock.poll_deploy(101, 1001).log,
              "Pulling latest changes...\nAlready up to date.\nRunning composer install...\n");
    // The answer is dropped; the call is needed to bring the script to its fourth stage for the
    // next line.
    mock.poll_deploy(101, 1001);
    const auto running = mock.poll_deploy(101, 1001).log;
    EXPECT_TRUE(running.ends_with("Nothing to migrate.\nRestarting FPM...\n"));
    const auto done = mock.poll_deploy(101, 1001).log;
    // The ending only adds to the running log. Its 33 bytes take 227 to 260.
    EXPECT_EQ(done, running + "FPM restarted.\n\nDeploy complete.\n");

    mock.start_deploy(202, 2001);
    // Four polls use up the running stages, so the fifth gives the ending. The running text is the
    // same for both sites, which lets the log of the first serve here too.
    for (int i = 0; i < 4; ++i) {
        mock.poll_deploy(202, 2001);
    }
    EXPECT_EQ(mock.poll_deploy(202, 2001).log,
              running + "\nERROR: FPM restart failed with exit code 1\n");
}

TEST_F(MockDeploy, FailureDependsOnSiteOnly) {
    mock.start_deploy(202, 2001);
    expect_script(mock, 202, 2001, failure_script);
    // Site 2001 is listed under server 202, yet it fails under 101 as well. This is the second
    // start, so its id is no longer the default 9999.
    const auto second = mock.start_deploy(101, 2001);
    expect_script(mock, 101, 2001, failure_script, second.id);
}

// Each start is a deployment of its own: a new id, so that a follower of the earlier one never
// takes the next for its own.
TEST_F(MockDeploy, RestartAfterFinishing) {
    const auto first = mock.start_deploy(101, 1001);
    EXPECT_EQ(first.id, 9999u);
    EXPECT_EQ(first.status, "deploying");
    expect_script(mock, 101, 1001, success_script);
    EXPECT_EQ(mock.newest(101, 1001)->status, "finished");
    const auto second = mock.start_deploy(101, 1001);
    EXPECT_NE(second.id, first.id);
    EXPECT_EQ(mock.newest(101, 1001)->id, second.id);
    // If newest advanced the script, the run below would not begin with the 26 byte stage.
    EXPECT_EQ(mock.newest(101, 1001)->status, "deploying") << "reading it moves nothing on";
    expect_script(mock, 101, 1001, success_script, second.id);
    EXPECT_EQ(mock.newest(202, 2001), std::nullopt);
}

TEST_F(MockDeploy, PairsAreIndependent) {
    mock.start_deploy(101, 1001);
    mock.start_deploy(101, 1002);
    for (int i = 0; i < 3; ++i) {
        mock.poll_deploy(101, 1001);
    }
    // Three polls of the first pair leave the second at its first stage, and the first pair then
    // goes on to its fourth.
    const auto other = mock.poll_deploy(101, 1002);
    EXPECT_EQ(other.log.size(), 26u);
    EXPECT_EQ(mock.poll_deploy(101, 1001).log.size(), 227u);
}

TEST_F(MockDeploy, UnlistedIdsAccepted) {
    // Zero and the largest 64-bit value are in neither table; starting and polling do not need
    // them to be.
    mock.start_deploy(0, 18446744073709551615u);
    const auto result = mock.poll_deploy(0, 18446744073709551615u);
    EXPECT_EQ(result.status, DeployStatus::Deploying);
    ASSERT_TRUE(result.deployment.has_value());
    EXPECT_EQ(result.deployment->site_id, 18446744073709551615u);
}

TEST_F(MockDeploy, ConcurrentPollsEachAdvanceOneStage) {
    // Several threads released together poll the same pair once each; no two answers may share
    // a stage, so the four running stages appear exactly once and the rest are the ending.
    constexpr int threads = 8;
    // Eight polls give the four running sizes once and the ending four times. Two threads sharing
    // a stage would show up as, say, two 26s.
    const std::vector<std::size_t> expected{26, 74, 189, 227, 260, 260, 260, 260};
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        mock.start_deploy(101, 1001);
        // Sized before the threads start, so each one writes its own element without a lock and
        // nothing is reallocated.
        std::vector<std::size_t> sizes(threads);
        // The count must equal the number of threads: each arrives and then waits, and with fewer
        // arrivals nobody would get past it.
        std::latch go(threads);
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i) {
            // i is captured by value because the loop goes on changing it. The references stay
            // valid, since the threads are joined within the same round.
            pool.emplace_back([this, &sizes, &go, i] {
                go.arrive_and_wait();
                sizes[i] = mock.poll_deploy(101, 1001).log.size();
            });
        }
        for (auto& t : pool) {
            t.join();
        }
        // The threads may take their stages in any order, so only the sorted sizes can be
        // compared.
        std::sort(sizes.begin(), sizes.end());
        ASSERT_EQ(sizes, expected);
    }
}

}  // namespace
}  // namespace quaylight

namespace quaylight {
namespace {

TEST_F(MockDeploy, EverySiteHasAPastWithAFailureAndTheStartedOneComesFirst) {
    const auto now = std::chrono::system_clock::now();
    const auto past = MockState::past_deployments(202, 2001, now);
    ASSERT_EQ(past.size(), 3u);
    std::vector<std::string> words;
    for (const auto& deployment : past) {
        words.push_back(deployment.status);
        EXPECT_EQ(deployment.site_id, 2001u);
        // Both times must be present before they are dereferenced below.
        ASSERT_TRUE(deployment.started_at && deployment.ended_at);
        // Newest first, each ended after it started.
        EXPECT_LT(*deployment.started_at, *deployment.ended_at);
        EXPECT_TRUE(mock.log_of(202, 2001, deployment.id).has_value());
    }
    EXPECT_EQ(words, (std::vector<std::string>{"finished", "failed", "finished"}));
    EXPECT_GT(*past[0].started_at, *past[1].started_at);
    EXPECT_NE(mock.log_of(202, 2001, past[1].id)->find("ERROR:"), std::string::npos);
    // An unknown id gives no log at all, unlike a started deployment that was not polled yet,
    // whose log is empty.
    EXPECT_FALSE(mock.log_of(202, 2001, 12345).has_value());

    // With nothing started, the history is the past alone; a start puts one more in front of it.
    EXPECT_EQ(mock.history(202, 2001).size(), 3u);
    const auto started = mock.start_deploy(202, 2001);
    const auto history = mock.history(202, 2001);
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[0].id, started.id);
    // The started one's log is what its polls have shown so far.
    EXPECT_EQ(mock.log_of(202, 2001, started.id), "");
    const auto polled = mock.poll_deploy(202, 2001);
    EXPECT_EQ(mock.log_of(202, 2001, started.id), polled.log);
}

}  // namespace
}  // namespace quaylight
