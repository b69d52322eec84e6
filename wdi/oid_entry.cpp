// The miniport's OID entry points: WDI commands go to the WDI dispatcher; every other OID takes the gate of
// recovery, refused OIDs and surprise removal, then the port it names and that port's query, set or method handler.
#include "core/config.h"
#include "core/log.h"
#include "core/miniport_handlers.h"
#include "core/os_services.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

// Routes OID requests and settles who answers them. A non-WDI request passes from MPOidRequest
// through the gates of MPRequest to MPPortRequest, which picks the handler by request type. Once
// it has finished, MPRequest may replay the requests the port held back, each through
// MPPortRequest again. A handler can leave another port object under the same port number, so the
// port is looked up anew after a request and old pointers are dropped. NDIS_STATUS_PENDING passes
// straight up, since such a request is completed elsewhere.
#define OID_DOT11_CREATE_MAC 0x0E040101u
#define OID_DOT11_DELETE_MAC 0x0E040102u
#define OID_DOT11_VIRTUALIZATION_SUPPORTED 0x0E040204u
#define OID_DOT11_CURRENT_CHANNEL 0x0D010335u
#define OID_DOT11_CURRENT_PHY_ID 0x0E010192u
#define OID_DOT11_BEACON_PERIOD 0x0D01031Bu
#define MP_EXTAP_OPMODE_BIT 0x8u

PADAPTER AdapterOf(NDIS_HANDLE Context) { return static_cast<PADAPTER>(Context); }

// The operation-mode mask of a create-MAC request: its first word behind the 4-byte object header, when there.
ULONG CreateMacOpmodeMask(const NDIS_OID_REQUEST* Request) {
  // DATA is a union whose method and set forms both begin with the OID and the buffer pointer, so
  // the pointer can be read through the method form for either; only the length needs the right
  // form.
  const auto& m = Request->DATA.METHOD_INFORMATION;
  ULONG length = Request->RequestType == NdisRequestMethod ? m.InputBufferLength
                                                           : Request->DATA.SET_INFORMATION.InformationBufferLength;
  const UCHAR* buffer = static_cast<const UCHAR*>(m.InformationBuffer);
  // 8 is the 4-byte header plus the 4-byte mask. The 0 answered for a missing or short buffer has
  // no mode bit set, so the ext-AP refusal in MPRequest does not apply to it.
  if (buffer == nullptr || length < 8) return 0;
  ULONG mask;
  RtlCopyMemory(&mask, buffer + 4, sizeof(mask));
  return mask;
}

// An adapter without a static configuration counts as having the feature off.
ULONG ExtApEnabled(PADAPTER Adapter) {
  if (Adapter->pStaticConfig == nullptr) return 0;
  return static_cast<PMpStaticConfiguration>(Adapter->pStaticConfig)->Group0.extapEnable;
}

bool IsBarredSet(ULONG Oid) {
  return Oid == OID_DOT11_CURRENT_CHANNEL || Oid == OID_DOT11_CURRENT_PHY_ID || Oid == OID_DOT11_BEACON_PERIOD;
}

// A held-back request that is done with: the platform's request it stands for is answered with the counts the
// replay left in the copy, and completed.
VOID CompleteHeldBack(PADAPTER Adapter, PNDIS_OID_REQUEST Queued, NDIS_STATUS Status) {
  // Queued must be the Request member inside an MP_OID_CLONE, as this steps back from it to the
  // enclosing record.
  PMP_OID_CLONE clone = CONTAINING_RECORD(Queued, MP_OID_CLONE, Request);
  PNDIS_OID_REQUEST source = clone->Source;
  // Both marks and a source are required before anything is completed; otherwise the call does
  // nothing.
  if (source == nullptr || clone->Marks[0] != MP_OID_CLONE_MARK || clone->Marks[1] != MP_OID_CLONE_MARK) return;
  // Must come before the completion: after NdisMOidRequestComplete the source belongs to NDIS
  // again and must not be touched.
  source->DATA = Queued->DATA;
  MPLogOidCompletionStatus(Adapter, Status, source, 0);
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, source, Status);
}

}  // namespace

// Both entry points tell WdiProcessOid by its last argument which way a request came: 0 from here,
// 1 from the direct path.
NDIS_STATUS MPOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest) {
  PADAPTER adapter = AdapterOf(MiniportAdapterContext);
  if (adapter == nullptr || OidRequest == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  ULONG oid = NdisOidOfRequest(OidRequest);
  if (MpOidIsWdiOid(adapter, oid)) return WdiProcessOid(adapter, OidRequest, 0);
  MP_LOG(MP_DBG_OID, 1, "%s:[WARNING] recv ndis oid = 0x%X in WDI mode\n", "MPOidRequest", oid);
  return MPRequest(adapter, OidRequest);
}

// NDIS does not serialize direct requests with ordinary ones and may issue them at DISPATCH_LEVEL.
// Just the four OIDs listed go on; none falls back to MPRequest, whose recovery wait sleeps.
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE MiniportAdapterContext, PNDIS_OID_REQUEST OidRequest) {
  PADAPTER adapter = AdapterOf(MiniportAdapterContext);
  if (adapter == nullptr || OidRequest == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  ULONG oid = NdisOidOfRequest(OidRequest);
  switch (oid) {
    case OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME:
    case OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE:
    case OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME:
    case OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS:
      return WdiProcessOid(adapter, OidRequest, 1);
    default:
      MP_LOG(MP_DBG_OID, 1, "Received unknown direct OID %d\n", oid);
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

// Runs one request on a port, whether new from MPRequest or replayed from the queue. A request
// that fails validation returns before the port's pending request is changed.
NDIS_STATUS MPPortRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request, ULONG Replay) {
  NDIS_STATUS status = Port11ValidateOidRequest(Port, Request);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "%s: Preprocessing of NDIS_OID_REQUEST failed. Status = 0x%08x\n", "MPPortRequest", status);
    return status;
  }
  // Recorded before the handler runs, because a request that pends may be completed on another
  // thread before the handler has even returned.
  MpWdiPortSetPendingRequest(Port, Request);
  ULONG oid = NdisOidOfRequest(Request);
  switch (Request->RequestType) {
    case NdisRequestQueryInformation:
    case NdisRequestQueryStatistics:
      status = MpQueryInformation(Port, Request);
      break;
    case NdisRequestSetInformation:
      // A barred set is answered as successful although the port never sees it, so the caller is
      // not told that the value was dropped.
      if (MpOidSetBarred() && IsBarredSet(oid)) {
        MpLogPrint(0, "MP", nullptr, "MPDEV: bar oid(%d) set.\n", oid);
        status = NDIS_STATUS_SUCCESS;
      } else {
        status = MpSetInformation(Port, Request);
      }
      break;
    case NdisRequestMethod:
      status = MpQuerySetInformation(Port, Request);
      break;
    default:
      status = NDIS_STATUS_NOT_SUPPORTED;
      break;
  }
  // From here on the request may already be completed, so neither it nor the pending mark is
  // touched again.
  if (status == NDIS_STATUS_PENDING) {
    MP_LOG(MP_DBG_OID, 1, "Request has been pending. Will complete asynchronously\n");
    return status;
  }
  // For these two results the mark is cleared on the port passed in, with no new lookup.
  if (status == NDIS_STATUS_FAILURE || status == NDIS_STATUS_INVALID_PORT) {
    MpWdiPortSetPendingRequest(Port, nullptr);
    return status;
  }
  PADAPTER adapter = MpWdiPortAdapter(Port);
  // The handler may have replaced the port object, so the mark is cleared on the one now serving
  // the port number. If there is none, NDIS_STATUS_INVALID_PORT replaces the handler's own status.
  struct _MP_PORT* again = adapter ? MpAdapterPort(adapter, Request->PortNumber) : nullptr;
  if (again == nullptr) return NDIS_STATUS_INVALID_PORT;
  MpWdiPortSetPendingRequest(again, nullptr);
  (void)Replay;
  return status;
}

// Replays the held-back requests in queue order until one pends or fails. With A, B and C queued
// and B failing, A and B are answered with their own results and C with
// NDIS_STATUS_REQUEST_ABORTED. If Status is already an error, nothing is replayed and the whole
// queue is aborted.
NDIS_STATUS MpProcessQueuedNdisReq(struct _MP_PORT* Port, NDIS_STATUS Status) {
  if (MpWdiPortQueuedRequest(Port) == nullptr) return Status;
  PADAPTER adapter = MpWdiPortAdapter(Port);
  struct _MP_PORT* port = Port;
  bool flush = Status != NDIS_STATUS_SUCCESS;
  while (!flush) {
    PNDIS_OID_REQUEST head = MpWdiPortQueuedRequest(port);
    if (head == nullptr) return NDIS_STATUS_SUCCESS;
    NDIS_STATUS s = MPPortRequest(port, head, 1);
    if (s == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;  // it stays queued and completes on its own
    if (adapter != nullptr) CompleteHeldBack(adapter, head, s);
    // The request may have moved the queue to the port object now serving its port number.
    if (s != NDIS_STATUS_INVALID_PORT) {
      // The copy can still be read here: CompleteHeldBack completed the platform's request, while
      // the copy stays queued until the removal below.
      port = adapter ? MpAdapterPort(adapter, head->PortNumber) : nullptr;
      if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
    }
    MpWdiPortRemoveQueuedRequest(port);
    if (s != NDIS_STATUS_SUCCESS) flush = true;
  }
  // What was never replayed is answered as aborted.
  MP_LOG(MP_DBG_OID, 1, "%s: flushing the Queued NDIS Requests.\n", "MpProcessQueuedNdisReq");
  for (PNDIS_OID_REQUEST head; (head = MpWdiPortQueuedRequest(port)) != nullptr;) {
    if (adapter != nullptr) CompleteHeldBack(adapter, head, NDIS_STATUS_REQUEST_ABORTED);
    MpWdiPortRemoveQueuedRequest(port);
  }
  return Status;
}

// The order of the gates matters: the refused OIDs are answered before the surprise-removal check,
// so they get their own status even on a removed adapter. Every result except NDIS_STATUS_PENDING
// is logged as a completion.
NDIS_STATUS MPRequest(PADAPTER Adapter, PNDIS_OID_REQUEST Request) {
  MPLogOidData(Adapter, Request, 0);
  ULONG oid = NdisOidOfRequest(Request);
  for (ULONG steps = 0; MpAdapterTestStatus(Adapter, MP_ADAPTER_TARGET_RECOVERY); steps++) {
    // Sleeping is not allowed at DISPATCH_LEVEL, so such a caller fails at once and does not wait
    // for the recovery to end.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
      MP_LOG(MP_DBG_OID, 1,
             "NdisRequest failed as target recovery is in progress and current interrupt level is dispatch level\n");
      MPLogOidCompletionStatus(Adapter, NDIS_STATUS_FAILURE, Request, 0);
      return NDIS_STATUS_FAILURE;
    }
    // A recovery that never ends must not hold the platform's OID thread for ever.
    if (steps == MP_OID_RECOVERY_WAIT_STEPS) {
      MP_LOG(MP_DBG_OID, 0, "%s: target recovery still running after %u ms, request failed\n", "MPRequest",
             steps * 100);
      MPLogOidCompletionStatus(Adapter, NDIS_STATUS_FAILURE, Request, 0);
      return NDIS_STATUS_FAILURE;
    }
    MP_LOG(MP_DBG_OID, 0, "NdisRequest pending on completion of recovery\n");
    // The argument is in microseconds: 100 ms a step, which is why the message above reports steps
    // * 100.
    NdisMSleep(100000);
  }
  if (oid == OID_DOT11_CREATE_MAC || oid == OID_DOT11_DELETE_MAC || oid == OID_DOT11_VIRTUALIZATION_SUPPORTED ||
      oid == 0xFF800001u || oid == 0xFF800002u) {
    if (oid == OID_DOT11_CREATE_MAC) {
      ULONG mask = CreateMacOpmodeMask(Request);
      MP_LOG(MP_DBG_OID, 1, "OID_DOT11_CREATE_MAC param->uOpmodeMask= 0x%x\n", mask);
      // A mask of 0x9 contains bit 0x8 and is refused here while the setting is 0; a mask of 0x1
      // goes on to the common handler.
      if ((mask & MP_EXTAP_OPMODE_BIT) && ExtApEnabled(Adapter) == 0) {
        MP_LOG(MP_DBG_OID, 1,
               "OID_DOT11_CREATE_MAC return NDIS_STATUS_NOT_SUPPORTED,pMpConfParam->extapEnable = %d\n", 0);
        MPLogOidCompletionStatus(Adapter, NDIS_STATUS_NOT_SUPPORTED, Request, 0);
        return NDIS_STATUS_NOT_SUPPORTED;
      }
    } else if (oid == OID_DOT11_DELETE_MAC) {
      MP_LOG(MP_DBG_OID, 1, "OID_DOT11_DELETE_MAC param->uOpmodeMask= 0x%x\n", CreateMacOpmodeMask(Request));
    }
    NDIS_STATUS s = MpHandleUnsupportedRequest(Adapter, Request);
    if (s != NDIS_STATUS_PENDING) MPLogOidCompletionStatus(Adapter, s, Request, 0);
    return s;
  }
  if (MpAdapterTestStatus(Adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    MP_LOG(MP_DBG_OID, 1, "NdisRequest failed as surprise removal is in progress\n");
    MPLogOidCompletionStatus(Adapter, WDI_STATUS_SURPRISE_REMOVED, Request, 0);
    return WDI_STATUS_SURPRISE_REMOVED;
  }
  NDIS_STATUS status;
  struct _MP_PORT* port = MpAdapterPort(Adapter, Request->PortNumber);
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "Unable to find Port corresponding to PortNumber %d\n", Request->PortNumber);
    status = NDIS_STATUS_INVALID_PORT;
  } else {
    status = MPPortRequest(port, Request, 0);
    // Replay waits until this request is finished. Any other error status still enters the block,
    // and passing it on makes the queue abort.
    if (status != NDIS_STATUS_PENDING && status != NDIS_STATUS_FAILURE && status != NDIS_STATUS_INVALID_PORT &&
        Adapter->ThirdPortEnabled) {
      port = MpAdapterPort(Adapter, Request->PortNumber);
      if (port == nullptr) {
        MPLogOidCompletionStatus(Adapter, NDIS_STATUS_INVALID_PORT, Request, 0);
        return NDIS_STATUS_INVALID_PORT;
      }
      // The held-back requests answer for themselves; this request keeps its own status.
      MpProcessQueuedNdisReq(port, status);
    }
  }
  // NDIS_STATUS_INDICATION_REQUIRED counts as a success here and skips the error message below.
  if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_INDICATION_REQUIRED) {
    MPLogOidCompletionStatus(Adapter, status, Request, 0);
    return status;
  }
  if (status == NDIS_STATUS_PENDING) return status;
  MP_LOG(MP_DBG_OID, 1, "%s: Port %d, return err status=0x%x for oid 0x%x (%s).\n", "MPRequest", Request->PortNumber,
         status, oid, MpOidToString(oid, nullptr));
  MPLogOidCompletionStatus(Adapter, status, Request, 0);
  return status;
}

// The station hooks of the query and set handlers: nothing is handled here.
NDIS_STATUS MpEventQueryInformation(struct _MP_PORT*, ULONG, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
NDIS_STATUS MpEventSetInformation(struct _MP_PORT*, ULONG, PVOID, ULONG, PULONG, PULONG) {
  return NDIS_STATUS_INVALID_OID;
}
// The reset work item calls this hook after announcing the reset start, while it holds both the
// port and the adapter mutex; code added here must not wait for either on another thread.
VOID MpEventDot11Reset(struct _MP_PORT*) {}
// Reports no hang whatever state the adapter is in.
BOOLEAN MpEventCheckForHang(PADAPTER) { return FALSE; }
