/*
 * Checks the tray from the cached lists to what a click does. Table tests call build_menu,
 * parse_deploy_id and tray_look directly with plain values. The fixtures run setup_tray on a fake
 * app, pass ids to its choose and read back the windows, events, dialogs and pending deploy
 * request it recorded. State is filled before setup_tray, which builds the first menu from it;
 * later changes are picked up by rebuild_tray_menu. The last tests let scripted deployments drive
 * the marks and looks, so they wait, with time limits, for work on other threads.
 */
#include "tray.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <limits>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "commands/deploy_poll.hpp"
#include "config.hpp"
#include "fake_app.hpp"

namespace quaylight {
namespace {

using menu::Entry;
using menu::Item;
using menu::Menu;
using menu::Separator;
using menu::Submenu;
using models::Server;
using models::Site;

// Lets a fixture change single options inside a member initializer, where no statements could run:
// the callback edits a default value, which is then returned.
test::FakeAppOptions options(const std::function<void(test::FakeAppOptions&)>& set) {
    test::FakeAppOptions result;
    set(result);
    return result;
}

Server server(std::uint64_t id, std::string name) {
    return Server{id, std::move(name), std::nullopt, true};
}
Server org_server(std::uint64_t id, std::string name, std::string slug, std::string org_name) {
    return Server{id, std::move(name), std::nullopt, true, std::move(slug), std::move(org_name)};
}
// The site's own id comes first here, but the server's comes first in a menu id: site(11, 1, ...)
// is the entry deploy:1:11.
Site site(std::uint64_t id, std::uint64_t server_id, std::string name) {
    return Site{id, server_id, std::move(name), std::nullopt, std::nullopt, std::nullopt};
}

// The whole menu as the user sees it, around the one entry that depends on the state.
Menu expected_menu(Entry section) {
    // The texts are literals, the version among them, so a change to the fixed part of the menu
    // must be repeated here. All BuildMenu cases compare against this one layout.
    return Menu{{Item{"header", "Quaylight", false}, std::move(section), Separator{},
                 Item{"open-deploy-log", "Open Deploy Log...", true},
                 Item{"open-settings", "Settings...", true},
                 Item{"check-updates", "Check for Updates...", true},
                 Submenu{"about",
                         "About Quaylight",
                         true,
                         {Item{"about-version", "Version 0.2.2", false},
                          Item{"about-company", "Tollmere Labs", false}, Separator{},
                          Item{"about-support", "Contact Support...", true}}},
                 Separator{}, Item{"quit", "Quit Quaylight", true}}};
}

struct MenuCase {
    std::string name;
    bool has_token;
    std::vector<Server> servers;
    std::vector<Site> sites;
    // Takes the second place in the menu, right below the header: either a disabled hint or the
    // servers submenu.
    Entry section;
};

class BuildMenu : public testing::TestWithParam<MenuCase> {};

TEST_P(BuildMenu, MatchesTheLayout) {
    const auto& c = GetParam();
    EXPECT_EQ(tray::build_menu(c.has_token, c.servers, c.sites), expected_menu(c.section));
}

// 18446744073709551615, the largest id. It would not survive a detour through a signed or
// floating-point number.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// The first missing thing decides the section: no token wins over cached lists, then no servers,
// then no visible sites. Visible sites whose servers are not in the list still count as visible,
// so they give an empty submenu and not the hint. Organization headers appear from two
// organizations on. The ids here name no organization even where the server has one, because these
// sites carry none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildMenu,
    testing::Values(
        MenuCase{
            "FirstStart", false, {}, {}, Item{"no-token", "Add API token in Settings...", false}},
        MenuCase{"NoTokenIgnoresCachedLists",
                 false,
                 {server(1, "alpha")},
                 {site(11, 1, "a.test")},
                 Item{"no-token", "Add API token in Settings...", false}},
        MenuCase{"TokenWithoutServersButWithSites",
                 true,
                 {},
                 {site(11, 1, "a.test")},
                 Item{"no-servers", "No servers found", false}},
        MenuCase{"NoSiteVisible",
                 true,
                 {server(1, "alpha")},
                 {},
                 Item{"no-sites", "No sites selected", false}},
        MenuCase{"OnlyServersWithVisibleSitesInCachedOrder",
                 true,
                 {server(7, "seven"), server(3, "three")},
                 {site(31, 3, "b.test"), site(30, 3, "a.test")},
                 Submenu{"servers",
                         "Servers",
                         true,
                         {Submenu{"server:3",
                                  "three",
                                  true,
                                  {Item{"deploy:3:31", "b.test", true},
                                   Item{"deploy:3:30", "a.test", true}}}}}},
        MenuCase{"ServersKeepListOrderAndSitesTheirOwn",
                 true,
                 {server(9, "zeta"), server(2, "alpha")},
                 {site(1, 2, "same"), site(5, 9, "x"), site(4, 2, "same")},
                 Submenu{"servers",
                         "Servers",
                         true,
                         {Submenu{"server:9", "zeta", true, {Item{"deploy:9:5", "x", true}}},
                          Submenu{"server:2",
                                  "alpha",
                                  true,
                                  {Item{"deploy:2:1", "same", true},
                                   Item{"deploy:2:4", "same", true}}}}}},
        MenuCase{"SitesOfMissingServersGiveEmptyServers",
                 true,
                 {server(1, "alpha")},
                 {site(11, 5, "orphan"), site(12, 6, "orphan too")},
                 Submenu{"servers", "Servers", true, {}}},
        MenuCase{"LargestIdsWrittenInFull",
                 true,
                 {server(u64_max, "big")},
                 {site(u64_max, u64_max, "_under_score & <b>")},
                 Submenu{"servers",
                         "Servers",
                         true,
                         {Submenu{"server:18446744073709551615",
                                  "big",
                                  true,
                                  {Item{"deploy:18446744073709551615:18446744073709551615",
                                        "_under_score & <b>", true}}}}}},
        MenuCase{"OneOrganizationLooksAsWithout",
                 true,
                 {org_server(2, "b", "acme", "Acme"), org_server(1, "a", "acme", "Acme")},
                 {site(11, 1, "a.test"), site(21, 2, "b.test")},
                 Submenu{"servers",
                         "Servers",
                         true,
                         {Submenu{"server:2", "b", true, {Item{"deploy:2:21", "b.test", true}}},
                          Submenu{"server:1", "a", true, {Item{"deploy:1:11", "a.test", true}}}}}},
        MenuCase{
            "SeveralOrganizationsHeadTheirServersInOrderOfFirstServer",
            true,
            {org_server(5, "e", "zeta", "Zeta Ltd"), org_server(1, "a", "acme", "Acme"),
             org_server(6, "f", "zeta", "Zeta Ltd"), org_server(7, "g", "quiet", "Quiet"),
             server(9, "legacy")},
            {site(11, 1, "a.test"), site(61, 6, "f.test"), site(51, 5, "e.test"),
             site(91, 9, "l.test")},
            Submenu{"servers",
                    "Servers",
                    true,
                    {Item{"org:zeta", "Zeta Ltd", false},
                     Submenu{"server:5", "e", true, {Item{"deploy:5:51", "e.test", true}}},
                     Submenu{"server:6", "f", true, {Item{"deploy:6:61", "f.test", true}}},
                     Item{"org:acme", "Acme", false},
                     Submenu{"server:1", "a", true, {Item{"deploy:1:11", "a.test", true}}},
                     // No header for an organization without visible sites; servers
                     // without organization come last.
                     Submenu{"server:9", "legacy", true, {Item{"deploy:9:91", "l.test", true}}}}}}),
    [](const auto& info) { return info.param.name; });

struct ParseCase {
    std::string id;
    // nullopt means the id is rejected as a whole; there is no partly read target.
    std::optional<tray::DeployTarget> expected;
};

class ParseDeployId : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseDeployId, ReadsTwoDecimalIdsAndAnOptionalOrganization) {
    EXPECT_EQ(tray::parse_deploy_id(GetParam().id), GetParam().expected) << GetParam().id;
}

// The form is deploy:server:site with up to two optional parts. Each id may have one leading plus
// and leading zeros, so +12 reads as 12 and 007 as 7. One more than the largest 64-bit value is
// rejected and does not wrap to 0. The third part may be empty only when a fourth follows:
// deploy:1:2::a2 is read, deploy:1:2: is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDeployId,
    testing::Values(ParseCase{"deploy:1:2", tray::DeployTarget{1ull, 2ull}},
                    ParseCase{"deploy:+12:34", tray::DeployTarget{12ull, 34ull}},
                    ParseCase{"deploy:0:007", tray::DeployTarget{0ull, 7ull}},
                    ParseCase{"deploy:18446744073709551615:18446744073709551615",
                              tray::DeployTarget{u64_max, u64_max}},
                    ParseCase{"deploy:18446744073709551616:1", std::nullopt},
                    ParseCase{"deploy:1", std::nullopt},
                    ParseCase{"deploy:1:2:acme", tray::DeployTarget{1, 2, "acme"}},
                    ParseCase{"deploy:1:2:", std::nullopt},
                    ParseCase{"deploy:1:2:a:b", tray::DeployTarget{1, 2, "a", "b"}},
                    ParseCase{"deploy:1:2::a2", tray::DeployTarget{1, 2, std::nullopt, "a2"}},
                    ParseCase{"deploy:1:2:acme:", std::nullopt},
                    ParseCase{"deploy:1:2:a:b:c", std::nullopt},
                    ParseCase{"deploy:1a:2", std::nullopt}, ParseCase{"deploy:a:2", std::nullopt},
                    ParseCase{"deploy::2", std::nullopt}, ParseCase{"deploy:1:", std::nullopt},
                    ParseCase{"deploy:+:2", std::nullopt}, ParseCase{"deploy:++1:2", std::nullopt},
                    ParseCase{"deploy:-1:2", std::nullopt}, ParseCase{"deploy: 1:2", std::nullopt},
                    ParseCase{"deploy:1:2 ", std::nullopt}, ParseCase{"server:1:2", std::nullopt}));

// Records, at the moment the shell is asked to create a window or emit an event, whether the
// request is already pending, so the order of the three steps can be checked.
class OrderingApp : public test::FakeApp {
  public:
    using FakeApp::FakeApp;
    // The step is noted before the base class acts, so it shows the state at the moment of the
    // request. The label is read before the spec is moved away.
    std::expected<void, std::string> create_window(WindowSpec window_spec) override {
        note("create:" + window_spec.label);
        return FakeApp::create_window(std::move(window_spec));
    }
    std::expected<void, std::string> show_window(std::string_view label) override {
        note("show:" + std::string(label));
        return FakeApp::show_window(label);
    }
    std::expected<void, std::string> emit(std::string_view event, nlohmann::json payload) override {
        note("emit:" + std::string(event));
        return FakeApp::emit(event, std::move(payload));
    }
    // Steps in call order, each with the state of the request, such as create:deploy-log
    // (pending).
    std::vector<std::string> steps;

  private:
    // Taking the request empties the slot, so it is put straight back. Otherwise looking at it
    // would change the result: later steps would read (none) and the test's own take would find
    // nothing.
    void note(std::string step) {
        auto pending = state().take_pending_deploy();
        if (pending) state().put_pending_deploy(*pending);
        steps.push_back(step + (pending ? " (pending)" : " (none)"));
    }
};

class MenuEvents : public testing::Test {
  protected:
    // No site is selected, so the menu offers no deploy entries. The tests can still choose deploy
    // ids, because choose hands the handler ids the menu does not show, and names are looked up in
    // the cached lists.
    void SetUp() override {
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {server(1, "alpha"), server(2, "beta")};
            prefs.cached_sites = {site(11, 1, "one.test"), site(21, 2, "two.test")};
        });
        // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without a
        // handler.
        ASSERT_TRUE(tray::setup_tray(app).has_value());
    }

    OrderingApp app{options([](auto& o) { o.token = "secret"; })};
};

// The request must be stored before the window is created, and still be there when the event goes
// out. Both steps therefore have to read (pending).
TEST_F(MenuEvents, DeployChoiceStoresOpensThenEmits) {
    app.choose("deploy:1:11");
    const auto request = models::make_deploy_request(1, "alpha", 11, "one.test");
    EXPECT_EQ(app.steps, (std::vector<std::string>{"create:deploy-log (pending)",
                                                   "emit:deploy-request (pending)"}));
    ASSERT_EQ(app.events().size(), 1u);
    EXPECT_EQ(app.events()[0].first, "deploy-request");
    EXPECT_EQ(app.events()[0].second, request);
    // The JSON object sorts its keys, so the text is stable. Comparing it pins the key names and
    // shows that ids are written as numbers, which comparing with make_deploy_request alone would
    // not.
    EXPECT_EQ(app.events()[0].second.dump(),
              R"({"serverId":1,"serverName":"alpha","siteId":11,"siteName":"one.test"})");
    // Emitting the event does not use up the request; the first take does, and the second finds
    // nothing.
    EXPECT_EQ(app.state().take_pending_deploy(), request);
    EXPECT_EQ(app.state().take_pending_deploy(), std::nullopt);
}

// Server 5 and site 34 are not cached, so their numbers serve as names, with the plus sign already
// gone. Site 11 belongs to server 1, yet deploy:2:11 pairs it with beta: each name is looked up by
// its own id.
TEST_F(MenuEvents, UnknownIdsGiveDecimalNamesAndSiteServerIsNotCompared) {
    app.choose("deploy:+5:34");
    app.choose("deploy:2:11");
    const auto events = app.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].second, models::make_deploy_request(5, "5", 34, "34"));
    EXPECT_EQ(events[1].second, models::make_deploy_request(2, "beta", 11, "one.test"));
}

// There is one slot for a pending request, so only the newer one is left, although both choices
// emitted an event. The window from the first choice is shown and then focused, not created again.
TEST_F(MenuEvents, SecondChoiceReplacesPendingAndShowsTheOpenWindow) {
    app.choose("deploy:1:11");
    app.choose("deploy:2:21");
    EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"create:deploy-log", "show:deploy-log",
                                                            "focus:deploy-log"}));
    EXPECT_EQ(app.events().size(), 2u);
    EXPECT_EQ(app.state().take_pending_deploy(),
              models::make_deploy_request(2, "beta", 21, "two.test"));
}

TEST_F(MenuEvents, WindowsAreCreatedWithTheirSizesTitlesAndPages) {
    app.choose("open-settings");
    app.choose("open-deploy-log");
    const auto created = app.created_windows();
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].label, "settings");
    EXPECT_EQ(created[0].title, "Settings");
    EXPECT_EQ(created[0].url, "index.html?view=settings");
    EXPECT_EQ(created[0].width, 520);
    EXPECT_EQ(created[0].height, 600);
    EXPECT_TRUE(created[0].resizable);
    EXPECT_EQ(created[1].label, "deploy-log");
    EXPECT_EQ(created[1].title, "Deploy Log");
    EXPECT_EQ(created[1].url, "index.html?view=deploy-log");
    EXPECT_EQ(created[1].width, 600);
    EXPECT_EQ(created[1].height, 560);
    EXPECT_TRUE(created[1].resizable);
    // Opening the log without choosing a site sends no deploy request.
    EXPECT_TRUE(app.events().empty());
}

// The label decides whether a window is open. The second choice shows and focuses the existing
// one; after closing, the same choice creates it anew.
TEST_F(MenuEvents, ExistingWindowIsShownAndFocusedClosedOneRecreated) {
    app.choose("open-settings");
    app.choose("open-settings");
    app.close_window("settings");
    app.choose("open-settings");
    EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"create:settings", "show:settings",
                                                            "focus:settings", "create:settings"}));
}

TEST_F(MenuEvents, QuitExitsWithZero) {
    app.choose("quit");
    EXPECT_EQ(app.exit_codes(), std::vector<int>{0});
}

TEST_F(MenuEvents, SupportOpensTheMailAddress) {
    app.choose("about-support");
    EXPECT_EQ(app.opened_urls(),
              std::vector<std::string>{"mailto:" + std::string(config::support_email)});
    // The check above uses the same constant on both sides and would pass with an empty address,
    // so this one looks for the @ separately.
    EXPECT_TRUE(std::string(config::support_email).find('@') != std::string::npos);
}

// Ids must match in full and in case, so Quit and open-settings with a trailing space do nothing.
// deploy:1:11:2 is well formed, with 2 as its organization, but no cached server has that
// organization. Unlike an unknown id without an organization, it does not fall back to numbers as
// names.
TEST_F(MenuEvents, InertIdsDoNothing) {
    for (const char* id : {"header",         "no-token",
                           "no-servers",     "no-sites",
                           "about-version",  "about-company",
                           "servers",        "server:1",
                           "org:acme",       "about",
                           "Quit",           "QUIT",
                           "open-settings ", "",
                           "deploy:",        "deploy:1",
                           "deploy:1:11:2",  "deploy:x:11",
                           "deploy:1:11x",   "Deploy:1:11"}) {
        app.choose(id);
    }
    EXPECT_TRUE(app.window_calls().empty());
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(app.exit_codes().empty());
    EXPECT_TRUE(app.opened_urls().empty());
    // A request left in the slot would show in none of the lists above, so it is checked too.
    EXPECT_EQ(app.state().take_pending_deploy(), std::nullopt);
}

TEST_F(MenuEvents, UpdateCheckRunsOnAWorkerAndTheHandlerReturnsAtOnce) {
    // Holds the check inside the factory until choose has returned, which proves that the handler
    // does not wait for it.
    std::latch release(1);
    std::thread::id checker;
    app.updater_factory = [&]() -> std::expected<std::shared_ptr<updater::Updater>, std::string> {
        checker = std::this_thread::get_id();
        release.wait();
        // A failure ends the check early with a dialog, which gives the test something to wait
        // for.
        return std::unexpected(std::string("settings missing"));
    };
    app.choose("check-updates");  // would never return if the check ran here
    release.count_down();
    // The dialog comes after the factory has failed, so by then checker is written and the worker
    // no longer uses the locals captured by reference.
    ASSERT_TRUE(app.wait_for_dialogs(1, std::chrono::seconds(10)));
    EXPECT_NE(checker, std::this_thread::get_id());
    EXPECT_EQ(app.dialogs()[0].first, "Update Error");
}

// setup_tray attaches the handler once and a rebuild only replaces the menu. The last choice, an
// entry of the second menu, must still reach that handler.
TEST(SetupTray, BuildsTheMenuFromStateAndHandlerSurvivesRebuilds) {
    test::FakeApp app(options([](auto& o) { o.token = "t"; }));
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.select_all = true;
        prefs.cached_servers = {server(1, "alpha")};
        prefs.cached_sites = {site(11, 1, "one.test"), site(12, 1, "two.test")};
    });
    ASSERT_TRUE(tray::setup_tray(app).has_value());
    ASSERT_EQ(app.menus().size(), 1u);
    EXPECT_EQ(app.menus()[0], tray::build_menu(true, {server(1, "alpha")},
                                               {site(11, 1, "one.test"), site(12, 1, "two.test")}));

    // With select_all off, the account's own selection decides: only site 12 is left of 11 and 12.
    // at(0) relies on the account being there already.
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.select_all = false;
        prefs.accounts.at(0).selected_site_ids = {12};
    });
    ASSERT_TRUE(tray::rebuild_tray_menu(app).has_value());
    ASSERT_EQ(app.menus().size(), 2u);
    EXPECT_EQ(app.menus()[1],
              tray::build_menu(true, {server(1, "alpha")}, {site(12, 1, "two.test")}));

    app.choose("deploy:1:12");
    EXPECT_EQ(app.state().take_pending_deploy(),
              models::make_deploy_request(1, "alpha", 12, "two.test"));
}

// A rebuild that read the state first but reaches the shell last (a worker that was slow) must
// not replace the menu of a rebuild that read newer state.
TEST(RebuildOrder, AMenuFromOlderStateNeverReplacesANewerOne) {
    test::FakeApp app(options([](auto& o) { o.token = "t"; }));
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {server(1, "alpha")};
        prefs.cached_sites = {site(11, 1, "one.test")};
    });
    // first_built tells the main thread that the worker has built its menu from the old state;
    // second_applied keeps the worker from delivering it until the newer menu is in place.
    std::latch first_built(1), second_applied(1);
    std::atomic<int> calls = 0;
    // Both threads run this hook, hence the atomic counter. Only the first call, the worker's,
    // waits; the main thread's call gets 1 and passes. A rebuild must not hold a lock here that
    // another rebuild needs, or both threads would wait forever.
    app.before_set_menu = [&](const Menu&) {
        if (calls++ == 0) {
            first_built.count_down();
            second_applied.wait();
        }
    };
    std::thread worker([&] { (void)tray::rebuild_tray_menu(app); });  // sees "No sites selected"
    // Without this wait the worker might read the state after the change below, and there would be
    // no older menu to hold back.
    first_built.wait();
    app.state().update_prefs([](AppPreferences& prefs) { prefs.select_all = true; });
    ASSERT_TRUE(tray::rebuild_tray_menu(app).has_value());
    second_applied.count_down();
    worker.join();

    // One menu and not two: the worker's late menu was dropped, not applied and then corrected.
    ASSERT_EQ(app.menus().size(), 1u);
    EXPECT_EQ(app.menus()[0],
              tray::build_menu(true, {server(1, "alpha")}, {site(11, 1, "one.test")}));
    // Later rebuilds still apply.
    app.state().update_prefs([](AppPreferences& prefs) { prefs.select_all = false; });
    // Dropping an outdated menu must not block the next rebuild, even though this one shows the
    // same state the dropped one did.
    ASSERT_TRUE(tray::rebuild_tray_menu(app).has_value());
    ASSERT_EQ(app.menus().size(), 2u);
    EXPECT_EQ(app.menus()[1], tray::build_menu(true, {server(1, "alpha")}, {}));
}

// Having no tray icon is not an error: setup and rebuild succeed without setting a menu. Choosing
// quit then has no effect, which shows that no handler was attached.
TEST(SetupTray, WithoutIconSucceedsAndRegistersNothing) {
    test::FakeApp app(options([](auto& o) { o.has_tray = false; }));
    EXPECT_TRUE(tray::setup_tray(app).has_value());
    EXPECT_TRUE(tray::rebuild_tray_menu(app).has_value());
    app.choose("quit");
    EXPECT_TRUE(app.menus().empty());
    EXPECT_TRUE(app.exit_codes().empty());
}

// The handler is attached only once the menu has been set, so after a refused menu quit does not
// exit. The caller gets the shell's own text with nothing added.
TEST(SetupTray, ShellFailureIsReturnedUnchangedAndNoHandlerAttached) {
    test::FakeApp app(options([](auto& o) { o.fail_set_menu = "menu refused"; }));
    auto result = tray::setup_tray(app);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "menu refused");
    app.choose("quit");
    EXPECT_TRUE(app.exit_codes().empty());
}

// ---- deployments on the tray ----

// The entries of the "servers" submenu's server submenus, as (id, label, mark).
std::vector<std::tuple<std::string, std::string, menu::Mark>> site_entries(const Menu& menu) {
    std::vector<std::tuple<std::string, std::string, menu::Mark>> out;
    for (const auto& entry : menu.entries) {
        const auto* section = std::get_if<Submenu>(&entry);
        if (!section || section->id != "servers") continue;
        for (const auto& server_entry : section->entries) {
            const auto* server_menu = std::get_if<Submenu>(&server_entry);
            // Organization headers are plain items beside the server submenus and have no sites
            // below them.
            if (!server_menu) continue;
            for (const auto& item : server_menu->entries) {
                // std::get throws if a server submenu ever holds anything but items, so a changed
                // layout fails the test and is not skipped.
                const auto& site_item = std::get<Item>(item);
                out.emplace_back(site_item.id, site_item.label, site_item.mark);
            }
        }
    }
    return out;
}

TEST(TrayMarks, EachSiteEntryShowsItsOwnStateAndKeepsItsLabel) {
    // Server 1 exists in two organizations; the activity names which one.
    const std::vector<Server> servers = {org_server(1, "web", "acme", "Acme"),
                                         org_server(1, "web", "zeta", "Zeta")};
    // Site 11 on server 1 appears twice and differs only by organization. The mark must go to
    // acme's entry alone, so a match on the two numbers would not be enough.
    std::vector<Site> sites = {site(11, 1, "shop.test"), site(12, 1, "blog.test"),
                               site(11, 1, "shop.test")};
    sites[0].organization_slug = "acme";
    sites[1].organization_slug = "acme";
    sites[2].organization_slug = "zeta";
    const std::vector<follow::SiteActivity> activity = {
        {{"acme", 1, 11}, true, true},   // runs while an earlier failure waits: runs
        {{"acme", 1, 12}, false, true},  // failed
        {{"zeta", 1, 99}, true, false},  // a site the menu does not show
    };
    using enum menu::Mark;
    // These ids end in the organization, since the sites name one. The activity for site 99 adds
    // no entry and marks none.
    EXPECT_EQ(site_entries(tray::build_menu(true, servers, sites, activity)),
              (std::vector<std::tuple<std::string, std::string, menu::Mark>>{
                  {"deploy:1:11:acme", "shop.test", Deploying},
                  {"deploy:1:12:acme", "blog.test", Failed},
                  {"deploy:1:11:zeta", "shop.test", None}}));
    // Without activity nothing is marked, and the menu is the one built without it.
    for (const auto& [id, label, mark] : site_entries(tray::build_menu(true, servers, sites)))
        EXPECT_EQ(mark, None) << id;
}

struct LookCase {
    std::string name;
    std::vector<follow::SiteActivity> activity;
    // Holds, in this order, whether something runs, whether something failed, and the text.
    menu::TrayLook look;
};

// GoogleTest finds this overload by the argument's type and uses it to print the case. Without it
// a failure would show the struct's raw bytes.
void PrintTo(const LookCase& c, std::ostream* os) {
    *os << c.name;
}

class TrayLooks : public testing::TestWithParam<LookCase> {};

TEST_P(TrayLooks, NameWhatRunsAndWhatFailed) {
    // Used only to turn site ids into names; a site that is not among them is called by its
    // number, as in site 77.
    const std::vector<Site> sites = {site(11, 1, "shop.example.com"), site(12, 1, "blog.test"),
                                     site(13, 1, "docs.test"), site(14, 1, "api.test")};
    EXPECT_EQ(tray::tray_look(GetParam().activity, sites), GetParam().look);
}

// The flags are deploying and then failed, and the key is organization, server and site, so the
// site's id comes last.
follow::SiteActivity running(std::uint64_t site_id) {
    return {{std::nullopt, 1, site_id}, true, false};
}
follow::SiteActivity failed(std::uint64_t site_id) {
    return {{std::nullopt, 1, site_id}, false, true};
}

// At most two sites are named and the rest counted: four running give two names and 4 - 2 = 2
// more. Failures come before running deployments, and the word after the semicolon is then lower
// case. One failure takes the singular Deployment, two the plural.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayLooks,
    testing::Values(
        LookCase{"idle", {}, {false, false, "Quaylight"}},
        LookCase{"one_runs", {running(11)}, {true, false, "Deploying shop.example.com"}},
        LookCase{"two_run",
                 {running(11), running(12)},
                 {true, false, "Deploying shop.example.com and blog.test"}},
        LookCase{"four_run",
                 {running(11), running(12), running(13), running(14)},
                 {true, false, "Deploying shop.example.com, blog.test and 2 more"}},
        LookCase{"one_failed", {failed(12)}, {false, true, "Deployment of blog.test failed"}},
        LookCase{"two_failed",
                 {failed(12), failed(13)},
                 {false, true, "Deployments of blog.test and docs.test failed"}},
        LookCase{"failed_and_running",
                 {running(11), failed(12)},
                 {true, true, "Deployment of blog.test failed; deploying shop.example.com"}},
        LookCase{"unknown_site", {running(77)}, {true, false, "Deploying site 77"}}),
    [](const auto& info) { return info.param.name; });

// Mock mode: the scripted deployments drive the looks and the marks.
class MockTray : public testing::Test {
  protected:
    // The lists come from the mock itself, so the ids the tests deploy have entries and names.
    // select_all makes all of them visible.
    void SetUp() override {
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.select_all = true;
            prefs.cached_servers = MockState::servers();
            prefs.cached_sites = MockState::sites();
        });
        ASSERT_TRUE(tray::setup_tray(app).has_value());
    }
    // Deploys as the Deploy Log's button does: the monitor follows the mock's script.
    void deploy(std::uint64_t server, std::uint64_t site) {
        // The reply may come on another thread. Waiting for it keeps this local promise alive
        // until the callback has used it, and it means that the deployment has started, not that
        // it has ended.
        std::promise<commands::Reply> reply;
        commands::dispatch(app, "deploy_start", {{"serverId", server}, {"siteId", site}},
                           [&reply](commands::Reply r) { reply.set_value(std::move(r)); });
        ASSERT_TRUE(reply.get_future().get().ok);
    }
    // Waits until the monitors follow nothing that runs.
    void wait_for_end() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < limit) {
            const auto activity = app.monitors().activity();
            // A failure not yet seen stays in the list with deploying off, so the end is not the
            // same as an empty list.
            if (std::ranges::none_of(activity, [](const auto& a) { return a.deploying; })) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Not fatal: the test goes on, and its own checks then show what state was reached.
        ADD_FAILURE() << "the deployment never ended";
    }
    // Takes the last menu and not a fixed position, because the monitors' changes also rebuild the
    // menu and the number of menus varies.
    Menu menu_now() {
        EXPECT_TRUE(tray::rebuild_tray_menu(app).has_value());
        return app.menus().back();
    }
    // nullopt means that the menu has no such entry, which Mark::None, an entry without a mark,
    // would hide.
    std::optional<menu::Mark> mark_of(const Menu& menu, const std::string& id) {
        for (const auto& [entry_id, label, mark] : site_entries(menu)) {
            if (entry_id == id) return mark;
        }
        return std::nullopt;
    }

    // Steps of a few milliseconds let a whole script run quickly. The shown and other intervals
    // are equal, so the pace does not depend on whether the log is open.
    test::FakeApp app{options([](auto& o) {
        o.mock = true;
        o.token = "t";
        o.mock_delay = std::chrono::milliseconds(5);
        o.monitor.tick = std::chrono::milliseconds(5);
        o.monitor.timing.first_ask = std::chrono::milliseconds(5);
        o.monitor.timing.shown_interval = std::chrono::milliseconds(10);
        o.monitor.timing.other_interval = std::chrono::milliseconds(10);
    })};
};

TEST_F(MockTray, ARunningScriptShowsDeployingAndItsEntryOpensTheLog) {
    EXPECT_EQ(menu_now().look, (menu::TrayLook{false, false, "Quaylight"}));
    deploy(101, 1001);
    const auto menu = menu_now();
    EXPECT_EQ(menu.look, (menu::TrayLook{true, false, "Deploying api.example.com"}));
    EXPECT_EQ(mark_of(menu, "deploy:101:1001"), menu::Mark::Deploying);
    EXPECT_EQ(mark_of(menu, "deploy:101:1002"), menu::Mark::None);

    app.choose("deploy:101:1001");
    auto request = models::make_deploy_request(101, "Production US", 1001, "api.example.com");
    // For a site that is being deployed, the entry asks to follow that deployment. The key is
    // absent from an ordinary request, which is why the next choice is checked with contains.
    request["follow"] = true;
    EXPECT_EQ(app.state().take_pending_deploy(), request);
    // Another site still asks to confirm.
    app.choose("deploy:101:1002");
    EXPECT_FALSE(app.state().take_pending_deploy()->contains("follow"));

    wait_for_end();
    // A deployment that succeeds leaves nothing to attend to, so the look is idle without the log
    // being opened again.
    EXPECT_EQ(menu_now().look, (menu::TrayLook{false, false, "Quaylight"}));
}

// The mock's script for site 2001 ends in failure. The failure stays on the tray after the end and
// goes only when its entry is chosen, which asks to follow and not to deploy.
TEST_F(MockTray, AFailureAsksForAttentionUntilItsLogIsOpenedFromTheMenu) {
    deploy(202, 2001);
    wait_for_end();
    auto menu = menu_now();
    EXPECT_EQ(menu.look, (menu::TrayLook{false, true, "Deployment of staging.example.com failed"}));
    EXPECT_EQ(mark_of(menu, "deploy:202:2001"), menu::Mark::Failed);

    // Counted before the choice, so that the wait below accepts only a menu set after it. Calling
    // menu_now there would rebuild the menu itself and hide a missing update.
    const auto rebuilt = app.menus().size();
    app.choose("deploy:202:2001");
    // value returns false when the key is missing, so an ordinary request fails this check without
    // throwing. Taking it also empties the slot for the last choice.
    EXPECT_EQ(app.state().take_pending_deploy()->value("follow", false), true);
    // Opening the log cleared it and brought the tray up to date by itself (the monitors'
    // change rebuilds the menu on the runtime).
    const menu::TrayLook idle{false, false, "Quaylight"};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A new menu alone is not enough, as a rebuild could still show the failure; the look has to
    // be idle as well.
    while ((app.menus().size() <= rebuilt || app.menus().back().look != idle) &&
           std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(app.menus().size(), rebuilt);
    EXPECT_EQ(app.menus().back().look, idle);
    EXPECT_EQ(mark_of(app.menus().back(), "deploy:202:2001"), menu::Mark::None);
    // Now the entry asks to deploy again.
    app.choose("deploy:202:2001");
    EXPECT_FALSE(app.state().take_pending_deploy()->contains("follow"));
}

TEST_F(MockTray, AFailureSeenInTheActiveDeployLogOrThroughItsNotificationIsNotKept) {
    // The Deploy Log is in front when the script ends: the notice is not shown, and the
    // failure counts as seen.
    app.set_active_window("deploy-log");
    deploy(202, 2001);
    // Ended as failed, and nothing waits to be seen any more: the notice not shown counted.
    const follow::SiteKey site{std::nullopt, 202, 2001, "a1"};
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The outer optional is empty while there is no answer, and the inner value may hold an error,
    // so both are tested before the status is read. Both halves are needed: an empty activity does
    // not tell how the script ended, and the status does not tell whether the failure counts as
    // seen.
    auto seen_in_front = [&] {
        auto answer = app.monitors().answer(site, std::string("t"));
        return answer && answer->has_value() && (*answer)->status == models::DeployStatus::Failed &&
               app.monitors().activity().empty();
    };
    while (!seen_in_front() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Asked once more because the loop also ends when time runs out.
    EXPECT_TRUE(seen_in_front());
    EXPECT_TRUE(app.notifications().empty());
    EXPECT_EQ(menu_now().look.failed, false);

    // In the background it is told, and stays until the notice is clicked.
    app.set_active_window(std::nullopt);
    deploy(202, 2001);
    ASSERT_TRUE(app.wait_for_notifications(1, std::chrono::seconds(20)));
    ASSERT_EQ(app.notifications().size(), 1u);
    EXPECT_EQ(menu_now().look.failed, true);
    // Clicking the notice does what choosing the failed entry does: it clears the failure and
    // stores a request to follow.
    app.notifications()[0].on_click();
    EXPECT_EQ(menu_now().look.failed, false);
    EXPECT_EQ(app.state().take_pending_deploy()->value("follow", false), true);
}

}  // namespace
}  // namespace quaylight
