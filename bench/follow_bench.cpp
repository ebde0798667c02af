// One request budget for everything that talks to Forge. The last line comes from 75 s of real
// time against a fake of Forge's current API that allows 60 requests a minute per token (429 with
// Retry-After beyond): two deployments are started and followed to the end of the run, one shown
// in a Deploy Log window that polls every 2 s, the other's window closed; five seconds in, the
// Settings page refreshes an account of 2 organizations, 40 servers and 600 sites; and the same
// token has already spent 10 requests elsewhere in Forge's current minute. It reports the most
// requests the program sent in any 60 s and every 429 answer. The micro-benchmark measures a poll
// answered from the monitor's state.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server_forge.hpp"
#include "follow/deploy_monitor.hpp"
#include "rate_limit.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto run_time = 75s;
constexpr auto page_period = 2s;
constexpr std::size_t spent_elsewhere = 10;

// The benchmarks' large account (fake_server_forge.hpp). Site 100 on acme's server 1 and site
// 2100 on zeta's server 21 are deployed: their deployments wait queued for 3 s, then deploy for
// longer than the run, printing a line every few seconds.
void large_account(quaylight::test::FakeForge& forge) {
    forge.organizations = quaylight::test::large_account();
    quaylight::test::ForgeWalk walk{.stages = {{"queued", 3s}, {"deploying", 180s}}};
    for (int line = 0; line < 60; ++line)
        walk.output.push_back("step " + std::to_string(line) + "\n");
    forge.walk = walk;
    forge.limit_rate(60);
}

std::string call(quaylight::AppHandle& app, const std::string& command,
                 const nlohmann::json& args) {
    std::promise<std::string> answer;
    quaylight::commands::dispatch(app, command, args, [&answer](quaylight::commands::Reply reply) {
        answer.set_value(reply.ok ? std::string() : reply.error);
    });
    return answer.get_future().get();
}

// A source that answers at once from memory.
class InstantSource : public quaylight::follow::DeploymentSource {
  public:
    void deployment(std::optional<std::uint64_t>, quaylight::Priority,
                    std::function<void(quaylight::follow::DeploymentFetched)> done) override {
        quaylight::models::Deployment d;
        d.id = 7;
        d.status = "deploying";
        done(quaylight::follow::DeploymentFetched{d});
    }
    void output(std::uint64_t, quaylight::Priority,
                std::function<void(quaylight::follow::OutputFetched)> done) override {
        done(quaylight::follow::OutputFetched{std::string(4000, 'x')});
    }
};

void BM_PollAnsweredFromTheMonitor(benchmark::State& state) {
    quaylight::Runtime runtime;
    quaylight::follow::DeployMonitor monitor(
        runtime.executor(), [](const auto&) { return std::make_shared<InstantSource>(); });
    const quaylight::follow::SiteKey site{"acme", 1, 11};
    monitor.follow(site, quaylight::follow::FollowTarget{.deployment_id = 7});
    for (auto _ : state) benchmark::DoNotOptimize(monitor.answer(site));
    monitor.stop();
}
BENCHMARK(BM_PollAnsweredFromTheMonitor);

// The most requests within any 60 s of the recorded ones.
std::size_t busiest_minute(std::vector<quaylight::test::RecordedRequest> requests) {
    std::ranges::sort(requests, {}, &quaylight::test::RecordedRequest::received);
    std::size_t busiest = 0;
    std::size_t first = 0;
    for (std::size_t last = 0; last < requests.size(); ++last) {
        while (requests[last].received - requests[first].received >= 60s) ++first;
        busiest = std::max(busiest, last - first + 1);
    }
    return busiest;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    quaylight::test::FakeForge forge;
    large_account(forge);
    quaylight::test::FakeAppOptions options;
    options.api_url = forge.base_url();
    options.token = forge.token;
    quaylight::test::FakeApp app(options);
    // The servers as an earlier refresh cached them.
    app.state().update_prefs([&forge](quaylight::AppPreferences& prefs) {
        for (const auto& org : forge.organizations) {
            for (const auto& server : org.servers) {
                prefs.cached_servers.push_back({.id = server.id,
                                                .name = server.name,
                                                .is_ready = true,
                                                .organization_slug = org.slug,
                                                .organization_name = org.name});
            }
        }
    });
    // Another program of the same user has just spent 10 of Forge's 60.
    forge.rate_limit()->spend("Bearer " + forge.token, spent_elsewhere, 58s);

    const auto started = std::chrono::steady_clock::now();
    for (const auto& [org, server, site] :
         {std::tuple{"acme", 1, 100}, std::tuple{"zeta", 21, 2100}}) {
        if (auto error = call(app, "deploy_start",
                              {{"serverId", server}, {"siteId", site}, {"organization", org}});
            !error.empty()) {
            std::printf("deploy_start failed: %s\n", error.c_str());
            return 1;
        }
    }
    std::future<std::string> refresh;
    std::atomic<int> failed_polls = 0;
    for (auto tick = started + page_period; tick < started + run_time; tick += page_period) {
        std::this_thread::sleep_until(tick);
        if (!refresh.valid() && tick - started >= 5s) {
            // The Settings page's refresh: servers, then the sites of each organization.
            refresh = std::async(std::launch::async, [&app] {
                auto error = call(app, "fetch_servers", nlohmann::json::object());
                return error.empty() ? call(app, "fetch_sites", nlohmann::json::object()) : error;
            });
        }
        // Only the first deployment's window is open; the page does not wait for an answer.
        quaylight::commands::dispatch(app, "deploy_poll",
                                      {{"serverId", 1}, {"siteId", 100}, {"organization", "acme"}},
                                      [&failed_polls](quaylight::commands::Reply reply) {
                                          if (!reply.ok) ++failed_polls;
                                      });
    }
    std::this_thread::sleep_until(started + run_time);
    const std::string refresh_error = refresh.get();
    if (!refresh_error.empty()) std::printf("the refresh failed: %s\n", refresh_error.c_str());
    const auto sites = app.state().get_prefs().cached_sites.size();
    const auto followed = app.monitors().for_token(forge.token).requests_sent();
    const auto requests = forge.requests();
    const std::size_t busiest = busiest_minute(requests);
    const std::size_t answers_429 = forge.rate_limit()->limited();
    if (failed_polls) std::printf("%d polls failed\n", failed_polls.load());
    std::printf("requests in all: %zu (%zu following two deployments); %zu sites refreshed\n",
                requests.size(), followed, sites);
    std::printf("budget: %zu requests in the busiest 60 s, %zu answers 429\n", busiest,
                answers_429);
    return busiest <= 50 && answers_429 == 0 && failed_polls == 0 && refresh_error.empty() &&
                   sites == 600
               ? 0
               : 1;
}
