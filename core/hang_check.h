// The hang check the data path's one-second timer schedules (sends pending while the transmit count stands still
// ask for internal resets and, after three stalled periods, report a hang), and the adapter's internal reset.
#pragma once

#include "core/adapter.h"
#include "core/os_services.h"

// Not now: no adapter, not in D0, or a power-state change is pending.
#define MP_HANG_CHECK_NOT_NOW ((NDIS_STATUS)0xC0230011L)
// Internal resets allowed per stall episode, and the stalled periods after which a hang is reported.
#define MP_HANG_RESETS_PER_EPISODE 3u
#define MP_HANG_STALL_PERIODS 3u
// A reset request asks the 802.11 stack for its full reset start and end; the internal reset's flags with the radio
// on.
#define MP_INTERNAL_RESET_FLAGS_RADIO_ON 0x11u

// From the one-second timer (flags 0): queues the hang check's work item unless the target is down or a check still
// runs.
NDIS_STATUS MPProcessCheckForHang(PADAPTER Adapter, ULONG Flags);
VOID MPCheckForHangWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem);
// TRUE when a hang was detected (sends stalled for the third period or more).
BOOLEAN MPCheckForHang(PADAPTER Adapter);
VOID MpLogPendingSends(PADAPTER Adapter);
// Requests an internal reset (nothing when one is pending or running, during a dot11 reset or after stop).
VOID Mp11InternalReset(PADAPTER Adapter);
VOID MpInternalResetWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem);
// The component mask the hang check saved while sends stall (0: none saved).
ULONG MpHangCheckSavedComponents();
