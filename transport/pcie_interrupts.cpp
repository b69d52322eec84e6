// Interrupts of the PCIe device: registration with NDIS, the line and message service routines and DPCs (which
// only latch, acknowledge and wake), the interrupt-service thread that does all the work, activity reporting, the
// copy-engine interrupt toggle and the copy-engine status check.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_interrupt.h"
#include "transport/htc.h"
#include "transport/pcie.h"
#include "transport/pcie_common.h"
#include "transport/pcie_neighbours.h"
#include "transport/reg_tables.h"
#include "transport/target_register_access.h"

volatile LONG ol_cvn_pci_latched_cause = 0;

namespace {

#define INT_LOG(...) MpLogPrint(0, nullptr, nullptr, __VA_ARGS__)
constexpr KPRIORITY kServicePriority = 16;

using namespace pcie;

ULONG PcieCauseAddress() { return TGT_REG(TGT_SOC_CORE_BASE_ADDRESS) | TGT_REG(TGT_PCIE_INTR_CAUSE_ADDRESS); }
ULONG PcieClearAddress() { return TGT_REG(TGT_SOC_CORE_BASE_ADDRESS) + TGT_REG(TGT_PCIE_INTR_CLR_ADDRESS); }
ULONG FwBit() { return TGT_REG(TGT_FW_IND_HELPER); }
ULONG CeBits() { return TGT_REG(TGT_CE_INTR_BITS); }

BOOLEAN TargetFailed(hif_sc* sc) {
  return sc->scn != nullptr && (ULONG)ReadAcquire(&sc->scn->target_status) == OL_TARGET_STATUS_FAILED;
}
// The adapter is suspended for a low-power transition (the target suspended, not returning to D0): work held
// alone is not enough, the target may still be answering what the transition sends it.
BOOLEAN LowPower(PADAPTER a) { return a != nullptr && MpAdapterInLowPowerSuspend(a); }

VOID Dpc(hif_sc* sc, ULONG vector, BOOLEAN message, ULONG line) {
  InterlockedIncrement(&sc->intr_active);
  if (!TargetFailed(sc)) {
    PADAPTER a = Adapter();
    if (LowPower(a)) {
      INT_LOG("%s: line %d. status = %08x \n", message ? "ol_cvn_pci_msg_dpc" : "ol_cvn_pci_legacy_dpc", line,
              (ULONG)ReadAcquire(&a->AdapterStatus));
    } else if (message) {
      ol_cvn_pci_schedule_msg_dpc(sc, vector);
    } else {
      KeSetEvent(&sc->thread_wake, 0, FALSE);
    }
  }
  InterlockedDecrement(&sc->intr_active);
}

// The granted message count, published after the registration returns: an interrupt may already be handled on the
// service thread by then.
ULONG MessageCount(hif_sc* sc) { return (ULONG)ReadAcquire((volatile LONG*)&sc->num_msi); }
VOID SetMessageCount(hif_sc* sc, ULONG count) { InterlockedExchange((volatile LONG*)&sc->num_msi, (LONG)count); }

// HIF is stopping or being shut down (or gone): the handlers leave it and the engines alone. Called with the
// activity count raised, so that the shutdown, which marks it gone before it waits for the count, never frees it
// under a handler. A pass then counts nothing as served, so the passes end and the count drops, however fast the
// target keeps interrupting.
BOOLEAN HifStopping(hif_sc* sc) {
  if (ReadAcquire(&sc->hif_gone) != 0) return TRUE;
  hif_device* hif = sc->hif_device;
  return hif == nullptr || ReadAcquire(&hif->stopping) != 0;
}

// The engines of the data path's pipes (HTT's): the data path's stop frees what their completions reach.
ULONG DataEngines() {
  static const ULONG engines = [] {
    UCHAR ul = 0, dl = 0;
    int ul_polled = 0, dl_polled = 0;
    if (hif_pci_map_service_to_pipe(nullptr, HTT_DATA_MSG_SVC, &ul, &dl, &ul_polled, &dl_polled) != 0) return 0u;
    return (1u << ul) | (1u << dl);  // pipe n is engine n
  }();
  return engines;
}

// The engine of the data path's receive pipe.
ULONG DataReceiveEngine() {
  UCHAR ul = 0, dl = 0;
  int ul_polled = 0, dl_polled = 0;
  return hif_pci_map_service_to_pipe(nullptr, HTT_DATA_MSG_SVC, &ul, &dl, &ul_polled, &dl_polled) == 0 ? dl : CE_COUNT_MAX;
}

// A pass serves a data engine only outside the data path's hold. It counts itself in, then reads the hold; the stop
// sets the hold, then reads the count (both sequentially consistent): either the pass sees the hold and leaves the
// engine alone, or the stop sees the pass and waits until it is out.
VOID ServeEngine(hif_sc* sc, ULONG id) {
  if (!(DataEngines() & (1u << id))) {
    CE_per_engine_service(sc, id);
    return;
  }
  InterlockedIncrement(&sc->data_service_active);
  if (__atomic_load_n(&sc->ce_interrupts_held_off, __ATOMIC_SEQ_CST) == 0) CE_per_engine_service(sc, id);
  InterlockedDecrement(&sc->data_service_active);
}

// Every engine the summary has something of, each as above.
VOID ServeAnyEngine(hif_sc* sc) {
  pcie_keep_awake vote(sc);
  ULONG engines = CE_pending_engines(sc);
  for (ULONG id = 0; id < 8; id++) {
    if (engines & (1u << id)) ServeEngine(sc, id);
  }
}

VOID ThreadMain(PVOID context) {
  auto* sc = (hif_sc*)context;
  MpConfigGroup0* g0 = Group0();
  ULONG affinity = g0 != nullptr ? (g0->ThreadAffinity & 0xFF) : 0;
  if (affinity != 0) KeSetSystemAffinityThreadEx((KAFFINITY)affinity);
  KeSetPriorityThread(KeGetCurrentThread(), kServicePriority);
  KeSetEvent(&sc->thread_started, 0, FALSE);
  PVOID objects[2] = {&sc->thread_wake, &sc->thread_stop};
  for (;;) {
    NTSTATUS w = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (w == STATUS_WAIT_0 + 1) break;
    if (MessageCount(sc) == 0) {
      ol_cvn_pci_legacy_dpc_handler(sc);
      continue;
    }
    InterlockedIncrement(&sc->intr_active);
    MpConfigGroup4* g4 = Group4();
    BOOLEAN loop_ce1 = g4 == nullptr || g4->alwaysLoopCE1 != 0;
    BOOLEAN again = TRUE;
    while (again) {
      again = FALSE;
      for (ULONG v = 0; v < 8; v++) {
        BOOLEAN pending = ReadAcquire(&sc->msi_pending[v]) != 0;
        if (!pending && !(v == 1 && loop_ce1)) continue;
        if (TargetFailed(sc)) continue;
        PADAPTER a = Adapter();
        if (LowPower(a)) {
          INT_LOG("%s: line %d. status = %08x \n", "ol_cvn_pci_dpc_offload_thread", 1438,
                  (ULONG)ReadAcquire(&a->AdapterStatus));
          continue;
        }
        if (a != nullptr && MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_CE_INDEX_ERROR)) {
          cvn_pcie_bug_check(sc, 0x1DE, __LINE__, v, 0, 0);
          continue;
        }
        ol_cvn_pci_msg_dpc_handler(sc, v);
        again |= pending && !HifStopping(sc);
      }
    }
    InterlockedDecrement(&sc->intr_active);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

}  // namespace

// ----- Registration -------------------------------------------------------------------------------------------------

NDIS_STATUS ol_cvn_pci_register_interrupt(hif_sc* sc) {
  PADAPTER a = Adapter();
  if (a == nullptr) return NDIS_STATUS_FAILURE;
  // A recovery keeps the interrupt it had; one that a failed attach round gave back is registered again, or the
  // next round would never hear the bootloader.
  if (MpAdapterTestStatus(a, MP_ADAPTER_TARGET_RECOVERY) && a->InterruptHandle != nullptr) return NDIS_STATUS_SUCCESS;
  NDIS_MINIPORT_INTERRUPT_CHARACTERISTICS ch;
  std::memset(&ch, 0, sizeof(ch));
  ch.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INTERRUPT;
  ch.Header.Revision = NDIS_MINIPORT_INTERRUPT_REVISION_1;
  ch.Header.Size = NDIS_SIZEOF_MINIPORT_INTERRUPT_CHARACTERISTICS_REVISION_1;
  ch.InterruptHandler = ol_cvn_pci_legacy_isr;
  ch.InterruptDpcHandler = ol_cvn_pci_legacy_dpc;
  ch.DisableInterruptHandler = ol_cvn_pci_disable_interrupt;
  ch.EnableInterruptHandler = ol_cvn_pci_enable_interrupt;
  ch.MsiSupported = TRUE;
  ch.MsiSyncWithAllMessages = TRUE;
  ch.MessageInterruptHandler = ol_cvn_pci_msg_isr;
  ch.MessageInterruptDpcHandler = ol_cvn_pci_msg_dpc;
  ch.DisableMessageInterruptHandler = ol_cvn_pci_disable_msg_interrupt;
  ch.EnableMessageInterruptHandler = ol_cvn_pci_enable_msg_interrupt;
  // What the service routines and the thread read is set before the first interrupt can arrive.
  sc->ce_count = TGT_REG(TGT_CE_COUNT);
  NDIS_HANDLE handle = nullptr;
  NDIS_STATUS status = NdisMRegisterInterruptEx(a->MiniportAdapterHandle, sc, &ch, &handle);
  if (status != NDIS_STATUS_SUCCESS) {
    INT_LOG("%s: Failed to register interrupt with NDIS. Status = 0x%x\n", "ol_cvn_pci_register_interrupt", status);
    cvn_pcie_bug_check(sc, 0x3DC, sc->scn != nullptr ? (ULONG)ReadAcquire(&sc->scn->target_status) : 0, 0, 0, 0);
    return status;
  }
  a->InterruptHandle = handle;
  a->InterruptType = (ULONG)ch.InterruptType;
  if (ch.InterruptType == NDIS_CONNECT_MESSAGE_BASED && ch.MessageInfoTable != nullptr) {
    INT_LOG("%s: Ndis granted Message Signalled Interrupts: %d messages\n", "ol_cvn_pci_register_interrupt",
            ch.MessageInfoTable->MessageCount);
    a->InterruptMessageTable = ch.MessageInfoTable;
    SetMessageCount(sc, ch.MessageInfoTable->MessageCount);
    INT_LOG("Using MSI BASED INTERRUPT\n");
  } else {
    INT_LOG("%s: Ndis granted Line Interrupts\n", "ol_cvn_pci_register_interrupt");
    a->InterruptMessageTable = nullptr;
    SetMessageCount(sc, 0);
    INT_LOG("Using PCI Legacy Interrupt\n");
    pcie_wake_target(sc, __LINE__);
    A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
  }
  a->InterruptReportedActive = 1;
  return NDIS_STATUS_SUCCESS;
}

VOID ol_cvn_pci_deregister_interrupt(PADAPTER a) {
  if (a == nullptr || a->InterruptHandle == nullptr) return;
  NdisMDeregisterInterruptEx(a->InterruptHandle);
  a->InterruptHandle = nullptr;
  a->InterruptReportedActive = 0;
}

// ----- Line interrupt ------------------------------------------------------------------------------------------------

int ol_cvn_pci_legacy_intr_handler(hif_sc* sc, BOOLEAN from_isr, BOOLEAN check_sleep) {
  if (!from_isr) {
    A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
    return 1;
  }
  ULONG rtc = A_TARGET_READ(sc, RtcStateAddress());
  BOOLEAN was_awake = rtc != 0xFFFFFFFFu && (rtc & 0x2u);
  A_TARGET_WRITE_FLUSH(sc, WakeAddress(), HST_REG(HST_PCIE_SOC_WAKE_V_MASK));
  rtc = A_TARGET_READ(sc, RtcStateAddress());
  if (check_sleep && (rtc == 0xFFFFFFFFu || !(rtc & 0x1u))) {
    INT_LOG("Target is in sleep state but ISR toggled with %d.\n", rtc);
    return 0;
  }
  ULONG cause = A_TARGET_READ(sc, PcieCauseAddress());
  if (cause == 0xFFFFFFFFu || !(cause & PcieEnableMask())) {
    if (!was_awake) A_TARGET_WRITE_FLUSH(sc, WakeAddress(), HST_REG(HST_PCIE_SOC_WAKE_RESET));
    return 0;
  }
  // Added to what is latched and not yet serviced: the line can be unmasked again before the service thread runs
  // (the resume unmasks it twice), and a second interrupt that replaced the first one's cause lost it (a firmware
  // event whose cause bit was already acknowledged was never serviced).
  InterlockedOr(&ol_cvn_pci_latched_cause, (LONG)cause);
  A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), 0);
  A_TARGET_WRITE_FLUSH(sc, PcieClearAddress(), cause & PcieEnableMask());
  return 1;
}

BOOLEAN ol_cvn_pci_legacy_isr(NDIS_HANDLE context, PBOOLEAN queue_dpc, PULONG) {
  BOOLEAN claimed = ol_cvn_pci_legacy_intr_handler((hif_sc*)context, TRUE, TRUE) == 1;
  if (queue_dpc != nullptr) *queue_dpc = claimed;
  return claimed;
}

VOID ol_cvn_pci_legacy_dpc(NDIS_HANDLE context, PVOID, PVOID, PVOID) { Dpc((hif_sc*)context, 0, FALSE, 225); }

VOID ol_cvn_pci_disable_interrupt(NDIS_HANDLE context) {
  A_TARGET_WRITE_FLUSH((hif_sc*)context, PcieEnableAddress(), 0);
}

VOID ol_cvn_pci_enable_interrupt(NDIS_HANDLE context) {
  A_TARGET_WRITE_FLUSH((hif_sc*)context, PcieEnableAddress(), PcieEnableMask());
}

VOID ol_cvn_pci_legacy_dpc_handler(hif_sc* sc) {
  InterlockedIncrement(&sc->intr_active);
  // The causes latched so far are taken at once: one latched while they are serviced (the line unmasked meanwhile)
  // stays for the next pass, which its service routine's wake-up brings.
  ULONG cause = (ULONG)InterlockedExchange(&ol_cvn_pci_latched_cause, 0);
  // The line the service routine masked is unmasked whether or not there was anything to service it with: without
  // a HIF device the cause is dropped, and a probe under way hears the target again. A mask the host put on
  // meanwhile (ol_config_ce_interrupt) stays: the check and the write are one step against the host's toggle.
  auto unmask = [sc] {
    KIRQL irql;
    KeAcquireSpinLock(&sc->ce_lock, &irql);
    if (ReadAcquire(&sc->ce_interrupts_held_off) == 0) ol_cvn_pci_legacy_intr_handler(sc, FALSE, FALSE);
    KeReleaseSpinLock(&sc->ce_lock, irql);
  };
  if (HifStopping(sc)) {
    unmask();
  } else {
    pcie_keep_awake vote(sc);
    if (cause == 0) {
      INT_LOG("[HIF] %s: Leagcy DPC is entered but no int_s toggled yet.\n", "ol_cvn_pci_legacy_dpc_handler");
      HIF_fw_interrupt_handler(nullptr, sc);
      ServeAnyEngine(sc);
    } else {
      if (cause & FwBit()) HIF_fw_interrupt_handler(nullptr, sc);
      if (cause & CeBits()) ServeAnyEngine(sc);
    }
    unmask();
  }
  InterlockedDecrement(&sc->intr_active);
}

// ----- Message-signalled interrupts ---------------------------------------------------------------------------------

BOOLEAN ol_cvn_pci_msg_isr(NDIS_HANDLE, ULONG, PBOOLEAN queue_dpc, PULONG) {
  if (queue_dpc != nullptr) *queue_dpc = TRUE;
  return TRUE;
}

VOID ol_cvn_pci_msg_dpc(NDIS_HANDLE context, ULONG message, PVOID, PVOID, PVOID) {
  Dpc((hif_sc*)context, message, TRUE, 370);
}

VOID ol_cvn_pci_disable_msg_interrupt(NDIS_HANDLE context, ULONG) {
  CE_disable_interrupts_all_nolock((hif_sc*)context);
}

VOID ol_cvn_pci_enable_msg_interrupt(NDIS_HANDLE context, ULONG) {
  CE_enable_interrupts_all_nolock((hif_sc*)context);
}

VOID ol_cvn_pci_schedule_msg_dpc(hif_sc* sc, ULONG vector) {
  if (vector < 8) InterlockedExchange(&sc->msi_pending[vector], 1);
  KeSetEvent(&sc->thread_wake, 0, FALSE);
}

VOID ol_cvn_pci_msg_dpc_handler(hif_sc* sc, ULONG vector) {
  if (vector < 8) InterlockedExchange(&sc->msi_pending[vector], 0);
  if (HifStopping(sc)) return;
  if (MessageCount(sc) < 8) {
    HIF_fw_interrupt_handler(nullptr, sc);
    ServeAnyEngine(sc);
  } else if (vector == 0) {
    ol_cvn_softc* scn = sc->scn;
    if (scn != nullptr && __atomic_load_n(&scn->device_attached, __ATOMIC_SEQ_CST)) {
      HIF_fw_interrupt_handler(nullptr, sc);
    }
  } else if (vector < 8) {
    ServeEngine(sc, vector - 1);
  }
}

BOOLEAN ol_cvn_pci_interrupts_enabled(hif_sc* sc) {
  return sc->num_msi != 0 ? CE_interrupts_enabled(sc) : ol_cvn_pci_line_interrupts_enabled(sc);
}

BOOLEAN ol_cvn_pci_interrupts_held_off(hif_sc* sc) {
  return ReadAcquire(&sc->ce_interrupts_held_off) != 0 && !ol_cvn_pci_interrupts_enabled(sc);
}

BOOLEAN ol_cvn_pci_line_interrupts_enabled(hif_sc* sc) {
  return A_TARGET_READ(sc, PcieEnableAddress()) == PcieEnableMask();
}

// ----- Activity reports ----------------------------------------------------------------------------------------------

namespace {
IO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS MessageConnection(PADAPTER a) {
  IO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS p = {};
  p.Version = CONNECT_MESSAGE_BASED;
  p.ConnectionContext.InterruptMessageTable = (PIO_INTERRUPT_MESSAGE_INFO)a->InterruptMessageTable;
  return p;
}
}  // namespace

VOID ol_cvn_pci_report_interrupt_active(hif_sc* sc, ULONG) {
  PADAPTER a = Adapter();
  if (a == nullptr) return;
  if (a->InterruptType == PCIE_INTR_TYPE_MESSAGE) {
    IO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS p = MessageConnection(a);
    IoReportInterruptActive(&p);
  } else {
    pcie_wake_target(sc, __LINE__);
    A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), PcieEnableMask());
  }
  a->InterruptReportedActive = 1;
}

VOID ol_cvn_pci_report_interrupt_inactive(hif_sc*) {
  PADAPTER a = Adapter();
  if (a == nullptr) return;
  if (a->InterruptType == PCIE_INTR_TYPE_MESSAGE) {
    IO_REPORT_INTERRUPT_ACTIVE_STATE_PARAMETERS p = MessageConnection(a);
    IoReportInterruptInactive(&p);
  }
  a->InterruptReportedActive = 0;
}

// ----- The interrupt-service thread ---------------------------------------------------------------------------------

NTSTATUS ol_cvn_pci_start_thread(hif_sc* sc) {
  KeInitializeEvent(&sc->thread_started, NotificationEvent, FALSE);
  KeInitializeEvent(&sc->thread_stop, NotificationEvent, FALSE);
  KeInitializeEvent(&sc->thread_wake, SynchronizationEvent, FALSE);
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadMain, sc);
  if (!NT_SUCCESS(status)) return status;
  sc->thread = handle;
  KeWaitForSingleObject(&sc->thread_started, Executive, KernelMode, FALSE, nullptr);
  return STATUS_SUCCESS;
}

VOID ol_cvn_pci_stop_thread(hif_sc* sc) {
  if (sc->thread == nullptr) return;
  PVOID object = nullptr;
  NTSTATUS status = ObReferenceObjectByHandle(sc->thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                              nullptr);
  KeSetEvent(&sc->thread_stop, 0, FALSE);
  if (NT_SUCCESS(status)) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
  ZwClose(sc->thread);
  sc->thread = nullptr;
}

// ----- Copy-engine interrupt toggle and status check -----------------------------------------------------------------

VOID ol_config_ce_interrupt(hif_sc* sc, BOOLEAN enable) {
  INT_LOG("==> %s, Toggle INT to %d\n", "ol_config_ce_interrupt", enable);
  if (sc->num_msi != 0) {
    InterlockedExchange(&sc->ce_interrupts_held_off, enable ? 0 : 1);
    if (enable) {
      CE_enable_interrupts_all(sc);
    } else {
      CE_disable_interrupts_all(sc);
    }
  } else {
    // Under the lock the line's deferred part takes before it looks at the hold and unmasks.
    KIRQL irql;
    KeAcquireSpinLock(&sc->ce_lock, &irql);
    InterlockedExchange(&sc->ce_interrupts_held_off, enable ? 0 : 1);
    A_TARGET_WRITE_FLUSH(sc, PcieEnableAddress(), enable ? PcieEnableMask() : 0);
    KeReleaseSpinLock(&sc->ce_lock, irql);
  }
  if (!enable) {
    // 50 ms for what the engines still had in flight: stalled at dispatch level, slept below it.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
      for (ULONG waited = 0; waited < 50000; waited += 25) KeStallExecutionProcessor(25);
    } else {
      LARGE_INTEGER d;
      d.QuadPart = -50LL * 10000;
      KeDelayExecutionThread(KernelMode, FALSE, &d);
    }
  }
  INT_LOG("<== %s.\n", "ol_config_ce_interrupt");
}

VOID ol_cvn_pci_wait_data_engines_idle(hif_sc* sc) {
  for (ULONG waited_ms = 0; __atomic_load_n(&sc->data_service_active, __ATOMIC_SEQ_CST) != 0; waited_ms++) {
    if (waited_ms == 1000) {
      INT_LOG("%s: still waiting for a service pass in a data engine (%d)\n", "ol_cvn_pci_wait_data_engines_idle",
              ReadAcquire(&sc->data_service_active));
    }
    LARGE_INTEGER tick;
    tick.QuadPart = -10000;
    KeDelayExecutionThread(KernelMode, FALSE, &tick);
  }
  // A pass that queued what it took while another thread was handing up completions left it to that thread, which
  // may take it to HTT at any moment: the stop frees nothing such a message reaches until it has been handed up.
  hif_pci_wait_completions_handed_up(sc->hif_device);
}

VOID ol_cvn_pci_drain_data_receive_engine(hif_sc* sc) {
  const ULONG engine = DataReceiveEngine();
  if (sc == nullptr || engine >= CE_COUNT_MAX) return;
  // Counted as a pass: a shutdown waits for it before it frees the HIF device.
  InterlockedIncrement(&sc->intr_active);
  if (!HifStopping(sc)) {
    pcie_keep_awake vote(sc);
    CE_per_engine_service(sc, engine);
    hif_pci_wait_completions_handed_up(sc->hif_device);
  }
  InterlockedDecrement(&sc->intr_active);
}

ULONG ol_cvn_pci_check_ce_status(hif_sc* sc, BOOLEAN quiet) {
  MpConfigGroup4* g4 = Group4();
  if (g4 == nullptr || !g4->EnableCheckandDumpForCE) return 0;
  ULONG result = 0;
  for (ULONG id = 0; id < sc->ce_count && id < CE_COUNT_MAX; id++) {
    CE_state* ce = sc->CE_id_to_state[id];
    if (ce == nullptr) continue;
    ULONG r[12] = {};
    ULONG status = CE_check_ring_state(ce, r);
    if (!quiet && status != 0) {
      result |= status;
      INT_LOG("ce id : %d check complete status failed with status : %d.\n", id, status);
    }
    INT_LOG("Dest ring dump, ce id :%x s %x, w %x, wt %x, r %x rt %x sw %x.\n", id, r[0], r[1], r[2], r[3], r[4], r[5]);
    INT_LOG("Src ring dump, ce id :%x s %x, w %x, wt %x, r %x rt %x sw %x.\n", id, r[6], r[7], r[8], r[9], r[10], r[11]);
  }
  if (!quiet && result != 0) cvn_pcie_bug_check(sc, 0x3D7, result, 0, 0, 0);
  return result;
}
