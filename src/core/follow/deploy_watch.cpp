#include "follow/deploy_watch.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <asio/steady_timer.hpp>

namespace quaylight::follow {

namespace {

using std::chrono::milliseconds;

std::size_t pages_for(std::size_t items, std::size_t page_size) {
    return std::max<std::size_t>(1, (items + page_size - 1) / page_size);
}

bool covers(const ReadUnit& unit, const SiteKey& site) {
    if (site.organization != unit.organization) return false;
    switch (unit.kind) {
        case ReadKind::OrganizationSites:
            return true;
        case ReadKind::ServerSites:
        case ReadKind::ServerDeployments:
            return site.server_id == unit.server_id;
        case ReadKind::SiteHistory:
            return site.server_id == unit.server_id && site.site_id == unit.site_id;
    }
    return false;
}

// Queued, pending or deploying: it runs, or is about to.
bool runs(const models::Deployment& deployment) {
    return status_of(deployment.status) == models::DeployStatus::Deploying;
}

}  // namespace

std::string_view to_string(ReadKind kind) {
    switch (kind) {
        case ReadKind::ServerSites:
            return "server sites with latestDeployment";
        case ReadKind::ServerDeployments:
            return "server deployments";
        case ReadKind::OrganizationSites:
            return "organization sites with latestDeployment";
        case ReadKind::SiteHistory:
            return "site history";
    }
    return "read";
}

std::optional<std::size_t> CostBook::measured(const ReadUnit& unit) const {
    auto found = measured_.find(unit);
    if (found == measured_.end()) return std::nullopt;
    return found->second;
}

void CostBook::record(const ReadUnit& unit, const ReadResult& result) {
    measured_[unit] = std::max<std::size_t>(result.requests, 1);
    if (result.page_size > 0) page_size_ = result.page_size;
}

void CostBook::refuse(const ReadUnit& unit) {
    refused_[{unit.kind, unit.organization}] = true;
}

bool CostBook::refused(ReadKind kind, const std::optional<std::string>& organization) const {
    return refused_.contains({kind, organization});
}

std::vector<PlannedRead> plan_reads(const WatchScope& scope, const CostBook& costs, bool legacy) {
    auto planned = [&costs](ReadUnit unit, std::size_t estimate) {
        const auto measured = costs.measured(unit);
        return PlannedRead{std::move(unit), measured.value_or(estimate), measured.has_value()};
    };
    // Organizations, and their servers, in the order of their first shown site.
    std::vector<std::optional<std::string>> organizations;
    for (const auto& site : scope.sites) {
        if (std::ranges::find(organizations, site.organization) == organizations.end())
            organizations.push_back(site.organization);
    }
    std::vector<PlannedRead> plan;
    for (const auto& organization : organizations) {
        std::vector<std::uint64_t> servers;
        for (const auto& site : scope.sites) {
            if (site.organization == organization &&
                std::ranges::find(servers, site.server_id) == servers.end())
                servers.push_back(site.server_id);
        }
        // Without an organization (a legacy base) there is only the site read.
        const bool lists = !legacy && organization.has_value();
        std::vector<PlannedRead> per_server;
        std::size_t per_server_cost = 0;
        for (const auto server : servers) {
            std::vector<PlannedRead> options;
            const auto on_server = scope.sites_on_server.find({organization, server});
            const std::size_t listed =
                on_server == scope.sites_on_server.end() ? 1 : on_server->second;
            // In order of preference on equal cost: the documented site list first.
            if (lists && !costs.refused(ReadKind::ServerSites, organization)) {
                options.push_back(planned({ReadKind::ServerSites, organization, server, 0},
                                          pages_for(listed, costs.page_size())));
            }
            if (lists && !costs.refused(ReadKind::ServerDeployments, organization))
                options.push_back(
                    planned({ReadKind::ServerDeployments, organization, server, 0}, 1));
            std::vector<PlannedRead> each_site;
            std::size_t each_site_cost = 0;
            for (const auto& site : scope.sites) {
                if (site.organization != organization || site.server_id != server) continue;
                each_site.push_back(
                    planned({ReadKind::SiteHistory, organization, server, site.site_id}, 1));
                each_site_cost += each_site.back().cost;
            }
            const auto cheapest =
                std::ranges::min_element(options, {}, [](const auto& read) { return read.cost; });
            if (cheapest != options.end() && cheapest->cost <= each_site_cost) {
                per_server_cost += cheapest->cost;
                per_server.push_back(*cheapest);
            } else {
                per_server_cost += each_site_cost;
                std::ranges::move(each_site, std::back_inserter(per_server));
            }
        }
        if (lists && !costs.refused(ReadKind::OrganizationSites, organization)) {
            const auto in_org = scope.sites_in_organization.find(organization);
            const std::size_t listed =
                in_org == scope.sites_in_organization.end() ? 1 : in_org->second;
            auto whole = planned({ReadKind::OrganizationSites, organization, 0, 0},
                                 pages_for(listed, costs.page_size()));
            if (whole.cost < per_server_cost) {
                plan.push_back(std::move(whole));
                continue;
            }
        }
        std::ranges::move(per_server, std::back_inserter(plan));
    }
    return plan;
}

struct DeployWatch::Shared : std::enable_shared_from_this<Shared> {
    Shared(const asio::any_io_executor& executor, std::shared_ptr<WatchSource> s, OnSeen seen,
           WatchTiming t)
        : source(std::move(s)),
          on_seen(std::move(seen)),
          timing(t),
          timer(std::in_place, executor) {}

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
    // Bumped by every change of scope and by stop(): a sweep or timer of an older one ends.
    std::uint64_t generation = 0;
    std::optional<std::uint64_t> sweeping;  // the generation of the sweep under way
    bool stopped = false;
    bool halted = false;  // the token was refused: no sweep until the scope changes
    milliseconds pace{0};
    std::size_t sweeps = 0;
    std::size_t requests = 0;
    // What is seen is handed on holding it shared; stop() takes it exclusively, so that nothing
    // is handed on once stop() has returned.
    std::shared_mutex hooks;
    bool hooks_closed = false;  // under hooks

    // Under mutex.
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
    void arm(milliseconds delay) {
        if (!timer) return;
        timer->expires_after(delay);
        timer->async_wait(
            [weak = weak_from_this(), generation = generation](const std::error_code& error) {
                if (error) return;
                if (auto self = weak.lock()) self->sweep(generation);
            });
    }

    void sweep(std::uint64_t of_generation) {
        std::vector<PlannedRead> reads;
        {
            std::lock_guard lock(mutex);
            if (stopped || halted || of_generation != generation || scope.sites.empty()) return;
            if (sweeping) {
                // The sweep of an older scope has not answered yet.
                arm(timing.settle);
                return;
            }
            // The user's requests come first: a sweep waits for a budget with room to spare.
            if (source->spare() < plan_cost() + timing.reserve) {
                arm(timing.put_off);
                return;
            }
            sweeping = generation;
            reads = plan;
        }
        read_next(std::make_shared<const std::vector<PlannedRead>>(std::move(reads)), 0,
                  of_generation, false);
    }

    void read_next(const std::shared_ptr<const std::vector<PlannedRead>>& reads, std::size_t index,
                   std::uint64_t of_generation, bool seen_any) {
        if (index == reads->size()) {
            finish(of_generation, seen_any);
            return;
        }
        const ReadUnit unit = (*reads)[index].unit;
        source->read(unit, [self = shared_from_this(), reads, index, of_generation, seen_any,
                            unit](Fetched<ReadResult> fetched) {
            std::vector<std::pair<SiteKey, models::Deployment>> seen;
            {
                std::lock_guard lock(self->mutex);
                if (self->stopped || of_generation != self->generation) {
                    if (self->sweeping == of_generation) self->sweeping.reset();
                    return;
                }
                if (!fetched) {
                    ++self->requests;
                    const auto& error = fetched.error();
                    switch (error.kind) {
                        case FetchError::Kind::Unauthorized:
                        case FetchError::Kind::Forbidden:
                            self->halted = true;
                            self->sweeping.reset();
                            return;
                        case FetchError::Kind::NotFound:
                            // Not offered: planned no more in that organization. A site read
                            // of a site that is gone just finds nothing.
                            if (unit.kind != ReadKind::SiteHistory) {
                                self->costs.refuse(unit);
                                self->plan =
                                    plan_reads(self->scope, self->costs, self->source->legacy());
                            }
                            break;
                        case FetchError::Kind::Maintenance:
                        case FetchError::Kind::Other: {
                            // Asked again at the idle pace at the earliest.
                            const auto wait =
                                std::max<milliseconds>(self->idle_pace(), error.retry_after);
                            self->sweeping.reset();
                            self->pace = wait;
                            self->arm(wait);
                            return;
                        }
                    }
                } else {
                    self->requests += fetched->requests;
                    self->costs.record(unit, *fetched);
                    seen = self->take_in(unit, *fetched);
                    // The measured cost may change what is cheapest.
                    self->plan = plan_reads(self->scope, self->costs, self->source->legacy());
                }
            }
            {
                std::shared_lock hooks_lock(self->hooks);
                if (self->hooks_closed) return;
                for (const auto& [site, deployment] : seen) self->on_seen(site, deployment);
            }
            self->read_next(reads, index + 1, of_generation, seen_any || !seen.empty());
        });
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
            if (known == last_seen.end()) {
                // First look: what is there is known; what runs started before the watch.
                last_seen[site] = newest ? newest->id : 0;
                if (newest && runs(*newest)) out.emplace_back(site, *newest);
            } else if (newest && newest->id > known->second) {
                known->second = newest->id;
                out.emplace_back(site, *newest);
            }
        }
        return out;
    }

    void finish(std::uint64_t of_generation, bool seen_any) {
        std::lock_guard lock(mutex);
        if (sweeping == of_generation) sweeping.reset();
        if (stopped || of_generation != generation) return;
        ++sweeps;
        // Right after a start the next one may follow soon; each quiet sweep slows down.
        if (seen_any || pace.count() == 0) {
            pace = seen_any ? busy_pace() : idle_pace();
        } else {
            pace = std::min(pace * 3 / 2, idle_pace());
            pace = std::max(pace, busy_pace());
        }
        arm(pace);
    }
};

DeployWatch::DeployWatch(const asio::any_io_executor& executor, std::shared_ptr<WatchSource> source,
                         OnSeen on_seen, WatchTiming timing)
    : shared_(std::make_shared<Shared>(executor, std::move(source), std::move(on_seen), timing)) {}

DeployWatch::~DeployWatch() {
    stop();
}

void DeployWatch::set_scope(WatchScope scope) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return;
    const bool first = shared_->sweeps == 0 && !shared_->sweeping;
    if (scope == shared_->scope && !shared_->scope.sites.empty()) return;
    std::erase_if(shared_->last_seen, [&scope](const auto& entry) {
        return std::ranges::find(scope.sites, entry.first) == scope.sites.end();
    });
    shared_->scope = std::move(scope);
    shared_->plan = plan_reads(shared_->scope, shared_->costs, shared_->source->legacy());
    ++shared_->generation;
    shared_->halted = false;
    if (auto& timer = shared_->timer; timer.has_value()) timer->cancel();
    if (shared_->scope.sites.empty()) return;
    shared_->arm(first ? milliseconds::zero() : shared_->timing.settle);
}

void DeployWatch::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
        ++shared_->generation;
        shared_->timer.reset();  // cancels a pending wait
    }
    std::unique_lock lock(shared_->hooks);
    shared_->hooks_closed = true;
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
