// WDI control: the command table and dispatcher of WDI tasks and properties, the pending-command slots and the
// command history, status indications and command completion, the message-library callbacks, and the adapter
// services around them (radio state to ACPI, readiness wait, scan claims, firmware-stall indication).
#pragma once

#include "core/adapter.h"
#include "platform/ndis/ndis_oid.h"
#include "platform/wdi/wdi_message.h"

// ----- WDI OIDs ----------------------------------------------------------------------------------------------------
#define OID_WDI_BASE 0xE4400000u
#define OID_WDI_TASK_OPEN 0xE4400001u
#define OID_WDI_TASK_CLOSE 0xE4400002u
#define OID_WDI_TASK_SCAN 0xE4400004u
#define OID_WDI_TASK_P2P_DISCOVER 0xE4400005u
#define OID_WDI_TASK_CONNECT 0xE4400006u
#define OID_WDI_TASK_DOT11_RESET 0xE4400007u
#define OID_WDI_TASK_DISCONNECT 0xE4400008u
#define OID_WDI_TASK_P2P_SEND_REQUEST_ACTION_FRAME 0xE4400009u
#define OID_WDI_TASK_P2P_SEND_RESPONSE_ACTION_FRAME 0xE440000Au
#define OID_WDI_TASK_SET_RADIO_STATE 0xE440000Bu
#define OID_WDI_TASK_CREATE_PORT 0xE440000Cu
#define OID_WDI_TASK_DELETE_PORT 0xE440000Du
#define OID_WDI_TASK_START_AP 0xE440000Eu
#define OID_WDI_TASK_STOP_AP 0xE440000Fu
#define OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE 0xE4400011u
#define OID_WDI_SET_POWER_STATE 0xE4400013u
#define OID_WDI_SET_NETWORK_LIST_OFFLOAD 0xE4400029u
#define OID_WDI_SET_ADD_WOL_PATTERN 0xE440004Fu
#define OID_WDI_SET_REMOVE_WOL_PATTERN 0xE4400050u
#define OID_WDI_SET_ADD_PM_PROTOCOL_OFFLOAD 0xE4400052u
#define OID_WDI_SET_REMOVE_PM_PROTOCOL_OFFLOAD 0xE4400053u
#define OID_WDI_SET_ADAPTER_CONFIGURATION 0xE4400055u
#define OID_WDI_GET_PM_PROTOCOL_OFFLOAD 0xE4400058u
#define OID_WDI_GET_STATISTICS 0xE4400022u
#define OID_WDI_GET_ADAPTER_CAPABILITIES 0xE4400025u
#define OID_WDI_ABORT_TASK 0xE440004Bu
#define OID_WDI_TASK_CHANGE_OPERATION_MODE 0xE440005Au
#define OID_WDI_TASK_DELETE_PEER_STATE 0xE440005Cu
#define OID_WDI_IHV_REQUEST 0xE440005Du
#define OID_WDI_TASK_ROAM 0xE4400064u
#define OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME 0xE4400066u
#define OID_WDI_TASK_SEND_RESPONSE_ACTION_FRAME 0xE4400069u
#define OID_WDI_SET_FAST_BSS_TRANSITION_PARAMETERS 0xE440007Fu
#define OID_WDI_SET_NEIGHBOR_REPORT_ENTRIES 0xE4400080u

// ----- WDI status indications --------------------------------------------------------------------------------------
#define NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE 0x40050015u
#define NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE 0x40050016u
#define NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED 0x40050034u
#define NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE 0x40050035u
#define NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE 0x4005003Cu
#define NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE 0x4005003Du
#define NDIS_STATUS_WDI_INDICATION_P2P_ACTION_FRAME_RECEIVED 0x40050036u
#define NDIS_STATUS_WDI_INDICATION_P2P_GROUP_OPERATING_CHANNEL 0x40050054u
#define NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES 0x4005007Au
#define NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY 0x40050038u
#define NDIS_STATUS_WDI_INDICATION_WAKE_REASON 0x40050039u
#define NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE 0x4005003Bu
#define NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST 0x4005003Eu
#define NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE 0x4005003Fu
#define NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE 0x40050040u
#define NDIS_STATUS_WDI_INDICATION_P2P_SEND_REQUEST_ACTION_FRAME_COMPLETE 0x40050041u
#define NDIS_STATUS_WDI_INDICATION_P2P_SEND_RESPONSE_ACTION_FRAME_COMPLETE 0x40050042u
#define NDIS_STATUS_WDI_INDICATION_RADIO_STATUS 0x40050043u
#define NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE 0x40050044u
#define NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE 0x40050045u
#define NDIS_STATUS_WDI_INDICATION_START_AP_COMPLETE 0x40050046u
#define NDIS_STATUS_WDI_INDICATION_STOP_AP_COMPLETE 0x40050047u
#define NDIS_STATUS_WDI_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE 0x40050049u
#define NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE 0x4005005Bu
#define NDIS_STATUS_WDI_INDICATION_IHV_EVENT 0x4005005Eu
#define NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE 0x4005005Fu
#define NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE 0x40050060u
#define NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE 0x40050065u
#define NDIS_STATUS_WDI_INDICATION_ACTION_FRAME_RECEIVED 0x40050067u
#define NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE 0x4005006Au
#define NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE 0x4005006Bu
#define NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED 0x40050079u
#define NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED 0x4005007Eu

// What an OID meets while a surprise removal is in progress.
#define WDI_STATUS_SURPRISE_REMOVED ((NDIS_STATUS)0x00010003L)

// ----- Command table -------------------------------------------------------------------------------------------------
#define WDI_CMD_KIND_PROPERTY 1u
#define WDI_CMD_KIND_TASK 2u
#define WDI_CMD_TABLE_ROWS 55u

typedef struct _WDI_PENDING_CMD WDI_PENDING_CMD, *PWDI_PENDING_CMD;
typedef NDIS_STATUS (*WDI_CMD_HANDLER)(PWDI_PENDING_CMD Cmd);
struct _WDI_ABORT_TASK_PARAMETERS;
// An abort handler of a task row: (adapter, the abort's parameters).
typedef NDIS_STATUS (*WDI_ABORT_HANDLER)(PADAPTER Adapter, const struct _WDI_ABORT_TASK_PARAMETERS* Params);

typedef struct _WDI_CMD_ENTRY {
  ULONG Oid;
  ULONG Kind;           // WDI_CMD_KIND_*
  ULONG Inline;         // 1 in every row
  ULONG PortBound;      // 1: the header's port number must name a port
  WDI_CMD_HANDLER Handler;
  PVOID Reserved;
  WDI_ABORT_HANDLER AbortHandler;  // called only through the abort-task property
} WDI_CMD_ENTRY;

extern const WDI_CMD_ENTRY WdiCmdTable[WDI_CMD_TABLE_ROWS];

BOOLEAN MpOidIsWdiTask(ULONG Oid);
BOOLEAN MpOidIsWdiProperty(ULONG Oid);
ULONG MpOidIsWdiOid(PADAPTER Adapter, ULONG Oid);

// ----- Pending-command record ---------------------------------------------------------------------------------------
#define WDI_PROGRESS_HANDLER_RETURNED 0x1u
#define WDI_PROGRESS_TASK_FINISHED 0x2u
// The task's handler answered pending: its OID request is completed when the task finishes.
#define WDI_PROGRESS_ANSWERED_PENDING 0x4u

#define WDI_HISTORY_WRITTEN 0x80000000u
#define WDI_HISTORY_PENDING 0x40000000u
#define WDI_HISTORY_STATUS_RECORDED 0x20000000u
#define WDI_HISTORY_TASK_FINISHED 0x00000002u
#define WDI_HISTORY_HANDLER_RETURNED 0x00000001u

#define WDI_CMD_HISTORY_COUNT 200u
#define WDI_CMD_INPUT_COPY_SIZE 40u

struct _WDI_PENDING_CMD {
  PADAPTER Adapter;
  ULONG RowIndex;                 // 0: empty
  PNDIS_OID_REQUEST Request;
  WDI_MESSAGE_HEADER Header;
  PVOID RequestId;
  ULONG Oid;
  ULONG Kind;
  volatile LONG Progress;         // WDI_PROGRESS_* (history entries: WDI_HISTORY_*), atomic OR only
  PVOID AllocationChain;
  ULONG HistoryIndex;             // WDI_CMD_HISTORY_COUNT: none
  ULONG MovedToHanging;
  UCHAR InputCopy[WDI_CMD_INPUT_COPY_SIZE];
  ULONG Time;                     // history entries: ms since boot, low 32 bits
};

// ----- OID log ---------------------------------------------------------------------------------------------------------
#define MP_OID_LOG_COUNT 200u
typedef struct _MP_OID_LOG_ENTRY {
  ULONGLONG Time;
  ULONG RequestType;
  ULONG Oid;
  ULONG Port;
  ULONG InputLength;
  ULONG OutputLength;
  ULONG Status;
  ULONG BytesWritten;
  ULONG BytesRead;
  ULONG BytesNeeded;
} MP_OID_LOG_ENTRY;

// ----- The adapter's WDI state ---------------------------------------------------------------------------------------
// Reached from the adapter through one pointer (MpWdiState). Allocated with the adapter, zeroed, locks ready.
typedef struct _WDI_ADAPTER_STATE {
  WDI_PENDING_CMD PendingPropertyCmd;
  WDI_PENDING_CMD PendingTaskCmd;
  NDIS_SPIN_LOCK PendingPropertyLock;
  NDIS_SPIN_LOCK PendingTaskLock;
  WDI_PENDING_CMD HangingPropertyCmd;
  WDI_PENDING_CMD HangingTaskCmd;
  // Direct requests arrive while a command of their kind may still run: they settle through records of their
  // own, under the lock of their kind, and never take or release the pending slots.
  WDI_PENDING_CMD DirectPropertyCmd;
  WDI_PENDING_CMD DirectTaskCmd;
  WDI_PENDING_CMD WdiCmdHistory[WDI_CMD_HISTORY_COUNT];
  ULONG WdiCmdHistoryNext;
  NDIS_SPIN_LOCK WdiCmdHistoryLock;
  MP_OID_LOG_ENTRY ndisOidLogList[MP_OID_LOG_COUNT];
  ULONG ndisOidLogIndex;
} WDI_ADAPTER_STATE, *PWDI_ADAPTER_STATE;

// Allocates the adapter's WDI state (zeroed, locks initialised) when it has none; 0 or 0xC000009A.
NDIS_STATUS MpWdiAllocateAdapterState(PADAPTER Adapter);
// Frees the adapter's WDI state with what its slots still hold.
VOID MpWdiFreeAdapterState(PADAPTER Adapter);
// The adapter's WDI state, or null.
PWDI_ADAPTER_STATE MpWdiState(const ADAPTER* Adapter);

// ----- Message-library callbacks ---------------------------------------------------------------------------------------
#define WDI_TLV_POOL_TAG VK_TAG('C', 'v', 'n', 'T')
PVOID tlv_alloc_zero(ULONG Size, PVOID Context);
VOID tlv_free(PVOID Block);
PVOID tlv_alloc(ULONG Size, ULONG PoolTag);
PVOID tlv_alloc_chained(ULONG Size, PVOID* ChainHead);
VOID tlv_free_chain(PVOID* ChainHead);
// The library's allocator record over tlv_alloc_zero and tlv_free.
extern const WDI_ALLOCATOR WdiDriverAllocator;

// ----- Dispatcher ------------------------------------------------------------------------------------------------------
NDIS_STATUS WdiProcessOid(PADAPTER Adapter, PNDIS_OID_REQUEST Request, ULONG DirectOid);
NDIS_STATUS WdiCmdPrevalAndFillPendingCmd(PADAPTER Adapter, PNDIS_OID_REQUEST Request, PWDI_PENDING_CMD* Cmd);
NDIS_STATUS WdiCmdHandleRequest(PWDI_PENDING_CMD Cmd);
NDIS_STATUS WdiCmdFillResponse(PWDI_PENDING_CMD Cmd, PNDIS_OID_REQUEST Request, const VOID* Data, ULONG Length);
VOID WdiCmdClearPendingCmd(PWDI_PENDING_CMD Cmd);
NDIS_STATUS WdiCmdRecordNew(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, ULONG AtDispatch, PULONG Index);
NDIS_STATUS WdiCmdRecordStatus(PADAPTER Adapter, ULONG Index, ULONG Flags, NDIS_STATUS Status, ULONG AtDispatch);
NDIS_STATUS WdiCmdRecordDone(PADAPTER Adapter, ULONG Index, ULONG AtDispatch);
// The message body behind the header of a command's information buffer, and its length (0 without a body).
const UCHAR* WdiCmdMessageBody(const WDI_PENDING_CMD* Cmd, PULONG Length);
// Parses the command's message body into the record of the message (the library's parse; its status). On failure
// logs "[ERROR] WDI <Function>:<Line> ".
NDIS_STATUS WdiCmdParseBody(PWDI_PENDING_CMD Cmd, ULONG MessageId, PVOID Record, PCSTR Function, ULONG Line);

// ----- Indications and completion -------------------------------------------------------------------------------------
VOID WdiIndicateStatus(PADAPTER Adapter, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length);
VOID WdiIndicateHangingStatus(PADAPTER Adapter, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length);
VOID WdiCmdCompletePendingCmd(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, NDIS_STATUS Status);
VOID WdiCmdCompleteHangingCmd(PADAPTER Adapter, PWDI_PENDING_CMD Cmd, NDIS_STATUS Status);
// The name of a WDI status code, else its value as text (in a buffer of the calling thread).
PCSTR WdiStatusToString(ULONG StatusCode);
BOOLEAN WdiIsTaskCompletionCode(ULONG StatusCode);
// The completion code that finishes a task OID, or 0.
ULONG WdiTaskCompletionCode(ULONG TaskOid);
// Whether the completion code finishes the task OID (a task may be ended by more than one code).
BOOLEAN WdiTaskCompletedBy(ULONG TaskOid, ULONG StatusCode);

// ----- Adapter services ----------------------------------------------------------------------------------------------
NDIS_STATUS MpWaitForAdapterStatusReady(PADAPTER Adapter, ULONG Mask);
NDIS_STATUS MpSetScanInProgress(PADAPTER Adapter, ULONG Restricted);
NDIS_STATUS MpWdiIndicateFwStall(PADAPTER Adapter);
// Longest readiness wait, in 10-ms steps (30 s); a wait that reaches it answers 0xC0000001.
#define MP_ADAPTER_READY_WAIT_STEPS 3000u

// ----- OID names and logging ----------------------------------------------------------------------------------------
PCSTR WdiOidToString(ULONG Oid);
PCSTR MpOidToString(ULONG Oid, PUCHAR LogFlag);
struct _MP_PORT;
VOID MpLogOidRequest(struct _MP_PORT* Port, ULONG Oid, ULONG Kind, PVOID InformationBuffer, ULONG BufferLength);
VOID MPLogOidData(PADAPTER Adapter, PNDIS_OID_REQUEST Request, ULONG Direct);
VOID MPLogOidCompletionStatus(PADAPTER Adapter, NDIS_STATUS Status, PNDIS_OID_REQUEST Request, ULONG Direct);
VOID MacAddressPrint(const UCHAR* Address);
VOID Mp11HexDump(const UCHAR* Buffer, LONG Length);
// The OID debug level of the adapter's configuration (3 without one).
ULONG MpOidDebugLevel(PADAPTER Adapter);

// ----- Miniport OID entry (besides the handlers registered at entry) -------------------------------------------------
// A request held back (queued on a port) or forwarded on its way through the driver: a copy of the platform's
// request, two "CvnM" marks, the platform's request it stands for, the owning port and the next clone queued.
#define MP_OID_CLONE_MARK VK_TAG('C', 'v', 'n', 'M')
typedef struct _MP_OID_CLONE {
  NDIS_OID_REQUEST Request;
  ULONG Marks[2];
  PNDIS_OID_REQUEST Source;
  struct _MP_PORT* Port;
  struct _MP_OID_CLONE* Next;
} MP_OID_CLONE, *PMP_OID_CLONE;
// Longest wait of a plain OID for a target recovery to end, in 100-ms steps (30 s, as close and the WDI
// dispatcher wait); a wait that reaches it answers 0xC0000001.
#define MP_OID_RECOVERY_WAIT_STEPS 300u
NDIS_STATUS MPRequest(PADAPTER Adapter, PNDIS_OID_REQUEST Request);
NDIS_STATUS MPPortRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request, ULONG Replay);
// Replays the port's held-back requests after a request finished with Status (or flushes them when it failed).
// Every held-back request that finishes, fails or is flushed has its platform request completed here, once;
// one that pends stays queued and completes later. Returns the replay's outcome (the incoming status when
// nothing was replayed or the queue was flushed).
NDIS_STATUS MpProcessQueuedNdisReq(struct _MP_PORT* Port, NDIS_STATUS Status);
NDIS_STATUS MpEventQueryInformation(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Written,
                                    PULONG Needed);
NDIS_STATUS MpEventSetInformation(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read,
                                  PULONG Needed);
VOID MpEventDot11Reset(struct _MP_PORT* Port);
BOOLEAN MpEventCheckForHang(PADAPTER Adapter);
