#include "forge/charset.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

namespace quaylight::charset {
namespace {

enum class Encoding { Utf8, Windows1252, Utf16Le, Utf16Be };

constexpr char32_t replacement = 0xFFFD;

void append_utf8(std::string& out, char32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

std::string lower_trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_parameter(std::string_view content_type) {
    auto next = content_type.find(';');
    while (next != std::string_view::npos) {
        content_type.remove_prefix(next + 1);
        next = content_type.find(';');
        std::string_view parameter = content_type.substr(0, next);
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (lower_trimmed(parameter.substr(0, equals)) != "charset") continue;
        std::string value = lower_trimmed(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = lower_trimmed(std::string_view(value).substr(1, value.size() - 2));
        return value;
    }
    return {};
}

Encoding encoding_for_label(const std::string& label) {
    static constexpr std::array<std::string_view, 17> windows_1252 = {
        "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
        "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
        "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
        "windows-1252",   "x-cp1252"};
    static constexpr std::array<std::string_view, 7> utf16le = {
        "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
    static constexpr std::array<std::string_view, 2> utf16be = {"unicodefffe", "utf-16be"};
    if (std::ranges::find(windows_1252, label) != windows_1252.end()) return Encoding::Windows1252;
    if (std::ranges::find(utf16le, label) != utf16le.end()) return Encoding::Utf16Le;
    if (std::ranges::find(utf16be, label) != utf16be.end()) return Encoding::Utf16Be;
    return Encoding::Utf8;  // its own labels and every unknown one
}

// Invalid sequences become one U+FFFD per maximal invalid subpart, as browsers do.
std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t code = 0;
    int needed = 0;
    int seen = 0;
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned byte = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            if (byte <= 0x7F) {
                out += static_cast<char>(byte);
            } else if (byte >= 0xC2 && byte <= 0xDF) {
                needed = 1;
                code = byte & 0x1F;
            } else if (byte >= 0xE0 && byte <= 0xEF) {
                if (byte == 0xE0) lower = 0xA0;
                if (byte == 0xED) upper = 0x9F;
                needed = 2;
                code = byte & 0x0F;
            } else if (byte >= 0xF0 && byte <= 0xF4) {
                if (byte == 0xF0) lower = 0x90;
                if (byte == 0xF4) upper = 0x8F;
                needed = 3;
                code = byte & 0x07;
            } else {
                append_utf8(out, replacement);
            }
            continue;
        }
        if (byte < lower || byte > upper) {
            code = 0;
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, replacement);
            --i;  // the byte starts afresh
            continue;
        }
        lower = 0x80;
        upper = 0xBF;
        code = (code << 6) | (byte & 0x3F);
        if (++seen == needed) {
            append_utf8(out, code);
            code = 0;
            needed = seen = 0;
        }
    }
    if (needed != 0) append_utf8(out, replacement);
    return out;
}

std::string decode_windows_1252(std::string_view bytes) {
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        append_utf8(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    char32_t lead = 0;  // a high surrogate waiting for its partner
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const unsigned first = static_cast<unsigned char>(bytes[i]);
        const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
        const char32_t unit = big_endian ? (first << 8 | second) : (second << 8 | first);
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                lead = 0;
                continue;
            }
            append_utf8(out, replacement);
            lead = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            append_utf8(out, replacement);
        else
            append_utf8(out, unit);
    }
    if (lead != 0 || i < bytes.size()) append_utf8(out, replacement);
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    Encoding encoding = encoding_for_label(charset_parameter(content_type));
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        encoding = Encoding::Utf8;
        bytes.remove_prefix(3);
    } else if (bytes.starts_with("\xFF\xFE")) {
        encoding = Encoding::Utf16Le;
        bytes.remove_prefix(2);
    } else if (bytes.starts_with("\xFE\xFF")) {
        encoding = Encoding::Utf16Be;
        bytes.remove_prefix(2);
    }
    switch (encoding) {
        case Encoding::Windows1252:
            return decode_windows_1252(bytes);
        case Encoding::Utf16Le:
            return decode_utf16(bytes, false);
        case Encoding::Utf16Be:
            return decode_utf16(bytes, true);
        case Encoding::Utf8:
            break;
    }
    return decode_utf8(bytes);
}

}  // namespace quaylight::charset
