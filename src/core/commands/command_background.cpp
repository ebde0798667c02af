#include <algorithm>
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
#include "tray.hpp"

namespace quaylight::commands {

namespace {

template <class Record>
nlohmann::ordered_json array_of(const std::vector<Record>& records) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& record : records) array.push_back(models::to_json(record));
    return array;
}

// Stores a fetched list as the account's, in place of its earlier one, and answers with it.
// Runs on a runtime worker, never on the HTTP engine's thread: saving and rebuilding the menu
// may wait on the store and the shell.
template <class Record>
void store_list(AppHandle& app, const std::string& account, std::vector<Record> records,
                const Responder& responder) {
    for (auto& record : records) record.account = account;
    app.state().update_prefs([&records, &account](AppPreferences& prefs) {
        auto& list = [&prefs]() -> std::vector<Record>& {
            if constexpr (std::is_same_v<Record, models::Server>) {
                return prefs.cached_servers;
            } else {
                return prefs.cached_sites;
            }
        }();
        // The account's records keep their place among the other accounts'.
        const auto owned = [&](const Record& record) {
            return account_of(prefs, record.account) == account;
        };
        const auto first = std::ranges::find_if(list, owned);
        const auto before = static_cast<std::size_t>(std::count_if(
            list.begin(), first, [&](const Record& record) { return !owned(record); }));
        std::erase_if(list, owned);
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(before), records.begin(),
                    records.end());
    });
    persist_and_refresh(app);
    responder.ok(array_of(records));
}

// The engine's callback hands a successful list over to the runtime; an error is answered
// right away, with nothing cached.
template <class Record>
ApiCallback<std::vector<Record>> list_arrived(AppHandle& app, const std::string& account,
                                              std::shared_ptr<const ForgeService> service,
                                              const Responder& responder) {
    return [&app, account, service = std::move(service),
            responder](ApiResult<std::vector<Record>> result) {
        if (!result) {
            responder.fail(result.error().display());
            return;
        }
        app.runtime().spawn([&app, account, records = std::move(*result), responder]() mutable {
            store_list(app, account, std::move(records), responder);
        });
    };
}

// A refusal of the whole account (a revoked token, one without the scopes to list anything)
// is kept for the menu and Settings, which show it in place of the account's servers; any other
// failure leaves the account as it was.
void note_refusal(AppHandle& app, const std::string& account, const ApiError& error) {
    if (error.kind != ApiError::Kind::Unauthorized && error.kind != ApiError::Kind::Forbidden)
        return;
    app.state().set_account_problem(account, error.display());
    // Only a menu of several accounts shows it; a single account's menu stays as it was.
    if (app.state().accounts().size() > 1)
        app.runtime().spawn([&app] { (void)tray::rebuild_tray_menu(app); });
}

}  // namespace

std::expected<std::string, std::string> command_account(AppHandle& app,
                                                        const std::optional<std::string>& account) {
    auto key = app.state().resolve_account(account);
    if (!key && !account) {
        // No account yet: the mock service's first account needs no token; for Forge there may
        // be a token saved while the keyring was locked at start.
        if (app.state().account().needs_token())
            keychain::read_stored_tokens(app);
        else
            app.state().set_token(std::string());
        key = app.state().resolve_account(account);
    }
    // The first account is meant and there is none: no token was ever saved.
    if (!key)
        return std::unexpected(std::string(account ? no_account_text : keychain::no_token_text));
    return *key;
}

std::optional<AccountToken> account_token_or_fail(AppHandle& app,
                                                  const std::optional<std::string>& account,
                                                  const Responder& responder) {
    auto key = command_account(app, account);
    if (!key) {
        responder.fail(std::move(key.error()));
        return std::nullopt;
    }
    // The cached token, or the keyring's when none is cached (it may have been locked at start).
    auto token = keychain::token_for_command(app, *key);
    if (!token) {
        responder.fail(keychain::no_token_text);
        return std::nullopt;
    }
    return AccountToken{*key, std::move(*token)};
}

void fetch_servers_body(AppHandle& app, const std::optional<std::string>& account,
                        const Responder& responder) {
    auto chosen = account_token_or_fail(app, account, responder);
    if (!chosen) return;
    auto service = service_for(app.state().forge_account(chosen->account), app.mock_state());
    service->server_listing(chosen->token, [&app, service, key = chosen->account,
                                            token = chosen->token,
                                            responder](ApiResult<ServerListing> listing) {
        if (!listing) {
            note_refusal(app, key, listing.error());
            responder.fail(listing.error().display());
            return;
        }
        std::vector<std::string> refused;
        for (const auto& organization : listing->refused) refused.push_back(organization.text);
        app.state().set_refused_organizations(key, std::move(refused));
        app.state().set_account_problem(key, std::nullopt);
        auto store = list_arrived<models::Server>(app, key, service, responder);
        const auto unnamed = app.state().find_account(key);
        if (!unnamed || !unnamed->name.empty()) {
            store(std::move(listing->servers));
            return;
        }
        // The first listing names the account: its user's name where the token may read it,
        // else its organizations (one more request, once per account).
        service->user_name(
            token, [&app, key, servers = std::move(listing->servers),
                    store = std::move(store)](ApiResult<std::optional<std::string>> name) mutable {
                std::string chosen_name = name && *name ? **name : organization_names(servers);
                if (!chosen_name.empty()) app.state().name_account_if_unnamed(key, chosen_name);
                store(std::move(servers));
            });
    });
}

void fetch_sites_body(AppHandle& app, const std::optional<std::string>& account,
                      const Responder& responder) {
    AppState& state = app.state();
    // The token is checked before the servers: with neither, the missing token is reported.
    auto chosen = account_token_or_fail(app, account, responder);
    if (!chosen) return;
    auto service = service_for(state.forge_account(chosen->account), app.mock_state());
    const auto prefs = state.get_prefs();
    std::vector<models::Server> servers;
    for (const auto& server : prefs.cached_servers) {
        if (account_of(prefs, server.account) == chosen->account) servers.push_back(server);
    }
    if (servers.empty()) {
        responder.fail("No servers cached. Refresh servers first.");
        return;
    }
    service->all_sites(chosen->token, std::move(servers),
                       [&app, key = chosen->account, service,
                        responder](ApiResult<std::vector<models::Site>> sites) {
                           if (!sites) note_refusal(app, key, sites.error());
                           list_arrived<models::Site>(app, key, service,
                                                      responder)(std::move(sites));
                       });
}

void deploy_start_body(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                       const std::optional<std::string>& organization,
                       const std::optional<std::string>& account, const Responder& responder) {
    AppState& state = app.state();
    auto chosen = account_token_or_fail(app, account, responder);
    if (!chosen) return;
    auto service = service_for(state.forge_account(chosen->account), app.mock_state());
    const SiteRef site{
        organization ? organization : state.organization_of(chosen->account, server_id), server_id,
        site_id};
    const follow::SiteKey key{site.organization, server_id, site_id, chosen->account};
    state.set_deploy_log_site(key);
    // The site's newest deployment before the POST: when Forge's answer names no id, only a
    // newer one is ours (a push deployment already running is not). A failed look leaves no
    // bound, and then only a deployment that has not ended yet can be ours; the POST is sent
    // all the same.
    service->deployment_history(
        chosen->token, site,
        [&app, service, site, key, token = chosen->token,
         responder](ApiResult<std::vector<models::Deployment>>&& before) {
            std::optional<std::uint64_t> newest_before;
            if (before && !before->empty()) newest_before = before->front().id;
            const bool looked = before.has_value();
            service->deploy(token, site,
                            [&app, key, token, newest_before, looked,
                             responder](ApiResult<DeployStarted> result) {
                                if (!result) {
                                    // A revoked token; a token without the deploy scope is still
                                    // one that lists its servers.
                                    if (result.error().kind == ApiError::Kind::Unauthorized)
                                        note_refusal(app, key.account, result.error());
                                    responder.fail(result.error().display());
                                    return;
                                }
                                follow::FollowTarget target;
                                if (result->deployment)
                                    target.deployment_id = result->deployment->id;
                                target.older_up_to = newest_before;
                                target.looked = looked;
                                app.monitors().follow(
                                    token, key, target,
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
                      const std::optional<std::string>& account,
                      std::optional<std::uint64_t> deployment_id, const Responder& responder) {
    deploy_poll(app, server_id, site_id, organization, account, deployment_id,
                [responder](PollResult result) {
                    if (result) {
                        responder.ok(models::to_json(*result));
                    } else {
                        responder.fail(std::move(result.error()));
                    }
                });
}

namespace {

// The site of the account a page command names, with its organization as deploy_start finds it.
follow::SiteKey site_named(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                           const std::optional<std::string>& organization,
                           const std::string& account) {
    return {organization ? organization : app.state().organization_of(account, server_id),
            server_id, site_id, account};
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
                         const std::optional<std::string>& account, const Responder& responder) {
    auto chosen = account_token_or_fail(app, account, responder);
    if (!chosen) return;
    const follow::SiteKey key = site_named(app, server_id, site_id, organization, chosen->account);
    app.state().set_deploy_log_site(key);
    auto service =
        service_for(app.state().forge_account(chosen->account), app.mock_state(), Priority::Shown);
    service->deployment_history(
        chosen->token, site_ref(key),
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
                         const std::optional<std::string>& account, std::uint64_t deployment_id,
                         const Responder& responder) {
    const auto named = command_account(app, account);
    if (!named) {
        responder.fail(named.error());
        return;
    }
    const follow::SiteKey key = site_named(app, server_id, site_id, organization, *named);
    if (auto kept = app.deploy_history().log(key, deployment_id)) {
        responder.ok(nlohmann::json(std::move(*kept)));
        return;
    }
    auto chosen = account_token_or_fail(app, *named, responder);
    if (!chosen) return;
    auto service =
        service_for(app.state().forge_account(chosen->account), app.mock_state(), Priority::Shown);
    service->deployment_output(
        chosen->token, site_ref(key), deployment_id,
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
                             const std::optional<std::string>& account,
                             const Responder& responder) {
    auto chosen = account_token_or_fail(app, account, responder);
    if (!chosen) return;
    const follow::SiteKey key = site_named(app, server_id, site_id, organization, chosen->account);
    auto service = service_for(app.state().forge_account(chosen->account), app.mock_state());
    service->reset_deployment_state(chosen->token, site_ref(key),
                                    [service, responder](ApiResult<void> reset) {
                                        if (!reset) {
                                            responder.fail(reset.error().display());
                                            return;
                                        }
                                        responder.ok_null();
                                    });
}

}  // namespace quaylight::commands
