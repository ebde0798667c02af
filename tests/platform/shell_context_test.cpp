/*
 * Checks the images that build_shell_context returns and the helper that runs work on a thread
 * with a chosen stack size. The image checks look at real pixels and markup, so blank or cut-off
 * data fails; the thread checks measure the stack from inside the work.
 */
#include "shell_context.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace quaylight::linux_shell {
namespace {

TEST(ShellContext, WindowIconIsRawRgbaOfTheConfiguredSize) {
    auto context = build_shell_context();
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->window_icon.width, 32);
    EXPECT_EQ(context->window_icon.height, 32);
    // 32 x 32 pixels of four bytes each make 4096.
    EXPECT_EQ(context->window_icon.rgba.size(), 4096u);
    // Transparent corners and opaque pixels: real pixels, not a blank buffer.
    const RawImage& image = context->window_icon;
    EXPECT_LT(image.rgba[3], 255);
    bool any_opaque = false;
    // Alpha is the fourth byte of each pixel, so the walk starts at 3 and moves by 4.
    for (std::size_t i = 3; i < image.rgba.size(); i += 4)
        any_opaque = any_opaque || image.rgba[i] == 255;
    EXPECT_TRUE(any_opaque);
    // Three glyphs, each a whole SVG of its own.
    const auto& glyphs = context->tray_glyphs;
    for (auto glyph : {glyphs.idle, glyphs.deploying, glyphs.failed}) {
        EXPECT_TRUE(glyph.starts_with("<svg"));
        EXPECT_TRUE(glyph.find("</svg>") != std::string_view::npos);
        EXPECT_EQ(glyph.find('\0'), std::string_view::npos);
    }
    EXPECT_NE(glyphs.idle, glyphs.deploying);
    EXPECT_NE(glyphs.deploying, glyphs.failed);
    EXPECT_NE(glyphs.idle, glyphs.failed);
}

TEST(ShellContext, WorkRunsOnAThreadWithTheRequestedStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    // The work writes to locals by reference and they are read right after the call, so the helper
    // must not return before the work has ended.
    auto done = run_on_thread_with_stack(8 * 1024 * 1024, [&] {
        other_thread = !pthread_equal(caller, pthread_self());
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(other_thread);
    // The system may round the size up, so only the lower bound is fixed.
    EXPECT_GE(stack, 8u * 1024 * 1024);
}

TEST(ShellContext, ImpossibleStackSizeIsAnError) {
    bool ran = false;
    // One byte is below the minimum thread stack. The work must then not run at all, not even on a
    // default stack.
    EXPECT_FALSE(run_on_thread_with_stack(1, [&] { ran = true; }).has_value());
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quaylight::linux_shell
