// Forge's current API, the default: the operations of ApiClient as JSON:API documents under
// /orgs/{organization slug}, lists followed page by page, each request naming in its refusal
// the scope the token lacks. A server or site without organization cannot be addressed: its
// operation fails as MissingOrganization without a request.
//
// Private to the Forge client (it includes forge/api_exchange.hpp). Any thread may call these;
// each answers `done` once, on the HTTP engine's thread, or at once when it sends nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "forge/api_client.hpp"
#include "forge/api_exchange.hpp"

namespace quaylight::forge::current {

// The scopes a token needs, named in the text of a 403.
inline constexpr std::string_view scope_organizations = "organization:view";
inline constexpr std::string_view scope_servers = "server:view";
inline constexpr std::string_view scope_deploys = "site:manage-deploys";
inline constexpr std::string_view scope_user = "user:view";

void organizations(const ApiChannel& channel, ApiCallback<std::vector<jsonapi::Organization>> done);
// The organizations one after the other; one whose list fails is left out and named, unless
// the token itself was refused.
void server_listing(const ApiChannel& channel, ApiCallback<ServerListing> done);
void sites_for_server(const ApiChannel& channel, const models::Server& server,
                      ApiCallback<std::vector<models::Site>> done);
// By organization (fewest requests) or by server, as `listing` says.
void all_sites(const ApiChannel& channel, std::vector<models::Server> servers, SiteListing listing,
               ApiCallback<std::vector<models::Site>> done);
void deploy(const ApiChannel& channel, const SiteRef& site, ApiCallback<DeployStarted> done);
// GET /me: the user's name; none when the token may not read it (403) or the answer names none.
void user_name(const ApiChannel& channel, ApiCallback<std::optional<std::string>> done);
// One page of at most `limit`, newest first.
void deployment_history(const ApiChannel& channel, const SiteRef& site, std::size_t limit,
                        ApiCallback<std::vector<models::Deployment>> done);
void deployment(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                ApiCallback<models::Deployment> done);
void deployment_output(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                       ApiCallback<std::string> done);
// DELETE …/deployments/status: any 2xx is success, whatever the body.
void reset_deployment_state(const ApiChannel& channel, const SiteRef& site, ApiCallback<void> done);

}  // namespace quaylight::forge::current
