// The P2P client port (types WFDCLIENT_PORT and EXTSTA2_PORT): the port role of a Wi-Fi Direct group client. Its
// vap comes from the P2P engine's client object; the connection state machine keeps it joined to its group owner,
// and its events become WDI association-result and disassociation indications. The engine's protocol client finds
// the owner first (the connect-to step) on a WFDCLIENT_PORT; the port runs the platform's scan tasks on its vap.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"
#include "umac/mgmt/scan_api.h"

struct ieee80211_p2p_client;
struct wlan_connection_sm;
struct ieee80211_scan_entry;
struct _MP_WORK_ITEM;
struct _PORT_BSS_ENTRY;

#define P2P_CLIENT_TAG VK_TAG('C', 'v', 'n', 'C')

// Scan flags.
#define P2P_CLIENT_SCAN_RUNNING 0x01u  // a platform scan is in progress
#define P2P_CLIENT_SCAN_IDLE 0x02u
#define P2P_CLIENT_SCAN_REPEATED 0x04u
#define P2P_CLIENT_SCAN_STARTED 0x08u
#define P2P_CLIENT_SCAN_PREEMPTED 0x10u
#define P2P_CLIENT_SCAN_DEQUEUED 0x20u
#define P2P_CLIENT_SCAN_COMPLETED 0x40u
#define P2P_CLIENT_SCAN_ABORTED 0x80u   // the platform's abort cancelled the running pass
#define P2P_CLIENT_SCAN_EVENT_BITS 0xFFFFu

#define P2P_CLIENT_REPEAT_SCAN_MS 10
#define P2P_CLIENT_REPEAT_RETRY_MS 20
#define P2P_CLIENT_RESET_WAIT_MS 401
#define P2P_CLIENT_STOP_STEPS 20
#define P2P_CLIENT_STOP_STEP_MS 100
#define P2P_CLIENT_SM_START_ATTEMPTS 4
#define P2P_CLIENT_SM_START_RETRY_MS 200
#define P2P_CLIENT_SCAN_WAIT_MS 5000
#define P2P_CLIENT_SCAN_WAIT_STEP_MS 50

typedef struct _P2P_CLIENT_FRAME {
  PUCHAR Data;  // the whole frame, 24-byte header included
  ULONG Length;
} P2P_CLIENT_FRAME;

typedef struct _P2P_CLIENT {
  MP_PORT Port;
  // Scan state.
  PVOID ScanRequestHandle;
  ULONG WdiScanId;
  NDIS_SPIN_LOCK ScanLock;
  volatile LONG ScanFlags;
  USHORT ClientScanRequestorId;
  ULONG ScanId;  // the scanner writes the id of a scan it starts here, and its first event may come before that call
                 // returns: read and written atomically only
  WDI_MESSAGE_HEADER WdiScanHeader;
  PMP_TIMER RepeatScanTimer;
  ieee80211_scan_params RepeatScanRequest;
  ULONG RepeatScanPriority;
  USHORT RepeatScanCount;
  BOOLEAN HaveRepeatScanRequest;
  struct _PORT_BSS_ENTRY* PendingBssEntries;
  UCHAR PendingBssEntryCount;
  // Connection.
  struct ieee80211_p2p_client* P2pClientHandle;
  struct wlan_connection_sm* ConnectionSm;
  struct _MP_WORK_ITEM* ConnectToWorkItem;
  volatile LONG ConnectToPending;
  // 1 once a disconnect, abort, stop or the port's deletion withdrew the connect-to; a new connect clears it.
  volatile LONG ConnectToWithdrawn;
  volatile LONG ConnectToRunning;  // the connect-to item's routine runs
  volatile LONG ConnectionSmActive;
  struct ieee80211_scan_entry* ApEntry;
  UCHAR Bssid[6];
  NDIS_SPIN_LOCK ClientLock;
  P2P_CLIENT_FRAME AssocResponse;
  P2P_CLIENT_FRAME AssocRequest;
  USHORT GroupOperatingChannel;
  BOOLEAN LocksReady;
} P2P_CLIENT, *PP2P_CLIENT;

// The client's scan requestor id is given when the port is initialised, after its scan event handler is registered:
// the radio's events of other ports' scans read it meanwhile.
inline USHORT P2pClientScanRequestor(const P2P_CLIENT* c) {
  return __atomic_load_n(&c->ClientScanRequestorId, __ATOMIC_ACQUIRE);
}

inline PP2P_CLIENT P2pClientOf(PMP_PORT Port) { return CONTAINING_RECORD(Port, P2P_CLIENT, Port); }

// ----- Record, lifecycle and connection events
// ------------------------------------------------------------------------
NDIS_STATUS P2pClientResetConnection(PMP_PORT Port, BOOLEAN NoDisassoc);
// The association result to the platform, called with ClientLock held (dropped around the indication).
VOID P2PWdiIndicateAssociationCompletion(PMP_PORT Port, ULONG WdiStatus, BOOLEAN Roam, BOOLEAN* FourWay);
VOID P2pClientIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG Dot11Reason, const UCHAR* Frame,
                                     ULONG Length);
VOID P2pWdiIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG WdiReason, const UCHAR* Body, ULONG Length);

// ----- Wi-Fi Direct connect glue
// ---------------------------------------------------------------------------------------
NDIS_STATUS P2pWfdClientAttach(PMP_PORT Port);
VOID P2pWfdClientDetach(PMP_PORT Port);
// A connect-to item still to run (or sleeping before a retry) starts nothing after this; with `Wait` (below
// dispatch level, before the connection machine goes) a routine that runs now is waited for.
VOID P2pWfdClientWithdrawConnectTo(PMP_PORT Port, BOOLEAN Wait);
NDIS_STATUS P2pWfdClient11StopPort(PMP_PORT Port);
VOID P2pProtClientHandleEventHandler(struct ieee80211_p2p_client* Client, uint32_t Type, void* Port, NTSTATUS Status);
VOID P2pWfdClient11ConnectToWorkItem(PVOID Port, struct _MP_WORK_ITEM* WorkItem);

// ----- Scans, BSS list and power save
// -----------------------------------------------------------------------------------
NDIS_STATUS P2pClientInitScanState(PMP_PORT Port);
// Ends a running platform scan, flushes the BSS list and stops the connection (without a disassociation frame
// when `NoDisassoc`).
NDIS_STATUS P2pClientCancelAllScansWithFlag(PMP_PORT Port, BOOLEAN NoDisassoc);
VOID P2pClientFreeScanState(PMP_PORT Port);
VOID P2pClientHandleTaskScanEvent(ieee80211_vap* Vap, ieee80211_scan_event* Event, void* Arg);
VOID P2pClientNotifyScanEntryUpdate(PMP_PORT Port, struct ieee80211_scan_entry* Entry);
NDIS_STATUS P2pClient11StartWdiTaskScan(PMP_PORT Port, PVOID RequestHandle, const WDI_MESSAGE_HEADER* Header,
                                        const WDI_SCAN_PARAMETERS* Params);
NDIS_STATUS P2pClient11SaveWdiTaskScanParameters(PMP_PORT Port, const ieee80211_scan_params* Scan, ULONG Priority);
VOID P2pClient11ClearRepeatScan(PMP_PORT Port);
NDIS_STATUS P2pClient11CancelScan(PMP_PORT Port, const ULONG* WdiScanId);
// The platform's abort of the client's scan task: no further pass, and a running one is cancelled; 0xC000000D when
// the abort names another task.
NDIS_STATUS P2pClient11AbortWdiTaskScan(PMP_PORT Port, const WDI_ABORT_TASK_PARAMETERS* Abort);
NDIS_STATUS P2pClientFlushBSSList(PMP_PORT Port);
// The native BSS list of the client's scan table (entries heard within 75 s plus the time since the last full
// scan); 0x80000005 when an entry did not fit.
NDIS_STATUS P2pClient11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length);
NDIS_STATUS P2pClientGetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId);
VOID P2pClientWaitForScanCompletion(PMP_PORT Port, ULONG WaitFlags);
NDIS_STATUS P2pClient11SetForcedSleep(PMP_PORT Port, BOOLEAN Enable);
