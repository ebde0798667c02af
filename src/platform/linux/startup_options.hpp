// The start-up switches: two environment variables read once, and the command line.
// `--help` and `--version` print and end the process before anything else starts (no display,
// no session bus); any other argument but `--automation` ends it with a usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaylight::linux_shell {

// The command line asks to print a text and end instead of starting the program.
struct EarlyExit {
    int code = 0;      // 0 for --help and --version, 2 for a usage error
    std::string text;  // for standard output when code is 0, else for standard error
};

struct StartupOptions {
    bool mock = false;
    std::string api_url;
    bool automation = false;  // --automation: let a WebDriver session drive the windows
    std::optional<EarlyExit> early_exit;
};

std::string help_text();
std::string version_text();

// Environment values that are not valid UTF-8 count as unset.
// Mock mode is on exactly for the bytes "true" or "1"; no case folding, no trimming.
bool mock_enabled(std::optional<std::string_view> value);
// The value verbatim (the empty string included); the default when unset or not UTF-8.
std::string api_url_from(std::optional<std::string_view> value);
// Arguments as NUL-separated bytes (the form of /proc/self/cmdline), program name first.
std::vector<std::string> split_command_line(std::string_view nul_separated);

StartupOptions parse_startup_options(std::optional<std::string_view> mock_value,
                                     std::optional<std::string_view> api_url_value,
                                     const std::vector<std::string>& arguments);
// Reads the process environment and /proc/self/cmdline.
StartupOptions read_startup_options();

}  // namespace quaylight::linux_shell
