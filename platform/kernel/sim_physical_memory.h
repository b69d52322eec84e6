// Controls of the simulated physical memory map for tests and the platform peer. Driver code never includes this.
//
// Firmware-reserved ranges are declared here; MmMapIoSpace maps only inside them (backed by host memory that keeps
// its contents across maps), and every map, unmap and hand-back is recorded.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/kernel/physical_memory.h"

namespace vk::kernel {

// Forgets every range, view and record.
void ResetPhysicalMemory();
// Declares a reserved range (zero-filled host memory behind it).
void ReservePhysicalRange(uint64_t address, uint64_t length);
// The next `count` maps fail.
void FailPhysicalMaps(uint32_t count);

struct PhysicalMapRecord {
  uint64_t address;
  uint64_t length;
  MEMORY_CACHING_TYPE cache;
  PVOID view;  // null for a failed map
};
std::vector<PhysicalMapRecord> PhysicalMaps();
// Views mapped and not unmapped yet.
size_t LiveMappedViews();
uint32_t PhysicalUnmaps();
struct PhysicalAddRecord {
  uint64_t address;
  uint64_t length;
  NTSTATUS status;
};
std::vector<PhysicalAddRecord> PhysicalAdds();
// Reads back reserved memory (false when the range is not inside one reserved range).
bool ReadPhysical(uint64_t address, void* out, size_t length);
bool WritePhysical(uint64_t address, const void* in, size_t length);

}  // namespace vk::kernel
