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

// The address "Open Site" opens: "https://<domain>/" ("http://" when `https` is false). None
// unless the domain is a plain host name (letters, digits, hyphens, dots; no empty label): the
// name comes from Forge and must never make another kind of address.
std::optional<std::string> site_address(std::string_view domain, bool https);

// Tells the desktop that the deployment of the site ended, unless the Deploy Log window is the
// active one and shows that very site; a click opens the Deploy Log on that deployment's log and
// result (a request marked "follow" and naming the deployment, which the page shows without
// asking to confirm). The click, or the notice not being shown because the Deploy Log showed the
// site in front, counts as the log opened: a failure no longer waits to be seen. The names come
// from the cached lists, matched by organization as well as id (in mock mode too, whose refresh
// caches the mock's tables). Its buttons: "Show Log" (as the click) and "Deploy Again" (the
// Deploy Log asking to deploy the site, never deploying by itself) on a failure; "Show Log" and
// "Open Site" (the site's address in the default browser) on a success. It also tells the pages
// ("deployment-ended", the site's serverId, siteId and organization), so that a Deploy Log
// showing the site reads its history again. Any thread.
void notify_deployment_end(AppHandle& app, const follow::SiteKey& site,
                           const models::DeployPollResult& ended);

}  // namespace quaylight
