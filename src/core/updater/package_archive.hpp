// Unpacking a downloaded update package (a gzip-compressed tar) into a staging folder with
// libarchive, refusing whatever could write outside it: absolute names, ".." parts, links
// leaving the tree, devices, fifos and sockets. Any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaylight::updater {

// Writes the archive's members under staging (an existing, empty folder).
std::expected<void, std::string> unpack_package(std::string_view archive,
                                                const std::filesystem::path& staging);

// Every symbolic link under root resolves to something inside root.
std::expected<void, std::string> check_package_links(const std::filesystem::path& root);

}  // namespace quaylight::updater
