// The station's association step after authentication: the (re)association request with the platform's and the
// driver's elements, one retry on a time-out, the AP's response, and a disassociation from the AP while associating
// or after; also the channel-switch announcement's block of the active AP and the test fixed rate.
#include <cstdarg>

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic_power.h"
#include "ports/station.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"

// Takes one association attempt from a finished authentication to its completion report.
// StaAssociate claims the waiting state, installs the elements and sends the request;
// Sta11AssocComplete later routes the outcome to StaReceiveAssociationResponse or to
// StaCancelAssociate, which retries or gives up. Connect state, association state and active AP
// are shared under the connect context's lock, which is released before a frame is sent or the
// attempt is completed. AsyncFuncCount carries one count for a request that is out, so a path that
// ends the request must give that count back.
#define ASSOC_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// Added to the AP's reason code when an established association ends, so reason 8 is passed on as
// 0x20008.
constexpr ULONG kDisassocIndicationFlag = 0x20000;
constexpr ULONG kDisassocFrameStatus = 14;
// Test-configuration parameters of the vap and the radio.
constexpr ULONG kParamChannelWidth = 57, kParamShortGi = 55, kParamTxStbc = 131, kParamRxStbc = 132, kParamLdpc = 130;
constexpr ULONG kParamFixedNss = 129, kParamFixedMcs = 128, kDeviceParamCwm = 15;

STA_CONNECT_CONTEXT& Ctx(PSTATION Station) { return Station->ConnectContext; }
PCSTR AssocName(PSTATION Station) { return StaAssocStateToString(Ctx(Station).AssocState); }
PCSTR ConnName(PSTATION Station) { return StaConnStateToString(Ctx(Station).ConnectState); }
// Interlocked because the count also changes in places where the connect lock is not held.
void Raise(PSTATION Station) { InterlockedIncrement(&Ctx(Station).AsyncFuncCount); }
void Lower(PSTATION Station) { InterlockedDecrement(&Ctx(Station).AsyncFuncCount); }

// The request is still out: waiting, or waiting after the AP disassociated (the attempt then ends through the
// request's own response or time-out).
bool Outstanding(ULONG AssocState) {
  return AssocState == STA_WAITING_FOR_ASSOCIATE || AssocState == STA_REMOTELY_DISASSOCIATED;
}

// An attempt given up after its association request went out: the access point may have taken the station as
// associated (its answer lost, late, or dropped here), so the station deauthenticates before the attempt ends and
// leaves no association behind on the other side.
void DeauthenticateFromActiveAp(PSTATION Station) {
  ieee80211_scan_entry* entry;
  {
    // The reference is taken while the lock still pins ActiveAP; without it the entry could go
    // away between the release and the disconnect below.
    NdisAcquireSpinLock(&Ctx(Station).Lock);
    entry = Ctx(Station).ActiveAP;
    if (entry != nullptr) wlan_scan_entry_add_reference(entry);
    NdisReleaseSpinLock(&Ctx(Station).Lock);
  }
  // The state is passed explicitly because the callers have already moved AssocState on, so the
  // record no longer shows that a request was out. A null entry is passed through when there is no
  // active AP.
  StaDisconnect(Station, entry, STA_WAITING_FOR_ASSOCIATE);
  if (entry != nullptr) wlan_scan_entry_remove_reference(entry);
}

// Appends `Length` bytes when they fit in the room left; returns whether they did.
bool Append(PUCHAR Buffer, ULONG* Used, const UCHAR* Data, ULONG Length) {
  // All or nothing: a refused block leaves *Used unchanged. The comparison is strict, so with 100
  // bytes of room 99 fit and 100 do not. *Used therefore stays below the buffer size and the
  // subtraction cannot wrap.
  if (Data == nullptr || Length == 0 || Length >= STA_AUTH_IE_BUFFER_SIZE - *Used) return false;
  RtlCopyMemory(Buffer + *Used, Data, Length);
  *Used += Length;
  return true;
}

}  // namespace

// FirstTime FALSE skips the fast-transition pause and keeps the retry counters; the time-out retry
// relies on that. Entry serves only the fast-transition indication, as the request itself goes out
// through the port's vap. Each failure return has already completed the attempt, so a caller must
// not complete it again.
NDIS_STATUS StaAssociate(PSTATION Station, ieee80211_scan_entry* Entry, BOOLEAN FirstTime) {
  static const char kFn[] = "StaAssociate";
  PMP_PORT port = &Station->Port;
  ASSOC_LOG(2, "==> %s \n", kFn);
  ASSOC_LOG(1, "%s: Port=%d State=(%s,%s) firstTime=%d Reassoc=%d AsyncFuncCount=%d\n", kFn, port->PortNumber,
            ConnName(Station), AssocName(Station), FirstTime, Station->ReassocPending,
            (LONG)Ctx(Station).AsyncFuncCount);
  if (FirstTime) {
    // A fast-transition roam pauses here. NDIS_STATUS_SUCCESS then means that the platform was
    // asked, not that a request went out: AssocState is untouched and no count has been raised.
    if ((Station->AssocParamFlags & STA_ASSOC_PARAM_FT) != 0 && Station->IsRoamTask) {
      const NDIS_STATUS ft = StaFTIndicateAssocParamsNeeded(Station, Entry);
      if (ft == NDIS_STATUS_SUCCESS) {
        ASSOC_LOG(1, "%s: WDI_FT_ASSOC_PARAMS_NEEDED sent to OS. Pausing Association \n", kFn);
        ASSOC_LOG(1, "%s: Port=%d Waiting on OK to Associate Event...\n", kFn, port->PortNumber);
        return NDIS_STATUS_SUCCESS;
      }
      ASSOC_LOG(1, "%s: Failed to send FT assoc params needed indication to OS \n", kFn);
      StaAssociateComplete(Station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1);
      return ft;
    }
  } else {
    ASSOC_LOG(1, "%s: Port=%d Received OK to Associate Event.\n", kFn, port->PortNumber);
  }
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  // Checked under the lock because a reset, disconnect or deauthentication may have come in since
  // authentication ended. The count is not raised yet, so this exit completes the attempt without
  // lowering it.
  if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT ||
      Ctx(Station).AssocState != STA_RECEIVED_AUTHENTICATE || port->Vap == nullptr) {
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Reset/Disconnect/Deauth while starting association\n", kFn, port->PortNumber);
    StaAssociateComplete(Station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_CANCELLED, 1);
    return NDIS_STATUS_FAILURE;
  }
  // Cleared for a new attempt only. If the retry cleared the time-out count too, it would never
  // reach its limit and a silent AP would be asked forever.
  if (FirstTime) {
    Station->AssociateTimeoutCount = 0;
    Station->IgnoredDisassocCount = 0;
  }
  Raise(Station);  // the response, the time-out or the cancel lowers it
  // The reassociation choice and the BSSID are copied under the lock, so the request sent after
  // the release uses a consistent pair.
  const bool reassoc = Station->ReassocPending != 0;
  UCHAR bssid[6];
  RtlCopyMemory(bssid, Station->ReassocBssid, 6);
  // The request goes out with the state set, so that its completion finds it.
  Ctx(Station).AssocState = STA_WAITING_FOR_ASSOCIATE;
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  // The elements are built outside the lock (the buffer is allocated); the request follows them. A request
  // without the elements the platform gave would associate on terms it did not ask for: it is not sent.
  const NDIS_STATUS ies = StaSetAssocIEs(Station);
  // A failure to set the elements is carried in rc, so it shares the rollback below with a request
  // that could not be sent.
  const int rc = ies != NDIS_STATUS_SUCCESS ? (int)ies
                 : reassoc                  ? wlan_mlme_reassoc_request(port->Vap, bssid, STA_ASSOC_TIMEOUT_MS)
                                            : wlan_mlme_assoc_request(port->Vap, STA_ASSOC_TIMEOUT_MS);
  if (rc == 0) return NDIS_STATUS_SUCCESS;
  ASSOC_LOG(1, "%s: Port=%d Unable to send Association Request packet\n", kFn, port->PortNumber);
  // Undoes the claim made above: the state leaves STA_WAITING_FOR_ASSOCIATE, so a stray completion
  // no longer finds a request outstanding, and the count raised for the request is given back
  // before the attempt is completed.
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  Lower(Station);
  StaAssociateComplete(Station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_REFUSED_AT_ONCE, 1);
  return (NDIS_STATUS)rc;
}

// Gathers the elements in a fixed order: those for this BSS, its fast-transition elements, the
// global ones, then the vendor ones. The joined block is handed to the vap for association request
// frames, so it must run before the request is sent.
NDIS_STATUS StaSetAssocIEs(PSTATION Station) {
  static const char kFn[] = "StaSetAssocIEs";
  PMP_PORT port = &Station->Port;
  ieee80211_vap* vap = port->Vap;
  if (vap == nullptr) return NDIS_STATUS_FAILURE;
  PUCHAR buffer = StaAllocIeBuffer(Station, STA_MLME_FRAME_TYPE_ASSOC_REQ, kFn, "%s: Port=%d Unable to allocate assoc IE buffer\n");
  if (buffer == nullptr) return NDIS_STATUS_RESOURCES;
  ULONG used = 0;
  // The predicate accepts every record, so the lookup sets no condition beyond its own match.
  if (const STA_BSS_ASSOC_PARAMS* p =
          StaFindBssAssocParams(Station, kFn, [](const STA_BSS_ASSOC_PARAMS&) { return true; })) {
    ASSOC_LOG(1, "%s: Found BSSID match \n", kFn);
    Append(buffer, &used, p->AssocIes, p->AssocIesLength);
    if (Append(buffer, &used, p->FtAssocIes, p->FtAssocIesLength))
      ASSOC_LOG(1, "%s: Append FT assoc IEs to frame, len = %d  \n", kFn, p->FtAssocIesLength);
  }
  // The global and vendor lists are copied under the lock, and their lengths are noted with them,
  // so the messages after the release describe what was really appended.
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  // Remembered for the failure message, since the vendor append may move `used` before it is
  // logged.
  const ULONG before_global = used;
  const bool global = Append(buffer, &used, Station->GlobalAssocIes.Data, Station->GlobalAssocIes.Length);
  const bool vendor = Append(buffer, &used, Station->VendorAssocIes.Data, Station->VendorAssocIes.Length);
  const ULONG global_length = Station->GlobalAssocIes.Length, vendor_length = Station->VendorAssocIes.Length;
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  if (global_length != 0) {
    if (global)
      ASSOC_LOG(1, "%s: Port=%d Append global association IEs, CvnAddAssocReqIEsLen=%d\n", kFn, port->PortNumber,
                global_length);
    else
      ASSOC_LOG(1, "%s: Port=%d Cannot copy global association IEs. ieBufferLen=%d CvnAddAssocReqIEsLen=%d\n", kFn,
                port->PortNumber, before_global, global_length);
  }
  if (vendor_length != 0) {
    if (vendor)
      ASSOC_LOG(1, "%s: Port=%d Append Cvn association IEs, CvnAddAssocReqIEsLen=%d\n", kFn, port->PortNumber,
                vendor_length);
    else
      ASSOC_LOG(1, "%s: Port=%d Cannot copy association IEs. ieBufferLen=%d CvnAddAssocReqIEsLen=%d\n", kFn,
                port->PortNumber, used, vendor_length);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // With nothing gathered, null and length 0 are passed instead of a pointer to an empty buffer.
  if (wlan_mlme_set_appie(vap, STA_MLME_FRAME_TYPE_ASSOC_REQ, used != 0 ? buffer : nullptr, used) != 0) {
    ASSOC_LOG(1, "%s: Port=%d wlan_mlme_set_appie(assoc) failed\n", kFn, port->PortNumber);
    status = NDIS_STATUS_RESOURCES;
  }
  // The buffer belongs to this function and is freed whether or not the vap took the elements.
  MpFreeMemory(buffer);
  // After a failed set, the vap is told to carry no elements for this frame type.
  if (status != NDIS_STATUS_SUCCESS) wlan_mlme_set_appie(vap, STA_MLME_FRAME_TYPE_ASSOC_REQ, nullptr, 0);
  return status;
}

// FrameStatus is 0 on success, the AP's own status code when it refused, and 1 when the attempt
// ended without a verdict from the AP.
VOID StaAssociateComplete(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus) {
  StaCompleteAssociationProcess(Station, Status, WdiStatus, FrameStatus);
}

// Callback that keeps a copy of the request frame for the station. The arguments are variadic, so
// the type read here must match what the caller passes. An empty frame is ignored and leaves the
// copy already held.
void Sta11AssocRequest(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  auto* buf = va_arg(ap, mgmt_buf*);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  if (buf == nullptr || buf->data == nullptr || buf->length == 0) return;
  StaKeepFrame(station, &station->AssocRequest, buf->data, buf->length);
  // StaKeepFrame's result is not looked at; a null Data afterwards is how a failed allocation
  // shows.
  if (station->AssocRequest.Data == nullptr)
    ASSOC_LOG(1, "%s: Port=%d Unable to allocate association request packet\n", "Sta11AssocRequest",
              station->Port.PortNumber);
}

// Callback for the end of a request. The variadic arguments are read in the order status,
// association id, frame buffer; changing the order or the types would misread them.
void Sta11AssocComplete(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  const ULONG ieee_status = va_arg(ap, ULONG);
  const ULONG aid = va_arg(ap, ULONG);
  void* wbuf = va_arg(ap, void*);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  const bool no_frame = ieee_status == (ULONG)STA_IEEE_STATUS_TIMEOUT || ieee_status == STA_IEEE_STATUS_AUTH_CANCELLED;
  // Only the two outcomes without a frame can be deferred. When one is, nothing here has been
  // touched and the request's count stays raised for the later handling. A real response is
  // handled at once.
  if (no_frame && StaDeferMlmeCompletion(station, STA_MLME_DEFERRED_ASSOC, ieee_status)) return;
  if (ieee_status == (ULONG)STA_IEEE_STATUS_TIMEOUT) {
    NdisAcquireSpinLock(&Ctx(station).Lock);
    // Read for the log only. The connect lock keeps ActiveAP in place during the read, and a
    // missing AP logs 0.
    const LONG rssi = Ctx(station).ActiveAP != nullptr
                          ? scan_entry_locked_read(Ctx(station).ActiveAP, &ieee80211_scan_entry::se_rssi)
                          : 0;
    NdisReleaseSpinLock(&Ctx(station).Lock);
    ASSOC_LOG(1, "%s, RSSI = %d\n", "STA Connection Failure: Assoc Timeout", rssi);
    StaCancelAssociate(station, TRUE);
  } else if (ieee_status == STA_IEEE_STATUS_AUTH_CANCELLED) {
    StaCancelAssociate(station, FALSE);
  } else {
    StaReceiveAssociationResponse(station, ieee_status, aid, wbuf);
  }
}

// Handles a time-out, a cancel, and a deauthentication that came while the request was out. Each
// path lowers the request's count exactly once; the retry does so before StaAssociate raises it
// for the new request.
VOID StaCancelAssociate(PSTATION Station, BOOLEAN IsTimeout) {
  static const char kFn[] = "StaCancelAssociate";
  PMP_PORT port = &Station->Port;
  ASSOC_LOG(1, "%s: Port=%d State=(%s,%s) AssociateTimeoutCount=%d AsyncFuncCount=%d timeout=%d\n", kFn,
            port->PortNumber, ConnName(Station), AssocName(Station), Station->AssociateTimeoutCount,
            (LONG)Ctx(Station).AsyncFuncCount, IsTimeout);
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  const ULONG state = Ctx(Station).AssocState;
  // Tested before IsTimeout, so a deauthentication is reported as such and never retried. The AP's
  // reason is added to the base status: reason 3 gives STA_DOT11_ASSOC_DEAUTHENTICATED + 3. No
  // deauthentication is sent back, as the AP has already ended the link.
  if (state == STA_REMOTELY_DEAUTHENTICATED) {
    const ULONG reason = Ctx(Station).DeauthReason;
    Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Deauthentication while waiting for association response\n", kFn, port->PortNumber);
    StaAssociateComplete(Station, STA_DOT11_ASSOC_DEAUTHENTICATED + reason, STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING, 1);
    Lower(Station);
    return;
  }
  // Another path has already moved the state on, so the attempt is not completed a second time;
  // only the count is returned.
  if (!Outstanding(state)) {
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Association completed/cancelled before timeout\n", kFn, port->PortNumber);
    Lower(Station);
    return;
  }
  if (IsTimeout) {
    ieee80211_scan_entry* entry = Ctx(Station).ActiveAP;
    // The first time-out makes the count 1 and retries; the second makes it 2 and falls through to
    // the failure below. Without an active AP there is no retry.
    if (++Station->AssociateTimeoutCount < 2 && entry != nullptr) {
      // StaAssociate accepts no other state, so the retry would be refused as cancelled without
      // this step back.
      Ctx(Station).AssocState = STA_RECEIVED_AUTHENTICATE;
      NdisReleaseSpinLock(&Ctx(Station).Lock);
      StaKeepFrame(Station, &Station->AssocRequest, nullptr, 0);
      Lower(Station);  // the new request raises it again
      if (StaAssociate(Station, entry, FALSE) == NDIS_STATUS_SUCCESS) {
        ASSOC_LOG(1, "%s: Port=%d Retry association operation AssociateTimeoutCount=%d\n", kFn, port->PortNumber,
                  Station->AssociateTimeoutCount);
      }
      return;  // a request that could not go out ended the attempt itself
    }
  }
  // Changed before the lock is released, so that a response arriving during the deauthentication
  // below is dropped as no longer outstanding.
  Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  ASSOC_LOG(1, "%s: Port=%d Cancelled the association Operation as it took too long\n", kFn, port->PortNumber);
  DeauthenticateFromActiveAp(Station);
  if (IsTimeout)
    StaAssociateComplete(Station, STA_DOT11_ASSOC_UNREACHABLE, STA_WDI_ASSOC_ASSOC_TIMEOUT, 1);
  else
    StaAssociateComplete(Station, STA_DOT11_ASSOC_CANCELLED, STA_WDI_ASSOC_CANCELLED, 1);
  Lower(Station);
}

// Handles an answer that carries the AP's verdict. The early checks settle races with a
// deauthentication, a time-out and a disconnect; after them the state is claimed under the lock,
// and the slower work follows the release.
VOID StaReceiveAssociationResponse(PSTATION Station, ULONG IeeeStatus, ULONG Aid, void* Wbuf) {
  static const char kFn[] = "StaReceiveAssociationResponse";
  PMP_PORT port = &Station->Port;
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  if (Ctx(Station).AssocState == STA_REMOTELY_DEAUTHENTICATED) {
    // The AP deauthenticated the station while the request was out: the attempt ends with that.
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    // The deauthentication branch there is tested first, so the TRUE starts no retry while that
    // state holds. That call also lowers the count, which is why it is not lowered here.
    StaCancelAssociate(Station, TRUE);
    return;
  }
  if (!Outstanding(Ctx(Station).AssocState)) {
    // The time-out was handled first and already ended the attempt (and gave back its count): this late response
    // is dropped.
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Association already timed out\n", kFn, port->PortNumber);
    return;
  }
  if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Reset/Disconnect before association completed\n", kFn, port->PortNumber);
    // An accepted station is registered at the AP and has to be removed there; after a refusal
    // there is nothing to undo.
    if (IeeeStatus == 0) DeauthenticateFromActiveAp(Station);
    Lower(Station);
    StaAssociateComplete(Station, STA_DOT11_ASSOC_CANCELLED, STA_WDI_ASSOC_CANCELLED, 1);
    return;
  }
  if (IeeeStatus != 0) {
    ASSOC_LOG(1, "%s: Port=%d Association failed by the access point with status %d\n", kFn, port->PortNumber,
              IeeeStatus);
    // Leaving the waiting state claims the response: a time-out handled later finds nothing
    // outstanding.
    Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
  } else {
    ASSOC_LOG(1, "%s: Port=%d Association response status SUCCESS. AID = %d\n", kFn, port->PortNumber, Aid);
    Station->Config.AssociationId = (USHORT)Aid;
    Ctx(Station).AssocState = STA_RECEIVED_ASSOCIATE;
  }
  ieee80211_scan_entry* entry = Ctx(Station).ActiveAP;
  // Set for refusals as well, unlike Config.AssociationId, which changes only on success and keeps
  // just the low 16 bits.
  Station->AssocIdCopy = Aid;
  Station->AssocResponseReceived = 1;
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  if (IeeeStatus == 0) {
    Hw11SetAssocId((PNIC)port->Adapter->pNic, Aid);
    const auto* roaming = (MpConfigGroup2*)MpGetConfigGroup(port->Adapter, MP_REG_GROUP_ROAMING);
    // The driver programs the roaming RSSI threshold only when LFR2_0Enabled is 0.
    if (roaming->LFR2_0Enabled == 0) StaProgramRoamRssiThreshold(Station);
    // The test settings are applied only when test values are present. The vap is checked again
    // because the lock is no longer held.
    if (!port->Adapter->TestValuesAbsent && port->Vap != nullptr) {
      wlan_set_param(port->Vap, kParamChannelWidth, Station->chBandWidth);
      StaApplyFixedRateConfig(Station);
      if (port->Scn != nullptr) wlan_set_device_param(port->Scn, kDeviceParamCwm, Station->cwmEnable);
      wlan_set_param(port->Vap, kParamShortGi, Station->sgiEnable);
      wlan_set_param(port->Vap, kParamTxStbc, Station->txSTBCEnable);
      wlan_set_param(port->Vap, kParamRxStbc, Station->rxSTBCEnable);
      wlan_set_param(port->Vap, kParamLdpc, Station->ldpcEnable);
    }
  }
  auto* buf = (mgmt_buf*)Wbuf;
  // The frame is kept for acceptance and refusal alike, and before the completion below so that it
  // is in place when the attempt is reported.
  if (buf != nullptr && buf->data != nullptr && buf->length != 0) {
    StaKeepFrame(Station, &Station->AssocResponse, buf->data, buf->length);
    if (Station->AssocResponse.Data == nullptr)
      ASSOC_LOG(1, "%s: Port=%d Unable to save association request packet\n", kFn, port->PortNumber);
  }
  if (entry != nullptr) {
    // Interrupt time counts units of 100 ns, so dividing by 10000 gives milliseconds: 50,000,000
    // becomes 5,000.
    const ULONGLONG now_ms = KeQueryInterruptTime() / 10000u;
    // The order is se_lock first, then se_frame_lock; taking them the other way round elsewhere
    // could deadlock. The association time needs both, the state only the outer one.
    NdisAcquireSpinLock(&entry->se_lock);
    NdisAcquireSpinLock(&entry->se_frame_lock);  // the candidate lists' ranking reads the time under it
    entry->se_last_assoc_time = now_ms;
    NdisReleaseSpinLock(&entry->se_frame_lock);
    entry->se_assoc_state = 3;
    NdisReleaseSpinLock(&entry->se_lock);
  }
  Lower(Station);
  // A refusal keeps the AP's code in two forms: status 17 is reported as
  // STA_DOT11_ASSOC_AP_REFUSED + 17 and as the plain frame status 17.
  if (IeeeStatus == 0)
    StaAssociateComplete(Station, STA_DOT11_ASSOC_SUCCESS, STA_WDI_ASSOC_SUCCESS, 0);
  else
    StaAssociateComplete(Station, STA_DOT11_ASSOC_AP_REFUSED + IeeeStatus, STA_WDI_ASSOC_ASSOC_REFUSED, IeeeStatus);
}

VOID StaApplyFixedRateConfig(PSTATION Station) {
  ieee80211_vap* vap = Station->Port.Vap;
  if (vap == nullptr) return;
  // Packs the low four bits of nss above the low three bits of mcs: nss 2 and mcs 7 give 16 + 7 =
  // 23 (0x17). The largest result is 0x7F, so bit 0x80 stays free for mode 1.
  const ULONG rate = ((Station->nss & 0xF) << 3) + (Station->mcs & 0x7);
  // For that example mode 1 writes 0x97 and mode 2 writes 0x17. Mode 0 writes 0, and mode 3 passes
  // nss and mcs unmasked through separate parameters. Other values leave the vap's rate as it is.
  switch (Station->fixedRate) {
    case 0: wlan_set_param(vap, IEEE80211_FIXED_RATE, 0); break;
    case 1: wlan_set_param(vap, IEEE80211_FIXED_RATE, 0x80 + rate); break;
    case 2: wlan_set_param(vap, IEEE80211_FIXED_RATE, rate); break;
    case 3:
      wlan_set_param(vap, kParamFixedNss, Station->nss);
      wlan_set_param(vap, kParamFixedMcs, Station->mcs);
      break;
    default: break;
  }
}

// ----- Disassociation and channel switch -------------------------------------------------------------------------------
void Sta11DisassocIndication(void* Arg, ...) {
  // The frame body is held in LastDisassoc only while the disassociation is handled, so that code
  // reached from here can use it; it is dropped again at the end.
  va_list ap;
  va_start(ap, Arg);
  const UCHAR* mac = va_arg(ap, const UCHAR*);
  const ULONG reason = va_arg(ap, ULONG);
  auto* buf = va_arg(ap, mgmt_buf*);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  ASSOC_LOG(1, "%s: Port=%d MAC=%02x:%02x:%02x:%02x:%02x:%02x reason=%08X\n", "Sta11DisassocIndication",
            station->Port.PortNumber, mac != nullptr ? mac[0] : 0, mac != nullptr ? mac[1] : 0,
            mac != nullptr ? mac[2] : 0, mac != nullptr ? mac[3] : 0, mac != nullptr ? mac[4] : 0,
            mac != nullptr ? mac[5] : 0, reason);
  // The 802.11 management header takes 24 bytes and the body follows it. A 26-byte frame keeps 2
  // bytes; one of exactly 24 has no body and is not kept.
  if (buf != nullptr && buf->data != nullptr && buf->length > 24)
    StaKeepFrame(station, &station->LastDisassoc, buf->data + 24, buf->length - 24);
  // A vap in another operating mode ignores the indication.
  if (station->Port.Vap != nullptr && station->Port.Vap->iv_opmode == IEEE80211_M_STA)
    StaReceiveDisassociation(station, reason);
  StaKeepFrame(station, &station->LastDisassoc, nullptr, 0);
}

// The count is raised for the whole call and lowered on both exits, which marks the station as
// busy while the link is taken down. Power save is set to 0 before the state is checked, so this
// happens even when the disassociation is then ignored.
VOID StaReceiveDisassociation(PSTATION Station, ULONG Reason) {
  static const char kFn[] = "StaReceiveDisassociation";
  PMP_PORT port = &Station->Port;
  Raise(Station);
  MpSetPowerSaveMode(port, 0);
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  const ULONG assoc = Ctx(Station).AssocState;
  // With no connection in progress, or before the AP has accepted the station, there is no
  // association to lose and the frame has no further effect.
  if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT || assoc < STA_RECEIVED_ASSOCIATE) {
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    Lower(Station);
    return;
  }
  // The lock is released before leaving, as that call tears the link down and must not run under a
  // spin lock held here.
  if (assoc == STA_ASSOCIATED) {
    NdisReleaseSpinLock(&Ctx(Station).Lock);
    ASSOC_LOG(1, "%s: Port=%d Received disassociation, reason %u - After we were associated\n", kFn,
              port->PortNumber, Reason);
    StaLeaveAfterApEnded(Station, Reason + kDisassocIndicationFlag, kDisassocFrameStatus, TRUE);
  } else {
    ASSOC_LOG(1, "%s: Port=%d Received disassociation, reason %u - While we were associating\n", kFn,
              port->PortNumber, Reason);
    // The attempt is not completed here; Outstanding() still counts this state as open. The
    // ignored frame is tallied until the next first-time association clears the counter.
    Ctx(Station).AssocState = STA_REMOTELY_DISASSOCIATED;
    Station->IgnoredDisassocCount++;
    NdisReleaseSpinLock(&Ctx(Station).Lock);
  }
  Lower(Station);
}

// Notes on the active AP's entry when the channel-switch block began and how many milliseconds it
// lasts. A second announcement overwrites the first, and without an active AP nothing is recorded.
void Sta11NotifyCsaReceived(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  const ULONG block_ms = va_arg(ap, ULONG);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  const ULONGLONG now_ms = KeQueryInterruptTime() / 10000u;
  // Held across the entry update so that ActiveAP cannot change meanwhile. The order is connect
  // lock, then the entry's frame lock.
  NdisAcquireSpinLock(&Ctx(station).Lock);
  if (ieee80211_scan_entry* entry = Ctx(station).ActiveAP) {
    // The intake lifts the block, and the candidate lists read it, under the entry's frame lock.
    NdisAcquireSpinLock(&entry->se_frame_lock);
    // Start and duration are written under one hold of the frame lock, so a reader never pairs a
    // new start with an old duration.
    entry->se_block_start = now_ms;
    entry->se_block_duration = block_ms;
    NdisReleaseSpinLock(&entry->se_frame_lock);
  }
  NdisReleaseSpinLock(&Ctx(station).Lock);
}
