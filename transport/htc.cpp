// HTC core: the instance and its endpoints, control messages, service connection and the life cycle.
#include "core/adapter.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "transport/htc_internal.h"

// Brings the message layer up and down and negotiates endpoints with the target. HTCCreate builds
// the instance and registers it with HIF; HTCWaitTarget then starts HIF, takes credit figures from
// the ready message and claims endpoint 0; HTCConnectService claims an endpoint per service, and
// HTCStart announces that setup is complete. Replies from the target arrive in one shared buffer,
// so control exchanges run one at a time: send, wait on the event, read, then clear the pending
// flag. HTCStop returns the endpoints to their unclaimed state, and HTCDestroy frees the instance.
ULONG htc_debug_mask = HTC_DBG_ERR;

namespace {

yvs_amem_instance* Allocator(PVOID osdev) { return MpOsDevAllocator(osdev); }

VOID HTCInitCtrlMessageWait(HTCTargetState* target) {
  NdisInitializeEvent(&target->CtrlResponseValid);
  target->HTC_WAIT_TIMEOUT = HTC_DEFAULT_WAIT_TIMEOUT_MS;
}

// Scans the whole table, so the last matching entry wins. A service without an entry gets 0, which
// HTCConnectService logs but does not treat as an error.
UCHAR HTCServiceCreditAllocation(HTCTargetState* target, USHORT service) {
  UCHAR allocation = 0;
  for (const HTC_SERVICE_TX_CREDIT_ALLOCATION& entry : target->ServiceTxAllocTable) {
    if (entry.ServiceID == service) allocation = entry.CreditAllocation;
  }
  if (allocation == 0) HTC_TRACE(HTC_DBG_INFO, "HTC Service TX : 0x%2.2X : allocation is zero! \n", service);
  return allocation;
}

// Gives the entire credit budget to WMI_CONTROL_SVC and leaves the other entries zero, so
// connecting HTT_DATA_MSG_SVC, for example, finds an allocation of 0. Needs TotalTransmitCredits,
// hence the call only after the ready message has been parsed.
VOID HTCAssignServiceCredits(HTCTargetState* target) {
  RtlZeroMemory(target->ServiceTxAllocTable, sizeof(target->ServiceTxAllocTable));
  target->ServiceTxAllocTable[1].ServiceID = WMI_CONTROL_SVC;
  target->ServiceTxAllocTable[1].CreditAllocation = (UCHAR)target->TotalTransmitCredits;
  for (ULONG i = 0; i < HTC_SERVICE_TX_ALLOC_ENTRIES; i++) {
    const HTC_SERVICE_TX_CREDIT_ALLOCATION& entry = target->ServiceTxAllocTable[i];
    if (entry.ServiceID != 0) {
      HTC_TRACE(HTC_DBG_INFO, "HTC Service Index : %d TX : 0x%2.2X : alloc:%d \n", i, entry.ServiceID,
                entry.CreditAllocation);
    }
  }
}

// Ends the processing period that HTCWaitCtrlMessageRecv opened. Call it only once everything
// needed from CtrlResponseBuffer has been read.
VOID ClearPending(HTCTargetState* target) {
  NdisAcquireSpinLock(&target->HTCRxLock);
  target->CtrlResponseProcessing = 0;
  NdisReleaseSpinLock(&target->HTCRxLock);
}

}  // namespace

// ----- Control packets ---------------------------------------------------------------------------------------------

HTC_PACKET* BuildHTCTxCtrlPacket(PVOID osdev) {
  auto* packet = (HTC_PACKET*)yvs_amem_alloc(Allocator(osdev), sizeof(HTC_PACKET), nullptr);
  if (packet == nullptr) return nullptr;
  RtlZeroMemory(packet, sizeof(*packet));
  // The 264 bytes hold the largest control message, 256, plus the 8-byte HTC header. The buffer
  // starts without payload; callers add it with yvf_nbuf_extend_tail and set pBuffer and
  // ActualLength themselves.
  yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(osdev), HTC_CONTROL_BUFFER_SIZE, HTC_CONTROL_BUFFER_HEADROOM,
                                    4, 0);
  if (buf == nullptr) {
    yvs_amem_free(Allocator(osdev), packet);
    HTC_LOG("[HTC] %s: nbuf alloc failed\n", __func__);
    return nullptr;
  }
  HTC_TRACE(HTC_DBG_TRC, "[HTC] %s: alloc ctrl netbuf :0x%p \n", __func__, buf);
  packet->pNetBuf = buf;
  return packet;
}

// Frees the buffer before the descriptor, because the descriptor holds the only pointer used to
// reach it. A descriptor without a buffer is accepted.
VOID DestroyHTCTxCtrlPacket(PVOID osdev, HTC_PACKET* packet) {
  if (packet->pNetBuf != nullptr) {
    HTC_TRACE(HTC_DBG_TRC, "[HTC] %s: free ctrl netbuf :0x%p \n", __func__, packet->pNetBuf);
    __yvf_nbuf_free(packet->pNetBuf);
  }
  yvs_amem_free(Allocator(osdev), packet);
}

// Completion callback of endpoint 0, where HTCWaitTarget registers the target as context. It
// releases what BuildHTCTxCtrlPacket allocated, so a sender must not touch a control packet after
// it has completed.
VOID HTCControlTxComplete(PVOID context, HTC_PACKET* packet) {
  HTC_TRACE(HTC_DBG_SEND, "+-HTCControlTxComplete 0x%p (l:%d) \n", packet, packet->ActualLength);
  DestroyHTCTxCtrlPacket(((HTCTargetState*)context)->osdev, packet);
}

// Endpoint 0 needs a receive callback in its request, but control replies are picked up from
// CtrlResponseBuffer by the waiting thread, so a call here is only logged.
VOID HTCControlRxComplete(PVOID, HTC_PACKET*) { HTC_LOG("Invalid call to  HTCControlRxComplete\n"); }

// ----- Life cycle --------------------------------------------------------------------------------------------------

VOID HTCResetEndpoints(HTCTargetState* target) {
  // Queue heads are reinitialised without releasing what is linked on them, so the queues have to
  // be flushed first. Setting ServiceID to 0 makes an endpoint claimable again; pipe numbers and
  // credits are left as they were and get rewritten on the next connection.
  for (ULONG i = 0; i < ENDPOINT_MAX; i++) {
    HTCEndpoint* ep = &target->EndPoint[i];
    ep->ServiceID = 0;
    ep->Id = i;
    INIT_HTC_PACKET_QUEUE(&ep->TxQueue);
    INIT_HTC_PACKET_QUEUE(&ep->TxLookupQueue);
    ep->TxCreditFlowEnabled = 1;
    ep->MaxTxQueueDepth = 0;
    ep->MaxMsgLength = 0;
    ep->target = target;
    InterlockedExchange(&ep->TxProcessCount, 0);
  }
}

HTCTargetState* HTCCreate(hif_device* hif, const HTCInitInfo* info, PVOID osdev) {
  HTC_TRACE(HTC_DBG_TRC, "+HTCCreate ..  HIF :%p \n", hif);
  auto* target = (HTCTargetState*)yvs_amem_alloc(Allocator(osdev), sizeof(HTCTargetState), nullptr);
  if (target == nullptr) {
    HTC_LOG("HTC : Unable to allocate memory\n");
    return nullptr;
  }
  RtlZeroMemory(target, sizeof(*target));
  // Both locks must exist before the pool is filled below, since HTCPacketPoolPut takes HTCRxLock.
  NdisAllocateSpinLock(&target->HTCRxLock);
  NdisAllocateSpinLock(&target->HTCTxLock);
  if (info != nullptr) target->InitInfo = *info;
  target->osdev = osdev;
  target->hif_dev = hif;

  HTCResetEndpoints(target);
  for (ULONG i = 0; i < HTC_PACKET_POOL_SIZE; i++) {
    auto* packet = (HTC_PACKET*)yvs_amem_alloc(Allocator(osdev), sizeof(HTC_PACKET), nullptr);
    // A failed allocation only makes the pool smaller; creation still succeeds, even with an empty
    // pool.
    if (packet == nullptr) continue;
    RtlZeroMemory(packet, sizeof(*packet));
    HTCPacketPoolPut(target, packet);
  }

  hif_msg_callbacks callbacks = {};
  callbacks.Context = target;
  callbacks.txCompletionHandler = HTCOnTxComplete;
  callbacks.rxCompletionHandler = HTCRecvCompleteHandler;
  callbacks.txResourceAvailHandler = HTCOnTxResourceAvail;
  callbacks.fwEventHandler = HTCFwEventHandler;
  HIFPostInit(hif, target, &callbacks);
  // Endpoint 0 gets its pipes here because the ready message has to arrive before any service
  // connection has mapped one.
  HIFGetControlPipes(hif, &target->EndPoint[0].UL_PipeID, &target->EndPoint[0].DL_PipeID);

  HTCInitCtrlMessageWait(target);
  HTC_TRACE(HTC_DBG_TRC, "-HTCCreate (0x%p) \n", target);
  return target;
}

VOID HTCDestroy(HTCTargetState* target) {
  if (target == nullptr) return;
  HTC_TRACE(HTC_DBG_TRC, "+HTCDestroy ..  Destroying :0x%p \n", target);
  // HIF is detached before anything is freed, as it was given this instance as its callback
  // context.
  HIFDetachHTC(target->hif_dev);
  target->hif_dev = nullptr;
  // Kept in a local because the same allocator releases the pool descriptors and finally the
  // target itself. The pool is drained before the locks go, since HTCPacketPoolGet takes
  // HTCRxLock. Packets still queued on endpoints are not released here.
  yvs_amem_instance* allocator = Allocator(target->osdev);
  while (HTC_PACKET* packet = HTCPacketPoolGet(target)) yvs_amem_free(allocator, packet);
  NdisFreeSpinLock(&target->HTCRxLock);
  NdisFreeSpinLock(&target->HTCTxLock);
  yvs_amem_free(allocator, target);
  HTC_TRACE(HTC_DBG_TRC, "-HTCDestroy \n");
}

// Applies to each later control wait. Call it after HTCCreate, which sets the default of 1000 ms.
VOID HTCSetWaitTimeout(HTCTargetState* target, ULONG ms) { target->HTC_WAIT_TIMEOUT = ms; }

int HTCWaitCtrlMessageRecv(HTCTargetState* target) {
  HTC_TRACE(HTC_DBG_TRC, "+HTCWaitCtrlMessageRecv\n");
  if (!NdisWaitEvent(&target->CtrlResponseValid, target->HTC_WAIT_TIMEOUT)) {
    HTC_LOG(" HTCWaitRecvCtrlMessage wait target event timeout \n");
    return A_TIMEOUT;
  }
  // The event stays signalled after a successful wait, so it is reset by hand; otherwise the next
  // wait would return at once with the old response still in the buffer.
  NdisResetEvent(&target->CtrlResponseValid);
  NdisAcquireSpinLock(&target->HTCRxLock);
  // Marks the shared buffer as being read. On success the caller owns that state and ends it with
  // ClearPending.
  target->CtrlResponseProcessing = 1;
  NdisReleaseSpinLock(&target->HTCRxLock);
  HTC_TRACE(HTC_DBG_TRC, "-HTCWaitCtrlMessageRecv success\n");
  return A_OK;
}

int HTCWaitTarget(HTCTargetState* target) {
  HTC_TRACE(HTC_DBG_TRC, "HTCWaitTarget - Enter (target:0x%p) \n", target);
  HTC_TRACE(HTC_DBG_TRC, "+HWT\n");
  // The start result is dropped: whether the target is up is decided by the ready message alone,
  // and a failed start shows as A_TIMEOUT if none arrives.
  int status = HIFStart(target->hif_dev);
  (void)status;
  status = HTCWaitCtrlMessageRecv(target);
  if (status != A_OK) {
    HTC_TRACE(HTC_DBG_TRC, "HTCWaitTarget - Exit (%d)\n", status);
    return status;
  }
  const UCHAR* msg = target->CtrlResponseBuffer;
  if (target->CtrlResponseLength < HTC_READY_MSG_MIN_LENGTH) {
    HTC_LOG("Invalid HTC Ready Msg Len:%d! \n", target->CtrlResponseLength);
    return A_BAD_READY_MSG;
  }
  if (HtcReadU16(msg) != HTC_MSG_READY_ID) {
    HTC_LOG("Invalid HTC Ready Msg : 0x%X ! \n", HtcReadU16(msg));
    return A_BAD_READY_MSG;
  }
  // The ready message carries its ID at offset 0, the credit count at 2 and the bytes per credit
  // at 4. A zero in either figure is rejected, as nothing could be sent under credit flow.
  target->TotalTransmitCredits = HtcReadU16(msg + 2);
  target->TargetCreditSize = HtcReadU16(msg + 4);
  HTC_LOG("[HTC] Target Ready! : transmit resources : %d size:%d\n", target->TotalTransmitCredits,
          target->TargetCreditSize);
  if (target->TotalTransmitCredits == 0 || target->TargetCreditSize == 0) return A_BAD_READY_MSG;

  // Both values are now copied out, so the buffer can be given back. The credit table must be
  // filled before any service connects, because HTCConnectService looks up its share there.
  ClearPending(target);
  HTCAssignServiceCredits(target);

  HTCServiceConnectReq req = {};
  HTCServiceConnectResp resp = {};
  // Claims endpoint 0 locally, without a message exchange. This must precede other connections,
  // since their requests travel over endpoint 0 and rely on HTCControlTxComplete to free them.
  req.ServiceID = HTC_CTRL_RSVD_SVC;
  req.EpCallbacks.pContext = target;
  req.EpCallbacks.EpTxComplete = HTCControlTxComplete;
  req.EpCallbacks.EpRecv = HTCControlRxComplete;
  req.MaxSendQueueDepth = 2;
  status = HTCConnectService(target, &req, &resp);
  HTC_TRACE(HTC_DBG_TRC, "-HWT\n");
  HTC_TRACE(HTC_DBG_TRC, "HTCWaitTarget - Exit (%d)\n", status);
  return status;
}

// Claims an endpoint for a service. For ordinary services the target chooses the endpoint number
// and message size in a request and response over endpoint 0; the local record is then filled in
// and mapped to pipes. It blocks for up to the wait timeout, and the single response buffer means
// connections must not overlap.
int HTCConnectService(HTCTargetState* target, const HTCServiceConnectReq* req, HTCServiceConnectResp* resp) {
  HTC_TRACE(0xFFFFu, "+HTCConnectService, target:%p SvcID:0x%X \n", target, req->ServiceID);
  ULONG endpoint;
  ULONG maxMsgSize;
  UCHAR allocation = 0;
  bool disableCreditFlow = false;

  if (req->ServiceID == HTC_CTRL_RSVD_SVC) {
    endpoint = 0;
    maxMsgSize = HTC_MAX_CONTROL_MESSAGE_LENGTH;
  } else {
    allocation = HTCServiceCreditAllocation(target, req->ServiceID);
    if (allocation == 0) HTC_LOG("Service %d does not allocate target credits!\n", req->ServiceID);

    HTC_PACKET* packet = BuildHTCTxCtrlPacket(target->osdev);
    if (packet == nullptr) return A_NO_MEMORY;
    ULONG metaLength = req->MetaDataLength;
    // Meta data is carried only when present and at most 128 bytes long; 20 bytes give a message
    // of 8 + 20 = 28. Otherwise the bare 8-byte request goes out and its length byte stays 0.
    bool withMeta = req->pMetaData != nullptr && metaLength > 0 && metaLength <= HTC_MAX_META_DATA_LENGTH;
    // A longer meta block is announced by its length but not carried.
    ULONG messageLength = HTC_CONNECT_SERVICE_MSG_LENGTH + (withMeta ? metaLength : 0);
    PUCHAR msg = yvf_nbuf_extend_tail(packet->pNetBuf, messageLength);
    if (msg == nullptr) {
      DestroyHTCTxCtrlPacket(target->osdev, packet);
      return A_TIMEOUT;
    }
    RtlZeroMemory(msg, messageLength);
    HtcWriteU16(msg, HTC_MSG_CONNECT_SERVICE_ID);
    HtcWriteU16(msg + 2, req->ServiceID);
    // The low byte holds the connection flags and the high byte the credits: flags 0x8 with 2
    // credits give 0x0208.
    HtcWriteU16(msg + 4, (req->ConnectionFlags & 0xFFu) | (ULONG)allocation << 8);
    if (withMeta) {
      RtlCopyMemory(msg + HTC_CONNECT_SERVICE_MSG_LENGTH, req->pMetaData, metaLength);
      msg[6] = (UCHAR)metaLength;
    }
    disableCreditFlow = (req->ConnectionFlags & HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL) != 0;

    packet->PktTag = HTC_TX_PACKET_TAG_INTERNAL;
    packet->Endpoint = 0;
    packet->pBuffer = msg;
    packet->ActualLength = messageLength;
    packet->pPktContext = nullptr;
    // The packet is handed over here and is not touched again, since its completion may free it at
    // any moment.
    int status = HTCSendPkt(target, packet);
    if (status != A_OK) return status;

    status = HTCWaitCtrlMessageRecv(target);
    if (status != A_OK) return status;
    const UCHAR* rsp = target->CtrlResponseBuffer;
    if (target->CtrlResponseLength < HTC_CONNECT_RESPONSE_MIN_LENGTH ||
        HtcReadU16(rsp) != HTC_MSG_CONNECT_SERVICE_RESPONSE_ID) {
      HTC_LOG("HTCConnectService error: %d\n", A_EPROTO);
      return A_EPROTO;
    }
    // Response layout: service at offset 2, status at 4, endpoint at 5, maximum message size at 6
    // and meta data length at 8.
    UCHAR respStatus = rsp[4];
    endpoint = rsp[5];
    maxMsgSize = HtcReadU16(rsp + 6);
    UCHAR targetMetaLength = rsp[8];
    HTC_TRACE(0xFFFFu, "HTCConnectService, service 0x%X connect response from target status:%d, assigned ep: %d\n",
              HtcReadU16(rsp + 2), respStatus, endpoint);
    // Stored before the status check so that a caller receiving A_EPROTO can still see the
    // target's refusal code.
    resp->ConnectRespCode = respStatus;
    if (respStatus != 0) {
      HTC_LOG(" Target failed service 0x%X connect request (status:%d)\n", req->ServiceID, respStatus);
      return A_EPROTO;
    }
    if (resp->pMetaData != nullptr && targetMetaLength > 0 && targetMetaLength <= HTC_MAX_META_DATA_LENGTH) {
      // The meta data follows the 12-byte body; never read past what the target sent.
      ULONG available = target->CtrlResponseLength - HTC_CONNECT_RESPONSE_MIN_LENGTH;
      // The smallest of three lengths wins: with 40 bytes announced, a 32-byte caller buffer and a
      // 36-byte response, 36 - 12 = 24 bytes are copied. ActualLength is written only when this
      // branch runs.
      ULONG copy = targetMetaLength < resp->BufferLength ? targetMetaLength : resp->BufferLength;
      if (copy > available) copy = available;
      RtlCopyMemory(resp->pMetaData, rsp + HTC_CONNECT_RESPONSE_MIN_LENGTH, copy);
      resp->ActualLength = (UCHAR)copy;
    }
    // The endpoint and size are already in locals, so the response buffer is no longer needed.
    ClearPending(target);
    // The endpoint number comes from the target and indexes EndPoint below, so 9 and above are
    // refused.
    if (endpoint >= ENDPOINT_MAX || maxMsgSize == 0) return A_EPROTO;
  }

  HTCEndpoint* ep = &target->EndPoint[endpoint];
  // A nonzero ServiceID means the endpoint is taken; only HTCResetEndpoints frees it again.
  if (ep->ServiceID != 0) return A_EPROTO;
  resp->Endpoint = endpoint;
  resp->MaxMsgLength = maxMsgSize;
  ep->ServiceID = req->ServiceID;
  ep->MaxTxQueueDepth = req->MaxSendQueueDepth;
  ep->MaxMsgLength = maxMsgSize;
  ep->TxCredits = allocation;
  ep->TxCreditSize = target->TargetCreditSize;
  // Rounds up to whole credits: a 2000-byte maximum with 1792-byte credits needs (2000 + 1791) /
  // 1792 = 2. A credit size of 0 gives 0 instead of a division by zero.
  ep->TxCreditsPerMaxMsg =
      ep->TxCreditSize != 0 ? (maxMsgSize + ep->TxCreditSize - 1) / ep->TxCreditSize : 0;
  ep->EpCallBacks = req->EpCallbacks;
  int ulPolled = 0, dlPolled = 0;
  int status = HIFMapServiceToPipe(target->hif_dev, req->ServiceID, &ep->UL_PipeID, &ep->DL_PipeID, &ulPolled,
                                   &dlPolled);
  if (status != A_OK) return status;
  ep->ul_is_polled = (ULONG)ulPolled;
  HTC_LOG("HTC Service:0x%4.4X, ULpipe:%d DLpipe:%d id:%d Ready, EP ID: %d\n", ep->ServiceID, ep->UL_PipeID,
          ep->DL_PipeID, ep->Id, endpoint);
  // HTCResetEndpoints turns credit flow on by default; only a request carrying the disable flag
  // turns it off, and never for the control service.
  if (disableCreditFlow && ep->TxCreditFlowEnabled) {
    ep->TxCreditFlowEnabled = 0;
    HTC_LOG("HTC Service:0x%4.4X ep:%d TX flow control disabled\n", ep->ServiceID, endpoint);
  }
  HTC_TRACE(0xFFFFu, "-HTCConnectService \n");
  return A_OK;
}

// Sends the setup-complete message, whose 12 bytes are zero apart from the ID, and returns the
// send status without waiting for a reply. Endpoint 0 must already be connected.
int HTCStart(HTCTargetState* target) {
  HTC_TRACE(HTC_DBG_TRC, "HTCStart Enter\n");
  HTC_PACKET* packet = BuildHTCTxCtrlPacket(target->osdev);
  if (packet == nullptr) {
    HTC_LOG("[HTC] %s: allocControlTxPacket failed\n", __func__);
    return A_NO_MEMORY;
  }
  PUCHAR msg = yvf_nbuf_extend_tail(packet->pNetBuf, HTC_SETUP_COMPLETE_EX_LENGTH);
  if (msg == nullptr) {
    DestroyHTCTxCtrlPacket(target->osdev, packet);
    return A_TIMEOUT;
  }
  RtlZeroMemory(msg, HTC_SETUP_COMPLETE_EX_LENGTH);
  HtcWriteU16(msg, HTC_MSG_SETUP_COMPLETE_EX_ID);
  HTC_LOG("HTC using TX credit flow control\n");
  packet->PktTag = HTC_TX_PACKET_TAG_INTERNAL;
  packet->Endpoint = 0;
  packet->pBuffer = msg;
  packet->ActualLength = HTC_SETUP_COMPLETE_EX_LENGTH;
  int status = HTCSendPkt(target, packet);
  HTC_TRACE(HTC_DBG_TRC, "HTCStart Exit\n");
  return status;
}

VOID HTCStop(HTCTargetState* target) {
  HTC_TRACE(HTC_DBG_TRC, "+HTCStop \n");
  PADAPTER adapter = MpGlobalAdapter;
  // After a surprise removal HTCFlushSurpriseRemove has emptied the queues, so flushing is
  // skipped; without an adapter it is done. HIF is stopped either way, and the endpoints are reset
  // last because that discards the queue links.
  if (adapter == nullptr || !MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED)) {
    for (ULONG i = 0; i < ENDPOINT_MAX; i++) HTCFlushEndpointQueue(target, i);
  } else {
    HTC_LOG("%s: skip cleanup EP. already done in surprise remove \n", __func__);
  }
  HIFStop(target->hif_dev);
  HTCResetEndpoints(target);
  HTC_TRACE(HTC_DBG_TRC, "-HTCStop \n");
}

// Flushes the queues and cleans up HIF's buffers but does not stop HIF; HTCStop still does that
// later.
VOID HTCFlushSurpriseRemove(HTCTargetState* target) {
  HTC_TRACE(HTC_DBG_TRC, "+HTCFlushSurpriseRemove \n");
  for (ULONG i = 0; i < ENDPOINT_MAX; i++) HTCFlushEndpointQueue(target, i);
  hif_buffer_cleanup(target->hif_dev);
  HTCResetEndpoints(target);
  HTC_TRACE(HTC_DBG_TRC, "-HTCFlushSurpriseRemove \n");
}

VOID HTCFwEventHandler(PVOID context) {
  auto* target = (HTCTargetState*)context;
  // The callback is optional, and HTCCreate leaves it null when no init info is given. The status
  // passed is a fixed -1.
  if (target->InitInfo.TargetFailure != nullptr) target->InitInfo.TargetFailure(target->InitInfo.pContext, -1);
}

VOID HTCDump(HTCTargetState* target, ULONG endpoint) {
  if (endpoint >= ENDPOINT_MAX) return;
  HTCEndpoint* ep = &target->EndPoint[endpoint];
  HTC_LOG("[HTC]--- EP : %d  ServiceID: 0x%X    --------------------\n", ep->Id, ep->ServiceID);
  HTC_LOG(" TxQueueDepth       : %d \n", ep->TxQueue.Depth);
  NdisAcquireSpinLock(&target->HTCTxLock);
  // Copied under the transmit lock so that the logging runs without holding it.
  ULONG lookup = ep->TxLookupQueue.Depth;
  NdisReleaseSpinLock(&target->HTCTxLock);
  if (lookup != 0) {
    HTC_LOG("[HTC] ----TxLookupQueue Depth: %d------\n", lookup);
  } else {
    HTC_LOG("[HTC] %s: TxLookupQueue is empty\n", "HTCDisplayLookupQueue");
  }
  HTC_LOG("[HTC]----------------------------------------------------\n");
}

// ----- Packet-descriptor pool --------------------------------------------------------------------------------------

HTC_PACKET* HTCPacketPoolGet(HTCTargetState* target) {
  NdisAcquireSpinLock(&target->HTCRxLock);
  HTC_PACKET* packet = target->pHTCPacketStructPool;
  // Pool links store the descriptor's own address in Flink, hence the plain cast. An empty pool
  // yields null; nothing is allocated on demand.
  if (packet != nullptr) target->pHTCPacketStructPool = (HTC_PACKET*)packet->ListLink.Flink;
  NdisReleaseSpinLock(&target->HTCRxLock);
  // Zeroing clears the stale link and earlier fields, and can run outside the lock because the
  // descriptor is already off the list.
  if (packet != nullptr) RtlZeroMemory(packet, sizeof(*packet));
  return packet;
}

// Pushes onto the front, so the last descriptor returned is the next handed out. It must be off
// every queue, since its Flink is overwritten, and any network buffer has to be dealt with first,
// as the next HTCPacketPoolGet wipes the pointer.
VOID HTCPacketPoolPut(HTCTargetState* target, HTC_PACKET* packet) {
  NdisAcquireSpinLock(&target->HTCRxLock);
  packet->ListLink.Flink = (PLIST_ENTRY)target->pHTCPacketStructPool;
  target->pHTCPacketStructPool = packet;
  NdisReleaseSpinLock(&target->HTCRxLock);
}
