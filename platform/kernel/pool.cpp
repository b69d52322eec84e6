// Pool of the kernel stand-in: tagged blocks with accounting and failure injection.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/kernel/scheduler.h"
#include "platform/kernel/sim_control.h"
#include "platform/kernel/sim_pool_limit.h"

namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;   // block handed out
constexpr uint32_t kFreedMagic = 0x44454546;  // block given back

struct alignas(16) PoolHeader {
  uint32_t magic;
  ULONG tag;
  uint64_t size;
};

std::mutex& g_poolLock = vk::kernel::detail::NewSpinningMutex();  // failure injection and the counter blocks
std::atomic<bool> g_failArmed{false};
uint32_t g_failCount = 0;  // under the lock, as the two below
uint32_t g_failSkip = 0;
ULONG g_failTag = 0;
std::atomic<SIZE_T> g_maxAllocation{0};  // 0: no limit

// The accounting: each thread counts into a block of its own, with plain updates that no other thread makes (an
// atomic read-modify-write per counter would cost more than the allocation), and the readers add the blocks up. A
// block outlives its thread: the next new thread takes it over, counts and all. The counts of one block may go below
// zero (a block freed by another thread than the one that allocated it); only the sums mean anything.
struct PoolCounters {
  static constexpr size_t kTags = 128;  // tags one thread allocates with (the whole system has a few dozen)
  std::atomic<int64_t> allocations{0}, frees{0}, outstanding{0}, bytes{0};
  std::atomic<uint64_t> tagKey[kTags] = {};  // the tag + 1; 0: a free slot
  std::atomic<int64_t> tagCount[kTags] = {};
  PoolCounters* next = nullptr;      // every block, under the lock
  PoolCounters* nextFree = nullptr;  // blocks of ended threads, under the lock
};
PoolCounters* g_blocks = nullptr;
PoolCounters* g_freeBlocks = nullptr;
// Counts of threads that have no block (their block went with their thread's end): atomic updates.
PoolCounters& g_shared = *new PoolCounters;  // lives as long as the process

// The calling thread's last tag and its counter in the thread's block: allocations and frees come in runs of a tag.
thread_local ULONG t_lastTag = 0;
thread_local std::atomic<int64_t>* t_lastSlot = nullptr;

thread_local PoolCounters* t_counters = nullptr;
thread_local bool t_countersGone = false;
struct CountersHolder {
  ~CountersHolder() {
    if (!t_counters) return;
    std::lock_guard<std::mutex> lk(g_poolLock);
    t_counters->nextFree = g_freeBlocks;
    g_freeBlocks = t_counters;
    t_counters = nullptr;
    t_countersGone = true;
    t_lastSlot = nullptr;
  }
};
thread_local CountersHolder t_countersHolder;

// The calling thread's block; null once its thread-local storage is going away.
PoolCounters* Counters() {
  if (t_counters) return t_counters;
  if (t_countersGone) return nullptr;
  (void)&t_countersHolder;  // its destructor gives the block back
  std::lock_guard<std::mutex> lk(g_poolLock);
  PoolCounters* c = g_freeBlocks;
  if (c) {
    g_freeBlocks = c->nextFree;
  } else {
    c = new PoolCounters;  // kept for ever, listed below
    c->next = g_blocks;
    g_blocks = c;
  }
  t_counters = c;
  return c;
}

void Add(PoolCounters* c, std::atomic<int64_t>& counter, int64_t by) {
  if (c == &g_shared) counter.fetch_add(by, std::memory_order_relaxed);
  else counter.store(counter.load(std::memory_order_relaxed) + by, std::memory_order_relaxed);
}

// The counter of a tag in a block; null when the block has no slot left for it (the shared block then counts it).
std::atomic<int64_t>* TagSlot(PoolCounters* c, ULONG tag) {
  uint64_t key = (uint64_t)tag + 1;
  size_t home = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 57) & (PoolCounters::kTags - 1);
  for (size_t n = 0, i = home; n < PoolCounters::kTags; n++, i = (i + 1) & (PoolCounters::kTags - 1)) {
    uint64_t k = c->tagKey[i].load(std::memory_order_acquire);
    if (k == key) return &c->tagCount[i];
    if (k != 0) continue;
    if (c->tagKey[i].compare_exchange_strong(k, key, std::memory_order_acq_rel) || k == key) return &c->tagCount[i];
  }
  return nullptr;
}

void Count(ULONG tag, int64_t blocks, int64_t bytes) {
  PoolCounters* c = Counters();
  if (!c) c = &g_shared;
  std::atomic<int64_t>* t = c == t_counters && t_lastSlot && t_lastTag == tag ? t_lastSlot : TagSlot(c, tag);
  if (t && c == t_counters) {
    t_lastTag = tag;
    t_lastSlot = t;
  }
  if (t) Add(c, *t, blocks);
  else if (std::atomic<int64_t>* shared = TagSlot(&g_shared, tag)) Add(&g_shared, *shared, blocks);
  Add(c, blocks > 0 ? c->allocations : c->frees, 1);
  Add(c, c->outstanding, blocks);
  Add(c, c->bytes, bytes);
}

// Sums over every block (under the lock); below zero counts as zero.
template <typename F>
uint64_t Sum(F f) {
  int64_t sum = f(g_shared);
  for (PoolCounters* c = g_blocks; c; c = c->next) sum += f(*c);
  return sum > 0 ? (uint64_t)sum : 0;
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
  const SIZE_T limit = g_maxAllocation.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return nullptr;
  void* raw = std::malloc(sizeof(PoolHeader) + (size ? size : 1));
  if (!raw) return nullptr;
  Count(tag, 1, (int64_t)size);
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
  auto clear = [](PoolCounters& c) {
    for (auto* n : {&c.allocations, &c.frees, &c.outstanding, &c.bytes}) n->store(0);
    for (auto& n : c.tagCount) n.store(0);
  };
  clear(g_shared);
  for (PoolCounters* c = g_blocks; c; c = c->next) clear(*c);
  // A block whose thread ended forgets its tags too: no thread counts into it, and the next thread to take it over
  // would otherwise find its slots taken by the tags of threads long gone (a block passes from thread to thread, world
  // after world) and count into the shared block, whose room runs out too.
  for (PoolCounters* c = g_freeBlocks; c; c = c->nextFree) {
    for (auto& k : c->tagKey) k.store(0);
  }
  g_failCount = g_failSkip = 0;
  g_failTag = 0;
  g_failArmed.store(false);
  g_maxAllocation.store(0);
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
  Count(h->tag, -1, -(int64_t)h->size);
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
  return PoolStats{Sum([](PoolCounters& c) { return c.allocations.load(); }),
                   Sum([](PoolCounters& c) { return c.frees.load(); }),
                   Sum([](PoolCounters& c) { return c.outstanding.load(); }),
                   Sum([](PoolCounters& c) { return c.bytes.load(); })};
}

uint64_t PoolOutstandingWithTag(ULONG tag) {
  std::lock_guard<std::mutex> lk(g_poolLock);
  return Sum([tag](PoolCounters& c) {
    int64_t n = 0;
    for (size_t i = 0; i < PoolCounters::kTags; i++)
      if (c.tagKey[i].load() == (uint64_t)tag + 1) n += c.tagCount[i].load();
    return n;
  });
}

void PoolOutstandingByTag(std::vector<std::pair<ULONG, uint64_t>>* out) {
  out->clear();
  // Summed in a table of the counter blocks' own shape, without an allocation per tag: the fuzz targets read this
  // around every input. Tags past its room (the whole system has a few dozen) go to a map.
  struct Sum {
    uint64_t key;  // the tag + 1; 0: a free slot
    int64_t count;
  };
  Sum table[4 * PoolCounters::kTags] = {};
  constexpr size_t kMask = 4 * PoolCounters::kTags - 1;
  std::map<ULONG, int64_t> overflow;
  std::lock_guard<std::mutex> lk(g_poolLock);
  auto add = [&](PoolCounters& c) {
    for (size_t i = 0; i < PoolCounters::kTags; i++) {
      const uint64_t key = c.tagKey[i].load();
      if (key == 0) continue;
      const int64_t count = c.tagCount[i].load();
      size_t at = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 55) & kMask;
      size_t probes = 0;
      while (table[at].key != 0 && table[at].key != key && probes <= kMask) {
        at = (at + 1) & kMask;
        probes++;
      }
      if (probes > kMask) {
        overflow[(ULONG)(key - 1)] += count;
        continue;
      }
      table[at].key = key;
      table[at].count += count;
    }
  };
  add(g_shared);
  for (PoolCounters* c = g_blocks; c; c = c->next) add(*c);
  size_t used = 0;
  for (const Sum& e : table) {
    if (e.key == 0) continue;
    if (overflow.empty()) {
      table[used++] = e;  // compacted in place: slot `used` was read already
    } else {
      overflow[(ULONG)(e.key - 1)] += e.count;
    }
  }
  if (overflow.empty()) {
    std::sort(table, table + used, [](const Sum& a, const Sum& b) { return a.key < b.key; });
    for (size_t i = 0; i < used; i++) {
      if (table[i].count > 0) out->emplace_back((ULONG)(table[i].key - 1), (uint64_t)table[i].count);
    }
    return;
  }
  for (const auto& [tag, count] : overflow) {
    if (count > 0) out->emplace_back(tag, (uint64_t)count);
  }
}

std::map<ULONG, uint64_t> PoolOutstandingByTag() {
  std::vector<std::pair<ULONG, uint64_t>> counts;
  PoolOutstandingByTag(&counts);
  return std::map<ULONG, uint64_t>(counts.begin(), counts.end());
}

void LimitPoolAllocation(SIZE_T max_bytes) { g_maxAllocation.store(max_bytes, std::memory_order_relaxed); }

void FailPoolAllocations(uint32_t count, ULONG tag, uint32_t skip) {
  std::lock_guard<std::mutex> lk(g_poolLock);
  g_failCount = count;
  g_failTag = tag;
  g_failSkip = skip;
  g_failArmed.store(count != 0, std::memory_order_release);
}

void ClearPoolFailures() { FailPoolAllocations(0, 0, 0); }

}  // namespace vk::kernel
