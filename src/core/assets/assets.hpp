// The compiled-in page assets (the page build output, Brotli-compressed) and how a request
// for a page address of the program's own scheme is answered from them.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quaylight::assets {

struct Asset {
    std::string_view key;                   // "/index.html", "/assets/index-....js", ...
    std::span<const unsigned char> stored;  // Brotli-compressed bytes
};

// The generated table.
std::span<const Asset> table();

struct Served {
    std::string body;       // decompressed bytes
    std::string mime_type;  // "text/html", "text/css", "text/javascript", "image/svg+xml"
};

// Answers the path of a request (query and fragment already removed or still attached; they
// play no part). Falls back to "/index.html"; an error only when nothing resolves.
std::expected<Served, std::string> serve(std::string_view request_path);

}  // namespace quaylight::assets
