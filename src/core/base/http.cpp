#include "base/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <deque>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <curl/curl.h>

namespace quaylight::http {
namespace {

// A body this large is not a Forge answer; stop before it eats the memory.
constexpr std::size_t max_body_size = std::size_t{64} * 1024 * 1024;
// An unwanted body up to this size is read and thrown away so that its connection can
// serve the next request; a larger or open-ended one is cut off instead.
constexpr long long max_drained_body = 64LL * 1024;

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

bool has_line_break(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string transport_message(const std::string& url, std::string_view detail) {
    return "error sending request for url (" + url + "): " + std::string(detail);
}

struct UrlFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::string url_part(CURLU* handle, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK || !text) return {};
    std::string copy(text);
    curl_free(text);
    return copy;
}

bool is_loopback_host(const std::string& host) {
    if (iequals(host, "localhost") || host == "[::1]") return true;
    in_addr address{};
    return ::inet_pton(AF_INET, host.c_str(), &address) == 1 &&
           (ntohl(address.s_addr) >> 24) == 127;
}

// The parsed URL that curl is then given as it is, so what was checked is what is used.
// No scheme guessing: "host:port/path" would otherwise become plain http and carry the
// token in clear text.
UrlHandle allowed_url(const std::string& url) {
    UrlHandle handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return nullptr;
    const std::string scheme = url_part(handle.get(), CURLUPART_SCHEME);
    if (scheme == "https") return handle;
    if (scheme == "http" && is_loopback_host(url_part(handle.get(), CURLUPART_HOST))) return handle;
    return nullptr;
}

struct Ready {
    Callback callback;
    Result result;
};

// One request in the multi handle. Lives on the engine thread only.
struct Transfer {
    std::vector<Ready>* ready = nullptr;  // where an early answer is queued
    Request request;
    Callback callback;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    UrlHandle url;
    char error_text[CURL_ERROR_SIZE] = {};

    Response response;
    bool head_done = false;     // the final (non-1xx) header block has ended
    bool delivered = false;     // the callback has been handed over
    bool discard_body = false;  // the body is drained but not kept
    bool too_large = false;
    long long content_length = -1;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }
};

}  // namespace

struct Engine::Impl {
    EngineOptions options;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::thread thread;

    std::mutex mutex;  // guards incoming and stopping
    std::deque<std::unique_ptr<Transfer>> incoming;
    bool stopping = false;

    // Engine thread only.
    std::vector<std::unique_ptr<Transfer>> active;
    std::vector<Ready> ready;

    explicit Impl(EngineOptions opts) : options(std::move(opts)) {
        static std::once_flag global_init;
        std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        // All transfers run on one thread, so the share needs no lock callbacks.
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        thread = std::thread([this] { run(); });
    }

    ~Impl() {
        stop();
        curl_multi_cleanup(multi);
        curl_share_cleanup(share);
    }

    // Ends the loop and drops every pending request with its callback.
    void stop() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (!thread.joinable()) return;
        if (thread.get_id() == std::this_thread::get_id()) {
            // Asked from a callback: the loop sees the flag when the callback returns, and
            // the owner's destructor joins it later.
            return;
        }
        thread.join();
        for (auto& transfer : active) curl_multi_remove_handle(multi, transfer->easy);
        active.clear();
        ready.clear();
        std::deque<std::unique_ptr<Transfer>> left;
        {
            std::lock_guard lock(mutex);
            left.swap(incoming);
        }
    }

    void submit(Request request, Callback callback) {
        auto transfer = std::make_unique<Transfer>();
        transfer->request = std::move(request);
        transfer->callback = std::move(callback);
        {
            std::lock_guard lock(mutex);
            if (stopping) return;  // the callback is dropped, as with any pending request
            incoming.push_back(std::move(transfer));
        }
        curl_multi_wakeup(multi);
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                fresh.swap(incoming);
            }
            for (auto& transfer : fresh) start(std::move(transfer));
            fresh.clear();

            int running = 0;
            curl_multi_perform(multi, &running);
            collect_finished();
            deliver_ready();

            // Nothing in flight: curl has no timer, so this sleeps until a wake-up call.
            curl_multi_poll(multi, nullptr, 0, INT_MAX, nullptr);
        }
    }

    void start(std::unique_ptr<Transfer> transfer) {
        const Request& request = transfer->request;
        transfer->url = allowed_url(request.url);
        if (!transfer->url) {
            ready.push_back({std::move(transfer->callback),
                             std::unexpected(TransportError{"unsupported URL " + request.url})});
            return;
        }
        for (const auto& [name, value] : request.headers) {
            if (has_line_break(name) || has_line_break(value) || name.empty()) {
                ready.push_back({std::move(transfer->callback),
                                 std::unexpected(TransportError{transport_message(
                                     request.url, "invalid header in request")})});
                return;
            }
        }
        CURL* easy = curl_easy_init();
        transfer->easy = easy;
        curl_easy_setopt(easy, CURLOPT_CURLU, transfer->url.get());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
        // Less than one byte per second over the whole window: nothing moved at all.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                         std::max(1L, static_cast<long>(options.stall_timeout.count())));
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
        if (!options.ca_file.empty())
            curl_easy_setopt(easy, CURLOPT_CAINFO, options.ca_file.c_str());

        if (request.method == "GET") {
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        } else if (request.method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
            // No body, so no form content type either.
            transfer->header_list = curl_slist_append(transfer->header_list, "Content-Type:");
        } else if (request.method == "HEAD") {
            curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        }
        for (const auto& [name, value] : request.headers) {
            // "Name;" is curl's way to send a header with an empty value.
            std::string line = name;
            line += value.empty() ? ";" : ": ";
            line += value;
            transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Impl::on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
        curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
        transfer->ready = &ready;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            ready.push_back(
                {std::move(transfer->callback), std::unexpected(TransportError{transport_message(
                                                    request.url, "could not start the request")})});
            return;
        }
        active.push_back(std::move(transfer));
    }

    static bool wants_body(BodyPolicy policy, long status) {
        switch (policy) {
            case BodyPolicy::Always:
                return true;
            case BodyPolicy::OnlySuccess:
                return status >= 200 && status <= 299;
            case BodyPolicy::Never:
                return false;
        }
        return true;
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t length = size * count;
        std::string_view line(data, length);
        if (transfer->head_done) return length;  // trailers
        if (line.starts_with("HTTP/")) {
            // A new header block (after a 1xx, each block starts over).
            transfer->response = Response{};
            transfer->content_length = -1;
            auto first_space = line.find(' ');
            auto second_space = first_space == std::string_view::npos
                                    ? first_space
                                    : line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos)
                transfer->response.reason = std::string(trim(line.substr(second_space + 1)));
            return length;
        }
        if (trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status < 200) return length;  // an interim answer; the real head follows
            transfer->response.status = status;
            transfer->head_done = true;
            if (wants_body(transfer->request.body_policy, status)) return length;
            // The head is all the caller wants: answer now and do not wait for the body.
            transfer->delivered = true;
            transfer->ready->push_back({std::move(transfer->callback), transfer->response});
            if (transfer->content_length >= 0 && transfer->content_length <= max_drained_body) {
                transfer->discard_body = true;
                return length;
            }
            return 0;  // cut the transfer off
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        auto name = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        transfer->response.headers.emplace_back(name, value);
        if (iequals(name, "content-type")) {
            transfer->response.content_type = std::string(value);
        } else if (iequals(name, "content-length")) {
            long long parsed = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
            if (ec == std::errc() && end == value.data() + value.size())
                transfer->content_length = parsed;
        }
        return length;
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto found =
                std::ranges::find_if(active, [easy](const auto& t) { return t->easy == easy; });
            if (found == active.end()) continue;
            std::unique_ptr<Transfer> transfer = std::move(*found);
            active.erase(found);
            if (transfer->delivered) continue;
            ready.push_back({std::move(transfer->callback), outcome(*transfer, code)});
        }
    }

    // libcurl's text for the failure. A time-out says which one and after how long in the
    // transfer's own error text; other failures keep the short generic text.
    static std::string_view failure_text(const Transfer& transfer, CURLcode code) {
        if (code == CURLE_OPERATION_TIMEDOUT && transfer.error_text[0] != '\0')
            return transfer.error_text;
        return curl_easy_strerror(code);
    }

    static Result outcome(Transfer& transfer, CURLcode code) {
        if (!transfer.head_done) {
            std::string_view detail =
                code == CURLE_OK ? "no response head received" : failure_text(transfer, code);
            return std::unexpected(TransportError{transport_message(transfer.request.url, detail)});
        }
        Response response = std::move(transfer.response);
        if (transfer.too_large)
            response.body_error = "error reading response body: response body too large";
        else if (code != CURLE_OK)
            response.body_error =
                "error reading response body: " + std::string(failure_text(transfer, code));
        if (response.body_error) response.body.clear();
        return response;
    }

    void deliver_ready() {
        // Callbacks may send new requests; those land in `incoming`, not here.
        std::vector<Ready> batch;
        batch.swap(ready);
        for (auto& item : batch) {
            if (item.callback) item.callback(std::move(item.result));
        }
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* transfer = static_cast<Transfer*>(user);
        const size_t length = size * count;
        if (transfer->discard_body) return length;
        if (transfer->response.body.size() + length > max_body_size) {
            transfer->too_large = true;
            return 0;
        }
        transfer->response.body.append(data, length);
        return length;
    }
};

}  // namespace quaylight::http

namespace quaylight::http {

bool is_allowed_url(const std::string& url) {
    return allowed_url(url) != nullptr;
}

Engine::Engine(EngineOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Engine::~Engine() = default;

Engine& Engine::shared() {
    // Kept for the whole process and only shut down at exit, never freed: a budget's thread may
    // still hand a request over while the process exits, and finds a stopped engine (which drops
    // it) instead of a destroyed one.
    static Engine* const engine = new Engine;
    static const struct ShutDownAtExit {
        ~ShutDownAtExit() { engine->shutdown(); }
    } shut_down_at_exit;
    return *engine;
}

void Engine::send(Request request, Callback callback) {
    impl_->submit(std::move(request), std::move(callback));
}

Result Engine::send_and_wait(Request request) {
    // The callback may be dropped without a call (engine shut down); the guard's destructor
    // then releases the waiter with an error instead of leaving it blocked.
    struct Waiter {
        std::promise<Result> promise;
        bool answered = false;
    };
    struct Guard {
        std::shared_ptr<Waiter> waiter;
        std::string url;
        ~Guard() {
            if (waiter && !waiter->answered)
                waiter->promise.set_value(std::unexpected(
                    TransportError{transport_message(url, "the HTTP engine was shut down")}));
        }
    };
    auto waiter = std::make_shared<Waiter>();
    auto future = waiter->promise.get_future();
    auto guard = std::make_shared<Guard>(waiter, request.url);
    send(std::move(request), [guard](Result result) {
        guard->waiter->answered = true;
        guard->waiter->promise.set_value(std::move(result));
    });
    guard.reset();
    return future.get();
}

void Engine::shutdown() {
    impl_->stop();
}

}  // namespace quaylight::http
