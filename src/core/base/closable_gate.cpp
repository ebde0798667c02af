#include "base/closable_gate.hpp"

#include <utility>

namespace quaylight {

ClosableGate::Pass ClosableGate::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
}

void ClosableGate::leave() {
    // Told under the lock: close() cannot see the gate empty, return and let the gate be
    // destroyed (with the runtime that holds it, say) before the notify has touched it.
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
}

bool ClosableGate::close() {
    std::unique_lock lock(mutex_);
    const bool was_open = !std::exchange(closed_, true);
    left_.wait(lock, [this] { return inside_ == 0; });
    return was_open;
}

bool ClosableGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace quaylight
