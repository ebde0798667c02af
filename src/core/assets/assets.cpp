/*
 * Maps a request path to a compiled-in asset and returns its decompressed bytes with a MIME type.
 * serve() cuts and decodes the path, tries several table keys in a fixed order, then decompresses
 * the first match. Nothing is cached here, so each successful lookup decompresses its asset again.
 * Failures come back as error strings.
 */
#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/utf8.hpp"

namespace quaylight::assets {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" the "%" is at 1 and 1 + 2 is not below 3,
        // so it is copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a "/". The resulting bytes need not be valid
                // UTF-8; serve() repairs them afterwards.
                out += static_cast<char>(high * 16 + low);
                // Skips the digits, so decoded text is not decoded again: "%2541" becomes "%41",
                // not "A".
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

const Asset* find(std::string_view key) {
    const auto entries = table();
    const auto it = std::ranges::find(entries, key, &Asset::key);
    // The pointer refers to the table's own element, not to the local span, so it outlives this
    // call.
    return it == entries.end() ? nullptr : &*it;
}

std::expected<std::string, std::string> decompress(std::span<const unsigned char> stored) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return std::unexpected("Cannot start the Brotli decoder");
    std::string out;
    std::array<uint8_t, 16384> buffer{};
    size_t available_in = stored.size();
    const uint8_t* next_in = stored.data();
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole input is offered at once, so only a full buffer is a reason to go on. A truncated
    // stream asks for more input, which ends the loop and counts as corrupt below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes left over after a complete stream are an error too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::unexpected("Corrupt page asset");
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
    // The folder part goes first, so a dot in "v1.2/page" is not taken for an extension.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A name that only starts with a dot (".css") has no extension.
    const std::string_view extension =
        dot == std::string_view::npos || dot == 0 ? "" : name.substr(dot + 1);
    if (extension == "css") return "text/css";
    if (extension == "js") return "text/javascript";
    if (extension == "svg") return "image/svg+xml";
    return "text/html";
}

}  // namespace

std::expected<Served, std::string> serve(std::string_view request_path) {
    // Cut before decoding, so an encoded "%3F" stays part of the path instead of starting a query.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = utf8::replace_invalid(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }

    const Asset* asset = nullptr;
    // For "docs" the order is "/docs", "/docs.html", "/docs/index.html", then the start page, so
    // an exact key wins over the guesses.
    for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                   std::string("/index.html")}) {
        asset = find(key);
        if (asset != nullptr) break;
    }
    if (asset == nullptr) return std::unexpected("Page asset not found: " + path);

    auto body = decompress(asset->stored);
    if (!body) return std::unexpected(body.error());
    return Served{std::move(*body), mime_type_for(path)};
}

}  // namespace quaylight::assets
