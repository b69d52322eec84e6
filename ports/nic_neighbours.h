// What the NIC layer uses of its neighbours: the data path's transmit DMA pool of management-frame records
// (datapath/tx_dma.cpp) and the NIC's power management (ports/nic_power.cpp).
#pragma once

#include "datapath/ol_txrx.h"
#include "diag/dbglog.h"  // the firmware debug log's level and module masks
#include "offload/ol_neighbours.h"
#include "ports/nic.h"

// Data path (datapath/tx_dma.cpp): the transmit DMA pool of the management-frame records (its scatter-gather DMA
// set-up comes from datapath/ol_txrx.h).
VOID MpAllocTxDmaPool(PNIC nic, ULONG count);
NDIS_STATUS MpAllocTxDmaBuf(PNIC nic, ULONG size, PTX_MMPDU record);
VOID MpResetTxDmaPool(PNIC nic);
VOID MpFreeTxDmaPool(PNIC nic);
VOID MpFreeTxDmaDirectAllocBuf(PNIC nic, PTX_MMPDU record);
// NIC power management: SoC deep sleep and watchdog, wake-on-wireless support.
VOID Hw11NicDeepSleepEnable(PNIC nic, USHORT device_id, UCHAR revision);
BOOLEAN Hw11IsWowSupported(PNIC nic);
