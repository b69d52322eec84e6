// Test helper: a pool of network buffers over contiguous memory, as the offload device builds one (the simulated
// chip's pool owner, under the names the buffer tests use).
#pragma once

#include <gtest/gtest.h>

#include "core/nbuf.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_nbl.h"
#include "sim/chip/sim_support.h"

class NbufPool : public vk::chip::NbufPoolOwner {
 public:
  static constexpr ULONG kNblTag = VK_TAG('T', 'N', 'b', 'l');

  // `count` buffers of `size` bytes; each DMA buffer starts `skew` bytes into a page.
  NbufPool(ULONG count, ULONG size, ULONG skew = 0) : NbufPoolOwner(count, size, kNblTag, skew) {}
  USHORT FreeCount() { return (USHORT)FreeBuffers(); }
};
