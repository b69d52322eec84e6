// The driver core's senders of unsolicited status: dot11 status indications on a port (the PHY state among them)
// and the WDI link-state, radio-status, roaming-needed, disconnect-complete and IHV-event indications.
#pragma once

#include "wdi/wdi_control.h"

#define NDIS_STATUS_MEDIA_SPECIFIC_INDICATION 0x40010012u
#define NDIS_STATUS_DOT11_SCAN_CONFIRM 0x40030000u
#define NDIS_STATUS_DOT11_PHY_STATE_CHANGED 0x4003000Bu
#define DOT11_PHY_ID_ANY 0xFFFFFFFFu
#define DOT11_PHY_STATE_PARAMETERS_REVISION_1 1u

// The PHY-state record of a dot11 PHY-state indication (12 bytes).
typedef struct _DOT11_PHY_STATE_PARAMETERS {
  NDIS_OBJECT_HEADER Header;  // {NDIS_OBJECT_TYPE_DEFAULT, 1, 12}
  ULONG uPhyId;               // DOT11_PHY_ID_ANY: every PHY
  UCHAR bHardwarePhyState;
  UCHAR bSoftwarePhyState;
} DOT11_PHY_STATE_PARAMETERS;
static_assert(sizeof(DOT11_PHY_STATE_PARAMETERS) == 12, "the PHY-state record is 12 bytes");
#define MP_ROAMING_INDICATION_INTERVAL_MS 1000u

// What the indication senders keep per port (the port record holds it once the port layer lands).
typedef struct _MP_PORT_WDI_STATE {
  // The receive and transmit speeds (bits per second) as one pair: the station's link-quality work, the firmware's
  // statistics and the AP's start set them from their own threads, and an indication sends one setter's pair. Read and
  // written only through MpWdiGetLinkSpeeds and MpWdiSetLinkSpeeds.
  LONG64 volatile LinkSpeeds;
  LONG volatile LinkStateIndicated;  // interlocked, like the time
  LONG64 volatile LinkStateTime;     // ms since boot
  // Set and read by every thread that indicates a roam (the low-signal report, better-AP work items) and by the
  // association's end: only through interlocked operations.
  LONG volatile RoamingIndicated;
  LONG64 volatile RoamingTime;
  WDI_MESSAGE_HEADER DisconnectHeader;  // saved when the disconnect task arrived
  PVOID DisconnectRequestId;
  PVOID RequestId;                       // of the link-state indications
  PVOID RoamingRequestId;
  PVOID IhvRequestId;
  WDI_MESSAGE_HEADER SendActionHeader;  // saved when a send-action-frame task arrived
  PVOID SendActionRequestId;
} MP_PORT_WDI_STATE, *PMP_PORT_WDI_STATE;

inline VOID MpWdiGetLinkSpeeds(const MP_PORT_WDI_STATE* s, ULONG* Rx, ULONG* Tx) {
  const ULONGLONG pair = (ULONGLONG)InterlockedCompareExchange64((LONG64 volatile*)&s->LinkSpeeds, 0, 0);
  *Rx = (ULONG)(pair >> 32);
  *Tx = (ULONG)pair;
}
inline VOID MpWdiSetLinkSpeeds(MP_PORT_WDI_STATE* s, ULONG Rx, ULONG Tx) {
  InterlockedExchange64(&s->LinkSpeeds, (LONG64)((ULONGLONG)Rx << 32 | Tx));
}

// The adapter-level senders MpIndicatePHYState and MpWdiIndicateRadioStatus are declared with the adapter
// lifecycle (core/adapter_lifecycle.h), their main callers.
VOID Mp11IndicateDot11Status(struct _MP_PORT* Port, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer,
                             ULONG Length);
VOID Mp11IndicateLinkSpeed(struct _MP_PORT* Port, ULONG RxLinkSpeed, ULONG TxLinkSpeed);
VOID MpWdiIndicateLinkStateChange(struct _MP_PORT* Port);
NDIS_STATUS MpWdiIndicateRoamingNeeded(struct _MP_PORT* Port, ULONG Reason, BOOLEAN Force);
VOID MpWdiSendDisconnectComplete(struct _MP_PORT* Port);
VOID Mp11IndicateIhvEvent(struct _MP_PORT* Port, PNDIS_STATUS_INDICATION Dot11Indication);
PCSTR GetDot11StatusString(ULONG StatusCode);

// WDI indications of the port layer: a received action frame, and the end of a pending send-action-frame task.
struct ieee80211_channel;
VOID WdiIndicateActionFrame(struct _MP_PORT* Port, const UCHAR PeerAddress[6], const UCHAR* Frame, ULONG FrameLength,
                            const struct ieee80211_channel* Channel);
VOID WdiIndicateSendActionStatus(struct _MP_PORT* Port, NDIS_STATUS StatusCode, NDIS_STATUS Status);

// Filled by the port layer (ports/port_base.cpp, ports/port_lookups.cpp): the port's WDI state, its connected peer
// and link quality, and its vap's operation mode.
PMP_PORT_WDI_STATE MpWdiPortState(struct _MP_PORT* Port);
// FALSE when the port has no connected peer.
BOOLEAN PortGetConnectedPeerAddress(struct _MP_PORT* Port, UCHAR PeerAddress[6]);
ULONG Port11GetLinkQuality(struct _MP_PORT* Port);
// The IEEE number of a channel (802.11 core) and its WDI band id: 1 2.4 GHz, 2 5 GHz, -1 none.
ULONG wlan_channel_ieee(const struct ieee80211_channel* Channel);
// Access-point channel and phymode selection.
LONG MpChan2WdiWifiBandId(const struct ieee80211_channel* Channel);
// FALSE when the port has no vap.
BOOLEAN MpWdiPortVapOpmode(struct _MP_PORT* Port, PULONG Opmode);
