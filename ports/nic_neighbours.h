// What the NIC layer uses of its neighbours that are not built yet: each stands in as a named seam
// (ports/nic_seams.cpp, datapath/datapath_seams.cpp) until its owner replaces it.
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
// NIC power management: SoC deep sleep and watchdog, RF kill, wake-on-wireless support.
VOID Hw11NicDeepSleepEnable(PNIC nic, USHORT device_id, UCHAR revision);
VOID Hw11RFKillCfg(PNIC nic);
VOID Hw11LedOn(PNIC nic);
BOOLEAN Hw11IsWowSupported(PNIC nic);
// Offload control: the RF and LED states (1 on, 0 off); the WMI GPIO output (pin, level; 0 when sent).
VOID ol_cvn_set_rf_state(ol_cvn_softc* scn, ULONG on);
VOID ol_cvn_set_led_state(ol_cvn_softc* scn, ULONG on);
ULONG wmi_unified_gpio_output(ol_cvn_softc* scn, ULONG pin, ULONG level);
