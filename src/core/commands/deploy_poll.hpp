// One deployment poll: where the deployment of a site stands now.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "forge/models.hpp"
#include "http.hpp"

namespace quaylight {

class AppHandle;

namespace commands {

using PollResult = std::expected<models::DeployPollResult, std::string>;
using PollCallback = std::function<void(PollResult)>;

// Starts one poll and returns at once; `done` is called exactly once, on a runtime worker
// (mock mode), on the HTTP engine's thread, or on the caller's when the answer is the site
// follower's last result. Mock mode answers after 800 ms from the mock service, without a
// token. Otherwise the site's follower answers (one per site, shared by every window): it
// follows the deployment this program started there, or the site's newest one. Failures: "No
// API token configured", and a refused token's text once, after which that follower stops.
// When a followed deployment ends, the desktop is told (see deploy_notice.hpp).
void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id, PollCallback done,
                 http::Engine& engine = http::Engine::shared());

}  // namespace commands
}  // namespace quaylight
