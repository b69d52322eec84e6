// Test helper: a pool of network buffers over contiguous memory, as the offload device builds one.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "core/nbuf.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_nbl.h"

class NbufPool {
 public:
  static constexpr ULONG kNblTag = VK_TAG('T', 'N', 'b', 'l');

  // `count` buffers of `size` bytes; each DMA buffer starts `skew` bytes into a page.
  NbufPool(ULONG count, ULONG size, ULONG skew = 0) : records_(count) {
    NET_BUFFER_LIST_POOL_PARAMETERS params = {};
    params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                     (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    params.fAllocateNetBuffer = TRUE;
    params.PoolTag = kNblTag;
    pool_.NdisHandle = &pool_;
    pool_.NblPool = NdisAllocateNetBufferListPool(&pool_, &params);
    InitializeSListHead(&pool_.FreeList);
    KeInitializeSpinLock(&pool_.FreeLock);
    pool_.BufferSize = size;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFFll;
    for (wbuf& record : records_) {
      std::memset(&record, 0, sizeof(record));
      auto* memory = (PUCHAR)MmAllocateContiguousMemory(size + skew, highest);
      memory_.push_back(memory);
      record.nbuf.dma_buffer = memory + skew;
      yvf_nbuf_pool_put(&pool_, &record);
    }
  }

  ~NbufPool() {
    for (wbuf& record : records_) {
      if (auto* nbl = (PNET_BUFFER_LIST)record.owner) {
        PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
        NdisFreeNetBufferList(nbl);
        NdisFreeMdl(mdl);
      }
    }
    for (PUCHAR memory : memory_) MmFreeContiguousMemory(memory);
    NdisFreeNetBufferListPool(pool_.NblPool);
  }

  yvf_nbuf_pool* pool() { return &pool_; }
  USHORT FreeCount() { return QueryDepthSList(&pool_.FreeList); }
  wbuf& record(size_t i) { return records_[i]; }

 private:
  yvf_nbuf_pool pool_ = {};
  std::vector<wbuf> records_;
  std::vector<PUCHAR> memory_;
};
