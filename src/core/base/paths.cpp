#include "base/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace quaylight::paths {

namespace {

// The variable's value when it is set to an absolute path; empty otherwise.
std::filesystem::path absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    return value;
}

}  // namespace

std::filesystem::path executable_path() {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : target;
}

std::filesystem::path home() {
    if (auto home = absolute_variable("HOME"); !home.empty()) return home;
    // getpwuid_r rather than getpwuid, whose result lives in one buffer for the whole process.
    std::vector<char> buffer(4096);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
    return "/";
}

std::filesystem::path data_home() {
    if (auto data = absolute_variable("XDG_DATA_HOME"); !data.empty()) return data;
    return home() / ".local" / "share";
}

std::filesystem::path config_home() {
    if (auto config = absolute_variable("XDG_CONFIG_HOME"); !config.empty()) return config;
    return home() / ".config";
}

}  // namespace quaylight::paths
