// Pool of the kernel stand-in: tagged blocks with accounting and failure injection.
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"

namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;   // block handed out
constexpr uint32_t kFreedMagic = 0x44454546;  // block given back

struct alignas(16) PoolHeader {
  uint32_t magic;
  ULONG tag;
  uint64_t size;
};

std::mutex& g_poolLock = vk::kernel::detail::NewSpinningMutex();
std::map<ULONG, uint64_t>& g_byTag = *new std::map<ULONG, uint64_t>;
vk::kernel::PoolStats g_stats{};
uint32_t g_failCount = 0;
uint32_t g_failSkip = 0;
ULONG g_failTag = 0;

bool ShouldFailLocked(ULONG tag) {
  if (g_failCount == 0) return false;
  if (g_failTag != 0 && g_failTag != tag) return false;
  if (g_failSkip > 0) {
    g_failSkip--;
    return false;
  }
  g_failCount--;
  return true;
}

PVOID Allocate(SIZE_T size, ULONG tag, bool zero) {
  void* raw = std::malloc(sizeof(PoolHeader) + (size ? size : 1));
  if (!raw) return nullptr;
  {
    std::lock_guard<std::mutex> lk(g_poolLock);
    if (ShouldFailLocked(tag)) {
      std::free(raw);
      return nullptr;
    }
    g_byTag[tag]++;
    g_stats.allocations++;
    g_stats.outstanding++;
    g_stats.outstandingBytes += size;
  }
  auto* h = static_cast<PoolHeader*>(raw);
  h->magic = kLiveMagic;
  h->tag = tag;
  h->size = size;
  if (zero) std::memset(h + 1, 0, size);
  return h + 1;
}

}  // namespace

namespace vk::kernel::detail {
void ResetPool() {
  std::lock_guard<std::mutex> lk(g_poolLock);
  g_byTag.clear();
  g_stats = {};
  g_failCount = g_failSkip = 0;
  g_failTag = 0;
}
}  // namespace vk::kernel::detail

PVOID ExAllocatePoolWithTag(POOL_TYPE, SIZE_T NumberOfBytes, ULONG Tag) { return Allocate(NumberOfBytes, Tag, false); }

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag) {
  return Allocate(NumberOfBytes, Tag, (Flags & POOL_FLAG_UNINITIALIZED) == 0);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
  if (!P) KeBugCheckEx(0xC2 /* BAD_POOL_CALLER */, 0x46, 0, 0, 0);
  auto* h = static_cast<PoolHeader*>(P) - 1;
  if (h->magic != kLiveMagic) KeBugCheckEx(0xC2, 0x7, h->magic, (ULONG_PTR)P, 0);
  if (Tag != 0 && h->tag != Tag) KeBugCheckEx(0xC2, 0xA, (ULONG_PTR)P, h->tag, Tag);
  {
    std::lock_guard<std::mutex> lk(g_poolLock);
    auto it = g_byTag.find(h->tag);
    if (it != g_byTag.end() && it->second > 0) it->second--;
    g_stats.frees++;
    if (g_stats.outstanding) g_stats.outstanding--;
    g_stats.outstandingBytes -= std::min<uint64_t>(g_stats.outstandingBytes, h->size);
  }
  h->magic = kFreedMagic;
  std::free(h);
}

VOID ExFreePool(PVOID P) { ExFreePoolWithTag(P, 0); }

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
  auto* a = static_cast<const UCHAR*>(Source1);
  auto* b = static_cast<const UCHAR*>(Source2);
  SIZE_T i = 0;
  while (i < Length && a[i] == b[i]) i++;
  return i;
}

namespace vk::kernel {

PoolStats GetPoolStats() {
  std::lock_guard<std::mutex> lk(g_poolLock);
  return g_stats;
}

uint64_t PoolOutstandingWithTag(ULONG tag) {
  std::lock_guard<std::mutex> lk(g_poolLock);
  auto it = g_byTag.find(tag);
  return it == g_byTag.end() ? 0 : it->second;
}

std::map<ULONG, uint64_t> PoolOutstandingByTag() {
  std::lock_guard<std::mutex> lk(g_poolLock);
  std::map<ULONG, uint64_t> live;
  for (const auto& [tag, count] : g_byTag) {
    if (count != 0) live.emplace(tag, count);
  }
  return live;
}

void FailPoolAllocations(uint32_t count, ULONG tag, uint32_t skip) {
  std::lock_guard<std::mutex> lk(g_poolLock);
  g_failCount = count;
  g_failTag = tag;
  g_failSkip = skip;
}

void ClearPoolFailures() { FailPoolAllocations(0, 0, 0); }

}  // namespace vk::kernel
