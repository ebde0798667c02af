/*
 * Keeps one monitor per account and token and at most one watch per account, and passes the
 * callers' requests on to them. Deployments reach a monitor through follow() or through the
 * callback each watch is made with, and use_token() gathers an account's deployments on the
 * monitor of its current token. One mutex guards the maps, but monitors are mostly called after it
 * is released. That works because a monitor, once made, is destroyed only with the set, while a
 * watch may go earlier.
 */
#include "follow/monitor_set.hpp"

#include <algorithm>
#include <utility>

#include "base/diagnostics.hpp"

namespace quaylight::follow {

MonitorSet::MonitorSet(Factory make, WatchFactory make_watch)
    : make_(std::move(make)), make_watch_(std::move(make_watch)) {}

MonitorSet::~MonitorSet() {
    // End hooks still running may ask the set, so everything is stopped while the mutex and the
    // maps still exist.
    stop_all();
}

void MonitorSet::watch(const std::string& account, const std::optional<std::string>& token,
                       const WatchScope& scope, const WatchHooks& hooks) {
    const bool wanted = token && !scope.sites.empty() && make_watch_;
    // for_token() locks the same non-recursive mutex, so it has to be called before the lock below
    // is taken.
    DeployMonitor* monitor = wanted ? &for_token(account, *token) : nullptr;
    std::unique_ptr<DeployWatch> dropped;  // stopped outside the lock: its reads may be answering
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        auto found = watches_.find(account);
        // A watch keeps one token for life. If "t1" is held and "t2" arrives, the old watch is
        // dropped and a new one made; if "t1" arrives again, the watch stays and only its scope is
        // set.
        if (found != watches_.end() && (!wanted || found->second.token != *token)) {
            dropped = std::move(found->second.watch);
            watches_.erase(found);
            found = watches_.end();
        }
        if (wanted) {
            if (found == watches_.end()) {
                // The callback holds a plain pointer to the monitor, which stays valid because
                // even a dropped account's monitors are kept until the set goes. The hooks are
                // taken here only: a later call with the same token does not replace them.
                auto made =
                    make_watch_(account, *token,
                                [monitor, end_hook = hooks.end_hook](
                                    const SiteKey& site, const models::Deployment& seen) {
                                    (void)monitor->follow_if_new(
                                        site, seen.id, end_hook ? end_hook(site) : EndHook{});
                                });
                if (hooks.on_problems) made->set_on_problems(hooks.on_problems);
                found = watches_.emplace(account, Watch{*token, std::move(made)}).first;
            }
            found->second.watch->set_scope(scope);
        }
    }
    if (dropped) {
        dropped->stop();
        // Its problems are gone with it.
        if (hooks.on_problems) hooks.on_problems();
    }
}

std::vector<std::string> MonitorSet::watch_problems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems;
    for (const auto& [account, watch] : watches_) {
        auto more = watch.watch->problems();
        problems.insert(problems.end(), std::make_move_iterator(more.begin()),
                        std::make_move_iterator(more.end()));
    }
    return problems;
}

void MonitorSet::follow(const std::string& token, const SiteKey& site, const FollowTarget& target,
                        EndHook on_end) {
    // Following comes before the look at the current token. If use_token() records a new token
    // before that look, the check below moves the deployment; if it does so afterwards, its own
    // hand-over finds the deployment already on this monitor. In the reverse order a change in
    // between could be missed.
    for_token(site.account, token).follow(site, target, std::move(on_end));
    std::optional<std::string> current;
    {
        std::lock_guard lock(mutex_);
        if (auto found = current_tokens_.find(site.account); found != current_tokens_.end())
            current = found->second;
    }
    // use_token() takes the lock itself, so the token was copied and the lock released first. An
    // account with no recorded token leaves the deployment where it is.
    if (current && *current != token) use_token(site.account, *current);
}

void MonitorSet::use_token(const std::string& account, const std::string& token) {
    DeployMonitor& to = for_token(account, token);
    std::vector<DeployMonitor*> others;
    {
        std::lock_guard lock(mutex_);
        // The token is recorded under the same lock that collects the other monitors. A monitor
        // made later for an older token is not in the list, but follow() then reads the new token
        // and hands over itself.
        current_tokens_[account] = token;
        for (auto& [key, monitor] : monitors_) {
            if (key.first == account && key.second != token) others.push_back(monitor.get());
        }
    }
    // Monitors live as long as the set: handing over outside its lock is safe.
    for (auto* monitor : others) monitor->hand_over(to);
}

void MonitorSet::drop_account(const std::string& account) {
    std::unique_ptr<DeployWatch> watch;
    std::vector<DeployMonitor*> stopping;
    {
        std::lock_guard lock(mutex_);
        if (auto found = watches_.find(account); found != watches_.end()) {
            watch = std::move(found->second.watch);
            watches_.erase(found);
        }
        current_tokens_.erase(account);
        for (auto it = monitors_.begin(); it != monitors_.end();) {
            if (it->first.first != account) {
                ++it;
                continue;
            }
            stopping.push_back(it->second.get());
            // Only the ownership moves; the object keeps its address, so the pointer just stored
            // and those that callers still hold remain valid.
            retired_.push_back(std::move(it->second));
            it = monitors_.erase(it);
        }
    }
    // Outside the lock, as in stop_all(): a stop waits for the end hooks under way.
    for (auto* monitor : stopping) monitor->stop();
    if (watch) watch->stop();
    diagnostics::log(diagnostics::Category::Follow, [&] {
        return "account " + account + " removed: " + std::to_string(stopping.size()) +
               " monitor(s) stopped";
    });
}

// The look runs under the lock because a watch, unlike a monitor, can be destroyed once it has
// left the map.
void MonitorSet::with_watch(const std::function<void(const DeployWatch&)>& look) const {
    std::lock_guard lock(mutex_);
    for (const auto& [account, watch] : watches_) look(*watch.watch);
}

DeployMonitor& MonitorSet::for_token(const std::string& account, const std::string& token) {
    std::lock_guard lock(mutex_);
    // The lookup adds an empty slot for a new pair, and it is filled under the same lock, so two
    // threads asking at once share one monitor. The factory therefore must not call back into the
    // set.
    auto& slot = monitors_[{account, token}];
    if (!slot) {
        slot = make_(account, token);
        slot->set_on_change(on_change_);
        if (stopped_) slot->stop();
    }
    return *slot;
}

std::vector<DeployMonitor*> MonitorSet::all() const {
    std::vector<DeployMonitor*> out;
    std::lock_guard lock(mutex_);
    out.reserve(monitors_.size());
    for (const auto& [key, monitor] : monitors_) out.push_back(monitor.get());
    return out;
}

std::vector<SiteActivity> MonitorSet::activity() const {
    std::map<SiteKey, SiteActivity> merged;
    // Monitors live as long as the set: reading them outside its lock is safe.
    for (const auto* monitor : all()) {
        for (auto& activity : monitor->activity()) {
            // The first monitor's entry stays unless a later one is deploying: a failed entry
            // followed by a running one gives the running one, and the reverse order gives the
            // same. emplace() copies, so `activity` is still whole when it is moved in. The map
            // also puts the result in SiteKey order.
            auto [at, added] = merged.emplace(activity.site, activity);
            if (!added && activity.deploying) at->second = std::move(activity);
        }
    }
    std::vector<SiteActivity> out;
    out.reserve(merged.size());
    for (auto& [key, activity] : merged) out.push_back(std::move(activity));
    return out;
}

bool MonitorSet::acknowledge(const SiteKey& site) {
    bool any = false;
    // The call stands left of `||` so that it runs for each monitor; the other way round, the
    // first success would skip the rest.
    for (auto* monitor : all()) any = monitor->acknowledge(site) || any;
    return any;
}

void MonitorSet::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
    for (auto& [key, monitor] : monitors_) monitor->set_on_change(on_change_);
}

std::optional<PollAnswer> MonitorSet::answer(const SiteKey& site,
                                             const std::optional<std::string>& token,
                                             std::optional<std::uint64_t> deployment_id) {
    std::vector<DeployMonitor*> order;
    {
        std::lock_guard lock(mutex_);
        if (token) {
            if (auto found = monitors_.find({site.account, *token}); found != monitors_.end())
                order.push_back(found->second.get());
        }
        // Adds the account's remaining monitors, leaving out the token's own so that it is not
        // asked twice. Without a token they are asked in the map's token order.
        for (auto& [key, monitor] : monitors_) {
            if (key.first == site.account && (!token || key.second != *token))
                order.push_back(monitor.get());
        }
    }
    // Monitors live as long as the set: reading them outside its lock is safe.
    for (auto* monitor : order) {
        if (auto found = monitor->answer(site, deployment_id)) return found;
    }
    return std::nullopt;
}

void MonitorSet::stop_all() {
    std::vector<std::unique_ptr<DeployWatch>> watches;
    std::vector<DeployMonitor*> monitors;
    {
        std::lock_guard lock(mutex_);
        // The flag is set under the lock that collects the monitors: one made before is in the
        // list, and one made after sees the flag in for_token().
        stopped_ = true;
        // Watches leave the map and are destroyed when this function returns, while monitors stay
        // in theirs. A second call, as from the destructor after an explicit stop, finds no
        // watches but stops the monitors again.
        for (auto& [account, watch] : watches_) watches.push_back(std::move(watch.watch));
        watches_.clear();
        for (auto& [key, monitor] : monitors_) monitors.push_back(monitor.get());
    }
    // Outside the lock: a monitor's stop() waits for the end hooks under way, and a hook may
    // ask the set (acknowledging a failure seen in the Deploy Log in front). Monitors live as
    // long as the set; one made from now on is stopped when made.
    for (auto* monitor : monitors) monitor->stop();
    for (auto& watch : watches) watch->stop();
}

}  // namespace quaylight::follow
