// The watch of deployments started elsewhere (a push to deploy, the Forge dashboard, a
// teammate, a CI job): it sweeps the sites the menu shows now and then, and hands every
// deployment it has not seen before to the deployment monitor, which follows it like one of the
// program's own.
//
// Forge has no feed of an account's deployments, so the watch reads, and reads as little as it
// can. For each organization it plans the cheapest reads Forge offers for the shown sites:
// - a server's recent deployments (one page per server with shown sites),
// - a server's site list with each site's latest deployment (every page of it),
// - an organization's site list with each site's latest deployment (every page of it),
// - a site's newest deployment (one request per shown site; the only read of a legacy base).
// A read's cost is first estimated from the cached lists (sites per server and organization,
// pages of the size the reads ask for until Forge was seen to serve smaller ones), and from then
// on the requests it took are what counts: the plan follows what was measured. A read that Forge
// does not offer (404, 405; an answer that does not read, three times running) is dropped from
// the plan for that server or organization for an hour, or until the scope changes. A 403 on a
// read drops the organization for ten minutes and names it among the watch's problems; the other
// organizations are still swept. A refused token (401) stops the sweeps until the scope (or the
// token) changes.
//
// The pace follows what happens: right after a start was seen it sweeps at most 20 requests a
// minute (at least every 10 s), and each quiet sweep waits half as long again, down to at most
// 10 requests a minute (at least every 20 s) while nothing happens. Its reads wait at the
// background priority of the request budget, and it reads only while the budget keeps room for
// the user's own requests: a sweep that needs more than the room left is read in parts, each
// part as much as fits, the next part after its share of the pace. When there is no room at all
// it looks again a little later, waiting longer each time, up to the idle pace.
//
// The first complete look at a site takes what it finds as known; a deployment then running is
// followed (it started before the watch looked). After that, a deployment newer than the last
// one seen of the site is new, even if it ended between two sweeps. A server's recent
// deployments are not complete: a site missing from them is not known to have none, and its
// first complete read is its first look.
//
// Any thread may call it; its timer runs on the given executor. stop() waits for nothing.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "follow/deploy_follower.hpp"
#include "follow/site_key.hpp"
#include "follow/watch_plan.hpp"

namespace quaylight::follow {

// Forge as the watch reads it. Reads are sent at the background priority.
class WatchSource {
  public:
    virtual ~WatchSource() = default;
    // `done` is called once, from any thread.
    virtual void read(const ReadUnit& unit, std::function<void(Fetched<ReadResult>)> done) = 0;
    // Requests the budget could send now without waiting (none while Forge asked to wait).
    virtual std::size_t spare() const = 0;
    // A legacy base offers only the site read.
    virtual bool legacy() const { return false; }
    // The items a page the list reads ask for.
    virtual std::size_t page_size() const { return 200; }
};

struct WatchTiming {
    std::chrono::milliseconds busy_floor{10'000};  // the shortest wait between sweeps
    std::chrono::milliseconds idle_floor{20'000};  // the shortest wait while nothing happens
    // Per request of a sweep: 3 s is at most 20 requests a minute, 6 s at most 10.
    std::chrono::milliseconds busy_per_request{3'000};
    std::chrono::milliseconds idle_per_request{6'000};
    // Room the budget keeps for everything else when a sweep starts.
    std::size_t reserve = 25;
    // When the budget has no room: the first wait, doubled each time up to the idle pace.
    std::chrono::milliseconds put_off{5'000};
    std::chrono::milliseconds settle{2'000};  // after the scope changed
    // How long a read Forge does not offer, or an organization it refused, stays out of the plan.
    std::chrono::milliseconds not_offered_for{3'600'000};
    std::chrono::milliseconds refused_for{600'000};
};

class DeployWatch {
  public:
    using OnSeen = std::function<void(const SiteKey&, const models::Deployment&)>;

    DeployWatch(const asio::any_io_executor& executor, std::shared_ptr<WatchSource> source,
                OnSeen on_seen, WatchTiming timing = {});
    ~DeployWatch();
    DeployWatch(const DeployWatch&) = delete;
    DeployWatch& operator=(const DeployWatch&) = delete;

    // Watches these sites from now on: the first sweep comes soon after; a scope without sites
    // stops the sweeps. An equal scope changes nothing.
    void set_scope(WatchScope scope);
    // Nothing more is read after it returns (a read in flight is dropped when it answers).
    void stop();
    // Called (from any thread, outside the watch's lock) whenever problems() changed.
    void set_on_problems(std::function<void()> on_problems);
    // Why the watch cannot see everything, one sentence each: the organizations Forge refused,
    // a refused token, a read that keeps failing. Empty when all is well.
    std::vector<std::string> problems() const;

    std::vector<PlannedRead> plan() const;
    std::size_t requests_sent() const;
    // Sweeps done in full (a sweep read in parts counts once, when its last part is read).
    std::size_t sweeps() const;
    // The wait before the next sweep, as the pace stands.
    std::chrono::milliseconds pace() const;

  private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace quaylight::follow
