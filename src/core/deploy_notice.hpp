// The desktop notification for a followed deployment that has ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "follow/site_key.hpp"
#include "forge/models.hpp"
#include "menu.hpp"

namespace quaylight {

class AppHandle;

// Title and body for the end of a deployment of `site` on `server`: "Deployed <site>",
// "Deployment of <site> failed" or "Deployment of <site> cancelled", the server's name as the
// body. None for a status that is not an end.
std::optional<Notification> end_notice(models::DeployStatus status, std::string_view site,
                                       std::string_view server);

// Tells the desktop that the deployment of the site ended, unless the Deploy Log window is the
// active one and shows that very site; a click opens the Deploy Log on that deployment's log and
// result (a request marked "follow" and naming the deployment, which the page shows without
// asking to confirm). The click, or the notice not being shown because the Deploy Log showed the
// site in front, counts as the log opened: a failure no longer waits to be seen. The names come
// from the cached lists, matched by organization as well as id (in mock mode too, whose refresh
// caches the mock's tables). Any thread.
void notify_deployment_end(AppHandle& app, const follow::SiteKey& site,
                           const models::DeployPollResult& ended);

}  // namespace quaylight
