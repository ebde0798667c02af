/*
 * Checks the login autostart entry from its text up to the file on disk: quoting of the Exec
 * value, the keys of the desktop entry, and the LoginItem that writes and judges it. The text
 * tests pin the output, and the LoginItem tests then use autostart_entry as their reference for
 * what enable() must write. File tests work below a temporary folder, and the last one points
 * XDG_CONFIG_HOME at such a folder before it calls enable().
 */
#include "autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "temp_dir.hpp"

namespace quaylight::linux_shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and closed
// before a test reads it back.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Two layers of escaping apply: quoting puts a backslash before a reserved character, then the
// entry's string form doubles each backslash. A line break is escaped only in the second layer, so
// it keeps a single backslash. The expected values are raw strings, so \n there is two characters.
TEST(DesktopExecQuote, QuotesAndEscapesEveryReservedCharacter) {
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/quaylight", R"("/usr/bin/quaylight")"},
        {"/opt/My Apps/quaylight", R"("/opt/My Apps/quaylight")"},
        {"/a\"b", R"("/a\\"b")"},  // \" inside quotes, then the backslash doubled
        {"/a`b$c", R"("/a\\`b\\$c")"},
        {"/a\\b", R"("/a\\\\b")"},     // one backslash becomes four
        {"/100%/q", R"("/100%%/q")"},  // not a field code
        {"/a\nb", R"("/a\nb")"},       // a line break cannot end the entry's line
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(desktop_exec_quote(path), expected) << path;
}

TEST(AutostartEntry, NamesTheProductAndTheExecutable) {
    const auto text = autostart_entry("Quaylight", "/opt/quaylight/bin/quaylight");
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nName=Quaylight\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/quaylight/bin/quaylight\"\n"), std::string::npos);
    // a session skips the entry once the program is gone
    EXPECT_NE(text.find("\nTryExec=/opt/quaylight/bin/quaylight\n"), std::string::npos);
    // TryExec is not quoted, so only the string escaping applies: one backslash becomes two here,
    // against four in Exec.
    EXPECT_NE(autostart_entry("Quaylight", "/opt/a\\b\nc/quaylight")
                  .find("\nTryExec=/opt/a\\\\b\\nc/quaylight\n"),
              std::string::npos);
}

class LoginItemTest : public ::testing::Test {
  protected:
    // Members are initialized in this order, and each later one uses those above it: entry needs
    // dir, and item needs entry and exe. The space in exe makes the entry depend on quoting.
    test::TempDir dir;
    fs::path entry = dir.path() / "config" / "autostart" / "com.quaylight.app.desktop";
    fs::path exe = "/opt/Quay light/bin/quaylight";
    LoginItem item{entry, exe};
};

TEST_F(LoginItemTest, MissingEntryIsNotEnabledAndEnableCreatesIt) {
    ASSERT_EQ(item.is_enabled(), false);
    ASSERT_TRUE(item.enable().has_value());
    EXPECT_EQ(read_file(entry), autostart_entry("Quaylight", exe));
    EXPECT_EQ(item.is_enabled(), true);
    // No temporary file is left beside the entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(LoginItemTest, EntryNamingAnotherProgramOrSwitchedOffIsNotEnabled) {
    // substr(16) cuts off "[Desktop Entry]" and its line break, which leaves the right keys under
    // the wrong group. In the last case Hidden belongs to an action's group, so it does not switch
    // the entry off.
    const std::pair<std::string, bool> cases[] = {
        {autostart_entry("Quaylight", "/usr/bin/other"), false},
        {autostart_entry("Quaylight", exe) + "Hidden=true\n", false},
        {autostart_entry("Quaylight", exe) + "X-GNOME-Autostart-enabled=false\n", false},
        {"[Other Group]\n" + autostart_entry("Quaylight", exe).substr(16), false},
        {autostart_entry("Quaylight", exe) + "[Desktop Action x]\nHidden=true\n", true},
    };
    for (const auto& [text, enabled] : cases) {
        write_file(entry, text);
        EXPECT_EQ(item.is_enabled(), enabled) << text;
    }
}

TEST_F(LoginItemTest, EnableReplacesAForeignOrDisabledEntry) {
    write_file(entry, autostart_entry("Quaylight", exe) + "Hidden=true\n");
    ASSERT_TRUE(item.enable().has_value());
    EXPECT_EQ(item.is_enabled(), true);
    // The exact match shows that the whole file is rewritten, with no Hidden line left over.
    EXPECT_EQ(read_file(entry), autostart_entry("Quaylight", exe));
}

TEST_F(LoginItemTest, EnableFailsWhenTheFolderCannotBeMade) {
    // A regular file stands where the entry's folder would have to be, so creating the folder
    // fails whatever the user's permissions.
    write_file(dir.path() / "config" / "autostart-file", "x");
    LoginItem blocked(dir.path() / "config" / "autostart-file" / "com.quaylight.app.desktop", exe);
    EXPECT_FALSE(blocked.enable().has_value());
}

TEST(LoginItemForThisProgram, UsesXdgConfigHomeAndTheRunningExecutable) {
    test::TempDir dir;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved_value = saved ? saved : "";
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const auto item = LoginItem::for_this_program();
    EXPECT_EQ(item.entry_file(), dir.path() / "autostart" / "com.quaylight.app.desktop");
    ASSERT_TRUE(item.enable().has_value());
    const auto text = read_file(item.entry_file());
    EXPECT_NE(text.find("Exec=" + desktop_exec_quote(fs::read_symlink("/proc/self/exe").native())),
              std::string::npos);

    // The XDG rules say to ignore a relative path, so the default applies: from
    // .config/autostart/com.quaylight.app.desktop, two parent steps lead to .config.
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    EXPECT_EQ(LoginItem::for_this_program().entry_file().parent_path().parent_path().filename(),
              ".config");
    // A variable that was unset is removed again, since set but empty is a different state.
    if (saved)
        setenv("XDG_CONFIG_HOME", saved_value.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace quaylight::linux_shell
