// The mock service: fixed servers and sites and a scripted deployment, so the whole flow runs
// without a Forge account (QUAYLIGHT_MOCK).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forge/models.hpp"

namespace quaylight {

struct MockDeployment {
    std::uint64_t id = 0;
    std::uint32_t poll_count = 0;
    bool will_fail = false;
};

// The scripts of the deployments started in mock mode. The program follows them as it follows
// Forge's: through the mock's service and sources (mock_service here, follow/mock_source), with
// the same monitor, watch, tray and notices. Any thread.
class MockState {
  public:
    // `answer_delay`: how long the mock's deployment requests take, as a request to Forge does.
    explicit MockState(std::chrono::milliseconds answer_delay = std::chrono::milliseconds{800})
        : answer_delay_(answer_delay) {}

    std::chrono::milliseconds answer_delay() const { return answer_delay_; }
    static std::vector<models::Server> servers();
    static std::vector<models::Site> sites();
    // A client's account: one organization, "Client Co", with two servers (ids of their own, so
    // that the scripts of the two accounts never meet).
    static std::vector<models::Server> client_servers();
    static std::vector<models::Site> client_sites();
    // The mock accounts: the first lists the tables above, every other the client's.
    static constexpr const char* first_account = "a1";
    // Registers a fresh script for the pair, replacing any earlier one, and answers with its
    // deployment as it starts. Each start has an id of its own, the first 9999.
    models::Deployment start_deploy(std::uint64_t server_id, std::uint64_t site_id);
    // One poll: advances the pair's script by exactly one stage.
    models::DeployPollResult poll_deploy(std::uint64_t server_id, std::uint64_t site_id);
    // The pair's latest deployment as it stands, without advancing it; none when none started.
    std::optional<models::Deployment> newest(std::uint64_t server_id, std::uint64_t site_id);
    // The deployments every site had before the program started, newest first, timed back
    // from `now`: finished two hours before, failed the day before (its log says why), finished
    // three days before. Ids are the site's id * 100 + 3, 2, 1.
    static std::vector<models::Deployment> past_deployments(
        std::uint64_t server_id, std::uint64_t site_id,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
    // The pair's deployments, newest first: the one started last (as it stands), then the past.
    std::vector<models::Deployment> history(std::uint64_t server_id, std::uint64_t site_id);
    // The log of one of the pair's deployments: a past one's, or the script's as far as it has
    // gone; none for an id the pair never had.
    std::optional<std::string> log_of(std::uint64_t server_id, std::uint64_t site_id,
                                      std::uint64_t deployment_id);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, MockDeployment> deployments_;
    std::uint64_t next_id_ = 9999;
    const std::chrono::milliseconds answer_delay_;
};

class ForgeService;
// The mock's stand-in for Forge's lists and deploys: the fixed tables (the client's with
// `client`), the scripts of `state`, at once and with any token. `state` must outlive it.
std::shared_ptr<const ForgeService> mock_service(MockState& state, bool client = false);

}  // namespace quaylight
