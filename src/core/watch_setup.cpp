#include "watch_setup.hpp"

#include <algorithm>
#include <mutex>

#include "app_handle.hpp"
#include "base/runtime.hpp"
#include "deploy_notice.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"

namespace quaylight {

namespace {

// The server a site is listed under: of its own organization when it names one.
const models::Server* server_of(const std::vector<models::Server>& servers,
                                const models::Site& site) {
    auto found = std::ranges::find_if(servers, [&site](const models::Server& server) {
        return server.id == site.server_id &&
               (!site.organization_slug || site.organization_slug == server.organization_slug);
    });
    return found == servers.end() ? nullptr : &*found;
}

}  // namespace

follow::WatchScope watch_scope(const std::vector<models::Server>& servers,
                               const std::vector<models::Site>& shown,
                               const std::vector<models::Site>& cached) {
    follow::WatchScope scope;
    for (const auto& site : shown) {
        const auto* server = server_of(servers, site);
        if (!server) continue;
        const follow::SiteKey key{server->organization_slug, server->id, site.id,
                                  server->account.value_or(std::string())};
        if (std::ranges::find(scope.sites, key) == scope.sites.end()) scope.sites.push_back(key);
    }
    for (const auto& site : cached) {
        const auto* server = server_of(servers, site);
        if (!server) continue;
        ++scope.sites_on_server[{server->organization_slug, server->id}];
        ++scope.sites_in_organization[server->organization_slug];
    }
    for (const auto& server : servers) {
        if (server.organization_name)
            scope.organization_names.try_emplace(server.organization_slug,
                                                 *server.organization_name);
    }
    return scope;
}

void update_watch(AppHandle& app) {
    // One update at a time, each reading the preferences and applying them in one go: a worker
    // that read "watch on" cannot apply it after the page's "off" was applied.
    static std::mutex updating;
    std::lock_guard lock(updating);
    AppState& state = app.state();
    const auto prefs = state.get_prefs();
    follow::WatchHooks hooks{
        .end_hook = [&app](const follow::SiteKey& site) -> follow::EndHook {
            return [&app, site](const models::DeployPollResult& ended) {
                notify_deployment_end(app, site, ended);
            };
        },
        // Told on the runtime: the hook may run under the watch set's lock.
        .on_problems =
            [&app] {
                app.runtime().spawn([&app] {
                    (void)app.emit("watch-problems",
                                   nlohmann::json(app.monitors().watch_problems()));
                });
            },
    };
    auto [servers, shown] = state.visible_sites();
    // Each account watches its own shown sites with its own token, in its own budget.
    for (const auto& account : prefs.accounts) {
        const auto token = state.token_of(account.key);
        // What is followed moves to the token used now (a no-op when it has not changed).
        if (token) app.monitors().use_token(account.key, *token);
        if (!prefs.watch_deployments || !token) {
            app.monitors().watch(account.key, std::nullopt, {}, hooks);
            continue;
        }
        const auto own = [&](auto records) {
            std::erase_if(records, [&](const auto& record) {
                return account_of(prefs, record.account) != account.key;
            });
            for (auto& record : records) record.account = account.key;
            return records;
        };
        app.monitors().watch(account.key, token,
                             watch_scope(own(servers), own(shown), own(prefs.cached_sites)), hooks);
    }
}

}  // namespace quaylight
