#include "autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config.hpp"

namespace quaylight::linux_shell {

namespace fs = std::filesystem;

std::string desktop_exec_quote(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        switch (c) {
            case '"':
            case '`':
            case '$':
            case '\\':
                quoted += '\\';
                quoted += c;
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    quoted += '"';
    // The Exec value is itself a string value, whose own escapes come on top of the quoting.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += c;
        }
    }
    return value;
}

std::string autostart_entry(std::string_view product_name, const fs::path& executable) {
    std::string text = "[Desktop Entry]\nType=Application\n";
    text += "Name=" + std::string(product_name) + "\n";
    text += "Exec=" + desktop_exec_quote(executable.native()) + "\n";
    text += "Terminal=false\nX-GNOME-Autostart-enabled=true\n";
    return text;
}

LoginItem::LoginItem(fs::path entry_file, fs::path executable)
    : entry_file_(std::move(entry_file)), executable_(std::move(executable)) {}

std::expected<bool, std::string> LoginItem::is_enabled() const {
    if (executable_.empty())
        return std::unexpected(std::string("the program's own path is unknown"));
    std::error_code error;
    if (!fs::exists(entry_file_, error)) {
        if (error) return std::unexpected(error.message());
        return false;
    }
    std::ifstream file(entry_file_, std::ios::binary);
    if (!file) return std::unexpected("cannot read " + entry_file_.string());
    const std::string expected_exec = "Exec=" + desktop_exec_quote(executable_.native());
    bool in_main_group = false;
    bool names_us = false;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        if (line == expected_exec) names_us = true;
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return names_us;
}

std::expected<void, std::string> LoginItem::enable() const {
    if (executable_.empty())
        return std::unexpected(std::string("the program's own path is unknown"));
    std::error_code error;
    fs::create_directories(entry_file_.parent_path(), error);
    if (error) return std::unexpected(error.message());
    const fs::path temporary = entry_file_.string() + ".tmp";
    {
        std::FILE* file = std::fopen(temporary.c_str(), "wb");
        if (!file) return std::unexpected(std::strerror(errno));
        const std::string text = autostart_entry(config::product_name, executable_);
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size() &&
                             std::fflush(file) == 0 && fsync(fileno(file)) == 0;
        if (std::fclose(file) != 0 || !written) {
            fs::remove(temporary, error);
            return std::unexpected("cannot write " + temporary.string());
        }
    }
    fs::rename(temporary, entry_file_, error);
    if (error) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        return std::unexpected(error.message());
    }
    return {};
}

namespace {

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

fs::path config_home() {
    // Relative values are to be ignored, as the base-directory rules say.
    if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && *value == '/') return value;
    return home_directory() / ".config";
}

fs::path own_executable() {
    std::error_code error;
    fs::path target = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path() : target;
}

}  // namespace

LoginItem LoginItem::for_this_program() {
    return LoginItem(config_home() / "autostart" / (std::string(config::identifier) + ".desktop"),
                     own_executable());
}

}  // namespace quaylight::linux_shell
