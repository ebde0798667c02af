// The tray menu: built by the core as plain data from the shared state, shown by the shell.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_handle.hpp"
#include "follow/site_key.hpp"
#include "forge/models.hpp"

namespace quaylight::tray {

// One of the user's accounts as the menu shows it.
struct MenuAccount {
    std::string key;
    std::string name;
    // Why its last refresh failed ("Invalid or expired API token"): the menu then shows this in
    // place of its servers.
    std::optional<std::string> problem{};
};

// The whole menu for the given inputs (pure): a site that deploys or whose failure waits to be
// seen is marked so on its entry; its label stays the site's name. With several accounts the
// servers are grouped by account, then organization, each organization headed "<organization>
// (<account>)", and an account whose refresh was refused shows one disabled line
// "<account>: <problem>" in place of its servers; with one account the menu is as it always was.
menu::Menu build_menu(bool has_token, const std::vector<models::Server>& servers,
                      const std::vector<models::Site>& visible_sites,
                      const std::vector<follow::SiteActivity>& activity = {},
                      const std::vector<MenuAccount>& accounts = {});

// The icon's look for the activity (pure): deploying while any site deploys, failed while any
// failure waits to be seen, and a title naming them, the site names taken from `sites` ("site
// <id>" for one that is not there): "Quaylight" when idle, "Deploying shop.example.com",
// "Deploying a.test and b.test", "Deploying a.test, b.test and 2 more", "Deployment of
// a.test failed", "Deployments of a.test and b.test failed", both joined by "; " (failures
// first, then "deploying ...").
menu::TrayLook tray_look(const std::vector<follow::SiteActivity>& activity,
                         const std::vector<models::Site>& sites);

// What deploys and what failed unseen: the monitors' deployments.
std::vector<follow::SiteActivity> current_activity(AppHandle& app);
// The user opens the site's log (its menu entry, its notification): a failure there no longer
// waits to be seen, and the tray is brought up to date.
void acknowledge_failure(AppHandle& app, const follow::SiteKey& site);

// Builds a fresh menu and look from the state and puts them on the "main-tray" icon. Safe
// from any thread.
std::expected<void, std::string> rebuild_tray_menu(AppHandle& app);
// First menu and the menu-choice handler; every later change of the monitors' activity
// rebuilds the menu (on the runtime).
std::expected<void, std::string> setup_tray(AppHandle& app);
// Every menu choice lands here (main thread).
void handle_menu_event(AppHandle& app, std::string_view id);
// The Deploy Log window: shown and focused when it exists, created otherwise.
void open_deploy_log(AppHandle& app);

// The site a deploy choice names. The organization is named only where two organizations
// share the server's id; the account only where there are several.
struct DeployTarget {
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    std::optional<std::string> organization{};
    std::optional<std::string> account{};
    bool operator==(const DeployTarget&) const = default;
};

// "deploy:<server>:<site>", "deploy:<server>:<site>:<organization slug>" or
// "deploy:<server>:<site>:<organization slug or nothing>:<account>" → the target; none unless
// the ids read as unsigned 64-bit decimals (an optional leading "+"), a fourth piece of four is
// not empty and a fifth is not empty.
std::optional<DeployTarget> parse_deploy_id(std::string_view id);

}  // namespace quaylight::tray
