/*
 * Turns Forge's API answers into the shapes the deployment follower and the watch understand, and
 * builds the monitors and watches that use them. Each request goes out on its own API client with
 * its priority set first, and the callback holds that client until the answer is handed on.
 * Failures pass through one mapping to a few error kinds; successes are converted and given to the
 * caller's callback. The factories at the end bind account, token and engine, and choose mock
 * sources for a mock account.
 */
#include "follow/forge_source.hpp"

#include <utility>
#include <vector>

#include "base/runtime.hpp"
#include "follow/mock_source.hpp"
#include "forge/api_client.hpp"

namespace quaylight::follow {

namespace {

// How a failed request counts for the follower.
FetchError fetch_error_of(const ApiError& error) {
    using Kind = FetchError::Kind;
    // The kind decides first and the status only in the default branch. An error of kind
    // MissingOrganization therefore counts as Forbidden even if its status is 404, while a 404 of
    // a kind not listed here becomes NotFound.
    switch (error.kind) {
        case ApiError::Kind::Unauthorized:
            return {Kind::Unauthorized, error.display(), {}};
        case ApiError::Kind::Forbidden:
        case ApiError::Kind::MissingOrganization:
            return {Kind::Forbidden, error.display(), {}};
        // The only kind that passes on a wait. Without a retry time from Forge the wait is zero
        // seconds, so a reader of the error cannot tell "no time given" from "zero".
        case ApiError::Kind::Maintenance:
            return {Kind::Maintenance, error.display(),
                    error.retry_after.value_or(std::chrono::seconds::zero())};
        case ApiError::Kind::ParseError:
            return {Kind::Unreadable, error.display(), {}};
        default:
            if (error.status == 404) return {Kind::NotFound, error.display(), {}};
            return {Kind::Other, error.display(), {}};
    }
}

// Calls `done` exactly once, on the thread that delivered the result. `convert` runs only on
// success and takes the value by move; its return value must convert to Fetched<T>.
template <class T, class Value, class Convert>
void answer(std::function<void(Fetched<T>)>& done, ApiResult<Value>&& result, Convert convert) {
    if (!result) {
        done(std::unexpected(fetch_error_of(result.error())));
        return;
    }
    done(convert(std::move(*result)));
}

// Follows one site with one token. Its members never change after construction, so a call leaves
// nothing behind for the next. The engine is held by reference and must outlive the source.
class ForgeSource : public DeploymentSource {
  public:
    ForgeSource(ForgeAccount account, std::string token, SiteRef site, http::Engine& engine)
        : account_(std::move(account)),
          token_(std::move(token)),
          site_(std::move(site)),
          engine_(engine) {}

    void deployment(std::optional<std::uint64_t> id, Priority priority,
                    std::function<void(DeploymentFetched)> done) override {
        auto client = client_at(priority);
        // With an id, that deployment is fetched; without one, the newest of the site is looked up
        // through its history.
        if (id) {
            client->deployment(
                token_, site_, *id,
                [client, done = std::move(done)](ApiResult<models::Deployment>&& found) mutable {
                    answer(done, std::move(found), [](models::Deployment&& deployment) {
                        return std::optional<models::Deployment>(std::move(deployment));
                    });
                });
            return;
        }
        // Asks for a history of one entry and takes the front as the newest. A site without
        // deployments is a success holding an empty optional, not an error: an empty list gives
        // nullopt, a list with deployment 7 in front gives 7.
        client->deployment_history(
            token_, site_,
            [client,
             done = std::move(done)](ApiResult<std::vector<models::Deployment>>&& list) mutable {
                answer(done, std::move(list), [](std::vector<models::Deployment>&& all) {
                    std::optional<models::Deployment> newest;
                    if (!all.empty()) newest = std::move(all.front());
                    return newest;
                });
            },
            1);
    }

    void output(std::uint64_t id, Priority priority,
                std::function<void(OutputFetched)> done) override {
        auto client = client_at(priority);
        client->deployment_output(
            token_, site_, id,
            [client, done = std::move(done)](ApiResult<std::string>&& log) mutable {
                answer(done, std::move(log), [](std::string&& text) { return std::move(text); });
            });
    }

    // The budget is looked up by account key and token on each call, the same pair the watch
    // source uses for its spare room.
    std::chrono::milliseconds held_for() const override {
        return RequestBudget::of(account_.key(), token_).held_for();
    }

  private:
    // The priority belongs to the client, not to a single call, so each request gets a fresh
    // client. Sharing one would let a later call change the priority set for an earlier one.
    std::shared_ptr<ApiClient> client_at(Priority priority) const {
        auto client = std::make_shared<ApiClient>(account_, engine_);
        client->set_priority(priority);
        return client;
    }

    const ForgeAccount account_;
    const std::string token_;
    const SiteRef site_;
    http::Engine& engine_;
};

// What a read of the watch counts as when Forge answers it with an error: a list that is not
// there (404, 405) is a read Forge does not offer.
FetchError watch_error_of(const ApiError& error) {
    // Without this line a 405 of an otherwise unlisted kind would end up as Other. A 404 needs no
    // case here, since the shared mapping already makes it NotFound.
    if (error.status == 405) return {FetchError::Kind::NotFound, error.display(), {}};
    return fetch_error_of(error);
}

// Serves the watch's four kinds of read. The three list reads and the single site read all end in
// the same callback, so errors and results take one form whichever was planned.
class ForgeWatchSource : public WatchSource {
  public:
    ForgeWatchSource(ForgeAccount account, std::string token, http::Engine& engine)
        : account_(std::move(account)), token_(std::move(token)), engine_(engine) {}

    void read(const ReadUnit& unit, std::function<void(Fetched<ReadResult>)> done) override {
        auto client = std::make_shared<ApiClient>(account_, engine_);
        client->set_priority(Priority::Background);
        // A server's recent deployments are one page: a site missing there may have older ones.
        const bool complete = unit.kind != ReadKind::ServerDeployments;
        // Copies the account id instead of capturing the source, so a late answer does not touch a
        // source that is already gone.
        auto answered = [client, complete, account = account_.id(),
                         done = std::move(done)](ApiResult<WatchReading>&& reading) {
            if (!reading) {
                done(std::unexpected(watch_error_of(reading.error())));
                return;
            }
            // The request count and page size go back with the sites, so the plan can use measured
            // costs instead of estimates.
            ReadResult result{{}, reading->requests, reading->page_size, complete};
            for (auto& site : reading->sites) {
                // Each site is stamped with this source's account id, which makes the key differ
                // between accounts that see the same site.
                result.seen.push_back(
                    {{std::move(site.organization), site.server_id, site.site_id, account},
                     std::move(site.newest)});
            }
            done(std::move(result));
        };
        const std::string organization = unit.organization.value_or(std::string{});
        // The list reads move `answered` away and return at once. Only a site read leaves the
        // switch, so the callback is still intact for the history request below.
        switch (unit.kind) {
            case ReadKind::ServerSites:
                client->latest_of_server_sites(token_, organization, unit.server_id,
                                               std::move(answered));
                return;
            case ReadKind::OrganizationSites:
                client->latest_of_organization_sites(token_, organization, std::move(answered));
                return;
            case ReadKind::ServerDeployments:
                client->recent_server_deployments(token_, organization, unit.server_id,
                                                  std::move(answered));
                return;
            case ReadKind::SiteHistory:
                break;
        }
        const SiteRef site{unit.organization, unit.server_id, unit.site_id};
        client->deployment_history(
            token_, site,
            [unit, answered = std::move(answered)](
                ApiResult<std::vector<models::Deployment>>&& history) mutable {
                if (!history) {
                    // A site read that fails is no sign of a read Forge lacks.
                    answered(std::unexpected(std::move(history.error())));
                    return;
                }
                // Shapes the history answer like a list reading: one request used, and 0 as page
                // size because no list was read.
                WatchReading reading{{}, 1, 0};
                std::optional<models::Deployment> newest;
                if (!history->empty()) newest = std::move(history->front());
                // The site is reported even when its history is empty. As this read counts as
                // complete, the watch learns that the site has no deployment, rather than that
                // nothing is known of it.
                reading.sites.push_back(
                    {unit.organization, unit.server_id, unit.site_id, std::move(newest)});
                answered(std::move(reading));
            },
            1);
    }

    std::size_t spare() const override { return RequestBudget::of(account_.key(), token_).spare(); }

    bool legacy() const override { return account_.legacy(); }
    std::size_t page_size() const override { return ApiClient::list_page_size; }

  private:
    const ForgeAccount account_;
    const std::string token_;
    http::Engine& engine_;
};

}  // namespace

std::shared_ptr<WatchSource> forge_watch_source(const ForgeAccount& account, std::string token,
                                                http::Engine& engine) {
    return std::make_shared<ForgeWatchSource>(account, std::move(token), engine);
}

// Only the organization, server and site of the key are used; the account comes from the first
// argument, not from the key.
std::shared_ptr<DeploymentSource> forge_source(const ForgeAccount& account, std::string token,
                                               const SiteKey& site, http::Engine& engine) {
    return std::make_shared<ForgeSource>(account, std::move(token),
                                         SiteRef{site.organization, site.server_id, site.site_id},
                                         engine);
}

// Both factories copy the account but hold the runtime, mock state and engine by reference, so
// these must outlive the returned set and what it creates.
std::unique_ptr<MonitorSet> forge_monitors(const ForgeAccount& account, Runtime& runtime,
                                           MockState& mock, http::Engine& engine,
                                           MonitorOptions options, WatchTiming watch_timing) {
    return std::make_unique<MonitorSet>(
        [account, &runtime, &mock, &engine, options = std::move(options)](
            const std::string& user_account, const std::string& token) {
            // The options are copied, not moved, because this factory can be called again for
            // another account or token.
            return std::make_unique<DeployMonitor>(
                runtime.executor(),
                [forge = account.with_id(user_account), token, &runtime, &mock,
                 &engine](const SiteKey& site) {
                    // The inner function runs per site and captures its own copies of account and
                    // token, so it does not depend on the outer call's arguments, which are
                    // references.
                    return forge.is_mock() ? mock_source(mock, runtime, site)
                                           : forge_source(forge, token, site, engine);
                },
                options);
        },
        [account, &runtime, &mock, &engine, watch_timing](
            const std::string& user_account, const std::string& token, MonitorSet::OnSeen on_seen) {
            const auto forge = account.with_id(user_account);
            return std::make_unique<DeployWatch>(runtime.executor(),
                                                 forge.is_mock()
                                                     ? mock_watch_source(mock, user_account)
                                                     : forge_watch_source(forge, token, engine),
                                                 std::move(on_seen), watch_timing);
        });
}

}  // namespace quaylight::follow
