// The bug-check policy: every unrecoverable condition hands its code here; the fixed table decides whether it ends
// in a bug check, whether the host dumps are written first and whether, with LE hang detection, the platform is
// asked to reset the device instead. Also the target-presence check and the cold reset's delayed bug checks.
#include "core/config.h"
#include "core/log.h"
#include "ports/port_services.h"
#include "transport/pcie.h"
#include "transport/pcie_neighbours.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"
#include "wdi/wdi_control.h"

namespace {

#define BC_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)

constexpr ULONG kPciSpaceRegister = 0x90C;
constexpr ULONG kRtcGone = 0xFFFFFFFFu;

const cvn_bug_check_policy kPolicy[] = {
    {0x1D2, CVN_BUGCHECK_ASSERT, FALSE, TRUE, TRUE},  // platform reset only when no bug check is chosen
    {0x1D3, CVN_BUGCHECK_LOST, FALSE, TRUE, TRUE},    // platform reset when Enable1D3PLDR is set
    {0x1D4, CVN_BUGCHECK_LOST, TRUE, TRUE, TRUE},
    {0x1D5, 1, TRUE, FALSE, TRUE},
    {0x1D8, 3, TRUE, TRUE, TRUE},
    {0x1D9, 5, TRUE, FALSE, TRUE},
    {0x1DA, CVN_BUGCHECK_ALWAYS, FALSE, TRUE, TRUE},
    {0x1DB, CVN_BUGCHECK_ALWAYS, FALSE, TRUE, TRUE},
    {0x1DE, CVN_BUGCHECK_ALWAYS, TRUE, TRUE, FALSE},
    {0x1DF, CVN_BUGCHECK_ALWAYS, FALSE, TRUE, TRUE},
    {0x2D1, CVN_BUGCHECK_ALWAYS, TRUE, FALSE, TRUE},
    {0x2D5, 2, TRUE, FALSE, TRUE},
    {0x2D6, CVN_BUGCHECK_ALWAYS, FALSE, FALSE, FALSE},
    {0x3D2, 6, FALSE, FALSE, TRUE},
    {0x3D3, 7, TRUE, FALSE, TRUE},
    {0x3D6, 2, TRUE, FALSE, TRUE},
    {0x3D7, 4, TRUE, TRUE, TRUE},
};
const cvn_bug_check_policy kNever = {0, CVN_BUGCHECK_NEVER, FALSE, FALSE, FALSE};

MpConfigGroup0* BugCheckGroup0(PADAPTER a) {
  return a->pStaticConfig != nullptr ? (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL) : nullptr;
}
MpConfigGroup7* Group7(PADAPTER a) {
  return a->pStaticConfig != nullptr ? (MpConfigGroup7*)MpGetConfigGroup(a, MP_REG_GROUP_FW_LOG) : nullptr;
}

BOOLEAN Decides(PADAPTER a, const cvn_bug_check_policy& p) {
  MpConfigGroup0* g0 = BugCheckGroup0(a);
  ULONG failure = g0 != nullptr ? g0->BugCheckOnTargetFailure : 0x122;
  switch (p.decision_bit) {
    case CVN_BUGCHECK_ALWAYS: return TRUE;
    case CVN_BUGCHECK_NEVER: return FALSE;
    case CVN_BUGCHECK_LOST: return (g0 != nullptr ? g0->BugCheckOnTargetLost : 1) != 0;
    case CVN_BUGCHECK_ASSERT: return (failure & 1u) && a->DriverMode == 0;
    default: return (failure >> p.decision_bit) & 1u;
  }
}

// The adapter's host-interface state now (null once the PCIe device is gone).
hif_sc* AdapterHif(PADAPTER a) {
  PNIC nic = a != nullptr ? (PNIC)a->pNic : nullptr;
  return nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->offload_hif : nullptr;
}

// Sets the dump-running bit unless a dump runs or ran already; TRUE when this caller is to dump.
BOOLEAN ClaimDump(PADAPTER a) {
  for (;;) {
    LONG status = ReadAcquire(&a->AdapterStatus);
    if ((ULONG)status & (MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED)) return FALSE;
    if (InterlockedCompareExchange(&a->AdapterStatus, status | (LONG)MP_ADAPTER_DUMP_RUNNING, status) == status) {
      return TRUE;
    }
  }
}

// The rest of the policy: at passive level the dumps, then the stall indication or the bug check. Above it (no
// work item could be had) only the decision is carried out: dumps and files wait on a mutex and write files.
struct Pending {
  ULONG code;
  ULONG_PTR args[4];
  BOOLEAN decided;
  BOOLEAN platform_reset;
  BOOLEAN host_dumps;
  BOOLEAN files;
};

VOID Finish(PADAPTER a, hif_sc* sc, const Pending& p) {
  const BOOLEAN passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
  BOOLEAN dumped = FALSE;
  ULONG dump_result = 0;
  ULONG target_status = sc != nullptr && sc->scn != nullptr ? (ULONG)ReadAcquire(&sc->scn->target_status) : 0;
  if (passive && a->DriverMode == 0 && p.host_dumps && target_status != OL_TARGET_STATUS_SUSPENDED) {
    if (ClaimDump(a)) {
      KeWaitForSingleObject(&a->DumpMutex, Executive, KernelMode, FALSE, nullptr);
      dump_result = ol_cvn_dump_target_ext(a, -1, p.files);
      KeReleaseMutex(&a->DumpMutex, FALSE);
      MpAdapterSetStatus(a, MP_ADAPTER_DUMPED);
      MpAdapterClearStatus(a, MP_ADAPTER_DUMP_RUNNING);
      dumped = TRUE;
    } else {
      BC_LOG("%s:Target already dumpped, skip dumpping target\n", "cvn_pcie_bug_check");
    }
    if (p.files) {
      MpConfigGroup7* g7 = Group7(a);
      if (g7 == nullptr || g7->CmdHistoryLog) ol_cvn_save_wmi_cmd_history(a);
      if (g7 != nullptr && g7->EventHistoryLog) ol_cvn_save_wmi_event_history(a);
    }
    ol_cvn_dump_ce_reg(a, p.files);
  }
  if (!MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN)) {
    if (p.decided && passive) {
      ULONG reg = MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED) || sc == nullptr
                      ? 0xFFFFFFFFu
                      : A_TARGET_READ(sc, kPciSpaceRegister);
      ol_cvn_dump_PCI_space(a, reg);
    }
    if (!MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN)) {
      if (a->LeHangDetectionRR == 1 && p.platform_reset) {
        BC_LOG("LE Hang Detection, Bug check: 0x%x, param1:0x%x, param2:0x%x, param3:0x%x, param4:0x%x\n", p.code,
               (ULONG)p.args[0], (ULONG)p.args[1], (ULONG)p.args[2], (ULONG)p.args[3]);
        if (sc != nullptr) ol_config_ce_interrupt(sc, FALSE);
        MpWdiIndicateFwStall(a);
      } else if (p.decided) {
        KeBugCheckEx(p.code, p.args[0], p.args[1], p.args[2], p.args[3]);
      } else {
        BC_LOG("WARNING: No bug check or PLDR enabled.");
      }
    }
  }
  if (dumped && dump_result != 0) {
    ol_cvn_free_dump_buffers(a, sc != nullptr && sc->scn != nullptr ? sc->scn->target_version : 0);
  }
}

// The work item runs later, perhaps after the PCIe device was removed: it takes the host-interface state the
// adapter has then, never the caller's.
// The NIC's suspend and the close free the host-interface state under the adapter mutex, so the item holds it across
// the policy (recursive for its owner: the dumps may take it again) and lets it go on every way out, the bug check
// included. A device detached meanwhile is handed over as none.
VOID FinishWorkItem(PVOID context, struct _MP_WORK_ITEM* work_item) {
  struct owned_pending {
    Pending* p;
    struct _MP_WORK_ITEM* item;
    ~owned_pending() {
      ExFreePool(p);
      MpWorkItemFree(item);
    }
  } owned{(Pending*)context, work_item};
  PADAPTER a = MpGlobalAdapter;
  if (a == nullptr) return;
  struct held_mutex {
    PKMUTEX mutex;
    ~held_mutex() { KeReleaseMutex(mutex, FALSE); }
  };
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  held_mutex held{&a->AdapterMutex};
  hif_sc* sc = AdapterHif(a);
  if (sc != nullptr && sc->scn != nullptr && __atomic_load_n(&sc->scn->device_attached, __ATOMIC_SEQ_CST) == 0) {
    sc = nullptr;
  }
  Finish(a, sc, *owned.p);
}

}  // namespace

const cvn_bug_check_policy* cvn_pcie_bug_check_policy(ULONG code) {
  for (const cvn_bug_check_policy& p : kPolicy) {
    if (p.code == code) return &p;
  }
  return &kNever;
}

VOID cvn_pcie_bug_check(hif_sc* sc, ULONG code, ULONG_PTR arg1, ULONG_PTR arg2, ULONG_PTR arg3, ULONG_PTR arg4) {
  PADAPTER a = MpGlobalAdapter;
  if (a == nullptr) return;
  for (LONG n = ReadAcquire(&MpBugCheckRecordsSinceLoad); n < (LONG)MP_BUGCHECK_RECORD_COUNT;
       n = ReadAcquire(&MpBugCheckRecordsSinceLoad)) {
    if (InterlockedCompareExchange(&MpBugCheckRecordsSinceLoad, n + 1, n) != n) continue;
    LARGE_INTEGER now, local;
    KeQuerySystemTime(&now);
    ExSystemTimeToLocalTime(&now, &local);
    a->BugCheckRecords[n].Code = code;
    RtlTimeToTimeFields(&local, &a->BugCheckRecords[n].LocalTime);
    break;
  }
  if (MpAdapterTestStatus(a, MP_ADAPTER_BUGCHECK_HIT)) {
    BC_LOG("%s:skip this bugcheck %x as there's already 1 bugcheck hit\n", "cvn_pcie_bug_check", code);
    return;
  }
  if (MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN)) {
    BC_LOG("%s:skip this bugcheck %x as shutdown is in progress\n", "cvn_pcie_bug_check", code);
    return;
  }
  const cvn_bug_check_policy& policy = *cvn_pcie_bug_check_policy(code);
  Pending p = {code, {arg1, arg2, arg3, arg4}, Decides(a, policy), policy.platform_reset, policy.host_dumps,
               MpDevicePowerState(a) != MP_DEVICE_POWER_D3 && code != 0x1DE && code != 0x2D6};
  MpConfigGroup0* g0 = BugCheckGroup0(a);
  if (code == 0x1D2) p.platform_reset = !p.decided;
  if (code == 0x1D3) p.platform_reset = g0 == nullptr || g0->Enable1D3PLDR != 0;
  // Only the first caller that chooses a bug check goes on: one racing it past the test above stops here.
  if (p.decided && (MpAdapterSetStatus(a, MP_ADAPTER_BUGCHECK_HIT) & MP_ADAPTER_BUGCHECK_HIT)) {
    BC_LOG("%s:skip this bugcheck %x as there's already 1 bugcheck hit\n", "cvn_pcie_bug_check", code);
    return;
  }
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
    auto* later = (Pending*)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(Pending), VK_TAG('C', 'v', 'n', 'B'));
    PMP_WORK_ITEM work = later != nullptr ? MpWorkItemAlloc(a->MiniportAdapterHandle) : nullptr;
    if (work != nullptr) {
      *later = p;
      // Run even when the adapter's work items are being stopped: the decision must not be lost.
      MpWorkItemQueue(work, FinishWorkItem, later, 0, 0, 1);
      return;
    }
    if (later != nullptr) ExFreePool(later);
  }
  Finish(a, sc, p);
}

int cvn_pci_targ_is_present(hif_sc* sc, volatile ULONG*) {
  PADAPTER a = MpGlobalAdapter;
  if (hif_target_surprise_removed()) return 0;
  ULONG rtc_address = HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS) + HST_REG(HST_RTC_STATE_ADDRESS);
  if (A_TARGET_READ(sc, rtc_address) != kRtcGone) return 1;
  BC_LOG("[SoC Power] %s(%d): Write chip is not present! \n", "cvn_pci_targ_is_present", 1087);
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) {
    LARGE_INTEGER d;
    d.QuadPart = -100LL * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &d);
  } else {
    for (ULONG i = 0; i < 4000; i++) KeStallExecutionProcessor(25);
  }
  if (hif_target_surprise_removed()) return 0;
  ULONG rtc = A_TARGET_READ(sc, rtc_address);
  if (rtc != kRtcGone) {
    BC_LOG("%s(%d): after OS_DELAY 100ms, the RTC_STATE_ADDRESS is 0x%08x\n", "cvn_pci_targ_is_present", 1095, rtc);
    return 1;
  }
  if (a == nullptr) return 0;
  if (MpAdapterTestStatus(a, MP_ADAPTER_INITIALIZING)) {
    BC_LOG("%s(%d): ERROR 1D3 crash!! but Initialize is in progress\n", "cvn_pci_targ_is_present", 1101);
    return 0;
  }
  if (Hw11CheckPciConfigSpace((PNIC)a->pNic)) {
    BC_LOG("%s(%d): ERROR 1D3 crash!! PCI Config space read ok\n", "cvn_pci_targ_is_present", 1106);
  } else {
    BC_LOG("%s(%d): ERROR 1D3 crash!! PCI Config space read failed, No valid VendID and DeviceID\n",
           "cvn_pci_targ_is_present", 1109);
  }
  if (MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN)) {
    BC_LOG("1d3 skipped because there is already shut down OID.\n");
    NdisAcquireSpinLock(&a->StatusLock);
    BC_LOG("set flag MP_ADAPTER_SURPRISE_REMOVED due to invalid PID/VID.\n");
    MpAdapterSetStatus(a, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_TARGET_LOST);
    NdisReleaseSpinLock(&a->StatusLock);
    return 0;
  }
  BC_LOG("%s(%d): ERROR 1D3 crash!!!\n", "cvn_pci_targ_is_present", 1117);
  cvn_pcie_bug_check(sc, 0x1D3, 1121, 0, 0, 0);
  return 1;
}

namespace {
VOID DelayedBugCheck(struct _MP_WORK_ITEM* work_item, ULONG code, ULONG line) {
  LARGE_INTEGER d;
  d.QuadPart = -5000LL * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &d);
  hif_sc* sc = AdapterHif(MpGlobalAdapter);
  MpWorkItemFree(work_item);
  cvn_pcie_bug_check(sc, code, line, 0, 0, 0);
}
}  // namespace

VOID bugcheck1DAWorkItem(PVOID, struct _MP_WORK_ITEM* work_item) { DelayedBugCheck(work_item, 0x1DA, 2520); }
VOID bugcheck1DBWorkItem(PVOID, struct _MP_WORK_ITEM* work_item) { DelayedBugCheck(work_item, 0x1DB, 2536); }
