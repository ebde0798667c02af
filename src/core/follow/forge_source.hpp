// Forge as the deployment monitor sees it: the followers' two requests through ApiClient, with
// the monitor's token, in that token's request budget.
#pragma once

#include <memory>
#include <string>

#include "follow/deploy_monitor.hpp"
#include "http.hpp"

namespace quaylight {

class Runtime;

namespace follow {

// The deployment (by id, else the site's newest) and its output, for one site.
std::shared_ptr<DeploymentSource> forge_source(std::string api_url, std::string token,
                                               const SiteKey& site, http::Engine& engine);

// The program's monitors: one per token, on the runtime's timers, asking Forge at `api_url`.
// The runtime and the engine must outlive the set.
std::unique_ptr<MonitorSet> forge_monitors(std::string api_url, Runtime& runtime,
                                           http::Engine& engine = http::Engine::shared(),
                                           MonitorOptions options = {});

}  // namespace follow
}  // namespace quaylight
