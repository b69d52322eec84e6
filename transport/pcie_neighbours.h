// What the PCIe device, its interrupts and the bug-check policy use of their neighbours: the keep-awake vote, and
// the offload, data-path, NIC, dump and WDI calls named by their owners.
#pragma once

#include "core/adapter.h"
#include "datapath/ol_txrx.h"  // pending transmit descriptors, and dropping them
#include "offload/ol_radio.h"   // the target suspend and resume commands
#include "offload/ol_softc.h"
#include "transport/hif.h"

// A keep-awake vote for the lifetime of the object (waiting for the target).
struct pcie_keep_awake {
  explicit pcie_keep_awake(PVOID sc) : sc_(sc) { HIFTargetSleepStateAdjust(sc_, FALSE, TRUE); }
  ~pcie_keep_awake() { HIFTargetSleepStateAdjust(sc_, TRUE, FALSE); }
  pcie_keep_awake(const pcie_keep_awake&) = delete;
  pcie_keep_awake& operator=(const pcie_keep_awake&) = delete;
  PVOID sc_;
};

// Wakes the target with the bounded wake loop (code 0x1D4 past 300 ms); TRUE when awake.
BOOLEAN pcie_wake_target(struct hif_sc* sc, ULONG line);

// Target failure and dumps.
ULONG ol_cvn_dump_target_ext(PADAPTER adapter, LONG kind, BOOLEAN files_allowed);
VOID ol_cvn_save_wmi_cmd_history(PADAPTER adapter);
VOID ol_cvn_save_wmi_event_history(PADAPTER adapter);
VOID ol_cvn_dump_ce_reg(PADAPTER adapter, BOOLEAN files_allowed);
VOID ol_cvn_dump_PCI_space(PADAPTER adapter, ULONG register_value);
VOID ol_cvn_free_dump_buffers(PADAPTER adapter, ULONG target_version);
