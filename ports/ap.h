// The access-point role part: `ACCESS_POINT`, the record behind the `MP_PORT` header of the soft access point
// (EXTAP_PORT, EXTAP2_PORT) and the Wi-Fi Direct group owner (WFDGO_PORT). The role code that runs it is the
// `Ap11` family of ports/port_roles.h; WDI control reads the desired channel and band it asked for here.
#pragma once

#include "ports/port.h"

struct _MP_WORK_ITEM;

// Pool tag of the access-point record.
#define AP_RECORD_TAG VK_TAG('C', 'v', 'n', '8')

// ApState (read and written with interlocked operations only).
#define AP_STATE_ALLOCATED (-1)  // after allocation, and after the vap is made again on resume
#define AP_STATE_STOPPED 0
#define AP_STATE_STARTING 1
#define AP_STATE_STARTED 2
#define AP_STATE_STOPPING 3

struct ieee80211_p2p_go;

typedef struct _ACCESS_POINT {
  MP_PORT Port;
  volatile LONG ApState;
  USHORT ApChannel;  // IEEE number kept across target-assert recovery and power transitions
  // Bookkeeping of the access point's own scans.
  volatile LONG ApScanInProgress;
  ULONGLONG ApScanRequestId;
  NDIS_SPIN_LOCK ApScanLock;
  ULONG ApScanFlags;
  USHORT ApScanRequestorId;
  ULONG ApScanId;
  struct _MP_WORK_ITEM* StopApWorkItem;
  volatile LONG StopApEventPending;  // 1 from an accepted AP-stopped event until its work item finished
  // 1 while the coexistence client has the access point stopped to move it; a start or stop task of the platform on
  // the port takes it back (0), and the client then leaves the access point as the platform put it. Interlocked only.
  volatile LONG CoexMoveClaim;
  struct ieee80211_p2p_go* P2pGoHandle;  // group owners only: the P2P engine's group-owner object
  UCHAR DesiredChannel;              // 0: none asked for
  ULONG DesiredBand;                 // 1 when DesiredChannel is a 2.4-GHz channel
  ULONG GroupStartParams;
  ULONG DeferredVdev;  // soft AP: the vap is made without a firmware vdev until the AP starts
  ULONG GoOwnPhymodeOnly;  // group owner: starts in its configured PHY mode, leaving the channel to the stack
} ACCESS_POINT, *PACCESS_POINT;

inline PACCESS_POINT MP_GET_AP(PMP_PORT Port) { return reinterpret_cast<PACCESS_POINT>(Port); }

// The port types that carry the access-point record.
inline bool MpPortIsAccessPoint(const MP_PORT* Port) {
  return Port != nullptr &&
         (Port->PortType == EXTAP_PORT || Port->PortType == WFDGO_PORT || Port->PortType == EXTAP2_PORT);
}

// The channel WDI control asks the access point to start on, and whether it is a 2.4-GHz channel.
VOID Ap11SetDesiredChan(PMP_PORT Port, UCHAR Channel, ULONG Band);
// The access point's scan requestor and the place the scanner writes its scan id to.
NDIS_STATUS Ap11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId);

// Start: 0 when the BSS started (START_AP_COMPLETE sent) or will complete later (START_AP_COMPLETE then follows), else
// the failure (0xC0000001 for a group owner without its P2P element, a stack's pending status as 0xC0232001).
NDIS_STATUS Ap11StartAp(PMP_PORT Port);
// The end of a started BSS: 0xC0000184 for a failed start (the access point stays starting).
NDIS_STATUS Ap11StartApContinue(PMP_PORT Port, NDIS_STATUS Status);
// The access point's default configuration (at initialisation and after every stop).
VOID ApInitializeWlanConfig(PMP_PORT Port);
// The vap's events (MLME join completion; AP stopped, pause/resume, link speed, device error, channel switch).
VOID Ap11CreateInfraComplete(PMP_PORT Port, ULONG Status);
VOID Ap11EventApStopped(PMP_PORT Port, ULONG Reason);
VOID Ap11NotifyPauseResume(PMP_PORT Port, ULONG Resumed);
VOID Ap11NotifyLinkSpeed(PMP_PORT Port, ULONG First, ULONG Second);
VOID Ap11NotifyDeviceError(PMP_PORT Port);
VOID Ap11ChannelSwitch(PMP_PORT Port, struct ieee80211_channel* Channel, ULONG Phymode);
// The WDI start-AP task's helpers: a group owner becomes a soft access point; 802.11b stations are let in.
NDIS_STATUS Ap11ChangeGOToSapSubtype(PMP_PORT Port, ULONG PortType);
NDIS_STATUS Ap11Enable80211bDevices(PMP_PORT Port);
// The WDI stop-AP (reason 1 radar, else 0xFF000000) and can-sustain-AP indications, on the Wi-Fi Direct device port.
VOID ApIndicateStopAp(PMP_PORT Port, ULONG Reason);
VOID ApIndicateCanSustainAp(PADAPTER Adapter);
// Group-owner pass-through to the P2P engine.
NDIS_STATUS Ap11P2pGoSetParam(PMP_PORT Port, ULONG Parameter, ULONG Value);
NDIS_STATUS Ap11P2pGoSetNoa(PMP_PORT Port, ULONG Count, const UCHAR* Schedule);

// The access point's scan bookkeeping and its scan-event handler.
NDIS_STATUS Ap11InitScanState(PMP_PORT Port);
struct ieee80211_vap;
struct ieee80211_scan_event;
// ----- Stations: the MLME and misc slots' handlers, the platform's association decision ------------------------------
// Slot arguments as the stack passes them: authentication (peer, status); (re)association (peer, status, request
// frame, prepared response frame); disassociation (peer, reason, frame or null); disassociation complete (peer,
// reason, status).
void Ap11AuthIndication(void* Port, ...);
void Ap11AssocIndication(void* Port, ...);
void Ap11ReassocIndication(void* Port, ...);
void Ap11DeauthIndication(void* Port, const UCHAR* Mac, USHORT Reason, ULONG Zero);
void Ap11DisassocIndication(void* Port, ...);
void Ap11DisassocComplete(void* Port, ...);
void Ap11NotifyMichaelFailure(void* Port, const UCHAR* Frame, USHORT KeyIndex);
struct wbuf;
typedef struct wbuf mgmt_buf;
// AP_ASSOCIATION_REQUEST_RECEIVED with the association device context built for the request.
VOID Ap11AssocReassocIndication(PMP_PORT Port, const UCHAR* Peer, ULONG Status, mgmt_buf* Request,
                                mgmt_buf* Response, UCHAR Reassoc);
// The association device context (a buffer of the driver's allocator the caller frees, and its length).
NDIS_STATUS Ap11AssocPreDevCtxt(PMP_PORT Port, const UCHAR* Peer, ULONG Status, mgmt_buf* Request,
                                mgmt_buf* Response, UCHAR Reassoc, PUCHAR* Context, PULONG Length);
NDIS_STATUS ApAllocAssocCompletePara(PMP_PORT Port, ULONG RequestSize, ULONG ResponseSize, ULONG BeaconSize,
                                     PUCHAR* Buffer, PULONG Length);
// The platform's decision: the response goes on the air; its completion indicates
// SEND_AP_ASSOCIATION_RESPONSE_COMPLETE under the header and request id of the task that sent it (`TaskHeader`,
// `RequestId`; none: an unsolicited header). 0xC000000D without a device context, 0xC000009A without memory,
// 0xC023002E when the port has no vap.
NDIS_STATUS Ap11SendAssocResp(PMP_PORT Port, const UCHAR* Peer, UCHAR Reassoc, UCHAR Accept, USHORT ReasonCode,
                              UCHAR P2pStatus, const UCHAR* ResponseIes, ULONG ResponseIesLength,
                              const UCHAR* DeviceContext, ULONG DeviceContextLength,
                              const WDI_MESSAGE_HEADER* TaskHeader = nullptr, PVOID RequestId = nullptr);
// Ends, as failed, every answer of Ap11SendAssocResp still waiting for its transmit completion; called once the
// port has let go of its vap (no completion of the vap's frames reaches the port after that).
VOID Ap11EndPendingAssocResponses(PMP_PORT Port);
VOID ApWdiIndicateDisassociation(PMP_PORT Port, const UCHAR* Peer, ULONG Reason, mgmt_buf* Frame);
VOID Ap11IndicateMicFailure(PMP_PORT Port, const UCHAR* Peer, ULONG KeyIndex, BOOLEAN KeyIndexValid);
VOID Ap11HandleScanEvent(struct ieee80211_vap* Vap, struct ieee80211_scan_event* Event, PMP_PORT Port);
