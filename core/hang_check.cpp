// The hang check and the internal reset (see hang_check.h). The check runs on the work-item thread; the reset's body
// holds AdapterMutex for its whole length, so it excludes pause and restart, power transitions and target recovery.
#include "core/hang_check.h"

#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/internal_reset.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_softc.h"
#include "ports/port_services.h"
#include "transport/pcie.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "wdi/wdi_control.h"

namespace {

constexpr ULONG kContextTag = 0x676E6148;  // 'Hang'
constexpr LONG kVapEventAwaited = 3;  // a port waiting for it is left alone
constexpr ULONG kCodeSendStall = 0x1D8;
constexpr ULONG kBugCheckOnSendStall = 0x8;  // bit of BugCheckOnTargetFailure
constexpr ULONG kDbgInternalReset = 0x4;
constexpr ULONG kDbgStallEscalation = 0x10;
constexpr ULONG kDbgNdisReset = 0x400;

// The component mask in force before the hang check raised it for a stall episode (0: none saved).
volatile LONG g_saved_components = 0;

// What the work item is handed: the offload device it checks.
struct hang_check_context {
  ol_cvn_softc* scn;
  ULONG reserved;
};

// The WDI dispatcher fills and clears the slot under its lock, on the platform's request and completion threads.
BOOLEAN PowerStatePending(PADAPTER a) {
  PWDI_ADAPTER_STATE w = a->pWdiState;
  if (w == nullptr) return FALSE;
  NdisAcquireSpinLock(&w->PendingPropertyLock);
  const BOOLEAN pending =
      w->PendingPropertyCmd.Request != nullptr && w->PendingPropertyCmd.Oid == OID_WDI_SET_POWER_STATE;
  NdisReleaseSpinLock(&w->PendingPropertyLock);
  return pending;
}

ULONG TargetStatus(PADAPTER a) {
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  return scn != nullptr ? (ULONG)ReadAcquire(&scn->target_status) : OL_TARGET_STATUS_UP;
}

hif_sc* HifOf(PADAPTER a) {
  auto* nic = (PNIC)a->pNic;
  return nic != nullptr && nic->sc_osdev != nullptr ? nic->sc_osdev->offload_hif : nullptr;
}

// A port whose vap runs (exists, is ready) and whose port does not wait for vap event 3.
BOOLEAN AnyRunningVap(PADAPTER a) {
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT port = MpAdapterPort(a, i);
    if (port == nullptr) continue;
    ieee80211_vap* vap = port->Vap;
    if (vap != nullptr && ieee80211_vap_ready_is_set(vap) && ReadAcquire(&port->VapEventKind) != kVapEventAwaited) {
      return TRUE;
    }
  }
  return FALSE;
}

// A check whose item the stopping dispatcher drops.
VOID DropHangCheck(PVOID Context, PMP_WORK_ITEM WorkItem) {
  MpFreeMemory(Context);
  MpWorkItemFree(WorkItem);
}

// A reset whose item the stopping dispatcher drops: the request ends as a refused one would, with its bits cleared.
VOID DropInternalReset(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* a = (PADAPTER)Context;
  NdisAcquireSpinLock(&a->StatusLock);
  MpAdapterClearStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED);
  NdisReleaseSpinLock(&a->StatusLock);
  MpWorkItemFree(WorkItem);
}

VOID RestoreComponents() {
  LONG saved = InterlockedExchange(&g_saved_components, 0);
  if (saved != 0) MpSetDebugComponents((ULONG)saved);
}

}  // namespace

ULONG MpHangCheckSavedComponents() { return (ULONG)ReadAcquire(&g_saved_components); }

NDIS_STATUS MPProcessCheckForHang(PADAPTER Adapter, ULONG) {
  if (Adapter == nullptr || MpDevicePowerState(Adapter) != MP_DEVICE_POWER_D0 || PowerStatePending(Adapter)) {
    return MP_HANG_CHECK_NOT_NOW;
  }
  ULONG status = TargetStatus(Adapter);
  if (status == OL_TARGET_STATUS_FAILED || status == OL_TARGET_STATUS_HALTED ||
      ReadAcquire(&Adapter->HangCheckInFlight) != 0) {
    return NDIS_STATUS_SUCCESS;
  }
  PMP_WORK_ITEM work = MpWorkItemAlloc(Adapter->MiniportAdapterHandle);
  if (work == nullptr) return NDIS_STATUS_SUCCESS;
  auto* context = (hang_check_context*)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(hang_check_context),
                                                        kContextTag, 16, __func__, __LINE__, 0);
  if (context == nullptr) {
    MpWorkItemFree(work);
    return NDIS_STATUS_SUCCESS;
  }
  context->scn = ol_cvn_softc_of(Adapter);
  context->reserved = 0;
  MpWorkItemSetDropRoutine(work, DropHangCheck);
  MpWorkItemQueue(work, MPCheckForHangWorkItem, context, 0, 0, 0);
  return NDIS_STATUS_SUCCESS;
}

VOID MPCheckForHangWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* context = (hang_check_context*)Context;
  ol_cvn_softc* scn = context != nullptr ? context->scn : nullptr;
  PADAPTER a = scn != nullptr && scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
  ULONG status = 0;
  if (a != nullptr) {
    if (MpDevicePowerState(a) == MP_DEVICE_POWER_D0 && !PowerStatePending(a)) {
      // Checks queued while work was held reach the system's worker threads together: one runs, the others find it
      // in flight and end, or they would race on the episode's counters.
      if (InterlockedCompareExchange(&a->HangCheckInFlight, 1, 0) == 0) {
        status = MPCheckForHang(a) ? 1u : 0u;
        InterlockedExchange(&a->HangCheckInFlight, 0);
      }
    } else {
      status = (ULONG)MP_HANG_CHECK_NOT_NOW;
    }
  }
  MpFreeMemory(context);
  MpWorkItemFree(WorkItem);
  MpLogPrint(0, "MP", nullptr, "MPCheckForHang status :0x%x.\n", status);
}

VOID MpLogPendingSends(PADAPTER Adapter) {
  MpLogPrint(0, "MP", nullptr, " pAdapter->PendingSends: %d\n", (int)ReadAcquire(&Adapter->PendingSends));
  ol_cvn_softc* scn = ol_cvn_softc_of(Adapter);
  ol_txrx_tx_desc_stats_print(scn != nullptr ? scn->txrx_pdev : nullptr);
}

BOOLEAN MPCheckForHang(PADAPTER Adapter) {
  const char* fn = "MPCheckForHang";
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(Adapter, MP_REG_GROUP_GLOBAL);
  if (g0 == nullptr || g0->DisableCheckForhang) return FALSE;
  if (!AnyRunningVap(Adapter)) return FALSE;
  hif_sc* sc = HifOf(Adapter);
  if (sc == nullptr) return FALSE;
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_DOT11_RESET)) {
    MP_LOG(MP_DBG_HANG_CHECK, 1, "MpCheckForHang: reset in progress\n");
    return FALSE;
  }
  if (ReadAcquire(&Adapter->PendingSends) == 0) return FALSE;
  PMP_PORT port0 = MpAdapterPort(Adapter, 0);
  if (port0 != nullptr && wlan_check_hang(port0->Vap)) {
    MP_LOG(MP_DBG_HANG_CHECK, 1, "%s: Port0 is paused by Firmware.\n", fn);
    return FALSE;
  }
  if (ReadAcquire(&Adapter->UapsdPortCount) != 0) return FALSE;

  const ULONGLONG total = (ULONGLONG)InterlockedCompareExchange64(&Adapter->TotalTransmits, 0, 0);
  if (total != Adapter->LastTotalTransmits) {
    MP_LOG(MP_DBG_HANG_CHECK, 1, "%s: Transmissions are working properly.\n", fn);
    RestoreComponents();
    Adapter->StallPeriods = 0;
    Adapter->LastTotalTransmits = total;
    Adapter->HangResetCount = 0;
    return FALSE;
  }
  // Sends stall: the hang check and the escalation are logged until transmits move again.
  if (ReadAcquire(&g_saved_components) == 0) {
    const ULONG components = MpDebugComponents();
    InterlockedExchange(&g_saved_components, (LONG)components);
    MpSetDebugComponents(components | MP_DBG_HANG_CHECK | kDbgStallEscalation);
  }
  MP_LOG(MP_DBG_HANG_CHECK, 1, "%s: %d sample periods of total transmits have occured\n", fn,
         (int)Adapter->StallPeriods);
  Adapter->StallPeriods++;
  ol_cvn_pci_check_ce_status(sc, TRUE);
  MpLogPendingSends(Adapter);
  if (Adapter->StallPeriods == 2 && (MpDebugComponents() & kDbgStallEscalation)) {
    MpLogPrint(1, "MP", nullptr, "%s: If one more CheckForHang detects stalled sends, we will reset! Investigate\n",
               fn);
  }
  if (Adapter->HangResetCount < MP_HANG_RESETS_PER_EPISODE) {
    Adapter->HangResetCount++;
    MpLogPrint(1, "MP", nullptr, "%s: ***Do internal reset count=%d \n", fn, (int)Adapter->HangResetCount);
    Mp11InternalReset(Adapter);
  }
  if (Adapter->StallPeriods < MP_HANG_STALL_PERIODS) return FALSE;
  Adapter->NdisResetRequests++;
  MP_LOG(MP_DBG_HANG_CHECK, 1, "Send Engine seems to be stalled. Requesting reset\n");
  MP_LOG(kDbgNdisReset, 1, "Requesting reset from NDIS\n");
  MP_LOG(MP_DBG_HANG_CHECK, 1, "Reset should not occur normally! Investigate\n");
  ULONG status = TargetStatus(Adapter);
  if ((g0->BugCheckOnTargetFailure & kBugCheckOnSendStall) && status != OL_TARGET_STATUS_FAILED &&
      status != OL_TARGET_STATUS_SUSPENDED) {
    TalTxRxResetEvent(Adapter);
    ol_cvn_pci_check_ce_status(sc, TRUE);
    cvn_pcie_bug_check(sc, kCodeSendStall, Adapter->StallPeriods, Adapter->HangResetCount, 0, 0);
  } else if (Adapter->StallPeriods == MP_HANG_STALL_PERIODS) {
    // The internal resets did not move the sends: the platform's reset is asked for, once per stall episode
    // (the firmware-stall indication, after which the platform resets the device).
    MpWdiIndicateFwStall(Adapter);
  }
  return TRUE;
}

VOID Mp11InternalReset(PADAPTER Adapter) {
  const ULONG bits = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED;
  NdisAcquireSpinLock(&Adapter->StatusLock);
  const ULONG old = (ULONG)InterlockedOr(&Adapter->AdapterStatus, (LONG)bits);
  const ULONG requested_before = old & MP_ADAPTER_RESET_REQUESTED;
  // A reset pending or running, a dot11 reset, or a stop: nothing starts, and the bits go back to what they were.
  BOOLEAN refused = TRUE;
  if (old & MP_ADAPTER_RESET_IN_PROGRESS) {
    MpAdapterClearStatus(Adapter, MP_ADAPTER_RESET_REQUESTED & ~requested_before);
  } else if (old & MP_ADAPTER_DOT11_RESET) {
    MpAdapterClearStatus(Adapter, MP_ADAPTER_RESET_IN_PROGRESS | (MP_ADAPTER_RESET_REQUESTED & ~requested_before));
  } else if (old & MP_ADAPTER_HALT_IN_PROGRESS) {
    MpAdapterClearStatus(Adapter, bits);
  } else {
    refused = FALSE;
  }
  NdisReleaseSpinLock(&Adapter->StatusLock);
  if (refused) return;
  PMP_WORK_ITEM work = MpWorkItemAlloc(Adapter->MiniportAdapterHandle);
  if (work == nullptr) {
    NdisAcquireSpinLock(&Adapter->StatusLock);
    MpAdapterClearStatus(Adapter, bits);
    NdisReleaseSpinLock(&Adapter->StatusLock);
    return;
  }
  MP_LOG(kDbgInternalReset, 1, "****  INTERNAL RESET IN PROGRESS ****\n");
  MpWorkItemSetDropRoutine(work, DropInternalReset);
  MpWorkItemQueue(work, MpInternalResetWorkItem, Adapter, 0, 0, 0);
}

VOID MpInternalResetWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* a = (PADAPTER)Context;
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  if (MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY)) {
    // A target recovery runs (it takes this mutex only around its steps): it resets the ports itself on the new
    // firmware and clears the reset bits at its end, which keep connect and scan requests out until then.
    KeReleaseMutex(&a->AdapterMutex, FALSE);
    MpWorkItemFree(WorkItem);
    return;
  }
  NdisAcquireSpinLock(&a->StatusLock);
  MpAdapterSetStatus(a, MP_ADAPTER_RESET_IN_PROGRESS);
  NdisReleaseSpinLock(&a->StatusLock);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) Port11CancelScan(port, 0, 0);
  }
  MpPauseCountEnter(a);
  MP_RESET_REQUEST request = {MP_RESET_TYPE_DOT11,
                              MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF) ? 0u : MP_INTERNAL_RESET_FLAGS_RADIO_ON};
  MpResetInternalRoutine(a, &request, MpAdapterPort(a, 0));
  MpPauseCountLeave(a);
  NdisAcquireSpinLock(&a->StatusLock);
  MpAdapterClearStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED);
  NdisReleaseSpinLock(&a->StatusLock);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  MpWorkItemFree(WorkItem);
  MP_LOG(kDbgInternalReset, 1, "Internal reset completed asynchronously");
}
