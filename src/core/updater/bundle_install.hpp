// Puts a downloaded, verified update package in place of the installed application bundle.
//
// The bundle is a folder of its own laid out as `make install` lays it out (see
// bundle_layout.hpp), e.g. ~/.local/opt/quaylight. The package holds that tree at its root
// ("bin/quaylight", "./bin/quaylight") or inside one top-level folder
// ("quaylight-0.3.0/bin/quaylight"), marker included.
//
// An installation, in order:
//  1. takes the lock file beside the bundle (.quaylight.lock, flock), which serialises
//     installations of every process and thread;
//  2. removes staging folders that an earlier, killed installation left beside the bundle;
//  3. checks the installed folder again (marker, shape, writable) and refuses anything else;
//  4. unpacks into a new staging folder beside the bundle (.quaylight.update-XXXXXX), checks
//     that the unpacked tree is a bundle with the expected marker and nothing else, keeps the
//     installed desktop entry (it names this installation's own path) and syncs the tree;
//  5. swaps staging and installed folder in one step (renameat2 with RENAME_EXCHANGE), so the
//     install path never lacks a complete bundle, then removes the old copy.
// A failure before the swap leaves the installed bundle untouched; after the swap the update
// is installed, and a leftover old copy is removed by the next installation.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/bundle_layout.hpp"

namespace quaylight::updater {

// An flock held on an open lock file; released when destroyed.
class FileLock {
  public:
    explicit FileLock(int fd = -1) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    int fd_;
};

// The file operations of an installation, one virtual function each. The installer calls
// nothing else that changes the disk, so tests can make any one of them fail, or end the
// process there, to prove that every interruption leaves a working bundle (a rename cannot
// otherwise be made to fail, not even by root).
class InstallFiles {
  public:
    virtual ~InstallFiles() = default;
    virtual std::expected<FileLock, std::string> lock(const std::filesystem::path& lock_file);
    virtual std::expected<void, std::string> remove_tree(const std::filesystem::path& dir);
    virtual std::expected<std::filesystem::path, std::string> make_staging(
        const std::filesystem::path& parent, const std::string& stem);
    virtual std::expected<void, std::string> unpack(std::string_view archive,
                                                    const std::filesystem::path& staging);
    virtual std::expected<void, std::string> copy_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);
    virtual std::expected<void, std::string> set_permissions(const std::filesystem::path& dir,
                                                             std::filesystem::perms perms);
    virtual std::expected<void, std::string> sync_tree(const std::filesystem::path& dir);
    virtual std::expected<void, std::string> exchange(const std::filesystem::path& a,
                                                      const std::filesystem::path& b);
    virtual std::expected<void, std::string> sync_folder(const std::filesystem::path& dir);
    // This user may create and remove entries in the folder.
    virtual bool writable(const std::filesystem::path& dir);
};

// The real operations.
InstallFiles& real_install_files();

// Why the bundle at dir cannot be replaced by an update of this platform, or nothing.
struct InstallBlocker {
    enum class Kind { ManagedElsewhere, Unwritable };
    Kind kind;
    std::string reason;  // one line, e.g. "it holds files of other programs (share/keyrings)"
};
std::expected<BundleMarker, InstallBlocker> check_installable(
    const std::filesystem::path& dir, std::string_view platform,
    InstallFiles& files = real_install_files());

// Replaces the bundle at target with the one in the archive, whose marker must equal expected.
std::expected<void, std::string> install_bundle(std::string_view archive,
                                                const std::filesystem::path& target,
                                                const BundleMarker& expected,
                                                InstallFiles& files = real_install_files());

}  // namespace quaylight::updater
