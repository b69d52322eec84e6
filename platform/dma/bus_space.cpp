// The 32-bit bus address space: ranges of host memory at page-aligned bus addresses from kBusBase.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/dma/sim_dma.h"

namespace {

struct Range {
  uint8_t* host;
  size_t length;
  bool owned;  // a contiguous allocation, freed with the range
};

std::mutex g_lock;
size_t g_contiguous_limit = 0;  // under g_lock
std::atomic<size_t> g_stray{0};
std::map<uint32_t, Range>& Ranges() {  // by bus address
  static std::map<uint32_t, Range> ranges;
  return ranges;
}

// Host start address -> bus address, for translating host pointers.
std::map<uint8_t*, uint32_t>& HostIndex() {
  static std::map<uint8_t*, uint32_t> index;
  return index;
}

uint64_t PagesOf(size_t length) { return ((uint64_t)length + vk::dma::kPageSize - 1) / vk::dma::kPageSize; }

uint64_t EndOf(uint32_t bus, const Range& range) {
  return (uint64_t)bus + PagesOf(range.length == 0 ? 1 : range.length) * vk::dma::kPageSize;
}

// Every page from kBusBase up to here is taken, by ranges that all end at or below it (under g_lock). A search
// starts here: a data path maps thousands of buffers, and walking every range below the first gap for each new one
// made mapping them quadratic.
uint64_t g_packed_end = vk::dma::kBusBase;

// First-fit search for a free page-aligned bus range; 0 when none is left below 4 GiB.
uint32_t FindFree(size_t length) {
  uint64_t need = PagesOf(length == 0 ? 1 : length) * vk::dma::kPageSize;
  uint64_t candidate = g_packed_end;
  auto& ranges = Ranges();
  for (auto it = ranges.lower_bound((uint32_t)std::min<uint64_t>(candidate, 0xFFFFFFFFull)); it != ranges.end();
       ++it) {
    if (candidate + need <= it->first) break;
    uint64_t end = EndOf(it->first, it->second);
    if (end > candidate) candidate = end;
  }
  return candidate + need <= 0x100000000ull ? (uint32_t)candidate : 0;
}

// The range holding the bus address, or end().
std::map<uint32_t, Range>::iterator Holder(uint32_t bus) {
  auto& ranges = Ranges();
  auto it = ranges.upper_bound(bus);
  if (it == ranges.begin()) return ranges.end();
  --it;
  return (uint64_t)bus < (uint64_t)it->first + it->second.length ? it : ranges.end();
}

uint32_t Insert(uint8_t* host, size_t length, bool owned) {
  uint32_t bus = FindFree(length);
  if (bus != 0) {
    auto& ranges = Ranges();
    auto it = ranges.emplace(bus, Range{host, length, owned}).first;
    HostIndex()[host] = bus;
    for (; it != ranges.end() && it->first == g_packed_end; ++it) g_packed_end = EndOf(it->first, it->second);
  }
  return bus;
}

void Erase(std::map<uint32_t, Range>::iterator it) {
  auto host = HostIndex().find(it->second.host);
  if (host != HostIndex().end() && host->second == it->first) HostIndex().erase(host);
  if (it->second.owned) std::free(it->second.host);
  if (it->first < g_packed_end) g_packed_end = it->first;
  Ranges().erase(it);
}

}  // namespace

namespace vk::dma {

uint32_t Map(void* host, size_t length) {
  std::lock_guard<std::mutex> guard(g_lock);
  return Insert((uint8_t*)host, length, false);
}

void Unmap(uint32_t busAddress) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Ranges().find(busAddress);
  if (it == Ranges().end()) return;
  Erase(it);
}

void* Resolve(uint32_t busAddress, size_t length) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = Holder(busAddress);
  if (it == Ranges().end()) return nullptr;
  uint64_t offset = busAddress - it->first;
  if (offset + length > it->second.length) return nullptr;
  return it->second.host + offset;
}

// A device reaches host memory while the host's processors run: every access is atomic, whole 32-bit words where
// the address allows. Writes release (the host that acquires a descriptor word sees every byte written before
// it, as a device orders its data ahead of the descriptor that completes it) and reads acquire (a descriptor
// read sees what the host wrote before it).
bool Read(uint32_t busAddress, void* destination, size_t length) {
  auto* from = (const uint8_t*)Resolve(busAddress, length);
  if (from == nullptr) {
    g_stray.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto* to = (uint8_t*)destination;
  size_t i = 0;
  for (; i < length && ((uintptr_t)(from + i) & 3) != 0; i++) to[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
  for (; i + 4 <= length; i += 4) {
    uint32_t word = __atomic_load_n((const uint32_t*)(from + i), __ATOMIC_ACQUIRE);
    std::memcpy(to + i, &word, 4);
  }
  for (; i < length; i++) to[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
  return true;
}

bool Write(uint32_t busAddress, const void* source, size_t length) {
  auto* to = (uint8_t*)Resolve(busAddress, length);
  if (to == nullptr) {
    g_stray.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  auto* from = (const uint8_t*)source;
  size_t i = 0;
  for (; i < length && ((uintptr_t)(to + i) & 3) != 0; i++) __atomic_store_n(to + i, from[i], __ATOMIC_RELEASE);
  for (; i + 4 <= length; i += 4) {
    uint32_t word;
    std::memcpy(&word, from + i, 4);
    __atomic_store_n((uint32_t*)(to + i), word, __ATOMIC_RELEASE);
  }
  for (; i < length; i++) __atomic_store_n(to + i, from[i], __ATOMIC_RELEASE);
  return true;
}

size_t StrayAccesses() { return g_stray.load(std::memory_order_relaxed); }

size_t MappedRanges() {
  std::lock_guard<std::mutex> guard(g_lock);
  return Ranges().size();
}

void SetContiguousLimit(size_t bytes) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_contiguous_limit = bytes;
}

void Reset() {
  std::lock_guard<std::mutex> guard(g_lock);
  while (!Ranges().empty()) Erase(Ranges().begin());
  g_contiguous_limit = 0;
}

}  // namespace vk::dma

PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress) {
  if (NumberOfBytes == 0) return nullptr;
  // What can never fit the bus window, or never end below the caller's highest address (the window starts at
  // kBusBase), is refused before host memory is taken and zeroed for it.
  constexpr uint64_t kWindow = 0x100000000ull - vk::dma::kBusBase;
  if ((uint64_t)NumberOfBytes > kWindow || PagesOf(NumberOfBytes) * vk::dma::kPageSize > kWindow ||
      (uint64_t)vk::dma::kBusBase + NumberOfBytes - 1 > (uint64_t)HighestAcceptableAddress.QuadPart) {
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_contiguous_limit != 0 && NumberOfBytes > g_contiguous_limit) return nullptr;
  }
  size_t rounded = PagesOf(NumberOfBytes) * vk::dma::kPageSize;
  auto* host = (uint8_t*)std::aligned_alloc(vk::dma::kPageSize, rounded);
  if (host == nullptr) return nullptr;
  std::memset(host, 0, rounded);
  std::lock_guard<std::mutex> guard(g_lock);
  uint32_t bus = Insert(host, NumberOfBytes, true);
  if (bus == 0 || (uint64_t)bus + NumberOfBytes - 1 > (uint64_t)HighestAcceptableAddress.QuadPart) {
    if (bus != 0) {
      Erase(Ranges().find(bus));
    } else {
      std::free(host);
    }
    return nullptr;
  }
  return host;
}

VOID MmFreeContiguousMemory(PVOID BaseAddress) {
  if (BaseAddress == nullptr) return;
  std::lock_guard<std::mutex> guard(g_lock);
  auto host = HostIndex().find((uint8_t*)BaseAddress);
  if (host == HostIndex().end()) return;
  auto it = Ranges().find(host->second);
  if (it != Ranges().end() && it->second.owned) Erase(it);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress) {
  PHYSICAL_ADDRESS result;
  result.QuadPart = 0;
  std::lock_guard<std::mutex> guard(g_lock);
  auto* p = (uint8_t*)BaseAddress;
  auto host = HostIndex().upper_bound(p);
  if (host == HostIndex().begin()) return result;
  --host;
  auto it = Ranges().find(host->second);
  if (it != Ranges().end() && p < it->second.host + it->second.length) {
    result.QuadPart = (LONGLONG)it->first + (p - it->second.host);
  }
  return result;
}
