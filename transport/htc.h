// HTC: the message layer between the WMI channel and the data path above and HIF below. Nine endpoints over the
// copy-engine pipes, the start-up handshake with the target (ready, service connection, setup complete), the
// per-endpoint transmit credits the target grants, framing, sending and receive dispatch.
#pragma once

#include "core/nbuf.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"
#include "transport/hif.h"

#define ENDPOINT_MAX 9u
#define HTC_HDR_LENGTH 8u
#define HTC_PACKET_POOL_SIZE 32u
#define HTC_MAX_CONTROL_MESSAGE_LENGTH 256u
#define HTC_SERVICE_TX_ALLOC_ENTRIES 8u
#define HTC_DEFAULT_WAIT_TIMEOUT_MS 1000u
#define HTC_MAX_META_DATA_LENGTH 128u
#define HTC_CONTROL_BUFFER_SIZE 264u
#define HTC_CONTROL_BUFFER_HEADROOM 20u

// Services.
#define HTC_CTRL_RSVD_SVC 1u
#define WMI_CONTROL_SVC 0x100u
#define HTT_DATA_MSG_SVC 0x300u

// Statuses.
#define A_OK 0
#define A_ERROR 1
#define A_NO_MEMORY 2
#define A_EMPTY_QUEUE 14
#define A_ECANCELED 16
#define A_BAD_READY_MSG 18
#define A_EPROTO 19
#define A_NO_RESOURCE 22
#define A_TIMEOUT (-1)
#define A_HIF_FAILED (-2)

// Control messages (endpoint 0).
#define HTC_MSG_READY_ID 1u
#define HTC_MSG_CONNECT_SERVICE_ID 2u
#define HTC_MSG_CONNECT_SERVICE_RESPONSE_ID 3u
#define HTC_MSG_SETUP_COMPLETE_EX_ID 5u
#define HTC_MSG_SEND_SUSPEND_COMPLETE 6u
#define HTC_READY_MSG_MIN_LENGTH 12u
#define HTC_CONNECT_SERVICE_MSG_LENGTH 8u
#define HTC_CONNECT_RESPONSE_MIN_LENGTH 12u
#define HTC_SETUP_COMPLETE_EX_LENGTH 12u

// Connection flags of a request: bit 3 disables transmit credit flow on the endpoint.
#define HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL 0x8u

// Frame header: byte 0 endpoint, 1 flags, 2-3 payload length, 4 control byte 0, 5 control byte 1, 6-7 zero.
#define HTC_FLAGS_NEED_CREDIT_UPDATE 0x01u  // host to target
#define HTC_FLAGS_RECV_TRAILER 0x02u        // target to host: byte 4 is the trailer length
#define HTC_RECORD_CREDITS 1u               // trailer record: credit report

// Packet tag of packets HTC builds itself; internal flag set while HTC's 8 header bytes are pushed.
#define HTC_TX_PACKET_TAG_INTERNAL 1u
#define HTC_TX_PACKET_FLAG_FIXUP_NETBUF 0x1u

// The send-full callback's refusal.
#define HTC_SEND_FULL_DROP 1

struct HTCTargetState;

typedef struct HTCPacketDesc {
  LIST_ENTRY ListLink;
  PVOID pPktContext;      // completion context; for a received frame its network buffer
  PUCHAR pBuffer;         // first payload byte, after the HTC header
  ULONG ActualLength;     // payload length, header excluded
  ULONG Endpoint;
  LONG Status;
  USHORT PktTag;
  ULONG CreditsUsed;
  UCHAR SendFlags;        // HTC_FLAGS_NEED_CREDIT_UPDATE
  UCHAR SeqNo;
  ULONG InternalFlags;    // HTC_TX_PACKET_FLAG_FIXUP_NETBUF
  yvf_nbuf_t pNetBuf;
} HTCPacketDesc, HTC_PACKET;

// Packets in order (the list head and its depth).
typedef struct HTC_PACKET_QUEUE {
  LIST_ENTRY QueueHead;
  ULONG Depth;
} HTC_PACKET_QUEUE;

inline VOID INIT_HTC_PACKET_QUEUE(HTC_PACKET_QUEUE* q) {
  InitializeListHead(&q->QueueHead);
  q->Depth = 0;
}
inline VOID HTC_PACKET_ENQUEUE(HTC_PACKET_QUEUE* q, HTC_PACKET* p) {
  InsertTailList(&q->QueueHead, &p->ListLink);
  q->Depth++;
}
inline VOID HTC_PACKET_ENQUEUE_TO_HEAD(HTC_PACKET_QUEUE* q, HTC_PACKET* p) {
  InsertHeadList(&q->QueueHead, &p->ListLink);
  q->Depth++;
}
inline HTC_PACKET* HTC_PACKET_DEQUEUE(HTC_PACKET_QUEUE* q) {
  if (IsListEmpty(&q->QueueHead)) return nullptr;
  q->Depth--;
  return CONTAINING_RECORD(RemoveHeadList(&q->QueueHead), HTC_PACKET, ListLink);
}
inline HTC_PACKET* HTC_GET_PKT_AT_HEAD(HTC_PACKET_QUEUE* q) {
  return IsListEmpty(&q->QueueHead) ? nullptr : CONTAINING_RECORD(q->QueueHead.Flink, HTC_PACKET, ListLink);
}
inline VOID HTC_PACKET_REMOVE(HTC_PACKET_QUEUE* q, HTC_PACKET* p) {
  RemoveEntryList(&p->ListLink);
  q->Depth--;
}
// Moves every packet of `from` to the end of `to`.
inline VOID HTC_PACKET_QUEUE_TRANSFER_TO_TAIL(HTC_PACKET_QUEUE* to, HTC_PACKET_QUEUE* from) {
  while (HTC_PACKET* p = HTC_PACKET_DEQUEUE(from)) HTC_PACKET_ENQUEUE(to, p);
}
// Moves every packet of `from` to the front of `to`, keeping their order.
inline VOID HTC_PACKET_QUEUE_TRANSFER_TO_HEAD(HTC_PACKET_QUEUE* to, HTC_PACKET_QUEUE* from) {
  while (!IsListEmpty(&from->QueueHead)) {
    from->Depth--;
    HTC_PACKET* p = CONTAINING_RECORD(RemoveTailList(&from->QueueHead), HTC_PACKET, ListLink);
    HTC_PACKET_ENQUEUE_TO_HEAD(to, p);
  }
}
inline VOID INIT_HTC_PACKET_QUEUE_AND_ADD(HTC_PACKET_QUEUE* q, HTC_PACKET* p) {
  INIT_HTC_PACKET_QUEUE(q);
  HTC_PACKET_ENQUEUE(q, p);
}

typedef struct HTCEndpointCallbacks {
  PVOID pContext;
  VOID (*EpTxComplete)(PVOID pContext, HTC_PACKET* pPacket);
  VOID (*EpRecv)(PVOID pContext, HTC_PACKET* pPacket);
  VOID (*EpRecvRefill)(PVOID pContext, ULONG Endpoint);                  // not called by HTC
  int (*EpSendFull)(PVOID pContext, HTC_PACKET* pPacket);                // HTC_SEND_FULL_DROP refuses
  HTC_PACKET* (*EpRecvAlloc)(PVOID pContext, ULONG Endpoint, int Length);  // not called by HTC
  HTC_PACKET* (*EpRecvAllocThresh)(PVOID pContext, ULONG Endpoint, int Length);  // not called by HTC
  VOID (*EpTxCompleteMultiple)(PVOID pContext, HTC_PACKET_QUEUE* pQueue);  // never called; set, it mutes EpTxComplete
  VOID (*EpRecvPktMultiple)(PVOID pContext, HTC_PACKET_QUEUE* pQueue);
  int RecvAllocThreshold;
  int RecvRefillWaterMark;
} HTCEndpointCallbacks;

typedef struct HTCServiceConnectReq {
  USHORT ServiceID;
  USHORT ConnectionFlags;
  PUCHAR pMetaData;
  ULONG MetaDataLength;
  HTCEndpointCallbacks EpCallbacks;
  ULONG MaxSendQueueDepth;
} HTCServiceConnectReq;

typedef struct HTCServiceConnectResp {
  PUCHAR pMetaData;
  UCHAR BufferLength;
  UCHAR ActualLength;
  ULONG Endpoint;
  ULONG MaxMsgLength;
  UCHAR ConnectRespCode;
} HTCServiceConnectResp;

typedef struct HTCInitInfo {
  PVOID pContext;
  VOID (*TargetFailure)(PVOID pContext, LONG Status);
  VOID (*TargetSendSuspendComplete)(PVOID pContext);
} HTCInitInfo;

typedef struct HTCEndpoint {
  ULONG Id;
  USHORT ServiceID;  // 0: unused
  HTCEndpointCallbacks EpCallBacks;
  HTC_PACKET_QUEUE TxQueue;
  ULONG MaxTxQueueDepth;
  ULONG MaxMsgLength;
  UCHAR UL_PipeID;
  UCHAR DL_PipeID;
  ULONG ul_is_polled;
  HTC_PACKET_QUEUE TxLookupQueue;
  UCHAR SeqNo;
  volatile LONG TxProcessCount;  // the sender guard: read and written only under the transmit lock
  ULONG TxRetryAsked;  // under the transmit lock: a sender found the guard taken after the pipe turned a batch away
  struct HTCTargetState* target;
  LONG TxCredits;  // compared signed
  ULONG TxCreditSize;
  ULONG TxCreditsPerMaxMsg;
  ULONG TxCreditFlowEnabled;
} HTCEndpoint;

typedef struct HTC_SERVICE_TX_CREDIT_ALLOCATION {
  USHORT ServiceID;
  UCHAR CreditAllocation;
} HTC_SERVICE_TX_CREDIT_ALLOCATION;

typedef struct HTCTargetState {
  hif_device* hif_dev;
  HTCEndpoint EndPoint[ENDPOINT_MAX];
  NDIS_SPIN_LOCK HTCRxLock;  // packet pool, control-message buffer and pending flag
  NDIS_SPIN_LOCK HTCTxLock;  // transmit and lookup queues, credits, sequence numbers
  ::HTCInitInfo InitInfo;
  HTC_PACKET* pHTCPacketStructPool;  // free list along ListLink.Flink
  UCHAR CtrlResponseBuffer[HTC_MAX_CONTROL_MESSAGE_LENGTH];
  ULONG CtrlResponseLength;
  NDIS_EVENT CtrlResponseValid;
  ULONG HTC_WAIT_TIMEOUT;  // ms
  ULONG CtrlResponseProcessing;
  ULONG TotalTransmitCredits;
  ULONG TargetCreditSize;
  HTC_SERVICE_TX_CREDIT_ALLOCATION ServiceTxAllocTable[HTC_SERVICE_TX_ALLOC_ENTRIES];
  PVOID osdev;  // owner of the network-buffer pool of control messages
} HTCTargetState;

// ----- Life cycle and connection ---------------------------------------------------------------------------------
HTCTargetState* HTCCreate(hif_device* hif, const HTCInitInfo* info, PVOID osdev);
VOID HTCDestroy(HTCTargetState* target);
VOID HTCSetWaitTimeout(HTCTargetState* target, ULONG ms);
int HTCWaitTarget(HTCTargetState* target);
int HTCConnectService(HTCTargetState* target, const HTCServiceConnectReq* req, HTCServiceConnectResp* resp);
int HTCStart(HTCTargetState* target);
VOID HTCStop(HTCTargetState* target);
VOID HTCFlushSurpriseRemove(HTCTargetState* target);
VOID HTCDump(HTCTargetState* target, ULONG endpoint);

// ----- Sending and completions -----------------------------------------------------------------------------------
int HTCSendPkt(HTCTargetState* target, HTC_PACKET* packet);
int HTCSendPktsMultiple(HTCTargetState* target, HTC_PACKET_QUEUE* queue);
int HTCTrySend(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* queue);
int HTCSendDataDirect(HTCTargetState* target, HTC_PACKET_QUEUE* queue);
int HTCIssuePackets(HTCTargetState* target, HTCEndpoint* ep, HTC_PACKET_QUEUE* queue);
VOID HTCProcessCreditRpt(HTCTargetState* target, const UCHAR* entries, int count, ULONG from_endpoint);
VOID HTCFlushEndpointQueue(HTCTargetState* target, ULONG endpoint);

// HIF message callbacks.
int HTCOnTxComplete(PVOID context, yvf_nbuf_t netbuf, ULONG endpoint);
int HTCRecvCompleteHandler(PVOID context, yvf_nbuf_t netbuf, UCHAR pipe);
VOID HTCOnTxResourceAvail(PVOID context, UCHAR pipe);
VOID HTCFwEventHandler(PVOID context);

// ----- Network-buffer operations of HTC and the data path ----------------------------------------------------------
PUCHAR HTCNetBufData(yvf_nbuf_t buf);
PUCHAR HTCNetBufPullHead(yvf_nbuf_t buf, ULONG n);
PUCHAR yvf_nbuf_extend_head(yvf_nbuf_t buf, ULONG n);
PUCHAR yvf_nbuf_extend_tail(yvf_nbuf_t buf, ULONG n);
// Fragment i, counting the prepended (extra) fragments first; the data's first fragment starts at the data.
PUCHAR yvf_nbuf_frag_vaddr(yvf_nbuf_t buf, ULONG index);
ULONG yvf_nbuf_num_frags(yvf_nbuf_t buf);
ULONG yvf_nbuf_total_len(yvf_nbuf_t buf);

// The device's network-buffer pool, built with the offload device record (transport/htc_nbuf.cpp); HTC allocates
// its control messages from it.
yvf_nbuf_pool* HTCOsDevNbufPool(PVOID osdev);
