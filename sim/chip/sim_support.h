// Pieces the simulated chip's host-side helpers share: a network-buffer pool over contiguous memory (buffers with
// bus addresses, as the offload device builds its pool) and kernel threads that take part in simulated time.
#pragma once

#include <vector>

#include "core/nbuf.h"
#include "platform/kernel/kernel.h"

namespace vk::chip {

class NbufPoolOwner {
 public:
  // `buffers` buffers of `buffer_size` bytes; each DMA buffer starts `skew` bytes into its contiguous block.
  NbufPoolOwner(ULONG buffers, ULONG buffer_size, ULONG tag, ULONG skew = 0);
  ~NbufPoolOwner();
  NbufPoolOwner(const NbufPoolOwner&) = delete;
  NbufPoolOwner& operator=(const NbufPoolOwner&) = delete;
  yvf_nbuf_pool* pool() { return &pool_; }
  ULONG FreeBuffers() { return QueryDepthSList(&pool_.FreeList); }
  wbuf& record(size_t i) { return records_[i]; }

 private:
  yvf_nbuf_pool pool_ = {};
  std::vector<wbuf> records_;
  std::vector<PUCHAR> memory_;
};

// Takes every free buffer of the pool once and gives it back: a buffer makes its network-buffer list and MDL on
// first use and keeps them, so afterwards taking buffers allocates nothing (a fuzz target primes its pool at set-up,
// so that each input starts and ends with the same live blocks).
void PrimeNbufPool(yvf_nbuf_pool* pool);

// A system thread running routine(context); null when none could be made. Join waits for it to end.
PKTHREAD StartKernelThread(PKSTART_ROUTINE routine, PVOID context);
void JoinKernelThread(PKTHREAD thread);

}  // namespace vk::chip
