/*
 * Decides whether a folder is a bundle that may be replaced, by reading its marker and comparing
 * its tree with fixed lists of relative paths. check_bundle combines the tests, first the marker,
 * then the executable, then the shape, which check_folder establishes by recursion. Refusals come
 * back as short phrases that callers build into longer messages.
 */
#include "updater/bundle_layout.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

namespace quaylight::updater {
namespace fs = std::filesystem;
namespace {

// Folders the bundle shares with nothing: whatever lies below is the program's own.
constexpr std::array owned_folders = {"lib/quaylight", "libexec/quaylight", "share/quaylight"};
// Folders that may hold bundle files, and the bundle files in them.
constexpr std::array plain_folders = {"bin",
                                      "lib",
                                      "libexec",
                                      "share",
                                      "share/applications",
                                      "share/icons",
                                      "share/icons/hicolor",
                                      "share/icons/hicolor/*",
                                      "share/icons/hicolor/*/apps"};
// The marker needs no entry here: it lies in share/quaylight, which is accepted whole.
constexpr std::array bundle_files = {"bin/quaylight",
                                     "share/applications/com.quaylight.app.desktop",
                                     "share/icons/hicolor/*/apps/com.quaylight.app.*"};

template <std::size_t N>
bool matches(const std::array<const char*, N>& patterns, const std::string& path) {
    for (const char* pattern : patterns)
        if (fnmatch(pattern, path.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    return false;
}

// root stays fixed while relative grows with each level, since the lists hold paths from the
// bundle's root. The first entry that fits no list ends the walk, and its path is the error.
std::expected<void, std::string> check_folder(const fs::path& root, const fs::path& relative) {
    std::error_code ec;
    // In name order, so the path named in a refusal is the same at every check.
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(root / relative, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    // A folder that cannot be listed is refused, not taken for an empty one.
    if (ec)
        return std::unexpected((relative.empty() ? "." : relative.generic_string()) +
                               " cannot be read (" + ec.message() + ")");
    std::ranges::sort(entries);
    for (const auto& entry : entries) {
        const fs::path rel = relative / entry.filename();
        const std::string name = rel.generic_string();
        // Links are not followed, so a link is neither folder nor regular file here and is refused
        // even under a bundle file's name.
        const auto status = fs::symlink_status(entry, ec);
        // What lies inside an owned folder is not examined, so links and arbitrary names are
        // allowed there.
        if (fs::is_directory(status) && matches(owned_folders, name)) continue;
        // share/icons is entered and checked in turn, whereas share/keyrings is in neither list
        // and falls through to the refusal.
        if (fs::is_directory(status) && matches(plain_folders, name)) {
            if (auto inner = check_folder(root, rel); !inner) return inner;
            continue;
        }
        if (fs::is_regular_file(status) && matches(bundle_files, name)) continue;
        return std::unexpected(name);
    }
    return {};
}

}  // namespace

// read_marker gets the same values back as long as they are not empty and contain no line break.
std::string marker_text(const BundleMarker& marker) {
    return "program=" + marker.program + "\nplatform=" + marker.platform +
           "\nversion=" + marker.version + "\n";
}

// Strict about content but not about order: empty lines are skipped, while an unknown key, a
// repeated key or an empty value refuses the whole marker.
std::expected<BundleMarker, std::string> read_marker(const fs::path& dir,
                                                     std::string_view marker_path) {
    const fs::path file = dir / marker_path;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(file, ec)))
        return std::unexpected("it carries no bundle marker (" + std::string(marker_path) + ")");
    std::ifstream in(file, std::ios::binary);
    std::string line;
    BundleMarker marker;
    bool program = false, platform = false, version = false;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        auto eq = line.find('=');
        // Without an equals sign the whole line becomes the key and the value stays empty, which
        // is refused below. Only the first sign splits, so a value may contain others.
        std::string key = line.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        bool* seen = key == "program"    ? &program
                     : key == "platform" ? &platform
                     : key == "version"  ? &version
                                         : nullptr;
        if (seen == nullptr || *seen || value.empty())
            return std::unexpected("its bundle marker does not read (line \"" + line + "\")");
        *seen = true;
        (key == "program"    ? marker.program
         : key == "platform" ? marker.platform
                             : marker.version) = value;
    }
    // Reading to the end sets eof. A file that could not be opened, or a read that failed midway,
    // leaves it unset and must not pass for a short marker.
    if (!in.eof()) return std::unexpected(std::string("its bundle marker cannot be read"));
    if (!program || !platform || !version)
        return std::unexpected(
            std::string("its bundle marker does not name the program, platform and version"));
    return marker;
}

std::expected<void, std::string> check_bundle_shape(const fs::path& dir) {
    return check_folder(dir, {});
}

std::expected<BundleMarker, std::string> check_bundle(const fs::path& dir,
                                                      std::string_view platform) {
    auto marker = read_marker(dir);
    if (!marker) return marker;
    if (marker->program != bundle_program || marker->platform != platform)
        return std::unexpected("its bundle marker names " + marker->program + " for " +
                               marker->platform + ", not " + std::string(bundle_program) + " for " +
                               std::string(platform));
    std::error_code ec;
    // A link in place of the executable does not count. The test looks at the owner's execute bit,
    // not at whether this user may run the file.
    const auto exe = fs::symlink_status(dir / "bin" / bundle_program, ec);
    if (!fs::is_regular_file(exe) || (exe.permissions() & fs::perms::owner_exec) == fs::perms::none)
        return std::unexpected("it holds no executable bin/" + std::string(bundle_program));
    if (auto shape = check_bundle_shape(dir); !shape)
        return std::unexpected("it holds files of other programs (" + shape.error() + ")");
    return marker;
}

// Asks about folders only, because replacing or deleting a file takes rights on the folder that
// holds it, not on the file.
std::expected<void, std::string> check_writable(
    const fs::path& dir, const std::function<bool(const fs::path&)>& writable) {
    if (!writable(dir.parent_path()))
        return std::unexpected("the folder " + dir.parent_path().string() +
                               " is not writable for this user");
    std::error_code ec;
    if (!writable(dir))
        return std::unexpected("the folder " + dir.string() + " is not writable for this user");
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A link to a folder is removed as an entry of its parent, so the rights on the folder it
        // points to do not matter.
        if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
        if (!writable(it->path()))
            return std::unexpected("the folder " + it->path().string() +
                                   " is not writable for this user");
    }
    if (ec)
        return std::unexpected("the folder " + dir.string() + " cannot be read (" + ec.message() +
                               ")");
    return {};
}

// Works on the path's text and resolves no links: /opt/quaylight/bin/quaylight gives
// /opt/quaylight, /src/build/quaylight gives an empty path.
fs::path bundle_of_executable(const fs::path& executable) {
    if (executable.parent_path().filename() != "bin") return {};
    return executable.parent_path().parent_path();
}

}  // namespace quaylight::updater
