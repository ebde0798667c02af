/*
 * Runs tasks on a fixed pool of threads, at once or after a delay, until shutdown() ends the pool;
 * tasks given later are dropped.
 */
#include "runtime.hpp"

#include <atomic>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace quaylight {

struct Runtime::Impl {
    explicit Impl(unsigned n) : pool(n) {}
    asio::thread_pool pool;
    std::atomic<bool> stopped{false};
};

Runtime::Runtime(unsigned worker_count) : impl_(std::make_unique<Impl>(worker_count ? worker_count : 1)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
    if (impl_->stopped.load()) return;
    asio::post(impl_->pool, std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    if (impl_->stopped.load()) return;
    // The handler keeps the timer alive, since destroying it would cancel the wait and skip the
    // task.
    auto timer = std::make_shared<asio::steady_timer>(impl_->pool.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
        if (!ec) task();
    });
}

asio::any_io_executor Runtime::executor() { return impl_->pool.get_executor(); }

void Runtime::shutdown() {
    // Only the first call stops and joins. It must come from outside the pool, whose threads
    // join() waits for.
    if (impl_->stopped.exchange(true)) return;
    impl_->pool.stop();
    impl_->pool.join();
}

}  // namespace quaylight
