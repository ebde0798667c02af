/*
 * Serves the monitor and the watch from the scripts of a MockState. Status requests that name a
 * deployment and output requests go through poll(), which polls the site's script and then checks
 * the id; a request without an id, and the watch's read, use newest() instead. The monitor's
 * answers arrive from a runtime timer after the mock's delay, whereas the watch's callback runs
 * before read() returns.
 */
#include "follow/mock_source.hpp"

#include <optional>
#include <utility>

#include "base/runtime.hpp"
#include "forge/mock.hpp"

namespace quaylight::follow {

namespace {

// One poll of the site's script, when the deployment with this id is the one it runs; a later
// start has replaced an earlier one, which is then not found.
Fetched<models::DeployPollResult> poll(MockState& mock, const SiteKey& site, std::uint64_t id) {
    // The id can be compared only with what the poll returns, so a request with an outdated id
    // polls the site's current script too.
    auto polled = mock.poll_deploy(site.server_id, site.site_id);
    if (!polled.deployment || polled.deployment->id != id)
        return std::unexpected(
            FetchError{FetchError::Kind::NotFound, "No active deployment found.", {}});
    return polled;
}

class MockSource : public DeploymentSource {
  public:
    MockSource(MockState& mock, Runtime& runtime, const SiteKey& site)
        : mock_(mock), runtime_(runtime), site_(site) {}

    void deployment(std::optional<std::uint64_t> id, Priority,
                    std::function<void(DeploymentFetched)> done) override {
        // The task captures the MockState by reference and the site by value, but not `this`, so
        // it may still run after the source itself is gone.
        runtime_.spawn_after(mock_.answer_delay(),
                             [&mock = mock_, site = site_, id, done = std::move(done)] {
                                 if (!id) {
                                     done(mock.newest(site.server_id, site.site_id));
                                     return;
                                 }
                                 auto polled = poll(mock, site, *id);
                                 if (!polled) {
                                     done(std::unexpected(std::move(polled.error())));
                                     return;
                                 }
                                 // poll() returns a value only when the deployment is present, so
                                 // the optional moved here is never empty.
                                 done(std::move(polled->deployment));
                             });
    }

    void output(std::uint64_t id, Priority, std::function<void(OutputFetched)> done) override {
        // Output is polled separately from status: one status request followed by one output
        // request makes two polls, and the log comes from the second.
        runtime_.spawn_after(mock_.answer_delay(),
                             [&mock = mock_, site = site_, id, done = std::move(done)] {
                                 auto polled = poll(mock, site, id);
                                 if (!polled) {
                                     done(std::unexpected(std::move(polled.error())));
                                     return;
                                 }
                                 done(std::move(polled->log));
                             });
    }

  private:
    MockState& mock_;
    Runtime& runtime_;
    const SiteKey site_;
};

class MockWatchSource : public WatchSource {
  public:
    MockWatchSource(MockState& mock, std::string account)
        : mock_(mock), account_(std::move(account)) {}

    void read(const ReadUnit& unit, std::function<void(Fetched<ReadResult>)> done) override {
        // plan_reads() plans no other kind while legacy() is true; one that is asked for all the
        // same gets an error, so the callback still runs.
        if (unit.kind != ReadKind::SiteHistory) {
            done(std::unexpected(FetchError{FetchError::Kind::NotFound, "not offered", {}}));
            return;
        }
        ReadResult result;
        result.requests = 1;
        // A ReadUnit carries no account, so the key takes it from the source; without it the key
        // would not equal the SiteKey of a site that has an account.
        result.seen.push_back({{unit.organization, unit.server_id, unit.site_id, account_},
                               mock_.newest(unit.server_id, unit.site_id)});
        done(std::move(result));
    }
    // The mock has no budget: the watch may always read.
    std::size_t spare() const override { return 60; }
    // Like a legacy base, the mock offers only the site read.
    bool legacy() const override { return true; }

  private:
    MockState& mock_;
    const std::string account_;
};

}  // namespace

std::shared_ptr<DeploymentSource> mock_source(MockState& mock, Runtime& runtime,
                                              const SiteKey& site) {
    return std::make_shared<MockSource>(mock, runtime, site);
}

std::shared_ptr<WatchSource> mock_watch_source(MockState& mock, std::string account) {
    return std::make_shared<MockWatchSource>(mock, std::move(account));
}

}  // namespace quaylight::follow
