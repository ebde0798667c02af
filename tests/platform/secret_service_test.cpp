// The secret store against a real gnome-keyring (run through run-with-keyring.sh). Cases that
// need a different bus or a locked keyring re-run this program for that one test in a fresh
// environment, so the shared keyring of the other cases stays unlocked.
#include "secret_service.hpp"

#include <gtest/gtest.h>
// The D-Bus path calls give fresh lock states and never unlock on their own; they have been
// unchanged since libsecret 0.18 but are still marked unstable.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

extern char** environ;

namespace quaylight::linux_shell {
namespace {

using namespace std::chrono_literals;

// Describes the token's two attributes for the raw libsecret calls in these tests. DONT_MATCH_NAME
// makes lookups go by attributes alone, so items saved under another schema name are found too.
// The zeroed struct leaves an empty entry after the two attributes, which ends the list, and the
// static keeps the returned pointer valid for the whole process.
const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "test.OtherTool";
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Returns a borrowed pointer that callers must not unref, or null after recording a test failure.
SecretService* service() {
    GError* error = nullptr;
    // The shared instance stays alive for the process; the reference is dropped at once.
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!s) {
        ADD_FAILURE() << "no Secret Service: " << error->message;
        g_error_free(error);
        return nullptr;
    }
    g_object_unref(s);
    return s;
}

// The table has no free functions because its keys and values are string literals; the casts only
// satisfy GLib's untyped pointers. The caller owns the table and must unref it.
GHashTable* token_attributes() {
    GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(t, const_cast<char*>("service"), const_cast<char*>("com.quaylight.app"));
    g_hash_table_insert(t, const_cast<char*>("account"), const_cast<char*>("api-token"));
    return t;
}

// Item paths with the token's attributes, locked and unlocked alike.
std::vector<std::string> item_paths() {
    std::vector<std::string> out;
    SecretService* s = service();
    if (!s) return out;
    GHashTable* attributes = token_attributes();
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    // This search returns paths only and unlocks nothing, so it can count items in a locked
    // keyring without causing a prompt.
    if (secret_service_search_for_dbus_paths_sync(s, schema(), attributes, nullptr, &unlocked,
                                                  &locked, &error)) {
        for (gchar** p = unlocked; p && *p; ++p) out.emplace_back(*p);
        for (gchar** p = locked; p && *p; ++p) out.emplace_back(*p);
    } else {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    // Both arrays may still be null after a failed search, which g_strfreev accepts.
    g_strfreev(unlocked);
    g_strfreev(locked);
    g_hash_table_unref(attributes);
    return out;
}

void delete_all_items() {
    // The full list of paths is fetched before the first delete, so removing items does not
    // disturb the loop. A failed delete is recorded and the remaining items are still tried.
    for (const auto& path : item_paths()) {
        GError* error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(service(), path.c_str(), nullptr, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
        }
    }
}

// Another program's item with the same attributes and arbitrary bytes.
void store_raw(const std::string& bytes) {
    // The length is passed explicitly, so the value need not be text or end at a nul byte.
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GError* error = nullptr;
    bool ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, "raw", value,
                                                nullptr, &error, "service", "com.quaylight.app",
                                                "account", "api-token", nullptr);
    secret_value_unref(value);
    if (!ok) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

// Each test starts and ends with no item under the token's attributes. That includes the items of
// further accounts, because they carry the same two attributes.
class SecretServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This check must come before the clean-up: without the private keyring, delete_all_items
        // would remove the real token of whoever runs the tests.
        if (!std::getenv("QUAYLIGHT_TEST_KEYRING")) GTEST_SKIP() << "needs run-with-keyring.sh";
        delete_all_items();
    }
    void TearDown() override {
        // TearDown runs even after SetUp has skipped the test, so the same check is needed again.
        if (std::getenv("QUAYLIGHT_TEST_KEYRING")) delete_all_items();
    }
    SecretServiceStore store_;
};

TEST_F(SecretServiceTest, MissingItemReadsAsNone) {
    EXPECT_EQ(store_.get_token(), std::nullopt);
}

TEST_F(SecretServiceTest, StoredTokensReadBackUnchanged) {
    // The values cover what a careless string conversion would lose: emptiness, outer white space,
    // multi-byte characters, an embedded nul byte and length. The count 10 is 3 + 1 + 6 bytes;
    // without it the string would end at the nul.
    const std::vector<std::string> tokens = {
        "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9.abc",
        "",  // the empty token is a token
        "  spaced token\t",
        "t\xc3\xb6k\xe2\x82\xac"
        "n",
        std::string("nul\0inside", 10),
        std::string(8192, 'x'),
    };
    // No clean-up happens between rounds, so each token overwrites the one before and the item
    // count must stay at one.
    for (const auto& token : tokens) {
        SCOPED_TRACE("token of " + std::to_string(token.size()) + " bytes");
        ASSERT_TRUE(store_.set_token(token).has_value());
        auto read = store_.get_token();
        // Checked apart from the value, because an empty token must read back as present and not
        // as a missing one.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, token);
        EXPECT_EQ(item_paths().size(), 1u);
    }
}

TEST_F(SecretServiceTest, OverwriteKeepsExactlyOneItem) {
    ASSERT_TRUE(store_.set_token("first").has_value());
    ASSERT_TRUE(store_.set_token("second").has_value());
    // Saving an unchanged value must not add a second item either.
    ASSERT_TRUE(store_.set_token("second").has_value());
    EXPECT_EQ(item_paths().size(), 1u);
    EXPECT_EQ(store_.get_token(), "second");
}

TEST_F(SecretServiceTest, ItemWrittenByAnotherToolIsReplacedInPlace) {
    store_raw("from elsewhere");
    auto before = item_paths();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(store_.get_token(), "from elsewhere");
    ASSERT_TRUE(store_.set_token("mine").has_value());
    // Comparing the paths and not just their number shows that the item found before is still the
    // one in use.
    EXPECT_EQ(item_paths(), before);
    EXPECT_EQ(store_.get_token(), "mine");
}

// A further account's item carries the same two attributes and one naming the account: the
// original item's reads, writes and clean-up never take it for a copy of the original.
TEST_F(SecretServiceTest, EachAccountHasAnItemOfItsOwnBesideTheOriginal) {
    // The account's item is written while no original exists, so a lookup by the two shared
    // attributes alone would wrongly return "second" for the original.
    ASSERT_TRUE(store_.set_token("a2", "second").has_value());
    EXPECT_EQ(store_.get_token(), std::nullopt) << "an account's item is not the original";
    ASSERT_TRUE(store_.set_token("first").has_value());
    ASSERT_TRUE(store_.set_token("first again").has_value());
    // item_paths searches by the two shared attributes and so finds both items: the original,
    // written twice, and the one of "a2".
    EXPECT_EQ(item_paths().size(), 2u);
    EXPECT_EQ(store_.get_token(), "first again");
    EXPECT_EQ(store_.get_token("a2"), "second");
    EXPECT_EQ(store_.get_token("a3"), std::nullopt);

    ASSERT_TRUE(store_.delete_token("a2").has_value());
    ASSERT_TRUE(store_.delete_token("a2").has_value()) << "a missing item is no error";
    EXPECT_EQ(store_.get_token("a2"), std::nullopt);
    EXPECT_EQ(store_.get_token(), "first again");
    EXPECT_EQ(item_paths().size(), 1u);
}

TEST_F(SecretServiceTest, DataThatIsNotUtf8ReadsAsNone) {
    store_raw("\xff\xfe\x00\x80 token");
    EXPECT_EQ(store_.get_token(), std::nullopt);
    // An item that reads as none still occupies its place: saving must replace it, not put a
    // second one beside it.
    ASSERT_TRUE(store_.set_token("valid").has_value());
    EXPECT_EQ(store_.get_token(), "valid");
    EXPECT_EQ(item_paths().size(), 1u);
}

TEST_F(SecretServiceTest, OtherAccountsAreNotTouched) {
    // The length -1 tells libsecret to measure the text up to its nul byte.
    SecretValue* value = secret_value_new("other", -1, "text/plain");
    GError* error = nullptr;
    ASSERT_TRUE(secret_password_store_binary_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "other", value, nullptr, &error, "service",
        "com.quaylight.app", "account", "someone-else", nullptr));
    secret_value_unref(value);
    EXPECT_EQ(store_.get_token(), std::nullopt);
    ASSERT_TRUE(store_.set_token("mine").has_value());
    gchar* other =
        secret_password_lookup_sync(schema(), nullptr, &error, "service", "com.quaylight.app",
                                    "account", "someone-else", nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other, "other");
    secret_password_free(other);
    // The fixture's clean-up searches for the account "api-token" and would leave this item
    // behind, so the test removes it itself. The result also shows that the item was still there.
    gboolean cleared =
        secret_password_clear_sync(schema(), nullptr, &error, "service", "com.quaylight.app",
                                   "account", "someone-else", nullptr);
    EXPECT_TRUE(cleared);
}

// ---- cases that run in a process of their own ----

constexpr const char* child_marker = "QUAYLIGHT_SECRET_TEST_CHILD";

// True in a process started by run_in_child, which sets the marker. Tests must ask this first:
// otherwise the child would start a child of its own instead of running the checks.
bool in_child() {
    return std::getenv(child_marker) != nullptr;
}

// Re-runs this program for the current test only, with the environment changed as given
// (NAME=VALUE sets, NAME alone removes), optionally behind a wrapper command. The child must
// pass within the time limit; a hang on a password prompt would fail here.
void run_in_child(std::vector<std::string> wrapper, const std::vector<std::string>& env_changes) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together select exactly the running test, so the child does not repeat
    // the others.
    std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    // readlink does not add a terminating nul. The zeroed buffer and the one byte held back
    // provide it.
    char self[4096] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    auto remove = [&](const std::string& name) {
        // The match is anchored at the start and includes the equals sign, so removing DISPLAY
        // leaves WAYLAND_DISPLAY alone.
        std::erase_if(env, [&](const std::string& kv) { return kv.rfind(name + "=", 0) == 0; });
    };
    remove(child_marker);
    env.push_back(std::string(child_marker) + "=1");
    // Only the first equals sign splits a change, so a value such as "unix:path=/x" stays whole.
    // The old entry goes first in both cases, which avoids two entries for one name. "DISPLAY" has
    // no equals sign, so it is removed and nothing is added.
    for (const auto& change : env_changes) {
        auto eq = change.find('=');
        remove(change.substr(0, eq));
        if (eq != std::string::npos) env.push_back(change);
    }

    // The wrapper's words come first and this program follows as their argument. With an empty
    // wrapper the program itself becomes argv[0].
    std::vector<std::string> args = std::move(wrapper);
    args.push_back(self);
    args.push_back(filter);
    // These arrays point into the strings of args and env, so neither vector may change from here
    // until the child has been spawned. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawnp returns the error number itself instead of setting errno. It searches PATH,
    // which a bare wrapper name such as dbus-run-session needs.
    ASSERT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0)
        << argv[0];
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can watch the
    // deadline. On a timeout the child is killed and then waited for, so that no zombie remains.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child did not finish within 60 s (blocked on a prompt?)";
        }
        std::this_thread::sleep_for(20ms);
    }
    // The exit code means something only after a normal exit, so this check has to stop the
    // function first.
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's checks failed (see its output above)";
}

// Runs in the child. Reading gives none, just as for a missing item, while saving must report an
// error. The error needs detail after its prefix, hence the size check, and must not contain the
// token, since such texts may be shown or logged.
void expect_keychain_error_without_service() {
    SecretServiceStore store;
    EXPECT_EQ(store.get_token(), std::nullopt);
    auto result = store.set_token("secret-value");
    ASSERT_FALSE(result.has_value());
    std::cout << "set_token error: " << result.error() << "\n";
    EXPECT_TRUE(result.error().starts_with("Keyring error: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Keyring error: ").size());
    EXPECT_EQ(result.error().find("secret-value"), std::string::npos);
}

TEST(SecretServiceUnreachable, NoSessionBus) {
    if (in_child()) return expect_keychain_error_without_service();
    test::TempDir dir;
    // The temporary folder is new and nothing creates a socket in it, so connecting to this
    // address fails.
    run_in_child({}, {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir.path() / "no-bus").string()});
}

TEST(SecretServiceUnreachable, BusWithoutSecretService) {
    if (in_child()) return expect_keychain_error_without_service();
    // A session bus that can activate nothing, so no keyring can be started on demand.
    test::TempDir dir;
    auto config = dir.path() / "bus.conf";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before the child's bus reads it.
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=)"
        << dir.path().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    // dbus-run-session starts a bus from this configuration and gives its address to the command
    // after "--", which replaces the inherited one for the child.
    run_in_child({"dbus-run-session", "--config-file=" + config.string(), "--"},
                 {"DISPLAY", "WAYLAND_DISPLAY"});
}

// Stands in for the keyring's password prompter and counts every call the keyring makes to
// it, so a test can prove that no prompt was ever started.
class PrompterWatch {
  public:
    PrompterWatch() {
        GError* error = nullptr;
        // If either step fails, connection_ stays null and error holds the reason, so one check
        // below covers both. The connection is a private one, so closing it later does not affect
        // the shared session connection.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        connection_ = address ? g_dbus_connection_new_for_address_sync(
                                    address,
                                    static_cast<GDBusConnectionFlags>(
                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                    nullptr, nullptr, &error)
                              : nullptr;
        g_free(address);
        if (!connection_) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        // The filter goes in before the name is requested, so not even the first call to the
        // prompter can slip by uncounted.
        g_dbus_connection_add_filter(connection_, &PrompterWatch::filter, this, nullptr);
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName",
            g_variant_new("(su)", "org.gnome.keyring.SystemPrompter", 4u /* do not queue */),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (!reply) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        // The bus answers 1 when the caller became the primary owner. With any other answer the
        // calls would go elsewhere, and a count of zero would prove nothing.
        EXPECT_EQ(result, 1u) << "could not become the prompter";
    }
    ~PrompterWatch() {
        if (connection_) {
            // Closing the connection also gives up the prompter's name on the bus.
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
    }
    int calls() const { return calls_.load(); }

  private:
    // GDBus runs filters on its own worker thread, which is why the counter is atomic. Returning
    // the message lets it continue unchanged; the filter only counts and never answers a prompt.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                gpointer self) {
        if (incoming &&
            g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            const char* path = g_dbus_message_get_path(message);
            if (path && std::string(path).starts_with("/org/gnome/keyring/Prompter")) {
                ++static_cast<PrompterWatch*>(self)->calls_;
            }
        }
        return message;
    }
    GDBusConnection* connection_ = nullptr;
    std::atomic<int> calls_{0};
};

// Asks the service for the property directly, not through a proxy that may hold an older cached
// value. A failed call is recorded as a test failure and returns false.
bool collection_locked(const char* collection) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service())), "org.freedesktop.secrets", collection,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return false;
    }
    GVariant* inner = nullptr;
    // The reply wraps the boolean in a variant. Unpacking gives a reference of its own, so inner
    // and reply are both released.
    g_variant_get(reply, "(v)", &inner);
    bool locked = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(reply);
    return locked;
}

// The reply is only checked for arrival, not for what was locked, so callers confirm the result
// with collection_locked.
void lock_collection(const char* collection) {
    const gchar* objects[] = {collection, nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(service())), "org.freedesktop.secrets",
        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
        g_variant_new("(^ao)", objects), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return;
    }
    g_variant_unref(reply);
}

// Runs in the child, whose keyring can be locked without affecting other tests. The order matters:
// the existing item is saved while the keyring is open, then the keyring is locked, and only then
// is the prompter replaced. Reading is checked before saving because the call count is never
// reset.
void expect_save_asks_to_unlock(bool with_existing_item) {
    const char* collection = std::getenv("QUAYLIGHT_TEST_KEYRING_COLLECTION");
    ASSERT_NE(collection, nullptr);
    SecretServiceStore store;
    if (with_existing_item) {
        ASSERT_TRUE(store.set_token("before").has_value());
    }
    lock_collection(collection);
    ASSERT_TRUE(collection_locked(collection));
    PrompterWatch prompter;

    EXPECT_EQ(store.get_token(), std::nullopt) << "a locked item must read as none";
    EXPECT_EQ(prompter.calls(), 0) << "reading started a password prompt";
    // Saving is a user action: the desktop is asked to unlock. This prompter does not answer,
    // so the keyring stays locked and the save is refused.
    auto result = store.set_token("after-secret");
    EXPECT_GT(prompter.calls(), 0) << "saving did not ask to unlock the keyring";
    ASSERT_FALSE(result.has_value());
    std::cout << "set_token error: " << result.error() << "\n";
    EXPECT_TRUE(result.error().starts_with("Failed to save token: ")) << result.error();
    EXPECT_GT(result.error().size(), std::string("Failed to save token: ").size());
    EXPECT_EQ(result.error().find("after-secret"), std::string::npos);
    // The search also lists locked items, so the count shows that the refused save neither added
    // an item nor removed the old one.
    EXPECT_EQ(item_paths().size(), with_existing_item ? 1u : 0u);
    EXPECT_TRUE(collection_locked(collection));
}

TEST(SecretServiceLocked, ReplacingAsksToUnlockAndIsRefusedWhenNotUnlocked) {
    // The child branch stands before the skip check, so the child reaches its checks whatever the
    // environment says.
    if (in_child()) return expect_save_asks_to_unlock(true);
    if (!std::getenv("QUAYLIGHT_TEST_KEYRING")) GTEST_SKIP() << "needs run-with-keyring.sh";
    // The wrapper variable must be set whenever QUAYLIGHT_TEST_KEYRING is, since a string cannot
    // be built from a null pointer. The bare name in the second list removes that variable for the
    // child.
    run_in_child({std::getenv("QUAYLIGHT_TEST_KEYRING_WRAPPER")}, {"QUAYLIGHT_KEYRING_SESSION"});
}

TEST(SecretServiceLocked, CreatingAsksToUnlockAndIsRefusedWhenNotUnlocked) {
    if (in_child()) return expect_save_asks_to_unlock(false);
    if (!std::getenv("QUAYLIGHT_TEST_KEYRING")) GTEST_SKIP() << "needs run-with-keyring.sh";
    run_in_child({std::getenv("QUAYLIGHT_TEST_KEYRING_WRAPPER")}, {"QUAYLIGHT_KEYRING_SESSION"});
}

}  // namespace
}  // namespace quaylight::linux_shell
