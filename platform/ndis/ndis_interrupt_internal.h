// Shared between the NDIS device and interrupt stand-ins.
#pragma once

#include "platform/ndis/ndis.h"

namespace vk::ndis::detail {
// The adapters' interrupt line: service routines and synchronised routines hold it.
KSPIN_LOCK& InterruptLine();
// Drops a registration (its queued assertions too) once no routine of it runs.
void ForgetInterrupt(NDIS_HANDLE interruptHandle);
}  // namespace vk::ndis::detail
