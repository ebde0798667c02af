#include "forge/api_client.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <utility>

#include "forge/charset.hpp"

namespace quaylight {
namespace {

// What the user reads for any body that could not be read or is not the expected JSON; what
// exactly was wrong is left out on purpose (it could quote the body).
constexpr std::string_view undecodable_body = "error decoding response body";

struct Phrase {
    long status;
    std::string_view text;
};

constexpr std::array<Phrase, 63> reason_phrases = {{
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
}};

std::string item_path(std::uint64_t server_id, std::uint64_t site_id, std::string_view tail) {
    return "/servers/" + std::to_string(server_id) + "/sites/" + std::to_string(site_id) +
           std::string(tail);
}

// Sends one request and judges its status; only a 2xx response reaches `done` as a value.
void exchange(http::Engine& engine, std::string method, std::string url, const std::string& token,
              http::BodyPolicy policy, ApiCallback<http::Response> done) {
    http::Request request{
        .method = std::move(method),
        .url = std::move(url),
        .headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}},
        .body_policy = policy,
    };
    engine.send(std::move(request), [done = std::move(done)](http::Result result) {
        if (!result) {
            done(std::unexpected(ApiError::network(std::move(result.error().message))));
            return;
        }
        const long status = result->status;
        if (status == 401 || status == 403) {
            done(std::unexpected(ApiError::unauthorized()));
        } else if (status >= 200 && status <= 299) {
            done(std::move(*result));
        } else {
            done(std::unexpected(ApiError::server(http_status_text(status))));
        }
    });
}

// A list operation: the body is an envelope whose one list is the result.
template <class Envelope, class Item>
void fetch_list(http::Engine& engine, std::string url, const std::string& token,
                std::vector<Item> Envelope::*list, ApiCallback<std::vector<Item>> done) {
    exchange(engine, "GET", std::move(url), token, http::BodyPolicy::OnlySuccess,
             [list, done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 if (response->body_error) {
                     done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
                     return;
                 }
                 auto envelope = models::read<Envelope>(response->body);
                 if (!envelope) {
                     done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
                     return;
                 }
                 done(std::move((*envelope).*list));
             });
}

// Asks the servers one after the other; each answer starts the next request.
struct SitesOfServers : std::enable_shared_from_this<SitesOfServers> {
    ApiClient client;
    std::string token;
    std::vector<models::Server> servers;
    ApiCallback<std::vector<models::Site>> done;
    std::size_t next = 0;
    std::vector<models::Site> sites;

    SitesOfServers(ApiClient c, std::string t, std::vector<models::Server> s,
                   ApiCallback<std::vector<models::Site>> d)
        : client(std::move(c)), token(std::move(t)), servers(std::move(s)), done(std::move(d)) {}

    void ask_next() {
        if (next == servers.size()) {
            done(std::move(sites));
            return;
        }
        const std::uint64_t server_id = servers[next].id;
        client.fetch_sites_for_server(
            token, server_id,
            [self = shared_from_this()](ApiResult<std::vector<models::Site>> result) {
                if (!result) {
                    self->done(std::unexpected(std::move(result.error())));
                    return;
                }
                std::ranges::move(*result, std::back_inserter(self->sites));
                ++self->next;
                self->ask_next();
            });
    }
};

}  // namespace

std::string ApiError::display() const {
    switch (kind) {
        case Kind::Unauthorized:
            return "Invalid or expired API token";
        case Kind::NetworkError:
            return "Network error: " + payload;
        case Kind::ServerError:
            return "Server error: " + payload;
        case Kind::ParseError:
            return "Parse error: " + payload;
    }
    return payload;
}

std::string http_status_text(long status) {
    auto found = std::ranges::find(reason_phrases, status, &Phrase::status);
    std::string_view phrase = found == reason_phrases.end() ? "<unknown status code>" : found->text;
    std::string code = std::to_string(status);
    if (status >= 0 && code.size() < 3) code.insert(0, 3 - code.size(), '0');
    return "HTTP " + code + " " + std::string(phrase);
}

ApiClient::ApiClient(std::string base_url, http::Engine& engine)
    : base_url_(std::move(base_url)), engine_(&engine) {
    while (base_url_.ends_with('/')) base_url_.pop_back();
}

void ApiClient::fetch_servers(const std::string& token,
                              ApiCallback<std::vector<models::Server>> done) const {
    fetch_list(*engine_, base_url_ + "/servers", token, &models::ServersResponse::servers,
               std::move(done));
}

void ApiClient::fetch_sites_for_server(const std::string& token, std::uint64_t server_id,
                                       ApiCallback<std::vector<models::Site>> done) const {
    fetch_list(*engine_, base_url_ + "/servers/" + std::to_string(server_id) + "/sites", token,
               &models::SitesResponse::sites, std::move(done));
}

void ApiClient::fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                                ApiCallback<std::vector<models::Site>> done) const {
    // With no servers there is nothing to ask: the answer comes at once, on this thread.
    std::make_shared<SitesOfServers>(*this, token, std::move(servers), std::move(done))->ask_next();
}

void ApiClient::deploy(const std::string& token, std::uint64_t server_id, std::uint64_t site_id,
                       ApiCallback<std::monostate> done) const {
    exchange(*engine_, "POST", base_url_ + item_path(server_id, site_id, "/deployment/deploy"),
             token, http::BodyPolicy::Never,
             [done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 done(std::monostate{});
             });
}

void ApiClient::deployment_log(const std::string& token, std::uint64_t server_id,
                               std::uint64_t site_id, ApiCallback<std::string> done) const {
    exchange(*engine_, "GET", base_url_ + item_path(server_id, site_id, "/deployment/log"), token,
             http::BodyPolicy::OnlySuccess,
             [done = std::move(done)](ApiResult<http::Response> response) {
                 if (!response) {
                     done(std::unexpected(std::move(response.error())));
                     return;
                 }
                 if (response->body_error) {
                     done(std::unexpected(ApiError::parse(std::string(undecodable_body))));
                     return;
                 }
                 done(charset::decode_body(response->body, response->content_type));
             });
}

void ApiClient::deployment_history(const std::string& token, std::uint64_t server_id,
                                   std::uint64_t site_id,
                                   ApiCallback<std::vector<models::Deployment>> done) const {
    fetch_list(*engine_, base_url_ + item_path(server_id, site_id, "/deployment-history"), token,
               &models::DeploymentHistoryResponse::deployments, std::move(done));
}

}  // namespace quaylight
