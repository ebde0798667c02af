#include "follow/deploy_follower.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/diagnostics.hpp"
#include "follow/strip_ansi.hpp"

namespace quaylight::follow {

namespace {

using models::DeployStatus;
using std::chrono::steady_clock;

constexpr std::string_view log_failure_prefix = "Failed to fetch log: ";
constexpr std::string_view status_failure_prefix = "Failed to fetch status: ";
constexpr std::string_view not_found_text =
    "Forge no longer finds this deployment (HTTP 404 Not Found)";
constexpr std::string_view nothing_new_text =
    "Forge shows no new deployment of this site after 2 minutes; it may not have started.";

std::string folded(std::string_view word) {
    const auto first = word.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    word = word.substr(first, word.find_last_not_of(" \t\r\n") - first + 1);
    std::string out(word);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A refused token or a missing permission: asking again cannot help.
bool ends_following(const FetchError& error) {
    return error.kind == FetchError::Kind::Unauthorized ||
           error.kind == FetchError::Kind::Forbidden;
}

}  // namespace

DeployStatus status_of(std::string_view word) {
    const std::string w = folded(word);
    if (w == "queued" || w == "pending" || w == "deploying") return DeployStatus::Deploying;
    if (w == "finished") return DeployStatus::Finished;
    if (w == "failed" || w == "failed-build") return DeployStatus::Failed;
    if (w == "cancelled") return DeployStatus::Cancelled;
    return DeployStatus::Unknown;
}

bool is_waiting_word(std::string_view word) {
    const std::string w = folded(word);
    return w == "queued" || w == "pending";
}

bool is_terminal(DeployStatus status) {
    return status == DeployStatus::Finished || status == DeployStatus::Failed ||
           status == DeployStatus::Cancelled;
}

DeployFollower::DeployFollower(FollowTarget target, std::shared_ptr<DeploymentSource> source,
                               Clock clock, Timing timing, EndHook on_end)
    : target_(target),
      source_(std::move(source)),
      clock_(std::move(clock)),
      timing_(timing),
      on_end_(std::move(on_end)),
      started_(clock_()),
      followed_id_(target_.deployment_id),
      older_up_to_(target_.older_up_to) {}

std::optional<steady_clock::time_point> DeployFollower::next_due(bool shown) const {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::Ended || in_flight_) return std::nullopt;
    if (retry_at_) return retry_at_;
    if (!last_sent_) return started_ + timing_.first_ask;
    // The last output is fetched at once after the end was seen.
    if (phase_ == Phase::Ending) return last_sent_;
    return *last_sent_ + (shown ? timing_.shown_interval : timing_.other_interval);
}

void DeployFollower::step(Priority priority, std::function<void()> answered) {
    std::unique_lock lock(mutex_);
    if (phase_ == Phase::Ended || in_flight_) return;
    const auto now = clock_();
    if (!followed_id_ && now - started_ >= timing_.nothing_new_limit) {
        lock.unlock();
        stop_with(std::string(nothing_new_text));
        return;
    }
    Ask ask = Ask::Status;
    if (phase_ == Phase::Ending || phase_ == Phase::Completing) {
        ask = Ask::Output;
    } else if (phase_ == Phase::Running && !output_refused_) {
        // The two alternate: the log grows every other request, and the end is seen within two.
        ask = output_next_ ? Ask::Output : Ask::Status;
        output_next_ = !output_next_;
    }
    in_flight_ = true;
    last_sent_ = now;
    ++sent_total_;
    const auto id = followed_id_;
    const auto source = source_;
    lock.unlock();

    auto self = shared_from_this();
    if (ask == Ask::Output) {
        source->output(*id, priority,
                       [self, answered = std::move(answered)](OutputFetched fetched) {
                           self->on_output(std::move(fetched));
                           if (answered) answered();
                       });
    } else {
        source->deployment(id, priority,
                           [self, answered = std::move(answered)](DeploymentFetched fetched) {
                               self->on_deployment(std::move(fetched));
                               if (answered) answered();
                           });
    }
}

PollAnswer DeployFollower::answer() const {
    std::lock_guard lock(mutex_);
    if (stop_text_) return std::unexpected(*stop_text_);
    return snapshot();
}

bool DeployFollower::over() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::Ended || phase_ == Phase::Completing;
}

std::optional<DeployStatus> DeployFollower::outcome() const {
    std::lock_guard lock(mutex_);
    if (!end_reported_) return std::nullopt;
    return status_;
}

std::optional<std::uint64_t> DeployFollower::deployment_id() const {
    std::lock_guard lock(mutex_);
    return followed_id_;
}

std::size_t DeployFollower::requests_sent() const {
    std::lock_guard lock(mutex_);
    return sent_total_;
}

void DeployFollower::set_source(std::shared_ptr<DeploymentSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
}

models::DeployPollResult DeployFollower::snapshot() const {
    models::DeployPollResult result;
    if (problem_) {
        result.log =
            log_.empty() ? *problem_ : log_ + (log_.ends_with('\n') ? "" : "\n") + *problem_;
    } else {
        result.log = log_;
    }
    // The end is told only with the output fetched after it, so that the last poll of a page
    // carries the whole log.
    result.status = phase_ == Phase::Ending ? DeployStatus::Deploying : status_;
    result.deployment = deployment_;
    // The longer of the follower's own wait after a failure and the budget's hold.
    std::chrono::milliseconds wait = source_->held_for();
    if (retry_at_) {
        const auto now = clock_();
        if (now < *retry_at_)
            wait = std::max(wait, std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - now));
    }
    if (wait > std::chrono::milliseconds::zero()) {
        const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
        result.retry_after = static_cast<std::uint32_t>(std::max<long long>(seconds, 1));
    }
    return result;
}

void DeployFollower::failed(const FetchError& error, steady_clock::time_point now) {
    retry_wait_ = retry_wait_.count() == 0 ? timing_.first_retry
                                           : std::min(retry_wait_ * 2, timing_.longest_retry);
    auto wait = retry_wait_;
    if (error.kind == FetchError::Kind::Maintenance)
        wait = std::max<std::chrono::milliseconds>(wait, error.retry_after);
    retry_at_ = now + wait;
    diagnostics::log(diagnostics::Category::Follow, [&] {
        return "deployment " + (followed_id_ ? std::to_string(*followed_id_) : std::string("?")) +
               ": " + error.text + "; asked again in " +
               std::to_string(std::chrono::ceil<std::chrono::seconds>(wait).count()) + " s";
    });
}

void DeployFollower::succeeded(steady_clock::time_point /*now*/) {
    retry_at_.reset();
    retry_wait_ = std::chrono::milliseconds::zero();
}

void DeployFollower::on_deployment(DeploymentFetched fetched) {
    std::unique_lock lock(mutex_);
    in_flight_ = false;
    // Following stopped while the request was out: its answer changes nothing.
    if (phase_ == Phase::Ended) return;
    const auto now = clock_();
    if (!fetched) {
        const FetchError& error = fetched.error();
        if (ends_following(error)) {
            lock.unlock();
            stop_with(error.text);
            return;
        }
        // The status is asked again before the output.
        output_next_ = false;
        switch (error.kind) {
            case FetchError::Kind::Unauthorized:
            case FetchError::Kind::Forbidden:
                break;
            case FetchError::Kind::NotFound:
                if (!not_found_since_) not_found_since_ = now;
                if (now - *not_found_since_ > timing_.not_found_limit) {
                    lock.unlock();
                    stop_with(std::string(not_found_text));
                    return;
                }
                // A deployment just created may not be visible yet: asked again after a wait,
                // without alarming anyone.
                failed(error, now);
                break;
            case FetchError::Kind::Maintenance:
            case FetchError::Kind::Other:
            case FetchError::Kind::Unreadable:
                problem_ = strip_ansi_codes(std::string(status_failure_prefix) + error.text);
                failed(error, now);
                break;
        }
        finish(lock);
        return;
    }
    succeeded(now);
    not_found_since_.reset();
    problem_ = refusal_;
    const auto& found = *fetched;
    if (!found || (!followed_id_ && older_up_to_ && found->id <= *older_up_to_)) {
        // Nothing of ours yet: the site's newest deployment is one that was there before.
        finish(lock);
        return;
    }
    if (!followed_id_ && !target_.looked && !older_up_to_ &&
        is_terminal(status_of(found->status))) {
        // What was there before the request could not be read: one that has already ended
        // was there before it; only a newer one is ours.
        older_up_to_ = found->id;
        finish(lock);
        return;
    }
    const models::Deployment& deployment = *found;
    if (followed_id_ && deployment.id != *followed_id_) {
        finish(lock);
        return;
    }
    followed_id_ = deployment.id;
    deployment_ = deployment;
    status_ = status_of(deployment.status);
    if (is_terminal(status_)) {
        // Without the output there is nothing more to fetch: the end is told at once.
        phase_ = output_refused_ ? Phase::Ended : Phase::Ending;
    } else if (is_waiting_word(deployment.status)) {
        phase_ = Phase::Waiting;
    } else {
        // Deploying, or a word of its own: there may be output to show.
        phase_ = Phase::Running;
    }
    finish(lock);
}

void DeployFollower::on_output(OutputFetched fetched) {
    std::unique_lock lock(mutex_);
    in_flight_ = false;
    if (phase_ == Phase::Ended) return;
    const auto now = clock_();
    const bool ended = phase_ == Phase::Ending || phase_ == Phase::Completing;
    if (fetched) {
        succeeded(now);
        log_ = strip_ansi_codes(*fetched);
        problem_.reset();
        if (ended) phase_ = Phase::Ended;
        finish(lock);
        return;
    }
    const FetchError& error = fetched.error();
    switch (error.kind) {
        case FetchError::Kind::Unauthorized:
        case FetchError::Kind::Forbidden:
            if (ended) {
                // Forge has told how it ended: that is told, with the log known so far.
                problem_ = strip_ansi_codes(std::string(log_failure_prefix) + error.text);
                phase_ = Phase::Ended;
                break;
            }
            if (error.kind == FetchError::Kind::Unauthorized) {
                lock.unlock();
                stop_with(error.text);
                return;
            }
            // A token that may see deployments but not their output: the status is followed
            // alone, and the end is told all the same.
            problem_ = strip_ansi_codes(std::string(log_failure_prefix) + error.text);
            refusal_ = problem_;
            output_refused_ = true;
            output_next_ = false;
            break;
        case FetchError::Kind::NotFound:
            // No output yet (queued, or a deployment that never ran): the page shows its
            // waiting text.
            problem_.reset();
            if (ended) phase_ = Phase::Ended;
            break;
        case FetchError::Kind::Maintenance:
        case FetchError::Kind::Other:
        case FetchError::Kind::Unreadable:
            problem_ = strip_ansi_codes(std::string(log_failure_prefix) + error.text);
            output_next_ = true;
            failed(error, now);
            if (phase_ == Phase::Ending && ++output_failures_ >= timing_.final_tries) {
                // The end is not held back any longer: it is told with the log known so far,
                // and the output is still asked for to complete it.
                phase_ = Phase::Completing;
                output_failures_ = 0;
                diagnostics::log(diagnostics::Category::Follow, [&] {
                    return "deployment " + std::to_string(followed_id_.value_or(0)) +
                           ": its end is told without the last log, which is asked for again";
                });
            } else if (phase_ == Phase::Completing &&
                       ++output_failures_ >= timing_.completing_tries) {
                phase_ = Phase::Ended;
            }
            break;
    }
    finish(lock);
}

void DeployFollower::stop_with(std::string text) {
    std::lock_guard lock(mutex_);
    diagnostics::log(diagnostics::Category::Follow, [&] {
        return "deployment " + (followed_id_ ? std::to_string(*followed_id_) : std::string("?")) +
               ": following stopped: " + text;
    });
    stop_text_ = std::move(text);
    phase_ = Phase::Ended;
}

void DeployFollower::finish(std::unique_lock<std::mutex>& lock) {
    const bool ends = (phase_ == Phase::Ended || phase_ == Phase::Completing) &&
                      is_terminal(status_) && !end_reported_;
    if (!ends) return;
    end_reported_ = true;
    const auto result = snapshot();
    lock.unlock();
    if (on_end_) on_end_(result);
}

}  // namespace quaylight::follow
