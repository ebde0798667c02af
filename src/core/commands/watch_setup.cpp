/*
 * Chooses the sites whose deployments are watched and hands them to the monitors. update_watch
 * reads preferences, token and visible sites from the app state, watch_scope turns the lists into
 * keys and counts, and a factory passed along makes the end hook for a given site.
 */
#include "commands/watch_setup.hpp"

#include <algorithm>

#include "app_handle.hpp"
#include "commands/deploy_notice.hpp"
#include "state.hpp"

namespace quaylight::commands {

namespace {

// The server a site is listed under: of its own organization when it names one.
const models::Server* server_of(const std::vector<models::Server>& servers,
                                const models::Site& site) {
    // The first match wins, so a site naming no organization goes to the first server with its id.
    // The pointer leads into `servers` and is valid only while that vector is unchanged.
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
        // The organization comes from the server, so a site listed without one still gets a full
        // key.
        const follow::SiteKey key{server->organization_slug, server->id, site.id};
        if (std::ranges::find(scope.sites, key) == scope.sites.end()) scope.sites.push_back(key);
    }
    for (const auto& site : cached) {
        const auto* server = server_of(servers, site);
        if (!server) continue;
        // Counts cover cached sites, shown or not: 5 cached and 2 shown on a server give 2 keys
        // and a count of 5.
        ++scope.sites_on_server[{server->organization_slug, server->id}];
        ++scope.sites_in_organization[server->organization_slug];
    }
    return scope;
}

void update_watch(AppHandle& app) {
    AppState& state = app.state();
    const auto prefs = state.get_prefs();
    const auto token = state.get_token();
    if (state.mock() || !prefs.watch_deployments || !token) {
        app.monitors().watch(std::nullopt, {}, {});
        return;
    }
    auto [servers, shown] = state.visible_sites();
    app.monitors().watch(token, watch_scope(servers, shown, prefs.cached_sites),
                         [&app](const follow::SiteKey& site) -> follow::EndHook {
                             // The site is copied because the hook can outlive the factory's
                             // argument; `app` is captured by reference and must outlive the hook.
                             return [&app, site](const models::DeployPollResult& ended) {
                                 notify_deployment_end(app, site, ended.status);
                             };
                         });
}

}  // namespace quaylight::commands
