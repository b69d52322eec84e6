// Controls of the framework miniport-device stand-in for tests. Driver code never includes this.
#pragma once

#include <cstddef>

#include "platform/wdf/wdf_miniport.h"

namespace vk::wdf {

// The next miniport-device creation fails with this status.
void FailNextMiniportCreate(NTSTATUS status);
// Miniport devices alive now, and how many were ever created.
size_t LiveMiniportDevices();
size_t MiniportDevicesCreated();
// The next-lower device object of a miniport device's local I/O target, or null.
PDEVICE_OBJECT IoTargetDeviceObject(WDFIOTARGET target);

}  // namespace vk::wdf
