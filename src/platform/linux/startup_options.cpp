/*
 * Turns the process's environment and command line into one options value. The reader at the end
 * fetches the raw inputs and hands them to the parser, which touches no process state itself and
 * so can be called with made-up values. Nothing is printed here and the process is not ended: a
 * help, version or error text is stored as an early exit for the caller to act on.
 */
#include "startup_options.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "config.hpp"

namespace quaylight::linux_shell {

bool mock_enabled(std::optional<std::string_view> value) {
    return value && utf8::is_valid(*value) && (*value == "true" || *value == "1");
}

std::string api_url_from(std::optional<std::string_view> value) {
    if (!value || !utf8::is_valid(*value)) return std::string(config::default_api_url);
    return std::string(*value);
}

// Each NUL ends an argument, so "quaylight\0--help\0" gives two and no empty third, while two NULs
// in a row keep an empty argument between them.
std::vector<std::string> split_command_line(std::string_view nul_separated) {
    std::vector<std::string> arguments;
    while (!nul_separated.empty()) {
        const auto end = nul_separated.find('\0');
        arguments.emplace_back(nul_separated.substr(0, end));
        // A last piece without a NUL ends the loop here; npos + 1 would wrap to 0, remove nothing
        // and repeat forever.
        if (end == std::string_view::npos) break;
        nul_separated.remove_prefix(end + 1);
    }
    return arguments;
}

StartupOptions parse_startup_options(std::optional<std::string_view> mock_value,
                                     std::optional<std::string_view> api_url_value,
                                     const std::vector<std::string>& arguments) {
    StartupOptions options;
    options.mock = mock_enabled(mock_value);
    options.api_url = api_url_from(api_url_value);
    // The first argument that is not --automation decides, as GNU programs do.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // The flag counts only before the deciding argument: "--automation --help" sets both it
        // and the early exit, "--help --automation" only the early exit.
        if (argument == "--automation") {
            options.automation = true;
            continue;
        }
        if (argument == "--help" || argument == "-h")
            options.early_exit = EarlyExit{0, help_text()};
        else if (argument == "--version")
            options.early_exit = EarlyExit{0, version_text()};
        else
            options.early_exit =
                EarlyExit{2, "quaylight: " +
                                 std::string(argument.starts_with('-') ? "unknown option"
                                                                       : "unexpected argument") +
                                 " '" + argument + "' (see 'quaylight --help')\n"};
        // Later arguments are not looked at: "--version --bogus" exits with 0, "--bogus --version"
        // with 2.
        break;
    }
    return options;
}

std::string help_text() {
    return "Usage: quaylight [OPTION]\n"
           "One-click deployments for sites on Laravel Forge, from the tray.\n"
           "\n"
           "  -h, --help        show this help and exit\n"
           "      --version     show the version and exit\n"
           "      --automation  let a WebDriver session drive the windows (for tests)\n"
           "\n"
           "Environment:\n"
           "  QUAYLIGHT_MOCK=1       show made-up servers and sites instead of Forge's\n"
           "  QUAYLIGHT_API_URL=URL  the Forge API base URL (default " +
           std::string(config::default_api_url) +
           ")\n"
           "\n"
           "Quaylight lives in the tray; starting it again opens its Settings window.\n"
           "Report problems to " +
           std::string(config::support_email) + ".\n";
}

std::string version_text() {
    return std::string(config::product_name) + " " + std::string(config::version) + "\n";
}

namespace {

// Keeps unset apart from set but empty, which matters for the API URL. The view points into the
// environment's own storage, so it must be used before that variable changes.
std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

// If the file cannot be opened, the bytes stay empty, no arguments result and the environment
// values alone decide.
StartupOptions read_startup_options() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    // Reads to the end of the stream, since files under /proc report no useful size; the extra
    // parentheses stop this from parsing as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    return parse_startup_options(environment("QUAYLIGHT_MOCK"), environment("QUAYLIGHT_API_URL"),
                                 split_command_line(bytes));
}

}  // namespace quaylight::linux_shell
