// The mock service: fixed servers and sites and a scripted deployment, so the whole flow runs
// without a Forge account (QUAYLIGHT_MOCK).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "forge/models.hpp"

namespace quaylight {

struct MockDeployment {
    std::uint32_t poll_count = 0;
    bool will_fail = false;
    bool end_claimed = false;
    // As for a followed deployment: a failure waits to be seen until the user opens its log or
    // the site's next deployment succeeds.
    bool carried_failure = false;
    bool acknowledged = false;
};

// A scripted deployment as the tray shows it.
struct MockActivity {
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    bool deploying = false;
    bool failed = false;
    bool operator==(const MockActivity&) const = default;
};

class MockState {
  public:
    static std::vector<models::Server> servers();
    static std::vector<models::Site> sites();
    // Registers a fresh script for the pair, replacing any earlier one.
    void start_deploy(std::uint64_t server_id, std::uint64_t site_id);
    // One poll: advances the pair's script by exactly one stage.
    models::DeployPollResult poll_deploy(std::uint64_t server_id, std::uint64_t site_id);
    // True exactly once per start of the pair, once its script has ended: the one poll that
    // tells the desktop about the end.
    bool claim_end(std::uint64_t server_id, std::uint64_t site_id);
    // The scripts that run (started, end not yet polled) or whose failure waits to be seen.
    std::vector<MockActivity> activity();
    // The user opened the site's log; true when a failure waited to be seen there.
    bool acknowledge(std::uint64_t server_id, std::uint64_t site_id);

  private:
    std::mutex mutex_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, MockDeployment> deployments_;
};

}  // namespace quaylight
