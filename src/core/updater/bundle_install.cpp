/*
 * Replaces an installed bundle by unpacking its successor beside it and exchanging the two folders
 * in one rename. install_bundle resolves the target, checks it and takes the lock; install_locked
 * then runs the steps that must not overlap with another installation. Changes to the disk go
 * through the InstallFiles object that is handed down, and a failed step before the exchange ends
 * the run with its error text. The new tree is checked, completed and synced before the exchange,
 * because from then on it is the live one.
 */
#include "updater/bundle_install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/package_archive.hpp"

namespace quaylight::updater {
namespace fs = std::filesystem;
namespace {

// Relative to a bundle's root, so one path serves for both the installed and the unpacked bundle.
constexpr std::string_view desktop_entry = "share/applications/com.quaylight.app.desktop";

std::string errno_text() {
    return std::strerror(errno);
}

// Flushes one file or folder through a descriptor opened just for that. O_NOFOLLOW makes a link in
// the last component fail instead of syncing what it points to; callers add O_DIRECTORY where they
// expect a folder.
std::expected<void, std::string> sync_path(const fs::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected("could not open " + path.string() + ": " + errno_text());
    const bool synced = ::fsync(fd) == 0;
    // Taken before close, which may set errno itself.
    const std::string why = synced ? "" : errno_text();
    ::close(fd);
    if (!synced) return std::unexpected("could not sync " + path.string() + ": " + why);
    return {};
}

// The unpacked bundle: the staging folder itself, or its only entry when that is a folder
// that is not one of the bundle's own top-level folders ("quaylight-0.3.0/").
fs::path bundle_root(const fs::path& staging) {
    // A staging folder that cannot be opened yields no children and is returned as it is;
    // check_package then refuses it for want of a marker.
    std::error_code ec;
    std::vector<fs::path> children;
    for (const auto& e : fs::directory_iterator(staging, ec)) children.push_back(e.path());
    // A lone quaylight-0.3.0/ is stepped into. A lone bin/ is not, and bin/ next to share/ makes
    // two children, so in both cases staging itself is the root. A lone link does not count as a
    // folder.
    if (children.size() == 1 && fs::is_directory(fs::symlink_status(children[0], ec))) {
        const auto name = children[0].filename();
        if (name != "bin" && name != "lib" && name != "libexec" && name != "share")
            return children[0];
    }
    return staging;
}

// Compares the marker's fields before check_bundle runs, so a wrong program, platform or version
// gets a message of its own. Versions must be equal as text, not merely in precedence.
std::expected<void, std::string> check_package(const fs::path& bundle,
                                               const BundleMarker& expected) {
    auto marker = read_marker(bundle);
    if (!marker)
        return std::unexpected("the package is not an application bundle: " + marker.error());
    if (marker->program != expected.program || marker->platform != expected.platform)
        return std::unexpected("the package is a bundle of " + marker->program + " for " +
                               marker->platform + ", not of " + expected.program + " for " +
                               expected.platform);
    if (marker->version != expected.version)
        return std::unexpected("the package's bundle marker says version " + marker->version +
                               ", but it is signed as version " + expected.version);
    // Reads the marker once more and adds what the comparison leaves out: the executable and the
    // absence of foreign entries.
    auto checked = check_bundle(bundle, expected.platform);
    if (!checked)
        return std::unexpected("the package is not an application bundle: " + checked.error());
    return {};
}

// Staging folders of installations that were killed before they could clean up ("update"),
// and old copies left by earlier versions of the program ("old").
std::expected<void, std::string> remove_leftovers(InstallFiles& files, const fs::path& parent,
                                                  const std::string& name) {
    // Needs the lock: the staging folder of an installation still at work would match as well.
    // Folders are collected first and removed afterwards, so the parent does not change while it
    // is being listed.
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        const std::string entry = e.path().filename().string();
        // For the name quaylight this takes .quaylight.update-Ab12Cd but not .quaylight.lock.
        // Links and plain files with such names are left alone.
        if ((entry.starts_with("." + name + ".update-") ||
             entry.starts_with("." + name + ".old-")) &&
            fs::is_directory(fs::symlink_status(e.path(), ec)))
            leftovers.push_back(e.path());
    }
    for (const auto& dir : leftovers)
        if (auto removed = files.remove_tree(dir); !removed) return removed;
    return {};
}

// Expects the lock to be held and target to be resolved, since the parent and the name derived
// here decide where staging goes.
std::expected<void, std::string> install_locked(std::string_view archive, const fs::path& target,
                                                const BundleMarker& expected, InstallFiles& files) {
    const fs::path parent = target.parent_path();
    const std::string name = target.filename().string();
    if (auto cleared = remove_leftovers(files, parent, name); !cleared) return cleared;
    // Another installation may have changed the bundle while this one waited for the lock, so the
    // earlier answer no longer counts.
    if (auto installable = check_installable(target, expected.platform, files); !installable)
        return std::unexpected("the installed application cannot be replaced: " +
                               installable.error().reason);

    // Beside the target because a rename cannot cross file systems. The stem quaylight.update
    // becomes .quaylight.update-XXXXXX, the form remove_leftovers looks for.
    auto staging = files.make_staging(parent, name + ".update");
    if (!staging) return std::unexpected(staging.error());
    // For failures before the exchange, while staging still holds the new tree. The first error is
    // the one reported; a failed removal is left to the next installation.
    auto fail = [&](std::string why) -> std::expected<void, std::string> {
        (void)files.remove_tree(*staging);
        return std::unexpected(std::move(why));
    };
    if (auto unpacked = files.unpack(archive, *staging); !unpacked) return fail(unpacked.error());
    if (auto links = check_package_links(*staging); !links) return fail(links.error());
    const fs::path bundle = bundle_root(*staging);
    if (auto checked = check_package(bundle, expected); !checked) return fail(checked.error());
    std::error_code ec;
    // Needs a regular file on both sides: a package without the entry does not gain one, and a
    // missing or linked installed entry leaves the package's own in place.
    if (fs::is_regular_file(fs::symlink_status(target / desktop_entry, ec)) &&
        fs::is_regular_file(fs::symlink_status(bundle / desktop_entry, ec)))
        if (auto kept = files.copy_file(target / desktop_entry, bundle / desktop_entry); !kept)
            return fail(kept.error());
    // mkdtemp creates staging with mode 0700. Where staging itself is the bundle root, that mode
    // would otherwise move to the install path and shut other users out.
    if (auto mode = files.set_permissions(bundle, fs::status(target, ec).permissions()); !mode)
        return fail(mode.error());
    // The data has to reach the disk before the rename does, or a power cut could leave the
    // install path naming files that were never written out.
    if (auto synced = files.sync_tree(bundle); !synced) return fail(synced.error());
    // Afterwards the path in bundle holds the old version, so removing staging deletes the old
    // copy, whether bundle is staging or a folder inside it.
    if (auto swapped = files.exchange(bundle, target); !swapped) return fail(swapped.error());
    // The update is in place. A failure from here on leaves only the old copy behind, which
    // the next installation removes.
    (void)files.sync_folder(parent);
    (void)files.remove_tree(*staging);
    return {};
}

}  // namespace

// Closes the lock held so far before taking over the other one. The source is left with -1, so the
// descriptor keeps a single owner.
FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

// Closing the descriptor releases the flock; the lock file stays on disk.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Waits without a time limit. The file is created when missing and is not deleted afterwards:
// after an unlink, one process could lock the old file while another locks a new one of the same
// name.
std::expected<FileLock, std::string> InstallFiles::lock(const fs::path& lock_file) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::unexpected("could not open the lock file " + lock_file.string() + ": " +
                               errno_text());
    // Owns the descriptor from here on, so the error return below closes it too.
    FileLock held(fd);
    int r;
    // A signal can interrupt the wait; only that case is tried again.
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r != 0)
        return std::unexpected("could not lock " + lock_file.string() + ": " + errno_text());
    return held;
}

// A folder that does not exist counts as removed, and links inside the tree are deleted without
// being followed.
std::expected<void, std::string> InstallFiles::remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return std::unexpected("could not remove " + dir.string() + ": " + ec.message());
    return {};
}

std::expected<fs::path, std::string> InstallFiles::make_staging(const fs::path& parent,
                                                                const std::string& stem) {
    // mkdtemp replaces the six X in place, so the string must be modifiable and holds the path of
    // the new folder afterwards.
    std::string pattern = (parent / ("." + stem + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr)
        return std::unexpected("could not create a folder in " + parent.string() + ": " +
                               errno_text());
    return fs::path(pattern);
}

std::expected<void, std::string> InstallFiles::unpack(std::string_view archive,
                                                      const fs::path& staging) {
    return unpack_package(archive, staging);
}

std::expected<void, std::string> InstallFiles::copy_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    // The package has already put a file of its own at the destination, so the copy would fail
    // without overwrite_existing.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("could not copy " + from.string() + ": " + ec.message());
    return {};
}

std::expected<void, std::string> InstallFiles::set_permissions(const fs::path& dir,
                                                               fs::perms perms) {
    std::error_code ec;
    // Replaces the mode of the folder itself; entries below keep theirs.
    fs::permissions(dir, perms, ec);
    if (ec)
        return std::unexpected("could not set the permissions of " + dir.string() + ": " +
                               ec.message());
    return {};
}

std::expected<void, std::string> InstallFiles::sync_tree(const fs::path& dir) {
    std::error_code ec;
    // Folders are synced as well as files, because a new entry is durable only once its folder is.
    // Links are skipped, as sync_path would fail on them.
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (fs::is_regular_file(status) || fs::is_directory(status))
            if (auto synced = sync_path(it->path(), fs::is_directory(status) ? O_DIRECTORY : 0);
                !synced)
                return synced;
    }
    if (ec) return std::unexpected("could not read " + dir.string() + ": " + ec.message());
    // The iterator does not yield the root itself.
    return sync_path(dir, O_DIRECTORY);
}

// Both paths must exist on one file system. A plain rename cannot replace a folder that has
// entries, so the target would have to be moved away first and be missing for a moment.
std::expected<void, std::string> InstallFiles::exchange(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        return std::unexpected("could not swap the new application in: " + errno_text());
    return {};
}

std::expected<void, std::string> InstallFiles::sync_folder(const fs::path& dir) {
    return sync_path(dir, O_DIRECTORY);
}

// AT_EACCESS asks for the effective user, under whom the later operations run. Changing entries
// takes both write and search permission on a folder.
bool InstallFiles::writable(const fs::path& dir) {
    return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

InstallFiles& real_install_files() {
    static InstallFiles files;
    return files;
}

// The bundle test comes first, so a foreign folder that is also unwritable is reported as
// ManagedElsewhere. Unwritable means that only permissions stand in the way.
std::expected<BundleMarker, InstallBlocker> check_installable(const fs::path& dir,
                                                              std::string_view platform,
                                                              InstallFiles& files) {
    auto bundle = check_bundle(dir, platform);
    if (!bundle)
        return std::unexpected(
            InstallBlocker{InstallBlocker::Kind::ManagedElsewhere, bundle.error()});
    if (auto ok = check_writable(dir, [&](const fs::path& d) { return files.writable(d); }); !ok)
        return std::unexpected(InstallBlocker{InstallBlocker::Kind::Unwritable, ok.error()});
    return *bundle;
}

std::expected<void, std::string> install_bundle(std::string_view archive, const fs::path& target,
                                                const BundleMarker& expected, InstallFiles& files) {
    std::error_code ec;
    // If target is a link, the exchange would swap the link itself and staging would lie beside
    // it; resolving it also gives all callers the same lock file.
    const fs::path dir = fs::weakly_canonical(target, ec);
    if (ec || dir.filename().empty())
        return std::unexpected("the installed application folder " + target.string() +
                               " cannot be found");
    // Checked before the lock file is created beside it, and again once the lock is held.
    if (auto installable = check_installable(dir, expected.platform, files); !installable)
        return std::unexpected("the installed application cannot be replaced: " +
                               installable.error().reason);
    // Lives until this function returns, so the lock covers the whole of install_locked. For
    // /opt/quaylight the file is /opt/.quaylight.lock.
    auto held = files.lock(dir.parent_path() / ("." + dir.filename().string() + ".lock"));
    if (!held) return std::unexpected(held.error());
    return install_locked(archive, dir, expected, files);
}

}  // namespace quaylight::updater
