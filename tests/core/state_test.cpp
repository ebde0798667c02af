/*
 * Exercises the preferences record, the state object that holds it, and the store that keeps it on
 * disk. A record travels from AppPreferences through to_json into a store under the key
 * "preferences", then into a file, and comes back through preferences_from_json and
 * load_stored_prefs. Accounts tie the parts together: each has its own key, token and site
 * selection, and a cached record that names no account counts as the first account's. Tests build
 * their own state or fake app. Where a file is involved, it is written before the load, and a save
 * is followed by a flush or a wait before the file is read.
 */
#include "state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/preferences_store.hpp"
#include "fake_app.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace quaylight {
namespace {

// This is 2^64 - 1, which does not fit a signed 64-bit integer and is not exact as a double. An id
// that passes through either type on its way to or from JSON, or in a comparison, therefore
// changes and is noticed.
constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();

// Leaves the account and the organization unset. Tests that need an owner set it afterwards; the
// others rely on an unowned record counting as the first account's.
models::Server server(std::uint64_t id, std::string name = "srv") {
    return models::Server{id, std::move(name), "10.0.0.1", true};
}

// The fourth field, the deployment status, is empty, and no account or organization is set. The
// default server id 1 need not match a cached server, since showing a site depends on the
// selection.
models::Site site(std::uint64_t id, std::uint64_t server_id = 1, std::string name = "site") {
    return models::Site{id, server_id, std::move(name), std::nullopt, "acme/app", "main"};
}

// Keeps order and duplicates, so a comparison with the result also checks the order in which sites
// are shown.
std::vector<std::uint64_t> ids_of(const std::vector<models::Site>& sites) {
    std::vector<std::uint64_t> ids;
    for (const auto& s : sites) ids.push_back(s.id);
    return ids;
}

// Used where ids alone can't tell the records apart, for example two sites with id 11 that belong
// to different accounts.
std::vector<std::string> names_of(const std::vector<models::Site>& sites) {
    std::vector<std::string> names;
    for (const auto& s : sites) names.push_back(s.name);
    return names;
}

// One account, "a1", whose records name it as a decoded record's do.
AppPreferences sample_prefs() {
    AppPreferences p;
    p.select_all = false;
    // The selection {7, 3} runs against the stored site order 3, 7 on purpose. A round trip that
    // sorted the ids would not compare equal to this record.
    p.accounts = {AccountEntry{.key = "a1", .name = "Ada", .selected_site_ids = {7, 3}}};
    // One server has an address and is ready while the other has neither, so both forms of the
    // optional address pass through the JSON.
    p.cached_servers = {server(1, "alpha"), models::Server{2, "beta", std::nullopt, false}};
    p.cached_sites = {site(3, 1, "a.test"), site(7, 2, "b.test")};
    // Records read from a file come back with their account filled in. Without these two loops a
    // loaded copy would differ from the sample only in that field, and the equality checks would
    // fail.
    for (auto& record : p.cached_servers) record.account = "a1";
    for (auto& record : p.cached_sites) record.account = "a1";
    return p;
}

// ---- JSON form ----

TEST(PreferencesJson, HasItsKeysSortedWithRecordsInTheirJsonForm) {
    // The text is compared byte for byte, so it fixes key order, indentation and the spelling of
    // each key, which mixes camelCase and snake_case. The outer selectedSiteIds repeats the first
    // account's list, here 18446744073709551615 and 0, and leaves out the 5 chosen for "a2". Unset
    // optionals appear as null instead of being dropped.
    const std::string expected = R"({
  "accounts": [
    {
      "key": "a1",
      "name": "Ada",
      "ownTokenItem": false,
      "selectedSiteIds": [
        18446744073709551615,
        0
      ]
    },
    {
      "key": "a2",
      "name": "",
      "ownTokenItem": true,
      "selectedSiteIds": [
        5
      ]
    }
  ],
  "cachedServers": [
    {
      "account": "a2",
      "id": 2,
      "ip_address": null,
      "is_ready": false,
      "name": "beta",
      "organization_name": null,
      "organization_slug": null
    }
  ],
  "cachedSites": [
    {
      "account": null,
      "deployment_status": null,
      "https": true,
      "id": 7,
      "name": "b.test",
      "organization_slug": null,
      "repository": "acme/app",
      "repository_branch": "main",
      "server_id": 2
    }
  ],
  "selectAll": true,
  "selectedSiteIds": [
    18446744073709551615,
    0
  ],
  "watch_deployments": true
})";
    AppPreferences p;
    p.select_all = true;
    p.watch_deployments = true;
    // The first account leaves own_token_item at its default and the second leaves its name unset,
    // so the defaults false and "" show up in the text as well.
    p.accounts = {AccountEntry{.key = "a1", .name = "Ada", .selected_site_ids = {max_id, 0}},
                  AccountEntry{.key = "a2", .own_token_item = true, .selected_site_ids = {5}}};
    p.cached_servers = {models::Server{2, "beta", std::nullopt, false}};
    p.cached_servers[0].account = "a2";
    p.cached_sites = {site(7, 2, "b.test")};
    EXPECT_EQ(to_json(p).dump(2), expected);
}

// With no accounts there is no first selection to repeat, so the outer selectedSiteIds is written
// as an empty list and the key still appears. The decoder rejects a record that lacks it.
TEST(PreferencesJson, DefaultsAreEmptyListsAndFalse) {
    EXPECT_EQ(
        to_json(AppPreferences{}).dump(),
        R"({"accounts":[],"cachedServers":[],"cachedSites":[],"selectAll":false,"selectedSiteIds":[],"watch_deployments":false})");
}

TEST(PreferencesJson, RoundTripsThroughTheFileText) {
    // Both values are tried because a lost flag would decode as false, which a run with false
    // alone could not detect.
    for (const bool watch : {false, true}) {
        auto p = sample_prefs();
        p.watch_deployments = watch;
        // Going through text matters: the parser stores non-negative whole numbers as unsigned,
        // while a value built in memory from int literals holds signed ones. The signed form has
        // its own test further down.
        auto decoded = preferences_from_json(nlohmann::json::parse(to_json(p).dump(2)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, p);
    }
}

// watch_deployments may be absent, unlike the four keys given here, each of which is required. If
// it is present it must be a boolean: the table below rejects both "yes" and null.
TEST(PreferencesJson, ARecordWrittenBeforeTheWatchExistedHasItOff) {
    auto decoded = preferences_from_json(nlohmann::json::parse(
        R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})"));
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_FALSE(decoded->watch_deployments);
}

struct DecodeCase {
    const char* name;
    const char* text;
    bool accepted;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in its
// messages instead of the raw contents of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PreferencesDecode : public ::testing::TestWithParam<DecodeCase> {};

// Only the verdict is compared. Each text must itself be valid JSON, because parse throws on a
// syntax error before the decoder is reached.
TEST_P(PreferencesDecode, AcceptsOnlyCompleteWellTypedRecords) {
    const auto& c = GetParam();
    auto decoded = preferences_from_json(nlohmann::json::parse(c.text));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
}

// These are macros because adjacent string literals are joined at compile time, which lets a
// record be spliced into the middle of a raw string. A constant variable could not be joined that
// way.
#define SERVER R"({"id": 1, "name": "alpha", "ip_address": null, "is_ready": true})"
#define SITE \
    R"({"id": 3, "server_id": 1, "name": "a.test", "deployment_status": null, "repository": null})"

// A single bad element rejects the whole record, even after a good one, as in
// bad_server_after_good_one. Ids must be whole numbers from 0 to 18446744073709551615: one more
// than that parses as a floating-point number and is refused, just as 1.0 is. Account keys must be
// non-empty, free of colons and unique. Unknown keys are ignored. The lambda turns each name into
// a test name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, PreferencesDecode,
    ::testing::Values(
        DecodeCase{"complete", R"({"selectAll": false, "selectedSiteIds": [3, 18446744073709551615],
            "cachedServers": [)" SERVER R"(], "cachedSites": [)" SITE R"(]})",
                   true},
        DecodeCase{"server_with_organization",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [{"id": 1,
                       "name": "a", "organization_slug": "acme", "organization_name": "Acme"}],
                       "cachedSites": []})",
                   true},
        DecodeCase{"server_with_null_organization",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [{"id": 1,
                       "name": "a", "organization_slug": null, "organization_name": null}],
                       "cachedSites": []})",
                   true},
        DecodeCase{"organization_slug_not_a_string",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [{"id": 1,
                       "name": "a", "organization_slug": 5}], "cachedSites": []})",
                   false},
        DecodeCase{
            "empty_lists",
            R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})",
            true},
        DecodeCase{"extra_keys_ignored",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "theme": "dark", "version": 2})",
                   true},
        DecodeCase{"watch_on",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "watch_deployments": true})",
                   true},
        DecodeCase{"watch_text",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "watch_deployments": "yes"})",
                   false},
        DecodeCase{"watch_null",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "watch_deployments": null})",
                   false},
        DecodeCase{"two_accounts",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": [{"key": "a1", "name": "Ada", "ownTokenItem": false,
            "selectedSiteIds": [3]}, {"key": "client_2", "name": "", "ownTokenItem": true,
            "selectedSiteIds": []}]})",
                   true},
        DecodeCase{"account_key_with_colon",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": [{"key": "a:1"}]})",
                   false},
        DecodeCase{"account_key_empty",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": [{"key": ""}]})",
                   false},
        DecodeCase{"account_listed_twice",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": [{"key": "a1"}, {"key": "a1"}]})",
                   false},
        DecodeCase{"account_selection_negative",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": [{"key": "a1", "selectedSiteIds": [-3]}]})",
                   false},
        DecodeCase{"accounts_object",
                   R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [],
            "cachedSites": [], "accounts": {}})",
                   false},
        DecodeCase{"not_an_object", R"([false, [], [], []])", false},
        DecodeCase{"null", R"(null)", false},
        DecodeCase{"missing_selectAll",
                   R"({"selectedSiteIds": [], "cachedServers": [], "cachedSites": []})", false},
        DecodeCase{"missing_selectedSiteIds",
                   R"({"selectAll": true, "cachedServers": [], "cachedSites": []})", false},
        DecodeCase{"missing_cachedServers",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedSites": []})", false},
        DecodeCase{"missing_cachedSites",
                   R"({"selectAll": true, "selectedSiteIds": [], "cachedServers": []})", false},
        DecodeCase{
            "selectAll_string",
            R"({"selectAll": "true", "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "selectAll_number",
            R"({"selectAll": 1, "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "selectAll_null",
            R"({"selectAll": null, "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "ids_object",
            R"({"selectAll": false, "selectedSiteIds": {}, "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_negative",
            R"({"selectAll": false, "selectedSiteIds": [-1], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_fraction",
            R"({"selectAll": false, "selectedSiteIds": [1.5], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_float_whole",
            R"({"selectAll": false, "selectedSiteIds": [1.0], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_too_large",
            R"({"selectAll": false, "selectedSiteIds": [18446744073709551616], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_text",
            R"({"selectAll": false, "selectedSiteIds": ["3"], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "id_null",
            R"({"selectAll": false, "selectedSiteIds": [null], "cachedServers": [], "cachedSites": []})",
            false},
        DecodeCase{
            "servers_object",
            R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": {}, "cachedSites": []})",
            false},
        DecodeCase{
            "server_without_id",
            R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [{"name": "x"}], "cachedSites": []})",
            false},
        DecodeCase{
            "server_name_number",
            R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [{"id": 1, "name": 5}], "cachedSites": []})",
            false},
        DecodeCase{"bad_server_after_good_one", R"({"selectAll": false, "selectedSiteIds": [],
            "cachedServers": [)" SERVER R"(, {"id": -4, "name": "x"}], "cachedSites": []})",
                   false},
        DecodeCase{
            "sites_string",
            R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [], "cachedSites": "none"})",
            false},
        DecodeCase{
            "site_id_text",
            R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [], "cachedSites": [{"id": "3", "server_id": 1, "name": "s"}]})",
            false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreferencesJson, ValuesBuiltInMemoryWithSignedIdsDecode) {
    // The inner {3, 7} becomes an array because its first element is not a string. The outer
    // braces become an object because each of their elements is a pair that starts with a string.
    nlohmann::json value = {{"selectAll", false},
                            {"selectedSiteIds", {3, 7}},  // signed ints, not parsed text
                            {"cachedServers", nlohmann::json::array()},
                            {"cachedSites", nlohmann::json::array()}};
    ASSERT_TRUE(value["selectedSiteIds"][0].is_number_integer());
    auto decoded = preferences_from_json(value);
    ASSERT_TRUE(decoded.has_value());
    // The value has no accounts list, yet its selection is not dropped: the decoder makes one
    // account to hold it.
    ASSERT_EQ(decoded->accounts.size(), 1u);
    EXPECT_EQ(decoded->accounts[0].selected_site_ids, (std::vector<std::uint64_t>{3, 7}));
    // A negative id must be refused and not cast. Converted to unsigned, -7 would turn into the
    // valid-looking id 18446744073709551609.
    value["selectedSiteIds"] = {3, -7};
    EXPECT_FALSE(preferences_from_json(value).has_value());
}

// ---- visible_sites ----

struct VisibleCase {
    const char* name;
    bool select_all;
    // Becomes the first account's selection. It may hold duplicates and ids that no cached site
    // has.
    std::vector<std::uint64_t> selected;
    std::vector<std::uint64_t> cached;  // site ids in stored order
    std::vector<std::uint64_t> expected;
};

// Prints the case name in failure messages, as the overload for DecodeCase does.
void PrintTo(const VisibleCase& c, std::ostream* os) {
    *os << c.name;
}

class VisibleSites : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleSites, FollowsTheSelection) {
    const auto& c = GetParam();
    // The token gives the state its first account, which accounts.at(0) below depends on; at()
    // would throw if the list were empty.
    AppState state(ForgeAccount::at("u"), std::string("t"));
    std::vector<models::Site> cached;
    // Names follow the position, so two cached sites with the same id are still different records:
    // for {5, 4, 5} they are s0, s1 and s2.
    for (std::size_t i = 0; i < c.cached.size(); ++i)
        cached.push_back(site(c.cached[i], 1, "s" + std::to_string(i)));
    state.update_prefs([&](AppPreferences& p) {
        p.select_all = c.select_all;
        p.accounts.at(0).selected_site_ids = c.selected;
        // Neither the ids 9, 1 nor the names z, a are in ascending order, so sorting by either
        // would be caught. Both servers are expected in every case, even when no site is selected,
        // because the selection filters sites and not servers.
        p.cached_servers = {server(9, "z"), server(1, "a")};
        p.cached_sites = cached;
    });
    auto [servers, sites] = state.visible_sites();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].id, 9u) << "servers keep their stored order";
    EXPECT_EQ(servers[1].id, 1u);
    EXPECT_EQ(ids_of(sites), c.expected);
}

// The result comes from walking the cached sites and keeping those whose id is selected, so the
// cache sets order and repeats. Selecting {6, 4} from {4, 5, 6} gives {4, 6}, while selecting {5}
// from {5, 4, 5} gives both fives. In exact_64_bit_comparison, max_id - 1 and max_id would round
// to the same double, so comparing ids as doubles would wrongly show both.
INSTANTIATE_TEST_SUITE_P(
    Table, VisibleSites,
    ::testing::Values(
        VisibleCase{"all_ignores_selection", true, {5}, {4, 5, 6}, {4, 5, 6}},
        VisibleCase{"all_with_nothing_cached", true, {}, {}, {}},
        VisibleCase{"none_selected", false, {}, {4, 5, 6}, {}},
        VisibleCase{"stored_order_not_selection_order", false, {6, 4}, {4, 5, 6}, {4, 6}},
        VisibleCase{"uncached_ids_show_nothing", false, {100, 5, 200}, {4, 5, 6}, {5}},
        VisibleCase{"only_uncached_ids", false, {100}, {4, 5}, {}},
        VisibleCase{"id_listed_twice_selects_once", false, {5, 5}, {4, 5, 6}, {5}},
        VisibleCase{"duplicate_cached_sites_both_kept", false, {5}, {5, 4, 5}, {5, 5}},
        VisibleCase{"exact_64_bit_comparison", false, {max_id}, {max_id - 1, max_id, 0}, {max_id}},
        VisibleCase{"id_zero", false, {0}, {0, 1}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VisibleSitesSelection, StoredSelectionAppliesAgainWhenSelectAllIsSwitchedOff) {
    // There is no token here. The account that at(0) reaches comes from sample_prefs, so the whole
    // record has to be assigned before the selection is changed.
    AppState state(ForgeAccount::at("u"), std::nullopt);
    state.update_prefs([](AppPreferences& p) {
        p = sample_prefs();
        p.select_all = true;
        p.accounts.at(0).selected_site_ids = {7};
    });
    EXPECT_EQ(names_of(state.visible_sites().second),
              (std::vector<std::string>{"a.test", "b.test"}));
    // Only the flag changes. The selection {7} was kept while select_all overrode it, and now
    // hides site 3, "a.test".
    state.update_prefs([](AppPreferences& p) { p.select_all = false; });
    EXPECT_EQ(names_of(state.visible_sites().second), (std::vector<std::string>{"b.test"}));
}

TEST(VisibleSitesSelection, RefreshingOneListLeavesTheOthersAlone) {
    AppState state(ForgeAccount::at("u"), std::nullopt);
    state.update_prefs([](AppPreferences& p) { p = sample_prefs(); });
    // The new server has an id that no cached site refers to. The sites of the old servers must
    // stay all the same, since replacing one list does not prune the other.
    const std::vector<models::Server> fresh_servers = {server(42, "new")};
    state.update_prefs([&](AppPreferences& p) { p.cached_servers = fresh_servers; });
    auto p = state.get_prefs();
    EXPECT_EQ(p.cached_servers, fresh_servers);
    EXPECT_EQ(p.cached_sites, sample_prefs().cached_sites);
    EXPECT_EQ(p.accounts, sample_prefs().accounts);

    const std::vector<models::Site> fresh_sites = {site(99)};
    // The parameter is called q because p already names the copy taken above. That copy does not
    // follow later updates, so it is fetched again afterwards.
    state.update_prefs([&](AppPreferences& q) { q.cached_sites = fresh_sites; });
    p = state.get_prefs();
    EXPECT_EQ(p.cached_servers, fresh_servers);
    EXPECT_EQ(p.cached_sites, fresh_sites);
    EXPECT_EQ(p.accounts, sample_prefs().accounts);
}

// ---- token cache and pending deploy ----

TEST(TokenCache, StartsWithWhatTheSecretStoreHeld) {
    AppState none(ForgeAccount::at("u"), std::nullopt);
    EXPECT_FALSE(none.has_token());
    EXPECT_EQ(none.get_token(), std::nullopt);
    AppState some(ForgeAccount::at("u"), std::string("tok"));
    EXPECT_TRUE(some.has_token());
    EXPECT_EQ(some.get_token(), "tok");
}

TEST(TokenCache, SetReplacesAndEmptyCounts) {
    AppState state(ForgeAccount::mock("u"), std::string("old"));
    state.set_token("");
    EXPECT_TRUE(state.has_token());
    EXPECT_EQ(state.get_token(), "");
    state.set_token("new");
    EXPECT_EQ(state.get_token(), "new");
    // Changing the token leaves the forge account as it was built: still the mock, with its base
    // URL.
    EXPECT_TRUE(state.account().is_mock());
    EXPECT_EQ(state.account().base_url(), "u");
}

// There is one slot and no queue. The second put discards the first request, and a take empties
// the slot, so a further take finds nothing.
TEST(PendingDeploy, LaterRequestReplacesEarlierAndIsHandedOutOnce) {
    AppState state(ForgeAccount::at("u"), std::nullopt);
    EXPECT_EQ(state.take_pending_deploy(), std::nullopt);
    auto first = models::make_deploy_request(1, "alpha", 3, "a.test");
    auto second = models::make_deploy_request(2, "beta", 7, "b.test");
    state.put_pending_deploy(first);
    state.put_pending_deploy(second);
    EXPECT_EQ(state.take_pending_deploy(), second);
    EXPECT_EQ(state.take_pending_deploy(), std::nullopt);
}

TEST(OrganizationOf, TheAccountsFirstCachedServerWithTheIdDecides) {
    AppState state(ForgeAccount::at("u"), std::string("t"));
    state.update_prefs([](AppPreferences& prefs) {
        prefs.accounts.push_back(AccountEntry{.key = "a2", .own_token_item = true});
        // Only the first server is given to "a2"; the other three name no account and so belong to
        // "a1". For "a1" and id 2 the search passes over "client", stops at "acme" and never
        // reaches "other".
        prefs.cached_servers = {models::Server{2, "c", std::nullopt, true, "client", "Client"},
                                models::Server{1, "old", std::nullopt, true},
                                models::Server{2, "b", std::nullopt, true, "acme", "Acme"},
                                models::Server{2, "dup", std::nullopt, true, "other", "Other"}};
        prefs.cached_servers[0].account = "a2";
    });
    // The server exists but has no organization. The last check below gives the same empty answer
    // for an id that no server has, so a caller can't tell the two apart.
    EXPECT_EQ(state.organization_of("a1", 1), std::nullopt);
    EXPECT_EQ(state.organization_of("a1", 2), "acme");
    EXPECT_EQ(state.organization_of("a2", 2), "client");
    EXPECT_EQ(state.organization_of("a1", 3), std::nullopt);
}

// The slots are the preferences, the token and the pending deploy. Token and deploy values are not
// checked, because another thread may replace or take them between two calls; those calls are
// there to overlap.
TEST(AppStateThreads, ConcurrentUseOfTheThreeSlots) {
    AppState state(ForgeAccount::at("u"), std::string("t"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                state.update_prefs([&](AppPreferences& p) {
                    // Each thread gets its own range, 0 to 299, 1000 to 1299 and so on, so no id
                    // occurs twice. The site and its selection are added in one update, so no
                    // reader sees one without the other.
                    p.cached_sites.push_back(site(static_cast<std::uint64_t>(t * 1000 + i)));
                    p.accounts.at(0).selected_site_ids.push_back(
                        static_cast<std::uint64_t>(t * 1000 + i));
                });
                auto sites = state.visible_sites().second;
                // After round i this thread has added i + 1 sites of its own, and the other
                // threads can only raise the number. An exact count is possible only after the
                // join.
                EXPECT_GE(sites.size(), static_cast<std::size_t>(i + 1));
                state.set_token(std::to_string(i));
                (void)state.get_token();
                state.put_pending_deploy(nlohmann::json{{"i", i}});
                (void)state.take_pending_deploy();
            }
        });
    }
    // Joining comes before the final counts, and before the threads are destroyed, since
    // destroying a joinable std::thread ends the program. Four threads with 300 rounds each must
    // leave 1200 sites; fewer would mean that updates overwrote one another.
    for (auto& thread : threads) thread.join();
    auto p = state.get_prefs();
    EXPECT_EQ(p.cached_sites.size(), 1200u);
    EXPECT_EQ(state.visible_sites().second.size(), 1200u);
}

// ---- saving and loading through the store ----

class PrefsPersistence : public ::testing::Test {
  protected:
    fs::path file() const { return app_.data_dir() / "com.quaylight.app" / "preferences.json"; }

    // Call it before load_stored_prefs, so that the store finds the text when it is opened. The
    // directory has to be created first, because an ofstream does not create missing directories.
    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the function returns.
        std::ofstream(file(), std::ios::binary) << text;
    }
    // A missing file gives nullopt and an empty one gives an empty string, so the two can be told
    // apart. Binary mode keeps line endings as they are, which the byte comparisons need.
    std::optional<std::string> read_file() const {
        std::ifstream in(file(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The delayed write lands 100 ms after the change; wait for the expected text.
    bool wait_for_file(const std::string& expected) const {
        // Polls for about 3 seconds, 300 times 10 ms, which leaves ample room for a slow machine.
        // A missing or half-written file simply does not compare equal and is read again.
        for (int i = 0; i < 300; ++i) {
            if (read_file() == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // GoogleTest builds a new fixture object for each test, so preferences changed in one test are
    // not carried into the next through this member.
    test::FakeApp app_;
};

// Loading opens the store but neither creates a file nor puts a value into the store. The flush,
// which stands for program exit, then writes the store's empty object.
TEST_F(PrefsPersistence, NoFileKeepsDefaultsAndExitWritesEmptyObject) {
    load_stored_prefs(app_, app_.state());
    EXPECT_EQ(app_.state().get_prefs(), AppPreferences{});
    EXPECT_FALSE(fs::exists(file()));
    app_.stores().flush_all();
    EXPECT_EQ(read_file(), "{}");
}

TEST_F(PrefsPersistence, StoredRecordReplacesTheDefaults) {
    write_file(nlohmann::json{{"preferences", to_json(sample_prefs())}}.dump(2));
    load_stored_prefs(app_, app_.state());
    EXPECT_EQ(app_.state().get_prefs(), sample_prefs());
}

TEST_F(PrefsPersistence, SavedRecordReachesTheFileAfterTheDelay) {
    app_.state().update_prefs([](AppPreferences& p) { p = sample_prefs(); });
    save_prefs(app_, app_.state());
    // No flush is called here, so the text can only arrive through the delayed write that
    // save_prefs set off.
    EXPECT_TRUE(wait_for_file(nlohmann::json{{"preferences", to_json(sample_prefs())}}.dump(2)))
        << read_file().value_or("(no file)");
}

// cachedSites is missing, so the record is refused as a whole: selectAll stays false although the
// text says true.
TEST_F(PrefsPersistence, IncompleteRecordIsIgnoredThenOverwrittenWhole) {
    const std::string incomplete =
        R"({"selectAll": true, "selectedSiteIds": [3], "cachedServers": []})";
    write_file(R"({"other": {"kept": true}, "preferences": )" + incomplete + "}");
    load_stored_prefs(app_, app_.state());
    EXPECT_EQ(app_.state().get_prefs(), AppPreferences{});

    // The rejected value stays in the store (and so in the file) until the next save.
    auto store = app_.open_store("preferences.json");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->get("preferences"), nlohmann::json::parse(incomplete));

    app_.state().update_prefs([](AppPreferences& p) { p.select_all = false; });
    save_prefs(app_, app_.state());
    app_.stores().flush_all();
    // If the file is missing, "null" is parsed instead, so the comparisons below fail with a
    // readable message and parse does not throw.
    auto stored = nlohmann::json::parse(read_file().value_or("null"));
    EXPECT_EQ(stored["preferences"], to_json(AppPreferences{}));
    // Saving replaces only the "preferences" entry. Other entries that the file held when it was
    // loaded are written back with it.
    EXPECT_EQ(stored["other"], (nlohmann::json{{"kept", true}}));
}

TEST_F(PrefsPersistence, MalformedFileKeepsDefaultsAndIsReplacedAtFirstSave) {
    // The text breaks off inside a value, so it is not JSON at all. The load does not pass the
    // parse error on to its caller and leaves the state at its defaults.
    write_file("{\"preferences\": {\"selectAll\": tru");
    load_stored_prefs(app_, app_.state());
    EXPECT_EQ(app_.state().get_prefs(), AppPreferences{});
    save_prefs(app_, app_.state());
    EXPECT_TRUE(wait_for_file(nlohmann::json{{"preferences", to_json(AppPreferences{})}}.dump(2)));
}

TEST_F(PrefsPersistence, SaveStoresTheRecordAsItIsWhenSaveRuns) {
    app_.state().update_prefs([](AppPreferences& p) { p.select_all = true; });
    app_.state().update_prefs([](AppPreferences& p) {
        p.accounts = {AccountEntry{.key = "a1", .selected_site_ids = {1, 2}}};
    });
    save_prefs(app_, app_.state());
    // The value is read from the store, which has it as soon as save_prefs returns; the file
    // follows only after the delay.
    auto stored = app_.open_store("preferences.json")->get("preferences");
    ASSERT_TRUE(stored.has_value());
    // If decoding failed, the fallback would be a default record with select_all false. The state
    // has it true, so the comparison would still fail.
    EXPECT_EQ(preferences_from_json(*stored).value_or(AppPreferences{}), app_.state().get_prefs());
}

TEST_F(PrefsPersistence, RecordThatCannotBeWrittenIsNotStored) {
    // A valid record is stored first, so the test can show that the failed save below leaves the
    // previous value in place.
    save_prefs(app_, app_.state());
    // The byte 0xff never occurs in UTF-8, and the JSON library throws when it has to write such a
    // string as text. save_prefs must notice this before it changes the store, or the later flush
    // could not write the file.
    app_.state().update_prefs(
        [](AppPreferences& p) { p.cached_servers = {server(1, "bad \xff name")}; });
    save_prefs(app_, app_.state());
    EXPECT_EQ(app_.open_store("preferences.json")->get("preferences"), to_json(AppPreferences{}));
    app_.stores().flush_all();
    const std::string expected = nlohmann::json{{"preferences", to_json(AppPreferences{})}}.dump(2);
    EXPECT_EQ(read_file(), expected);
}

// A file written by the version before several accounts, as it was on disk.
constexpr const char* earlier_file = R"({
  "preferences": {
    "cachedServers": [
      {"id": 1, "ip_address": "10.0.0.1", "is_ready": true, "name": "web_one",
       "organization_name": "Acme", "organization_slug": "acme"},
      {"id": 2, "ip_address": null, "is_ready": true, "name": "web_two",
       "organization_name": "Zeta Labs", "organization_slug": "zeta"}
    ],
    "cachedSites": [
      {"deployment_status": null, "id": 11, "name": "shop.test", "organization_slug": "acme",
       "repository": "acme/shop", "repository_branch": "main", "server_id": 1},
      {"deployment_status": null, "id": 21, "name": "blog.test", "organization_slug": "zeta",
       "repository": null, "repository_branch": null, "server_id": 2}
    ],
    "selectAll": false,
    "selectedSiteIds": [21],
    "watch_deployments": true
  }
})";

// An upgrade loses nothing: the token in the original item, the lists and the selection are the
// first account's, named after its organizations until a refresh names it, and the menu shows
// what it showed before. The file written back still reads as that account in both versions.
TEST(Upgrade, AFileOfTheEarlierVersionIsOneAccountWithItsTokenSelectionAndMenu) {
    // Has its own fake app instead of the fixture, because the token must already be there when
    // the state is created.
    test::FakeApp app(test::FakeAppOptions{.token = "tok"});
    const auto file = app.data_dir() / "com.quaylight.app" / "preferences.json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << earlier_file;
    load_stored_prefs(app, app.state());

    const auto prefs = app.state().get_prefs();
    // The state already had a token and the file brings lists and a selection with no account
    // named. Both must end up in one account and not in two.
    ASSERT_EQ(prefs.accounts.size(), 1u);
    EXPECT_EQ(prefs.accounts[0].key, "a1");
    // The name is made from the organization names of the cached servers, joined with a comma.
    EXPECT_EQ(prefs.accounts[0].name, "Acme, Zeta Labs");
    EXPECT_FALSE(prefs.accounts[0].own_token_item) << "the token stays in the original item";
    EXPECT_EQ(prefs.accounts[0].selected_site_ids, std::vector<std::uint64_t>{21});
    EXPECT_TRUE(prefs.watch_deployments);
    EXPECT_EQ(app.state().token_of("a1"), "tok");
    EXPECT_EQ(app.state().get_token(), "tok");
    ASSERT_EQ(prefs.cached_servers.size(), 2u);
    ASSERT_EQ(prefs.cached_sites.size(), 2u);
    // The records in the file carry no account, so loading has to fill it in for each of them.
    for (const auto& server : prefs.cached_servers) EXPECT_EQ(server.account, "a1");
    for (const auto& site : prefs.cached_sites) EXPECT_EQ(site.account, "a1");
    EXPECT_EQ(names_of(app.state().visible_sites().second), std::vector<std::string>{"blog.test"});

    save_prefs(app, app.state());
    app.stores().flush_all();
    std::ifstream in(file, std::ios::binary);
    const auto written = nlohmann::json::parse(in)["preferences"];
    // The outer list is written from the first account's selection, so a reader that knows nothing
    // of the accounts list still gets 21.
    EXPECT_EQ(written["selectedSiteIds"], nlohmann::json::array({21}))
        << "the earlier version still finds its selection";
    // The written record now has an accounts list as well, and decoding it must give the same
    // single account, not another one made from the outer list.
    auto again = preferences_from_json(written);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, prefs);
}

// Without a token the upgrade keeps the account too (a keyring still locked at start): its token
// is read once the keyring opens. A record of nothing makes no account.
TEST(Upgrade, AnEmptyEarlierRecordMakesNoAccountAndATokenAloneMakesOne) {
    auto empty = preferences_from_json(nlohmann::json::parse(
        R"({"selectAll": false, "selectedSiteIds": [], "cachedServers": [], "cachedSites": []})"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->accounts.empty());
    AppState state(ForgeAccount::at("u"), std::string("tok"));
    // The adopted record has no accounts, but the state holds a token. Adopting must leave an
    // account for that token, or it would belong to nobody.
    state.adopt_stored_prefs(*empty);
    ASSERT_EQ(state.accounts().size(), 1u);
    EXPECT_FALSE(state.accounts()[0].own_token_item);
    EXPECT_EQ(state.get_token(), "tok");
}

TEST(Accounts, ATokenSavedAlreadyIsRefusedByTheNameOfItsAccount) {
    AppState state(ForgeAccount::at("u"), std::string("first-token"));
    // The key "a1" belongs to the account made for the token given to the constructor. Renaming it
    // lets the message below show the chosen name.
    state.rename_account("a1", "Ada Lovelace");
    EXPECT_EQ(state.next_account("first-token").error(),
              "This token is already saved as Ada Lovelace.");
    // next_account checks the token and proposes an entry with a free key. The account is in use
    // only after add_account has received that entry together with its token.
    auto next = state.next_account("second-token");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->key, "a2");
    EXPECT_TRUE(next->own_token_item) << "the original item is the first account's";
    state.add_account(*next, "second-token");
    // This account was never named, so the message falls back to "Account 2".
    EXPECT_EQ(state.next_account("second-token").error(),
              "This token is already saved as Account 2.");
    // Replacing an account's token with its own is no duplicate; with another's it is.
    EXPECT_EQ(state.duplicate_text("second-token", "a2"), std::nullopt);
    EXPECT_EQ(state.duplicate_text("first-token", "a2"),
              "This token is already saved as Ada Lovelace.");
}

// Removing an account takes its records, token and problem with it; the original item then
// goes to the next account added, and keys are never reused while their account exists.
TEST(Accounts, RemovingOneTakesEverythingOfItAndFreesTheOriginalItem) {
    AppState state(ForgeAccount::at("u"), std::string("t1"));
    state.add_account(*state.next_account("t2"), "t2");
    state.update_prefs([](AppPreferences& p) {
        // Both accounts hold the same ids, so a removal that matched by id alone would also take
        // the other account's records. The first server and site name no account and must go with
        // "a1".
        p.cached_servers = {server(1, "mine"), server(1, "theirs")};
        p.cached_servers[1].account = "a2";
        p.cached_sites = {site(11, 1, "mine.test"), site(11, 1, "theirs.test")};
        p.cached_sites[1].account = "a2";
    });
    state.set_account_problem("a1", "Invalid or expired API token");
    ASSERT_TRUE(state.remove_account("a1"));
    // The second call finds no such account and reports false, with nothing further changed.
    EXPECT_FALSE(state.remove_account("a1"));
    const auto prefs = state.get_prefs();
    ASSERT_EQ(prefs.accounts.size(), 1u);
    EXPECT_EQ(prefs.accounts[0].key, "a2");
    ASSERT_EQ(prefs.cached_servers.size(), 1u);
    EXPECT_EQ(prefs.cached_servers[0].name, "theirs");
    ASSERT_EQ(prefs.cached_sites.size(), 1u);
    EXPECT_EQ(prefs.cached_sites[0].name, "theirs.test");
    EXPECT_EQ(state.token_of("a1"), std::nullopt);
    EXPECT_EQ(state.account_problem("a1"), std::nullopt);
    // With "a1" gone, get_token answers with the token of the account that is now first.
    EXPECT_EQ(state.get_token(), "t2");
    auto next = state.next_account("t3");
    ASSERT_TRUE(next.has_value());
    // Only "a2" is in use, so "a1" is free again. The remaining account keeps its token in an item
    // of its own, which leaves the original item to the new one.
    EXPECT_EQ(next->key, "a1");
    EXPECT_FALSE(next->own_token_item);
}

// Two accounts whose organizations share server and site ids each show their own chosen sites;
// an organization both see is shown once, under the account added first.
TEST(Accounts, SharedIdsStayApartAndASharedOrganizationIsShownOnce) {
    AppState state(ForgeAccount::at("u"), std::string("t1"));
    state.add_account(*state.next_account("t2"), "t2");
    state.update_prefs([](AppPreferences& p) {
        // Both helpers take the record by value and return the changed copy, so each list entry
        // can be built in place.
        auto in = [](models::Server s, const char* org, const char* account) {
            s.organization_slug = org;
            s.organization_name = org;
            s.account = account;
            return s;
        };
        auto at = [](models::Site s, const char* org, const char* account) {
            s.organization_slug = org;
            s.account = account;
            return s;
        };
        p.cached_servers = {in(server(1, "acme-web"), "acme", "a1"),
                            in(server(1, "client-web"), "client", "a2"),
                            in(server(1, "acme-web"), "acme", "a2")};
        p.cached_sites = {at(site(11, 1, "acme.test"), "acme", "a1"),
                          at(site(11, 1, "client.test"), "client", "a2"),
                          at(site(11, 1, "acme.test"), "acme", "a2")};
        // Site id 11 is chosen in both accounts. For "a1" it means acme.test; for "a2" it matches
        // client.test and a second copy of acme.test, which is dropped because "a1" already shows
        // that organization's site.
        p.accounts[0].selected_site_ids = {11};
        p.accounts[1].selected_site_ids = {11};
    });
    auto [servers, sites] = state.visible_sites();
    // Three cached servers share id 1, but only the two under "acme" are the same server. The copy
    // under "a1" wins and "client-web" stays, so id and organization together decide what counts
    // as a repeat.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].account, "a1");
    EXPECT_EQ(servers[1].name, "client-web");
    ASSERT_EQ(sites.size(), 2u);
    EXPECT_EQ(sites[0].account, "a1");
    EXPECT_EQ(sites[1].name, "client.test");

    // Clearing the second account's selection leaves the first account's site shown.
    state.update_prefs([](AppPreferences& p) { p.accounts[1].selected_site_ids.clear(); });
    EXPECT_EQ(names_of(state.visible_sites().second), std::vector<std::string>{"acme.test"});
}

TEST(PrefsWithoutStore, SaveAndLoadAreSilentNoOps) {
    test::FakeAppOptions options;
    // With this option off the app has no store to open, and saving and loading must cope with
    // that.
    options.stores_open = false;
    test::FakeApp app(options);
    app.state().update_prefs([](AppPreferences& p) { p.select_all = true; });
    save_prefs(app, app.state());
    load_stored_prefs(app, app.state());
    // Loading must not reset the state to defaults when there is no store, so the change made
    // above is still there.
    EXPECT_TRUE(app.state().get_prefs().select_all);
    app.stores().flush_all();
    // Even the directory must be absent after the flush, which shows that nothing was queued for
    // writing.
    EXPECT_FALSE(fs::exists(app.data_dir() / "com.quaylight.app"));
}

}  // namespace
}  // namespace quaylight
