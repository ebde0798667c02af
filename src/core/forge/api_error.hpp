// What a request to Forge can fail with, and the text the user reads for it; the result and
// callback types every ApiClient operation answers with; how the current API's refusals read.
// Plain values and pure functions: any thread may call them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"

namespace quaylight {

struct ApiError {
    enum class Kind {
        Unauthorized,         // 401 (and 403 on a legacy base)
        Forbidden,            // 403: the token lacks `payload`, the scope the request needs
        RateLimited,          // 429
        Maintenance,          // 503 on the current API
        MissingOrganization,  // a server without organization on the current API
        NetworkError,
        ServerError,  // payload "HTTP 404 Not Found", then " - " and Forge's message if any
        ParseError,
    };
    Kind kind = Kind::NetworkError;
    std::string payload;
    long status = 0;  // the HTTP status when Forge answered; 0 when no answer came
    // RateLimited, Maintenance: how long Forge asked to wait (Retry-After, else
    // X-RateLimit-Reset minus now), when it said so.
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::string> message;  // Forbidden: Forge's own message, when it sent one

    static ApiError of(Kind kind, std::string payload = {}) {
        ApiError error;
        error.kind = kind;
        error.payload = std::move(payload);
        return error;
    }
    static ApiError unauthorized() { return of(Kind::Unauthorized); }
    static ApiError network(std::string text) { return of(Kind::NetworkError, std::move(text)); }
    static ApiError server(std::string text) { return of(Kind::ServerError, std::move(text)); }
    static ApiError parse(std::string text) { return of(Kind::ParseError, std::move(text)); }

    // What the user reads:
    //   Unauthorized         "Invalid or expired API token"
    //   Forbidden            "Permission denied: the API token needs the scope server:view"
    //                        + " (Forge: <message>)" when Forge sent one
    //   RateLimited          "Forge's rate limit was reached; try again in 42 seconds"
    //                        ("... try again in a minute" when Forge gave no time)
    //   Maintenance          "Forge is down for maintenance; try again in 30 seconds"
    //                        ("... try again later" when Forge gave no time)
    //   MissingOrganization  "The cached servers carry no Forge organization. Refresh servers
    //                        first."
    //   NetworkError, ServerError, ParseError: "Network error: ", "Server error: ",
    //                        "Parse error: " followed by the payload
    std::string display() const;
    bool operator==(const ApiError&) const = default;
};

// "HTTP 404 Not Found"; a placeholder phrase for codes without a standard one.
std::string http_status_text(long status);

template <class T>
using ApiResult = std::expected<T, ApiError>;
template <class T>
using ApiCallback = std::function<void(ApiResult<T>)>;

namespace forge {

// How an answer of the current API outside 2xx reads; `scope` is what the request needs. For
// the client's exchange (forge/api_exchange.cpp), where every answer is judged.
ApiError current_error(const http::Response& response, std::string_view scope);

}  // namespace forge

}  // namespace quaylight
