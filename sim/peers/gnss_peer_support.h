// Shared by the user-mode peers of the GNSS helper service: a condition that test threads wait for on the kernel
// stand-in's clock, so a peer that is told to stay silent costs simulated time only.
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/kernel/kernel.h"

namespace vk::sim {

// Any number of threads may wait at once: each waits on an event of its own, so one waiter that looks again and
// goes back to sleep cannot swallow the wake-up another waiter was owed.
class PeerSignal {
 public:
  // Call after every change a waiter may be looking for.
  void Notify() {
    std::lock_guard<std::mutex> g(waitersLock_);
    for (KEVENT* e : waiters_) KeSetEvent(e, 0, FALSE);
  }
  // Waits until pred() holds (checked under `lock`, which also guards every change pred looks at), at most `ms`
  // milliseconds of the stand-in's clock.
  bool WaitUntil(std::mutex& lock, const std::function<bool()>& pred, uint32_t ms) {
    ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)ms * 10000;
    KEVENT mine;
    KeInitializeEvent(&mine, NotificationEvent, FALSE);
    bool registered = false;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (pred()) break;
        KeResetEvent(&mine);
        if (!registered) {
          std::lock_guard<std::mutex> w(waitersLock_);
          waiters_.push_back(&mine);
          registered = true;
        }
      }
      ULONGLONG now = KeQueryInterruptTime();
      if (now >= deadline) {
        Forget(&mine);
        return false;
      }
      LARGE_INTEGER li;
      li.QuadPart = -(LONGLONG)(deadline - now);
      KeWaitForSingleObject(&mine, Executive, KernelMode, FALSE, &li);
    }
    if (registered) Forget(&mine);
    return true;
  }

 private:
  void Forget(KEVENT* e) {
    std::lock_guard<std::mutex> w(waitersLock_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), e), waiters_.end());
  }

  std::mutex waitersLock_;
  std::vector<KEVENT*> waiters_;
};

}  // namespace vk::sim
