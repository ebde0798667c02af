/*
 * Exercises the HTTP engine end to end by sending real requests over loopback to an in-process
 * fake server, then comparing what the engine reports with what the server recorded. Most tests
 * follow one path: register a route or fault on the server, send through the engine, check the
 * result, and often finish with the server's request or connection count. A result has two layers
 * of failure: an error in place of the response when no usable head arrived, and a body_error
 * inside an otherwise good response when the body broke off later. Callbacks run on the engine's
 * own thread, so tests hand values back through promises and futures or atomics. The last groups
 * cover time-outs, overlapping requests, TLS, shutdown and process exit with requests still
 * pending.
 */
#include "base/http.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_server.hpp"
#include "forge/api_client.hpp"
#include "forge/request_budget.hpp"

namespace quaylight::http {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Fault;
using test::Reply;

// A loopback port that refuses connections: bound once, then released without listening.
std::uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Value-initialisation leaves sin_port at 0, which asks the kernel to pick a free port at bind
    // time.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname takes the buffer size in and writes the used size back; the call is needed
    // because only the kernel knows which port replaced the 0.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order, so it must be converted before it goes into a URL
    // as decimal text.
    return ntohs(address.sin_port);
}

// Builds a GET without extra headers; the policy defaults to reading the body whatever the status,
// so tests about skipped bodies must pass one explicitly.
Request get(const std::string& url, BodyPolicy policy = BodyPolicy::Always) {
    return Request{.method = "GET", .url = url, .headers = {}, .body_policy = policy};
}

// Gives each test a fresh server and engine, so request and connection counts start from zero.
// Members are destroyed in reverse order: the engine goes first, while the server it may still be
// connected to exists.
class EngineTest : public ::testing::Test {
  protected:
    FakeServer server;
    Engine engine;
};

TEST_F(EngineTest, DeliversStatusReasonContentTypeAndBody) {
    server.route("GET", "/a", Reply::text("hello", "text/plain; charset=utf-8", 201));
    auto result = engine.send_and_wait(get(server.base_url() + "/a"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 201);
    EXPECT_EQ(result->reason, "Created");
    EXPECT_EQ(result->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(result->body, "hello");
    EXPECT_FALSE(result->body_error);
}

TEST_F(EngineTest, SendsMethodPathAndHeadersAsGiven) {
    // A POST without a body: the server must see an explicit Content-Length of 0, and neither a
    // Content-Type nor a User-Agent that the caller did not ask for.
    Request request{.method = "POST",
                    .url = server.base_url() + "/x/y",
                    .headers = {{"Accept", "application/json"}, {"Authorization", "Bearer "}},
                    .body_policy = BodyPolicy::Never};
    ASSERT_TRUE(engine.send_and_wait(request));
    // The recorded requests can be read without further waiting, because send_and_wait returned
    // only after the server had answered.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/x/y");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    // An empty token still makes a header whose value is exactly "Bearer ".
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer ");
    EXPECT_EQ(seen[0].header("Content-Length"), "0");
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
    EXPECT_TRUE(seen[0].body.empty());
}

TEST_F(EngineTest, RefusesHeadersThatWouldSplitTheRequest) {
    Request request = get(server.base_url() + "/a");
    // The value contains CR LF, which on the wire would end the Authorization header and start a
    // second one, X-Injected.
    request.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
    auto result = engine.send_and_wait(request);
    ASSERT_FALSE(result);
    // The refusal comes back as an ordinary error naming the URL, and the zero count below shows
    // that nothing reached the server as a request.
    EXPECT_NE(result.error().message.find(server.base_url() + "/a"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

// One row of the policy table: the server answers with the status and body_size bytes of 'b', and
// body_read says whether those bytes should turn up in the result.
struct PolicyCase {
    BodyPolicy policy;
    int status;
    std::size_t body_size;
    bool body_read;
};

// Combines the server and engine fixture with gtest's parameter access, so the test body runs once
// for each PolicyCase.
class BodyPolicyTest : public EngineTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(BodyPolicyTest, ReadsOnlyTheWantedBodies) {
    const auto& c = GetParam();
    server.route("GET", "/p", Reply::status_only(c.status, std::string(c.body_size, 'b')));
    auto result = engine.send_and_wait(get(server.base_url() + "/p", c.policy));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    // A skipped body shows as an empty string, not as an error; the body_error check after this
    // holds for read and skipped bodies alike.
    EXPECT_EQ(result->body, c.body_read ? std::string(c.body_size, 'b') : std::string());
    EXPECT_FALSE(result->body_error);
}

// The rows probe the edges of "success": 299 with OnlySuccess still yields its 10 bytes, while 404
// yields none. In the 204 row the expected string has length 0, so it checks only that an empty
// body is no error. The 200000-byte rows make sure that skipping a large body also ends in a
// normal result.
INSTANTIATE_TEST_SUITE_P(Policies, BodyPolicyTest,
                         ::testing::Values(PolicyCase{BodyPolicy::Always, 200, 10, true},
                                           PolicyCase{BodyPolicy::Always, 404, 10, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 204, 0, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 299, 10, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 404, 10, false},
                                           PolicyCase{BodyPolicy::OnlySuccess, 500, 200000, false},
                                           PolicyCase{BodyPolicy::Never, 200, 10, false},
                                           PolicyCase{BodyPolicy::Never, 200, 200000, false}));

// The server sends the 401 head and then stalls inside the body. A request that wants such a body
// ends with a body_error once the stall time-out strikes; here the head alone is enough for an
// answer.
TEST_F(EngineTest, AnUnwantedBodyIsNotWaitedFor) {
    server.route("GET", "/stall", Reply::status_only(401, "x").with_fault(Fault::StallMidBody));
    auto result = engine.send_and_wait(get(server.base_url() + "/stall", BodyPolicy::OnlySuccess));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 401);
}

TEST_F(EngineTest, ASmallUnwantedBodyKeepsTheConnectionForTheNextRequest) {
    server.route("GET", "/denied", Reply::status_only(403, R"({"message":"no"})"));
    server.route("GET", "/ok", Reply::text("fine"));
    ASSERT_TRUE(engine.send_and_wait(get(server.base_url() + "/denied", BodyPolicy::OnlySuccess)));
    ASSERT_TRUE(engine.send_and_wait(get(server.base_url() + "/ok")));
    // One connection for two requests means the engine got past the unwanted 403 body and reused
    // the connection; closing it after the first answer would make the count 2.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(EngineTest, SequentialRequestsShareOneConnection) {
    server.route("GET", "/a", Reply::text("a"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine.send_and_wait(get(server.base_url() + "/a")));
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.request_count(), 5u);
}

// One kind of broken answer. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores, and head_arrives selects which of the two failure layers is
// expected.
struct FailureCase {
    const char* name;
    Fault fault;
    bool head_arrives;
};

class FailureTest : public EngineTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureTest, FailuresBeforeTheHeadAreTransportErrorsAndLaterOnesBodyErrors) {
    const auto& c = GetParam();
    server.route("GET", "/f", Reply::text("secret-body-bytes").with_fault(c.fault));
    const std::string url = server.base_url() + "/f";
    auto result = engine.send_and_wait(get(url));
    if (c.head_arrives) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
        ASSERT_TRUE(result->body_error);
        // Body errors must stay on one line and must not quote any of the received body, which is
        // why the route serves a recognisable text.
        EXPECT_EQ(result->body_error->find('\n'), std::string::npos);
        EXPECT_EQ(result->body_error->find("secret-body-bytes"), std::string::npos);
    } else {
        ASSERT_FALSE(result);
        // rfind with start position 0 can match only at the very beginning, so a result of 0 means
        // the message starts with this prefix. What follows the prefix is left open, since it
        // depends on the fault.
        EXPECT_EQ(result.error().message.rfind("error sending request for url (" + url + "): ", 0),
                  0u)
            << result.error().message;
        EXPECT_EQ(result.error().message.find('\n'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailureTest,
    ::testing::Values(FailureCase{"close_before_head", Fault::CloseBeforeHead, false},
                      FailureCase{"reset_before_head", Fault::ResetBeforeHead, false},
                      FailureCase{"close_mid_body", Fault::CloseMidBody, true},
                      FailureCase{"reset_mid_body", Fault::ResetMidBody, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EngineErrors, UnreachablePortNamesTheUrl) {
    Engine engine;
    const std::string url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/servers";
    auto result = engine.send_and_wait(get(url));
    ASSERT_FALSE(result);
    // Compares the whole message: the engine's prefix with the URL, followed by libcurl's own text
    // for a failed connect.
    EXPECT_EQ(result.error().message,
              "error sending request for url (" + url + "): Couldn't connect to server");
}

TEST(EngineErrors, MalformedUrlIsATransportError) {
    Engine engine;
    auto result = engine.send_and_wait(get("not a url/servers"));
    ASSERT_FALSE(result);
    // A URL the engine will not send gets a different wording from a failed transfer: there is no
    // "error sending request" prefix, just the URL as it was given.
    EXPECT_EQ(result.error().message, "unsupported URL not a url/servers");
}

// Base URLs that must never reach the listener behind them: each is refused before a
// connection is made, with the text the pages show. "http://0.0.0.0" and the IPv4-mapped form
// would reach a 127.0.0.1 listener if they were let through.
TEST(EngineUrls, OnlyHttpsAndLoopbackHttpAreSent) {
    FakeServer server;
    server.route("GET", "/api/v1/servers", Reply::json(R"({"servers":[]})"));
    Engine engine;
    const std::string port = std::to_string(server.port());
    // Each entry is a base to which "/servers" is appended. In the file entry the trailing '#'
    // turns that suffix into a fragment, so the path would still be /etc/passwd. The entry with a
    // leading space checks that the URL is not trimmed into an acceptable one.
    const std::vector<std::string> refused = {
        "127.0.0.1:" + port + "/api/v1",  // no scheme: libcurl would guess plain http
        "localhost:" + port + "/api/v1",
        "ftp://127.0.0.1:" + port + "/api/v1",
        "dict://127.0.0.1:" + port + "/api/v1",
        "file:///etc/passwd#",
        "http://0.0.0.0:" + port + "/api/v1",
        "http://[::ffff:127.0.0.1]:" + port + "/api/v1",
        "http://forge.example.com:" + port + "/api/v1",
        "",
        " http://127.0.0.1:" + port + "/api/v1",
    };
    for (const auto& base : refused) {
        SCOPED_TRACE(base);
        const std::string url = base + "/servers";
        // Each base is checked at three levels: the predicate alone, the engine given the URL
        // directly, and the API client built on that engine. A refusal has to hold in all of them,
        // with the same text.
        EXPECT_FALSE(is_allowed_url(url));
        auto raw = engine.send_and_wait(get(url));
        ASSERT_FALSE(raw);
        EXPECT_EQ(raw.error().message, "unsupported URL " + url);

        ApiClient client(ForgeAccount::at(base), engine);
        std::promise<ApiResult<ServerListing>> answer;
        client.fetch_server_listing("secret-token", [&](auto result) { answer.set_value(result); });
        // Blocks until the client has called back, which also keeps the promise alive for the
        // callback that refers to it.
        auto result = answer.get_future().get();
        ASSERT_FALSE(result);
        // A legacy base lists servers first; the current API lists the organizations first.
        if (base.ends_with("/api/v1")) {
            EXPECT_EQ(result.error().display(), "Network error: unsupported URL " + url);
        } else {
            // Reached by the file entry and the empty base, which do not end in "/api/v1". For the
            // empty base the expected start is "Network error: unsupported URL /orgs?"; only the
            // start is compared because the query string follows.
            EXPECT_TRUE(result.error().display().starts_with("Network error: unsupported URL " +
                                                             base + "/orgs?"))
                << result.error().display();
        }
    }
    // The counts cover the whole loop. Zero connections is the stronger check, since a refused
    // request must not even open a socket to the listener.
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(server.request_count(), 0u);

    // The same port and path that were refused above now succeed, so the refusals were due to the
    // URL's form and not to the server. "LocalHost" shows that the host is compared without regard
    // to case.
    for (const std::string host : {"127.0.0.1", "localhost", "LocalHost"}) {
        const std::string url = "http://" + host + ":" + port + "/api/v1/servers";
        SCOPED_TRACE(url);
        EXPECT_TRUE(is_allowed_url(url));
        auto result = engine.send_and_wait(get(url));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
    }
    // These two are only put to the predicate; no request is sent to either address.
    EXPECT_TRUE(is_allowed_url("https://forge.laravel.com/api/servers"));
    EXPECT_TRUE(is_allowed_url("http://[::1]:8080/api"));
}

class TimeoutTest : public ::testing::Test {
  protected:
    FakeServer server;
    // Short limits keep these tests quick: 300 ms to connect, and 1 s without enough progress
    // before a transfer is given up.
    Engine engine{{.ca_file = {}, .connect_timeout = 300ms, .stall_timeout = 1s}};

    // The request's answer; fails the test rather than hanging when none comes.
    Result answer_of(const std::string& path, BodyPolicy policy = BodyPolicy::Always) {
        std::promise<Result> promise;
        auto future = promise.get_future();
        engine.send(get(server.base_url() + path, policy),
                    [&promise](Result r) { promise.set_value(std::move(r)); });
        // 30 s is far above both time-outs, so running into it means the engine never answered,
        // not that it was slow.
        if (future.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "no answer for " << path;
            return std::unexpected(TransportError{"none"});
        }
        return future.get();
    }
};

TEST_F(TimeoutTest, AServerThatAcceptsAndNeverAnswersEndsTheRequest) {
    server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
    server.route("GET", "/fine", Reply::text("fine"));
    // The stalled request does not hold up the others meanwhile.
    std::promise<Result> stalled;
    engine.send(get(server.base_url() + "/hang"),
                [&](Result r) { stalled.set_value(std::move(r)); });
    // Waits until the server holds the stalled request; otherwise /fine could be sent and answered
    // before /hang was under way, and the test would prove nothing about overlap.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    auto fine = answer_of("/fine");
    ASSERT_TRUE(fine) << fine.error().message;
    EXPECT_EQ(fine->body, "fine");

    // The future may be taken after the promise was already fulfilled, since the shared state
    // keeps the value.
    auto future = stalled.get_future();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    auto result = future.get();
    ASSERT_FALSE(result);
    const std::string prefix = "error sending request for url (" + server.base_url() + "/hang): ";
    EXPECT_EQ(result.error().message.rfind(prefix, 0), 0u) << result.error().message;
    // This is libcurl's wording for its low-speed limit, which shows that the stall time-out ended
    // the request.
    EXPECT_NE(result.error().message.find("Operation too slow"), std::string::npos)
        << result.error().message;
}

TEST_F(TimeoutTest, ABodyThatStopsMovingEndsWithABodyError) {
    server.route("GET", "/stall", Reply::text("partial").with_fault(Fault::StallMidBody));
    auto result = answer_of("/stall");
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(result->body_error);
    EXPECT_NE(result->body_error->find("Operation too slow"), std::string::npos)
        << *result->body_error;
    // A body that broke off is not handed over in part: alongside a body_error the body is empty,
    // so a caller cannot take a fragment for the whole.
    EXPECT_TRUE(result->body.empty());
}

TEST_F(TimeoutTest, ASlowButMovingAnswerIsNotCutOff) {
    // Longer in total than the stall window, but never silent for a whole second.
    server.route("GET", "/slow", Reply::text("late").with_delay(700ms));
    for (int i = 0; i < 2; ++i) {
        auto result = answer_of("/slow");
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->body, "late");
    }
}

// A listener whose accept queue is full drops further connection attempts, so the connect
// itself never completes.
TEST(EngineTimeouts, AConnectThatNeverCompletesEndsTheRequest) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 again lets the kernel choose; the getsockname call below fetches the chosen port for
    // the fillers and the URL.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The smallest backlog, together with never calling accept, lets a few connections fill the
    // queue.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, because some of these connects are themselves expected not to complete and
        // would otherwise block this loop.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // Gives the fillers' handshakes time to take up the queue before the engine tries to connect.
    std::this_thread::sleep_for(100ms);

    // The stall time-out is far beyond the wait, so only the connect time-out can end the
    // request in time. libcurl's wording for it varies with timing ("Timeout was reached",
    // "Connection timeout after 300 ms"); what is promised is a transport error naming the URL.
    Engine engine({.ca_file = {}, .connect_timeout = 300ms, .stall_timeout = 600s});
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x";
    // Runs on another thread so that the wait below can be bounded; calling send_and_wait directly
    // could block the test for as long as the engine does.
    auto waiting = std::async(std::launch::async, [&] { return engine.send_and_wait(get(url)); });
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    auto result = waiting.get();
    ASSERT_FALSE(result) << "status " << result->status;
    EXPECT_NE(result.error().message.find(url), std::string::npos) << result.error().message;
    for (int fd : fillers) ::close(fd);
    ::close(listener);
}

TEST_F(EngineTest, RequestsOverlap) {
    // Each answer waits until the server has seen both requests, so they must be in flight
    // together; sequential sending would leave the first one waiting in vain.
    server.set_handler([this](const test::RecordedRequest&) {
        // The body carries the verdict: "together" if both requests were seen within 10 s, "alone"
        // if the wait ran out.
        return Reply::text(server.wait_for_requests(2, 10s) ? "together" : "alone");
    });
    // Two sends from this thread return without waiting for answers; the promises outlive both
    // callbacks because the test blocks on each future before leaving.
    std::promise<Result> first, second;
    engine.send(get(server.base_url() + "/1"), [&](Result r) { first.set_value(std::move(r)); });
    engine.send(get(server.base_url() + "/2"), [&](Result r) { second.set_value(std::move(r)); });
    auto a = first.get_future().get();
    auto b = second.get_future().get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->body, "together");
    EXPECT_EQ(b->body, "together");
}

TEST_F(EngineTest, CallbacksRunOnTheEngineThreadOnce) {
    server.route("GET", "/a", Reply::text("a"));
    std::promise<std::thread::id> thread_of_first;
    std::atomic<int> calls = 0;
    engine.send(get(server.base_url() + "/a"), [&](Result) {
        // Counted before the promise is fulfilled, so the increment is visible to the test once
        // get returns.
        ++calls;
        thread_of_first.set_value(std::this_thread::get_id());
    });
    auto engine_thread = thread_of_first.get_future().get();
    EXPECT_NE(engine_thread, std::this_thread::get_id());
    // A second request, sent from inside a callback, comes back on the same thread.
    std::promise<std::thread::id> thread_of_second;
    engine.send(get(server.base_url() + "/a"), [&](Result) {
        // The inner callback's references are to the test's own locals, not to the enclosing
        // callback's frame, so they stay valid after that callback has returned. Sending from the
        // engine thread must not block it, or the inner answer could never be delivered.
        engine.send(get(server.base_url() + "/a"), [&](Result) {
            ++calls;
            thread_of_second.set_value(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(thread_of_second.get_future().get(), engine_thread);
    // One from the first callback and one from the innermost; the middle callback does not count
    // itself. A callback run twice by this point would push the total past 2.
    EXPECT_EQ(calls, 2);
}

TEST(EngineTls, TalksToTheTlsServerWhenItsCertificateIsTrusted) {
    FakeServer server(FakeServer::Tls::On);
    server.route("GET", "/servers", Reply::json(R"({"servers":[]})"));
    // The engine is told to accept the fake server's own certificate authority, without which the
    // handshake fails as in the next test.
    Engine engine({.ca_file = server.ca_file()});
    for (int i = 0; i < 3; ++i) {
        auto result = engine.send_and_wait(get(server.base_url() + "/servers"));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->body, R"({"servers":[]})");
    }
    // Three requests over one connection, so reuse works over TLS as well and the handshake is not
    // repeated.
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(EngineTls, RejectsAnUntrustedCertificate) {
    FakeServer server(FakeServer::Tls::On);
    server.route("GET", "/servers", Reply::json("{}"));
    // Default options: nothing tells this engine about the fake server's certificate authority.
    Engine engine;
    auto result = engine.send_and_wait(get(server.base_url() + "/servers"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(server.base_url() + "/servers"), std::string::npos);
    // Verification fails during the handshake, before any request is sent. A connection may well
    // have been opened, so only requests are counted.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(EngineLifetime, DestroyingTheEngineWithARequestPendingDropsItsCallback) {
    FakeServer server;
    server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
    // Held by pointer so that the test can destroy the engine at a chosen moment and still look at
    // the flag afterwards.
    auto engine = std::make_unique<Engine>();
    std::atomic<bool> called = false;
    engine->send(get(server.base_url() + "/hang"), [&](Result) { called = true; });
    // Makes sure the request is really in flight; destroying the engine earlier would test a
    // request that had not left yet.
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    engine.reset();
    EXPECT_FALSE(called);
}

TEST(EngineLifetime, AWaiterIsReleasedWhenTheEngineShutsDown) {
    FakeServer server;
    server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
    Engine engine;
    // send_and_wait blocks its caller, so it runs on a second thread while this one shuts the
    // engine down.
    auto waiting = std::async(
        std::launch::async, [&] { return engine.send_and_wait(get(server.base_url() + "/hang")); });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    engine.shutdown();
    // Returns only if shutdown woke the waiter. A callback given to send is dropped when the
    // engine goes away, but a blocked send_and_wait must still come back, here with an error.
    auto result = waiting.get();
    EXPECT_FALSE(result);
    // Sending after shutdown neither hangs nor calls back.
    EXPECT_FALSE(engine.send_and_wait(get(server.base_url() + "/hang")));
}

TEST(EngineLifetimeDeathTest, ProcessExitsCleanlyWithRequestsPending) {
    // The threadsafe style starts the test binary afresh for the child process instead of
    // continuing from a fork, which matters because engines and servers run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // std::exit destroys static objects but not the locals of this block, so the server stays up
    // and the request is still pending during teardown. If the callback ran, abort would end the
    // child by a signal instead of exit code 0.
    EXPECT_EXIT(
        {
            FakeServer server;
            server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
            Engine::shared().send(get(server.base_url() + "/hang"), [](Result) { std::abort(); });
            server.wait_for_requests(1, 10s);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// At exit an answer may still arrive for a request a budget sent: the budget it reports to is
// still there (the API client tells its budget from the engine's thread, as this callback does).
TEST(EngineLifetimeDeathTest, AnAnswerArrivingAtExitFindsItsBudget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must leave with code 0 even though a callback is still running when exit begins; a
    // crash during teardown would change how the process ends.
    EXPECT_EXIT(
        {
            FakeServer server;
            server.route("GET", "/answer", Reply::json(R"({})"));
            auto& engine = Engine::shared();
            auto& budget = RequestBudget::of(server.base_url(), "token at exit");
            std::promise<void> answering;
            engine.send(get(server.base_url() + "/answer"), [&](Result) {
                // Wakes the child's main thread, which goes straight on to std::exit while this
                // callback sleeps for 300 ms on the engine's thread.
                answering.set_value();
                // The process exits meanwhile.
                std::this_thread::sleep_for(300ms);
                // By now the exit is under way, so the call to the budget checks that it still
                // exists while the engine finishes its last callback.
                RateReading reading;
                reading.status = 200;
                budget.answered(reading);
            });
            answering.get_future().wait();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quaylight::http
