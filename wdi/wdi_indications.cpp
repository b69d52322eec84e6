// WDI status indications, the task-completion bookkeeping they carry, and the completion of commands that were
// answered pending or left hanging.
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_seams.h"

namespace {

// 0x40050033 to 0x40050047 by index.
const PCSTR kNamesFrom33[] = {
    "DISASSOCIATION", "ROAMING_NEEDED", "LINK_STATE_CHANGE", "P2P_ACTION_FRAME_RECEIVED",
    "AP_ASSOCIATION_REQUEST_RECEIVED", "NLO_DISCOVERY", "WAKE_REASON", "CANDIDATE_LIST_UPDATE", "TKIP_MIC_FAILURE",
    "SCAN_COMPLETE", "P2P_DISCOVERY_COMPLETE", "BSS_ENTRY_LIST", "DOT11_RESET_COMPLETE", "CONNECT_COMPLETE",
    "P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE", "P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE", "RADIO_STATUS",
    "CREATE_PORT_COMPLETE", "DELETE_PORT_COMPLETE", "START_AP_COMPLETE", "STOP_AP_COMPLETE",
};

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
};

ULONG IndicatedPort(PVOID Buffer, ULONG Length) {
  if (Buffer == nullptr || Length < WDI_MESSAGE_HEADER_SIZE) return 0;
  return static_cast<PWDI_MESSAGE_HEADER>(Buffer)->PortId;
}
NDIS_STATUS IndicatedStatus(PVOID Buffer, ULONG Length) {
  if (Buffer == nullptr || Length < WDI_MESSAGE_HEADER_SIZE) return 0;
  return static_cast<PWDI_MESSAGE_HEADER>(Buffer)->Status;
}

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

// Marks the task of the record finished when the code is its completion; a completion of another task leaves
// the record as it is. Returns TRUE when the record was finished.
BOOLEAN FinishTask(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, ULONG Code) {
  if (Cmd->RowIndex == 0) return FALSE;
  if (WdiTaskCompletionCode(Cmd->Oid) != Code) {
    MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI %s:%d, status=0x%x\n", "WdiIndicateStatus", __LINE__, Code);
    return FALSE;
  }
  WdiCmdRecordStatus(Adapter, Cmd->HistoryIndex, WDI_HISTORY_TASK_FINISHED, (NDIS_STATUS)Code, 0);
  LONG progress = InterlockedOr(&Cmd->Progress, (LONG)WDI_PROGRESS_TASK_FINISHED) | WDI_PROGRESS_TASK_FINISHED;
  if (progress & WDI_PROGRESS_HANDLER_RETURNED) WdiCmdClearPendingCmd(Cmd);
  return TRUE;
}

}  // namespace

BOOLEAN WdiIsTaskCompletionCode(ULONG StatusCode) {
  if (StatusCode >= 0x40050015u && StatusCode <= 0x40050049u) {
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

ULONG WdiTaskCompletionCode(ULONG TaskOid) {
  for (const auto& t : kTaskCompletions) {
    if (t.oid == TaskOid) return t.code;
  }
  return 0;
}

PCSTR WdiStatusToString(ULONG StatusCode) {
  if (StatusCode >= 0x40050033u && StatusCode <= 0x40050047u) return kNamesFrom33[StatusCode - 0x40050033u];
  for (const auto& n : kOtherNames) {
    if (n.code == StatusCode) return n.name;
  }
  // Per-thread, so that concurrent callers never garble each other's text.
  thread_local char text[15];
  std::snprintf(text, sizeof(text), "0x%0x", StatusCode);
  return text;
}

VOID WdiIndicateStatus(PADAPTER Adapter, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length) {
  if (Adapter == nullptr) return;
  ULONG code = (ULONG)StatusCode;
  BOOLEAN completion = WdiIsTaskCompletionCode(code);
  NDIS_STATUS_INDICATION ind;
  BuildIndication(Adapter, StatusCode, Buffer, Length, &ind);
  MP_LOG(MP_DBG_OID, 1, "Sending WDI indication on Port %d,StatusCode:%s,RequestID:%x,Status:%x,StatusBufferSize(%d)\n",
         IndicatedPort(Buffer, Length), WdiStatusToString(code), (ULONG)(ULONG_PTR)RequestId,
         IndicatedStatus(Buffer, Length), Length);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state != nullptr) {
    NdisAcquireSpinLock(&state->PendingTaskLock);
    PWDI_PENDING_CMD slot = &state->PendingTaskCmd;
    if (slot->MovedToHanging) {
      // The hanging copy answers for this task now; the first indication after the move is swallowed.
      RtlZeroMemory(slot, sizeof(*slot));
      NdisReleaseSpinLock(&state->PendingTaskLock);
      return;
    }
    if (completion) FinishTask(Adapter, slot, code);
    NdisReleaseSpinLock(&state->PendingTaskLock);
  }
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &ind);
  MP_LOG(MP_DBG_OID, 1, "Send WDI indication complete,StatusCode:%s,\n", WdiStatusToString(code));
  if (code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE || code == NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE) {
    TalHandler_RxResume(Adapter->pTxRxPdev);
  }
}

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
  if (state != nullptr && WdiIsTaskCompletionCode(code)) FinishTask(Adapter, &state->HangingTaskCmd, code);
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &ind);
}

VOID WdiCmdCompletePendingCmd(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr || Cmd == nullptr) return;
  ULONG index = Cmd->HistoryIndex;
  WdiCmdRecordStatus(Adapter, index, WDI_HISTORY_STATUS_RECORDED, Status, 0);
  WdiCmdRecordDone(Adapter, index, 0);
  PNDIS_SPIN_LOCK lock =
      Cmd->Kind == WDI_CMD_KIND_PROPERTY ? &state->PendingPropertyLock : &state->PendingTaskLock;
  NdisAcquireSpinLock(lock);
  if (Cmd->RowIndex != 0 && !Cmd->MovedToHanging) {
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
  RtlZeroMemory(Cmd, sizeof(*Cmd));
  NdisReleaseSpinLock(lock);
}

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
