// What the 802.11 stack uses of the NIC layer's OS-device record (`NIC_DEV`, ports/nic.h): the allocator instance
// every allocation of the stack goes through, and the adapter (whose pending-send count says whether transmit is
// idle).
#pragma once

#include "core/adapter.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"

// Zeroed block from the device's allocator instance, or null.
inline PVOID ieee80211_osdev_zalloc(NIC_DEV* dev, ULONG size) {
  PVOID p = yvs_amem_alloc(dev != nullptr ? dev->AmemInstance : nullptr, size, nullptr);
  if (p != nullptr) RtlZeroMemory(p, size);
  return p;
}
inline VOID ieee80211_osdev_free(NIC_DEV* dev, PVOID p) {
  if (p != nullptr) yvs_amem_free(dev != nullptr ? dev->AmemInstance : nullptr, p);
}
