#include "follow/deploy_monitor.hpp"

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
        {
            std::lock_guard lock(mutex);
            armed = false;
            if (stopped) return;
            const auto now = options.clock();
            bool active = false;
            for (auto& [key, entry] : entries) {
                if (entry.follower->over()) continue;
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
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    auto& entry = shared_->entries[site];
    if (entry.follower) shared_->retired_requests += entry.follower->requests_sent();
    replaced = std::exchange(entry.follower, std::move(follower));
    shared_->arm();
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

DeployMonitor& MonitorSet::for_token(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto& slot = monitors_[token];
    if (!slot) {
        slot = make_(token);
        if (stopped_) slot->stop();
    }
    return *slot;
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
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [token, monitor] : monitors_) monitor->stop();
}

}  // namespace quaylight::follow
