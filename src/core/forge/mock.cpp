// The mock service's fixed tables and its scripted deployment.
#include "forge/mock.hpp"

#include "forge/forge_service.hpp"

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

models::Deployment scripted_deployment(std::uint64_t id, std::uint64_t server_id,
                                       std::uint64_t site_id, models::DeployStatus status) {
    models::Deployment deployment;
    deployment.id = id;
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

std::vector<models::Server> MockState::client_servers() {
    models::Server web{301, "client-web", "10.1.0.1", true};
    web.organization_slug = "client-co";
    web.organization_name = "Client Co";
    models::Server worker{302, "client-worker", "10.1.0.2", true};
    worker.organization_slug = "client-co";
    worker.organization_name = "Client Co";
    return {web, worker};
}

std::vector<models::Site> MockState::client_sites() {
    std::vector<models::Site> sites{
        {3001, 301, "shop.client.test", std::nullopt, "client/shop", "main"},
        {3002, 301, "admin.client.test", std::nullopt, "client/admin", "main"},
        {3003, 302, "jobs.client.test", std::nullopt, "client/jobs", "main"},
    };
    for (auto& site : sites) site.organization_slug = "client-co";
    return sites;
}

models::Deployment MockState::start_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    const std::scoped_lock lock(mutex_);
    const auto id = next_id_++;
    deployments_.insert_or_assign(key, MockDeployment{id, 0, site_id == failing_site_id});
    return scripted_deployment(id, server_id, site_id, models::DeployStatus::Deploying);
}

models::DeployPollResult MockState::poll_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    std::uint32_t stage = 0;
    bool will_fail = false;
    std::uint64_t id = 0;
    {
        const std::scoped_lock lock(mutex_);
        const auto entry = deployments_.find(key);
        if (entry == deployments_.end()) {
            return {"No active deployment found.", models::DeployStatus::Unknown, std::nullopt,
                    std::nullopt};
        }
        stage = entry->second.poll_count;
        will_fail = entry->second.will_fail;
        id = entry->second.id;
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
    result.deployment = scripted_deployment(id, server_id, site_id, result.status);
    return result;
}

std::optional<models::Deployment> MockState::newest(std::uint64_t server_id,
                                                    std::uint64_t site_id) {
    const std::scoped_lock lock(mutex_);
    const auto entry = deployments_.find(deployment_key(server_id, site_id));
    if (entry == deployments_.end()) return std::nullopt;
    const MockDeployment& deployment = entry->second;
    const auto status = !ended(deployment)     ? models::DeployStatus::Deploying
                        : deployment.will_fail ? models::DeployStatus::Failed
                                               : models::DeployStatus::Finished;
    return scripted_deployment(deployment.id, server_id, site_id, status);
}

namespace {

// Answers at once, with any token, from the fixed tables and the scripts.
class MockService : public ForgeService {
  public:
    MockService(MockState& state, bool client) : state_(state), client_(client) {}

    void server_listing(const std::string&, ApiCallback<ServerListing> done) const override {
        done(ServerListing{client_ ? MockState::client_servers() : MockState::servers(), {}});
    }
    void all_sites(const std::string&, std::vector<models::Server>,
                   ApiCallback<std::vector<models::Site>> done) const override {
        done(client_ ? MockState::client_sites() : MockState::sites());
    }
    // The first account's user has a name; the client's token may not read it, and the account
    // is named after its organization.
    void user_name(const std::string&,
                   ApiCallback<std::optional<std::string>> done) const override {
        done(client_ ? std::nullopt : std::optional<std::string>("Mock Developer"));
    }
    void deployment_history(const std::string&, const SiteRef& site,
                            ApiCallback<std::vector<models::Deployment>> done,
                            std::size_t) const override {
        std::vector<models::Deployment> history;
        if (auto newest = state_.newest(site.server_id, site.site_id))
            history.push_back(std::move(*newest));
        done(std::move(history));
    }
    void deploy(const std::string&, const SiteRef& site,
                ApiCallback<DeployStarted> done) const override {
        done(DeployStarted{state_.start_deploy(site.server_id, site.site_id)});
    }

  private:
    MockState& state_;
    const bool client_;
};

}  // namespace

std::shared_ptr<const ForgeService> mock_service(MockState& state, bool client) {
    return std::make_shared<const MockService>(state, client);
}

}  // namespace quaylight
