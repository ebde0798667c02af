/*
 * Runs DeployMonitor and MonitorSet on a real Runtime against imitations of Forge that live in
 * this process. A test hands over sites to follow, the monitor's ticks ask each site's source in
 * the background, and results come back through end hooks, answer() and activity(). Because the
 * ticks run beside the test, what both touch is locked or atomic, and the tests wait for
 * conditions with generous limits. The later tests cover what surrounds a single deployment:
 * failures nobody has opened, deployments queued behind a running one, and the move from one token
 * to another.
 */
#include "follow/deploy_monitor.hpp"
#include "follow/monitor_set.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/runtime.hpp"

namespace quaylight::follow {
namespace {

using namespace std::chrono_literals;
using models::DeployStatus;

// Forge for the monitor's followers: each site's deployment (id = site id) runs for
// `status_asks` status requests, then ends as "Finished"; every request is counted with its
// priority. Answers come at once, on the asking thread.
class LiveForge {
  public:
    explicit LiveForge(int status_asks) : status_asks_(status_asks) {}

    class Source : public DeploymentSource {
      public:
        Source(LiveForge& forge, SiteKey site) : forge_(forge), site_(std::move(site)) {}
        void deployment(std::optional<std::uint64_t>, Priority priority,
                        std::function<void(DeploymentFetched)> done) override {
            // count() adds up the status and output requests of a site, and that sum decides the
            // end. With status_asks 3 and a follower that takes turns, request 1 says Deploying,
            // request 2 fetches output and request 3 says Finished.
            const int asked = forge_.count(site_, priority);
            models::Deployment d;
            d.id = site_.site_id;
            d.status = asked >= forge_.status_asks_ ? "Finished" : "Deploying";
            done(DeploymentFetched{d});
        }
        void output(std::uint64_t, Priority priority,
                    std::function<void(OutputFetched)> done) override {
            forge_.count(site_, priority);
            done(OutputFetched{"output of " + std::to_string(site_.site_id) + "\n"});
        }

      private:
        LiveForge& forge_;
        SiteKey site_;
    };

    // Each source keeps a reference to this object and shares its counters, so the forge must
    // outlive the monitor; the tests declare it before the monitor.
    DeployMonitor::SourceFactory factory() {
        return [this](const SiteKey& site) { return std::make_shared<Source>(*this, site); };
    }
    std::size_t requests() const {
        std::lock_guard lock(mutex_);
        return total_;
    }
    std::size_t at(Priority priority) const {
        std::lock_guard lock(mutex_);
        auto found = by_priority_.find(priority);
        return found == by_priority_.end() ? 0 : found->second;
    }

  private:
    // One lock covers the three increments, since followers of several sites may ask from
    // different threads.
    int count(const SiteKey& site, Priority priority) {
        std::lock_guard lock(mutex_);
        ++total_;
        ++by_priority_[priority];
        return ++asks_[site];
    }
    const int status_asks_;
    mutable std::mutex mutex_;
    std::map<SiteKey, int> asks_;
    std::map<Priority, std::size_t> by_priority_;
    std::size_t total_ = 0;
};

// Short ticks and intervals let a whole deployment pass in a fraction of a second. shown_for is
// long instead, so that one answer() call counts as a reading page for the rest of a short test.
MonitorOptions quick() {
    MonitorOptions options;
    options.tick = 10ms;
    options.shown_for = 60s;
    options.timing.shown_interval = 20ms;
    options.timing.other_interval = 20ms;
    return options;
}

// Collects end reports from any thread.
struct Ends {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<SiteKey, models::DeployPollResult> results;
    EndHook hook(SiteKey site) {
        return [this, site](const models::DeployPollResult& result) {
            std::lock_guard lock(mutex);
            // emplace keeps the first result of a site, and wait_for() counts sites, not calls. A
            // second report for the same site leaves no trace here; Told, further down, keeps
            // repeats.
            results.emplace(site, result);
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate is checked under the lock and before the first wait, so ends reported
        // earlier are not missed. After 60 s without enough of them this returns false and the
        // caller's ASSERT fails.
        return changed.wait_for(lock, 60s, [&] { return results.size() >= n; });
    }
};

TEST(DeployMonitor, FollowsSeveralSitesToTheirEndWithoutAnyPageAsking) {
    Runtime runtime;
    LiveForge forge(3);
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    Ends ends;
    // Equal server and site ids in two organizations are two sites.
    const SiteKey acme{"acme", 1, 11};
    const SiteKey zeta{"zeta", 1, 11};
    const SiteKey other{"acme", 2, 21};
    for (const auto& site : {acme, zeta, other})
        monitor.follow(site, FollowTarget{.deployment_id = site.site_id}, ends.hook(site));
    ASSERT_TRUE(ends.wait_for(3));
    for (const auto& site : {acme, zeta, other}) {
        EXPECT_EQ(ends.results.at(site).status, DeployStatus::Finished);
        EXPECT_EQ(ends.results.at(site).log, "output of " + std::to_string(site.site_id) + "\n");
        // The result stays for a page opened later.
        auto answer = monitor.answer(site);
        // answer() has two layers: the outer optional says whether the monitor knows the site, the
        // inner value whether there is a result or an error.
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->has_value());
        EXPECT_EQ((*answer)->status, DeployStatus::Finished);
    }
    EXPECT_EQ(monitor.following(), 0u);
    // Nobody read any of them while they ran: every request was a followed one.
    EXPECT_EQ(forge.at(Priority::Shown), 0u);
    EXPECT_EQ(forge.at(Priority::Followed), forge.requests());
}

TEST(DeployMonitor, AnswersNeverSendARequest) {
    Runtime runtime;
    // With 1, the first status request already says Finished, so the end comes quickly and the
    // number of requests should stand still afterwards.
    LiveForge forge(1);
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    EXPECT_FALSE(monitor.answer({"acme", 1, 11}).has_value());
    Ends ends;
    monitor.follow({"acme", 1, 11}, FollowTarget{.deployment_id = 11}, ends.hook({"acme", 1, 11}));
    ASSERT_TRUE(ends.wait_for(1));
    const auto sent = forge.requests();
    for (int i = 0; i < 100; ++i) (void)monitor.answer({"acme", 1, 11});
    EXPECT_EQ(forge.requests(), sent);
    EXPECT_EQ(monitor.requests_sent(), sent);
}

TEST(DeployMonitor, ADeploymentAPageReadsIsAskedForAtTheShownPriority) {
    Runtime runtime;
    LiveForge forge(40);
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    Ends ends;
    const SiteKey site{"acme", 1, 11};
    monitor.follow(site, FollowTarget{.deployment_id = 11}, ends.hook(site));
    (void)monitor.answer(site);
    ASSERT_TRUE(ends.wait_for(1));
    // Requests sent before the page read the site may have gone out as Followed, so the test asks
    // for some Shown ones, not for all.
    EXPECT_GT(forge.at(Priority::Shown), 0u);
}

TEST(DeployMonitor, StopEndsTheRequests) {
    Runtime runtime;
    LiveForge forge(1'000'000);
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    monitor.follow({"acme", 1, 11}, FollowTarget{.deployment_id = 11});
    // Wait until it is under way.
    for (int i = 0; i < 6000 && forge.requests() < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(forge.requests(), 3u);
    monitor.stop();
    const auto at_stop = forge.requests();
    // A site handed over after stop() is not taken up, which the last check shows by finding no
    // answer for it.
    monitor.follow({"acme", 2, 21}, FollowTarget{.deployment_id = 21});
    runtime.shutdown();
    // A tick that had begun before stop() may still have sent its one request.
    EXPECT_LE(forge.requests(), at_stop + 1);
    // What was known stays readable.
    EXPECT_TRUE(monitor.answer({"acme", 1, 11}).has_value());
    EXPECT_FALSE(monitor.answer({"acme", 2, 21}).has_value());
}

// At quit the runtime goes after stop(), while a request answered later may still hold the
// monitor's state: nothing of the runtime may be left in it then.
TEST(DeployMonitor, OutlivesItsRuntimeOnceStopped) {
    // Both are held by pointer so that the runtime can be destroyed before the monitor, the
    // reverse of what plain locals in this order would do. The sequence stop(), shutdown(),
    // reset() is what is tested: the monitor must still answer, and be destroyed, with its runtime
    // gone.
    auto runtime = std::make_unique<Runtime>();
    LiveForge forge(1'000'000);
    auto monitor = std::make_unique<DeployMonitor>(runtime->executor(), forge.factory(), quick());
    monitor->follow({"acme", 1, 11}, FollowTarget{.deployment_id = 11});
    for (int i = 0; i < 6000 && forge.requests() < 1; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(forge.requests(), 1u);
    monitor->stop();
    runtime->shutdown();
    runtime.reset();
    EXPECT_TRUE(monitor->answer({"acme", 1, 11}).has_value());
    monitor.reset();
}

TEST(MonitorSet, OneMonitorPerTokenAndAnswersFromWhicheverFollows) {
    Runtime runtime;
    LiveForge forge(1);
    // Counts the factory's calls: asking for a token a second time has to return the same monitor,
    // or what the first one follows would drop out of view.
    int made = 0;
    MonitorSet set([&](const std::string&, const std::string&) {
        ++made;
        return std::make_unique<DeployMonitor>(runtime.executor(), forge.factory(), quick());
    });
    auto& first = set.for_token("one");
    EXPECT_EQ(&set.for_token("one"), &first);
    auto& second = set.for_token("two");
    EXPECT_NE(&second, &first);
    EXPECT_EQ(made, 2);
    Ends ends;
    first.follow({"acme", 1, 11}, FollowTarget{.deployment_id = 11}, ends.hook({"acme", 1, 11}));
    ASSERT_TRUE(ends.wait_for(1));
    // After the token changed, the page still reads the deployment started with the old one.
    EXPECT_TRUE(set.answer({"acme", 1, 11}, std::string("two")).has_value());
    // The search covers the monitors of both tokens, but the whole key must match: equal server
    // and site ids under another organization find nothing.
    EXPECT_FALSE(set.answer({"zeta", 1, 11}, std::string("two")).has_value());
    set.stop_all();
}

// Forge whose deployments say what the test sets: each site's deployment (id = the site id
// unless set) has the word of its site, "deploying" until changed.
class Switchboard {
  public:
    class Source : public DeploymentSource {
      public:
        Source(Switchboard& board, SiteKey site) : board_(board), site_(std::move(site)) {}
        void deployment(std::optional<std::uint64_t> id, Priority,
                        std::function<void(DeploymentFetched)> done) override {
            models::Deployment d;
            // The answer repeats the id that was asked for, but its word belongs to the site.
            // Deployments 11 and 21 of site 11 therefore change state together.
            d.id = id.value_or(site_.site_id);
            d.status = board_.word(site_.site_id);
            done(DeploymentFetched{d});
        }
        void output(std::uint64_t, Priority, std::function<void(OutputFetched)> done) override {
            done(OutputFetched{"log\n"});
        }

      private:
        Switchboard& board_;
        SiteKey site_;
    };

    DeployMonitor::SourceFactory factory() {
        return [this](const SiteKey& site) { return std::make_shared<Source>(*this, site); };
    }
    // The new word is seen at the follower's next status request. A test that needs a word to be
    // noticed has to wait for its effect before setting another.
    void set(std::uint64_t site_id, std::string word) {
        std::lock_guard lock(mutex_);
        words_[site_id] = std::move(word);
    }
    std::string word(std::uint64_t site_id) {
        std::lock_guard lock(mutex_);
        auto found = words_.find(site_id);
        return found == words_.end() ? "deploying" : found->second;
    }

  private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::string> words_;
};

// Waits until the monitor's activity is `expected`.
bool activity_becomes(const DeployMonitor& monitor, const std::vector<SiteActivity>& expected) {
    // 6000 rounds of 10 ms make a limit of about 60 s. The whole list is compared, order included,
    // so one site too many keeps it from matching.
    for (int i = 0; i < 6000; ++i) {
        if (monitor.activity() == expected) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(DeployMonitorActivity, TellsWhatRunsAndAFailureUntilItsLogIsOpened) {
    Runtime runtime;
    Switchboard forge;
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    std::atomic<int> changes = 0;
    // Set before follow(), because the two calls below are counted as well. The hook also runs
    // from the monitor's ticks, hence the atomic counter.
    monitor.set_on_change([&changes] { ++changes; });
    const SiteKey shop{"acme", 1, 11};
    const SiteKey blog{"acme", 1, 12};
    monitor.follow(shop, FollowTarget{.deployment_id = 11});
    monitor.follow(blog, FollowTarget{.deployment_id = 12});
    EXPECT_EQ(changes.load(), 2);
    // Each entry holds the site, whether a deployment of it runs, and whether a failure is still
    // unopened.
    EXPECT_EQ(monitor.activity(),
              (std::vector<SiteActivity>{{shop, true, false}, {blog, true, false}}));
    EXPECT_FALSE(monitor.acknowledge(blog)) << "nothing failed yet";

    forge.set(11, "finished");
    forge.set(12, "failed-build");
    ASSERT_TRUE(activity_becomes(monitor, {{blog, false, true}}));
    // Both ends were told, once each, by the tick that saw them.
    for (int i = 0; i < 600 && changes.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(changes.load(), 3);
    const int before = changes.load();

    // acknowledge() returns true and calls the hook when it cleared a failure. The second call
    // finds none, returns false and leaves the count as it was.
    EXPECT_TRUE(monitor.acknowledge(blog));
    EXPECT_EQ(changes.load(), before + 1);
    EXPECT_TRUE(monitor.activity().empty());
    EXPECT_FALSE(monitor.acknowledge(blog));
    EXPECT_EQ(changes.load(), before + 1);
}

// The site's deployment failed unseen, and the next one of it runs.
class AfterAFailure : public testing::Test {
  protected:
    // The order matters. The failure must be seen before the word changes, or the first deployment
    // would just go on running. The word must change before 21 is followed, or 21 would read
    // "failed" as well, since words belong to the site.
    void SetUp() override {
        forge.set(11, "failed");
        monitor.follow(shop, FollowTarget{.deployment_id = 11});
        ASSERT_TRUE(activity_becomes(monitor, {{shop, false, true}}));
        forge.set(11, "deploying");
        monitor.follow(shop, FollowTarget{.deployment_id = 21});
    }

    // runtime and forge stand before monitor because its initializer uses both; members are built
    // in this order and destroyed in reverse.
    Runtime runtime;
    Switchboard forge;
    DeployMonitor monitor{runtime.executor(), forge.factory(), quick()};
    const SiteKey shop{"acme", 1, 11};
};

TEST_F(AfterAFailure, ItStaysToldUntilADeploymentOfTheSiteSucceeds) {
    EXPECT_EQ(monitor.activity(), (std::vector<SiteActivity>{{shop, true, true}}));
    // Cancelling ends deployment 21 without clearing the earlier failure; it takes the success of
    // 31 to do that.
    forge.set(11, "cancelled");
    ASSERT_TRUE(activity_becomes(monitor, {{shop, false, true}}));
    forge.set(11, "deploying");
    monitor.follow(shop, FollowTarget{.deployment_id = 31});
    forge.set(11, "finished");
    ASSERT_TRUE(activity_becomes(monitor, {}));
}

TEST_F(AfterAFailure, OpeningTheLogWhileTheNextRunsClearsOnlyTheOldFailure) {
    // The acknowledgement covers the failure of 11 and is not carried over: when 21 fails in its
    // turn, the flag is set again.
    EXPECT_TRUE(monitor.acknowledge(shop));
    EXPECT_EQ(monitor.activity(), (std::vector<SiteActivity>{{shop, true, false}}));
    forge.set(11, "failed");
    ASSERT_TRUE(activity_becomes(monitor, {{shop, false, true}}));
}

TEST(DeployMonitorActivity, ADeploymentSeenElsewhereIsFollowedOnlyWhenItIsNew) {
    Runtime runtime;
    Switchboard forge;
    DeployMonitor monitor(runtime.executor(), forge.factory(), quick());
    const SiteKey shop{"acme", 1, 11};
    // Ours, started without an id yet: what the watch sees meanwhile waits, and is not
    // followed again once ours turned out to be that one.
    monitor.follow(shop, FollowTarget{.older_up_to = 4});
    // true means accepted, here as waiting behind ours. Ours then turns out to be 11, since the
    // source answers a request without an id with the site's own id, and 11 is above the bound of
    // 4.
    EXPECT_TRUE(monitor.follow_if_new(shop, 11));
    forge.set(11, "finished");
    ASSERT_TRUE(activity_becomes(monitor, {}));
    // The same deployment seen again is not followed twice; a newer one is.
    EXPECT_FALSE(monitor.follow_if_new(shop, 11));
    forge.set(11, "deploying");
    // 12 is above 11, the last one followed, so it counts as new, and it shows as running at once
    // because nothing is ahead of it.
    EXPECT_TRUE(monitor.follow_if_new(shop, 12));
    EXPECT_EQ(monitor.activity(), (std::vector<SiteActivity>{{shop, true, false}}));
    EXPECT_TRUE(monitor.follow_if_new({"zeta", 1, 11}, 12)) << "another organization's site";
    monitor.stop();
    EXPECT_FALSE(monitor.follow_if_new({"acme", 2, 21}, 5));
}

TEST(MonitorSet, ActivityOfEveryTokenAndOneHookForMonitorsMadeLater) {
    Runtime runtime;
    Switchboard forge;
    MonitorSet set([&](const std::string&, const std::string&) {
        return std::make_unique<DeployMonitor>(runtime.executor(), forge.factory(), quick());
    });
    std::atomic<int> changes = 0;
    // Set while the set has no monitors yet. Those that for_token() makes afterwards must receive
    // it, or the two follow() calls would not be counted.
    set.set_on_change([&changes] { ++changes; });
    forge.set(11, "failed");
    set.for_token("one").follow({"acme", 1, 11}, FollowTarget{.deployment_id = 11});
    set.for_token("two").follow({"acme", 1, 12}, FollowTarget{.deployment_id = 12});
    EXPECT_EQ(changes.load(), 2);
    for (int i = 0; i < 6000; ++i) {
        if (set.activity() == std::vector<SiteActivity>{{{"acme", 1, 11}, false, true},
                                                        {{"acme", 1, 12}, true, false}})
            break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(set.activity(), (std::vector<SiteActivity>{{{"acme", 1, 11}, false, true},
                                                         {{"acme", 1, 12}, true, false}}));
    EXPECT_TRUE(set.acknowledge({"acme", 1, 11}));
    EXPECT_EQ(set.activity(), (std::vector<SiteActivity>{{{"acme", 1, 12}, true, false}}));
    set.stop_all();
}

// Forge whose deployments, by id, say what the test sets ("deploying" until set); each request
// is recorded with the token it was sent with. The site's newest is the highest id set for it.
class Board {
  public:
    class Source : public DeploymentSource {
      public:
        Source(Board& board, std::string token, SiteKey site)
            : board_(board), token_(std::move(token)), site_(std::move(site)) {}
        void deployment(std::optional<std::uint64_t> id, Priority,
                        std::function<void(DeploymentFetched)> done) override {
            models::Deployment d;
            // Without an id the newest one is given. Before the first set() for a site that is 0,
            // which lies below the bound of 99 used further down and so is not taken for ours.
            d.id = id.value_or(board_.newest(site_.site_id));
            d.status = board_.ask(token_, d.id);
            done(DeploymentFetched{d});
        }
        void output(std::uint64_t id, Priority, std::function<void(OutputFetched)> done) override {
            (void)board_.ask(token_, id);
            done(OutputFetched{"log of " + std::to_string(id) + "\n"});
        }

      private:
        Board& board_;
        std::string token_;
        SiteKey site_;
    };

    // The token is copied into each source, so the record of requests shows which token's monitor
    // sent them.
    DeployMonitor::SourceFactory factory(std::string token) {
        return [this, token](const SiteKey& site) {
            return std::make_shared<Source>(*this, token, site);
        };
    }
    void set(std::uint64_t site_id, std::uint64_t id, std::string word) {
        std::lock_guard lock(mutex_);
        words_[id] = std::move(word);
        // max keeps the newest in place when an older deployment changes: with 101 known, set(11,
        // 100, "finished") leaves the newest at 101.
        newest_[site_id] = std::max(newest_[site_id], id);
    }
    std::string ask(const std::string& token, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(token, id);
        auto found = words_.find(id);
        return found == words_.end() ? "deploying" : found->second;
    }
    std::uint64_t newest(std::uint64_t site_id) {
        std::lock_guard lock(mutex_);
        return newest_[site_id];
    }
    std::vector<std::pair<std::string, std::uint64_t>> asked() {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::string> words_;
    std::map<std::uint64_t, std::uint64_t> newest_;
    std::vector<std::pair<std::string, std::uint64_t>> asked_;
};

// Every end told, in order, from any thread.
struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, DeployStatus>> ends;
    EndHook hook() {
        return [this](const models::DeployPollResult& result) {
            std::lock_guard lock(mutex);
            // Ends are kept in the order they were told, repeats included; 0 marks a result that
            // carries no deployment.
            ends.emplace_back(result.deployment ? result.deployment->id : 0, result.status);
        };
    }
    std::vector<std::pair<std::uint64_t, DeployStatus>> now() {
        std::lock_guard lock(mutex);
        return ends;
    }
    // Returns true as soon as the list matches once, so an extra end told later goes unseen here
    // and needs a check of its own.
    bool becomes(const std::vector<std::pair<std::uint64_t, DeployStatus>>& expected) {
        for (int i = 0; i < 6000; ++i) {
            if (now() == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

TEST(DeployMonitorQueue, ADeploymentSeenWhileAnotherRunsIsFollowedOnceThatOneEnded) {
    Runtime runtime;
    Board forge;
    DeployMonitor monitor(runtime.executor(), forge.factory("t"), quick());
    Told told;
    const SiteKey shop{"acme", 1, 11};
    forge.set(11, 100, "deploying");
    monitor.follow(shop, FollowTarget{.deployment_id = 100}, told.hook());
    // A push queued behind it.
    forge.set(11, 101, "queued");
    // 101 waits behind 100 and is accepted with its own hook, while 100 itself is refused because
    // it is already being followed.
    EXPECT_TRUE(monitor.follow_if_new(shop, 101, told.hook()));
    EXPECT_FALSE(monitor.follow_if_new(shop, 100, told.hook()));
    EXPECT_EQ(monitor.activity(), (std::vector<SiteActivity>{{shop, true, false}}));
    // Both words change in quick succession, yet 100 has to be told first, because 101 is followed
    // only once 100 has ended.
    forge.set(11, 100, "finished");
    forge.set(11, 101, "failed");
    ASSERT_TRUE(told.becomes({{100, DeployStatus::Finished}, {101, DeployStatus::Failed}}))
        << told.now().size() << " told";
    EXPECT_TRUE(activity_becomes(monitor, {{shop, false, true}}));
}

TEST(DeployMonitorQueue, TheDeploymentOursTurnedOutToBeIsNotFollowedTwice) {
    Runtime runtime;
    Board forge;
    DeployMonitor monitor(runtime.executor(), forge.factory("t"), quick());
    Told told;
    const SiteKey shop{"acme", 1, 11};
    // Ours, not named yet; the watch sees it before the follower knows it is ours.
    monitor.follow(shop, FollowTarget{.older_up_to = 99}, told.hook());
    forge.set(11, 100, "deploying");
    EXPECT_TRUE(monitor.follow_if_new(shop, 100, told.hook()));
    forge.set(11, 100, "finished");
    ASSERT_TRUE(told.becomes({{100, DeployStatus::Finished}}));
    ASSERT_TRUE(activity_becomes(monitor, {}));
    // Ten ticks of 10 ms, time for a second follower of 100 to tell the same end again if one had
    // been started.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told.now().size(), 1u);
}

TEST(MonitorSet, ATokenChangeHandsOverWhatIsFollowed) {
    Runtime runtime;
    Board forge;
    MonitorSet set([&](const std::string&, const std::string& token) {
        return std::make_unique<DeployMonitor>(runtime.executor(), forge.factory(token), quick());
    });
    Told told;
    const SiteKey shop{"acme", 1, 11};
    const SiteKey blog{"acme", 1, 12};
    forge.set(12, 200, "failed");
    // This failure is complete before the token changes, so it is recorded under the old token and
    // has to be cleared from there later.
    set.for_token("old").follow(blog, FollowTarget{.deployment_id = 200}, told.hook());
    ASSERT_TRUE(told.becomes({{200, DeployStatus::Failed}}));
    forge.set(11, 100, "deploying");
    set.follow("old", shop, FollowTarget{.deployment_id = 100}, told.hook());
    // Deployment 100 is still running here, so its hook has to move along with it: the end must
    // reach told although the hook was given with the old token.
    set.use_token("new");
    // The new token's watch sees the same deployment: it is followed once, with the new token.
    EXPECT_FALSE(set.for_token("new").follow_if_new(shop, 100, told.hook()));
    // Requests from before the handover may carry the old token, so only those recorded from this
    // index on are checked.
    const auto handed_at = forge.asked().size();
    forge.set(11, 100, "finished");
    ASSERT_TRUE(told.becomes({{200, DeployStatus::Failed}, {100, DeployStatus::Finished}}));
    const auto asked = forge.asked();
    for (std::size_t i = handed_at; i < asked.size(); ++i)
        EXPECT_EQ(asked[i].first, "new") << "request " << i << " of deployment " << asked[i].second;
    // The failure seen with the old token ends with the next success under the new one.
    EXPECT_EQ(set.activity(), (std::vector<SiteActivity>{{blog, false, true}}));
    forge.set(12, 201, "finished");
    set.for_token("new").follow(blog, FollowTarget{.deployment_id = 201}, told.hook());
    ASSERT_TRUE(told.becomes({{200, DeployStatus::Failed},
                              {100, DeployStatus::Finished},
                              {201, DeployStatus::Finished}}));
    // The end being told and the failure being cleared need not become visible at the same moment,
    // so the clearing gets a wait of its own.
    for (int i = 0; i < 6000 && !set.activity().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(set.activity().empty());
    // A deploy sent with the old token that answers after the change moves over at once.
    forge.set(11, 102, "deploying");
    // The call names the old token, but the set passes the deployment to the one in use: the old
    // monitor stays at 0 and the new one follows 1, without waiting for a tick.
    set.follow("old", shop, FollowTarget{.deployment_id = 102}, told.hook());
    EXPECT_EQ(set.for_token("old").following(), 0u);
    EXPECT_EQ(set.for_token("new").following(), 1u);
    set.stop_all();
}

}  // namespace
}  // namespace quaylight::follow
