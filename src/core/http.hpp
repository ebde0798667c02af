// The process-wide HTTP engine: one long-lived libcurl multi handle driven by one dedicated
// thread. Requests come from any thread and complete through a callback, so connections and
// TLS sessions are reused across commands although every command builds its own ApiClient,
// and several requests are in flight at once. No time-outs, no retries, no proxy or
// user-agent settings of our own.
#pragma once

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
};

class Engine {
  public:
    explicit Engine(EngineOptions options = {});
    ~Engine();  // finishes the loop thread; pending callbacks are dropped
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine used by the whole program.
    static Engine& shared();

    // Starts the request; the callback runs exactly once, on the engine's thread. It must not
    // block: hand longer work to the runtime.
    void send(Request request, Callback callback);

    // Blocking convenience for tests and for code already on a worker thread.
    Result send_and_wait(Request request);

    void shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quaylight::http
