// seam: stand-ins for the bug-check policy, the target-presence check and the offload device's counters, used by
// the copy engines and HIF until those layers land. Weak, so that the real definitions replace them.
#include "transport/transport_seams.h"

#include "core/log.h"
#include "transport/hif_pci.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

cvn_bug_check_seam_record cvn_pcie_bug_check_seam_records[32];
volatile LONG cvn_pcie_bug_check_seam_count = 0;

__attribute__((weak)) VOID cvn_pcie_bug_check(hif_sc*, ULONG code, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3,
                                              ULONG_PTR arg4) {
  LONG n = InterlockedIncrement(&cvn_pcie_bug_check_seam_count) - 1;
  if (n < 32) cvn_pcie_bug_check_seam_records[n] = {code, {arg1, arg2, arg3, arg4}};
  MpLogPrint(0, nullptr, nullptr, "%s: code 0x%lx (%Ix, %Ix, %Ix, %Ix)\n", "cvn_pcie_bug_check", code, arg1, arg2,
             arg3, arg4);
}

volatile LONG cvn_pci_targ_is_present_seam_calls = 0;

__attribute__((weak)) int cvn_pci_targ_is_present(hif_sc* sc, volatile ULONG*) {
  InterlockedIncrement(&cvn_pci_targ_is_present_seam_calls);
  if (hif_target_surprise_removed()) return 0;
  ULONG state = A_TARGET_READ(sc, HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_RTC_STATE_ADDRESS));
  return state != 0xFFFFFFFFu ? 1 : 0;
}

__attribute__((weak)) VOID ol_cvn_count_ce_ring_full(ol_cvn_softc*) {}
__attribute__((weak)) VOID ol_cvn_count_hif_send_shortage(ol_cvn_softc*) {}
__attribute__((weak)) VOID ol_cvn_parse_hw_file(ol_cvn_softc*) {}

__attribute__((weak)) ULONG WlanTargetRegBaseAddr(ULONG target_type, ULONG offset) {
  switch (target_type) {
    case 3: return 0x540600u + offset;
    case 9: return 0x500400u + offset;
    default: return 0x400800u + offset;
  }
}
