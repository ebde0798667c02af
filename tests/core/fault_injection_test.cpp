// The page commands against a Forge that misbehaves on the wire: every fault ends in exactly one
// reply with the text the page shows, and a failed refresh leaves the cached lists, the saved
// preferences and the tray menu as they were.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/commands.hpp"
#include "fake_app.hpp"
#include "fake_server.hpp"
#include "state.hpp"
#include "tray.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using models::Server;
using models::Site;
using nlohmann::json;
using test::Fault;

Server server(std::uint64_t id, std::string name) {
    return Server{id, std::move(name), "10.0.0.9", true};
}
Site site(std::uint64_t id, std::uint64_t server_id, std::string name) {
    return Site{id, server_id, std::move(name), std::nullopt, std::nullopt, std::nullopt};
}

test::FakeAppOptions app_options(std::string api_url, std::optional<std::string> token) {
    test::FakeAppOptions options;
    options.api_url = std::move(api_url);
    options.token = std::move(token);
    return options;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Collects the replies of many calls by call id, from whatever thread they come. Shared, so a
// reply that arrives after the test body has moved on (or a second, stray reply) lands safely.
class Replies {
  public:
    commands::ReplyCallback slot(int id) {
        return [self = shared_, id](commands::Reply reply) {
            std::lock_guard lock(self->mutex);
            self->by_id[id].push_back(std::move(reply));
            ++self->total;
            self->changed.notify_all();
        };
    }
    bool wait_for_total(std::size_t count, std::chrono::milliseconds limit) const {
        std::unique_lock lock(shared_->mutex);
        return shared_->changed.wait_for(lock, limit, [&] { return shared_->total >= count; });
    }
    std::vector<commands::Reply> of(int id) const {
        std::lock_guard lock(shared_->mutex);
        auto found = shared_->by_id.find(id);
        return found == shared_->by_id.end() ? std::vector<commands::Reply>{} : found->second;
    }
    std::size_t total() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->total;
    }

  private:
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::map<int, std::vector<commands::Reply>> by_id;
        std::size_t total = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Calls a command and waits for its reply. The limit only keeps a broken command from hanging:
// a 50 MB answer under AddressSanitizer on a busy machine has taken over 30 s.
commands::Reply call(AppHandle& app, std::string_view name, const json& args = json::object()) {
    Replies replies;
    commands::dispatch(app, name, args, replies.slot(0));
    if (!replies.wait_for_total(1, 180s)) {
        ADD_FAILURE() << "command " << name << " never answered";
        return {};
    }
    return replies.of(0).front();
}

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

// What a failed command must leave exactly as it was.
struct Snapshot {
    AppPreferences prefs;
    std::string file;
    std::vector<menu::Menu> menus;
};

// A real-service app against a loopback Forge, with cached state worth protecting.
class Faults : public testing::Test {
  protected:
    void SetUp() override {
        app.state().update_prefs([](AppPreferences& prefs) {
            prefs.cached_servers = {server(1, "alpha")};
            prefs.cached_sites = {site(11, 1, "one.test")};
            prefs.accounts.at(0).selected_site_ids = {11};
        });
        save_prefs(app, app.state());
        ASSERT_TRUE(tray::rebuild_tray_menu(app).has_value());
    }

    std::filesystem::path prefs_file() const {
        return app.data_dir() / "com.quaylight.app" / "preferences.json";
    }
    Snapshot snapshot() {
        app.stores().flush_all();
        return {app.state().get_prefs(), read_file(prefs_file()), app.menus()};
    }
    void expect_unchanged(const Snapshot& before) {
        const auto now = snapshot();
        EXPECT_EQ(now.prefs, before.prefs);
        EXPECT_EQ(now.file, before.file);
        EXPECT_EQ(now.menus, before.menus);
    }

    // Site 11's deployment as the legacy API shows it: no history before the POST, then
    // `history` and `log`.
    void serve_deployment(test::Reply history, test::Reply log) {
        forge.set_handler([this, history = std::move(history),
                           log = std::move(log)](const test::RecordedRequest& request) {
            if (request.path == "/api/v1/servers/1/sites/11/deployment/deploy") {
                posted = true;
                return test::Reply::json("{}");
            }
            if (request.path == "/api/v1/servers/1/sites/11/deployment-history")
                return posted ? history : test::Reply::json(R"({"deployments":[]})");
            if (request.path == "/api/v1/servers/1/sites/11/deployment/log") return log;
            return test::Reply::status_only(404);
        });
    }
    // Polls as the page does until the log says something (the limit only keeps a broken
    // test from hanging); the last answer.
    json poll_until_logged() {
        json value;
        for (int i = 0; i < 600; ++i) {
            auto reply = call(app, "deploy_poll", json{{"serverId", 1}, {"siteId", 11}});
            EXPECT_TRUE(reply.ok) << reply.error;
            if (!reply.ok) break;
            EXPECT_TRUE(json::accept(reply.json)) << reply.json;
            value = json::parse(reply.json);
            if (!value.at("log").get<std::string>().empty()) break;
            std::this_thread::sleep_for(100ms);
        }
        return value;
    }

    test::FakeServer forge;
    test::FakeApp app{app_options(forge.base_url() + "/api/v1", "tok")};
    std::atomic<bool> posted = false;
};

// One fault on one route, and the reply the page must see.
struct FaultCase {
    std::string label;
    std::string command;
    json args;
    std::string method;
    std::string path;
    test::Reply reply;
    bool expect_ok;
    std::string text;          // the error text, or the result JSON text
    bool prefix_only = false;  // for transport errors: the text is this prefix and the detail
    // Requests sent: a deploy first looks at the site's newest deployment, and a 429 is sent
    // again after Forge's wait (three times in all).
    std::size_t requests = 1;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) {
    return out << c.label;
}

class FaultTable : public Faults, public testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTable, OneReplyWithTheExactTextAndNothingChanged) {
    const auto& c = GetParam();
    forge.route(c.method, c.path, c.reply);
    const auto before = snapshot();

    Replies replies;
    commands::dispatch(app, c.command, c.args, replies.slot(1));
    ASSERT_TRUE(replies.wait_for_total(1, 30s)) << "no reply";
    // Room for a stray second answer before counting.
    std::this_thread::sleep_for(100ms);
    const auto got = replies.of(1);
    ASSERT_EQ(got.size(), 1u);
    const auto& reply = got.front();

    EXPECT_EQ(reply.ok, c.expect_ok) << reply.error << reply.json;
    const std::string& text = reply.ok ? reply.json : reply.error;
    const std::string expected = c.prefix_only ? "Network error: error sending request for url (" +
                                                     forge.base_url() + c.path + "): "
                                               : c.text;
    if (c.prefix_only) {
        EXPECT_TRUE(text.starts_with(expected)) << text;
        EXPECT_GT(text.size(), expected.size()) << "the transport failure is not described";
        EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    } else {
        EXPECT_EQ(text, expected);
    }
    EXPECT_EQ(forge.request_count(), c.requests);
    expect_unchanged(before);
}

const json deploy_args = {{"serverId", 1}, {"siteId", 11}};
const json body_cut = "{\"servers\":[{\"id\":1,\"name\":\"al";

INSTANTIATE_TEST_SUITE_P(
    Wire, FaultTable,
    testing::Values(
        FaultCase{"ServersResetBeforeHead", "fetch_servers", json::object(), "GET",
                  "/api/v1/servers", test::Reply::failing(Fault::ResetBeforeHead), false, "", true},
        FaultCase{"ServersClosedBeforeHead", "fetch_servers", json::object(), "GET",
                  "/api/v1/servers", test::Reply::failing(Fault::CloseBeforeHead), false, "", true},
        FaultCase{"ServersResetMidBody", "fetch_servers", json::object(), "GET", "/api/v1/servers",
                  test::Reply::json(servers_body({server(2, "beta"), server(3, "gamma")}))
                      .with_fault(Fault::ResetMidBody),
                  false, "Parse error: error decoding response body"},
        FaultCase{
            "ServersClosedMidBody", "fetch_servers", json::object(), "GET", "/api/v1/servers",
            test::Reply::json(servers_body({server(2, "beta")})).with_fault(Fault::CloseMidBody),
            false, "Parse error: error decoding response body"},
        // A complete HTTP answer whose JSON stops half-way; the body is not echoed.
        FaultCase{"ServersJsonCut", "fetch_servers", json::object(), "GET", "/api/v1/servers",
                  test::Reply::json(body_cut.get<std::string>()), false,
                  "Parse error: error decoding response body"},
        FaultCase{"ServersEmptyBody", "fetch_servers", json::object(), "GET", "/api/v1/servers",
                  test::Reply::json(""), false, "Parse error: error decoding response body"},
        FaultCase{"ServersDelayedThenReset", "fetch_servers", json::object(), "GET",
                  "/api/v1/servers", test::Reply::failing(Fault::ResetBeforeHead).with_delay(200ms),
                  false, "", true},
        FaultCase{"SitesResetBeforeHead", "fetch_sites", json::object(), "GET",
                  "/api/v1/servers/1/sites", test::Reply::failing(Fault::ResetBeforeHead), false,
                  "", true},
        FaultCase{"SitesResetMidBody", "fetch_sites", json::object(), "GET",
                  "/api/v1/servers/1/sites",
                  test::Reply::json(sites_body({site(12, 1, "two.test")}))
                      .with_fault(Fault::ResetMidBody),
                  false, "Parse error: error decoding response body"},
        FaultCase{"SitesClosedMidBody", "fetch_sites", json::object(), "GET",
                  "/api/v1/servers/1/sites",
                  test::Reply::json(sites_body({site(12, 1, "two.test")}))
                      .with_fault(Fault::CloseMidBody),
                  false, "Parse error: error decoding response body"},
        FaultCase{"SitesJsonCut", "fetch_sites", json::object(), "GET", "/api/v1/servers/1/sites",
                  test::Reply::json(R"({"sites":[{"id":12,"server_id":1,"name":"tw)"), false,
                  "Parse error: error decoding response body"},
        FaultCase{"DeployResetBeforeHead", "deploy_start", deploy_args, "POST",
                  "/api/v1/servers/1/sites/11/deployment/deploy",
                  // The POST goes over the look's connection; reset before any answer, libcurl
                  // sends it once more on a fresh one.
                  test::Reply::failing(Fault::ResetBeforeHead), false, "", true, 3},
        // The deploy answer's body is never read, so a connection lost in it does not matter.
        FaultCase{"DeployResetMidBody", "deploy_start", deploy_args, "POST",
                  "/api/v1/servers/1/sites/11/deployment/deploy",
                  test::Reply::json(R"({"ok":true,"padding":"xxxxxxxxxxxxxxxx"})")
                      .with_fault(Fault::ResetMidBody),
                  true, "null", false, 2},
        // Sent again after Forge's wait; reported only when Forge keeps refusing.
        FaultCase{"DeployTooManyRequests", "deploy_start", deploy_args, "POST",
                  "/api/v1/servers/1/sites/11/deployment/deploy",
                  test::Reply::status_only(429).with_header("Retry-After", "1"), false,
                  "Server error: HTTP 429 Too Many Requests", false, 4}),
    [](const testing::TestParamInfo<FaultCase>& info) { return info.param.label; });

// Following a deployment never fails on the service's account: a broken output or status
// answer becomes a line beside the log while the monitor asks again later, and nothing cached
// changes. Before the POST the site's history is empty; afterwards it answers as the case says.
struct PollFault {
    std::string label;
    test::Reply log;
    test::Reply history;
    std::string expected_log;
    bool log_prefix_only = false;  // the log starts with this text, a network error's prefix
    bool has_deployment;
};

std::ostream& operator<<(std::ostream& out, const PollFault& c) {
    return out << c.label;
}

class PollFaultTable : public Faults, public testing::WithParamInterface<PollFault> {};

constexpr const char* log_path = "/api/v1/servers/1/sites/11/deployment/log";
constexpr const char* history_path = "/api/v1/servers/1/sites/11/deployment-history";
const std::string one_deploying =
    R"({"deployments":[{"id":9,"server_id":1,"site_id":11,"status":"deploying","commit_hash":null,)"
    R"("commit_message":null,"started_at":null}]})";

TEST_P(PollFaultTable, ThePollStillAnswers) {
    const auto& c = GetParam();
    serve_deployment(c.history, c.log);
    const auto before = snapshot();
    ASSERT_TRUE(call(app, "deploy_start", deploy_args).ok);

    const json value = poll_until_logged();
    const std::string log = value.at("log").get<std::string>();
    if (c.log_prefix_only) {
        const std::string path = c.has_deployment ? log_path : history_path;
        const std::string prefix = c.expected_log +
                                   "Network error: error sending request for url (" +
                                   forge.base_url() + path + "): ";
        EXPECT_TRUE(log.starts_with(prefix)) << log;
    } else {
        EXPECT_EQ(log, c.expected_log);
    }
    // The deployment this program asked for is still under way as far as anyone knows.
    EXPECT_EQ(value.at("status"), "deploying");
    EXPECT_EQ(value.at("deployment").is_object(), c.has_deployment) << value.dump();
    expect_unchanged(before);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, PollFaultTable,
    testing::Values(
        PollFault{"LogResetMidBody",
                  test::Reply::text("Cloning into release...\n").with_fault(Fault::ResetMidBody),
                  test::Reply::json(one_deploying),
                  "Failed to fetch log: Parse error: error decoding response body", false, true},
        PollFault{"LogClosedMidBody",
                  test::Reply::text("Cloning into release...\n").with_fault(Fault::CloseMidBody),
                  test::Reply::json(one_deploying),
                  "Failed to fetch log: Parse error: error decoding response body", false, true},
        PollFault{"LogResetBeforeHead", test::Reply::failing(Fault::ResetBeforeHead),
                  test::Reply::json(one_deploying), "Failed to fetch log: ", true, true},
        PollFault{"HistoryResetMidBody", test::Reply::text("log"),
                  test::Reply::json(one_deploying).with_fault(Fault::ResetMidBody),
                  "Failed to fetch status: Parse error: error decoding response body", false,
                  false},
        PollFault{"HistoryJsonCut", test::Reply::text("log"),
                  test::Reply::json(R"({"deployments":[{"id":9,"ser)"),
                  "Failed to fetch status: Parse error: error decoding response body", false,
                  false},
        PollFault{"BothReset", test::Reply::text("log").with_fault(Fault::ResetMidBody),
                  test::Reply::failing(Fault::ResetBeforeHead), "Failed to fetch status: ", true,
                  false}),
    [](const testing::TestParamInfo<PollFault>& info) { return info.param.label; });

// Names that are not UTF-8 inside an otherwise valid list: the reader refuses the whole answer
// as undecodable, so nothing that is not UTF-8 reaches the cache, the file or a page.
struct BadBytes {
    std::string label;
    std::string command;
    std::string path;
    std::string body;
};

std::ostream& operator<<(std::ostream& out, const BadBytes& c) {
    return out << c.label;
}

class InvalidUtf8 : public Faults, public testing::WithParamInterface<BadBytes> {};

TEST_P(InvalidUtf8, ListIsRefusedAsUndecodable) {
    const auto& c = GetParam();
    forge.route("GET", c.path, test::Reply::json(c.body));
    const auto before = snapshot();
    auto reply = call(app, c.command);
    EXPECT_FALSE(reply.ok) << reply.json;
    EXPECT_EQ(reply.error, "Parse error: error decoding response body");
    expect_unchanged(before);
    auto page_view = call(app, "get_preferences");
    EXPECT_TRUE(json::accept(page_view.json)) << page_view.json;
}

INSTANTIATE_TEST_SUITE_P(
    Names, InvalidUtf8,
    testing::Values(
        BadBytes{"ServerNameFfFe", "fetch_servers", "/api/v1/servers",
                 "{\"servers\":[{\"id\":5,\"name\":\"web-\xff\xfe-01\",\"ip_address\":null,\"is_"
                 "ready\":true}]}"},
        BadBytes{
            "ServerNameLoneLeadByte", "fetch_servers", "/api/v1/servers",
            "{\"servers\":[{\"id\":5,\"name\":\"\xc3\",\"ip_address\":null,\"is_ready\":true}]}"},
        BadBytes{"ServerNameOverlongSlash", "fetch_servers", "/api/v1/servers",
                 "{\"servers\":[{\"id\":5,\"name\":\"a\xc0\xaf"
                 "b\",\"ip_address\":null,\"is_ready\":true}]}"},
        BadBytes{"SiteNameFfFe", "fetch_sites", "/api/v1/servers/1/sites",
                 "{\"sites\":[{\"id\":51,\"server_id\":1,\"name\":\"\xff\xfeshop.test\"}]}"},
        // Bad bytes in a key that is skipped still make the answer undecodable.
        BadBytes{"SkippedFieldFfFe", "fetch_sites", "/api/v1/servers/1/sites",
                 "{\"sites\":[{\"id\":51,\"server_id\":1,\"name\":\"ok\",\"extra\":\"\xff\"}]}"}),
    [](const testing::TestParamInfo<BadBytes>& info) { return info.param.label; });

// The log is text, not JSON: its bad bytes are replaced and the poll's reply stays valid JSON.
TEST_F(Faults, InvalidUtf8InTheLogIsReplaced) {
    serve_deployment(test::Reply::json(one_deploying), test::Reply::text("ok \xff\xfe done"));
    ASSERT_TRUE(call(app, "deploy_start", deploy_args).ok);
    EXPECT_EQ(poll_until_logged().at("log"), "ok \xEF\xBF\xBD\xEF\xBF\xBD done");
}

// Peak resident memory of this process, in MiB (Linux).
long peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
    }
    return -1;
}

// A 50 MB answer is read to its end and decoded without keeping a document of it: the list
// behind the padding is what gets cached.
TEST_F(Faults, FiftyMegabyteServerListCompletes) {
#if defined(__SANITIZE_THREAD__)
    // Decoding 50 MB under ThreadSanitizer takes minutes on a busy machine and shares its
    // threads with every other fetch; the main and AddressSanitizer builds run it.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    std::string body = R"({"padding":")";
    body.append(50u * 1024 * 1024, 'x');
    body += R"(","servers":[{"id":8,"name":"big","ip_address":null,"is_ready":true}]})";
    forge.route("GET", "/api/v1/servers", test::Reply::json(std::move(body)));
    const long peak_before = peak_rss_mib();

    auto reply = call(app, "fetch_servers");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(json::parse(reply.json),
              json::parse(R"([{"id":8,"name":"big","ip_address":null,"is_ready":true,
                              "organization_slug":null,"organization_name":null,
                              "account":"a1"}])"));
    Server big{8, "big", std::nullopt, true};
    big.account = "a1";
    EXPECT_EQ(app.state().get_prefs().cached_servers, std::vector<Server>{big});
    // The route, the engine's buffer and the server's send copy account for a few copies of
    // the body; a document built from it would cost many times that.
    const long grown = peak_rss_mib() - peak_before;
    RecordProperty("peak_rss_growth_mib", std::to_string(grown));
    EXPECT_LT(grown, 600) << "peak resident memory grew by " << grown << " MiB";
}

// The one shape of 429 storm: every call in flight at once, each sent again after Forge's wait
// as often as the budget allows a refused request, each answered once, nothing cached.
TEST_F(Faults, TooManyRequestsStormAnswersEachCallOnce) {
    forge.route("GET", "/api/v1/servers",
                test::Reply::status_only(429, R"({"message":"Too Many Attempts."})")
                    .with_header("Retry-After", "1"));
    const auto before = snapshot();
    // Within the budget's 50 requests a minute, each call's three sends included.
    constexpr int calls = 16;
    Replies replies;
    for (int id = 0; id < calls; ++id)
        commands::dispatch(app, "fetch_servers", json::object(), replies.slot(id));
    ASSERT_TRUE(replies.wait_for_total(calls, 60s)) << replies.total() << " of " << calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(replies.total(), static_cast<std::size_t>(calls));
    for (int id = 0; id < calls; ++id) {
        const auto got = replies.of(id);
        ASSERT_EQ(got.size(), 1u) << "call " << id;
        EXPECT_FALSE(got.front().ok);
        EXPECT_EQ(got.front().error, "Server error: HTTP 429 Too Many Requests");
    }
    EXPECT_EQ(forge.request_count(), static_cast<std::size_t>(calls) * 3);
    expect_unchanged(before);
}

// A Forge that accepts and never answers holds only its own call: everything else goes on.
// The test owns the server and the app so it can choose the order they go away in.
enum class Teardown { ServerFirst, AppFirst };

class SilentForge : public testing::TestWithParam<Teardown> {};

TEST_P(SilentForge, HoldsOnlyItsOwnCall) {
    auto forge = std::make_unique<test::FakeServer>();
    auto app = std::make_unique<test::FakeApp>(app_options(forge->base_url() + "/api/v1", "tok"));
    app->state().update_prefs(
        [](AppPreferences& prefs) { prefs.cached_servers = {server(1, "alpha")}; });
    forge->route("GET", "/api/v1/servers", test::Reply::failing(Fault::NeverAnswer));
    forge->route("GET", "/api/v1/servers/1/sites",
                 test::Reply::json(sites_body({site(11, 1, "one.test")})));
    forge->route("GET", log_path, test::Reply::text("building"));
    forge->route("GET", history_path, test::Reply::json(one_deploying));

    Replies hung;
    commands::dispatch(*app, "fetch_servers", json::object(), hung.slot(0));
    ASSERT_TRUE(forge->wait_for_requests(1, 10s));

    // Meanwhile every other command answers.
    auto prefs = call(*app, "get_preferences");
    ASSERT_TRUE(prefs.ok);
    EXPECT_EQ(json::parse(prefs.json).at("cachedServers").at(0).at("name"), "alpha");

    const auto menus_before = app->menus().size();
    ASSERT_TRUE(call(*app, "set_select_all", json{{"selectAll", true}}).ok);
    EXPECT_EQ(app->menus().size(), menus_before + 1);

    auto sites = call(*app, "fetch_sites");
    ASSERT_TRUE(sites.ok) << sites.error;
    auto listed = site(11, 1, "one.test");
    listed.account = "a1";
    EXPECT_EQ(app->state().get_prefs().cached_sites, std::vector<Site>{listed});

    // A site never deployed from here is answered from what the monitor knows: nothing.
    auto poll = call(*app, "deploy_poll", deploy_args);
    ASSERT_TRUE(poll.ok) << poll.error;
    EXPECT_EQ(json::parse(poll.json).at("status"), "unknown");

    ASSERT_TRUE(call(*app, "set_selected_sites", json{{"siteIds", json::array({11})}}).ok);
    EXPECT_EQ(app->menus().size(), menus_before + 3);
    EXPECT_EQ(app->menus().back(),
              tray::build_menu(true, {server(1, "alpha")}, {site(11, 1, "one.test")}));

    // Still nothing for the silent call.
    EXPECT_FALSE(hung.wait_for_total(1, 1500ms));
    EXPECT_EQ(hung.total(), 0u);
    const auto prefs_while_hung = app->state().get_prefs();

    if (GetParam() == Teardown::ServerFirst) {
        // The closed connection ends the call with a transport error; nothing is cached.
        forge.reset();
        ASSERT_TRUE(hung.wait_for_total(1, 30s));
        const auto got = hung.of(0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_FALSE(got.front().ok);
        EXPECT_TRUE(got.front().error.starts_with(
            "Network error: error sending request for url (http://127.0.0.1:"))
            << got.front().error;
        EXPECT_EQ(app->state().get_prefs(), prefs_while_hung);
        app.reset();
    } else {
        // The app goes first with the request still open; the late failure must not touch it.
        app.reset();
        forge.reset();
        ASSERT_TRUE(hung.wait_for_total(1, 30s));
        EXPECT_EQ(hung.of(0).size(), 1u);
        EXPECT_FALSE(hung.of(0).front().ok);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(hung.total(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Teardowns, SilentForge,
                         testing::Values(Teardown::ServerFirst, Teardown::AppFirst),
                         [](const testing::TestParamInfo<Teardown>& info) {
                             return info.param == Teardown::ServerFirst ? "ServerFirst"
                                                                        : "AppFirst";
                         });

}  // namespace
}  // namespace quaylight
