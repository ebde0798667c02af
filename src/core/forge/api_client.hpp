// The program's only path to the Forge HTTP API. An ApiClient is built per command from the
// base URL and dropped with it; the connections live in the shared HTTP engine. Operations
// complete through a callback, called exactly once, on the engine's thread (keep it short).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "forge/models.hpp"
#include "http.hpp"

namespace quaylight {

struct ApiError {
    enum class Kind { Unauthorized, NetworkError, ServerError, ParseError };
    Kind kind = Kind::NetworkError;
    std::string payload;  // empty for Unauthorized

    static ApiError unauthorized() { return {Kind::Unauthorized, {}}; }
    static ApiError network(std::string text) { return {Kind::NetworkError, std::move(text)}; }
    static ApiError server(std::string text) { return {Kind::ServerError, std::move(text)}; }
    static ApiError parse(std::string text) { return {Kind::ParseError, std::move(text)}; }

    // "Invalid or expired API token", "Network error: ...", "Server error: ...", "Parse error: ..."
    std::string display() const;
    bool operator==(const ApiError&) const = default;
};

// "HTTP 404 Not Found"; a placeholder phrase for codes without a standard one.
std::string http_status_text(long status);

template <class T>
using ApiResult = std::expected<T, ApiError>;
template <class T>
using ApiCallback = std::function<void(ApiResult<T>)>;

class ApiClient {
  public:
    // Strips every trailing "/" from the base URL. Cannot fail.
    explicit ApiClient(std::string base_url, http::Engine& engine = http::Engine::shared());

    const std::string& base_url() const { return base_url_; }

    void fetch_servers(const std::string& token,
                       ApiCallback<std::vector<models::Server>> done) const;
    void fetch_sites_for_server(const std::string& token, std::uint64_t server_id,
                                ApiCallback<std::vector<models::Site>> done) const;
    // One request per server, in order, never concurrently; the first error wins.
    void fetch_all_sites(const std::string& token, std::vector<models::Server> servers,
                         ApiCallback<std::vector<models::Site>> done) const;
    void deploy(const std::string& token, std::uint64_t server_id, std::uint64_t site_id,
                ApiCallback<std::monostate> done) const;
    // The body as text, decoded by the charset of its Content-Type.
    void deployment_log(const std::string& token, std::uint64_t server_id, std::uint64_t site_id,
                        ApiCallback<std::string> done) const;
    void deployment_history(const std::string& token, std::uint64_t server_id,
                            std::uint64_t site_id,
                            ApiCallback<std::vector<models::Deployment>> done) const;

  private:
    std::string base_url_;
    http::Engine* engine_;
};

}  // namespace quaylight
