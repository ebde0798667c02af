/*
 * Checks strict parsing of version strings and the order between parsed versions. Parsing yields
 * either the parts or an error text, and the comparison works on two parsed values, so the
 * precedence tests parse both sides first. Tables of strings drive the tests, and a failure prints
 * the strings concerned.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace quaylight::updater {
namespace {

TEST(SemVerParse, ReadsCorePreReleaseAndBuild) {
    auto v = parse_semver("1.22.333-alpha.7.x-y+build.0042");
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->major, 1u);
    EXPECT_EQ(v->minor, 22u);
    EXPECT_EQ(v->patch, 333u);
    // Pre-release identifiers are split at the dots and stay strings, even the numeric 7; the
    // hyphen inside x-y does not split.
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"alpha", "7", "x-y"}));
    EXPECT_EQ(v->build, "build.0042");
}

TEST(SemVerParse, RefusesWhatIsNotStrictSemVer) {
    // The last entry is 2^64, one more than a 64-bit number can hold: it must be refused, not
    // wrapped to 0.
    for (const char* text : {"", "v0.3.0", "0.3", "0.3.0.1", "00.3.0", "0.03.0", "0.3.00", "0.3.0-",
                             "0.3.0-01", "0.3.0-a..b", "0.3.0+", "0.3.0+a..b", "0.3.0-a_b",
                             "0.3.0 ", " 0.3.0", "1.-2.3", "0.3.x", "18446744073709551616.0.0"}) {
        auto v = parse_semver(text);
        EXPECT_FALSE(v) << '"' << text << "\" was accepted";
        if (!v) {
            EXPECT_NE(v.error().find('"' + std::string(text) + '"'), std::string::npos)
                << v.error();
        }
    }
}

// A leading zero is allowed in 0a, which is not purely numeric, and in build metadata such as 001.
// In 0.3.0--- the first hyphen is the separator and the other two form the identifier.
TEST(SemVerParse, AcceptsEdgeFormsTheGrammarAllows) {
    for (const char* text : {"0.0.0", "0.3.0-0", "0.3.0-0a", "0.3.0-a-", "0.3.0+001", "0.3.0---",
                             "18446744073709551615.0.0"})
        EXPECT_TRUE(parse_semver(text)) << text;
}

// Each row: lower < higher.
TEST(SemVerPrecedence, OrdersAsSemVerSays) {
    // Numeric identifiers compare by value, so beta.2 comes before beta.11, and they rank below
    // alphanumeric ones. The 23-digit pair does not fit 64 bits, yet must still be told apart by
    // its last digit.
    const std::pair<const char*, const char*> rows[] = {
        {"0.2.2", "0.3.0"},
        {"0.2.2", "0.2.10"},
        {"0.9.9", "1.0.0"},
        {"1.9.0", "1.10.0"},
        {"1.0.0-alpha", "1.0.0"},
        {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
        {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta", "1.0.0-beta.2"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0"},
        {"1.0.0-9", "1.0.0-10"},
        {"1.0.0-99999999999999999999998", "1.0.0-99999999999999999999999"},
        {"1.0.0-999", "1.0.0-a"},
        {"1.0.0-B", "1.0.0-a"},  // ASCII order: upper case first
        {"0.2.2", "0.3.0-beta"},
    };
    for (auto [lower, higher] : rows) {
        auto a = parse_semver(lower), b = parse_semver(higher);
        ASSERT_TRUE(a && b) << lower << " / " << higher;
        EXPECT_EQ(compare_precedence(*a, *b), std::strong_ordering::less)
            << lower << " < " << higher;
        // The swapped call catches a comparison that answers less both ways.
        EXPECT_EQ(compare_precedence(*b, *a), std::strong_ordering::greater)
            << higher << " > " << lower;
    }
}

TEST(SemVerPrecedence, IgnoresBuildMetadata) {
    const std::pair<const char*, const char*> rows[] = {
        {"0.2.2", "0.2.2+linux"},
        {"1.0.0-rc.1+a", "1.0.0-rc.1+b"},
        {"0.2.2", "0.2.2"},
    };
    for (auto [a, b] : rows)
        EXPECT_EQ(compare_precedence(*parse_semver(a), *parse_semver(b)),
                  std::strong_ordering::equal)
            << a << " = " << b;
}

}  // namespace
}  // namespace quaylight::updater
