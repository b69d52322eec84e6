// Hang diagnosis (the WDI adapter-hang-diagnose handler is declared with the miniport handlers) and the completion
// of the commands it moved aside.
#pragma once

#include "core/adapter.h"

// The target address of the target type's host-interest area plus `offset`.
ULONG WlanTargetRegBaseAddr(ULONG target_type, ULONG offset);
