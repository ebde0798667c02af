// The deployment monitor: follows every deployment the program started, until Forge ends it,
// whether or not a window is open, several sites at once. One monitor per token
// (MonitorSet hands them out). It steps each deployment's follower on a timer of its own on the
// runtime; pages only read what it knows (answer() never sends a request) and, by reading,
// mark a deployment as shown in a front window, which then is asked more often and at a higher
// priority in the request budget.
//
// A followed site is keyed by organization, server and site, so equal ids in two organizations
// never mix. A new deployment of a site replaces the one followed there. A deployment seen while
// another of the same site is still followed waits its turn and is followed once that one ended
// (a queued push behind a running one). Results stay after the end, so a page (or a
// notification's click) opened later still shows the log and the outcome, of the site's latest
// deployment and of the few before it.
//
// States of one followed deployment: following (its follower steps on the timer), over (Forge
// ended it, or following stopped on an error: its last answer stays readable). The monitor as a
// whole: idle (no timer), ticking (a timer while anything is followed), stopped (after stop():
// no timer, nothing more is sent; answers stay readable).
//
// What the tray shows comes from here too (activity()): the sites whose deployment runs, and
// those whose last deployment failed while nobody looked, until the user opens its log
// (acknowledge()) or the site's next deployment succeeds. A change of either calls the change
// hook, from the thread that saw it.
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
#include <vector>

#include <asio/any_io_executor.hpp>

#include "follow/deploy_follower.hpp"
#include "follow/site_key.hpp"

namespace quaylight::follow {

struct MonitorOptions {
    Timing timing{};
    // The timer wakes when the next request is due, but never sooner than this after its last
    // wake, and never later than `longest_sleep` (a page may start reading meanwhile).
    std::chrono::milliseconds tick{500};
    std::chrono::milliseconds longest_sleep{30'000};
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
    // Follows the deployment with this id unless it is followed already. While another
    // deployment of the site is still followed (which may be ours, not yet named), this one
    // waits and is followed once that one ended, unless it turned out to be that very one.
    // True when it is followed now or waits its turn.
    bool follow_if_new(const SiteKey& site, std::uint64_t deployment_id, EndHook on_end = {});
    // Sites that deploy or whose failure waits to be seen, in key order.
    std::vector<SiteActivity> activity() const;
    // The user opened the site's log: a failure there no longer waits to be seen. True when
    // there was one.
    bool acknowledge(const SiteKey& site);
    // Called after activity() may have changed; not after stop().
    void set_on_change(std::function<void()> on_change);
    // What the site's page shows, from what is known; none when the site was never followed.
    // Marks the site's deployment as shown. With an id: that deployment's, when it is the one
    // followed or one of the few before it.
    std::optional<PollAnswer> answer(const SiteKey& site,
                                     std::optional<std::uint64_t> deployment_id = std::nullopt);
    // The token changed: every deployment this monitor follows (and every failure waiting to
    // be seen) moves to `to`, which asks Forge with its own token from then on. This one is left
    // empty.
    void hand_over(DeployMonitor& to);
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

}  // namespace quaylight::follow
