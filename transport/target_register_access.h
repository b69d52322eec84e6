// The guarded access to the target's registers: no access while the adapter is marked surprise-removed (reads
// then yield all ones), a full barrier before each access, and writes to interrupt, reset, wake and index
// registers read back so that they reach the chip before the caller goes on.
#pragma once

#include "platform/kernel/kernel.h"

struct hif_sc;

// True while the adapter is marked surprise-removed (no register may be touched).
BOOLEAN hif_target_surprise_removed();
ULONG A_TARGET_READ(hif_sc* sc, ULONG offset);
VOID A_TARGET_WRITE(hif_sc* sc, ULONG offset, ULONG value);
// A write that is read back.
VOID A_TARGET_WRITE_FLUSH(hif_sc* sc, ULONG offset, ULONG value);

// True when the RTC state field of the host table reads "on" (the target is awake).
BOOLEAN cvn_pci_target_awake_check(hif_sc* sc);
