// What the driver core uses of the data path. The real data path implements these; until it lands,
// datapath/datapath_seams.cpp stands in for them.
#pragma once

#include "platform/kernel/kernel.h"

// Waits (bounded) until no transmit frame is pending on the data-path device.
VOID TalTxWaitForPending(PVOID TxRxPdev);
// Cancels the data-path device's transmit-throttle timer when it is allocated.
VOID TalTxCancelThrottleTimer(PVOID TxRxPdev);
// Logs the data-path device's free transmit-descriptor count.
VOID ol_txrx_tx_desc_stats_print(PVOID TxRxPdev);
// Cancels the data path's one-second timer (which also ends the hang checks it schedules).
VOID TalTxRxResetEvent(PVOID Adapter);
