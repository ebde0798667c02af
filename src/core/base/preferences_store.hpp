// The preferences store: a JSON key-value file in the application data directory. Opening
// the same file name again returns the same in-memory store. After a change the whole file is
// written 100 ms after the last change, and once more at orderly exit for every store opened.
// A write never corrupts the file: a temporary file in the same directory is flushed to disk
// and renamed over the old one. A file that exists but cannot be read or is not a JSON object
// is renamed to "<name>.broken-<UTC time stamp>" when the store opens it, before anything is
// written; the store then starts empty. The directory (and any missing parent) is created
// 0700 and the files 0600.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quaylight {

class Runtime;

// Creates the folder (and missing parents) with mode 0700 from the start; an existing folder
// of ours that is open to others is closed to 0700. False when it cannot be made a folder.
bool ensure_private_directory(const std::filesystem::path& dir);

class PreferencesStore {
  public:
    std::optional<nlohmann::json> get(std::string_view key) const;
    void set(std::string_view key, nlohmann::json value);  // schedules the delayed write
    // Writes the file now (the exit flush). False when writing failed.
    bool flush();
    const std::filesystem::path& path() const;

    // Implementation detail of StoreRegistry; use StoreRegistry::open.
    struct Private;
    PreferencesStore(std::filesystem::path path, Runtime* runtime);
    ~PreferencesStore();

  private:
    std::unique_ptr<Private> p_;
};

class StoreRegistry {
  public:
    // directory: the application data directory, created by the first write. The runtime
    // runs the delayed writes; without one (nullptr) files are written only by flush_all.
    StoreRegistry(std::filesystem::path directory, Runtime* runtime);
    // nullptr when the name is not a plain file name.
    std::shared_ptr<PreferencesStore> open(std::string_view file_name);
    // Writes every store opened so far (orderly exit).
    void flush_all();

    // $XDG_DATA_HOME/com.quaylight.app, else ~/.local/share/com.quaylight.app
    static std::filesystem::path default_directory();

  private:
    std::filesystem::path directory_;
    Runtime* runtime_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<PreferencesStore>, std::less<>> stores_;
};

}  // namespace quaylight
