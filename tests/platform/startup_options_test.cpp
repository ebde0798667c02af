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
    const MockCase cases[] = {
        {"true", true},    {"1", true},     {std::nullopt, false}, {"", false},   {"TRUE", false},
        {"True", false},   {"yes", false},  {"0", false},          {" 1", false}, {"1 ", false},
        {"true\n", false}, {"1\0"s, false}, {"\xff"s, false},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> value;
        if (c.value) value = *c.value;
        EXPECT_EQ(mock_enabled(value), c.expected) << (c.value ? "'" + *c.value + "'" : "unset");
    }
}

TEST(StartupOptions, ApiUrlIsTakenVerbatimUnlessUnsetOrNotUtf8) {
    EXPECT_EQ(api_url_from(std::nullopt), config::default_api_url);
    EXPECT_EQ(api_url_from(""), "");
    EXPECT_EQ(api_url_from("http://127.0.0.1:9/api/v1/"), "http://127.0.0.1:9/api/v1/");
    EXPECT_EQ(api_url_from("  spaced  "), "  spaced  ");
    EXPECT_EQ(api_url_from("https://forge.example/\xc3\xa9"), "https://forge.example/\xc3\xa9");
    EXPECT_EQ(api_url_from("https://forge.example/\xc3"), config::default_api_url);
}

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
        {{"quaylight", "--other", "--automation"}, true},
        {{"--automation"}, false},  // the program's own name, not a flag
        {{"quaylight", "--Automation"}, false},
        {{"quaylight", "--automation=1"}, false},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(parse_startup_options(std::nullopt, std::nullopt, arguments).automation,
                  expected);
    }
    const auto options = parse_startup_options("1", "http://x", {"quaylight"});
    EXPECT_TRUE(options.mock);
    EXPECT_EQ(options.api_url, "http://x");
}

}  // namespace
}  // namespace quaylight::linux_shell
