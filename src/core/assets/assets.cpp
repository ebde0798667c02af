#include "assets/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>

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
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct Utf8Piece {
    size_t length;  // bytes taken
    bool valid;
};

// The sequence at the start of `text`: a well-formed character, or the maximal piece of an
// ill-formed one (its lead byte and the continuation bytes that still fitted), which a lossy
// conversion replaces with one U+FFFD. Overlong forms, surrogates and values past U+10FFFF
// are ill-formed.
Utf8Piece utf8_piece(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true};
    size_t length = 0;
    unsigned char min_second = 0x80;
    unsigned char max_second = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) min_second = 0xA0;
        if (lead == 0xED) max_second = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) min_second = 0x90;
        if (lead == 0xF4) max_second = 0x8F;
    } else {
        return {1, false};
    }
    for (size_t i = 1; i < length; ++i) {
        const unsigned char low = i == 1 ? min_second : 0x80;
        const unsigned char high = i == 1 ? max_second : 0xBF;
        if (i >= text.size() || byte(i) < low || byte(i) > high) return {i, false};
    }
    return {length, true};
}

std::string replace_invalid_utf8(std::string_view text) {
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Utf8Piece piece = utf8_piece(text.substr(i));
        out.append(piece.valid ? text.substr(i, piece.length) : replacement);
        i += piece.length;
    }
    return out;
}

const Asset* find(std::string_view key) {
    const auto entries = table();
    const auto it = std::ranges::find(entries, key, &Asset::key);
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
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                               &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    }
    BrotliDecoderDestroyInstance(state);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
        return std::unexpected("Corrupt page asset");
    }
    return out;
}

std::string mime_type_for(std::string_view path) {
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
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = replace_invalid_utf8(percent_decode(raw));
    if (path.empty()) {
        path = "index.html";
    } else if (path.starts_with('/')) {
        path.erase(0, 1);
    }

    const Asset* asset = nullptr;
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
