// What makes a folder an application bundle that the updater may replace.
//
// `make install` and every update package write a marker file, share/quaylight/bundle, of
// three lines naming the program, its platform and its version:
//     program=quaylight
//     platform=linux-x86_64
//     version=0.3.0
// A folder is a replaceable bundle only when it carries that marker for this program and
// platform and holds nothing but a bundle's own files: bin/quaylight, lib/quaylight/,
// libexec/quaylight/, share/quaylight/, the desktop entry and the icons named
// com.quaylight.app. A shared prefix (~/.local, /usr/local) fails the second test even when
// the program was installed into it, so it is never renamed or deleted.
//
// A copy installed by the system's package manager (the Debian package, in /usr) carries the
// same three lines in share/quaylight/system-package instead: the package manager updates it,
// and the updater only tells the user so.
//
// Pure file-system reads; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quaylight::updater {

inline constexpr std::string_view bundle_program = "quaylight";
inline constexpr std::string_view bundle_marker_path = "share/quaylight/bundle";
inline constexpr std::string_view system_package_marker_path = "share/quaylight/system-package";

struct BundleMarker {
    std::string program;
    std::string platform;
    std::string version;
    bool operator==(const BundleMarker&) const = default;
};

std::string marker_text(const BundleMarker& marker);

// The marker of the bundle at dir (or the one at marker_path below dir); an error when it is
// missing or does not read.
std::expected<BundleMarker, std::string> read_marker(
    const std::filesystem::path& dir, std::string_view marker_path = bundle_marker_path);

// Nothing but bundle files under dir; the error names the first path that does not belong.
std::expected<void, std::string> check_bundle_shape(const std::filesystem::path& dir);

// The marker for this program and platform, bin/quaylight executable and the bundle's shape:
// the marker when all hold, else one line saying which does not.
std::expected<BundleMarker, std::string> check_bundle(const std::filesystem::path& dir,
                                                      std::string_view platform);

// The bundle's folder, its parent and every folder inside it pass writable (an update creates
// a folder beside the bundle and removes the old copy). Else which one does not.
std::expected<void, std::string> check_writable(
    const std::filesystem::path& dir,
    const std::function<bool(const std::filesystem::path&)>& writable);

// The bundle of an installed executable: the folder above its "bin" folder; empty when the
// executable does not lie in a "bin" folder (it runs from a build folder).
std::filesystem::path bundle_of_executable(const std::filesystem::path& executable);

}  // namespace quaylight::updater
