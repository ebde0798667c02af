/*
 * Keeps the accounts, their tokens, the cached servers and sites and a few short-lived notes in
 * memory, and turns the preferences part into JSON and back. Loading decodes and checks the stored
 * value first and only then hands it to the state, so a bad record changes nothing; saving takes a
 * snapshot and passes it to the store. Three mutexes split the state: one for preferences and
 * per-account messages, one for tokens, one for the pending deploy and the Deploy Log site.
 * Methods that need both preferences and tokens take those locks one after the other, never
 * nested, so no lock order between them can deadlock. Lookups return copies, since a reference
 * would outlive its lock.
 */
#include "state.hpp"

#include <algorithm>
#include <mutex>

#include "app_handle.hpp"
#include "base/json_u64.hpp"
#include "base/preferences_store.hpp"

namespace quaylight {
namespace {

// Saving and loading share these two names; changing either one makes the preferences already on
// disk invisible to the next start.
constexpr const char* store_file = "preferences.json";
constexpr const char* store_key = "preferences";

// Reads a whole array or nothing: the first item that fails ends the call, and its error is
// prefixed with `key` so that the message tells which list was bad.
template <class Record>
std::expected<std::vector<Record>, std::string> read_records(const nlohmann::json& value,
                                                             const char* key) {
    if (!value.is_array()) return std::unexpected(std::string(key) + " is not an array");
    std::vector<Record> records;
    records.reserve(value.size());
    for (const auto& item : value) {
        auto record = models::read_value<Record>(item);
        if (!record) return std::unexpected(std::string(key) + ": " + record.error());
        records.push_back(std::move(*record));
    }
    return records;
}

// Serves both the top-level selection and each account's own, which use the same key name, so the
// messages fit either. Order and repeated ids are kept as they stand.
std::expected<std::vector<std::uint64_t>, std::string> read_ids(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(std::string("selectedSiteIds is not an array"));
    std::vector<std::uint64_t> ids;
    ids.reserve(value.size());
    for (const auto& item : value) {
        // Only a non-negative whole number is an id; fractions and floats (also 1.0) are not.
        const auto id = json_u64(item);
        if (!id) {
            return std::unexpected(
                std::string("selectedSiteIds holds a value that is not a site id"));
        }
        ids.push_back(*id);
    }
    return ids;
}

}  // namespace

// `position` counts from 0, the index in the accounts list: an unnamed account at index 1 is shown
// as "Account 2". The fallback therefore shifts when an earlier account is removed.
std::string display_name(const AccountEntry& account, std::size_t position) {
    if (!account.name.empty()) return account.name;
    return "Account " + std::to_string(position + 1);
}

// A server without an organization name contributes its slug, and one with neither contributes
// nothing. Repeats are found by comparing the resulting text, so servers of Acme, Beta and Acme
// give "Acme, Beta".
std::string organization_names(const std::vector<models::Server>& servers) {
    std::vector<std::string> names;
    for (const auto& server : servers) {
        const auto name =
            server.organization_name ? server.organization_name : server.organization_slug;
        if (name && std::ranges::find(names, *name) == names.end()) names.push_back(*name);
    }
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// A named account is returned as it is, even when it is not in the list; callers that care compare
// the result with the listed keys. Without any account, a record naming none gets an empty string,
// which no key accepted by valid_key equals.
std::string account_of(const AppPreferences& prefs, const std::optional<std::string>& account) {
    if (account) return *account;
    return prefs.accounts.empty() ? std::string() : prefs.accounts.front().key;
}

// Writes all four keys that preferences_from_json insists on, even when their lists are empty, so
// that its output can be read back.
nlohmann::json to_json(const AppPreferences& prefs) {
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& server : prefs.cached_servers)
        servers.push_back(nlohmann::json(models::to_json(server)));
    nlohmann::json sites = nlohmann::json::array();
    for (const auto& site : prefs.cached_sites)
        sites.push_back(nlohmann::json(models::to_json(site)));
    nlohmann::json accounts = nlohmann::json::array();
    for (const auto& account : prefs.accounts) {
        accounts.push_back({{"key", account.key},
                            {"name", account.name},
                            {"ownTokenItem", account.own_token_item},
                            {"selectedSiteIds", account.selected_site_ids}});
    }
    // What an earlier version reads: the first account's selection.
    nlohmann::json first_selection = nlohmann::json::array();
    if (!prefs.accounts.empty()) first_selection = prefs.accounts.front().selected_site_ids;
    return nlohmann::json{
        {"selectAll", prefs.select_all},
        {"selectedSiteIds", std::move(first_selection)},
        {"cachedServers", std::move(servers)},
        {"cachedSites", std::move(sites)},
        {"watch_deployments", prefs.watch_deployments},
        {"accounts", std::move(accounts)},
    };
}

namespace {

// The first of "a1", "a2", ... that no account has.
std::string free_key(const std::vector<AccountEntry>& accounts) {
    for (std::size_t n = 1;; ++n) {
        std::string key = "a" + std::to_string(n);
        if (std::ranges::none_of(accounts, [&](const auto& a) { return a.key == key; })) return key;
    }
}

// Account keys end up in menu ids, between colons, and in secret-store attributes.
bool valid_key(const std::string& key) {
    return !key.empty() && key.size() <= 64 && std::ranges::all_of(key, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

// A single bad entry refuses the whole list. Only the key is required; a missing name, token flag
// or selection keeps the default of AccountEntry, but one that is present must have the right
// type.
std::expected<std::vector<AccountEntry>, std::string> read_accounts(const nlohmann::json& value) {
    if (!value.is_array()) return std::unexpected(std::string("accounts is not an array"));
    std::vector<AccountEntry> accounts;
    for (const auto& item : value) {
        if (!item.is_object()) return std::unexpected(std::string("an account is not an object"));
        AccountEntry account;
        auto key = item.find("key");
        // The type test has to come before the get, which throws on a value that is not a string.
        if (key == item.end() || !key->is_string() || !valid_key(key->get<std::string>()))
            return std::unexpected(std::string("an account has no valid key"));
        account.key = key->get<std::string>();
        // Keys index the token and message maps, so two accounts with one key would share a single
        // token.
        if (std::ranges::any_of(accounts,
                                [&](const auto& other) { return other.key == account.key; }))
            return std::unexpected("the account " + account.key + " is listed twice");
        if (auto name = item.find("name"); name != item.end()) {
            if (!name->is_string())
                return std::unexpected(std::string("an account name is not text"));
            account.name = name->get<std::string>();
        }
        if (auto own = item.find("ownTokenItem"); own != item.end()) {
            if (!own->is_boolean())
                return std::unexpected(std::string("ownTokenItem is not a boolean"));
            account.own_token_item = own->get<bool>();
        }
        if (auto ids = item.find("selectedSiteIds"); ids != item.end()) {
            auto read = read_ids(*ids);
            if (!read) return std::unexpected(read.error());
            account.selected_site_ids = std::move(*read);
        }
        accounts.push_back(std::move(account));
    }
    return accounts;
}

}  // namespace

// Decodes in an order that matters: the cached lists come before the accounts, because their
// contents decide whether a file without "accounts" describes one account or none. The first error
// returns at once, and the half-filled record is discarded.
std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("preferences are not an object"));
    for (const char* key : {"selectAll", "selectedSiteIds", "cachedServers", "cachedSites"}) {
        if (!value.contains(key)) return std::unexpected(std::string("missing key ") + key);
    }
    AppPreferences prefs;
    const auto& select_all = value.at("selectAll");
    if (!select_all.is_boolean()) return std::unexpected(std::string("selectAll is not a boolean"));
    prefs.select_all = select_all.get<bool>();

    // Checked in every file, but used only when "accounts" is absent; otherwise each account
    // brings its own selection.
    auto ids = read_ids(value.at("selectedSiteIds"));
    if (!ids) return std::unexpected(ids.error());

    auto servers = read_records<models::Server>(value.at("cachedServers"), "cachedServers");
    if (!servers) return std::unexpected(servers.error());
    prefs.cached_servers = std::move(*servers);

    auto sites = read_records<models::Site>(value.at("cachedSites"), "cachedSites");
    if (!sites) return std::unexpected(sites.error());
    prefs.cached_sites = std::move(*sites);

    if (auto watch = value.find("watch_deployments"); watch != value.end()) {
        if (!watch->is_boolean())
            return std::unexpected(std::string("watch_deployments is not a boolean"));
        prefs.watch_deployments = watch->get<bool>();
    }

    // An "accounts" key that is present but empty counts as no accounts, even if the cached lists
    // are filled. The records then match no key and are dropped below.
    if (auto accounts = value.find("accounts"); accounts != value.end()) {
        auto read = read_accounts(*accounts);
        if (!read) return std::unexpected(read.error());
        prefs.accounts = std::move(*read);
    } else if (!ids->empty() || !prefs.cached_servers.empty() || !prefs.cached_sites.empty()) {
        // A file of an earlier version: one account, its token in the original item, named by
        // its organizations until a refresh names it.
        AccountEntry first{.key = "a1", .selected_site_ids = std::move(*ids)};
        prefs.accounts.push_back(std::move(first));
        prefs.accounts.front().name = organization_names(prefs.cached_servers);
    }
    // Every record names its account from here on; one of an account not listed goes.
    const auto known = [&prefs](const std::optional<std::string>& account) {
        return std::ranges::any_of(prefs.accounts, [&](const AccountEntry& entry) {
            return entry.key == account_of(prefs, account);
        });
    };
    // With accounts a1 and a2, a record naming a2 stays, one naming none counts as a1's and stays,
    // and one naming a7 is erased.
    std::erase_if(prefs.cached_servers, [&](const auto& server) { return !known(server.account); });
    std::erase_if(prefs.cached_sites, [&](const auto& site) { return !known(site.account); });
    // Writing the resolved key into the record ties it to that account, so it does not pass to
    // another one when a different account later becomes the first.
    for (auto& server : prefs.cached_servers) server.account = account_of(prefs, server.account);
    for (auto& site : prefs.cached_sites) site.account = account_of(prefs, site.account);
    return prefs;
}

// With a token, the state starts with one unnamed account a1 whose token is in the original item,
// as own_token_item is false by default. Without one there are no accounts and no tokens. No lock
// is needed while the object is being built.
AppState::AppState(ForgeAccount account, std::optional<std::string> token)
    : account_(std::move(account)) {
    if (!token) return;
    prefs_.accounts.push_back(AccountEntry{.key = "a1"});
    tokens_["a1"] = std::move(*token);
}

AppState::~AppState() = default;

// The mutex is not recursive, so a change that calls a locking method of the same state would lock
// it twice. The reference is valid under the lock only and must not be kept after the callback
// ends.
void AppState::update_prefs(const std::function<void(AppPreferences&)>& change) {
    std::lock_guard lock(prefs_mutex_);
    change(prefs_);
}

// The copy is complete before the lock is released, so the caller gets one consistent snapshot,
// which later changes don't reach.
AppPreferences AppState::get_prefs() const {
    std::lock_guard lock(prefs_mutex_);
    return prefs_;
}

// Carries the start token over to the stored accounts in three steps: find it, choose its new key,
// then replace the preferences and the token map. Suppose a1 holds token T at start. If the stored
// accounts are a2 with its own item and a3 without, T goes to a3. If the only stored account is a1
// with its own item, a new account a2 is added for T.
void AppState::adopt_stored_prefs(AppPreferences prefs) {
    // The token read at start is the original item's, held so far by the account that the
    // state was made with.
    std::optional<std::string> original;
    {
        const auto current = accounts();
        auto holder =
            std::ranges::find_if(current, [](const auto& a) { return !a.own_token_item; });
        if (holder != current.end()) original = token_of(holder->key);
    }
    auto holder =
        std::ranges::find_if(prefs.accounts, [](const auto& a) { return !a.own_token_item; });
    // Copied out because the iterator into the accounts is no use once the record is moved into
    // the state below.
    std::string original_key;
    if (holder != prefs.accounts.end()) {
        original_key = holder->key;
    } else if (original) {
        // A token in the original item that no stored account claims: an account of its own.
        original_key = free_key(prefs.accounts);
        prefs.accounts.push_back(AccountEntry{.key = original_key});
    }
    {
        std::lock_guard lock(prefs_mutex_);
        prefs_ = std::move(prefs);
        // These messages are kept by account key, and the same key may stand for another account
        // in the new record.
        refused_organizations_.clear();
        account_problems_.clear();
    }
    std::lock_guard lock(token_mutex_);
    // At most one token survives this. Accounts with an item of their own have none until
    // set_token_of is called for them, so those calls belong after the adoption.
    tokens_.clear();
    if (original && !original_key.empty()) tokens_[original_key] = std::move(*original);
}

std::vector<AccountEntry> AppState::accounts() const {
    std::lock_guard lock(prefs_mutex_);
    return prefs_.accounts;
}

std::optional<AccountEntry> AppState::find_account(const std::string& key) const {
    std::lock_guard lock(prefs_mutex_);
    for (const auto& account : prefs_.accounts) {
        if (account.key == key) return account;
    }
    return std::nullopt;
}

// An unknown key gives none and does not fall back to the first account, so a command naming a
// removed account can't act on another one.
std::optional<std::string> AppState::resolve_account(const std::optional<std::string>& key) const {
    std::lock_guard lock(prefs_mutex_);
    if (!key) {
        if (prefs_.accounts.empty()) return std::nullopt;
        return prefs_.accounts.front().key;
    }
    for (const auto& account : prefs_.accounts) {
        if (account.key == *key) return account.key;
    }
    return std::nullopt;
}

// Walks the accounts, not the token map, because the text needs the account's position for its
// name and a token without a listed account should not count. The account `except` is passed over
// even if it holds the token.
std::optional<std::string> AppState::duplicate_text(const std::string& token,
                                                    const std::string& except) const {
    // Copying the map lets the token lock go before the preferences lock is taken.
    std::map<std::string, std::string> tokens;
    {
        std::lock_guard lock(token_mutex_);
        tokens = tokens_;
    }
    std::lock_guard lock(prefs_mutex_);
    for (std::size_t i = 0; i < prefs_.accounts.size(); ++i) {
        const auto& account = prefs_.accounts[i];
        if (account.key == except) continue;
        auto held = tokens.find(account.key);
        if (held != tokens.end() && held->second == token)
            return "This token is already saved as " + display_name(account, i) + ".";
    }
    return std::nullopt;
}

// Only proposes an account; nothing is reserved, so two calls without an add_account between them
// return the same key. With no accounts the result is a1 in the original item; with that one
// added, it is a2 with its own item. If a1 is then removed and a2 stays, the next is again a1 in
// the original item.
std::expected<AccountEntry, std::string> AppState::next_account(const std::string& token) const {
    // Must run before the lock below, since duplicate_text takes the same mutex.
    if (auto duplicate = duplicate_text(token)) return std::unexpected(std::move(*duplicate));
    std::lock_guard lock(prefs_mutex_);
    AccountEntry next{.key = free_key(prefs_.accounts)};
    // The original item is used while no account holds it, so that a single account is always
    // where an earlier version looks.
    next.own_token_item =
        std::ranges::any_of(prefs_.accounts, [](const auto& a) { return !a.own_token_item; });
    return next;
}

// The account is listed shortly before its token is set, so another thread may see it while
// token_of still returns none.
void AppState::add_account(AccountEntry account, std::string token) {
    // Taken before the account is moved into the list, which may leave its key empty.
    const std::string key = account.key;
    {
        std::lock_guard lock(prefs_mutex_);
        prefs_.accounts.push_back(std::move(account));
    }
    set_token_of(key, std::move(token));
}

// An unknown key returns before anything is changed, tokens included.
bool AppState::remove_account(const std::string& key) {
    {
        std::lock_guard lock(prefs_mutex_);
        if (std::ranges::none_of(prefs_.accounts, [&key](const auto& a) { return a.key == key; }))
            return false;
        // Before the account goes: a record naming none is the first account's.
        const auto owned = [this, &key](const auto& record) {
            return account_of(prefs_, record.account) == key;
        };
        std::erase_if(prefs_.cached_servers, owned);
        std::erase_if(prefs_.cached_sites, owned);
        std::erase_if(prefs_.accounts, [&key](const auto& a) { return a.key == key; });
        refused_organizations_.erase(key);
        account_problems_.erase(key);
    }
    std::optional<std::string> dropped;  // destroyed after the lock is released
    std::lock_guard lock(token_mutex_);
    if (auto found = tokens_.find(key); found != tokens_.end()) {
        dropped = std::move(found->second);
        tokens_.erase(found);
    }
    return true;
}

// The name is stored as given. An empty one brings back the numbered fallback of display_name and
// lets name_account_if_unnamed fill it again.
bool AppState::rename_account(const std::string& key, std::string name) {
    std::lock_guard lock(prefs_mutex_);
    for (auto& account : prefs_.accounts) {
        if (account.key != key) continue;
        account.name = std::move(name);
        return true;
    }
    return false;
}

// The test and the write share one hold of the lock, so a rename arriving from another thread is
// not overwritten.
void AppState::name_account_if_unnamed(const std::string& key, std::string name) {
    std::lock_guard lock(prefs_mutex_);
    for (auto& account : prefs_.accounts) {
        if (account.key == key && account.name.empty()) {
            account.name = std::move(name);
            return;
        }
    }
}

std::optional<std::string> AppState::token_of(const std::string& key) const {
    std::lock_guard lock(token_mutex_);
    auto found = tokens_.find(key);
    if (found == tokens_.end()) return std::nullopt;
    return found->second;
}

// Adds the entry when the key has none. The key is not compared with the accounts list, so callers
// pass one that is listed.
void AppState::set_token_of(const std::string& key, std::string token) {
    // The old token is destroyed after the lock is released.
    std::string previous(std::move(token));
    std::lock_guard lock(token_mutex_);
    tokens_[key].swap(previous);
}

void AppState::set_account_problem(const std::string& key, std::optional<std::string> problem) {
    std::lock_guard lock(prefs_mutex_);
    if (problem)
        account_problems_[key] = std::move(*problem);
    else
        account_problems_.erase(key);
}

std::optional<std::string> AppState::account_problem(const std::string& key) const {
    std::lock_guard lock(prefs_mutex_);
    auto found = account_problems_.find(key);
    if (found == account_problems_.end()) return std::nullopt;
    return found->second;
}

// Works in two passes: first decide which account owns each organization, then filter servers and
// sites by that owner. If a1 and a2 both list the organization acme, a1 owns it and a2's acme
// servers and sites are left out, even those a2 has selected.
std::pair<std::vector<models::Server>, std::vector<models::Site>> AppState::visible_sites() const {
    std::lock_guard lock(prefs_mutex_);
    // An organization that several accounts see is shown once, under the first account that
    // sees it (in the accounts' order): its deploys use that account's token.
    std::map<std::string, std::string> organization_owner;
    for (const auto& account : prefs_.accounts) {
        for (const auto& server : prefs_.cached_servers) {
            if (server.organization_slug && account_of(prefs_, server.account) == account.key)
                organization_owner.try_emplace(*server.organization_slug, account.key);
        }
    }
    const auto shown_here = [&](const std::optional<std::string>& organization,
                                const std::optional<std::string>& account) {
        // Records without an organization can't be matched across accounts and are shown for each
        // one. The same goes for an organization that no cached server names, since owners come
        // from the servers alone.
        if (!organization) return true;
        auto owner = organization_owner.find(*organization);
        return owner == organization_owner.end() || owner->second == account_of(prefs_, account);
    };
    std::vector<models::Server> servers;
    for (const auto& server : prefs_.cached_servers) {
        if (shown_here(server.organization_slug, server.account)) servers.push_back(server);
    }
    // Walking the cached sites (not the ids) keeps their stored order, shows an id listed
    // twice once, and keeps two cached sites that share an id. Each account has its own
    // selection: the same id chosen in one account shows nothing of another.
    std::vector<models::Site> sites;
    for (const auto& site : prefs_.cached_sites) {
        if (!shown_here(site.organization_slug, site.account)) continue;
        // Skips the selections of all accounts, but not the owner test above.
        if (prefs_.select_all) {
            sites.push_back(site);
            continue;
        }
        const auto owner = account_of(prefs_, site.account);
        for (const auto& account : prefs_.accounts) {
            if (account.key == owner && std::ranges::find(account.selected_site_ids, site.id) !=
                                            account.selected_site_ids.end()) {
                sites.push_back(site);
                break;
            }
        }
    }
    return {std::move(servers), std::move(sites)};
}

// The two locks are taken in turn. If the account is removed between them, token_of finds nothing
// and the result is none.
std::optional<std::string> AppState::get_token() const {
    std::string first;
    {
        std::lock_guard lock(prefs_mutex_);
        if (prefs_.accounts.empty()) return std::nullopt;
        first = prefs_.accounts.front().key;
    }
    return token_of(first);
}

// Looks at the token map alone, so listed accounts without a loaded token don't count.
bool AppState::has_token() const {
    std::lock_guard lock(token_mutex_);
    return !tokens_.empty();
}

// Finding or adding the first account happens under one lock, so two simultaneous first calls
// can't both add a1.
void AppState::set_token(std::string token) {
    std::string first;
    {
        std::lock_guard lock(prefs_mutex_);
        if (prefs_.accounts.empty()) prefs_.accounts.push_back(AccountEntry{.key = "a1"});
        first = prefs_.accounts.front().key;
    }
    set_token_of(first, std::move(token));
}

// There is one slot: a request not yet taken is replaced. The swap moves the old one into
// `previous`, which is declared before the lock and so is freed after its release.
void AppState::put_pending_deploy(nlohmann::json request) {
    std::optional<nlohmann::json> previous(std::move(request));
    std::lock_guard lock(pending_mutex_);
    pending_deploy_.swap(previous);
}

// The swap leaves the slot empty, so a request is handed out once, even when two threads ask
// together.
std::optional<nlohmann::json> AppState::take_pending_deploy() {
    std::optional<nlohmann::json> taken;
    std::lock_guard lock(pending_mutex_);
    taken.swap(pending_deploy_);
    return taken;
}

void AppState::set_deploy_log_site(const follow::SiteKey& site) {
    std::lock_guard lock(pending_mutex_);
    deploy_log_site_ = site;
}

// Nothing matches until a site has been set. Server and site ids must be equal, while an empty
// account or absent organization acts as a wildcard. With account a1, server 5, site 9 and no
// organization shown, a query for server 5, site 9 in acme without an account matches; the same
// ids under a2 don't.
bool AppState::deploy_log_shows(const follow::SiteKey& site) const {
    std::lock_guard lock(pending_mutex_);
    if (!deploy_log_site_) return false;
    const auto& shown = *deploy_log_site_;
    return (shown.account.empty() || site.account.empty() || shown.account == site.account) &&
           shown.server_id == site.server_id && shown.site_id == site.site_id &&
           (!shown.organization || !site.organization || shown.organization == site.organization);
}

// Replaces the account's earlier texts, so an empty list clears them. The old ones leave through
// the parameter.
void AppState::set_refused_organizations(const std::string& account,
                                         std::vector<std::string> texts) {
    std::lock_guard lock(prefs_mutex_);
    refused_organizations_[account].swap(texts);
}

// Going through the accounts gives their order instead of the map's, where a10 sorts before a2,
// and passes over texts kept for an account that is not listed.
std::vector<std::string> AppState::refused_organizations() const {
    std::lock_guard lock(prefs_mutex_);
    std::vector<std::string> all;
    for (const auto& account : prefs_.accounts) {
        auto found = refused_organizations_.find(account.key);
        if (found != refused_organizations_.end())
            all.insert(all.end(), found->second.begin(), found->second.end());
    }
    return all;
}

std::vector<std::string> AppState::refused_organizations(const std::string& account) const {
    std::lock_guard lock(prefs_mutex_);
    auto found = refused_organizations_.find(account);
    return found == refused_organizations_.end() ? std::vector<std::string>{} : found->second;
}

// Server ids are matched together with the account, as two accounts may have cached the same
// server. The first match decides: if it has no slug, the result is none and the search does not
// go on.
std::optional<std::string> AppState::organization_of(const std::string& account,
                                                     std::uint64_t server_id) const {
    std::lock_guard lock(prefs_mutex_);
    for (const auto& server : prefs_.cached_servers) {
        if (server.id == server_id && account_of(prefs_, server.account) == account)
            return server.organization_slug;
    }
    return std::nullopt;
}

// Takes the preferences lock through get_prefs, so it must not be called from inside an
// update_prefs change.
void save_prefs(AppHandle& app, const AppState& state) {
    try {
        auto store = app.open_store(store_file);
        if (!store) return;
        // Saves come from the main thread and from background refreshes at once. Taking the
        // copy and handing it to the store in one step keeps an older copy from landing after
        // a newer one and leaving the store behind the state. The store only keeps the value
        // in memory here, so nothing slow is done under the lock.
        static std::mutex save_order;
        std::lock_guard lock(save_order);
        // The snapshot has to be taken after save_order is held. Taken earlier, a thread could
        // wait here with an old copy and store it over a newer one.
        nlohmann::json value = to_json(state.get_prefs());
        // A value the store could not write (text that is not UTF-8) would make every later
        // write of the whole file fail, so such a record is not stored at all.
        (void)value.dump();
        store->set(store_key, std::move(value));
    } catch (const std::exception&) {
        // silent: the preferences stay in memory and the next save tries again
    }
}

// The state is touched only after opening, reading and decoding have all worked. On success the
// adoption clears the loaded tokens except the original item's, so this belongs before the other
// accounts' tokens are set.
void load_stored_prefs(AppHandle& app, AppState& state) {
    try {
        auto store = app.open_store(store_file);
        if (!store) return;
        auto value = store->get(store_key);
        if (!value) return;
        auto prefs = preferences_from_json(*value);
        if (!prefs) return;
        state.adopt_stored_prefs(std::move(*prefs));
    } catch (const std::exception&) {
        // silent: the defaults stay, as for any other unreadable record
    }
}

}  // namespace quaylight
