// Following one deployment within Forge's rate limit. The last line comes from a minute of real
// time: a Deploy Log page polls every 2 s against a fake Forge that allows 60 requests per
// minute (429 with Retry-After beyond), while a Settings refresh of a small account runs once
// in the middle. It reports the follower's own requests in that minute and every 429 answer.
// The micro-benchmark measures a poll answered from the follower's last result.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "commands/commands.hpp"
#include "commands/deploy_follower.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "rate_limit.hpp"

namespace {

using namespace std::chrono_literals;
using quaylight::test::RecordedRequest;
using quaylight::test::Reply;

constexpr auto follow_time = 60s;
constexpr auto page_period = 2s;

// A small account: three servers of one site each; site 11 on server 1 is being deployed.
Reply small_account(const RecordedRequest& request) {
    const std::string& path = request.path;
    if (path == "/api/v1/servers") {
        return Reply::json(
            R"({"servers":[{"id":1,"name":"web-1","ip_address":null,"is_ready":true},)"
            R"({"id":2,"name":"web-2","ip_address":null,"is_ready":true},)"
            R"({"id":3,"name":"web-3","ip_address":null,"is_ready":true}]})");
    }
    for (int server = 1; server <= 3; ++server) {
        if (path == "/api/v1/servers/" + std::to_string(server) + "/sites") {
            const std::string id = std::to_string(server * 10 + 1);
            return Reply::json(R"({"sites":[{"id":)" + id + R"(,"server_id":)" +
                               std::to_string(server) + R"(,"name":"site-)" + id + R"(.test"}]})");
        }
    }
    if (path == "/api/v1/servers/1/sites/11/deployment/deploy") return Reply::json("{}");
    if (path == "/api/v1/servers/1/sites/11/deployment-history") {
        return Reply::json(
            R"({"deployments":[{"id":9,"server_id":1,"site_id":11,"status":"deploying"}]})");
    }
    if (path == "/api/v1/servers/1/sites/11/deployment/log") return Reply::text("Building...\n");
    return Reply::status_only(404);
}

bool is_follower_request(const RecordedRequest& request) {
    return request.method == "GET" && request.path.starts_with("/api/v1/servers/1/sites/11/");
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

    quaylight::test::FakeServer server;
    quaylight::test::RateLimit limit(60);
    server.set_handler(limit.wrap(small_account));
    quaylight::test::FakeAppOptions options;
    options.api_url = server.base_url() + "/api/v1";
    options.token = "bench-token";
    quaylight::test::FakeApp app(options);

    if (auto error = call(app, "deploy_start", {{"serverId", 1}, {"siteId", 11}}); !error.empty()) {
        std::printf("deploy_start failed: %s\n", error.c_str());
        return 1;
    }
    const auto started = std::chrono::steady_clock::now();
    std::future<void> refresh;
    int failed_polls = 0;
    for (auto tick = started + page_period; tick < started + follow_time; tick += page_period) {
        std::this_thread::sleep_until(tick);
        if (!refresh.valid() && tick - started >= follow_time / 2) {
            // The Settings page's refresh: servers, then the sites of each.
            refresh = std::async(std::launch::async, [&app] {
                call(app, "fetch_servers", nlohmann::json::object());
                call(app, "fetch_sites", nlohmann::json::object());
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
    refresh.wait();
    std::size_t follower_requests = 0;
    for (const auto& request : server.requests()) {
        if (is_follower_request(request)) ++follower_requests;
    }
    const std::size_t answers_429 = limit.limited();
    if (failed_polls) std::printf("%d polls failed\n", failed_polls);
    std::printf("follow-budget: %zu requests in 60 s following one deployment, %zu answers 429\n",
                follower_requests, answers_429);
    return follower_requests <= 30 && answers_429 == 0 && failed_polls == 0 ? 0 : 1;
}
