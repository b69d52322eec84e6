// Test controls of the WDI control seams (wdi/wdi_seams.cpp). Driver code never includes this.
#pragma once

#include <cstddef>

#include "wdi/wdi_control.h"

namespace vk::seams::wdi {

// The port's queue of held-back requests (the port layer keeps it once it lands): appends a request (the copy
// inside an MP_OID_CLONE) and tells how many are still queued.
void HoldBackRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
size_t HeldBackCount(struct _MP_PORT* Port);
void Reset();

}  // namespace vk::seams::wdi
