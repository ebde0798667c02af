// The async runtime: a small worker pool with timers. Background commands, the deployment
// monitors' and the watch's timers, the mock's answers, update checks and the preferences
// store's delayed write run here.
// A timer never parks a worker: waiting tasks cost nothing until they fire.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <asio/any_io_executor.hpp>

namespace quaylight {

class Runtime {
  public:
    explicit Runtime(unsigned worker_count = 2);
    ~Runtime();  // stops the pool and joins the workers; tasks not yet run are dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs the task on a worker thread.
    void spawn(std::function<void()> task);
    // Runs the task on a worker thread once the delay has passed.
    void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);
    // For code that needs its own Asio objects (cancellable timers) on the pool.
    asio::any_io_executor executor();

    // Stops and joins now; later spawns are ignored. Called at orderly exit.
    void shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quaylight
