// The shared application state and the persisted preferences.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "follow/site_key.hpp"
#include "forge/account.hpp"
#include "forge/models.hpp"

namespace quaylight {

class AppHandle;

// One of the user's Forge logins, each with its own token ("accounts" in the preferences).
struct AccountEntry {
    // "key": "a1", "a2", ...: names the account's records, its token item and its monitor.
    // Letters, digits, "-" and "_" only.
    std::string key{};
    // "name": the user's name at Forge, else the account's organizations; what the user renamed
    // it to. Empty until the first refresh names it.
    std::string name{};
    // "ownTokenItem": the token is in an item of the account's own; false: in the original item.
    bool own_token_item = false;
    // "selectedSiteIds": the account's sites the menu shows, in the order they were chosen.
    std::vector<std::uint64_t> selected_site_ids{};

    // The secret store's item that holds the token ("" for the original one).
    std::string token_item() const { return own_token_item ? key : std::string(); }
    bool operator==(const AccountEntry&) const = default;
};

// The name an account is shown by: its own, else "Account <position from 1>".
std::string display_name(const AccountEntry& account, std::size_t position);

struct AppPreferences {
    bool select_all = false;  // "selectAll"
    // "accounts", in the order the user added them; the first is the one an earlier version
    // knew. Empty before any token was saved.
    std::vector<AccountEntry> accounts{};
    // Every account's servers and sites, each naming its account ("account"); one without
    // names the first account.
    std::vector<models::Server> cached_servers{};  // "cachedServers"
    std::vector<models::Site> cached_sites{};      // "cachedSites"
    // Deployments of the shown sites that were started elsewhere (a push, the dashboard, a
    // teammate) are looked for and followed. Off: the program sends no request of its own.
    bool watch_deployments = false;  // "watch_deployments"
    bool operator==(const AppPreferences&) const = default;
};

// The names of the servers' organizations, each once, in order, joined with ", " (how an
// account is named when its token may not read its user's name).
std::string organization_names(const std::vector<models::Server>& servers);

// The key of the account that listed the record: its own, else the first account's.
std::string account_of(const AppPreferences& prefs, const std::optional<std::string>& account);

// The JSON object (a generic value: keys come out sorted): "accounts", "selectAll",
// "watch_deployments", the cached lists, and "selectedSiteIds" holding the first account's
// selection, so that a file written here still reads as the first account in an earlier version.
nlohmann::json to_json(const AppPreferences& prefs);
// Rejects the record as a whole on a missing key among "selectAll", "selectedSiteIds",
// "cachedServers" and "cachedSites", a wrong type, a negative or fractional id, a server or site
// that does not read, or an account without a valid key or with a key used twice. Later keys:
// without "watch_deployments" the watch is off; without "accounts" (a file of an earlier
// version) the cached lists and the selection are one account's, "a1", whose token is in the
// original item, and an empty record has no account. A record naming an account that is not
// listed is dropped. Other keys are ignored.
std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value);

class AppState {
  public:
    // `token`: the one in the original item, read at start; with it there is one account until
    // the stored preferences are read.
    AppState(ForgeAccount account, std::optional<std::string> token);
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Where Forge is (the mock service in mock mode), made at start; every account is there.
    const ForgeAccount& account() const { return account_; }
    // The user's account with that key, at that endpoint.
    ForgeAccount forge_account(const std::string& key) const { return account_.with_id(key); }

    // Replaces the record with one read from the store; the token read at start goes to the
    // account whose token is in the original item (one is added for it when none is).
    void adopt_stored_prefs(AppPreferences prefs);

    // The accounts, in order; one by key.
    std::vector<AccountEntry> accounts() const;
    std::optional<AccountEntry> find_account(const std::string& key) const;
    // The key a command means: the one it names when that account exists, the first account
    // when it names none; none otherwise.
    std::optional<std::string> resolve_account(const std::optional<std::string>& key) const;
    // "This token is already saved as <name>." when an account other than `except` holds the
    // token; none otherwise.
    std::optional<std::string> duplicate_text(const std::string& token,
                                              const std::string& except = {}) const;
    // The account a new token would make: the next free key ("a<n>"), its token in the original
    // item while no account holds that one, else in an item of its own. Refused with the
    // duplicate's text when an account holds the token already.
    std::expected<AccountEntry, std::string> next_account(const std::string& token) const;
    // Adds the account (made by next_account) with its token. Does not touch the secret store.
    void add_account(AccountEntry account, std::string token);
    // Removes the account and its records, token and problems; false when there was none.
    bool remove_account(const std::string& key);
    bool rename_account(const std::string& key, std::string name);
    // Names an account that has no name yet (the first refresh's finding).
    void name_account_if_unnamed(const std::string& key, std::string name);
    // The account's token, cached.
    std::optional<std::string> token_of(const std::string& key) const;
    void set_token_of(const std::string& key, std::string token);
    // Why the account's last refresh failed ("Invalid or expired API token"); none after one
    // that worked. Not stored.
    void set_account_problem(const std::string& key, std::optional<std::string> problem);
    std::optional<std::string> account_problem(const std::string& key) const;

    // Applies the change under the prefs lock. The change must not call back into AppState.
    void update_prefs(const std::function<void(AppPreferences&)>& change);
    AppPreferences get_prefs() const;
    // (servers, sites) the tray menu shows, both read under one hold of the lock.
    std::pair<std::vector<models::Server>, std::vector<models::Site>> visible_sites() const;

    // The first account's token (the one a single-account user has).
    std::optional<std::string> get_token() const;
    // Whether any account has a token.
    bool has_token() const;
    // The first account's token; with no account yet, adds the first one (original item).
    void set_token(std::string token);

    // The organization slug of the account's first cached server with that id, if any: deploy
    // and log requests of the current API need it.
    std::optional<std::string> organization_of(const std::string& account,
                                               std::uint64_t server_id) const;

    // What the account's last refresh of the servers left out: one text per organization that
    // Forge refused or that failed ("Forge refused the organization <name>: ..."). Not stored.
    void set_refused_organizations(const std::string& account, std::vector<std::string> texts);
    // Every account's, in the order of the accounts.
    std::vector<std::string> refused_organizations() const;
    std::vector<std::string> refused_organizations(const std::string& account) const;

    void put_pending_deploy(nlohmann::json request);
    std::optional<nlohmann::json> take_pending_deploy();

    // The site the Deploy Log shows (the last one sent to it or asked about by it): only that
    // site's end notice is held back while the Deploy Log is the active window.
    void set_deploy_log_site(const follow::SiteKey& site);
    // An organization or account missing on either side matches any.
    bool deploy_log_shows(const follow::SiteKey& site) const;

  private:
    const ForgeAccount account_;
    mutable std::mutex prefs_mutex_;
    AppPreferences prefs_;
    std::map<std::string, std::vector<std::string>> refused_organizations_;  // prefs_mutex_
    std::map<std::string, std::string> account_problems_;                    // prefs_mutex_
    mutable std::mutex token_mutex_;
    std::map<std::string, std::string> tokens_;  // by account key
    mutable std::mutex pending_mutex_;
    std::optional<nlohmann::json> pending_deploy_;
    std::optional<follow::SiteKey> deploy_log_site_;  // guarded by pending_mutex_
};

// Writes the current preferences into the store "preferences.json" under "preferences".
// Silent on every failure.
void save_prefs(AppHandle& app, const AppState& state);

// Setup-time load: open "preferences.json", read "preferences", decode; on success replace the
// whole record. Every failure silently keeps the defaults; nothing is written back.
void load_stored_prefs(AppHandle& app, AppState& state);

}  // namespace quaylight
