#include "main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quaylight::linux_shell {

namespace {

std::atomic<std::thread::id> main_thread_id;

gboolean run_queued(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_queued(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void mark_main_thread() {
    main_thread_id = std::this_thread::get_id();
}

bool on_main_thread() {
    return main_thread_id.load() == std::this_thread::get_id();
}

void run_on_main(std::function<void()> work) {
    if (on_main_thread()) {
        work();
        return;
    }
    // An idle source always goes through the loop, even when the main context happens to be
    // free: g_main_context_invoke would run the work on this thread in that case.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_queued, new std::function<void()>(std::move(work)),
                    drop_queued);
}

}  // namespace quaylight::linux_shell
