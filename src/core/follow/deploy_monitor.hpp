// The deployment monitor: follows every deployment the program started, until Forge ends it,
// whether or not a window is open, several sites at once. One monitor per token
// (MonitorSet hands them out). It steps each deployment's follower on a timer of its own on the
// runtime; pages only read what it knows (answer() never sends a request) and, by reading,
// mark a deployment as shown in a front window, which then is asked more often and at a higher
// priority in the request budget.
//
// A followed site is keyed by organization, server and site, so equal ids in two organizations
// never mix. A new deployment of a site replaces the one followed there. Results stay after the
// end, so a page (or a notification's click) opened later still shows the log and the outcome.
//
// States of one followed deployment: following (its follower steps on the timer), over (Forge
// ended it, or following stopped on an error: its last answer stays readable). The monitor as a
// whole: idle (no timer), ticking (a timer while anything is followed), stopped (after stop():
// no timer, nothing more is sent; answers stay readable).
//
// Any thread may call it. stop() waits for nothing: the runtime's shutdown joins its workers.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>

#include "follow/deploy_follower.hpp"

namespace quaylight::follow {

struct SiteKey {
    std::optional<std::string> organization;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    auto operator<=>(const SiteKey&) const = default;
};

struct MonitorOptions {
    Timing timing{};
    // How often the timer looks for due requests.
    std::chrono::milliseconds tick{500};
    // A deployment whose answer a page read within this time counts as shown.
    std::chrono::milliseconds shown_for{5000};
    Clock clock = [] { return std::chrono::steady_clock::now(); };
};

class DeployMonitor {
  public:
    // The source a new follower of that site asks Forge through.
    using SourceFactory = std::function<std::shared_ptr<DeploymentSource>(const SiteKey&)>;

    DeployMonitor(const asio::any_io_executor& executor, SourceFactory make_source,
                  MonitorOptions options = {});
    ~DeployMonitor();
    DeployMonitor(const DeployMonitor&) = delete;
    DeployMonitor& operator=(const DeployMonitor&) = delete;

    // Starts following a deployment of the site (replacing the one followed there).
    void follow(const SiteKey& site, const FollowTarget& target, EndHook on_end = {});
    // What the site's page shows, from what is known; none when the site was never followed.
    // Marks the site's deployment as shown.
    std::optional<PollAnswer> answer(const SiteKey& site);
    // Sites whose deployment is still followed.
    std::size_t following() const;
    std::size_t requests_sent() const;
    // Cancels the timer; nothing more is sent and no end hook runs after it returns (it waits
    // for one that is running). Answers stay readable.
    void stop();

  private:
    // Shared with the timer's handler, which holds it only weakly.
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The monitors of all tokens the program used, each created on first use.
class MonitorSet {
  public:
    using Factory = std::function<std::unique_ptr<DeployMonitor>(const std::string& token)>;
    explicit MonitorSet(Factory make) : make_(std::move(make)) {}

    DeployMonitor& for_token(const std::string& token);
    // The answer of whichever monitor follows the site (the current token's first).
    std::optional<PollAnswer> answer(const SiteKey& site, const std::optional<std::string>& token);
    void stop_all();

  private:
    Factory make_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<DeployMonitor>> monitors_;
    bool stopped_ = false;
};

}  // namespace quaylight::follow
