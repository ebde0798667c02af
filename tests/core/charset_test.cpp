/*
 * Gives decode_body the raw bytes of a response with its Content-Type value and compares the UTF-8
 * it returns, one table row to a test. The rows fix an order of decision: a byte order mark wins
 * over the charset parameter, and UTF-8 applies when neither helps. Broken input never fails the
 * call; it turns into replacement characters.
 */
#include "forge/charset.hpp"

#include <gtest/gtest.h>

namespace quaylight::charset {
namespace {

using namespace std::string_literals;

struct Case {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    // A string and not a character pointer, because UTF-16 text holds zero bytes; those rows use
    // the s suffix, as a plain literal would end at the first zero.
    std::string bytes;
    std::string content_type;
    std::string expected;  // UTF-8
};

class DecodeBodyTest : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeBodyTest, DecodesToUtf8) {
    const auto& c = GetParam();
    EXPECT_EQ(decode_body(c.bytes, c.content_type), c.expected);
}

// The number of replacement characters matters: the cut-off sequence E2 82 is a valid beginning
// and gives one, while C0 AF gives two and ED A0 80 three, since none of their bytes can begin or
// continue a valid character. Some literals are split before "b" because a hex escape takes in
// every hex digit that follows it.
INSTANTIATE_TEST_SUITE_P(
    Charsets, DecodeBodyTest,
    ::testing::Values(
        Case{"no_content_type_is_utf8", "caf\xC3\xA9", "", "caf\xC3\xA9"},
        Case{"no_charset_is_utf8", "caf\xC3\xA9", "text/plain", "caf\xC3\xA9"},
        Case{"unknown_charset_is_utf8", "caf\xC3\xA9", "text/plain; charset=klingon",
             "caf\xC3\xA9"},
        Case{"explicit_utf8", "\xE2\x82\xAC", "text/plain; charset=UTF-8", "\xE2\x82\xAC"},
        Case{"latin1", "caf\xE9 \xFC", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9 \xC3\xBC"},
        Case{"latin1_alias_quoted", "\xE9", "text/plain;charset=\"latin1\"", "\xC3\xA9"},
        Case{"charset_after_other_parameters", "\xE9",
             "text/plain; format=flowed; Charset = iso-8859-1", "\xC3\xA9"},
        Case{"us_ascii_is_windows_1252", "\x80", "text/plain; charset=us-ascii", "\xE2\x82\xAC"},
        Case{"windows_1252_high_range", "\x80\x93\x94\x99", "text/plain; charset=windows-1252",
             "\xE2\x82\xAC\xE2\x80\x9C\xE2\x80\x9D\xE2\x84\xA2"},
        Case{"windows_1252_undefined_byte_kept_as_control", "\x81", "text/plain; charset=cp1252",
             "\xC2\x81"},
        Case{"utf16le", "h\0i\0\xAC\x20"s, "text/plain; charset=utf-16le", "hi\xE2\x82\xAC"},
        Case{"utf16be", "\0h\0i\x20\xAC"s, "text/plain; charset=UTF-16BE", "hi\xE2\x82\xAC"},
        Case{"utf16le_surrogate_pair", "\x3D\xD8\x00\xDE"s, "text/plain; charset=utf-16",
             "\xF0\x9F\x98\x80"},
        Case{"utf16_lone_surrogate_and_odd_byte", "\x3D\xD8h\0x"s, "text/plain; charset=utf-16le",
             "\xEF\xBF\xBDh\xEF\xBF\xBD"},
        Case{"utf8_bom_removed", "\xEF\xBB\xBFlog", "", "log"},
        Case{"utf8_bom_wins_over_latin1", "\xEF\xBB\xBF\xC3\xA9", "text/plain; charset=iso-8859-1",
             "\xC3\xA9"},
        Case{"utf16le_bom_wins", "\xFF\xFEo\0k\0"s, "text/plain; charset=utf-8", "ok"},
        Case{"utf16be_bom_wins", "\xFE\xFF\0o\0k"s, "text/plain", "ok"},
        Case{"invalid_utf8_byte",
             "a\xFF"
             "b",
             "",
             "a\xEF\xBF\xBD"
             "b"},
        Case{"truncated_utf8_sequence_then_ascii",
             "a\xE2\x82"
             "b",
             "",
             "a\xEF\xBF\xBD"
             "b"},
        Case{"truncated_at_end", "a\xE2\x82", "", "a\xEF\xBF\xBD"},
        Case{"overlong_encoding", "\xC0\xAF", "", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"encoded_surrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"four_byte_sequence", "\xF0\x9F\x9A\x80", "", "\xF0\x9F\x9A\x80"},
        Case{"beyond_unicode", "\xF4\x90\x80\x80", "",
             "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        Case{"empty_body", "", "text/plain; charset=utf-16le", ""},
        Case{"escape_sequences_pass_through", "\x1B[32mok\x1B[0m\r\n", "",
             "\x1B[32mok\x1B[0m\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quaylight::charset
