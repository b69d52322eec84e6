// The driver's process-wide lists for fuzz worlds that build driver records by hand (an ADAPTER, an OS device with a
// handle) instead of loading the driver. The driver's entry sets up the global adapter list and the timer and
// work-item lists once before any adapter exists; many paths look an adapter up by its handle (a management frame's
// transmit completion, timer and work-item allocation, the state machines), and a zeroed list head is not an empty
// list. Every such world calls this before it builds anything; it runs the set-up once per process, however many
// worlds of one target ask.
#pragma once

#include "core/os_services.h"

namespace vkfuzz {

inline void DriverGlobalsOnce() {
  static const bool done = [] {
    MpOsGlobalsInit();
    return true;
  }();
  (void)done;
}

}  // namespace vkfuzz
