// The client on a legacy base (/api/v1): the requests it sends, how it judges statuses and
// bodies, the log's charset, the transport's failures and the sites of many servers.
#include "forge/api_client.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_server.hpp"

namespace quaylight {
namespace {

using namespace std::chrono_literals;
using models::Server;
using models::Site;
using test::FakeServer;
using test::Fault;
using test::RecordedRequest;
using test::Reply;

// Runs one operation and waits for its single answer.
template <class T>
ApiResult<T> await(const std::function<void(ApiCallback<T>)>& start) {
    // The callback holds its own share of the promise, so the promise stays alive while set_value
    // is still finishing on the answering thread, even if get() has already returned here. A
    // promise takes one value only: an operation that answered twice would make set_value throw.
    auto promise = std::make_shared<std::promise<ApiResult<T>>>();
    auto future = promise->get_future();
    start([promise](ApiResult<T> result) { promise->set_value(std::move(result)); });
    // There is no timeout: an operation that never calls back hangs the test instead of failing
    // it.
    return future.get();
}

// Any operation, reduced to its error (or none) for the tables below.
using Operation =
    std::function<std::optional<ApiError>(const ApiClient&, const std::string& token)>;

// T has to be named by the caller because nothing in the arguments reveals it; Call is deduced
// from the lambda.
template <class T, class Call>
Operation operation(Call call) {
    // The call is captured by value, since the returned Operation is kept in constants and
    // parameter tables long after this function has ended.
    return [call](const ApiClient& client, const std::string& token) -> std::optional<ApiError> {
        // Capturing by reference works here because await blocks until the answer is in, so
        // client, token and call outlive the operation.
        auto result = await<T>([&](ApiCallback<T> done) { call(client, token, std::move(done)); });
        // Success becomes nullopt and the value is dropped. In the tests EXPECT_FALSE(op(...))
        // therefore means that the operation succeeded, and ASSERT_TRUE(error) that it failed.
        if (result) return std::nullopt;
        return result.error();
    };
}

const Operation fetch_server_listing = operation<ServerListing>(
    [](const ApiClient& c, const std::string& t, auto done) { c.fetch_server_listing(t, done); });
const Operation fetch_sites =
    operation<std::vector<Site>>([](const ApiClient& c, const std::string& t, auto done) {
        c.fetch_sites_for_server(t, Server{.id = 7, .name = "a"}, done);
    });
// One server is ready and one is not, so the two paths expected in the request table also show
// that is_ready does not decide who is asked.
const Operation fetch_all_sites =
    operation<std::vector<Site>>([](const ApiClient& c, const std::string& t, auto done) {
        c.fetch_all_sites(t,
                          {Server{.id = 7, .name = "a", .ip_address = {}, .is_ready = true},
                           Server{.id = 8, .name = "b", .ip_address = {}, .is_ready = false}},
                          done);
    });
// In {{}, 7, 42} the first member stays empty, 7 is the server and 42 the site, which gives
// /servers/7/sites/42/... in the paths below.
const Operation deploy =
    operation<DeployStarted>([](const ApiClient& c, const std::string& t, auto done) {
        c.deploy(t, {{}, 7, 42}, done);
    });
// A legacy base has no log per deployment: whatever the id, the output is the site's latest log.
constexpr std::uint64_t any_deployment = 9;
const Operation deployment_output =
    operation<std::string>([](const ApiClient& c, const std::string& t, auto done) {
        c.deployment_output(t, {{}, 7, 42}, any_deployment, done);
    });
const Operation deployment_history = operation<std::vector<models::Deployment>>(
    [](const ApiClient& c, const std::string& t, auto done) {
        c.deployment_history(t, {{}, 7, 42}, done);
    });

// One body carries the key of each listing, so a single handler can answer whichever operation is
// under test. It relies on the parsers ignoring keys they do not need; the log takes the same body
// as plain text.
const std::string every_envelope = R"({"servers":[],"sites":[],"deployments":[]})";

// The name is pasted in without JSON escaping, so it must not contain quotes or backslashes. The
// id doubles as the last part of the address: id 9 gives 10.0.0.9.
std::string server_json(int id, const std::string& name, bool ready) {
    return R"({"id":)" + std::to_string(id) + R"(,"name":")" + name + R"(","ip_address":"10.0.0.)" +
           std::to_string(id) + R"(","is_ready":)" + (ready ? "true" : "false") + "}";
}

std::string sites_json(int server_id, std::initializer_list<int> ids) {
    std::string out = R"({"sites":[)";
    for (int id : ids) {
        // The last character tells whether a record came before: after the opening bracket there
        // is no comma, after a closing brace there is one. An empty id list skips the loop and
        // yields {"sites":[]}.
        if (out.back() != '[') out += ",";
        out += R"({"id":)" + std::to_string(id) + R"(,"server_id":)" + std::to_string(server_id) +
               R"(,"name":"site)" + std::to_string(id) +
               R"(.test","deployment_status":null,"repository":null,"repository_branch":null})";
    }
    return out + "]}";
}

// The member order matters. The client's initialiser reads the server's address and takes the
// engine, so both must be declared before it; destruction then runs in reverse, client first and
// server last. Each test gets a fresh fixture, so request counts start at zero.
class ApiClientTest : public ::testing::Test {
  protected:
    FakeServer server;
    http::Engine engine;
    ApiClient client{ForgeAccount::at(server.base_url() + "/api/v1"), engine};
};

// ---- requests ----

class TrailingSlashTest : public ApiClientTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(TrailingSlashTest, GivesTheSameRequestUrls) {
    server.set_handler([](const RecordedRequest&) { return Reply::json(every_envelope); });
    // The fixture's client already stands on the plain base, so the test builds its own with the
    // suffix. For "//" the base ends in /api/v1// and must be cut back to /api/v1.
    ApiClient slashed(ForgeAccount::at(server.base_url() + "/api/v1" + GetParam()), engine);
    EXPECT_EQ(slashed.base_url(), server.base_url() + "/api/v1");
    EXPECT_FALSE(fetch_server_listing(slashed, "t"));
    EXPECT_FALSE(deployment_output(slashed, "t"));
    // Both operations were awaited one after the other, so the listing is recorded first and the
    // log second.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/api/v1/servers");
    EXPECT_EQ(seen[1].path, "/api/v1/servers/7/sites/42/deployment/log");
}

INSTANTIATE_TEST_SUITE_P(Suffixes, TrailingSlashTest, ::testing::Values("", "/", "//"));

struct RequestCase {
    // Used as the suffix of the generated test name, so it must be unique within the table and
    // limited to letters, digits and underscores.
    const char* name;
    Operation op;
    const char* method;
    // Paths relative to /api/v1, in the order in which the requests must arrive.
    std::vector<std::string> paths;
};

class RequestShapeTest : public ApiClientTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestShapeTest, SendsMethodPathAndHeaders) {
    const auto& c = GetParam();
    server.set_handler([](const RecordedRequest&) { return Reply::json(every_envelope); });
    // The token goes out exactly as stored, blanks included.
    EXPECT_FALSE(c.op(client, " tok en "));
    auto seen = server.requests();
    // This has to be an ASSERT: the loop runs over the recorded requests and indexes the expected
    // paths with the same i, so a surplus request would read past their end.
    ASSERT_EQ(seen.size(), c.paths.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].method, c.method);
        EXPECT_EQ(seen[i].path, "/api/v1" + c.paths[i]);
        EXPECT_EQ(seen[i].header("Accept"), "application/json");
        // Two blanks follow Bearer: the header's separator and the token's own leading one. The
        // trailing blank must survive as well.
        EXPECT_EQ(seen[i].header("Authorization"), "Bearer  tok en ");
        // nullopt means that the header is absent, not merely empty.
        EXPECT_EQ(seen[i].header("User-Agent"), std::nullopt);
        // This holds for the POST of a deployment too: it is described by its path alone.
        EXPECT_TRUE(seen[i].body.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RequestShapeTest,
    ::testing::Values(
        RequestCase{"fetch_server_listing", fetch_server_listing, "GET", {"/servers"}},
        RequestCase{"fetch_sites_for_server", fetch_sites, "GET", {"/servers/7/sites"}},
        RequestCase{
            "fetch_all_sites", fetch_all_sites, "GET", {"/servers/7/sites", "/servers/8/sites"}},
        RequestCase{"deploy", deploy, "POST", {"/servers/7/sites/42/deployment/deploy"}},
        RequestCase{
            "deployment_output", deployment_output, "GET", {"/servers/7/sites/42/deployment/log"}},
        RequestCase{"deployment_history",
                    deployment_history,
                    "GET",
                    {"/servers/7/sites/42/deployment-history"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty token is neither refused before sending nor does it drop the header: the value is just
// the scheme and its separator.
TEST_F(ApiClientTest, AnEmptyTokenIsSentAsItIs) {
    server.set_handler([](const RecordedRequest&) { return Reply::json(every_envelope); });
    EXPECT_FALSE(fetch_server_listing(client, ""));
    ASSERT_EQ(server.request_count(), 1u);
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer ");
}

// ---- status judgement ----

struct StatusCase {
    int status;
    std::string body;
    std::string display;
};

// Combine crosses 11 status cases with 4 operations, giving 44 tests, so the mapping is shown to
// be the same whether the operation parses JSON, takes text or discards the body.
class StatusTest : public ApiClientTest,
                   public ::testing::WithParamInterface<std::tuple<StatusCase, Operation>> {};

TEST_P(StatusTest, MapsTheStatusWithoutReadingTheBody) {
    const auto& [c, op] = GetParam();
    // A refused request is sent once: the text a page would see if Forge kept refusing.
    RequestBudget budget(BudgetLimits{.sends_per_request = 1});
    client.set_budget(&budget);
    // Capturing c by reference is enough, because the test parameter lives as long as the test and
    // the operation is awaited before it ends.
    server.set_handler([&c](const RecordedRequest&) { return Reply::json(c.body, c.status); });
    auto error = op(client, "t");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), c.display);
}

// Several bodies are there to mislead: a well-formed {"servers":[]} under 403 or 500 must still be
// an error, and a JSON message must not leak into the text. 401 and 403 share one wording, a 302
// is reported as an error like the rest, and 599 shows what is displayed for a code without a
// reason phrase.
INSTANTIATE_TEST_SUITE_P(
    Statuses, StatusTest,
    ::testing::Combine(
        ::testing::Values(
            StatusCase{401, "", "Invalid or expired API token"},
            StatusCase{401, R"({"message":"Unauthenticated."})", "Invalid or expired API token"},
            StatusCase{403, "<html>Forbidden</html>", "Invalid or expired API token"},
            StatusCase{403, R"({"servers":[]})", "Invalid or expired API token"},
            StatusCase{404, R"({"message":"Not found"})", "Server error: HTTP 404 Not Found"},
            StatusCase{500, R"({"servers":[]})", "Server error: HTTP 500 Internal Server Error"},
            StatusCase{422, R"({"errors":{}})", "Server error: HTTP 422 Unprocessable Entity"},
            StatusCase{429, "", "Server error: HTTP 429 Too Many Requests"},
            StatusCase{302, "", "Server error: HTTP 302 Found"},
            StatusCase{503, "down", "Server error: HTTP 503 Service Unavailable"},
            StatusCase{599, "", "Server error: HTTP 599 <unknown status code>"}),
        ::testing::Values(fetch_server_listing, deploy, deployment_output, deployment_history)));

// ---- bodies ----

struct BadBodyCase {
    const char* name;
    Operation op;
    Reply reply;
};

class BadBodyTest : public ApiClientTest, public ::testing::WithParamInterface<BadBodyCase> {};

// Whatever the cause, the text is the same fixed sentence, so content from the server never
// reaches the display through this path.
TEST_P(BadBodyTest, IsAParseErrorThatDoesNotEchoTheBody) {
    const auto& c = GetParam();
    server.set_handler([&c](const RecordedRequest&) { return c.reply; });
    auto error = c.op(client, "t");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Parse error: error decoding response body");
}

// An empty body is not an empty list, a missing key is not one either, and a single bad record (id
// -1) rejects the whole reply. A connection lost after the head counts as a parse error, unlike
// one lost before it. The log has no structure to violate, so a broken transfer is its only case
// here.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BadBodyTest,
    ::testing::Values(
        BadBodyCase{"html_servers", fetch_server_listing,
                    Reply::text("<html><body>Login</body></html>", "text/html")},
        BadBodyCase{"empty_servers", fetch_server_listing, Reply::json("")},
        BadBodyCase{"wrong_key_servers", fetch_server_listing, Reply::json(R"({"sites":[]})")},
        BadBodyCase{"bad_record_sites", fetch_sites, Reply::json(R"({"sites":[{"id":-1}]})")},
        BadBodyCase{"array_history", deployment_history, Reply::json("[]")},
        BadBodyCase{"cut_servers", fetch_server_listing,
                    Reply::json(R"({"servers":[]})").with_fault(Fault::CloseMidBody)},
        BadBodyCase{"reset_history", deployment_history,
                    Reply::json(R"({"deployments":[]})").with_fault(Fault::ResetMidBody)},
        BadBodyCase{"reset_log", deployment_output,
                    Reply::text("Cloning...").with_fault(Fault::ResetMidBody)}),
    [](const auto& info) { return std::string(info.param.name); });

// The records are chosen so that sorting would show: 9 comes before 2, zeta before alpha, and the
// server that is not ready before the ready one.
TEST_F(ApiClientTest, ServerListingKeepsOrderAndServersThatAreNotReady) {
    server.route("GET", "/api/v1/servers",
                 Reply::json(R"({"servers":[)" + server_json(9, "zeta", false) + "," +
                             server_json(2, "alpha", true) + "]}"));
    auto result = await<ServerListing>([&](auto done) { client.fetch_server_listing("t", done); });
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->servers.size(), 2u);
    // Comparing the whole record checks all its listed fields at once, including that is_ready
    // false is carried over and does not filter the server out.
    EXPECT_EQ(result->servers[0],
              (Server{.id = 9, .name = "zeta", .ip_address = "10.0.0.9", .is_ready = false}));
    EXPECT_EQ(result->servers[1].name, "alpha");
}

TEST_F(ApiClientTest, DeploySucceedsOnAny2xxWhateverTheBody) {
    // The success of a deployment rests on the status alone, so the bodies range from none to
    // broken JSON and HTML.
    const std::vector<Reply> replies = {Reply::status_only(200),
                                        Reply::text("junk{", "application/json"),
                                        Reply::status_only(202, "<html>"), Reply::status_only(204),
                                        // A body that never ends is not waited for.
                                        Reply::json("{").with_fault(Fault::StallMidBody)};
    for (const auto& reply : replies) {
        server.route("POST", "/api/v1/servers/7/sites/42/deployment/deploy", reply);
        // The replies share this one line, so the status and body are printed to tell which of
        // them failed.
        EXPECT_FALSE(deploy(client, "t")) << reply.status << " " << reply.body;
    }
}

struct LogCase {
    const char* name;
    Reply reply;
    // Expected as UTF-8 bytes, whatever charset the reply was sent in.
    std::string expected;
};

class LogTest : public ApiClientTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(LogTest, DecodesTheLogByItsCharset) {
    server.route("GET", "/api/v1/servers/7/sites/42/deployment/log", GetParam().reply);
    auto result = await<std::string>([&](auto done) {
        client.deployment_output("t", {{}, 7, 42}, any_deployment, done);
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, GetParam().expected);
}

// In the latin1 case each byte E9 becomes the pair C3 A9; in the BOM case the leading EF BB BF
// vanishes and the ellipsis E2 80 A6 stays. Terminal escapes and JSON quotes pass through
// untouched, and an empty log is a success. The BOM literal is split in two because C is a hex
// digit: joined, the escape would swallow the first letter of Cloning.
INSTANTIATE_TEST_SUITE_P(
    Logs, LogTest,
    ::testing::Values(
        LogCase{"plain", Reply::text("\x1B[32mDone\x1B[0m\n"), "\x1B[32mDone\x1B[0m\n"},
        LogCase{"latin1", Reply::text("Caf\xE9 d\xE9ploy\xE9", "text/plain; charset=iso-8859-1"),
                "Caf\xC3\xA9 d\xC3\xA9ploy\xC3\xA9"},
        LogCase{"utf8_bom",
                Reply::text("\xEF\xBB\xBF"
                            "Cloning\xE2\x80\xA6",
                            "text/plain"),
                "Cloning\xE2\x80\xA6"},
        LogCase{"json_content_type_is_still_text", Reply::json(R"("quoted")"), R"("quoted")"},
        LogCase{"empty", Reply::status_only(200), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- transport ----

TEST(ApiClientNetwork, UnreachableHostNamesTheUrl) {
    // The port is left at zero in the address, so bind lets the system choose a free one and
    // getsockname reads back which.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads this as the size of the buffer before writing the actual length into it,
    // so it must be set beforehand.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);  // bound, never listened: the port refuses
    // The port is stored in network byte order and must be converted before it is printed.
    const std::string base =
        "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/api/v1";

    http::Engine engine;
    // The extra slash checks that the URL named in the error is the normalised one, with a single
    // slash before servers.
    ApiClient client(ForgeAccount::at(base + "/"), engine);
    auto error = fetch_server_listing(client, "t");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ApiError::Kind::NetworkError);
    EXPECT_EQ(error->display(), "Network error: error sending request for url (" + base +
                                    "/servers): Couldn't connect to server");
}

// Building a client on a malformed base does not fail; the error arrives through the callback of
// the operation, like other transport failures.
TEST(ApiClientNetwork, MalformedBaseUrlFailsOnTheFirstRequest) {
    http::Engine engine;
    ApiClient client(ForgeAccount::at("::nonsense/api/v1"), engine);
    auto error = deploy(client, "t");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ApiError::Kind::NetworkError);
    // Only the URL is checked, joined from the base as given and the path; the wording around it
    // is left open.
    EXPECT_NE(error->payload.find("::nonsense/api/v1/servers/7/sites/42/deployment/deploy"),
              std::string::npos);
}

// Without a head there is no status to judge, so the failure stays a network error that names the
// URL. The same reset in the middle of a body is a parse error instead.
TEST_F(ApiClientTest, ResetBeforeTheHeadIsANetworkError) {
    server.set_handler(
        [](const RecordedRequest&) { return Reply::failing(Fault::ResetBeforeHead); });
    auto error = deployment_history(client, "t");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ApiError::Kind::NetworkError);
    EXPECT_NE(
        error->payload.find(server.base_url() + "/api/v1/servers/7/sites/42/deployment-history"),
        std::string::npos);
}

TEST(ApiClientTls, FetchesOverTls) {
    // TLS is chosen when the server is constructed, so this test cannot use the fixture. The
    // server must also come before the engine, which takes its CA file.
    FakeServer server(FakeServer::Tls::On);
    server.route("GET", "/api/v1/servers",
                 Reply::json(R"({"servers":[)" + server_json(1, "web", true) + "]}"));
    http::Engine engine({.ca_file = server.ca_file()});
    ApiClient client(ForgeAccount::at(server.base_url() + "/api/v1"), engine);
    auto result = await<ServerListing>([&](auto done) { client.fetch_server_listing("t", done); });
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->servers.size(), 1u);
    EXPECT_EQ(result->servers[0].name, "web");
}

// ---- fetch_all_sites ----

Server server_record(std::uint64_t id) {
    // Only the id matters to these tests, as it selects the path; the name is derived from it.
    return Server{.id = id, .name = "s" + std::to_string(id), .ip_address = {}, .is_ready = true};
}

TEST_F(ApiClientTest, AllSitesComeGroupedByServerInOrder) {
    // Neither the servers (3, 1, 2) nor the sites of server 3 (31, 30) are in ascending order, so
    // sorting at either level would show. Server 1 has no sites and adds nothing, but it is still
    // asked.
    server.route("GET", "/api/v1/servers/3/sites", Reply::json(sites_json(3, {31, 30})));
    server.route("GET", "/api/v1/servers/1/sites", Reply::json(sites_json(1, {})));
    server.route("GET", "/api/v1/servers/2/sites", Reply::json(sites_json(2, {20})));
    auto result = await<std::vector<Site>>([&](auto done) {
        client.fetch_all_sites("t", {server_record(3), server_record(1), server_record(2)}, done);
    });
    ASSERT_TRUE(result) << result.error().display();
    std::vector<std::uint64_t> ids;
    for (const auto& site : *result) ids.push_back(site.id);
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{31, 30, 20}));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/v1/servers/3/sites");
    EXPECT_EQ(seen[1].path, "/api/v1/servers/1/sites");
    EXPECT_EQ(seen[2].path, "/api/v1/servers/2/sites");
}

TEST_F(ApiClientTest, TheFirstFailingServerEndsAllSitesAndLaterOnesAreNotAsked) {
    server.route("GET", "/api/v1/servers/1/sites", Reply::json(sites_json(1, {10})));
    server.route("GET", "/api/v1/servers/2/sites", Reply::status_only(500));
    server.route("GET", "/api/v1/servers/3/sites", Reply::json(sites_json(3, {30})));
    auto result = await<std::vector<Site>>([&](auto done) {
        client.fetch_all_sites("t", {server_record(1), server_record(2), server_record(3)}, done);
    });
    // Site 10 had already been fetched from server 1, yet the result holds only the error: there
    // is no partial list.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Server error: HTTP 500 Internal Server Error");
    auto seen = server.requests();
    // Two requests mean that server 3 was not asked, and also that the 500 was not retried.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/api/v1/servers/2/sites");
}

// With nothing to fetch the callback must still be called, or await would block forever.
TEST_F(ApiClientTest, AllSitesOfNoServersIsEmptyWithoutARequest) {
    auto result =
        await<std::vector<Site>>([&](auto done) { client.fetch_all_sites("t", {}, done); });
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->empty());
    EXPECT_EQ(server.request_count(), 0u);
}

// The refusal is decided in the client: the error comes through the callback as usual, but the
// server sees nothing.
TEST_F(ApiClientTest, TheDeploymentStateCannotBeResetWithoutARequest) {
    auto result = await<void>([&](auto done) {
        client.reset_deployment_state("t", SiteRef{std::nullopt, 7, 8}, done);
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Server error: Forge's legacy API cannot reset the deployment state");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ApiClientTest, AllSitesOutlivesTheClientThatStartedIt) {
    server.route("GET", "/api/v1/servers/1/sites", Reply::json(sites_json(1, {10})));
    server.route("GET", "/api/v1/servers/2/sites", Reply::json(sites_json(2, {20})));
    // Declared outside the block because the callback may write to it after the client is gone.
    std::promise<ApiResult<std::vector<Site>>> promise;
    {
        // Sites are fetched one server after another, so the second request may be due when this
        // client no longer exists. The running operation must therefore keep what it needs itself;
        // the engine belongs to the fixture and stays alive.
        ApiClient short_lived(ForgeAccount::at(server.base_url() + "/api/v1"), engine);
        short_lived.fetch_all_sites("t", {server_record(1), server_record(2)},
                                    [&](auto result) { promise.set_value(std::move(result)); });
    }
    auto result = promise.get_future().get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 2u);
}

// ---- the poll's two requests ----

TEST_F(ApiClientTest, LogAndHistoryOfOneClientRunConcurrently) {
    server.set_handler([this](const RecordedRequest& request) {
        // Each reply is held back until both requests have arrived or ten seconds have passed. If
        // the client sent them one after the other, the first would wait in vain and get "alone"
        // or a 500, so the test would fail rather than hang.
        bool both = server.wait_for_requests(2, 10s);
        if (request.path.ends_with("/log")) return Reply::text(both ? "together" : "alone");
        return Reply::json(R"({"deployments":[]})", both ? 200 : 500);
    });
    // await cannot be used here: it would block on the log before the history was even started.
    // With two promises both requests are under way before the first get().
    std::promise<ApiResult<std::string>> log;
    std::promise<ApiResult<std::vector<models::Deployment>>> history;
    client.deployment_output("t", {{}, 7, 42}, any_deployment,
                             [&](auto r) { log.set_value(std::move(r)); });
    client.deployment_history("t", {{}, 7, 42}, [&](auto r) { history.set_value(std::move(r)); });
    auto log_result = log.get_future().get();
    auto history_result = history.get_future().get();
    ASSERT_TRUE(log_result);
    // "together" proves that the history request had arrived while the log was still unanswered;
    // the history's success proves the same from the other side.
    EXPECT_EQ(*log_result, "together");
    EXPECT_TRUE(history_result);
}

}  // namespace
}  // namespace quaylight
