/*
 * Keeps deployment lists and logs in two maps under one mutex, handing out copies so that no
 * caller touches the maps unlocked. A site's list has to be stored before its logs, because
 * store_log checks the deployment's status there.
 */
#include "deploy_history.hpp"

#include <algorithm>

#include "follow/deploy_follower.hpp"

namespace quaylight {

std::optional<std::vector<models::Deployment>> DeployHistory::deployments(
    const follow::SiteKey& site) const {
    std::lock_guard lock(mutex_);
    auto found = deployments_.find(site);
    // None means the site's list was never stored; a site stored without deployments gives an
    // empty list.
    if (found == deployments_.end()) return std::nullopt;
    return found->second;
}

void DeployHistory::store(const follow::SiteKey& site,
                          std::vector<models::Deployment> deployments) {
    std::lock_guard lock(mutex_);
    deployments_.insert_or_assign(site, std::move(deployments));
}

std::optional<std::string> DeployHistory::log(const follow::SiteKey& site,
                                              std::uint64_t deployment_id) const {
    std::lock_guard lock(mutex_);
    auto found = logs_.find({site, deployment_id});
    if (found == logs_.end()) return std::nullopt;
    return found->second;
}

void DeployHistory::store_log(const follow::SiteKey& site, std::uint64_t deployment_id,
                              std::string log) {
    std::lock_guard lock(mutex_);
    auto listed = deployments_.find(site);
    if (listed == deployments_.end()) return;
    auto deployment = std::ranges::find(listed->second, deployment_id, &models::Deployment::id);
    // A deployment missing from the list, or listed as "deploying", has its log dropped silently;
    // "finished" or "failed" lets it in.
    if (deployment == listed->second.end() ||
        !follow::is_terminal(follow::status_of(deployment->status))) {
        return;
    }
    logs_.insert_or_assign({site, deployment_id}, std::move(log));
}

}  // namespace quaylight
