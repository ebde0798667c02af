#include "state.hpp"

#include <algorithm>
#include <mutex>

#include "app_handle.hpp"
#include "base/json_u64.hpp"
#include "base/preferences_store.hpp"

namespace quaylight {
namespace {

constexpr const char* store_file = "preferences.json";
constexpr const char* store_key = "preferences";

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

nlohmann::json to_json(const AppPreferences& prefs) {
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& server : prefs.cached_servers)
        servers.push_back(nlohmann::json(models::to_json(server)));
    nlohmann::json sites = nlohmann::json::array();
    for (const auto& site : prefs.cached_sites)
        sites.push_back(nlohmann::json(models::to_json(site)));
    nlohmann::json ids = nlohmann::json::array();
    for (auto id : prefs.selected_site_ids) ids.push_back(id);
    return nlohmann::json{
        {"selectAll", prefs.select_all},
        {"selectedSiteIds", std::move(ids)},
        {"cachedServers", std::move(servers)},
        {"cachedSites", std::move(sites)},
        {"watch_deployments", prefs.watch_deployments},
    };
}

std::expected<AppPreferences, std::string> preferences_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::unexpected(std::string("preferences are not an object"));
    for (const char* key : {"selectAll", "selectedSiteIds", "cachedServers", "cachedSites"}) {
        if (!value.contains(key)) return std::unexpected(std::string("missing key ") + key);
    }
    AppPreferences prefs;
    const auto& select_all = value.at("selectAll");
    if (!select_all.is_boolean()) return std::unexpected(std::string("selectAll is not a boolean"));
    prefs.select_all = select_all.get<bool>();

    auto ids = read_ids(value.at("selectedSiteIds"));
    if (!ids) return std::unexpected(ids.error());
    prefs.selected_site_ids = std::move(*ids);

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
    return prefs;
}

AppState::AppState(ForgeAccount account, std::optional<std::string> token)
    : account_(std::move(account)), token_(std::move(token)) {}

AppState::~AppState() = default;

void AppState::update_prefs(const std::function<void(AppPreferences&)>& change) {
    std::lock_guard lock(prefs_mutex_);
    change(prefs_);
}

AppPreferences AppState::get_prefs() const {
    std::lock_guard lock(prefs_mutex_);
    return prefs_;
}

std::pair<std::vector<models::Server>, std::vector<models::Site>> AppState::visible_sites() const {
    std::lock_guard lock(prefs_mutex_);
    std::vector<models::Server> servers = prefs_.cached_servers;
    if (prefs_.select_all) return {std::move(servers), prefs_.cached_sites};
    // Walking the cached sites (not the ids) keeps their stored order, shows an id listed
    // twice once, and keeps two cached sites that share an id.
    std::vector<models::Site> sites;
    const auto& ids = prefs_.selected_site_ids;
    for (const auto& site : prefs_.cached_sites) {
        if (std::ranges::find(ids, site.id) != ids.end()) sites.push_back(site);
    }
    return {std::move(servers), std::move(sites)};
}

std::optional<std::string> AppState::get_token() const {
    std::lock_guard lock(token_mutex_);
    return token_;
}

bool AppState::has_token() const {
    std::lock_guard lock(token_mutex_);
    return token_.has_value();
}

void AppState::set_token(std::string token) {
    // The old token is destroyed after the lock is released.
    std::optional<std::string> previous(std::move(token));
    std::lock_guard lock(token_mutex_);
    token_.swap(previous);
}

void AppState::put_pending_deploy(nlohmann::json request) {
    std::optional<nlohmann::json> previous(std::move(request));
    std::lock_guard lock(pending_mutex_);
    pending_deploy_.swap(previous);
}

std::optional<nlohmann::json> AppState::take_pending_deploy() {
    std::optional<nlohmann::json> taken;
    std::lock_guard lock(pending_mutex_);
    taken.swap(pending_deploy_);
    return taken;
}

void AppState::set_deploy_log_site(std::optional<std::string> organization, std::uint64_t server_id,
                                   std::uint64_t site_id) {
    std::lock_guard lock(pending_mutex_);
    deploy_log_site_ = ShownSite{std::move(organization), server_id, site_id};
}

bool AppState::deploy_log_shows(const std::optional<std::string>& organization,
                                std::uint64_t server_id, std::uint64_t site_id) const {
    std::lock_guard lock(pending_mutex_);
    if (!deploy_log_site_) return false;
    const auto& shown = *deploy_log_site_;
    return shown.server_id == server_id && shown.site_id == site_id &&
           (!shown.organization || !organization || shown.organization == organization);
}

void AppState::set_refused_organizations(std::vector<std::string> texts) {
    std::lock_guard lock(prefs_mutex_);
    refused_organizations_.swap(texts);
}

std::vector<std::string> AppState::refused_organizations() const {
    std::lock_guard lock(prefs_mutex_);
    return refused_organizations_;
}

std::optional<std::string> AppState::organization_of(std::uint64_t server_id) const {
    std::lock_guard lock(prefs_mutex_);
    for (const auto& server : prefs_.cached_servers) {
        if (server.id == server_id) return server.organization_slug;
    }
    return std::nullopt;
}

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
        nlohmann::json value = to_json(state.get_prefs());
        // A value the store could not write (text that is not UTF-8) would make every later
        // write of the whole file fail, so such a record is not stored at all.
        (void)value.dump();
        store->set(store_key, std::move(value));
    } catch (const std::exception&) {
        // silent: the preferences stay in memory and the next save tries again
    }
}

void load_stored_prefs(AppHandle& app, AppState& state) {
    try {
        auto store = app.open_store(store_file);
        if (!store) return;
        auto value = store->get(store_key);
        if (!value) return;
        auto prefs = preferences_from_json(*value);
        if (!prefs) return;
        state.update_prefs([&](AppPreferences& record) { record = std::move(*prefs); });
    } catch (const std::exception&) {
        // silent: the defaults stay, as for any other unreadable record
    }
}

}  // namespace quaylight
