// One deployment poll: where the deployment of a site stands now.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "forge/models.hpp"

namespace quaylight {

class AppHandle;

namespace commands {

using PollResult = std::expected<models::DeployPollResult, std::string>;
using PollCallback = std::function<void(PollResult)>;

// Answers one poll; `done` is called exactly once, on a runtime worker (mock mode, after 800 ms
// from the mock service, without a token) or at once on the caller's thread. Otherwise the
// deployment monitor answers from what it knows and no request is sent: the deployment this
// program started on the site (of that organization, or of the first cached server with that id
// when none is named), or, for a site it never followed, an unknown status and no log. Failures:
// "No API token configured", "This Forge account was removed.", and the text following stopped
// with (a refused token, a missing permission, a deployment Forge no longer finds).
// `account`: the account the page named; none: the first. With `deployment_id`, that
// deployment's result when it is still known (the latest one's when it is not).
void deploy_poll(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                 const std::optional<std::string>& organization,
                 const std::optional<std::string>& account,
                 std::optional<std::uint64_t> deployment_id, const PollCallback& done);

}  // namespace commands
}  // namespace quaylight
