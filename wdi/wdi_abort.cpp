// The task-abort property: the platform ends a long task early by naming its OID, transaction id and port. The
// property finds the task's row in the command table and runs the row's abort handler while the task still holds
// the task slot; the aborted task's own completion indication, sent by the port layer as the task ends, finishes it.
#include "core/log.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/sta_scan.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_handlers.h"
#include "wdi/wdi_port_tasks.h"

namespace {

#define MP_DBG_SCAN_COMPONENT 0x100u

// Yields null when the adapter has no port under the number the abort names, so each caller tests
// the result before using it.
PMP_PORT AbortPort(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  return (PMP_PORT)MpAdapterPort(Adapter, Params->PortNumber);
}

// Line is the caller's own __LINE__, passed in so that the log points at the failed lookup and not
// at this helper.
NDIS_STATUS NoPort(PCSTR Function, ULONG Line, ULONG PortNumber) {
  MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", Function, Line, PortNumber);
  return NDIS_STATUS_INVALID_PORT;
}

// The connect and roam aborts: only the task the abort names is ended.
NDIS_STATUS AbortConnRoam(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params, PCSTR Function, bool Connect) {
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", Function);
  PMP_PORT port = AbortPort(Adapter, Params);
  if (port == nullptr) return NoPort(Function, __LINE__, Params->PortNumber);
  PMP_PORT_ASSOC_ATTEMPT attempt = &port->AssocAttempt;
  // The id of the connect or roam attempt the port currently keeps. It is read once, so the
  // comparison and the log line below use the same value.
  ULONG original = attempt->Header.TransactionId;
  if (original != Params->TransactionId) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d, OrigTID(%x)/AbortTID \n", Function, __LINE__, original,
           Params->TransactionId);
    // A mismatch counts as success and leaves the running attempt alone: with attempt 7 on the
    // port, an abort naming 6 ends nothing and returns 0.
    return NDIS_STATUS_SUCCESS;
  }
  NDIS_STATUS status = MpConnRoamAbort(port);
  if (status != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", Function, __LINE__);
  // Only a connect abort on this port type sends the result from here; a roam abort, or a connect
  // abort on another port type, just returns the status of MpConnRoamAbort.
  if (Connect && port->PortType == WFDCLIENT_PORT) {
    // The client's connect ends here whatever the abort's outcome: the platform waits for its completion.
    MP_LOG(MP_DBG_OID, 1,
           "WDI %s:%d, will send connection complete indication to UE, bWdiConnRoamCompleteIndicated=%d\n", Function,
           __LINE__, attempt->ResultIndicated);
    Port11IndicateAssociationResult(port, NDIS_STATUS_REQUEST_ABORTED, FALSE);
  }
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", Function);
  return status;
}

}  // namespace

// Returns the abort handler's own status, or NDIS_STATUS_INVALID_PARAMETER when the OID has no
// table row or its row has no abort handler. A message that fails to parse returns at once, before
// the table is searched.
NDIS_STATUS WdiAbortTaskHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiAbortTaskHdlr";
  WDI_ABORT_TASK_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_ABORT_TASK, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const WDI_CMD_ENTRY* row = nullptr;
  for (ULONG i = 0; i < WDI_CMD_TABLE_ROWS; i++) {
    // The first row with the OID wins. Rows whose Oid is 0 never match, so an abort naming OID 0
    // ends with row still null and is refused below.
    if (WdiCmdTable[i].Oid == params.TaskOid && WdiCmdTable[i].Oid != 0) {
      row = &WdiCmdTable[i];
      break;
    }
  }
  if (row == nullptr || row->AbortHandler == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "abort task 0X%x not handled\n", params.TaskOid);
    status = NDIS_STATUS_INVALID_PARAMETER;
  } else {
    status = row->AbortHandler(Cmd->Adapter, &params);
    if (status != NDIS_STATUS_SUCCESS)
      MP_LOG(MP_DBG_OID, 1, "abort task 0X%x fail status 0x%x\n", params.TaskOid, status);
  }
  // Cleanup waits until the handler has returned, because the handler reads params through a
  // pointer. Both branches above come through here, so a refused abort releases its parsed message
  // too.
  WdiCleanupMessage(WDI_MSG_ABORT_TASK, &WdiDriverAllocator, &params);
  return status;
}

// The transaction id is not compared here; Params goes on whole to PortWdiAbortTaskScan.
NDIS_STATUS WdiAbortTaskScanHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  PMP_PORT port = AbortPort(Adapter, Params);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  NDIS_STATUS status = PortWdiAbortTaskScan(port, Params);
  if (status != NDIS_STATUS_SUCCESS)
    MP_LOG(MP_DBG_SCAN_COMPONENT, 1, " Port %d, abort scan fail status 0X%x\n", Params->PortNumber, status);
  return status;
}

// Passing true adds the association result that AbortConnRoam indicates on a WFDCLIENT_PORT.
NDIS_STATUS WdiAbortTaskConnHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  return AbortConnRoam(Adapter, Params, "WdiAbortTaskConnHdlr", true);
}

NDIS_STATUS WdiAbortTaskRoamHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  return AbortConnRoam(Adapter, Params, "WdiAbortTaskRoamHdlr", false);
}

// The port type picks the way to stop: a WFDDEV_PORT ends its discovery, while a WFDCLIENT_PORT
// goes through the same call as a scan abort. On any other type nothing is stopped and the answer
// is success.
NDIS_STATUS WdiAbortTaskP2pDiscoverHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  PMP_PORT port = AbortPort(Adapter, Params);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (port->PortType == WFDDEV_PORT)
    status = P2pWfdAbortDiscover(port, Params);
  else if (port->PortType == WFDCLIENT_PORT)
    status = PortWdiAbortTaskScan(port, Params);
  if (status != NDIS_STATUS_SUCCESS)
    MP_LOG(MP_DBG_SCAN_COMPONENT, 1, " Port %d, abort discovery fail status 0X%x\n", Params->PortNumber, status);
  return status;
}

NDIS_STATUS WdiAbortTaskSendActionHdlr(PADAPTER Adapter, const WDI_ABORT_TASK_PARAMETERS* Params) {
  PMP_PORT port = AbortPort(Adapter, Params);
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "Invalid port number passed to abort send action %d\n", Params->PortNumber);
    return NDIS_STATUS_INVALID_PORT;
  }
  // Only the send whose transaction id the port's WDI state holds may be ended. Unlike a connect
  // or roam abort, a mismatch is answered with an error, which WdiAbortTaskHdlr logs and returns.
  if (MpWdiPortState(port)->SendActionHeader.TransactionId != Params->TransactionId) {
    MP_LOG(MP_DBG_OID, 1, "Invalid transactoinId passed to send action frame %d\n", Params->TransactionId);
    return NDIS_STATUS_INVALID_PORT;
  }
  return Port11AbortSendActionFrame(port);
}
