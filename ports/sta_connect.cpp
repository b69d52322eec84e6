// The station's connect: one candidate AP at a time from the vap's candidate list, each attempt a join, an
// authentication and an association driven through the MLME, each ending in one WDI association result; the whole
// connect ends in one connect completion. The disconnect side: the connection reset, the leave frames and the WDI
// disassociation indication.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "offload/ol_power.h"
#include "platform/wdi/wdi_message.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/node.h"
#include "umac/core/power_save.h"
#include "umac/core/rsn.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

// Runs a station's connection from candidate list to teardown. StaConnectStart builds the list,
// StartNextCandidate begins an attempt, and StaJoin hands over to Sta11JoinCompleteInfra, whose
// outcome ends in StaCompleteAssociationProcess; that function moves to the next candidate or
// finishes through StaConnectComplete. ConnectState is the gate: once a reset lowers it below
// STA_CONN_STATE_READY_TO_CONNECT, no further step starts, while AssocState records how far the
// attempt got. ActiveAP owns one reference to its scan entry, and AsyncFuncCount holds off a reset
// while work is outstanding. State changes happen under the connect lock; waits, MLME calls and
// indications are made after it is released.
#define CONN_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kFrameTag = VK_TAG('C', 'v', 'n', 'F');
constexpr ULONG kHeaderLength = 24;
constexpr ULONG kBeaconFilterCsa = 0x20;
constexpr NDIS_STATUS kJoinPending = (NDIS_STATUS)0xC0232001L;
// StaJoin reports this request result as kJoinPending. StaStartAssociationProcess accepts nothing
// but NDIS_STATUS_SUCCESS, so it handles that value as a synchronous join failure.
constexpr int kJoinBusy = 0x3FFFFFF3;
constexpr ULONG kDeferredDrainMs = 5000;  // a deferred completion's wait for the firmware is at most 2 s
constexpr ULONG kRsnMgmtCipherParam = 2;  // the vap's group management cipher (RSN parameter 2)
// WDI status indications of an attempt's result and of a disassociation.
constexpr NDIS_STATUS kIndicationAssociationResult = (NDIS_STATUS)0x4005004CL;
constexpr NDIS_STATUS kIndicationDisassociation = (NDIS_STATUS)0x40050033L;

using Locked = StaConnectLock;

STA_CONNECT_CONTEXT& Ctx(PSTATION Station) { return Station->ConnectContext; }
PMP_PORT PortOf(PSTATION Station) { return &Station->Port; }

MpConfigGroup3* Protocol(PSTATION Station) {
  return (MpConfigGroup3*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_PROTOCOL);
}

// The three name helpers read the states without the lock. Their results go into trace lines, so a
// value that changes meanwhile costs nothing but an outdated name.
PCSTR AssocName(PSTATION Station) { return StaAssocStateToString(Ctx(Station).AssocState); }
PCSTR ConnName(PSTATION Station) { return StaConnStateToString(Ctx(Station).ConnectState); }
PCSTR RoamName(PSTATION Station) { return StaRoamStateToString(Station->RoamingState); }

// Counts work a reset must wait for. StaConnectStart and StaConnectStop raise it for
// StaConnectComplete to lower, and StaJoin raises it for Sta11JoinCompleteInfra to lower. Every
// early return between a raise and its completion has to lower it itself, or
// StaWaitForAsyncFuncComplete runs into its time-out.
void Raise(PSTATION Station) { InterlockedIncrement(&Ctx(Station).AsyncFuncCount); }
void Lower(PSTATION Station) { InterlockedDecrement(&Ctx(Station).AsyncFuncCount); }

// Clearing the pointer makes a second call on the same record harmless. It takes no lock, so where
// a frame may be replaced at the same time the caller first moves it into a local record, as
// StaKeepFrame does.
void FreeFrame(STA_FRAME* Frame) {
  if (Frame->Data != nullptr) MpFreeMemory(Frame->Data);
  Frame->Data = nullptr;
  Frame->Length = 0;
}

// A copy of a kept frame's body (after the 24-byte header, or whole when `Whole`), taken under the lock; null when
// there is none or no memory.
PUCHAR CopyBody(PSTATION Station, const STA_FRAME& Frame, bool Whole, ULONG* Length) {
  *Length = 0;
  PUCHAR copy = nullptr;
  Locked lock(Station);
  const ULONG skip = Whole ? 0 : kHeaderLength;
  // A frame no longer than the skipped header counts as absent: with the header skipped, 100 bytes
  // give a 76-byte body, while 24 bytes give null and length 0. The lock stays held through the
  // copy, because StaKeepFrame could otherwise swap the buffer out and free it between this test
  // and the copy.
  if (Frame.Data == nullptr || Frame.Length <= skip) return nullptr;
  copy = (PUCHAR)MpAllocateMemory(Station->Port.MiniportAdapterHandle, Frame.Length - skip, kFrameTag, 16,
                                  "StaCopyFrame", __LINE__, 0);
  if (copy == nullptr) return nullptr;
  RtlCopyMemory(copy, Frame.Data + skip, Frame.Length - skip);
  *Length = Frame.Length - skip;
  return copy;
}

void FreeCopy(PUCHAR Copy) {
  if (Copy != nullptr) MpFreeMemory(Copy);
}

// The association result answers the connect or roam task: it carries that task's transaction id. Other
// indications are unsolicited (transaction id 0).
void IndicateGenerated(PSTATION Station, ULONG MessageId, NDIS_STATUS Code, const VOID* Params,
                       BOOLEAN OfTask = FALSE) {
  PMP_PORT port = PortOf(Station);
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The generator is told to leave room for the message header, which is filled in below once the
  // buffer exists. If it fails, nothing is indicated and the caller is not told.
  if (WdiGenerateMessage(MessageId, Params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer) !=
      NDIS_STATUS_SUCCESS) {
    CONN_LOG(1, "[ERROR] WDI %s:%d \n", "StaIndicate", __LINE__);
    return;
  }
  auto* header = (WDI_MESSAGE_HEADER*)buffer;
  header->PortId = (USHORT)port->PortNumber;
  PMP_PORT_ASSOC_ATTEMPT attempt = &port->AssocAttempt;
  if (OfTask) header->TransactionId = attempt->Header.TransactionId;
  WdiIndicateStatus(port->Adapter, Code, attempt->RequestId, buffer, length);
  // The buffer belongs to this function and goes back to the allocator it came from as soon as the
  // indication call returns.
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
}

// Takes the active AP away under the lock (the caller then owns its reference).
ieee80211_scan_entry* TakeActiveAp(PSTATION Station) {
  ieee80211_scan_entry* entry = Ctx(Station).ActiveAP;
  Ctx(Station).ActiveAP = nullptr;
  return entry;
}

// The next candidates from `From` on until one attempt starts; false when none did (or the connect was reset).
bool StartNextCandidate(PSTATION Station, ULONG From, ULONG* Status) {
  ieee80211_vap* vap = Station->Port.Vap;
  const ULONG count = vap != nullptr ? wlan_candidate_list_count(vap) : 0;
  // The position lives in the station record because an attempt usually fails later, in a
  // completion, which resumes at CandidateIndex + 1. With three candidates, if 0 fails
  // asynchronously the next call starts at 1; if 1 then fails synchronously, the loop itself goes
  // on to 2. When From equals the count the loop does not run and *Status keeps the caller's
  // value.
  for (Station->CandidateIndex = From; Station->CandidateIndex < count; Station->CandidateIndex++) {
    ieee80211_scan_entry* entry = wlan_candidate_list_get(vap, Station->CandidateIndex);
    {
      Locked lock(Station);
      // The gate is tested again for each candidate, since a reset may lower it while the previous
      // one is failing. Setting *Status here turns the caller's exhausted result into a cancelled
      // one.
      if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
        CONN_LOG(1, "Connection aborted due to reset, etc\n");
        *Status = STA_DOT11_ASSOC_CANCELLED;
        return false;
      }
      Ctx(Station).AssocState = STA_READY_TO_ASSOCIATE;
    }
    // Each candidate starts without fast transition; a roam decides it for its own target.
    if (vap != nullptr) wlan_set_radio_roam_flag(vap->iv_ic, 0);
    // A candidate that fails synchronously has already had its association result indicated and
    // its reference dropped, so the loop can simply move on.
    if (StaStartAssociationProcess(Station, entry) == NDIS_STATUS_SUCCESS) return true;
  }
  return false;
}

}  // namespace

// ----- Context ---------------------------------------------------------------------------------------------------------
NDIS_STATUS StaInitializeConnectionContext(PSTATION Station) {
  {
    // ActiveAP is cleared without dropping a reference, so the record must not own a scan entry
    // when this runs.
    Locked lock(Station);
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
    Ctx(Station).ConnectState = STA_CONN_STATE_DISCONNECTED;
    Ctx(Station).ActiveAP = nullptr;
  }
  Station->JoinTimeoutCount = 0;
  Station->CandidateIndex = 0;
  Station->ScanForConnectCount = 0;
  Station->RecordFlags = 0;
  Station->DisassocIndicationPending = 0;
  Station->DisconnectCompletePending = 0;
  StaInitializeFtInfo(Station);
  NdisAcquireSpinLock(&Ctx(Station).RoamLock);
  Station->RoamingState = STA_ROAM_STATE_IDLE;
  NdisReleaseSpinLock(&Ctx(Station).RoamLock);
  CONN_LOG(2, "%s: Port=%d\n", "StaInitializeRoamingSequence", Station->Port.PortNumber);
  Station->RoamStartTime = 0;
  Station->MlmeWorkItem = NdisAllocateIoWorkItem(Station->Port.MiniportAdapterHandle);
  if (Station->MlmeWorkItem == nullptr) return NDIS_STATUS_RESOURCES;
  // If the timer cannot be allocated, its status is returned with the work item still in place;
  // StaFreeConnectionContext is what releases it.
  return MpTimerAlloc(Station->Port.MiniportAdapterHandle, (PMP_TIMER*)&Station->FtParamsTimer,
                      StaFtParamsTimerCallback, Station);
}

VOID StaFreeConnectionContext(PSTATION Station) {
  for (STA_FRAME* f : {&Station->LastDeauth, &Station->LastDisassoc, &Station->AuthRequest, &Station->AuthResponse,
                       &Station->AssocRequest, &Station->AssocResponse, &Station->GlobalAssocIes,
                       &Station->VendorAssocIes})
    FreeFrame(f);
  StaFreePerBssAssocParams(Station);
  StaFreeFtInfo(Station);
  // The timer may hand its ending to the work item: it goes first.
  MpTimerFree((PMP_TIMER*)&Station->FtParamsTimer);
  if (Station->MlmeWorkItem != nullptr) {
    // A completion handed to the work item still runs on this record.
    for (ULONG waited = 0; ReadAcquire(&Station->MlmeDeferred) != 0 && waited < kDeferredDrainMs; waited += 10)
      Port11WaitMs(10);
    // The item is released after the wait for MlmeDeferred above, because its routine works on
    // this station record. Clearing the pointer lets a second call skip the whole step.
    NdisFreeIoWorkItem(Station->MlmeWorkItem);
    Station->MlmeWorkItem = nullptr;
  }
}

namespace {

// Re-runs a completion that arrived at DISPATCH_LEVEL. Work items run at PASSIVE_LEVEL, so when
// the handler asks StaDeferMlmeCompletion again it gets FALSE and does its work this time.
VOID MlmeCompletionWorkItem(PVOID Context, NDIS_HANDLE) {
  auto* station = (PSTATION)Context;
  // Both values are copied out first: the handler may start a new request whose completion is
  // deferred in turn and overwrites these fields.
  const ULONG kind = station->DeferredKind, status = station->DeferredStatus;
  switch (kind) {
    // The cast matters because the handler takes variable arguments and reads exactly a LONG from
    // them; the compiler would not convert the type.
    case STA_MLME_DEFERRED_JOIN: Sta11JoinCompleteInfra(station, (LONG)status); break;
    case STA_MLME_DEFERRED_AUTH: Sta11AuthComplete(station, status, (void*)nullptr); break;
    case STA_MLME_DEFERRED_FT_WAIT: StaEndFtParamsWait(station, FALSE); break;
    default: Sta11AssocComplete(station, status, 0u, (void*)nullptr); break;
  }
  // This must stay the last access to the station, since StaFreeConnectionContext takes a zero
  // count as leave to free the work item.
  InterlockedDecrement(&station->MlmeDeferred);
}

}  // namespace

// Returns TRUE when the completion was handed to the work item; the caller must then return at
// once, without lowering any count, because the handler will run again from the start. FALSE means
// the IRQL already allows blocking work and the caller goes on inline.
BOOLEAN StaDeferMlmeCompletion(PSTATION Station, ULONG Kind, ULONG IeeeStatus) {
  if (KeGetCurrentIrql() < DISPATCH_LEVEL) return FALSE;
  // One MLME request is outstanding at a time, so one completion is deferred at a time; the work item may be
  // queued again once its routine runs (a retry's time-out).
  InterlockedIncrement(&Station->MlmeDeferred);
  Station->DeferredKind = Kind;
  Station->DeferredStatus = IeeeStatus;
  // Queued last, since the routine may start at once on another processor and reads the kind and
  // status set above. The count was raised before that, so teardown cannot see zero while the item
  // is queued.
  NdisQueueIoWorkItem(Station->MlmeWorkItem, MlmeCompletionWorkItem, Station);
  return TRUE;
}

// Replaces a kept frame with a private copy. The copy is made before the lock is taken and the old
// buffer is freed after it is released, so the lock covers just the swap. A null or empty frame
// clears the record, and so does a failed allocation, which leaves no stale frame behind.
VOID StaKeepFrame(PSTATION Station, STA_FRAME* Kept, const UCHAR* Frame, ULONG Length) {
  PUCHAR copy = nullptr;
  if (Frame != nullptr && Length != 0) {
    copy = (PUCHAR)MpAllocateMemory(Station->Port.MiniportAdapterHandle, Length, kFrameTag, 16, "StaKeepFrame",
                                    __LINE__, 0);
    if (copy != nullptr) RtlCopyMemory(copy, Frame, Length);
  }
  STA_FRAME old;
  {
    Locked lock(Station);
    old = *Kept;
    Kept->Data = copy;
    Kept->Length = copy != nullptr ? Length : 0;
  }
  FreeFrame(&old);
}

// Polls every 10 ms and tests the count before the limit, so the count is read once more after the
// last sleep. With TimeoutMs 25 it looks at 0, 10, 20 and 30 ms and then gives up; with 0 it looks
// once and does not sleep. The caller must be at an IRQL where waiting is allowed.
BOOLEAN StaWaitForAsyncFuncComplete(PSTATION Station, ULONG TimeoutMs) {
  for (ULONG waited = 0;; waited += 10) {
    if (ReadAcquire(&Ctx(Station).AsyncFuncCount) == 0) return TRUE;
    if (waited >= TimeoutMs) break;
    Port11WaitMs(10);
  }
  CONN_LOG(0, "%s: Port=%d AsyncFuncCount=%d Timeout. Should not occur normally! Investigate.\n",
           "StaWaitForAsyncFuncComplete", Station->Port.PortNumber, (LONG)Ctx(Station).AsyncFuncCount);
  return FALSE;
}

namespace {
// From the start of an attempt (join, authentication, association) to its result; a remote deauthentication or
// disassociation is an ending, not a step.
bool AssociationRunning(ULONG AssocState) {
  switch (AssocState) {
    case STA_STARTED_ASSOCIATION:
    case STA_WAITING_FOR_JOIN:
    case STA_ASSOC_STATE_JOINED:
    case STA_WAITING_FOR_AUTHENTICATE:
    case STA_RECEIVED_AUTHENTICATE:
    case STA_WAITING_FOR_ASSOCIATE:
    case STA_RECEIVED_ASSOCIATE: return true;
    // STA_READY_TO_ASSOCIATE lands here, so the gap between two candidates reads as not running
    // even though the connect goes on.
    default: return false;
  }
}
constexpr ULONG kAssocFinishWaitMs = 400;
constexpr ULONG kAssocFinishPollMs = 10;
}  // namespace

// Waits for a running attempt on the port in slot 0, and returns at once if that port is missing
// or is not a station. It reads the state 41 times with 40 sleeps of 10 ms between them, 400 ms in
// all. Reaching the limit is logged but not reported to the caller.
VOID Sta11WaitForAssocFinish(PADAPTER Adapter) {
  PMP_PORT port = Adapter != nullptr ? (PMP_PORT)Adapter->PortList[0] : nullptr;
  if (port == nullptr || port->PortType != EXTSTA_PORT) return;
  PSTATION station = StaFromPort(port);
  for (ULONG waited = 0;; waited += kAssocFinishPollMs) {
    ULONG state;
    {
      Locked lock(station);
      state = Ctx(station).AssocState;
    }
    if (!AssociationRunning(state)) return;
    if (waited >= kAssocFinishWaitMs) break;
    Port11WaitMs(kAssocFinishPollMs);
  }
  CONN_LOG(1, "%s: Port=%d association still running after %u ms\n", "Sta11WaitForAssocFinish", port->PortNumber,
           kAssocFinishWaitMs);
}

// ----- Connect -----------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11Connect(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  // The candidate walk applies to infrastructure networks; for another BSS type nothing has been
  // changed when this returns.
  if (station->Config.BssType != STA_BSS_TYPE_INFRASTRUCTURE) return NDIS_STATUS_INVALID_DEVICE_STATE;
  MpSetPowerSaveMode(Port, 0);
  return StaConnectStart(station, TRUE);
}

// Success means that an attempt is under way and its outcome will arrive through
// StaConnectComplete. Failure comes in two kinds: a refused start or an empty candidate list
// returns without a connect completion, whereas a list whose candidates all failed synchronously
// has already been completed when this returns.
NDIS_STATUS StaConnectStart(PSTATION Station, BOOLEAN FirstAttempt) {
  static const char kFn[] = "StaConnectStart";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d FirstAttempt=%d ScanForConnectCount=%d AsyncFuncCount=%d RoamingState=%s\n", kFn,
           port->PortNumber, FirstAttempt, Station->ScanForConnectCount, (LONG)Ctx(Station).AsyncFuncCount,
           RoamName(Station));
  for (ULONG i = 0; i < Station->Config.DesiredBssidCount && i < STA_DESIRED_BSSID_MAX; i++) {
    const UCHAR* b = Station->Config.DesiredBssidList[i];
    CONN_LOG(1, "%s: %02x:%02x:%02x:%02x:%02x:%02x\n", kFn, b[0], b[1], b[2], b[3], b[4], b[5]);
  }
  Raise(Station);
  NdisAcquireSpinLock(&Ctx(Station).Lock);
  // Zeroing the length alone is enough to hide the old frames: CopyBody treats length 0 as no
  // frame. The buffers stay attached until StaKeepFrame or StaFreeConnectionContext frees them.
  Station->LastDeauth.Length = 0;
  Station->LastDisassoc.Length = 0;
  // A vendor element given for one connect (flag bit 1) is sent with this one and kept from then on as an
  // ordinary one (bits 01).
  if (Station->VendorAssocIes.Data != nullptr && (Station->VendorAssocIeFlags & 0x2) != 0) {
    // Just the two low bits change, so flags of 0x2 become 0x1 and 0x6 becomes 0x5.
    Station->VendorAssocIeFlags = (Station->VendorAssocIeFlags & ~0x3u) | 0x1;
    CONN_LOG(1, "%s: Port=%d Flip the Cvn Assoc Req IE flags=0x%x\n", kFn, port->PortNumber,
             Station->VendorAssocIeFlags);
  }
  // A later attempt continues a connect that is already open, so the gate must stand exactly at
  // ready-to-connect. A reset that came in between has moved it, and the attempt is refused.
  if (!FirstAttempt) {
    if (Ctx(Station).ConnectState != STA_CONN_STATE_READY_TO_CONNECT) {
      NdisReleaseSpinLock(&Ctx(Station).Lock);
      Lower(Station);
      CONN_LOG(1, "Connecting while not expected to connect\n");
      return NDIS_STATUS_FAILURE;
    }
  } else {
    Station->RoamStartTime = 0;
    // StaCompleteAssociationProcess asks for a retry while this count is below 2, so starting at 2
    // means that running out of candidates ends the connect.
    Station->ScanForConnectCount = 2;
    if (Sta11IsScanInProgress(port)) {
      // Waiting for scans blocks and cannot be done under the spin lock. The state may change
      // meanwhile, which is why ConnectState is tested after the lock has been taken again and not
      // before.
      NdisReleaseSpinLock(&Ctx(Station).Lock);
      CONN_LOG(1, "External scan already in progress. Cancel current scan, keep continue connect.\n");
      StaWaitForStationScans(Station);
      NdisAcquireSpinLock(&Ctx(Station).Lock);
    }
    if (Ctx(Station).ConnectState != STA_CONN_STATE_DISCONNECTED) {
      NdisReleaseSpinLock(&Ctx(Station).Lock);
      Lower(Station);
      CONN_LOG(1, "Connecting while connected/in reset\n");
      return NDIS_STATUS_RESET_IN_PROGRESS;
    }
    if (port->Vap != nullptr) wlan_set_radio_assoc_flag(port->Vap->iv_ic, 0);
    StaFtClearInstalledMarks(Station);
  }
  Ctx(Station).ConnectState = STA_CONN_STATE_READY_TO_CONNECT;
  Ctx(Station).AssocState = STA_READY_TO_ASSOCIATE;
  NdisReleaseSpinLock(&Ctx(Station).Lock);

  if (StaGetCandidateAPList(port, FALSE, 3) != NDIS_STATUS_SUCCESS || port->Vap == nullptr ||
      wlan_candidate_list_count(port->Vap) == 0) {
    CONN_LOG(1, "[ERROR] WDI %s:%d,Unable to obtain candidate AP \n", kFn, __LINE__);
    {
      Locked lock(Station);
      // StaConnectComplete does not run on this path, so the states and the count are restored
      // here. ConnectState goes back to disconnected for a first attempt, and then only if no
      // reset has lowered it already, because the reset's own state must not be overwritten.
      Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
      if (FirstAttempt && Ctx(Station).ConnectState > STA_CONN_STATE_IN_RESET)
        Ctx(Station).ConnectState = STA_CONN_STATE_DISCONNECTED;
    }
    Lower(Station);
    return NDIS_STATUS_FAILURE;
  }
  {
    Locked lock(Station);
    // Marks the connect as owing a completion. Until StaIndicateConnectionCompletion clears the
    // mark, Sta11DisconnectInfra refuses to run.
    Station->RecordFlags |= STA_RECORD_CONNECTION_START;
  }
  // This is the default outcome; StartNextCandidate replaces it only when it finds that a reset
  // has closed the gate.
  ULONG status = STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED;
  if (StartNextCandidate(Station, 0, &status)) return NDIS_STATUS_SUCCESS;
  StaConnectComplete(Station, status, FALSE);
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS StaConnectStop(PSTATION Station) {
  for (ULONG i = 0; i < Station->Config.DesiredBssidCount && i < STA_DESIRED_BSSID_MAX; i++) {
    const UCHAR* b = Station->Config.DesiredBssidList[i];
    CONN_LOG(1, "%s: %02x:%02x:%02x:%02x:%02x:%02x\n", "StaConnectStop", b[0], b[1], b[2], b[3], b[4], b[5]);
  }
  // Nothing is started here: the raise exists to balance the lowering at the end of
  // StaConnectComplete, which reports the connect as exhausted.
  Raise(Station);
  StaConnectComplete(Station, STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED, FALSE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaConnectAbort(PSTATION Station) {
  CONN_LOG(1, "[INFO] WDI %s:%d \n", "StaConnectAbort", __LINE__);
  if (Station->Port.Vap != nullptr) {
    // The list goes before the cancel, because the cancelled attempt's completion may look for
    // another candidate and StartNextCandidate takes its count from this same list. The function
    // neither changes ConnectState nor waits; the connect ends through the attempt's own
    // completion.
    wlan_candidate_list_free(Station->Port.Vap);
    wlan_mlme_cancel(Station->Port.Vap);
  }
  // A roam paused for the platform's FT parameters has no MLME request to cancel: the pause itself ends.
  StaEndFtParamsWait(Station, TRUE);
  return NDIS_STATUS_SUCCESS;
}

// ----- One attempt -------------------------------------------------------------------------------------------------------
NDIS_STATUS StaStartAssociationProcess(PSTATION Station, ieee80211_scan_entry* Entry) {
  static const char kFn[] = "StaStartAssociationProcess";
  PMP_PORT port = PortOf(Station);
  // Without an entry there is no BSS to report on, so this returns before any state, reference or
  // indication is touched.
  if (Entry == nullptr) return NDIS_STATUS_FAILURE;
  UCHAR b[6];
  wlan_scan_entry_copy_bssid(Entry, b);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  CONN_LOG(1, "%s: Port=%d State=(%s,%s), AP: %02x:%02x:%02x:%02x:%02x:%02x Ch=%3d\n", kFn, port->PortNumber,
           ConnName(Station), AssocName(Station), b[0], b[1], b[2], b[3], b[4], b[5],
           chan != nullptr ? chan->ic_ieee : 0);
  {
    Locked lock(Station);
    // The vap learns whether this association is a roam: its own-BSS beacon check then also holds the BSS to the
    // phy mode and channel it roams to.
    if (port->Vap != nullptr)
      InterlockedExchange((volatile LONG*)&port->Vap->iv_sta_roaming,
                          Ctx(Station).ConnectState == STA_CONN_STATE_READY_TO_ROAM ? 1 : 0);
    if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
      Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
      Ctx(Station).ActiveAP = nullptr;
      CONN_LOG(1, "%s: Port=%d failed because in reset\n", kFn, port->PortNumber);
      return NDIS_STATUS_FAILURE;
    }
    Station->JoinTimeoutCount = 0;
    // The reference is taken in the same lock hold that publishes the entry in ActiveAP, and from
    // then on it belongs to that field. Whoever clears the field must release it: the synchronous
    // failure below, StaCompleteAssociationProcess, StaResetConnection or StaLeaveAfterApEnded.
    wlan_scan_entry_add_reference(Entry);
    Ctx(Station).ActiveAP = Entry;
    Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
    Entry->se_assoc_state = 1;
  }
  ULONG timeout = STA_JOIN_TIMEOUT_MS;
  ieee80211_channel* join_chan = ieee80211_scan_entry_channel(Entry);
  // Rejoining after a lost connection uses its own time limits, with a separate one when the
  // candidate sits on a radar (DFS) channel.
  if (StaIsLastConnectionRecoverRequired(Station))
    timeout = join_chan != nullptr && (join_chan->ic_flags & IEEE80211_CHAN_DFS) != 0
                  ? STA_JOIN_TIMEOUT_RECOVERY_RADAR_MS
                  : STA_JOIN_TIMEOUT_RECOVERY_MS;
  MpSetPowerSaveMode(port, 0);
  NDIS_STATUS status = StaJoin(Station, Entry, timeout);
  // Success says only that the join was accepted; its result comes to Sta11JoinCompleteInfra.
  if (status == NDIS_STATUS_SUCCESS) return status;
  CONN_LOG(1, "Join failed synchronously\n");
  // The result is indicated while ActiveAP still holds the reference, because the indication reads
  // the BSSID, channel and beacon from the entry.
  StaIndicateAssociationCompletion(Station, Entry, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_JOIN_FAILURE, 1);
  ieee80211_scan_entry* taken;
  {
    Locked lock(Station);
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
    taken = TakeActiveAp(Station);
  }
  StaClearLastConnectionContext(Station);
  // Another path may have emptied ActiveAP in the meantime. It then owns the reference, and
  // dropping it here as well would release it twice.
  if (taken != nullptr) wlan_scan_entry_remove_reference(taken);
  return status;
}

// Sends one join request for an entry that ActiveAP keeps referenced. Once the state has moved to
// waiting-for-join, a failure puts it back to started, and the caller has to end the attempt,
// since no completion will do so.
NDIS_STATUS StaJoin(PSTATION Station, ieee80211_scan_entry* Entry, ULONG TimeoutMs) {
  static const char kFn[] = "StaJoin";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d State=(%s,%s), AsyncFuncCount=%d\n", kFn, port->PortNumber, ConnName(Station),
           AssocName(Station), (LONG)Ctx(Station).AsyncFuncCount);
  {
    Locked lock(Station);
    if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
      CONN_LOG(1, "Disconnect/reset while attempting to join\n");
      return NDIS_STATUS_FAILURE;
    }
    Ctx(Station).AssocState = STA_WAITING_FOR_JOIN;
  }
  if (Port11WaitForDeferredOperations(port, MP_PORT_SYNC_DEFER) != NDIS_STATUS_SUCCESS) {
    CONN_LOG(1, "%s: reset is in progress abort roaming\n", kFn);
    Locked lock(Station);
    Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
    return NDIS_STATUS_FAILURE;
  }
  ieee80211_vap* vap = port->Vap;
  // The pending mark and the count are both set before the request goes out, because the
  // completion may run before the call returns and undoes both.
  wlan_vap_set_join_pending(vap);
  Raise(Station);  // the join's completion lowers it
  int rc = wlan_mlme_join_infra(vap, Entry, TimeoutMs);
  // A refused request gets no completion, so its mark and count are taken back here.
  if (rc != 0) {
    wlan_vap_clear_join_pending(vap);
    Lower(Station);
  }
  Port11NotifyVapEvent(port, 1);
  // An abort that arrived before the request existed had nothing to cancel. Looking at the flag
  // again after sending closes that gap.
  if (port->ConnRoamAbortRequested) wlan_mlme_cancel(vap);
  if (rc == 0 || (NDIS_STATUS)rc == kJoinPending) return NDIS_STATUS_SUCCESS;
  Locked lock(Station);
  Ctx(Station).AssocState = STA_STARTED_ASSOCIATION;
  return rc == kJoinBusy ? kJoinPending : (NDIS_STATUS)rc;
}

// A BSS of an infrastructure network fixes the group cipher: the vap notes the one the BSS announced.
VOID StaUpdateMulticastCipherAlgorithm(PSTATION Station) {
  ieee80211_vap* vap = PortOf(Station)->Vap;
  ieee80211_node* bss = vap != nullptr ? ieee80211_ref_bss_node(vap) : nullptr;
  if (bss == nullptr) return;
  const bool ess = (bss->ni_capinfo & IEEE80211_CAPINFO_ESS) != 0;
  // The node is needed for its capability field alone; with the answer in a local, the reference
  // can go before either way out.
  ieee80211_free_node(bss);
  if (!ess) return;
  vap->iv_bss_mcast_cipher = (UCHAR)wlan_get_bss_mcast_cipher(vap);
  vap->iv_mcast_cipher_from_bss = 1;
}

// Ends the join and picks what follows: authentication on success, one more join after a first
// time-out, otherwise the end of the attempt. Each path that is not deferred lowers the count
// StaJoin raised exactly once. The caller must pass the status as a LONG, the type read from the
// variable arguments.
void Sta11JoinCompleteInfra(void* Arg, ...) {
  va_list ap;
  va_start(ap, Arg);
  const LONG ieee_status = va_arg(ap, LONG);
  va_end(ap);
  auto* station = (PSTATION)Arg;
  if (StaDeferMlmeCompletion(station, STA_MLME_DEFERRED_JOIN, (ULONG)ieee_status)) return;
  PMP_PORT port = PortOf(station);
  if (port->Vap != nullptr) wlan_vap_clear_join_pending(port->Vap);
  ULONG previous;
  {
    NdisAcquireSpinLock(&Ctx(station).Lock);
    // Kept because the time-out branch overwrites AssocState before it chooses which time-out code
    // to report.
    previous = Ctx(station).AssocState;
    const bool connecting = Ctx(station).ConnectState >= STA_CONN_STATE_READY_TO_CONNECT;
    if (ieee_status == 0 && connecting) {
      Ctx(station).AssocState = STA_ASSOC_STATE_JOINED;
      NdisReleaseSpinLock(&Ctx(station).Lock);
      CONN_LOG(1, "Join successful\n");
      StaUpdateMulticastCipherAlgorithm(station);
      Sta11SetRoamConfig(station);
      // A request that cannot be sent ends the attempt inside the authentication start; ending it here again
      // would end the next candidate's attempt.
      StaAuthenticate(station, STA_AUTHENTICATE_TIMEOUT_MS);
      // The join's count is given up after the authentication start has returned, so a reset
      // waiting for zero cannot proceed in the middle of it.
      Lower(station);
      return;
    }
    NdisReleaseSpinLock(&Ctx(station).Lock);
  }
  // The join itself worked, but a reset has closed the gate since, so the attempt is reported as
  // cancelled.
  if (ieee_status == 0) {
    {
      Locked lock(station);
      Ctx(station).AssocState = STA_STARTED_ASSOCIATION;
    }
    CONN_LOG(1, "Join aborted\n");
    StaCompleteAssociationProcess(station, STA_DOT11_ASSOC_CANCELLED, STA_WDI_ASSOC_CANCELLED, 1);
  } else if (ieee_status == STA_IEEE_STATUS_TIMEOUT) {
    CONN_LOG(1, "Join failed asynchronously with ieee status 0x%x\n", ieee_status);
    ieee80211_scan_entry* entry;
    bool retry = false;
    {
      Locked lock(station);
      entry = Ctx(station).ActiveAP;
      station->JoinTimeoutCount++;
      const bool recovery = StaIsLastConnectionRecoverRequired(station) != FALSE;
      ieee80211_channel* chan = entry != nullptr ? ieee80211_scan_entry_channel(entry) : nullptr;
      const bool radar = chan != nullptr && (chan->ic_flags & IEEE80211_CHAN_DFS) != 0;
      // The count was set to 0 at the start of the attempt, so the first time-out makes it 1 and
      // allows a retry, and the second makes it 2 and does not. A recovery join on a radar channel
      // gets no retry even at 1.
      retry = entry != nullptr && station->JoinTimeoutCount < 2 && (!recovery || !radar);
      if (entry != nullptr)
        CONN_LOG(1, "%s, RSSI = %d\n", "STA Connection Failure: Join Timeout", (int)wlan_scan_entry_rssi(entry));
      Ctx(station).AssocState = STA_STARTED_ASSOCIATION;
    }
    if (retry) {
      const ULONG timeout = StaIsLastConnectionRecoverRequired(station) ? STA_JOIN_TIMEOUT_RECOVERY_MS : STA_JOIN_TIMEOUT_MS;
      // The BSS set up by the timed-out join is stopped before the same entry is joined again.
      Port11StopResetBss(port, 4, FALSE);
      CONN_LOG(1, "Retry join operation JoinTimeoutCount=%d\n", station->JoinTimeoutCount);
      if (StaJoin(station, entry, timeout) == NDIS_STATUS_SUCCESS) {
        // StaJoin has raised its own count by now, so the total does not dip between the two joins
        // and a waiting reset keeps waiting.
        Lower(station);
        return;
      }
      CONN_LOG(1, "Join retry failed synchronously\n");
    }
    if (entry != nullptr) wlan_scan_entry_reset_timestamp(entry);
    // Chosen from the state found on entry: a time-out while the join was still awaited gets the
    // plain code, and one that found another state gets the late code.
    StaCompleteAssociationProcess(
        station, STA_DOT11_ASSOC_UNREACHABLE,
        previous == STA_WAITING_FOR_JOIN ? STA_WDI_ASSOC_JOIN_TIMEOUT : STA_WDI_ASSOC_JOIN_TIMEOUT_LATE, 1);
  } else if (ieee_status == STA_IEEE_STATUS_CANCELLED) {
    StaCompleteAssociationProcess(station, STA_DOT11_ASSOC_CANCELLED, STA_WDI_ASSOC_CANCELLED, 1);
  } else {
    StaCompleteAssociationProcess(station, STA_DOT11_ASSOC_SYSTEM_ERROR, STA_WDI_ASSOC_JOIN_FAILURE, 1);
  }
  Lower(station);
}

// Ends one attempt, and on the last one the connect as well. It must run once per attempt: a
// second call would act on whatever ActiveAP holds by then, which may be the next candidate.
// Status steers the control flow here, while WdiStatus and FrameStatus are what the platform is
// told.
VOID StaCompleteAssociationProcess(PSTATION Station, ULONG Status, ULONG WdiStatus, ULONG FrameStatus) {
  static const char kFn[] = "StaCompleteAssociationProcess";
  PMP_PORT port = PortOf(Station);
  ieee80211_vap* vap = port->Vap;
  CONN_LOG(1,
           "%s: Port=%d State=(%s,%s), Status=%d WdiStatus=%d FrameStatus=%d ScanForConnectCount=%d "
           "AsyncFuncCount=%d RoamingState=%s\n",
           kFn, port->PortNumber, ConnName(Station), AssocName(Station), Status, WdiStatus, FrameStatus,
           Station->ScanForConnectCount, (LONG)Ctx(Station).AsyncFuncCount, RoamName(Station));
  ieee80211_scan_entry* entry;
  {
    Locked lock(Station);
    Ctx(Station).BeaconMissInProgress = 0;
    entry = Ctx(Station).ActiveAP;
  }
  // Success cannot be reported without an entry, since the BSSID to authorize and the contents of
  // the result come from it.
  if (Status == STA_DOT11_ASSOC_SUCCESS && entry == nullptr) {
    CONN_LOG(1, "%s: Port=%d (Status == 0) && (pAPEntry==NULL)\n", kFn, port->PortNumber);
    Status = STA_DOT11_ASSOC_FAILURE;
  }
  if (Status == STA_DOT11_ASSOC_SUCCESS) {
    if (vap != nullptr) {
      UCHAR bssid[6];
      wlan_scan_entry_copy_bssid(entry, bssid);
      wlan_node_set_authorize_state(vap, 1, bssid);
    }
  } else {
    Port11StopResetBss(port, 4, FALSE);
  }
  // The indication normally releases the kept association frames. With no entry there is no
  // indication, so they are freed here and cannot leak into the next attempt's result.
  if (entry == nullptr) {
    FreeFrame(&Station->AssocRequest);
    FreeFrame(&Station->AssocResponse);
  } else {
    StaIndicateAssociationCompletion(Station, entry, Status, WdiStatus, FrameStatus);
  }

  if (Status == STA_DOT11_ASSOC_SUCCESS) {
    {
      Locked lock(Station);
      Ctx(Station).AssocState = STA_ASSOCIATED;
      Station->RoamStartTime = 0;
    }
    StaClearLastConnectionContext(Station);
    // An RSN, WPA or WAPI element in the kept frame marks the network as secured. The frame view
    // ends with the lambda and only the answer leaves it.
    const bool secured = [entry] {
      const scan_entry_frame frame(entry);
      return frame.slot(SE_IE_RSN) != nullptr || frame.slot(SE_IE_WPA) != nullptr ||
             frame.slot(SE_IE_WAPI) != nullptr;
    }();
    if (secured) {
      USHORT requestor = 0;
      PULONG scan_id = nullptr;
      CONN_LOG(1, "4-way handshake necessary\n");
      // Scans of the station's own requestor are cancelled so that they do not take the radio off
      // the channel during the key handshake.
      if (Sta11GetScanIdentifiers(port, &requestor, &scan_id) == NDIS_STATUS_SUCCESS && vap != nullptr)
        wlan_scan_cancel(vap, requestor, 0x1000000u, 0x4000000u);
    }
    const MpConfigGroup3* g3 = Protocol(Station);
    // Methods other than 1 and 2 leave keep-alive unconfigured. A failure here or in the
    // power-save call below is just logged, and the association stands.
    if (vap != nullptr && (g3->keepAliveMethod == 1 || g3->keepAliveMethod == 2)) {
      if (wlan_config_keep_alive(vap, 1, g3->keepAliveMethod, g3->keepAliveInterval, nullptr, nullptr, nullptr) == 0)
        CONN_LOG(1, "%s: wlan_config_keep_alive successfully mode = %d\n", kFn, 1);
      else
        CONN_LOG(1, "%s: wlan_config_keep_alive faild mode = %d\n", kFn, 1);
    }
    const ULONG ps = Station->Config.PowerSaveLevel != 0 ? 2u : 0u;
    if (vap != nullptr && wlan_set_powersave(vap, ps) == 0)
      CONN_LOG(1, "%s: set powersave mode = %d\n", kFn, ps);
    else
      CONN_LOG(1, "%s: wlan_set_powersave faild mode = %d\n", kFn, ps);
    StaSetBeaconFilter(Station);
    // The attempt's success completes the connect.
    StaConnectComplete(Station, STA_DOT11_ASSOC_SUCCESS, FALSE);
    return;
  }

  CONN_LOG(1, "Association process has failed with status 0x%x\n", Status);
  ULONG connect_status;
  bool give_up;
  {
    Locked lock(Station);
    // A cancelled attempt ends the whole connect, and so does a gate lowered by a reset, even if
    // the attempt itself failed for another reason.
    give_up = Status == STA_DOT11_ASSOC_CANCELLED || Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT;
    Ctx(Station).AssocState = give_up ? STA_NOT_ASSOCIATED : STA_READY_TO_ASSOCIATE;
    connect_status = give_up ? STA_DOT11_ASSOC_CANCELLED : STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED;
    // The return value is not needed: `entry`, read at the top, is the same pointer and now
    // carries the reference until it is released below.
    TakeActiveAp(Station);
  }
  if (give_up) {
    CONN_LOG(1, "We give up attempting to connect\n");
    StaClearLastConnectionContext(Station);
  } else {
    CONN_LOG(1, "We will continue attempting to connect\n");
    if (StaIsLastConnectionRecoverRequired(Station))
      StaSetFastScanRequired(Station);
    else
      StaClearLastConnectionContext(Station);
  }
  if (entry != nullptr) {
    if (Status != STA_DOT11_ASSOC_CANCELLED) {
      const bool too_many = Status == STA_DOT11_ASSOC_AP_REFUSED + STA_IEEE_STATUS_TOO_MANY_STATIONS;
      // The cost depends on the failure: 6 when the access point refused because it is full, 4
      // when it did not answer, 2 otherwise. A refusal is coded as a base plus the IEEE status,
      // hence the comparison with a sum. An entry at cost 0 whose join timed out twice ends at 4,
      // added once for the attempt.
      const ULONG added = too_many ? 6 : (Status == STA_DOT11_ASSOC_UNREACHABLE ? 4 : 2);
      // Lock order: the entry lock is the outer one and the frame lock is nested inside it. Code
      // that needs both must take them in this order.
      NdisAcquireSpinLock(&entry->se_lock);
      entry->se_assoc_state = 1;
      // Interrupt time counts in 100 ns units, so dividing by 10000 gives milliseconds: 50,000,000
      // becomes 5000.
      const ULONGLONG now_ms = KeQueryInterruptTime() / 10000u;
      // The cost and marks are the BSS's: every vap's candidate list reads them, under the entry's frame lock.
      NdisAcquireSpinLock(&entry->se_frame_lock);
      entry->se_assoc_cost += added;
      const ULONG cost = entry->se_assoc_cost;
      entry->se_last_disconnect_time = now_ms;
      entry->se_demerit = 1;
      if (FrameStatus == STA_IEEE_STATUS_TOO_MANY_STATIONS) {
        entry->se_status |= 1;
        entry->se_bad_ap_time = now_ms;
      }
      NdisReleaseSpinLock(&entry->se_frame_lock);
      if (too_many)
        CONN_LOG(1, "Association failed because of too many: %d\n", cost);
      else if (Status == STA_DOT11_ASSOC_UNREACHABLE)
        CONN_LOG(1, "Association failed because of no response: %d\n", cost);
      if (FrameStatus == STA_IEEE_STATUS_TOO_MANY_STATIONS) {
        UCHAR b[6];
        wlan_scan_entry_copy_bssid(entry, b);
        CONN_LOG(1, "AP = %02X:%02X:%02X:%02X:%02X:%02X can't handle more STAs, set bad AP flag. \n", b[0], b[1], b[2],
                 b[3], b[4], b[5]);
      }
      NdisReleaseSpinLock(&entry->se_lock);
    }
    // Released last, because the cost, the marks and the trace lines above all still use the
    // entry.
    wlan_scan_entry_remove_reference(entry);
  }
  BOOLEAN retry = FALSE;
  if (!give_up) {
    // Starting one past the failed candidate means it is not tried again in this walk. If an
    // attempt starts, the connect stays open and keeps the count raised in StaConnectStart. If
    // none does, connect_status is exhausted, or cancelled when a reset stepped in.
    if (StartNextCandidate(Station, Station->CandidateIndex + 1, &connect_status)) return;
    retry = Station->ScanForConnectCount < 2;
  }
  StaConnectComplete(Station, connect_status, retry);
}

// ----- The end of a connect ----------------------------------------------------------------------------------------------
VOID StaConnectComplete(PSTATION Station, ULONG CompletionStatus, BOOLEAN RetryConnection) {
  static const char kFn[] = "StaConnectComplete";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d State=(%s,%s), CompletionStatus=%d bRetryConnection=%d AsyncFuncCount=%d RoamingState=%s\n",
           kFn, port->PortNumber, ConnName(Station), AssocName(Station), CompletionStatus, RetryConnection,
           (LONG)Ctx(Station).AsyncFuncCount, RoamName(Station));
  // From here the function closes a connect or a roam, successful or not, and must run once for
  // each raise made in StaConnectStart or StaConnectStop.
  const bool failed = CompletionStatus != STA_DOT11_ASSOC_SUCCESS;
  if (failed) {
    Station->Config.AssociationId = 0;
    Port11SetState(port, MP_PORT_STATE_INIT);
  }
  if (port->Vap != nullptr) wlan_candidate_list_free(port->Vap);
  StaFtReset(Station);
  BOOLEAN as_roam = FALSE;
  UCHAR bssid[6] = {};
  bool have_bssid = false;
  {
    Locked lock(Station);
    // During a reset both states are left alone, because StaResetConnection sets their final
    // values itself.
    if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) {
      CONN_LOG(1, "[ERROR] WDI %s:%d: In WDI, ConnectComplete cannot happen during reset\n", kFn, __LINE__);
    } else {
      as_roam = Ctx(Station).ConnectState != STA_CONN_STATE_READY_TO_CONNECT;
      if (failed)
        Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
      else
        Station->ConnectedOnce = 1;
      // Set for a failure too. The failed branch further down turns it into disconnected, after
      // the completion has been reported and the scan table flushed.
      Ctx(Station).ConnectState = STA_CONN_STATE_READY_TO_ROAM;
    }
    if (Ctx(Station).ActiveAP != nullptr) {
      // The address is copied under the lock because this function holds no reference of its own
      // to the entry.
      wlan_scan_entry_copy_bssid(Ctx(Station).ActiveAP, bssid);
      have_bssid = true;
    }
  }
  if (have_bssid && !failed)
    CONN_LOG(1, "Succesfully connected to 0x%x:0x%x:0x%x:0x%x:0x%x:0x%x\n", bssid[0], bssid[1], bssid[2], bssid[3],
             bssid[4], bssid[5]);
  CONN_LOG(1, "%s: StaConnectComplete, bCompleteRoam = 0x%x, CompletionStatus = 0x%x\n", kFn, as_roam,
           CompletionStatus);
  // The task that is open decides which completion is sent; as_roam, derived from the state, is
  // only logged.
  if (Station->IsRoamTask)
    StaCompleteRoamingSequence(Station, CompletionStatus);
  else
    StaIndicateConnectionCompletion(Station, CompletionStatus);

  {
    // A better access point a scan found is answered by this connect or roam: the next scans find out anew.
    Locked lock(Station);
    Ctx(Station).RoamRequested = 0;
    Station->RoamNeeded = 0;
  }
  __atomic_store_n(&Station->FwRoamTrigger, (UCHAR)0, __ATOMIC_RELEASE);
  __atomic_store_n(&Station->FwRoamTriggerCount, 0u, __ATOMIC_RELEASE);
  if (port->Vap != nullptr) {
    static const UCHAR kWildcard[1][6] = {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
    // Leaves a single broadcast address as the desired list, so the BSSIDs wanted for this connect
    // do not narrow the next one.
    wlan_aplist_set_desired_bssidlist(port->Vap, 1, kWildcard);
    const MpConfigGroup3* g3 = Protocol(Station);
    // The configured power-save state is applied only when dynamic SMPS is off.
    if (g3->smpsDynamic == 0) {
      if (wlan_set_smps_state(port->Vap, g3->smPowerSaveState) == 0)
        CONN_LOG(1, "%s: Set SM power save state to %d.", kFn, g3->smPowerSaveState);
      else
        CONN_LOG(1, "%s: Set SM power save state to %d failed.", kFn, g3->smPowerSaveState);
    }
  }
  if (failed) {
    if (port->Vap != nullptr) wlan_scan_table_flush(port->Vap);
    Locked lock(Station);
    if (Ctx(Station).ConnectState >= STA_CONN_STATE_READY_TO_CONNECT)
      Ctx(Station).ConnectState = STA_CONN_STATE_DISCONNECTED;
  }
  StaReportLinkQuality(Station, TRUE);
  // Gives back the count raised when the connect was opened; a reset waiting in
  // StaWaitForAsyncFuncComplete may go on from here.
  Lower(Station);
  Station->ReassocPending = 0;
  RtlZeroMemory(Station->ReassocBssid, 6);
  StaUpdateDevicePowerMode(Station);
}

VOID StaIndicateConnectionCompletion(PSTATION Station, ULONG Status) {
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d Status=%lu\n", "StaIndicateConnectionCompletion", port->PortNumber, Status);
  NDIS_STATUS task = Status == STA_DOT11_ASSOC_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  // An abort request outranks the result: the task is reported as aborted even if the association
  // succeeded.
  if (Status == STA_DOT11_ASSOC_CANCELLED || port->ConnRoamAbortRequested) task = NDIS_STATUS_REQUEST_ABORTED;
  Port11IndicateAssociationResult(port, task, FALSE);
  bool was_started;
  {
    Locked lock(Station);
    was_started = (Station->RecordFlags & STA_RECORD_CONNECTION_START) != 0;
    // Read and cleared in one lock hold, so one connect yields one started mark. Once it is clear
    // a disconnect is accepted again, and a second completion for the same connect shows up as the
    // error below.
    Station->RecordFlags &= ~STA_RECORD_CONNECTION_START;
  }
  if (!was_started && !Mp11IsHaltInProgress(port->Adapter))
    CONN_LOG(1, "[ERROR] WDI %s:%d \n", "StaIndicateConnectionCompletion", __LINE__);
}

// Reports one attempt and then drops the four kept authentication and association frames, whether
// or not an indication went out. The caller must hold a reference to Entry, which is read
// throughout.
NDIS_STATUS StaIndicateAssociationCompletion(PSTATION Station, ieee80211_scan_entry* Entry, ULONG Status,
                                             ULONG WdiStatus, ULONG FrameStatus) {
  static const char kFn[] = "StaWdiIndicateAssociationCompletion";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d Status=%lu, WdiStatus=%lu\n", "StaIndicateAssociationCompletion", port->PortNumber, Status,
           WdiStatus);
  if (Status == STA_DOT11_ASSOC_SUCCESS) {
    Locked lock(Station);
    // From now on the platform is owed a disassociation. Sta11DisconnectInfra postpones its
    // completion while this is set, and StaCompleteDisassociationProcess clears it.
    Station->DisassocIndicationPending = 1;
    WriteRelease(&port->WdiState.LinkStateIndicated, FALSE);
    WriteRelease(&port->WdiState.RoamingIndicated, FALSE);
  }
  WDI_ASSOCIATION_RESULT_PARAMETERS r;
  RtlZeroMemory(&r, sizeof(r));
  wlan_scan_entry_copy_bssid(Entry, r.PeerMacAddress);
  r.AssociationStatus = WdiStatus;
  r.StatusCode = FrameStatus;
  r.Present |= 1u << 8;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  if (WdiStatus == STA_WDI_ASSOC_SUCCESS) {
    ieee80211_vap* vap = port->Vap;
    ieee80211_node* ni = vap != nullptr && vap->iv_bss != nullptr ? ieee80211_ref_node(vap->iv_bss) : nullptr;
    // Without a BSS node the negotiated algorithms cannot be filled in, so no result is indicated;
    // the kept frames are still released at the end.
    if (ni == nullptr) {
      CONN_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
      result = NDIS_STATUS_FAILURE;
    } else {
      r.AuthAlgorithm = PortGetDot11AuthAlgorithm(port);
      r.UnicastCipher = PortGetDot11UnicastCipher(port);
      r.MulticastCipher = Sta11CoreCipherToDot11(port, wlan_get_mcast_cipher(vap), 0);
      r.MulticastMgmtCipher = wlan_get_rsn_cipher_param(vap, kRsnMgmtCipherParam);
      r.FourAddressSupported = 0;
      r.PortAuthorized = 0;
      r.QosProtocolFlags = (ni->ni_capinfo & 0x2) != 0;
      r.DsInfo = 3;
      r.Reassociation = Station->ReassocPending != 0;
      r.ComebackTime = 0;
      // Marks the fields filled in above as present: bits 5 to 7 give 0xE0 and bits 9 to 15 give
      // 0xFE00. With bit 8 set earlier, Present is 0xFFE0 at this point.
      r.Present |= 0x7u << 5 | 0x7Fu << 9;
      ieee80211_free_node(ni);
    }
  }
  PUCHAR request = nullptr, response = nullptr, auth_response = nullptr, beacon = nullptr;
  // Declared out here because the result keeps a pointer to it, which must stay valid until the
  // message has been generated.
  ULONG phy = 0;
  if (result == NDIS_STATUS_SUCCESS) {
    const LONG band = MpChan2WdiWifiBandId(ieee80211_scan_entry_channel(Entry));
    // A negative band means the channel maps to none; bit 16 then stays clear and the field is
    // left out.
    if (band >= 0) {
      r.BandId = (ULONG)band;
      r.Present |= 1u << 16;
    }
    // These copies lack the 24-byte MAC header. They belong to this function and are freed after
    // the indication; a missing one is null with length 0, which FreeCopy accepts.
    request = CopyBody(Station, Station->AssocRequest, false, &r.RequestFrameLength);
    response = CopyBody(Station, Station->AssocResponse, false, &r.ResponseFrameLength);
    r.RequestFrame = request;
    r.ResponseFrame = response;
    if (WdiStatus == STA_WDI_ASSOC_DEAUTH_WHILE_ASSOCIATING) {
      auth_response = CopyBody(Station, Station->AuthResponse, false, &r.AuthResponseFrameLength);
      r.AuthResponseFrame = auth_response;
      if (auth_response != nullptr) r.Present |= 1u << 17;
    }
    // The entry's frame can be replaced by a newer beacon, so it is copied under the entry lock,
    // and the frame view ends before the lock is released. A failed allocation costs only the
    // beacon field; the result still goes out.
    NdisAcquireSpinLock(&Entry->se_lock);
    // The entry keeps the frame's body without its MAC header: it goes to the platform whole.
    {
      const scan_entry_frame frame(Entry);
      if (frame.data() != nullptr && frame.len() != 0) {
        beacon = (PUCHAR)MpAllocateMemory(port->MiniportAdapterHandle, frame.len(), kFrameTag, 16, kFn, __LINE__, 0);
        if (beacon != nullptr) {
          RtlCopyMemory(beacon, frame.data(), frame.len());
          r.BeaconIes = beacon;
          r.BeaconIesLength = frame.len();
        }
      }
    }
    NdisReleaseSpinLock(&Entry->se_lock);
    if (beacon == nullptr) CONN_LOG(1, "[WARNING] WDI %s:%d \n", kFn, __LINE__);
    if (port->Vap != nullptr) {
      phy = Mp11PhyModeToPhyId(port->Adapter, wlan_scan_entry_phymode(Entry));
      r.ActivePhyTypes = &phy;
      r.ActivePhyTypeCount = 1;
      r.Present |= 1u << 18;
    }
    IndicateGenerated(Station, WDI_MSG_INDICATION_ASSOCIATION_RESULT, kIndicationAssociationResult, &r, TRUE);
  }
  FreeCopy(request);
  FreeCopy(response);
  FreeCopy(auth_response);
  FreeCopy(beacon);
  for (STA_FRAME* f : {&Station->AuthRequest, &Station->AuthResponse, &Station->AssocRequest, &Station->AssocResponse}) {
    STA_FRAME old;
    {
      Locked lock(Station);
      // Detached under the lock and freed outside it, so a frame being stored by StaKeepFrame at
      // the same moment is neither lost halfway nor freed twice.
      old = *f;
      f->Data = nullptr;
      f->Length = 0;
    }
    FreeFrame(&old);
  }
  return result;
}

// ----- Disconnect and reset --------------------------------------------------------------------------------------------
NDIS_STATUS Sta11Disconnect(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  if (station->Config.BssType != STA_BSS_TYPE_INFRASTRUCTURE) return NDIS_STATUS_INVALID_DEVICE_STATE;
  return Sta11DisconnectInfra(station);
}

NDIS_STATUS Sta11DisconnectInfra(PSTATION Station) {
  static const char kFn[] = "Sta11DisconnectInfra";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(2, "==> %s \n", kFn);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool connected;
  {
    Locked lock(Station);
    // A connect that still owes its completion has to end first; nothing is reset and no
    // disconnect completion is sent.
    if ((Station->RecordFlags & STA_RECORD_CONNECTION_START) != 0) return NDIS_STATUS_INVALID_DEVICE_STATE;
    connected = Ctx(Station).ConnectState >= STA_CONN_STATE_READY_TO_CONNECT;
    // Saved now because the reset below takes ActiveAP away.
    if (connected && Ctx(Station).ActiveAP != nullptr) wlan_scan_entry_copy_bssid(Ctx(Station).ActiveAP, Ctx(Station).LastBssid);
  }
  if (!connected) {
    CONN_LOG(1, "%s: Port=%d Ignored bogus disconnect because we are in reset or disconnected\n", kFn,
             port->PortNumber);
    status = NDIS_STATUS_FAILURE;
  } else {
    MpSetPowerSaveMode(port, 0);
    StaResetConnection(Station, TRUE, TRUE, FALSE, STA_RESET_TYPE_DISCONNECT);
  }
  bool send_now;
  {
    Locked lock(Station);
    // Keeps the platform's order, disassociation before disconnect completion. Normally the reset
    // has already indicated the disassociation, the mark is 0 and the completion is sent here. If
    // it is still 1, the request is noted and StaCompleteDisassociationProcess sends the
    // completion later. Test and note share one lock hold, so the two sides cannot miss each
    // other.
    send_now = Station->DisassocIndicationPending != 1;
    if (!send_now) Station->DisconnectCompletePending = 1;
  }
  if (send_now) MpWdiSendDisconnectComplete(port);
  CONN_LOG(2, "<== %s \n", kFn);
  return status;
}

// Brings the station to disconnected from any state. The order carries the logic: close the gate,
// cancel the MLME request, wait for outstanding work, end an attempt that is still open, and only
// then take the entry and stop the BSS. ConnectMutex is held across all of it when TakeMutex is
// set, so the caller must be able to block.
NDIS_STATUS StaResetConnection(PSTATION Station, BOOLEAN Disconnect, BOOLEAN TakeMutex, BOOLEAN HardStop,
                               ULONG ResetType) {
  PMP_PORT port = PortOf(Station);
  CONN_LOG(1, "%s: Port=%d State=(%s,%s), bDisconnect=%d AsyncFuncCount=%d RoamingState=%s\n", "StaResetConnection",
           port->PortNumber, ConnName(Station), AssocName(Station), Disconnect, (LONG)Ctx(Station).AsyncFuncCount,
           RoamName(Station));
  if (TakeMutex) KeWaitForSingleObject(&Ctx(Station).ConnectMutex, Executive, KernelMode, FALSE, nullptr);
  {
    Locked lock(Station);
    // Done before the cancel, so the cancelled request's completion finds the gate closed and does
    // not start the next candidate. A state already at or below in-reset is left as it is.
    if (Ctx(Station).ConnectState > STA_CONN_STATE_IN_RESET) Ctx(Station).ConnectState = STA_CONN_STATE_IN_RESET;
  }
  if (port->Vap != nullptr) wlan_mlme_cancel(port->Vap);
  StaWaitForAsyncFuncComplete(Station, STA_RESET_ASYNC_WAIT_MS);
  ULONG assoc;
  {
    Locked lock(Station);
    assoc = Ctx(Station).AssocState;
  }
  // The attempt normally ends in its own completion during the wait. If it is still between ready
  // and association-received, it is ended here so that the platform gets its result; the reset
  // type selects the code reported.
  if (assoc >= STA_READY_TO_ASSOCIATE && assoc <= STA_RECEIVED_ASSOCIATE) {
    const ULONG wdi = ResetType == STA_RESET_TYPE_DISCONNECT ? STA_WDI_ASSOC_JOIN_FAILURE
                      : ResetType == STA_RESET_TYPE_12288    ? STA_WDI_ASSOC_RESET_12288
                                                             : STA_WDI_ASSOC_CANCELLED;
    StaCompleteAssociationProcess(Station, STA_DOT11_ASSOC_CANCELLED, wdi, 1);
  }
  ieee80211_scan_entry* entry;
  ULONG old_assoc;
  {
    Locked lock(Station);
    Station->RoamStartTime = 0;
    entry = TakeActiveAp(Station);
    // Read in the same lock hold that overwrites it, because it decides below whether there was an
    // association to leave.
    old_assoc = Ctx(Station).AssocState;
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
    Ctx(Station).ConnectState = STA_CONN_STATE_DISCONNECTED;
    Ctx(Station).BeaconMissInProgress = 0;
  }
  StaClearLastConnectionContext(Station);
  StaResetRoamingSequence(Station);
  if (old_assoc == STA_ASSOCIATED) {
    if (entry != nullptr) {
      CONN_LOG(1, "Reset with Active connection\n");
      entry->se_assoc_state = 1;
      // The leave frames go out first, while the BSS is still up to send them; the stop follows.
      if (Disconnect) StaDisconnect(Station, entry, STA_ASSOCIATED);
      if (HardStop)
        Port11StopResetBss(port, STA_STOP_FLAGS_RESET, FALSE);
      else
        Port11StopResetBss(port, STA_STOP_FLAGS_STOPPED, TRUE);
      wlan_scan_entry_remove_reference(entry);
      // Cleared so that the release below, meant for an entry whose association was not complete,
      // does not drop the reference a second time.
      entry = nullptr;
    } else {
      CONN_LOG(1, "%s: AP entry is NULL. LastLineClearActiveAP=%d\n", "StaResetConnection", __LINE__);
    }
  }
  if (entry != nullptr) wlan_scan_entry_remove_reference(entry);
  if (port->Vap != nullptr) {
    // The sets are emptied so that the next connect does not inherit this one's authentication
    // modes and ciphers.
    port->Vap->iv_rsn.rsn_authmodeset = 0;
    port->Vap->iv_rsn.rsn_ucastcipherset = 0;
    port->Vap->iv_rsn.rsn_mcastcipherset = 0;
  }
  if (TakeMutex) KeReleaseMutex(&Ctx(Station).ConnectMutex, FALSE);
  return NDIS_STATUS_SUCCESS;
}

VOID StaDisconnect(PSTATION Station, ieee80211_scan_entry* Entry, ULONG OldAssocState) {
  static const char kFn[] = "StaDisconnect";
  PMP_PORT port = PortOf(Station);
  CONN_LOG(2, "==> %s \n", kFn);
  ieee80211_vap* vap = port->Vap;
  ieee80211_node* ni = vap != nullptr && vap->iv_bss != nullptr ? ieee80211_ref_node(vap->iv_bss) : nullptr;
  if (ni == nullptr) {
    CONN_LOG(1, "Failed StaDisconnect! Paras or iv_bss already freed\n");
    return;
  }
  UCHAR address[6];
  // The peer address is copied from the referenced node, since both requests and possibly the
  // indication need it.
  RtlCopyMemory(address, ni->ni_macaddr, 6);
  if (Entry != nullptr) Entry->se_assoc_state = 1;
  // The states are compared by their order: the further the association had got, the more there is
  // to undo. An associated station sends a disassociation, waits 50 ms and then deauthenticates. A
  // request that cannot be sent is logged and the teardown goes on.
  if (OldAssocState > STA_WAITING_FOR_ASSOCIATE) {
    CONN_LOG(1, "%s: Port=%d will disassociate\n", kFn, port->PortNumber);
    if (wlan_mlme_disassoc_request(vap, address, 8) != 0) CONN_LOG(1, "Failed sending disassociation packet\n");
    Port11WaitMs(50);
  }
  if (OldAssocState > STA_WAITING_FOR_AUTHENTICATE) {
    CONN_LOG(1, "%s: Port=%d will deauthenticate\n", kFn, port->PortNumber);
    if (wlan_mlme_deauth_request(vap, address, 3) != 0) CONN_LOG(1, "Failed sending deauthenticate packet\n");
  }
  if (OldAssocState == STA_ASSOCIATED) {
    UCHAR bssid[6];
    if (Entry != nullptr) wlan_scan_entry_copy_bssid(Entry, bssid);
    // The indication names the BSSID of the scan entry, or the node's address when no entry was
    // given.
    StaCompleteDisassociationProcess(Station, Entry != nullptr ? bssid : address, 7, 7);
  }
  ieee80211_free_node(ni);
  CONN_LOG(2, "<== %s \n", kFn);
}

// Tells the platform that the association is gone and then sends any disconnect completion that
// was waiting for this. Bssid must point to six bytes; the reason is translated to a WDI status
// first.
VOID StaCompleteDisassociationProcess(PSTATION Station, const UCHAR* Bssid, ULONG Dot11Reason, ULONG) {
  PMP_PORT port = PortOf(Station);
  CONN_LOG(2, "==> %s \n", "StaCompleteDisassociationProcess");
  CONN_LOG(1, "%s: Port=%d Reason=%08X\n", "StaCompleteDisassociationProcess", port->PortNumber, Dot11Reason);
  if (port->Vap != nullptr && wlan_get_radio_assoc_flag(port->Vap->iv_ic) != 0)
    wlan_set_radio_assoc_flag(port->Vap->iv_ic, 0);
  StaRemoveBeaconFilter(Station);
  WDI_DISASSOCIATION_PARAMETERS d;
  RtlZeroMemory(&d, sizeof(d));
  RtlCopyMemory(d.PeerMacAddress, Bssid, 6);
  d.Reason = Dot11ToWdiAssociationStatus(Dot11Reason);
  PUCHAR deauth = nullptr, disassoc = nullptr;
  // Only these two translated reasons carry the frames received from the access point. They are
  // copied whole, MAC header included, unlike the frames in an association result.
  if (d.Reason == 13 || d.Reason == 14) {
    deauth = CopyBody(Station, Station->LastDeauth, true, &d.DeauthFrameLength);
    disassoc = CopyBody(Station, Station->LastDisassoc, true, &d.DisassociationFrameLength);
    d.DeauthFrame = deauth;
    d.DisassociationFrame = disassoc;
  }
  IndicateGenerated(Station, WDI_MSG_INDICATION_DISASSOCIATION, kIndicationDisassociation,
                    &d);
  FreeCopy(deauth);
  FreeCopy(disassoc);
  bool complete;
  {
    Locked lock(Station);
    Station->DisassocIndicationPending = 0;
    // The postponed request is taken and cleared together with the pending mark, so just one
    // caller sends it. The send itself happens after the lock is released and after the
    // indication.
    complete = Station->DisconnectCompletePending == 1;
    Station->DisconnectCompletePending = 0;
  }
  if (complete) MpWdiSendDisconnectComplete(port);
}

// Returns the first valid entry that passes Wanted and applies to the active AP or to every BSS.
// Table order decides, so a broadcast entry placed before an exact match wins. The pointer leads
// into the station's own table and is not a copy, so it holds only until that table changes.
const STA_BSS_ASSOC_PARAMS* StaFindBssAssocParams(PSTATION Station, PCSTR Function,
                                                  bool (*Wanted)(const STA_BSS_ASSOC_PARAMS&)) {
  static const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Stays all zero when there is no active AP, in which case an ordinary BSSID does not match and
  // a broadcast entry still does.
  UCHAR active[6] = {};
  {
    Locked lock(Station);
    if (Ctx(Station).ActiveAP != nullptr) wlan_scan_entry_copy_bssid(Ctx(Station).ActiveAP, active);
  }
  for (const STA_BSS_ASSOC_PARAMS& p : Station->BssAssocParams) {
    if (!p.Valid || !Wanted(p)) continue;
    if (RtlEqualMemory(p.Bssid, active, 6) || RtlEqualMemory(p.Bssid, kBroadcast, 6)) return &p;
    CONN_LOG(1,
             "%s: Port=%d BSSID mismatch; ActiveAP=%02X:%02X:%02X:%02X:%02X:%02X "
             "AssocParamsBssid=%02X:%02X:%02X:%02X:%02X:%02X\n",
             Function, Station->Port.PortNumber, active[0], active[1], active[2], active[3], active[4], active[5],
             p.Bssid[0], p.Bssid[1], p.Bssid[2], p.Bssid[3], p.Bssid[4], p.Bssid[5]);
  }
  return nullptr;
}

// Returns a buffer of STA_AUTH_IE_BUFFER_SIZE bytes that the caller owns, or null. Missing is the
// format of the trace line and must take a string and then a number, the function name and the
// port.
PUCHAR StaAllocIeBuffer(PSTATION Station, ULONG FrameType, PCSTR Function, PCSTR Missing) {
  auto* buffer = (PUCHAR)MpAllocateMemory(Station->Port.MiniportAdapterHandle, STA_AUTH_IE_BUFFER_SIZE, MP_PORT_TAG, 16,
                                          Function, __LINE__, 0);
  if (buffer != nullptr) return buffer;
  CONN_LOG(1, Missing, Function, Station->Port.PortNumber);
  // With no memory for new elements, the ones set earlier for this frame type are removed, so that
  // a later frame does not carry outdated ones.
  wlan_mlme_set_appie(Station->Port.Vap, FrameType, nullptr, 0);
  return nullptr;
}

// Clears up after the access point ended the association. Taking ActiveAP makes this function the
// owner of the reference until its last line, and a reset that runs later finds no entry to
// release.
VOID StaLeaveAfterApEnded(PSTATION Station, ULONG Dot11Reason, ULONG FrameStatus, BOOLEAN DeauthenticateFirst) {
  ieee80211_scan_entry* entry;
  {
    Locked lock(Station);
    entry = TakeActiveAp(Station);
    if (entry != nullptr) {
      entry->se_assoc_state = 1;
      const ULONGLONG now_ms = KeQueryInterruptTime() / 10000u;
      // The frame lock is taken inside the connect lock here, so code holding an entry's frame
      // lock must not go on to take the connect lock.
      NdisAcquireSpinLock(&entry->se_frame_lock);
      entry->se_last_disconnect_time = now_ms;
      entry->se_demerit = 1;
      NdisReleaseSpinLock(&entry->se_frame_lock);
    }
    Ctx(Station).ConnectState = STA_CONN_STATE_DISCONNECTED;
    Ctx(Station).AssocState = STA_NOT_ASSOCIATED;
  }
  StaClearLastConnectionContext(Station);
  // A disassociation leaves the station authenticated with the access point: a radio that offloads scanning ends
  // that too before the BSS goes.
  PMP_PORT port = PortOf(Station);
  UCHAR bssid[6];
  if (entry != nullptr) wlan_scan_entry_copy_bssid(entry, bssid);
  if (DeauthenticateFirst && entry != nullptr && port->Vap != nullptr && wlan_scan_offload_capable(port->Vap) != 0)
    wlan_mlme_deauth_request(port->Vap, bssid, 1);
  Port11StopResetBss(port, 4, FALSE);
  // The BSS is stopped in either case. Without an entry there is no BSSID to report, so no
  // disassociation is indicated and no cost is charged.
  if (entry == nullptr) return;
  StaCompleteDisassociationProcess(Station, bssid, Dot11Reason, FrameStatus);
  NdisAcquireSpinLock(&entry->se_frame_lock);
  // Charges 2, the same as an ordinary failed attempt; the time and the demerit mark were already
  // set above.
  entry->se_assoc_cost += 2;
  NdisReleaseSpinLock(&entry->se_frame_lock);
  wlan_scan_entry_remove_reference(entry);
}

// ----- Beacon filter ---------------------------------------------------------------------------------------------------
VOID StaSetBeaconFilter(PSTATION Station) {
  PMP_PORT port = PortOf(Station);
  if (port->PortType != EXTSTA_PORT || port->Vap == nullptr || Protocol(Station)->beaconOffload == 0) return;
  ULONG flags = 0;
  // The CSA flag is added when the lowest capability bit is clear: a capability of 0 gives flags
  // 0x20, and one with that bit set gives 0. The filter is installed in both cases.
  if ((wlan_get_radio_capability(port->Scn, 0) & 1u) == 0) {
    CONN_LOG(1, "%s: Enable CSA IE\n", "StaSetBeaconFilter");
    flags |= kBeaconFilterCsa;
  }
  wlan_vap_set_beacon_filter(port->Vap, flags);
}

// Does not check whether a filter was set, so StaCompleteDisassociationProcess can call it for
// each association that ends, including when beacon offload is off.
VOID StaRemoveBeaconFilter(PSTATION Station) {
  if (Station->Port.Vap != nullptr) wlan_vap_remove_beacon_filter(Station->Port.Vap);
}
