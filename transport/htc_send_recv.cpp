// HTC send and receive: framing, per-endpoint queues, credits, transmit completion, credit reports in receive
// trailers and delivery of received frames to the endpoints.
#include <cstdio>

#include "transport/htc_internal.h"

namespace {

inline VOID WriteHeader(PUCHAR hdr, ULONG endpoint, ULONG flags, ULONG length, UCHAR seq) {
  hdr[0] = (UCHAR)endpoint;
  hdr[1] = (UCHAR)flags;
  HtcWriteU16(hdr + 2, length);
  hdr[4] = 0;
  hdr[5] = seq;
  hdr[6] = 0;
  hdr[7] = 0;
}

ULONG CreditsNeeded(const HTCEndpoint* ep, const HTC_PACKET* packet) {
  ULONG bytes = packet->ActualLength + HTC_HDR_LENGTH;
  if (ep->TxCreditSize == 0 || bytes <= ep->TxCreditSize) return 1;
  return (bytes + ep->TxCreditSize - 1) / ep->TxCreditSize;
}

// Takes HTC's 8 header bytes back off the buffer.
VOID RestoreNetBuf(HTCTargetState* target, HTC_PACKET* packet) {
  if (!(packet->InternalFlags & HTC_TX_PACKET_FLAG_FIXUP_NETBUF)) return;
  __yvf_nbuf_unmap(target->osdev, packet->pNetBuf, 0);
  HTCNetBufPullHead(packet->pNetBuf, HTC_HDR_LENGTH);
  packet->InternalFlags &= ~HTC_TX_PACKET_FLAG_FIXUP_NETBUF;
}

// A message no longer than the endpoint's maximum message size (what the target said it takes at connection).
BOOLEAN FitsEndpoint(const HTCEndpoint* ep, const HTC_PACKET* packet) {
  if (packet->ActualLength <= ep->MaxMsgLength) return TRUE;
  HTC_LOG("HTC: endpoint %d refuses a message of %d bytes, its maximum is %d\n", ep->Id, packet->ActualLength,
          ep->MaxMsgLength);
  return FALSE;
}

VOID GetHTCSendPacketsCreditBased(HTCTargetState*, HTCEndpoint* ep, HTC_PACKET_QUEUE* out) {
  while (HTC_PACKET* packet = HTC_GET_PKT_AT_HEAD(&ep->TxQueue)) {
    ULONG needed = 0;
    if (ep->Id != 0) {
      needed = CreditsNeeded(ep, packet);
      if (ep->TxCredits < (LONG)needed) break;
      ep->TxCredits -= (LONG)needed;
      if (ep->TxCredits < (LONG)ep->TxCreditsPerMaxMsg) packet->SendFlags |= HTC_FLAGS_NEED_CREDIT_UPDATE;
    }
    HTC_TRACE(HTC_DBG_SEND, " Credits Required:%d   Got:%d\n", needed, ep->TxCredits);
    packet->CreditsUsed = needed;
    HTC_PACKET_DEQUEUE(&ep->TxQueue);
    HTC_PACKET_ENQUEUE(out, packet);
  }
}

VOID GetHTCSendPackets(HTCTargetState*, HTCEndpoint* ep, HTC_PACKET_QUEUE* out, ULONG resources) {
  while (resources > 0) {
    HTC_PACKET* packet = HTC_PACKET_DEQUEUE(&ep->TxQueue);
    if (packet == nullptr) break;
    ULONG used = (packet->InternalFlags & HTC_TX_PACKET_FLAG_FIXUP_NETBUF) ? 1 : yvf_nbuf_num_frags(packet->pNetBuf);
    packet->CreditsUsed = 0;
    packet->SendFlags = 0;
    HTC_PACKET_ENQUEUE(out, packet);
    resources = used < resources ? resources - used : 0;
  }
}

// With the transmit lock held: the endpoint's transmit-in-progress guard; FALSE when another sender holds it (that
// sender will see what was queued).
BOOLEAN TakeTxGuard(HTCEndpoint* ep) {
  if (ep->TxProcessCount != 0) return FALSE;
  ep->TxProcessCount = 1;
  return TRUE;
}

// With the transmit lock held: the next batch, by credits or by the pipe's free entries (`resources`).
VOID TakeBatch(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* batch, ULONG resources) {
  INIT_HTC_PACKET_QUEUE(batch);
  if (ep->TxCreditFlowEnabled) {
    GetHTCSendPacketsCreditBased(target, ep, batch);
  } else {
    GetHTCSendPackets(target, ep, batch, resources);
  }
}

VOID HTCDeliverRecvPackets(HTCTargetState*, HTCEndpoint* ep, HTC_PACKET* packet) {
  if (ep->EpCallBacks.EpRecvPktMultiple != nullptr) {
    HTC_PACKET_QUEUE queue;
    INIT_HTC_PACKET_QUEUE_AND_ADD(&queue, packet);
    ep->EpCallBacks.EpRecvPktMultiple(ep->EpCallBacks.pContext, &queue);
  } else if (ep->EpCallBacks.EpRecv != nullptr) {
    HTC_TRACE(HTC_DBG_RECV, " HTC calling ep %d recv callback on packet %p \n", ep->Id, packet);
    ep->EpCallBacks.EpRecv(ep->EpCallBacks.pContext, packet);
  } else {
    // Nobody takes the frame: it goes back to its pool instead of being lost.
    __yvf_nbuf_free(packet->pNetBuf);
  }
}

}  // namespace

// ----- Sending -----------------------------------------------------------------------------------------------------

int HTCSendPkt(HTCTargetState* target, HTC_PACKET* packet) {
  if (packet->pNetBuf != nullptr) packet->pNetBuf->nbuf.htc_tx_done = 0;
  HTC_TRACE(HTC_DBG_SEND, "+-HTCSendPkt: Enter endPointId: %d, buffer: %p, length: %d \n", packet->Endpoint,
            packet->pBuffer, packet->ActualLength);
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE_AND_ADD(&queue, packet);
  return HTCSendPktsMultiple(target, &queue);
}

int HTCSendPktsMultiple(HTCTargetState* target, HTC_PACKET_QUEUE* queue) {
  HTC_PACKET* first = HTC_GET_PKT_AT_HEAD(queue);
  if (first == nullptr) return A_EMPTY_QUEUE;
  if (first->Endpoint >= ENDPOINT_MAX) return A_ERROR;
  HTCEndpoint* ep = &target->EndPoint[first->Endpoint];

  for (PLIST_ENTRY e = queue->QueueHead.Flink; e != &queue->QueueHead; e = e->Flink) {
    HTC_PACKET* packet = CONTAINING_RECORD(e, HTC_PACKET, ListLink);
    if (!FitsEndpoint(ep, packet)) return A_EPROTO;
  }
  for (PLIST_ENTRY e = queue->QueueHead.Flink; e != &queue->QueueHead; e = e->Flink) {
    HTC_PACKET* packet = CONTAINING_RECORD(e, HTC_PACKET, ListLink);
    // Without head room the header would be written over the payload.
    int status = A_OK;
    PUCHAR hdr = nullptr;
    if (yvf_nbuf_extend_head(packet->pNetBuf, HTC_HDR_LENGTH) == nullptr) {
      HTC_LOG("HTCSendPktsMultiple: no head room for the HTC header on endpoint %d\n", ep->Id);
      status = A_NO_MEMORY;
    } else if ((hdr = yvf_nbuf_frag_vaddr(packet->pNetBuf, 0)) == nullptr) {
      HTCNetBufPullHead(packet->pNetBuf, HTC_HDR_LENGTH);
      status = A_TIMEOUT;
    }
    if (status != A_OK) {
      // Not accepted: the packets already framed are given back as they came.
      for (PLIST_ENTRY d = queue->QueueHead.Flink; d != e; d = d->Flink) {
        RestoreNetBuf(target, CONTAINING_RECORD(d, HTC_PACKET, ListLink));
      }
      return status;
    }
    NdisAcquireSpinLock(&target->HTCTxLock);
    packet->SeqNo = ep->SeqNo++;
    NdisReleaseSpinLock(&target->HTCTxLock);
    WriteHeader(hdr, ep->Id, 0, packet->ActualLength, packet->SeqNo);
    __yvf_nbuf_map(target->osdev, packet->pNetBuf, 0);
    packet->InternalFlags |= HTC_TX_PACKET_FLAG_FIXUP_NETBUF;
  }

  HTCTrySend(target, ep, queue);

  // What is left was refused by the endpoint's send-full callback.
  while (HTC_PACKET* packet = HTC_PACKET_DEQUEUE(queue)) {
    RestoreNetBuf(target, packet);
    packet->Status = A_NO_RESOURCE;
    if (ep->EpCallBacks.EpTxCompleteMultiple == nullptr && ep->EpCallBacks.EpTxComplete != nullptr) {
      ep->EpCallBacks.EpTxComplete(ep->EpCallBacks.pContext, packet);
    }
  }
  return A_OK;
}

int HTCTrySend(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* queue) {
  HTC_PACKET_QUEUE local;
  INIT_HTC_PACKET_QUEUE(&local);
  if (queue != nullptr) {
    if (queue->Depth == 0) return A_ERROR;
    NdisAcquireSpinLock(&target->HTCTxLock);
    ULONG depth = ep->TxQueue.Depth;
    NdisReleaseSpinLock(&target->HTCTxLock);
    LONG fresh = (LONG)queue->Depth;
    LONG overflow = depth < ep->MaxTxQueueDepth ? fresh - (LONG)(ep->MaxTxQueueDepth - depth) : fresh;
    if (overflow > 0) {
      HTC_TRACE(HTC_DBG_WARN, " Endpoint %d, TX queue will overflow :%d , Tx Depth:%d, Max:%d \n", ep->Id, overflow,
                depth, ep->MaxTxQueueDepth);
    }
    if (overflow > 0 && ep->EpCallBacks.EpSendFull != nullptr) {
      LONG fits = fresh - overflow;
      for (LONG i = 0; i < fits; i++) HTC_PACKET_ENQUEUE(&local, HTC_PACKET_DEQUEUE(queue));
      HTC_PACKET_QUEUE refused;
      INIT_HTC_PACKET_QUEUE(&refused);
      while (HTC_PACKET* packet = HTC_PACKET_DEQUEUE(queue)) {
        RestoreNetBuf(target, packet);
        HTC_TRACE(HTC_DBG_WARN, "Indicating overflowed TX packet: %p \n", packet);
        if (ep->EpCallBacks.EpSendFull(ep->EpCallBacks.pContext, packet) == HTC_SEND_FULL_DROP) {
          HTC_PACKET_ENQUEUE(&refused, packet);
        } else {
          yvf_nbuf_extend_head(packet->pNetBuf, HTC_HDR_LENGTH);
          __yvf_nbuf_map(target->osdev, packet->pNetBuf, 0);
          packet->InternalFlags |= HTC_TX_PACKET_FLAG_FIXUP_NETBUF;
          HTC_PACKET_ENQUEUE(&local, packet);
        }
      }
      HTC_PACKET_QUEUE_TRANSFER_TO_TAIL(queue, &refused);
      if (local.Depth == 0) return A_ERROR;
    } else {
      HTC_PACKET_QUEUE_TRANSFER_TO_TAIL(&local, queue);
    }
  }

  ULONG resources = ep->TxCreditFlowEnabled ? 0 : HIFGetFreeQueueNumber(target->hif_dev, ep->UL_PipeID);
  NdisAcquireSpinLock(&target->HTCTxLock);
  HTC_PACKET_QUEUE_TRANSFER_TO_TAIL(&ep->TxQueue, &local);
  if (!TakeTxGuard(ep)) {
    // Whatever this caller brings (packets, credits, pipe room) the running sender sees: it checks once more before
    // it lets go when the pipe had turned it away.
    ep->TxRetryAsked = 1;
    NdisReleaseSpinLock(&target->HTCTxLock);
    HTC_TRACE(HTC_DBG_SEND, "-HTCTrySend (busy) \n");
    return A_OK;
  }
  for (;;) {
    ep->TxRetryAsked = 0;
    BOOLEAN pipeFull = FALSE;
    while (ep->TxQueue.Depth > 0) {
      HTC_PACKET_QUEUE batch;
      TakeBatch(target, ep, &batch, resources);
      if (batch.Depth == 0) break;
      NdisReleaseSpinLock(&target->HTCTxLock);
      pipeFull = HTCIssuePackets(target, ep, &batch) == A_NO_RESOURCE;
      if (!ep->TxCreditFlowEnabled) resources = HIFGetFreeQueueNumber(target->hif_dev, ep->UL_PipeID);
      NdisAcquireSpinLock(&target->HTCTxLock);
      if (pipeFull) break;
    }
    // A completion that freed pipe room while this sender held the guard could not send what the full pipe (or a
    // pass that found it without room) left queued: it asked for another pass, and the last completion never finds
    // the packets stranded.
    if (ep->TxRetryAsked == 0 || ep->TxQueue.Depth == 0) break;
    NdisReleaseSpinLock(&target->HTCTxLock);
    if (!ep->TxCreditFlowEnabled) resources = HIFGetFreeQueueNumber(target->hif_dev, ep->UL_PipeID);
    NdisAcquireSpinLock(&target->HTCTxLock);
  }
  ep->TxProcessCount = 0;
  NdisReleaseSpinLock(&target->HTCTxLock);
  return A_OK;
}

// Lists a packet where its completion looks it up, then hands it to HIF; a packet HIF refuses (nothing posted)
// leaves the list again. The completion can come before HIF returns, so the packet is listed first.
static int SendListed(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET* packet) {
  NdisAcquireSpinLock(&target->HTCTxLock);
  HTC_PACKET_ENQUEUE(&ep->TxLookupQueue, packet);
  NdisReleaseSpinLock(&target->HTCTxLock);
  const int status = HIFSend_head(target->hif_dev, ep->UL_PipeID, ep->Id, packet->ActualLength + HTC_HDR_LENGTH,
                                  packet->pNetBuf);
  if (status != A_OK) {
    NdisAcquireSpinLock(&target->HTCTxLock);
    HTC_PACKET_REMOVE(&ep->TxLookupQueue, packet);
    NdisReleaseSpinLock(&target->HTCTxLock);
  }
  return status;
}

// Packets that never reached HIF give back the credits they took: the target will never return them. The caller
// holds the transmit lock.
static void GiveBackCredits(HTCEndpoint* ep, HTC_PACKET_QUEUE* queue) {
  for (PLIST_ENTRY e = queue->QueueHead.Flink; e != &queue->QueueHead; e = e->Flink) {
    HTC_PACKET* p = CONTAINING_RECORD(e, HTC_PACKET, ListLink);
    ep->TxCredits += (LONG)p->CreditsUsed;
    p->CreditsUsed = 0;
  }
}

int HTCIssuePackets(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* queue) {
  while (HTC_PACKET* packet = HTC_PACKET_DEQUEUE(queue)) {
    int status;
    if (ep->TxCreditFlowEnabled) {
      PUCHAR hdr = yvf_nbuf_frag_vaddr(packet->pNetBuf, 0);
      if (hdr == nullptr) {
        // The rest of the batch never reaches HIF: it completes (and gives its credits back) instead of being lost.
        HTC_PACKET_ENQUEUE_TO_HEAD(queue, packet);
        status = A_TIMEOUT;
        goto failed;
      }
      WriteHeader(hdr, ep->Id, packet->SendFlags, packet->ActualLength, packet->SeqNo);
      if (packet->InternalFlags & HTC_TX_PACKET_FLAG_FIXUP_NETBUF) __yvf_nbuf_map(target->osdev, packet->pNetBuf, 0);
    }
    status = SendListed(target, ep, packet);
    if (status != A_OK) {
      if (status != A_NO_RESOURCE) HTC_LOG("HIFSend Failed status:%d \n", status);
      HTC_PACKET_ENQUEUE_TO_HEAD(queue, packet);
      goto failed;
    }
    continue;

  failed:
    NdisAcquireSpinLock(&target->HTCTxLock);
    GiveBackCredits(ep, queue);
    if (status == A_NO_RESOURCE) {
      // The pipe is full for now (its sends not reaped yet): the batch goes back to the front of the transmit
      // queue in its order and leaves when a completion frees room. Completing it would lose firmware commands
      // whose senders were told they went.
      HTC_PACKET_QUEUE_TRANSFER_TO_HEAD(&ep->TxQueue, queue);
      NdisReleaseSpinLock(&target->HTCTxLock);
      return status;
    }
    NdisReleaseSpinLock(&target->HTCTxLock);
    while (HTC_PACKET* p = HTC_PACKET_DEQUEUE(queue)) {
      if (status != A_NO_RESOURCE) HTC_LOG("HTCIssuePackets, failed pkt:0x%p status:%d \n", p, status);
      p->Status = status;
      HTCSendCompleteIndicate(target, ep, p);
    }
    return status;
  }
  return A_OK;
}

// One batch of the data path handed to HIF under one keep-awake vote, the polled pipe reaped after it. A refused
// packet and those behind it go back to the front of the transmit queue in their order; its status is returned.
static int SendDirectBatch(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* batch) {
  int result = A_OK;
  PVOID hifSc = HIFGetTargetId(target->hif_dev);
  HIFTargetSleepStateAdjust(hifSc, FALSE, TRUE);
  // The target hears of the whole batch with one doorbell, rung before anything below can wait.
  HIFSendHold(target->hif_dev, ep->UL_PipeID, TRUE);
  while (HTC_PACKET* packet = HTC_PACKET_DEQUEUE(batch)) {
    packet->pNetBuf->nbuf.htc_tx_done = 0;
    result = SendListed(target, ep, packet);
    if (result != A_OK) {
      // Sent again later, in the order they had.
      NdisAcquireSpinLock(&target->HTCTxLock);
      HTC_PACKET_ENQUEUE_TO_HEAD(batch, packet);
      GiveBackCredits(ep, batch);
      HTC_PACKET_QUEUE_TRANSFER_TO_HEAD(&ep->TxQueue, batch);
      NdisReleaseSpinLock(&target->HTCTxLock);
      break;
    }
  }
  HIFSendHold(target->hif_dev, ep->UL_PipeID, FALSE);
  HIFTargetSleepStateAdjust(hifSc, TRUE, FALSE);
  if (ep->ul_is_polled) HIFPollSendCompletions(target->hif_dev, ep->UL_PipeID, 0);
  return result;
}

int HTCSendDataDirect(HTCTargetState* target, HTC_PACKET_QUEUE* queue) {
  HTCEndpoint* ep;
  // A packet that cannot go (longer than the endpoint takes, or without a header address) is left to the caller
  // with the rest; those before it are sent.
  int refused = A_OK;
  if (queue != nullptr && queue->Depth > 0) {
    HTC_PACKET* first = HTC_GET_PKT_AT_HEAD(queue);
    if (first->Endpoint >= ENDPOINT_MAX) return A_ERROR;
    ep = &target->EndPoint[first->Endpoint];
    if (ep->ul_is_polled) HIFPollSendCompletions(target->hif_dev, ep->UL_PipeID, 0);
    NdisAcquireSpinLock(&target->HTCTxLock);
    while (HTC_PACKET* packet = HTC_GET_PKT_AT_HEAD(queue)) {
      PUCHAR hdr = yvf_nbuf_frag_vaddr(packet->pNetBuf, 0);
      if (!FitsEndpoint(ep, packet)) {
        refused = A_EPROTO;
        break;
      }
      if (hdr == nullptr) {
        refused = A_TIMEOUT;
        break;
      }
      HTC_PACKET_DEQUEUE(queue);
      packet->SeqNo = ep->SeqNo++;
      WriteHeader(hdr, ep->Id, packet->SendFlags, packet->ActualLength, packet->SeqNo);
      HTC_PACKET_ENQUEUE(&ep->TxQueue, packet);
    }
    NdisReleaseSpinLock(&target->HTCTxLock);
  } else {
    ep = &target->EndPoint[1];
  }

  int status = A_OK;
  for (BOOLEAN first_pass = TRUE;; first_pass = FALSE) {
    // Asked before the lock: no HTC lock is held across a call into HIF.
    ULONG resources = ep->TxCreditFlowEnabled ? 0 : HIFGetFreeQueueNumber(target->hif_dev, ep->UL_PipeID);
    NdisAcquireSpinLock(&target->HTCTxLock);
    if (!TakeTxGuard(ep)) {
      NdisReleaseSpinLock(&target->HTCTxLock);
      return refused;
    }
    ep->TxRetryAsked = 0;
    status = A_OK;
    HTC_PACKET_QUEUE batch;
    TakeBatch(target, ep, &batch, resources);
    NdisReleaseSpinLock(&target->HTCTxLock);
    ULONG taken = batch.Depth;
    // A later pass that finds nothing to send (the pipe full again) still looks for a completion's request below.
    if (taken != 0 || first_pass) status = SendDirectBatch(target, ep, &batch);
    // Completions reaped while the guard was held (the poll after the batch, or another processor's) could not
    // send: what is left goes now, as far as the pipe has room, instead of waiting for the next send on a link that
    // may stay idle. After a full pipe, or a pass that found it without room, only a completion that asked for
    // another pass brought room. The guard is let go under the lock, so that a completion either is seen here or
    // takes the guard itself.
    NdisAcquireSpinLock(&target->HTCTxLock);
    BOOLEAN more = ep->TxQueue.Depth > 0 && ((status == A_OK && taken != 0) || ep->TxRetryAsked != 0);
    ep->TxProcessCount = 0;
    NdisReleaseSpinLock(&target->HTCTxLock);
    if (!more) break;
  }
  return status != A_OK ? status : refused;
}

VOID HTCSendCompleteIndicate(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET* packet) {
  RestoreNetBuf(target, packet);
  if (ep->EpCallBacks.EpTxCompleteMultiple != nullptr) return;
  if (ep->EpCallBacks.EpTxComplete != nullptr) ep->EpCallBacks.EpTxComplete(ep->EpCallBacks.pContext, packet);
}

VOID HTCFlushTxQueue(HTCTargetState* target, HTCEndpoint* ep) {
  NdisAcquireSpinLock(&target->HTCTxLock);
  while (HTC_PACKET* packet = HTC_PACKET_DEQUEUE(&ep->TxQueue)) {
    NdisReleaseSpinLock(&target->HTCTxLock);
    packet->Status = A_ECANCELED;
    HTCSendCompleteIndicate(target, ep, packet);
    NdisAcquireSpinLock(&target->HTCTxLock);
  }
  NdisReleaseSpinLock(&target->HTCTxLock);
}

VOID HTCFlushEndpointQueue(HTCTargetState* target, ULONG endpoint) {
  if (endpoint < ENDPOINT_MAX) HTCFlushTxQueue(target, &target->EndPoint[endpoint]);
}

// ----- Completions -------------------------------------------------------------------------------------------------

int HTCOnTxComplete(PVOID context, yvf_nbuf_t netbuf, ULONG endpoint) {
  auto* target = (HTCTargetState*)context;
  if (endpoint >= ENDPOINT_MAX) {
    HTC_LOG("[HTC] Invalid EndpointID: %u!\n", endpoint);
    return A_TIMEOUT;
  }
  HTCEndpoint* ep = &target->EndPoint[endpoint];
  NdisAcquireSpinLock(&target->HTCTxLock);
  HTC_PACKET* found = HTC_GET_PKT_AT_HEAD(&ep->TxLookupQueue);
  if (found == nullptr || found->pNetBuf != netbuf) {
    found = nullptr;
    for (PLIST_ENTRY e = ep->TxLookupQueue.QueueHead.Flink; e != &ep->TxLookupQueue.QueueHead; e = e->Flink) {
      HTC_PACKET* p = CONTAINING_RECORD(e, HTC_PACKET, ListLink);
      if (p->pNetBuf == netbuf) {
        found = p;
        break;
      }
    }
  }
  if (found != nullptr) HTC_PACKET_REMOVE(&ep->TxLookupQueue, found);
  NdisReleaseSpinLock(&target->HTCTxLock);

  if (found != nullptr) {
    netbuf->nbuf.htc_tx_done = 1;
    found->Status = A_OK;
    HTCSendCompleteIndicate(target, ep, found);
  } else {
    HTC_LOG("HTC TX lookup failed!\n");
  }
  // A completion frees pipe room: without credit flow that is what the queue waits for; with it, a batch the full
  // pipe turned away waits for it too (credits alone come with credit reports).
  HTCTrySend(target, ep, nullptr);
  return A_OK;
}

VOID HTCOnTxResourceAvail(PVOID context, UCHAR pipe) {
  auto* target = (HTCTargetState*)context;
  for (HTCEndpoint& ep : target->EndPoint) {
    if (ep.ServiceID != 0 && ep.UL_PipeID == pipe) {
      HTC_TRACE(HTC_DBG_SEND, "[HTC] HIF indicated more resources for pipe:%d \n", pipe);
      HTCTrySend(target, &ep, nullptr);
      return;
    }
  }
  HTC_LOG("[HTC] Invalid pipe indicated for TX resource avail : %d!\n", pipe);
}

VOID HTCProcessCreditRpt(HTCTargetState* target, const UCHAR* entries, int count, ULONG) {
  HTC_TRACE(HTC_DBG_SEND, "+HTCProcessCreditRpt, Credit Report Entries:%d \n", count);
  ULONG total = 0;
  NdisAcquireSpinLock(&target->HTCTxLock);
  for (int i = 0; i < count; i++) {
    const UCHAR* entry = entries + 4 * i;
    ULONG endpoint = entry[0];
    if (endpoint >= ENDPOINT_MAX) break;
    HTCEndpoint* ep = &target->EndPoint[endpoint];
    ep->TxCredits += entry[1];
    total += entry[1];
    if (ep->TxCredits != 0 && ep->TxQueue.Depth > 0) {
      NdisReleaseSpinLock(&target->HTCTxLock);
      if (ep->ServiceID == HTT_DATA_MSG_SVC) {
        HTCSendDataDirect(target, nullptr);
      } else {
        HTCTrySend(target, ep, nullptr);
      }
      NdisAcquireSpinLock(&target->HTCTxLock);
    }
  }
  NdisReleaseSpinLock(&target->HTCTxLock);
  HTC_TRACE(HTC_DBG_SEND, "  Report indicated %d credits to distribute \n", total);
}

// ----- Receive -----------------------------------------------------------------------------------------------------

int HTCRecvCompleteHandler(PVOID context, yvf_nbuf_t netbuf, UCHAR) {
  auto* target = (HTCTargetState*)context;
  PUCHAR data = HTCNetBufData(netbuf);
  ULONG total = yvf_nbuf_total_len(netbuf);
  if (data == nullptr) {
    __yvf_nbuf_free(netbuf);
    return A_TIMEOUT;
  }
  // The header itself must be there before any of it is read.
  if (total < HTC_HDR_LENGTH) {
    HTC_LOG("HTC Rx: insufficient length, got:%d expected =%d\n", total, HTC_HDR_LENGTH);
    HTCDumpBuffer(data, total, "BAD RX packet length");
    __yvf_nbuf_free(netbuf);
    return A_TIMEOUT;
  }
  ULONG endpoint = data[0];
  if (endpoint >= ENDPOINT_MAX) {
    HTC_LOG("HTC Rx: invalid EndpointID=%d\n", endpoint);
    HTCDumpBuffer(data, HTC_HDR_LENGTH, "BAD HTC Header");
    __yvf_nbuf_free(netbuf);
    return A_TIMEOUT;
  }
  ULONG payload = HtcReadU16(data + 2);
  if (payload + HTC_HDR_LENGTH > total) {
    HTC_LOG("HTC Rx: insufficient length, got:%d expected =%d\n", total, payload + HTC_HDR_LENGTH);
    HTCDumpBuffer(data, HTC_HDR_LENGTH, "BAD RX packet length");
    __yvf_nbuf_free(netbuf);
    return A_TIMEOUT;
  }
  HTCEndpoint* ep = &target->EndPoint[endpoint];
  // Read before the message is handed on: a control response wakes the thread that connects services, which
  // then writes these fields.
  const ULONG ulPolled = ep->ul_is_polled;
  const ULONG ulPipe = ep->UL_PipeID;
  ULONG trailer = 0;
  int status = A_OK;
  if (data[1] & HTC_FLAGS_RECV_TRAILER) {
    trailer = data[4];
    if (trailer < 4 || trailer > payload) {
      HTC_LOG("HTCProcessRecvHeader, invalid header (payloadlength should be :%d, CB[0] is:%d) \n", payload, trailer);
      __yvf_nbuf_free(netbuf);
      return A_EPROTO;
    }
    const UCHAR* record = data + HTC_HDR_LENGTH + payload - trailer;
    ULONG left = trailer;
    while (left > 0) {
      if (left < 4) {
        status = A_EPROTO;
        break;
      }
      ULONG id = record[0];
      ULONG length = record[1];
      if (length > left - 4) {
        HTC_LOG("[HTC] invalid record length: %d (id:%d) buffer has: %d bytes left \n", length, id, left - 4);
        status = A_EPROTO;
        break;
      }
      if (id == HTC_RECORD_CREDITS) {
        HTCProcessCreditRpt(target, record + 4, (int)(length / 4), endpoint);
      } else {
        HTC_LOG("[HTC] unhandled record: id:%d length:%d \n", id, length);
      }
      record += 4 + length;
      left -= 4 + length;
    }
    if (status != A_OK) {
      HTCDumpBuffer(data + HTC_HDR_LENGTH + payload - trailer, trailer, "BAD Recv Trailer");
      __yvf_nbuf_free(netbuf);
      return status;
    }
  }

  ULONG message = payload - trailer;
  if (message == 0) {
    __yvf_nbuf_free(netbuf);  // a pure credit report
  } else if (endpoint == 0) {
    PUCHAR msg = HTCNetBufPullHead(netbuf, HTC_HDR_LENGTH);
    if (message >= 2 && HtcReadU16(msg) == HTC_MSG_SEND_SUSPEND_COMPLETE) {
      if (target->InitInfo.TargetSendSuspendComplete != nullptr) {
        target->InitInfo.TargetSendSuspendComplete(target->InitInfo.pContext);
      }
    } else {
      NdisAcquireSpinLock(&target->HTCRxLock);
      if (target->CtrlResponseProcessing) {
        NdisReleaseSpinLock(&target->HTCRxLock);
        HTC_LOG("HTC Rx Ctrl still processing\n");
        __yvf_nbuf_free(netbuf);
        return A_TIMEOUT;
      }
      ULONG copy = message < HTC_MAX_CONTROL_MESSAGE_LENGTH ? message : HTC_MAX_CONTROL_MESSAGE_LENGTH;
      RtlCopyMemory(target->CtrlResponseBuffer, msg, copy);
      target->CtrlResponseLength = copy;
      NdisReleaseSpinLock(&target->HTCRxLock);
      NdisSetEvent(&target->CtrlResponseValid);
    }
    __yvf_nbuf_free(netbuf);
  } else {
    HTC_PACKET* packet = HTCPacketPoolGet(target);
    if (packet == nullptr) {
      __yvf_nbuf_free(netbuf);
      return A_NO_RESOURCE;
    }
    packet->Endpoint = endpoint;
    packet->Status = A_OK;
    packet->pPktContext = netbuf;
    packet->pNetBuf = netbuf;
    packet->pBuffer = data + HTC_HDR_LENGTH;
    // The message ends where the trailer starts, whatever lies behind the payload in the buffer.
    packet->ActualLength = message;
    HTCNetBufPullHead(netbuf, HTC_HDR_LENGTH);
    yvf_nbuf_set_len(netbuf, message);
    HTCDeliverRecvPackets(target, ep, packet);
    HTCPacketPoolPut(target, packet);
  }
  if (ulPolled) HIFPollSendCompletions(target->hif_dev, (UCHAR)ulPipe, 1);
  return A_OK;
}

VOID HTCDumpBuffer(const UCHAR* data, ULONG length, PCSTR title) {
  HTC_LOG("[HTC]<---------Dumping %d Bytes : %s ------>\n", length, title);
  for (ULONG offset = 0; offset < length; offset += 16) {
    char line[16 * 3 + 8];
    ULONG pos = (ULONG)snprintf(line, sizeof(line), "%4.4X ", offset);
    for (ULONG i = offset; i < length && i < offset + 16; i++) pos += (ULONG)snprintf(line + pos, sizeof(line) - pos, "%02X ", data[i]);
    HTC_LOG("[%s]: %s\n", title, line);
  }
  HTC_LOG("[HTC]<------------------------------------------------->\n");
}
