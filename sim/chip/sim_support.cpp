// Network-buffer pool and kernel threads for the simulated chip's helpers.
#include "sim/chip/sim_support.h"

#include <cstring>
#include <vector>

#include "platform/dma/dma.h"
#include "platform/ndis/ndis_nbl.h"
#include "ports/nic.h"
#include "transport/htc.h"

namespace vk::chip {

// records_ gets its full size here and does not grow later, because the pool keeps the records by
// address.
NbufPoolOwner::NbufPoolOwner(ULONG buffers, ULONG buffer_size, ULONG tag, ULONG skew) : records_(buffers) {
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  params.fAllocateNetBuffer = TRUE;
  params.PoolTag = tag;
  pool_.NdisHandle = &pool_;
  pool_.NblPool = NdisAllocateNetBufferListPool(&pool_, &params);
  InitializeSListHead(&pool_.FreeList);
  KeInitializeSpinLock(&pool_.FreeLock);
  pool_.BufferSize = buffer_size;
  PHYSICAL_ADDRESS highest;
  // Keeps the blocks below 4 GiB, where a 32-bit bus address can reach them.
  highest.QuadPart = 0xFFFFFFFFll;
  for (wbuf& record : records_) {
    std::memset(&record, 0, sizeof(record));
    auto* memory = (PUCHAR)MmAllocateContiguousMemory(buffer_size + skew, highest);
    memory_.push_back(memory);
    // With a skew of 2 the block has buffer_size + 2 bytes and the DMA buffer starts at byte 2;
    // memory_ keeps the unshifted pointer, the one that must be freed.
    record.nbuf.dma_buffer = memory + skew;
    yvf_nbuf_pool_put(&pool_, &record);
  }
}

NbufPoolOwner::~NbufPoolOwner() {
  for (wbuf& record : records_) {
    if (auto* nbl = (PNET_BUFFER_LIST)record.owner) {
      // The MDL is fetched first, because it is found through the list that the next line frees.
      PMDL mdl = NET_BUFFER_FIRST_MDL(NET_BUFFER_LIST_FIRST_NB(nbl));
      NdisFreeNetBufferList(nbl);
      NdisFreeMdl(mdl);
    }
  }
  for (PUCHAR memory : memory_) MmFreeContiguousMemory(memory);
  NdisFreeNetBufferListPool(pool_.NblPool);
}

void PrimeNbufPool(yvf_nbuf_pool* pool) {
  // Buffers are held until the pool runs dry; the free list is last in, first out, so returning
  // each at once would hand out the same one again.
  std::vector<yvf_nbuf_t> taken;
  while (yvf_nbuf_t buf = __yvf_nbuf_alloc(pool, pool->BufferSize, 0, 0, 0)) taken.push_back(buf);
  for (yvf_nbuf_t buf : taken) __yvf_nbuf_free(buf);
}

PKTHREAD StartKernelThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context))) {
    return nullptr;
  }
  PVOID object = nullptr;
  // JoinKernelThread waits on this object reference and drops it, so the handle can be closed at
  // once.
  NTSTATUS status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  ZwClose(handle);
  return NT_SUCCESS(status) ? (PKTHREAD)object : nullptr;
}

void JoinKernelThread(PKTHREAD thread) {
  if (thread == nullptr) return;
  KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(thread);
}

}  // namespace vk::chip
