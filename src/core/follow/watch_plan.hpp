// The watch's plan of reads (pure): which reads Forge offers for the sites the menu shows, what
// each costs as estimated or measured, and the cheapest set that covers every site,
// organization by organization. No state of its own beyond the CostBook it is given; any
// thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "follow/site_key.hpp"
#include "forge/models.hpp"

namespace quaylight::follow {

enum class ReadKind {
    ServerSites,        // GET /orgs/{o}/servers/{s}/sites?include=latestDeployment
    ServerDeployments,  // GET /orgs/{o}/servers/{s}/deployments (newest first, one page)
    OrganizationSites,  // GET /orgs/{o}/sites?include=latestDeployment,server
    SiteHistory,        // GET …/sites/{site}/deployments?sort=-created_at&page[size]=1
};

// "server sites with latestDeployment", "server deployments", "organization sites with
// latestDeployment", "site history"
std::string_view to_string(ReadKind kind);

// One read: its kind and what it is about (server_id for the server reads and the site read,
// site_id for the site read).
struct ReadUnit {
    ReadKind kind = ReadKind::SiteHistory;
    std::optional<std::string> organization{};
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    auto operator<=>(const ReadUnit&) const = default;
};

struct SiteNewest {
    SiteKey site;
    std::optional<models::Deployment> newest;  // none: no deployment (among the recent ones)
};

struct ReadResult {
    std::vector<SiteNewest> seen;
    std::size_t requests = 0;   // what the read cost
    std::size_t page_size = 0;  // items on a page that had a next one (0: a single page)
    // Every site the read covers is in `seen`; false for a page of recent deployments, where a
    // site that is missing may just have older ones.
    bool complete = true;
};

// The sites to watch and what a site list of their servers and organizations holds.
struct WatchScope {
    std::vector<SiteKey> sites;
    // Every cached site, counted per server (organization, server id) and per organization.
    std::map<std::pair<std::optional<std::string>, std::uint64_t>, std::size_t> sites_on_server;
    std::map<std::optional<std::string>, std::size_t> sites_in_organization;
    // The organizations' names, for the watch's problems (the slug where none is known).
    std::map<std::optional<std::string>, std::string> organization_names;
    bool operator==(const WatchScope&) const = default;
};

struct PlannedRead {
    ReadUnit unit;
    std::size_t cost = 0;   // requests per sweep
    bool measured = false;  // taken from a read made, not estimated
    bool operator==(const PlannedRead&) const = default;
};

// What is known of the reads' costs, and which reads Forge refused.
class CostBook {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // `asked_page_size`: the items a page the list reads ask for.
    explicit CostBook(std::size_t asked_page_size = 200) : page_size_(asked_page_size) {}

    // The requests this read took the last time.
    std::optional<std::size_t> measured(const ReadUnit& unit) const;
    void record(const ReadUnit& unit, const ReadResult& result);
    // Forge does not offer this read (of this server, or organization) until then.
    void refuse(const ReadUnit& unit, TimePoint until = TimePoint::max());
    bool refused(const ReadUnit& unit) const;
    // Forge refused every read of the organization until then (a 403).
    void refuse_organization(const std::optional<std::string>& organization,
                             TimePoint until = TimePoint::max());
    bool organization_refused(const std::optional<std::string>& organization) const;
    // Forgets the refusals that end by now; all of them when the scope changed. True when one
    // was forgotten.
    bool forget_refusals(TimePoint now);
    void forget_all_refusals();
    // The page size the lists get, as seen: what the reads ask for until a list had two pages.
    std::size_t page_size() const { return page_size_; }

  private:
    std::map<ReadUnit, std::size_t> measured_;
    std::map<ReadUnit, TimePoint> refused_;
    std::map<std::optional<std::string>, TimePoint> refused_organizations_;
    std::size_t page_size_;
};

// The cheapest reads covering every site of the scope, organization by organization (pure).
std::vector<PlannedRead> plan_reads(const WatchScope& scope, const CostBook& costs, bool legacy);

// Whether the read covers the site (reads its newest deployment).
bool covers(const ReadUnit& unit, const SiteKey& site);

}  // namespace quaylight::follow
