#include "base/runtime.hpp"

#include <mutex>
#include <shared_mutex>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace quaylight {

struct Runtime::Impl {
    explicit Impl(unsigned n) : pool(n) {}
    asio::thread_pool pool;
    // Spawns hold this shared while they post, and shutdown takes it exclusively to set
    // `stopped`: so no post is still signalling the pool when it is stopped and destroyed
    // (an HTTP callback may spawn from the engine's thread at any moment).
    std::shared_mutex gate;
    bool stopped = false;
};

Runtime::Runtime(unsigned worker_count)
    : impl_(std::make_unique<Impl>(worker_count ? worker_count : 1)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::spawn(std::function<void()> task) {
    std::shared_lock lock(impl_->gate);
    if (impl_->stopped) return;
    asio::post(impl_->pool, std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::shared_lock lock(impl_->gate);
    if (impl_->stopped) return;
    auto timer = std::make_shared<asio::steady_timer>(impl_->pool.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
        if (!ec) task();
    });
}

asio::any_io_executor Runtime::executor() {
    return impl_->pool.get_executor();
}

void Runtime::shutdown() {
    {
        std::unique_lock lock(impl_->gate);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    impl_->pool.stop();
    impl_->pool.join();
}

}  // namespace quaylight
