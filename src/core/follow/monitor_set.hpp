// The monitors of every token the program used, and the watch of deployments started elsewhere:
// the one place that holds both, so that neither includes the other. Any thread may call it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "follow/deploy_monitor.hpp"
#include "follow/deploy_watch.hpp"

namespace quaylight::follow {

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
