// seam: filled by the NIC layer. The device's OS record (`NIC_DEV`) and its allocator instance belong to the NIC
// layer; until that record exists, allocations of the message queues and state machines go to the default
// allocator instance.
#include "core/os_device_seam.h"

yvs_amem_instance* MpOsDevAllocator(PVOID OsDev) {
  (void)OsDev;
  return nullptr;
}
