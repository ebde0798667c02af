#include "follow/deploy_monitor.hpp"

#include "follow/deploy_watch.hpp"

#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

namespace quaylight::follow {

struct DeployMonitor::Shared : std::enable_shared_from_this<Shared> {
    struct Entry {
        std::shared_ptr<DeployFollower> follower;
        std::optional<std::chrono::steady_clock::time_point> read_at;
        // The deployment this one replaced failed unseen: that stays told until this one
        // succeeds or the user opens the log.
        bool carried_failure = false;
        bool acknowledged = false;  // this one's failure was seen
        bool over_told = false;     // its end has been passed to the change hook
    };

    Shared(const asio::any_io_executor& executor, SourceFactory make, MonitorOptions opts)
        : options(std::move(opts)), make_source(std::move(make)), timer(std::in_place, executor) {}

    const MonitorOptions options;
    const SourceFactory make_source;
    mutable std::mutex mutex;
    std::map<SiteKey, Entry> entries;
    // Used under mutex. Released by stop(), while the runtime still runs: the last reference
    // to this state may be dropped later, on another thread (a request answered after quit
    // ends a deployment), when the runtime the timer belongs to is gone.
    std::optional<asio::steady_timer> timer;
    bool armed = false;
    bool stopped = false;
    // End hooks run holding it shared; stop() takes it exclusively, so that no hook runs (and
    // reaches the application) once stop() has returned.
    std::shared_mutex hooks;
    bool hooks_closed = false;         // under hooks
    std::size_t retired_requests = 0;  // of followers replaced since

    std::function<void()> on_change;  // under mutex

    static SiteActivity activity_of(const SiteKey& key, const Entry& entry) {
        const auto outcome = entry.follower->outcome();
        SiteActivity activity{key, !entry.follower->over(), false};
        if (outcome == models::DeployStatus::Failed) {
            activity.failed = !entry.acknowledged;
        } else if (outcome != models::DeployStatus::Finished) {
            activity.failed = entry.carried_failure;
        }
        return activity;
    }

    // Tells the change hook, unless stop() has closed the hooks.
    void changed() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            hook = on_change;
        }
        if (!hook) return;
        std::shared_lock lock(hooks);
        if (!hooks_closed) hook();
    }

    bool shown(const Entry& entry, std::chrono::steady_clock::time_point now) const {
        return entry.read_at && now - *entry.read_at <= options.shown_for;
    }

    // Under mutex.
    void arm() {
        if (armed || stopped || !timer) return;
        armed = true;
        timer->expires_after(options.tick);
        timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->tick();
        });
    }

    void tick() {
        struct Due {
            std::shared_ptr<DeployFollower> follower;
            Priority priority;
        };
        std::vector<Due> due;
        bool ended = false;
        {
            std::lock_guard lock(mutex);
            armed = false;
            if (stopped) return;
            const auto now = options.clock();
            bool active = false;
            for (auto& [key, entry] : entries) {
                if (entry.follower->over()) {
                    ended = ended || !std::exchange(entry.over_told, true);
                    continue;
                }
                active = true;
                const bool is_shown = shown(entry, now);
                const auto at = entry.follower->next_due(is_shown);
                if (at && *at <= now)
                    due.push_back(
                        {entry.follower, is_shown ? Priority::Shown : Priority::Followed});
            }
            if (active) arm();
        }
        // Outside the lock: a source may answer at once, on this thread.
        for (auto& [follower, priority] : due) follower->step(priority);
        if (ended) changed();
    }
};

DeployMonitor::DeployMonitor(const asio::any_io_executor& executor, SourceFactory make_source,
                             MonitorOptions options)
    : shared_(std::make_shared<Shared>(executor, std::move(make_source), std::move(options))) {}

DeployMonitor::~DeployMonitor() {
    stop();
}

void DeployMonitor::follow(const SiteKey& site, const FollowTarget& target, EndHook on_end) {
    auto source = shared_->make_source(site);
    // A request still in flight at quit may end a deployment after the monitor has stopped.
    EndHook guarded = [weak = std::weak_ptr<Shared>(shared_),
                       on_end = std::move(on_end)](const models::DeployPollResult& result) {
        auto shared = weak.lock();
        if (!shared || !on_end) return;
        std::shared_lock lock(shared->hooks);
        if (!shared->hooks_closed) on_end(result);
    };
    auto follower =
        std::make_shared<DeployFollower>(target, std::move(source), shared_->options.clock,
                                         shared_->options.timing, std::move(guarded));
    std::shared_ptr<DeployFollower> replaced;  // released after the lock
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        auto& entry = shared_->entries[site];
        bool carried = false;
        if (entry.follower) {
            shared_->retired_requests += entry.follower->requests_sent();
            carried = Shared::activity_of(site, entry).failed;
        }
        replaced = std::exchange(entry.follower, std::move(follower));
        entry.carried_failure = carried;
        entry.acknowledged = false;
        entry.over_told = false;
        shared_->arm();
    }
    shared_->changed();
}

bool DeployMonitor::follow_if_new(const SiteKey& site, std::uint64_t deployment_id,
                                  EndHook on_end) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return false;
        auto found = shared_->entries.find(site);
        if (found != shared_->entries.end()) {
            const auto& follower = *found->second.follower;
            if (!follower.over() || follower.deployment_id() == deployment_id) return false;
        }
    }
    follow(site, FollowTarget{.deployment_id = deployment_id}, std::move(on_end));
    return true;
}

std::vector<SiteActivity> DeployMonitor::activity() const {
    std::vector<SiteActivity> out;
    std::lock_guard lock(shared_->mutex);
    for (const auto& [key, entry] : shared_->entries) {
        auto activity = Shared::activity_of(key, entry);
        if (activity.deploying || activity.failed) out.push_back(std::move(activity));
    }
    return out;
}

bool DeployMonitor::acknowledge(const SiteKey& site) {
    bool changed = false;
    {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->entries.find(site);
        if (found == shared_->entries.end()) return false;
        auto& entry = found->second;
        changed = Shared::activity_of(site, entry).failed;
        entry.carried_failure = false;
        if (entry.follower->outcome() == models::DeployStatus::Failed) entry.acknowledged = true;
    }
    if (changed) shared_->changed();
    return changed;
}

void DeployMonitor::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(shared_->mutex);
    shared_->on_change = std::move(on_change);
}

std::optional<PollAnswer> DeployMonitor::answer(const SiteKey& site) {
    std::shared_ptr<DeployFollower> follower;
    {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->entries.find(site);
        if (found == shared_->entries.end()) return std::nullopt;
        found->second.read_at = shared_->options.clock();
        follower = found->second.follower;
    }
    return follower->answer();
}

std::size_t DeployMonitor::following() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t count = 0;
    for (const auto& [key, entry] : shared_->entries) count += entry.follower->over() ? 0 : 1;
    return count;
}

std::size_t DeployMonitor::requests_sent() const {
    std::lock_guard lock(shared_->mutex);
    std::size_t count = shared_->retired_requests;
    for (const auto& [key, entry] : shared_->entries) count += entry.follower->requests_sent();
    return count;
}

void DeployMonitor::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        shared_->timer.reset();  // cancels a pending wait
    }
    std::unique_lock lock(shared_->hooks);
    shared_->hooks_closed = true;
}

MonitorSet::MonitorSet(Factory make, WatchFactory make_watch)
    : make_(std::move(make)), make_watch_(std::move(make_watch)) {}

MonitorSet::~MonitorSet() {
    stop_all();
}

void MonitorSet::watch(const std::optional<std::string>& token, const WatchScope& scope,
                       const std::function<EndHook(const SiteKey&)>& end_hook) {
    const bool wanted = token && !scope.sites.empty() && make_watch_;
    DeployMonitor* monitor = wanted ? &for_token(*token) : nullptr;
    std::unique_ptr<DeployWatch> dropped;  // stopped outside the lock: its reads may be answering
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        if (!wanted || watch_token_ != token) {
            dropped = std::move(watch_);
            watch_token_.reset();
        }
        if (wanted) {
            if (!watch_) {
                watch_ = make_watch_(*token, [monitor, end_hook](const SiteKey& site,
                                                                 const models::Deployment& seen) {
                    (void)monitor->follow_if_new(site, seen.id, end_hook(site));
                });
                watch_token_ = token;
            }
            watch_->set_scope(scope);
        }
    }
    if (dropped) dropped->stop();
}

void MonitorSet::with_watch(const std::function<void(const DeployWatch&)>& look) const {
    std::lock_guard lock(mutex_);
    if (watch_) look(*watch_);
}

DeployMonitor& MonitorSet::for_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto& slot = monitors_[token];
    if (!slot) {
        slot = make_(token);
        slot->set_on_change(on_change_);
        if (stopped_) slot->stop();
    }
    return *slot;
}

std::vector<DeployMonitor*> MonitorSet::all() const {
    std::vector<DeployMonitor*> out;
    std::lock_guard lock(mutex_);
    out.reserve(monitors_.size());
    for (const auto& [token, monitor] : monitors_) out.push_back(monitor.get());
    return out;
}

std::vector<SiteActivity> MonitorSet::activity() const {
    std::map<SiteKey, SiteActivity> merged;
    // Monitors live as long as the set: reading them outside its lock is safe.
    for (const auto* monitor : all()) {
        for (auto& activity : monitor->activity()) {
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
    for (auto* monitor : all()) any = monitor->acknowledge(site) || any;
    return any;
}

void MonitorSet::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
    for (auto& [token, monitor] : monitors_) monitor->set_on_change(on_change_);
}

std::optional<PollAnswer> MonitorSet::answer(const SiteKey& site,
                                             const std::optional<std::string>& token) {
    std::vector<DeployMonitor*> order;
    {
        std::lock_guard lock(mutex_);
        if (token) {
            if (auto found = monitors_.find(*token); found != monitors_.end())
                order.push_back(found->second.get());
        }
        for (auto& [key, monitor] : monitors_) {
            if (!token || key != *token) order.push_back(monitor.get());
        }
    }
    // Monitors live as long as the set: reading them outside its lock is safe.
    for (auto* monitor : order) {
        if (auto found = monitor->answer(site)) return found;
    }
    return std::nullopt;
}

void MonitorSet::stop_all() {
    std::unique_ptr<DeployWatch> watch;
    std::vector<DeployMonitor*> monitors;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        watch = std::move(watch_);
        for (auto& [token, monitor] : monitors_) monitors.push_back(monitor.get());
    }
    // Outside the lock: a monitor's stop() waits for the end hooks under way, and a hook may
    // ask the set (acknowledging a failure seen in the Deploy Log in front). Monitors live as
    // long as the set; one made from now on is stopped when made.
    for (auto* monitor : monitors) monitor->stop();
    if (watch) watch->stop();
}

}  // namespace quaylight::follow
