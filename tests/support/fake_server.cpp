/*
 * Runs a small HTTP/1.1 server inside the test process, on a loopback port picked by the kernel,
 * with optional TLS. An acceptor thread gives each connection its own worker, which loops: read a
 * request, record it, pick a reply, wait out its delay, then write it or act out its fault. One
 * mutex guards the routes, the handler, the records and the set of open sockets. One condition
 * variable wakes both tests waiting for requests and workers held in a delay or stall. Destruction
 * raises a stop flag, unblocks the threads and joins them before the sockets and the TLS context
 * are released.
 */
#include "fake_server.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quaylight::test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        // std::tolower is undefined for negative values other than EOF, so bytes above 127 are
        // made unsigned first.
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

// Returns a view into the caller's text, which must outlive the result.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string standard_reason(int status) {
    static const std::map<int, std::string> phrases = {
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {304, "Not Modified"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {422, "Unprocessable Entity"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
    };
    auto found = phrases.find(status);
    // A status missing from the table still needs some phrase on the status line: 418 is sent as
    // "418 Status".
    return found == phrases.end() ? "Status" : found->second;
}

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("fake server: " + what);
}

// A throw-away self-signed certificate for 127.0.0.1 and localhost, written with its key to
// one PEM file and its certificate alone to another (the one clients trust).
struct Certificate {
    std::filesystem::path dir;
    std::filesystem::path cert_file;
    std::filesystem::path key_file;

    Certificate() {
        // mkdtemp replaces the X characters in place, so the path has to be a writable string, and
        // the same string then names the new directory.
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quaylight-tls-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("mkdtemp");
        dir = pattern;
        cert_file = dir / "cert.pem";
        key_file = dir / "key.pem";

        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (!key || !cert) fail("key generation");
        // The version field counts from zero, so 2 means X.509 v3, the version that allows the
        // extensions added below.
        X509_set_version(cert, 2);
        // A random serial tells apart certificates of several servers that share one name.
        // Dropping one bit keeps the value at or below 2147483647, so it stays non-negative even
        // where long has 32 bits.
        ASN1_INTEGER_set(X509_get_serialNumber(cert),
                         static_cast<long>(std::random_device{}() >> 1));
        // Validity starts an hour in the past, so a small clock difference does not make the
        // certificate not yet valid.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // Issuer equals subject, which makes the certificate its own root; a client trusts the
        // server by loading this one file.
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The certificate is both issuer and subject in the context. The "hash" key identifier is
        // computed from its public key, so the key must be set before the extensions are made.
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        const std::array<std::pair<int, const char*>, 4> extensions = {{
            {NID_basic_constraints, "critical,CA:TRUE"},
            {NID_key_usage, "critical,digitalSignature,keyCertSign"},
            {NID_subject_key_identifier, "hash"},
            {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
        }};
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            if (!extension) fail("certificate extension");
            // X509_add_ext stores a copy, so the extension made here is still ours to free.
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // The signature covers the names, dates, key and extensions, so it comes after all of
        // them.
        if (X509_sign(cert, key, EVP_sha256()) == 0) fail("certificate signing");

        // One file gets the certificate alone and the other the private key alone, unencrypted, so
        // loading it asks for no passphrase.
        FILE* out = fopen(cert_file.c_str(), "w");
        if (!out) fail("writing the certificate");
        PEM_write_X509(out, cert);
        fclose(out);
        out = fopen(key_file.c_str(), "w");
        if (!out) fail("writing the key");
        PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(out);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    ~Certificate() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

// One accepted connection, plain or TLS, with blocking reads and writes.
class Connection {
  public:
    // Neither the socket nor the TLS session is owned here; FakeServer::Impl::finish releases both
    // after the connection's last use.
    Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

    // Bytes read, 0 at end of stream or on error.
    std::size_t read_some(char* buffer, std::size_t size) {
        if (ssl_) {
            int got = SSL_read(ssl_, buffer, static_cast<int>(size));
            return got > 0 ? static_cast<std::size_t>(got) : 0;
        }
        ssize_t got = ::recv(fd_, buffer, size, 0);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
    }

    bool write_all(std::string_view data) {
        // A send may take part of the data: if 4096 of 10000 bytes go out, the next round starts
        // at byte 4096 with 5904 left. MSG_NOSIGNAL covers plain sockets; TLS writes rely on
        // SIGPIPE being ignored by the server's constructor.
        while (!data.empty()) {
            ssize_t sent = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    void arm_reset() {
        // Lingering for zero seconds makes close() drop unsent data and send a reset instead of an
        // orderly end of stream.
        linger hard{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }

    // Reads one request head and body into `request`; false when the client went away.
    bool read_request(RecordedRequest& request) {
        std::size_t head_end;
        // buffer_ may already hold the next request from an earlier read, so it is searched before
        // the socket is read. A head still unfinished after more than 1048576 bytes ends the
        // connection.
        while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (buffer_.size() > 1 << 20 || !fill()) return false;
        }
        // head and the views cut from it point into buffer_, so what is kept must be copied into
        // the request before buffer_ is erased.
        std::string_view head(buffer_.data(), head_end);
        auto line_end = head.find("\r\n");
        std::string_view request_line = head.substr(0, line_end);
        // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, giving the method "GET" and the
        // path "/a?b=1". The query stays part of the path, so routes must include it.
        auto first = request_line.find(' ');
        auto second = request_line.find(' ', first + 1);
        if (first == std::string_view::npos || second == std::string_view::npos) return false;
        request = RecordedRequest{};
        request.received = std::chrono::steady_clock::now();
        request.method = std::string(request_line.substr(0, first));
        request.path = std::string(request_line.substr(first + 1, second - first - 1));
        std::size_t content_length = 0;
        std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
        while (!rest.empty()) {
            auto end = rest.find("\r\n");
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? "" : rest.substr(end + 2);
            auto colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            std::string name(trim(line.substr(0, colon)));
            // Only the blanks after the colon go: a trailing blank may be part of what a test
            // wants to see (a bearer header with an empty token).
            std::string_view raw = line.substr(colon + 1);
            while (!raw.empty() && (raw.front() == ' ' || raw.front() == '\t'))
                raw.remove_prefix(1);
            std::string value(raw);
            // The value is left unchanged when it does not parse, so without an earlier valid
            // length the body counts as empty.
            if (iequals(name, "content-length"))
                std::from_chars(value.data(), value.data() + value.size(), content_length);
            request.headers.emplace_back(std::move(name), std::move(value));
        }
        // The 4 is the blank line's "\r\n\r\n". After the body is removed too, any further bytes
        // stay for the next call.
        buffer_.erase(0, head_end + 4);
        while (buffer_.size() < content_length) {
            if (!fill()) return false;
        }
        request.body = buffer_.substr(0, content_length);
        buffer_.erase(0, content_length);
        return true;
    }

  private:
    bool fill() {
        char chunk[16384];
        std::size_t got = read_some(chunk, sizeof chunk);
        if (got == 0) return false;
        buffer_.append(chunk, got);
        return true;
    }

    int fd_;
    SSL* ssl_;
    std::string buffer_;
};

// declared_length can exceed the real body, which is how cut replies are announced. A
// Content-Length among the reply's own headers wins, and no second one is added.
std::string serialize_head(const Reply& reply, std::size_t declared_length) {
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       (reply.reason.empty() ? standard_reason(reply.status) : reply.reason) +
                       "\r\n";
    bool has_length = false;
    for (const auto& [name, value] : reply.headers) {
        has_length = has_length || iequals(name, "content-length");
        head += name + ": " + value + "\r\n";
    }
    if (!has_length) head += "Content-Length: " + std::to_string(declared_length) + "\r\n";
    if (reply.close_after) head += "Connection: close\r\n";
    return head + "\r\n";
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Headers keep the order they arrived in, and the first match is returned when a name is
    // repeated.
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

Reply Reply::json(std::string body, int status) {
    return text(std::move(body), "application/json", status);
}

Reply Reply::text(std::string body, std::string content_type, int status) {
    return status_only(status, std::move(body))
        .with_header("Content-Type", std::move(content_type));
}

Reply Reply::status_only(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

// A default reply carrying the fault; for the faults that act before the head, its status and body
// are never sent.
Reply Reply::failing(Fault fault) {
    return Reply().with_fault(fault);
}

// This and the other modifiers return a changed copy, so calls can be chained and a shared base
// reply stays as it was.
Reply Reply::with_fault(Fault value) const {
    Reply copy = *this;
    copy.fault = value;
    return copy;
}

Reply Reply::with_delay(std::chrono::milliseconds value) const {
    Reply copy = *this;
    copy.delay = value;
    return copy;
}

Reply Reply::with_header(std::string name, std::string value) const {
    Reply copy = *this;
    // Headers are appended rather than replaced, so adding a name twice sends it twice.
    copy.headers.emplace_back(std::move(name), std::move(value));
    return copy;
}

Reply Reply::with_reason(std::string value) const {
    Reply copy = *this;
    copy.reason = std::move(value);
    return copy;
}

Reply Reply::closing() const {
    Reply copy = *this;
    copy.close_after = true;
    return copy;
}

// The TLS settings, the port and the listening socket are set before the acceptor starts and stay
// fixed until the threads are joined, so they are read without the lock. The fields from routes to
// workers, and stopping, are guarded by mutex.
struct FakeServer::Impl {
    bool tls = false;
    std::unique_ptr<Certificate> certificate;
    SSL_CTX* ssl_ctx = nullptr;
    int listen_fd = -1;
    // Writing to the second end wakes the acceptor, which would otherwise sleep in poll() with no
    // time limit.
    int wake_pipe[2] = {-1, -1};
    std::uint16_t port = 0;
    std::thread acceptor;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::map<std::pair<std::string, std::string>, Reply> routes;
    Handler handler;
    std::vector<RecordedRequest> recorded;
    std::size_t connections = 0;
    // Sockets being served, kept so that the destructor can interrupt workers blocked in a read or
    // write.
    std::set<int> open_fds;
    std::vector<std::thread> workers;

    explicit Impl(bool use_tls) : tls(use_tls) {
        std::signal(SIGPIPE, SIG_IGN);  // a client hanging up must not end the test program
        if (tls) {
            certificate = std::make_unique<Certificate>();
            ssl_ctx = SSL_CTX_new(TLS_server_method());
            if (!ssl_ctx ||
                SSL_CTX_use_certificate_file(ssl_ctx, certificate->cert_file.c_str(),
                                             SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ssl_ctx, certificate->key_file.c_str(),
                                            SSL_FILETYPE_PEM) != 1)
                fail("TLS context");
        }
        listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, so servers in parallel tests do not collide.
        // getsockname below reads the choice back.
        address.sin_port = 0;
        if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd, 64) != 0)
            fail("listen");
        socklen_t length = sizeof address;
        getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        if (::pipe2(wake_pipe, O_CLOEXEC) != 0) fail("pipe");
        // Started last, because the loop uses the listening socket and the pipe as soon as it
        // runs.
        acceptor = std::thread([this] { accept_loop(); });
    }

    ~Impl() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            // Shutting a socket down makes blocked reads and writes return, but leaves the
            // descriptor for its worker to close. Holding the lock ensures that finish has not
            // closed a listed descriptor in the meantime.
            for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
        }
        changed.notify_all();
        char byte = 0;
        [[maybe_unused]] auto ignored = ::write(wake_pipe[1], &byte, 1);
        // Once the acceptor has ended no worker can be added, so the list taken next is complete.
        acceptor.join();
        std::vector<std::thread> to_join;
        {
            std::lock_guard lock(mutex);
            // Workers lock the mutex in finish, so joining them while holding it would deadlock;
            // the list is moved out first.
            to_join.swap(workers);
        }
        for (auto& worker : to_join) worker.join();
        ::close(listen_fd);
        ::close(wake_pipe[0]);
        ::close(wake_pipe[1]);
        // Sessions were created from this context, and the workers using them have all been joined
        // by now.
        if (ssl_ctx) SSL_CTX_free(ssl_ctx);
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
            // An interrupted poll is simply tried again.
            if (::poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents) return;
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex);
            // This connection arrived after the destructor went through open_fds, so nothing would
            // interrupt its worker. It is closed here instead.
            if (stopping) {
                ::close(fd);
                return;
            }
            // Counted before any TLS handshake, so a client that rejects the certificate still
            // counts as a connection.
            ++connections;
            open_fds.insert(fd);
            workers.emplace_back([this, fd] { serve(fd); });
        }
    }

    // An exact match of method and path wins, then the handler, then 404. The handler is copied
    // and called without the lock, so it may block or use the server's own methods. It runs on the
    // connection's worker, so several calls can overlap.
    Reply reply_for(const RecordedRequest& request) {
        Handler fallback;
        {
            std::lock_guard lock(mutex);
            auto found = routes.find({request.method, request.path});
            if (found != routes.end()) return found->second;
            fallback = handler;
        }
        if (fallback) return fallback(request);
        return Reply::status_only(404);
    }

    // Waits out a delay or forever; false when the server is shutting down.
    bool wait(std::optional<std::chrono::milliseconds> delay) {
        std::unique_lock lock(mutex);
        if (!delay) {
            changed.wait(lock, [this] { return stopping; });
            return false;
        }
        // wait_for returns whether the server is stopping, so the negation gives true once a delay
        // such as 50 ms has passed undisturbed.
        return !changed.wait_for(lock, *delay, [this] { return stopping; });
    }

    void serve(int fd) {
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(ssl_ctx);
            SSL_set_fd(ssl, fd);
            // A failed handshake has no request to record, and finish is told to skip the reset.
            if (SSL_accept(ssl) != 1) {
                finish(fd, ssl, false);
                return;
            }
        }
        Connection connection(fd, ssl);
        bool reset = false;
        RecordedRequest request;
        while (connection.read_request(request)) {
            bool client_closes = iequals(request.header("Connection").value_or(""), "close");
            {
                std::lock_guard lock(mutex);
                // Recorded before the reply is chosen, so a client that has its answer can count
                // on finding the request in requests(), and requests that meet a fault are listed
                // as well.
                recorded.push_back(request);
            }
            changed.notify_all();
            Reply reply = reply_for(request);
            // The delay comes before any fault, so the two combine: a reply can wait first and
            // then reset. A shutdown during the delay ends the connection unanswered.
            if (reply.delay.count() > 0 && !wait(reply.delay)) break;
            if (reply.fault == Fault::NeverAnswer) {
                // Holds the connection open in silence until the server is destroyed, so the
                // client has to give up by its own time-out.
                wait(std::nullopt);
                break;
            }
            if (reply.fault == Fault::CloseBeforeHead) break;
            if (reply.fault == Fault::ResetBeforeHead) {
                reset = true;
                break;
            }
            bool cut = reply.fault == Fault::CloseMidBody || reply.fault == Fault::ResetMidBody ||
                       reply.fault == Fault::StallMidBody;
            // A cut reply promises 1000 bytes more than it sends: a body of 5 bytes is announced
            // as 1005, so the client is still expecting data when the connection ends or stalls.
            std::size_t declared = reply.body.size() + (cut ? 1000 : 0);
            std::string out = serialize_head(reply, declared);
            // A HEAD reply announces the body's length but carries no body.
            if (request.method != "HEAD") out += reply.body;
            if (!connection.write_all(out)) break;
            if (reply.fault == Fault::StallMidBody) wait(std::nullopt);
            if (cut) {
                reset = reply.fault == Fault::ResetMidBody;
                break;
            }
            // Otherwise the loop goes on with the same connection, so keep-alive clients raise the
            // request count without raising the connection count.
            if (reply.close_after || client_closes) break;
        }
        finish(fd, ssl, reset);
    }

    void finish(int fd, SSL* ssl, bool reset) {
        // For a reset the TLS closing message is skipped, since it would make the end look orderly
        // to the client.
        if (reset) {
            Connection(fd, nullptr).arm_reset();
        } else if (ssl) {
            SSL_shutdown(ssl);
        }
        if (ssl) SSL_free(ssl);
        // Erasing and closing happen under one lock. Once closed, the number can be given to a new
        // connection; if it were closed first, this erase could remove the newcomer's entry.
        std::lock_guard lock(mutex);
        open_fds.erase(fd);
        ::close(fd);
    }
};

FakeServer::FakeServer(Tls tls) : impl_(std::make_unique<Impl>(tls == Tls::On)) {}

// Defaulted here, where Impl is a complete type, as destroying the unique_ptr requires.
FakeServer::~FakeServer() = default;

void FakeServer::route(std::string method, std::string path, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    // Setting the same method and path again replaces the reply, also for connections already
    // open, since each request looks its route up anew.
    impl_->routes[{std::move(method), std::move(path)}] = std::move(reply);
}

void FakeServer::set_handler(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->handler = std::move(handler);
}

std::uint16_t FakeServer::port() const {
    return impl_->port;
}

std::string FakeServer::base_url() const {
    return std::string(impl_->tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(impl_->port);
}

std::string FakeServer::ca_file() const {
    // Empty for a plain server. The file lasts as long as this object, because its certificate
    // removes the directory when destroyed.
    return impl_->certificate ? impl_->certificate->cert_file.string() : std::string();
}

std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

std::size_t FakeServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

bool FakeServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    // Counts from the server's start, so requests that came before the call are included. The
    // result is false if fewer than count arrived within the limit.
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->recorded.size() >= count; });
}

}  // namespace quaylight::test
