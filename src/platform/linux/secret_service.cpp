#include "secret_service.hpp"

// The D-Bus path calls give fresh lock states and never unlock on their own; they have been
// unchanged since libsecret 0.18 but are still marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <memory>
#include <string_view>

#include "base/utf8.hpp"

namespace quaylight::linux_shell {
namespace {

constexpr const char* service_attribute = "com.quaylight.app";
constexpr const char* account_attribute = "api-token";
constexpr const char* item_label = "Quaylight API token";
// The attribute of an account's own item: the account's key.
constexpr const char* account_key_attribute = "forge-account";

const SecretSchema* token_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.quaylight.app.ApiToken";
        // Items written by other tools with the same two attributes are the same item.
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        // libsecret refuses a search or an item naming an attribute its schema lacks.
        s.attributes[2] = {account_key_attribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct ValueUnref {
    void operator()(SecretValue* p) const { secret_value_unref(p); }
};
struct StrvFree {
    void operator()(gchar** p) const { g_strfreev(p); }
};
struct GFree {
    void operator()(gchar* p) const { g_free(p); }
};

class Error {
  public:
    ~Error() { g_clear_error(&error_); }
    GError** out() { return &error_; }
    std::string message() const {
        return error_ && error_->message ? error_->message : "unknown failure";
    }

  private:
    GError* error_ = nullptr;
};

using Service = std::unique_ptr<SecretService, GObjectUnref>;
using Attributes = std::unique_ptr<GHashTable, HashUnref>;
using Value = std::unique_ptr<SecretValue, ValueUnref>;
using Paths = std::unique_ptr<gchar*, StrvFree>;

// The attributes that find the item: today's two, and for an account's own item a third naming
// the account.
Attributes token_attributes(const std::string& item) {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service_attribute));
    g_hash_table_insert(table, const_cast<char*>("account"), const_cast<char*>(account_attribute));
    if (!item.empty())
        g_hash_table_insert(table, const_cast<char*>(account_key_attribute),
                            const_cast<char*>(item.c_str()));
    return Attributes(table);
}

// Whether the item at the path names an account: a search for the original item's two
// attributes finds the accounts' own items too, which are not it.
bool names_an_account(SecretService* service, const char* path) {
    Error error;
    std::unique_ptr<SecretItem, GObjectUnref> item(
        secret_item_new_for_dbus_path_sync(service, path, SECRET_ITEM_NONE, nullptr, error.out()));
    if (!item) return false;
    std::unique_ptr<GHashTable, HashUnref> attributes(secret_item_get_attributes(item.get()));
    return attributes && g_hash_table_contains(attributes.get(), account_key_attribute);
}

// The paths without those of items that name an account.
Paths original_only(SecretService* service, gchar** paths) {
    if (!paths) return Paths(nullptr);
    GPtrArray* kept = g_ptr_array_new();
    for (gchar** path = paths; *path; ++path) {
        if (!names_an_account(service, *path)) g_ptr_array_add(kept, g_strdup(*path));
    }
    g_ptr_array_add(kept, nullptr);
    g_strfreev(paths);
    return Paths(reinterpret_cast<gchar**>(g_ptr_array_free(kept, FALSE)));
}

struct Lookup {
    Service service;
    Paths unlocked;
    Paths locked;
};

// Finds the item paths without ever asking the service to unlock anything, so no password
// prompt can appear. An error text when the service could not be reached.
std::expected<Lookup, std::string> find_items(const std::string& item) {
    Lookup found;
    Error error;
    found.service.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (!found.service) return std::unexpected(error.message());
    auto attributes = token_attributes(item);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (!secret_service_search_for_dbus_paths_sync(found.service.get(), token_schema(),
                                                   attributes.get(), nullptr, &unlocked, &locked,
                                                   error.out())) {
        return std::unexpected(error.message());
    }
    if (item.empty()) {
        found.unlocked = original_only(found.service.get(), unlocked);
        found.locked = original_only(found.service.get(), locked);
    } else {
        found.unlocked.reset(unlocked);
        found.locked.reset(locked);
    }
    return found;
}

bool has_paths(const Paths& paths) {
    return paths && paths.get()[0];
}

GVariant* item_properties(const std::string& item) {
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service_attribute);
    g_variant_builder_add(&attributes, "{ss}", "account", account_attribute);
    if (!item.empty())
        g_variant_builder_add(&attributes, "{ss}", account_key_attribute, item.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", token_schema()->name);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    const std::string label =
        item.empty() ? item_label : std::string(item_label) + " (" + item + ")";
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Label",
                          g_variant_new_string(label.c_str()));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Item.Attributes",
                          g_variant_builder_end(&attributes));
    return g_variant_builder_end(&properties);
}

std::expected<void, std::string> replace_secret(SecretService* service, const char* item_path,
                                                SecretValue* value) {
    Error error;
    std::unique_ptr<SecretItem, GObjectUnref> item(secret_item_new_for_dbus_path_sync(
        service, item_path, SECRET_ITEM_NONE, nullptr, error.out()));
    if (!item) return std::unexpected("Keyring error: " + error.message());
    // SetSecret on a locked item is refused by the service; it does not prompt.
    if (!secret_item_set_secret_sync(item.get(), value, nullptr, error.out())) {
        return std::unexpected("Failed to save token: " + error.message());
    }
    return {};
}

// Saving is a user action, so a locked keyring may ask the desktop for its password here
// (reading at start never does). Declined or failed, the write that follows is refused.
void ask_to_unlock(SecretService* service, const char* path) {
    const gchar* paths[] = {path, nullptr};
    gchar** unlocked = nullptr;
    Error ignored;
    secret_service_unlock_dbus_paths_sync(service, paths, nullptr, &unlocked, ignored.out());
    g_strfreev(unlocked);
}

std::expected<void, std::string> create_item(SecretService* service, const std::string& item,
                                             SecretValue* value) {
    Error error;
    std::unique_ptr<gchar, GFree> collection(
        secret_service_read_alias_dbus_path_sync(service, "default", nullptr, error.out()));
    if (!collection) {
        if (*error.out()) return std::unexpected("Keyring error: " + error.message());
        return std::unexpected(std::string("Keyring error: no default keyring"));
    }
    // Unlocking an unlocked collection returns at once without a prompt.
    ask_to_unlock(service, collection.get());
    // A collection still locked refuses CreateItem with an error; the variant table takes the
    // floating reference of the properties.
    std::unique_ptr<GHashTable, HashUnref> properties(g_hash_table_new_full(
        g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    GVariant* dict = g_variant_ref_sink(item_properties(item));
    GVariantIter iter;
    g_variant_iter_init(&iter, dict);
    gchar* key = nullptr;
    GVariant* property = nullptr;
    while (g_variant_iter_next(&iter, "{sv}", &key, &property)) {
        g_hash_table_insert(properties.get(), key, property);
    }
    g_variant_unref(dict);
    // Replacing matches every item whose attributes include the new one's: the original item's
    // two would replace an account's own item, so only an account's item replaces (its copies).
    const auto flags = item.empty() ? SECRET_ITEM_CREATE_NONE : SECRET_ITEM_CREATE_REPLACE;
    std::unique_ptr<gchar, GFree> created(secret_service_create_item_dbus_path_sync(
        service, collection.get(), properties.get(), value, flags, nullptr, error.out()));
    if (!created) return std::unexpected("Failed to save token: " + error.message());
    return {};
}

}  // namespace

std::optional<std::string> SecretServiceStore::get_token(const std::string& item) {
    auto found = find_items(item);
    if (!found || !has_paths(found->unlocked)) return std::nullopt;
    for (gchar** path = found->unlocked.get(); *path; ++path) {
        Error error;
        Value value(secret_service_get_secret_for_dbus_path_sync(found->service.get(), *path,
                                                                 nullptr, error.out()));
        if (!value) continue;
        gsize size = 0;
        const gchar* data = secret_value_get(value.get(), &size);
        if (size > 0 && !data) continue;
        if (!utf8::is_valid(std::string_view(data, size))) return std::nullopt;
        return std::string(data, size);
    }
    return std::nullopt;
}

std::expected<void, std::string> SecretServiceStore::set_token(const std::string& item,
                                                               const std::string& token) {
    auto found = find_items(item);
    if (!found) return std::unexpected("Keyring error: " + found.error());
    SecretService* service = found->service.get();
    Value value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));

    if (has_paths(found->unlocked)) {
        auto result = replace_secret(service, found->unlocked.get()[0], value.get());
        if (!result) return result;
        // Copies left by other tools would shadow the token on the next start.
        for (gchar** extra = found->unlocked.get() + 1; *extra; ++extra) {
            Error ignored;
            secret_service_delete_item_dbus_path_sync(service, *extra, nullptr, ignored.out());
        }
        return {};
    }
    if (has_paths(found->locked)) {
        // Writing a second item elsewhere would leave two: the locked one is unlocked (the
        // desktop may ask) and changed, or refuses.
        ask_to_unlock(service, found->locked.get()[0]);
        return replace_secret(service, found->locked.get()[0], value.get());
    }
    return create_item(service, item, value.get());
}

std::expected<void, std::string> SecretServiceStore::delete_token(const std::string& item) {
    auto found = find_items(item);
    if (!found) return std::unexpected("Keyring error: " + found.error());
    for (const auto* paths : {&found->unlocked, &found->locked}) {
        if (!has_paths(*paths)) continue;
        for (gchar** path = paths->get(); *path; ++path) {
            Error error;
            if (!secret_service_delete_item_dbus_path_sync(found->service.get(), *path, nullptr,
                                                           error.out()))
                return std::unexpected("Keyring error: " + error.message());
        }
    }
    return {};
}

SecretServiceWatch::SecretServiceWatch(std::function<void()> changed)
    : changed_(std::move(changed)) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!connection_) return;
    // Every announcement of the service (a collection unlocked or changed, an item created,
    // a property changed): which one does not matter, the caller reads again.
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, "org.freedesktop.secrets", nullptr, nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer self) { static_cast<SecretServiceWatch*>(self)->changed_(); },
        this, nullptr);
}

SecretServiceWatch::~SecretServiceWatch() {
    if (!connection_) return;
    if (subscription_) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_object_unref(connection_);
}

}  // namespace quaylight::linux_shell
