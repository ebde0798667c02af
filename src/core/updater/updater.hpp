// The update component: manifest check, download, Minisign verification, safe install.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quaylight::updater {

struct Update {
    std::string version;  // the offered version text
    std::string url;
    std::string signature;  // base64 of the Minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

using CheckResult = std::expected<std::optional<Update>, std::string>;
using DownloadResult = std::expected<std::string, std::string>;  // the package bytes

// The network parts run through the HTTP engine's callbacks, so no thread waits on the
// network; the callbacks run on the engine's thread and must not block.
class Updater {
  public:
    virtual ~Updater() = default;
    // Fetches and reads the manifest, compares versions; none when there is no update.
    virtual void check(std::function<void(CheckResult)> done) = 0;
    // Downloads the whole package.
    virtual void download(const Update& update, std::function<void(DownloadResult)> done) = 0;
    // Verifies the downloaded package against the update's signature, then installs it.
    // Blocking disk work: run it on a runtime worker.
    virtual std::expected<void, std::string> install(const Update& update,
                                                     const std::string& package) = 0;
};

}  // namespace quaylight::updater
