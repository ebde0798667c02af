// The update component: manifest check, download, Minisign verification, safe install.
#pragma once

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
        // A newer release, which download and install can put in place.
        Available,
        // A newer release that this copy cannot install itself; reason says why in one line.
        ManagedElsewhere,  // not a bundle the program installed (shared prefix, build folder)
        Unwritable,        // this user cannot write the bundle's folder
        SystemPackage,     // installed and updated by the system's package manager
        // A newer version than the running one is already installed (by this process or
        // another); it runs from the next start. Nothing was fetched.
        AwaitingRestart,
    };
    Kind kind = Kind::NoUpdate;
    Update update;  // version set for every kind but NoUpdate; url and signature for Available
    std::string reason;
};

using CheckAnswer = std::expected<CheckResult, std::string>;
using DownloadResult = std::expected<std::string, std::string>;  // the package bytes

// The network parts run through the HTTP engine's callbacks, so no thread waits on the
// network; the callbacks run on the engine's thread and must not block.
class Updater {
  public:
    virtual ~Updater() = default;
    // Reads the installed bundle first (a few small local reads on the calling thread), then
    // fetches and reads the manifest and compares versions. When the installed bundle already
    // decides the answer (a newer version awaits a restart), `done` runs before check returns
    // and nothing is fetched.
    virtual void check(std::function<void(CheckAnswer)> done) = 0;
    // Downloads the whole package.
    virtual void download(const Update& update, std::function<void(DownloadResult)> done) = 0;
    // Verifies the downloaded package against the update's signature and the release its
    // trusted comment names, then installs it. Blocking disk work: run it on a runtime worker.
    virtual std::expected<void, std::string> install(const Update& update,
                                                     const std::string& package) = 0;
};

}  // namespace quaylight::updater
