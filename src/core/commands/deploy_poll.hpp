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

// The status word of a deployment, compared exactly: "deploying", "finished", "failed";
// every other word is Unknown.
models::DeployStatus status_of(const std::string& word);

// Starts one poll and returns at once; `done` is called exactly once, on a runtime worker
// (mock mode) or on the HTTP engine's thread. Mock mode answers after 800 ms from the mock
// service, without a token. Otherwise the site's newest deployment and its log are fetched
// (ApiClient::site_progress); the only failure is "No API token configured".
void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id, PollCallback done,
                 http::Engine& engine = http::Engine::shared());

}  // namespace commands
}  // namespace quaylight
