// Physical memory the platform reserves for drivers: mapping a physical range into system space, unmapping it,
// and handing a reserved range back to the operating system's memory manager.
#pragma once

#include "platform/kernel/kernel.h"

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

// A system-space view of [PhysicalAddress, +NumberOfBytes), or null when the range is not mappable.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);
// Gives a reserved range to the memory manager; STATUS_SUCCESS, or a failure when the range is unknown or was
// handed back already.
NTSTATUS MmAddPhysicalMemory(PPHYSICAL_ADDRESS StartAddress, PLARGE_INTEGER NumberOfBytes);
