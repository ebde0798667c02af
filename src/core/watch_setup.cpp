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
        const follow::SiteKey key{server->organization_slug, server->id, site.id};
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
    const auto token = state.get_token();
    // What is followed moves to the token used now (a no-op when it has not changed).
    if (token) app.monitors().use_token(*token);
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
    if (!prefs.watch_deployments || !token) {
        app.monitors().watch(std::nullopt, {}, hooks);
        return;
    }
    auto [servers, shown] = state.visible_sites();
    app.monitors().watch(token, watch_scope(servers, shown, prefs.cached_sites), hooks);
}

}  // namespace quaylight
