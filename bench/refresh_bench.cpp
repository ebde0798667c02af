// A whole refresh (servers, then the sites of every cached server) against the fake Forge of
// the current API: 2 organizations of 20 servers with 15 sites each, at most 30 items per page
// and 20 ms per answer, as Forge's paging and latency make it. Forge allows 60 requests per
// minute, so the figure that matters is the request count; the time follows from it.
// Prints the per-server listing for comparison, then the line of the listing the program uses.
#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include <benchmark/benchmark.h>

#include "fake_server_forge.hpp"
#include "forge/api_client.hpp"

namespace {

using quaylight::ApiClient;
using quaylight::ApiResult;
using quaylight::SiteListing;
using quaylight::test::FakeForge;
using quaylight::test::ForgeOrganization;
using quaylight::test::ForgeServer;
using quaylight::test::ForgeSite;

// These three sizes both fill the fake and set what complete() expects: 2 * 20 = 40 servers and 40
// * 15 = 600 sites.
constexpr int organizations = 2;
constexpr int servers_per_organization = 20;
constexpr int sites_per_server = 15;

void populate(FakeForge& forge) {
    forge.page_cap = 30;
    forge.delay = std::chrono::milliseconds(20);
    for (int o = 0; o < organizations; ++o) {
        ForgeOrganization org{"org-" + std::to_string(o), "Organization " + std::to_string(o), {}};
        for (int s = 0; s < servers_per_organization; ++s) {
            // Ids are built from the position so that none repeats: organization 1, server 3 gives
            // 2003, and its site 4 gives 200304. This holds while an organization has at most 1000
            // servers and a server at most 100 sites.
            const std::uint64_t server_id = 1000 * (o + 1) + s;
            ForgeServer server{
                server_id, "server-" + std::to_string(server_id), "10.0.0.1", true, {}};
            for (int i = 0; i < sites_per_server; ++i) {
                const std::uint64_t site_id = server_id * 100 + i;
                server.sites.push_back(ForgeSite{site_id,
                                                 "site-" + std::to_string(site_id) + ".test",
                                                 "deployed", "acme/app", "main"});
            }
            // The server is moved away here, so its sites must already be in it; the same goes for
            // the organization below.
            org.servers.push_back(std::move(server));
        }
        forge.organizations.push_back(std::move(org));
    }
}

// ok turns true only when both steps succeeded. If the site step fails, servers still holds its
// count while sites stays 0.
struct Refresh {
    bool ok = false;
    std::size_t servers = 0;
    std::size_t sites = 0;
};

// Turns the client's two callback calls into one blocking refresh: each callback fills a promise
// and the function waits on its future. Waiting before going on also keeps the promise, captured
// by reference, alive until its callback has delivered.
Refresh refresh(const ApiClient& client, const std::string& token) {
    Refresh outcome;
    std::promise<ApiResult<quaylight::ServerListing>> listing_done;
    client.fetch_server_listing(token,
                                [&](auto result) { listing_done.set_value(std::move(result)); });
    auto listing = listing_done.get_future().get();
    if (!listing) return outcome;
    outcome.servers = listing->servers.size();
    std::promise<ApiResult<std::vector<quaylight::models::Site>>> sites_done;
    // Needs the server list from the first step, so the two calls cannot overlap.
    client.fetch_all_sites(token, listing->servers,
                           [&](auto result) { sites_done.set_value(std::move(result)); });
    auto sites = sites_done.get_future().get();
    if (!sites) return outcome;
    outcome.sites = sites->size();
    outcome.ok = true;
    return outcome;
}

struct Figure {
    Refresh outcome;
    std::size_t requests = 0;
    double millis = 0;
};

// Each measurement gets its own fake, engine and client, so no open connection or earlier request
// carries over from one listing to the next.
Figure measure(SiteListing listing) {
    FakeForge forge;
    populate(forge);
    quaylight::http::Engine engine;
    ApiClient client(quaylight::ForgeAccount::at(forge.base_url()), engine);
    client.set_site_listing(listing);
    // The clock starts after the fake is filled and the client configured, so millis covers the
    // refresh alone, including opening its connections.
    const auto start = std::chrono::steady_clock::now();
    Figure figure;
    figure.outcome = refresh(client, forge.token);
    figure.millis =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    figure.requests = forge.request_count();
    return figure;
}

// The benchmark argument carries the listing as an integer and is cast back here. The time in the
// table covers all of measure(), setting up the fake included, so it is larger than the figure's
// own millis.
void BM_Refresh(benchmark::State& state) {
    const auto listing = static_cast<SiteListing>(state.range(0));
    std::size_t requests = 0;
    for (auto _ : state) {
        auto figure = measure(listing);
        if (!figure.outcome.ok) {
            state.SkipWithError("refresh failed");
            break;
        }
        // Keeps the count of the last iteration, not a sum or an average.
        requests = figure.requests;
    }
    state.counters["requests"] = static_cast<double>(requests);
}
// The iteration count is fixed because every iteration is a whole refresh with delayed answers;
// otherwise the library would choose how often to repeat it.
BENCHMARK(BM_Refresh)
    ->Arg(static_cast<int>(SiteListing::PerOrganization))
    ->Arg(static_cast<int>(SiteListing::PerServer))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Success alone is not enough: a listing that stopped paging early could report ok with too few
// sites, so both totals must match what populate() created.
bool complete(const Refresh& outcome) {
    return outcome.ok && outcome.servers == organizations * servers_per_organization &&
           outcome.sites == organizations * servers_per_organization * sites_per_server;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    const Figure per_server = measure(SiteListing::PerServer);
    const Figure per_organization = measure(SiteListing::PerOrganization);
    std::printf("refresh with one site list per server: %zu requests, %.0f ms%s\n",
                per_server.requests, per_server.millis,
                complete(per_server.outcome) ? "" : " (incomplete)");
    std::printf("refresh: %zu requests, %.0f ms for %d organizations, %d servers, %d sites%s\n",
                per_organization.requests, per_organization.millis, organizations,
                organizations * servers_per_organization,
                organizations * servers_per_organization * sites_per_server,
                complete(per_organization.outcome) ? "" : " (incomplete)");
    // Only the per-organization figure decides the exit status. At 30 items a page, the 300 sites
    // of one organization fill 10 pages, so 20 for both, which leaves 10 requests for everything
    // else.
    return complete(per_organization.outcome) && per_organization.requests <= 30 ? 0 : 1;
}
