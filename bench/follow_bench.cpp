// Following one deployment within Forge's rate limit. The last line comes from a minute of real
// time: a Deploy Log page polls every 2 s against a fake of Forge's current API that allows 60
// requests per minute (429 with Retry-After beyond), while a Settings refresh of a small account
// (one organization, three servers) runs once in the middle. It reports the follower's own requests
// in that minute and every 429 answer. The micro-benchmark measures a poll answered from the
// follower's last result.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "commands/commands.hpp"
#include "commands/deploy_follower.hpp"
#include "fake_app.hpp"
#include "fake_server_forge.hpp"
#include "rate_limit.hpp"

namespace {

using namespace std::chrono_literals;
using quaylight::test::RecordedRequest;
using quaylight::test::Reply;

constexpr auto follow_time = 60s;
constexpr auto page_period = 2s;

// A small account on Forge's current API: one organization, three servers of one site each.
// Site 11 on server 1 is deployed: its deployment waits queued for 3 s, then deploys for longer
// than the minute measured, printing a line every few seconds.
void small_account(quaylight::test::FakeForge& forge) {
    quaylight::test::ForgeOrganization org{"acme", "Acme", {}};
    for (std::uint64_t server = 1; server <= 3; ++server) {
        org.servers.push_back({.id = server,
                               .name = "web-" + std::to_string(server),
                               .sites = {{.id = server * 10 + 1,
                                          .name = "site-" + std::to_string(server) + ".test"}}});
    }
    forge.organizations = {org};
    quaylight::test::ForgeWalk walk{.stages = {{"queued", 3s}, {"deploying", 120s}}};
    for (int line = 0; line < 40; ++line)
        walk.output.push_back("step " + std::to_string(line) + "\n");
    forge.walk = walk;
    forge.limit_rate(60);
}

bool is_follower_request(const RecordedRequest& request) {
    return request.method == "GET" &&
           request.path.starts_with("/api/orgs/acme/servers/1/sites/11/deployments/");
}

std::string call(quaylight::AppHandle& app, const std::string& command,
                 const nlohmann::json& args) {
    std::promise<std::string> answer;
    quaylight::commands::dispatch(app, command, args, [&answer](quaylight::commands::Reply reply) {
        answer.set_value(reply.ok ? std::string() : reply.error);
    });
    return answer.get_future().get();
}

// A Forge that always answers at once from memory.
class InstantSource : public quaylight::follow::DeploymentSource {
  public:
    void deployment(std::optional<std::uint64_t>,
                    std::function<void(quaylight::follow::DeploymentFetched)> done) override {
        quaylight::models::Deployment d;
        d.id = 7;
        d.status = "deploying";
        done({d, 59});
    }
    void output(std::uint64_t,
                std::function<void(quaylight::follow::OutputFetched)> done) override {
        done({std::string(4000, 'x'), 58});
    }
};

void BM_PollAnsweredFromTheLastResult(benchmark::State& state) {
    quaylight::follow::FollowTarget target;
    target.deployment_id = 7;
    auto follower = std::make_shared<quaylight::follow::DeployFollower>(
        target, std::make_shared<InstantSource>(), [] { return std::chrono::steady_clock::now(); });
    follower->poll([](quaylight::follow::PollAnswer) {});
    for (auto _ : state) {
        follower->poll(
            [](quaylight::follow::PollAnswer answer) { benchmark::DoNotOptimize(answer); });
    }
}
BENCHMARK(BM_PollAnsweredFromTheLastResult);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    quaylight::test::FakeForge forge;
    small_account(forge);
    quaylight::test::FakeAppOptions options;
    options.api_url = forge.base_url();
    options.token = forge.token;
    quaylight::test::FakeApp app(options);
    // The servers as an earlier refresh cached them.
    app.state().update_prefs([](quaylight::AppPreferences& prefs) {
        for (std::uint64_t id = 1; id <= 3; ++id) {
            prefs.cached_servers.push_back({.id = id,
                                            .name = "web-" + std::to_string(id),
                                            .is_ready = true,
                                            .organization_slug = "acme",
                                            .organization_name = "Acme"});
        }
    });

    if (auto error = call(app, "deploy_start", {{"serverId", 1}, {"siteId", 11}}); !error.empty()) {
        std::printf("deploy_start failed: %s\n", error.c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    std::future<std::string> refresh;
    std::atomic<int> failed_polls = 0;
    for (auto tick = started + page_period; tick < started + follow_time; tick += page_period) {
        std::this_thread::sleep_until(tick);
        if (!refresh.valid() && tick - started >= follow_time / 2) {
            // The Settings page's refresh: servers, then the sites of each.
            refresh = std::async(std::launch::async, [&app] {
                auto error = call(app, "fetch_servers", nlohmann::json::object());
                return error.empty() ? call(app, "fetch_sites", nlohmann::json::object()) : error;
            });
        }
        // The page does not wait for an answer before its next tick; neither does this loop
        // wait long.
        quaylight::commands::dispatch(app, "deploy_poll", {{"serverId", 1}, {"siteId", 11}},
                                      [&failed_polls](quaylight::commands::Reply reply) {
                                          if (!reply.ok) ++failed_polls;
                                      });
    }
    std::this_thread::sleep_until(started + follow_time);
    const std::string refresh_error = refresh.get();
    if (!refresh_error.empty()) std::printf("the refresh failed: %s\n", refresh_error.c_str());
    std::size_t follower_requests = 0;
    for (const auto& request : forge.requests()) {
        if (is_follower_request(request)) ++follower_requests;
    }
    const std::size_t answers_429 = forge.rate_limit()->limited();
    if (failed_polls) std::printf("%d polls failed\n", failed_polls.load());
    std::printf("the token's requests in all: %zu (the deploy, the follower, the refresh)\n",
                forge.request_count());
    std::printf("follow-budget: %zu requests in 60 s following one deployment, %zu answers 429\n",
                follower_requests, answers_429);
    return follower_requests <= 30 && answers_429 == 0 && failed_polls == 0 && refresh_error.empty()
               ? 0
               : 1;
}
