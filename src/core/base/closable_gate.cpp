#include "base/closable_gate.hpp"

namespace quaylight {

ClosableGate::Pass ClosableGate::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return Pass(nullptr);
    ++inside_;
    return Pass(this);
}

void ClosableGate::leave() {
    bool last = false;
    {
        std::lock_guard lock(mutex_);
        last = --inside_ == 0;
    }
    if (last) left_.notify_all();
}

void ClosableGate::close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    left_.wait(lock, [this] { return inside_ == 0; });
}

bool ClosableGate::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace quaylight
