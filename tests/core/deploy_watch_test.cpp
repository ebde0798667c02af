/*
 * Checks how DeployWatch finds deployments started elsewhere, how fast it sweeps, what it spends
 * and how it takes refusals, then measures the real Forge reads against a fake server. The watch
 * tests hand a WatchSource kept in memory to the watch, give it a scope of sites, and wait on Seen
 * or sweeps() before they look at the recorded reads. Sweeps run on the Runtime's executor while
 * the test thread looks on, so what both touch sits behind a mutex or is atomic. Each test
 * declares its Seen before the watch, because the hook holds a plain pointer to it.
 */
#include "follow/deploy_watch.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "fake_server_forge.hpp"
#include "follow/forge_source.hpp"
#include "forge/request_budget.hpp"

namespace quaylight::follow {
namespace {

using namespace std::chrono_literals;

// ---- the watch against a scripted Forge ----

// Each site's deployments, newest last; a read answers at once with the newest of each site
// it covers and costs one request.
class ScriptedForge : public WatchSource {
  public:
    // Records the read first, so refused ones count too, then looks for a failure of the kind,
    // then for one of the organization, and only then gathers deployments. The answer is given
    // after the lock is released: done may lead straight to another read, which would deadlock on
    // this non-recursive mutex.
    void read(const ReadUnit& unit, std::function<void(Fetched<ReadResult>)> done) override {
        // A server's recent deployments are one page: a site may be missing there.
        ReadResult result{{}, 1, 0, unit.kind != ReadKind::ServerDeployments};
        std::optional<FetchError> fail;
        {
            std::lock_guard lock(mutex_);
            reads_.push_back(unit);
            if (auto refused = failures_.find(unit.kind); refused != failures_.end()) {
                fail = refused->second.first;
                // Counts down to zero and then forgets the failure, so times = 1 refuses one read
                // and lets the next through. The default of -1 moves away from zero and keeps
                // refusing.
                if (--refused->second.second == 0) failures_.erase(refused);
            } else if (auto org = refused_orgs_.find(unit.organization);
                       org != refused_orgs_.end()) {
                fail = org->second;
            } else {
                // Only sites given to start() have an entry, so one without deployments is absent
                // from the answer rather than listed with none. An organization read covers all
                // its sites, the server reads need the same server as well, and a site history the
                // same site too.
                for (const auto& [site, list] : deployments_) {
                    const bool covered =
                        site.organization == unit.organization &&
                        (unit.kind == ReadKind::OrganizationSites ||
                         (site.server_id == unit.server_id &&
                          (unit.kind != ReadKind::SiteHistory || site.site_id == unit.site_id)));
                    if (covered && !hidden_.contains({unit.kind, site}))
                        result.seen.push_back(
                            {site, list.empty() ? std::nullopt : std::optional(list.back())});
                }
            }
        }
        if (fail) {
            done(std::unexpected(*fail));
        } else {
            done(std::move(result));
        }
    }
    std::size_t spare() const override { return spare_.load(); }
    bool legacy() const override { return legacy_; }

    // Appends, and read() reports the last entry, so the newest is the one started last, whatever
    // its id.
    void start(const SiteKey& site, std::uint64_t id, std::string status) {
        std::lock_guard lock(mutex_);
        models::Deployment deployment;
        deployment.id = id;
        deployment.server_id = site.server_id;
        deployment.site_id = site.site_id;
        deployment.status = std::move(status);
        deployments_[site].push_back(deployment);
    }
    // Every read of that kind fails (the next `times` ones).
    void fail(ReadKind kind, FetchError error, int times = -1) {
        // Replaces an earlier failure of the same kind, its remaining count included.
        std::lock_guard lock(mutex_);
        failures_[kind] = {std::move(error), times};
    }
    void fail_organization(const std::string& organization, FetchError error) {
        std::lock_guard lock(mutex_);
        refused_orgs_[organization] = std::move(error);
    }
    // The site is missing from reads of that kind.
    void hide(ReadKind kind, const SiteKey& site) {
        std::lock_guard lock(mutex_);
        hidden_.insert({kind, site});
    }
    std::size_t reads_of(ReadKind kind) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count(reads_, kind, [](const ReadUnit& unit) { return unit.kind; }));
    }
    std::vector<ReadUnit> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

    // Atomic because a test changes it while the watch is already asking for it.
    std::atomic<std::size_t> spare_{50};
    // A plain bool, so set it before the watch is built; a write while sweeps run would be a data
    // race.
    bool legacy_ = false;

  private:
    mutable std::mutex mutex_;
    std::map<SiteKey, std::vector<models::Deployment>> deployments_;
    std::map<ReadKind, std::pair<FetchError, int>> failures_;
    std::map<std::optional<std::string>, FetchError> refused_orgs_;
    std::set<std::pair<ReadKind, SiteKey>> hidden_;
    std::vector<ReadUnit> reads_;
};

// Short waits that let many sweeps fit into a test. At 1ms a request, a sweep of one request costs
// less than either floor, so the floors set the pace.
WatchTiming quick() {
    WatchTiming timing;
    timing.busy_floor = 20ms;
    timing.idle_floor = 80ms;
    timing.busy_per_request = 1ms;
    timing.idle_per_request = 1ms;
    timing.put_off = 10ms;
    timing.settle = 5ms;
    return timing;
}

// Collects what the watch hands on, in order of arrival. The hook captures this, so a Seen must
// neither move nor go away while its watch can still call it.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<SiteKey, std::uint64_t>> list;
    DeployWatch::OnSeen hook() {
        return [this](const SiteKey& site, const models::Deployment& deployment) {
            std::lock_guard lock(mutex);
            list.emplace_back(site, deployment.id);
            changed.notify_all();
        };
    }
    // n is the total since the start, not the number of new entries: after one deployment, waiting
    // for two more means wait_for(3). The predicate is checked before sleeping, so an entry that
    // came earlier is not missed. Returns false once the limit has passed.
    bool wait_for(std::size_t n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return list.size() >= n; });
    }
    std::vector<std::pair<SiteKey, std::uint64_t>> now() {
        std::lock_guard lock(mutex);
        return list;
    }
};

// Polls every 10ms, up to 3000 times, so a condition that never holds fails after about 30 seconds
// instead of hanging.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Builds a scope with the site counts the watch gets beside the list. For shop and blog on server
// 1 and docs on server 2, the servers count 2 and 1 and the organization 3. Sites of several
// organizations work too, as each is counted under its own name.
WatchScope one_organization(std::vector<SiteKey> sites) {
    WatchScope scope;
    for (const auto& site : sites) {
        ++scope.sites_on_server[{site.organization, site.server_id}];
        ++scope.sites_in_organization[site.organization];
    }
    // Moved only after the loop, which still reads the list.
    scope.sites = std::move(sites);
    return scope;
}

TEST(DeployWatch, HandsOnWhatRunsAtFirstAndEveryNewDeploymentAfter) {
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    const SiteKey shop{"acme", 1, 11};
    const SiteKey blog{"acme", 1, 12};
    const SiteKey docs{"acme", 2, 21};
    forge->start(shop, 100, "finished");   // history: known, not handed on
    forge->start(blog, 101, "Deploying");  // runs when the watch first looks
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    watch.set_scope(one_organization({shop, blog, docs}));
    ASSERT_TRUE(seen.wait_for(1));
    // A second sweep gives the finished deployment 100 its chance to be handed on wrongly before
    // the list is compared.
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= 2; }));
    EXPECT_EQ(seen.now(), (std::vector<std::pair<SiteKey, std::uint64_t>>{{blog, 101}}));

    // Started elsewhere: one that runs, and one that ended between two sweeps.
    forge->start(docs, 102, "queued");
    // Has already ended when the watch first sees it, so it must be noticed by its new id and not
    // by a running status.
    forge->start(shop, 103, "failed");
    ASSERT_TRUE(seen.wait_for(3));
    auto later = seen.now();
    later.erase(later.begin());
    // The two may arrive in either order, so they are sorted by deployment id before the
    // comparison; blog's entry from the first look was dropped above.
    std::ranges::sort(later, {}, &std::pair<SiteKey, std::uint64_t>::second);
    EXPECT_EQ(later, (std::vector<std::pair<SiteKey, std::uint64_t>>{{docs, 102}, {shop, 103}}));
    // Each is handed on once.
    const auto sweeps = watch.sweeps();
    // Counts from the sweeps done so far, so at least two more have looked at the same deployments
    // before the total is checked for repeats.
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= sweeps + 2; }));
    EXPECT_EQ(seen.now().size(), 3u);
    // One organization list per sweep covered all three sites.
    for (const auto& read : forge->reads()) EXPECT_EQ(read.kind, ReadKind::OrganizationSites);
    EXPECT_EQ(watch.requests_sent(), forge->reads().size());
}

TEST(DeployWatch, SweepsFasterAfterAStartAndSlowerWhileNothingHappens) {
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    const SiteKey shop{"acme", 1, 11};
    Seen seen;
    auto timing = quick();
    // Wider floors than in quick(), so each pace lasts far longer than the 10ms between two looks
    // of eventually() and no step slips by unseen.
    timing.busy_floor = 100ms;
    timing.idle_floor = 400ms;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), timing);
    watch.set_scope(one_organization({shop}));
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= 1; }));
    EXPECT_EQ(watch.pace(), 400ms) << "nothing runs: the idle pace";
    forge->start(shop, 7, "deploying");
    ASSERT_TRUE(seen.wait_for(1));
    ASSERT_TRUE(eventually([&] { return watch.pace() == 100ms; }));
    // Quiet sweeps wait half as long again each time, back to the idle pace.
    ASSERT_TRUE(eventually([&] { return watch.pace() == 150ms; }));
    // The steps are 100, 150 and 225ms. The next would be about 337ms, which is not checked, and
    // the one after it about 506ms, which the idle pace cuts to 400ms.
    ASSERT_TRUE(eventually([&] { return watch.pace() == 225ms; }));
    ASSERT_TRUE(eventually([&] { return watch.pace() == 400ms; }));
}

TEST(DeployWatch, WaitsWhileTheBudgetHasNoRoomForTheUser) {
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    forge->spare_ = 20;  // fewer than the reserve of 25 and the sweep's one request
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    watch.set_scope(one_organization({{"acme", 1, 11}}));
    // More than twice the idle floor of 80ms, so a watch that ignored the budget would have read
    // by now.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(forge->reads().empty());
    // Exactly the reserve of 25 plus the one request of this sweep. The scope is not set again, so
    // the watch has to notice the new room by itself.
    forge->spare_ = 26;
    EXPECT_TRUE(eventually([&] { return watch.sweeps() >= 1; }));
}

TEST(DeployWatch, DropsAReadForgeDoesNotOfferAndStopsOnARefusedToken) {
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    // Without a count this refusal lasts, so the plan must leave the organization list and settle
    // on the server's site list. The deployment started below then shows that the replacement read
    // really finds things.
    forge->fail(ReadKind::OrganizationSites, {FetchError::Kind::NotFound, "HTTP 404", {}});
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    const SiteKey shop{"acme", 1, 11};
    watch.set_scope(one_organization({shop}));
    ASSERT_TRUE(eventually([&] {
        const auto plan = watch.plan();
        return plan.size() == 1 && plan[0].unit.kind == ReadKind::ServerSites;
    }));
    forge->start(shop, 5, "deploying");
    ASSERT_TRUE(seen.wait_for(1));

    forge->fail(ReadKind::ServerSites, {FetchError::Kind::Unauthorized, "Invalid", {}});
    ASSERT_TRUE(eventually([&] {
        const auto reads = forge->reads();
        return reads.back().kind == ReadKind::ServerSites && watch.sweeps() > 0;
    }));
    // The condition above can already hold through reads made before the refusal was set, so this
    // pause lets the refused read happen before the count is taken. The second pause would fit
    // several sweeps at the idle floor of 80ms.
    std::this_thread::sleep_for(300ms);
    const auto after = forge->reads().size();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(forge->reads().size(), after) << "a refused token is not asked again";
}

TEST(DeployWatch, StopEndsTheSweepsAndAnEmptyScopeHasNone) {
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    watch.set_scope({});
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(forge->reads().empty());
    watch.set_scope(one_organization({{"acme", 1, 11}}));
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= 2; }));
    watch.stop();
    const auto at_stop = forge->reads().size();
    std::this_thread::sleep_for(300ms);
    // One more read is allowed, as a sweep may have been on its way when stop() was called.
    EXPECT_LE(forge->reads().size(), at_stop + 1);
}

// Reads through a real request budget: each read is one request, answered with the rate
// headers Forge sends.
class BudgetedForge : public WatchSource {
  public:
    explicit BudgetedForge(BudgetLimits limits) : budget_(limits) {}
    // The read is counted when the budget runs it, not when it is queued. The rate reading is
    // reported before done, so a watch that asks for spare() on getting its answer already finds
    // the 20 requests left.
    void read(const ReadUnit& unit, std::function<void(Fetched<ReadResult>)> done) override {
        budget_.enqueue(Priority::Background, [this, unit, done = std::move(done)] {
            ++reads_;
            // Forge counts every program on the token: 20 left of its minute.
            budget_.answered(RateReading{200, 20, std::nullopt, std::nullopt});
            ReadResult result{{}, 1, 0};
            result.seen.push_back({{unit.organization, unit.server_id, 11}, std::nullopt});
            done(std::move(result));
        });
    }
    std::size_t spare() const override { return budget_.spare(); }
    std::atomic<std::size_t> reads_{0};

  private:
    RequestBudget budget_;
};

TEST(DeployWatch, KeepsSweepingAfterForgeReportedLittleRoomLeft) {
    // Forge's reading of 20 left is below the room kept for the user: the watch waits, sending
    // nothing, until the reading is older than the window.
    Runtime runtime;
    // A reading of 20 is below the 26 a sweep needs, the reserve of 25 plus one request, so each
    // sweep blocks the next until the 300ms window has passed. Reaching three sweeps takes the
    // watch through that wait twice.
    auto forge = std::make_shared<BudgetedForge>(BudgetLimits{.per_window = 50, .window = 300ms});
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    watch.set_scope(one_organization({{"acme", 1, 11}}));
    EXPECT_TRUE(eventually([&] { return watch.sweeps() >= 3; }))
        << watch.sweeps() << " sweeps, " << forge->reads_.load() << " reads";
}

TEST(DeployWatch, APlanLargerThanTheRoomIsSweptInParts) {
    // A legacy base: one request per site, 40 sites, while the budget keeps 25 of its 50 for
    // the user.
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    forge->legacy_ = true;
    std::vector<SiteKey> sites;
    // Sites without an organization, all on server 1, with ids 1 to 40. They need 40 requests
    // where 50 - 25 = 25 are free, so one pass cannot hold them all.
    for (std::uint64_t n = 1; n <= 40; ++n) sites.push_back({std::nullopt, 1, n});
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    watch.set_scope(one_organization(sites));
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= 2; }));
    // Counts the reads by site id. Only the number of keys is checked: all 40 sites were read,
    // however often each was.
    std::map<std::uint64_t, int> read;
    for (const auto& unit : forge->reads()) ++read[unit.site_id];
    EXPECT_EQ(read.size(), 40u);
    // Site 33 lies beyond the first 25 of the list, so finding its deployment shows that the later
    // part is watched too.
    forge->start({std::nullopt, 1, 33}, 9, "deploying");
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.now()[0].first.site_id, 33u);
}

TEST(DeployWatch, ASiteMissingFromRecentDeploymentsIsNotTakenAsHavingNone) {
    // Only the server's recent deployments are read at first, and blog's old deployment is not
    // among them; later a complete list shows it. It is not new.
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    const SiteKey shop{"acme", 1, 11};
    const SiteKey blog{"acme", 1, 12};
    forge->start(blog, 42, "failed");
    forge->hide(ReadKind::ServerDeployments, blog);
    // Each complete list is refused once, which pushes the plan down to the server's recent
    // deployments, where blog is hidden. With the count used up, both lists answer again when they
    // are next tried.
    forge->fail(ReadKind::ServerSites, {FetchError::Kind::NotFound, "HTTP 404", {}}, 1);
    forge->fail(ReadKind::OrganizationSites, {FetchError::Kind::NotFound, "HTTP 404", {}}, 1);
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    auto scope = one_organization({shop, blog});
    watch.set_scope(scope);
    // Two such reads give the watch time to conclude wrongly that blog has no deployment, which
    // would make 42 look new later.
    ASSERT_TRUE(eventually([&] { return forge->reads_of(ReadKind::ServerDeployments) >= 2; }));
    // New lists: the refusals are forgotten and a complete read is planned.
    scope.sites_in_organization["acme"] = 3;
    // The changed count makes this scope differ from the first, though the sites are the same.
    watch.set_scope(scope);
    // Refused reads are counted too: the first two of the four are the refusals, so at least two
    // complete lists were asked for after them.
    ASSERT_TRUE(eventually([&] {
        return forge->reads_of(ReadKind::ServerSites) +
                   forge->reads_of(ReadKind::OrganizationSites) >=
               4;
    }));
    // GoogleTest evaluates the streamed message only on failure, so element 0 is not touched while
    // the list is empty.
    EXPECT_TRUE(seen.now().empty()) << "deployment " << seen.now()[0].second << " told as new";
    // What starts after the first complete look is new.
    forge->start(blog, 43, "deploying");
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.now()[0], (std::pair<SiteKey, std::uint64_t>{blog, 43}));
}

TEST(DeployWatch, AReadThatFailsLeavesTheOthersSwept) {
    using Kind = FetchError::Kind;
    Runtime runtime;
    auto forge = std::make_shared<ScriptedForge>();
    const SiteKey shop{"acme", 1, 11};
    const SiteKey docs{"beta", 2, 21};
    // One answer that does not read is no sign of a read Forge lacks; beta refuses the token's
    // role.
    forge->fail(ReadKind::ServerSites, {Kind::Unreadable, "Unexpected response", {}}, 1);
    // Failures by kind are looked up first, so the single unreadable answer goes to whichever
    // organization reads its server's sites first. From then on beta is refused on every read,
    // whatever its kind.
    forge->fail_organization("beta", {Kind::Forbidden, "This action is unauthorized.", {}});
    Seen seen;
    DeployWatch watch(runtime.executor(), forge, seen.hook(), quick());
    std::atomic<int> told = 0;
    // Set before the scope, so that no problem can arise before someone listens. The counter is
    // atomic as the callback comes from the watch's side.
    watch.set_on_problems([&told] { ++told; });
    WatchScope scope = one_organization({shop, docs});
    scope.organization_names = {{"acme", "Acme"}, {"beta", "Beta Ltd"}};
    watch.set_scope(scope);
    ASSERT_TRUE(eventually([&] { return watch.sweeps() >= 3; }));
    // The site list is still in use after its unreadable answer; a NotFound would have dropped it
    // from the plan.
    EXPECT_GE(forge->reads_of(ReadKind::ServerSites), 3u);
    // Beta is told by its display name from organization_names, not by its slug, and the passing
    // failure has left no entry.
    EXPECT_EQ(watch.problems(),
              (std::vector<std::string>{
                  "The watch cannot read the deployments of Beta Ltd: This action is "
                  "unauthorized."}));
    // At least once, since the number of calls is not what matters here.
    EXPECT_GE(told.load(), 1);
    forge->start(shop, 5, "deploying");
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(seen.now()[0].first, shop);
}

// Holds every read unanswered until the test answers it.
class HeldForge : public WatchSource {
  public:
    // Keeps the callback and with it whatever the callback holds of the watch, which is how the
    // test below keeps that state alive.
    void read(const ReadUnit&, std::function<void(Fetched<ReadResult>)> done) override {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(done));
    }
    std::size_t spare() const override { return 50; }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Answers and lets go of every held read.
    void answer_all() {
        // The callbacks are swapped out under the lock and called outside it, since one of them
        // could start a read that locks again. The local list then dies with the function, which
        // releases them.
        std::vector<std::function<void(Fetched<ReadResult>)>> answers;
        {
            std::lock_guard lock(mutex_);
            answers.swap(held_);
        }
        for (auto& done : answers) done(ReadResult{{}, 1, 0});
    }

  private:
    std::mutex mutex_;
    std::vector<std::function<void(Fetched<ReadResult>)>> held_;
};

// At quit the runtime goes after stop(), while a read answered later may still hold the watch's
// state: nothing of the runtime may be left in it then.
TEST(DeployWatch, OutlivesItsRuntimeOnceStopped) {
    // Held by pointers so that the test can fix the order of destruction: stop, the runtime, the
    // watch, and the late answer last.
    auto runtime = std::make_unique<Runtime>();
    auto forge = std::make_shared<HeldForge>();
    Seen seen;
    auto watch = std::make_unique<DeployWatch>(runtime->executor(), forge, seen.hook(), quick());
    watch->set_scope(one_organization({{"acme", 1, 11}}));
    ASSERT_TRUE(eventually([&] { return forge->held() >= 1; }));
    watch->stop();
    runtime->shutdown();
    runtime.reset();
    watch.reset();
    forge->answer_all();  // drops the last hold on the watch's state
    // A late answer after stop() must not start another read, which would show up here as a held
    // one.
    EXPECT_EQ(forge->held(), 0u);
}

// ---- the reads against the fake Forge: what each costs, measured ----

class ForgeReads : public testing::Test {
  protected:
    // Builds 3 * 15 = 45 sites, with ids 100 to 114, 200 to 214 and 300 to 314. Only site 101, the
    // second on server 1, has deployments, and 6 is its newest.
    void SetUp() override {
        // acme: 3 servers of 15 sites; site ids server * 100 + n.
        test::ForgeOrganization acme{"acme", "Acme", {}};
        for (std::uint64_t server = 1; server <= 3; ++server) {
            test::ForgeServer entry{.id = server, .name = "web-" + std::to_string(server)};
            for (std::uint64_t n = 0; n < 15; ++n)
                entry.sites.push_back({.id = server * 100 + n, .name = "s.test"});
            acme.servers.push_back(std::move(entry));
        }
        forge.organizations = {acme};
        forge.set_deployments(101,
                              {{.id = 5, .status = "finished"}, {.id = 6, .status = "failed"}});
    }

    // Turns the callback into a blocking call. The callback refers to the promise on this stack
    // frame, so the function must not return before the answer is in.
    Fetched<ReadResult> read(const ReadUnit& unit) {
        std::promise<Fetched<ReadResult>> answer;
        source->read(
            unit, [&answer](Fetched<ReadResult> result) { answer.set_value(std::move(result)); });
        return answer.get_future().get();
    }
    // Gives nullopt both for a site that is missing from the result and for one listed without a
    // deployment.
    std::optional<std::uint64_t> newest_of(const ReadResult& result, std::uint64_t site_id) {
        for (const auto& entry : result.seen) {
            if (entry.site.site_id == site_id && entry.newest) return entry.newest->id;
        }
        return std::nullopt;
    }

    // Declared before source, whose initializer needs the running server's address and token;
    // members are built in the order of declaration.
    test::FakeForge forge;
    std::shared_ptr<WatchSource> source =
        forge_watch_source(ForgeAccount::at(forge.base_url()), forge.token, http::Engine::shared());
};

TEST_F(ForgeReads, EachReadFindsTheNewestDeploymentAtItsCost) {
    forge.page_cap = 10;
    struct Case {
        ReadUnit unit;
        std::size_t requests;
        std::size_t sites;
    };
    // With 10 entries a page, 15 sites take 2 requests and 45 take 5. The other two reads need one
    // each.
    const Case cases[] = {
        {{ReadKind::ServerSites, "acme", 1}, 2, 15},       // 15 sites, 10 a page
        {{ReadKind::OrganizationSites, "acme"}, 5, 45},    // 45 sites
        {{ReadKind::ServerDeployments, "acme", 1}, 1, 1},  // only site 101 has deployments
        {{ReadKind::SiteHistory, "acme", 1, 101}, 1, 1},
    };
    for (const auto& c : cases) {
        const auto sent = forge.request_count();
        auto result = read(c.unit);
        ASSERT_TRUE(result.has_value()) << to_string(c.unit.kind) << ": " << result.error().text;
        // The cost is checked twice, as the read reports it and as the server counted it, because
        // the watch budgets by the reported number.
        EXPECT_EQ(result->requests, c.requests) << to_string(c.unit.kind);
        EXPECT_EQ(forge.request_count() - sent, c.requests) << to_string(c.unit.kind);
        EXPECT_EQ(result->seen.size(), c.sites) << to_string(c.unit.kind);
        EXPECT_EQ(newest_of(*result, 101), 6u) << to_string(c.unit.kind);
        for (const auto& entry : result->seen) EXPECT_EQ(entry.site.organization, "acme");
    }
    // A started deployment is the newest at once, on every read.
    const auto started = forge.start_deployment(102);
    for (const auto& c : cases) {
        // This case asks for site 101 alone and so can never show a deployment of site 102.
        if (c.unit.kind == ReadKind::SiteHistory) continue;
        auto result = read(c.unit);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(newest_of(*result, 102), started.id) << to_string(c.unit.kind);
    }
}

TEST_F(ForgeReads, AServerListForgeDoesNotOfferIsNotFound) {
    forge.server_deployments = false;
    auto result = read({ReadKind::ServerDeployments, "acme", 1});
    ASSERT_FALSE(result.has_value());
    // The kind matters more than the text: NotFound is what makes the watch drop a read and plan
    // another.
    EXPECT_EQ(result.error().kind, FetchError::Kind::NotFound);
}

}  // namespace
}  // namespace quaylight::follow
