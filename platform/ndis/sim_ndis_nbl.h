// Test controls of the NET_BUFFER_LIST and MDL stand-ins. Driver code never includes this.
#pragma once

#include <cstdint>

#include "platform/ndis/ndis_nbl.h"

namespace vk::ndis {

// Calls of KeFlushIoBuffers since the last reset, by direction.
struct FlushCounts {
  uint64_t toDevice;    // ReadOperation FALSE
  uint64_t fromDevice;  // ReadOperation TRUE
};
FlushCounts GetFlushCounts();
void ResetFlushCounts();
// Records of the stand-in still allocated (lists, buffers, MDLs, pools).
uint64_t OutstandingNblRecords();

}  // namespace vk::ndis
