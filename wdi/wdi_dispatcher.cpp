// The WDI command dispatcher: gates, prevalidation against the command table, the pending slot of the command's
// kind, the command history, the handler and the settlement of the slot.
#include <cstring>
#include <initializer_list>

#include "core/log.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"
#include "wdi/wdi_services.h"

namespace {

PUCHAR InformationBuffer(PNDIS_OID_REQUEST Request) {
  return static_cast<PUCHAR>(Request->DATA.METHOD_INFORMATION.InformationBuffer);
}

ULONG FindRow(ULONG Oid) {
  for (ULONG i = 0; i < WDI_CMD_TABLE_ROWS; i++) {
    if (WdiCmdTable[i].Oid == Oid) return i;
  }
  return WDI_CMD_TABLE_ROWS;
}

PNDIS_SPIN_LOCK SlotLock(PWDI_ADAPTER_STATE State, ULONG Kind) {
  return Kind == WDI_CMD_KIND_PROPERTY ? &State->PendingPropertyLock : &State->PendingTaskLock;
}

void HistoryLock(PWDI_ADAPTER_STATE State, ULONG AtDispatch) {
  if (AtDispatch) {
    NdisDprAcquireSpinLock(&State->WdiCmdHistoryLock);
  } else {
    NdisAcquireSpinLock(&State->WdiCmdHistoryLock);
  }
}
void HistoryUnlock(PWDI_ADAPTER_STATE State, ULONG AtDispatch) {
  if (AtDispatch) {
    NdisDprReleaseSpinLock(&State->WdiCmdHistoryLock);
  } else {
    NdisReleaseSpinLock(&State->WdiCmdHistoryLock);
  }
}

// The record a new command settles through: the pending slot of its kind, or the direct record of its kind for a
// direct request.
PWDI_PENDING_CMD CommandRecord(PWDI_ADAPTER_STATE State, ULONG Kind, ULONG Direct) {
  if (Kind == WDI_CMD_KIND_PROPERTY) return Direct ? &State->DirectPropertyCmd : &State->PendingPropertyCmd;
  return Direct ? &State->DirectTaskCmd : &State->PendingTaskCmd;
}

// A record whose handler has not returned yet belongs to that handler: its request, answer and allocations are
// in use.
bool HandlerRunning(const WDI_PENDING_CMD* Slot) {
  return Slot->RowIndex != 0 && (Slot->Progress & (LONG)WDI_PROGRESS_HANDLER_RETURNED) == 0;
}

// A slot taken over while it still holds a finished handler's command keeps nothing of it: its allocation chain
// is freed (it would be lost otherwise) and its history entry is closed. A task that answered pending still
// owes its request a completion: the request is handed back to be completed once the slot lock is released.
PNDIS_OID_REQUEST ReleaseStaleSlot(PWDI_ADAPTER_STATE State, PWDI_PENDING_CMD Slot) {
  if (Slot->RowIndex == 0 || Slot->MovedToHanging) {
    RtlZeroMemory(Slot, sizeof(*Slot));
    return nullptr;
  }
  if (Slot->HistoryIndex < WDI_CMD_HISTORY_COUNT) {
    NdisDprAcquireSpinLock(&State->WdiCmdHistoryLock);
    InterlockedAnd(&State->WdiCmdHistory[Slot->HistoryIndex].Progress, (LONG)~WDI_HISTORY_WRITTEN);
    NdisDprReleaseSpinLock(&State->WdiCmdHistoryLock);
  }
  PNDIS_OID_REQUEST owed = (Slot->Progress & (LONG)WDI_PROGRESS_ANSWERED_PENDING) ? Slot->Request : nullptr;
  WdiCmdClearPendingCmd(Slot);
  return owed;
}

// The statistics wait of a property that answered pending.
void StatisticsWait(PADAPTER Adapter, PWDI_PENDING_CMD Cmd) {
  USHORT port = Cmd->Header.PortId;
  if (port >= MP_MAX_PORTS) return;
  MpWdiWaitPortStatistics(Adapter, port);
}

}  // namespace

NDIS_STATUS WdiCmdParseBody(PWDI_PENDING_CMD Cmd, ULONG MessageId, PVOID Record, PCSTR Function, ULONG Line) {
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status = WdiParseMessage(MessageId, length, body, &WdiDriverAllocator, Record);
  if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", Function, Line);
  return status;
}

const UCHAR* WdiCmdMessageBody(const WDI_PENDING_CMD* Cmd, PULONG Length) {
  *Length = 0;
  if (Cmd == nullptr || Cmd->Request == nullptr) return nullptr;
  ULONG in = Cmd->Request->DATA.METHOD_INFORMATION.InputBufferLength;
  PUCHAR buffer = InformationBuffer(Cmd->Request);
  if (buffer == nullptr || in <= WDI_MESSAGE_HEADER_SIZE) return nullptr;
  *Length = in - WDI_MESSAGE_HEADER_SIZE;
  return buffer + WDI_MESSAGE_HEADER_SIZE;
}

NDIS_STATUS WdiCmdFillResponse(PWDI_PENDING_CMD, PNDIS_OID_REQUEST Request, const VOID* Data, ULONG Length) {
  if (Request == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  auto& m = Request->DATA.METHOD_INFORMATION;
  PUCHAR buffer = InformationBuffer(Request);
  if (buffer == nullptr || m.OutputBufferLength < WDI_MESSAGE_HEADER_SIZE) {
    m.BytesNeeded = WDI_MESSAGE_HEADER_SIZE + Length;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer)->Status = NDIS_STATUS_SUCCESS;
  m.BytesWritten = WDI_MESSAGE_HEADER_SIZE;
  m.BytesNeeded = WDI_MESSAGE_HEADER_SIZE;
  if ((ULONGLONG)WDI_MESSAGE_HEADER_SIZE + Length > m.OutputBufferLength) {
    m.BytesNeeded = WDI_MESSAGE_HEADER_SIZE + Length;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (Length != 0 && Data != nullptr) std::memcpy(buffer + WDI_MESSAGE_HEADER_SIZE, Data, Length);
  m.BytesWritten += Length;
  return NDIS_STATUS_SUCCESS;
}

VOID WdiCmdClearPendingCmd(PWDI_PENDING_CMD Cmd) {
  if (Cmd == nullptr) return;
  MP_LOG(MP_DBG_OID, 1, "Clearing pending WDI command context\n");
  tlv_free_chain(&Cmd->AllocationChain);
  RtlZeroMemory(Cmd, sizeof(*Cmd));
}

NDIS_STATUS WdiCmdRecordNew(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, ULONG AtDispatch, PULONG Index) {
  if (Adapter == nullptr) return NDIS_STATUS_ADAPTER_NOT_READY;
  if (Cmd == nullptr || Index == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr) return NDIS_STATUS_ADAPTER_NOT_READY;
  Cmd->HistoryIndex = WDI_CMD_HISTORY_COUNT;
  HistoryLock(state, AtDispatch);
  // An entry of a command that is not done yet is stepped over, so that one command that never finishes does not
  // stop the dispatcher once the history has wrapped round to it; only a history that is busy throughout refuses.
  ULONG next = state->WdiCmdHistoryNext % WDI_CMD_HISTORY_COUNT;
  ULONG probes = 0;
  while (probes < WDI_CMD_HISTORY_COUNT && (state->WdiCmdHistory[next].Progress & (LONG)WDI_HISTORY_WRITTEN)) {
    next = (next + 1) % WDI_CMD_HISTORY_COUNT;
    probes++;
  }
  if (probes == WDI_CMD_HISTORY_COUNT) {
    *Index = WDI_CMD_HISTORY_COUNT;
    HistoryUnlock(state, AtDispatch);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  PWDI_PENDING_CMD entry = &state->WdiCmdHistory[next];
  std::memcpy((void*)entry, (const void*)Cmd, sizeof(*entry));
  entry->AllocationChain = nullptr;  // the chain belongs to the slot
  *Index = next;
  Cmd->HistoryIndex = next;
  entry->HistoryIndex = next;
  entry->Progress = (LONG)WDI_HISTORY_WRITTEN;
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  entry->Time = (ULONG)up.QuadPart;
  Cmd->Progress = 0;
  state->WdiCmdHistoryNext = (next + 1) % WDI_CMD_HISTORY_COUNT;
  HistoryUnlock(state, AtDispatch);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiCmdRecordStatus(PADAPTER Adapter, ULONG Index, ULONG Flags, NDIS_STATUS Status, ULONG AtDispatch) {
  if (Adapter == nullptr) return NDIS_STATUS_ADAPTER_NOT_READY;
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr || Index >= WDI_CMD_HISTORY_COUNT) return NDIS_STATUS_SUCCESS;
  HistoryLock(state, AtDispatch);
  state->WdiCmdHistory[Index].Header.Status = Status;
  InterlockedOr(&state->WdiCmdHistory[Index].Progress, (LONG)Flags);
  HistoryUnlock(state, AtDispatch);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiCmdRecordDone(PADAPTER Adapter, ULONG Index, ULONG AtDispatch) {
  if (Adapter == nullptr) return NDIS_STATUS_ADAPTER_NOT_READY;
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr || Index >= WDI_CMD_HISTORY_COUNT) return NDIS_STATUS_SUCCESS;
  HistoryLock(state, AtDispatch);
  InterlockedAnd(&state->WdiCmdHistory[Index].Progress, (LONG)~WDI_HISTORY_WRITTEN);
  HistoryUnlock(state, AtDispatch);
  return NDIS_STATUS_SUCCESS;
}

namespace {

NDIS_STATUS PrevalAndFill(PADAPTER Adapter, PNDIS_OID_REQUEST Request, ULONG Direct, PWDI_PENDING_CMD* Cmd) {
  *Cmd = nullptr;
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  ULONG oid = NdisOidOfRequest(Request);
  auto& m = Request->DATA.METHOD_INFORMATION;
  PUCHAR buffer = InformationBuffer(Request);
  if (m.InputBufferLength < WDI_MESSAGE_HEADER_SIZE || m.OutputBufferLength < WDI_MESSAGE_HEADER_SIZE ||
      buffer == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "InformationBufferLength for OID 0x%08x less than minimum required \n", oid);
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  WDI_MESSAGE_HEADER header;
  std::memcpy(&header, buffer, sizeof(header));

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PWDI_PENDING_CMD slot = nullptr;
  ULONG row = FindRow(oid);
  if (row >= WDI_CMD_TABLE_ROWS || WdiCmdTable[row].Handler == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: WDI Oid 0x%x not found in table \n", "WdiCmdPrevalAndFillPendingCmd", oid);
    status = NDIS_STATUS_NOT_SUPPORTED;
  } else {
    const WDI_CMD_ENTRY& entry = WdiCmdTable[row];
    PWDI_PENDING_CMD record = CommandRecord(state, entry.Kind, Direct);
    PNDIS_SPIN_LOCK lock = SlotLock(state, entry.Kind);
    // The record is filled under its lock too, so that an indication on another thread never sees half a command.
    NdisAcquireSpinLock(lock);
    if (HandlerRunning(record)) {
      // Only a request racing another of its kind (a platform that did not wait for the first) gets here.
      ULONG running = record->RowIndex;
      NdisReleaseSpinLock(lock);
      MP_LOG(MP_DBG_OID, 1, "ERR: pendingCmd(%d) is still running \n", running);
      status = NDIS_STATUS_FAILURE;
    } else {
      if (entry.Kind == WDI_CMD_KIND_TASK && record->Request != nullptr) {
        MP_LOG(MP_DBG_OID, 1, "ERR: pendingCmd(%d) is not NULL \n", record->RowIndex);
      }
      PNDIS_OID_REQUEST owed = ReleaseStaleSlot(state, record);
      record->Adapter = Adapter;
      record->RowIndex = row;
      record->Request = Request;
      record->Kind = entry.Kind;
      record->RequestId = Request->RequestId;
      record->Progress = 0;
      record->MovedToHanging = 0;
      record->Oid = oid;
      record->HistoryIndex = WDI_CMD_HISTORY_COUNT;
      record->Header = header;
      ULONG copy = m.InputBufferLength < WDI_CMD_INPUT_COPY_SIZE ? m.InputBufferLength : WDI_CMD_INPUT_COPY_SIZE;
      std::memcpy(record->InputCopy, buffer, copy);
      NdisReleaseSpinLock(lock);
      if (owed != nullptr) NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, owed, NDIS_STATUS_REQUEST_ABORTED);
      slot = record;
      *Cmd = slot;

      USHORT port = header.PortId;
      if (port < MP_MAX_PORTS || (port == WDI_PORT_ID_ADAPTER && entry.PortBound == 0)) {
        MP_LOG(MP_DBG_OID, 1, "Received OID 0x%08x on port %d  \n", oid, port);
      } else {
        MP_LOG(MP_DBG_OID, 1, "Invalid PortId %d for OID 0x%08x \n", port, oid);
        status = NDIS_STATUS_INVALID_PORT;
      }
    }
  }
  m.BytesWritten = WDI_MESSAGE_HEADER_SIZE;
  m.BytesNeeded = WDI_MESSAGE_HEADER_SIZE;
  reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer)->Status = status;
  if (status != NDIS_STATUS_SUCCESS && slot != nullptr) {
    PNDIS_SPIN_LOCK lock = SlotLock(state, slot->Kind);
    NdisAcquireSpinLock(lock);
    WdiCmdClearPendingCmd(slot);
    NdisReleaseSpinLock(lock);
    *Cmd = nullptr;
  }
  return status;
}

}  // namespace

NDIS_STATUS WdiCmdPrevalAndFillPendingCmd(PADAPTER Adapter, PNDIS_OID_REQUEST Request, PWDI_PENDING_CMD* Cmd) {
  return PrevalAndFill(Adapter, Request, 0, Cmd);
}

NDIS_STATUS WdiCmdHandleRequest(PWDI_PENDING_CMD Cmd) {
  const WDI_CMD_ENTRY& entry = WdiCmdTable[Cmd->RowIndex];
  ULONG index = Cmd->HistoryIndex;
  PADAPTER adapter = Cmd->Adapter;
  ULONG oid = Cmd->Oid;
  NDIS_STATUS status = entry.Handler(Cmd);
  if (oid == OID_WDI_GET_STATISTICS || status == NDIS_STATUS_PENDING) {
    WdiCmdRecordStatus(adapter, index, WDI_HISTORY_PENDING, NDIS_STATUS_PENDING, 0);
  } else {
    WdiCmdRecordStatus(adapter, index, WDI_HISTORY_STATUS_RECORDED, status, 0);
  }
  return status;
}

NDIS_STATUS WdiProcessOid(PADAPTER Adapter, PNDIS_OID_REQUEST Request, ULONG DirectOid) {
  if (Adapter == nullptr || Request == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  ULONG oid = NdisOidOfRequest(Request);
  MP_LOG(MP_DBG_OID, 0, "Got WDI OID 0x%x:0d(%ud),%s DirectOid=%d\n", oid, oid & 0xFF, WdiOidToString(oid),
         DirectOid);
  PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
  if (state == nullptr) return NDIS_STATUS_ADAPTER_NOT_READY;
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_SHUTDOWN)) {
    MP_LOG(MP_DBG_OID, 1, "Driver doesn't handle OID after adapter shut down\n");
    return NDIS_STATUS_REQUEST_ABORTED;
  }
  if (MpDevicePowerState(Adapter) != MP_DEVICE_POWER_D0 && oid != OID_WDI_SET_POWER_STATE) {
    MP_LOG(MP_DBG_OID, 1, "Driver doesn't handle OID when powerstate=%d\n", MpDevicePowerState(Adapter));
    return NDIS_STATUS_REQUEST_ABORTED;
  }
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_PLR_PENDING)) {
    MP_LOG(MP_DBG_OID, 1, "Driver doesn't handle OID due to PLR in progress\n");
    return NDIS_STATUS_FAILURE;
  }
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    MP_LOG(MP_DBG_OID, 1, "Driver doesn't handle OID due to surprise removal is in progress\n");
    return WDI_STATUS_SURPRISE_REMOVED;
  }
  // WDI commands are method requests: their one buffer carries the message in and the answer out.
  if (Request->RequestType != NdisRequestMethod) return NDIS_STATUS_NOT_SUPPORTED;
  for (ULONG bit : {MP_ADAPTER_TARGET_RECOVERY, MP_ADAPTER_RESET_REQUESTED, MP_ADAPTER_RESET_IN_PROGRESS}) {
    NDIS_STATUS s = MpWaitForAdapterStatusReady(Adapter, bit);
    if (s != NDIS_STATUS_SUCCESS) return s;
  }

  PWDI_PENDING_CMD cmd = nullptr;
  NDIS_STATUS status = PrevalAndFill(Adapter, Request, DirectOid, &cmd);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "%s: Prevalidation of WDI OID 0x%x failed, status = 0x%x\n", "WdiProcessOid", oid, status);
    return status;
  }
  ULONG kind = cmd->Kind;
  ULONG history = WDI_CMD_HISTORY_COUNT;
  // Booked under the slot lock: an indication may touch the slot's progress word at the same time.
  PNDIS_SPIN_LOCK lock = SlotLock(state, kind);
  NdisAcquireSpinLock(lock);
  NDIS_STATUS recorded = WdiCmdRecordNew(Adapter, cmd, 1, &history);
  NdisReleaseSpinLock(lock);
  if (recorded != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "%s: WDI OID 0x%x failed to be recorded!\n", "WdiProcessOid", oid);
    status = NDIS_STATUS_BUFFER_OVERFLOW;
  } else {
    status = WdiCmdHandleRequest(cmd);
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) {
      MP_LOG(MP_DBG_OID, 1, "%s: Processing of WDI OID 0x%x failed, status=0x%x\n", "WdiProcessOid", oid, status);
    }
  }
  if (status == NDIS_STATUS_PENDING && oid == OID_WDI_GET_STATISTICS) {
    StatisticsWait(Adapter, cmd);
    return NDIS_STATUS_PENDING;
  }

  // Settled through the record this request was given, and only while it still holds this request.
  BOOLEAN historyDone = TRUE;
  NdisAcquireSpinLock(lock);
  if (cmd->Request != Request) {
    // Moved aside and cleared meanwhile: the hanging copy answers for the command now.
  } else if (cmd->MovedToHanging) {
    RtlZeroMemory(cmd, sizeof(*cmd));
  } else if (status == NDIS_STATUS_PENDING) {
    // The request stays with the platform until the command finishes; the task's completion indication
    // completes it.
    const LONG flags = (LONG)(WDI_PROGRESS_HANDLER_RETURNED | WDI_PROGRESS_ANSWERED_PENDING);
    WdiCmdRecordStatus(Adapter, cmd->HistoryIndex, WDI_HISTORY_HANDLER_RETURNED, status, 0);
    LONG progress = InterlockedOr(&cmd->Progress, flags) | flags;
    if (progress & (LONG)WDI_PROGRESS_TASK_FINISHED) {
      // The completion went out while the handler ran: the request is answered now, with the task's outcome.
      status = cmd->Header.Status;
      reinterpret_cast<PWDI_MESSAGE_HEADER>(InformationBuffer(Request))->Status = status;
      WdiCmdClearPendingCmd(cmd);
    } else {
      historyDone = FALSE;
    }
  } else if (kind == WDI_CMD_KIND_PROPERTY) {
    InterlockedOr(&cmd->Progress, (LONG)WDI_PROGRESS_HANDLER_RETURNED);
    WdiCmdClearPendingCmd(cmd);
  } else {
    const LONG both = (LONG)(WDI_PROGRESS_HANDLER_RETURNED | WDI_PROGRESS_TASK_FINISHED);
    WdiCmdRecordStatus(Adapter, cmd->HistoryIndex, WDI_HISTORY_HANDLER_RETURNED, status, 0);
    LONG progress = InterlockedOr(&cmd->Progress, (LONG)WDI_PROGRESS_HANDLER_RETURNED) | WDI_PROGRESS_HANDLER_RETURNED;
    if ((progress & both) == both) WdiCmdClearPendingCmd(cmd);
    if (status != NDIS_STATUS_SUCCESS && cmd->Request != nullptr) {
      WdiCmdRecordStatus(Adapter, cmd->HistoryIndex, WDI_HISTORY_TASK_FINISHED, status, 0);
      progress = InterlockedOr(&cmd->Progress, (LONG)WDI_PROGRESS_TASK_FINISHED) | WDI_PROGRESS_TASK_FINISHED;
      if ((progress & both) == both) WdiCmdClearPendingCmd(cmd);
    }
  }
  NdisReleaseSpinLock(lock);
  if (historyDone && history != WDI_CMD_HISTORY_COUNT) WdiCmdRecordDone(Adapter, history, 0);
  // A device that went away while the handler ran will never finish the task: it is finished here.
  if (kind == WDI_CMD_KIND_TASK && MpAdapterTestStatus(Adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    WdiCmdCompleteWaitingTasks(Adapter, NDIS_STATUS_FAILURE);
  }
  return status;
}
