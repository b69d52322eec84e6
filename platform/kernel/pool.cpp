// Pool of the kernel stand-in: tagged blocks with accounting and failure injection.
#include <atomic>
#include <cstdlib>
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

// The accounting is kept in atomic counters, so that an allocation takes no lock; only failure injection, when armed,
// goes under the lock.
std::mutex& g_poolLock = vk::kernel::detail::NewSpinningMutex();
std::atomic<uint64_t> g_allocations{0}, g_frees{0}, g_outstanding{0}, g_outstandingBytes{0};
std::atomic<bool> g_failArmed{false};
uint32_t g_failCount = 0;  // under the lock, as the two below
uint32_t g_failSkip = 0;
ULONG g_failTag = 0;

// Outstanding blocks per tag: an open-addressing table whose slots are claimed once per tag and never given back.
struct TagCount {
  std::atomic<uint64_t> key{0};  // the tag + 1; 0: a free slot
  std::atomic<uint64_t> count{0};
};
constexpr size_t kTagSlots = 4096;
TagCount* g_byTag = new TagCount[kTagSlots];  // lives as long as the process

// The tag's counter, claimed on first use; null only when every slot is taken by other tags.
std::atomic<uint64_t>* TagCounter(ULONG tag, bool claim) {
  uint64_t key = (uint64_t)tag + 1;
  size_t home = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 52) & (kTagSlots - 1);
  for (size_t n = 0, i = home; n < kTagSlots; n++, i = (i + 1) & (kTagSlots - 1)) {
    uint64_t k = g_byTag[i].key.load(std::memory_order_acquire);
    if (k == key) return &g_byTag[i].count;
    if (k != 0) continue;
    if (!claim) return nullptr;
    if (g_byTag[i].key.compare_exchange_strong(k, key, std::memory_order_acq_rel) || k == key)
      return &g_byTag[i].count;
  }
  return nullptr;
}

// Counters are taken down only while above zero: a reset may have cleared them under blocks still outstanding.
void DecrementWithin(std::atomic<uint64_t>* c, uint64_t by) {
  uint64_t v = c->load(std::memory_order_relaxed);
  while (!c->compare_exchange_weak(v, v - std::min(v, by), std::memory_order_relaxed)) {
  }
}

bool ShouldFail(ULONG tag) {
  if (!g_failArmed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lk(g_poolLock);
  if (g_failCount == 0) return false;
  if (g_failTag != 0 && g_failTag != tag) return false;
  if (g_failSkip > 0) {
    g_failSkip--;
    return false;
  }
  if (--g_failCount == 0) g_failArmed.store(false, std::memory_order_release);
  return true;
}

PVOID Allocate(SIZE_T size, ULONG tag, bool zero) {
  if (ShouldFail(tag)) return nullptr;
  void* raw = std::malloc(sizeof(PoolHeader) + (size ? size : 1));
  if (!raw) return nullptr;
  if (std::atomic<uint64_t>* c = TagCounter(tag, true)) c->fetch_add(1, std::memory_order_relaxed);
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  g_outstanding.fetch_add(1, std::memory_order_relaxed);
  g_outstandingBytes.fetch_add(size, std::memory_order_relaxed);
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
  for (size_t i = 0; i < kTagSlots; i++) g_byTag[i].count.store(0, std::memory_order_relaxed);
  for (auto* c : {&g_allocations, &g_frees, &g_outstanding, &g_outstandingBytes}) c->store(0);
  g_failCount = g_failSkip = 0;
  g_failTag = 0;
  g_failArmed.store(false);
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
  if (std::atomic<uint64_t>* c = TagCounter(h->tag, false)) DecrementWithin(c, 1);
  g_frees.fetch_add(1, std::memory_order_relaxed);
  DecrementWithin(&g_outstanding, 1);
  DecrementWithin(&g_outstandingBytes, h->size);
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
  return PoolStats{g_allocations.load(), g_frees.load(), g_outstanding.load(), g_outstandingBytes.load()};
}

uint64_t PoolOutstandingWithTag(ULONG tag) {
  std::atomic<uint64_t>* c = TagCounter(tag, false);
  return c ? c->load() : 0;
}

void FailPoolAllocations(uint32_t count, ULONG tag, uint32_t skip) {
  std::lock_guard<std::mutex> lk(g_poolLock);
  g_failCount = count;
  g_failTag = tag;
  g_failSkip = skip;
  g_failArmed.store(count != 0, std::memory_order_release);
}

void ClearPoolFailures() { FailPoolAllocations(0, 0, 0); }

}  // namespace vk::kernel
