// What the copy engines, HIF and BMI use of other layers. Each comes from its owner.
#pragma once

#include "core/hang_diagnose.h"  // the host-interest address of a target type
#include "platform/kernel/kernel.h"

struct hif_sc;
struct ol_cvn_softc;

// The bug-check policy and the target-presence check (transport/pcie.h).
VOID cvn_pcie_bug_check(hif_sc* sc, ULONG code, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4);
int cvn_pci_targ_is_present(hif_sc* sc, volatile ULONG* mem);

// The offload device record's ring-full and send-slot shortage counters (offload/ol_device.cpp).
VOID ol_cvn_count_ce_ring_full(ol_cvn_softc* scn);
VOID ol_cvn_count_hif_send_shortage(ol_cvn_softc* scn);
// Offload control's register patch file, re-applied on every copy-engine send (offload/target_setup.cpp).
VOID ol_cvn_parse_hw_file(ol_cvn_softc* scn);
