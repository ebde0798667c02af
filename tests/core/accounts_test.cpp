// Several Forge accounts in one program, against a fake Forge where two logins see their own
// organizations: "acme" and "client" share the server id 1 and the site id 11, and both logins
// see "shared".
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server_forge.hpp"
#include "follow/monitor_set.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using menu::Item;
using menu::Submenu;
using nlohmann::json;

struct Reply {
    bool ok = false;
    json value;
    std::string error;
};

Reply call(AppHandle& app, std::string_view name, const json& args = json::object()) {
    std::promise<commands::Reply> answer;
    auto future = answer.get_future();
    commands::dispatch(app, name, args,
                       [&answer](commands::Reply reply) { answer.set_value(std::move(reply)); });
    if (future.wait_for(60s) != std::future_status::ready) return {false, {}, "no answer"};
    auto reply = future.get();
    return {reply.ok, reply.ok ? json::parse(reply.json) : json(), reply.error};
}

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

class TwoAccounts : public testing::Test {
  protected:
    TwoAccounts() {
        forge.token = "sees-everything-unused";
        forge.other_tokens = {{"ada-token", {"acme", "shared"}},
                              {"client-token", {"client", "shared"}}};
        forge.user_names = {{"ada-token", "Ada Lovelace"}};
        forge.organizations = {
            {"acme", "Acme", {{.id = 1, .name = "web", .sites = {{11, "shop.test"}}}}},
            {"client",
             "Client Co",
             {{.id = 1,
               .name = "client-web",
               .sites = {{11, "client.test"}, {12, "api.client.test"}}}}},
            {"shared",
             "Shared Ltd",
             {{.id = 7, .name = "shared-web", .sites = {{71, "shared.test"}}}}}};
        forge.walk = test::ForgeWalk{.stages = {{"deploying", 300ms}}, .end = "finished"};
    }

    test::FakeAppOptions options(std::string token) {
        test::FakeAppOptions made;
        made.api_url = forge.base_url();
        made.token = std::move(token);
        made.monitor.tick = 50ms;
        made.monitor.timing.shown_interval = 200ms;
        made.monitor.timing.other_interval = 200ms;
        return made;
    }

    // Adds the second login and refreshes both, as Settings does.
    void add_and_refresh(test::FakeApp& app, const std::string& second_token) {
        ASSERT_TRUE(tray::setup_tray(app).has_value());
        auto added = call(app, "add_account", {{"token", second_token}});
        ASSERT_TRUE(added.ok) << added.error;
        ASSERT_EQ(added.value["key"], "a2");
        for (const char* account : {"a1", "a2"}) {
            (void)call(app, "fetch_servers", {{"account", account}});
            (void)call(app, "fetch_sites", {{"account", account}});
        }
        ASSERT_TRUE(call(app, "set_select_all", {{"selectAll", true}}).ok);
    }

    // Every request to one organization's paths carried this bearer token.
    void expect_only(const std::string& organization, const std::string& token) {
        std::size_t seen = 0;
        for (const auto& request : forge.requests()) {
            if (!request.path.starts_with("/api/orgs/" + organization + "/")) continue;
            ++seen;
            EXPECT_EQ(request.header("Authorization"), "Bearer " + token) << request.path;
        }
        EXPECT_GT(seen, 0u) << organization;
    }

    test::FakeForge forge;
};

// The token already saved is refused by its account's name and nothing is written; a new one
// gets an item of its own, and each account is named by its first refresh: the user's name
// where the token may read it, else its organizations. The menu groups each account's
// organizations under "<organization> (<account>)", the organization both see once, under the
// first account.
TEST_F(TwoAccounts, AreNamedListedOnceAndGroupedByAccountInTheMenu) {
    test::FakeApp app(options("ada-token"));
    const int writes = app.secrets.writes;
    auto duplicate = call(app, "add_account", {{"token", "ada-token"}});
    EXPECT_EQ(duplicate.error, "This token is already saved as Account 1.");
    EXPECT_EQ(app.secrets.writes, writes);
    EXPECT_EQ(app.state().accounts().size(), 1u);

    add_and_refresh(app, "client-token");
    EXPECT_EQ(app.secrets.items.at("a2"), "client-token");
    EXPECT_EQ(app.secrets.stored, "ada-token") << "the first account keeps the original item";
    auto accounts = call(app, "get_accounts").value;
    EXPECT_EQ(accounts["store"], "keyring");
    ASSERT_EQ(accounts["accounts"].size(), 2u);
    EXPECT_EQ(accounts["accounts"][0]["name"], "Ada Lovelace");
    EXPECT_EQ(accounts["accounts"][1]["name"], "Client Co, Shared Ltd");
    EXPECT_EQ(accounts["accounts"][1]["organizations"], json({"Client Co", "Shared Ltd"}));

    const auto menus = app.menus();
    const auto servers = std::get<Submenu>(menus.back().entries[1]);
    const std::vector<menu::Entry> expected = {
        Item{"org:acme:a1", "Acme (Ada Lovelace)", false},
        Submenu{"server:1:acme:a1", "web", true, {Item{"deploy:1:11:acme:a1", "shop.test", true}}},
        Item{"org:shared:a1", "Shared Ltd (Ada Lovelace)", false},
        Submenu{"server:7:shared:a1",
                "shared-web",
                true,
                {Item{"deploy:7:71:shared:a1", "shared.test", true}}},
        Item{"org:client:a2", "Client Co (Client Co, Shared Ltd)", false},
        Submenu{"server:1:client:a2",
                "client-web",
                true,
                {Item{"deploy:1:11:client:a2", "client.test", true},
                 Item{"deploy:1:12:client:a2", "api.client.test", true}}}};
    EXPECT_EQ(servers.entries, expected) << [&] {
        std::string ids;
        for (const auto& entry : servers.entries) {
            if (const auto* item = std::get_if<Item>(&entry)) ids += item->id + " ";
            if (const auto* sub = std::get_if<Submenu>(&entry)) {
                ids += sub->id + "[";
                for (const auto& inner : sub->entries) ids += std::get<Item>(inner).id + " ";
                ids += "] ";
            }
        }
        return ids;
    }();
}

// Equal server and site ids in two accounts: the menu's choice and each deploy go to their own
// account's organization with its token, and each end is told once, naming the account.
TEST_F(TwoAccounts, EachDeployGoesToItsAccountWithItsToken) {
    test::FakeApp app(options("ada-token"));
    add_and_refresh(app, "client-token");

    app.choose("deploy:1:11:client:a2");
    auto request = app.state().take_pending_deploy();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ((*request)["account"], "a2");
    EXPECT_EQ((*request)["organization"], "client");
    EXPECT_EQ((*request)["serverName"], "client-web");

    const json client_site = {{"serverId", 1}, {"siteId", 11}, {"account", "a2"}};
    const json ada_site = {{"serverId", 1}, {"siteId", 11}, {"account", "a1"}};
    ASSERT_TRUE(call(app, "deploy_start", client_site).ok);
    ASSERT_TRUE(call(app, "deploy_start", ada_site).ok);
    ASSERT_TRUE(app.wait_for_notifications(2, 30s));
    std::this_thread::sleep_for(300ms);
    std::multiset<std::string> told;
    for (const auto& notice : app.notifications()) told.insert(notice.title + " / " + notice.body);
    EXPECT_EQ(told, (std::multiset<std::string>{
                        "Deployed client.test / client-web \u00b7 Client Co, Shared Ltd",
                        "Deployed shop.test / web \u00b7 Ada Lovelace"}));
    expect_only("client", "client-token");
    expect_only("acme", "ada-token");
    // Each poll answers from its own account's deployment.
    EXPECT_EQ(call(app, "deploy_poll", client_site).value["status"], "finished");
    EXPECT_EQ(call(app, "deploy_poll", ada_site).value["status"], "finished");
}

// A token Forge refuses leaves one disabled line in place of its account's servers; the other
// account's servers stay and still deploy.
TEST_F(TwoAccounts, ARefusedTokenLeavesTheOtherAccountDeploying) {
    test::FakeApp app(options("ada-token"));
    add_and_refresh(app, "revoked-token");
    auto refused = call(app, "fetch_servers", {{"account", "a2"}});
    EXPECT_EQ(refused.error, "Invalid or expired API token");
    EXPECT_EQ(call(app, "get_accounts").value["accounts"][1]["problem"],
              "Invalid or expired API token");
    ASSERT_TRUE(eventually([&] {
        const auto menus = app.menus();
        const auto* section = std::get_if<Submenu>(&menus.back().entries[1]);
        if (!section) return false;
        const auto& entries = section->entries;
        return !entries.empty() &&
               entries.back() ==
                   menu::Entry{Item{"account-problem:a2", "Account 2: Invalid or expired API token",
                                    false}};
    }));
    const auto menus = app.menus();
    const auto& entries = std::get<Submenu>(menus.back().entries[1]).entries;
    EXPECT_EQ(std::get<Item>(entries[0]).label, "Acme (Ada Lovelace)");
    ASSERT_TRUE(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 11}, {"account", "a1"}}).ok);
    ASSERT_TRUE(app.wait_for_notifications(1, 30s));
    EXPECT_EQ(app.notifications()[0].title, "Deployed shop.test");

    // A new token for the account clears the line at the next refresh.
    ASSERT_TRUE(call(app, "replace_token", {{"account", "a2"}, {"token", "client-token"}}).ok);
    EXPECT_EQ(app.secrets.items.at("a2"), "client-token");
    ASSERT_TRUE(call(app, "fetch_servers", {{"account", "a2"}}).ok);
    EXPECT_TRUE(call(app, "get_accounts").value["accounts"][1]["problem"].is_null());
}

// Removing an account deletes its item, its lists and selection, and stops following its
// deployments: nothing of it is asked of Forge or told afterwards.
TEST_F(TwoAccounts, RemovingOneTakesItsItemListsAndDeployments) {
    forge.walk = test::ForgeWalk{.stages = {{"deploying", 60s}}, .end = "finished"};
    test::FakeApp app(options("ada-token"));
    add_and_refresh(app, "client-token");
    ASSERT_TRUE(call(app, "deploy_start", {{"serverId", 1}, {"siteId", 11}, {"account", "a2"}}).ok);
    ASSERT_TRUE(eventually([&] {
        auto deploying = call(app, "get_accounts").value["accounts"][1]["deploying"];
        return deploying == json({"client.test"});
    }));

    ASSERT_TRUE(call(app, "remove_account", {{"account", "a2"}}).ok);
    EXPECT_FALSE(app.secrets.items.contains("a2"));
    const auto prefs = app.state().get_prefs();
    ASSERT_EQ(prefs.accounts.size(), 1u);
    for (const auto& server : prefs.cached_servers) EXPECT_EQ(server.account, "a1");
    for (const auto& site : prefs.cached_sites) EXPECT_EQ(site.account, "a1");
    EXPECT_TRUE(app.monitors().activity().empty());
    const auto asked = forge.request_count();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(forge.request_count(), asked) << "the removed account's deployment is still asked";
    EXPECT_EQ(call(app, "deploy_poll", {{"serverId", 1}, {"siteId", 11}, {"account", "a2"}}).error,
              "This Forge account was removed.");
    // Back to one account: the menu is as it always was.
    const auto menus = app.menus();
    const auto& entries = std::get<Submenu>(menus.back().entries[1]).entries;
    EXPECT_EQ(std::get<Item>(entries[0]).id, "org:acme");
}

// A newly added account is watched with its own token: its first sweep tells nothing that had
// already ended, and a push seen afterwards is told once, naming the account.
TEST_F(TwoAccounts, ANewAccountsWatchTellsOnlyWhatStartsAfterItsFirstLook) {
    forge.set_deployments(12, {{.id = 500, .status = "finished"}});
    auto made = options("ada-token");
    made.watch.busy_floor = 50ms;
    made.watch.idle_floor = 100ms;
    made.watch.busy_per_request = 1ms;
    made.watch.idle_per_request = 1ms;
    made.watch.settle = 10ms;
    test::FakeApp app(made);
    ASSERT_TRUE(call(app, "set_watch_deployments", {{"watchDeployments", true}}).ok);
    add_and_refresh(app, "client-token");
    auto client_reads = [&] {
        std::size_t reads = 0;
        for (const auto& request : forge.requests())
            reads += request.path.starts_with("/api/orgs/client/") ? 1 : 0;
        return reads;
    };
    const auto after_refresh = client_reads();
    ASSERT_TRUE(eventually([&] { return client_reads() > after_refresh + 2; }))
        << "the new account's watch never read its organization";
    EXPECT_TRUE(app.notifications().empty()) << app.notifications()[0].title;

    forge.start_deployment(12);
    ASSERT_TRUE(app.wait_for_notifications(1, 30s));
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(app.notifications().size(), 1u);
    EXPECT_EQ(app.notifications()[0].title, "Deployed api.client.test");
    EXPECT_EQ(app.notifications()[0].body, "client-web \u00b7 Client Co, Shared Ltd");
    expect_only("client", "client-token");
}

}  // namespace
}  // namespace quaylight
