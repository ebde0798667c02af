/*
 * Covers the path from raw environment values and command-line bytes to the options the program
 * starts with. The small parsers are tested first, each on its own, and then
 * parse_startup_options, which joins their results and decides whether the program ends early with
 * a text and an exit code. Everything is passed in as arguments, so no test changes the real
 * environment.
 */
#include "startup_options.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config.hpp"

namespace quaylight::linux_shell {
namespace {

using namespace std::string_literals;

struct MockCase {
    std::optional<std::string> value;
    bool expected;
};

TEST(StartupOptions, MockSwitchIsOnOnlyForTheExactBytes) {
    // The s suffix keeps embedded nul bytes: "1\0"s is two bytes long and must not count as "1".
    const MockCase cases[] = {
        {"true", true},    {"1", true},     {std::nullopt, false}, {"", false},   {"TRUE", false},
        {"True", false},   {"yes", false},  {"0", false},          {" 1", false}, {"1 ", false},
        {"true\n", false}, {"1\0"s, false}, {"\xff"s, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        // The view borrows from the case's string, which outlives the call.
        if (c.value) value = *c.value;
        EXPECT_EQ(mock_enabled(value), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
    }
}

// An empty value counts as set and stays empty. The last case ends in 0xc3, the first half of a
// two-byte character, so the whole value is dropped for the default.
TEST(StartupOptions, ApiUrlIsTakenVerbatimUnlessUnsetOrNotUtf8) {
    EXPECT_EQ(api_url_from(std::nullopt), config::default_api_url);
    EXPECT_EQ(api_url_from(""), "");
    EXPECT_EQ(api_url_from("http://127.0.0.1:9/api/v1/"), "http://127.0.0.1:9/api/v1/");
    EXPECT_EQ(api_url_from("  spaced  "), "  spaced  ");
    EXPECT_EQ(api_url_from("https://forge.example/\xc3\xa9"), "https://forge.example/\xc3\xa9");
    EXPECT_EQ(api_url_from("https://forge.example/\xc3"), config::default_api_url);
}

// A nul byte ends an argument, so the trailing one adds no empty entry. Two in a row do enclose
// one: "a\0\0b" gives "a", "" and "b".
TEST(StartupOptions, CommandLineSplitsAtNulBytes) {
    EXPECT_EQ(split_command_line("quaylight\0--automation\0"s),
              (std::vector<std::string>{"quaylight", "--automation"}));
    EXPECT_EQ(split_command_line("a\0\0b"s), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(split_command_line("").empty());
}

TEST(StartupOptions, AutomationOnlyWithTheExactFlagAfterTheProgramName) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"quaylight"}, false},
        {{"quaylight", "--automation"}, true},
        {{"quaylight", "--automation", "--automation"}, true},
        {{"--automation"}, false},  // the program's own name, not a flag
        {{"quaylight", "--Automation"}, false},
        {{"quaylight", "--automation=1"}, false},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(parse_startup_options(std::nullopt, std::nullopt, arguments).automation,
                  expected);
    }
    // The mock switch and the address must come through the combined parser as well.
    const auto options = parse_startup_options("1", "http://x", {"quaylight"});
    EXPECT_TRUE(options.mock);
    EXPECT_EQ(options.api_url, "http://x");
}

// Arguments are read in order and --automation is passed over. So "--automation --version" ends
// with code 0, while "--bogus --help" ends with 2 before the help is reached. A leading dash makes
// the text say "option"; anything else, even an empty string, is an "argument".
TEST(StartupOptions, HelpVersionAndUnknownArgumentsEndBeforeTheProgramStarts) {
    struct Row {
        std::vector<std::string> arguments;
        std::optional<int> code;  // none: the program starts
        std::string text;
    };
    const std::string version = "Quaylight " + std::string(config::version) + "\n";
    const Row rows[] = {
        {{"quaylight"}, std::nullopt, ""},
        {{"quaylight", "--automation"}, std::nullopt, ""},
        {{"quaylight", "--help"}, 0, help_text()},
        {{"quaylight", "-h"}, 0, help_text()},
        {{"quaylight", "--automation", "--version"}, 0, version},
        // the first argument that is not --automation decides
        {{"quaylight", "--version", "--bogus"}, 0, version},
        {{"quaylight", "--bogus", "--help"},
         2,
         "quaylight: unknown option '--bogus' (see 'quaylight --help')\n"},
        {{"quaylight", "-v"}, 2, "quaylight: unknown option '-v' (see 'quaylight --help')\n"},
        {{"quaylight", "--help=all"},
         2,
         "quaylight: unknown option '--help=all' (see 'quaylight --help')\n"},
        {{"quaylight", "https://example.com"},
         2,
         "quaylight: unexpected argument 'https://example.com' (see 'quaylight --help')\n"},
        {{"quaylight", ""}, 2, "quaylight: unexpected argument '' (see 'quaylight --help')\n"},
    };
    for (const auto& row : rows) {
        const auto options = parse_startup_options(std::nullopt, std::nullopt, row.arguments);
        const std::string shown = row.arguments.back();
        // This must stop the test on a mismatch, because early_exit is dereferenced below.
        ASSERT_EQ(options.early_exit.has_value(), row.code.has_value()) << shown;
        if (!row.code) continue;
        EXPECT_EQ(options.early_exit->code, *row.code) << shown;
        EXPECT_EQ(options.early_exit->text, row.text) << shown;
    }
}

// The help must also name the two environment variables, which no command-line option stands for.
TEST(StartupOptions, HelpNamesEveryOptionAndSwitch) {
    const std::string help = help_text();
    for (const char* option :
         {"--help", "--version", "--automation", "QUAYLIGHT_MOCK", "QUAYLIGHT_API_URL"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace quaylight::linux_shell
