// Where the program is and where the XDG base-directory rules put its files. Read from the
// environment and /proc on every call (cheap; nothing cached), so any thread may call them.
#pragma once

#include <filesystem>

namespace quaylight::paths {

// The running program's executable (the target of /proc/self/exe); empty when it cannot be
// read.
std::filesystem::path executable_path();

// $HOME when it is an absolute path, else the home folder of the user's password entry, else
// "/". A relative $HOME is ignored as the XDG variables are: it would put the program's files
// under whatever folder it was started from.
std::filesystem::path home();

// $XDG_DATA_HOME when it is an absolute path (the XDG rules ignore relative values), else
// home()/.local/share.
std::filesystem::path data_home();

// $XDG_CONFIG_HOME when it is an absolute path, else home()/.config.
std::filesystem::path config_home();

}  // namespace quaylight::paths
