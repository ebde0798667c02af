// The program's page windows, each described once: the tray menu opens them, the shell's
// automation mode opens Settings, and only they may subscribe to events. Constant data; any
// thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "app_handle.hpp"

namespace quaylight::windows {

struct PageWindow {
    std::string_view label;  // the window's identity towards the shell
    std::string_view title;
    std::string_view url;  // within the program's own pages
    double width;          // inner size, logical points
    double height;
};

inline constexpr PageWindow settings{"settings", "Settings", "index.html?view=settings", 520, 600};
inline constexpr PageWindow deploy_log{"deploy-log", "Deploy Log", "index.html?view=deploy-log",
                                       600, 560};
inline constexpr std::array all{settings, deploy_log};

// What the shell creates the window from; every page window can be resized.
inline WindowSpec window_spec(const PageWindow& window) {
    return WindowSpec{std::string(window.label),
                      std::string(window.title),
                      std::string(window.url),
                      window.width,
                      window.height,
                      true};
}

}  // namespace quaylight::windows
