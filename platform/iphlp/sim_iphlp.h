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
// The host's interfaces and unicast addresses the queries answer from (an address is keyed by its family, bytes
// and interface LUID; setting it again replaces it).
void SetInterface(const MIB_IF_ROW2& Row);
void SetAddress(const MIB_UNICASTIPADDRESS_ROW& Row);
// Every later query of an address entry, the address table or an interface fails with this status (0: they
// answer again).
void FailQueries(NTSTATUS Status);
// Forgets every registration, interface, address and programmed failure.
void Reset();

}  // namespace vk::iphlp
