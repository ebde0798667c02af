// The mock service's fixed tables and its scripted deployment.
#include "forge/mock.hpp"

#include "forge/forge_service.hpp"

#include <array>
#include <ctime>
#include <string_view>

namespace quaylight {

namespace {

// The site whose deployments end in failure. start_deploy compares against it, and sites() has to
// keep a site with this id for the failure path to be reachable from the listing.
constexpr std::uint64_t failing_site_id = 2001;
// Number of polls that still report a running deployment. Polls one to four show the stages 0 to
// 3, and the fifth shows the ending.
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
// Guards the last length only: after an edit of full_log the three earlier lengths must be
// recounted by hand, or a stage would cut a line in the middle.
static_assert(stage_lengths.back() == full_log.size());

// Appended to the whole of full_log once the script has ended. That log already closes with a
// newline, so the newline that opens failure_ending produces a blank line before the error.
constexpr std::string_view success_ending = "FPM restarted.\n\nDeploy complete.\n";
constexpr std::string_view failure_ending = "\nERROR: FPM restart failed with exit code 1\n";

// Key of the deployments_ map. A site on a server has one slot, so starting, polling and looking
// up must all build their key here.
std::pair<std::uint64_t, std::uint64_t> deployment_key(std::uint64_t server_id,
                                                       std::uint64_t site_id) {
    return {server_id, site_id};
}

// poll_count is the number of polls already answered. After four it is 4 and the last answer was
// still a running stage; the fifth poll makes it 5, which is when poll_deploy has reported the
// ending. This keeps newest and log_of in step with what the last poll showed.
bool ended(const MockDeployment& deployment) {
    return deployment.poll_count > running_stages;
}

// Builds the deployment for the script from its id and status; everything else is constant, so
// repeated calls give equal results. Both times are fixed text, unlike those of the past
// deployments, which are computed from the clock.
models::Deployment scripted_deployment(std::uint64_t id, std::uint64_t server_id,
                                       std::uint64_t site_id, models::DeployStatus status) {
    models::Deployment deployment;
    deployment.id = id;
    deployment.server_id = server_id;
    deployment.site_id = site_id;
    deployment.status = std::string(models::to_string(status));
    deployment.started_at = "2025-01-01 12:00:00";
    // A running deployment has no end time; any other status gets one 30 seconds after the start.
    if (status != models::DeployStatus::Deploying) {
        deployment.ended_at = "2025-01-01 12:00:30";
    }
    deployment.commit_hash = "abc1234";
    deployment.commit_author = "Developer";
    deployment.commit_message = "Fix bug";
    deployment.displayable_type = "Deployment API";
    return deployment;
}

// The past deployments: how long before now each started, how long it took, how it ended, its
// commit and its log.
struct PastDeployment {
    // Subtracted from the current time at each call, so the entries keep their age however long
    // the program runs.
    std::chrono::minutes before;
    std::chrono::seconds took;
    std::string_view status;
    std::string_view hash;
    std::string_view message;
    // Returned whole by log_of, including the terminal colour codes that the failed entry
    // contains.
    std::string_view log;
};

// Ordered newest first, which history relies on because it does not sort. Ids are derived from the
// position, so adding or moving an entry changes the ids of others.
constexpr std::array<PastDeployment, 3> past{{
    {std::chrono::minutes{2 * 60}, std::chrono::seconds{72}, "finished", "4f9c2e17d0b3a8e6c5f1",
     "Show the order total in the cart\n\nAlso rounds to cents.",
     "Pulling latest changes...\nUpdating 1a2b3c4..4f9c2e1\nRunning composer install...\n"
     "Nothing to install, update or remove\nRunning php artisan migrate --force...\n"
     "Nothing to migrate.\nRestarting FPM...\nFPM restarted.\n\nDeploy complete.\n"},
    {std::chrono::minutes{26 * 60}, std::chrono::seconds{41}, "failed", "9d8e7f6a5b4c3d2e1f0a",
     "Upgrade the payment library",
     "Pulling latest changes...\nUpdating 0c1d2e3..9d8e7f6\nRunning composer install...\n"
     "\x1b[31mYour requirements could not be resolved to an installable set of packages.\x1b[0m\n"
     "  Problem 1\n    - acme/payments 3.0 requires php ^8.4 -> your php version (8.2.7) does "
     "not satisfy that requirement.\n\nERROR: composer install failed with exit code 2\n"},
    {std::chrono::minutes{3 * 24 * 60}, std::chrono::seconds{64}, "finished",
     "0c1d2e3f4a5b6c7d8e9f", "Add the order history page",
     "Pulling latest changes...\nRunning composer install...\nRunning php artisan migrate "
     "--force...\nMigrated: 2025_01_01_000000_create_orders_table\nRestarting FPM...\n"
     "FPM restarted.\n\nDeploy complete.\n"},
}};

// Forge's form of a time: "2026-05-24T14:11:01.000000Z".
std::string forge_time(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm utc{};
    // gmtime_r fills the caller's own struct, so concurrent calls do not share a buffer as they
    // would with gmtime.
    gmtime_r(&seconds, &utc);
    char text[32];
    // The fraction is literal zeros, since time_t holds whole seconds. The result has 27
    // characters and fits the buffer with its terminator.
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc);
    return std::string(text, length);
}

}  // namespace

// Turns the table into deployments of the given site, with times relative to `now`. With now at
// 12:00:00 the first entry started at 10:00:00 and, taking 72 seconds, ended at 10:01:12.
std::vector<models::Deployment> MockState::past_deployments(
    std::uint64_t server_id, std::uint64_t site_id, std::chrono::system_clock::time_point now) {
    std::vector<models::Deployment> out;
    for (std::size_t i = 0; i < past.size(); ++i) {
        const auto& entry = past[i];
        models::Deployment deployment;
        // Counts down so that newer entries get higher ids: site 1001 yields 100103, 100102 and
        // 100101. log_of repeats this formula to find the log, so the two must change together.
        deployment.id = site_id * 100 + (past.size() - i);
        deployment.server_id = server_id;
        deployment.site_id = site_id;
        deployment.status = std::string(entry.status);
        const auto started = now - entry.before;
        deployment.started_at = forge_time(started);
        deployment.ended_at = forge_time(started + entry.took);
        deployment.commit_hash = std::string(entry.hash);
        deployment.commit_author = "Developer";
        deployment.commit_message = std::string(entry.message);
        deployment.displayable_type = "push";
        out.push_back(std::move(deployment));
    }
    return out;
}

// The started deployment, if there is one, goes in front of the past ones. Order comes from this
// placement alone, not from comparing times. The lock is taken inside newest and is released
// before the past entries are built.
std::vector<models::Deployment> MockState::history(std::uint64_t server_id, std::uint64_t site_id) {
    std::vector<models::Deployment> out;
    if (auto started = newest(server_id, site_id)) out.push_back(std::move(*started));
    for (auto& deployment : past_deployments(server_id, site_id)) {
        out.push_back(std::move(deployment));
    }
    return out;
}

// Finds a log by deployment id without advancing the script. Nothing is returned for an unknown
// id, while an empty string means the deployment was started but not yet polled.
std::optional<std::string> MockState::log_of(std::uint64_t server_id, std::uint64_t site_id,
                                             std::uint64_t deployment_id) {
    // The constant table needs no lock and is tried first, so an id that matches here is never
    // looked up among the started deployments.
    for (std::size_t i = 0; i < past.size(); ++i) {
        if (deployment_id == site_id * 100 + (past.size() - i)) return std::string(past[i].log);
    }
    const std::scoped_lock lock(mutex_);
    const auto entry = deployments_.find(deployment_key(server_id, site_id));
    // The slot holds the latest deployment only; the id of one that was replaced by a later start
    // is no longer found.
    if (entry == deployments_.end() || entry->second.id != deployment_id) return std::nullopt;
    const MockDeployment& deployment = entry->second;
    // The stage the last poll showed: the script advances on its polls only.
    if (!ended(deployment)) {
        const std::uint32_t shown = deployment.poll_count;
        // poll_count is one ahead of the stage last shown, hence the minus one: after two polls
        // the log is cut at stage_lengths[1], 74 characters. Zero is handled apart because the
        // subtraction would wrap.
        return shown == 0 ? std::string()
                          : std::string(full_log.substr(0, stage_lengths[shown - 1]));
    }
    return std::string(full_log) +
           std::string(deployment.will_fail ? failure_ending : success_ending);
}

std::vector<models::Server> MockState::servers() {
    return {
        {101, "Production US", "10.0.0.1", true},
        {202, "Staging EU", "10.0.0.2", true},
    };
}

// The second value is the id of a server in servers(); the two tables must agree.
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

// Sites of the servers 301 and 302 from client_servers, stamped with the same organization slug.
std::vector<models::Site> MockState::client_sites() {
    std::vector<models::Site> sites{
        {3001, 301, "shop.client.test", std::nullopt, "client/shop", "main"},
        {3002, 301, "admin.client.test", std::nullopt, "client/admin", "main"},
        {3003, 302, "jobs.client.test", std::nullopt, "client/jobs", "main"},
    };
    for (auto& site : sites) site.organization_slug = "client-co";
    return sites;
}

// Puts a fresh script in the site's slot, replacing any earlier one even if it was still running.
// Whether it will fail is settled here, by the site id. The ids are not checked against the
// tables, so any pair can be deployed.
models::Deployment MockState::start_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    const std::scoped_lock lock(mutex_);
    const auto id = next_id_++;
    deployments_.insert_or_assign(key, MockDeployment{id, 0, site_id == failing_site_id});
    return scripted_deployment(id, server_id, site_id, models::DeployStatus::Deploying);
}

// Each call moves the script one step and returns the log up to that step, not just the new lines.
// A site without a started deployment gets the status Unknown and no deployment.
models::DeployPollResult MockState::poll_deploy(std::uint64_t server_id, std::uint64_t site_id) {
    const auto key = deployment_key(server_id, site_id);
    // Copies taken under the lock, so that the strings can be built after it is released without
    // touching a map entry another thread may replace.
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
        // Read before the increment: the first poll must see stage 0.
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

// Reports the slot's deployment with the status the last poll gave, without advancing it. Before
// the fifth poll that is Deploying.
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
    // Keeps a reference, so the state must outlive the service. Services made from one state share
    // its deployments; `client` only selects the listings and the user name.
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
                            std::size_t limit) const override {
        auto history = state_.history(site.server_id, site.site_id);
        // The list is newest first, so shrinking drops the oldest. The size check matters because
        // resize would otherwise pad a short list with blank deployments.
        if (history.size() > limit) history.resize(limit);
        done(std::move(history));
    }
    void deploy(const std::string&, const SiteRef& site,
                ApiCallback<DeployStarted> done) const override {
        done(DeployStarted{state_.start_deploy(site.server_id, site.site_id)});
    }
    void deployment_output(const std::string&, const SiteRef& site, std::uint64_t deployment_id,
                           ApiCallback<std::string> done) const override {
        auto log = state_.log_of(site.server_id, site.site_id, deployment_id);
        // Only a missing log is an error; the empty log of a deployment not yet polled is passed
        // on as a success.
        if (!log) {
            done(std::unexpected(ApiError::server("HTTP 404 Not Found - Deployment not found.")));
            return;
        }
        done(std::move(*log));
    }
    // The mock's deployments never hang: there is no state to drop.
    void reset_deployment_state(const std::string&, const SiteRef&,
                                ApiCallback<void> done) const override {
        done({});
    }

  private:
    // The methods are const, yet deploying changes this shared state through the reference;
    // MockState does its own locking.
    MockState& state_;
    const bool client_;
};

}  // namespace

std::shared_ptr<const ForgeService> mock_service(MockState& state, bool client) {
    return std::make_shared<const MockService>(state, client);
}

}  // namespace quaylight
