// Test controls of the port-layer and NIC seams (ports/nic_seams.cpp, ports/role_seams.cpp).
// Results of single calls are programmed through core/seam_recorder.h by the seam's name.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kernel/kernel.h"

struct _MP_PORT;

namespace vk::seams::roles {

// State of the stand-in roles that later station work keeps in its record: whether the platform enabled fast
// transition; what the key setters left: the keys-pending mark and the number of installed-key notices to the
// fast-transition state.
void SetFtEnabled(struct _MP_PORT* Port, bool Enabled);
bool KeysPending(struct _MP_PORT* Port);
ULONG FtKeyNotices(struct _MP_PORT* Port);

}  // namespace vk::seams::roles
