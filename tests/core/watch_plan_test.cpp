#include "follow/watch_plan.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quaylight::follow {
namespace {

// `servers` servers of `per_server` cached sites each in the organization; the first
// `shown_per_server` sites of the first `shown_servers` servers are shown. Server ids start at
// `first_server`, site ids are server id * 100 + n.
void add_organization(WatchScope& scope, const std::string& slug, std::uint64_t first_server,
                      std::size_t servers, std::size_t per_server, std::size_t shown_servers,
                      std::size_t shown_per_server) {
    for (std::size_t s = 0; s < servers; ++s) {
        const std::uint64_t server = first_server + s;
        scope.sites_on_server[{slug, server}] = per_server;
        scope.sites_in_organization[slug] += per_server;
        for (std::size_t n = 0; s < shown_servers && n < shown_per_server; ++n)
            scope.sites.push_back({slug, server, server * 100 + n});
    }
}

std::map<ReadKind, std::size_t> costs_by_kind(const std::vector<PlannedRead>& plan) {
    std::map<ReadKind, std::size_t> out;
    for (const auto& read : plan) out[read.unit.kind] += read.cost;
    return out;
}

TEST(PlanReads, TheCheapestReadsForEachOrganization) {
    using enum ReadKind;
    struct Case {
        std::string name;
        WatchScope scope;
        bool legacy;
        std::map<ReadKind, std::size_t> costs;
    };
    WatchScope small;  // one organization, three servers, 12 sites: one page of the whole list
    add_organization(small, "acme", 1, 3, 4, 3, 2);
    WatchScope large;  // 2 organizations, 40 servers, 600 sites, 60 shown on 10 servers
    add_organization(large, "acme", 1, 20, 15, 5, 6);
    add_organization(large, "zeta", 21, 20, 15, 5, 6);
    WatchScope crowded;  // one server with 75 sites, one shown: the site read is cheaper
    add_organization(crowded, "acme", 1, 1, 75, 1, 1);
    WatchScope legacy;
    for (std::uint64_t site : {11, 12, 21}) legacy.sites.push_back({std::nullopt, site / 10, site});
    const Case cases[] = {
        {"small account", small, false, {{OrganizationSites, 1}}},
        // 300 sites an organization: two pages of the 200 the list reads ask for.
        {"large account", large, false, {{OrganizationSites, 4}}},
        {"one site on a crowded server", crowded, false, {{ServerSites, 1}}},
        {"legacy base", legacy, true, {{SiteHistory, 3}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(costs_by_kind(plan_reads(c.scope, CostBook{}, c.legacy)), c.costs) << c.name;
    }
}

TEST(PlanReads, WhatWasMeasuredAndWhatForgeRefusedDecide) {
    using enum ReadKind;
    WatchScope scope;
    add_organization(scope, "acme", 1, 2, 10, 2, 3);
    CostBook costs;
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{OrganizationSites, 1}}));
    // The organization's list took 4 pages (Forge served 5 a page): a read per server is cheaper,
    // and a server's recent deployments are one request.
    costs.record({OrganizationSites, "acme"}, ReadResult{{}, 4, 5});
    EXPECT_EQ(costs.page_size(), 5u);
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{ServerDeployments, 2}}));
    // Where Forge does not offer those, the site lists: estimated at 2 pages of 5 until measured.
    // A server that answers 404 loses only its own read.
    costs.refuse({ServerDeployments, "acme", 1});
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{ServerSites, 2}, {ServerDeployments, 1}}));
    costs.refuse({ServerDeployments, "acme", 2});
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{ServerSites, 4}}));
    costs.record({ServerSites, "acme", 1}, ReadResult{{}, 1, 0});
    const auto plan = plan_reads(scope, costs, false);
    EXPECT_EQ(costs_by_kind(plan), (std::map<ReadKind, std::size_t>{{ServerSites, 3}}));
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_TRUE(plan[0].measured);
    EXPECT_FALSE(plan[1].measured);
    // No list at all: the site reads remain.
    costs.refuse({ServerSites, "acme", 1});
    costs.refuse({ServerSites, "acme", 2});
    costs.refuse({OrganizationSites, "acme"});
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{SiteHistory, 6}}));
    // Refusals end: the lists come back.
    EXPECT_TRUE(costs.forget_refusals(CostBook::TimePoint::max()));
    EXPECT_EQ(costs_by_kind(plan_reads(scope, costs, false)),
              (std::map<ReadKind, std::size_t>{{ServerSites, 1}, {ServerDeployments, 1}}));
    // A refused organization is left out; the others are still planned.
    add_organization(scope, "zeta", 21, 1, 3, 1, 1);
    costs.refuse_organization("acme");
    const auto without_acme = plan_reads(scope, costs, false);
    ASSERT_EQ(without_acme.size(), 1u);
    EXPECT_EQ(without_acme[0].unit.organization, "zeta");
}

}  // namespace
}  // namespace quaylight::follow
