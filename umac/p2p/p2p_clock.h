// The P2P engine's clock: milliseconds since boot, as the system's up-time reports them.
#pragma once

#include <cstdint>

#include "platform/ndis/ndis.h"

inline uint64_t p2p_now_ms() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return static_cast<uint64_t>(up.QuadPart);
}
