/*
 * Turns the end of a deployment into a desktop notification. The site and server names are looked
 * up first, in the mock lists or the cached preferences, then worded by status, and the notice is
 * handed to the app with a click action that opens the deploy log. A status that is not an end
 * produces no notice.
 */
#include "commands/deploy_notice.hpp"

#include <algorithm>
#include <vector>

#include "config.hpp"
#include "forge/mock.hpp"
#include "state.hpp"
#include "tray.hpp"
#include "window_table.hpp"

namespace quaylight::commands {

namespace {

// Returns a copy of the name, so the result stays valid after the searched list is gone; an id not
// in the list gives nullopt.
template <class Record>
std::optional<std::string> name_of(const std::vector<Record>& records, std::uint64_t id) {
    auto found = std::ranges::find(records, id, &Record::id);
    if (found == records.end()) return std::nullopt;
    return found->name;
}

}  // namespace

// Failed with site "shop" and server "web-1" gives the title "Deployment of shop failed" and the
// body "web-1". Deploying and Unknown give nullopt, which the caller must check before using the
// notice.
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

void notify_deployment_end(AppHandle& app, std::uint64_t server_id, std::uint64_t site_id,
                           models::DeployStatus status) {
    std::optional<std::string> site;
    std::optional<std::string> server;
    if (app.state().mock()) {
        site = name_of(MockState::sites(), site_id);
        server = name_of(MockState::servers(), server_id);
    } else {
        const auto prefs = app.state().get_prefs();
        site = name_of(prefs.cached_sites, site_id);
        server = name_of(prefs.cached_servers, server_id);
    }
    // A site deployed from a window whose lists were refreshed away still gets its notice.
    auto notice = end_notice(status, site ? *site : "site " + std::to_string(site_id),
                             server ? *server : "server " + std::to_string(server_id));
    if (!notice) return;
    notice->unless_window_active = std::string(windows::deploy_log.label);
    // The handler keeps a reference to app, so app must outlive the notification.
    notice->on_click = [&app] { tray::open_deploy_log(app); };
    app.notify(std::move(*notice));
}

}  // namespace quaylight::commands
