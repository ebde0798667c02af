#include "deploy_notice.hpp"

#include <algorithm>
#include <vector>

#include "config.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "window_table.hpp"

namespace quaylight {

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

void notify_deployment_end(AppHandle& app, const follow::SiteKey& key,
                           const models::DeployPollResult& ended) {
    const models::DeployStatus status = ended.status;
    std::optional<std::string> site;
    std::optional<std::string> server;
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
    notice->on_click = [&app, request = std::move(request), key] {
        tray::acknowledge_failure(app, key);
        app.state().set_deploy_log_site(key);
        app.state().put_pending_deploy(request);
        tray::open_deploy_log(app);
        (void)app.emit("deploy-request", request);
    };
    // Not shown because the Deploy Log was in front: the user saw the end there.
    notice->on_not_shown = [&app, key] { tray::acknowledge_failure(app, key); };
    app.notify(std::move(*notice));
}

}  // namespace quaylight
