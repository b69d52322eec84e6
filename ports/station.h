// The station port record: the MP_PORT header followed, in the same allocation, by the station's own part (its
// configuration, connection context, saved key state and the words of the connection flow). The station's
// lifecycle answers to the port base live in ports/station.cpp; the connection machinery that shares the record
// (connect, authentication, association, roaming, periodic work) is declared at the end.
#pragma once

#include "platform/iphlp/iphlp.h"
#include "platform/kernel/kernel.h"
#include "ports/port.h"
#include "umac/core/crypto.h"
#include "umac/core/vap.h"

struct ieee80211_scan_entry;

// ----- Association, connection and roaming states --------------------------------------------------------------
#define STA_NOT_ASSOCIATED 0u
#define STA_READY_TO_ASSOCIATE 1u
#define STA_STARTED_ASSOCIATION 2u
#define STA_WAITING_FOR_JOIN 3u
#define STA_ASSOC_STATE_JOINED 4u
#define STA_REMOTELY_DEAUTHENTICATED 5u
#define STA_WAITING_FOR_AUTHENTICATE 6u
#define STA_RECEIVED_AUTHENTICATE 7u
#define STA_REMOTELY_DISASSOCIATED 8u
#define STA_WAITING_FOR_ASSOCIATE 9u
#define STA_RECEIVED_ASSOCIATE 10u
#define STA_ASSOCIATED 11u

#define STA_CONN_STATE_DISCONNECTED 0u
#define STA_CONN_STATE_IN_RESET 1u
#define STA_CONN_STATE_READY_TO_CONNECT 2u
#define STA_CONN_STATE_READY_TO_ROAM 3u

#define STA_ROAM_STATE_INVALID 0u
#define STA_ROAM_STATE_IDLE 1u
#define STA_ROAM_STATE_ACTIVE 2u

// DOT11 BSS types.
#define STA_BSS_TYPE_INFRASTRUCTURE 1u
#define STA_BSS_TYPE_INDEPENDENT 2u
#define STA_BSS_TYPE_ANY 3u

// Roam policies: 1 to 5 the built-in ones, 6 user defined (the adapter's roaming timings differ from the defaults).
#define STA_ROAM_POLICY_USER_DEFINED 6u

// Results of the station's lifecycle.
#define NDIS_STATUS_STA_ROAM_POLICY_INVALID ((NDIS_STATUS)0xC0010015L)
#define NDIS_STATUS_STA_CCX_NEXT_LAYER ((NDIS_STATUS)0xC0010017L)
// The IHV authentication and cipher ids of the station's CCX hooks.
#define STA_CCX_IHV_AUTH_ALGO 0x80000001u
#define STA_CCX_IHV_CIPHER_ALGO 0x80000002u

// Radio capability bits of beamformee support (single-user, multi-user) and the TxBfee values that ask for them.
#define STA_RADIO_CAP_SU_BFEE 0x00001000u
#define STA_RADIO_CAP_MU_BFEE 0x00100000u
#define STA_TXBFEE_SU 140u
#define STA_TXBFEE_MU 141u

// The stop flags of the BSS stop and reset the lifecycle uses.
#define STA_STOP_FLAGS_RESET 12u
#define STA_STOP_FLAGS_STOPPED 8u

// A reset of the connection by the station's stop (no reset type from a request).
#define STA_RESET_TYPE_STOP 8192u

#define STA_DESIRED_BSSID_MAX 4u
#define STA_SAVED_KEY_COUNT 4u
#define STA_BACKUP_COMPLETION_SIZE 96u
#define STA_LAST_CHANNEL_NONE 255u

// RecordFlags bits.
#define STA_RECORD_CONNECTION_START 0x1u
#define STA_RECORD_ASSOCIATION_START 0x2u
#define STA_RECORD_ROAMING_START 0x4u

typedef struct _STA_CONFIG {
  ULONG BssType;
  MP_DOT11_SSID Ssid;
  ULONG DesiredBssidCount;
  UCHAR DesiredBssidList[STA_DESIRED_BSSID_MAX][6];
  ULONG UnreachableDetectionThreshold;
  ULONG CurrentUnreachableDetectionThreshold;
  UCHAR UnreachableDefaultByte;    // the unreachable-detection words' defaults: a byte 1, a 32-bit 3, a 16-bit 3
  ULONG UnreachableDefaultLong;
  USHORT UnreachableDefaultShort;
  USHORT AssociationId;
  ULONG PowerSaveLevel;
  UCHAR bkScanEnable;
  UCHAR LowPriorityScanEnable;
  UCHAR periodicScanEnable;
  ULONG WmmPowerSaveActive;
  ULONG SavedPowerSaveLevel;
  ULONG maxBssListIdicateSize;
  UCHAR instanceConnectWalkaround;
} STA_CONFIG;

typedef struct _STA_CONNECT_CONTEXT {
  volatile LONG AsyncFuncCount;  // MLME operations of the station in flight (interlocked only)
  KMUTEX ConnectMutex;
  NDIS_SPIN_LOCK Lock;      // the states, the active AP and the counters
  NDIS_SPIN_LOCK RoamLock;  // RoamingState
  ULONG AssocState;
  ULONG DeauthReason;
  ULONG ConnectState;
  UCHAR BeaconMissInProgress;
  UCHAR LowRssiRoam;
  ULONG RoamRequested;
  struct ieee80211_scan_entry* ActiveAP;  // one reference held while set
  UCHAR LastBssid[6];
  struct ieee80211_scan_entry* LastConnectionAP;
  UCHAR LastConnectionBssid[6];
  USHORT RecoveryState;
  USHORT LastConnectionChannelIndex;
  UCHAR FirmwareRecovered;
} STA_CONNECT_CONTEXT;

// The vap's key state kept across a suspend when SaveKeyForSuspend is set.
typedef struct _STA_SAVED_KEYS {
  ieee80211_key Keys[STA_SAVED_KEY_COUNT];
  ULONG CipherIndex[STA_SAVED_KEY_COUNT];
  ieee80211_rsnparms KeyManagement;  // the three 64-bit key-management words
  ULONG DefaultTxKey;
  UCHAR Exemptions[IEEE80211_EXEMPT_MAX][IEEE80211_EXEMPT_SIZE];
  ULONG ExemptionCount;
} STA_SAVED_KEYS;

// One entry of the per-BSS association parameters the platform gives (its BSSID, or the broadcast address for any
// AP): the fast-transition authentication elements, the association elements and the fast-transition association
// elements.
#define STA_BSS_ASSOC_PARAMS_MAX 8u
#define STA_AUTH_IE_BUFFER_SIZE 2306u
typedef struct _STA_BSS_ASSOC_PARAMS {
  UCHAR Bssid[6];
  BOOLEAN Valid;
  PUCHAR FtAuthIes;
  ULONG FtAuthIesLength;
  PUCHAR AssocIes;
  ULONG AssocIesLength;
  PUCHAR FtAssocIes;
  ULONG FtAssocIesLength;
} STA_BSS_ASSOC_PARAMS;

// A frame the station keeps (tracked memory), with its length.
typedef struct _STA_FRAME {
  PUCHAR Data;
  ULONG Length;
} STA_FRAME;

// A wake pattern slot (bitmap pattern in the platform's form) and the two special requests.
#define STA_WOL_PATTERN_COUNT 22u
#define STA_WOL_PATTERN_MAX 128u
typedef struct _STA_WOL_PATTERN {
  UCHAR InUse;
  ULONG PatternId;
  UCHAR Pattern[STA_WOL_PATTERN_MAX];
  ULONG PatternLength;
  UCHAR Mask[STA_WOL_PATTERN_MAX];
  ULONG MaskLength;
} STA_WOL_PATTERN;
typedef struct _STA_WOL_SPECIAL_PATTERN {
  UCHAR InUse;
  ULONG PatternId;
} STA_WOL_SPECIAL_PATTERN;
// A receive-coalescing filter: up to five byte tests at fixed offsets of the received 802.11 frame (with its LLC/SNAP
// header, so the payload starts at 32), and the packet types it applies to (1 unicast, 2 multicast, 4 broadcast).
#define STA_RX_FILTER_SLOTS 11u
#define STA_RX_FILTER_TESTS 5u
#define STA_RX_FILTER_TEST_BYTES 8u
#define STA_RX_TEST_EQUAL 1u
#define STA_RX_TEST_MASKED_EQUAL 2u
#define STA_RX_TEST_NOT_EQUAL 3u
typedef struct _STA_RX_FILTER_TEST {
  ULONG Offset;
  ULONG Length;
  ULONG Test;  // STA_RX_TEST_*
  UCHAR Mask[STA_RX_FILTER_TEST_BYTES];
  UCHAR Value[STA_RX_FILTER_TEST_BYTES];
} STA_RX_FILTER_TEST;
typedef struct _STA_RX_FILTER {
  UCHAR InUse;
  UCHAR Ipv4Seen;
  UCHAR Ipv6Seen;
  ULONG PacketTypes;
  ULONG FilterId;     // the platform's
  ULONG FilterIndex;  // 1..11
  ULONG TestCount;
  STA_RX_FILTER_TEST Tests[STA_RX_FILTER_TESTS];
} STA_RX_FILTER;
// The connection's fast BSS transition: FtFlags bit 1 fast transition is in use, bit 2 the FT association
// parameters were asked of the platform; the marks of the FT handshake's installed pairwise and group keys.
#define STA_FT_FLAG_ENABLED 0x2u
#define STA_FT_FLAG_PARAMS_REQUESTED 0x4u
#define STA_FT_FLAG_PARAMS_RECEIVED 0x8u
typedef struct _STA_FT_INFO {
  ULONG FtFlags;
  UCHAR FtPtkInstalled;
  UCHAR FtGtkInstalled;
  ULONG Reserved;
} STA_FT_INFO;
// One row of a roam policy: the RSSI (dB above the noise floor) below which the station roams, the RSSI change that
// starts a roaming scan, the roam scan period (ms) and the scan mode (0 or 1).
typedef struct _STA_ROAM_THRESHOLDS {
  LONG RoamThreshold;
  LONG RssiChangeThreshold;
  LONG RoamScanPeriod;
  LONG ScanMode;
} STA_ROAM_THRESHOLDS;
#define STA_ROAM_TABLE_ROWS 13u

// One PMKID candidate as the platform's candidate list carries it: the BSSID, two bytes of padding and the flags
// (bit 0: the AP allows pre-authentication).
#define STA_PMKID_CANDIDATE_MAX 3u
#define STA_PMKID_CANDIDATE_SIZE 12u

typedef struct _STATION {
  MP_PORT Port;  // must stay first: a station's PMP_PORT is its PSTATION

  // Ad hoc context.
  NDIS_SPIN_LOCK AdhocLock;
  ULONG AdhocState;  // 4: joined
  USHORT AdhocChannelIndex;
  struct ieee80211_scan_entry* AdhocBssEntry;

  STA_CONFIG Config;
  STA_CONNECT_CONTEXT ConnectContext;
  STA_SAVED_KEYS SavedKeys;
  ULONG SavedOpMode;

  // Counters and words of the connection flow.
  ULONG ScanForConnectCount;
  ULONGLONG RoamStartTime;  // milliseconds
  ULONG RoamingState;
  PVOID BackupCompletionBuffer;  // STA_BACKUP_COMPLETION_SIZE bytes
  ULONG JoinTimeoutCount;
  ULONG AuthenticateTimeoutCount;
  ULONG AuthenticateTimeout;
  ULONG IgnoredDeauthCount;
  ULONG AssociateTimeoutCount;
  ULONG IgnoredDisassocCount;
  ULONG ReassocPending;
  UCHAR ReassocBssid[6];
  ULONG LinkQuality;
  ULONG CandidateIndex;
  ULONG TxLinkSpeed;
  ULONG RxLinkSpeed;
  ULONG DisassocIndicationPending;
  ULONG DisconnectCompletePending;
  // An MLME completion that the request timer delivered (a time-out, at dispatch level) waits here for the work
  // item that runs it at passive level: the steps behind it stop the BSS and wait for the firmware.
  NDIS_HANDLE MlmeWorkItem;
  volatile LONG MlmeDeferred;  // completions queued or running on the work item (interlocked)
  ULONG DeferredKind;          // STA_MLME_DEFERRED_*
  ULONG DeferredStatus;
  // Bounds the pause of a fast-transition roam for the platform's FT parameters (PMP_TIMER).
  PVOID FtParamsTimer;
  ULONG RoamRequestedByHost;
  ULONG RoamNeeded;
  USHORT DisconnectReason;  // the platform's reason of the last disconnect task
  ULONG ConnectedOnce;      // set by the first successful connect
  ULONG IsRoamTask;         // set by WDI control when the running task is a roam
  // The frames of the current exchange: the last deauthentication and disassociation received (bodies after the
  // 24-byte header), and the saved authentication and association frames (whole frames) the WDI results copy.
  STA_FRAME LastDeauth;
  STA_FRAME LastDisassoc;
  STA_FRAME AuthRequest;
  STA_FRAME AuthResponse;
  STA_FRAME AssocRequest;
  STA_FRAME AssocResponse;
  STA_BSS_ASSOC_PARAMS BssAssocParams[STA_BSS_ASSOC_PARAMS_MAX];
  ULONG AssocParamFlags;    // bit 1: fast BSS transition in use
  STA_FRAME GlobalAssocIes; // the additional association elements WDI control gives
  STA_FRAME VendorAssocIes; // the vendor's additional association elements, with their flag word
  ULONG VendorAssocIeFlags;
  ULONG AssocIdCopy;        // the AID of the last response
  ULONG AssocResponseReceived;

  // Station configuration copied at initialisation.
  ULONG scanTimeValid;
  ULONG scanResultTimeAge;
  ULONG maxScanInterval;  // milliseconds
  ULONG scanDataIdleTime;
  ULONG RoamPolicy;
  ULONG rssiAdjust;
  ULONG fixedRate, nss, chBandWidth, mcs;
  UCHAR cwmEnable, sgiEnable, txSTBCEnable, rxSTBCEnable, ldpcEnable;
  NDIS_EVENT WalkaroundEvent;  // created when instanceConnectWalkaround is set; nothing waits on it

  // Station-only words.
  HANDLE UnicastNotifyHandle;
  NDIS_HANDLE UnicastNotifyWorkItem;
  ULONG RecordFlags;  // STA_RECORD_*
  PVOID WdiPeriodicTimer;  // PMP_TIMER
  ULONG PeriodicStopped;
  ULONG SavedVapId;  // vap id plus one, 0 when none was saved
  ULONGLONG PeriodicStamps[6];
  ULONG HasIpAddress;
  ULONGLONG IpAddressTime;
  ULONGLONG PmkidCheckTime;
  ULONG PmkidCheckCount;
  UCHAR PmkidCandidates[STA_PMKID_CANDIDATE_MAX][STA_PMKID_CANDIDATE_SIZE];

  // Roaming and link quality.
  STA_ROAM_THRESHOLDS CustomRoamTable[STA_ROAM_TABLE_ROWS];  // roam policy 6
  ULONG RoamingEnabled;        // the station may start roaming scans
  UCHAR BeaconMissScan;        // a scan after a beacon miss runs
  UCHAR FwRoamTrigger;         // the firmware asked for a roam (the link is not good)
  ULONG FwRoamTriggerCount;
  UCHAR LinkReportEnabled;     // the firmware statistics update the link quality and speed
  ULONG LastTxRate;            // the transmit rate (kbps) of the last link indication
  ULONG LastRxRate;            // the receive rate (kbps) of the last link indication
  ULONG LinkCounters[4];       // the link counters the tools read through the statistics query
  ULONG PrevTxLinkSpeed;       // the link speeds before the last link-speed event
  ULONG PrevRxLinkSpeed;
  ULONGLONG LinkReportTime;    // when the periodic link-quality report last ran (ms)
  ULONGLONG RateUpdateTime;    // when the periodic rate update last ran (ms)
  UCHAR ScanRoamWords[2];      // the station scan's roam marks, cleared with the roaming context
  ULONGLONG RxCoalescingMatchCount;  // the NIC's receive-coalescing match count, as last read
  STA_RX_FILTER RxFilters[STA_RX_FILTER_SLOTS];  // the platform's filter index 1..11 is slot index - 1
  ULONG RxFilterCount;                           // filters in use
  UCHAR RxCoalescingEnabled;                     // the NIC was told to coalesce
  UCHAR NloIndicated;  // a network-list-offload match was indicated (cleared so the next one is indicated again)
  struct _STA_NLO_CONTEXT* Nlo;  // the network-list offload (ports/sta_nlo.h)
  // Wake patterns the platform gave, in its Ethernet form, so that they can be removed again and a wake can name
  // the pattern that matched; the magic-packet and EAPOL request-identity requests have a slot each.
  STA_WOL_PATTERN WolPatterns[STA_WOL_PATTERN_COUNT];
  STA_WOL_SPECIAL_PATTERN WolMagicPattern;
  STA_WOL_SPECIAL_PATTERN WolEapolPattern;
  STA_FT_INFO FtInfo;
  BOOLEAN KeysPending;  // a key was deleted and no key or cipher was set since
} STATION, *PSTATION;

// The station record of a station port (port type 1). Only a station port has one: the records of the other kinds
// are a fraction of its size.
inline PSTATION StaFromPort(PMP_PORT Port) { return (PSTATION)Port; }
// Whether the port holds a station record. Routines that other paths (private OIDs, the IHV extension, WDI
// properties) can reach on any port refuse the other kinds with NDIS_STATUS_INVALID_DEVICE_STATE, the status of an
// OID asked in a mode that cannot serve it.
inline BOOLEAN StaIsStationPort(PMP_PORT Port) { return Port != nullptr && Port->PortType == EXTSTA_PORT; }

// Holds the station's connect-context Lock for a scope.
struct StaConnectLock {
  explicit StaConnectLock(PSTATION Station) : lock(&Station->ConnectContext.Lock) { NdisAcquireSpinLock(lock); }
  ~StaConnectLock() { NdisReleaseSpinLock(lock); }
  StaConnectLock(const StaConnectLock&) = delete;
  StaConnectLock& operator=(const StaConnectLock&) = delete;
  NDIS_SPIN_LOCK* lock;
};

// ----- The scan table's results for connections (ports/sta_bss_list.cpp) ------------------------------------------
// Kinds of scan results a caller may take: those of the scan running now, of the last full scan, of any recent
// scan, and any result at all.
#define STA_SCAN_RESULTS_CURRENT 0u
#define STA_SCAN_RESULTS_LAST_FULL 1u
#define STA_SCAN_RESULTS_RECENT 2u
#define STA_SCAN_RESULTS_ANY 3u
// The oldest scan entry (ms) a caller may take for `ScanResultsType`; 0 takes none (and answers an unknown type).
ULONG StaMaximumScanEntryAge(PMP_PORT Port, ULONG ScanResultsType);
// Builds the vap's candidate list from its candidate scan table: 0, or 0xC0000001 when no entry qualifies.
NDIS_STATUS StaGetCandidateAPList(PMP_PORT Port, BOOLEAN StrictFiltering, ULONG ScanResultsType);
// The same from the vap's scan table (`Table` 0, what the station's own scans heard) or its candidate table (1, the
// access points the platform gave); the list keeps reading the table chosen until the next build.
NDIS_STATUS StaGetCandidateAPListFromTable(PMP_PORT Port, BOOLEAN StrictFiltering, ULONG ScanResultsType,
                                           ULONG Table);
VOID StaFreeCandidateAPList(PMP_PORT Port);
// One native BSS entry of the platform's BSS list (64 fixed bytes, then the elements in at most `BytesFree` bytes)
// from a scan entry whose lock the caller holds: 0, or 0xC0010014 when `BytesFree` exceeds 16 bits.
NDIS_STATUS StaConvertScanEntryToBssEntry(PUCHAR Record, struct ieee80211_scan_entry* Entry, ULONG BytesFree,
                                          PMP_PORT Port, LONG NoiseFloor);
// The MAC address of the vap's connected peer: 0, or 0xC0000184 when it has none.
NDIS_STATUS StaGetConnectedPeerAddress(PMP_PORT Port, UCHAR* Address);

// ----- Lifecycle (ports/station.cpp; the port base's entry points are in ports/port_roles.h) ---------------------
ieee80211_vap* StaCreateWlanInterface(PSTATION Station, ULONG PortType, ULONG OpMode);
NDIS_STATUS StaSetWlanOperationMode(PSTATION Station, ULONG OpMode);
NDIS_STATUS StaSetOperationModeForBssType(PSTATION Station, ULONG BssType);
VOID StaInitializeStationConfig(PSTATION Station);
VOID StaResetStationConfig(PSTATION Station);
PCSTR StaAssocStateToString(ULONG State);
PCSTR StaConnStateToString(ULONG State);
PCSTR StaRoamStateToString(ULONG State);
ULONG StaCcxGetIhvAuthAlgo();
ULONG StaCcxGetIhvCipherAlgo();
BOOLEAN StaCcxIsMFP(PSTATION Station);

// ----- Connect, join and connection results (ports/sta_connect.cpp) ------------------------------------------------
NDIS_STATUS StaInitializeConnectionContext(PSTATION Station);
VOID StaFreeConnectionContext(PSTATION Station);
NDIS_STATUS StaResetConnection(PSTATION Station, BOOLEAN Disconnect, BOOLEAN TakeMutex, BOOLEAN HardStop,
                               ULONG ResetType);
VOID StaDisconnect(PSTATION Station, struct ieee80211_scan_entry* Entry, ULONG OldAssocState);
// DOT11 association statuses of an attempt and of a connect.
#define STA_DOT11_ASSOC_SUCCESS 0u
#define STA_DOT11_ASSOC_FAILURE 1u
#define STA_DOT11_ASSOC_UNREACHABLE 2u
#define STA_DOT11_ASSOC_CANCELLED 5u
#define STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED 6u
#define STA_DOT11_ASSOC_SYSTEM_ERROR 10u
#define STA_DOT11_ASSOC_AP_REFUSED 0x30000u  // plus the 802.11 status code
#define STA_DOT11_ASSOC_DEAUTHENTICATED 0x10000u  // plus the reason of the access point's deauthentication
// WDI association statuses of an attempt's result.
#define STA_WDI_ASSOC_SUCCESS 0u
#define STA_WDI_ASSOC_REFUSED_AT_ONCE 1u
#define STA_WDI_ASSOC_JOIN_TIMEOUT_LATE 2u
#define STA_WDI_ASSOC_RESET_12288 3u
#define STA_WDI_ASSOC_CANCELLED 5u
#define STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING 13u
#define STA_WDI_ASSOC_JOIN_TIMEOUT 31u
#define STA_WDI_ASSOC_AUTH_TIMEOUT 41u
#define STA_WDI_ASSOC_AUTH_REFUSED 44u
#define STA_WDI_ASSOC_ASSOC_TIMEOUT 51u
#define STA_WDI_ASSOC_ASSOC_REFUSED 54u
#define STA_WDI_ASSOC_JOIN_FAILURE 60u
// Reset types of a connection reset that name the attempt's end.
#define STA_RESET_TYPE_DISCONNECT 4096u
#define STA_RESET_TYPE_12288 12288u
#define STA_JOIN_TIMEOUT_MS 400u
#define STA_JOIN_TIMEOUT_RECOVERY_MS 100u
#define STA_JOIN_TIMEOUT_RECOVERY_RADAR_MS 120u
#define STA_AUTHENTICATE_TIMEOUT_MS 1000u
#define STA_RESET_ASYNC_WAIT_MS 50000u
#define STA_CONNECT_ASYNC_WAIT_MS 5000u
// 802.11 status 17: the AP cannot take more stations.
#define STA_IEEE_STATUS_TOO_MANY_STATIONS 17u
// Join completion statuses of the MLME.
#define STA_IEEE_STATUS_TIMEOUT 16
#define STA_IEEE_STATUS_CANCELLED (-1)

NDIS_STATUS Sta11Connect(PMP_PORT Port);
NDIS_STATUS Sta11Disconnect(PMP_PORT Port);
NDIS_STATUS StaConnectStart(PSTATION Station, BOOLEAN FirstAttempt);
NDIS_STATUS StaConnectStop(PSTATION Station);
NDIS_STATUS StaConnectAbort(PSTATION Station);
NDIS_STATUS StaStartAssociationProcess(PSTATION Station, struct ieee80211_scan_entry* Entry);
NDIS_STATUS StaJoin(PSTATION Station, struct ieee80211_scan_entry* Entry, ULONG TimeoutMs);
VOID StaCompleteAssociationProcess(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus);
VOID StaConnectComplete(PSTATION Station, ULONG CompletionStatus, BOOLEAN RetryConnection);
VOID StaIndicateConnectionCompletion(PSTATION Station, ULONG Status);
NDIS_STATUS StaIndicateAssociationCompletion(PSTATION Station, struct ieee80211_scan_entry* Entry, ULONG Status,
                                             ULONG WdiStatus, ULONG FrameStatus);
NDIS_STATUS Sta11DisconnectInfra(PSTATION Station);
VOID StaCompleteDisassociationProcess(PSTATION Station, const UCHAR* Bssid, ULONG Dot11Reason, ULONG Unused);
BOOLEAN StaWaitForAsyncFuncComplete(PSTATION Station, ULONG TimeoutMs);
VOID StaSetBeaconFilter(PSTATION Station);
VOID StaRemoveBeaconFilter(PSTATION Station);
// The first valid per-BSS association parameters for the active AP (or for any AP: the broadcast BSSID) that
// `Wanted` accepts; entries for other BSSIDs are logged and skipped. Null when none.
const STA_BSS_ASSOC_PARAMS* StaFindBssAssocParams(PSTATION Station, PCSTR Function,
                                                  bool (*Wanted)(const STA_BSS_ASSOC_PARAMS&));
// The AP ended an association (a deauthentication or disassociation after it): the port leaves it, the platform
// hears of it with the DOT11 reason given, and the AP's cost rises. `DeauthenticateFirst` (a disassociation): a
// radio that offloads scanning sends the AP a deauthentication (reason 1) before the BSS is stopped.
VOID StaLeaveAfterApEnded(PSTATION Station, ULONG Dot11Reason, ULONG FrameStatus, BOOLEAN DeauthenticateFirst);
// The buffer an authentication or association element is built in (STA_AUTH_IE_BUFFER_SIZE bytes); without memory
// the frame type's element is cleared, `Missing` logged and null returned.
PUCHAR StaAllocIeBuffer(PSTATION Station, ULONG FrameType, PCSTR Function, PCSTR Missing);
// Replaces a kept frame by a copy of `Length` bytes (null or 0 frees it).
VOID StaKeepFrame(PSTATION Station, STA_FRAME* Kept, const UCHAR* Frame, ULONG Length);

// ----- Authentication and deauthentication (ports/sta_auth.cpp) --------------------------------------------------
#define STA_AUTH_RETRIES 3u
#define STA_MLME_FRAME_TYPE_AUTH 5u
#define STA_IEEE_STATUS_AUTH_CANCELLED 0xFFFFFFFFu
NDIS_STATUS StaAuthenticate(PSTATION Station, ULONG TimeoutMs);
NDIS_STATUS StaStart80211Authentication(PSTATION Station, ULONG TimeoutMs);
NDIS_STATUS StaSetAuthIEs(PSTATION Station);
VOID StaAuthenticateComplete(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus);
VOID StaCancelAuthenticate(PSTATION Station, BOOLEAN IsTimeout);
VOID StaCancel80211Authentication(PSTATION Station);
VOID StaReceiveDeauthentication(PSTATION Station, ULONG Reason);

// ----- Association, association elements and disassociation (ports/sta_assoc.cpp) ----------------------------------
#define STA_ASSOC_TIMEOUT_MS 400u
#define STA_MLME_FRAME_TYPE_ASSOC_REQ 3u
#define STA_ASSOC_PARAM_MDIE 0x1u  // a candidate gave its mobility-domain element
#define STA_ASSOC_PARAM_FT 0x2u
NDIS_STATUS StaSetAssocIEs(PSTATION Station);
VOID StaAssociateComplete(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus);
VOID StaCancelAssociate(PSTATION Station, BOOLEAN IsTimeout);
VOID StaReceiveAssociationResponse(PSTATION Station, ULONG IeeeStatus, ULONG Aid, void* Wbuf);
VOID StaReceiveDisassociation(PSTATION Station, ULONG Reason);
VOID StaApplyFixedRateConfig(PSTATION Station);

// ----- Association parameters of a connect or roam (ports/sta_assoc_params.cpp) ------------------------------------
// Keeps copies of a candidate's elements: its association elements, the mobility-domain or first fast-transition
// block and the second fast-transition block (null or empty when absent). 0, or 0xC000009A without memory or a
// free entry.
NDIS_STATUS Sta11AddPerBssAssocParams(PMP_PORT Port, const UCHAR* Bssid, const UCHAR* AssocIes, ULONG AssocIesLength,
                                      const UCHAR* FirstIes, ULONG FirstIesLength, const UCHAR* SecondIes,
                                      ULONG SecondIesLength, BOOLEAN FastTransition);
VOID StaFreePerBssAssocParams(PSTATION Station);
// The platform's answer to the FT-association-parameters-needed indication: its mobility-domain element (5 bytes
// with element id 54), FT element and third element replace the FT (re)association elements of the AP being joined,
// and the paused association resumes. A failure status of the platform, or elements that cannot be used, end the
// association attempt with an error. 0xC0000184 when the station had not asked.
NDIS_STATUS Sta11UpdateFTReAssocBssParams(PMP_PORT Port, const UCHAR* Mdie, ULONG MdieLength, const UCHAR* FtIe,
                                          ULONG FtIeLength, const UCHAR* ThirdIe, ULONG ThirdIeLength,
                                          const UCHAR* Bssid, NDIS_STATUS PlatformStatus);
VOID StaFreeGlobalAssocParams(PSTATION Station);
// Host-side encryption: the vap's safe mode and its HT variant.
NDIS_STATUS Sta11SetSafeMode(PMP_PORT Port, ULONG Enable);
NDIS_STATUS Sta11SetSafeModeHT(PMP_PORT Port, ULONG Enable);

// ----- Roaming and last-connection recovery (ports/sta_roam.cpp) ----------------------------------------------------
// Called with the connect context's Lock held after a station scan; drops it around the roaming-needed indication.
VOID StaRoamStart(PSTATION Station);
// The platform's roam task: *RoamFailed stays TRUE unless an association attempt is under way (the task then
// answers with the association result itself).
NDIS_STATUS StaPerformRoam(PSTATION Station, ULONG FromScan, BOOLEAN* RoamFailed);
VOID StaCompleteDisassocForRoam(PSTATION Station);
VOID StaStartRoamingSequence(PSTATION Station, ULONG Reason);
VOID StaIndicateRoamingStart(PSTATION Station, ULONG Reason);
NDIS_STATUS StaCompleteRoamingSequence(PSTATION Station, ULONG Status);
VOID Sta11IndicateRoamingCompletion(PSTATION Station, ULONG Status);
VOID StaResetRoamingSequence(PSTATION Station);
VOID StaResetRoamingContext(PSTATION Station);
VOID Sta11SetRoamConfig(PSTATION Station);
VOID StaUpdateMulticastCipherAlgorithm(PSTATION Station);
// The roaming channel list: the candidates' channels, then the frequencies (MHz) of `Freqs` not yet present, read
// up to the first 0 and at most STA_ROAM_CHANNELS_MAX entries (null for none). 0.
#define STA_ROAM_CHANNELS_MAX 128u
NDIS_STATUS Sta11SetRoamChannelList(PSTATION Station, const ULONG* Freqs);
VOID StaSetLastConnectionContext(PSTATION Station, struct ieee80211_scan_entry* Entry);
VOID StaClearLastConnectionContext(PSTATION Station);
VOID StaSetFastScanRequired(PSTATION Station);
BOOLEAN StaIsLastConnectionRecoverRequired(PSTATION Station);
BOOLEAN StaIsFastScanRequired(PSTATION Station);
// The kept AP while a recovery to it is required, with a reference the caller gives back; else null.
struct ieee80211_scan_entry* StaGetLastConnectionAP(PSTATION Station);
struct ieee80211_scan_params;
struct ieee80211_scan_ssid;
NDIS_STATUS StaGetLastConnectionContextScanParameters(PSTATION Station, struct ieee80211_scan_params* Params,
                                                      USHORT* Channels, UCHAR ChannelCount,
                                                      const struct ieee80211_scan_ssid* Ssid);

// ----- Link quality and roam thresholds (ports/sta_link_quality.cpp) -------------------------------------------------
// Link quality (0 to 100) of an RSSI in dB above the noise floor; the port's form picks the map its adapter's
// AdjustRSSI setting selects.
ULONG StaRssiToLinkQuality(LONG Rssi);
ULONG StaRssiToLinkQualityAlt(LONG Rssi);
ULONG StaPortRssiToLinkQuality(PMP_PORT Port, LONG Rssi);
// The row of the station's roam policy for its BSS channel; null without a vap or BSS channel.
const STA_ROAM_THRESHOLDS* StaGetRoamThresholds(PMP_PORT Port);
// Fills the user-defined roam table (policy 6) from the roaming configuration's timings.
VOID StaApplyRoamTimingConfig(PSTATION Station);
// Programs the vap's roam RSSI threshold (the first value of the roam thresholds) through the radio.
VOID StaProgramRoamRssiThreshold(PSTATION Station);
BOOLEAN StaIsLinkQualityGood(PMP_PORT Port, PULONG ScanMode);
BOOLEAN StaIsRoamingScanNeeded(PMP_PORT Port, PULONG ScanMode);
VOID StaGetLinkValues(PMP_PORT Port, PULONG Quality, PULONG Rate, PLONG Rssi);
VOID StaHandleFwStatisticsEvent(PMP_PORT Port);
// The link-state update: indicates the link quality when forced or when it or the link rates changed.
VOID StaReportLinkQuality(PSTATION Station, BOOLEAN Force);
VOID StaUpdateLinkSpeed(PMP_PORT Port);

// ----- Periodic work, IP address notifications, power save and reports (ports/sta_periodic.cpp) --------------------
VOID StaStartWdiPeriodic(PSTATION Station);
VOID StaStopWdiPeriodic(PSTATION Station);
VOID StaWdiPeriodicCallback(PVOID SystemSpecific1, PVOID Context, PVOID SystemSpecific2, PVOID SystemSpecific3);
VOID Mp_NotifyUnicastIpAddressChange(PVOID Adapter, PMIB_UNICASTIPADDRESS_ROW Row, MIB_NOTIFICATION_TYPE Type);
BOOLEAN MpAllAddressesConfigured(const VOID* Row);
VOID MpDeregisterUnicastNotifyWorkItem(PVOID Context, NDIS_HANDLE WorkItem);
BOOLEAN StaGetCurrentBssidForPort(PSTATION Station, UCHAR* Bssid);
VOID StaIndicateDot11Status(PSTATION Station, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer, ULONG Length);
VOID StaLogConnectionFailure(PSTATION Station, ULONG FailureType);
PCSTR StaPhyTypeToString(ULONG PhyMode);
// Copies at most 32 bytes into a buffer of the calling thread: the result is valid until its next call.
PCSTR Sta11SsidToString(const UCHAR* Ssid, ULONG Length);

// ----- Scan follow-ups (ports/sta_scan_followups.cpp) ------------------------------------------------------------------
BOOLEAN Sta11DesiredSSIDReceived(PMP_PORT Port);
BOOLEAN Sta11FindAndUpdate11DCountry(PMP_PORT Port);
VOID StaCheckPMKIDCandidate(PMP_PORT Port);

// ----- What other parts of the station give -----------------------------------------------------------------------
// The vap's power-save mode while the port's automatic power management is on (core/power_modes.cpp).
VOID MpSetPowerSaveMode(PMP_PORT Port, ULONG Mode);
// Clears the vap's own probe-request element (ports/sta_scan.cpp).
VOID StaClearProbeReqIe(PSTATION Station);
// Waits for the station's scans (its own and the platform's) to end, cancelling them (ports/sta_scan.cpp).
VOID StaWaitForStationScans(PSTATION Station);
NDIS_STATUS StaAssociate(PSTATION Station, struct ieee80211_scan_entry* Entry, BOOLEAN FirstTime);
// Fast transition: asks the platform for the association parameters of a roam (0 when the indication went out).
NDIS_STATUS StaFTIndicateAssocParamsNeeded(PSTATION Station, struct ieee80211_scan_entry* Entry);
// The association paused for the platform's FT parameters ends without them: `Aborted` for the platform's abort,
// otherwise the wait ran out. Nothing happens when no such pause is under way.
VOID StaEndFtParamsWait(PSTATION Station, BOOLEAN Aborted);
VOID StaFtParamsTimerCallback(PVOID SystemSpecific1, PVOID Context, PVOID SystemSpecific2, PVOID SystemSpecific3);
// Fast-transition state (ports/sta_ft_u11.cpp). StaFtReset is StaResetFtInfo under the connect flow's name;
// StaFtClearInstalledMarks clears both key marks (a first connect attempt).
VOID StaInitializeFtInfo(PSTATION Station);
VOID StaResetFtInfo(PSTATION Station);
VOID StaFreeFtInfo(PSTATION Station);
VOID StaFtSetPtkInstalled(PSTATION Station, BOOLEAN Installed);
VOID StaFtSetGtkInstalled(PSTATION Station, BOOLEAN Installed);
BOOLEAN StaFtPtkInstalled(PSTATION Station);
BOOLEAN StaFtGtkInstalled(PSTATION Station);
VOID StaFtReset(PSTATION Station);
VOID StaFtClearInstalledMarks(PSTATION Station);
// Whether both the fast-transition pairwise and group keys of the mobility domain are installed.
BOOLEAN StaFtKeysInstalled(PSTATION Station);
// Keeps the device at full power while an associated infrastructure station neither saves power nor lets the
// platform manage its power (ports/sta_periodic.cpp).
VOID StaUpdateDevicePowerMode(PSTATION Station);
// The platform's network-list offload, applied by port type (a station port offloads its preferred networks).
NDIS_STATUS Port11WdiOffloadNetworkList(PMP_PORT Port, const struct _WDI_NLO_PARAMETERS* Params);
// The platform's authentication algorithm and cipher as the station's: unknown values are logged and leave the result.
VOID Sta11ConvertDot11AuthToStaAuth(const ULONG* Dot11Auth, PULONG StaAuth);
VOID Sta11ConvertDot11CipherToStaCipher(const ULONG* Dot11Cipher, PULONG StaCipher);
// The station's receive-coalescing filters, slots 1 to 11 (ports/sta_rx_coalescing.cpp): a filter's field tests are
// the platform's parsed 48-byte records. The match count is read from the NIC into RxCoalescingMatchCount.
NDIS_STATUS StaSetRxCoalescingFilter(PMP_PORT Port, ULONG FilterIndex, ULONG FilterId, const UCHAR* Fields,
                                     ULONG FieldCount);
NDIS_STATUS StaClearRxCoalescingFilter(PMP_PORT Port, ULONG FilterIndex);
NDIS_STATUS StaGetRxCoalescingMatchCount(PMP_PORT Port);
// The receive-coalescing capabilities of the adapter's capability answer (18 words, on the command's allocation
// chain); left as they are unless the registry enables coalescing (D0PCEnable).
VOID WdiGetRxCoalescingFilterCapabilities(PADAPTER Adapter, PUCHAR* Data, PULONG Length, PVOID* Chain);

// An MLME completion arriving at dispatch level is handed to the station's work item, which delivers it again at
// passive level; true when it was (the caller returns), false when the caller goes on here.
#define STA_MLME_DEFERRED_JOIN 1u
#define STA_MLME_DEFERRED_AUTH 2u
#define STA_MLME_DEFERRED_ASSOC 3u
#define STA_MLME_DEFERRED_FT_WAIT 4u  // the wait for the platform's FT parameters ran out
BOOLEAN StaDeferMlmeCompletion(PSTATION Station, ULONG Kind, ULONG IeeeStatus);

// MLME event table handlers (argument: the STATION record; the rest is the 802.11 management code's).
void Sta11JoinCompleteInfra(void* Station, ...);  // (station, ieee status)
void Sta11AuthRequest(void* Station, ...);   // (station, mgmt_buf* sent frame)
void Sta11AuthComplete(void* Station, ...);  // (station, ULONG ieee status, mgmt_buf* response or null)
void Sta11AssocRequest(void* Station, ...);    // (station, mgmt_buf* sent frame)
void Sta11AssocComplete(void* Station, ...);   // (station, ULONG ieee status, ULONG aid, mgmt_buf* response)
void Sta11DeauthIndication(void* Station, const UCHAR* Mac, USHORT Reason, ULONG Zero);
void Sta11DisassocIndication(void* Station, ...);  // (station, const UCHAR* mac, ULONG reason, mgmt_buf* frame)
void Sta11NotifyCsaReceived(void* Station, ...);   // (station, ULONG block time in ms)
// Miscellaneous event table handlers.
void Sta11NotifyBssPauseResume(void* Station, ...);
void Sta11NotifyCountryChanged(void* Station, const char* Country);
void Sta11NotifyLinkSpeed(void* Station, ...);
void Sta11NotifyMichaelFailure(void* Station, const UCHAR* Frame, USHORT KeyIndex);
void Sta11NotifyBeaconMiss(void* Station, ...);
void Sta11NotifyBetterAp(void* Station, ...);
void Sta11NotifyBeaconRssi(void* Station, ...);
void Sta11NotifyDeviceError(void* Station, ...);
void Sta11NotifyFwStats(void* Station, ...);
void Sta11NotifyChannelSwitch(void* Station, ...);
