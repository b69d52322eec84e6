// What the driver core's message queues and state machines use of the device's OS record (`NIC_DEV`): its NDIS
// handle (the record's first field) and its allocator instance.
#pragma once

#include "core/tracked_memory.h"
#include "platform/ndis/ndis.h"

inline NDIS_HANDLE MpOsDevNdisHandle(PVOID OsDev) { return OsDev != nullptr ? *(NDIS_HANDLE*)OsDev : nullptr; }

// The device's allocator instance; null selects the default instance.
yvs_amem_instance* MpOsDevAllocator(PVOID OsDev);
