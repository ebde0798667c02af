/*
 * Turns failed Forge requests into ApiError values and into the sentences the user reads.
 * current_error sorts an answer of the current API by its status, taking the wait from retry_delay
 * and Forge's own words from one_line_message; display later builds the text from the kind and the
 * fields set there. http_status_text words the statuses that have no kind of their own, and the
 * exchange also calls it directly for legacy answers. No state is kept between calls.
 */
#define QUAYLIGHT_FORGE_CLIENT_INTERNAL
#include "forge/api_error.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "forge/api_exchange.hpp"
#include "forge/jsonapi.hpp"

namespace quaylight {

namespace {

struct Phrase {
    long status;
    std::string_view text;
};

// http_status_text searches this from the front, so the numeric order only helps the reader. A
// status that is not listed, such as 306 or 599, gets the placeholder phrase there.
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

}  // namespace

std::string ApiError::display() const {
    switch (kind) {
        case Kind::Unauthorized:
            return "Invalid or expired API token";
        case Kind::Forbidden: {
            // For this kind payload holds the bare scope name, not a finished text as it does for
            // the network, server and parse errors.
            std::string text = "Permission denied: the API token needs the scope " + payload;
            if (message) text += " (Forge: " + *message + ")";
            return text;
        }
        case Kind::RateLimited:
        case Kind::Maintenance: {
            std::string text = kind == Kind::RateLimited
                                   ? "Forge's rate limit was reached; try again in "
                                   : "Forge is down for maintenance; try again ";
            // The two openings end differently, so the endings must match them: without a delay
            // they close with "a minute" and "later". With 30 seconds, maintenance first gains "in
            // " and reads "try again in 30 seconds", while the rate limit text already contains
            // its "in".
            if (!retry_after) return text + (kind == Kind::RateLimited ? "a minute" : "later");
            if (kind == Kind::Maintenance) text += "in ";
            const auto seconds = retry_after->count();
            return text + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
        }
        case Kind::MissingOrganization:
            return "The cached servers carry no Forge organization. Refresh servers first.";
        case Kind::NetworkError:
            return "Network error: " + payload;
        case Kind::ServerError:
            return "Server error: " + payload;
        case Kind::ParseError:
            return "Parse error: " + payload;
    }
    // Every enumerator returns above; this is reached only by a value outside the enumeration, and
    // gives the function a result on that path too.
    return payload;
}

std::string http_status_text(long status) {
    auto found = std::ranges::find(reason_phrases, status, &Phrase::status);
    std::string_view phrase = found == reason_phrases.end() ? "<unknown status code>" : found->text;
    std::string code = std::to_string(status);
    // Pads short codes to three digits, so 7 reads "HTTP 007". A negative number is left alone,
    // since zeros in front of its minus sign would garble it.
    if (status >= 0 && code.size() < 3) code.insert(0, 3 - code.size(), '0');
    return "HTTP " + code + " " + std::string(phrase);
}

namespace forge {

namespace {

// Forge's own message is shown on one line and cut to this many bytes.
constexpr std::size_t max_message_bytes = 300;

// Forge's message as one line: control characters become spaces, long texts are cut at a
// character boundary.
std::optional<std::string> one_line_message(const http::Response& response) {
    // A body that failed to arrive whole is not searched for a message; the error then goes
    // without one.
    if (response.body_error) return std::nullopt;
    auto message = jsonapi::error_message(response.body);
    if (!message) return std::nullopt;
    std::string line;
    // The cast matters where char is signed: bytes of 0x80 and above would compare as negative,
    // and every non-ASCII letter would turn into spaces.
    for (char c : *message) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // Trailing spaces are already gone, so a line of nothing but spaces is empty by now and this
    // erases nothing. Trimming comes before the length check so that padding does not use up the
    // limit.
    line.erase(0, line.find_first_not_of(' '));
    if (line.size() > max_message_bytes) {
        // line[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
        // (10xxxxxx) the cut moves back to the character's lead byte: a three-byte character at
        // 299 to 301 moves it from 300 to 299, and the whole character goes. The dots come on top
        // of the limit.
        std::size_t cut = max_message_bytes;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
        line.resize(cut);
        line += "...";
    }
    if (line.empty()) return std::nullopt;
    return line;
}

}  // namespace

ApiError current_error(const http::Response& response, std::string_view scope) {
    ApiError error;
    // Set for every kind, because callers look at the number as well: PageWalk recognizes a
    // refused page size by status 422, which is an ordinary ServerError here.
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
            // Stays empty when Forge named no usable time; display then falls back to its vague
            // wording.
            error.retry_after = retry_delay(response);
            break;
        case 503:
            error.kind = ApiError::Kind::Maintenance;
            error.retry_after = retry_delay(response);
            break;
        default:
            error.kind = ApiError::Kind::ServerError;
            error.payload = http_status_text(response.status);
            // A 404 with the message "No such site" gives "HTTP 404 Not Found - No such site";
            // without a message the status text stands alone.
            if (auto message = one_line_message(response)) error.payload += " - " + *message;
            break;
    }
    return error;
}

}  // namespace forge

}  // namespace quaylight
