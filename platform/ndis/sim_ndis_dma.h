// Test controls of the scatter-gather DMA and DMA adapter stand-ins. Driver code never includes this.
#pragma once

#include <cstdint>

#include "platform/ndis/ndis_dma.h"

namespace vk::ndis {

// Where a list builder runs the caller's callback: on the calling thread, or on a platform thread at
// DISPATCH_LEVEL while the caller waits (the callback has run when the builder returns in both cases).
enum class SgCallbackMode { Synchronous, OtherThread };

struct SgDmaSettings {
  SgCallbackMode mode = SgCallbackMode::Synchronous;
  // The count-th list request from now is refused (0: none), and every later one while `refuse_all` is set.
  uint32_t refuse_at = 0;
  bool refuse_all = false;
  // Map registers a DMA adapter grants at most (0: what is asked).
  uint32_t max_map_registers = 0;
  // Elements of one list at most (a frame spread over more is refused).
  uint32_t max_elements = 16;
};
void SetSgDmaSettings(const SgDmaSettings& settings);
SgDmaSettings GetSgDmaSettings();

struct SgDmaCounts {
  uint64_t requests;   // list requests (both builders)
  uint64_t refused;
  uint64_t outstanding;  // lists built and not yet freed
  uint64_t other_thread;  // callbacks run on the platform thread
};
SgDmaCounts GetSgDmaCounts();
// Restores the default settings and zeroes the counts (lists still outstanding stay counted).
void ResetSgDma();

}  // namespace vk::ndis
