// What the copy engines, HIF and BMI use of layers that are not built yet. Each is a named seam (see
// transport_seams.cpp) that the owning layer replaces.
#pragma once

#include "platform/kernel/kernel.h"

struct hif_sc;
struct ol_cvn_softc;

// seam: filled by the bug-check policy. Until it lands the call is recorded (first 32 calls) and logged.
VOID cvn_pcie_bug_check(hif_sc* sc, ULONG code, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4);
typedef struct cvn_bug_check_seam_record {
  ULONG code;
  ULONG_PTR args[4];
} cvn_bug_check_seam_record;
extern cvn_bug_check_seam_record cvn_pcie_bug_check_seam_records[32];
extern volatile LONG cvn_pcie_bug_check_seam_count;

// seam: filled by the target-presence check of the bug-check policy: 1 while the RTC state reads as a value. Until it
// lands the calls are counted.
int cvn_pci_targ_is_present(hif_sc* sc, volatile ULONG* mem);
extern volatile LONG cvn_pci_targ_is_present_seam_calls;

// seam: filled by the offload device record: its ring-full counter and its send-slot shortage counter.
VOID ol_cvn_count_ce_ring_full(ol_cvn_softc* scn);
VOID ol_cvn_count_hif_send_shortage(ol_cvn_softc* scn);
// seam: filled by offload control's register patch file (re-applied on every copy-engine send).
VOID ol_cvn_parse_hw_file(ol_cvn_softc* scn);

// seam: filled by the driver core: target address of the target type's host-interest area plus the offset.
ULONG WlanTargetRegBaseAddr(ULONG target_type, ULONG offset);
