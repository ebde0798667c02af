#include "page_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quaylight::linux_shell {

PageModule::PageModule(const std::filesystem::path& executable, const std::string& file_name) {
    const auto dir = executable.parent_path();
    for (const auto& candidate :
         {dir / file_name, dir.parent_path() / "lib" / "quaylight" / file_name}) {
        fd_ = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ >= 0) return;
    }
    error_ =
        "cannot open " + file_name + " beside " + executable.string() + ": " + std::strerror(errno);
}

PageModule::~PageModule() {
    // The handle stays: code of the module may still run while the process ends.
    if (fd_ >= 0) ::close(fd_);
}

void* PageModule::load() {
    std::lock_guard lock(mutex_);
    if (tried_ || fd_ < 0) return handle_;
    tried_ = true;
    // The open file, whatever its path names by now.
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        error_ = reason ? reason : "cannot load the page windows";
    }
    return handle_;
}

std::string PageModule::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

}  // namespace quaylight::linux_shell
