// The message library's allocator for the fuzz targets: zeroed blocks, and a count of the live ones so that a
// target can tell that nothing was left behind.
#pragma once

#include <cstdlib>

#include "platform/wdi/wdi_message.h"

namespace vkfuzz {

inline int g_wdi_live = 0;
inline PVOID WdiAlloc(ULONG size, PVOID) {
  g_wdi_live++;
  return std::calloc(1, size);
}
inline VOID WdiFree(PVOID p) {
  g_wdi_live--;
  std::free(p);
}
inline const WDI_ALLOCATOR kWdiAllocator = {WdiAlloc, WdiFree, nullptr};

}  // namespace vkfuzz
