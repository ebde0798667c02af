// The update component: manifest check, download, Minisign verification, safe install.
#pragma once

#include <expected>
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

class Updater {
  public:
    virtual ~Updater() = default;
    // Fetches and reads the manifest, compares versions. None when there is no update.
    virtual std::expected<std::optional<Update>, std::string> check() = 0;
    // Downloads the whole package, verifies it, then installs it. Blocking: run on a worker.
    virtual std::expected<void, std::string> download_and_install(const Update& update) = 0;
};

}  // namespace quaylight::updater
