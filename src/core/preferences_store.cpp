#include "preferences_store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>

#include "atomic_file.hpp"
#include "paths.hpp"
#include "runtime.hpp"

namespace quaylight {
namespace {

constexpr std::chrono::milliseconds write_delay{100};

// Anything that is not a JSON object (missing file, unreadable, malformed, an array...)
// leaves the store empty; the next write replaces the file.
nlohmann::json read_file(const std::filesystem::path& path) {
    std::error_code ec;
    // Opening a FIFO or a device would block or read forever.
    if (!std::filesystem::is_regular_file(path, ec)) return nlohmann::json::object();
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) return nlohmann::json::object();
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return nlohmann::json::object();
        auto value = nlohmann::json::parse(text, nullptr, false);
        if (value.is_discarded() || !value.is_object()) return nlohmann::json::object();
        return value;
    } catch (const std::exception&) {
        return nlohmann::json::object();
    }
}

bool ensure_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(dir, ec);
}

// The file is replaced, never rewritten in place: a crash at any moment leaves either the
// old complete file or the new complete one.
bool replace_file(const std::filesystem::path& path, const std::string& text) {
    return ensure_directory(path.parent_path()) && write_file_atomically(path, text).has_value();
}

bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name.find('/') == std::string_view::npos &&
           name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace

// The state shared with pending timer handlers. Handlers hold it weakly, so a store that is
// dropped while a write is scheduled simply never writes.
struct StoreCore {
    StoreCore(std::filesystem::path p, Runtime* runtime) : path(std::move(p)) {
        if (runtime) timer.emplace(runtime->executor());
    }

    const std::filesystem::path path;
    std::mutex mutex;  // guards data, generation and the timer object
    nlohmann::json data = nlohmann::json::object();
    std::uint64_t generation = 0;
    std::optional<asio::steady_timer> timer;
    // Serialises whole-file writes. The snapshot is taken after acquiring it, so the last
    // write to finish always carries the newest contents.
    std::mutex write_mutex;

    bool write_now() {
        std::lock_guard write_lock(write_mutex);
        nlohmann::json snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot = data;
        }
        std::string text;
        try {
            text = snapshot.dump(2);
        } catch (const nlohmann::json::exception&) {
            return false;
        }
        return replace_file(path, text);
    }
};

struct PreferencesStore::Private {
    std::shared_ptr<StoreCore> core;
};

PreferencesStore::PreferencesStore(std::filesystem::path path, Runtime* runtime)
    : p_(std::make_unique<Private>()) {
    p_->core = std::make_shared<StoreCore>(std::move(path), runtime);
    p_->core->data = read_file(p_->core->path);
}

PreferencesStore::~PreferencesStore() {
    std::lock_guard lock(p_->core->mutex);
    if (auto& timer = p_->core->timer) timer->cancel();
}

std::optional<nlohmann::json> PreferencesStore::get(std::string_view key) const {
    std::lock_guard lock(p_->core->mutex);
    auto it = p_->core->data.find(key);
    if (it == p_->core->data.end()) return std::nullopt;
    return *it;
}

void PreferencesStore::set(std::string_view key, nlohmann::json value) {
    auto& core = *p_->core;
    std::lock_guard lock(core.mutex);
    core.data[std::string(key)] = std::move(value);
    const auto generation = ++core.generation;
    if (!core.timer) return;
    // Re-arming cancels the previous wait; the generation check also drops a handler that
    // had already fired and was queued when this change arrived.
    core.timer->expires_after(write_delay);
    core.timer->async_wait(
        [weak = std::weak_ptr<StoreCore>(p_->core), generation](const std::error_code& ec) {
            if (ec) return;
            auto core = weak.lock();
            if (!core) return;
            {
                std::lock_guard lock(core->mutex);
                if (core->generation != generation) return;
            }
            core->write_now();
        });
}

bool PreferencesStore::flush() {
    return p_->core->write_now();
}

const std::filesystem::path& PreferencesStore::path() const {
    return p_->core->path;
}

StoreRegistry::StoreRegistry(std::filesystem::path directory, Runtime* runtime)
    : directory_(std::move(directory)), runtime_(runtime) {}

std::shared_ptr<PreferencesStore> StoreRegistry::open(std::string_view file_name) {
    if (!is_plain_file_name(file_name)) return nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = stores_.find(file_name);
        if (it != stores_.end()) return it->second;
    }
    // The file is read outside the lock; if another thread opened the same name meanwhile,
    // its store wins and this one is dropped unused.
    auto store = std::make_shared<PreferencesStore>(directory_ / std::string(file_name), runtime_);
    std::lock_guard lock(mutex_);
    auto [it, inserted] = stores_.emplace(std::string(file_name), std::move(store));
    return it->second;
}

void StoreRegistry::flush_all() {
    std::vector<std::shared_ptr<PreferencesStore>> stores;
    {
        std::lock_guard lock(mutex_);
        for (auto& [name, store] : stores_) stores.push_back(store);
    }
    for (auto& store : stores) store->flush();
}

std::filesystem::path StoreRegistry::default_directory() {
    return paths::data_home() / "com.quaylight.app";
}

}  // namespace quaylight
