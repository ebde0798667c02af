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

// The monitors of all tokens the program used, one set per account of the user (its key; ""
// where the program holds one account's sites), each created on first use, and each account's
// watch of deployments started elsewhere, which reads with that account's current token. An
// account's deployments, watch and problems never reach another account's monitors.
class MonitorSet {
  public:
    using Factory = std::function<std::unique_ptr<DeployMonitor>(const std::string& account,
                                                                 const std::string& token)>;
    using OnSeen = std::function<void(const SiteKey&, const models::Deployment&)>;
    using WatchFactory = std::function<std::unique_ptr<DeployWatch>(
        const std::string& account, const std::string& token, OnSeen on_seen)>;
    explicit MonitorSet(Factory make, WatchFactory make_watch = {});
    ~MonitorSet();
    MonitorSet(const MonitorSet&) = delete;
    MonitorSet& operator=(const MonitorSet&) = delete;

    DeployMonitor& for_token(const std::string& account, const std::string& token);
    DeployMonitor& for_token(const std::string& token) { return for_token({}, token); }
    // Follows with the monitor of that token of the site's account; when the token is no
    // longer the account's current one (it changed while the deploy was sent) the deployment
    // moves to the current one at once.
    void follow(const std::string& token, const SiteKey& site, const FollowTarget& target,
                EndHook on_end);
    // The token the account uses now: what the account's other tokens' monitors follow moves to
    // its monitor, so that no deployment is followed twice or with a token that was replaced.
    void use_token(const std::string& account, const std::string& token);
    void use_token(const std::string& token) { use_token({}, token); }
    // The account is gone: its monitors and watch stop (nothing of it is told any more) and its
    // activity leaves the set's.
    void drop_account(const std::string& account);
    // Every monitor's activity (a site followed by two monitors is told once, the running one).
    std::vector<SiteActivity> activity() const;
    bool acknowledge(const SiteKey& site);
    // Given to every monitor, those made later too.
    void set_on_change(std::function<void()> on_change);
    // The answer of whichever monitor of the site's account follows the site (the token's
    // first); with an id, of that deployment.
    std::optional<PollAnswer> answer(const SiteKey& site, const std::optional<std::string>& token,
                                     std::optional<std::uint64_t> deployment_id = std::nullopt);
    // Watches the account's sites of the scope with this token, and with no other: a deployment
    // the watch sees is followed by that token's monitor and told, when it ends, by
    // `hooks.end_hook(site)`. Without a token or sites the account has no watch.
    void watch(const std::string& account, const std::optional<std::string>& token,
               const WatchScope& scope, const WatchHooks& hooks);
    void watch(const std::optional<std::string>& token, const WatchScope& scope,
               const WatchHooks& hooks) {
        watch({}, token, scope, hooks);
    }
    // The problems of every account's watch (none without one).
    std::vector<std::string> watch_problems() const;
    // Runs `look` with each watch there is, under the set's lock (it must not call back).
    void with_watch(const std::function<void(const DeployWatch&)>& look) const;
    void stop_all();

  private:
    struct Watch {
        std::string token;
        std::unique_ptr<DeployWatch> watch;
    };
    std::vector<DeployMonitor*> all() const;

    Factory make_;
    mutable std::mutex mutex_;
    // By account, then token.
    std::map<std::pair<std::string, std::string>, std::unique_ptr<DeployMonitor>> monitors_;
    // The monitors of accounts that were dropped: stopped, kept until the set goes, since
    // callers read monitors outside the lock.
    std::vector<std::unique_ptr<DeployMonitor>> retired_;
    std::function<void()> on_change_;
    WatchFactory make_watch_;
    std::map<std::string, Watch> watches_;               // by account
    std::map<std::string, std::string> current_tokens_;  // by account
    bool stopped_ = false;
};

}  // namespace quaylight::follow
