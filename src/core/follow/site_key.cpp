/*
 * Turns a site key into text, such as "-/1/11" for a site with neither organization nor account.
 */
#include "follow/site_key.hpp"

namespace quaylight::follow {

std::string to_string(const SiteKey& site) {
    return (site.account.empty() ? std::string() : site.account + ":") +
           site.organization.value_or("-") + "/" + std::to_string(site.server_id) + "/" +
           std::to_string(site.site_id);
}

}  // namespace quaylight::follow
