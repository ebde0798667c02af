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

// What a check found.
struct CheckResult {
    enum class Kind {
        NoUpdate,
        // A newer release, which download_and_install can put in place.
        Available,
        // A newer release that this copy cannot install itself; reason says why in one line.
        ManagedElsewhere,  // not a bundle the program installed (shared prefix, build folder)
        Unwritable,        // this user cannot write the bundle's folder
        // A newer version than the running one is already installed (by this process or
        // another); it runs from the next start. Nothing was fetched.
        AwaitingRestart,
    };
    Kind kind = Kind::NoUpdate;
    Update update;  // version set for every kind but NoUpdate; url and signature for Available
    std::string reason;
};

class Updater {
  public:
    virtual ~Updater() = default;
    // Reads the installed bundle, fetches and reads the manifest, compares versions.
    virtual std::expected<CheckResult, std::string> check() = 0;
    // Downloads the whole package, verifies it, then installs it. Blocking: run on a worker.
    virtual std::expected<void, std::string> download_and_install(
        const Update& update,
        std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk,
        std::function<void()> on_download_finished) = 0;
};

}  // namespace quaylight::updater
