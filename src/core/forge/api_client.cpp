#include "forge/api_client.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "base/diagnostics.hpp"
#include "forge/charset.hpp"

namespace quaylight {

// Everything one request needs besides its method and URL.
struct ApiChannel {
    http::Engine* engine;
    RateGauge* gauge;
    std::string token;
    bool legacy;
    RequestBudget* budget;
    Priority priority;
};

namespace {

// What the user reads for any body that could not be read or is not the expected JSON; what
// exactly was wrong is left out on purpose (it could quote the body).
constexpr std::string_view undecodable_body = "error decoding response body";

namespace jsonapi = forge::jsonapi;
using jsonapi::Organization;

// The scopes a token needs, named in the text of a 403.
constexpr std::string_view scope_organizations = "organization:view";
constexpr std::string_view scope_servers = "server:view";
constexpr std::string_view scope_deploys = "site:manage-deploys";

// A page size Forge refuses (422) is dropped and the walk starts over on its default.
constexpr std::size_t wanted_page_size = ApiClient::list_page_size;
// A cursor walk that goes on longer than this is taken as broken rather than followed forever.
constexpr std::size_t max_pages = 500;
// Forge's own message is shown on one line and cut to this many bytes.
constexpr std::size_t max_message_bytes = 300;

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        return lower(x) == lower(y);
    });
}

std::optional<std::string_view> header(const http::Response& response, std::string_view name) {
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
    if (error != std::errc{} || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Retry-After in seconds; else X-RateLimit-Reset (a Unix time) minus now. At least a second.
std::optional<std::chrono::seconds> retry_delay(const http::Response& response) {
    if (auto after = header_number(response, "Retry-After"); after && *after >= 0) {
        return std::chrono::seconds(std::max<long long>(*after, 1));
    }
    if (auto reset = header_number(response, "X-RateLimit-Reset"); reset) {
        const long long now = static_cast<long long>(std::time(nullptr));
        return std::chrono::seconds(std::max<long long>(*reset - now, 1));
    }
    return std::nullopt;
}

// Forge's message as one line: control characters become spaces, long texts are cut at a
// character boundary.
std::optional<std::string> one_line_message(const http::Response& response) {
    if (response.body_error) return std::nullopt;
    auto message = jsonapi::error_message(response.body);
    if (!message) return std::nullopt;
    std::string line;
    for (char c : *message) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line.erase(0, line.find_first_not_of(' '));
    if (line.size() > max_message_bytes) {
        std::size_t cut = max_message_bytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        line += "...";
    }
    if (line.empty()) return std::nullopt;
    return line;
}

// How the current API's answers outside 2xx read; `scope` is what the request needs.
ApiError current_error(const http::Response& response, std::string_view scope) {
    ApiError error;
    error.status = response.status;
    switch (response.status) {
        case 401:
            error.kind = ApiError::Kind::Unauthorized;
            break;
        case 403:
            error.kind = ApiError::Kind::Forbidden;
            error.payload = std::string(scope);
            error.message = one_line_message(response);
            break;
        case 429:
            error.kind = ApiError::Kind::RateLimited;
            error.retry_after = retry_delay(response);
            break;
        case 503:
            error.kind = ApiError::Kind::Maintenance;
            error.retry_after = retry_delay(response);
            break;
        default:
            error.kind = ApiError::Kind::ServerError;
            error.payload = http_status_text(response.status);
            if (auto message = one_line_message(response)) error.payload += " - " + *message;
            break;
    }
    return error;
}

RateReading rate_reading(const http::Response& response) {
    return {response.status, header_number(response, "X-RateLimit-Remaining"),
            header_number(response, "X-RateLimit-Reset"), header_number(response, "Retry-After")};
}

// One request through the budget, sent again after a 429.
struct Attempt : std::enable_shared_from_this<Attempt> {
    ApiChannel channel;
    http::Request request;
    std::string_view scope;
    ApiCallback<http::Response> done;
    int attempts = 0;

    Attempt(ApiChannel c, http::Request r, std::string_view s, ApiCallback<http::Response> d)
        : channel(std::move(c)), request(std::move(r)), scope(s), done(std::move(d)) {}

    std::chrono::steady_clock::time_point sent_at{};

    void go() {
        ++attempts;
        channel.budget->enqueue(channel.priority, [self = shared_from_this()] {
            self->sent_at = std::chrono::steady_clock::now();
            // The method and the address only: never a header (the token is in one).
            diagnostics::log(diagnostics::Category::Http, [&] {
                return self->channel.budget->name() + ": " + self->request.method + " " +
                       self->request.url;
            });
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
            channel.budget->unanswered();
            done(std::unexpected(ApiError::network(std::move(result.error().message))));
            return;
        }
        channel.gauge->record(*result);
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
            done(std::move(*result));
        } else if (!channel.legacy) {
            done(std::unexpected(current_error(*result, scope)));
        } else if (status == 401 || status == 403) {
            ApiError error = ApiError::unauthorized();
            error.status = status;
            done(std::unexpected(std::move(error)));
        } else {
            ApiError error = ApiError::server(http_status_text(status));
            error.status = status;
            done(std::unexpected(std::move(error)));
        }
    }
};

// Sends one request when the budget allows and judges its status; only a 2xx response reaches
// `done` as a value. Legacy: 401 and 403 are both an invalid token and no error body is read.
// Current: the error body is read for Forge's message, and 403/429/503 get texts of their own.
void exchange(const ApiChannel& channel, std::string method, std::string url,
              std::string_view scope, http::BodyPolicy policy, ApiCallback<http::Response> done) {
    http::Request request{
        .method = std::move(method),
        .url = std::move(url),
        .headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + channel.token}},
        .body_policy = channel.legacy ? policy : http::BodyPolicy::Always,
    };
    std::make_shared<Attempt>(channel, std::move(request), scope, std::move(done))->go();
}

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

// A legacy list operation: the body is an envelope whose one list is the result.
template <class Envelope, class Item>
void fetch_legacy_list(const ApiChannel& channel, std::string url,
                       std::vector<Item> Envelope::*list, ApiCallback<std::vector<Item>> done) {
    exchange(
        channel, "GET", std::move(url), {}, http::BodyPolicy::OnlySuccess,
        reading<std::vector<Item>>(
            [list](
                const http::Response& response) -> std::expected<std::vector<Item>, std::string> {
                auto envelope = models::read<Envelope>(response.body);
                if (!envelope) return std::unexpected(std::move(envelope.error()));
                return std::move((*envelope).*list);
            },
            std::move(done)));
}

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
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

using Query = std::vector<std::pair<std::string, std::string>>;

std::string with_query(std::string url, const Query& query) {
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
    return org_path(site.organization.value_or(std::string{})) + "/servers/" +
           std::to_string(site.server_id) + "/sites/" + std::to_string(site.site_id);
}

ApiError missing_organization() {
    return ApiError::of(ApiError::Kind::MissingOrganization);
}

// Whether Forge at this list's URL refused the wanted page size (422) earlier in this run;
// `refused` records that it did. The walk then asks without a size from its first page on.
bool refuses_page_size(const std::string& url, bool refused = false) {
    static std::mutex mutex;
    static std::set<std::string> refusing;
    std::lock_guard lock(mutex);
    if (refused) refusing.insert(url);
    return refusing.contains(url);
}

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
        step(next, [self = this->shared_from_this()](ApiResult<std::vector<T>> result) {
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

// Sites grouped by the given servers' order (each server's sites in the order received);
// sites of other servers are dropped.
std::vector<models::Site> group_by_servers(const std::vector<models::Server>& servers,
                                           const std::vector<models::Site>& sites) {
    std::vector<models::Site> grouped;
    grouped.reserve(sites.size());
    std::set<std::pair<std::optional<std::string>, std::uint64_t>> done_ids;
    for (const auto& server : servers) {
        if (!done_ids.insert({server.organization_slug, server.id}).second) continue;
        for (auto& site : sites) {
            if (site.server_id == server.id && site.organization_slug == server.organization_slug)
                grouped.push_back(site);
        }
    }
    return grouped;
}

// The distinct organization slugs of the servers, in the order of their first server.
std::vector<std::string> organizations_of(const std::vector<models::Server>& servers) {
    std::vector<std::string> slugs;
    for (const auto& server : servers) {
        if (server.organization_slug &&
            std::ranges::find(slugs, *server.organization_slug) == slugs.end()) {
            slugs.push_back(*server.organization_slug);
        }
    }
    return slugs;
}

}  // namespace

RateGauge& RateGauge::shared() {
    static RateGauge gauge;
    return gauge;
}

void RateGauge::record(const http::Response& response) {
    auto limit = header_number(response, "X-RateLimit-Limit");
    auto remaining = header_number(response, "X-RateLimit-Remaining");
    if (!limit && !remaining) return;
    std::lock_guard lock(mutex_);
    last_ = RateLimitReading{
        limit ? std::optional<long>(static_cast<long>(*limit)) : std::nullopt,
        remaining ? std::optional<long>(static_cast<long>(*remaining)) : std::nullopt,
        std::chrono::steady_clock::now()};
}

std::optional<RateLimitReading> RateGauge::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

ApiClient::ApiClient(std::string base_url, http::Engine& engine, RateGauge& gauge)
    : base_url_(std::move(base_url)), engine_(&engine), gauge_(&gauge) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
    legacy_ = base_url_.ends_with("/api/v1");
}

ApiChannel ApiClient::channel_for(const std::string& token) const {
    return ApiChannel{
        engine_,  gauge_, token, legacy_, budget_ ? budget_ : &RequestBudget::of(base_url_, token),
        priority_};
}

void ApiClient::fetch_organizations(const std::string& token,
                                    ApiCallback<std::vector<Organization>> done) const {
    if (legacy_) {
        done(std::vector<Organization>{});
        return;
    }
    walk<Organization>(channel_for(token), base_url_ + "/orgs", {}, scope_organizations,
                       jsonapi::read_organizations, std::move(done));
}

void ApiClient::fetch_servers(const std::string& token,
                              ApiCallback<std::vector<models::Server>> done) const {
    fetch_server_listing(token, [done = std::move(done)](ApiResult<ServerListing>&& listing) {
        if (!listing) {
            done(std::unexpected(std::move(listing.error())));
            return;
        }
        done(ApiResult<std::vector<models::Server>>(std::in_place, std::move(listing->servers)));
    });
}

void ApiClient::fetch_server_listing(const std::string& token,
                                     ApiCallback<ServerListing> done) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        fetch_legacy_list(
            channel, base_url_ + "/servers", &models::ServersResponse::servers,
            ApiCallback<std::vector<models::Server>>([done = std::move(done)](
                                                         ApiResult<std::vector<models::Server>>&&
                                                             list) {
                if (!list) {
                    done(std::unexpected(std::move(list.error())));
                    return;
                }
                done(ApiResult<ServerListing>(std::in_place, ServerListing{std::move(*list), {}}));
            }));
        return;
    }
    fetch_organizations(token, [channel, base = base_url_, done = std::move(done)](
                                   ApiResult<std::vector<Organization>> organizations) {
        if (!organizations) {
            done(std::unexpected(std::move(organizations.error())));
            return;
        }
        // One organization after the other; one that fails is left out and named, unless the
        // token itself was refused.
        struct Listing : std::enable_shared_from_this<Listing> {
            ApiChannel channel;
            std::string base;
            std::vector<Organization> orgs;
            ApiCallback<ServerListing> done;
            std::size_t next = 0;
            ServerListing result;
            std::optional<ApiError> first_error;

            void ask_next() {
                if (next == orgs.size()) {
                    if (result.servers.empty() && first_error &&
                        result.refused.size() == orgs.size()) {
                        done(std::unexpected(std::move(*first_error)));
                        return;
                    }
                    done(std::move(result));
                    return;
                }
                const Organization& org = orgs[next];
                walk<models::Server>(
                    channel, base + org_path(org.slug) + "/servers", {}, scope_servers,
                    [org](std::string_view body) { return jsonapi::read_servers(body, org); },
                    [self = shared_from_this()](ApiResult<std::vector<models::Server>> servers) {
                        const Organization& org = self->orgs[self->next];
                        ++self->next;
                        if (!servers) {
                            if (servers.error().kind == ApiError::Kind::Unauthorized) {
                                self->done(std::unexpected(std::move(servers.error())));
                                return;
                            }
                            self->result.refused.push_back({org, "Forge refused the organization " +
                                                                     org.name + ": " +
                                                                     servers.error().display()});
                            if (!self->first_error) self->first_error = servers.error();
                        } else {
                            std::ranges::move(*servers, std::back_inserter(self->result.servers));
                        }
                        self->ask_next();
                    });
            }
        };
        auto listing = std::make_shared<Listing>();
        listing->channel = channel;
        listing->base = base;
        listing->orgs = std::move(*organizations);
        listing->done = done;
        listing->ask_next();
    });
}

void ApiClient::fetch_sites_for_server(const std::string& token, const models::Server& server,
                                       ApiCallback<std::vector<models::Site>> done) const {
    const ApiChannel channel = channel_for(token);
    const std::string servers_path = "/servers/" + std::to_string(server.id);
    if (legacy_) {
        fetch_legacy_list(channel, base_url_ + servers_path + "/sites",
                          &models::SitesResponse::sites, std::move(done));
        return;
    }
    if (!server.organization_slug) {
        done(std::unexpected(missing_organization()));
        return;
    }
    walk<models::Site>(
        channel, base_url_ + org_path(*server.organization_slug) + servers_path + "/sites", {},
        scope_servers,
        [id = server.id, slug = *server.organization_slug](std::string_view body) {
            auto page = jsonapi::read_sites(body, id);
            if (page) {
                for (auto& site : page->items) site.organization_slug = slug;
            }
            return page;
        },
        std::move(done));
}

void ApiClient::fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                                ApiCallback<std::vector<models::Site>> done) const {
    auto shared = std::make_shared<const std::vector<models::Server>>(std::move(servers));
    const bool per_server = legacy_ || site_listing_ == SiteListing::PerServer;
    if (!legacy_ && std::ranges::any_of(*shared, [](const models::Server& server) {
            return !server.organization_slug.has_value();
        })) {
        done(std::unexpected(missing_organization()));
        return;
    }
    if (per_server) {
        in_sequence<models::Site>(
            shared->size(),
            [client = *this, token, shared](std::size_t i,
                                            ApiCallback<std::vector<models::Site>> next) {
                client.fetch_sites_for_server(token, (*shared)[i], std::move(next));
            },
            std::move(done));
        return;
    }
    auto slugs = std::make_shared<const std::vector<std::string>>(organizations_of(*shared));
    in_sequence<models::Site>(
        slugs->size(),
        [channel = channel_for(token), base = base_url_, slugs](
            std::size_t i, ApiCallback<std::vector<models::Site>> next) {
            // include=server puts each site's server id into its relationships.
            walk<models::Site>(
                channel, base + org_path((*slugs)[i]) + "/sites", {{"include", "server"}},
                scope_servers,
                [slug = (*slugs)[i]](std::string_view body) {
                    auto page = jsonapi::read_sites(body, std::nullopt);
                    if (page) {
                        for (auto& site : page->items) site.organization_slug = slug;
                    }
                    return page;
                },
                std::move(next));
        },
        [shared, done = std::move(done)](ApiResult<std::vector<models::Site>>&& sites) {
            if (!sites) {
                done(std::unexpected(std::move(sites.error())));
                return;
            }
            done(group_by_servers(*shared, *sites));
        });
}

namespace {

// Counts the pages a walk reads and the size of one that had a next page.
struct PageCount {
    std::size_t pages = 0;
    std::size_t page_size = 0;
    template <class T>
    void saw(const jsonapi::Read<jsonapi::Page<T>>& page) {
        ++pages;
        if (page && page->next_cursor) page_size = std::max(page_size, page->items.size());
    }
};

// A walk of a site list with latest deployments, answered as the watch reads it.
void walk_latest(const ApiChannel& channel, std::string url, Query query,
                 const std::string& organization, std::optional<std::uint64_t> server_id,
                 ApiCallback<WatchReading> done) {
    auto count = std::make_shared<PageCount>();
    walk<jsonapi::SiteLatest>(
        channel, std::move(url), std::move(query), scope_servers,
        [count, server_id](std::string_view body) {
            auto page = jsonapi::read_sites_latest(body, server_id);
            count->saw(page);
            return page;
        },
        [count, organization,
         done = std::move(done)](ApiResult<std::vector<jsonapi::SiteLatest>>&& sites) {
            if (!sites) {
                done(std::unexpected(std::move(sites.error())));
                return;
            }
            WatchReading reading{{}, count->pages, count->page_size};
            const std::vector<jsonapi::SiteLatest> listed = std::move(*sites);
            reading.sites.reserve(listed.size());
            for (const auto& entry : listed) {
                reading.sites.push_back(
                    {organization, entry.site.server_id, entry.site.id, entry.latest});
            }
            done(std::move(reading));
        });
}

}  // namespace

void ApiClient::latest_of_server_sites(const std::string& token, const std::string& organization,
                                       std::uint64_t server_id,
                                       ApiCallback<WatchReading> done) const {
    walk_latest(
        channel_for(token),
        base_url_ + org_path(organization) + "/servers/" + std::to_string(server_id) + "/sites",
        {{"include", "latestDeployment"}}, organization, server_id, std::move(done));
}

void ApiClient::latest_of_organization_sites(const std::string& token,
                                             const std::string& organization,
                                             ApiCallback<WatchReading> done) const {
    walk_latest(channel_for(token), base_url_ + org_path(organization) + "/sites",
                {{"include", "latestDeployment,server"}}, organization, std::nullopt,
                std::move(done));
}

void ApiClient::recent_server_deployments(const std::string& token, const std::string& organization,
                                          std::uint64_t server_id,
                                          ApiCallback<WatchReading> done) const {
    const Query query = {{"include", "site"}, {"sort", "-created_at"}, {"page[size]", "30"}};
    exchange(channel_for(token), "GET",
             with_query(base_url_ + org_path(organization) + "/servers/" +
                            std::to_string(server_id) + "/deployments",
                        query),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<WatchReading>(
                 [organization,
                  server_id](const http::Response& response) -> jsonapi::Read<WatchReading> {
                     auto page = jsonapi::read_server_deployments(response.body, server_id);
                     if (!page) return std::unexpected(std::move(page.error()));
                     WatchReading reading{{}, 1, 0};
                     for (auto& deployment : page->items) {
                         auto same = std::ranges::find_if(reading.sites, [&](const auto& entry) {
                             return entry.site_id == deployment.site_id;
                         });
                         if (same == reading.sites.end()) {
                             reading.sites.push_back(
                                 {organization, server_id, deployment.site_id, deployment});
                         } else if (same->newest && deployment.id > same->newest->id) {
                             same->newest = deployment;
                         }
                     }
                     return reading;
                 },
                 std::move(done)));
}

void ApiClient::deploy(const std::string& token, const SiteRef& site,
                       ApiCallback<DeployStarted> done) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        exchange(channel, "POST",
                 base_url_ + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                     std::to_string(site.site_id) + "/deployment/deploy",
                 {}, http::BodyPolicy::Never,
                 [done = std::move(done)](ApiResult<http::Response> response) {
                     if (!response) {
                         done(std::unexpected(std::move(response.error())));
                         return;
                     }
                     done(DeployStarted{});
                 });
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel, "POST", base_url_ + site_path(site) + "/deployments", scope_deploys,
             http::BodyPolicy::Always,
             [site, done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 // The deploy was accepted whatever the body holds; the created deployment is
                 // kept when the body names it.
                 DeployStarted started;
                 if (!response->body_error) {
                     if (auto created = jsonapi::read_deployment(response->body, site.server_id,
                                                                 site.site_id)) {
                         started.deployment = std::move(*created);
                     }
                 }
                 done(std::move(started));
             });
}

void ApiClient::deployment_history(const std::string& token, const SiteRef& site,
                                   ApiCallback<std::vector<models::Deployment>> done,
                                   std::size_t limit) const {
    const ApiChannel channel = channel_for(token);
    if (legacy_) {
        fetch_legacy_list(channel,
                          base_url_ + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                              std::to_string(site.site_id) + "/deployment-history",
                          &models::DeploymentHistoryResponse::deployments, std::move(done));
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    // Forge lists oldest first unless asked otherwise.
    const Query query = {{"sort", "-created_at"}, {"page[size]", std::to_string(limit)}};
    exchange(
        channel, "GET", with_query(base_url_ + site_path(site) + "/deployments", query),
        scope_servers, http::BodyPolicy::OnlySuccess,
        reading<std::vector<models::Deployment>>(
            [site](
                const http::Response& response) -> jsonapi::Read<std::vector<models::Deployment>> {
                auto page = jsonapi::read_deployments(response.body, site.server_id, site.site_id);
                if (!page) return std::unexpected(std::move(page.error()));
                return std::move(page->items);
            },
            std::move(done)));
}

void ApiClient::deployment(const std::string& token, const SiteRef& site,
                           std::uint64_t deployment_id,
                           ApiCallback<models::Deployment> done) const {
    if (legacy_) {
        deployment_history(
            token, site,
            [deployment_id,
             done = std::move(done)](ApiResult<std::vector<models::Deployment>>&& history) {
                if (!history) {
                    done(std::unexpected(std::move(history.error())));
                    return;
                }
                auto found = std::ranges::find(*history, deployment_id, &models::Deployment::id);
                if (found == history->end()) {
                    ApiError error = ApiError::server(http_status_text(404));
                    error.status = 404;
                    done(std::unexpected(std::move(error)));
                    return;
                }
                done(std::move(*found));
            });
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel_for(token), "GET",
             base_url_ + site_path(site) + "/deployments/" + std::to_string(deployment_id),
             scope_servers, http::BodyPolicy::OnlySuccess,
             reading<models::Deployment>(
                 [site](const http::Response& response) {
                     return jsonapi::read_deployment(response.body, site.server_id, site.site_id);
                 },
                 std::move(done)));
}

void ApiClient::deployment_output(const std::string& token, const SiteRef& site,
                                  std::uint64_t deployment_id,
                                  ApiCallback<std::string> done) const {
    if (legacy_) {
        deployment_log(token, site, std::move(done));
        return;
    }
    if (!site.organization) {
        done(std::unexpected(missing_organization()));
        return;
    }
    exchange(channel_for(token), "GET",
             base_url_ + site_path(site) + "/deployments/" + std::to_string(deployment_id) + "/log",
             scope_deploys, http::BodyPolicy::OnlySuccess,
             reading<std::string>(
                 [](const http::Response& response) { return jsonapi::read_output(response.body); },
                 std::move(done)));
}

void ApiClient::deployment_log(const std::string& token, const SiteRef& site,
                               ApiCallback<std::string> done) const {
    if (legacy_) {
        exchange(channel_for(token), "GET",
                 base_url_ + "/servers/" + std::to_string(site.server_id) + "/sites/" +
                     std::to_string(site.site_id) + "/deployment/log",
                 {}, http::BodyPolicy::OnlySuccess,
                 reading<std::string>(
                     [](const http::Response& response) -> jsonapi::Read<std::string> {
                         return charset::decode_body(response.body, response.content_type);
                     },
                     std::move(done)));
        return;
    }
    site_progress(token, site, [done = std::move(done)](SiteProgress progress) {
        done(std::move(progress.log));
    });
}

void ApiClient::site_progress(const std::string& token, const SiteRef& site,
                              std::function<void(SiteProgress)> done) const {
    struct Join {
        std::function<void(SiteProgress)> done;
        std::atomic<int> remaining{2};
        std::optional<ApiResult<std::string>> log;
        std::optional<ApiResult<std::optional<models::Deployment>>> newest;
        void finish_one() {
            if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
            // The last of the two answers is here, so both are set.
            done(SiteProgress{std::move(*log),       // NOLINT(bugprone-unchecked-optional-access)
                              std::move(*newest)});  // NOLINT(bugprone-unchecked-optional-access)
        }
    };
    auto join = std::make_shared<Join>();
    join->done = std::move(done);
    auto newest_of = [](ApiResult<std::vector<models::Deployment>>&& history)
        -> ApiResult<std::optional<models::Deployment>> {
        if (!history) return std::unexpected(std::move(history.error()));
        if (history->empty()) return std::optional<models::Deployment>{};
        return std::optional<models::Deployment>(std::move(history->front()));
    };
    if (legacy_) {
        // Both are started before either is awaited, so they run side by side.
        deployment_log(token, site, [join](ApiResult<std::string> log) {
            join->log = std::move(log);
            join->finish_one();
        });
        deployment_history(token, site,
                           [join, newest_of](ApiResult<std::vector<models::Deployment>>&& history) {
                               join->newest = newest_of(std::move(history));
                               join->finish_one();
                           });
        return;
    }
    // The output needs the deployment's id, so the newest deployment comes first.
    deployment_history(
        token, site,
        [client = *this, token, site, join,
         newest_of](ApiResult<std::vector<models::Deployment>>&& history) {
            join->newest = newest_of(std::move(history));
            join->finish_one();
            const auto& newest = *join->newest;
            if (!newest) {
                join->log = std::unexpected(newest.error());
            } else if (!*newest) {
                join->log = std::string{};
            } else {
                client.deployment_output(token, site, (*newest)->id,
                                         [join](ApiResult<std::string> output) {
                                             join->log = std::move(output);
                                             join->finish_one();
                                         });
                return;
            }
            join->finish_one();
        },
        1);
}

}  // namespace quaylight
