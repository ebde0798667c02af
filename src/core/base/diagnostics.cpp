/*
 * Filters log lines by a bit mask of categories and hands them to a replaceable sink or standard
 * error. The mask is an atomic that enabled() fills from the environment on first use, unless
 * set_categories() has stored a value before. write() checks the mask, builds the line without a
 * lock, and takes the sink mutex only for the output, which keeps lines from different threads
 * apart.
 */
#include "base/diagnostics.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quaylight::diagnostics {

namespace {

// Marks a mask not yet read. parse_categories() sets at most the low four bits, so its result
// cannot equal this.
constexpr unsigned unread = ~0U;

std::atomic<unsigned>& mask() {
    static std::atomic<unsigned> value{unread};
    return value;
}

// Guards sink(), both while it is replaced and while it is called.
std::mutex& sink_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(std::string_view)>& sink() {
    static std::function<void(std::string_view)> current;
    return current;
}

std::string_view name_of(Category category) {
    switch (category) {
        case Category::Follow:
            return "follow";
        case Category::Watch:
            return "watch";
        case Category::Budget:
            return "budget";
        case Category::Http:
            return "http";
    }
    return "log";
}

// "14:03:07.123", local time.
std::string clock_text() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
    return text;
}

}  // namespace

std::string seconds(std::chrono::milliseconds wait) {
    // Adding 999 before the division rounds up: 1001 ms gives 2000 / 1000 = 2, while 1000 ms stays
    // 1 and 0 stays 0.
    return std::to_string((wait.count() + 999) / 1000) + " s";
}

unsigned parse_categories(std::string_view value) {
    unsigned out = 0;
    while (!value.empty()) {
        const auto comma = value.find(',');
        std::string_view word = value.substr(0, comma);
        // Without a comma, word has already taken the whole rest, and emptying value ends the
        // loop.
        value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        if (word == "all") {
            // The four category bits, 1 + 2 + 4 + 8; a new category must be added here and to the
            // list below.
            out |= 0xFU;
        } else {
            for (auto category :
                 {Category::Follow, Category::Watch, Category::Budget, Category::Http}) {
                // "watch, http" gives 2 | 8 = 10.
                if (word == name_of(category)) out |= static_cast<unsigned>(category);
            }
        }
    }
    return out;
}

bool enabled(Category category) {
    // Relaxed order is enough because the mask publishes no other data.
    unsigned current = mask().load(std::memory_order_relaxed);
    if (current == unread) {
        const char* value = std::getenv("QUAYLIGHT_LOG");  // NOLINT(concurrency-mt-unsafe)
        current = value ? parse_categories(value) : 0;
        mask().store(current, std::memory_order_relaxed);
    }
    return (current & static_cast<unsigned>(category)) != 0;
}

void write(Category category, std::string_view text) {
    if (!enabled(category)) return;
    std::string line = "quaylight " + clock_text() + " [" + std::string(name_of(category)) + "] ";
    line += text;
    std::lock_guard lock(sink_mutex());
    if (sink()) {
        // Runs with the mutex held, so a sink must not call set_sink() or write a line of an
        // enabled category: the mutex is not recursive. The line has no newline here.
        sink()(line);
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_categories(unsigned value) {
    mask().store(value, std::memory_order_relaxed);
}

void set_sink(std::function<void(std::string_view line)> replacement) {
    // Waits for a sink call in progress, so the old sink is no longer running once this returns.
    std::lock_guard lock(sink_mutex());
    sink() = std::move(replacement);
}

}  // namespace quaylight::diagnostics
