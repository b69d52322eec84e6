// The Wi-Fi Direct device port (type WFDDEV_PORT): the port record that owns the P2P protocol engine's device
// object and glues it to WDI control. WDI tasks and properties become engine calls; engine events become WDI
// indications. At most one such port exists.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"

struct ieee80211_p2p_prot;
struct ieee80211_misc_event_table;
struct ieee80211_os_event_table;
struct _WDI_PENDING_CMD;
struct ieee80211_scan_entry;
struct _P2P_BG_DISCOVER_PARAM;

// Pool tag of the device port's record and of its saved IE buffers.
#define P2P_WFD_DEVICE_TAG VK_TAG('C', 'v', 'n', '8')

#define P2P_WFD_MAX_UNSAFE_CHANNELS 50u
#define P2P_WFD_DEVICE_NAME_ROOM 33u
#define P2P_WFD_DEVICE_TYPE_LEN 8u
// The desired PHY mode of the device's vap (11g in the 802.11 core's numbering).
#define P2P_WFD_VAP_PHYMODE 3u

// Device-event types of the engine's callback.
#define P2P_WFD_EVENT_TX_COMPLETE 0u
#define P2P_WFD_EVENT_RX_ACTION_FRAME 1u
#define P2P_WFD_EVENT_DISC_SCAN_COMPLETE 2u
#define P2P_WFD_EVENT_GO_OP_CHANNEL 3u
#define P2P_WFD_EVENT_BG_DISC_SCAN_COMPLETE 4u
#define P2P_WFD_EVENT_CHAN_ATTRIBUTES 5u

// An action-frame request the port queues for the engine (built by the action-frame tasks).
typedef struct _WFD_TX_PARAM WFD_TX_PARAM, *PWFD_TX_PARAM;

// The engine's transmit-complete event: the frame type, its per-type part and the request whose transmission ended.
typedef struct _WFD_TX_EVENT {
  ULONG Kind;       // P2P_WFD_EVENT_TX_COMPLETE
  ULONG FrameType;  // 1..9
  union {
    struct {  // types 1, 2, 3, 5, 7
      UCHAR PeerAddress[6];
      UCHAR DialogToken;
      ULONG Status;
      ULONG IeOffset;  // from FrameType to the first element, 0 without elements
      ULONG IeLength;
    } Frame;
    struct {  // types 4, 6
      UCHAR PeerAddress[6];
      UCHAR SecondAddress[6];
      UCHAR DialogToken;
      ULONG Status;
      ULONG IeOffset;
      ULONG IeLength;
    } Discovery;
    struct {  // types 8, 9: non-zero is a failure
      ULONG Result;
    } Generic;
  } u;
  PWFD_TX_PARAM Request;
} WFD_TX_EVENT;

typedef struct _WFD_TX_QUEUE {
  PWFD_TX_PARAM First;
  PWFD_TX_PARAM* Last;  // the last element's link, &First when empty
} WFD_TX_QUEUE;

typedef struct _P2P_WFD_DEVICE {
  MP_PORT Port;
  struct ieee80211_p2p_prot* P2pProtHandle;  // null before creation, after deletion and while suspended
  UCHAR UnsafeChannelList[P2P_WFD_MAX_UNSAFE_CHANNELS];
  ULONG UnsafeChannelCount;  // 0..50
  UCHAR BestChannel;
  WFD_TX_QUEUE ActionFrameQueue;  // guarded by ActionFrameLock, as is ActiveActionFrame
  NDIS_SPIN_LOCK ActionFrameLock;
  UCHAR ActionFrameLockIrql;
  PWFD_TX_PARAM ActiveActionFrame;
  // Suspend save area: filled before the engine object goes, given back to the new one after the resume.
  UCHAR SavedDeviceCapability;
  UCHAR SavedDeviceCapabilityValue;
  UCHAR SavedGroupCapability;
  UCHAR SavedMaximumGroupLimit;
  ULONGLONG SavedDeviceNameLength;
  UCHAR SavedPrimaryDeviceType[P2P_WFD_DEVICE_TYPE_LEN];
  PUCHAR SavedSecondaryDeviceTypes;  // from the engine's allocator: the engine takes it over on restore
  ULONG SavedProbeRequestIeLength;
  PUCHAR SavedProbeRequestIe;
  ULONG SavedProbeResponseIeLength;
  PUCHAR SavedProbeResponseIe;
  USHORT SavedConfigMethods;
  UCHAR SavedSecondaryDeviceTypeCount;
  UCHAR SavedDeviceName[P2P_WFD_DEVICE_NAME_ROOM];
  // Discovery.
  UCHAR DiscoverActive;            // a WDI discover task runs on the engine
  UCHAR BackgroundDiscoverActive;  // background discovery runs
  WDI_MESSAGE_HEADER DiscoverTaskHeader;
  // The platform's last listen setting and background-discovery request. The engine object made at resume starts
  // with none of them, a sleep with the firmware's power kept stops the engine it keeps, and the platform sends
  // none of them again: the return to D0 gives them back either way.
  ULONG ListenState;        // the engine's value; 0 not listening
  USHORT ListenCycleTime;   // 0 while the platform never gave a timing
  USHORT ListenActiveTime;
  UCHAR ListenChannel;      // 0 while the platform never gave a channel
  struct _P2P_BG_DISCOVER_PARAM* BackgroundDiscoverRequest;  // kept while BackgroundDiscoverActive; radio's allocator
  UCHAR StoppedForSleep;    // a low-power state stopped the engine object, which stays for the return to D0
} P2P_WFD_DEVICE, *PP2P_WFD_DEVICE;

inline PP2P_WFD_DEVICE P2pWfdDevice(PMP_PORT Port) { return (PP2P_WFD_DEVICE)Port; }
// The device the Wi-Fi Direct ports' engine and request records are allocated on (the port's radio's), or null
// before the port has a radio.
struct _NIC_DEV* P2pWfdOsDev(PMP_PORT Port);

// Static vap event tables of the device port.
extern const ieee80211_os_event_table P2pWfdVapOsEvents;
extern const ieee80211_misc_event_table P2pWfdVapMiscEvents;

// ----- Record and lifecycle (the port base's entry points are in ports/port_roles.h) --------------------------------
// Before a WDI dot11 reset: leaves the listen state (a failure is only logged).
VOID P2pWfdPreMpResetRequest(PMP_PORT Port);
VOID P2pWfdSetUnsafeChannels(PMP_PORT Port, const UCHAR* Channels, ULONG Count, UCHAR BestChannel,
                             BOOLEAN Restoring);
// Only keeps the list in the port (the engine is not reached): the engine made at the port's resume is given it.
// The caller holds what keeps the port's suspension and resume away (the adapter's port mutex, during a D3).
VOID P2pWfdKeepUnsafeChannels(PMP_PORT Port, const UCHAR* Channels, ULONG Count, UCHAR BestChannel);
// The radio-coexistence client's name for it (its flag is `Restoring`).
inline constexpr auto& P2pWfdSetDisallowedChannels = P2pWfdSetUnsafeChannels;
// 0 when the device port's engine lists the channel as disallowed, 1 otherwise (also without port or engine).
ULONG P2pWfdNotifyChannelSwitch(PMP_PORT Port, ULONG Channel);
// The engine's device-event callback (argument: the port).
void P2pWfdDevEventHandler(void* Port, const void* Event);
// The device port's engine for a user outside the platform's port requests (a work item, the coexistence client, a
// tool query), with the port-configuration mutex taken; give it back with P2pWfdReleaseDeviceEngine. Null, without
// waiting, when there is no engine or the mutex is held elsewhere: the mode change, port delete or suspend that frees
// the engine holds it, and may itself wait for the user.
struct ieee80211_p2p_prot* P2pWfdTryDeviceEngine(PADAPTER Adapter);
VOID P2pWfdReleaseDeviceEngine(PADAPTER Adapter);
VOID P2pWfdPreSuspend(PMP_PORT Port);
VOID P2pWfdPostResume(PMP_PORT Port);

// ----- Entry points of the discovery, action-frame and channel-indication code that the lifecycle reaches -----------
VOID P2pWfdIndicateDiscoveryComplete(PMP_PORT Port, const void* Event);
VOID P2pWfdNotifyScanEntryUpdate(PMP_PORT Port, PVOID ScanEntry, ULONG IsNew);
VOID EventHandlerTxComplete(PMP_PORT Port, const WFD_TX_EVENT* Event);
VOID EventHandlerRxActionFrInd(PMP_PORT Port, const void* Event);
NDIS_STATUS wlan_p2p_prot_queue_and_send_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request);
VOID wlan_p2p_prot_free_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request);
// Empties the queue, completing every queued request with 0xC0000001 (the active one stays).
VOID wlan_p2p_prot_flush_act_frame(PMP_PORT Port);
// Completes a request that will not be sent with 0xC0000001: the completion indication of its own frame type.
VOID wlan_p2p_prot_cmpl_act_frame(PMP_PORT Port, PWFD_TX_PARAM Request);
// Flushes the queue and has the engine end the active transmission (whose transmit event then completes it).
VOID wlan_p2p_prot_abort_act_frame(PMP_PORT Port);

// ----- Discovery ---------------------------------------------------------------------------------------------------
// A discover task's parameters: one allocation, the lists behind the fixed part in the order channels, SSIDs
// (36-byte entries: a 32-bit length and 32 bytes), service-name hashes (6 bytes each), vendor IEs. An absent list has
// a null pointer and count 0; the counts hold at most 255.
typedef struct _P2P_DISCOVER_SCAN_PARAM {
  ULONG DiscoveryType;         // the engine's: 1 scan only, 2 find only, 3 auto, 5 social channels
  ULONG ForceScan;
  ULONG ScanType;              // 0 active, 1 passive, 2 auto
  ULONG ServiceDiscoveryType;  // 0 none, 1 service name, 2 service information
  UCHAR ScanRepeatCount;
  ULONG TimeBetweenScans;
  ULONG ActiveDwellTime;
  ULONG PassiveDwellTime;
  ULONG GroupWords[2];  // the first two words of the first channel group
  PUSHORT Channels;
  UCHAR ChannelCount;
  PUCHAR Ssids;
  UCHAR SsidCount;
  PUCHAR ServiceNameHashes;
  UCHAR ServiceNameHashCount;
  ULONGLONG Timeout;
  PUCHAR VendorIes;
  ULONG VendorIesLength;
} P2P_DISCOVER_SCAN_PARAM, *PP2P_DISCOVER_SCAN_PARAM;

// A background discovery's parameters, laid out the same way: channels, device filters (6-byte addresses),
// service-name hashes, vendor IEs.
typedef struct _P2P_BG_DISCOVER_PARAM {
  ULONG DiscoveryType;
  ULONG ScanType;  // always 0
  ULONGLONG DeviceVisibilityTimeout;
  PUSHORT Channels;
  UCHAR ChannelCount;
  ULONG ListenCycleDuration;
  ULONG ListenActiveDuration;
  PUCHAR DeviceFilters;
  UCHAR DeviceFilterCount;
  PUCHAR ServiceNameHashes;
  UCHAR ServiceNameHashCount;
  PUCHAR VendorIes;
  ULONG VendorIesLength;
} P2P_BG_DISCOVER_PARAM, *PP2P_BG_DISCOVER_PARAM;

// Null when the record cannot be allocated; freed with the radio's allocator.
PP2P_DISCOVER_SCAN_PARAM P2PWdiParseDiscoverParams(PMP_PORT Port, const WDI_P2P_DISCOVER_PARAMETERS* Msg);
NDIS_STATUS P2pDevStartWdiTaskDiscover(PMP_PORT Port, const WDI_MESSAGE_HEADER* TaskHeader,
                                       PP2P_DISCOVER_SCAN_PARAM Params);
// A client port's discovery: one scan of the client's scan machinery.
NDIS_STATUS P2pClientStartWdiTaskDiscover(PMP_PORT Port, const WDI_MESSAGE_HEADER* TaskHeader,
                                          PP2P_DISCOVER_SCAN_PARAM Params);
VOID P2pWfdWdiScanBssEntryListIndication(PMP_PORT Port, LONG Rssi, ULONG Channel, const UCHAR* Bssid, ULONG Subtype,
                                         const UCHAR* Frame, ULONG FrameLength);

// ----- Wi-Fi Direct commands from WDI control (each parses its own message and finishes its task) ----------------
NDIS_STATUS P2pWdiDiscover(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd);
NDIS_STATUS P2pWfdSendReqActionFrame(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd);
NDIS_STATUS P2pWfdSendRespActionFrame(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd);
NDIS_STATUS P2pWfdSetListenState(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd);
NDIS_STATUS p2pWfdStartBackgroundDiscovery(PMP_PORT Port, struct _WDI_PENDING_CMD* Cmd);
NDIS_STATUS p2pWfdStopBackgroundDiscovery(PMP_PORT Port);
// After a resume or a sleep: the listen setting and background discovery the platform had set go to the engine
// object (a new one, or the one a sleep stopped). `BackgroundKept`: the engine still holds the background request
// and runs it again by itself. A background discovery that cannot start again is ended and logged
// (BackgroundDiscoverActive goes to 0).
VOID P2pWfdRestoreListenAndBackgroundDiscovery(PMP_PORT Port, BOOLEAN BackgroundKept);
// Ends the port's background discovery without the engine (no engine object, or it refused the request again).
VOID P2pWfdDropBackgroundDiscovery(PMP_PORT Port);

// ----- Advertisement setters (device, group-owner and client ports) --------------------------------------------------
// Wi-Fi Display IEs of the frame kinds in the mask from the adapter's store (null and length 0 while the device is
// not display-capable; null with the store's length when no buffer could be had); freed with the radio's allocator.
PUCHAR P2pWfdGetWfdIeBuffer(PMP_PORT Port, ULONG KindMask, PULONG Length);
// The platform's IEs followed by the Wi-Fi Display IEs of the kinds (null for no IEs or, with a length, no buffer).
PUCHAR P2pWfdMergeWfdIe(PMP_PORT Port, const UCHAR* Ies, ULONG Length, ULONG KindMask, PULONG OutLength);
// The first Wi-Fi Display IE of a list of at least 15 bytes, or null.
const UCHAR* GetWfdIeFromMsIe(const UCHAR* Ies, ULONG Length, PULONG OutLength);
NDIS_STATUS WdiP2pSetAdditionalIEs(PMP_PORT Port, const WDI_P2P_ADDITIONAL_IES* Ies);
NDIS_STATUS WdiP2pSetDeviceCapability(PMP_PORT Port, const WDI_P2P_DEVICE_CAPABILITY* Capability);
NDIS_STATUS WdiP2pSetDeviceInfo(PMP_PORT Port, const WDI_P2P_DEVICE_INFO* Info);
NDIS_STATUS WdiP2pSetGroupOwnerCapability(PMP_PORT Port, const WDI_P2P_GO_CAPABILITY* Capability);
NDIS_STATUS WdiP2pSetSecondDeviceTypes(PMP_PORT Port, const WDI_P2P_SECONDARY_DEVICE_TYPES* Types);
NDIS_STATUS WdiP2pSetAdvertisedServices(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services);
NDIS_STATUS WdiP2pSetAdvertisedServicePrefixNames(PMP_PORT Port, const WDI_P2P_ADVERTISED_SERVICES* Services);

// ----- Device queries ------------------------------------------------------------------------------------------------
#define P2P_WFD_DEVICE_ENTRY_SIZE 96u  // the fixed part of a device entry; its IEs follow it
#define P2P_WFD_DEVICE_MAX_AGE_MS 75000u
// The discovered devices behind a 12-byte array header {object header, bytes written, bytes needed for all}; 0, or
// 0x80000005 when not every entry fits.
NDIS_STATUS P2pWfdEnumerateDeviceList(PMP_PORT Port, PUCHAR Buffer, ULONG Length);
// The scan-table walker behind it (the context is the enumeration's).
int P2pWfdBuildDeviceList(PVOID Context, struct ieee80211_scan_entry* Entry);
// One device entry and the IEs that fit Room; the bytes written.
ULONG P2pWfdBuildDeviceEntry(PUCHAR Destination, struct ieee80211_scan_entry* Entry, ULONG Room, PMP_PORT Port,
                             LONG NoiseFloor, PULONG Written);
// The engine's P2P channel list (256 bytes).
NDIS_STATUS P2pWfdGetChannelList(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
// 1 when a group may use the channel (also without a device port or engine), else 0.
ULONG P2pWfdChannelIsSupported(PMP_PORT Port, ULONG Channel);
// The operating-channel setting: the channel number is the byte after its first 32-bit word.
NDIS_STATUS P2pWfd11SetOperatingChannel(PMP_PORT Port, const UCHAR* Setting, ULONG Length);
// The Wi-Fi Direct part of the adapter capabilities (all zero on a radio without P2P); the device address and the
// interface addresses are lent from the NIC's pool into the adapter once, the list from the answer's chain.
#define P2P_WFD_DEVICE_PARAM_P2P 22u  // the radio's device parameter that says it can run P2P
#define P2P_WFD_MAX_GO_CLIENTS 16u
NDIS_STATUS P2pWdiFillWfdAttributes(PADAPTER Adapter, WDI_P2P_CAPABILITIES* Attributes, PVOID* Chain);

// ----- Group and operating-channel indications ---------------------------------------------------------------------
// The device port's operating channel, listen channel and P2P channel list (the country's third octet is always 4,
// also in the caller's copy); the channel list is the engine's.
VOID P2PWdiIndicateOpchanAttributes(PMP_PORT Port, UCHAR Country[3], UCHAR OperatingChannel, UCHAR OperatingClass,
                                    UCHAR ListenChannel, UCHAR ListenClass, const void* ChannelList);
// The same from the engine and the radio; WDI control sends it once a port became the Wi-Fi Direct device.
VOID WfdIndicateOpchanAttributes(PMP_PORT Port);
// The group operating channel of a client or group-owner port (WfdIndicateGroupOpChan and P2pIndicateGroupOpChan
// are the same operation).
VOID P2PWdiIndicateGroupOperatingChannel(PMP_PORT Port, const WDI_P2P_CHANNEL* Channel);
VOID WfdIndicateGroupOpChan(PMP_PORT Port);
VOID P2pIndicateGroupOpChan(PMP_PORT Port);
// The engine's channel of the group a client or group-owner vap runs (0, or the engine's failure).
NTSTATUS wlan_p2p_prot_get_chan_info(struct ieee80211_radio* ic, struct ieee80211_vap* vap, UCHAR Country[3],
                                     PUCHAR RegClass, PUCHAR Channel);
