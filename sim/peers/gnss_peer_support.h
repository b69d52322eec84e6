// Shared by the user-mode peers of the GNSS helper service: a condition that test threads wait for on the kernel
// stand-in's clock, so a peer that is told to stay silent costs simulated time only.
#pragma once

#include <functional>
#include <mutex>

#include "platform/kernel/kernel.h"

namespace vk::sim {

class PeerSignal {
 public:
  PeerSignal() { KeInitializeEvent(&changed_, NotificationEvent, FALSE); }
  // Call after every change a waiter may be looking for.
  void Notify() { KeSetEvent(&changed_, 0, FALSE); }
  // Waits until pred() holds (checked under `lock`), at most `ms` milliseconds of the stand-in's clock.
  bool WaitUntil(std::mutex& lock, const std::function<bool()>& pred, uint32_t ms) {
    ULONGLONG deadline = KeQueryInterruptTime() + (ULONGLONG)ms * 10000;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(lock);
        if (pred()) return true;
        KeResetEvent(&changed_);
      }
      ULONGLONG now = KeQueryInterruptTime();
      if (now >= deadline) return false;
      LARGE_INTEGER li;
      li.QuadPart = -(LONGLONG)(deadline - now);
      KeWaitForSingleObject(&changed_, Executive, KernelMode, FALSE, &li);
    }
  }

 private:
  KEVENT changed_;
};

}  // namespace vk::sim
