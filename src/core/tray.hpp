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
#include "forge/models.hpp"

namespace quaylight::tray {

// The whole menu for the given inputs (pure).
menu::Menu build_menu(bool has_token, const std::vector<models::Server>& servers,
                      const std::vector<models::Site>& visible_sites);

// Builds a fresh menu from the state and puts it on the "main-tray" icon. Safe from any thread.
std::expected<void, std::string> rebuild_tray_menu(AppHandle& app);
// First menu and the menu-choice handler.
std::expected<void, std::string> setup_tray(AppHandle& app);
// Every menu choice lands here (main thread).
void handle_menu_event(AppHandle& app, std::string_view id);
// The Deploy Log window: shown and focused when it exists, created otherwise.
void open_deploy_log(AppHandle& app);

// The site a deploy choice names. The organization is named only where two organizations
// share the server's id.
struct DeployTarget {
    std::uint64_t server_id = 0;
    std::uint64_t site_id = 0;
    std::optional<std::string> organization{};
    bool operator==(const DeployTarget&) const = default;
};

// "deploy:<server>:<site>" or "deploy:<server>:<site>:<organization slug>" → the target; none
// unless the ids read as unsigned 64-bit decimals (an optional leading "+") and a fourth piece,
// when there is one, is not empty.
std::optional<DeployTarget> parse_deploy_id(std::string_view id);

}  // namespace quaylight::tray
