// What the offload device record and its bring-up use of neighbours: the built ones through their owners' headers,
// the rest declared here beside the modules that define them.
#pragma once

#include "datapath/ol_txrx.h"  // the data-path device: its attach and detach, suspend and resume
#include "diag/dbglog.h"
#include "diag/pktlog.h"
#include "diag/utf_relay.h"
#include "offload/ol_scanner.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"
#include "offload/wmi_tlv.h"
#include "transport/pcie_neighbours.h"

// Data path: contiguous memory of the device.
NTSTATUS MpAllocateContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID* va, ULONG* pa);
VOID MpFreeContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID va, ULONG pa);

// ----- Offload modules the bring-up attaches (each installs its own slots and events) -------------------------------
// Wake on wireless (offload/ol_wow.h), receive coalescing and chatter mode (offload/ol_chatter.h), the vap, node,
// resource-manager, power and scanner attaches (offload/ol_vap.h, offload/ol_scanner.h).
ULONG ol_cvn_wow_attach(ol_cvn_softc* scn);
ULONG ol_cvn_wow_detach(ol_cvn_softc* scn);
ULONG ol_cvn_chatter_attach(ol_cvn_softc* scn);
ULONG ol_cvn_chatter_detach(ol_cvn_softc* scn);

// ----- Radio slots of other modules that the offload device attach installs -----------------------------------------
// The OBSS scan slots of vap parameters and OBSS scanning: (vap, update flag) and (vap).
LONG_PTR ol_cvn_enable_obss_scan(void* vap, ...);
LONG_PTR ol_cvn_disable_obss_scan(void* vap, ...);

// Offload bring-up's framework attach (allocator and print callbacks); 0 or 0xC000009A.
ULONG ol_yvs_yvf_attach(ol_cvn_softc* scn);
// Destroys the framework instance of the round (the next round creates its own).
VOID ol_yvs_yvf_detach(ol_cvn_softc* scn);
