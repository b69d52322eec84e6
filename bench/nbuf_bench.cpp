// Network buffers: allocation and free from a pool whose buffers already have their list and MDL, and mapping.
#include <benchmark/benchmark.h>

#include <vector>

#include "core/nbuf.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"

namespace {

// Owns the pool and its backing records. The constructor leaves each record with a list and MDL
// attached, which the destructor relies on when it frees them through the record's owner.
struct BenchPool {
  explicit BenchPool(ULONG count) : records(count) {
    vk::kernel::Reset();
    vk::dma::Reset();
    NET_BUFFER_LIST_POOL_PARAMETERS params = {};
    params.fAllocateNetBuffer = TRUE;
    params.PoolTag = VK_TAG('B', 'N', 'b', 'l');
    pool.NdisHandle = &pool;
    pool.NblPool = NdisAllocateNetBufferListPool(&pool, &params);
    InitializeSListHead(&pool.FreeList);
    KeInitializeSpinLock(&pool.FreeLock);
    pool.BufferSize = 2048;
    PHYSICAL_ADDRESS highest;
    // Limits the contiguous buffers to physical addresses below 4 GB, so each address fits in 32
    // bits.
    highest.QuadPart = 0xFFFFFFFFll;
    for (wbuf& r : records) {
      r = {};
      r.nbuf.dma_buffer = MmAllocateContiguousMemory(pool.BufferSize, highest);
      yvf_nbuf_pool_put(&pool, &r);
    }
    // Give every buffer its list and MDL once, as a pool in use has them.
    std::vector<yvf_nbuf_t> taken;
    while (yvf_nbuf_t b = __yvf_nbuf_alloc(&pool, 0, 0, 0, 0)) taken.push_back(b);
    // Freed only after the loop above has drained the pool; freeing inside it could hand out the
    // same buffer again and never end.
    for (yvf_nbuf_t b : taken) __yvf_nbuf_free(b);
  }
  ~BenchPool() {
    for (wbuf& r : records) {
      auto* nbl = (PNET_BUFFER_LIST)r.owner;
      // The MDL is reached through the list, so it must be read before the list is freed.
      PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
      NdisFreeNetBufferList(nbl);
      NdisFreeMdl(mdl);
      MmFreeContiguousMemory(r.nbuf.dma_buffer);
    }
    NdisFreeNetBufferListPool(pool.NblPool);
  }
  yvf_nbuf_pool pool = {};
  // Sized once and never resized, because the pool keeps pointers to these elements.
  std::vector<wbuf> records;
};

void BM_NbufAllocFree(benchmark::State& state) {
  BenchPool bp(256);
  for (auto _ : state) {
    yvf_nbuf_t b = __yvf_nbuf_alloc(&bp.pool, 264, 20, 4, 0);
    benchmark::DoNotOptimize(b);
    __yvf_nbuf_free(b);
  }
}
BENCHMARK(BM_NbufAllocFree);

// Adds 64 bytes of data before mapping, and unmaps before the buffer returns to the pool.
void BM_NbufAllocMapUnmapFree(benchmark::State& state) {
  BenchPool bp(256);
  for (auto _ : state) {
    yvf_nbuf_t b = __yvf_nbuf_alloc(&bp.pool, 264, 20, 4, 0);
    yvf_nbuf_put_tail(b, 64);
    __yvf_nbuf_map(nullptr, b, 0);
    benchmark::DoNotOptimize(b->nbuf.frags[0].paddr);
    __yvf_nbuf_unmap(nullptr, b, 0);
    __yvf_nbuf_free(b);
  }
}
BENCHMARK(BM_NbufAllocMapUnmapFree);

}  // namespace
