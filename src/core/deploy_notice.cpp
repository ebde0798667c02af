#include "deploy_notice.hpp"

#include <algorithm>
#include <vector>

#include "config.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "window_table.hpp"

namespace quaylight {

namespace {

// The Deploy Log comes up with the request, as from the site's menu entry; the user acted on the
// notice, so a failure there no longer waits to be seen.
void hand_to_deploy_log(AppHandle& app, const follow::SiteKey& key, const nlohmann::json& request) {
    tray::acknowledge_failure(app, key);
    app.state().set_deploy_log_site(key);
    app.state().put_pending_deploy(request);
    tray::open_deploy_log(app);
    (void)app.emit("deploy-request", request);
}

}  // namespace

std::optional<Notification> end_notice(models::DeployStatus status, std::string_view site,
                                       std::string_view server) {
    Notification notice;
    switch (status) {
        case models::DeployStatus::Finished:
            notice.title = "Deployed " + std::string(site);
            break;
        case models::DeployStatus::Failed:
            notice.title = "Deployment of " + std::string(site) + " failed";
            break;
        case models::DeployStatus::Cancelled:
            notice.title = "Deployment of " + std::string(site) + " cancelled";
            break;
        case models::DeployStatus::Deploying:
        case models::DeployStatus::Unknown:
            return std::nullopt;
    }
    notice.body = std::string(server);
    return notice;
}

std::optional<std::string> site_address(std::string_view domain, bool https) {
    if (domain.empty() || domain.size() > 253) return std::nullopt;
    std::size_t label = 0;
    for (std::size_t i = 0; i < domain.size(); ++i) {
        const char c = domain[i];
        if (c == '.') {
            if (label == 0 || domain[i - 1] == '-') return std::nullopt;
            label = 0;
            continue;
        }
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !digit && c != '-') return std::nullopt;
        if (c == '-' && label == 0) return std::nullopt;
        if (++label > 63) return std::nullopt;
    }
    if (label == 0 || domain.back() == '-') return std::nullopt;
    return std::string(https ? "https://" : "http://") + std::string(domain) + "/";
}

void notify_deployment_end(AppHandle& app, const follow::SiteKey& key,
                           const models::DeployPollResult& ended) {
    const models::DeployStatus status = ended.status;
    std::optional<std::string> site;
    std::optional<std::string> server;
    bool https = true;
    const auto prefs = app.state().get_prefs();
    const auto ours = [&](const std::optional<std::string>& account) {
        return key.account.empty() || account_of(prefs, account) == key.account;
    };
    for (const auto& known : prefs.cached_servers) {
        if (known.id == key.server_id && ours(known.account) &&
            (!key.organization || known.organization_slug == key.organization)) {
            server = known.name;
            break;
        }
    }
    for (const auto& known : prefs.cached_sites) {
        if (known.id == key.site_id && known.server_id == key.server_id && ours(known.account) &&
            (!key.organization || !known.organization_slug ||
             known.organization_slug == key.organization)) {
            site = known.name;
            https = known.https;
            break;
        }
    }
    // A site deployed from a window whose lists were refreshed away still gets its notice.
    const std::string site_name = site ? *site : "site " + std::to_string(key.site_id);
    const std::string server_name = server ? *server : "server " + std::to_string(key.server_id);
    auto notice = end_notice(status, site_name, server_name);
    if (!notice) return;
    // With several accounts the notice says whose site it was.
    if (prefs.accounts.size() > 1) {
        for (std::size_t i = 0; i < prefs.accounts.size(); ++i) {
            if (prefs.accounts[i].key == key.account)
                notice->body += " \u00b7 " + display_name(prefs.accounts[i], i);
        }
    }
    // Held back only while the Deploy Log in front shows this very site: the user sees the end
    // there. Another site's end is told whatever window is in front.
    if (app.state().deploy_log_shows(key))
        notice->unless_window_active = std::string(windows::deploy_log.label);
    auto request = models::make_deploy_request(key.server_id, server_name, key.site_id, site_name);
    request["follow"] = true;
    if (key.organization) request["organization"] = *key.organization;
    if (!key.account.empty() && prefs.accounts.size() > 1) request["account"] = key.account;
    // The click shows the deployment the notice told of, even once a newer one runs.
    if (ended.deployment) request["deploymentId"] = ended.deployment->id;
    auto show_log = [&app, request, key] { hand_to_deploy_log(app, key, request); };
    notice->on_click = show_log;
    if (status == models::DeployStatus::Failed) {
        // The same request as the site's menu entry: the page asks before it deploys.
        auto again =
            models::make_deploy_request(key.server_id, server_name, key.site_id, site_name);
        if (key.organization) again["organization"] = *key.organization;
        if (!key.account.empty() && prefs.accounts.size() > 1) again["account"] = key.account;
        auto deploy_again = [&app, again = std::move(again), key] {
            hand_to_deploy_log(app, key, again);
        };
        notice->actions = {{"show-log", "Show Log", show_log},
                           {"deploy-again", "Deploy Again", std::move(deploy_again)}};
    } else if (status == models::DeployStatus::Finished) {
        notice->actions = {{"show-log", "Show Log", show_log}};
        // Only a site known by its domain: "site <id>" names no address.
        if (auto address = site ? site_address(*site, https) : std::nullopt) {
            notice->actions.push_back(
                {"open-site", "Open Site", [&app, url = *address] { app.open_url(url); }});
        }
    }
    // Not shown because the Deploy Log was in front: the user saw the end there.
    notice->on_not_shown = [&app, key] { tray::acknowledge_failure(app, key); };
    // The pages hear of the end before the notice can be clicked.
    nlohmann::json ended_site = {{"serverId", key.server_id}, {"siteId", key.site_id}};
    if (key.organization) ended_site["organization"] = *key.organization;
    if (!key.account.empty() && prefs.accounts.size() > 1) ended_site["account"] = key.account;
    (void)app.emit("deployment-ended", std::move(ended_site));
    app.notify(std::move(*notice));
}

}  // namespace quaylight
