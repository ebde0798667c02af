// The deployment watch's reads, which only the current API offers: each answers the newest
// deployment of every site it covers, and what the read cost in requests and page size. They
// need server:view.
//
// Private to the Forge client (it includes forge/api_exchange.hpp). Any thread may call these;
// each answers `done` once, on the HTTP engine's thread.
#pragma once

#include <cstdint>
#include <string>

#include "forge/api_client.hpp"
#include "forge/api_exchange.hpp"

namespace quaylight::forge::current {

// A server's site list with each site's latest deployment, every page
// (include=latestDeployment).
void latest_of_server_sites(const ApiChannel& channel, const std::string& organization,
                            std::uint64_t server_id, ApiCallback<WatchReading> done);
// The same for all sites of an organization (include=latestDeployment,server).
void latest_of_organization_sites(const ApiChannel& channel, const std::string& organization,
                                  ApiCallback<WatchReading> done);
// A server's recent deployments, newest first, one page (include=site): the newest of each site
// on it.
void recent_server_deployments(const ApiChannel& channel, const std::string& organization,
                               std::uint64_t server_id, ApiCallback<WatchReading> done);

}  // namespace quaylight::forge::current
