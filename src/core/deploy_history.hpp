// What the Deploy Log page has read of a site's past: its last deployments, and the logs of
// deployments that had ended when they were read (a log that can still grow is not kept). Kept
// while the program runs, so that the page shows the last read at once when it opens again.
// Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "follow/site_key.hpp"
#include "forge/models.hpp"

namespace quaylight {

class DeployHistory {
  public:
    // How many deployments of a site the page lists, newest first.
    static constexpr std::size_t listed = 10;

    std::optional<std::vector<models::Deployment>> deployments(const follow::SiteKey& site) const;
    void store(const follow::SiteKey& site, std::vector<models::Deployment> deployments);

    std::optional<std::string> log(const follow::SiteKey& site, std::uint64_t deployment_id) const;
    // Keeps the log only when the site's last read list shows that deployment ended.
    void store_log(const follow::SiteKey& site, std::uint64_t deployment_id, std::string log);

  private:
    mutable std::mutex mutex_;
    std::map<follow::SiteKey, std::vector<models::Deployment>> deployments_;
    std::map<std::pair<follow::SiteKey, std::uint64_t>, std::string> logs_;
};

}  // namespace quaylight
