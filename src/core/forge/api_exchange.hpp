// How the Forge client's operations reach Forge, whatever the API generation: one request
// through the request budget, judged by its status and sent again after a 429 (`exchange`);
// a 2xx body read into a value (`reading`); the request URLs (`with_query`, `org_path`,
// `site_path`); a cursor-paged list followed to its end (`walk`); units asked one after the
// other (`in_sequence`, `server_by_server`).
//
// Private to the client: only its own source files include it, each defining
// QUAYLIGHT_FORGE_CLIENT_INTERNAL first. Any thread may start these; the callbacks come on the
// HTTP engine's thread (keep them short), or at once on the caller's when nothing is sent.
#pragma once

#ifndef QUAYLIGHT_FORGE_CLIENT_INTERNAL
#error "only the Forge client's own files include forge/api_exchange.hpp"
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.hpp"
#include "forge/api_client.hpp"
#include "forge/api_error.hpp"
#include "forge/jsonapi.hpp"
#include "forge/request_budget.hpp"

namespace quaylight::forge {

// Everything the requests of one operation need besides their method and path. `legacy` is
// for the exchange, which judges the two generations' answers differently.
struct ApiChannel {
    http::Engine* engine;
    std::string base_url;  // no trailing "/"
    std::string token;
    bool legacy;
    RequestBudget* budget;
    Priority priority;
};

// The media types asked for. Forge's current contract names only JSON:API for its answers, and
// a strict server refuses plain JSON alone (406); its error bodies still come as plain JSON.
inline constexpr std::string_view current_accept =
    "application/vnd.api+json, application/json;q=0.9";
inline constexpr std::string_view legacy_accept = "application/json";

// What the user reads for any body that could not be read or is not the expected JSON; what
// exactly was wrong is left out on purpose (it could quote the body).
inline constexpr std::string_view undecodable_body = "error decoding response body";

// A page size Forge refuses (422) is dropped and the walk starts over on its default.
inline constexpr std::size_t wanted_page_size = ApiClient::list_page_size;
// A cursor walk that goes on longer than this is taken as broken rather than followed forever.
inline constexpr std::size_t max_pages = 500;

// Retry-After in seconds; else X-RateLimit-Reset (a Unix time) minus now. At least a second.
std::optional<std::chrono::seconds> retry_delay(const http::Response& response);

// Sends one request when the budget allows and judges its status; only a 2xx response reaches
// `done` as a value. Legacy: 401 and 403 are both an invalid token and no error body is read.
// Current: the error body is read for Forge's message, and 403/429/503 get texts of their own.
void exchange(const ApiChannel& channel, std::string method, std::string url,
              std::string_view scope, http::BodyPolicy policy, ApiCallback<http::Response> done);

// A 2xx whose body is then read by `read`; a body that does not read is a parse error.
template <class T, class ReadBody>
ApiCallback<http::Response> reading(ReadBody read, ApiCallback<T> done) {
    return [read = std::move(read), done = std::move(done)](ApiResult<http::Response> response) {
        if (!response) {
            done(std::unexpected(std::move(response.error())));
            return;
        }
        if (response->body_error) {
            done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
            return;
        }
        auto value = read(*response);
        if (!value) {
            done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
            return;
        }
        done(std::move(*value));
    };
}

using Query = std::vector<std::pair<std::string, std::string>>;

// Every byte but the unreserved characters of RFC 3986 as %XX.
std::string percent_encode(std::string_view text);
std::string with_query(std::string url, const Query& query);
// "/orgs/{slug}", the slug encoded.
std::string org_path(std::string_view slug);
// "/orgs/{slug}/servers/{id}/sites/{id}" of the current API.
std::string site_path(const SiteRef& site);

// Whether Forge at this list's URL refused the wanted page size (422) earlier in this run;
// `refused` records that it did. The walk then asks without a size from its first page on.
bool refuses_page_size(const std::string& url, bool refused = false);

// Follows a cursor-paged list to its end: the same request again with page[cursor] set to the
// previous page's meta.next_cursor, until that is null or a page comes empty. A cursor seen before,
// or more pages than max_pages, fails the walk instead of looping.
template <class T>
struct PageWalk : std::enable_shared_from_this<PageWalk<T>> {
    using Reader = std::function<jsonapi::Read<jsonapi::Page<T>>(std::string_view)>;

    ApiChannel channel;
    std::string url;
    Query query;
    std::string_view scope;
    Reader read;
    ApiCallback<std::vector<T>> done;
    std::size_t page_size;  // 0: leave the size to Forge
    std::size_t pages = 0;
    std::set<std::string> cursors;
    std::vector<T> items;

    PageWalk(ApiChannel c, std::string u, Query q, std::string_view s, Reader r,
             ApiCallback<std::vector<T>> d)
        : channel(std::move(c)),
          url(std::move(u)),
          query(std::move(q)),
          scope(s),
          read(std::move(r)),
          done(std::move(d)),
          page_size(refuses_page_size(url) ? 0 : wanted_page_size) {}

    void ask(const std::optional<std::string>& cursor) {
        Query full = query;
        if (page_size != 0) full.emplace_back("page[size]", std::to_string(page_size));
        if (cursor) full.emplace_back("page[cursor]", *cursor);
        exchange(channel, "GET", with_query(url, full), scope, http::BodyPolicy::OnlySuccess,
                 [self = this->shared_from_this(), first = !cursor](
                     ApiResult<http::Response> response) { self->arrived(first, response); });
    }

    void arrived(bool first, ApiResult<http::Response>& response) {
        if (!response) {
            if (first && page_size != 0 && response.error().status == 422) {
                page_size = 0;
                refuses_page_size(url, true);
                ask(std::nullopt);
                return;
            }
            done(std::unexpected(std::move(response.error())));
            return;
        }
        if (response->body_error) {
            done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
            return;
        }
        auto page = read(response->body);
        if (!page) {
            done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
            return;
        }
        // An empty page ends the list whatever cursor it names: a run of empty pages that
        // keep naming new cursors would otherwise spend the whole budget on nothing.
        const bool empty = page->items.empty();
        std::ranges::move(page->items, std::back_inserter(items));
        ++pages;
        const std::optional<std::string> next = std::move(page->next_cursor);
        if (empty || !next) {
            done(std::move(items));
            return;
        }
        if (!cursors.insert(*next).second) {
            done(std::unexpected(ApiError::parse("the list's paging repeated a cursor")));
            return;
        }
        if (pages >= max_pages) {
            done(std::unexpected(ApiError::parse("the list's paging went past " +
                                                 std::to_string(max_pages) + " pages")));
            return;
        }
        ask(next);
    }
};

template <class T>
void walk(const ApiChannel& channel, std::string url, Query query, std::string_view scope,
          typename PageWalk<T>::Reader read, ApiCallback<std::vector<T>> done) {
    std::make_shared<PageWalk<T>>(channel, std::move(url), std::move(query), scope, std::move(read),
                                  std::move(done))
        ->ask(std::nullopt);
}

// Runs `step` for each of `count` units one after the other, gathering their lists; the first
// error ends the whole sequence.
template <class T>
struct Sequence : std::enable_shared_from_this<Sequence<T>> {
    using Step = std::function<void(std::size_t, ApiCallback<std::vector<T>>)>;
    std::size_t count;
    Step step;
    ApiCallback<std::vector<T>> done;
    std::size_t next = 0;
    std::vector<T> items;

    Sequence(std::size_t n, Step s, ApiCallback<std::vector<T>> d)
        : count(n), step(std::move(s)), done(std::move(d)) {}

    void ask_next() {
        if (next == count) {
            done(std::move(items));
            return;
        }
        step(next, [self = this->shared_from_this()](ApiResult<std::vector<T>>&& result) {
            if (!result) {
                self->done(std::unexpected(std::move(result.error())));
                return;
            }
            std::ranges::move(*result, std::back_inserter(self->items));
            ++self->next;
            self->ask_next();
        });
    }
};

template <class T>
void in_sequence(std::size_t count, typename Sequence<T>::Step step,
                 ApiCallback<std::vector<T>> done) {
    // With nothing to ask the answer comes at once, on this thread.
    std::make_shared<Sequence<T>>(count, std::move(step), std::move(done))->ask_next();
}

// One generation's list of a server's sites.
using SitesOfServer = void (*)(const ApiChannel& channel, const models::Server& server,
                               ApiCallback<std::vector<models::Site>> done);

// The sites of the servers, one list per server in their order, each asked when the one before
// has answered; the first error ends them all.
void server_by_server(const ApiChannel& channel, std::vector<models::Server> servers,
                      SitesOfServer sites_of, ApiCallback<std::vector<models::Site>> done);

}  // namespace quaylight::forge
