// Target failure and recovery: the failure callback HTC hands a firmware failure to, and the passive-level work
// item that records the assertion, takes the dumps and the WMI histories, and then either hands the failure to the
// bug-check policy or resets the NIC with recovery, refusing after too many repeats of the same assertion.
#include "offload/target_failure.h"

#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "offload/target_dump.h"
#include "offload/ol_firmware.h"
#include "offload/wmi_unified.h"
#include "core/adapter_lifecycle.h"
#include "ports/port_services.h"
#include "transport/pcie.h"
#include "transport/pcie_neighbours.h"

namespace {

#define OL_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)
#define OL_DIAG_LOG(...) MpLogPrint(0, "OL", nullptr, __VA_ARGS__)

constexpr ULONG kRequestTag = 0x6C696146;  // 'Fail'
constexpr ULONG kRepeatWindowSeconds = 3;
constexpr ULONG kRepeatLimit = 5;
constexpr ULONG kAssertCode = 0x1D2;

struct target_failure_request {
  ol_cvn_softc* scn;
  LONG reason;
};

// The previous failure: its uptime, its context word 2 and how often the same assertion repeated quickly.
ULONGLONG g_previous_uptime_ms = 0;
ULONG g_previous_word2 = 0;
UCHAR g_repeat_count = 0;

PADAPTER FailureAdapterOf(ol_cvn_softc* scn) {
  return scn != nullptr && scn->sc_osdev != nullptr ? scn->sc_osdev->Adapter : nullptr;
}

ULONGLONG FailureUptimeMs() { return KeQueryInterruptTime() / 10000; }

VOID WriteHistory(const wmi_history* ring, PCWSTR file, PCSTR header, PCSTR entry, PCSTR missing, PCSTR create_failed,
                  PCSTR close_failed) {
  if (ring == nullptr) {
    OL_DIAG_LOG("%s", missing);
    return;
  }
  ol_dump_file f;
  NTSTATUS status = f.Create(file);
  if (!NT_SUCCESS(status)) {
    OL_DIAG_LOG(create_failed, (unsigned)status);
    return;
  }
  ULONG total = ring->total;
  status = f.Printf(header, (int)total, (int)WMI_HISTORY_ENTRIES);
  if (!NT_SUCCESS(status)) OL_DIAG_LOG("Failed to write history header, status = %X\n", (unsigned)status);
  auto write = [&](ULONG i) {
    const wmi_history_entry& e = ring->entries[i];
    ULONG length = e.length < WMI_HISTORY_DATA_SIZE ? e.length : WMI_HISTORY_DATA_SIZE;
    f.Printf(entry, (int)e.id, (int)e.time, (int)length);
    f.Write(e.data, length);
  };
  // Newest first: below the next slot down to 0, then (once the ring wrapped) from the top down to the next slot.
  if (total > WMI_HISTORY_ENTRIES) {
    ULONG next = total % WMI_HISTORY_ENTRIES;
    for (ULONG i = next; i-- > 0;) write(i);
    for (ULONG i = WMI_HISTORY_ENTRIES; i-- > next;) write(i);
  } else {
    for (ULONG i = total; i-- > 0;) write(i);
  }
  status = f.Close();
  if (!NT_SUCCESS(status)) OL_DIAG_LOG(close_failed, (unsigned)status);
}

VOID FreeRequest(target_failure_request* request, PMP_WORK_ITEM work_item) {
  MpFreeMemory(request);
  MpWorkItemFree(work_item);
}

// A failure whose item the stopping dispatcher drops: the adapter goes down, nothing is handled.
VOID DropRequest(PVOID context, PMP_WORK_ITEM work_item) {
  OL_LOG("%s: the adapter is going down, the failure is not handled\n", "__ol_target_failure");
  FreeRequest((target_failure_request*)context, work_item);
}

// A power transition runs (the failure came while the host slept and its item ran at the wake, or the host goes
// to sleep): the recovery waits for the end of the return to D0 (ol_target_failure_power_up).
BOOLEAN PowerBusy(PADAPTER a) {
  return MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED) || MpAdapterTestStatus(a, MP_ADAPTER_POWER_TRANSITION) ||
         a->D3Entering || MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_D3_POWEROFF_STATE | MP_ADAPTER_PS_D3_WOW_STATE);
}

// The recovery, under the recovery mutex. A recovered target runs a new firmware whose failures are handled (and
// dumped) again.
VOID Recover(PADAPTER a) {
  if (PowerBusy(a)) {
    OL_LOG("%s: power transition in progress, recovery deferred until D0\n", "targetFailureWorkItem");
    return;
  }
  if (Hw11ResetNic(a->pNic, TRUE) == NDIS_STATUS_SUCCESS) MpAdapterClearStatus(a, MP_ADAPTER_DUMPED);
}

ULONG RecoveryEnabled(PADAPTER a) {
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  return g0 != nullptr ? g0->TargetRecoveryEnabled : 0;
}

// A failure that was handled (dumped) and not recovered, on a target that is still failed.
BOOLEAN FailedAndNotRecovered(PADAPTER a) {
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  return scn != nullptr && (ULONG)ReadAcquire(&scn->target_status) == OL_TARGET_STATUS_FAILED &&
         MpAdapterTestStatus(a, MP_ADAPTER_DUMPED) &&
         !MpAdapterTestStatus(a, MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_TARGET_RECOVERY);
}

VOID DeferredRecoveryWorkItem(PVOID context, PMP_WORK_ITEM work_item) {
  auto* a = (PADAPTER)context;
  KeWaitForSingleObject(&a->PowerRecoveryMutex, Executive, KernelMode, FALSE, nullptr);
  if (FailedAndNotRecovered(a) && g_repeat_count <= kRepeatLimit &&
      !MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN | MP_ADAPTER_HALT_IN_PROGRESS | MP_ADAPTER_SURPRISE_REMOVED)) {
    OL_LOG("%s: the recovery deferred by the power transition starts\n", "ol_target_failure_power_up");
    Recover(a);
  }
  KeReleaseMutex(&a->PowerRecoveryMutex, FALSE);
  MpWorkItemFree(work_item);
}

VOID DropDeferredRecovery(PVOID, PMP_WORK_ITEM work_item) { MpWorkItemFree(work_item); }

// Hands the assertion to the bug-check policy, which may touch the host interface (the engines' interrupts, the CE
// registers). The NIC's suspend and the close free that state under the adapter mutex, so the mutex is held across
// the policy (it is recursive for its owner: the policy's own dumps may take it again), and a device detached
// before this item got the mutex is handed over as none. The mutex is let go on every way out.
VOID BugCheckAssert(PADAPTER a, ol_cvn_softc* scn, const ULONG* registers) {
  struct held_mutex {
    PKMUTEX mutex;
    ~held_mutex() { KeReleaseMutex(mutex, FALSE); }
  };
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  held_mutex held{&a->AdapterMutex};
  hif_sc* sc = __atomic_load_n(&scn->device_attached, __ATOMIC_SEQ_CST) != 0 ? scn->hif_sc : nullptr;
  cvn_pcie_bug_check(sc, kAssertCode, registers[0], registers[2], registers[20], registers[21]);
}

}  // namespace

VOID ol_cvn_save_fw_assert_log(MP_ASSERT_RECORD* record) {
  LARGE_INTEGER now, local;
  KeQuerySystemTime(&now);
  ExSystemTimeToLocalTime(&now, &local);
  TIME_FIELDS t;
  RtlTimeToTimeFields(&local, &t);
  USHORT fields[8] = {(USHORT)t.Year,   (USHORT)t.Month,        (USHORT)t.Day,    (USHORT)t.Hour,
                      (USHORT)t.Minute, (USHORT)t.Second,       (USHORT)t.Milliseconds, (USHORT)t.Weekday};
  RtlCopyMemory(record->Time, fields, sizeof(fields));
  ol_dump_file f;
  NTSTATUS status = f.Create(u"firmware_assert.log");
  if (!NT_SUCCESS(status)) {
    OL_DIAG_LOG("Failed to create target assert log file, status = %X\n", (unsigned)status);
    return;
  }
  status = f.Printf("\nFirmware Assertion #%03d\nTimestamp: %04d-%02d-%02d %02d:%02d:%02d.%03d\n", (int)record->Number,
                    fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]);
  if (!NT_SUCCESS(status)) OL_DIAG_LOG("Failed to log target assert timestamp, status = %X\n", (unsigned)status);
  if (record->ContextValid) {
    // One write: the heading and the 60 register lines (17 bytes each).
    char text[32 + MP_ASSERT_CONTEXT_WORDS * 17];
    int used = snprintf(text, sizeof(text), "CPU Context Register Dump:\n");
    for (ULONG i = 0; i < MP_ASSERT_CONTEXT_WORDS && used > 0 && (size_t)used < sizeof(text); i++) {
      used += snprintf(text + used, sizeof(text) - used, " %02d : 0x%08X\n", (int)i, record->Registers[i]);
    }
    status = f.Write(text, (ULONG)strnlen(text, sizeof(text)));
  } else {
    status = f.Printf("Device is not attached! CPU context register dump is not available\n");
  }
  if (!NT_SUCCESS(status)) OL_DIAG_LOG("Failed to log target register dump, status = %X\n", (unsigned)status);
  status = f.Close();
  if (!NT_SUCCESS(status)) OL_DIAG_LOG("Failed to close target assert log file, status = %X\n", (unsigned)status);
}

VOID ol_cvn_save_wmi_cmd_history(PADAPTER) {
  WriteHistory(wmi_command_log_buffer, u"dump_cmd_history.log",
               "\nCMD History: total %d cmd.   Dump start from the latest cmd.  (MAX %d)\n",
               "\nCMD ID: %d   Time: %d   BufLen: %d\n", "Failed to save cmd log, wmi_command_log_buffer is NULL\n",
               "Failed to create CMD History log file, status = %X\n",
               "Failed to close CMD History log file, status = %X\n");
}

VOID ol_cvn_save_wmi_event_history(PADAPTER) {
  WriteHistory(wmi_event_log_buffer, u"dump_event_history.log",
               "\nEvent History: total %d event.   Dump start from the latest event. (MAX %d)\n",
               "\nEvent ID: %d   Time: %d   BufLen: %d\n", "Failed to save event log, wmi_event_log_buffer is NULL\n",
               "Failed to create Event History log file, status = %X\n",
               "Failed to close Event History log file, status = %X\n");
}

VOID __ol_target_failure(PVOID context, LONG reason) {
  auto* scn = (ol_cvn_softc*)context;
  OL_LOG("***************** Firmware Target Failure ***************** \n");
  if (scn == nullptr) return;
  ULONG status = (ULONG)ReadAcquire(&scn->target_status);
  if (status == OL_TARGET_STATUS_FAILED || status == OL_TARGET_STATUS_HALTED) return;
  PADAPTER a = FailureAdapterOf(scn);
  if (a == nullptr) return;
  // An adapter on its way down has nothing to recover (a failure that races its stop has its item dropped).
  if (MpAdapterTestStatus(a, MP_ADAPTER_HALT_IN_PROGRESS | MP_ADAPTER_SHUTDOWN)) {
    OL_LOG("%s: the adapter is going down, the failure is not handled\n", "__ol_target_failure");
    return;
  }
  PMP_WORK_ITEM work_item = MpWorkItemAlloc(a->MiniportAdapterHandle);
  if (work_item == nullptr) return;
  auto* request = (target_failure_request*)MpAllocateMemory(a->MiniportAdapterHandle, sizeof(target_failure_request),
                                                            kRequestTag, 16, __func__, __LINE__, 0);
  if (request == nullptr) {
    MpWorkItemFree(work_item);
    return;
  }
  request->scn = scn;
  request->reason = reason;
  __ol_cvn_set_target_status(scn, OL_TARGET_STATUS_FAILED);
  MpWorkItemSetDropRoutine(work_item, DropRequest);
  MpWorkItemQueue(work_item, targetFailureWorkItem, request, 0, 0, 0);
  OL_LOG("targetFailureWorkItem queued\n");
}

VOID targetFailureWorkItem(PVOID context, PMP_WORK_ITEM work_item) {
  auto* request = (target_failure_request*)context;
  ULONGLONG now = FailureUptimeMs();
  ULONGLONG seconds = (now - g_previous_uptime_ms) / 1000;
  g_previous_uptime_ms = now;

  ol_cvn_softc* scn = request->scn;
  PADAPTER a = FailureAdapterOf(scn);
  // The firmware a recovery has just brought back can fail before that recovery's work item clears the dumped flag:
  // wait for the recovery to end, so that a recovered target is handled again instead of staying failed for good.
  // Without a recovery running the mutex is free and the dumped flag drops the report as before.
  if (a != nullptr && MpAdapterTestStatus(a, MP_ADAPTER_DUMPED) && !MpAdapterTestStatus(a, MP_ADAPTER_SHUTDOWN)) {
    KeWaitForSingleObject(&a->PowerRecoveryMutex, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&a->PowerRecoveryMutex, FALSE);
  }
  if (scn == nullptr || scn->sc_osdev == nullptr || a == nullptr ||
      MpAdapterTestStatus(a, MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED | MP_ADAPTER_SHUTDOWN)) {
    FreeRequest(request, work_item);
    return;
  }
  MpAdapterSetStatus(a, MP_ADAPTER_DUMP_RUNNING);
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  MP_ASSERT_RECORD* record = &a->AssertRecords[a->AssertRingIndex];
  a->AssertRingIndex = (a->AssertRingIndex + 1) % MP_ASSERT_RECORD_COUNT;
  RtlZeroMemory(record, sizeof(*record));
  record->Number = ++a->AssertCounter;

  if (!scn->device_attached) {
    OL_DIAG_LOG("device has been detached,fail to dump tagert memory \n");
    record->ContextValid = 0;
    ol_cvn_save_fw_assert_log(record);
    KeReleaseMutex(&a->AdapterMutex, FALSE);
    MpAdapterClearStatus(a, MP_ADAPTER_DUMP_RUNNING);
    FreeRequest(request, work_item);
    return;
  }
  record->ContextValid = 1;
  ULONG log_length = 0;
  PUCHAR dbglog = ol_retrieve_fw_dbglog(scn, &log_length);
  ULONG registers[MP_ASSERT_CONTEXT_WORDS] = {};
  ol_cvn_dump_cpu_context(scn, registers, TRUE);
  RtlCopyMemory(record->Registers, registers, sizeof(registers));
  ol_cvn_save_fw_assert_log(record);
  ol_cvn_dump_target_ext(a, request->reason, TRUE);
  ol_cvn_dump_ce_reg(a, TRUE);
  auto* g7 = (MpConfigGroup7*)MpGetConfigGroup(a, MP_REG_GROUP_FW_LOG);
  if (g7 == nullptr || g7->CmdHistoryLog) ol_cvn_save_wmi_cmd_history(a);
  if (g7 != nullptr && g7->EventHistoryLog) ol_cvn_save_wmi_event_history(a);
  if (dbglog != nullptr) MpFreeMemory(dbglog);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  MpAdapterClearStatus(a, MP_ADAPTER_DUMP_RUNNING);
  MpAdapterSetStatus(a, MP_ADAPTER_DUMPED);

  if (MpAdapterTestStatus(a, MP_ADAPTER_PLR_PENDING)) {
    FreeRequest(request, work_item);
    return;
  }
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  if (a->LeHangDetectionRR == 1) {
    OL_LOG("Firmware Target Failure, LE Hang Detection \n");
    if (a->DumpAreaAddress != nullptr) CollectSSRDumpFile();
    BugCheckAssert(a, scn, registers);
    FreeRequest(request, work_item);
    return;
  }
  OL_LOG("Firmware Target Failure, Not using LE Hang Detection \n");
  if (g7 != nullptr && g7->EnableUartPrint && g7->UartDumpFwDelay) MpSleepMs(g7->UartDumpFwDelay * 1000);
  ULONG recovery = RecoveryEnabled(a);
  if (recovery == 0 && (g0 == nullptr || g0->BugCheckOnTargetAssert)) {
    BugCheckAssert(a, scn, registers);
  }
  if (registers[2] == g_previous_word2 && seconds < kRepeatWindowSeconds) {
    g_repeat_count++;
  } else {
    g_repeat_count = 0;
  }
  g_previous_word2 = registers[2];

  KeWaitForSingleObject(&a->PowerRecoveryMutex, Executive, KernelMode, FALSE, nullptr);
  if (recovery) {
    if (g_repeat_count <= kRepeatLimit) {
      Recover(a);
    } else {
      OL_LOG("Can't recover. Stop recovery procedure...\n");
    }
  }
  KeReleaseMutex(&a->PowerRecoveryMutex, FALSE);
  FreeRequest(request, work_item);
}

VOID ol_target_failure_power_up(PADAPTER a) {
  if (a == nullptr || !RecoveryEnabled(a) || a->LeHangDetectionRR == 1 || !FailedAndNotRecovered(a)) return;
  PMP_WORK_ITEM work_item = MpWorkItemAlloc(a->MiniportAdapterHandle);
  if (work_item == nullptr) return;
  MpWorkItemSetDropRoutine(work_item, DropDeferredRecovery);
  MpWorkItemQueue(work_item, DeferredRecoveryWorkItem, a, 0, 0, 0);
}

VOID ol_target_failure_forget() {
  g_previous_uptime_ms = 0;
  g_previous_word2 = 0;
  g_repeat_count = 0;
}
