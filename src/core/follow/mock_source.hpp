// The mock service as the monitor and the watch read it: the scripted deployments of a
// MockState, so that mock mode runs the same monitor, watch, tray looks and notices as an
// account at Forge. Each answer of a deployment request comes after the mock's pause, as over a
// network.
#pragma once

#include <memory>
#include <string>

#include "follow/deploy_follower.hpp"
#include "follow/deploy_watch.hpp"
#include "follow/site_key.hpp"

namespace quaylight {
class MockState;
class Runtime;
}  // namespace quaylight

namespace quaylight::follow {

// The site's scripted deployment: each request the follower sends (its status or its output)
// moves the script on by one stage. The answers arrive on the runtime after the mock's pause,
// on a timer (no worker waits). `mock` and `runtime` must outlive the source's requests.
std::shared_ptr<DeploymentSource> mock_source(MockState& mock, Runtime& runtime,
                                              const SiteKey& site);

// The watch's reads of the scripts: the site read only (one per shown site), answered at once
// with where each script stands, never moving it on. The sites it names are the account's.
std::shared_ptr<WatchSource> mock_watch_source(MockState& mock, std::string account = {});

}  // namespace quaylight::follow
