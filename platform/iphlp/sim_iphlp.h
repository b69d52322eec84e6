// Test controls of the IP helper stand-in.
#pragma once

#include "platform/iphlp/iphlp.h"

namespace vk::iphlp {

// The registrations still open.
ULONG OpenRegistrations();
// The next registration fails with this status (0: registrations succeed again).
void FailNextRegistration(NTSTATUS Status);
// Delivers an address change to every open registration; returns how many callbacks ran.
ULONG NotifyAddressChange(const MIB_UNICASTIPADDRESS_ROW& Row, MIB_NOTIFICATION_TYPE Type);
// Forgets every registration and programmed failure.
void Reset();

}  // namespace vk::iphlp
