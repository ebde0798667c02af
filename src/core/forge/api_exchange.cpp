/*
 * Carries the Forge client's requests from an operation to its callback. exchange builds the
 * request and hands it to an Attempt, which waits in the channel's budget, goes out through the
 * engine, reports the outcome to the budget and then either queues itself again or answers done.
 * The header readers supply the budget and the error texts with Forge's waiting times. The other
 * functions build URLs, remember which lists refused a page size and ask servers one after the
 * other.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_exchange.hpp"

#include <charconv>
#include <ctime>
#include <mutex>

#include "base/diagnostics.hpp"

namespace quaylight::forge {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    // Lengths count too, so a mere prefix does not match. Only A to Z are folded, which keeps the
    // result independent of the locale.
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

// Header names match in any case: HTTP/2 sends them in lower case.
std::optional<std::string_view> header(const http::Response& response, std::string_view name) {
    // The first match wins. The view returned points into the response, so it must not outlive it.
    for (const auto& [key, value] : response.headers) {
        if (iequals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::optional<long long> header_number(const http::Response& response, std::string_view name) {
    auto text = header(response, name);
    if (!text || text->empty()) return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be one number: "120" is read, while "30s", a date or a value too large
    // for long long counts as no number. A minus sign is accepted, so callers check the range
    // themselves.
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::chrono::seconds> retry_delay(const http::Response& response) {
    // A negative value or the date form of Retry-After falls through to the reset header; 0 is
    // raised to 1.
    if (auto after = header_number(response, "Retry-After"); after && *after >= 0) {
        return std::chrono::seconds(std::max<long long>(*after, 1));
    }
    if (auto reset = header_number(response, "X-RateLimit-Reset"); reset) {
        const long long now = static_cast<long long>(std::time(nullptr));
        // A reset at 1000 seen at 958 gives 42 seconds; one already past gives 1.
        return std::chrono::seconds(std::max<long long>(*reset - now, 1));
    }
    return std::nullopt;
}

namespace {

RateReading rate_reading(const http::Response& response) {
    return {response.status, header_number(response, "X-RateLimit-Remaining"),
            header_number(response, "X-RateLimit-Reset"), header_number(response, "Retry-After")};
}

// One request through the budget, sent again after a 429.
struct Attempt : std::enable_shared_from_this<Attempt> {
    ApiChannel channel;
    http::Request request;
    // Only a view: the text behind it must live until the answer arrives, as the scope constants
    // do.
    std::string_view scope;
    ApiCallback<http::Response> done;
    // Counts sends including the first, raised before each queueing.
    int attempts = 0;

    Attempt(ApiChannel c, http::Request r, std::string_view s, ApiCallback<http::Response> d)
        : channel(std::move(c)), request(std::move(r)), scope(s), done(std::move(d)) {}

    std::chrono::steady_clock::time_point sent_at{};

    void go() {
        ++attempts;
        // The closures hold the Attempt by shared_ptr; nothing else keeps it alive while it waits
        // in the budget or for the answer.
        channel.budget->enqueue(channel.priority, [self = shared_from_this()] {
            // Taken when the budget releases the request, so the logged duration leaves out the
            // time spent queueing.
            self->sent_at = std::chrono::steady_clock::now();
            // The method and the address only: never a header (the token is in one).
            diagnostics::log(diagnostics::Category::Http, [&] {
                return self->channel.budget->name() + ": " + self->request.method + " " +
                       self->request.url;
            });
            // The request is not moved out, because a 429 sends the same one again.
            self->channel.engine->send(
                self->request, [self](http::Result result) { self->arrived(std::move(result)); });
        });
    }

    void arrived(http::Result result) {
        diagnostics::log(diagnostics::Category::Http, [&] {
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - sent_at);
            return request.method + " " + request.url + ": " +
                   (result ? std::to_string(result->status)
                           : "failed (" + result.error().message + ")") +
                   " after " + std::to_string(took.count()) + " ms";
        });
        if (!result) {
            // Without an answer there are no rate headers to read. The request is not repeated,
            // and the error's status stays 0.
            channel.budget->unanswered();
            done(std::unexpected(ApiError::network(std::move(result.error().message))));
            return;
        }
        // The budget must learn of a 429 before go() queues the request again, or the retry would
        // be scheduled without Forge's wait. With a limit of 3 sends, the first two 429s are
        // retried and the third is reported.
        channel.budget->answered(rate_reading(*result));
        const long status = result->status;
        // Forge's limit is the program's to keep, not the user's: a 429 is sent again once the
        // budget's wait is over.
        if (status == 429 && attempts < channel.budget->limits().sends_per_request) {
            diagnostics::log(diagnostics::Category::Budget, [&] {
                return channel.budget->name() + ": 429 for " + request.method + " " + request.url +
                       ", sent again after Forge's wait (try " + std::to_string(attempts + 1) + ")";
            });
            go();
            return;
        }
        if (status >= 200 && status <= 299) {
            // body_error is not looked at here; whoever reads the body has to check it.
            done(std::move(*result));
        } else if (!channel.legacy) {
            done(std::unexpected(current_error(*result, scope)));
        } else if (status == 401 || status == 403) {
            ApiError error = ApiError::unauthorized();
            error.status = status;
            done(std::unexpected(std::move(error)));
        } else {
            // Legacy has no kinds for 429 or 503, so both end here as plain server errors without
            // a waiting time.
            ApiError error = ApiError::server(http_status_text(status));
            error.status = status;
            done(std::unexpected(std::move(error)));
        }
    }
};

}  // namespace

void exchange(const ApiChannel& channel, std::string method, std::string url,
              std::string_view scope, http::BodyPolicy policy, ApiCallback<http::Response> done) {
    // The caller's body policy counts only for legacy; current_error needs the error body as well.
    // Engine and budget are raw pointers in the channel and must outlive the request.
    http::Request request{
        .method = std::move(method),
        .url = std::move(url),
        .headers = {{"Accept", std::string(channel.legacy ? legacy_accept : current_accept)},
                    {"Authorization", "Bearer " + channel.token}},
        .body_policy = channel.legacy ? policy : http::BodyPolicy::Always,
    };
    std::make_shared<Attempt>(channel, std::move(request), scope, std::move(done))->go();
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give an index of 0 to 15 below. "é" in UTF-8 becomes
    // "%C3%A9", and a "/" becomes "%2F" and cannot split a path segment.
    for (unsigned char c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string with_query(std::string url, const Query& query) {
    // Expects a URL without a query of its own; an empty query returns it unchanged.
    char separator = '?';
    for (const auto& [name, value] : query) {
        url += separator;
        url += percent_encode(name);
        url += '=';
        url += percent_encode(value);
        separator = '&';
    }
    return url;
}

std::string org_path(std::string_view slug) {
    return "/orgs/" + percent_encode(slug);
}

std::string site_path(const SiteRef& site) {
    // Without an organization the slug is empty and the path starts "/orgs//servers/", so callers
    // must check for one first.
    return org_path(site.organization.value_or(std::string{})) + "/servers/" +
           std::to_string(site.server_id) + "/sites/" + std::to_string(site.site_id);
}

bool refuses_page_size(const std::string& url, bool refused) {
    static std::mutex mutex;
    static std::set<std::string> refusing;
    // Walks can start on any thread while answers arrive on the engine's, hence the lock around
    // both insert and lookup. Entries are never removed, so passing false only asks.
    std::lock_guard lock(mutex);
    if (refused) refusing.insert(url);
    return refusing.contains(url);
}

void server_by_server(const ApiChannel& channel, std::vector<models::Server> servers,
                      SitesOfServer sites_of, ApiCallback<std::vector<models::Site>> done) {
    // Each step gets a reference into this list, possibly long after this function has returned;
    // sharing it keeps the servers alive and spares copying them along with the std::function.
    auto shared = std::make_shared<const std::vector<models::Server>>(std::move(servers));
    in_sequence<models::Site>(
        shared->size(),
        [channel, shared, sites_of](std::size_t i, ApiCallback<std::vector<models::Site>> next) {
            sites_of(channel, (*shared)[i], std::move(next));
        },
        std::move(done));
}

}  // namespace quaylight::forge
