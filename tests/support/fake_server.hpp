// An in-process HTTP/1.1 server on 127.0.0.1 (ephemeral port), plain or TLS, for tests that
// need real sockets: it records every request and answers from a routes table or a handler,
// and can misbehave on purpose.
//
//   quaylight::test::FakeServer server;                      // plain HTTP
//   quaylight::test::FakeServer tls(FakeServer::Tls::On);    // HTTPS, self-signed for 127.0.0.1
//   server.route("GET", "/servers", Reply::json(R"({"servers":[]})"));
//   server.route("POST", "/x", Reply::status_only(500));
//   server.route("GET", "/hang", Reply::failing(Fault::NeverAnswer));
//   server.route("GET", "/cut", Reply::json("{}").with_fault(Fault::CloseMidBody));
//   server.set_handler([](const RecordedRequest& r) { return Reply::text("hi"); });  // fallback
//   ApiClient client(ForgeAccount::at(server.base_url()), engine);             //
//   "http://127.0.0.1:<port>" http::Engine engine({.ca_file = tls.ca_file()});         // trust the
//   TLS server's certificate server.requests();          // every request so far: method, path (as
//   sent), headers, body server.connection_count();  // TCP connections accepted (keep-alive reuse
//   shows here) server.wait_for_requests(2, 5s);  // blocks until two requests arrived (or the
//   limit passed)
//
// Routes match method and path exactly (path includes any query); a route wins over the
// handler; with neither, the answer is 404. Handlers run on the connection's own thread, so a
// handler may block (for example on wait_for_requests) without stopping other connections.
// Connections are kept alive (several requests per connection) unless the client asks for
// "Connection: close" or the reply sets close_after. Destroying the server unblocks everything
// (delays, NeverAnswer) and closes all connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quaylight::test {

struct RecordedRequest {
    std::string method;
    std::string path;                                          // the request target as sent
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
    std::string body;
    std::chrono::steady_clock::time_point received{};  // when its head was read

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

enum class Fault {
    None,
    CloseBeforeHead,  // close the connection without answering (orderly FIN)
    ResetBeforeHead,  // reset the connection (RST) without answering
    CloseMidBody,     // send the head with a Content-Length larger than the body, the body, close
    ResetMidBody,     // as CloseMidBody, but end with a reset
    StallMidBody,     // as CloseMidBody, but stay silent until the server is destroyed
    NeverAnswer,      // keep the connection open and silent until the server is destroyed
};

struct Reply {
    int status = 200;
    std::string reason;  // empty: the standard phrase of the status
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
    std::string body;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};  // wait before answering (or before the fault)
    bool close_after = false;            // close the connection after this answer

    static Reply json(std::string body, int status = 200);
    static Reply text(std::string body, std::string content_type = "text/plain", int status = 200);
    static Reply status_only(int status, std::string body = {});
    static Reply failing(Fault fault);

    // Chainable tweaks: Reply::json(body).with_fault(Fault::CloseMidBody).
    Reply with_fault(Fault value) const;
    Reply with_delay(std::chrono::milliseconds value) const;
    Reply with_header(std::string name, std::string value) const;
    Reply with_reason(std::string value) const;
    Reply closing() const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeServer {
  public:
    enum class Tls { Off, On };

    explicit FakeServer(Tls tls = Tls::Off);
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    void route(std::string method, std::string path, Reply reply);
    void set_handler(Handler handler);

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://..."
    // The PEM file of the server's self-signed certificate (empty for plain HTTP).
    std::string ca_file() const;

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quaylight::test
