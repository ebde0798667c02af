/*
 * Produces what an updater test needs: signed data, release archives, installed bundles and text
 * snapshots of a directory tree. Signing goes through the minisign command on files in the key's
 * own temporary directory, while archives are built in memory with libarchive. The archive entries
 * and the on-disk bundle share the marker and desktop entry helpers, so both have the same layout.
 * Failures of files, commands and archive headers are thrown as exceptions.
 */
#include "release_kit.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

namespace quaylight::test {
namespace fs = std::filesystem;

std::string base64(std::string_view bytes) {
    // The length libsodium returns includes the terminating NUL: 3 bytes need 5, four characters
    // and the NUL.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.pop_back();  // the terminating NUL
    return out;
}

std::string base64_decode(std::string_view text) {
    // Decoded data is never longer than its base64 text, so this size is enough; len then gives
    // the real one.
    std::string out(text.size(), '\0');
    size_t len = 0;
    // Newlines are skipped, so "QUJD\n" decodes to "ABC". With no end pointer passed, any other
    // trailing character makes the call fail.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), "\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        throw std::runtime_error("not base64");
    out.resize(len);
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream s;
    // For an empty file this sets the fail state of s, but str() still returns an empty string.
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, std::string_view data) {
    // Replaces an existing file. If opening fails, the stream stays failed through the write, so
    // the check below reports that too.
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Input comes from /dev/null, so a command that reads it gets end of file instead of waiting. The
// output is dropped, and the exception names only the command.
static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

MinisignKey::MinisignKey() {
    auto pub = dir_.path() / "key.pub";
    auto sec = dir_.path() / "key.sec";
    run("minisign -G -W -p '" + pub.string() + "' -s '" + sec.string() + "'");
    // The whole key file is encoded, including its comment line, not just the key in it.
    pubkey_base64_ = base64(read_file(pub));
}

// Each call reuses the same two file names in dir_, so calls on one key must not run at the same
// time. The secret key is read from there as well and lasts as long as this object.
std::string MinisignKey::sign(std::string_view data, bool legacy,
                              std::string_view trusted_comment) const {
    auto file = dir_.path() / "package";
    auto sig = dir_.path() / "package.minisig";
    write_file(file, data);
    // Without this, a signature left by an earlier call could be mistaken for the new one.
    fs::remove(sig);
    // The shell sees the paths and the comment in single quotes, so they must not contain one. The
    // signature lands in package.minisig, minisign's default name for this input.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" +
        (dir_.path() / "key.sec").string() + "' -m '" + file.string() + "' -t '" +
        std::string(trusted_comment) + "'");
    return base64(read_file(sig));
}

std::string MinisignKey::sign_release(std::string_view data, std::string_view version,
                                      std::string_view platform, bool legacy,
                                      std::string_view program) const {
    return sign(data, legacy, release_comment(version, platform, program));
}

std::string release_comment(std::string_view version, std::string_view platform,
                            std::string_view program) {
    return "timestamp:1700000000\tprogram:" + std::string(program) +
           "\tversion:" + std::string(version) + "\tplatform:" + std::string(platform);
}

// Used for archives and installed bundles alike, so a change here reaches both.
static std::string marker(std::string_view version, std::string_view platform) {
    return "program=quaylight\nplatform=" + std::string(platform) +
           "\nversion=" + std::string(version) + "\n";
}

static std::string desktop_entry(std::string_view version) {
    return "[Desktop Entry]\nName=Quaylight " + std::string(version) + "\n";
}

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) {
    // The compressed archive has to fit in these 16 MiB; used receives its actual length.
    std::vector<char> buffer(16 << 20);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    // No padding follows the last block, so the result ends where the gzip data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    if (archive_write_open_memory(a, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open_memory failed");
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        // Names and link targets are passed on as given, so a test can build entries such as
        // "../x".
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
            case ArchiveEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Kind::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            // A hard link is a regular entry with a link target and no body, so no size is set.
            case ArchiveEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case ArchiveEntry::Kind::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK)
            throw std::runtime_error(std::string("archive_write_header: ") +
                                     archive_error_string(a));
        // For links, data is the target and already went into the header; only files have a body
        // to write.
        if (e.kind == ArchiveEntry::Kind::File && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes the compressor, so used is final only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Directories come before what they contain. The prefix is prepended as plain text and needs its
// own slash: "app/" gives "app/bin", but "app" gives "appbin".
std::vector<ArchiveEntry> bundle_entries(std::string_view version, std::string_view prefix,
                                         std::string_view platform) {
    std::string p(prefix);
    return {
        {ArchiveEntry::Kind::Dir, p + "bin", "", 0755},
        {ArchiveEntry::Kind::File, p + "bin/quaylight",
         "#!/bin/sh\necho " + std::string(version) + "\n", 0755},
        {ArchiveEntry::Kind::Dir, p + "share", "", 0755},
        {ArchiveEntry::Kind::Dir, p + "share/applications", "", 0755},
        {ArchiveEntry::Kind::File, p + "share/applications/com.quaylight.app.desktop",
         desktop_entry(version), 0644},
        {ArchiveEntry::Kind::Dir, p + "share/quaylight", "", 0755},
        {ArchiveEntry::Kind::File, p + "share/quaylight/bundle", marker(version, platform), 0644},
        {ArchiveEntry::Kind::File, p + "share/quaylight/VERSION", std::string(version), 0644},
    };
}

// Existing directories are accepted and the files overwritten, so a second call changes the
// version in place; other files in dir stay.
void write_bundle(const fs::path& dir, std::string_view version, std::string_view platform) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "quaylight");
    fs::create_directories(dir / "share" / "applications");
    write_file(dir / "bin" / "quaylight", "#!/bin/sh\necho " + std::string(version) + "\n");
    // write_file sets no execute bit. These flags add up to 0755, the mode bundle_entries gives
    // the same file.
    fs::permissions(dir / "bin" / "quaylight", fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
    // The name reads "Quaylight installed" here but holds the version in bundle_entries, so the
    // content shows which of the two wrote the file.
    write_file(dir / "share" / "applications" / "com.quaylight.app.desktop",
               desktop_entry("installed"));
    write_file(dir / "share" / "quaylight" / "bundle", marker(version, platform));
    write_file(dir / "share" / "quaylight" / "VERSION", version);
}

// VERSION is written without a newline, so the result can be compared directly with the version
// string.
std::string bundle_version(const fs::path& dir) {
    return read_file(dir / "share" / "quaylight" / "VERSION");
}

std::string tree_listing(const fs::path& dir) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        // Describes a link itself rather than its target, so dangling links are listed as well.
        const auto status = it->symlink_status();
        // The mode is printed in decimal: 0755 appears as 493 and 0644 as 420.
        std::string line = it->path().lexically_relative(dir).string() + " " +
                           std::to_string(static_cast<int>(status.permissions())) + " ";
        if (fs::is_symlink(status))
            line += "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            line += "dir";
        else
            line += "file " + read_file(it->path());
        lines.push_back(std::move(line));
    }
    // Directory iteration has no fixed order; sorting makes listings of equal trees equal.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace quaylight::test
