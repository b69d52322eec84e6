// The port record: `MP_PORT`, the common header of every port the platform creates, followed in the same allocation
// by the role part of the port's type (station, access point or group owner, Wi-Fi Direct device or client). The port
// base owns the header, the port types and the `Port11` entry points through which WDI control, the driver core and
// the NIC layer reach a port; the role code behind them is declared in ports/port_roles.h.
#pragma once

#include "core/adapter.h"
#include "core/port_view.h"
#include "platform/ndis/ndis_oid.h"
#include "platform/wdi/wdi_message.h"
#include "wdi/adapter_indications.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;

// ----- Port types (PortType) ---------------------------------------------------------------------------------------
#define EXTSTA_PORT 1u
#define EXTAP_PORT 2u
#define WFDDEV_PORT 3u
#define WFDCLIENT_PORT 4u
#define WFDGO_PORT 5u
#define RESERVED6_PORT 6u
#define RESERVED7_PORT 7u
#define EXTSTA2_PORT 8u
#define EXTAP2_PORT 9u

// Operation modes (OperationMode): the NDIS 802.11 encoding given at allocation, and the WDI encoding the
// operation-mode change stores.
#define DOT11_OPERATION_MODE_EXTENSIBLE_STATION 0x00000004u
#define DOT11_OPERATION_MODE_EXTENSIBLE_AP 0x00000008u
#define DOT11_OPERATION_MODE_WFD_DEVICE 0x00000010u
#define DOT11_OPERATION_MODE_WFD_GROUP_OWNER 0x00000020u
#define DOT11_OPERATION_MODE_WFD_CLIENT 0x00000040u
#define DOT11_OPERATION_MODE_NETWORK_MONITOR 0x80000000u
#define WDI_OPERATION_MODE_STA 0x00000001u
#define WDI_OPERATION_MODE_P2P_DEVICE 0x00000008u
#define WDI_OPERATION_MODE_P2P_CLIENT 0x00000010u
#define WDI_OPERATION_MODE_P2P_GO 0x00000020u

// Port states (PortState).
#define MP_PORT_STATE_INIT 1u
#define MP_PORT_STATE_OP 2u

// Flags.
#define MP_PORT_FLAG_PAUSED 0x00000001u
#define MP_PORT_FLAG_TERMINATING 0x00000010u
#define MP_PORT_FLAG_IN_RESET 0x00000020u
#define MP_PORT_NOT_READY_MASK 0x00000033u  // any of these: the port takes no traffic

// A port in no list of the adapter.
#define MP_PORT_NUMBER_NONE 65535u

// Vap events a port waits for (VapEventKind).
#define MP_VAP_EVENT_NONE 0u
#define MP_VAP_EVENT_STOP 2u
#define MP_VAP_EVENT_DELETE 3u

// Bounded waits of the port base (milliseconds).
#define MP_PORT_VAP_DELETE_WAIT_MS 6000u
#define MP_PORT_VAP_STOP_WAIT_MS 2000u
#define MP_PORT_VDEV_START_WAIT_MS 6000u
#define MP_PORT_DEFERRED_OPS_WAIT_MS 2000u
#define MP_PORT_STATS_WAIT_MS 50u
#define MP_PORT_STATS_POLL_MS 10u

// Kinds of Port11WaitForDeferredOperations and the station vap's roam word.
#define MP_PORT_SYNC_DEFER 1u
#define MP_PORT_SYNC_RESET 2u
#define MP_PORT_SYNC_DELETE 3u

// Pool tag of the port records the role allocators make.
#define MP_PORT_TAG VK_TAG('C', 'v', 'n', '1')

// Reset types of a dot11 reset request.
#define MP_DOT11_RESET_TYPE_PHY 1u
#define MP_DOT11_RESET_TYPE_MAC 2u
#define MP_DOT11_RESET_TYPE_PHY_AND_MAC 3u

struct _MP_PORT;
// A record that points back to its port; a port created anew takes the list over and re-points every record.
typedef struct _MP_PORT_ATTACHED_OBJECT {
  struct _MP_PORT_ATTACHED_OBJECT* Next;
  struct _MP_PORT* Port;
} MP_PORT_ATTACHED_OBJECT, *PMP_PORT_ATTACHED_OBJECT;

// The dot11 reset request the reset task stores in the port for the reset work item.
typedef struct _MP_DOT11_RESET_REQUEST {
  ULONG ResetType;
  UCHAR MacAddress[6];
  UCHAR SetDefaultMib;
} MP_DOT11_RESET_REQUEST;

// Bytes kept at the head of every port record for the data path's view of the port (datapath/dp_neighbours.h).
#define MP_PORT_DATAPATH_VIEW_BYTES 256u

// The connect or roam task being answered: whether its association result was sent (it is sent once), the task's
// saved 16-byte WDI header (the abort compares its transaction id) and its request id.
typedef struct _MP_PORT_ASSOC_ATTEMPT {
  BOOLEAN ResultIndicated;
  WDI_MESSAGE_HEADER Header;
  PVOID RequestId;
} MP_PORT_ASSOC_ATTEMPT, *PMP_PORT_ASSOC_ATTEMPT;

typedef struct _MP_PORT {
  // The data path reaches a port's transmit entry and counters through a pointer to the record itself, so its view
  // comes first and stays apart from the fields below.
  alignas(8) UCHAR DataPathView[MP_PORT_DATAPATH_VIEW_BYTES];
  NDIS_HANDLE MiniportAdapterHandle;
  ULONG PortType;
  ULONG PortNumber;      // slot in the adapter's list, MP_PORT_NUMBER_NONE outside it
  ULONG PortIndex;       // the same slot, kept outside the list: the port's bit in the per-port masks
  ULONG PortAttributes;  // carried over when the port is created anew
  ULONG LegacySoftAp;    // access point: made for a legacy third-port request, it serves an open BSS
  ULONG SecondaryPort;   // carried over; non-zero turns a requested station type into EXTSTA2_PORT
  PADAPTER Adapter;
  volatile LONG Flags;   // MP_PORT_FLAG_*
  NDIS_SPIN_LOCK Lock;   // guards Flags where the code takes it
  struct ieee80211_radio* Scn;
  struct ieee80211_vap* Vap;
  ULONG phymode;  // desired PHY mode saved before a suspend
  NDIS_EVENT VapEvent;
  volatile LONG VapEventKind;  // MP_VAP_EVENT_*
  PVOID VapLink;  // the vap being deleted while its events may still reach the port (the radio empties it)
  // The association responses sent for the platform whose transmit completion has not come yet (their response
  // contexts, chained); when the port lets go of its vap it ends those still here. Guarded by ResponseLock.
  NDIS_SPIN_LOCK ResponseLock;
  PVOID PendingResponses;
  KMUTEX PortMutex;
  LONG PauseCount;             // changed under PortMutex
  ULONG OperationMode;
  ULONG PortState;
  UCHAR PermanentMacAddress[6];
  UCHAR CurrentMacAddress[6];
  UCHAR AllocatedMacAddress[6];
  USHORT ScanRequestorId;
  PNDIS_OID_REQUEST PendingOidRequest;
  struct _MP_OID_CLONE* QueuedRequests;  // requests held back until the pending one ends, in arrival order
  ULONG PortCookie;
  PMP_PORT_ATTACHED_OBJECT AttachedObjects;
  volatile LONG PendingTxNBL;
  volatile LONG IndicatedRxNBL;
  PVOID TxRxVdev;
  ULONG MediaStreamingEnabled;
  ULONG ZeroWord;
  struct {
    ULONGLONG Value64;
    ULONG Value32;
  } ZeroRecords[2];
  volatile LONG DialogToken;
  KEVENT hStatisticsEvent;
  volatile LONG ClearedCounters[2];
  MP_PORT_FW_STATS_STATE FwStats;  // the statistics bookkeeping of the driver core and the WDI statistics property
  ULONG ForwardedRequest[2];       // non-zero while the port serves a forwarded request
  ULONG IhvHeaderSize;             // the IHV envelope's size while a set from the extension runs
  volatile LONG PacketFilter;      // the NDIS receive packet filter (written with release ordering)
  UCHAR PrivateRecord[8];          // stored by the private set 0xFF600002; nothing reads it
  ULONG ConnRoamAbortRequested;    // 1 once the platform aborted the port's connect or roam
  ULONG BssListSuppressed;         // a station port reports no BSS entries to the tools while set
  ULONG ConnectionQualityHint;     // the platform's connection-quality hint (2: its roam link-quality threshold counts)
  ULONG AutoPowerMgmt;             // automatic power management on (the vap's power save follows the port's needs)
  UCHAR CurrentIpv4Address[4];     // the address the firmware's keep-alive uses

  // ----- Kept for WDI control and the driver core ------------------------------------------------------------
  UCHAR HardwareMacAddress[6];       // the vap's hardware address, copied when the port is created
  MP_PORT_WDI_STATE WdiState;        // link speeds, link and roaming indications, saved task headers
  MP_DOT11_RESET_REQUEST ResetRequest;
  WDI_MESSAGE_HEADER ResetHeader;    // saved with the dot11 reset task
  PVOID ResetRequestId;
  MP_PORT_ASSOC_ATTEMPT AssocAttempt;  // saved with the connect or roam task
  ULONG ConnectionState;             // 1 disconnected, 2 connect requested
  ULONG PostResetWord;               // group owner: cleared after a dot11 reset
  ULONG SmartGoEnabled;              // group owner: its start may follow the channel a peer advertised
  UCHAR BandStates[4];               // 802.11b, a, g, n enabled
  UCHAR RadioOnByPhy[MP_MAX_PHY_TYPES];  // the desired radio state per PHY index
  ULONG PhyIndex;                    // the PHY in use (port 0)
  PVOID AppIeHandles[2];             // application-element handles of the role (deleted with the vap)
  // Uses of the port by callers outside the platform's requests (the diagnostic tools), taken under the port
  // list's lock: the port's end closes it to new uses and waits for the count to drain before it stops the port.
  volatile LONG UseCount;
  volatile LONG UsesClosed;
  KEVENT UsesDrained;
} MP_PORT, *PMP_PORT;

// Timers, the coexistence client and the firmware-statistics check read a port's state without a lock while the
// platform's tasks change it on other threads: the state is published and read atomically.
inline ULONG Port11GetState(const MP_PORT* Port) { return __atomic_load_n(&Port->PortState, __ATOMIC_ACQUIRE); }
inline VOID Port11SetState(MP_PORT* Port, ULONG State) {
  __atomic_store_n(&Port->PortState, State, __ATOMIC_RELEASE);
}

// ----- Allocation, creation and the operation mode -----------------------------------------------------------------
NDIS_STATUS Port11AllocatePort(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port);
NDIS_STATUS Port11InitializePort(PMP_PORT Port);
NDIS_STATUS Port11CreatePort(PMP_PORT OldPort, ULONG PortType, const UCHAR* NewMacAddress, PMP_PORT* NewPort);
NDIS_STATUS Port11SetCurrentOperationMode(PMP_PORT Port, PMP_PORT* NewPort, ULONG OperationMode);
NDIS_STATUS Port11SetOperationMode(PMP_PORT Port, ULONG OperationMode);

// ----- Lifecycle ------------------------------------------------------------------------------------------------
NDIS_STATUS Port11RestartPort(PMP_PORT Port);
VOID Port11TerminatePort(PMP_PORT Port);
VOID Port11FreePortByType(PMP_PORT Port);
// Takes the port out of the adapter's list (MpRemovePortFromList) under the list's write lock, so that a lookup
// holding the read lock never meets a port that is about to be freed.
VOID Port11TakeOutOfList(PADAPTER Adapter, PMP_PORT Port);
// Gives a freed port's address back where it came from: the default station and device addresses stay with the
// adapter for the next port that takes them, an interface address's bit is cleared in the in-use mask, any other
// address goes back to the NIC layer's pool.
VOID Port11GiveAddressBack(PADAPTER Adapter, const UCHAR Address[6]);

// ----- Uses by callers outside the platform's requests --------------------------------------------------------------
// The listed port of the number, or the first whose current address is `Address`, with a use taken; null when there
// is none or it is ending. Each use is given back with Port11DereferencePort.
PMP_PORT Port11ReferencePort(PADAPTER Adapter, ULONG PortNumber);
PMP_PORT Port11ReferencePortByAddress(PADAPTER Adapter, const UCHAR Address[6]);
PMP_PORT Port11ReferenceActivePortByPortType(PADAPTER Adapter, ULONG PortType);
// The first listed port of the type, whatever its state.
PMP_PORT Port11ReferencePortByType(PADAPTER Adapter, ULONG PortType);
VOID Port11DereferencePort(PADAPTER Adapter, PMP_PORT Port);
// Closes the port to new uses and waits (passive level) until the uses taken before have been given back. Called
// before a port is stopped or freed.
VOID Port11WaitForUses(PADAPTER Adapter, PMP_PORT Port);
// One use for a scope.
class MpPortUse {
 public:
  MpPortUse(PADAPTER Adapter, PMP_PORT Port) : adapter_(Adapter), port_(Port) {}
  ~MpPortUse() {
    if (port_ != nullptr) Port11DereferencePort(adapter_, port_);
  }
  MpPortUse(const MpPortUse&) = delete;
  MpPortUse& operator=(const MpPortUse&) = delete;
  PMP_PORT get() const { return port_; }

 private:
  PADAPTER adapter_;
  PMP_PORT port_;
};
NDIS_STATUS Port11DeleteVap(PMP_PORT Port);
// Fills the data path's view at the head of the record from the port and `Vap`, then attaches the vap's data-path
// vdev to the port (MpInitializeVapTxrx); the view is operational once the attach succeeds.
NDIS_STATUS Port11AttachVapTxrx(PMP_PORT Port, struct ieee80211_vap* Vap);
// Gives the port its slot, in the record and in the data path's view. The radio's scan events reach the port's
// handler from the moment it registers it, before the port has its number: the number is written atomically, and
// what may run then reads it through Port11NumberOf.
VOID Port11SetPortNumber(PMP_PORT Port, ULONG Number);
inline ULONG Port11NumberOf(const MP_PORT* Port) {
  return (ULONG)ReadNoFence((LONG const volatile*)&Port->PortNumber);
}
VOID Port11SuspendPortByType(PMP_PORT Port);
NTSTATUS Port11NotifyPowerState(PMP_PORT Port);

// ----- Notifications ----------------------------------------------------------------------------------------------
NDIS_STATUS Port11NotifyResetStart(PMP_PORT Port, ULONG ResetType);
NDIS_STATUS Port11NotifyResetEnd(PMP_PORT Port, ULONG PhyState);
NDIS_STATUS Port11OnSurpriseRemoval(PMP_PORT Port);
NDIS_STATUS Port11OnTargetAssertStart(PMP_PORT Port);
NDIS_STATUS Port11OnTargetAssertEnd(PMP_PORT Port);
NDIS_STATUS Port11NotifyReset(PMP_PORT Port);
NDIS_STATUS Port11SetPower(PMP_PORT Port, ULONG PowerEvent, PVOID Argument);
NDIS_STATUS Port11ResetStart(PMP_PORT Port, PVOID Argument);
NDIS_STATUS Port11ResetEnd(PMP_PORT Port, PVOID Argument);
NDIS_STATUS Port11NotifyPowerDown(PMP_PORT Port);
NDIS_STATUS Port11NotifyShutdown(PMP_PORT Port);
NDIS_STATUS Port11NotifyPowerResume(PMP_PORT Port);

// ----- Vap control --------------------------------------------------------------------------------------------------
NDIS_STATUS Port11StopPauseBss(PMP_PORT Port, ULONG StopFlags, BOOLEAN WaitForEvent, BOOLEAN Pause);
NDIS_STATUS Port11StopResetBss(PMP_PORT Port, ULONG StopFlags, BOOLEAN Stopped);
NDIS_STATUS Port11OnTargetAssert(PMP_PORT Port);
VOID Port11WaitVdevStartResponse(PMP_PORT Port);
NDIS_STATUS Port11WaitForDeferredOperations(PMP_PORT Port, ULONG Kind);
VOID Port11NotifyVapEvent(PMP_PORT Port, ULONG Event);
VOID Port11SetVapResetFlag(PMP_PORT Port);
VOID Port11ClearJoinPending(PMP_PORT Port);
// A vap event of the radio-level table reached the port: when the port waits for this event, its wait ends.
VOID Port11SignalVapEvent(PMP_PORT Port, ULONG VapEvent);
// Gives the port its four band states (802.11b, a, g, n; non-zero when the band is enabled).
VOID Port11SetBandStates(PMP_PORT Port, BOOLEAN B, BOOLEAN A, BOOLEAN G, BOOLEAN N);

// ----- Lookups, per-port controls and default frame handlers ------------------------------------------------------------
PMP_PORT Port11FindPortByPortType(PMP_PORT Port, ULONG PortType);
PMP_PORT Port11FindWfdDevPort(PADAPTER Adapter);
PMP_PORT Port11FindActivePortByPortType(PADAPTER Adapter, ULONG PortType);
PMP_PORT Port11FindPortById(PADAPTER Adapter, ULONG PortNumber);
PMP_PORT Port11FindActivePortOnChannel(PMP_PORT Port, ULONG IeeeChannel);
struct ieee80211_channel* Port11FindConnectedStaPort(PMP_PORT Port);
ULONG Port11ActivePortsShareChannel(PMP_PORT Port);
VOID Port11GetActivePortCount(PMP_PORT Port, PULONG InfraStations, PULONG AdhocStations, PULONG AccessPoints,
                              PULONG Type6Ports, PULONG DevicePorts, PULONG ClientPorts, PULONG GroupOwners);
ULONG Port11IsScanBlockedByPort(PADAPTER Adapter);
UCHAR Port11GetNextDialogToken(PMP_PORT Port);
NDIS_STATUS Port11AbortSendActionFrame(PMP_PORT Port);
NDIS_STATUS Port11EndDwellTime(PMP_PORT Port);
NDIS_STATUS Port11SendActionFrame(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                  ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength,
                                  BOOLEAN IsRequest);
NDIS_STATUS Port11StartWmmPowerSave(PMP_PORT Port);
NDIS_STATUS Port11StopWmmPowerSave(PMP_PORT Port);
NDIS_STATUS Port11SetPowerMgmtRequest(PMP_PORT Port, ULONG Level);
NDIS_STATUS Port11SetGlobalAssocParams(PMP_PORT Port, PVOID Params, ULONG Length);
ULONG Port11GetLastRcvRate(PMP_PORT Port);
ULONG Port11GetLastXmitRate(PMP_PORT Port);
ULONG Port11GetLinkQuality(PMP_PORT Port);
BOOLEAN PortGetConnectedPeerAddress(PMP_PORT Port, UCHAR PeerAddress[6]);
NDIS_STATUS Port11SetMediaStreamingEnabled(PMP_PORT Port, ULONG Enable);
NDIS_STATUS Port11SetChannel(PMP_PORT Port, ULONG Channel);
// SSID entries: a 32-bit length and 32 bytes.
typedef struct _MP_DOT11_SSID {
  ULONG uSSIDLength;
  UCHAR ucSSID[32];
} MP_DOT11_SSID;
NDIS_STATUS Port11SetDesiredSSIDList(PMP_PORT Port, const MP_DOT11_SSID* Ssids, ULONG Count);
NDIS_STATUS Port11SetDesiredHESSIDList(PMP_PORT Port, const UCHAR* Hessid, ULONG Count);
NDIS_STATUS Port11SetDesiredBssidList(PMP_PORT Port, const UCHAR* Bssids, ULONG Count);
VOID Port11CollectPeerAddresses(PMP_PORT Port);
// The port's BSS list behind a 12-byte array header (a station's; other ports answer 0xC00000BB).
NDIS_STATUS Port11EnumerateBSSList(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
// The default handlers of the roles' OS event tables (`Frame` is a wbuf).
NDIS_STATUS Port11OsReceiveData(PMP_PORT Port, PVOID Frame, PVOID Argument);
NDIS_STATUS Port11OsDeliverMgmt(PMP_PORT Port, PVOID Frame, PVOID Argument);
NDIS_STATUS Port11OsReleaseFrame(PMP_PORT Port, PVOID Frame, PVOID Argument);
NDIS_STATUS Port11OsCompleteFrameWithError(PMP_PORT Port, PVOID Frame);

// ----- OID validity ------------------------------------------------------------------------------------------------
NDIS_STATUS Port11ValidateOidRequest(PMP_PORT Port, PNDIS_OID_REQUEST Request);
// The first word of an information buffer that lets a query through without the query bit.
#define MP_OID_QUERY_BYPASS_MARKER 0x5659514Bu

// ----- Small helpers -------------------------------------------------------------------------------------------------
// Waits for about `Milliseconds`: sleeps below dispatch level, stalls in steps of at most 25 microseconds at it.
VOID Port11WaitMs(ULONG Milliseconds);
