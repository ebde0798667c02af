#include "commands/deploy_follower.hpp"

#include <algorithm>

#include "commands/strip_ansi.hpp"

namespace quaylight::follow {

namespace {

using models::DeployStatus;
using std::chrono::steady_clock;

constexpr const char* log_failure_prefix = "Failed to fetch log: ";

}  // namespace

DeployStatus status_of(const std::string& word) {
    if (word == "queued" || word == "pending" || word == "deploying")
        return DeployStatus::Deploying;
    if (word == "finished") return DeployStatus::Finished;
    if (word == "failed" || word == "failed-build") return DeployStatus::Failed;
    if (word == "cancelled") return DeployStatus::Cancelled;
    return DeployStatus::Unknown;
}

bool is_terminal(DeployStatus status) {
    return status == DeployStatus::Finished || status == DeployStatus::Failed ||
           status == DeployStatus::Cancelled;
}

DeployFollower::DeployFollower(FollowTarget target, std::shared_ptr<DeploymentSource> source,
                               Clock clock, Budget budget, EndHook on_end)
    : target_(target),
      source_(std::move(source)),
      clock_(std::move(clock)),
      budget_(budget),
      on_end_(std::move(on_end)),
      followed_id_(target_.deployment_id),
      older_up_to_(target_.older_up_to),
      // Until Forge has answered: a deployment this program asked for is under way; of any
      // other nothing is known.
      status_(target_.deployment_id || target_.requested ? DeployStatus::Deploying
                                                         : DeployStatus::Unknown) {}

bool DeployFollower::stopped() const {
    return stopped_.load(std::memory_order_acquire);
}

std::size_t DeployFollower::requests_sent() const {
    std::lock_guard lock(mutex_);
    return sent_total_;
}

std::chrono::milliseconds DeployFollower::current_interval() const {
    if (!remaining_ || *remaining_ >= budget_.low_remaining) return budget_.interval;
    const long left = std::max(*remaining_, 1L);
    const std::chrono::milliseconds spread{60'000 / left};
    return std::clamp(spread, budget_.interval, budget_.slowest);
}

std::optional<DeployFollower::Ask> DeployFollower::next_ask(steady_clock::time_point now) const {
    if (phase_ == Phase::Ended || in_flight_) return std::nullopt;
    if (resume_at_ && now < *resume_at_) return std::nullopt;
    if (!sent_.empty()) {
        if (now - sent_.back() < current_interval() - budget_.early_slack) return std::nullopt;
        if (sent_.size() >= budget_.per_minute &&
            now - sent_[sent_.size() - budget_.per_minute] < std::chrono::minutes(1))
            return std::nullopt;
    }
    switch (phase_) {
        case Phase::Waiting:
            return Ask::Status;
        case Phase::Running:
            return output_next_ ? Ask::Output : Ask::Status;
        case Phase::Ending:
            return Ask::Output;
        case Phase::Ended:
            break;
    }
    return std::nullopt;
}

models::DeployPollResult DeployFollower::snapshot(steady_clock::time_point now) const {
    models::DeployPollResult result;
    if (log_error_) {
        result.log =
            log_.empty() ? *log_error_ : log_ + (log_.ends_with('\n') ? "" : "\n") + *log_error_;
    } else {
        result.log = log_;
    }
    // The end is told only with the output fetched after it, so that the last poll of a page
    // carries the whole log.
    result.status = phase_ == Phase::Ending ? DeployStatus::Deploying : status_;
    result.deployment = deployment_;
    if (resume_at_ && now < *resume_at_) {
        const auto wait = std::chrono::ceil<std::chrono::seconds>(*resume_at_ - now).count();
        result.retry_after = static_cast<std::uint32_t>(std::max<long long>(wait, 1));
    }
    return result;
}

void DeployFollower::note_remaining(std::optional<long> remaining) {
    if (remaining) remaining_ = remaining;
}

void DeployFollower::note_rate_limited(std::chrono::seconds retry_after,
                                       steady_clock::time_point now) {
    if (retry_after <= std::chrono::seconds::zero()) retry_after = budget_.default_retry_after;
    resume_at_ = now + retry_after;
    // Forge's own count starts again after the wait.
    remaining_.reset();
}

void DeployFollower::poll(PollCallback done) {
    std::unique_lock lock(mutex_);
    if (stop_text_) {
        const std::string text = *stop_text_;
        lock.unlock();
        done(std::unexpected(text));
        return;
    }
    const auto now = clock_();
    if (in_flight_) {
        // Another window's poll has just asked: this one takes the same answer.
        waiters_.push_back(std::move(done));
        return;
    }
    const auto ask = next_ask(now);
    if (!ask) {
        auto result = snapshot(now);
        lock.unlock();
        done(std::move(result));
        return;
    }
    waiters_.push_back(std::move(done));
    in_flight_ = true;
    sent_.push_back(now);
    while (sent_.size() > budget_.per_minute) sent_.pop_front();
    ++sent_total_;
    // In Running the two alternate: the log grows every other request, and the end is seen
    // within two.
    output_next_ = *ask == Ask::Status;
    const auto id = followed_id_;
    lock.unlock();

    auto self = shared_from_this();
    if (*ask == Ask::Output) {
        // Output is asked only once a deployment is followed, so the id is known.
        source_->output(*id,  // NOLINT(bugprone-unchecked-optional-access): see above
                        [self](OutputFetched fetched) { self->on_output(std::move(fetched)); });
    } else {
        source_->deployment(
            id, [self](DeploymentFetched fetched) { self->on_deployment(std::move(fetched)); });
    }
}

void DeployFollower::on_deployment(DeploymentFetched fetched) {
    std::unique_lock lock(mutex_);
    in_flight_ = false;
    note_remaining(fetched.rate_remaining);
    if (!fetched.value) {
        const FetchError& error = fetched.value.error();
        switch (error.kind) {
            case FetchError::Kind::Unauthorized:
                lock.unlock();
                stop_with(error.text);
                return;
            case FetchError::Kind::RateLimited:
                note_rate_limited(error.retry_after, clock_());
                break;
            case FetchError::Kind::NotFound:
            case FetchError::Kind::Other:
                // A deployment just created may not be visible yet; any other failure keeps
                // what is shown and the next poll asks again.
                break;
        }
        answer_waiters(lock);
        return;
    }
    const bool first_look = std::exchange(first_look_, false);
    const auto& found = *fetched.value;
    if (!found) {
        // The site has no deployment at all: after a request of ours it is still to come.
        if (!followed_id_ && !target_.requested) {
            status_ = DeployStatus::Unknown;
            deployment_.reset();
        }
        answer_waiters(lock);
        return;
    }
    const models::Deployment& deployment = *found;
    const DeployStatus status = status_of(deployment.status);
    if (!followed_id_) {
        // Following the newest deployment: it is ours only when it is not older than the request.
        if (target_.requested && !older_up_to_ && first_look && is_terminal(status))
            older_up_to_ = deployment.id;
        if (target_.requested && older_up_to_ && deployment.id <= *older_up_to_) {
            answer_waiters(lock);
            return;
        }
        followed_id_ = deployment.id;
    } else if (deployment.id != *followed_id_) {
        // Not the deployment asked for: nothing to learn from it.
        answer_waiters(lock);
        return;
    }
    deployment_ = deployment;
    status_ = status;
    if (is_terminal(status)) {
        phase_ = Phase::Ending;
    } else if (deployment.status == "queued" || deployment.status == "pending") {
        phase_ = Phase::Waiting;
    } else {
        // Deploying, or a word of its own: there may be output to show.
        phase_ = Phase::Running;
    }
    answer_waiters(lock);
}

void DeployFollower::on_output(OutputFetched fetched) {
    std::unique_lock lock(mutex_);
    in_flight_ = false;
    note_remaining(fetched.rate_remaining);
    if (fetched.value) {
        log_ = commands::strip_ansi_codes(*fetched.value);
        log_error_.reset();
    } else {
        const FetchError& error = fetched.value.error();
        switch (error.kind) {
            case FetchError::Kind::Unauthorized:
                lock.unlock();
                stop_with(error.text);
                return;
            case FetchError::Kind::RateLimited:
                note_rate_limited(error.retry_after, clock_());
                answer_waiters(lock);
                return;
            case FetchError::Kind::NotFound:
                // No output yet (queued, or a deployment that never ran): the page shows its
                // waiting text.
                log_error_.reset();
                break;
            case FetchError::Kind::Other:
                log_error_ = commands::strip_ansi_codes(log_failure_prefix + error.text);
                break;
        }
    }
    if (phase_ == Phase::Ending) phase_ = Phase::Ended;
    answer_waiters(lock);
}

void DeployFollower::stop_with(const std::string& text) {
    std::vector<PollCallback> waiters;
    {
        std::lock_guard lock(mutex_);
        stop_text_ = text;
        stopped_.store(true, std::memory_order_release);
        phase_ = Phase::Ended;
        waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) waiter(std::unexpected(text));
}

void DeployFollower::answer_waiters(std::unique_lock<std::mutex>& lock) {
    const auto result = snapshot(clock_());
    std::vector<PollCallback> waiters;
    waiters.swap(waiters_);
    const bool ends = phase_ == Phase::Ended && is_terminal(status_) && !end_reported_;
    if (ends) end_reported_ = true;
    lock.unlock();
    if (ends && on_end_) on_end_(result);
    for (auto& waiter : waiters) waiter(result);
}

std::shared_ptr<DeployFollower> FollowerRegistry::follower_for(Key key, const FollowTarget& target,
                                                               const Factory& make) {
    std::shared_ptr<DeployFollower> replaced;  // released after the lock
    std::lock_guard lock(mutex_);
    auto& slot = followers_[key];
    if (slot && !slot->stopped() && slot->target() == target) return slot;
    replaced = std::exchange(slot, make(target));
    return slot;
}

void FollowerRegistry::forget(Key key) {
    std::shared_ptr<DeployFollower> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    auto found = followers_.find(key);
    if (found == followers_.end()) return;
    dropped = std::move(found->second);
    followers_.erase(found);
}

}  // namespace quaylight::follow
