#include "updater/bundle_install.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

namespace quaylight::updater {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view executable_name = "quaylight";
const std::set<std::string> bundle_folders = {"bin", "lib", "libexec", "share"};

std::mutex& install_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Archive member names as relative paths without "." parts; none for the root itself, an
// error for absolute names and ".." parts, which could reach outside the staging folder.
std::expected<std::optional<fs::path>, std::string> member_path(const char* name) {
    if (name == nullptr || *name == '\0')
        return std::unexpected(std::string("the package has an entry without a name"));
    std::string_view text(name);
    if (text.front() == '/')
        return std::unexpected("the package contains an absolute path: " + std::string(text));
    fs::path out;
    for (const auto& part : fs::path(text)) {
        if (part == "..")
            return std::unexpected("the package contains a path leaving the bundle: " +
                                   std::string(text));
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

std::expected<void, std::string> unpack(std::string_view data, const fs::path& staging) {
    ArchiveReader reader;
    DiskWriter writer;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    // The names are checked above against absolute paths and "..", then made absolute under
    // the staging folder: libarchive has no base folder, and changing the process's working
    // folder would disturb other threads. Symlinks in the way are still refused by libarchive.
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.a, data.data(), data.size()) != ARCHIVE_OK)
        return std::unexpected("the package is not a gzip tar archive: " +
                               std::string(archive_error_string(reader.a)));
    bool any = false;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected("the package archive is damaged: " +
                                   std::string(archive_error_string(reader.a)));
        auto path = member_path(archive_entry_pathname(entry));
        if (!path) return std::unexpected(path.error());
        if (!*path) continue;
        std::string name = (*path)->string();
        auto type = archive_entry_filetype(entry);
        // Hard links name an earlier member, which passed the same checks; tar gives them no type.
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target = member_path(link);
            if (!target) return std::unexpected(target.error());
            if (!*target)
                return std::unexpected("the package contains a hard link to its root: " + name);
            archive_entry_set_hardlink(entry, (staging / **target).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected("the package contains a device, fifo or socket: " + name);
        }
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '/')
                return std::unexpected("the package contains a symbolic link leaving the bundle: " +
                                       name);
        }
        archive_entry_set_pathname(entry, (staging / **path).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + name + ": " +
                                   archive_error_string(writer.a));
        if (archive_entry_size(entry) > 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            while ((r = archive_read_data_block(reader.a, &block, &size, &offset)) == ARCHIVE_OK)
                if (archive_write_data_block(writer.a, block, size, offset) != ARCHIVE_OK)
                    return std::unexpected("could not unpack " + name + ": " +
                                           archive_error_string(writer.a));
            if (r != ARCHIVE_EOF)
                return std::unexpected("the package archive is damaged: " +
                                       std::string(archive_error_string(reader.a)));
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + name + ": " +
                                   archive_error_string(writer.a));
        any = true;
    }
    if (archive_write_close(writer.a) != ARCHIVE_OK)
        return std::unexpected("could not unpack the package: " +
                               std::string(archive_error_string(writer.a)));
    if (!any) return std::unexpected(std::string("the package archive is empty"));
    return {};
}

// Every symbolic link must resolve to something inside the unpacked tree; a chain of links
// with ".." parts can otherwise reach outside although each target looks relative.
std::expected<void, std::string> check_links(const fs::path& root) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        auto resolved = fs::canonical(it->path(), ec);
        auto rel = ec ? fs::path("..") : resolved.lexically_relative(root);
        if (rel.empty() || *rel.begin() == "..")
            return std::unexpected("the package contains a symbolic link leaving the bundle: " +
                                   it->path().lexically_relative(root).string());
    }
    if (ec) return std::unexpected("could not read the unpacked package: " + ec.message());
    return {};
}

bool has_executable(const fs::path& dir) {
    std::error_code ec;
    auto st = fs::symlink_status(dir / "bin" / executable_name, ec);
    return !ec && fs::is_regular_file(st) &&
           (st.permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// The unpacked bundle: the staging folder itself or its one top-level folder.
std::expected<fs::path, std::string> find_bundle(const fs::path& staging) {
    if (has_executable(staging)) return staging;
    std::error_code ec;
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(staging, ec)) children.push_back(e.path());
    if (!ec && children.size() == 1 && fs::is_directory(fs::symlink_status(children[0], ec)) &&
        has_executable(children[0]))
        return children[0];
    return std::unexpected("the package holds no application bundle (bin/" +
                           std::string(executable_name) + ")");
}

std::expected<void, std::string> check_target(const fs::path& target) {
    std::error_code ec;
    if (!fs::is_directory(target, ec))
        return std::unexpected("the installed application folder does not exist: " +
                               target.string());
    if (!has_executable(target))
        return std::unexpected("the installed application folder holds no bin/" +
                               std::string(executable_name) + ": " + target.string());
    for (const auto& e : fs::directory_iterator(target, ec))
        if (!bundle_folders.contains(e.path().filename().string()))
            return std::unexpected(
                "the installed application folder is shared with other programs: " +
                target.string());
    for (const auto& e : fs::directory_iterator(target / "bin", ec))
        if (e.path().filename() != executable_name)
            return std::unexpected(
                "the installed application folder is shared with other programs: " +
                target.string());
    if (ec)
        return std::unexpected("could not read the installed application folder: " + ec.message());
    return {};
}

std::expected<fs::path, std::string> make_temp_dir(const fs::path& parent,
                                                   const std::string& stem) {
    std::string pattern = (parent / ("." + stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("could not create a folder beside " + (parent / stem).string());
    return fs::path(pattern);
}

std::expected<void, std::string> install_locked(std::string_view archive,
                                                const fs::path& target_dir) {
    std::error_code ec;
    fs::path target = fs::canonical(target_dir, ec);
    if (ec)
        return std::unexpected("the installed application folder does not exist: " +
                               target_dir.string());
    if (auto ok = check_target(target); !ok) return ok;

    auto staging = make_temp_dir(target.parent_path(), target.filename().string() + ".update");
    if (!staging) return std::unexpected(staging.error());
    auto cleanup = [&] { fs::remove_all(*staging, ec); };

    std::expected<fs::path, std::string> bundle = std::unexpected(std::string());
    if (auto unpacked = unpack(archive, *staging); !unpacked)
        bundle = std::unexpected(unpacked.error());
    else if (auto links = check_links(*staging); !links)
        bundle = std::unexpected(links.error());
    else
        bundle = find_bundle(*staging);
    if (!bundle) {
        cleanup();
        return std::unexpected(bundle.error());
    }
    fs::permissions(*bundle, fs::status(target).permissions(), ec);

    auto backup = make_temp_dir(target.parent_path(), target.filename().string() + ".old");
    if (!backup) {
        cleanup();
        return std::unexpected(backup.error());
    }
    fs::path old = *backup / "bundle";
    fs::rename(target, old, ec);
    if (ec) {
        cleanup();
        fs::remove_all(*backup, ec);
        return std::unexpected("could not move the installed application aside: " + ec.message());
    }
    fs::rename(*bundle, target, ec);
    if (ec) {
        std::string why = ec.message();
        fs::rename(old, target, ec);
        cleanup();
        if (ec)
            return std::unexpected("could not put the new application in place (" + why +
                                   "), and the old one could not be moved back from " +
                                   old.string());
        fs::remove_all(*backup, ec);
        return std::unexpected("could not put the new application in place: " + why);
    }
    // The old files are no longer needed; a leftover hidden folder does no harm.
    fs::remove_all(*backup, ec);
    cleanup();
    return {};
}

}  // namespace

std::expected<fs::path, std::string> installed_bundle_dir() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::unexpected("could not find the running program: " + ec.message());
    if (exe.parent_path().filename() != "bin")
        return std::unexpected("the running program is not an installed application: " +
                               exe.string());
    return exe.parent_path().parent_path();
}

std::expected<void, std::string> install_bundle(std::string_view archive,
                                                const fs::path& target_dir) {
    std::lock_guard lock(install_mutex());
    return install_locked(archive, target_dir);
}

}  // namespace quaylight::updater
