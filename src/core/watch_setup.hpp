// The watch of deployments started elsewhere, set up from the preferences: on while
// `watch_deployments` is, over the sites the menu shows, with the cached token.
#pragma once

#include <vector>

#include "follow/watch_plan.hpp"
#include "forge/models.hpp"

namespace quaylight {

class AppHandle;

// The shown sites of cached servers, each keyed by its server's organization, and the counts of
// every cached site per server and per organization (pure).
follow::WatchScope watch_scope(const std::vector<models::Server>& servers,
                               const std::vector<models::Site>& shown,
                               const std::vector<models::Site>& cached);

// Starts, changes or ends the watch to match the preferences and the token; a deployment it
// sees ends with the same notification as one started here. Any thread.
void update_watch(AppHandle& app);

}  // namespace quaylight
