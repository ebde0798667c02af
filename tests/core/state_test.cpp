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

constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();

models::Server server(std::uint64_t id, std::string name = "srv") {
    return models::Server{id, std::move(name), "10.0.0.1", true};
}

models::Site site(std::uint64_t id, std::uint64_t server_id = 1, std::string name = "site") {
    return models::Site{id, server_id, std::move(name), std::nullopt, "acme/app", "main"};
}

std::vector<std::uint64_t> ids_of(const std::vector<models::Site>& sites) {
    std::vector<std::uint64_t> ids;
    for (const auto& s : sites) ids.push_back(s.id);
    return ids;
}

std::vector<std::string> names_of(const std::vector<models::Site>& sites) {
    std::vector<std::string> names;
    for (const auto& s : sites) names.push_back(s.name);
    return names;
}

AppPreferences sample_prefs() {
    AppPreferences p;
    p.select_all = false;
    p.selected_site_ids = {7, 3};
    p.cached_servers = {server(1, "alpha"), models::Server{2, "beta", std::nullopt, false}};
    p.cached_sites = {site(3, 1, "a.test"), site(7, 2, "b.test")};
    return p;
}

// ---- JSON form ----

TEST(PreferencesJson, HasTheFiveKeysSortedWithRecordsInTheirJsonForm) {
    const std::string expected = R"({
  "cachedServers": [
    {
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
    p.selected_site_ids = {max_id, 0};
    p.cached_servers = {models::Server{2, "beta", std::nullopt, false}};
    p.cached_sites = {site(7, 2, "b.test")};
    EXPECT_EQ(to_json(p).dump(2), expected);
}

TEST(PreferencesJson, DefaultsAreEmptyListsAndFalse) {
    EXPECT_EQ(
        to_json(AppPreferences{}).dump(),
        R"({"cachedServers":[],"cachedSites":[],"selectAll":false,"selectedSiteIds":[],"watch_deployments":false})");
}

TEST(PreferencesJson, RoundTripsThroughTheFileText) {
    for (const bool watch : {false, true}) {
        auto p = sample_prefs();
        p.watch_deployments = watch;
        auto decoded = preferences_from_json(nlohmann::json::parse(to_json(p).dump(2)));
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, p);
    }
}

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

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class PreferencesDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PreferencesDecode, AcceptsOnlyCompleteWellTypedRecords) {
    const auto& c = GetParam();
    auto decoded = preferences_from_json(nlohmann::json::parse(c.text));
    EXPECT_EQ(decoded.has_value(), c.accepted) << c.text;
}

#define SERVER R"({"id": 1, "name": "alpha", "ip_address": null, "is_ready": true})"
#define SITE \
    R"({"id": 3, "server_id": 1, "name": "a.test", "deployment_status": null, "repository": null})"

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
    nlohmann::json value = {{"selectAll", false},
                            {"selectedSiteIds", {3, 7}},  // signed ints, not parsed text
                            {"cachedServers", nlohmann::json::array()},
                            {"cachedSites", nlohmann::json::array()}};
    ASSERT_TRUE(value["selectedSiteIds"][0].is_number_integer());
    auto decoded = preferences_from_json(value);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->selected_site_ids, (std::vector<std::uint64_t>{3, 7}));
    value["selectedSiteIds"] = {3, -7};
    EXPECT_FALSE(preferences_from_json(value).has_value());
}

// ---- visible_sites ----

struct VisibleCase {
    const char* name;
    bool select_all;
    std::vector<std::uint64_t> selected;
    std::vector<std::uint64_t> cached;  // site ids in stored order
    std::vector<std::uint64_t> expected;
};

void PrintTo(const VisibleCase& c, std::ostream* os) {
    *os << c.name;
}

class VisibleSites : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleSites, FollowsTheSelection) {
    const auto& c = GetParam();
    AppState state(ForgeAccount::at("u"), std::nullopt);
    std::vector<models::Site> cached;
    for (std::size_t i = 0; i < c.cached.size(); ++i)
        cached.push_back(site(c.cached[i], 1, "s" + std::to_string(i)));
    state.update_prefs([&](AppPreferences& p) {
        p.select_all = c.select_all;
        p.selected_site_ids = c.selected;
        p.cached_servers = {server(9, "z"), server(1, "a")};
        p.cached_sites = cached;
    });
    auto [servers, sites] = state.visible_sites();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].id, 9u) << "servers keep their stored order";
    EXPECT_EQ(servers[1].id, 1u);
    EXPECT_EQ(ids_of(sites), c.expected);
}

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
    AppState state(ForgeAccount::at("u"), std::nullopt);
    state.update_prefs([](AppPreferences& p) {
        p = sample_prefs();
        p.select_all = true;
        p.selected_site_ids = {7};
    });
    EXPECT_EQ(names_of(state.visible_sites().second),
              (std::vector<std::string>{"a.test", "b.test"}));
    state.update_prefs([](AppPreferences& p) { p.select_all = false; });
    EXPECT_EQ(names_of(state.visible_sites().second), (std::vector<std::string>{"b.test"}));
}

TEST(VisibleSitesSelection, RefreshingOneListLeavesTheOthersAlone) {
    AppState state(ForgeAccount::at("u"), std::nullopt);
    state.update_prefs([](AppPreferences& p) { p = sample_prefs(); });
    const std::vector<models::Server> fresh_servers = {server(42, "new")};
    state.update_prefs([&](AppPreferences& p) { p.cached_servers = fresh_servers; });
    auto p = state.get_prefs();
    EXPECT_EQ(p.cached_servers, fresh_servers);
    EXPECT_EQ(p.cached_sites, sample_prefs().cached_sites);
    EXPECT_EQ(p.selected_site_ids, sample_prefs().selected_site_ids);

    const std::vector<models::Site> fresh_sites = {site(99)};
    state.update_prefs([&](AppPreferences& q) { q.cached_sites = fresh_sites; });
    p = state.get_prefs();
    EXPECT_EQ(p.cached_servers, fresh_servers);
    EXPECT_EQ(p.cached_sites, fresh_sites);
    EXPECT_EQ(p.selected_site_ids, sample_prefs().selected_site_ids);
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
    EXPECT_TRUE(state.account().is_mock());
    EXPECT_EQ(state.account().base_url(), "u");
}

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

TEST(OrganizationOf, TheFirstCachedServerWithTheIdDecides) {
    AppState state(ForgeAccount::at("u"), std::nullopt);
    state.update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {models::Server{1, "old", std::nullopt, true},
                                models::Server{2, "b", std::nullopt, true, "acme", "Acme"},
                                models::Server{2, "dup", std::nullopt, true, "other", "Other"}};
    });
    EXPECT_EQ(state.organization_of(1), std::nullopt);
    EXPECT_EQ(state.organization_of(2), "acme");
    EXPECT_EQ(state.organization_of(3), std::nullopt);
}

TEST(AppStateThreads, ConcurrentUseOfTheThreeSlots) {
    AppState state(ForgeAccount::at("u"), std::nullopt);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                state.update_prefs([&](AppPreferences& p) {
                    p.cached_sites.push_back(site(static_cast<std::uint64_t>(t * 1000 + i)));
                    p.selected_site_ids.push_back(static_cast<std::uint64_t>(t * 1000 + i));
                });
                auto sites = state.visible_sites().second;
                EXPECT_GE(sites.size(), static_cast<std::size_t>(i + 1));
                state.set_token(std::to_string(i));
                (void)state.get_token();
                state.put_pending_deploy(nlohmann::json{{"i", i}});
                (void)state.take_pending_deploy();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    auto p = state.get_prefs();
    EXPECT_EQ(p.cached_sites.size(), 1200u);
    EXPECT_EQ(state.visible_sites().second.size(), 1200u);
}

// ---- saving and loading through the store ----

class PrefsPersistence : public ::testing::Test {
  protected:
    fs::path file() const { return app_.data_dir() / "com.quaylight.app" / "preferences.json"; }

    void write_file(const std::string& text) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::optional<std::string> read_file() const {
        std::ifstream in(file(), std::ios::binary);
        if (!in) return std::nullopt;
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The delayed write lands 100 ms after the change; wait for the expected text.
    bool wait_for_file(const std::string& expected) const {
        for (int i = 0; i < 300; ++i) {
            if (read_file() == expected) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    test::FakeApp app_;
};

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
    EXPECT_TRUE(wait_for_file(nlohmann::json{{"preferences", to_json(sample_prefs())}}.dump(2)))
        << read_file().value_or("(no file)");
}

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
    auto stored = nlohmann::json::parse(read_file().value_or("null"));
    EXPECT_EQ(stored["preferences"], to_json(AppPreferences{}));
    EXPECT_EQ(stored["other"], (nlohmann::json{{"kept", true}}));
}

TEST_F(PrefsPersistence, MalformedFileKeepsDefaultsAndIsReplacedAtFirstSave) {
    write_file("{\"preferences\": {\"selectAll\": tru");
    load_stored_prefs(app_, app_.state());
    EXPECT_EQ(app_.state().get_prefs(), AppPreferences{});
    save_prefs(app_, app_.state());
    EXPECT_TRUE(wait_for_file(nlohmann::json{{"preferences", to_json(AppPreferences{})}}.dump(2)));
}

TEST_F(PrefsPersistence, SaveStoresTheRecordAsItIsWhenSaveRuns) {
    app_.state().update_prefs([](AppPreferences& p) { p.select_all = true; });
    app_.state().update_prefs([](AppPreferences& p) { p.selected_site_ids = {1, 2}; });
    save_prefs(app_, app_.state());
    auto stored = app_.open_store("preferences.json")->get("preferences");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(preferences_from_json(*stored).value_or(AppPreferences{}), app_.state().get_prefs());
}

TEST_F(PrefsPersistence, RecordThatCannotBeWrittenIsNotStored) {
    save_prefs(app_, app_.state());
    app_.state().update_prefs(
        [](AppPreferences& p) { p.cached_servers = {server(1, "bad \xff name")}; });
    save_prefs(app_, app_.state());
    EXPECT_EQ(app_.open_store("preferences.json")->get("preferences"), to_json(AppPreferences{}));
    app_.stores().flush_all();
    const std::string expected = nlohmann::json{{"preferences", to_json(AppPreferences{})}}.dump(2);
    EXPECT_EQ(read_file(), expected);
}

TEST(PrefsWithoutStore, SaveAndLoadAreSilentNoOps) {
    test::FakeAppOptions options;
    options.stores_open = false;
    test::FakeApp app(options);
    app.state().update_prefs([](AppPreferences& p) { p.select_all = true; });
    save_prefs(app, app.state());
    load_stored_prefs(app, app.state());
    EXPECT_TRUE(app.state().get_prefs().select_all);
    app.stores().flush_all();
    EXPECT_FALSE(fs::exists(app.data_dir() / "com.quaylight.app"));
}

}  // namespace
}  // namespace quaylight
