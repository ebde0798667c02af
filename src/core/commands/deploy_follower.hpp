// Following one deployment of a site within Forge's rate limit. Every window and every poll of
// the same site shares one follower; the follower decides when Forge is asked and answers the
// other polls from its last result. It keeps to at most 30 requests in any minute (half of
// Forge's budget of 60 per user), asks for the status and the output in turn, waits as long as
// Forge says after a 429, and spaces its requests further apart when Forge reports that little
// of the budget is left.
//
// The follower runs no timers of its own: the page's polls drive it, so a window that stops
// polling stops the requests. It reaches Forge only through a DeploymentSource and reads time
// only through its Clock, so tests drive it with fakes. Any thread may call it; answers and the
// end hook run on the thread that completed the request (or on the caller's, when answered from
// the last result), never under the follower's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "forge/models.hpp"

namespace quaylight::follow {

// The status of a deployment by Forge's word, compared exactly: "queued", "pending" and
// "deploying" are in progress, "finished" succeeded, "failed" and "failed-build" failed,
// "cancelled" was stopped; every other word is Unknown.
models::DeployStatus status_of(const std::string& word);
// Finished, Failed and Cancelled: the deployment will not change any more.
bool is_terminal(models::DeployStatus status);

// How a request to Forge ended, as far as following is concerned.
struct FetchError {
    enum class Kind {
        Unauthorized,  // the token was refused: following ends
        RateLimited,   // 429: wait retry_after, keep what is shown
        NotFound,      // not there (yet): a fresh deployment or output not yet visible
        Other,         // anything else; `text` is the error's display text
    };
    Kind kind = Kind::Other;
    std::string text;
    std::chrono::seconds retry_after{0};  // RateLimited only
};

template <class T>
struct Fetched {
    std::expected<T, FetchError> value;
    // X-RateLimit-Remaining of the answer, when Forge sent it.
    std::optional<long> rate_remaining;
};

using DeploymentFetched = Fetched<std::optional<models::Deployment>>;
using OutputFetched = Fetched<std::string>;

// The two requests a follower makes. Each callback is called exactly once, from any thread.
class DeploymentSource {
  public:
    virtual ~DeploymentSource() = default;
    // The deployment with this id, or the site's newest deployment when no id is given
    // (nullopt when the site has none).
    virtual void deployment(std::optional<std::uint64_t> id,
                            std::function<void(DeploymentFetched)> done) = 0;
    // The output of the deployment with this id so far, as Forge sends it.
    virtual void output(std::uint64_t id, std::function<void(OutputFetched)> done) = 0;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Which deployment to follow.
struct FollowTarget {
    // The deployment this program started, when Forge told its id.
    std::optional<std::uint64_t> deployment_id;
    // This program asked for a deployment a moment ago. Without an id, the site's newest
    // deployment is followed, but one that is older than the request must not end the
    // following: every entry up to `older_up_to` is older; without that bound, a newest entry
    // that has already ended when first seen is taken as the previous deployment.
    bool requested = false;
    std::optional<std::uint64_t> older_up_to;
    bool operator==(const FollowTarget&) const = default;
};

struct Budget {
    // Requests at most this often, and never more than `per_minute` in any 60 seconds.
    std::chrono::milliseconds interval{2000};
    std::size_t per_minute = 30;
    // A poll that comes a little early for the interval still gets its request (page timers
    // jitter); the per-minute count stays exact.
    std::chrono::milliseconds early_slack{250};
    // Below this X-RateLimit-Remaining the follower spreads what is left over the minute,
    // one request every 60 s / remaining, at most `slowest` apart.
    long low_remaining = 30;
    std::chrono::milliseconds slowest{15000};
    // The wait after a 429 that named no Retry-After.
    std::chrono::seconds default_retry_after{60};
};

using PollAnswer = std::expected<models::DeployPollResult, std::string>;
using PollCallback = std::function<void(PollAnswer)>;
// Called once, with the result that first reported the end (Finished, Failed, Cancelled).
using EndHook = std::function<void(const models::DeployPollResult&)>;

class DeployFollower : public std::enable_shared_from_this<DeployFollower> {
  public:
    DeployFollower(FollowTarget target, std::shared_ptr<DeploymentSource> source, Clock clock,
                   Budget budget = {}, EndHook on_end = {});

    const FollowTarget& target() const { return target_; }

    // One poll: asks Forge when the budget allows and answers when that request is done;
    // otherwise answers at once from the last result (with retry_after while Forge asked to
    // wait). A refused token rejects every waiting poll with the error's text and stops the
    // follower: stopped() turns true and later polls reject the same way without a request.
    void poll(PollCallback done);
    bool stopped() const;
    // Requests sent so far (tests and the benchmark read it).
    std::size_t requests_sent() const;

  private:
    enum class Phase {
        Waiting,  // no deployment of ours seen yet, or it is queued: only the status is asked
        Running,  // started: output and status in turn
        Ending,   // ended: the output is fetched once more before the end is reported
        Ended,    // nothing more to ask
    };
    enum class Ask { Status, Output };

    // All under mutex_.
    std::optional<Ask> next_ask(std::chrono::steady_clock::time_point now) const;
    std::chrono::milliseconds current_interval() const;
    models::DeployPollResult snapshot(std::chrono::steady_clock::time_point now) const;
    void note_remaining(std::optional<long> remaining);
    void note_rate_limited(std::chrono::seconds retry_after,
                           std::chrono::steady_clock::time_point now);

    void on_deployment(DeploymentFetched fetched);
    void on_output(OutputFetched fetched);
    void stop_with(const std::string& text);
    // Hands the current result to every waiting poll (and the end hook) outside the lock.
    void answer_waiters(std::unique_lock<std::mutex>& lock);

    const FollowTarget target_;
    const std::shared_ptr<DeploymentSource> source_;
    const Clock clock_;
    const Budget budget_;
    const EndHook on_end_;

    mutable std::mutex mutex_;
    Phase phase_ = Phase::Waiting;
    std::optional<std::uint64_t> followed_id_;  // the deployment being followed, once known
    std::optional<std::uint64_t> older_up_to_;
    bool first_look_ = true;
    std::string log_;                       // the last output, cleaned
    std::optional<std::string> log_error_;  // "Failed to fetch log: ..." until the next output
    models::DeployStatus status_;
    std::optional<models::Deployment> deployment_;
    bool end_reported_ = false;
    std::optional<std::string> stop_text_;
    std::atomic<bool> stopped_{false};  // read without the lock by the registry
    bool in_flight_ = false;
    std::vector<PollCallback> waiters_;
    std::deque<std::chrono::steady_clock::time_point> sent_;  // the last per_minute requests
    std::size_t sent_total_ = 0;
    std::optional<long> remaining_;
    std::optional<std::chrono::steady_clock::time_point> resume_at_;
    bool output_next_ = true;  // in Running, which of the two is asked next
};

// The followers of all sites, by (server id, site id). Any thread.
class FollowerRegistry {
  public:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    using Factory = std::function<std::shared_ptr<DeployFollower>(const FollowTarget&)>;

    // The site's follower for this target: the existing one when it follows the same target
    // and has not stopped, otherwise a new one from `make` that replaces it.
    std::shared_ptr<DeployFollower> follower_for(Key key, const FollowTarget& target,
                                                 const Factory& make);
    // Drops the site's follower: a deployment was started, the next poll follows that one.
    void forget(Key key);

  private:
    std::mutex mutex_;
    std::map<Key, std::shared_ptr<DeployFollower>> followers_;
};

}  // namespace quaylight::follow
