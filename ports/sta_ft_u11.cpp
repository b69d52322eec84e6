// Two small pieces of the station role: the fast BSS transition state of the connection (with the indication that
// asks the platform for the FT association parameters), and the glue between a port and the U11 action-frame
// protocol of its vap.
#include <cstring>

#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/u11.h"
#include "wdi/adapter_indications.h"
#include "wdi/wdi_control.h"

#define FT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {
constexpr ULONG kHdrLen = 24;
constexpr ULONG kFtTag = VK_TAG('S', 't', 'F', 't');
// How long a fast-transition roam waits for the platform's FT parameters (the usual reassociation deadline).
constexpr ULONG kFtParamsWaitMs = 1000;

ieee80211_vap* VapOf(PMP_PORT Port) { return Port != nullptr ? Port->Vap : nullptr; }

// The body of a saved authentication frame (the frame behind its 802.11 header), copied; null when there is none
// or the copy could not be made.
PUCHAR CopyAuthBody(const STA_FRAME& Frame, ULONG* Length) {
  *Length = 0;
  if (Frame.Data == nullptr || Frame.Length <= kHdrLen) return nullptr;
  const ULONG n = Frame.Length - kHdrLen;
  auto* copy = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, n, kFtTag);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, Frame.Data + kHdrLen, n);
  *Length = n;
  return copy;
}
}  // namespace

// ----- Fast transition state -----------------------------------------------------------------------------------------

VOID StaInitializeFtInfo(PSTATION Station) { RtlZeroMemory(&Station->FtInfo, sizeof(Station->FtInfo)); }

VOID StaResetFtInfo(PSTATION Station) {
  FT_LOG(2, "==> %s \n", "StaResetFtInfo");
  Station->FtInfo.FtFlags = 0;
  Station->AssocParamFlags = 0;  // the next connect or roam says again whether fast transition is in use
  FT_LOG(2, "<== %s \n", "StaResetFtInfo");
}
VOID StaFtReset(PSTATION Station) { StaResetFtInfo(Station); }

VOID StaFreeFtInfo(PSTATION Station) {
  FT_LOG(2, "==> %s \n", "StaFreeFtInfo");
  Station->FtInfo.FtFlags = 0;
  Station->AssocParamFlags = 0;
  Station->FtInfo.FtPtkInstalled = 0;
  Station->FtInfo.FtGtkInstalled = 0;
  FT_LOG(2, "<== %s \n", "StaFreeFtInfo");
}

VOID StaFtSetPtkInstalled(PSTATION Station, BOOLEAN Installed) {
  Station->FtInfo.FtPtkInstalled = Installed ? 1 : 0;
  if (Installed) FT_LOG(1, "FT 4-way handshake Enabled, and the PTK key is set.\n");
}
VOID StaFtSetGtkInstalled(PSTATION Station, BOOLEAN Installed) {
  Station->FtInfo.FtGtkInstalled = Installed ? 1 : 0;
  if (Installed) FT_LOG(1, "FT 4-way handshake Enabled, and the GTK key is set.\n");
}
BOOLEAN StaFtPtkInstalled(PSTATION Station) { return Station->FtInfo.FtPtkInstalled != 0; }
BOOLEAN StaFtGtkInstalled(PSTATION Station) { return Station->FtInfo.FtGtkInstalled != 0; }
// The key path's notice: a group key with its index marks the group key, any other the pairwise key (installed
// when its cipher is TKIP or CCMP).
VOID Sta11FtNotifyKeyInstalled(PMP_PORT Port, BOOLEAN GroupKey, BOOLEAN TkipOrCcmp) {
  if (GroupKey)
    StaFtSetGtkInstalled(StaFromPort(Port), TRUE);
  else
    StaFtSetPtkInstalled(StaFromPort(Port), TkipOrCcmp);
}

// The platform enabled fast transition for this connection: its candidates gave a mobility domain (an initial
// association in the domain) or, in a roam, the FT elements.
VOID Sta11SetKeysPending(PMP_PORT Port, BOOLEAN Pending) { StaFromPort(Port)->KeysPending = Pending ? TRUE : FALSE; }

BOOLEAN Sta11IsFtEnabled(PMP_PORT Port) {
  return (StaFromPort(Port)->AssocParamFlags & (STA_ASSOC_PARAM_MDIE | STA_ASSOC_PARAM_FT)) != 0;
}

BOOLEAN StaFtKeysInstalled(PSTATION Station) { return StaFtPtkInstalled(Station) && StaFtGtkInstalled(Station); }
VOID StaFtClearInstalledMarks(PSTATION Station) {
  StaFtSetPtkInstalled(Station, FALSE);
  StaFtSetGtkInstalled(Station, FALSE);
}

NDIS_STATUS StaFTIndicateAssocParamsNeeded(PSTATION Station, ieee80211_scan_entry* Entry) {
  static const char kFn[] = "StaFTIndicateAssocParamsNeeded";
  FT_LOG(2, "==> %s \n", kFn);
  PMP_PORT port = &Station->Port;
  WDI_FT_CANDIDATE candidate{};
  if (Entry != nullptr) {
    wlan_scan_entry_copy_bssid(Entry, candidate.Bssid);
  }
  WDI_FT_ASSOC_PARAMS_NEEDED_PARAMETERS p{};
  p.Candidates = &candidate;
  p.CandidateCount = 1;
  ULONG reqLength = 0, respLength = 0;
  PUCHAR req = CopyAuthBody(Station->AuthRequest, &reqLength);
  PUCHAR resp = CopyAuthBody(Station->AuthResponse, &respLength);
  if (req != nullptr) {
    FT_LOG(1, "FT WDI %s: Auth request length %d \n", kFn, reqLength);
    p.Present |= WDI_FT_PRESENT_AUTH_REQUEST;
    p.AuthRequest = req;
    p.AuthRequestLength = reqLength;
  }
  if (resp != nullptr) {
    FT_LOG(1, "FT WDI %s: Auth resp length %d \n", kFn, respLength);
    p.Present |= WDI_FT_PRESENT_AUTH_RESPONSE;
    p.AuthResponse = resp;
    p.AuthResponseLength = respLength;
  }
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  NDIS_STATUS status = WdiGenerateMessage(WDI_MSG_INDICATION_FT_ASSOC_PARAMS_NEEDED, &p, WDI_MESSAGE_HEADER_SIZE,
                                          &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    FT_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
  } else {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    *header = WDI_MESSAGE_HEADER{};
    header->PortId = (USHORT)port->PortNumber;
    // The platform's answer may come on its own thread as soon as the indication is out; a platform that never
    // answers must not hold the roam for ever.
    MpTimerSet((PMP_TIMER*)&Station->FtParamsTimer, kFtParamsWaitMs);
    {
      StaConnectLock lock(Station);
      Station->FtInfo.FtFlags |= STA_FT_FLAG_PARAMS_REQUESTED;
    }
    WdiIndicateStatus(port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_FT_ASSOC_PARAMS_NEEDED, nullptr, buffer,
                      length);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  if (req != nullptr) ExFreePoolWithTag(req, kFtTag);
  if (resp != nullptr) ExFreePoolWithTag(resp, kFtTag);
  FT_LOG(2, "<== %s \n", kFn);
  return status;
}

namespace {
// Takes the pause for the FT parameters over, when one is under way: the caller then ends the association.
bool TakeFtParamsWait(PSTATION Station) {
  StaConnectLock lock(Station);
  if ((Station->FtInfo.FtFlags & STA_FT_FLAG_PARAMS_REQUESTED) == 0) return false;
  Station->FtInfo.FtFlags &= ~STA_FT_FLAG_PARAMS_REQUESTED;
  return true;
}
}  // namespace

VOID StaFtParamsTimerCallback(PVOID, PVOID Context, PVOID, PVOID) {
  auto* station = (PSTATION)Context;
  // No MLME request is out during the pause, so the station's MLME work item is free to carry the ending to
  // passive level (the association's end stops the BSS and waits for the firmware).
  if (!TakeFtParamsWait(station)) return;
  FT_LOG(1, "%s: Port=%d no FT parameters from the OS, ending the association\n", "StaFtParamsTimerCallback",
         station->Port.PortNumber);
  if (!StaDeferMlmeCompletion(station, STA_MLME_DEFERRED_FT_WAIT, 0)) StaEndFtParamsWait(station, FALSE);
}

VOID StaEndFtParamsWait(PSTATION Station, BOOLEAN Aborted) {
  // The timer's work item comes here with the pause already taken; the abort takes it here.
  if (Aborted) {
    if (!TakeFtParamsWait(Station)) return;
    MpTimerCancel((PMP_TIMER*)&Station->FtParamsTimer);
  }
  ULONG state, reason;
  {
    StaConnectLock lock(Station);
    state = Station->ConnectContext.AssocState;
    reason = Station->ConnectContext.DeauthReason;
    if (state == STA_RECEIVED_AUTHENTICATE || state == STA_REMOTELY_DEAUTHENTICATED)
      Station->ConnectContext.AssocState = STA_STARTED_ASSOCIATION;
  }
  if (state == STA_REMOTELY_DEAUTHENTICATED)
    StaAssociateComplete(Station, STA_DOT11_ASSOC_DEAUTHENTICATED | reason, STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING, 1);
  else if (state == STA_RECEIVED_AUTHENTICATE && Aborted)
    StaAssociateComplete(Station, STA_DOT11_ASSOC_CANCELLED, STA_WDI_ASSOC_CANCELLED, 1);
  else if (state == STA_RECEIVED_AUTHENTICATE)
    StaAssociateComplete(Station, STA_DOT11_ASSOC_UNREACHABLE, STA_WDI_ASSOC_ASSOC_TIMEOUT, 1);
}

// ----- U11 glue ----------------------------------------------------------------------------------------------------

namespace {
void U11_event_handler(U11_prot_event* Event, PVOID Context) {
  auto port = (PMP_PORT)Context;
  switch (Event->kind) {
    case U11_PROT_EVENT_TX_STATUS:
      WdiIndicateSendActionStatus(port,
                                  Event->u.tx.response_wait != 0
                                      ? (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE
                                      : (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SEND_RESPONSE_ACTION_FRAME_COMPLETE,
                                  Event->u.tx.status != 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS);
      break;
    case U11_PROT_EVENT_IND_RX_FRM:
      FT_LOG(0, "%s - U11_PROT_EVENT_IND_RX_FRM\n", "U11_event_handler");
      WdiIndicateActionFrame(port, Event->u.rx.src, Event->u.rx.body, Event->u.rx.body_len, Event->u.rx.chan);
      break;
    default: break;
  }
}
}  // namespace

NDIS_STATUS StaU11Attach(ieee80211_vap* Vap, PMP_PORT Port) {
  if (Vap == nullptr) return NDIS_STATUS_FAILURE;
  return ieee80211_U11_attach(Vap, U11_event_handler, Port) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID StaU11Detach(ieee80211_vap* Vap) {
  if (Vap != nullptr) ieee80211_U11_detach(Vap);
}

NDIS_STATUS StaU11SendActionFrame(PMP_PORT Port, ULONG BandId, ULONG Channel, const UCHAR* PeerAddress,
                                  ULONG SendTimeout, ULONG PostAckDwellTime, const UCHAR* Body, ULONG BodyLength,
                                  BOOLEAN IsRequest) {
  ieee80211_vap* vap = VapOf(Port);
  if (vap == nullptr) return NDIS_STATUS_FAILURE;
  return U11SendActionFrame(vap, BandId, Channel, PeerAddress, SendTimeout, PostAckDwellTime, Body, BodyLength,
                            IsRequest ? 1u : 0u) == 0
             ? NDIS_STATUS_SUCCESS
             : NDIS_STATUS_FAILURE;
}

NDIS_STATUS StaU11AbortSendActionFrame(PMP_PORT Port) {
  ieee80211_vap* vap = VapOf(Port);
  return vap != nullptr && wlan_U11_abort(vap) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS StaU11EndDwellTime(PMP_PORT Port) {
  ieee80211_vap* vap = VapOf(Port);
  return vap != nullptr && wlan_U11_end_dwell(vap) == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}
