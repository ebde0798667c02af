// Every GTK and WebKit call happens on the main thread; other threads hand work over here.
#pragma once

#include <functional>

namespace quaylight::linux_shell {

// Records the calling thread as the main thread. Called once, before any hop.
void mark_main_thread();
bool on_main_thread();

// Runs the work at once on the main thread, else queues it on the main loop. Work queued from
// another thread runs in order, the next time the loop is idle.
void run_on_main(std::function<void()> work);

}  // namespace quaylight::linux_shell
