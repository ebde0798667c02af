// Following one deployment the program started, until Forge ends it. The follower is a state
// machine that the deployment monitor (deploy_monitor.hpp) steps on its timer: each step asks
// Forge one thing (the deployment's status or its output) and takes the answer in; between steps
// it says when the next one is due. Pages never drive it: they read its last result.
//
// Errors while following are shown and bounded:
// - a refused token (401) stops it with the token's text;
// - 403 stops it with the permission text;
// - a deployment that answers 404 for longer than `not_found_limit` stops it with
//   "Forge no longer finds this deployment (HTTP 404 Not Found)";
// - other failures (5xx, the network, 503) show their text beside the last log and are asked
//   again after a growing wait (`first_retry`, doubling up to `longest_retry`; 503 waits its
//   Retry-After if longer); never sooner than `first_retry` after a failure;
// - a deployment started without an id that Forge does not show within `nothing_new_limit`
//   stops it with "Forge shows no new deployment of this site after 2 minutes; it may not have
//   started.";
// - once Forge ended the deployment, its output is fetched once more so that the end is told
//   with the whole log; when that fails `final_tries` times, or is refused, the end is told with
//   the log known so far, and the output is still asked for now and then (`completing_tries`
//   times) to complete the log shown later;
// - output refused (403) while the deployment runs: only its status is followed from then on.
// 429 never reaches the follower: the request budget waits and asks again.
//
// It reaches Forge only through a DeploymentSource and reads time only through its Clock, so
// tests drive it with fakes. Any thread may call it; the end hook runs on the thread that
// completed the request, never under the follower's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "forge/models.hpp"
#include "forge/request_budget.hpp"

namespace quaylight::follow {

// The status of a deployment by Forge's word, after trimming and folding case: "queued",
// "pending" and "deploying" are in progress, "finished" succeeded, "failed" and "failed-build"
// failed, "cancelled" was stopped; every other word is Unknown.
models::DeployStatus status_of(std::string_view word);
// "queued" or "pending" (trimmed, any case): accepted but not started, so there is no output yet.
bool is_waiting_word(std::string_view word);
// Finished, Failed and Cancelled: the deployment will not change any more.
bool is_terminal(models::DeployStatus status);

// How a request to Forge ended, as far as following is concerned.
struct FetchError {
    enum class Kind {
        Unauthorized,  // the token was refused: following ends
        Forbidden,     // the token may not read this: following ends
        NotFound,      // not there (yet)
        Maintenance,   // 503: wait retry_after
        Other,         // 5xx, the network
        Unreadable,    // an answer that does not read as Forge documents it
    };
    Kind kind = Kind::Other;
    std::string text;  // the error's display text
    std::chrono::seconds retry_after{0};
};

template <class T>
using Fetched = std::expected<T, FetchError>;
using DeploymentFetched = Fetched<std::optional<models::Deployment>>;
using OutputFetched = Fetched<std::string>;

// The two requests a follower makes. Each callback is called exactly once, from any thread.
class DeploymentSource {
  public:
    virtual ~DeploymentSource() = default;
    // The deployment with this id, or the site's newest deployment when no id is given
    // (nullopt when the site has none).
    virtual void deployment(std::optional<std::uint64_t> id, Priority priority,
                            std::function<void(DeploymentFetched)> done) = 0;
    // The output of the deployment with this id so far, as Forge sends it.
    virtual void output(std::uint64_t id, Priority priority,
                        std::function<void(OutputFetched)> done) = 0;
    // How long requests still wait because Forge asked for it (a 429 or 503, its minute spent);
    // the page says so.
    virtual std::chrono::milliseconds held_for() const { return std::chrono::milliseconds::zero(); }
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Which deployment to follow.
struct FollowTarget {
    // The deployment this program started, when Forge told its id.
    std::optional<std::uint64_t> deployment_id{};
    // Without an id: the site's newest deployment id before the request was sent (none when
    // the site had none or it could not be read). Only a newer one is ours.
    std::optional<std::uint64_t> older_up_to{};
    // False when the site's deployments could not be read before the request: then the first
    // deployment seen is ours only if it has not ended (an ended one was there before).
    bool looked = true;
    bool operator==(const FollowTarget&) const = default;
};

struct Timing {
    // Forge lists a deployment a moment after it accepted it: the first request waits this long.
    std::chrono::milliseconds first_ask{500};
    // Between two requests while all is well: for the deployment a window shows, and others.
    std::chrono::milliseconds shown_interval{2500};
    std::chrono::milliseconds other_interval{8000};
    std::chrono::milliseconds first_retry{4000};
    std::chrono::milliseconds longest_retry{30000};
    std::chrono::milliseconds not_found_limit{30000};
    std::chrono::milliseconds nothing_new_limit{120000};
    int final_tries = 3;        // output fetches after the end before it is told without
    int completing_tries = 10;  // output fetches after that, to complete the log
};

using PollAnswer = std::expected<models::DeployPollResult, std::string>;
// Called once, with the result that first reported the end (Finished, Failed, Cancelled).
using EndHook = std::function<void(const models::DeployPollResult&)>;

class DeployFollower : public std::enable_shared_from_this<DeployFollower> {
  public:
    DeployFollower(FollowTarget target, std::shared_ptr<DeploymentSource> source, Clock clock,
                   Timing timing = {}, EndHook on_end = {});

    // When the next request is due (at the pace of a shown deployment or another); none once
    // following is over or while a request is in flight.
    std::optional<std::chrono::steady_clock::time_point> next_due(bool shown) const;
    // Sends the one request that is due, at that priority. `answered` runs once it was taken in.
    void step(Priority priority, std::function<void()> answered = {});
    // What a page shows: the result so far, or the text following stopped with.
    PollAnswer answer() const;
    // Forge ended the deployment (and the end was told), or following stopped on an error.
    bool over() const;
    // How Forge ended it (Finished, Failed, Cancelled) once that was reported; none while it
    // runs and when following stopped on an error.
    std::optional<models::DeployStatus> outcome() const;
    // The deployment followed: the one asked for, or the one of ours seen since.
    std::optional<std::uint64_t> deployment_id() const;
    std::size_t requests_sent() const;
    // Asks Forge through this source from now on (the token changed); a request in flight is
    // answered by the old one.
    void set_source(std::shared_ptr<DeploymentSource> source);

  private:
    enum class Phase {
        Waiting,     // no deployment of ours seen yet, or it is queued: only the status is asked
        Running,     // started: output and status in turn
        Ending,      // ended: the output is fetched once more before the end is reported
        Completing,  // the end was told without the whole output: it is still asked for
        Ended,       // nothing more to ask
    };
    enum class Ask { Status, Output };

    // All under mutex_.
    models::DeployPollResult snapshot() const;
    void failed(const FetchError& error, std::chrono::steady_clock::time_point now);
    void succeeded(std::chrono::steady_clock::time_point now);
    void stop_with(std::string text);

    void on_deployment(DeploymentFetched fetched);
    void on_output(OutputFetched fetched);
    // Ends an answer: reports the end once, outside the lock.
    void finish(std::unique_lock<std::mutex>& lock);

    const FollowTarget target_;
    std::shared_ptr<DeploymentSource> source_;  // under mutex_
    const Clock clock_;
    const Timing timing_;
    const EndHook on_end_;
    const std::chrono::steady_clock::time_point started_;

    mutable std::mutex mutex_;
    Phase phase_ = Phase::Waiting;
    std::optional<std::uint64_t> followed_id_;
    std::string log_;                     // the last output, cleaned
    std::optional<std::string> problem_;  // an error's text, shown beside the log
    models::DeployStatus status_ = models::DeployStatus::Deploying;
    std::optional<models::Deployment> deployment_;
    bool end_reported_ = false;
    std::optional<std::string> stop_text_;
    bool in_flight_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;  // after a failure
    std::chrono::milliseconds retry_wait_{0};                        // the last failure's wait
    std::optional<std::chrono::steady_clock::time_point> not_found_since_;
    std::size_t sent_total_ = 0;
    bool output_next_ = true;             // in Running, which of the two is asked next
    bool output_refused_ = false;         // 403 on the output: only the status is asked
    std::optional<std::string> refusal_;  // then shown beside the log
    int output_failures_ = 0;             // in Ending and Completing, output fetches that failed
    // Without an id: only a deployment newer than this one is ours.
    std::optional<std::uint64_t> older_up_to_;
};

}  // namespace quaylight::follow
