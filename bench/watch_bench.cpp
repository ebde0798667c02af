// The watch of deployments started elsewhere, on two large accounts at once, each against a fake
// of Forge's current API of its own (its own token) that allows 60 requests a minute per token
// (429 beyond):
// - watch-idle: 2 organizations, 40 servers and 600 sites, of which the menu shows 60 on 10
//   servers; the fake serves 30 items a page.
// - watch-large: 3 organizations, 60 servers and 900 sites (300 an organization), of which the
//   menu shows 90 on 30 servers (10 of each organization); the fake serves up to 200 items a page
//   and sends X-RateLimit-Limit, -Remaining and -Reset with every answer, and another program
//   spends 20 requests a minute on the same token throughout.
// In each, the watch is switched on and nothing deploys for ten minutes of real time after its
// first look; then one deployment is started elsewhere, half an idle pace later, and the time
// until the program follows it is taken. The last two lines report, for each, the program's
// requests per minute over the ten idle minutes and that time; watch-large adds the watch's
// sweeps in those ten minutes and the answers 429 the program got. Before them: what each read
// Forge offers costs for the shown sites, measured meanwhile against another fake of the same
// make, and the reads the watch chose. The micro-benchmarks measure one planning of the reads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/http.hpp"
#include "fake_app.hpp"
#include "fake_server_forge.hpp"
#include "follow/forge_source.hpp"
#include "follow/watch_plan.hpp"
#include "rate_limit.hpp"
#include "watch_setup.hpp"

namespace {

using namespace std::chrono_literals;
using quaylight::follow::ReadKind;
using quaylight::follow::ReadUnit;
using quaylight::follow::SiteKey;
using quaylight::test::FakeApp;
using quaylight::test::FakeForge;

constexpr auto idle_time = 600s;
// The first look ends within this, or the idle minutes start without it.
constexpr auto first_look_limit = 60s;
// A start not seen within this is reported as not seen.
constexpr auto seen_limit = 180s;
// Half an idle pace is waited before the start, but never longer than this.
constexpr auto longest_wait_before_start = 300s;

// One account to watch: its make (fake_server_forge.hpp's account_of), the page size the fake
// serves, the sites the menu shows and the site deployed elsewhere after the idle minutes.
struct Account {
    std::size_t organizations = 2;
    std::size_t servers = 20;  // per organization
    std::size_t sites = 15;    // per server
    std::size_t page_cap = 30;
    std::function<bool(std::uint64_t server)> shown_server;
    std::size_t shown_per_server = 6;
    SiteKey started;
};

// watch-idle's account: the benchmarks' large account; the menu shows the first six sites of
// servers 1 to 5 (acme) and 21 to 25 (zeta); a teammate deploys site 300 (server 3 of acme).
Account watch_idle_account() {
    return {.organizations = 2,
            .servers = 20,
            .sites = 15,
            .page_cap = 30,
            .shown_server =
                [](std::uint64_t server) {
                    return (server >= 1 && server <= 5) || (server >= 21 && server <= 25);
                },
            .shown_per_server = 6,
            .started = {"acme", 3, 300}};
}

// watch-large's account: acme, zeta and kilo of 20 servers with 15 sites each; the menu shows the
// first three sites of the first ten servers of each (1-10, 21-30, 41-50); a teammate deploys
// site 4501 (server 45 of kilo).
Account watch_large_account() {
    return {.organizations = 3,
            .servers = 20,
            .sites = 15,
            .page_cap = 200,
            .shown_server = [](std::uint64_t server) { return (server - 1) % 20 < 10; },
            .shown_per_server = 3,
            .started = {"kilo", 45, 4501}};
}

// The account on the fake, every site deployed once before.
void set_up(FakeForge& forge, const Account& account) {
    forge.organizations =
        quaylight::test::account_of(account.organizations, account.servers, account.sites);
    forge.page_cap = account.page_cap;
    for (const auto& org : forge.organizations) {
        for (const auto& server : org.servers) {
            for (const auto& site : server.sites)
                forge.set_deployments(site.id, {{.id = site.id, .status = "finished"}});
        }
    }
}

// The cached lists and the selection, as a refresh and the Settings page would leave them.
void cache_account(quaylight::AppHandle& app, const FakeForge& forge, const Account& account) {
    app.state().update_prefs([&forge, &account](quaylight::AppPreferences& prefs) {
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
                    if (account.shown_server(server.id) && n < account.shown_per_server)
                        prefs.accounts.at(0).selected_site_ids.push_back(site.id);
                }
            }
        }
        prefs.watch_deployments = true;
    });
}

quaylight::follow::WatchScope scope_of(quaylight::AppHandle& app) {
    auto [servers, shown] = app.state().visible_sites();
    return quaylight::watch_scope(servers, shown, app.state().get_prefs().cached_sites);
}

// What one measurement prints, kept until both are done so that their lines do not mix.
class Report {
  public:
    [[gnu::format(printf, 2, 3)]] void add(const char* format, ...) {
        std::va_list args;
        va_start(args, format);
        std::va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(nullptr, 0, format, args);
        va_end(args);
        if (length > 0) {
            std::string line(static_cast<std::size_t>(length) + 1, '\0');
            std::vsnprintf(line.data(), line.size(), format, again);
            line.pop_back();
            text_ += line;
        }
        va_end(again);
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

struct Outcome {
    Report costs;  // what each read costs
    Report details;
    std::string figure;  // the line that says how it went (empty when there is none)
    bool met = false;    // the bar was met
};

// Every read Forge offers, each made once for every server or site of the shown ones (or each
// organization), against a fake of the same make: the requests it took in all.
void report_read_costs(const quaylight::follow::WatchScope& scope, const Account& account,
                       Report& report) {
    FakeForge forge;
    set_up(forge, account);
    auto source =
        quaylight::follow::forge_watch_source(quaylight::ForgeAccount::at(forge.base_url()),
                                              forge.token, quaylight::http::Engine::shared());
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
        report.add("read %s: %zu reads, %zu requests a sweep\n",
                   std::string(quaylight::follow::to_string(units.front().kind)).c_str(),
                   units.size(), cost_of(units));
    }
}

// One planning of the reads for an account's shown sites.
void BM_PlanReads(benchmark::State& state, Account (*make_account)()) {
    const Account account = make_account();
    FakeForge forge;
    set_up(forge, account);
    FakeApp app;
    cache_account(app, forge, account);
    const auto scope = scope_of(app);
    const quaylight::follow::CostBook costs;
    for (auto _ : state)
        benchmark::DoNotOptimize(quaylight::follow::plan_reads(scope, costs, false));
}
BENCHMARK_CAPTURE(BM_PlanReads, ForTheLargeAccount, watch_idle_account);
BENCHMARK_CAPTURE(BM_PlanReads, ForThreeOrganizations, watch_large_account);

// The other program's requests say who sent them; the program sends no User-Agent of its own.
constexpr std::string_view elsewhere_agent = "another-program/1.0";

bool from_elsewhere(const quaylight::test::RecordedRequest& request) {
    return request.header("User-Agent") == elsewhere_agent;
}

// Another program of the same user, such as a deploy script polling its site: it sends one
// request every `period` with the same token, through an HTTP client of its own, straight to
// Forge (no budget of the program's), until stopped.
class Elsewhere {
  public:
    Elsewhere(std::string url, std::string token, std::chrono::milliseconds period)
        : url_(std::move(url)), token_(std::move(token)), period_(period) {
        thread_ = std::thread([this] { run(); });
    }
    ~Elsewhere() { stop(); }
    Elsewhere(const Elsewhere&) = delete;
    Elsewhere& operator=(const Elsewhere&) = delete;

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    std::size_t refused() const { return refused_; }
    std::size_t failed() const { return failed_; }

  private:
    void run() {
        quaylight::http::Engine engine;
        auto next = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            auto answer =
                engine.send_and_wait({.method = "GET",
                                      .url = url_,
                                      .headers = {{"Authorization", "Bearer " + token_},
                                                  {"Accept", "application/json"},
                                                  {"User-Agent", std::string(elsewhere_agent)}}});
            if (!answer) {
                ++failed_;
            } else if (answer->status == 429) {
                ++refused_;
            }
            next += period_;
            lock.lock();
            wake_.wait_until(lock, next, [this] { return stopping_; });
        }
    }

    const std::string url_;
    const std::string token_;
    const std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::atomic<std::size_t> refused_ = 0;
    std::atomic<std::size_t> failed_ = 0;
    std::thread thread_;
};

// How the watch went: its first look, the ten idle minutes after it, and the start.
struct WatchRun {
    bool first_look = false;
    std::chrono::steady_clock::time_point idle_from;
    std::chrono::steady_clock::time_point idle_until;
    std::size_t idle_sweeps = 0;  // sweeps within the idle minutes
    std::chrono::milliseconds pace{0};
    std::optional<double> seen_after;  // seconds; none: not seen within seen_limit
};

std::size_t sweeps_of(FakeApp& app) {
    std::size_t sweeps = 0;
    app.monitors().with_watch([&sweeps](const auto& watch) { sweeps = watch.sweeps(); });
    return sweeps;
}

// Switches the watch on, waits for its first look (or first_look_limit), leaves it idle for
// idle_time, reports the reads it chose, then starts a deployment of `started` elsewhere and
// waits until the program follows it. Without a first look it stops there when `need_first_look`.
WatchRun watch_idle_then_start(FakeForge& forge, FakeApp& app, const SiteKey& started,
                               bool need_first_look, Report& report) {
    WatchRun run;
    quaylight::update_watch(app);
    const auto first_look_until = std::chrono::steady_clock::now() + first_look_limit;
    while (!run.first_look && std::chrono::steady_clock::now() < first_look_until) {
        std::this_thread::sleep_for(50ms);
        run.first_look = sweeps_of(app) > 0;
    }
    if (!run.first_look) {
        report.add("the watch made no first look within %.0f s\n",
                   std::chrono::duration<double>(first_look_limit).count());
        if (need_first_look) return run;
    }
    const std::size_t sweeps_before = sweeps_of(app);
    run.idle_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(run.idle_from + idle_time);
    run.idle_until = std::chrono::steady_clock::now();
    run.idle_sweeps = sweeps_of(app) - sweeps_before;
    app.monitors().with_watch([&](const auto& watch) {
        run.pace = watch.pace();
        for (const auto& read : watch.plan()) {
            report.add(
                "chosen: %s %s%s: %zu request%s%s\n",
                std::string(quaylight::follow::to_string(read.unit.kind)).c_str(),
                read.unit.organization.value_or("").c_str(),
                read.unit.server_id ? ("/" + std::to_string(read.unit.server_id)).c_str() : "",
                read.cost, read.cost == 1 ? "" : "s", read.measured ? " (measured)" : "");
        }
    });

    // Half an idle pace on, a teammate deploys the site from the dashboard.
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(run.pace / 2, longest_wait_before_start));
    forge.start_deployment(started.site_id);
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - start < seen_limit) {
        for (const auto& activity : app.monitors().activity())
            seen = seen || (activity.site == started && activity.deploying);
        if (!seen) std::this_thread::sleep_for(50ms);
    }
    if (seen) {
        run.seen_after =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } else {
        report.add("the start was not seen within %.0f s\n",
                   std::chrono::duration<double>(seen_limit).count());
    }
    return run;
}

// The program's requests (not another program's) that reached the fake within the idle minutes,
// per minute; `elsewhere` counts the other program's instead.
double per_minute(const FakeForge& forge, const WatchRun& run, bool elsewhere) {
    std::size_t count = 0;
    for (const auto& request : forge.requests()) {
        if (from_elsewhere(request) == elsewhere && request.received >= run.idle_from &&
            request.received < run.idle_until)
            ++count;
    }
    const auto minutes =
        std::chrono::duration<double, std::ratio<60>>(run.idle_until - run.idle_from).count();
    return minutes > 0 ? static_cast<double>(count) / minutes : 0.0;
}

Outcome measure_idle() {
    Outcome outcome;
    const Account account = watch_idle_account();
    FakeForge forge;
    set_up(forge, account);
    forge.limit_rate(60);
    // The deployment started elsewhere waits queued for 3 s, then deploys for 20 s.
    forge.walk = quaylight::test::ForgeWalk{.stages = {{"queued", 3s}, {"deploying", 20s}}};
    quaylight::test::FakeAppOptions options;
    options.api_url = forge.base_url();
    options.token = forge.token;
    FakeApp app(options);
    cache_account(app, forge, account);
    const auto scope = scope_of(app);
    // Against a fake and a budget of their own, so they can be measured meanwhile.
    auto costs = std::async(std::launch::async, [&scope, &account, &outcome] {
        report_read_costs(scope, account, outcome.costs);
    });

    const WatchRun run = watch_idle_then_start(forge, app, account.started, true, outcome.details);
    costs.get();
    if (!run.first_look) return outcome;
    const double requests_per_minute = per_minute(forge, run, false);
    const std::size_t answers_429 = forge.rate_limit()->limited();
    outcome.details.add(
        "idle pace %.0f s (a start just after a sweep is seen after at most that); %zu "
        "answers 429\n",
        std::chrono::duration<double>(run.pace).count(), answers_429);
    Report figure;
    figure.add(
        "watch-idle: %.3g requests per minute watching 2 organizations, 40 servers, 600 sites, "
        "%zu shown on 10 servers; a start seen after %.1f s\n",
        requests_per_minute, scope.sites.size(), run.seen_after.value_or(-1.0));
    outcome.figure = figure.text();
    outcome.met = run.seen_after && requests_per_minute <= 10.0 && *run.seen_after <= 60.0 &&
                  answers_429 == 0;
    return outcome;
}

Outcome measure_large() {
    Outcome outcome;
    const Account account = watch_large_account();
    FakeForge forge;
    forge.token = "forge-token-large";
    set_up(forge, account);
    forge.limit_rate(60, quaylight::test::ResetHeader::Always);
    forge.walk = quaylight::test::ForgeWalk{.stages = {{"queued", 3s}, {"deploying", 20s}}};
    quaylight::test::FakeAppOptions options;
    options.api_url = forge.base_url();
    options.token = forge.token;
    FakeApp app(options);
    cache_account(app, forge, account);
    const auto scope = scope_of(app);
    // Against a fake and a budget of their own, so they can be measured meanwhile.
    auto costs = std::async(std::launch::async, [&scope, &account, &outcome] {
        report_read_costs(scope, account, outcome.costs);
    });

    // A deploy script of the same user polls a site the menu does not show: 20 requests a
    // minute on the same token, counted in the same window of Forge's limit.
    Elsewhere elsewhere(forge.base_url() + "/orgs/acme/servers/15/sites/1500/deployments",
                        forge.token, 3s);
    const WatchRun run = watch_idle_then_start(forge, app, account.started, false, outcome.details);
    elsewhere.stop();
    costs.get();

    const double requests_per_minute = per_minute(forge, run, false);
    std::size_t answers_429 = 0;
    for (const auto& request : forge.rate_limit()->limited_requests())
        answers_429 += from_elsewhere(request) ? 0 : 1;
    std::set<std::optional<std::string>> organizations;
    std::set<std::pair<std::optional<std::string>, std::uint64_t>> servers;
    for (const auto& site : scope.sites) {
        organizations.insert(site.organization);
        servers.emplace(site.organization, site.server_id);
    }
    outcome.details.add(
        "another program on the same token: %.3g requests per minute in the idle minutes, %zu "
        "answers 429, %zu failed\n",
        per_minute(forge, run, true), elsewhere.refused(), elsewhere.failed());
    outcome.details.add(
        "watching %zu shown sites of %zu cached; idle pace %.0f s; %zu answers 429 to the "
        "program\n",
        scope.sites.size(), app.state().get_prefs().cached_sites.size(),
        std::chrono::duration<double>(run.pace).count(), answers_429);
    Report figure;
    figure.add(
        "watch-large: %.3g requests per minute watching %zu organizations, %zu servers with "
        "shown sites; a start seen after %.1f s; sweeps in the last 10 minutes %zu; 429 answers "
        "%zu\n",
        requests_per_minute, organizations.size(), servers.size(), run.seen_after.value_or(-1.0),
        run.idle_sweeps, answers_429);
    outcome.figure = figure.text();
    outcome.met = run.seen_after && requests_per_minute <= 10.0 && *run.seen_after <= 60.0 &&
                  run.idle_sweeps >= 1 && answers_429 == 0;
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Each account has a fake and a token of its own, so both run their ten minutes at once.
    auto large = std::async(std::launch::async, measure_large);
    auto idle = std::async(std::launch::async, measure_idle);
    const Outcome large_outcome = large.get();
    const Outcome idle_outcome = idle.get();
    for (const auto& [name, outcome] :
         {std::pair{"watch-large", &large_outcome}, std::pair{"watch-idle", &idle_outcome}}) {
        std::printf("-- %s\n%s%s", name, outcome->costs.text().c_str(),
                    outcome->details.text().c_str());
    }
    std::printf("%s%s", large_outcome.figure.c_str(), idle_outcome.figure.c_str());
    return large_outcome.met && idle_outcome.met ? 0 : 1;
}
