/*
 * Calls the application's commands by name with JSON arguments, as a page does, and checks the
 * reply together with its effects on the preferences, the stored file, the tray menu and the
 * requests sent. Most tests run a FakeApp against a scripted loopback server that speaks Forge's
 * legacy API; others use a FakeForge with the current API, or the built-in mock data. Network
 * commands answer from another thread, so the tests wait on promises with a time limit. A deploy
 * also starts a monitor that sends requests of its own, and checks on the request list have to
 * allow for that.
 */
#include "commands/commands.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "fake_server.hpp"
#include "fake_server_forge.hpp"
#include "forge/request_budget.hpp"
#include "tray.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using models::Server;
using models::Site;
using nlohmann::json;

// A ready server with a fixed address and no organization, as the legacy API lists them.
Server server(std::uint64_t id, std::string name) {
    return Server{id, std::move(name), "10.0.0.9", true};
}
// The three optional fields stay empty, so a site differs from another only in its ids and its
// name.
Site site(std::uint64_t id, std::uint64_t server_id, std::string name) {
    return Site{id, server_id, std::move(name), std::nullopt, std::nullopt, std::nullopt};
}

// The records as the program keeps them once the account `account` listed them.
template <class Record>
std::vector<Record> listed_by(std::vector<Record> records, const char* account = "a1") {
    // The helpers above set no account, while the cache notes on each record which account listed
    // it. Expected lists must pass through here before they are compared with the cache.
    for (auto& record : records) record.account = account;
    return records;
}

// An empty token option stands for a user who has not entered one, which differs from a token that
// is an empty string.
test::FakeAppOptions app_options(std::string api_url, std::optional<std::string> token,
                                 bool mock = false) {
    test::FakeAppOptions options;
    options.api_url = std::move(api_url);
    options.token = std::move(token);
    options.mock = mock;
    return options;
}

// How long a test waits for an answer or a request before it fails. Only a broken command
// should ever reach it; a sanitizer build on a busy machine has taken over 20 s to answer.
constexpr auto patience = 120s;

// Calls a command and waits for its one reply (the limit only keeps a broken command from
// hanging the suite).
commands::Reply call(AppHandle& app, std::string_view name, const json& args = json::object()) {
    // Works for both kinds of command: an immediate one fulfils the promise before dispatch
    // returns, a background one does so later from its own thread.
    std::promise<commands::Reply> answer;
    auto future = answer.get_future();
    commands::dispatch(app, name, args,
                       [&answer](commands::Reply reply) { answer.set_value(std::move(reply)); });
    if (future.wait_for(patience) != std::future_status::ready) {
        ADD_FAILURE() << "command " << name << " never answered";
        return {};
    }
    return future.get();
}

// A failed command gives null here instead of a parse error. Many commands answer null on success
// as well, so the expectation on `ok` is what tells the two apart.
json ok_value(const commands::Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.error;
    return reply.ok ? json::parse(reply.json) : json();
}

// A missing file reads as an empty string. Binary mode keeps the bytes unchanged for comparison.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Builds the legacy API's answer, with the list under "servers". A test can also parse it and take
// that list out again as the expected result of a command.
std::string servers_body(const std::vector<Server>& servers) {
    json list = json::array();
    for (const auto& s : servers) list.push_back(json(models::to_json(s)));
    return json{{"servers", list}}.dump();
}

std::string sites_body(const std::vector<Site>& sites) {
    json list = json::array();
    for (const auto& s : sites) list.push_back(json(models::to_json(s)));
    return json{{"sites", list}}.dump();
}

// A real-service app against a loopback fake Forge, with some cached state to protect.
class Commands : public testing::Test {
  protected:
    // One server, one site on it, and that site selected: a small state in which any unwanted
    // change shows.
    void SetUp() override {
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {server(1, "alpha")};
            prefs.cached_sites = {site(11, 1, "one.test")};
            // at() throws if the application has no account, so the fixture depends on one
            // existing from the start when a token is given.
            prefs.accounts.at(0).selected_site_ids = {11};
        });
        // Saving and building the menu once puts the store and the shell in step with the state.
        // Tests then compare the number of menus with the count they took themselves, not with
        // zero.
        save_prefs(app, app.state());
        ASSERT_TRUE(tray::rebuild_tray_menu(app).has_value());
    }

    std::filesystem::path prefs_file() { return app.open_store("preferences.json")->path(); }
    // Writes what the store holds now, so the file on disk can be compared.
    std::string file_now() {
        app.stores().flush_all();
        return read_file(prefs_file());
    }

    // Declared before the application because its address goes into the options. Members are
    // destroyed in reverse, so the application ends first, while the server it talks to still
    // exists.
    test::FakeServer forge;
    test::FakeApp app{app_options(forge.base_url() + "/api/v1", "old-token")};
};

// The arguments are kept as text and parsed in the test, so that forms such as 1.0 or a number too
// large for 64 bits reach the command as the JSON parser delivers them.
struct Rejection {
    std::string command;
    std::string args;  // JSON text, as a page sends it
    std::string error;
};

// Inherits the prepared state, so each rejection has preferences, a token and a menu that it could
// damage.
class CommandRejections : public Commands, public testing::WithParamInterface<Rejection> {};

// Arguments are checked before a command does any work, so a rejection must leave every kind of
// state as it was: preferences, token, secret store, file, menu, network and the pending deploy.
TEST_P(CommandRejections, RejectBeforeTheBodyRunsAndChangeNothing) {
    const auto& c = GetParam();
    // Something has to be waiting here, or the last check could not show that the rejected command
    // left it in place.
    app.state().put_pending_deploy(models::make_deploy_request(1, "alpha", 11, "one.test"));
    const auto prefs_before = app.state().get_prefs();
    const auto file_before = file_now();
    const auto menus_before = app.menus().size();

    auto reply = call(app, c.command, json::parse(c.args));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, c.error);

    EXPECT_EQ(app.state().get_prefs(), prefs_before);
    EXPECT_EQ(app.state().get_token(), "old-token");
    EXPECT_EQ(app.secrets.writes, 0);
    EXPECT_EQ(file_now(), file_before);
    EXPECT_EQ(app.menus().size(), menus_before);
    EXPECT_EQ(forge.request_count(), 0u);
    // Comes last because taking the pending deploy also removes it.
    EXPECT_EQ(app.state().take_pending_deploy(),
              models::make_deploy_request(1, "alpha", 11, "one.test"));
}

// The number 18446744073709551616 is one more than the largest unsigned 64-bit value. 1.0 is
// refused as well, since it parses as a floating-point number although its value is whole. A null
// counts as a present key of the wrong type, not as a missing one. Keys and command names must
// match exactly: "siteids", "Get_Token" and a name with a trailing blank are all unknown. One bad
// element is enough to refuse a whole list of ids.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandRejections,
    testing::Values(
        Rejection{
            "deploy_poll", R"({"serverId":"101","siteId":2})",
            "invalid args `serverId` for command `deploy_poll`: expected an unsigned integer"},
        Rejection{"deploy_poll", R"({"siteId":2})",
                  "missing required key serverId for command deploy_poll"},
        Rejection{"deploy_poll", R"({"serverId":1})",
                  "missing required key siteId for command deploy_poll"},
        Rejection{
            "deploy_start", R"({"serverId":-1,"siteId":2})",
            "invalid args `serverId` for command `deploy_start`: expected an unsigned integer"},
        Rejection{
            "deploy_start", R"({"serverId":1.5,"siteId":2})",
            "invalid args `serverId` for command `deploy_start`: expected an unsigned integer"},
        Rejection{
            "deploy_start", R"({"serverId":1.0,"siteId":2})",
            "invalid args `serverId` for command `deploy_start`: expected an unsigned integer"},
        Rejection{"deploy_start", R"({"serverId":1,"siteId":null})",
                  "invalid args `siteId` for command `deploy_start`: expected an unsigned integer"},
        Rejection{
            "deploy_start", R"({"serverId":18446744073709551616,"siteId":2})",
            "invalid args `serverId` for command `deploy_start`: expected an unsigned integer"},
        Rejection{"set_select_all", R"({"selectAll":"true"})",
                  "invalid args `selectAll` for command `set_select_all`: expected a boolean"},
        Rejection{"set_select_all", R"({"selectAll":1})",
                  "invalid args `selectAll` for command `set_select_all`: expected a boolean"},
        Rejection{"set_select_all", R"({})",
                  "missing required key selectAll for command set_select_all"},
        Rejection{"set_watch_deployments", R"({"watchDeployments":"on"})",
                  "invalid args `watchDeployments` for command `set_watch_deployments`: expected "
                  "a boolean"},
        Rejection{"set_selected_sites", R"({"siteIds":"1,2"})",
                  "invalid args `siteIds` for command `set_selected_sites`: expected an array of "
                  "unsigned integers"},
        Rejection{"set_selected_sites", R"({"siteIds":[1,"2"]})",
                  "invalid args `siteIds` for command `set_selected_sites`: expected an array of "
                  "unsigned integers"},
        Rejection{"set_selected_sites", R"({"siteIds":[1,-2]})",
                  "invalid args `siteIds` for command `set_selected_sites`: expected an array of "
                  "unsigned integers"},
        Rejection{"set_selected_sites", R"({"siteIds":[2.5]})",
                  "invalid args `siteIds` for command `set_selected_sites`: expected an array of "
                  "unsigned integers"},
        Rejection{"set_selected_sites", R"({"siteids":[1]})",
                  "missing required key siteIds for command set_selected_sites"},
        Rejection{"set_token", R"({"token":5})",
                  "invalid args `token` for command `set_token`: expected a string"},
        Rejection{"set_token", R"({})", "missing required key token for command set_token"},
        Rejection{"get_preferences", R"([])",
                  "invalid args for command `get_preferences`: expected a JSON object"},
        Rejection{"set_select_all", R"(null)",
                  "invalid args for command `set_select_all`: expected a JSON object"},
        Rejection{"deployment_log", R"({"serverId":1,"siteId":11})",
                  "missing required key deploymentId for command deployment_log"},
        Rejection{"deployment_log", R"({"serverId":1,"siteId":11,"deploymentId":"5"})",
                  "invalid args `deploymentId` for command `deployment_log`: expected an "
                  "unsigned integer"},
        Rejection{"deploy_history", R"({"serverId":1})",
                  "missing required key siteId for command deploy_history"},
        Rejection{"reset_deploy_state", R"({"siteId":11})",
                  "missing required key serverId for command reset_deploy_state"},
        Rejection{"cached_deploy_history", R"({"serverId":1,"siteId":-11})",
                  "invalid args `siteId` for command `cached_deploy_history`: expected an "
                  "unsigned integer"},
        Rejection{"foo", R"({})", "unknown command: foo"},
        Rejection{"Get_Token", R"({})", "unknown command: Get_Token"},
        Rejection{"fetch_servers ", R"({})", "unknown command: fetch_servers "}));

// The last column tells whether the answer must come from another thread. Names nobody knows are
// refused at once on the caller's thread, even when they differ from a network command only in
// case.
TEST_F(Commands, OnlyTheNetworkCommandsRunInTheBackground) {
    const json deployment = {{"serverId", 1}, {"siteId", 11}};
    const std::tuple<const char*, json, bool> cases[] = {
        {"fetch_servers", json::object(), true},
        {"fetch_sites", json::object(), true},
        {"deploy_start", deployment, true},
        {"deploy_poll", deployment, true},
        {"deploy_history", deployment, true},
        {"deployment_log", {{"serverId", 1}, {"siteId", 11}, {"deploymentId", 5}}, true},
        {"reset_deploy_state", deployment, true},
        {"cached_deploy_history", deployment, false},
        {"get_token", json::object(), false},
        {"set_token", {{"token", "new-token"}}, false},
        {"get_preferences", json::object(), false},
        {"set_select_all", {{"selectAll", false}}, false},
        {"set_selected_sites", {{"siteIds", {11}}}, false},
        {"set_watch_deployments", {{"watchDeployments", false}}, false},
        {"rebuild_menu", json::object(), false},
        {"take_pending_deploy", json::object(), false},
        {"Fetch_servers", json::object(), false},
        {"unknown", json::object(), false},
    };
    for (const auto& [name, args, background] : cases) {
        // Whatever the answer, a background command gives it from another thread.
        std::promise<std::thread::id> answered_on;
        // The reply callback runs on the thread that answers, so asking for the current thread
        // inside it shows where the command ended.
        commands::dispatch(app, name, args, [&answered_on](commands::Reply) {
            answered_on.set_value(std::this_thread::get_id());
        });
        auto future = answered_on.get_future();
        ASSERT_EQ(future.wait_for(patience), std::future_status::ready) << name;
        // Only the thread matters here; most of these requests have no route on the server, and an
        // error is as good an answer as a result.
        EXPECT_EQ(future.get() != std::this_thread::get_id(), background) << name;
    }
}

TEST_F(Commands, UnknownKeysAreIgnored) {
    // A number would be the wrong type for set_token's `token`, but get_token takes no arguments
    // and so does not look at it.
    auto reply = call(app, "get_token", json{{"extra", 1}, {"token", 5}});
    EXPECT_EQ(ok_value(reply), "old-token");
}

TEST_F(Commands, ImmediateCommandsAnswerOnTheCallingThread) {
    // Plain variables are enough: the reply arrives on this thread before dispatch returns, which
    // the check right after the call relies on.
    std::thread::id replied_on;
    bool replied = false;
    commands::dispatch(app, "get_preferences", json::object(), [&](commands::Reply) {
        replied_on = std::this_thread::get_id();
        replied = true;
    });
    ASSERT_TRUE(replied);
    EXPECT_EQ(replied_on, std::this_thread::get_id());
}

// The server withholds its answer until the test lets go. Reaching the line after dispatch at all
// proves that the caller was not made to wait for the network.
TEST_F(Commands, BackgroundCommandsDoNotHoldTheCaller) {
    std::promise<void> release;
    // Shared, so that the handler can be copied and every copy can wait for the same signal.
    auto released = release.get_future().share();
    forge.set_handler([released](const test::RecordedRequest&) {
        // Limited, so that a test which fails before it releases the handler does not hang the
        // server's thread for good.
        released.wait_for(patience);
        return test::Reply::json(servers_body({server(2, "beta")}));
    });
    std::promise<commands::Reply> answer;
    commands::dispatch(app, "fetch_servers", json::object(),
                       [&](commands::Reply reply) { answer.set_value(std::move(reply)); });
    // dispatch has returned while the request is still unanswered.
    ASSERT_TRUE(forge.wait_for_requests(1, patience));
    // The request has been seen by now and its handler is still held, so from here on the answer
    // can arrive.
    release.set_value();
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(future.get().ok);
}

TEST_F(Commands, FetchServersCachesSavesAndRebuilds) {
    // The ids are out of order on purpose: the reply, the cache and the menu have to keep the
    // order in which Forge sent them.
    const std::vector<Server> fetched = {server(7, "seven"), server(3, "three")};
    forge.route("GET", "/api/v1/servers", test::Reply::json(servers_body(fetched)));
    const auto menus_before = app.menus().size();

    auto reply = call(app, "fetch_servers");
    ASSERT_TRUE(reply.ok) << reply.error;
    // Records keep their declared key order in the result.
    EXPECT_EQ(reply.json.substr(0, 14), R"([{"id":7,"name)");
    EXPECT_EQ(ok_value(reply), json::parse(servers_body(listed_by(fetched)))["servers"]);

    const auto prefs = app.state().get_prefs();
    EXPECT_EQ(prefs.cached_servers, listed_by(fetched));
    // The cached site and its selection survive although server 1 is missing from the new list:
    // refreshing servers touches neither.
    EXPECT_EQ(prefs.cached_sites, (std::vector<Site>{site(11, 1, "one.test")}));
    EXPECT_EQ(prefs.accounts.at(0).selected_site_ids, std::vector<std::uint64_t>{11});
    // The save has reached the store by the time the command answers, and it holds the same
    // preferences as the state in memory.
    EXPECT_EQ(app.open_store("preferences.json")->get("preferences"), to_json(prefs));
    ASSERT_EQ(app.menus().size(), menus_before + 1);
    // The selected site's server is gone from the list, so "Servers" stays empty.
    EXPECT_EQ(app.menus().back(), tray::build_menu(true, fetched, {site(11, 1, "one.test")}));

    const auto request = forge.requests().at(0);
    EXPECT_EQ(request.header("Authorization"), "Bearer old-token");
}

// The old cache is still useful when a token has expired, so a 401 must not clear it, rewrite the
// file or rebuild the menu.
TEST_F(Commands, RejectedTokenOnFetchServersChangesNothing) {
    forge.route("GET", "/api/v1/servers", test::Reply::status_only(401));
    const auto prefs_before = app.state().get_prefs();
    const auto file_before = file_now();
    const auto menus_before = app.menus().size();

    auto reply = call(app, "fetch_servers");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Invalid or expired API token");
    EXPECT_EQ(app.state().get_prefs(), prefs_before);
    EXPECT_EQ(file_now(), file_before);
    EXPECT_EQ(app.menus().size(), menus_before);
}

TEST_F(Commands, FetchSitesAsksEveryCachedServerInOrder) {
    // Server 2 stands before server 1, so the order of the requests shows whether the cache's
    // order is followed or the ids are sorted.
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {server(2, "b"), server(1, "a")};
    });
    forge.route("GET", "/api/v1/servers/2/sites",
                test::Reply::json(sites_body({site(21, 2, "two.test")})));
    forge.route("GET", "/api/v1/servers/1/sites",
                test::Reply::json(sites_body({site(12, 1, "x.test"), site(11, 1, "y")})));
    auto reply = call(app, "fetch_sites");
    const std::vector<Site> expected = {site(21, 2, "two.test"), site(12, 1, "x.test"),
                                        site(11, 1, "y")};
    ASSERT_TRUE(reply.ok) << reply.error;
    // The answers are joined in the order of the servers, and within one server in the order Forge
    // gave: 21, then 12, then 11.
    EXPECT_EQ(app.state().get_prefs().cached_sites, listed_by(expected));
    // Selected ids are left alone, even for sites that are gone.
    EXPECT_EQ(app.state().get_prefs().accounts.at(0).selected_site_ids,
              std::vector<std::uint64_t>{11});
    const auto requests = forge.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/api/v1/servers/2/sites");
    EXPECT_EQ(requests[1].path, "/api/v1/servers/1/sites");
}

// Sites are asked for per cached server, so with none cached there is nothing to ask; the user is
// told what to do first.
TEST_F(Commands, FetchSitesWithoutCachedServersSendsNothing) {
    app.state().update_prefs([](AppPreferences& prefs) { prefs.cached_servers.clear(); });
    auto reply = call(app, "fetch_sites");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "No servers cached. Refresh servers first.");
    EXPECT_EQ(forge.request_count(), 0u);
}

// Uses its own application instead of the fixture, because the fixture always has a token. Valid
// arguments are passed, so the missing token is the only reason left for a refusal.
TEST(CommandsWithoutToken, NetworkCommandsNeedATokenAndSendNothing) {
    test::FakeServer forge;
    test::FakeApp app(app_options(forge.base_url() + "/api/v1", std::nullopt));
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"fetch_servers", json::object()},
             {"fetch_sites", json::object()},
             {"deploy_start", json{{"serverId", 1}, {"siteId", 2}}},
             {"deploy_poll", json{{"serverId", 1}, {"siteId", 2}}}}) {
        auto reply = call(app, name, args);
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.error, "No API token configured") << name;
    }
    EXPECT_EQ(forge.request_count(), 0u);
    // No menu was built beforehand in this test, so an empty list means that none of the refused
    // commands rebuilt it.
    EXPECT_TRUE(app.menus().empty());
    // Asking for a token that is not there is no error: the answer is null.
    EXPECT_EQ(ok_value(call(app, "get_token")), json(nullptr));
}

// The body "not json" shows that a deploy is judged by the status alone. Site 41 has no route, so
// the server's 404 becomes the command's error.
TEST_F(Commands, DeployStartPostsAndReportsServiceErrors) {
    forge.route("POST", "/api/v1/servers/4/sites/40/deployment/deploy",
                test::Reply::text("not json"));
    EXPECT_EQ(ok_value(call(app, "deploy_start", json{{"serverId", 4}, {"siteId", 40}})),
              json(nullptr));
    auto missing = call(app, "deploy_start", json{{"serverId", 4}, {"siteId", 41}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.error, "Server error: HTTP 404 Not Found");
    // Each deploy looks at the site's newest deployment first, then posts (the monitor may
    // already ask about the first deploy's site meanwhile).
    const auto requests = forge.requests();
    std::vector<std::string> posts;
    // The monitor adds reads of its own at times the test cannot know, so only the posts are
    // compared as a complete list.
    for (const auto& request : requests) {
        if (request.method == "POST") posts.push_back(request.path);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{"/api/v1/servers/4/sites/40/deployment/deploy",
                                               "/api/v1/servers/4/sites/41/deployment/deploy"}));
    ASSERT_GE(requests.size(), 2u);
    // These two positions are certain, because the monitor has nothing to follow until the first
    // deploy was posted.
    EXPECT_EQ(requests[0].path, "/api/v1/servers/4/sites/40/deployment-history");
    EXPECT_EQ(requests[1].method, "POST");
}

// Nothing has been deployed here, so the state is unknown and the log empty even though the server
// has a log to offer: a poll tells what the monitor knows. Comparing the raw text also fixes the
// order of the keys.
TEST_F(Commands, DeployPollAnswersWithTheResultObject) {
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment/log",
                test::Reply::text("\x1b[1mhi\x1b[0m"));
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment-history",
                test::Reply::json(R"({"deployments":[]})"));
    auto reply = call(app, "deploy_poll", json::parse(R"({"serverId":1,"siteId":11})"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.json, R"({"log":"","status":"unknown","deployment":null,"retry_after":null})");
}

// The same commands against Forge's current API: servers of two organizations keep their
// organization, sites are listed per organization, and a deploy is addressed through the
// organization of the cached server and keeps the deployment Forge created.
TEST(CurrentApiCommands, RefreshThenDeployAndPoll) {
    test::FakeForge forge;
    // With one entry to a page, the two sites of "side" both arrive only if the following pages
    // are fetched as well.
    forge.page_cap = 1;
    forge.organizations = {
        {"acme", "Acme", {{.id = 1, .name = "web", .sites = {{.id = 11, .name = "a.test"}}}}},
        {"side",
         "Side",
         {{.id = 2,
           .name = "edge",
           .sites = {{.id = 21, .name = "b.test"}, {.id = 22, .name = "c.test"}}}}}};
    // The base address has no /api/v1 here, and that is what selects the current API with its
    // paths below /api/orgs.
    test::FakeApp app{app_options(forge.base_url(), forge.token)};

    // Servers have to be fetched first: the site listing and every deploy take the organization
    // from the cached servers.
    auto servers = ok_value(call(app, "fetch_servers"));
    EXPECT_EQ(servers, json::parse(R"([
        {"id":1,"name":"web","ip_address":null,"is_ready":true,"organization_slug":"acme","organization_name":"Acme","account":"a1"},
        {"id":2,"name":"edge","ip_address":null,"is_ready":true,"organization_slug":"side","organization_name":"Side","account":"a1"}])"));
    auto sites = ok_value(call(app, "fetch_sites"));
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[2], json::parse(R"({"id":22,"server_id":2,"name":"c.test",
        "organization_slug":"side","deployment_status":null,"repository":null,
        "repository_branch":null,"https":true,"account":"a1"})"));
    // The stored file carries the organizations too.
    auto stored = app.open_store("preferences.json")->get("preferences");
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["cachedServers"][1]["organization_slug"], "side");

    EXPECT_EQ(ok_value(call(app, "deploy_start", json{{"serverId", 2}, {"siteId", 22}})),
              json(nullptr));
    // The page sends only the ids 2 and 22; "side" in the path was looked up in the cached server.
    EXPECT_EQ(forge.requests().back().path, "/api/orgs/side/servers/2/sites/22/deployments");
    EXPECT_EQ(forge.requests().back().method, "POST");

    // The monitor follows the deployment Forge created; the page reads what it knows.
    json poll;
    // Up to 600 tries 50 ms apart, about 30 seconds. Each poll returns at once with what is known
    // so far, and the deployment is null until the monitor has read it.
    for (int i = 0; i < 600; ++i) {
        poll = ok_value(call(app, "deploy_poll", json{{"serverId", 2}, {"siteId", 22}}));
        if (poll["deployment"].is_object()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(poll["log"], "");
    EXPECT_EQ(poll["deployment"]["id"], 9000);
    EXPECT_EQ(poll["deployment"]["status"], "queued");
    // Queued is on its way: the page stays in deploying.
    EXPECT_EQ(poll["status"], "deploying");

    // A server Forge never listed has no organization to address it by.
    auto unknown = call(app, "deploy_start", json{{"serverId", 99}, {"siteId", 1}});
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error,
              "The cached servers carry no Forge organization. Refresh servers first.");

    // Withdrawn only now, so the deploy above still went through. The error joins the scope that
    // is needed with Forge's own words.
    forge.scopes.erase("site:manage-deploys");
    auto refused = call(app, "deploy_start", json{{"serverId", 1}, {"siteId", 11}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "Permission denied: the API token needs the scope site:manage-deploys (Forge: "
              "Invalid scope(s) provided.)");
}

// The Deploy Log's history: the last read at once, Forge's ten newest, the log of one kept once
// it ended, and the reset of a state Forge keeps.
TEST(CurrentApiCommands, HistoryLogsAndTheResetOfTheDeploymentState) {
    test::FakeForge forge;
    forge.organizations = {
        {"acme", "Acme", {{.id = 1, .name = "web", .sites = {{.id = 11, .name = "a.test"}}}}}};
    std::vector<test::ForgeDeployment> deployments;
    // Twelve finished deployments plus one failed and one running make 14, more than the ten a
    // history holds, so the oldest four must be missing from the answer.
    for (std::uint64_t id = 1; id <= 12; ++id) {
        deployments.push_back({.id = id, .status = "finished", .output = "old\n"});
    }
    deployments.push_back(
        {.id = 13, .status = "failed", .output = "\x1b[31mcomposer failed\x1b[0m\r\nexit 2\n"});
    deployments.push_back({.id = 14, .status = "deploying", .output = "Building\n"});
    forge.set_deployments(11, deployments);
    test::FakeApp app{app_options(forge.base_url(), forge.token)};
    // The server is put into the cache directly with its organization; without it the history
    // could not be addressed.
    app.state().update_prefs([](AppPreferences& prefs) {
        prefs.cached_servers = {
            Server{1, "web", std::nullopt, true, std::string("acme"), std::string("Acme")}};
    });
    const json site = {{"serverId", 1}, {"siteId", 11}};

    // Before the first read there is nothing to show, and the cached command says so with null
    // instead of asking Forge.
    EXPECT_EQ(ok_value(call(app, "cached_deploy_history", site)), json(nullptr));
    const auto history = ok_value(call(app, "deploy_history", site));
    // %5B and %5D are the encoded brackets of page[size]. Sorting by descending creation time
    // makes the first page the newest ten.
    EXPECT_EQ(forge.requests().back().path,
              "/api/orgs/acme/servers/1/sites/11/deployments?sort=-created_at&page%5Bsize%5D=10");
    ASSERT_EQ(history["deployments"].size(), 10u);
    EXPECT_EQ(history["deployments"][0]["id"], 14);
    EXPECT_EQ(history["deployments"][1]["status"], "failed");
    EXPECT_EQ(history["canReset"], true);
    // The page shows the site: its end is not told over the Deploy Log in front.
    EXPECT_TRUE(app.state().deploy_log_shows({std::string("acme"), 1, 11, "a1"}));
    // The number of requests so far; the counts below are measured from here to tell a fresh read
    // from a kept answer.
    const std::size_t read = forge.request_count();
    EXPECT_EQ(ok_value(call(app, "cached_deploy_history", site)), history);
    EXPECT_EQ(forge.request_count(), read);

    auto log_of = [&](std::uint64_t id) {
        return call(app, "deployment_log",
                    json{{"serverId", 1}, {"siteId", 11}, {"deploymentId", id}});
    };
    // Escape sequences go; carriage returns are the page's to show.
    EXPECT_EQ(ok_value(log_of(13)), "composer failed\r\nexit 2\n");
    EXPECT_EQ(forge.requests().back().path, "/api/orgs/acme/servers/1/sites/11/deployments/13/log");
    EXPECT_EQ(ok_value(log_of(13)), "composer failed\r\nexit 2\n");
    EXPECT_EQ(forge.request_count(), read + 1) << "an ended deployment's log is kept";
    // A log that may still grow is read again every time.
    EXPECT_EQ(ok_value(log_of(14)), "Building\n");
    EXPECT_EQ(ok_value(log_of(14)), "Building\n");
    // One read for deployment 13, which had ended and was kept, and two for deployment 14, which
    // is still deploying: together three more than at the start.
    EXPECT_EQ(forge.request_count(), read + 3);
    auto missing = log_of(99);
    EXPECT_FALSE(missing.ok);
    // Forge's own message is added behind the status phrase when the answer carries one.
    EXPECT_EQ(missing.error, "Server error: HTTP 404 Not Found - Deployment not found.");

    EXPECT_EQ(ok_value(call(app, "reset_deploy_state", site)), json(nullptr));
    EXPECT_EQ(forge.resets_of(11), 1u);
    EXPECT_EQ(forge.requests().back().method, "DELETE");
    forge.scopes.erase("site:manage-deploys");
    auto refused = call(app, "reset_deploy_state", site);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error,
              "Permission denied: the API token needs the scope site:manage-deploys (Forge: "
              "Invalid scope(s) provided.)");
    // Still one: the refused attempt must not count as a reset at Forge.
    EXPECT_EQ(forge.resets_of(11), 1u);
}

TEST_F(Commands, ALegacyBaseListsItsHistoryButCannotReset) {
    // The fields that are null here have to pass through to the page as null; the commit hash is
    // checked for that below.
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment-history",
                test::Reply::json(R"({"deployments":[{"id":7,"server_id":1,"site_id":11,
                    "status":"failed","started_at":"2026-12-15 10:00:00","ended_at":null,
                    "commit_hash":null,"commit_author":null,"commit_message":null,
                    "displayable_type":"Deployment"}]})"));
    const json site = {{"serverId", 1}, {"siteId", 11}};
    const auto history = ok_value(call(app, "deploy_history", site));
    ASSERT_EQ(history["deployments"].size(), 1u);
    EXPECT_EQ(history["deployments"][0]["commit_hash"], json(nullptr));
    // Tells the page beforehand that a reset is not on offer with this API.
    EXPECT_EQ(history["canReset"], false);
    // The refusal is made locally: the command still answers with an error when called, but the
    // number of requests must not move.
    const std::size_t before = forge.request_count();
    auto reset = call(app, "reset_deploy_state", site);
    EXPECT_FALSE(reset.ok);
    EXPECT_EQ(reset.error, "Server error: Forge's legacy API cannot reset the deployment state");
    EXPECT_EQ(forge.request_count(), before);
}

// Runs on built-in data. There is no token, and the address is one where no server is expected, so
// a command that went to the network would fail.
class MockCommands : public testing::Test {
  protected:
    test::FakeApp app{app_options("http://127.0.0.1:1", std::nullopt, true)};
};

TEST_F(MockCommands, FetchesCacheTheFixedListsWithoutAToken) {
    auto servers = call(app, "fetch_servers");
    ASSERT_TRUE(servers.ok) << servers.error;
    EXPECT_EQ(app.state().get_prefs().cached_servers, listed_by(MockState::servers()));
    // No menu was built before, so the counts are absolute here: one rebuild for each of the two
    // fetches.
    ASSERT_EQ(app.menus().size(), 1u);

    auto sites = call(app, "fetch_sites");
    ASSERT_TRUE(sites.ok) << sites.error;
    EXPECT_EQ(app.state().get_prefs().cached_sites, listed_by(MockState::sites()));
    EXPECT_EQ(ok_value(sites).size(), MockState::sites().size());
    ASSERT_EQ(app.menus().size(), 2u);
    // The mock's first account is made on first use, with no token to ask for.
    EXPECT_EQ(app.menus().back(), tray::build_menu(true, MockState::servers(), {}));

    // Changes reach the file with a delay, so they are written out before it is read and compared
    // with the state in memory.
    app.stores().flush_all();
    const auto file = json::parse(read_file(app.open_store("preferences.json")->path()));
    EXPECT_EQ(file["preferences"], to_json(app.state().get_prefs()));
}

// The deploy goes to the mock's script and is followed by the monitor, as at Forge: the polls
// answer from what it knows.
TEST_F(MockCommands, DeployStartIsFollowedAndPollsAnswerFromTheMonitor) {
    EXPECT_EQ(ok_value(call(app, "deploy_start", json{{"serverId", 101}, {"siteId", 1001}})),
              json(nullptr));
    // Asks the mock directly, which shows that the deployment was really created there and not
    // just noted by the monitor.
    const auto started = app.mock_state().newest(101, 1001);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(started->id, 9999u);
    // The monitor follows exactly this site. The mock has no organizations, so that part of the
    // key is empty.
    EXPECT_EQ(app.monitors().activity(),
              (std::vector<follow::SiteActivity>{{{std::nullopt, 101, 1001, "a1"}, true, false}}));
    // The answer is already "deploying" right after the start, without waiting for the monitor's
    // first read.
    auto poll = call(app, "deploy_poll", json{{"serverId", 101}, {"siteId", 1001}});
    EXPECT_EQ(ok_value(poll)["status"], "deploying");
}

TEST_F(MockCommands, EverySiteHasAHistoryWithAFailureWhoseLogReads) {
    const json site = {{"serverId", 202}, {"siteId", 2001}};
    const auto history = ok_value(call(app, "deploy_history", site));
    ASSERT_EQ(history["deployments"].size(), 3u);
    std::vector<std::string> words;
    for (const auto& deployment : history["deployments"]) words.push_back(deployment["status"]);
    EXPECT_EQ(words, (std::vector<std::string>{"finished", "failed", "finished"}));
    // The id is taken from the history, as a page would do it, so the test does not depend on how
    // the mock numbers its deployments.
    const auto failed = history["deployments"][1]["id"].get<std::uint64_t>();
    const auto log =
        ok_value(call(app, "deployment_log",
                      json{{"serverId", 202}, {"siteId", 2001}, {"deploymentId", failed}}));
    EXPECT_NE(log.get<std::string>().find("ERROR: composer install failed"), std::string::npos);
    // The escape character must be gone, because the log is delivered as plain text.
    EXPECT_EQ(log.get<std::string>().find('\x1b'), std::string::npos);
    // A deployment started here heads the list.
    ASSERT_TRUE(call(app, "deploy_start", site).ok);
    EXPECT_EQ(ok_value(call(app, "deploy_history", site))["deployments"][0]["id"], 9999);
}

// Neither 5 nor 3 is a cached site and 5 appears twice, yet the list is kept as sent: no check
// against the cache, no sorting and no removal of duplicates.
TEST_F(Commands, SelectionIsStoredAsSentThenSavedAndShown) {
    const auto menus_before = app.menus().size();
    EXPECT_EQ(ok_value(call(app, "set_selected_sites", json::parse(R"({"siteIds":[5,5,3]})"))),
              json(nullptr));
    EXPECT_EQ(app.state().get_prefs().accounts.at(0).selected_site_ids,
              (std::vector<std::uint64_t>{5, 5, 3}));
    // The selection is stored with the account, but the page finds it under its own key at the top
    // level.
    EXPECT_EQ(ok_value(call(app, "get_preferences"))["selectedSiteIds"], json::parse("[5,5,3]"));
    EXPECT_EQ(ok_value(call(app, "set_select_all", json{{"selectAll", true}})), json(nullptr));
    EXPECT_TRUE(app.state().get_prefs().select_all);

    EXPECT_EQ(app.open_store("preferences.json")->get("preferences"),
              to_json(app.state().get_prefs()));
    // Each of the two setters rebuilds the menu once, as both change which sites it shows.
    ASSERT_EQ(app.menus().size(), menus_before + 2);
    // With every site shown the one cached site appears under its server.
    EXPECT_EQ(app.menus().back(),
              tray::build_menu(true, {server(1, "alpha")}, {site(11, 1, "one.test")}));
}

// The argument is named watchDeployments, while the stored and the answered key is
// watch_deployments; both spellings are fixed by this test.
TEST_F(Commands, WatchDeploymentsIsOffUntilSetThenStoredAndAnswered) {
    EXPECT_EQ(ok_value(call(app, "get_preferences"))["watch_deployments"], false);
    const auto menus_before = app.menus().size();
    EXPECT_EQ(ok_value(call(app, "set_watch_deployments", json{{"watchDeployments", true}})),
              json(nullptr));
    EXPECT_TRUE(app.state().get_prefs().watch_deployments);
    EXPECT_EQ(ok_value(call(app, "get_preferences"))["watch_deployments"], true);
    EXPECT_EQ((*app.open_store("preferences.json")->get("preferences"))["watch_deployments"], true);
    EXPECT_EQ(app.menus().size(), menus_before + 1);
    EXPECT_EQ(ok_value(call(app, "set_watch_deployments", json{{"watchDeployments", false}})),
              json(nullptr));
    EXPECT_FALSE(app.state().get_prefs().watch_deployments);
}

TEST_F(Commands, TheWatchsProblemsAreAnsweredAndSentToThePages) {
    // The token is refused on the watch's read: the watch stops and says why.
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment-history",
                test::Reply::status_only(401));
    EXPECT_EQ(ok_value(call(app, "watch_problems")), json::array());
    ASSERT_TRUE(call(app, "set_watch_deployments", json{{"watchDeployments", true}}).ok);
    // Goes through all events and keeps the last one of this name, because each event replaces the
    // list before it. Empty as long as none has been sent.
    auto last_event = [this]() -> std::optional<json> {
        std::optional<json> last;
        for (const auto& [name, payload] : app.events()) {
            if (name == "watch-problems") last = payload;
        }
        return last;
    };
    json problems;
    // At most 1200 tries 100 ms apart, two minutes in all, the same patience as elsewhere. The
    // loop ends with the first problem reported.
    for (int i = 0; i < 1200 && problems.empty(); ++i) {
        problems = ok_value(call(app, "watch_problems"));
        if (problems.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].get<std::string>().starts_with("The watch stopped: ")) << problems;
    // The event travels separately from the state the command reads and may arrive later, so it
    // gets a wait of its own.
    for (int i = 0; i < 1200 && last_event() != problems; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(last_event(), problems);
    // Switched off, the watch and its problems are gone, and the pages hear so.
    ASSERT_TRUE(call(app, "set_watch_deployments", json{{"watchDeployments", false}}).ok);
    EXPECT_EQ(ok_value(call(app, "watch_problems")), json::array());
    for (int i = 0; i < 1200 && last_event() != json::array(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(last_event(), json::array());
}

// Unlike the records of fetch_servers, this answer has its keys in alphabetical order, so
// "accounts" comes first; the first 12 characters of the raw text show it.
TEST_F(Commands, GetPreferencesHasItsKeysSorted) {
    auto reply = call(app, "get_preferences");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.json.substr(0, 12), R"({"accounts":)");
    const auto value = json::parse(reply.json);
    EXPECT_EQ(value, to_json(app.state().get_prefs()));
    // Guards the set of keys: one added to or dropped from the preferences must be reflected here.
    EXPECT_EQ(value.size(), 6u);
}

TEST_F(Commands, SetTokenStoresThenCachesWithoutRebuilding) {
    const auto menus_before = app.menus().size();
    // An empty string is a value like any other: it is stored, and get_token then answers "" and
    // not null.
    EXPECT_EQ(ok_value(call(app, "set_token", json{{"token", ""}})), json(nullptr));
    EXPECT_EQ(app.secrets.stored, "");
    EXPECT_EQ(ok_value(call(app, "get_token")), "");
    // The token does not appear in the menu, so saving one gives no reason to rebuild it.
    EXPECT_EQ(app.menus().size(), menus_before);
}

// The secret store is written before the copy in memory is changed. When it refuses, the old token
// stays in use and the store's message is passed on as it is.
TEST_F(Commands, RefusedTokenKeepsTheOldOne) {
    app.secrets.fail_with = "Failed to save token: refused by the store";
    auto reply = call(app, "set_token", json{{"token", "new-token"}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Failed to save token: refused by the store");
    EXPECT_EQ(ok_value(call(app, "get_token")), "old-token");
}

TEST_F(Commands, RebuildMenuPassesTheShellErrorOn) {
    const auto menus_before = app.menus().size();
    EXPECT_EQ(ok_value(call(app, "rebuild_menu")), json(nullptr));
    EXPECT_EQ(app.menus().size(), menus_before + 1);

    // A second application whose shell refuses the menu, since the fixture's own accepts it. The
    // error text must arrive unchanged.
    test::FakeAppOptions failing = app_options(forge.base_url() + "/api/v1", "t");
    failing.fail_set_menu = "menu refused";
    test::FakeApp broken(failing);
    auto reply = call(broken, "rebuild_menu");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "menu refused");
}

TEST_F(Commands, PendingDeployIsReplacedAndHandedOutOnce) {
    // With nothing chosen yet the answer is null, the same as after the pending deploy has been
    // handed out.
    EXPECT_EQ(ok_value(call(app, "take_pending_deploy")), json(nullptr));
    // The entry's id carries the server and the site. The second choice replaces the first, so
    // only site 12 is waiting afterwards.
    tray::handle_menu_event(app, "deploy:1:11");
    tray::handle_menu_event(app, "deploy:1:12");
    auto first = call(app, "take_pending_deploy");
    ASSERT_TRUE(first.ok);
    // The server's name comes from the cache. Site 12 is not cached, so its id stands in for the
    // name.
    EXPECT_EQ(first.json, R"({"serverId":1,"serverName":"alpha","siteId":12,"siteName":"12"})");
    EXPECT_EQ(ok_value(call(app, "take_pending_deploy")), json(nullptr));
}

// Two refreshes overlap, and the one that started first ends last. Its result is then in the
// cache, although it was asked for earlier: the order of finishing decides.
TEST_F(Commands, OverlappingRefreshesLastFinishingWins) {
    const std::vector<Server> slow = {server(1, "slow")};
    const std::vector<Server> fast = {server(2, "fast")};
    std::atomic<int> arrivals{0};
    // The first request is answered only after the second one has been answered.
    std::promise<void> fast_answered;
    auto fast_done = fast_answered.get_future().share();
    // The second refresh starts once the first is in the handler: a request recorded is not yet
    // counted, and a busy machine may let the second overtake it in between.
    std::promise<void> slow_arrived;
    forge.set_handler([&, fast_done](const test::RecordedRequest&) {
        // fetch_add returns the value before the addition, so exactly the first request sees 0 and
        // takes the slow branch, even if two arrive together.
        if (arrivals.fetch_add(1) == 0) {
            slow_arrived.set_value();
            fast_done.wait_for(patience);
            return test::Reply::json(servers_body(slow));
        }
        return test::Reply::json(servers_body(fast));
    });

    std::promise<commands::Reply> slow_reply;
    commands::dispatch(app, "fetch_servers", json::object(),
                       [&](commands::Reply reply) { slow_reply.set_value(std::move(reply)); });
    ASSERT_EQ(slow_arrived.get_future().wait_for(patience), std::future_status::ready);
    auto fast_reply = call(app, "fetch_servers");
    EXPECT_TRUE(fast_reply.ok) << fast_reply.error;
    // Checked while the first refresh is still held, which proves that the fast result had been
    // cached before being overwritten.
    EXPECT_EQ(app.state().get_prefs().cached_servers, listed_by(fast));
    // From here on the slow request can be answered; earlier than this, the order of the two would
    // be open.
    fast_answered.set_value();

    auto future = slow_reply.get_future();
    ASSERT_EQ(future.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(future.get().ok);
    EXPECT_EQ(app.state().get_prefs().cached_servers, listed_by(slow));
    // The menu follows the cache: the last one built shows the slow list as well.
    EXPECT_EQ(app.menus().back(), tray::build_menu(true, slow, {site(11, 1, "one.test")}));
}

TEST_F(Commands, EveryCallIsAnsweredExactlyOnceUnderLoad) {
    // Hundreds of requests in seconds: this is about answers, not Forge's minute.
    RequestBudget::of(app.state().forge_account("a1").key(), "old-token",
                      BudgetLimits{.per_window = 1'000'000});
    forge.route("GET", "/api/v1/servers", test::Reply::json(servers_body({server(1, "alpha")})));
    forge.route("GET", "/api/v1/servers/1/sites",
                test::Reply::json(sites_body({site(11, 1, "one.test")})));
    forge.route("POST", "/api/v1/servers/1/sites/11/deployment/deploy",
                test::Reply::status_only(200));
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment/log", test::Reply::text("log"));
    // This history fails on purpose, so that answers with an error are part of the load too.
    forge.route("GET", "/api/v1/servers/1/sites/11/deployment-history",
                test::Reply::status_only(500));

    // The mix holds immediate and background commands, one with an argument of the wrong type and
    // one with an unknown name, so every way to a reply runs at the same time.
    const std::vector<std::pair<std::string, json>> mix = {
        {"get_token", json::object()},
        {"fetch_servers", json::object()},
        {"fetch_sites", json::object()},
        {"deploy_start", json{{"serverId", 1}, {"siteId", 11}}},
        {"deploy_poll", json{{"serverId", 1}, {"siteId", 11}}},
        {"get_preferences", json::object()},
        {"set_select_all", json{{"selectAll", true}}},
        {"set_selected_sites", json{{"siteIds", json::array({11})}}},
        {"take_pending_deploy", json::object()},
        {"deploy_poll", json{{"serverId", "1"}, {"siteId", 11}}},
        {"nope", json::object()},
    };
    constexpr int threads = 4;
    constexpr int rounds = 10;
    // 4 threads with 10 rounds of 11 commands make 440 calls.
    const int total = threads * rounds * static_cast<int>(mix.size());
    // One counter for each call. The vector gets its full size here because atomics cannot be
    // moved, so it could not grow later.
    std::vector<std::atomic<int>> replies(static_cast<std::size_t>(total));
    std::atomic<int> answered{0};
    std::promise<void> all;

    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                for (std::size_t m = 0; m < mix.size(); ++m) {
                    // Gives each call its own number: thread 1, round 2, command 3 is (1 * 10 + 2)
                    // * 11 + 3 = 135. No two calls share a counter, so a double reply cannot hide
                    // a missing one.
                    const auto slot =
                        static_cast<std::size_t>((t * rounds + r) * static_cast<int>(mix.size())) +
                        m;
                    // `total` by value: a reply that is not the last may still compare it
                    // after its count, when the test has moved on.
                    commands::dispatch(app, mix[m].first, mix[m].second,
                                       [&, slot, total](commands::Reply) {
                                           ++replies[slot];
                                           // The increment is atomic and returns the new value, so
                                           // a single reply sees the total and the promise is set
                                           // only once.
                                           if (++answered == total) all.set_value();
                                       });
                }
            }
        });
    }
    // After this all calls have been made, but background commands may still owe their replies,
    // hence the wait that follows.
    for (auto& caller : callers) caller.join();
    ASSERT_EQ(all.get_future().wait_for(60s), std::future_status::ready)
        << answered.load() << " of " << total;
    // Give a stray second reply the chance to show up before counting.
    std::this_thread::sleep_for(200ms);
    // The total alone could also be reached by one call answered twice and another not at all;
    // looking at each counter rules that out.
    for (std::size_t i = 0; i < replies.size(); ++i)
        EXPECT_EQ(replies[i].load(), 1) << "call " << i;
}

}  // namespace
}  // namespace quaylight
