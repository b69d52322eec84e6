// Test controls of the port-layer and NIC seams (ports/nic_seams.cpp, ports/port_seams.cpp). Results of single
// calls are programmed through core/seam_recorder.h by the seam's name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::seams::nic {

// Back to: hardware radio on, software radio off.
void Reset();
void SetHwRadioOn(bool on);
bool SwRadioOn();

}  // namespace vk::seams::nic
