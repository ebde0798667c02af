// Forge as the deployment monitor sees it: the followers' two requests through ApiClient, with
// the monitor's token, in that token's request budget; and the monitors of an account, which
// read Forge so, or the mock service's scripts for the mock account.
#pragma once

#include <memory>
#include <string>

#include "base/http.hpp"
#include "follow/monitor_set.hpp"
#include "forge/account.hpp"

namespace quaylight {

class MockState;
class Runtime;

namespace follow {

// The deployment (by id, else the site's newest) and its output, for one site.
std::shared_ptr<DeploymentSource> forge_source(const ForgeAccount& account, std::string token,
                                               const SiteKey& site, http::Engine& engine);

// The watch's reads of the account's Forge with this token, at the background priority of that
// token's request budget.
std::shared_ptr<WatchSource> forge_watch_source(const ForgeAccount& account, std::string token,
                                                http::Engine& engine);

// The program's monitors: one per token, on the runtime's timers, asking the account's Forge
// (or, for the mock account, the scripts of `mock`); each token's watch reads the same way on
// the same timers. The runtime, the engine and `mock` must outlive the set.
std::unique_ptr<MonitorSet> forge_monitors(const ForgeAccount& account, Runtime& runtime,
                                           MockState& mock,
                                           http::Engine& engine = http::Engine::shared(),
                                           MonitorOptions options = {},
                                           WatchTiming watch_timing = {});

}  // namespace follow
}  // namespace quaylight
