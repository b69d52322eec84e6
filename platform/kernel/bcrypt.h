// The kernel's cryptographic random-number generator (the system-preferred one; no algorithm handle).
#pragma once

#include "platform/kernel/nt_types.h"

#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002u

// Fills `length` bytes with random bits: 0, or STATUS_INVALID_PARAMETER without the system-preferred flag.
NTSTATUS BCryptGenRandom(PVOID algorithm, PUCHAR buffer, ULONG length, ULONG flags);
