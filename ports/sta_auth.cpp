// The station's authentication step after a join: the request with the platform's fast-transition authentication
// elements, the time-out with three retries, the response, and a deauthentication from the AP while associating
// or after.
#include <cstdarg>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/station.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"

#define AUTH_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kDeauthIndicationFlag = 0x10000;
constexpr ULONG kDeauthFrameStatus = 13;

STA_CONNECT_CONTEXT& AuthCtx(PSTATION Station) { return Station->ConnectContext; }
PCSTR AuthAssocName(PSTATION Station) { return StaAssocStateToString(AuthCtx(Station).AssocState); }
PCSTR AuthConnName(PSTATION Station) { return StaConnStateToString(AuthCtx(Station).ConnectState); }
// AsyncFuncCount counts work still in flight on the connect context. The raise made for an
// authentication request is lowered by whichever path ends that request, so a new exit must keep
// the pair balanced.
void AuthRaise(PSTATION Station) { InterlockedIncrement(&AuthCtx(Station).AsyncFuncCount); }
void AuthLower(PSTATION Station) { InterlockedDecrement(&AuthCtx(Station).AsyncFuncCount); }

// The frame of a management buffer, kept whole.
void KeepBuffer(PSTATION Station, STA_FRAME* Kept, void* Buffer, PCSTR Missing) {
  auto* buf = (mgmt_buf*)Buffer;
  if (buf == nullptr || buf->data == nullptr || buf->length == 0) return;
  StaKeepFrame(Station, Kept, buf->data, buf->length);
  if (Kept->Data == nullptr) AUTH_LOG(1, Missing, "Sta11Auth", Station->Port.PortNumber);
}

}  // namespace

// Starts a fresh attempt by zeroing both counters. Retries call StaStart80211Authentication
// directly instead, so the number of time-outs survives from one retry to the next.
NDIS_STATUS StaAuthenticate(PSTATION Station, ULONG TimeoutMs) {
  AUTH_LOG(1, "%s: Port=%d AuthenticateTimeout=%d AsyncFuncCount=%d\n", "StaAuthenticate", Station->Port.PortNumber,
           TimeoutMs, (LONG)AuthCtx(Station).AsyncFuncCount);
  Station->AuthenticateTimeoutCount = 0;
  Station->IgnoredDeauthCount = 0;
  return StaStart80211Authentication(Station, TimeoutMs);
}

// Returns NDIS_STATUS_SUCCESS when the request is out, and also when a disconnect got in first and
// was reported through StaAuthenticateComplete. Another value means the send failed, which has
// been reported too, so the caller must not complete again.
NDIS_STATUS StaStart80211Authentication(PSTATION Station, ULONG TimeoutMs) {
  static const char kFn[] = "StaStart80211Authentication";
  PMP_PORT port = &Station->Port;
  AUTH_LOG(1, "%s: Port=%d State=(%s,%s) AsyncFuncCount=%d\n", kFn, port->PortNumber, AuthConnName(Station),
           AuthAssocName(Station), (LONG)AuthCtx(Station).AsyncFuncCount);
  // The elements go on first: the request must carry them (a failure only leaves them out).
  StaSetAuthIEs(Station);
  NdisAcquireSpinLock(&AuthCtx(Station).Lock);
  if (AuthCtx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
    NdisReleaseSpinLock(&AuthCtx(Station).Lock);
    AUTH_LOG(1, "%s: Port=%d Reset/Disconnect while starting authentication\n", kFn, port->PortNumber);
    StaAuthenticateComplete(Station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_CANCELLED, 1);
    return NDIS_STATUS_SUCCESS;
  }
  Station->AuthenticateTimeout = TimeoutMs;
  // The waiting state and the raised count come before the request, so a completion that runs
  // before wlan_mlme_auth_request returns finds both in place. Set afterwards, the state could
  // overwrite the one that completion had written.
  AuthCtx(Station).AssocState = STA_WAITING_FOR_AUTHENTICATE;
  NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  AuthRaise(Station);  // the response, the time-out or the cancel lowers it
  const int rc = port->Vap != nullptr ? wlan_mlme_auth_request(port->Vap, TimeoutMs) : -1;
  if (rc == 0) return NDIS_STATUS_SUCCESS;
  AuthLower(Station);
  AUTH_LOG(1, "%s: Port=%d Unable to send authentication request packet\n", kFn, port->PortNumber);
  {
    NdisAcquireSpinLock(&AuthCtx(Station).Lock);
    if (AuthCtx(Station).AssocState == STA_WAITING_FOR_AUTHENTICATE)
      AuthCtx(Station).AssocState = STA_STARTED_ASSOCIATION;
    NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  }
  StaAuthenticateComplete(Station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1);
  return (NDIS_STATUS)rc;
}

NDIS_STATUS StaSetAuthIEs(PSTATION Station) {
  static const char kFn[] = "StaSetAuthIEs";
  PMP_PORT port = &Station->Port;
  ieee80211_vap* vap = port->Vap;
  if (vap == nullptr) return NDIS_STATUS_FAILURE;
  PUCHAR buffer = StaAllocIeBuffer(Station, STA_MLME_FRAME_TYPE_AUTH, kFn, "%s: Port=%d Unable to allocate auth IE buffer\n");
  if (buffer == nullptr) return NDIS_STATUS_RESOURCES;
  // Clearing first keeps the elements of an earlier AP out of this request when the present one
  // has no FT block.
  wlan_mlme_set_appie(vap, STA_MLME_FRAME_TYPE_AUTH, nullptr, 0);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const STA_BSS_ASSOC_PARAMS* p = StaFindBssAssocParams(
      Station, kFn, [](const STA_BSS_ASSOC_PARAMS& e) { return e.FtAuthIes != nullptr && e.FtAuthIesLength != 0; });
  if (p != nullptr) {
    ULONG copied = 0;
    // A block of STA_AUTH_IE_BUFFER_SIZE bytes or more is left out: copied stays 0, nothing is
    // set, and the status is still success.
    if (p->FtAuthIesLength < STA_AUTH_IE_BUFFER_SIZE) {
      RtlCopyMemory(buffer, p->FtAuthIes, p->FtAuthIesLength);
      copied = p->FtAuthIesLength;
      AUTH_LOG(1, "%s: Port=%d Append  FT authentication IEs, FTAddAuthReqIEsLen=%d\n", kFn, port->PortNumber, copied);
    }
    AUTH_LOG(1, "%s: Found BSSID in IE \n", kFn);
    if (copied != 0 && wlan_mlme_set_appie(vap, STA_MLME_FRAME_TYPE_AUTH, buffer, copied) != 0) {
      AUTH_LOG(1, "%s: Port=%d wlan_mlme_set_appie(assoc) failed\n", kFn, port->PortNumber);
      status = NDIS_STATUS_RESOURCES;
    }
  }
  MpFreeMemory(buffer);
  if (status != NDIS_STATUS_SUCCESS) wlan_mlme_set_appie(vap, STA_MLME_FRAME_TYPE_AUTH, nullptr, 0);
  return status;
}

void Sta11AuthRequest(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  void* wbuf = va_arg(ap, void*);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  if (wbuf == nullptr) {
    AUTH_LOG(1, "%s: Port=%d auth wbuf is NULL\n", "Sta11AuthRequest", station->Port.PortNumber);
    return;
  }
  KeepBuffer(station, &station->AuthRequest, wbuf, "%s: Port=%d Unable to allocate authentication request packet\n");
}

void Sta11AuthComplete(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  const ULONG ieee_status = va_arg(ap, ULONG);
  void* wbuf = va_arg(ap, void*);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  const bool no_frame = ieee_status == (ULONG)STA_IEEE_STATUS_TIMEOUT || ieee_status == STA_IEEE_STATUS_AUTH_CANCELLED;
  // A time-out or cancel needs no frame and may be put off. When StaDeferMlmeCompletion takes it
  // over, this function has not yet touched the state or the count.
  if (no_frame && StaDeferMlmeCompletion(station, STA_MLME_DEFERRED_AUTH, ieee_status)) return;
  AUTH_LOG(1, "%s: Port=%d State=(%s,%s) ieeeStatus=%d AsyncFuncCount=%d\n", "Sta11AuthComplete",
           station->Port.PortNumber, AuthConnName(station), AuthAssocName(station), ieee_status,
           (LONG)AuthCtx(station).AsyncFuncCount);
  if (ieee_status == (ULONG)STA_IEEE_STATUS_TIMEOUT) {
    NdisAcquireSpinLock(&AuthCtx(station).Lock);
    const LONG rssi = AuthCtx(station).ActiveAP != nullptr
                          ? scan_entry_locked_read(AuthCtx(station).ActiveAP, &ieee80211_scan_entry::se_rssi)
                          : 0;
    NdisReleaseSpinLock(&AuthCtx(station).Lock);
    AUTH_LOG(1, "%s, RSSI = %d\n", "STA Connection Failure: Auth Timeout", rssi);
    // The cancel lowers the count itself, on the retry path as well as the final one, so this
    // branch returns without AuthLower.
    StaCancelAuthenticate(station, TRUE);
    return;
  }
  if (ieee_status == STA_IEEE_STATUS_AUTH_CANCELLED) {
    StaCancelAuthenticate(station, FALSE);
    return;
  }
  if (ieee_status == 0)
    AUTH_LOG(1, "    Authentication response SUCCESS\n");
  else
    AUTH_LOG(1, "    Authentication failed by the access point with status %d\n", ieee_status);
  // A refusal carries the AP's code inside the status: code 17 gives STA_DOT11_ASSOC_AP_REFUSED +
  // 17.
  const ULONG status = ieee_status == 0 ? STA_DOT11_ASSOC_SUCCESS : STA_DOT11_ASSOC_AP_REFUSED + ieee_status;
  NdisAcquireSpinLock(&AuthCtx(station).Lock);
  // The state must be set before the completion, which on success goes on to StaAssociate:
  // StaReceiveDeauthentication ignores a deauthentication while the state is below
  // STA_RECEIVED_AUTHENTICATE.
  AuthCtx(station).AssocState = ieee_status == 0 ? STA_RECEIVED_AUTHENTICATE : STA_STARTED_ASSOCIATION;
  NdisReleaseSpinLock(&AuthCtx(station).Lock);
  KeepBuffer(station, &station->AuthResponse, wbuf, "%s: Port=%d Unable to save authentication response packet\n");
  StaAuthenticateComplete(station, status, ieee_status == 0 ? STA_WDI_ASSOC_SUCCESS : STA_WDI_ASSOC_AUTH_REFUSED,
                          ieee_status);
  AuthLower(station);
}

VOID StaCancelAuthenticate(PSTATION Station, BOOLEAN IsTimeout) {
  PMP_PORT port = &Station->Port;
  AUTH_LOG(1, "%s: Port=%d State=(%s,%s) AuthenticateTimeoutCount=%d AsyncFuncCount=%d\n", "StaCancelAuthenticate",
           port->PortNumber, AuthConnName(Station), AuthAssocName(Station), Station->AuthenticateTimeoutCount,
           (LONG)AuthCtx(Station).AsyncFuncCount);
  NdisAcquireSpinLock(&AuthCtx(Station).Lock);
  // The count before the increment decides: with three retries, time-outs that see 0, 1 and 2 send
  // again and the one that sees 3 gives up, so at most four requests go out. A cancel, a move into
  // D3 or a connection no longer ready rules a retry out.
  const ULONG before = Station->AuthenticateTimeoutCount++;
  const bool retry = before < STA_AUTH_RETRIES && IsTimeout &&
                     !MpAdapterTestPowerFlags(port->Adapter, MP_ADAPTER_PS_D3_ENTERING) &&
                     AuthCtx(Station).ConnectState >= STA_CONN_STATE_READY_TO_CONNECT;
  if (retry) AuthCtx(Station).AssocState = STA_ASSOC_STATE_JOINED;
  NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  if (retry) {
    // The old request's count is given back because the new start raises its own. A start that
    // fails to send has lowered its own again, so from 1 the count runs 0, 1, 0, and the raise
    // below makes it 1 for the cancel to lower.
    AuthLower(Station);
    if (StaStart80211Authentication(Station, Station->AuthenticateTimeout) == NDIS_STATUS_SUCCESS) return;
    AuthRaise(Station);  // the cancel below lowers it again
  }
  StaCancel80211Authentication(Station);
}

// Testing and leaving the waiting state under one lock hold keeps two callers from both reporting
// the result. After a failed retry the state is already STA_STARTED_ASSOCIATION, so this call
// skips a second completion and just lowers the count.
VOID StaCancel80211Authentication(PSTATION Station) {
  PMP_PORT port = &Station->Port;
  NdisAcquireSpinLock(&AuthCtx(Station).Lock);
  const bool outstanding = AuthCtx(Station).AssocState == STA_WAITING_FOR_AUTHENTICATE;
  if (outstanding) AuthCtx(Station).AssocState = STA_STARTED_ASSOCIATION;
  NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  if (outstanding) {
    AUTH_LOG(1, "%s: Port=%d Cancelled the authenticate Operation as it took too long\n",
             "StaCancel80211Authentication", port->PortNumber);
    StaAuthenticateComplete(Station, STA_DOT11_ASSOC_UNREACHABLE, STA_WDI_ASSOC_AUTH_TIMEOUT, 1);
  } else {
    AUTH_LOG(1, "%s: Port=%d Authentication completed/cancelled before timeout\n", "StaCancel80211Authentication",
             port->PortNumber);
  }
  AuthLower(Station);
}

// Turns the result into the next step: a failure ends the whole association process with the given
// statuses, while a success marks the active scan entry and goes on to StaAssociate.
VOID StaAuthenticateComplete(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus) {
  static const char kFn[] = "StaAuthenticateComplete";
  PMP_PORT port = &Station->Port;
  AUTH_LOG(1, "%s: Port=%d State=(%s,%s) Status=%lu WdiStatus:%lu FrameStatus=%lu AsyncFuncCount=%d\n", kFn,
           port->PortNumber, AuthConnName(Station), AuthAssocName(Station), Status, WdiStatus, FrameStatus,
           (LONG)AuthCtx(Station).AsyncFuncCount);
  if (Status != STA_DOT11_ASSOC_SUCCESS) {
    StaCompleteAssociationProcess(Station, Status, WdiStatus, FrameStatus);
    return;
  }
  NdisAcquireSpinLock(&AuthCtx(Station).Lock);
  ieee80211_scan_entry* entry = AuthCtx(Station).ActiveAP;
  if (entry != nullptr) entry->se_assoc_state = 2;
  NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  const NDIS_STATUS status = StaAssociate(Station, entry, TRUE);
  if (status != NDIS_STATUS_SUCCESS)
    AUTH_LOG(1, "%s: Port=%d State=(%s,%s) StaAssociate failed ndisStatus=%08X\n", kFn, port->PortNumber,
             AuthConnName(Station), AuthAssocName(Station), status);
}

// ----- Deauthentication ------------------------------------------------------------------------------------------------
void Sta11DeauthIndication(void* Arg, const UCHAR* Mac, USHORT Reason, ULONG) {
  auto* station = (PSTATION)Arg;
  // The body of the frame goes with the disassociation indication this one may cause; a generated indication
  // has none.
  const mgmt_buf* frame = wlan_mlme_indicated_deauth_frame(station->Port.Vap, Mac, Reason);
  // An 802.11 management header is 24 bytes, so the body starts there: a 26-byte frame leaves the
  // 2 bytes of the reason code. A frame of exactly 24 has no body to keep.
  if (frame != nullptr && frame->length > 24) StaKeepFrame(station, &station->LastDeauth, frame->data + 24, frame->length - 24);
  if (station->Port.Vap != nullptr && station->Port.Vap->iv_opmode == IEEE80211_M_STA)
    StaReceiveDeauthentication(station, Reason);
  // The body belongs to this indication alone; dropping it here keeps it from being attached to a
  // later one that has no frame.
  StaKeepFrame(station, &station->LastDeauth, nullptr, 0);
}

// Acts by how far the connection has come: before the authentication response the deauthentication
// is counted and ignored, once associated the station leaves, and in between it is just recorded.
VOID StaReceiveDeauthentication(PSTATION Station, ULONG Reason) {
  static const char kFn[] = "StaReceiveDeauthentication";
  PMP_PORT port = &Station->Port;
  AuthRaise(Station);
  MpSetPowerSaveMode(port, 0);
  NdisAcquireSpinLock(&AuthCtx(Station).Lock);
  const ULONG assoc = AuthCtx(Station).AssocState;
  // Both tests rely on the numeric order of the states, so a new state must be placed with them in
  // mind.
  if (AuthCtx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT || assoc < STA_RECEIVED_AUTHENTICATE) {
    Station->IgnoredDeauthCount++;
    NdisReleaseSpinLock(&AuthCtx(Station).Lock);
    AuthLower(Station);
    return;
  }
  if (assoc == STA_ASSOCIATED) {
    NdisReleaseSpinLock(&AuthCtx(Station).Lock);
    AUTH_LOG(1, "%s: Port=%d Received deauth, reason %u - after we were associated\n", kFn, port->PortNumber, Reason);
    // Sta11DeauthIndication passes a 16-bit reason, so adding the flag at bit 16 leaves the reason
    // intact below it: 7 becomes 0x10007.
    StaLeaveAfterApEnded(Station, Reason + kDeauthIndicationFlag, kDeauthFrameStatus, FALSE);
  } else {
    AUTH_LOG(1, "%s: Port=%d Received deauth, reason %u - while we were associating\n", kFn, port->PortNumber,
             Reason);
    // Nothing is completed here. Reason and state are written under one lock hold, so a reader
    // under that lock that sees STA_REMOTELY_DEAUTHENTICATED, such as
    // Sta11UpdateFTReAssocBssParams, also finds the matching reason.
    AuthCtx(Station).DeauthReason = Reason;
    AuthCtx(Station).AssocState = STA_REMOTELY_DEAUTHENTICATED;
    NdisReleaseSpinLock(&AuthCtx(Station).Lock);
  }
  AuthLower(Station);
}
