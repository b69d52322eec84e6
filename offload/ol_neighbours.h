// What the offload device record and its bring-up use of neighbours that are not built yet: each is declared
// here and stands in as a named seam (offload/offload_seams.cpp, datapath/datapath_seams.cpp) until its owner
// replaces it.
#pragma once

#include "offload/ol_softc.h"
#include "transport/pcie_neighbours.h"

// Data path: contiguous memory of the device, the data-path device's suspended flag and its resume.
NTSTATUS MpAllocateContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID* va, ULONG* pa);
VOID MpFreeContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID va, ULONG pa);
ULONG ol_txrx_get_suspended(PVOID pdev);
VOID ol_txrx_set_suspended(PVOID pdev, ULONG flag);
VOID TalTxRxResume(PVOID pdev);
// Offload control: radio parameters, wake-on-wireless.
ULONG wmi_unified_pdev_set_param(struct wmi_handle* wmi, ULONG param, ULONG value);
ULONG ol_cvn_wow_enable(ol_cvn_softc* scn, ULONG option);
VOID ol_cvn_wow_reset(ol_cvn_softc* scn);
ULONG ol_cvn_wow_wakeup(ol_cvn_softc* scn);

// seam: filled by the second half of offload bring-up. Attach steps from WMI attach on: WMI attach, the wait for
// HTC ready, regulatory and data-path device, the WMI service connection with the service-ready, init and ready
// exchange, the radio's settings and operation slots. Entered once BMI Done has started the firmware, with HTC
// created and the HIF claimed; 0 or a failure status (the caller then stops and destroys HTC).
LONG ol_cvn_attach_firmware_channel(ol_cvn_softc* scn, PVOID nic_group, PVOID hook);
// seam: filled by the static osif operation table (offload/osif_ops_seam.cpp stands in): 257 slots whose first
// argument is the device handle or the softc; the offload attach stores the table in the NIC.
extern const PVOID* const ol_cvn_osif_ops;
// seam: filled by offload control's vap and vdev lifecycle (offload/vap_ops_seam.cpp stands in): fills the radio's
// vap operation slots.
VOID ol_cvn_vap_ops_attach(ol_cvn_softc* scn);
// seam: the matching teardown steps (statistics, WoW, regulatory, data-path device, WMI handle).
VOID ol_cvn_teardown_firmware_channel(ol_cvn_softc* scn, ULONG flag);

// Offload bring-up's framework attach (allocator and print callbacks); 0 or 0xC000009A.
ULONG ol_yvs_yvf_attach(ol_cvn_softc* scn);
// Destroys the framework instance of the round (the next round creates its own).
VOID ol_yvs_yvf_detach(ol_cvn_softc* scn);
