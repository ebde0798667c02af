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

namespace quaylight::follow {

struct SiteKey {
    std::optional<std::string> organization;
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    auto operator<=>(const SiteKey&) const = default;
};

// "acme/1/11" (organization, server, site), as the diagnostics log names a site.
std::string to_string(const SiteKey& site);

// One site as the tray shows it.
struct SiteActivity {
    SiteKey site;
    bool deploying = false;  // a deployment of it is followed and runs
    bool failed = false;     // its last deployment failed and its log has not been opened since
    bool operator==(const SiteActivity&) const = default;
};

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

class DeployWatch;
struct WatchScope;

// What the watch's owner hears of it.
struct WatchHooks {
    // Tells the end of a deployment the watch saw.
    std::function<EndHook(const SiteKey&)> end_hook;
    // The watch's problems changed (DeployWatch::problems()).
    std::function<void()> on_problems;
};

// The monitors of all tokens the program used, each created on first use, and the watch of
// deployments started elsewhere, which reads with one token (the current one) at a time.
class MonitorSet {
  public:
    using Factory = std::function<std::unique_ptr<DeployMonitor>(const std::string& token)>;
    using OnSeen = std::function<void(const SiteKey&, const models::Deployment&)>;
    using WatchFactory =
        std::function<std::unique_ptr<DeployWatch>(const std::string& token, OnSeen on_seen)>;
    explicit MonitorSet(Factory make, WatchFactory make_watch = {});
    ~MonitorSet();
    MonitorSet(const MonitorSet&) = delete;
    MonitorSet& operator=(const MonitorSet&) = delete;

    DeployMonitor& for_token(const std::string& token);
    // Follows with the monitor of that token; when the token is no longer the current one (it
    // changed while the deploy was sent) the deployment moves to the current one at once.
    void follow(const std::string& token, const SiteKey& site, const FollowTarget& target,
                EndHook on_end);
    // The token the program uses now: what the other tokens' monitors follow moves to its
    // monitor, so that no deployment is followed twice or with a token that was replaced.
    void use_token(const std::string& token);
    // Every monitor's activity (a site followed by two monitors is told once, the running one).
    std::vector<SiteActivity> activity() const;
    bool acknowledge(const SiteKey& site);
    // Given to every monitor, those made later too.
    void set_on_change(std::function<void()> on_change);
    // The answer of whichever monitor follows the site (the current token's first); with an
    // id, of that deployment.
    std::optional<PollAnswer> answer(const SiteKey& site, const std::optional<std::string>& token,
                                     std::optional<std::uint64_t> deployment_id = std::nullopt);
    // Watches the sites of the scope with this token, and with no other: a deployment the watch
    // sees is followed by that token's monitor and told, when it ends, by `hooks.end_hook(site)`.
    // Without a token or sites there is no watch.
    void watch(const std::optional<std::string>& token, const WatchScope& scope,
               const WatchHooks& hooks);
    // The problems of the watch there is (none without one).
    std::vector<std::string> watch_problems() const;
    // Runs `look` with the watch there is, under the set's lock (it must not call back).
    void with_watch(const std::function<void(const DeployWatch&)>& look) const;
    void stop_all();

  private:
    std::vector<DeployMonitor*> all() const;

    Factory make_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<DeployMonitor>> monitors_;
    std::function<void()> on_change_;
    WatchFactory make_watch_;
    std::optional<std::string> watch_token_;
    std::unique_ptr<DeployWatch> watch_;
    std::optional<std::string> current_token_;
    bool stopped_ = false;
};

}  // namespace quaylight::follow
