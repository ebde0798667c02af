// What the shell needs from the compiled-in configuration before its loop runs: the page
// assets checked, the window icon as raw pixels, the tray's symbolic glyphs.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quaylight::linux_shell {

struct RawImage {
    int width = 0;
    int height = 0;
    std::span<const unsigned char> rgba;  // 8-bit RGBA, row by row, no padding
};

// The tray's symbolic glyphs (SVG text), one per look.
struct TrayGlyphs {
    std::string_view idle;
    std::string_view deploying;
    std::string_view failed;
};

struct ShellContext {
    RawImage window_icon;  // 32 x 32
    TrayGlyphs tray_glyphs;
};

// Fails with a text naming what is missing or malformed.
std::expected<ShellContext, std::string> build_shell_context();

// Runs the work on a new thread with the given stack size and waits for it.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work);

}  // namespace quaylight::linux_shell
