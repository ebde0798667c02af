// The diagnostics log, for the people who support users: with QUAYLIGHT_LOG set to a
// comma-separated list of categories (follow, watch, budget, http, or all), each event of those
// categories is written as one line to standard error: what was sent and how Forge answered,
// why the request budget made something wait, each sweep of the watch, each deployment taken,
// ended, refused or handed over, and every failure that is dropped on purpose. Tokens and
// Authorization headers are never written.
//
// Off by default, and then free: a line's text is built only when its category is on.
//
//   diagnostics::log(diagnostics::Category::Watch, [&] { return "sweep of " + ...; });
//
// Any thread may call it; each line is written whole.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quaylight::diagnostics {

enum class Category : unsigned {
    Follow = 1U << 0U,
    Watch = 1U << 1U,
    Budget = 1U << 2U,
    Http = 1U << 3U,
};

// The categories switched on, read from QUAYLIGHT_LOG on first use.
bool enabled(Category category);

// Writes one line "quaylight <time> [category] text" when the category is on.
void write(Category category, std::string_view text);

template <class MakeText>
void log(Category category, MakeText&& make_text) {
    if (enabled(category)) write(category, std::invoke(std::forward<MakeText>(make_text)));
}

// "12 s": a wait as a line tells it, rounded up to whole seconds.
std::string seconds(std::chrono::milliseconds wait);

// The categories a QUAYLIGHT_LOG value names (unknown words are ignored), as a mask.
unsigned parse_categories(std::string_view value);

// Tests: the categories on, and where lines go instead of standard error (empty: back to it).
void set_categories(unsigned mask);
void set_sink(std::function<void(std::string_view line)> sink);

}  // namespace quaylight::diagnostics
