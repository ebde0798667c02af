#include "follow/deploy_watch.hpp"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <set>

#include <asio/steady_timer.hpp>

#include "base/closable_gate.hpp"
#include "base/diagnostics.hpp"

namespace quaylight::follow {
namespace {

using std::chrono::milliseconds;

// Queued, pending or deploying: it runs, or is about to.
bool runs(const models::Deployment& deployment) {
    return status_of(deployment.status) == models::DeployStatus::Deploying;
}

std::string describe(const ReadUnit& unit) {
    std::string text(to_string(unit.kind));
    text += " of " + unit.organization.value_or("(no organization)");
    if (unit.server_id != 0) text += " server " + std::to_string(unit.server_id);
    if (unit.site_id != 0) text += " site " + std::to_string(unit.site_id);
    return text;
}

using diagnostics::seconds;

// How many read answers in a row that do not read drop a read from the plan.
constexpr int unreadable_limit = 3;

}  // namespace

struct DeployWatch::Shared : std::enable_shared_from_this<Shared> {
    using Reads = std::shared_ptr<const std::vector<PlannedRead>>;

    Shared(const asio::any_io_executor& executor, std::shared_ptr<WatchSource> s, OnSeen seen,
           WatchTiming t)
        : source(std::move(s)),
          on_seen(std::move(seen)),
          timing(t),
          timer(std::in_place, executor),
          costs(source->page_size()) {}

    const std::shared_ptr<WatchSource> source;
    const OnSeen on_seen;
    const WatchTiming timing;

    mutable std::mutex mutex;
    // Used under mutex. Released by stop(), while the runtime still runs: the last reference
    // to this state may be dropped later, on another thread (a read answered after quit), when
    // the runtime the timer belongs to is gone.
    std::optional<asio::steady_timer> timer;
    WatchScope scope;
    CostBook costs;
    std::vector<PlannedRead> plan;
    std::map<SiteKey, std::uint64_t> last_seen;  // 0: no deployment seen
    // Missing from a read that is not complete at its first look: its first complete read is
    // its first look.
    std::set<SiteKey> unsure;
    std::map<ReadUnit, int> unreadable;  // answers in a row that did not read
    // Bumped by every change of scope and by stop(): a sweep or timer of an older one ends.
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> sweeping;  // the generation of the sweep part under way
    // The sites read in the sweep under way: the next part reads what covers the others, and
    // the sweep is done once none is left (whatever the plan became meanwhile).
    std::set<SiteKey> covered;
    bool seen_in_sweep = false;  // a start was seen in the sweep under way
    bool stopped = false;
    bool halted = false;  // the token was refused: no sweep until the scope changes
    milliseconds pace{0};
    milliseconds put_off{0};  // the last wait for room in the budget
    std::size_t sweeps = 0;
    std::size_t requests = 0;
    // Why the watch cannot see everything.
    std::optional<std::string> token_problem;
    std::map<std::optional<std::string>, std::string> organization_problems;
    std::optional<std::string> read_problem;
    std::function<void()> on_problems;
    bool problems_changed = false;
    // Reads are sent and what is seen is handed on from inside it; stop() closes it, so that
    // nothing is sent or handed on once stop() has returned.
    ClosableGate hooks;

    // Under mutex.
    bool needed(const PlannedRead& read) const {
        return std::ranges::any_of(scope.sites, [&](const SiteKey& site) {
            return covers(read.unit, site) && !covered.contains(site);
        });
    }
    void cover(const ReadUnit& unit) {
        for (const auto& site : scope.sites) {
            if (covers(unit, site)) covered.insert(site);
        }
    }
    std::size_t plan_cost() const {
        std::size_t cost = 0;
        for (const auto& read : plan) cost += read.cost;
        return cost;
    }
    milliseconds busy_pace() const {
        return std::max(timing.busy_floor,
                        timing.busy_per_request * static_cast<long>(plan_cost()));
    }
    milliseconds idle_pace() const {
        return std::max(timing.idle_floor,
                        timing.idle_per_request * static_cast<long>(plan_cost()));
    }
    std::string organization_name(const std::optional<std::string>& organization) const {
        auto found = scope.organization_names.find(organization);
        if (found != scope.organization_names.end() && !found->second.empty()) return found->second;
        return organization.value_or("your account");
    }
    void replan() {
        plan = plan_reads(scope, costs, source->legacy());
        diagnostics::log(diagnostics::Category::Watch, [&] {
            std::string text = "plan: " + std::to_string(plan_cost()) + " requests a sweep (";
            for (std::size_t i = 0; i < plan.size(); ++i) {
                if (i > 0) text += ", ";
                text += describe(plan[i].unit) + " = " + std::to_string(plan[i].cost) +
                        (plan[i].measured ? "" : " estimated");
            }
            return text + ")";
        });
    }
    void set_problem(std::optional<std::string>& slot, std::optional<std::string> text) {
        if (slot == text) return;
        slot = std::move(text);
        problems_changed = true;
    }
    void arm(milliseconds delay) {
        if (!timer) return;
        timer->expires_after(delay);
        timer->async_wait(
            [weak = weak_from_this(), generation = generation](const std::error_code& error) {
                if (error) return;
                if (auto self = weak.lock()) self->sweep(generation);
            });
    }
    // Outside the mutex: tells the problems' hook when they changed.
    void tell_problems() {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            if (!std::exchange(problems_changed, false)) return;
            hook = on_problems;
        }
        if (hook) hook();
    }

    void sweep(std::uint64_t of_generation) {
        std::vector<PlannedRead> part;
        {
            std::lock_guard lock(mutex);
            if (stopped || halted || of_generation != generation || scope.sites.empty()) return;
            if (sweeping) {
                // The sweep of an older scope has not answered yet.
                arm(timing.settle);
                return;
            }
            if (costs.forget_refusals(std::chrono::steady_clock::now())) replan();
            if (plan.empty()) {
                // Every organization refused for now: looked at again when that ends.
                arm(std::max(timing.idle_floor, timing.refused_for / 10));
                return;
            }
            // The user's requests come first: the watch reads only what fits beside the room
            // kept for them.
            const std::size_t spare = source->spare();
            const std::size_t room = spare > timing.reserve ? spare - timing.reserve : 0;
            if (room == 0) {
                put_off =
                    put_off.count() == 0 ? timing.put_off : std::min(put_off * 2, idle_pace());
                diagnostics::log(diagnostics::Category::Watch, [&] {
                    return "no room in the budget (" + std::to_string(spare) + " spare, keeping " +
                           std::to_string(timing.reserve) + "): looking again in " +
                           seconds(put_off);
                });
                arm(put_off);
                return;
            }
            put_off = milliseconds::zero();
            if (std::ranges::none_of(plan, [this](const auto& read) { return needed(read); }))
                covered.clear();
            std::size_t cost = 0;
            for (const auto& read : plan) {
                if (!needed(read)) continue;
                if (!part.empty() && cost + read.cost > room) break;
                part.push_back(read);
                cost += read.cost;
            }
            diagnostics::log(diagnostics::Category::Watch, [&] {
                return "sweep " + std::to_string(sweeps + 1) + ": " + std::to_string(part.size()) +
                       " of " + std::to_string(plan.size()) + " reads, " + std::to_string(cost) +
                       " of " + std::to_string(plan_cost()) + " requests (" +
                       std::to_string(spare) + " spare)";
            });
            sweeping = generation;
        }
        const std::size_t part_cost = std::accumulate(
            part.begin(), part.end(), std::size_t{0},
            [](std::size_t sum, const PlannedRead& read) { return sum + read.cost; });
        read_next(std::make_shared<const std::vector<PlannedRead>>(std::move(part)), 0,
                  of_generation, false, part_cost);
    }

    void read_next(const Reads& reads, std::size_t index, std::uint64_t of_generation,
                   bool seen_any, std::size_t part_cost) {
        auto pass = hooks.enter();
        if (!pass) return;
        ReadUnit unit;
        {
            std::lock_guard lock(mutex);
            if (stopped || of_generation != generation) {
                if (sweeping == of_generation) sweeping.reset();
                return;
            }
            // Reads that were dropped from the plan meanwhile are not made.
            while (index < reads->size() &&
                   (costs.refused((*reads)[index].unit) ||
                    costs.organization_refused((*reads)[index].unit.organization)))
                ++index;
            if (index < reads->size()) unit = (*reads)[index].unit;
        }
        if (index == reads->size()) {
            finish(of_generation, seen_any, part_cost);
            return;
        }
        source->read(unit, [self = shared_from_this(), reads, index, of_generation, seen_any,
                            part_cost, unit](Fetched<ReadResult> fetched) {
            self->answered(reads, index, of_generation, seen_any, part_cost, unit,
                           std::move(fetched));
        });
    }

    void answered(const Reads& reads, std::size_t index, std::uint64_t of_generation, bool seen_any,
                  std::size_t part_cost, const ReadUnit& unit, Fetched<ReadResult> fetched) {
        using diagnostics::Category;
        std::vector<std::pair<SiteKey, models::Deployment>> seen;
        bool go_on = true;
        {
            std::lock_guard lock(mutex);
            if (stopped || of_generation != generation) {
                if (sweeping == of_generation) sweeping.reset();
                return;
            }
            if (fetched) {
                requests += fetched->requests;
                costs.record(unit, *fetched);
                unreadable.erase(unit);
                cover(unit);
                seen = take_in(unit, *fetched);
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": " + std::to_string(fetched->requests) +
                           " requests, " + std::to_string(fetched->seen.size()) + " sites, " +
                           std::to_string(seen.size()) + " new";
                });
                set_problem(read_problem, std::nullopt);
                if (organization_problems.erase(unit.organization) > 0) problems_changed = true;
                // The measured cost may change what is cheapest.
                replan();
            } else {
                go_on = failed(unit, fetched.error());
            }
        }
        if (!go_on) {
            tell_problems();
            return;
        }
        {
            auto pass = hooks.enter();
            if (!pass) return;
            for (const auto& [site, deployment] : seen) {
                diagnostics::log(Category::Watch, [&] {
                    return "deployment " + std::to_string(deployment.id) + " of " +
                           to_string(site) + " (" + deployment.status + ") is new: handed on";
                });
                on_seen(site, deployment);
            }
        }
        tell_problems();
        read_next(reads, index + 1, of_generation, seen_any || !seen.empty(), part_cost);
    }

    // Under mutex: takes a failed read in; false when the sweep ends here.
    bool failed(const ReadUnit& unit, const FetchError& error) {
        using diagnostics::Category;
        ++requests;
        const auto now = std::chrono::steady_clock::now();
        switch (error.kind) {
            case FetchError::Kind::Unauthorized:
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": token refused (" + error.text +
                           "); no sweep until the token or the sites change";
                });
                halted = true;
                sweeping.reset();
                covered.clear();
                set_problem(token_problem, "The watch stopped: " + error.text);
                return false;
            case FetchError::Kind::Forbidden: {
                costs.refuse_organization(unit.organization, now + timing.refused_for);
                const std::string text = "The watch cannot read the deployments of " +
                                         organization_name(unit.organization) + ": " + error.text;
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": refused (" + error.text +
                           "); the organization is left out for " + seconds(timing.refused_for);
                });
                auto& slot = organization_problems[unit.organization];
                if (slot != text) problems_changed = true;
                slot = text;
                replan();
                return true;
            }
            case FetchError::Kind::NotFound:
                // Not offered: planned no more there for a while. A site read of a site that is
                // gone just finds nothing.
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": not found (" + error.text + ")" +
                           (unit.kind == ReadKind::SiteHistory
                                ? std::string("; the site may be gone")
                                : "; dropped from the plan for " + seconds(timing.not_offered_for));
                });
                if (unit.kind != ReadKind::SiteHistory) {
                    costs.refuse(unit, now + timing.not_offered_for);
                    replan();
                } else {
                    cover(unit);
                }
                return true;
            case FetchError::Kind::Unreadable:
                // One answer that does not read may be a proxy's or a truncated one: only one
                // that keeps not reading is dropped. The rest of the sweep goes on.
                if (++unreadable[unit] >= unreadable_limit) {
                    unreadable.erase(unit);
                    costs.refuse(unit, now + timing.not_offered_for);
                    replan();
                }
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": the answer does not read (" + error.text +
                           ")" +
                           (costs.refused(unit)
                                ? "; dropped from the plan for " + seconds(timing.not_offered_for)
                                : std::string());
                });
                return true;
            case FetchError::Kind::Maintenance:
            case FetchError::Kind::Other: {
                // Asked again at the idle pace at the earliest; the sweep starts over.
                const auto wait = std::max<milliseconds>(idle_pace(), error.retry_after);
                diagnostics::log(Category::Watch, [&] {
                    return "read " + describe(unit) + ": " + error.text +
                           "; the sweep is tried again in " + seconds(wait);
                });
                sweeping.reset();
                covered.clear();
                seen_in_sweep = false;
                pace = wait;
                set_problem(read_problem, "The watch cannot reach Forge (" + error.text +
                                              "); it tries again in " + seconds(wait) + ".");
                arm(wait);
                return false;
            }
        }
        return true;
    }

    // Under mutex: the deployments of the read's sites to hand on.
    std::vector<std::pair<SiteKey, models::Deployment>> take_in(const ReadUnit& unit,
                                                                const ReadResult& result) {
        std::vector<std::pair<SiteKey, models::Deployment>> out;
        for (const auto& site : scope.sites) {
            if (!covers(unit, site)) continue;
            const models::Deployment* newest = nullptr;
            for (const auto& entry : result.seen) {
                if (entry.site == site && entry.newest &&
                    (!newest || entry.newest->id > newest->id))
                    newest = &*entry.newest;
            }
            auto known = last_seen.find(site);
            const bool first_look =
                known == last_seen.end() || (result.complete && unsure.contains(site));
            if (first_look) {
                // What is there is known; what runs started before the watch looked.
                last_seen[site] = newest ? newest->id : 0;
                if (newest || result.complete) {
                    unsure.erase(site);
                } else {
                    unsure.insert(site);
                }
                if (newest && runs(*newest)) out.emplace_back(site, *newest);
            } else if (newest && newest->id > known->second) {
                known->second = newest->id;
                unsure.erase(site);
                out.emplace_back(site, *newest);
            }
        }
        return out;
    }

    void finish(std::uint64_t of_generation, bool seen_any, std::size_t part_cost) {
        {
            std::lock_guard lock(mutex);
            if (sweeping == of_generation) sweeping.reset();
            if (stopped || of_generation != generation) return;
            seen_in_sweep = seen_in_sweep || seen_any;
            const bool whole =
                std::ranges::none_of(plan, [this](const auto& read) { return needed(read); });
            if (whole) {
                covered.clear();
                ++sweeps;
                // Right after a start the next one may follow soon; each quiet sweep slows down.
                if (seen_in_sweep || pace.count() == 0) {
                    pace = seen_in_sweep ? busy_pace() : idle_pace();
                } else {
                    pace = std::min(pace * 3 / 2, idle_pace());
                    pace = std::max(pace, busy_pace());
                }
                seen_in_sweep = false;
            }
            // A part waits its share of the pace: a sweep in parts keeps the same rate.
            const milliseconds full = pace.count() == 0 ? idle_pace() : pace;
            const std::size_t cost = std::max<std::size_t>(plan_cost(), 1);
            const milliseconds wait =
                part_cost >= cost ? full
                                  : full * static_cast<long>(part_cost) / static_cast<long>(cost);
            diagnostics::log(diagnostics::Category::Watch, [&] {
                return (whole ? "sweep " + std::to_string(sweeps) + " done"
                              : std::string("part of a sweep done")) +
                       ": next in " + seconds(wait);
            });
            arm(std::max(wait, timing.settle));
        }
        tell_problems();
    }
};

DeployWatch::DeployWatch(const asio::any_io_executor& executor, std::shared_ptr<WatchSource> source,
                         OnSeen on_seen, WatchTiming timing)
    : shared_(std::make_shared<Shared>(executor, std::move(source), std::move(on_seen), timing)) {}

DeployWatch::~DeployWatch() {
    stop();
}

void DeployWatch::set_scope(WatchScope scope) {
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) return;
        const bool first = shared_->sweeps == 0 && !shared_->sweeping;
        if (scope == shared_->scope && !shared_->scope.sites.empty()) return;
        std::erase_if(shared_->last_seen, [&scope](const auto& entry) {
            return std::ranges::find(scope.sites, entry.first) == scope.sites.end();
        });
        std::erase_if(shared_->unsure, [&scope](const SiteKey& site) {
            return std::ranges::find(scope.sites, site) == scope.sites.end();
        });
        shared_->scope = std::move(scope);
        // New lists: what Forge refused may be there now (a server came back, a role changed).
        shared_->costs.forget_all_refusals();
        shared_->unreadable.clear();
        shared_->replan();
        ++shared_->generation;
        shared_->covered.clear();
        shared_->seen_in_sweep = false;
        shared_->halted = false;
        shared_->set_problem(shared_->token_problem, std::nullopt);
        if (!shared_->organization_problems.empty()) {
            shared_->organization_problems.clear();
            shared_->problems_changed = true;
        }
        if (auto& timer = shared_->timer; timer.has_value()) timer->cancel();
        if (!shared_->scope.sites.empty())
            shared_->arm(first ? milliseconds::zero() : shared_->timing.settle);
    }
    shared_->tell_problems();
}

void DeployWatch::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        ++shared_->generation;
        shared_->timer.reset();  // cancels a pending wait
        shared_->on_problems = nullptr;
    }
    shared_->hooks.close();
}

void DeployWatch::set_on_problems(std::function<void()> on_problems) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->stopped) shared_->on_problems = std::move(on_problems);
}

std::vector<std::string> DeployWatch::problems() const {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> out;
    if (const auto& token = shared_->token_problem; token.has_value()) out.push_back(*token);
    for (const auto& [organization, text] : shared_->organization_problems) out.push_back(text);
    if (const auto& read = shared_->read_problem; read.has_value()) out.push_back(*read);
    return out;
}

std::vector<PlannedRead> DeployWatch::plan() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->plan;
}

std::size_t DeployWatch::requests_sent() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->requests;
}

std::size_t DeployWatch::sweeps() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->sweeps;
}

std::chrono::milliseconds DeployWatch::pace() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pace;
}

}  // namespace quaylight::follow
