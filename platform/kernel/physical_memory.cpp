// Simulated physical memory map: reserved ranges backed by host memory, views into them, and the records tests read.
#include "platform/kernel/physical_memory.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "platform/kernel/sim_control.h"
#include "platform/kernel/sim_physical_memory.h"

namespace vk::kernel {
namespace {

// Serves physical mappings as pointers straight into host buffers, so a write through a view is at
// once visible to ReadPhysical and the other way round. A range has to be reserved before it can
// be mapped or handed back, and handing it back stops further maps of it. Each map, unmap and
// hand-back also leaves a trace in the records or counters that tests query. One mutex guards all
// of this state, but not the bytes a driver touches through a view.
struct FreeBytes {
  void operator()(uint8_t* p) const { std::free(p); }
};
struct Range {
  uint64_t address;
  // Taken zeroed from the allocator rather than zero-filled: a range (a firmware dump area is megabytes) is made for
  // every simulated host, and most of it is never touched, so its pages need not be written before they are used.
  std::unique_ptr<uint8_t[], FreeBytes> bytes;
  uint64_t length;
  // Applies to the whole range, even when only part of it was handed back. Views that already
  // exist stay listed and usable.
  bool handedBack;
};
struct View {
  PVOID base;
  uint64_t length;
};

std::mutex g_lock;
std::vector<Range> g_ranges;
std::vector<View> g_views;
std::vector<PhysicalMapRecord> g_maps;
std::vector<PhysicalAddRecord> g_adds;
uint32_t g_unmaps = 0;
// Number of coming MmMapIoSpace calls that are still to fail.
uint32_t g_failMaps = 0;

// The caller must hold the lock and drop the pointer before g_ranges changes. A request has to fit
// inside one range; neighbours are not joined.
Range* Find(uint64_t address, uint64_t length) {
  for (auto& r : g_ranges) {
    // Compares by subtraction because address + length could wrap around. For a range at 0x1000 of
    // length 0x1000, a request at 0x1F00 for 0x200 fails: 0xF00 exceeds 0xE00.
    if (address >= r.address && length <= r.length && address - r.address <= r.length - length) return &r;
  }
  return nullptr;
}

}  // namespace

void ResetPhysicalMemory() {
  std::lock_guard<std::mutex> lk(g_lock);
  // Frees the backing bytes, so pointers from earlier maps must not be used after a reset.
  g_ranges.clear();
  g_views.clear();
  g_maps.clear();
  g_adds.clear();
  g_unmaps = 0;
  g_failMaps = 0;
}

void ReservePhysicalRange(uint64_t address, uint64_t length) {
  std::lock_guard<std::mutex> lk(g_lock);
  // calloc may return null for zero bytes, which would look like exhaustion; one byte is requested
  // instead, while the recorded length stays 0.
  auto* bytes = static_cast<uint8_t*>(std::calloc(length == 0 ? 1 : length, 1));
  if (bytes == nullptr) throw std::bad_alloc();
  // Growing the vector moves the Range entries but not the buffers they own, so existing views
  // remain valid.
  g_ranges.push_back(Range{address, std::unique_ptr<uint8_t[], FreeBytes>(bytes), length, false});
}

void FailPhysicalMaps(uint32_t count) {
  std::lock_guard<std::mutex> lk(g_lock);
  g_failMaps = count;
}

std::vector<PhysicalMapRecord> PhysicalMaps() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_maps;
}

size_t LiveMappedViews() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_views.size();
}

uint32_t PhysicalUnmaps() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_unmaps;
}

std::vector<PhysicalAddRecord> PhysicalAdds() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_adds;
}

bool ReadPhysical(uint64_t address, void* out, size_t length) {
  std::lock_guard<std::mutex> lk(g_lock);
  // Does not look at handedBack, so tests can still inspect a range after the driver gave it up.
  Range* r = Find(address, length);
  if (!r) return false;
  std::memcpy(out, r->bytes.get() + (address - r->address), length);
  return true;
}

bool WritePhysical(uint64_t address, const void* in, size_t length) {
  std::lock_guard<std::mutex> lk(g_lock);
  Range* r = Find(address, length);
  if (!r) return false;
  std::memcpy(r->bytes.get() + (address - r->address), in, length);
  return true;
}

}  // namespace vk::kernel

using namespace vk::kernel;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType) {
  std::lock_guard<std::mutex> lk(g_lock);
  uint64_t address = (uint64_t)PhysicalAddress.QuadPart;
  PVOID view = nullptr;
  // Find accepts a zero length inside a range, so empty requests are turned away here.
  Range* r = NumberOfBytes != 0 ? Find(address, NumberOfBytes) : nullptr;
  // An injected failure is used up by any call, including one that would have failed anyway.
  if (g_failMaps > 0) {
    g_failMaps--;
  } else if (r != nullptr && !r->handedBack) {
    view = r->bytes.get() + (address - r->address);
    g_views.push_back(View{view, NumberOfBytes});
  }
  // Failed attempts are recorded too, with a null view.
  g_maps.push_back(PhysicalMapRecord{address, NumberOfBytes, CacheType, view});
  return view;
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
  std::lock_guard<std::mutex> lk(g_lock);
  for (auto it = g_views.begin(); it != g_views.end(); ++it) {
    // Base and length must both match the map call. One entry goes per call, so a view mapped
    // twice needs two unmaps.
    if (it->base == BaseAddress && it->length == NumberOfBytes) {
      g_views.erase(it);
      g_unmaps++;
      return;
    }
  }
  // Unmapping something that is not a view corrupts the system's page tables.
  KeBugCheckEx(0x50, (ULONG_PTR)BaseAddress, NumberOfBytes, 0, 0);
}

NTSTATUS MmAddPhysicalMemory(PPHYSICAL_ADDRESS StartAddress, PLARGE_INTEGER NumberOfBytes) {
  std::lock_guard<std::mutex> lk(g_lock);
  uint64_t address = (uint64_t)StartAddress->QuadPart;
  uint64_t length = (uint64_t)NumberOfBytes->QuadPart;
  Range* r = Find(address, length);
  NTSTATUS status = STATUS_SUCCESS;
  // A repeated hand-back of the same range fails here, yet is still recorded below with its
  // status.
  if (r == nullptr || r->handedBack) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    r->handedBack = true;
  }
  g_adds.push_back(PhysicalAddRecord{address, length, status});
  return status;
}
