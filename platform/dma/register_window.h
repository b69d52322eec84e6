// Memory-mapped device registers as driver code sees them: 32-bit loads and stores at a mapped register base.
#pragma once

#include "platform/kernel/kernel.h"

// One 32-bit register access. Inside a window a device model registered (platform/dma/sim_register_window.h) the
// access goes to that model; anywhere else it is an ordinary volatile load or store.
ULONG READ_REGISTER_ULONG(volatile ULONG* Register);
VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value);
