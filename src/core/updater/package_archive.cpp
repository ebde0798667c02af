/*
 * Unpacks a tar package from memory to disk through libarchive and then checks the symbolic links
 * it contained. unpack_package streams member by member from a reader to a disk writer, checking
 * names, types and link targets before a member is written. Relative symbolic links can only be
 * judged once the whole tree exists, so check_package_links has to run after a successful unpack
 * and before the tree is used.
 */
#include "updater/package_archive.hpp"

#include <optional>

#include <archive.h>
#include <archive_entry.h>

namespace quaylight::updater {
namespace fs = std::filesystem;
namespace {

// Archive member names as relative paths without "." parts; none for the root itself, an
// error for absolute names and ".." parts, which could reach outside the staging folder.
std::expected<std::optional<fs::path>, std::string> member_path(const char* name) {
    if (name == nullptr || *name == '\0')
        return std::unexpected(std::string("the package has an entry without a name"));
    std::string_view text(name);
    if (text.front() == '/')
        return std::unexpected("the package contains an absolute path: " + std::string(text));
    fs::path out;
    // Rebuilds the name from its parts, so "./bin//app/" becomes "bin/app". A ".." is refused even
    // where it would stay inside, as in "a/../b".
    for (const auto& part : fs::path(text)) {
        if (part == "..")
            return std::unexpected("the package contains a path leaving the bundle: " +
                                   std::string(text));
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    // "." and "./" name the root, which the staging folder already stands for.
    if (out.empty()) return std::nullopt;
    return out;
}

// These two own the libarchive handles, so the many early returns in unpack_package need no
// cleanup of their own.
struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
// The destructor drops the result of the final close, which is why unpack_package closes the
// writer itself on success.
struct DiskWriter {
    archive* a = archive_write_disk_new();
    ~DiskWriter() { archive_write_free(a); }
};

}  // namespace

// Stops at the first bad member and leaves what it has already written in staging, so the caller
// has to discard the folder after an error.
std::expected<void, std::string> unpack_package(std::string_view data, const fs::path& staging) {
    ArchiveReader reader;
    DiskWriter writer;
    archive_read_support_filter_gzip(reader.a);
    // No other archive format is enabled, so a zip file, for example, is refused.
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
        // A warning still yields a usable header, and its name and type go through the checks
        // below like any other.
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            return std::unexpected("the package archive is damaged: " +
                                   std::string(archive_error_string(reader.a)));
        auto path = member_path(archive_entry_pathname(entry));
        if (!path) return std::unexpected(path.error());
        const std::optional<fs::path>& member = *path;
        // The root entry is skipped without setting any, so an archive holding only "./" is
        // reported as empty.
        if (!member) continue;
        std::string name = member->string();
        auto type = archive_entry_filetype(entry);
        // Hard links name an earlier member, which passed the same checks; tar gives them no type.
        if (const char* link = archive_entry_hardlink(entry)) {
            auto target = member_path(link);
            if (!target) return std::unexpected(target.error());
            const std::optional<fs::path>& linked = *target;
            if (!linked)
                return std::unexpected("the package contains a hard link to its root: " + name);
            // Made absolute like the member's own path; a relative link name would be looked up
            // from the process's working folder.
            archive_entry_set_hardlink(entry, (staging / *linked).c_str());
        } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
            return std::unexpected("the package contains a device, fifo or socket: " + name);
        }
        // Only absolute targets are refused here. A relative one such as "../lib/x" may be
        // legitimate and is left to check_package_links.
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (target == nullptr || *target == '/')
                return std::unexpected("the package contains a symbolic link leaving the bundle: " +
                                       name);
        }
        // Replaces the name only after the checks; name keeps the relative form for the error
        // texts.
        archive_entry_set_pathname(entry, (staging / *member).c_str());
        // Stricter than reading: a mere warning from the writer fails the unpacking too.
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + name + ": " +
                                   archive_error_string(writer.a));
        // Directories, links and empty files bring no data. For the rest, blocks are written at
        // the offset the reader gives, and the loop must end with ARCHIVE_EOF; another result
        // means the data is damaged or cut short.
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
        // Finishing each entry here lets a late failure be reported with the member's name.
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK)
            return std::unexpected("could not unpack " + name + ": " +
                                   archive_error_string(writer.a));
        any = true;
    }
    // libarchive puts off some work on folders, such as setting their times, until the close, so
    // this can fail although each member succeeded.
    if (archive_write_close(writer.a) != ARCHIVE_OK)
        return std::unexpected("could not unpack the package: " +
                               std::string(archive_error_string(writer.a)));
    if (!any) return std::unexpected(std::string("the package archive is empty"));
    return {};
}

// Every symbolic link must resolve to something inside the unpacked tree; a chain of links
// with ".." parts can otherwise reach outside although each target looks relative.
std::expected<void, std::string> check_package_links(const fs::path& root) {
    std::error_code ec;
    // By default the iterator does not descend through links to folders, so it stays in the tree
    // and cannot be caught in a link cycle.
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec)) continue;
        // canonical follows the whole chain and needs the target to exist. A dangling or circular
        // link sets ec, is given ".." as its path and is refused.
        auto resolved = fs::canonical(it->path(), ec);
        auto rel = ec ? fs::path("..") : resolved.lexically_relative(root);
        // With root "/s", a target "/s/lib/x" gives "lib/x" and passes, while "/t" gives "../t"
        // and is refused. The comparison is by text, so root must itself be canonical; otherwise
        // good links are refused as well.
        if (rel.empty() || *rel.begin() == "..")
            return std::unexpected("the package contains a symbolic link leaving the bundle: " +
                                   it->path().lexically_relative(root).string());
    }
    if (ec) return std::unexpected("could not read the unpacked package: " + ec.message());
    return {};
}

}  // namespace quaylight::updater
