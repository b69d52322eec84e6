// The station's side of roaming: asking the platform for a roam, the roam task that picks the next AP and leaves
// the current one with a reassociation, the roaming sequence with its start and completion records, the
// firmware's roaming configuration, and the last-connection recovery that rejoins the same AP after a firmware
// recovery or a low-power transition.
#include "core/config.h"
#include "core/log.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "umac/core/crypto.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/radio_ops.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/adapter_indications.h"

#define ROAM_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kRoamReasonBetterApCode = 10;
constexpr ULONG kDot11ReasonRoaming = 11;
constexpr ULONG kDot11ReasonReset = 9;
constexpr ULONG kRoamStopFlags = 4;
// A mask of two bits. The test in StaPerformRoam matches when either one is set, so scan flags of
// 0x01, 0x10 or 0x11 all count.
constexpr ULONG kScanFlagsStationScan = 0x01u | 0x10u;
constexpr ULONG kRoamChannelsMax = STA_ROAM_CHANNELS_MAX;
constexpr ULONG kChannelListReset = 2, kChannelListUpdate = 3;
constexpr ULONG kRoamChannelListType = 3;
// A marker value in the configuration, not a difference to use: Sta11SetRoamConfig replaces it
// with the port's own RssiChangeThreshold.
constexpr ULONG kRssiThreshDiffSecondValue = 30;
constexpr UCHAR kKeyMgmtFtRsn = 0x40, kKeyMgmtFtOpen = 0x02;
// The states of RecoveryState. LastConnectionAP holds a referenced entry only in kRecoveryLastAp;
// the other two states go with a null pointer.
constexpr ULONG kRecoveryNone = 0, kRecoveryLastAp = 1, kRecoveryFastScan = 2;
constexpr ULONG kFastScanActiveDwellMs = 60, kFastScanPassiveDwellMs = 110, kFastScanTimeLimitMs = 7000;
constexpr NDIS_STATUS kTaskAborted = (NDIS_STATUS)0xC001000CL;

using Locked = StaConnectLock;

STA_CONNECT_CONTEXT& Ctx(PSTATION Station) { return Station->ConnectContext; }
PMP_PORT RoamPortOf(PSTATION Station) { return &Station->Port; }
const MpConfigGroup2* RoamRoaming(PSTATION Station) {
  return (const MpConfigGroup2*)MpGetConfigGroup(Station->Port.Adapter, MP_REG_GROUP_ROAMING);
}
PCSTR AssocName(PSTATION Station) { return StaAssocStateToString(Ctx(Station).AssocState); }
PCSTR ConnName(PSTATION Station) { return StaConnStateToString(Ctx(Station).ConnectState); }
PCSTR RoamName(PSTATION Station) { return StaRoamStateToString(Station->RoamingState); }
// StaPerformRoam raises this count once. Each early exit must lower it, while a roam that got as
// far as the candidate loop leaves that to the connect completion.
void Raise(PSTATION Station) { InterlockedIncrement(&Ctx(Station).AsyncFuncCount); }
void Lower(PSTATION Station) { InterlockedDecrement(&Ctx(Station).AsyncFuncCount); }

// NdisGetSystemUpTimeEx reports milliseconds since boot, so the value needs no scaling and does
// not move with the wall clock.
ULONGLONG RoamUptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// Withdraws the pending request. While the station is associated, StaRoamStart does nothing until
// RoamNeeded or RoamRequested is set again.
void ClearRoamRequests(PSTATION Station) {
  Locked lock(Station);
  Ctx(Station).RoamRequested = 0;
  Ctx(Station).LowRssiRoam = 0;
  Station->RoamNeeded = 0;
}

// The radio's roam configuration runs only with the firmware's roaming (LFR 2.0) on and the radio on.
bool FirmwareRoaming(PSTATION Station) {
  ieee80211_vap* vap = Station->Port.Vap;
  // The null test must come before the radio query, which takes the VAP. Callers rely on a true
  // result to use Port.Vap without testing it again.
  return RoamRoaming(Station)->LFR2_0Enabled != 0 && vap != nullptr && wlan_query_radio_state(vap) == 0;
}

// Whether the fast BSS transition is allowed for the next roam attempt (the radio's roam flag).
UCHAR FastTransitionDecision(PSTATION Station) {
  // The RSN bit is tested before the open one and decides alone. A key management set of 0x42
  // without installed FT keys therefore gives 0, although the open bit 0x02 is set as well.
  ieee80211_vap* vap = Station->Port.Vap;
  if ((Station->AssocParamFlags & STA_ASSOC_PARAM_FT) == 0) {
    ROAM_LOG(1, "---FT--- OS has not set FT auth IEs - set fast bss transition authentication algorithm to "
                "disable.\n");
    return 0;
  }
  const ULONGLONG keymgmt = vap != nullptr ? vap->iv_rsn.rsn_keymgmtset : 0;
  if ((keymgmt & kKeyMgmtFtRsn) != 0) {
    if (StaFtKeysInstalled(Station)) {
      ROAM_LOG(1, "---FT--- Ft initial mobility domain association in a RSN is succeeded, set fast bss transition "
                  "authentication algorithm to enable.\n");
      return 1;
    }
    ROAM_LOG(1, "---FT--- Ft initial mobility domain association in a RSN is not succeeded (4-way handshake "
                "failed), set fast bss transition authentication algorithm to disable.\n");
    return 0;
  }
  if ((keymgmt & kKeyMgmtFtOpen) != 0) {
    ROAM_LOG(1, "---FT---  Ft initial mobility domain association in an Open is succeeded, set fast bss transition "
                "authentication algorithm to enable.\n");
    return 1;
  }
  ROAM_LOG(1, "---FT--- Ft initial mobility domain association is not succeeded, set fast bss transition "
              "authentication algorithm to disable.\n");
  return 0;
}

// Forgets the kept AP and gives its reference back. The reference is what keeps the entry: a table flush leaves a
// referenced entry in place, so it is released whether or not a table still lists the BSSID (an entry of the
// candidate table, or one aged out, would otherwise never be freed).
void ForgetLastConnectionAp(PSTATION Station) {
  // Both callers hold the connect lock. The pointer is cleared before the reference is dropped, so
  // a second call finds null and cannot release the same reference twice.
  ieee80211_scan_entry* entry = Ctx(Station).LastConnectionAP;
  Ctx(Station).LastConnectionAP = nullptr;
  if (entry != nullptr) wlan_scan_entry_remove_reference(entry);
}

// Table callback for StaResetRoamingContext. It takes the frame lock because StaPerformRoam
// increments the same cost under it.
int ResetCost(PVOID, ieee80211_scan_entry* Entry) {
  NdisAcquireSpinLock(&Entry->se_frame_lock);
  Entry->se_assoc_cost = 0;
  NdisReleaseSpinLock(&Entry->se_frame_lock);
  return 0;
}

// Only logs and changes no ranking. It compares the current AP with the best other candidate:
// index 0, or index 1 when the current AP itself leads the list. If the current AP is the sole
// candidate, it is printed against itself.
void LogCandidates(PSTATION Station, ieee80211_scan_entry* Home) {
  ieee80211_vap* vap = Station->Port.Vap;
  const ULONG count = wlan_candidate_list_count(vap);
  if (Home == nullptr || count == 0) return;
  ieee80211_scan_entry* first = wlan_candidate_list_get(vap, 0);
  ULONG index = 0;
  ieee80211_scan_entry* best = first;
  if (first == Home && count > 1) {
    index = 1;
    best = wlan_candidate_list_get(vap, 1);
  }
  if (best == nullptr) return;
  UCHAR h[6], b[6];
  wlan_scan_entry_copy_bssid(Home, h);
  wlan_scan_entry_copy_bssid(best, b);
  // The candidate lists of every port rank the entries and write their utility under the frame lock.
  const ULONG home_utility = scan_entry_locked_read(Home, &ieee80211_scan_entry::se_utility);
  const ULONG best_utility = scan_entry_locked_read(best, &ieee80211_scan_entry::se_utility);
  ROAM_LOG(1,
           "%s: Port=%d AP List (Home) %02x:%02x:%02x:%02x:%02x:%02x %5d %2d %s (Candidate %d) "
           "%02x:%02x:%02x:%02x:%02x:%02x %5d %2d %s\n",
           "StaPerformRoam", Station->Port.PortNumber, h[0], h[1], h[2], h[3], h[4], h[5], home_utility,
           wlan_scan_entry_rssi(Home), StaPhyTypeToString(wlan_scan_entry_phymode(Home)), index, b[0], b[1], b[2], b[3], b[4],
           b[5], best_utility, wlan_scan_entry_rssi(best), StaPhyTypeToString(wlan_scan_entry_phymode(best)));
}

}  // namespace

// ----- Asking for a roam ---------------------------------------------------------------------------------------------
VOID StaRoamStart(PSTATION Station) {
  // Must be entered with the connect context's Lock held, and returns with it held on every path.
  PMP_PORT port = RoamPortOf(Station);
  if (Station->Config.BssType == STA_BSS_TYPE_INDEPENDENT) return;
  if ((port->Adapter->PowerFlags & MP_ADAPTER_PS_D3_ENTERING) != 0) {
    ROAM_LOG(1, "can't roam due to low power process\n");
    return;
  }
  const ULONG assoc = Ctx(Station).AssocState;
  // Relies on the numeric order of the connect states: each state below READY_TO_CONNECT refuses
  // the roam.
  if (Ctx(Station).ConnectState < STA_CONN_STATE_READY_TO_CONNECT) return;
  // An unassociated station may always ask. An associated one needs RoamNeeded or RoamRequested,
  // and a station in any state between the two is turned away, so an attempt under way is not
  // disturbed.
  if (assoc != STA_NOT_ASSOCIATED &&
      !(assoc == STA_ASSOCIATED && (Station->RoamNeeded == 1 || Ctx(Station).RoamRequested != 0)))
    return;
  ROAM_LOG(1, "%s: Port=%d\n", "StaRoamStart", port->PortNumber);
  // The indication goes out without the spin lock. Connection state may change in this gap, so a
  // caller must not rely on what it read before the call.
  NdisReleaseSpinLock(&Ctx(Station).Lock);
  MpWdiIndicateRoamingNeeded(port, kRoamReasonBetterApCode, TRUE);
  NdisAcquireSpinLock(&Ctx(Station).Lock);
}

// ----- The roam task -------------------------------------------------------------------------------------------------
NDIS_STATUS StaPerformRoam(PSTATION Station, ULONG FromScan, BOOLEAN* RoamFailed) {
  // RoamFailed starts as TRUE and becomes FALSE only once an association has been started. A
  // success status alone does not mean that: it is also returned when the current AP is good
  // enough or still the best candidate.
  static const char kFn[] = "StaPerformRoam";
  PMP_PORT port = RoamPortOf(Station);
  ieee80211_vap* vap = port->Vap;
  *RoamFailed = TRUE;
  ROAM_LOG(1,
           "%s: Port=%d State=(%s,%s), bFromScan=%d ScanForConnectCount=%d AsyncFuncCount=%d FastScan=%d "
           "RoamingState=%s\n",
           kFn, port->PortNumber, ConnName(Station), AssocName(Station), FromScan, Station->ScanForConnectCount,
           (LONG)Ctx(Station).AsyncFuncCount, StaIsFastScanRequired(Station), RoamName(Station));
  // Taken before any check, so every return below has to balance it, either through Lower or
  // through StaConnectComplete.
  Raise(Station);
  {
    Locked lock(Station);
    Station->LastDeauth.Length = 0;
    Station->LastDisassoc.Length = 0;
  }
  const ULONG* scan_flags = StaScanFlags(port, nullptr);
  // A roam that does not come from a scan's completion gives way to a station scan in progress. No
  // reference is held yet, so only the count has to be undone.
  if (FromScan == 0 && scan_flags != nullptr && (*scan_flags & kScanFlagsStationScan) != 0) {
    Lower(Station);
    return NDIS_STATUS_FAILURE;
  }
  ieee80211_scan_entry* home = nullptr;
  bool was_associated;
  {
    // The reference is taken under the same lock that guards ActiveAP, because a disassociation
    // can clear the pointer and release the entry at any time. Every exit from here on must
    // release home.
    Locked lock(Station);
    was_associated = Ctx(Station).AssocState == STA_ASSOCIATED;
    home = was_associated ? Ctx(Station).ActiveAP : nullptr;
    if (home != nullptr) wlan_scan_entry_add_reference(home);
  }
  if (was_associated) {
    // With no active entry the RSSI reads 0, which is above any negative threshold, so the check
    // below treats the signal as good.
    const LONG rssi = home != nullptr ? wlan_scan_entry_rssi(home) : 0;
    ROAM_LOG(1, "%s: rssi = %d\n", kFn, rssi);
    const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(port);
    if (t == nullptr) {
      ROAM_LOG(1, "%s:Roam threshold is NULL Something serious\n", kFn);
      ClearRoamRequests(Station);
      if (home != nullptr) wlan_scan_entry_remove_reference(home);
      Lower(Station);
      return NDIS_STATUS_FAILURE;
    }
    // The signal check applies only when the host did not ask for the roam and firmware roaming is
    // off. With a threshold of -70, an RSSI of -60 ends the roam here (-70 <= -60), while -75 goes
    // on to the candidates.
    if (Station->RoamRequestedByHost == 0 && RoamRoaming(Station)->LFR2_0Enabled == 0 && t->RoamThreshold <= rssi) {
      ClearRoamRequests(Station);
      if (home != nullptr) wlan_scan_entry_remove_reference(home);
      Lower(Station);
      ROAM_LOG(1, "%s: AP signal changes better, Stop roaming process. rssi=%d, threshhold=%d\n", kFn, rssi,
               t->RoamThreshold);
      return NDIS_STATUS_SUCCESS;
    }
  }

  NDIS_STATUS status = StaGetCandidateAPList(port, was_associated ? TRUE : FALSE, STA_SCAN_RESULTS_ANY);
  // The count is forced to 0 when building the list failed or there is no VAP, so the code after
  // the next check can use vap and the list freely.
  const ULONG count = status == NDIS_STATUS_SUCCESS && vap != nullptr ? wlan_candidate_list_count(vap) : 0;
  if (count != 0) LogCandidates(Station, home);
  ieee80211_scan_entry* first = count != 0 ? wlan_candidate_list_get(vap, 0) : nullptr;
  ROAM_LOG(1,
           "%s: Port=%d State=(%s,%s) ndisStatus=%08X bMustRoam=%d bStrict=%d candidateAP=%s CandidateCount=%d "
           "RecoveryState=%d\n",
           kFn, port->PortNumber, ConnName(Station), AssocName(Station), status, Station->RoamRequestedByHost,
           was_associated, first != nullptr ? "FOUND" : "NULL", count, Ctx(Station).RecoveryState);
  // The list is ranked, so the current AP in first place means that nothing better was found. The
  // station then stays associated.
  if (count == 0 || (home != nullptr && first == home)) {
    ROAM_LOG(1, "Unable to obtain better AP; %d candidates\n", count);
    // The request was answered: the next low-signal report may ask again.
    ClearRoamRequests(Station);
    if (home != nullptr) wlan_scan_entry_remove_reference(home);
    // The list is freed only if it was built. When a roam goes ahead it must stay in place, since
    // the loop below walks it.
    if (status == NDIS_STATUS_SUCCESS && vap != nullptr) wlan_candidate_list_free(vap);
    Lower(Station);
    return status;
  }

  // Set again below only if a BSS node is found, so an old ReassocBssid is not taken for the AP
  // being left now.
  Station->ReassocPending = 0;
  ROAM_LOG(1, "Roam Reason: %08X\n", 0);
  bool leave = false;
  {
    NdisAcquireSpinLock(&Ctx(Station).Lock);
    // The state is read again under the lock, since it may have changed while the candidates were
    // gathered. Only a station that is still associated here goes through the disassociation; one
    // already disconnected just moves to READY_TO_ASSOCIATE.
    if (Ctx(Station).ConnectState == STA_CONN_STATE_READY_TO_ROAM && Ctx(Station).AssocState == STA_ASSOCIATED) {
      Station->ScanForConnectCount = 0;
      Ctx(Station).AssocState = STA_READY_TO_ASSOCIATE;
      leave = true;
    } else if (Ctx(Station).ConnectState == STA_CONN_STATE_READY_TO_ROAM) {
      Ctx(Station).AssocState = STA_READY_TO_ASSOCIATE;
    }
    NdisReleaseSpinLock(&Ctx(Station).Lock);
  }
  if (leave) {
    // The BSSID of the AP being left has to be copied before the BSS is reset below. The node
    // reference keeps the node valid during the copy.
    ieee80211_node* bss = vap != nullptr ? ieee80211_ref_bss_node(vap) : nullptr;
    if (bss != nullptr) {
      RtlCopyMemory(Station->ReassocBssid, bss->ni_bssid, 6);
      Station->ReassocPending = 1;
      ieee80211_free_node(bss);
    }
    Port11StopResetBss(port, kRoamStopFlags, FALSE);
    // This also clears the last-connection context, so after leaving an AP the loop below works
    // from the candidate list and not from the recovery entry.
    StaCompleteDisassocForRoam(Station);
    if (home != nullptr) {
      NdisAcquireSpinLock(&home->se_frame_lock);
      // Counts how often this AP was left by a roam. The count grows until StaResetRoamingContext
      // zeroes it for the whole scan table.
      home->se_assoc_cost += 1;
      NdisReleaseSpinLock(&home->se_frame_lock);
    }
  }
  if (home != nullptr) wlan_scan_entry_remove_reference(home);

  StaStartRoamingSequence(Station, 0);
  Station->CandidateIndex = 0;
  status = NDIS_STATUS_FAILURE;
  // The index lives in the station, not in a local. After a successful start it still points at
  // the candidate being tried, because the loop returns before the increment.
  for (; Station->CandidateIndex < wlan_candidate_list_count(vap); Station->CandidateIndex++) {
    const bool recovering = StaIsLastConnectionRecoverRequired(Station) != FALSE;
    // The two sources differ in ownership: StaGetLastConnectionAP returns a reference that must be
    // released, while a list entry is borrowed and must not be.
    ieee80211_scan_entry* entry =
        recovering ? StaGetLastConnectionAP(Station) : wlan_candidate_list_get(vap, Station->CandidateIndex);
    if (entry == nullptr) {
      ieee80211_scan_entry* active = Ctx(Station).ActiveAP;
      ieee80211_channel* active_chan = active != nullptr ? ieee80211_scan_entry_channel(active) : nullptr;
      // With no entry to try, an active AP with a zero timestamp on a passive channel ends the
      // whole roam at once. In other cases the loop moves to the next index.
      if (active_chan != nullptr && ieee80211_scan_entry_timestamp(active) == 0 &&
          wlan_channel_is_passive(active_chan, 1)) {
        StaClearLastConnectionContext(Station);
        StaConnectComplete(Station, STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED, FALSE);  // gives the roam's count back
        return status;
      }
      continue;
    }
    // Set anew for each candidate, before the association starts, because the flag belongs to the
    // radio and the FT keys or parameters may have changed since the last attempt.
    if (port->Scn != nullptr) wlan_set_radio_roam_flag(port->Scn, FastTransitionDecision(Station));
    status = StaStartAssociationProcess(Station, entry);
    if (recovering) wlan_scan_entry_remove_reference(entry);  // the association keeps its own
    if (status == NDIS_STATUS_SUCCESS) {
      // The attempt holds the roam's count until the roam's completion gives it back, as a connect's does.
      *RoamFailed = FALSE;
      return NDIS_STATUS_SUCCESS;
    }
  }
  // Every candidate was refused. The status returned is that of the last attempt, or plain failure
  // if none was started.
  StaConnectComplete(Station, STA_DOT11_ASSOC_CANDIDATES_EXHAUSTED, TRUE);  // gives the roam's count back
  return status;
}

// Takes the active AP out of the context under the lock, so the context's reference passes to this
// function and is released at the end. A second call finds no AP and only clears the recovery
// state.
VOID StaCompleteDisassocForRoam(PSTATION Station) {
  ieee80211_scan_entry* entry;
  {
    Locked lock(Station);
    entry = Ctx(Station).ActiveAP;
    Ctx(Station).ActiveAP = nullptr;
  }
  StaClearLastConnectionContext(Station);
  if (entry == nullptr) return;
  UCHAR bssid[6];
  wlan_scan_entry_copy_bssid(entry, bssid);
  StaCompleteDisassociationProcess(Station, bssid, kDot11ReasonRoaming, 10);
  wlan_scan_entry_remove_reference(entry);
}

// ----- The roaming sequence ------------------------------------------------------------------------------------------
VOID StaStartRoamingSequence(PSTATION Station, ULONG Reason) {
  PMP_PORT port = RoamPortOf(Station);
  ROAM_LOG(1, "%s: Port=%d RoamingState=%s\n", "StaStartRoamingSequence", port->PortNumber, RoamName(Station));
  // Test and set happen under one hold of the lock, so of several concurrent callers just one
  // starts the sequence and sends the start record.
  NdisAcquireSpinLock(&Ctx(Station).RoamLock);
  const bool start = Station->RoamingState == STA_ROAM_STATE_IDLE;
  if (start) Station->RoamingState = STA_ROAM_STATE_ACTIVE;
  NdisReleaseSpinLock(&Ctx(Station).RoamLock);
  if (!start) return;
  // The time is kept if already set, so it marks the first roam since StaResetRoamingContext
  // zeroed it, not the latest one.
  if (Station->RoamStartTime == 0) {
    Station->RoamStartTime = RoamUptimeMs();
    ROAM_LOG(1, "%s: Port=%d Start Roaming; time=%lu\n", "StaStartRoamingSequence", port->PortNumber,
             (ULONG)Station->RoamStartTime);
  }
  StaIndicateRoamingStart(Station, Reason);
}

VOID StaIndicateRoamingStart(PSTATION Station, ULONG Reason) {
  PMP_PORT port = RoamPortOf(Station);
  PADAPTER adapter = port->Adapter;
  // Only the first port of type 2, 5 or 9 is considered. The break ends the search there even if
  // that port has no VAP, in which case none is marked.
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT other = adapter->PortList[i];
    if (other == nullptr || (other->PortType != 2 && other->PortType != 5 && other->PortType != 9)) continue;
    if (other->Vap != nullptr) InterlockedExchange((volatile LONG*)&other->Vap->iv_sta_roaming, 1);
    break;
  }
  ROAM_LOG(1, "%s: Port=%d RoamingReason=%lu\n", "StaIndicateRoamingStart", port->PortNumber, Reason);
  Locked lock(Station);
  // Stays set until Sta11IndicateRoamingCompletion clears it.
  Station->RecordFlags |= STA_RECORD_ROAMING_START;
}

NDIS_STATUS StaCompleteRoamingSequence(PSTATION Station, ULONG Status) {
  ROAM_LOG(1, "%s: Port=%d RoamingState=%s\n", "StaCompleteRoamingSequence", Station->Port.PortNumber,
           RoamName(Station));
  NdisAcquireSpinLock(&Ctx(Station).RoamLock);
  // The old state is saved before it is reset, so a sequence is completed once: a second call, or
  // one without a start, finds IDLE and sends nothing.
  const bool active = Station->RoamingState == STA_ROAM_STATE_ACTIVE;
  Station->RoamingState = STA_ROAM_STATE_IDLE;
  NdisReleaseSpinLock(&Ctx(Station).RoamLock);
  // The completion goes to the platform outside the spin lock: it sends a WDI indication.
  if (active) Sta11IndicateRoamingCompletion(Station, Status);
  return NDIS_STATUS_SUCCESS;
}

VOID Sta11IndicateRoamingCompletion(PSTATION Station, ULONG Status) {
  PMP_PORT port = RoamPortOf(Station);
  ROAM_LOG(1, "%s: Port=%d CompletionStatus=%lu\n", "Sta11IndicateRoamingCompletion", port->PortNumber, Status);
  {
    Locked lock(Station);
    Station->RecordFlags &= ~STA_RECORD_ROAMING_START;
  }
  NDIS_STATUS task = Status == STA_DOT11_ASSOC_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  // An abort overrides the result: a Status of success with ConnRoamAbortRequested set is still
  // reported as aborted, not as success.
  if (Status == STA_DOT11_ASSOC_CANCELLED || port->ConnRoamAbortRequested) task = kTaskAborted;
  Port11IndicateAssociationResult(port, task, TRUE);
}

VOID StaResetRoamingSequence(PSTATION Station) {
  ROAM_LOG(1, "%s: Port=%d RoamingState=%s\n", "StaResetRoamingSequence", Station->Port.PortNumber,
           RoamName(Station));
  // During a halt no completion is sent to the platform. That path also skips the state change,
  // which is why the state is set to IDLE again at the end.
  if (!Mp11IsHaltInProgress(Station->Port.Adapter)) StaCompleteRoamingSequence(Station, kDot11ReasonReset);
  {
    Locked lock(Station);
    Ctx(Station).RoamRequested = 0;
  }
  NdisAcquireSpinLock(&Ctx(Station).RoamLock);
  Station->RoamingState = STA_ROAM_STATE_IDLE;
  NdisReleaseSpinLock(&Ctx(Station).RoamLock);
}

// Starts the roaming history afresh: costs, pending need and start time go first, then any open
// sequence is completed. With RoamStartTime at 0, the next sequence records a new time.
VOID StaResetRoamingContext(PSTATION Station) {
  if (Station->Port.Vap != nullptr) wlan_scan_table_iterate(Station->Port.Vap, ResetCost, nullptr);
  Station->RoamNeeded = 0;
  Station->ScanRoamWords[0] = 0;
  Station->ScanRoamWords[1] = 0;
  Station->RoamStartTime = 0;
  Station->ConnectedOnce = 1;
  StaResetRoamingSequence(Station);
}

// ----- The firmware's roaming configuration ----------------------------------------------------------------------------
VOID Sta11SetRoamConfig(PSTATION Station) {
  if (!FirmwareRoaming(Station)) return;
  ieee80211_vap* vap = Station->Port.Vap;
  ieee80211_radio* ic = vap->iv_ic;
  const MpConfigGroup2* g2 = RoamRoaming(Station);
  // Each radio operation is optional and tested before use, so a radio without one simply skips
  // that setting.
  if (ic->ic_set_roam_scan_period != nullptr) ic->ic_set_roam_scan_period(vap, g2->roamScanPeriod, g2->roamScanAge);
  if (ic->ic_set_roam_rssi_change_threshold != nullptr)
    ic->ic_set_roam_rssi_change_threshold(vap, g2->rssiChangeThresh, g2->bcnRssiWeight);
  ieee80211_scan_entry* active;
  {
    Locked lock(Station);
    // The reference keeps the entry alive while its profile goes to the radio outside the lock.
    active = Ctx(Station).ActiveAP;
    if (active != nullptr) wlan_scan_entry_add_reference(active);
  }
  if (active != nullptr) {
    ROAM_LOG(1, "%s: PHY_MODE_DBG ActiveAP phymode = %d\n", "Sta11SetRoamConfig",
             (int)wlan_scan_entry_phymode(active));
    if (ic->ic_set_roam_ap_profile != nullptr) ic->ic_set_roam_ap_profile(vap, 0, active);
    wlan_scan_entry_remove_reference(active);
  }
  // Without extra frequencies, the list is built from the current candidates alone.
  Sta11SetRoamChannelList(Station, nullptr);
  if (ic->ic_set_roam_scan_mode != nullptr) ic->ic_set_roam_scan_mode(vap, g2->roamScanMode, g2->roamDFSEnable);
  const STA_ROAM_THRESHOLDS* t = StaGetRoamThresholds(&Station->Port);
  if (t != nullptr && ic->ic_set_roam_rssi_threshold != nullptr) {
    // A configured difference of 5 is passed on as 5; the marker 30 is replaced by the port's
    // RssiChangeThreshold.
    const ULONG diff = g2->rssiThreshDiff == kRssiThreshDiffSecondValue ? (ULONG)t->RssiChangeThreshold
                                                                         : g2->rssiThreshDiff;
    // A negative threshold travels as its 32-bit pattern, for example -70 as 0xFFFFFFBA.
    ic->ic_set_roam_rssi_threshold(vap, (ULONG)t->RoamThreshold, diff);
  }
}

NDIS_STATUS Sta11SetRoamChannelList(PSTATION Station, const ULONG* Freqs) {
  // Success here can also mean that nothing was sent: firmware roaming is off, or the configured
  // list type is not the one that this function serves.
  if (!FirmwareRoaming(Station) || RoamRoaming(Station)->roamChannelListType != kRoamChannelListType)
    return NDIS_STATUS_SUCCESS;
  ieee80211_vap* vap = Station->Port.Vap;
  ieee80211_radio* ic = vap->iv_ic;
  // The list holds frequencies (MHz) as 32-bit words; channels beyond the 128th are left out.
  ULONG freqs[kRoamChannelsMax];
  ULONG n = 0;
  // Ignores zero, repeats and whatever no longer fits. Candidates 2412, 5180, 2412 followed by
  // Freqs 5180, 2437, 0 give 2412, 5180, 2437 and n = 3.
  auto add = [&](ULONG freq) {
    if (freq == 0 || n == kRoamChannelsMax) return;
    for (ULONG i = 0; i < n; i++)
      if (freqs[i] == freq) return;
    freqs[n++] = freq;
  };
  // Candidates go in first, so when the list fills up it is the caller's extra frequencies that
  // are dropped.
  const ULONG candidates = wlan_candidate_list_count(vap);
  for (ULONG i = 0; i < candidates; i++) {
    ieee80211_scan_entry* e = wlan_candidate_list_get(vap, i);
    ieee80211_channel* chan = e != nullptr ? ieee80211_scan_entry_channel(e) : nullptr;
    if (ieee80211_chan_is_real(chan)) add(chan->ic_freq);
  }
  // Freqs ends at its first zero or after kRoamChannelsMax entries, so a shorter array must be
  // terminated with a zero.
  for (ULONG i = 0; Freqs != nullptr && i < kRoamChannelsMax && Freqs[i] != 0; i++) add(Freqs[i]);
  if (ic->ic_set_roam_channel_list == nullptr) return NDIS_STATUS_SUCCESS;
  // Outside a roam the old map is reset before the update. During an active roam only the update
  // is sent. In both calls n counts frequencies, not bytes, despite the byte pointer.
  if (Station->RoamingState != STA_ROAM_STATE_ACTIVE) {
    ROAM_LOG(1, "This is a new connection, reset channel map\n");
    ic->ic_set_roam_channel_list(vap, kChannelListReset, n, (const UCHAR*)freqs);
  }
  ic->ic_set_roam_channel_list(vap, kChannelListUpdate, n, (const UCHAR*)freqs);
  return NDIS_STATUS_SUCCESS;
}

// ----- Last-connection recovery ----------------------------------------------------------------------------------------
VOID StaSetLastConnectionContext(PSTATION Station, ieee80211_scan_entry* Entry) {
  // The SSID is copied out only for the log line; an entry with an empty SSID is logged as an
  // empty string.
  UCHAR ssid_buf[32];
  ULONG len = Entry != nullptr ? wlan_scan_entry_copy_ssid(Entry, ssid_buf) : 0;
  const UCHAR* ssid = len != 0 ? ssid_buf : nullptr;
  ROAM_LOG(1, "%s: Port=%d Set RecoveryState (%d->%d) pAPEntry=%p SSID=%s\n", "StaSetLastConnectionContext",
           Station->Port.PortNumber, Ctx(Station).RecoveryState, Entry != nullptr ? kRecoveryLastAp : kRecoveryFastScan,
           (PVOID)Entry, ssid != nullptr ? Sta11SsidToString(ssid, len) : "");
  // Runs before the lock is taken here, as it takes the lock itself. It may release the context's
  // reference to this very entry, so the caller must hold its own reference to Entry across the
  // call.
  StaClearLastConnectionContext(Station);
  Locked lock(Station);
  if (Entry != nullptr) {
    wlan_scan_entry_add_reference(Entry);
    Ctx(Station).LastConnectionAP = Entry;
    wlan_scan_entry_copy_bssid(Entry, Ctx(Station).LastConnectionBssid);
    Ctx(Station).RecoveryState = kRecoveryLastAp;
  } else {
    // Without an entry there is no AP to rejoin directly, so recovery falls back to a short scan.
    Ctx(Station).RecoveryState = kRecoveryFastScan;
  }
}

VOID StaClearLastConnectionContext(PSTATION Station) {
  ROAM_LOG(2, "%s: Port=%d Clear RecoveryState (%d->0)\n", "StaClearLastConnectionContext", Station->Port.PortNumber,
           Ctx(Station).RecoveryState);
  Locked lock(Station);
  // State, entry and BSSID change under one hold of the lock, so a reader that takes the lock
  // never sees kRecoveryLastAp with the entry already gone.
  Ctx(Station).RecoveryState = kRecoveryNone;
  ForgetLastConnectionAp(Station);
  RtlZeroMemory(Ctx(Station).LastConnectionBssid, 6);
}

VOID StaSetFastScanRequired(PSTATION Station) {
  // Only a station that was rejoining its last AP steps down to the fast scan. In any other state
  // recovery is cleared, so a second call in a row turns the fast scan off again.
  if (Ctx(Station).RecoveryState != kRecoveryLastAp) {
    StaClearLastConnectionContext(Station);
    return;
  }
  ROAM_LOG(1, "%s: Port=%d Set RecoveryState=%d\n", "StaSetFastScanRequired", Station->Port.PortNumber,
           kRecoveryFastScan);
  Locked lock(Station);
  Ctx(Station).RecoveryState = kRecoveryFastScan;
  // The entry is dropped but LastConnectionBssid is kept, unlike in StaClearLastConnectionContext.
  ForgetLastConnectionAp(Station);
}

BOOLEAN StaIsLastConnectionRecoverRequired(PSTATION Station) {
  // Read without the lock, so the answer may be out of date at once. StaGetLastConnectionAP checks
  // the state again under the lock and can return null even after TRUE here.
  const bool yes = Ctx(Station).RecoveryState == kRecoveryLastAp;
  if (yes) ROAM_LOG(2, "%s: Port=%d TRUE\n", "StaIsLastConnectionRecoverRequired", Station->Port.PortNumber);
  return yes;
}

BOOLEAN StaIsFastScanRequired(PSTATION Station) {
  const bool yes = Ctx(Station).RecoveryState == kRecoveryFastScan;
  if (yes) ROAM_LOG(2, "%s: Port=%d TRUE\n", "StaIsFastScanRequired", Station->Port.PortNumber);
  return yes;
}

// Returns null unless the state is kRecoveryLastAp and an entry is kept. Otherwise the caller owns
// one reference and must release it.
ieee80211_scan_entry* StaGetLastConnectionAP(PSTATION Station) {
  ieee80211_scan_entry* entry;
  {
    // The caller gets its own reference: a beacon miss or a disconnect clears the context meanwhile and gives
    // the context's reference back.
    Locked lock(Station);
    entry = Ctx(Station).RecoveryState == kRecoveryLastAp ? Ctx(Station).LastConnectionAP : nullptr;
    if (entry == nullptr) return nullptr;
    wlan_scan_entry_add_reference(entry);
  }
  ieee80211_radio* ic = Station->Port.Scn;
  const ULONG index = Ctx(Station).LastConnectionChannelIndex;
  // The bound protects the channel table; with an index outside it, the entry keeps the channel it
  // had. The new channel is written to the shared scan entry, so its other holders see it too.
  if (ic != nullptr && index < IEEE80211_CHAN_MAX) {
    ieee80211_channel* chan = &ic->ic_channels[index];
    ROAM_LOG(1, "%s: PHY_MODE_DBG curchan phymode=%d\n", "StaGetLastConnectionAP", ieee80211_chan2mode(chan));
    ieee80211_scan_entry_set_channel(entry, chan);
  }
  return entry;
}

// Fills in the short recovery scan. In any state but kRecoveryFastScan it fails and leaves Params
// untouched.
NDIS_STATUS StaGetLastConnectionContextScanParameters(PSTATION Station, ieee80211_scan_params* Params,
                                                      USHORT* Channels, UCHAR ChannelCount,
                                                      const ieee80211_scan_ssid* Ssid) {
  static const char kFn[] = "StaGetLastConnectionContextScanParameters";
  if (Ctx(Station).RecoveryState != kRecoveryFastScan) {
    ROAM_LOG(1, "%s: Port=%d LastConnectionRecoveryState not LAST_CONNECTION_CONTEXT_STATE_FAST_SCAN\n", kFn,
             Station->Port.PortNumber);
    return NDIS_STATUS_FAILURE;
  }
  ROAM_LOG(1, "%s: Port=%d LastConnectionRecoveryState is LAST_CONNECTION_CONTEXT_STATE_FAST_SCAN\n", kFn,
           Station->Port.PortNumber);
  // Only the pointer is stored, so the caller's array must live as long as Params is in use. The
  // SSID, by contrast, is copied.
  Params->chan_list = Channels;
  Params->num_channels = ChannelCount;
  Params->num_ssid = Ssid != nullptr ? 1 : 0;
  if (Ssid != nullptr) Params->ssid_list[0] = *Ssid;
  // Equal minimum and maximum make the dwell time fixed. Counting dwell time alone, the 7000 ms
  // limit covers 116 active channels (6960 ms) or 63 passive ones (6930 ms).
  Params->min_dwell_time_active = Params->max_dwell_time_active = kFastScanActiveDwellMs;
  Params->min_dwell_time_passive = Params->max_dwell_time_passive = kFastScanPassiveDwellMs;
  Params->max_scan_time = kFastScanTimeLimitMs;
  return NDIS_STATUS_SUCCESS;
}
