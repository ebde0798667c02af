#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaylight {

namespace {

bool write_all(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string failure(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       std::filesystem::perms permissions) {
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A hidden name with a unique suffix: two programs, or a temporary file left by a crash,
    // never collide with this write, and file listings do not show it.
    std::string temporary = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(failure("cannot create a temporary file for", path));
    // mkostemp creates the file 0600; other modes are set before any byte is written.
    const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    const bool written =
        (mode == 0600 || ::fchmod(fd, mode) == 0) && write_all(fd, contents) && ::fsync(fd) == 0;
    const int saved_errno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        if (!written) errno = saved_errno;
        std::string error = failure("cannot write", temporary);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string error = failure("cannot replace", path);
        ::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    }
    // Without this the rename may still be lost in a power cut after the file's data is safe.
    if (const int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        folder_fd >= 0) {
        ::fsync(folder_fd);
        ::close(folder_fd);
    }
    return {};
}

}  // namespace quaylight
