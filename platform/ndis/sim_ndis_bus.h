// Test controls of the bus-data stand-in. Driver code never includes this.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ndis/ndis_bus.h"

namespace vk::ndis {

// Gives the adapter a configuration space (at most 256 bytes are kept; a shorter one makes reads past its end
// come back short). An empty vector removes it.
void SetPciConfigSpace(NDIS_HANDLE adapterHandle, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> GetPciConfigSpace(NDIS_HANDLE adapterHandle);
void ClearPciConfigSpaces();

}  // namespace vk::ndis
