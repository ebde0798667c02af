// The program's only path to the Forge HTTP API. An ApiClient is built per command from the
// account and dropped with it; the connections live in the shared HTTP engine. Operations
// complete through a callback, called exactly once, on the engine's thread (keep it short).
// Operations are const and share no mutable state: any thread may start them, and several may
// run at once.
//
// Two protocol generations sit behind this one interface, chosen by the base URL:
// - the current API (the default, https://forge.laravel.com/api): JSON:API documents, every
//   path under /orgs/{organization slug}, cursor paging, scoped tokens;
// - the legacy API, for a base URL whose path ends in /api/v1: the old paths and envelopes,
//   401/403 both "Invalid or expired API token", no paging, bodies of errors not read.
// Callers never need to know which one answered: records come out in the same form (servers of
// a legacy base simply carry no organization). Each generation is a module of its own
// (forge/api_current, forge/api_legacy; the watch's reads, current only, in
// forge/api_watch_reads), sending through the private forge/api_exchange; every operation here
// picks its generation once. What a failure reads as is forge/api_error.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "forge/account.hpp"
#include "forge/api_error.hpp"
#include "forge/jsonapi.hpp"
#include "forge/models.hpp"
#include "forge/request_budget.hpp"

namespace quaylight {

namespace forge {
struct ApiChannel;
}

// One site as the deployment operations address it. `organization` is the slug of the
// organization of the site's server (Server::organization_slug); the legacy API ignores it.
struct SiteRef {
    std::optional<std::string> organization;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
};

// The answer to a deploy: the deployment Forge created for it (the current API answers with
// it; a legacy base does not, and neither does a 2xx whose body does not read).
struct DeployStarted {
    std::optional<models::Deployment> deployment;
};

// Every server of the organizations that answered, and the organizations that did not.
struct RefusedOrganization {
    forge::jsonapi::Organization organization;
    // "Forge refused the organization <name>: <the error's display text>"
    std::string text;
};
struct ServerListing {
    std::vector<models::Server> servers;
    std::vector<RefusedOrganization> refused;
};

// The newest deployment of each site one read of the deployment watch covered, and what the
// read cost.
struct SiteDeployment {
    std::optional<std::string> organization;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    std::optional<models::Deployment> newest;  // none: none (among the recent ones)
};
struct WatchReading {
    std::vector<SiteDeployment> sites;
    std::size_t requests = 0;
    std::size_t page_size = 0;  // items on a page that had a next one; 0: a single page
};

// How the sites of the cached servers are listed on the current API: one paged list per
// organization (fewest requests: the default) or one per server.
enum class SiteListing { PerOrganization, PerServer };

class ApiClient {
  public:
    // The items a page every paged list asks for. Forge documents no largest page size; a
    // smaller page is followed just the same.
    static constexpr std::size_t list_page_size = 200;

    // Speaks to the account's Forge: its base URL and API generation as the account read them,
    // in the request budget of the account and the token. Cannot fail.
    explicit ApiClient(ForgeAccount account, http::Engine& engine = http::Engine::shared());

    const std::string& base_url() const { return account_.base_url(); }
    bool legacy() const { return account_.legacy(); }
    void set_site_listing(SiteListing listing) { site_listing_ = listing; }
    // Every request waits its turn in the budget of the token it is sent with (by default the
    // process-wide one of this account and token), at this priority (by default User).
    void set_priority(Priority priority) { priority_ = priority; }
    void set_budget(RequestBudget* budget) { budget_ = budget; }

    // Every organization the token sees, in Forge's order (needs organization:view). A legacy
    // base has none: the answer is an empty list, at once and without a request.
    void fetch_organizations(const std::string& token,
                             ApiCallback<std::vector<forge::jsonapi::Organization>> done) const;
    void fetch_server_listing(const std::string& token, ApiCallback<ServerListing> done) const;
    void fetch_sites_for_server(const std::string& token, const models::Server& server,
                                ApiCallback<std::vector<models::Site>> done) const;
    // The sites of the given servers, grouped by server (organization and id) in the given
    // order, each server's sites in Forge's order, each stamped with its organization. Requests go
    // one after the other; the first error wins. On the current API one paged list per organization
    // (or per server, by set_site_listing); sites of servers not given are dropped.
    void fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                         ApiCallback<std::vector<models::Site>> done) const;
    // Starts a deployment (needs site:manage-deploys). Any 2xx is success.
    // The token's user's name (GET /me); none where the token may not read it or on a legacy
    // base, which has no such read.
    void user_name(const std::string& token, ApiCallback<std::optional<std::string>> done) const;
    void deploy(const std::string& token, const SiteRef& site,
                ApiCallback<DeployStarted> done) const;
    // The watch's reads (current API only; needs server:view), each sent at the client's
    // priority. A server's site list with each site's latest deployment, every page
    // (include=latestDeployment):
    void latest_of_server_sites(const std::string& token, const std::string& organization,
                                std::uint64_t server_id, ApiCallback<WatchReading> done) const;
    // The same for all sites of an organization (include=latestDeployment,server).
    void latest_of_organization_sites(const std::string& token, const std::string& organization,
                                      ApiCallback<WatchReading> done) const;
    // A server's recent deployments, newest first, one page (include=site): the newest of each
    // site on it.
    void recent_server_deployments(const std::string& token, const std::string& organization,
                                   std::uint64_t server_id, ApiCallback<WatchReading> done) const;
    // The site's deployments, newest first. The current API answers one page of at most
    // `limit` entries (sort=-created_at); a legacy base answers its whole list in its order.
    void deployment_history(const std::string& token, const SiteRef& site,
                            ApiCallback<std::vector<models::Deployment>> done,
                            std::size_t limit = 30) const;
    // One deployment by id (needs server:view). A legacy base has no such request: the id is
    // looked up in the site's history, and one that is not there fails as "HTTP 404 Not Found".
    void deployment(const std::string& token, const SiteRef& site, std::uint64_t deployment_id,
                    ApiCallback<models::Deployment> done) const;
    // The output of one deployment (data.attributes.output; needs site:manage-deploys).
    // A legacy base has no log per deployment and answers the site's latest log instead (the
    // body of its log path, decoded by the charset of its Content-Type).
    void deployment_output(const std::string& token, const SiteRef& site,
                           std::uint64_t deployment_id, ApiCallback<std::string> done) const;

    // Tells Forge to drop the site's deployment state (DELETE …/deployments/status; needs
    // site:manage-deploys), for a deployment it still shows as running long after it should have
    // ended. The legacy API has no such request: it fails at once with legacy_cannot_reset.
    void reset_deployment_state(const std::string& token, const SiteRef& site,
                                ApiCallback<void> done) const;
    static constexpr std::string_view legacy_cannot_reset =
        "Forge's legacy API cannot reset the deployment state";

  private:
    forge::ApiChannel channel_for(const std::string& token) const;

    ForgeAccount account_;
    SiteListing site_listing_ = SiteListing::PerOrganization;
    http::Engine* engine_;
    Priority priority_ = Priority::User;
    RequestBudget* budget_ = nullptr;
};

}  // namespace quaylight
