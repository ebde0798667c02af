// The page-window module (quaylight-pages.so), held open from the start of the program.
//
// The module is mapped only when the first window opens, but its file is opened at start: an
// update that swaps the bundle later leaves the running program with its own module, loaded
// through the open file, never a newer module beside an older executable or a path that now
// names nothing.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

namespace quaylight::linux_shell {

class PageModule {
  public:
    // Opens the first file of that name beside the executable (a build folder) or in the
    // bundle's lib/quaylight folder. Main thread, at start.
    PageModule(const std::filesystem::path& executable, const std::string& file_name);
    ~PageModule();
    PageModule(const PageModule&) = delete;
    PageModule& operator=(const PageModule&) = delete;

    // dlopen of the file opened at start, once; later calls return the same handle. Null when
    // it could not be loaded, with the reason in error(). Any thread.
    void* load();
    std::string error() const;

  private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string error_;
    void* handle_ = nullptr;
    bool tried_ = false;
};

}  // namespace quaylight::linux_shell
