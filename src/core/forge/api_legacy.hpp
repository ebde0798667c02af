// The legacy Forge API, for a base URL whose path ends in /api/v1: the operations of ApiClient
// in its old paths and envelopes. No organizations, no paging, no request for one deployment or
// for a deployment's own output; the bodies of errors are not read.
//
// Private to the Forge client (it includes forge/api_exchange.hpp). Any thread may call these;
// each answers `done` once, on the HTTP engine's thread, or at once when it sends nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "forge/api_client.hpp"
#include "forge/api_exchange.hpp"

namespace quaylight::forge::legacy {

// An empty list, at once and without a request.
void organizations(const ApiCallback<std::vector<jsonapi::Organization>>& done);
// Every server in Forge's order; nothing is refused on its own.
void server_listing(const ApiChannel& channel, ApiCallback<ServerListing> done);
void sites_for_server(const ApiChannel& channel, const models::Server& server,
                      ApiCallback<std::vector<models::Site>> done);
// One list per server, server after server.
void all_sites(const ApiChannel& channel, std::vector<models::Server> servers,
               ApiCallback<std::vector<models::Site>> done);
// The body is not waited for: any 2xx started the deployment, which the answer does not name.
void deploy(const ApiChannel& channel, const SiteRef& site, ApiCallback<DeployStarted> done);
// The whole list, in Forge's order.
void deployment_history(const ApiChannel& channel, const SiteRef& site,
                        ApiCallback<std::vector<models::Deployment>> done);
// Looked up in the history; an id that is not there fails as "HTTP 404 Not Found".
void deployment(const ApiChannel& channel, const SiteRef& site, std::uint64_t deployment_id,
                ApiCallback<models::Deployment> done);
// The site's latest log, whichever deployment wrote it: the body of the log path, decoded by
// the charset of its Content-Type.
void deployment_log(const ApiChannel& channel, const SiteRef& site, ApiCallback<std::string> done);

}  // namespace quaylight::forge::legacy
