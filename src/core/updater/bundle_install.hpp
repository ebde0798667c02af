// Puts a downloaded application bundle (a gzip-compressed tar) in place of the installed one.
//
// On Linux the bundle is a dedicated installation prefix as `cmake --install` lays it out,
// e.g. /opt/quaylight: bin/quaylight plus share/... (lib/ and libexec/ are allowed too).
// The archive holds that tree at its root ("bin/quaylight", "./bin/quaylight") or inside one
// top-level folder ("quaylight-0.3.0/bin/quaylight").
//
// The archive is unpacked into a staging folder beside the installed bundle, checked, and
// swapped in with renames (installed → backup, staging → installed, backup removed); any
// failure before the swap completes leaves the installed bundle as it was.
//
// One installation runs at a time in the process. A second installation that starts while
// one is running waits for it and then installs its own package the same way: two checks
// that found the same release both end with that release installed and report success.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quaylight::updater {

// The installed bundle of the running program: the folder above the "bin" folder of
// /proc/self/exe. An error when the program does not run from such a folder (a build tree).
std::expected<std::filesystem::path, std::string> installed_bundle_dir();

// Replaces the bundle at target_dir with the one in the archive. The target must already be
// a bundle (bin/quaylight, nothing but bundle folders at its top) so that a wrong path, such
// as a shared prefix like /usr/local, is never replaced.
std::expected<void, std::string> install_bundle(std::string_view archive,
                                                const std::filesystem::path& target_dir);

}  // namespace quaylight::updater
