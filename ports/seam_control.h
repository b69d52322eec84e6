// Test controls of the port-layer and NIC seams (ports/nic_seams.cpp, ports/role_seams.cpp).
// Results of single calls are programmed through core/seam_recorder.h by the seam's name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

struct _MP_PORT;

namespace vk::seams::roles {

// State of the stand-in roles that later station work keeps in its record: the keys-pending mark the key setters
// left.
bool KeysPending(struct _MP_PORT* Port);

}  // namespace vk::seams::roles
