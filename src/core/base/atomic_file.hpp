// Replacing a whole file so that a crash or power loss at any moment leaves either the old
// complete file or the new complete one, never a mix or an empty file. Any thread; writes to
// the same path must not run at the same time (the caller serialises them).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaylight {

// Writes the contents to a new temporary file in the same folder, flushes it to disk, renames
// it over the path and flushes the folder, so that the rename itself is on disk. The folder
// must exist. The temporary file is removed on failure. The error names what failed, with
// the system's reason.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view contents,
    std::filesystem::perms permissions = std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);

}  // namespace quaylight
