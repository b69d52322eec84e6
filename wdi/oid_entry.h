// What the OID entry and the dispatcher use around the handlers: the statistics wait (wdi/wdi_properties.cpp), the
// data path's receive side, the port layer's check, pending request and queue of held-back requests of a port, and
// the query, set and method handlers (wdi/oid_query.cpp, wdi/oid_set.cpp).
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_oid.h"

// Waits (at most 5 ms) for the port's firmware statistics and completes the pending get-statistics property
// through WdiCmdCompletePendingCmd.
VOID MpWdiWaitPortStatistics(PADAPTER Adapter, ULONG PortNumber);
// The data path's receive side (datapath/tal_rx.cpp): resumes indications to the platform.
LONG TalHandler_RxResume(PVOID TxRxPdev);
// Holds indications back (the receive status becomes 0xC023002A) until the next resume.
VOID TalHandler_RxPause(PVOID TxRxPdev);
// The port layer (ports/port_base.cpp, ports/port_oid_table.cpp): the adapter and number of a port, its check of a
// request (0 to accept) and its pending request.
PADAPTER MpWdiPortAdapter(struct _MP_PORT* Port);
ULONG MpWdiPortNumber(struct _MP_PORT* Port);
NDIS_STATUS Port11ValidateOidRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
VOID MpWdiPortSetPendingRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
// The port's queue of held-back requests, in arrival order. Holding a request back queues a copy of it (a clone
// marked "CvnM" that names the platform's request it stands for); 0xC000009A when no copy can be made. The head is
// the copy (or null); removing it frees that copy. A port that goes frees what is still queued.
NDIS_STATUS MpWdiPortHoldBackRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
PNDIS_OID_REQUEST MpWdiPortQueuedRequest(struct _MP_PORT* Port);
VOID MpWdiPortRemoveQueuedRequest(struct _MP_PORT* Port);
// The query, set and method handlers, and the handler of refused OIDs.
NDIS_STATUS MpQueryInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
NDIS_STATUS MpSetInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
NDIS_STATUS MpQuerySetInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request);
NDIS_STATUS MpHandleUnsupportedRequest(PADAPTER Adapter, PNDIS_OID_REQUEST Request);
