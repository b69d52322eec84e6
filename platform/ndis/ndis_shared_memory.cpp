// Shared memory over the platform's contiguous memory, whose bus addresses lie below 4 GB.
#include "platform/ndis/ndis_shared_memory.h"

#include "platform/dma/dma.h"

// Allocates contiguous memory with 0xFFFFFFFF as the highest acceptable address and reports its
// physical address as the device's; zero length or a failed allocation yields a null pointer and
// address 0.
VOID NdisMAllocateSharedMemory(NDIS_HANDLE, ULONG Length, BOOLEAN, PVOID* VirtualAddress,
                               PNDIS_PHYSICAL_ADDRESS PhysicalAddress) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFFll;
  PVOID va = Length != 0 ? MmAllocateContiguousMemory(Length, highest) : nullptr;
  *VirtualAddress = va;
  if (PhysicalAddress != nullptr) {
    PhysicalAddress->QuadPart = 0;
    if (va != nullptr) *PhysicalAddress = MmGetPhysicalAddress(va);
  }
}

// Only the virtual address is needed to free the block; null is ignored.
VOID NdisMFreeSharedMemory(NDIS_HANDLE, ULONG, BOOLEAN, PVOID VirtualAddress, NDIS_PHYSICAL_ADDRESS) {
  if (VirtualAddress != nullptr) MmFreeContiguousMemory(VirtualAddress);
}
