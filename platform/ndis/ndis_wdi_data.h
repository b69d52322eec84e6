// The WDI data path between the platform and a miniport: the table of data handlers the miniport fills at its
// data-path initialisation, the block of platform callbacks it is handed at the same moment, and the frame
// metadata the platform keeps with every NET_BUFFER_LIST it exchanges with the miniport. Layouts are our own
// except where the record sizes and slot orders are fixed below.
#pragma once

#include "platform/ndis/ndis_nbl.h"

typedef USHORT WDI_PORT_ID;
typedef USHORT WDI_PEER_ID;
typedef UCHAR WDI_EXTENDED_TID;

#define WDI_PORT_ANY ((WDI_PORT_ID)0xFFFF)
#define WDI_PEER_ANY ((WDI_PEER_ID)0xFFFF)

// Transfer and send outcomes of transmitted frames.
#define WDI_TxFrameStatus_Ok 0u
#define WDI_TxFrameStatus_Discarded 3u
#define WDI_TxFrameStatus_Flushed 4u
#define WDI_TxFrameStatus_TransferFailed 128u

// Reasons of a pause or restart of a port's transmit queues.
#define WDI_TX_PAUSE_REASON_FIRMWARE 0x1000000u
#define WDI_TX_PAUSE_REASON_THERMAL 0x2000000u

// ----- Frame metadata ------------------------------------------------------------------------------------------
// Kept by the platform for every list it hands to or takes from the miniport; reached from the list.
typedef struct _WDI_FRAME_METADATA {
  struct _WDI_FRAME_METADATA* pNext;  // lists of metadata records (receive and frees)
  PNET_BUFFER_LIST pNBL;
  WDI_PORT_ID PortId;
  WDI_PEER_ID PeerId;
  USHORT FrameID;                     // the platform's id of the frame, reported back with its completion
  WDI_EXTENDED_TID ExTid;
  ULONG TxSendMode;                   // 1 open, 2 ...; others
  USHORT TargetPageCount;             // written by the miniport at descriptor initialisation
  ULONG RxFlags;                      // receive side
} WDI_FRAME_METADATA, *PWDI_FRAME_METADATA;

#define WDI_FRAME_METADATA_FROM_NBL(nbl) ((PWDI_FRAME_METADATA)(nbl)->Scratch)
#define WDI_SET_FRAME_METADATA(nbl, md) ((nbl)->Scratch = (PVOID)(md))

// Transmit checksum request kept in the list's TcpIpChecksumNetBufferListInfo word.
#define WDI_TX_CSUM_IPV4 0x1u
#define WDI_TX_CSUM_IPV6 0x2u
#define WDI_TX_CSUM_TCP 0x4u
#define WDI_TX_CSUM_UDP 0x8u

// ----- Platform callbacks (16 slots behind a 4-byte header: 132 bytes) -------------------------------------------
typedef VOID (*WDI_TX_DEQUEUE_IND)(NDIS_HANDLE Handle, ULONG MaxFrames, UCHAR TidClass, USHORT Credits,
                                   PNET_BUFFER_LIST* Out);
typedef VOID (*WDI_TX_TRANSFER_COMPLETE_IND)(NDIS_HANDLE Handle, ULONG Status, PNET_BUFFER_LIST List);
typedef VOID (*WDI_TX_SEND_COMPLETE_IND)(NDIS_HANDLE Handle, ULONG Status, USHORT Count, PUSHORT FrameIds,
                                         ULONG Reserved);
typedef VOID (*WDI_TX_PAUSE_IND)(NDIS_HANDLE Handle, WDI_PORT_ID Port, WDI_PEER_ID Peer, ULONG TidMask,
                                 ULONG Reason);
typedef VOID (*WDI_TX_INJECT_FRAME_IND)(NDIS_HANDLE Handle, WDI_PORT_ID Port, WDI_PEER_ID Peer,
                                        WDI_EXTENDED_TID ExTid, PNET_BUFFER_LIST List, ULONG Word1, ULONG Word2,
                                        ULONG Word3, ULONG Word4);
typedef VOID (*WDI_RX_INORDER_DATA_IND)(NDIS_HANDLE Handle, ULONG Flags, WDI_PORT_ID Port, UCHAR Tid,
                                        ULONG Reserved, PNDIS_STATUS IndicationStatus);
typedef VOID (*WDI_RX_FLUSH_CONFIRM)(NDIS_HANDLE Handle);
typedef VOID (*WDI_PEER_CREATE_IND)(NDIS_HANDLE Handle, WDI_PORT_ID Port, WDI_PEER_ID Peer, ULONGLONG MacAddress);
typedef VOID (*WDI_PEER_DELETE_IND)(NDIS_HANDLE Handle, WDI_PORT_ID Port, WDI_PEER_ID Peer, PNDIS_STATUS Status);
typedef PWDI_FRAME_METADATA (*WDI_ALLOCATE_FRAME_METADATA)(NDIS_HANDLE Handle);
typedef VOID (*WDI_FREE_FRAME_METADATA)(NDIS_HANDLE Handle, PWDI_FRAME_METADATA List);

#define NDIS_OBJECT_TYPE_WDI_DATA_API 0xC2
#define NDIS_SIZEOF_WDI_DATA_API_REVISION_1 132

#pragma pack(push, 4)
typedef struct _NDIS_WDI_DATA_API {
  NDIS_OBJECT_HEADER Header;
  WDI_TX_DEQUEUE_IND TxDequeueIndication;                   // 0
  WDI_TX_TRANSFER_COMPLETE_IND TxTransferCompleteIndication;  // 1
  WDI_TX_SEND_COMPLETE_IND TxSendCompleteIndication;         // 2
  PVOID Reserved3;                                           // 3: not used by the miniport
  WDI_TX_PAUSE_IND TxSendPauseIndication;                    // 4
  WDI_TX_PAUSE_IND TxSendRestartIndication;                  // 5
  PVOID Reserved6;                                           // 6
  WDI_TX_INJECT_FRAME_IND TxInjectFrameIndication;           // 7
  PVOID Reserved8;                                           // 8
  WDI_RX_INORDER_DATA_IND RxInorderDataIndication;           // 9
  PVOID Reserved10;                                          // 10
  WDI_RX_FLUSH_CONFIRM RxFlushConfirm;                       // 11
  WDI_PEER_CREATE_IND PeerCreateIndication;                  // 12
  WDI_PEER_DELETE_IND PeerDeleteIndication;                  // 13
  WDI_ALLOCATE_FRAME_METADATA AllocateFrameMetadata;         // 14
  WDI_FREE_FRAME_METADATA FreeFrameMetadata;                 // 15
} NDIS_WDI_DATA_API, *PNDIS_WDI_DATA_API;
#pragma pack(pop)
static_assert(sizeof(NDIS_WDI_DATA_API) == NDIS_SIZEOF_WDI_DATA_API_REVISION_1, "callback block");

// ----- Miniport data handlers (24 slots behind a 4-byte header: 196 bytes) ----------------------------------------
typedef VOID (*WDI_TX_ABORT)(PVOID Context, WDI_PORT_ID Port, WDI_PEER_ID Peer, PNDIS_STATUS Status);
typedef VOID (*WDI_TX_TARGET_DESC_INIT)(PVOID Context, PNET_BUFFER_LIST Chain, PNDIS_STATUS Status);
typedef VOID (*WDI_TX_TARGET_DESC_DEINIT)(PVOID Context, PNET_BUFFER_LIST Chain);
typedef VOID (*WDI_TX_DATA_SEND)(PVOID Context, WDI_PORT_ID Port, WDI_PEER_ID Peer, WDI_EXTENDED_TID ExTid,
                                 USHORT Credits);
typedef VOID (*WDI_TX_TAL_SEND_COMPLETE)(PVOID Context, PNET_BUFFER_LIST Chain, NDIS_STATUS Status);
typedef VOID (*WDI_TX_TAL_QUEUE_IN_ORDER)(PVOID Context);
typedef VOID (*WDI_TX_PEER_BACKLOG)(PVOID Context, WDI_PORT_ID Port, WDI_PEER_ID Peer, BOOLEAN Backlogged);
typedef VOID (*WDI_RX_STOP)(PVOID Context, WDI_PORT_ID Port, PNDIS_STATUS Status);
typedef VOID (*WDI_RX_PORT)(PVOID Context, WDI_PORT_ID Port);
typedef VOID (*WDI_RX_GET_MPDUS)(PVOID Context, WDI_PORT_ID Port, UCHAR Tid, PNET_BUFFER_LIST* Out);
typedef VOID (*WDI_RX_RETURN_FRAMES)(PVOID Context, PNET_BUFFER_LIST Chain);
typedef LONG (*WDI_RX_RESUME)(PVOID Context);
typedef VOID (*WDI_RX_THROTTLE)(PVOID Context, ULONG Value);
typedef VOID (*WDI_RX_PPDU_RSSI)(PVOID Context, PNET_BUFFER_LIST Frame, PUCHAR Rssi);
typedef NDIS_STATUS (*WDI_TAL_TXRX_START)(PVOID Context, PVOID StartParameters, PUSHORT TxDescriptorCount);
typedef VOID (*WDI_TAL_TXRX_CONTEXT)(PVOID Context);
typedef VOID (*WDI_TAL_TXRX_PORT)(PVOID Context, WDI_PORT_ID Port);
typedef VOID (*WDI_TAL_TXRX_PORT_VALUE)(PVOID Context, WDI_PORT_ID Port, ULONG Value);
typedef VOID (*WDI_TAL_TXRX_PEER)(PVOID Context, WDI_PORT_ID Port, WDI_PEER_ID Peer);

#define NDIS_OBJECT_TYPE_WDI_DATA_HANDLERS 193
#define NDIS_WDI_DATA_HANDLERS_REVISION_1 1
#define NDIS_SIZEOF_WDI_DATA_HANDLERS_REVISION_1 196

#pragma pack(push, 4)
typedef struct _NDIS_WDI_DATA_HANDLERS {
  NDIS_OBJECT_HEADER Header;  // {193, 1, 196}
  WDI_TX_ABORT TxAbortHandler;                             // 0
  WDI_TX_TARGET_DESC_INIT TxTargetDescInitHandler;         // 1
  WDI_TX_TARGET_DESC_DEINIT TxTargetDescDeInitHandler;     // 2
  WDI_TX_DATA_SEND TxDataSendHandler;                      // 3
  WDI_TX_DATA_SEND TxTalSendHandler;                       // 4
  WDI_TX_TAL_SEND_COMPLETE TxTalSendCompleteHandler;       // 5
  WDI_TX_TAL_QUEUE_IN_ORDER TxTalQueueInOrderHandler;      // 6
  WDI_TX_PEER_BACKLOG TxPeerBacklogHandler;                // 7
  WDI_RX_STOP RxStopHandler;                               // 8
  WDI_RX_PORT RxFlushHandler;                              // 9
  WDI_RX_PORT RxRestartHandler;                            // 10
  WDI_RX_GET_MPDUS RxGetMpdusHandler;                      // 11
  WDI_RX_RETURN_FRAMES RxReturnFramesHandler;              // 12
  WDI_RX_RESUME RxResumeHandler;                           // 13
  WDI_RX_THROTTLE RxThrottleHandler;                       // 14
  WDI_RX_PPDU_RSSI RxPpduRssiHandler;                      // 15
  WDI_TAL_TXRX_START TalTxRxStartHandler;                  // 16
  WDI_TAL_TXRX_CONTEXT TalTxRxStopHandler;                 // 17
  WDI_TAL_TXRX_PORT TalTxRxAddPortHandler;                 // 18
  WDI_TAL_TXRX_PORT TalTxRxDeletePortHandler;              // 19
  WDI_TAL_TXRX_PORT_VALUE TalTxRxSetPortOpModeHandler;     // 20
  WDI_TAL_TXRX_PORT TalTxRxResetPortHandler;               // 21
  WDI_TAL_TXRX_PEER TalTxRxPeerConfigHandler;              // 22
  WDI_TAL_TXRX_PEER TalTxRxPeerDeleteConfirmHandler;       // 23
} NDIS_WDI_DATA_HANDLERS, *PNDIS_WDI_DATA_HANDLERS;
#pragma pack(pop)
static_assert(sizeof(NDIS_WDI_DATA_HANDLERS) == NDIS_SIZEOF_WDI_DATA_HANDLERS_REVISION_1, "data handler table");

// The start parameters of the data path: three 64-bit words and a 32-bit word whose low byte is the number of
// port slots.
typedef struct _WDI_TXRX_START_PARAMETERS {
  ULONGLONG Words[3];
  ULONG PortSlots;
} WDI_TXRX_START_PARAMETERS, *PWDI_TXRX_START_PARAMETERS;

// The data-path capabilities of the adapter-capabilities answer, by field position.
typedef struct _WDI_DATA_PATH_CAPABILITIES {
  ULONG Flags;       // 0
  ULONG Word4;       // 4
  UCHAR PeerCount;   // 8
  UCHAR Byte9;       // 9
  USHORT Short10;    // 10
  UCHAR Byte12;      // 12
  UCHAR Pad13;
  USHORT Short14;    // 14
  USHORT Short16;    // 16
  UCHAR Byte18;      // 18
  UCHAR Pad19;
  ULONG Mtu;         // 20
} WDI_DATA_PATH_CAPABILITIES, *PWDI_DATA_PATH_CAPABILITIES;
static_assert(sizeof(WDI_DATA_PATH_CAPABILITIES) == 24, "capabilities layout");
