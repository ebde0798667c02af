/*
 * Builds the text of a desktop entry, writes it to disk and later reads it back to decide whether
 * login start is on. Writing and reading share desktop_exec_quote, because is_enabled compares the
 * whole Exec line as text. A change to the quoting therefore makes entries written earlier count
 * as not enabled until enable rewrites them.
 */
#include "autostart.hpp"

#include <fstream>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/paths.hpp"
#include "config.hpp"

namespace quaylight::linux_shell {

namespace fs = std::filesystem;

// Quoting must come before the string escapes, so that the backslashes it adds get doubled too.
// For example, /opt/a$b becomes "/opt/a\$b" and then "/opt/a\\$b"; a backslash in the path ends up
// as four.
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
    return desktop_string_value(quoted);
}

std::string desktop_string_value(std::string_view text) {
    std::string value;
    for (char c : text) {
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
    // TryExec holds a bare path, not a command line, so it gets the string escapes but neither
    // quotes nor doubled percent signs.
    text += "TryExec=" + desktop_string_value(executable.native()) + "\n";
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
        // A missing file leaves the error code clear, so only a failed lookup is reported as an
        // error.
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
        // An entry saved with CRLF line ends would otherwise match none of the comparisons below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Other groups, such as desktop actions, can have an Exec key of their own, which must
            // not count.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        if (line == expected_exec) names_us = true;
        // Either switch decides at once, even if the matching Exec line was already seen.
        if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
    }
    return names_us;
}

std::expected<void, std::string> LoginItem::enable() const {
    if (executable_.empty())
        return std::unexpected(std::string("the program's own path is unknown"));
    std::error_code error;
    fs::create_directories(entry_file_.parent_path(), error);
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    if (error) return std::unexpected(error.message());
    // Readable by all, as desktop entries usually are.
    return write_file_atomically(entry_file_, autostart_entry(config::product_name, executable_),
                                 fs::perms::owner_read | fs::perms::owner_write |
                                     fs::perms::group_read | fs::perms::others_read);
}

LoginItem LoginItem::for_this_program() {
    return LoginItem(
        paths::config_home() / "autostart" / (std::string(config::identifier) + ".desktop"),
        paths::executable_path());
}

}  // namespace quaylight::linux_shell
