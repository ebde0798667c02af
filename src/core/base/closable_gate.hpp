// A gate that work passes through until it is closed: close() waits for everyone inside to
// leave, and nobody enters after it returns. It is how "no hook runs, no request is sent after
// stop() returns" is kept. Entering again from inside (on the same thread) is allowed, so work
// that calls itself back at once may pass; close() must not be called from inside.
//
// Any thread may call it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace quaylight {

class ClosableGate {
  public:
    // Holds the gate while it lives; false when the gate was closed (nothing to do then).
    class Pass {
      public:
        explicit Pass(ClosableGate* gate) : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        ~Pass() {
            if (gate_) gate_->leave();
        }
        explicit operator bool() const { return gate_ != nullptr; }

      private:
        ClosableGate* gate_;
    };

    Pass enter();
    // Closes the gate and waits until nobody is inside. True for the call that closed it.
    bool close();
    bool closed() const;

  private:
    void leave();

    mutable std::mutex mutex_;
    std::condition_variable left_;
    std::size_t inside_ = 0;
    bool closed_ = false;
};

}  // namespace quaylight
