// The mock service's fixed tables and its scripted deployment.
#include "forge/mock.hpp"

#include <array>
#include <string_view>

namespace quaylight {

namespace {

constexpr std::uint64_t failing_site_id = 2001;
constexpr std::uint32_t running_stages = 4;

// The build log, cumulative: stage n shows everything up to and including its last line.
constexpr std::string_view full_log =
    "Pulling latest changes...\n"
    "Already up to date.\n"
    "Running composer install...\n"
    "Installing dependencies from lock file\n"
    "Nothing to install, update or remove\n"
    "Running php artisan migrate --force...\n"
    "Nothing to migrate.\n"
    "Restarting FPM...\n";

// Length of the log shown at each running stage: lines 1, 1-3, 1-6 and 1-8.
constexpr std::array<std::size_t, running_stages> stage_lengths{26, 74, 189, 227};
static_assert(stage_lengths.back() == full_log.size());

constexpr std::string_view success_ending = "FPM restarted.\n\nDeploy complete.\n";
constexpr std::string_view failure_ending = "\nERROR: FPM restart failed with exit code 1\n";

std::pair<std::uint64_t, std::uint64_t> deployment_key(std::uint64_t server_id,
                                                       std::uint64_t site_id) {
    return {server_id, site_id};
}

bool ended(const MockDeployment& deployment) {
    return deployment.poll_count > running_stages;
}

bool failure_waits(const MockDeployment& deployment) {
    if (ended(deployment) && deployment.will_fail) return !deployment.acknowledged;
    return deployment.carried_failure && !(ended(deployment) && !deployment.will_fail);
}

models::Deployment scripted_deployment(std::uint64_t server_id, std::uint64_t site_id,
                                       models::DeployStatus status) {
    models::Deployment deployment;
    deployment.id = 9999;
    deployment.server_id = server_id;
    deployment.site_id = site_id;
    deployment.status = std::string(models::to_string(status));
    deployment.started_at = "2025-01-01 12:00:00";
    if (status != models::DeployStatus::Deploying) {
        deployment.ended_at = "2025-01-01 12:00:30";
    }
    deployment.commit_hash = "abc1234";
    deployment.commit_author = "Developer";
    deployment.commit_message = "Fix bug";
    deployment.displayable_type = "Deployment API";
    return deployment;
}

}  // namespace

std::vector<models::Server> MockState::servers() {
    return {
        {101, "Production US", "10.0.0.1", true},
        {202, "Staging EU", "10.0.0.2", true},
    };
}

std::vector<models::Site> MockState::sites() {
    return {
        {1001, 101, "api.example.com", std::nullopt, "org/api", "main"},
        {1002, 101, "app.example.com", std::nullopt, "org/app", "main"},
        {2001, 202, "staging.example.com", std::nullopt, "org/app", "develop"},
    };
}

void MockState::start_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    const std::scoped_lock lock(mutex_);
    auto previous = deployments_.find(key);
    const bool carried = previous != deployments_.end() && failure_waits(previous->second);
    deployments_.insert_or_assign(
        key, MockDeployment{0, site_id == failing_site_id, false, carried, false});
}

models::DeployPollResult MockState::poll_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    std::uint32_t stage = 0;
    bool will_fail = false;
    {
        const std::scoped_lock lock(mutex_);
        const auto entry = deployments_.find(key);
        if (entry == deployments_.end()) {
            return {"No active deployment found.", models::DeployStatus::Unknown, std::nullopt,
                    std::nullopt};
        }
        stage = entry->second.poll_count;
        will_fail = entry->second.will_fail;
        // Saturate rather than wrap, so a script polled forever stays ended.
        if (entry->second.poll_count < UINT32_MAX) {
            ++entry->second.poll_count;
        }
    }

    models::DeployPollResult result;
    if (stage < running_stages) {
        result.log = std::string(full_log.substr(0, stage_lengths[stage]));
        result.status = models::DeployStatus::Deploying;
    } else {
        result.log = std::string(full_log);
        result.log += will_fail ? failure_ending : success_ending;
        result.status = will_fail ? models::DeployStatus::Failed : models::DeployStatus::Finished;
    }
    result.deployment = scripted_deployment(server_id, site_id, result.status);
    return result;
}

bool MockState::claim_end(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    const std::scoped_lock lock(mutex_);
    const auto entry = deployments_.find(key);
    if (entry == deployments_.end() || entry->second.poll_count <= running_stages ||
        entry->second.end_claimed)
        return false;
    entry->second.end_claimed = true;
    return true;
}

std::vector<MockActivity> MockState::activity() {
    std::vector<MockActivity> out;
    const std::scoped_lock lock(mutex_);
    for (const auto& [key, deployment] : deployments_) {
        MockActivity activity{key.first, key.second, !ended(deployment), failure_waits(deployment)};
        if (activity.deploying || activity.failed) out.push_back(activity);
    }
    return out;
}

bool MockState::acknowledge(std::uint64_t server_id, std::uint64_t site_id) {
    const std::scoped_lock lock(mutex_);
    auto entry = deployments_.find(deployment_key(server_id, site_id));
    if (entry == deployments_.end() || !failure_waits(entry->second)) return false;
    entry->second.carried_failure = false;
    if (ended(entry->second)) entry->second.acknowledged = true;
    return true;
}

}  // namespace quaylight
