#include <memory>
#include <optional>
#include <string>

#include "app_handle.hpp"
#include "base/runtime.hpp"
#include "commands/command_background.hpp"
#include "commands/deploy_poll.hpp"
#include "deploy_history.hpp"
#include "deploy_notice.hpp"
#include "follow/monitor_set.hpp"
#include "follow/strip_ansi.hpp"
#include "forge/forge_service.hpp"
#include "state.hpp"
#include "token.hpp"

namespace quaylight::commands {

namespace {

template <class Record>
nlohmann::ordered_json array_of(const std::vector<Record>& records) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(models::to_json(record));
    return array;
}

// Stores a fetched list and answers with it. Runs on a runtime worker, never on the HTTP
// engine's thread: saving and rebuilding the menu may wait on the store and the shell.
template <class Record>
void store_list(AppHandle& app, std::vector<Record> records, const Responder& responder) {
    app.state().update_prefs([&records](AppPreferences& prefs) {
        if constexpr (std::is_same_v<Record, models::Server>) {
            prefs.cached_servers = records;
        } else {
            prefs.cached_sites = records;
        }
    });
    persist_and_refresh(app);
    responder.ok(array_of(records));
}

// The engine's callback hands a successful list over to the runtime; an error is answered
// right away, with nothing cached.
template <class Record>
ApiCallback<std::vector<Record>> list_arrived(AppHandle& app,
                                              std::shared_ptr<const ForgeService> service,
                                              const Responder& responder) {
    return [&app, service = std::move(service), responder](ApiResult<std::vector<Record>> result) {
        if (!result) {
            responder.fail(result.error().display());
            return;
        }
        app.runtime().spawn([&app, records = std::move(*result), responder]() mutable {
            store_list(app, std::move(records), responder);
        });
    };
}

// The cached token, or the keyring's when none is cached (it may have been locked at start);
// none after answering that there is none.
std::optional<std::string> token_or_fail(AppHandle& app, const Responder& responder) {
    auto token = keychain::token_for_command(app);
    if (!token) responder.fail(keychain::no_token_text);
    return token;
}

}  // namespace

void fetch_servers_body(AppHandle& app, const Responder& responder) {
    auto token = token_or_fail(app, responder);
    if (!token) return;
    auto service = service_for(app.state().account(), app.mock_state());
    service->server_listing(*token, [&app, service, responder](ApiResult<ServerListing> listing) {
        if (!listing) {
            responder.fail(listing.error().display());
            return;
        }
        std::vector<std::string> refused;
        for (const auto& organization : listing->refused) refused.push_back(organization.text);
        app.state().set_refused_organizations(std::move(refused));
        list_arrived<models::Server>(app, service, responder)(std::move(listing->servers));
    });
}

void fetch_sites_body(AppHandle& app, const Responder& responder) {
    AppState& state = app.state();
    // The token is checked before the servers: with neither, the missing token is reported.
    auto token = token_or_fail(app, responder);
    if (!token) return;
    auto service = service_for(state.account(), app.mock_state());
    auto servers = state.get_prefs().cached_servers;
    if (servers.empty()) {
        responder.fail("No servers cached. Refresh servers first.");
        return;
    }
    service->all_sites(*token, std::move(servers),
                       list_arrived<models::Site>(app, service, responder));
}

void deploy_start_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                       const std::optional<std::string>& organization, const Responder& responder) {
    AppState& state = app.state();
    auto token = token_or_fail(app, responder);
    if (!token) return;
    auto service = service_for(state.account(), app.mock_state());
    const SiteRef site{organization ? organization : state.organization_of(server_id), server_id,
                       site_id};
    state.set_deploy_log_site(site.organization, server_id, site_id);
    // The site's newest deployment before the POST: when Forge's answer names no id, only a
    // newer one is ours (a push deployment already running is not). A failed look leaves no
    // bound, and then only a deployment that has not ended yet can be ours; the POST is sent
    // all the same.
    service->deployment_history(
        *token, site,
        [&app, service, site, token = *token,
         responder](ApiResult<std::vector<models::Deployment>>&& before) {
            std::optional<std::uint64_t> newest_before;
            if (before && !before->empty()) newest_before = before->front().id;
            const bool looked = before.has_value();
            service->deploy(
                token, site,
                [&app, site, token, newest_before, looked,
                 responder](ApiResult<DeployStarted> result) {
                    if (!result) {
                        responder.fail(result.error().display());
                        return;
                    }
                    follow::FollowTarget target;
                    if (result->deployment) target.deployment_id = result->deployment->id;
                    target.older_up_to = newest_before;
                    target.looked = looked;
                    const follow::SiteKey key{site.organization, site.server_id, site.site_id};
                    app.monitors().follow(token, key, target,
                                          [&app, key](const models::DeployPollResult& ended) {
                                              notify_deployment_end(app, key, ended);
                                          });
                    responder.ok_null();
                });
        },
        1);
}

void deploy_poll_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                      const std::optional<std::string>& organization,
                      std::optional<std::uint64_t> deployment_id, const Responder& responder) {
    deploy_poll(app, server_id, site_id, organization, deployment_id,
                [responder](PollResult result) {
                    if (result) {
                        responder.ok(models::to_json(*result));
                    } else {
                        responder.fail(std::move(result.error()));
                    }
                });
}

namespace {

// The site a page command names, with its organization as deploy_start finds it.
follow::SiteKey site_named(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                           const std::optional<std::string>& organization) {
    return {organization ? organization : app.state().organization_of(server_id), server_id,
            site_id};
}

SiteRef site_ref(const follow::SiteKey& key) {
    return {key.organization, key.server_id, key.site_id};
}

}  // namespace

nlohmann::ordered_json history_answer(AppHandle& app,
                                      const std::vector<models::Deployment>& deployments) {
    nlohmann::ordered_json answer;
    answer["deployments"] = array_of(deployments);
    answer["canReset"] = !app.state().account().legacy();
    return answer;
}

void deploy_history_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                         const std::optional<std::string>& organization,
                         const Responder& responder) {
    auto token = token_or_fail(app, responder);
    if (!token) return;
    const follow::SiteKey key = site_named(app, server_id, site_id, organization);
    app.state().set_deploy_log_site(key.organization, server_id, site_id);
    auto service = service_for(app.state().account(), app.mock_state(), Priority::Shown);
    service->deployment_history(
        *token, site_ref(key),
        [&app, key, service, responder](ApiResult<std::vector<models::Deployment>> history) {
            if (!history) {
                responder.fail(history.error().display());
                return;
            }
            app.deploy_history().store(key, *history);
            responder.ok(history_answer(app, *history));
        },
        DeployHistory::listed);
}

void deployment_log_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                         const std::optional<std::string>& organization,
                         std::uint64_t deployment_id, const Responder& responder) {
    const follow::SiteKey key = site_named(app, server_id, site_id, organization);
    if (auto kept = app.deploy_history().log(key, deployment_id)) {
        responder.ok(nlohmann::json(std::move(*kept)));
        return;
    }
    auto token = token_or_fail(app, responder);
    if (!token) return;
    auto service = service_for(app.state().account(), app.mock_state(), Priority::Shown);
    service->deployment_output(
        *token, site_ref(key), deployment_id,
        [&app, key, deployment_id, service, responder](ApiResult<std::string> output) {
            if (!output) {
                responder.fail(output.error().display());
                return;
            }
            std::string log = follow::strip_ansi_codes(*output);
            app.deploy_history().store_log(key, deployment_id, log);
            responder.ok(nlohmann::json(std::move(log)));
        });
}

void reset_deploy_state_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                             const std::optional<std::string>& organization,
                             const Responder& responder) {
    auto token = token_or_fail(app, responder);
    if (!token) return;
    const follow::SiteKey key = site_named(app, server_id, site_id, organization);
    auto service = service_for(app.state().account(), app.mock_state());
    service->reset_deployment_state(*token, site_ref(key),
                                    [service, responder](ApiResult<void> reset) {
                                        if (!reset) {
                                            responder.fail(reset.error().display());
                                            return;
                                        }
                                        responder.ok_null();
                                    });
}

}  // namespace quaylight::commands
