// The shared application state and the persisted preferences.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "forge/account.hpp"
#include "forge/models.hpp"

namespace quaylight {

class AppHandle;

struct AppPreferences {
    bool select_all = false;                       // "selectAll"
    std::vector<std::uint64_t> selected_site_ids;  // "selectedSiteIds"
    std::vector<models::Server> cached_servers;    // "cachedServers"
    std::vector<models::Site> cached_sites;        // "cachedSites"
    // Deployments of the shown sites that were started elsewhere (a push, the dashboard, a
    // teammate) are looked for and followed. Off: the program sends no request of its own.
    bool watch_deployments = false;  // "watch_deployments"
    bool operator==(const AppPreferences&) const = default;
};

// The JSON object with the five keys (a generic value: keys come out sorted).
nlohmann::json to_json(const AppPreferences& prefs);
// Rejects the record as a whole on a missing key among the first four, a wrong type, a
// negative or fractional id or a server or site that does not read. "watch_deployments" came
// later: a record without it has the watch off. Other keys are ignored.
std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value);

class AppState {
  public:
    AppState(ForgeAccount account, std::optional<std::string> token);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The Forge account the program uses (the mock service in mock mode), made at start.
    const ForgeAccount& account() const { return account_; }

    // Applies the change under the prefs lock. The change must not call back into AppState.
    void update_prefs(const std::function<void(AppPreferences&)>& change);
    AppPreferences get_prefs() const;
    // (servers, sites) the tray menu shows, both read under one hold of the lock.
    std::pair<std::vector<models::Server>, std::vector<models::Site>> visible_sites() const;

    std::optional<std::string> get_token() const;
    bool has_token() const;
    void set_token(std::string token);

    // The organization slug of the first cached server with that id, if any: deploy and log
    // requests of the current API need it.
    std::optional<std::string> organization_of(std::uint64_t server_id) const;

    // What the last refresh of the servers left out: one text per organization that Forge
    // refused or that failed ("Forge refused the organization <name>: ..."). Not stored.
    void set_refused_organizations(std::vector<std::string> texts);
    std::vector<std::string> refused_organizations() const;

    void put_pending_deploy(nlohmann::json request);
    std::optional<nlohmann::json> take_pending_deploy();

    // The site the Deploy Log shows (the last one sent to it or asked about by it): only that
    // site's end notice is held back while the Deploy Log is the active window.
    void set_deploy_log_site(std::optional<std::string> organization, std::uint64_t server_id,
                             std::uint64_t site_id);
    // An organization missing on either side matches any.
    bool deploy_log_shows(const std::optional<std::string>& organization, std::uint64_t server_id,
                          std::uint64_t site_id) const;

  private:
    const ForgeAccount account_;
    mutable std::mutex prefs_mutex_;
    AppPreferences prefs_;
    mutable std::mutex token_mutex_;
    std::optional<std::string> token_;
    mutable std::mutex pending_mutex_;
    std::optional<nlohmann::json> pending_deploy_;
    struct ShownSite {
        std::optional<std::string> organization;
        std::uint64_t server_id = 0;
        std::uint64_t site_id = 0;
    };
    std::optional<ShownSite> deploy_log_site_;        // guarded by pending_mutex_
    std::vector<std::string> refused_organizations_;  // guarded by prefs_mutex_
};

// Writes the current preferences into the store "preferences.json" under "preferences".
// Silent on every failure.
void save_prefs(AppHandle& app, const AppState& state);

// Setup-time load: open "preferences.json", read "preferences", decode; on success replace the
// whole record. Every failure silently keeps the defaults; nothing is written back.
void load_stored_prefs(AppHandle& app, AppState& state);

}  // namespace quaylight
