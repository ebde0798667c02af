/*
 * Gathers what the shell needs before its loop runs, and offers a helper that runs work on a
 * thread with a chosen stack size. The build checks the version, then the asset table, then the
 * window icon, and the first failure is returned as text. The resulting context holds views into
 * the embedded data, not copies.
 */
#include "shell_context.hpp"

#include <pthread.h>

#include <cstring>

#include "assets/assets.hpp"
#include "config.hpp"
#include "icon_pixels.hpp"
#include "updater/semver.hpp"

namespace quaylight::linux_shell {

namespace {

// The pixels are not copied, so the returned image is valid only as long as the data behind the
// span. For size 32 the span must hold exactly 32 * 32 * 4 = 4096 bytes; the cast makes that
// product a size_t.
std::expected<RawImage, std::string> raw_image(std::string_view name, int width, int height,
                                               std::span<const unsigned char> rgba, int size) {
    if (width != size || height != size ||
        rgba.size() != static_cast<std::size_t>(size) * size * 4) {
        return std::unexpected("the image " + std::string(name) + " is not " +
                               std::to_string(size) + " by " + std::to_string(size) + " pixels");
    }
    return RawImage{width, height, rgba};
}

}  // namespace

std::expected<ShellContext, std::string> build_shell_context() {
    if (auto version = updater::parse_semver(config::version); !version) {
        return std::unexpected("the program version " + std::string(config::version) +
                               " is not a semantic version: " + version.error());
    }
    bool has_index = false;
    for (const auto& asset : assets::table()) has_index = has_index || asset.key == "/index.html";
    if (!has_index) return std::unexpected(std::string("the page assets lack /index.html"));

    auto window_icon = raw_image(config::window_icon, embedded::window_icon_width,
                                 embedded::window_icon_height, embedded::window_icon_rgba, 32);
    if (!window_icon) return std::unexpected(window_icon.error());

    // Taking the array by reference keeps its type, so sizeof gives its full length in bytes; a
    // by-value parameter would decay to a pointer.
    auto text = [](const auto& bytes) {
        return std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes));
    };
    return ShellContext{*window_icon,
                        {text(embedded::tray_idle_svg), text(embedded::tray_deploying_svg),
                         text(embedded::tray_failed_svg)}};
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          std::function<void()> work) {
    pthread_attr_t attributes;
    // The pthread calls return their error code instead of setting errno, so that code goes to
    // strerror.
    if (int code = pthread_attr_init(&attributes); code != 0)
        return std::unexpected(std::strerror(code));
    // Destroys the attributes on each return below; it is declared after the init succeeded, so it
    // never touches uninitialised ones.
    struct AttributesGuard {
        pthread_attr_t* attributes;
        ~AttributesGuard() { pthread_attr_destroy(attributes); }
    } guard{&attributes};
    if (int code = pthread_attr_setstacksize(&attributes, stack_bytes); code != 0) {
        return std::unexpected(std::strerror(code));
    }
    auto entry = [](void* argument) -> void* {
        (*static_cast<std::function<void()>*>(argument))();
        return nullptr;
    };
    pthread_t thread;
    // The thread gets the address of the parameter itself, which stays alive because the join
    // below waits for the work to end.
    if (int code = pthread_create(&thread, &attributes, entry, &work); code != 0) {
        return std::unexpected(std::strerror(code));
    }
    if (int code = pthread_join(thread, nullptr); code != 0)
        return std::unexpected(std::strerror(code));
    return {};
}

}  // namespace quaylight::linux_shell
