#include "startup_options.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "config.hpp"

namespace quaylight::linux_shell {

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t min = 0;
        char32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not Unicode text.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool mock_enabled(std::optional<std::string_view> value) {
    return value && is_valid_utf8(*value) && (*value == "true" || *value == "1");
}

std::string api_url_from(std::optional<std::string_view> value) {
    if (!value || !is_valid_utf8(*value)) return std::string(config::default_api_url);
    return std::string(*value);
}

std::vector<std::string> split_command_line(std::string_view nul_separated) {
    std::vector<std::string> arguments;
    while (!nul_separated.empty()) {
        const auto end = nul_separated.find('\0');
        arguments.emplace_back(nul_separated.substr(0, end));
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
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--automation") options.automation = true;
    }
    return options;
}

namespace {

std::optional<std::string_view> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string_view(value);
}

}  // namespace

StartupOptions read_startup_options() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    return parse_startup_options(environment("QUAYLIGHT_MOCK"), environment("QUAYLIGHT_API_URL"),
                                 split_command_line(bytes));
}

}  // namespace quaylight::linux_shell
