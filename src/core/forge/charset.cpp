/*
 * Decodes a body in two steps: choose an encoding, then convert in one pass. The charset parameter
 * is cut out of the Content-Type, lower-cased and looked up in label tables, and a byte-order mark
 * then overrides that choice. Windows-1252 and UTF-16 have their own decoders here, while UTF-8
 * only has its invalid parts replaced. No step reports an error, so bad input shows only as
 * replacement characters in the text.
 */
#include "forge/charset.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/utf8.hpp"

namespace quaylight::charset {
namespace {

enum class Encoding { Utf8, Windows1252, Utf16Le, Utf16Be };

constexpr char32_t replacement = 0xFFFD;

// The casts to unsigned char are needed because std::isspace and std::tolower are undefined for
// negative values, which a plain char can hold from 0x80 up.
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
    // Starting at the first semicolon skips the media type. `text/plain; Charset="UTF-8"` gives
    // utf-8.
    auto next = content_type.find(';');
    while (next != std::string_view::npos) {
        content_type.remove_prefix(next + 1);
        // Found before any `continue` below, so a skipped parameter still moves the loop on to the
        // next one.
        next = content_type.find(';');
        std::string_view parameter = content_type.substr(0, next);
        auto equals = parameter.find('=');
        if (equals == std::string_view::npos) continue;
        if (lower_trimmed(parameter.substr(0, equals)) != "charset") continue;
        std::string value = lower_trimmed(parameter.substr(equals + 1));
        // The size check keeps a lone quote from counting as both the opening and the closing one,
        // which would make size() - 2 wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = lower_trimmed(std::string_view(value).substr(1, value.size() - 2));
        // The first charset parameter decides, even when its value is empty.
        return value;
    }
    return {};
}

Encoding encoding_for_label(const std::string& label) {
    // Labels are compared exactly, so entries must be lower case like the label. The array size
    // must match the list: one too large would add empty entries, and a missing charset would
    // match those.
    static constexpr std::array<std::string_view, 17> windows_1252 = {
        "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
        "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
        "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
        "windows-1252",   "x-cp1252"};
    static constexpr std::array<std::string_view, 7> utf16le = {
        "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
    static constexpr std::array<std::string_view, 2> utf16be = {"unicodefffe", "utf-16be"};
    if (std::ranges::find(windows_1252, label) != windows_1252.end()) return Encoding::Windows1252;
    // Plain "utf-16" is read as little-endian; decode_body still switches to big-endian when the
    // bytes start with that mark.
    if (std::ranges::find(utf16le, label) != utf16le.end()) return Encoding::Utf16Le;
    if (std::ranges::find(utf16be, label) != utf16be.end()) return Encoding::Utf16Be;
    return Encoding::Utf8;  // its own labels and every unknown one
}

std::string decode_windows_1252(std::string_view bytes) {
    // Indexed by the byte minus 0x80, so 0x80 reads entry 0, which is 0x20AC. Bytes outside 0x80
    // to 0x9F are their own code points and need no table.
    static constexpr std::array<char16_t, 32> high = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    // An estimate only: 0x20AC takes three bytes in UTF-8, and the string grows when the guess is
    // too small.
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        const unsigned byte = static_cast<unsigned char>(c);
        utf8::append(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
    }
    return out;
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    char32_t lead = 0;  // a high surrogate waiting for its partner
    // Declared outside the loop so that the check after it can see an odd last byte. The condition
    // adds to `i` instead of subtracting from size(), which would wrap on empty input.
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const unsigned first = static_cast<unsigned char>(bytes[i]);
        const unsigned second = static_cast<unsigned char>(bytes[i + 1]);
        // The bytes 41 00 give 0x0041 in little-endian order and 0x4100 in big-endian order.
        const char32_t unit = big_endian ? (first << 8 | second) : (second << 8 | first);
        // Zero can mean "none waiting" because a high surrogate is at least 0xD800.
        if (lead != 0) {
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // The units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is U+1F600.
                utf8::append(out, 0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00));
                lead = 0;
                continue;
            }
            // The waiting surrogate had no partner and is replaced. The current unit is still
            // handled below, as it may be an ordinary character or a new high surrogate.
            utf8::append(out, replacement);
            lead = 0;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF)
            lead = unit;
        else if (unit >= 0xDC00 && unit <= 0xDFFF)
            utf8::append(out, replacement);
        else
            utf8::append(out, unit);
    }
    // A cut-off end gives one replacement character, even when both a waiting surrogate and an odd
    // byte are left.
    if (lead != 0 || i < bytes.size()) utf8::append(out, replacement);
    return out;
}

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    Encoding encoding = encoding_for_label(charset_parameter(content_type));
    // The mark is removed because it would otherwise be decoded into a U+FEFF at the start of the
    // text.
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
    // Invalid sequences become one U+FFFD per maximal invalid subpart, as browsers do.
    return utf8::replace_invalid(bytes);
}

}  // namespace quaylight::charset
