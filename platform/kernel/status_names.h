// Names of the platform's status codes, for log lines and tools: one table, built from the definitions themselves
// (nt_status.h and the NDIS status codes), so a name can never drift from its value.
#pragma once

#include <string>

#include "platform/kernel/nt_types.h"

// The NTSTATUS name of a code ("STATUS_NOT_SUPPORTED"), or null when the table has none.
PCSTR VkNtStatusName(LONG Status);
// The NDIS_STATUS name of a code ("NDIS_STATUS_NOT_SUPPORTED"); a code NDIS does not name itself gets its NTSTATUS
// name (NDIS passes kernel codes such as STATUS_TIMEOUT through). Null when the table has neither.
PCSTR VkNdisStatusName(LONG Status);

namespace vk {

// "0xC00000BB STATUS_NOT_SUPPORTED", or the bare hex when the code has no name. With ndis, the NDIS name.
std::string StatusText(LONG status, bool ndis = false);

}  // namespace vk
