/*
 * Feeds strings with terminal escapes to strip_ansi_codes and compares the whole result. The table
 * pins two rules: ESC followed by [ removes everything up to and including the next ASCII letter,
 * while ESC before anything else removes just the ESC byte. A last test applies them to a long
 * coloured log.
 */
#include "follow/strip_ansi.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quaylight::follow {
namespace {

struct StripCase {
    std::string name;
    std::string input;
    std::string expected;
};

// In the case a, ESC, [1;31b the letter b ends the sequence, so only a is left. Bytes of
// multi-byte characters do not end a sequence: é and → inside one are dropped with it.
class StripAnsi : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripAnsi, RemovesEscapes) {
    EXPECT_EQ(strip_ansi_codes(GetParam().input), GetParam().expected);
}

// "\x1b" is ESC. Multi-byte characters: "é" is two bytes, "→" three, "🚀" four.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripAnsi,
    ::testing::Values(
        StripCase{"colour_pair", "\x1b[32mOK\x1b[0m", "OK"},
        StripCase{"params_up_to_letter", "a\x1b[1;31b", "a"},
        StripCase{"other_escape_drops_only_esc", "x\x1by", "xy"},
        StripCase{"trailing_esc", "x\x1b", "x"},
        StripCase{"esc_then_sequence", "\x1b\x1b[2Kdone", "done"},
        StripCase{"carriage_return_kept", "50%\r100%\r\n", "50%\r100%\r\n"},
        StripCase{"osc_keeps_rest", "\x1b]0;title\x07", "]0;title\x07"},
        StripCase{"unterminated_sequence_to_end", "keep\x1b[12;34", "keep"},
        StripCase{"esc_bracket_at_end", "keep\x1b[", "keep"}, StripCase{"only_esc", "\x1b", ""},
        StripCase{"empty", "", ""},
        StripCase{"no_escape", "plain text\twith tab\a", "plain text\twith tab\a"},
        StripCase{"letter_right_after_bracket", "\x1b[Hhome", "home"},
        StripCase{"utf8_around", "caf\xC3\xA9 \x1b[1m\xE2\x86\x92\x1b[0m \xF0\x9F\x9A\x80",
                  "caf\xC3\xA9 \xE2\x86\x92 \xF0\x9F\x9A\x80"},
        StripCase{"utf8_inside_sequence_dropped", "a\x1b[\xC3\xA9\xE2\x86\x92mb", "ab"},
        StripCase{"utf8_right_after_esc_kept", "\x1b\xC3\xA9t\x1b\xF0\x9F\x9A\x80",
                  "\xC3\xA9t\xF0\x9F\x9A\x80"},
        StripCase{"many_sequences", "\x1b[1m\x1b[31m\x1b[4mred\x1b[24m\x1b[39m\x1b[22m!", "red!"},
        StripCase{"embedded_nul_kept", std::string("a\0b\x1b[0mc", 8), std::string("a\0bc", 4)}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

TEST(StripAnsiLarge, LongLogKeepsEveryLine) {
    std::string input;
    std::string expected;
    for (int i = 0; i < 10000; ++i) {
        const std::string line = "line " + std::to_string(i) + " \xE2\x9C\x93\n";
        // The newline sits before the reset, so from the second line on each line starts with the
        // previous line's reset followed directly by its own colour.
        input += "\x1b[32m" + line + "\x1b[0m";
        expected += line;
    }
    EXPECT_EQ(strip_ansi_codes(input), expected);
}

}  // namespace
}  // namespace quaylight::follow
