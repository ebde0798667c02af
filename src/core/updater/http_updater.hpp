// The update component: the Updater that checks the release manifest at the configured
// endpoint, downloads the package, verifies its Minisign signature and installs it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/updater.hpp"

namespace quaylight::http {
class Engine;
}

namespace quaylight::updater {

class InstallFiles;

struct UpdaterSettings {
    std::string endpoint;         // manifest URL, https
    std::string pubkey;           // base64 of the minisign public-key file
    std::string current_version;  // semantic version of the running program
    // The installed bundle of the running program, found once at start before an update can
    // replace it; empty when the program does not run from an installed bundle.
    std::filesystem::path install_dir;
    std::string platform_key;  // empty: the compile target's "<os>-<arch>"
    // Plain http for the manifest and the package. Only tests and local development set it;
    // the signature still guards the package, but the manifest would be open to tampering.
    bool allow_plain_http = false;
    http::Engine* engine = nullptr;  // null: the shared engine
    InstallFiles* files = nullptr;   // null: the real file operations
};

// The settings compiled into the program (endpoint, public key, version) for the program
// started from executable (its canonical path, read at start).
UpdaterSettings default_updater_settings(const std::filesystem::path& executable);

// An error text naming the missing or malformed setting.
std::expected<std::shared_ptr<Updater>, std::string> make_updater(UpdaterSettings settings);

}  // namespace quaylight::updater
