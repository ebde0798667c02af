#include "http.hpp"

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

namespace quaylight::http {
namespace {

using namespace std::chrono_literals;
using test::FakeServer;
using test::Fault;
using test::Reply;

// A loopback port that refuses connections: bound once, then released without listening.
std::uint16_t refused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

Request get(const std::string& url, BodyPolicy policy = BodyPolicy::Always) {
    return Request{.method = "GET", .url = url, .headers = {}, .body_policy = policy};
}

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
    Request request{.method = "POST",
                    .url = server.base_url() + "/x/y",
                    .headers = {{"Accept", "application/json"}, {"Authorization", "Bearer "}},
                    .body_policy = BodyPolicy::Never};
    ASSERT_TRUE(engine.send_and_wait(request));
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
    request.headers = {{"Authorization", "Bearer x\r\nX-Injected: 1"}};
    auto result = engine.send_and_wait(request);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(server.base_url() + "/a"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

struct PolicyCase {
    BodyPolicy policy;
    int status;
    std::size_t body_size;
    bool body_read;
};

class BodyPolicyTest : public EngineTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(BodyPolicyTest, ReadsOnlyTheWantedBodies) {
    const auto& c = GetParam();
    server.route("GET", "/p", Reply::status_only(c.status, std::string(c.body_size, 'b')));
    auto result = engine.send_and_wait(get(server.base_url() + "/p", c.policy));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body_read ? std::string(c.body_size, 'b') : std::string());
    EXPECT_FALSE(result->body_error);
}

INSTANTIATE_TEST_SUITE_P(Policies, BodyPolicyTest,
                         ::testing::Values(PolicyCase{BodyPolicy::Always, 200, 10, true},
                                           PolicyCase{BodyPolicy::Always, 404, 10, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 204, 0, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 299, 10, true},
                                           PolicyCase{BodyPolicy::OnlySuccess, 404, 10, false},
                                           PolicyCase{BodyPolicy::OnlySuccess, 500, 200000, false},
                                           PolicyCase{BodyPolicy::Never, 200, 10, false},
                                           PolicyCase{BodyPolicy::Never, 200, 200000, false}));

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
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST_F(EngineTest, SequentialRequestsShareOneConnection) {
    server.route("GET", "/a", Reply::text("a"));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(engine.send_and_wait(get(server.base_url() + "/a")));
    EXPECT_EQ(server.connection_count(), 1u);
    EXPECT_EQ(server.request_count(), 5u);
}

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
        EXPECT_EQ(result->body_error->find('\n'), std::string::npos);
        EXPECT_EQ(result->body_error->find("secret-body-bytes"), std::string::npos);
    } else {
        ASSERT_FALSE(result);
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
    EXPECT_EQ(result.error().message,
              "error sending request for url (" + url + "): Couldn't connect to server");
}

TEST(EngineErrors, MalformedUrlIsATransportError) {
    Engine engine;
    auto result = engine.send_and_wait(get("not a url/servers"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("not a url/servers"), std::string::npos);
}

TEST_F(EngineTest, RequestsOverlap) {
    // Each answer waits until the server has seen both requests, so they must be in flight
    // together; sequential sending would leave the first one waiting in vain.
    server.set_handler([this](const test::RecordedRequest&) {
        return Reply::text(server.wait_for_requests(2, 10s) ? "together" : "alone");
    });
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
        ++calls;
        thread_of_first.set_value(std::this_thread::get_id());
    });
    auto engine_thread = thread_of_first.get_future().get();
    EXPECT_NE(engine_thread, std::this_thread::get_id());
    // A second request, sent from inside a callback, comes back on the same thread.
    std::promise<std::thread::id> thread_of_second;
    engine.send(get(server.base_url() + "/a"), [&](Result) {
        engine.send(get(server.base_url() + "/a"), [&](Result) {
            ++calls;
            thread_of_second.set_value(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(thread_of_second.get_future().get(), engine_thread);
    EXPECT_EQ(calls, 2);
}

TEST(EngineTls, TalksToTheTlsServerWhenItsCertificateIsTrusted) {
    FakeServer server(FakeServer::Tls::On);
    server.route("GET", "/servers", Reply::json(R"({"servers":[]})"));
    Engine engine({.ca_file = server.ca_file()});
    for (int i = 0; i < 3; ++i) {
        auto result = engine.send_and_wait(get(server.base_url() + "/servers"));
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->body, R"({"servers":[]})");
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(EngineTls, RejectsAnUntrustedCertificate) {
    FakeServer server(FakeServer::Tls::On);
    server.route("GET", "/servers", Reply::json("{}"));
    Engine engine;
    auto result = engine.send_and_wait(get(server.base_url() + "/servers"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(server.base_url() + "/servers"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(EngineLifetime, DestroyingTheEngineWithARequestPendingDropsItsCallback) {
    FakeServer server;
    server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
    auto engine = std::make_unique<Engine>();
    std::atomic<bool> called = false;
    engine->send(get(server.base_url() + "/hang"), [&](Result) { called = true; });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    engine.reset();
    EXPECT_FALSE(called);
}

TEST(EngineLifetime, AWaiterIsReleasedWhenTheEngineShutsDown) {
    FakeServer server;
    server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
    Engine engine;
    auto waiting = std::async(
        std::launch::async, [&] { return engine.send_and_wait(get(server.base_url() + "/hang")); });
    ASSERT_TRUE(server.wait_for_requests(1, 10s));
    engine.shutdown();
    auto result = waiting.get();
    EXPECT_FALSE(result);
    // Sending after shutdown neither hangs nor calls back.
    EXPECT_FALSE(engine.send_and_wait(get(server.base_url() + "/hang")));
}

TEST(EngineLifetimeDeathTest, ProcessExitsCleanlyWithRequestsPending) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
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

}  // namespace
}  // namespace quaylight::http
