// The watch of deployments started elsewhere, on a large account: 2 organizations, 40 servers
// and 600 sites, of which the menu shows 60 on 10 servers, against a fake of Forge's current API
// that serves 30 items a page and allows 60 requests a minute per token (429 beyond). The watch
// is switched on and nothing deploys for ten minutes of real time after its first look; then one
// deployment is started elsewhere, half an idle pace later, and the time until the program
// follows it is taken. The last line reports the requests per minute of the ten idle minutes and
// that time. Before it: what each read Forge offers costs for these 60 sites, measured against
// the same fake, and the reads the watch chose. The micro-benchmark measures one planning of the
// reads.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "commands/watch_setup.hpp"
#include "fake_app.hpp"
#include "fake_server_forge.hpp"
#include "follow/deploy_watch.hpp"
#include "follow/forge_source.hpp"
#include "rate_limit.hpp"

namespace {

using namespace std::chrono_literals;
using quaylight::follow::ReadKind;
using quaylight::follow::ReadUnit;

constexpr auto idle_time = 600s;
constexpr std::size_t shown_per_server = 6;
// The shown sites: the first six of servers 1 to 5 (acme) and 21 to 25 (zeta).
bool shown_server(std::uint64_t server) {
    return (server >= 1 && server <= 5) || (server >= 21 && server <= 25);
}

// The benchmarks' large account (fake_server_forge.hpp), every site deployed once before.
void large_account(quaylight::test::FakeForge& forge) {
    forge.organizations = quaylight::test::large_account();
    for (const auto& org : forge.organizations) {
        for (const auto& server : org.servers) {
            for (const auto& site : server.sites)
                forge.set_deployments(site.id, {{.id = site.id, .status = "finished"}});
        }
    }
}

// The cached lists and the selection, as a refresh and the Settings page would leave them.
void cache_account(quaylight::AppHandle& app, const quaylight::test::FakeForge& forge) {
    app.state().update_prefs([&forge](quaylight::AppPreferences& prefs) {
        for (const auto& org : forge.organizations) {
            for (const auto& server : org.servers) {
                prefs.cached_servers.push_back({.id = server.id,
                                                .name = server.name,
                                                .is_ready = true,
                                                .organization_slug = org.slug,
                                                .organization_name = org.name});
                for (std::size_t n = 0; n < server.sites.size(); ++n) {
                    const auto& site = server.sites[n];
                    prefs.cached_sites.push_back({.id = site.id,
                                                  .server_id = server.id,
                                                  .name = site.name,
                                                  .organization_slug = org.slug});
                    if (shown_server(server.id) && n < shown_per_server)
                        prefs.selected_site_ids.push_back(site.id);
                }
            }
        }
        prefs.watch_deployments = true;
    });
}

quaylight::follow::WatchScope scope_of(quaylight::AppHandle& app) {
    auto [servers, shown] = app.state().visible_sites();
    return quaylight::commands::watch_scope(servers, shown, app.state().get_prefs().cached_sites);
}

// Every read Forge offers, each made once for every server or site of the 60 shown (or each
// organization), against a fake of its own: the requests it took in all.
void report_read_costs(const quaylight::follow::WatchScope& scope) {
    quaylight::test::FakeForge forge;
    large_account(forge);
    auto source = quaylight::follow::forge_watch_source(forge.base_url(), forge.token,
                                                        quaylight::http::Engine::shared());
    auto cost_of = [&](const std::vector<ReadUnit>& units) {
        std::size_t requests = 0;
        for (const auto& unit : units) {
            std::promise<std::size_t> answer;
            source->read(
                unit, [&answer](quaylight::follow::Fetched<quaylight::follow::ReadResult> result) {
                    answer.set_value(result ? result->requests : 0);
                });
            requests += answer.get_future().get();
        }
        return requests;
    };
    std::vector<ReadUnit> per_server[2];
    std::vector<ReadUnit> per_org;
    std::vector<ReadUnit> per_site;
    for (const auto& site : scope.sites) {
        per_site.push_back(
            {ReadKind::SiteHistory, site.organization, site.server_id, site.site_id});
        const ReadUnit server{ReadKind::ServerSites, site.organization, site.server_id};
        if (std::ranges::find(per_server[0], server) == per_server[0].end()) {
            per_server[0].push_back(server);
            per_server[1].push_back(
                {ReadKind::ServerDeployments, site.organization, site.server_id});
        }
        const ReadUnit org{ReadKind::OrganizationSites, site.organization};
        if (std::ranges::find(per_org, org) == per_org.end()) per_org.push_back(org);
    }
    for (const auto& units : {per_server[0], per_server[1], per_org, per_site}) {
        std::printf("read %s: %zu reads, %zu requests a sweep\n",
                    std::string(quaylight::follow::to_string(units.front().kind)).c_str(),
                    units.size(), cost_of(units));
    }
}

void BM_PlanReadsForTheLargeAccount(benchmark::State& state) {
    quaylight::test::FakeForge forge;
    large_account(forge);
    quaylight::test::FakeApp app;
    cache_account(app, forge);
    const auto scope = scope_of(app);
    const quaylight::follow::CostBook costs;
    for (auto _ : state)
        benchmark::DoNotOptimize(quaylight::follow::plan_reads(scope, costs, false));
}
BENCHMARK(BM_PlanReadsForTheLargeAccount);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    quaylight::test::FakeForge forge;
    large_account(forge);
    forge.limit_rate(60);
    // The deployment started elsewhere waits queued for 3 s, then deploys for 20 s.
    forge.walk = quaylight::test::ForgeWalk{.stages = {{"queued", 3s}, {"deploying", 20s}}};
    quaylight::test::FakeAppOptions options;
    options.api_url = forge.base_url();
    options.token = forge.token;
    quaylight::test::FakeApp app(options);
    cache_account(app, forge);
    const auto scope = scope_of(app);
    report_read_costs(scope);

    quaylight::commands::update_watch(app);
    // Idle from the end of the watch's first look, which learns what is there.
    const auto first_look_until = std::chrono::steady_clock::now() + 60s;
    std::size_t sweeps = 0;
    while (sweeps == 0 && std::chrono::steady_clock::now() < first_look_until) {
        std::this_thread::sleep_for(50ms);
        app.monitors().with_watch([&sweeps](const auto& watch) { sweeps = watch.sweeps(); });
    }
    if (sweeps == 0) {
        std::printf("the watch made no first look\n");
        return 1;
    }
    const std::size_t before_idle = forge.request_count();
    const auto idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(idle_from + idle_time);
    const std::size_t idle_requests = forge.request_count() - before_idle;
    std::chrono::milliseconds idle_pace{0};
    app.monitors().with_watch([&](const auto& watch) {
        idle_pace = watch.pace();
        for (const auto& read : watch.plan()) {
            std::printf(
                "chosen: %s %s%s: %zu request%s%s\n",
                std::string(quaylight::follow::to_string(read.unit.kind)).c_str(),
                read.unit.organization.value_or("").c_str(),
                read.unit.server_id ? ("/" + std::to_string(read.unit.server_id)).c_str() : "",
                read.cost, read.cost == 1 ? "" : "s", read.measured ? " (measured)" : "");
        }
    });

    // Half an idle pace on, a teammate deploys site 300 (server 3 of acme) from the dashboard.
    std::this_thread::sleep_for(idle_pace / 2);
    const quaylight::follow::SiteKey site{"acme", 3, 300};
    forge.start_deployment(300);
    const auto started = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - started < 180s) {
        for (const auto& activity : app.monitors().activity())
            seen = seen || (activity.site == site && activity.deploying);
        if (!seen) std::this_thread::sleep_for(50ms);
    }
    const double seen_after =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double per_minute = static_cast<double>(idle_requests) /
                              std::chrono::duration<double, std::ratio<60>>(idle_time).count();
    const std::size_t answers_429 = forge.rate_limit()->limited();
    std::printf(
        "idle pace %.0f s (a start just after a sweep is seen after at most that); %zu "
        "answers 429\n",
        std::chrono::duration<double>(idle_pace).count(), answers_429);
    std::printf(
        "watch-idle: %.3g requests per minute watching 2 organizations, 40 servers, 600 sites, "
        "%zu shown on 10 servers; a start seen after %.1f s\n",
        per_minute, scope.sites.size(), seen ? seen_after : -1.0);
    return seen && per_minute <= 10.0 && seen_after <= 60.0 && answers_429 == 0 ? 0 : 1;
}
