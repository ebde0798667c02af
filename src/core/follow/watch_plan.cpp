/*
 * Chooses the reads that cover the watch's shown sites with few requests, and keeps the costs and
 * refusals that choice rests on. plan_reads() takes a read's measured cost from the CostBook, or
 * an estimate until there is one, and compares the alternatives server by server and then for the
 * whole organization. What record() and refuse() store thus shapes the next plan. A refusal holds
 * until it is removed: the lookups do not check its time, so forget_refusals() has to run for an
 * expired one to end.
 */
#include "follow/watch_plan.hpp"

#include <algorithm>
#include <iterator>

namespace quaylight::follow {

namespace {

// Rounds up, with one page as the least, since an empty list still takes a request: at 30 a page,
// 0 and 30 items give 1, and 31 give 2. The page size must not be zero; record() ignores a
// reported zero for that reason.
std::size_t pages_for(std::size_t items, std::size_t page_size) {
    return std::max<std::size_t>(1, (items + page_size - 1) / page_size);
}

}  // namespace

std::string_view to_string(ReadKind kind) {
    switch (kind) {
        case ReadKind::ServerSites:
            return "server sites with latestDeployment";
        case ReadKind::ServerDeployments:
            return "server deployments";
        case ReadKind::OrganizationSites:
            return "organization sites with latestDeployment";
        case ReadKind::SiteHistory:
            return "site history";
    }
    return "read";
}

std::optional<std::size_t> CostBook::measured(const ReadUnit& unit) const {
    auto found = measured_.find(unit);
    if (found == measured_.end()) return std::nullopt;
    return found->second;
}

void CostBook::record(const ReadUnit& unit, const ReadResult& result) {
    // The latest measurement replaces the earlier one. It counts as at least one request, or a
    // read that reported none would look free and win the comparisons in plan_reads().
    measured_[unit] = std::max<std::size_t>(result.requests, 1);
    if (result.page_size > 0) page_size_ = result.page_size;
}

void CostBook::refuse(const ReadUnit& unit, TimePoint until) {
    refused_[unit] = until;
}

bool CostBook::refused(const ReadUnit& unit) const {
    return refused_.contains(unit);
}

void CostBook::refuse_organization(const std::optional<std::string>& organization,
                                   TimePoint until) {
    refused_organizations_[organization] = until;
}

bool CostBook::organization_refused(const std::optional<std::string>& organization) const {
    return refused_organizations_.contains(organization);
}

// A refusal that ends exactly at `now` is dropped too. Entries are only removed here, so a changed
// total means that at least one read or organization may be planned again.
bool CostBook::forget_refusals(TimePoint now) {
    const auto before = refused_.size() + refused_organizations_.size();
    std::erase_if(refused_, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(refused_organizations_, [now](const auto& entry) { return entry.second <= now; });
    return refused_.size() + refused_organizations_.size() != before;
}

void CostBook::forget_all_refusals() {
    refused_.clear();
    refused_organizations_.clear();
}

std::vector<PlannedRead> plan_reads(const WatchScope& scope, const CostBook& costs, bool legacy) {
    auto planned = [&costs](ReadUnit unit, std::size_t estimate) {
        // The cost is looked up before `unit` is moved into the result.
        const auto measured = costs.measured(unit);
        return PlannedRead{std::move(unit), measured.value_or(estimate), measured.has_value()};
    };
    // Organizations, and their servers, in the order of their first shown site.
    std::vector<std::optional<std::string>> organizations;
    for (const auto& site : scope.sites) {
        if (std::ranges::find(organizations, site.organization) == organizations.end())
            organizations.push_back(site.organization);
    }
    std::vector<PlannedRead> plan;
    for (const auto& organization : organizations) {
        // A refused organization gets no reads at all, not even those of single sites.
        if (costs.organization_refused(organization)) continue;
        std::vector<std::uint64_t> servers;
        for (const auto& site : scope.sites) {
            if (site.organization == organization &&
                std::ranges::find(servers, site.server_id) == servers.end())
                servers.push_back(site.server_id);
        }
        // Without an organization (a legacy base) there is only the site read.
        const bool lists = !legacy && organization.has_value();
        std::vector<PlannedRead> per_server;
        std::size_t per_server_cost = 0;
        for (const auto server : servers) {
            std::vector<PlannedRead> options;
            const auto on_server = scope.sites_on_server.find({organization, server});
            // A server with no known count is taken to have one site, which makes the estimate one
            // page.
            const std::size_t listed =
                on_server == scope.sites_on_server.end() ? 1 : on_server->second;
            // In order of preference on equal cost: the documented site list first.
            const ReadUnit server_sites{ReadKind::ServerSites, organization, server, 0};
            if (lists && !costs.refused(server_sites))
                options.push_back(planned(server_sites, pages_for(listed, costs.page_size())));
            const ReadUnit server_deployments{ReadKind::ServerDeployments, organization, server, 0};
            if (lists && !costs.refused(server_deployments))
                options.push_back(planned(server_deployments, 1));
            std::vector<PlannedRead> each_site;
            std::size_t each_site_cost = 0;
            for (const auto& site : scope.sites) {
                if (site.organization != organization || site.server_id != server) continue;
                // This alternative costs about one request per shown site, while the site lists
                // grow with all the sites listed, shown or not. It is not checked for refusals, so
                // a server always has a way to be read.
                each_site.push_back(
                    planned({ReadKind::SiteHistory, organization, server, site.site_id}, 1));
                each_site_cost += each_site.back().cost;
            }
            // min_element returns the first of equals, which is what makes the order of `options`
            // a preference. With no options it returns end().
            const auto cheapest =
                std::ranges::min_element(options, {}, [](const auto& read) { return read.cost; });
            // A tie goes to the single list read: one shown site at cost 1 against a list at cost
            // 1 takes the list. With three shown sites at 1 each and the cheapest list measured at
            // 4, the three site reads win.
            if (cheapest != options.end() && cheapest->cost <= each_site_cost) {
                per_server_cost += cheapest->cost;
                per_server.push_back(*cheapest);
            } else {
                per_server_cost += each_site_cost;
                std::ranges::move(each_site, std::back_inserter(per_server));
            }
        }
        // Ids that a read does not use are zero, so the same read has the same key in the CostBook
        // each time.
        const ReadUnit organization_sites{ReadKind::OrganizationSites, organization, 0, 0};
        if (lists && !costs.refused(organization_sites)) {
            const auto in_org = scope.sites_in_organization.find(organization);
            const std::size_t listed =
                in_org == scope.sites_in_organization.end() ? 1 : in_org->second;
            auto whole = planned(organization_sites, pages_for(listed, costs.page_size()));
            // Here a tie keeps the per-server reads. Two servers at 1 each cost 2: an organization
            // of 45 sites at 30 a page also costs 2 and is not taken, while one of 30 sites costs
            // 1 and replaces both.
            if (whole.cost < per_server_cost) {
                plan.push_back(std::move(whole));
                continue;
            }
        }
        std::ranges::move(per_server, std::back_inserter(plan));
    }
    return plan;
}

// The account is not compared, as a ReadUnit has none; the caller has to pair units with sites of
// the same account.
bool covers(const ReadUnit& unit, const SiteKey& site) {
    if (site.organization != unit.organization) return false;
    switch (unit.kind) {
        case ReadKind::OrganizationSites:
            return true;
        case ReadKind::ServerSites:
        case ReadKind::ServerDeployments:
            return site.server_id == unit.server_id;
        case ReadKind::SiteHistory:
            return site.server_id == unit.server_id && site.site_id == unit.site_id;
    }
    return false;
}

}  // namespace quaylight::follow
