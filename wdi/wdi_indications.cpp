// WDI status indications, the task-completion bookkeeping they carry, and the completion of commands that were
// answered pending or left hanging.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/log.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"
#include "wdi/wdi_services.h"

namespace {

// 0x40050033 to 0x40050047 by index.
const PCSTR kNamesFrom33[] = {
    "DISASSOCIATION", "ROAMING_NEEDED", "LINK_STATE_CHANGE", "P2P_ACTION_FRAME_RECEIVED",
    "AP_ASSOCIATION_REQUEST_RECEIVED", "NLO_DISCOVERY", "WAKE_REASON", "CANDIDATE_LIST_UPDATE", "TKIP_MIC_FAILURE",
    "SCAN_COMPLETE", "P2P_DISCOVERY_COMPLETE", "BSS_ENTRY_LIST", "DOT11_RESET_COMPLETE", "CONNECT_COMPLETE",
    "P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE", "P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE", "RADIO_STATUS",
    "CREATE_PORT_COMPLETE", "DELETE_PORT_COMPLETE", "START_AP_COMPLETE", "STOP_AP_COMPLETE",
};

// Pairs a status code with its log name, for codes outside the dense run that kNamesFrom33 covers.
// WdiStatusToString scans these rows linearly, so their order does not matter and gaps between
// codes are fine.
struct NamedCode {
  ULONG code;
  PCSTR name;
};
const NamedCode kOtherNames[] = {
    {0x40050015, "DISCONNECT_COMPLETE"},
    {0x40050016, "SET_RADIO_STATE_COMPLETE"},
    {0x40050049, "SEND_AP_ASSOCIATION_RESPONSE_COMPLETE"},
    {0x4005004C, "ASSOCIATION_RESULT"},
    {0x40050054, "P2P_GROUP_OPERATING_CHANNEL"},
    {0x4005005B, "CHANGE_OPERATION_MODE_COMPLETE"},
    {0x4005005E, "IHV_EVENT"},
    {0x4005005F, "OPEN_COMPLETE"},
    {0x40050060, "CLOSE_COMPLETE"},
    {0x40050062, "ASSOCIATION_PARAMETERS_REQUEST"},
    {0x40050065, "ROAM_COMPLETE"},
    {0x40050067, "ACTION_FRAME_RECEIVED"},
    {0x40050068, "TASK_OFFLOAD_CURRENT_CONFIG"},
    {0x4005006A, "SEND_REQUEST_ACTION_FRAME_COMPLETE"},
    {0x4005006B, "SEND_RESPONSE_ACTION_FRAME_COMPLETE"},
    {0x40050079, "FIRMWARE_STALLED"},
    {0x4005007A, "P2P_OPERATING_CHANNEL_ATTRIBUTES"},
    {0x4005007E, "FT_ASSOC_PARAMS_NEEDED"},
};

// One task and one code that ends it. A task may have several rows: WdiTaskCompletedBy accepts a
// match on any of them, while WdiTaskCompletionCode returns the first, so a task's default code
// must come before its alternatives.
struct TaskCompletion {
  ULONG oid;
  ULONG code;
};
// Each task of the table and the completion code that finishes it.
const TaskCompletion kTaskCompletions[] = {
    {OID_WDI_TASK_OPEN, NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE},
    {OID_WDI_TASK_CLOSE, NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE},
    {OID_WDI_TASK_SCAN, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE},
    {OID_WDI_TASK_P2P_DISCOVER, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE},
    {OID_WDI_TASK_CONNECT, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE},
    {OID_WDI_TASK_DOT11_RESET, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE},
    {OID_WDI_TASK_DISCONNECT, NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE},
    {OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME, NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE},
    {OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME, NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
    {OID_WDI_TASK_SET_RADIO_STATE, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE},
    {OID_WDI_TASK_CREATE_PORT, NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE},
    {OID_WDI_TASK_DELETE_PORT, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE},
    {OID_WDI_TASK_START_AP, NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE},
    {OID_WDI_TASK_STOP_AP, NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE},
    {OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE},
    {OID_WDI_TASK_CHANGE_OPERATION_MODE, NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE},
    {OID_WDI_TASK_ROAM, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE},
    {OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE},
    {OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME, NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE},
    // A Wi-Fi Direct client port ends its scan task with the discovery-complete code.
    {OID_WDI_TASK_SCAN, NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE},
};

// Used for log text only. A missing buffer, or one too short for a message header, reads as port
// 0.
ULONG IndicatedPort(PVOID Buffer, ULONG Length) {
  if (Buffer == nullptr || Length < WDI_MESSAGE_HEADER_SIZE) return 0;
  return static_cast<PWDI_MESSAGE_HEADER>(Buffer)->PortId;
}
// The result becomes the outcome of the finished task, so a completion that carries no full header
// counts as status 0, which is success.
NDIS_STATUS IndicatedStatus(PVOID Buffer, ULONG Length) {
  if (Buffer == nullptr || Length < WDI_MESSAGE_HEADER_SIZE) return 0;
  return static_cast<PWDI_MESSAGE_HEADER>(Buffer)->Status;
}

// Stores the Buffer pointer without copying the data, so the buffer must stay valid until the
// indication call has returned. PortNumber stays 0; the WDI port travels in the message header
// inside the buffer.
void BuildIndication(PADAPTER Adapter, NDIS_STATUS Code, PVOID Buffer, ULONG Length, NDIS_STATUS_INDICATION* Ind) {
  RtlZeroMemory(Ind, sizeof(*Ind));
  Ind->Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
  Ind->Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
  Ind->Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
  Ind->SourceHandle = Adapter->MiniportAdapterHandle;
  Ind->PortNumber = 0;
  Ind->StatusCode = Code;
  Ind->StatusBuffer = Buffer;
  Ind->StatusBufferSize = Length;
}

// What finishing a task leaves to do once the slot lock is released: a request that was answered pending is
// completed with the task's outcome, and its history entry is then done.
struct OwedCompletion {
  // Null means nothing is owed, and CompleteOwed then returns before it looks at the other two
  // fields.
  PNDIS_OID_REQUEST Request = nullptr;
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
  ULONG HistoryIndex = WDI_CMD_HISTORY_COUNT;
};

// Whether the record holds a task that the code finishes and that is not finished yet.
BOOLEAN AwaitsCode(const WDI_PENDING_CMD* Cmd, ULONG Code) {
  // RowIndex 0 marks an empty record. A record moved to hanging is passed over because its copy in
  // HangingTaskCmd answers for the task, and the finished bit keeps a repeated completion from
  // ending the same task twice.
  return Cmd->RowIndex != 0 && !Cmd->MovedToHanging && (Cmd->Progress & (LONG)WDI_PROGRESS_TASK_FINISHED) == 0 &&
         WdiTaskCompletedBy(Cmd->Oid, Code);
}

// Marks the task of the record finished with the indication's status as its outcome.
VOID FinishTask(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, ULONG Code, NDIS_STATUS Outcome, OwedCompletion* Owed) {
  // A task is over when two things have happened, in either order: its handler has returned and
  // its completion code has arrived. Each side sets its own progress bit, and the side that finds
  // both set clears the record.
  WdiCmdRecordStatus(Adapter, Cmd->HistoryIndex, WDI_HISTORY_TASK_FINISHED, (NDIS_STATUS)Code, 0);
  Cmd->Header.Status = Outcome;
  // InterlockedOr returns the value from before the change, so the new bit is OR-ed in again to
  // get the current progress.
  LONG progress = InterlockedOr(&Cmd->Progress, (LONG)WDI_PROGRESS_TASK_FINISHED) | WDI_PROGRESS_TASK_FINISHED;
  // The handler is still running, so the record must stay. WdiCmdCompletePendingCmd or
  // WdiCmdCompleteHangingCmd will then find both bits set and clear it.
  if ((progress & (LONG)WDI_PROGRESS_HANDLER_RETURNED) == 0) return;
  // Only a request answered pending still waits for completion here. Its details are copied out
  // before the record is cleared below, so the caller can complete it after releasing the lock.
  if (progress & (LONG)WDI_PROGRESS_ANSWERED_PENDING) {
    Owed->Request = Cmd->Request;
    Owed->Status = Outcome;
    Owed->HistoryIndex = Cmd->HistoryIndex;
  }
  WdiCmdClearPendingCmd(Cmd);
}

// The task record an indication finishes: of the records waiting for this code, the one whose transaction id the
// indication carries, else the pending slot's.
PWDI_PENDING_CMD TaskFinishedBy(PWDI_ADAPTER_STATE State, ULONG Code, PVOID Buffer, ULONG Length) {
  // The transaction id decides when both records wait for the same code. If the pending task has
  // id 5 and the direct task id 7, a header with 7 picks the direct one, while a header with 9, or
  // no header, falls back to the pending one. When only the direct task waits for the code, it is
  // the fallback. Null means that no record waits.
  PWDI_PENDING_CMD candidates[] = {&State->PendingTaskCmd, &State->DirectTaskCmd};
  PWDI_PENDING_CMD found = nullptr;
  for (PWDI_PENDING_CMD c : candidates) {
    if (!AwaitsCode(c, Code)) continue;
    if (Buffer != nullptr && Length >= WDI_MESSAGE_HEADER_SIZE &&
        static_cast<PWDI_MESSAGE_HEADER>(Buffer)->TransactionId == c->Header.TransactionId) {
      return c;
    }
    if (found == nullptr) found = c;
  }
  return found;
}

// Completes a request that waited for its task to finish.
VOID CompleteOwed(PADAPTER Adapter, const OwedCompletion& Owed) {
  if (Owed.Request == nullptr) return;
  auto& m = Owed.Request->DATA.METHOD_INFORMATION;
  // The outcome is also written into the caller's message header, but only when the output buffer
  // can hold one.
  if (m.InformationBuffer != nullptr && m.OutputBufferLength >= WDI_MESSAGE_HEADER_SIZE) {
    static_cast<PWDI_MESSAGE_HEADER>(m.InformationBuffer)->Status = Owed.Status;
  }
  WdiCmdRecordStatus(Adapter, Owed.HistoryIndex, WDI_HISTORY_STATUS_RECORDED, Owed.Status, 0);
  WdiCmdRecordDone(Adapter, Owed.HistoryIndex, 0);
  // The reference m points into the request, so it is last used here. Once NdisMOidRequestComplete
  // is called the request belongs to NDIS again and must not be touched.
  MP_LOG(MP_DBG_OID, 1, "Completing pending WDI OID 0x%x with status 0x%x", m.Oid, Owed.Status);
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Owed.Request, Owed.Status);
}

}  // namespace

// Gates the bookkeeping in WdiIndicateStatus and WdiIndicateHangingStatus: a code missing here
// never finishes a task, even if kTaskCompletions lists it. A new completion code therefore has to
// be added in both places.
BOOLEAN WdiIsTaskCompletionCode(ULONG StatusCode) {
  if (StatusCode >= 0x40050015u && StatusCode <= 0x40050049u) {
    // The range spans 53 codes, so the mask must be 64 bits wide. For example, 0x40050040 gives
    // bit 43, which is set, while 0x4005003E gives bit 41, which is clear, so that code is not a
    // completion.
    ULONG bit = StatusCode - 0x40050015u;  // 0 to 52
    const ULONGLONG mask = (1ull << (0x15 - 0x15)) | (1ull << (0x16 - 0x15)) | (1ull << (0x3C - 0x15)) |
                           (1ull << (0x3D - 0x15)) | (1ull << (0x3F - 0x15)) | (1ull << (0x40 - 0x15)) |
                           (1ull << (0x41 - 0x15)) | (1ull << (0x42 - 0x15)) | (1ull << (0x44 - 0x15)) |
                           (1ull << (0x45 - 0x15)) | (1ull << (0x46 - 0x15)) | (1ull << (0x47 - 0x15)) |
                           (1ull << (0x49 - 0x15));
    return (mask >> bit) & 1 ? TRUE : FALSE;
  }
  return StatusCode == 0x4005005Bu || StatusCode == 0x4005005Fu || StatusCode == 0x40050060u ||
         StatusCode == 0x40050065u || StatusCode == 0x4005006Au || StatusCode == 0x4005006Bu;
}

// Gives the first row's code, so a scan yields the scan-complete code and not its
// discovery-complete alternative. Zero means that the OID has no completion code.
ULONG WdiTaskCompletionCode(ULONG TaskOid) {
  for (const auto& t : kTaskCompletions) {
    if (t.oid == TaskOid) return t.code;
  }
  return 0;
}

// Both values must match in the same row. The scan OID is thus accepted with either of its two
// codes.
BOOLEAN WdiTaskCompletedBy(ULONG TaskOid, ULONG StatusCode) {
  for (const auto& t : kTaskCompletions) {
    if (t.oid == TaskOid && t.code == StatusCode) return TRUE;
  }
  return FALSE;
}

// For example, 0x40050038 gives index 5, "NLO_DISCOVERY". A code without a name is returned as hex
// text in a buffer that the next unnamed code on the same thread overwrites, so callers should use
// the result at once and not keep it.
PCSTR WdiStatusToString(ULONG StatusCode) {
  if (StatusCode >= 0x40050033u && StatusCode <= 0x40050047u) return kNamesFrom33[StatusCode - 0x40050033u];
  for (const auto& n : kOtherNames) {
    if (n.code == StatusCode) return n.name;
  }
  // Per-thread, so that concurrent callers never garble each other's text.
  thread_local char text[15];
  // The longest text is "0x" plus eight digits and the terminator, 11 bytes, so it fits the
  // buffer.
  std::snprintf(text, sizeof(text), "0x%0x", StatusCode);
  return text;
}

namespace {

// Port and status come from the message header in the buffer and show as 0 without one. Only the
// low 32 bits of the request id are logged.
VOID LogSending(ULONG Code, PVOID RequestId, PVOID Buffer, ULONG Length) {
  MP_LOG(MP_DBG_OID, 1, "Sending WDI indication on Port %d,StatusCode:%s,RequestID:%x,Status:%x,StatusBufferSize(%d)\n",
         IndicatedPort(Buffer, Length), WdiStatusToString(Code), (ULONG)(ULONG_PTR)RequestId,
         IndicatedStatus(Buffer, Length), Length);
}

// Hands the indication to the platform (after the slot bookkeeping, with no lock held).
VOID Send(PADAPTER Adapter, ULONG Code, PVOID Buffer, ULONG Length) {
  NDIS_STATUS_INDICATION ind;
  BuildIndication(Adapter, (NDIS_STATUS)Code, Buffer, Length, &ind);
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &ind);
  MP_LOG(MP_DBG_OID, 1, "Send WDI indication complete,StatusCode:%s,\n", WdiStatusToString(Code));
  // Receiving resumes only after the platform has been given the connect or roam result. The test
  // looks at the code alone, so a failed connect resumes it too.
  if (Code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE || Code == NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) {
    TalHandler_RxResume(Adapter->pTxRxPdev);
  }
}

}  // namespace

// Settles the task records under PendingTaskLock, then completes any owed request and sends the
// indication with the lock released. Codes that are not completions skip the matching, and an
// adapter without WDI state still gets its indication sent.
VOID WdiIndicateStatus(PADAPTER Adapter, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length) {
  if (Adapter == nullptr) return;
  ULONG code = (ULONG)StatusCode;
  BOOLEAN completion = WdiIsTaskCompletionCode(code);
  LogSending(code, RequestId, Buffer, Length);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  OwedCompletion owed;
  if (state != nullptr) {
    NdisAcquireSpinLock(&state->PendingTaskLock);
    PWDI_PENDING_CMD slot = &state->PendingTaskCmd;
    if (slot->MovedToHanging) {
      // The hanging copy answers for this task now; the first indication after the move is swallowed.
      RtlZeroMemory(slot, sizeof(*slot));
      NdisReleaseSpinLock(&state->PendingTaskLock);
      return;
    }
    if (completion) {
      PWDI_PENDING_CMD task = TaskFinishedBy(state, code, Buffer, Length);
      if (task != nullptr) {
        FinishTask(Adapter, task, code, IndicatedStatus(Buffer, Length), &owed);
      } else if (slot->RowIndex != 0) {
        // The slot is occupied, but neither record waits for this code, as when a completion
        // repeats or belongs to another task. No task is marked finished, and the indication is
        // still sent below.
        MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI %s:%d, status=0x%x\n", "WdiIndicateStatus", __LINE__, code);
      }
    }
    NdisReleaseSpinLock(&state->PendingTaskLock);
  }
  // The task's request (answered pending) completes before the platform hears how the task ended.
  CompleteOwed(Adapter, owed);
  Send(Adapter, code, Buffer, Length);
}

// Counterpart of WdiIndicateStatus for a task that was moved to hanging. It matches against
// HangingTaskCmd alone, whose own MovedToHanging flag must be clear for AwaitsCode to accept it.
// As there, the owed request is completed before the indication goes out.
VOID WdiIndicateHangingStatus(PADAPTER Adapter, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer,
                              ULONG Length) {
  if (Adapter == nullptr) return;
  ULONG code = (ULONG)StatusCode;
  NDIS_STATUS_INDICATION ind;
  BuildIndication(Adapter, StatusCode, Buffer, Length, &ind);
  MP_LOG(MP_DBG_OID, 1,
         "Sending hanging WDI indication on Port %d,StatusCode:%s,RequestID:%x,Status:%x,StatusBufferSize(%d)\n",
         IndicatedPort(Buffer, Length), WdiStatusToString(code), (ULONG)(ULONG_PTR)RequestId,
         IndicatedStatus(Buffer, Length), Length);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  OwedCompletion owed;
  if (state != nullptr && WdiIsTaskCompletionCode(code) && AwaitsCode(&state->HangingTaskCmd, code)) {
    FinishTask(Adapter, &state->HangingTaskCmd, code, IndicatedStatus(Buffer, Length), &owed);
  }
  CompleteOwed(Adapter, owed);
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &ind);
}

// Answers a command's request with Status and sets the handler-returned bit. A property's record
// is cleared at once. A task's record is cleared only if its completion code has already arrived;
// otherwise it stays, so that the later indication can still find it.
VOID WdiCmdCompletePendingCmd(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr || Cmd == nullptr) return;
  ULONG index = Cmd->HistoryIndex;
  WdiCmdRecordStatus(Adapter, index, WDI_HISTORY_STATUS_RECORDED, Status, 0);
  WdiCmdRecordDone(Adapter, index, 0);
  // Property and task records are guarded by different locks, so the command's kind selects which
  // one to take.
  PNDIS_SPIN_LOCK lock =
      Cmd->Kind == WDI_CMD_KIND_PROPERTY ? &state->PendingPropertyLock : &state->PendingTaskLock;
  NdisAcquireSpinLock(lock);
  if (Cmd->RowIndex != 0 && !Cmd->MovedToHanging) {
    // Request and OID are copied out because the record may be cleared, and then reused, before
    // the request is completed outside the lock.
    PNDIS_OID_REQUEST request = Cmd->Request;
    ULONG oid = Cmd->Oid;
    LONG progress = InterlockedOr(&Cmd->Progress, (LONG)WDI_PROGRESS_HANDLER_RETURNED) | WDI_PROGRESS_HANDLER_RETURNED;
    const LONG both = (LONG)(WDI_PROGRESS_HANDLER_RETURNED | WDI_PROGRESS_TASK_FINISHED);
    if (Cmd->Kind == WDI_CMD_KIND_PROPERTY || (progress & both) == both) WdiCmdClearPendingCmd(Cmd);
    NdisReleaseSpinLock(lock);
    MP_LOG(MP_DBG_OID, 1, "Completing pending WDI OID 0x%x with status 0x%x", oid, Status);
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, request, Status);
    return;
  }
  // Reached for an empty record or one moved to hanging. It is only zeroed: a moved command's
  // request is left to the hanging copy, since completing it here as well would complete it twice.
  RtlZeroMemory(Cmd, sizeof(*Cmd));
  NdisReleaseSpinLock(lock);
}

// Does for the hanging copy what WdiCmdCompletePendingCmd does for a slot, with the same rule for
// when the record is cleared, but it takes no lock and writes no history. An empty record is
// ignored.
VOID WdiCmdCompleteHangingCmd(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  if (Adapter == nullptr || Cmd == nullptr || Cmd->RowIndex == 0) return;
  PNDIS_OID_REQUEST request = Cmd->Request;
  ULONG oid = Cmd->Oid;
  LONG progress = InterlockedOr(&Cmd->Progress, (LONG)WDI_PROGRESS_HANDLER_RETURNED) | WDI_PROGRESS_HANDLER_RETURNED;
  const LONG both = (LONG)(WDI_PROGRESS_HANDLER_RETURNED | WDI_PROGRESS_TASK_FINISHED);
  if (Cmd->Kind == WDI_CMD_KIND_PROPERTY || (progress & both) == both) WdiCmdClearPendingCmd(Cmd);
  MP_LOG(MP_DBG_OID, 1, "Completing pending WDI OID 0x%x with status 0x%x", oid, Status);
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, request, Status);
}

// Ends tasks whose completion indication has not come, by making up that indication with the given
// status. Each record found is settled under the lock first; the requests and indications follow
// once it is released.
VOID WdiCmdCompleteWaitingTasks(PADAPTER Adapter, NDIS_STATUS Status) {
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr) return;
  struct Waiting {
    ULONG Code;
    PVOID RequestId;
    WDI_MESSAGE_HEADER Header;
    OwedCompletion Owed;
  };
  // Two entries are enough because the loop below visits exactly two records. Another record in
  // that loop needs a larger array.
  Waiting waiting[2];
  ULONG count = 0;
  // Finished under the lock, so that a completion arriving meanwhile (or a second caller) finds nothing to finish.
  NdisAcquireSpinLock(&state->PendingTaskLock);
  for (PWDI_PENDING_CMD c : {&state->PendingTaskCmd, &state->DirectTaskCmd}) {
    const ULONG code = WdiTaskCompletionCode(c->Oid);
    // Skips a record whose OID has no completion code, one that is empty, moved or already
    // finished, and one whose handler is still running. The last must be left alone because the
    // handler still works with the record.
    if (code == 0 || !AwaitsCode(c, code) || (c->Progress & (LONG)WDI_PROGRESS_HANDLER_RETURNED) == 0) continue;
    Waiting& w = waiting[count++];
    w.Code = code;
    w.RequestId = c->RequestId;
    // The header is copied before FinishTask, which clears the record here because the handler has
    // already returned. The copy keeps the task's port and transaction id for the indication, and
    // only its status is replaced.
    w.Header = c->Header;
    w.Header.Status = Status;
    FinishTask(Adapter, c, code, Status, &w.Owed);
  }
  NdisReleaseSpinLock(&state->PendingTaskLock);
  for (ULONG i = 0; i < count; i++) {
    Waiting& w = waiting[i];
    MP_LOG(MP_DBG_OID, 1, "%s: task completion 0x%x sent with status 0x%x\n", "WdiCmdCompleteWaitingTasks", w.Code,
           Status);
    LogSending(w.Code, w.RequestId, &w.Header, sizeof(w.Header));
    CompleteOwed(Adapter, w.Owed);
    // The indication points at the header copy in the local array, which stays in scope until the
    // call returns.
    Send(Adapter, w.Code, &w.Header, sizeof(w.Header));
  }
}
