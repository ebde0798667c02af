// The login item: an XDG autostart entry that starts the program's own executable when the
// user logs in. Nothing in the program removes it; every start registers it again if needed.
// Its TryExec names the executable too, so an entry left behind once the program is removed
// (removing a package never touches home folders) starts nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaylight::linux_shell {

// Quotes one argument for the Exec key: always in double quotes, with the characters the
// desktop entry format reserves inside quotes escaped, "%" doubled (not a field code), then
// the string-value escapes applied (a backslash is written as two).
std::string desktop_exec_quote(std::string_view argument);
// The string-value escapes alone: backslash, line break, tab and carriage return.
std::string desktop_string_value(std::string_view text);

// The whole entry text for the executable.
std::string autostart_entry(std::string_view product_name, const std::filesystem::path& executable);

class LoginItem {
  public:
    LoginItem(std::filesystem::path entry_file, std::filesystem::path executable);

    // Enabled when the entry exists, names this executable and is not switched off
    // (Hidden=true or X-GNOME-Autostart-enabled=false). An error only when it cannot be read.
    std::expected<bool, std::string> is_enabled() const;
    // Writes the entry through a temporary file renamed over the old one (atomic_file.hpp).
    std::expected<void, std::string> enable() const;

    const std::filesystem::path& entry_file() const { return entry_file_; }

    // <config home>/autostart/com.quaylight.app.desktop naming the running executable
    // (paths.hpp).
    static LoginItem for_this_program();

  private:
    std::filesystem::path entry_file_;
    std::filesystem::path executable_;
};

}  // namespace quaylight::linux_shell
