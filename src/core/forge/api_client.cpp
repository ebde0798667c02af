/*
 * Routes the operations to the current or the legacy protocol module by the account's generation,
 * handing over a channel made for that one call. The token arrives with each call and is not kept
 * in the client. The three watch reads go to the current module without looking at the generation,
 * so their caller has to keep a legacy base away from them. On a legacy base, user_name and
 * reset_deployment_state answer before they return, on the caller's own thread.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_client.hpp"

#include <utility>

#include "forge/api_current.hpp"
#include "forge/api_exchange.hpp"
#include "forge/api_legacy.hpp"
#include "forge/api_watch_reads.hpp"

namespace quaylight {

namespace {

namespace current = forge::current;
namespace legacy = forge::legacy;

}  // namespace

// The engine is held by pointer and not owned, so it has to outlive the client.
ApiClient::ApiClient(ForgeAccount account, http::Engine& engine)
    : account_(std::move(account)), engine_(&engine) {}

// Built anew for each operation, so a set_priority or set_budget call shows from the next
// operation on. A budget set on the client wins; otherwise it is looked up by account key and
// token, which keeps "…#a1" and "…#a2" at one endpoint under separate keys.
forge::ApiChannel ApiClient::channel_for(const std::string& token) const {
    return forge::ApiChannel{engine_,
                             account_.base_url(),
                             token,
                             account_.legacy(),
                             budget_ ? budget_ : &RequestBudget::of(account_.key(), token),
                             priority_};
}

void ApiClient::fetch_organizations(
    const std::string& token, ApiCallback<std::vector<forge::jsonapi::Organization>> done) const {
    // The legacy arm takes no channel, so no budget is looked up for it.
    account_.legacy() ? legacy::organizations(done)
                      : current::organizations(channel_for(token), std::move(done));
}

void ApiClient::fetch_server_listing(const std::string& token,
                                     ApiCallback<ServerListing> done) const {
    account_.legacy() ? legacy::server_listing(channel_for(token), std::move(done))
                      : current::server_listing(channel_for(token), std::move(done));
}

void ApiClient::fetch_sites_for_server(const std::string& token, const models::Server& server,
                                       ApiCallback<std::vector<models::Site>> done) const {
    account_.legacy() ? legacy::sites_for_server(channel_for(token), server, std::move(done))
                      : current::sites_for_server(channel_for(token), server, std::move(done));
}

void ApiClient::fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                                ApiCallback<std::vector<models::Site>> done) const {
    // Only the current arm receives site_listing_; set_site_listing changes nothing on a legacy
    // base.
    account_.legacy() ? legacy::all_sites(channel_for(token), std::move(servers), std::move(done))
                      : current::all_sites(channel_for(token), std::move(servers), site_listing_,
                                           std::move(done));
}

void ApiClient::user_name(const std::string& token,
                          ApiCallback<std::optional<std::string>> done) const {
    // The empty name is the same answer the current API gives for a token that may not read the
    // user, so callers need one case for both. Since done runs inside this call, the caller must
    // not hold a lock that done takes.
    if (account_.legacy()) {
        done(std::optional<std::string>());
        return;
    }
    current::user_name(channel_for(token), std::move(done));
}

void ApiClient::deploy(const std::string& token, const SiteRef& site,
                       ApiCallback<DeployStarted> done) const {
    account_.legacy() ? legacy::deploy(channel_for(token), site, std::move(done))
                      : current::deploy(channel_for(token), site, std::move(done));
}

void ApiClient::latest_of_server_sites(const std::string& token, const std::string& organization,
                                       std::uint64_t server_id,
                                       ApiCallback<WatchReading> done) const {
    current::latest_of_server_sites(channel_for(token), organization, server_id, std::move(done));
}

void ApiClient::latest_of_organization_sites(const std::string& token,
                                             const std::string& organization,
                                             ApiCallback<WatchReading> done) const {
    current::latest_of_organization_sites(channel_for(token), organization, std::move(done));
}

void ApiClient::recent_server_deployments(const std::string& token, const std::string& organization,
                                          std::uint64_t server_id,
                                          ApiCallback<WatchReading> done) const {
    current::recent_server_deployments(channel_for(token), organization, server_id,
                                       std::move(done));
}

void ApiClient::deployment_history(const std::string& token, const SiteRef& site,
                                   ApiCallback<std::vector<models::Deployment>> done,
                                   std::size_t limit) const {
    // The limit reaches only the current arm. A caller that relies on at most 30 entries has to
    // cut a legacy answer itself.
    account_.legacy()
        ? legacy::deployment_history(channel_for(token), site, std::move(done))
        : current::deployment_history(channel_for(token), site, limit, std::move(done));
}

void ApiClient::deployment(const std::string& token, const SiteRef& site,
                           std::uint64_t deployment_id,
                           ApiCallback<models::Deployment> done) const {
    account_.legacy()
        ? legacy::deployment(channel_for(token), site, deployment_id, std::move(done))
        : current::deployment(channel_for(token), site, deployment_id, std::move(done));
}

void ApiClient::deployment_output(const std::string& token, const SiteRef& site,
                                  std::uint64_t deployment_id,
                                  ApiCallback<std::string> done) const {
    // The legacy arm drops deployment_id: asking for deployments 5 and 9 of one site makes the
    // same call twice, and the text need not belong to the id asked for.
    account_.legacy()
        ? legacy::deployment_log(channel_for(token), site, std::move(done))
        : current::deployment_output(channel_for(token), site, deployment_id, std::move(done));
}

void ApiClient::reset_deployment_state(const std::string& token, const SiteRef& site,
                                       ApiCallback<void> done) const {
    // As in user_name, the legacy answer comes inside the call, here as a server error carrying
    // the fixed text.
    account_.legacy() ? done(std::unexpected(ApiError::server(std::string(legacy_cannot_reset))))
                      : current::reset_deployment_state(channel_for(token), site, std::move(done));
}

}  // namespace quaylight
