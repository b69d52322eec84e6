// What the NIC layer uses of its neighbours that are not built yet: each stands in as a named seam
// (ports/nic_seams.cpp, datapath/datapath_seams.cpp) until its owner replaces it.
#pragma once

#include "offload/ol_neighbours.h"
#include "ports/nic.h"

// Data path (datapath/tx_dma.cpp): scatter-gather DMA set-up and the transmit DMA pool of the management-frame
// records.
NDIS_STATUS MpInitializeDma(PADAPTER adapter, PULONG error_code, PULONG error_value);
VOID MpDeregisterScatterGatherDma(PADAPTER adapter);
VOID MpAllocTxDmaPool(PNIC nic, ULONG count);
NDIS_STATUS MpAllocTxDmaBuf(PNIC nic, ULONG size, PTX_MMPDU record);
VOID MpResetTxDmaPool(PNIC nic);
VOID MpFreeTxDmaPool(PNIC nic);
VOID MpFreeTxDmaDirectAllocBuf(PNIC nic, PTX_MMPDU record);
// NIC power management: SoC deep sleep and watchdog, RF kill, wake-on-wireless support.
VOID Hw11NicDeepSleepEnable(PNIC nic, USHORT device_id, UCHAR revision);
VOID Hw11RFKillCfg(PNIC nic);
BOOLEAN Hw11IsWowSupported(PNIC nic);
// Platform clients: the firmware debug log's level and module masks (diag/dbglog.h).
VOID dbglog_configure(ol_cvn_softc* scn, BOOLEAN enable, ULONG level, ULONG module1, ULONG module2);
// Offload control: the RF and LED states (1 on, 0 off); the WMI GPIO output (pin, level; 0 when sent).
VOID ol_cvn_set_rf_state(ol_cvn_softc* scn, ULONG on);
VOID ol_cvn_set_led_state(ol_cvn_softc* scn, ULONG on);
ULONG wmi_unified_gpio_output(ol_cvn_softc* scn, ULONG pin, ULONG level);
