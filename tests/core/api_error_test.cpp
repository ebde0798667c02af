// The error texts the user reads and the status phrases they quote.
#include "forge/api_error.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace quaylight {
namespace {

// The last two rows pin the fallback: a code without a known phrase keeps its number and gets a
// fixed marker, both inside a familiar class (299) and far outside one (999).
TEST(HttpStatusText, NamesTheCodeWithItsStandardPhrase) {
    const std::vector<std::pair<long, std::string>> cases = {
        {200, "HTTP 200 OK"},
        {204, "HTTP 204 No Content"},
        {308, "HTTP 308 Permanent Redirect"},
        {404, "HTTP 404 Not Found"},
        {418, "HTTP 418 I'm a teapot"},
        {451, "HTTP 451 Unavailable For Legal Reasons"},
        {511, "HTTP 511 Network Authentication Required"},
        {299, "HTTP 299 <unknown status code>"},
        {999, "HTTP 999 <unknown status code>"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(http_status_text(status), text) << status;
}

// Unauthorized takes no detail and shows a fixed sentence; the other three kinds put their own
// prefix before the detail, so network("x") reads "Network error: x".
TEST(ApiErrorDisplay, PrefixesEachKind) {
    EXPECT_EQ(ApiError::unauthorized().display(), "Invalid or expired API token");
    EXPECT_EQ(ApiError::network("x").display(), "Network error: x");
    EXPECT_EQ(ApiError::server("y").display(), "Server error: y");
    EXPECT_EQ(ApiError::parse("z").display(), "Parse error: z");
}

}  // namespace
}  // namespace quaylight
