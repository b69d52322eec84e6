// What the driver core uses of the data path.
#pragma once

#include "platform/ndis/ndis.h"

// Waits (bounded, 1.024 s) until no transmit frame is pending on the data-path device; 1 when none was, 0 after
// the remaining frames were discarded.
ULONG TalTxWaitForPending(PVOID TxRxPdev);
// Cancels the data-path device's one-second timer when it is allocated.
VOID TalTxCancelThrottleTimer(PVOID TxRxPdev);
// Cancels the data path's one-second timer (which also ends the hang checks it schedules).
VOID TalTxRxResetEvent(PVOID Adapter);
// Registers a port's vap with its data-path vdev: the port's receive callbacks go to the vdev and the transmit
// entry points come back into the port. 0, or 0xC0000001 when the vap has no data-path vdev.
struct _MP_PORT;
struct ieee80211_vap;
NDIS_STATUS MpInitializeVapTxrx(struct _MP_PORT* Port, struct ieee80211_vap* Vap);
