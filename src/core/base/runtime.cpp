#include "base/runtime.hpp"

#include "base/closable_gate.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

namespace quaylight {

struct Runtime::Impl {
    explicit Impl(unsigned n) : pool(n) {}
    asio::thread_pool pool;
    // Spawns pass it while they post, and shutdown closes it first: so no post is still
    // signalling the pool when it is stopped and destroyed (an HTTP callback may spawn from the
    // engine's thread at any moment).
    ClosableGate gate;
};

Runtime::Runtime(unsigned worker_count)
    : impl_(std::make_unique<Impl>(worker_count ? worker_count : 1)) {}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::spawn(std::function<void()> task) {
    auto pass = impl_->gate.enter();
    if (!pass) return;
    asio::post(impl_->pool, std::move(task));
}

void Runtime::spawn_after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto pass = impl_->gate.enter();
    if (!pass) return;
    auto timer = std::make_shared<asio::steady_timer>(impl_->pool.get_executor(), delay);
    timer->async_wait([timer, task = std::move(task)](const std::error_code& ec) {
        if (!ec) task();
    });
}

asio::any_io_executor Runtime::executor() {
    return impl_->pool.get_executor();
}

void Runtime::shutdown() {
    if (!impl_->gate.close()) return;
    impl_->pool.stop();
    impl_->pool.join();
}

}  // namespace quaylight
