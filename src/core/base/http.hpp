// The process-wide HTTP engine: one long-lived libcurl multi handle driven by one dedicated
// thread. Requests come from any thread and complete through a callback, so connections and
// TLS sessions are reused across commands although every command builds its own ApiClient,
// and several requests are in flight at once. Every request ends: a connect time-out and a
// stall time-out (no byte moving for a while) bound it, but a transfer that keeps moving may
// take as long as it needs. No retries, no proxy or user-agent settings of our own.
// Only https is spoken, and plain http only to a loopback address (tests, local mirrors);
// any other URL fails with "unsupported URL <url>" before anything is sent.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quaylight::http {

// Which response bodies are read. A body that is not read is not waited for.
enum class BodyPolicy {
    Always,
    OnlySuccess,  // read the body of 2xx answers only
    Never,
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // name, value
    BodyPolicy body_policy = BodyPolicy::Always;
};

struct Response {
    long status = 0;
    std::string reason;        // the status line's reason phrase as sent (may be empty)
    std::string content_type;  // the Content-Type header value, empty when none
    std::string body;          // raw bytes
    // Every header of the final head, in order, names as sent (values trimmed).
    std::vector<std::pair<std::string, std::string>> headers;
    // Set when the head arrived but the body could not be read to its end (connection reset
    // mid-body, bad chunking, ...): one line, never containing the body.
    std::optional<std::string> body_error;
};

// The error when no response head arrived: one line naming the URL that was tried.
struct TransportError {
    std::string message;
};

using Result = std::expected<Response, TransportError>;
using Callback = std::function<void(Result)>;

struct EngineOptions {
    std::string ca_file;  // extra trust anchors (tests); empty: the system's store
    // A connection not established within this time fails the request. After a laptop wakes
    // up or changes network a connect can otherwise wait for minutes.
    std::chrono::milliseconds connect_timeout{10'000};
    // A transfer that receives and sends nothing for this long fails, head or body alike: a
    // reused connection whose peer vanished never answers otherwise. Whole seconds (libcurl's
    // low-speed check), at least one.
    std::chrono::seconds stall_timeout{30};
};

// Whether the engine will send to this URL: https anywhere, http only to 127.0.0.0/8, ::1 or
// localhost. Other schemes, URLs without a scheme and malformed URLs are refused.
bool is_allowed_url(const std::string& url);

class Engine {
  public:
    explicit Engine(EngineOptions options = {});
    ~Engine();  // finishes the loop thread; pending callbacks are dropped
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine used by the whole program.
    static Engine& shared();

    // Starts the request; the callback runs exactly once, on the engine's thread (unless the
    // engine is shut down first: pending callbacks are then dropped). It must not block: hand
    // longer work to the runtime.
    void send(Request request, Callback callback);

    // Blocking convenience for tests and for code already on a worker thread.
    Result send_and_wait(Request request);

    // Ends the loop at once and drops every pending request with its callback; a blocked
    // send_and_wait returns an error. Later sends are dropped too.
    void shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quaylight::http
