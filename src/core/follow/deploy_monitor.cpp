#include "follow/deploy_monitor.hpp"

#include "base/closable_gate.hpp"
#include "base/diagnostics.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

namespace quaylight::follow {

namespace {

// How many ended deployments of a site stay readable beside its latest one.
constexpr std::size_t kept_per_site = 4;

std::string describe(const std::optional<std::uint64_t>& id) {
    return id ? "deployment " + std::to_string(*id) : std::string("a deployment not named yet");
}

}  // namespace

struct DeployMonitor::Shared : std::enable_shared_from_this<Shared> {
    struct Entry {
        std::shared_ptr<DeployFollower> follower;
        std::optional<std::chrono::steady_clock::time_point> read_at;
        // The deployment this one replaced failed unseen: that stays told until this one
        // succeeds or the user opens the log.
        bool carried_failure = false;
        bool acknowledged = false;  // this one's failure was seen
        bool over_told = false;     // its end has been passed to the change hook
        EndHook end_hook;           // tells its end (kept for one that must be followed anew)
        // Seen while this one was followed: followed in the order of their ids once it ended.
        std::map<std::uint64_t, EndHook> waiting;
        // The site's deployments followed before this one, newest last.
        std::vector<std::shared_ptr<DeployFollower>> earlier;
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
    // When the armed timer fires; none when it is not armed.
    std::optional<std::chrono::steady_clock::time_point> armed_for;
    std::chrono::steady_clock::time_point last_tick{};
    bool stopped = false;
    // End and change hooks run inside it; stop() closes it, so that no hook runs (and reaches
    // the application) once stop() has returned.
    ClosableGate hooks;
    // Requests are sent from inside it; stop() closes it, so that none is sent after it returns.
    ClosableGate sending;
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
        if (auto pass = hooks.enter()) hook();
    }

    bool shown(const Entry& entry, std::chrono::steady_clock::time_point now) const {
        return entry.read_at && now - *entry.read_at <= options.shown_for;
    }

    // Under mutex: wakes the timer when the earliest follower is due (or a deployment waits
    // behind one that ended), no sooner than a tick after the last wake.
    void arm() {
        if (stopped || !timer) return;
        const auto now = options.clock();
        std::optional<std::chrono::steady_clock::time_point> due;
        for (const auto& [key, entry] : entries) {
            auto at = entry.follower->next_due(shown(entry, now));
            if (!at && entry.follower->over() && (!entry.waiting.empty() || !entry.over_told))
                at = now;
            if (at && (!due || *at < *due)) due = at;
            // One whose request is out is due again once it is answered, which arms the timer
            // then; this wake is only a safety net.
            if (!at && !entry.follower->over()) at = now + options.longest_sleep;
            if (at && (!due || *at < *due)) due = at;
        }
        if (!due) return;
        auto delay = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
        delay = std::clamp(delay, std::chrono::milliseconds::zero(), options.longest_sleep);
        const auto since_tick = std::chrono::ceil<std::chrono::milliseconds>(now - last_tick);
        delay = std::max(delay, options.tick - since_tick);
        const auto fire_at = now + delay;
        if (armed_for && *armed_for <= fire_at) return;
        armed_for = fire_at;
        // Setting the expiry cancels a later wait, whose handler then sees the error.
        timer->expires_after(delay);
        timer->async_wait([weak = weak_from_this()](const std::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->tick();
        });
    }

    // Under mutex: makes this follower the site's, keeping the one it replaces readable.
    void install(const SiteKey& site, Entry& entry, std::shared_ptr<DeployFollower> follower,
                 EndHook end_hook) {
        bool carried = false;
        if (entry.follower) {
            retired_requests += entry.follower->requests_sent();
            carried = activity_of(site, entry).failed;
            entry.earlier.push_back(entry.follower);
            if (entry.earlier.size() > kept_per_site) entry.earlier.erase(entry.earlier.begin());
        }
        entry.follower = std::move(follower);
        entry.end_hook = std::move(end_hook);
        entry.carried_failure = carried;
        entry.acknowledged = false;
        entry.over_told = false;
    }

    std::shared_ptr<DeployFollower> make_follower(const SiteKey& site, const FollowTarget& target,
                                                  EndHook on_end) {
        // A request still in flight at quit may end a deployment after the monitor has stopped.
        EndHook guarded = [weak = weak_from_this(), site,
                           on_end = std::move(on_end)](const models::DeployPollResult& result) {
            diagnostics::log(diagnostics::Category::Follow, [&] {
                return to_string(site) + ": " +
                       describe(result.deployment ? std::optional(result.deployment->id)
                                                  : std::nullopt) +
                       " ended (" + (result.deployment ? result.deployment->status : "") +
                       "): told";
            });
            auto shared = weak.lock();
            if (!shared || !on_end) return;
            if (auto pass = shared->hooks.enter()) on_end(result);
        };
        return std::make_shared<DeployFollower>(target, make_source(site), options.clock,
                                                options.timing, std::move(guarded));
    }

    void tick() {
        struct Due {
            std::shared_ptr<DeployFollower> follower;
            Priority priority;
        };
        struct Next {
            SiteKey site;
            std::uint64_t id;
            EndHook on_end;
        };
        std::vector<Due> due;
        std::vector<Next> next;
        bool ended = false;
        {
            std::lock_guard lock(mutex);
            armed_for.reset();
            if (stopped) return;
            const auto now = options.clock();
            last_tick = now;
            for (auto& [key, entry] : entries) {
                const bool is_shown = shown(entry, now);
                if (entry.follower->over()) {
                    ended = ended || !std::exchange(entry.over_told, true);
                    // The deployments that waited behind it, in turn; one that turned out to
                    // be this very one (ours, not named when it was seen) is not followed again.
                    const auto followed = entry.follower->deployment_id();
                    std::erase_if(entry.waiting, [&](const auto& waiting) {
                        return followed && waiting.first <= *followed;
                    });
                    if (!entry.waiting.empty()) {
                        auto first = entry.waiting.begin();
                        next.push_back({key, first->first, std::move(first->second)});
                        entry.waiting.erase(first);
                    }
                }
                // An ended follower may still complete the log it was told with.
                const auto at = entry.follower->next_due(is_shown);
                if (at && *at <= now)
                    due.push_back(
                        {entry.follower, is_shown ? Priority::Shown : Priority::Followed});
            }
            for (auto& [site, id, on_end] : next) {
                diagnostics::log(diagnostics::Category::Follow, [&] {
                    return to_string(site) + ": deployment " + std::to_string(id) +
                           " waited behind the one before it: followed now";
                });
                auto& entry = entries[site];
                auto follower = make_follower(site, FollowTarget{.deployment_id = id}, on_end);
                install(site, entry, std::move(follower), std::move(on_end));
            }
        }
        // Outside the lock: a source may answer at once, on this thread. Each answer sets when
        // that follower is due next.
        auto pass = sending.enter();
        if (!pass) return;
        for (auto& [follower, priority] : due) {
            follower->step(priority, [weak = weak_from_this()] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mutex);
                    self->arm();
                }
            });
        }
        {
            std::lock_guard lock(mutex);
            arm();
        }
        if (ended || !next.empty()) changed();
    }
};

DeployMonitor::DeployMonitor(const asio::any_io_executor& executor, SourceFactory make_source,
                             MonitorOptions options)
    : shared_(std::make_shared<Shared>(executor, std::move(make_source), std::move(options))) {}

DeployMonitor::~DeployMonitor() {
    stop();
}

void DeployMonitor::follow(const SiteKey& site, const FollowTarget& target, EndHook on_end) {
    auto follower = shared_->make_follower(site, target, on_end);
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        diagnostics::log(diagnostics::Category::Follow, [&] {
            return to_string(site) + ": " + describe(target.deployment_id) + " taken";
        });
        auto& entry = shared_->entries[site];
        shared_->install(site, entry, std::move(follower), std::move(on_end));
        // The user's own deploy comes after whatever the watch saw waiting.
        entry.waiting.clear();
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
            auto& entry = found->second;
            const auto& follower = *entry.follower;
            const auto followed = follower.deployment_id();
            if (followed && *followed >= deployment_id) {
                diagnostics::log(diagnostics::Category::Follow, [&] {
                    return to_string(site) + ": deployment " + std::to_string(deployment_id) +
                           " is followed already";
                });
                return false;
            }
            if (!follower.over()) {
                diagnostics::log(diagnostics::Category::Follow, [&] {
                    return to_string(site) + ": deployment " + std::to_string(deployment_id) +
                           " waits until " + describe(followed) + " has ended";
                });
                entry.waiting.emplace(deployment_id, std::move(on_end));
                return true;
            }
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
        // A deployment waiting its turn runs, or is about to.
        if (!entry.waiting.empty()) activity.deploying = true;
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

std::optional<PollAnswer> DeployMonitor::answer(const SiteKey& site,
                                                std::optional<std::uint64_t> deployment_id) {
    std::shared_ptr<DeployFollower> follower;
    {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->entries.find(site);
        if (found == shared_->entries.end()) return std::nullopt;
        auto& entry = found->second;
        follower = entry.follower;
        if (deployment_id && follower->deployment_id() != deployment_id) {
            auto earlier = std::ranges::find_if(entry.earlier, [&](const auto& before) {
                return before->deployment_id() == deployment_id;
            });
            if (earlier == entry.earlier.end()) return std::nullopt;
            follower = *earlier;
        } else {
            const bool was_shown = shared_->shown(entry, shared_->options.clock());
            entry.read_at = shared_->options.clock();
            // A page began to read it: it is asked at the shown pace from now on.
            if (!was_shown) shared_->arm();
        }
    }
    return follower->answer();
}

void DeployMonitor::hand_over(DeployMonitor& to) {
    if (&to == this) return;
    std::map<SiteKey, Shared::Entry> moving;
    {
        std::lock_guard lock(shared_->mutex);
        moving.swap(shared_->entries);
    }
    if (moving.empty()) return;
    {
        std::lock_guard lock(to.shared_->mutex);
        for (auto& [site, entry] : moving) {
            diagnostics::log(diagnostics::Category::Follow, [&] {
                return to_string(site) + ": " + describe(entry.follower->deployment_id()) +
                       " handed over to the new token";
            });
            entry.follower->set_source(to.shared_->make_source(site));
            auto [at, added] = to.shared_->entries.try_emplace(site);
            if (added) {
                at->second = std::move(entry);
                continue;
            }
            auto& kept = at->second;
            // The site is followed there too: the running (or newer) deployment stays the
            // site's; the other is kept readable, its unseen failure carried, never followed
            // twice.
            const auto kept_id = kept.follower->deployment_id();
            const auto moved_id = entry.follower->deployment_id();
            const bool moved_first =
                kept.follower->over() &&
                (!entry.follower->over() || (moved_id && (!kept_id || *moved_id > *kept_id)));
            if (moved_first) std::swap(kept, entry);
            const bool same = kept.follower->deployment_id() == entry.follower->deployment_id();
            if (!same) {
                kept.carried_failure =
                    kept.carried_failure || Shared::activity_of(site, entry).failed;
                kept.earlier.push_back(entry.follower);
            }
            for (auto& [id, hook] : entry.waiting) kept.waiting.try_emplace(id, std::move(hook));
            // A second deployment that ran there is followed anew once the kept one ended.
            const auto second = entry.follower->deployment_id();
            if (!entry.follower->over() && !same && second.has_value())
                kept.waiting.try_emplace(*second, entry.end_hook);
        }
        to.shared_->arm();
    }
    to.shared_->changed();
    shared_->changed();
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
        shared_->armed_for.reset();
        shared_->timer.reset();  // cancels a pending wait
    }
    shared_->sending.close();
    shared_->hooks.close();
}

}  // namespace quaylight::follow
