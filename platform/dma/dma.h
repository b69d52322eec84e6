// Physically contiguous memory and bus addresses, as driver code sees them. Behind them is a 32-bit bus address
// space that maps ranges of host memory, so that a simulated device can read and write what the driver maps.
#pragma once

#include "platform/kernel/kernel.h"

// Memory of NumberOfBytes whose bus addresses are contiguous and below HighestAcceptableAddress (only the low
// 32 bits are ever handed out), zeroed; null when the bus space or the host is exhausted.
PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress);
VOID MmFreeContiguousMemory(PVOID BaseAddress);
// Bus address of a byte inside a mapped range; 0 for memory the bus space does not map.
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
