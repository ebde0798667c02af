// Forge as the deployment monitor sees it: the followers' two requests through ApiClient, with
// the monitor's token, in that token's request budget.
#pragma once

#include <memory>
#include <string>

#include "base/http.hpp"
#include "follow/monitor_set.hpp"

namespace quaylight {

class Runtime;

namespace follow {

// The deployment (by id, else the site's newest) and its output, for one site.
std::shared_ptr<DeploymentSource> forge_source(std::string api_url, std::string token,
                                               const SiteKey& site, http::Engine& engine);

// The watch's reads of Forge at `api_url` with this token, at the background priority of that
// token's request budget.
std::shared_ptr<WatchSource> forge_watch_source(std::string api_url, std::string token,
                                                http::Engine& engine);

// The program's monitors: one per token, on the runtime's timers, asking Forge at `api_url`;
// each token's watch reads through forge_watch_source on the same timers.
// The runtime and the engine must outlive the set.
std::unique_ptr<MonitorSet> forge_monitors(const std::string& api_url, Runtime& runtime,
                                           http::Engine& engine = http::Engine::shared(),
                                           MonitorOptions options = {},
                                           WatchTiming watch_timing = {});

}  // namespace follow
}  // namespace quaylight
