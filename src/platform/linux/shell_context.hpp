// What the shell needs from the compiled-in configuration before its loop runs: the page
// assets checked, the window icon as raw pixels, the tray's symbolic glyph.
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

struct ShellContext {
    RawImage window_icon;  // 32 x 32
    std::string_view tray_symbolic_svg;
};

// Fails with a text naming what is missing or malformed.
std::expected<ShellContext, std::string> build_shell_context();

// Runs the work on a new thread with the given stack size and waits for it.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work);

}  // namespace quaylight::linux_shell
