#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quaylight {
namespace {

using namespace std::string_literals;

struct Utf8Case {
    std::string text;
    bool valid;
    std::string replaced;  // what replace_invalid makes of it
};

// "?" stands for U+FFFD in the table; one per maximal ill-formed piece.
TEST(Utf8, ValidationAndReplacementAgree) {
    const Utf8Case cases[] = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"nul\0inside"s, true, "nul\0inside"s},
        {"\xc3\xa9", true, "\xc3\xa9"},                  // é
        {"\xe2\x82\xac", true, "\xe2\x82\xac"},          // €
        {"\xf0\x9f\x9a\x80", true, "\xf0\x9f\x9a\x80"},  // rocket
        {"\xef\xbf\xbe", true, "\xef\xbf\xbe"},          // U+FFFE, a noncharacter
        {"\xf4\x8f\xbf\xbf", true, "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        {"\xc3", false, "?"},                            // cut short
        {"a\xe2\x82", false, "a?"},                      // cut short after two of three bytes
        {"\x80", false, "?"},                            // stray continuation byte
        {"\xc0\xaf", false, "??"},                       // overlong "/"
        {"\xe0\x80\x80", false, "???"},                  // overlong three-byte form
        {"\xed\xa0\x80", false, "???"},                  // surrogate half
        {"\xf4\x90\x80\x80", false, "????"},             // past U+10FFFF
        {"\xfe", false, "?"},
        {"\xe2\x82x", false, "?x"},  // the byte that broke the sequence starts afresh
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
        std::string expected;
        for (char ch : c.replaced)
            expected += c.valid || ch != '?' ? std::string(1, ch) : "\xEF\xBF\xBD";
        EXPECT_EQ(utf8::replace_invalid(c.text), expected) << c.text;
        EXPECT_TRUE(utf8::is_valid(utf8::replace_invalid(c.text))) << c.text;
    }
}

TEST(Utf8, AppendEncodesEachLength) {
    const std::pair<char32_t, std::string> cases[] = {
        {U'\0', "\0"s},
        {U'A', "A"},
        {0xE9, "\xc3\xa9"},
        {0x20AC, "\xe2\x82\xac"},
        {0x1F680, "\xf0\x9f\x9a\x80"},
        {0x10FFFF, "\xf4\x8f\xbf\xbf"},
    };
    for (const auto& [code, bytes] : cases) {
        std::string out = "x";
        utf8::append(out, code);
        EXPECT_EQ(out, "x" + bytes) << static_cast<unsigned>(code);
    }
}

}  // namespace
}  // namespace quaylight
