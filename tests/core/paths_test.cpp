/*
 * Checks where the program looks for its home, data and configuration folders, and for its own
 * executable. The fixture lets a test change environment variables through set and restores them
 * in TearDown, so the cases cannot affect later tests. The common rule is that a value counts only
 * when it is an absolute path.
 */
#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace quaylight {
namespace {

namespace fs = std::filesystem;

// Sets the variables for one test and puts the old values back afterwards.
class Environment : public ::testing::Test {
  protected:
    void TearDown() override {
        // A variable that was unset before is removed again, not left empty.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        // Only the first change of a variable saves its old value. A second one would otherwise
        // save what the test itself had set.
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The expected fallback, worked out from the user database so that it holds for whoever runs the
// test.
fs::path password_home() {
    const passwd* entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? fs::path(entry->pw_dir) : fs::path("/");
}

TEST_F(Environment, HomeIsAnAbsoluteHomeVariableElseThePasswordEntry) {
    const std::pair<const char*, fs::path> cases[] = {
        {"/home/u", "/home/u"},
        {nullptr, password_home()},
        {"", password_home()},
        {"relative/home", password_home()},  // would follow the working folder
        {"./home", password_home()},
    };
    for (const auto& [value, expected] : cases) {
        set("HOME", value);
        EXPECT_EQ(paths::home(), expected) << (value ? value : "(unset)");
    }
}

TEST_F(Environment, XdgFoldersTakeOnlyAbsoluteValues) {
    set("HOME", "/home/u");
    for (const char* value :
         {"/xdg/folder", static_cast<const char*>(nullptr), "", "relative/folder"}) {
        set("XDG_DATA_HOME", value);
        set("XDG_CONFIG_HOME", value);
        // The null check comes first; an empty value then fails on its first character.
        const bool used = value && value[0] == '/';
        EXPECT_EQ(paths::data_home(), used ? fs::path(value) : fs::path("/home/u/.local/share"))
            << (value ? value : "(unset)");
        EXPECT_EQ(paths::config_home(), used ? fs::path(value) : fs::path("/home/u/.config"))
            << (value ? value : "(unset)");
    }
    // A relative HOME does not leak into the defaults either.
    set("HOME", "relative");
    set("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(paths::config_home(), password_home() / ".config");
}

TEST(Paths, ExecutablePathIsThisTestProgram) {
    const fs::path exe = paths::executable_path();
    EXPECT_TRUE(exe.is_absolute()) << exe;
    EXPECT_EQ(exe.filename(), "paths_test");
    // Compares the files themselves, so differently spelled paths would still match.
    EXPECT_TRUE(fs::equivalent(exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace quaylight
