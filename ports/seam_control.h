// Test controls of the port-layer and NIC seams (ports/nic_seams.cpp, ports/port_seams.cpp). Results of single
// calls are programmed through core/seam_recorder.h by the seam's name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vk::seams::nic {

// Back to: hardware radio on, software radio off, no NIC alive, no register access counted.
void Reset();
void SetHwRadioOn(bool on);
bool SwRadioOn();
size_t LiveNics();
// Register accesses the NIC made (every hardware-touching operation counts one while the device is present).
uint64_t RegisterAccesses();

}  // namespace vk::seams::nic
