// The connect and roam tasks: the platform's connection parameters applied to the port, its preferred BSS entries
// turned into the scan table the join chooses from, receive indications paused until the completion, and the
// connect, disconnect and abort requests of the port layer.
#include "wdi/wdi_connect.h"

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/scan_table.h"
#include "ports/port_neighbours.h"
#include "wdi/ap_channel.h"
#include "wdi/wdi_handlers.h"
#include "wdi/wdi_port_tasks.h"
#include "wdi/oid_entry.h"

namespace {

// Carries a connect or roam task from the platform's message to a running join.
// WdiTaskConnectRoamHdlr finds the port, waits for earlier station work, records the task as the
// port's attempt, parses the message and lets ApplyParameters configure the port, which includes
// building the candidate scan table. It then pauses receive and starts either StaPerformRoam or
// MpConnectRequest. The port's ConnectionState links connecting and disconnecting:
// MpConnectRequest sets it to 2, and MpDisconnectRequest acts on a port in that state.
// MpConnRoamAbort raises a flag on the port that the next accepted task clears.
#define CONNECT_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

// MpConnectRequest treats this result like success: the attempt is under way and the port keeps
// its connection mark.
constexpr NDIS_STATUS kConnectPending = (NDIS_STATUS)0x103L;
// The first byte of an 802.11 management frame, with the subtype in the upper four bits: 5 for a
// probe response, 8 for a beacon.
constexpr ULONG kFrameTypeProbeResponse = 0x50, kFrameTypeBeacon = 0x80;
constexpr ULONG kBandAny = 0xFFFFFFFFu, kBand24 = 1, kBand5 = 2;
constexpr ULONG kAsyncWaitMs = 5000;
constexpr ULONG kStaleIndicationMs = 2500;
constexpr ULONG kVapParamBssTransition = 181, kVapParamAccessNetworkType = 179;
constexpr ULONG kAppIeAssocRequest = 3;
// The PHY modes a band's channel is looked up with, in order of preference.
constexpr ULONG kModes24[] = {3, 2, 8, 13, 11, 12, 20, 21, 22, 23, 24};
constexpr ULONG kModes5[] = {1, 7, 9, 10, 14, 15, 16, 17, 18, 19, 5, 6};

// True for EXTSTA_PORT alone; EXTSTA2_PORT and WFDCLIENT_PORT are not stations here. The code
// below calls StaFromPort just for ports that pass this test.
bool IsStation(PMP_PORT Port) { return Port->PortType == EXTSTA_PORT; }

// Milliseconds since boot cut to 32 bits, so the value wraps after about 49.7 days. Compare two of
// these by their signed difference, as RoamRssi does, and not with a plain less-than.
ULONG UpTimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONG)t.QuadPart;
}

// The radio's channel for the candidate's number and band; `Skip` is set for a band this driver does not know.
ieee80211_channel* FindChannel(PMP_PORT Port, ULONG Number, ULONG Band, bool* Skip) {
  *Skip = false;
  // Without a band there is no mode list to walk, so the number alone decides, with mode 0.
  if (Band == kBandAny) return ieee80211_find_dot11_channel(Port->Scn, Number, 0);
  const ULONG* modes = nullptr;
  size_t count = 0;
  if (Band == kBand24) {
    modes = kModes24;
    count = sizeof(kModes24) / sizeof(kModes24[0]);
  } else if (Band == kBand5) {
    modes = kModes5;
    count = sizeof(kModes5) / sizeof(kModes5[0]);
  } else {
    *Skip = true;
    // Null with Skip set costs the caller this one candidate. Null with Skip clear, as at the end
    // of the function, means that a known band has no such channel, and AddCandidate makes that
    // fatal.
    return nullptr;
  }
  for (size_t i = 0; i < count; i++)
    if (ieee80211_channel* c = ieee80211_find_dot11_channel(Port->Scn, Number, modes[i])) return c;
  return nullptr;
}

// The candidate's own elements for the station: association elements, the mobility domain or (in a roam only) the
// fast-transition blocks.
void HandPerBssElements(PMP_PORT Port, const WDI_BSS_ENTRY& Candidate) {
  // Needs a station port; AddCandidate checks that before the call.
  PSTATION station = StaFromPort(Port);
  const UCHAR* assoc = nullptr;
  ULONG assocLength = 0;
  const UCHAR* first = nullptr;
  ULONG firstLength = 0;
  const UCHAR* second = nullptr;
  ULONG secondLength = 0;
  BOOLEAN ft = FALSE;
  if (Candidate.Present & WDI_BSS_ENTRY_PRESENT_ASSOC_REQUEST_IES) {
    assoc = Candidate.AssocRequestIes;
    assocLength = Candidate.AssocRequestIesLength;
  }
  // The mobility domain wins: a candidate that carries both this element and the fast-transition
  // blocks has the blocks ignored, even in a roam.
  if (Candidate.Present & WDI_BSS_ENTRY_PRESENT_MOBILITY_DOMAIN) {
    first = Candidate.MobilityDomainIe;
    firstLength = Candidate.MobilityDomainIeLength;
    // The flag belongs to the station and not to the candidate, so one candidate with this element
    // sets it for the whole task.
    station->AssocParamFlags |= STA_ASSOC_PARAM_MDIE;
  } else if (Candidate.Present & WDI_BSS_ENTRY_PRESENT_FT_ELEMENTS) {
    // IsRoamTask is set by the task handler before it parses the message, so it already describes
    // the current task here.
    if (station->IsRoamTask) {
      first = Candidate.FtElements.AuthIes;
      firstLength = Candidate.FtElements.AuthIesLength;
      second = Candidate.FtElements.AssocIes;
      secondLength = Candidate.FtElements.AssocIesLength;
      ft = TRUE;
      station->AssocParamFlags |= STA_ASSOC_PARAM_FT;
    } else {
      CONNECT_LOG(1, "[WDI][FT] %s Error - FT auth IEs set in CONNECT - ignoring the IEs \n",
                  "MpWdiBuildCandidateScanTable");
    }
  }
  // Runs even for a candidate without such elements, which then passes null pointers and zero
  // lengths. The last argument is TRUE just when the two blocks before it are the authentication
  // and association elements of a fast transition.
  Sta11AddPerBssAssocParams(Port, Candidate.Bssid, assoc, assocLength, first, firstLength, second, secondLength, ft);
}

// A roam back to the AP in use keeps the signal it last measured when the platform's is older than the build.
LONG RoamRssi(PMP_PORT Port, const WDI_BSS_ENTRY& Candidate, LONG Rssi, ULONG Start) {
  PSTATION station = StaFromPort(Port);
  // The lock covers reading ActiveAP and taking a reference on it. The reference then keeps the
  // entry alive after the lock is released, while another thread may change ActiveAP.
  NdisAcquireSpinLock(&station->ConnectContext.Lock);
  ieee80211_scan_entry* current = station->ConnectContext.ActiveAP;
  if (current != nullptr) wlan_scan_entry_add_reference(current);
  NdisReleaseSpinLock(&station->ConnectContext.Lock);
  if (current == nullptr) return Rssi;
  UCHAR bssid[6];
  wlan_scan_entry_copy_bssid(current, bssid);
  if (RtlEqualMemory(bssid, Candidate.Bssid, 6)) {
    wlan_scan_entry_lock(current);
    // True when the entry's indication time lies more than 2500 ms before the build began. With
    // Start at 10000, a time of 7000 gives -500 and the entry's own signal is used; 8000 gives 500
    // and the platform's value stays. The cast to a signed value keeps this right across a wrap of
    // the 32-bit clock.
    if ((LONG)(wlan_scan_entry_indication_time(current) - Start + kStaleIndicationMs) < 0) {
      const LONG old = Rssi;
      Rssi = (LONG)wlan_scan_entry_rssi(current);
      CONNECT_LOG(1, "%s avtive entry %p replace old rssi %d -> %d \n", "MpWdiBuildCandidateScanTable", current, old,
                  Rssi);
    }
    wlan_scan_entry_unlock(current);
  }
  // Gives back the reference taken under the lock; a return added between the two would leak it.
  wlan_scan_entry_remove_reference(current);
  return Rssi;
}

void TakeDesiredSsid(ieee80211_scan_entry* Entry, const WDI_SSID_ENTRY* Ssids, ULONG SsidCount) {
  // With no desired SSID (count 0) the entry also keeps the SSID from its own frame; just a count
  // of exactly 1 can replace it.
  if (SsidCount != 1) {
    CONNECT_LOG(1, "[ERROR] WDI to be implemented%s:%d, nssid(%d) > 1 \n", "MpWdiBuildCandidateScanTable", __LINE__,
                SsidCount);
    return;
  }
  // 32 bytes is the longest SSID that 802.11 allows.
  UCHAR own_buf[32];
  ULONG length = wlan_scan_entry_copy_ssid(Entry, own_buf);
  const UCHAR* own = length != 0 ? own_buf : nullptr;
  if (own != nullptr && length == Ssids[0].SsidLength && RtlEqualMemory(own, Ssids[0].Ssid, length)) return;
  CONNECT_LOG(1, "[INFO] %s:%d,SSID different \n", "MpWdiBuildCandidateScanTable", __LINE__);
  // Reached when the entry's SSID is empty, as in the beacon of a hidden network, or differs from
  // the desired one. The entry then takes the platform's SSID, so that the join can match it.
  ieee80211_scan_entry_set_ssid(Entry, Ssids[0].Ssid, Ssids[0].SsidLength);
}

// The candidate as a scan entry of the vap's table (referenced), or null when it is skipped; `Fatal` is set when its
// channel does not exist, which ends the whole build.
ieee80211_scan_entry* AddCandidate(PMP_PORT Port, const WDI_BSS_ENTRY& Candidate, ULONG Start, bool* Fatal) {
  static const char kFn[] = "MpWdiBuildCandidateScanTable";
  *Fatal = false;
  // Turns the platform's absolute signal into one relative to the noise floor: -60 with a floor of
  // -95 gives 35.
  LONG rssi = (LONG)Candidate.Rssi - Hw11GetNoiseFloor((PNIC)Port->Adapter->pNic);
  const ULONG number = Candidate.Channel.ChannelNumber, band = Candidate.Channel.BandId;
  bool skip = false;
  ieee80211_channel* channel = FindChannel(Port, number, band, &skip);
  if (skip) {
    CONNECT_LOG(1, "[WARNING] WDI %s:%d \n", kFn, __LINE__);
    return nullptr;
  }
  if (channel == nullptr) {
    CONNECT_LOG(1, "%s %d [ERROR] fail to find the channel:%d \n", kFn, __LINE__, number);
    *Fatal = true;
    return nullptr;
  }
  const UCHAR* frame = nullptr;
  ULONG frameLength = 0, frameType = 0;
  // A candidate marked as having a probe response is read from that alone. If its length is zero
  // the frame stays null and the candidate is dropped below, whether or not it has a beacon.
  if (Candidate.Present & WDI_BSS_ENTRY_PRESENT_PROBE_RESPONSE) {
    if (Candidate.ProbeResponseLength != 0) {
      frame = Candidate.ProbeResponse;
      frameLength = Candidate.ProbeResponseLength;
      frameType = kFrameTypeProbeResponse;
    }
  } else if ((Candidate.Present & WDI_BSS_ENTRY_PRESENT_BEACON) && Candidate.BeaconLength != 0) {
    frame = Candidate.Beacon;
    frameLength = Candidate.BeaconLength;
    frameType = kFrameTypeBeacon;
  }
  if (IsStation(Port)) {
    // This comes before the scan entry is made, so a candidate dropped further down has already
    // handed its elements to the station.
    HandPerBssElements(Port, Candidate);
    if (StaFromPort(Port)->IsRoamTask) rssi = RoamRssi(Port, Candidate, rssi, Start);
  }
  ieee80211_scan_entry* entry = nullptr;
  if (frame != nullptr)
    entry = ieee80211_add_scan_entry_from_ies(Port->Vap, Candidate.Bssid, frame, frameLength, frameType, rssi, channel);
  if (entry == nullptr) {
    CONNECT_LOG(1, "[ERROR] WDI %s:%d, pFrame[0x%x],frameLen[%d], pEntry[0x%x] \n", kFn, __LINE__,
                (ULONG)(ULONG_PTR)frame, frameLength, (ULONG)(ULONG_PTR)entry);
    return nullptr;
  }
  // A result of 0 refuses the candidate. The caller sees null and has nothing to release, so the
  // reference is given back here.
  if (CheckCandidateChannel(nullptr, number, (LONG)band, entry) == 0) {
    wlan_scan_entry_remove_reference(entry);
    return nullptr;
  }
  // The reference passes to the caller, which must release it.
  return entry;
}

// The vap's scan table the candidates go to (the connection's own table when the vap has one).
PVOID CandidateTable(ieee80211_vap* Vap) {
  return Vap->iv_scan_table2 != nullptr ? Vap->iv_scan_table2 : wlan_get_scan_table(Vap);
}

}  // namespace

// Returns success when at least one candidate became a scan entry and the port took the list of
// their BSSIDs. An empty candidate list, or one whose entries were all skipped, is a failure.
NDIS_STATUS MpWdiBuildCandidateScanTable(PMP_PORT Port, const WDI_BSS_ENTRY* Candidates, ULONG CandidateCount,
                                         const WDI_SSID_ENTRY* Ssids, ULONG SsidCount) {
  static const char kFn[] = "MpWdiBuildCandidateScanTable";
  // Taken once for the whole build, so that the signal age of every candidate is judged against
  // the same moment.
  const ULONG start = UpTimeMs();
  MP_LOG(0x100u, 1, "%s: start timestamp %u\n", kFn, start);
  // Must stay ahead of the flush, since CandidateTable reads through the vap pointer.
  if (Port->Vap == nullptr) {
    CONNECT_LOG(1, "%s: Port=%u ********* VAP is not exist **********\n", kFn, Port->PortNumber);
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  // Entries of an earlier task are removed first; otherwise the join could choose an access point
  // that the platform did not name this time.
  ieee80211_scan_table_flush(CandidateTable(Port->Vap));
  // Room for the largest number of accepted BSSIDs at 6 bytes each; the loop condition on count
  // keeps the copies inside it.
  auto* accepted = (PUCHAR)MpAllocateMemory(Port->MiniportAdapterHandle, MP_WDI_MAX_CANDIDATES * 6,
                                            MP_WDI_CANDIDATE_TAG, 16, kFn, __LINE__, 0);
  if (accepted == nullptr) {
    CONNECT_LOG(1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  ULONG count = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The limit counts accepted candidates and not examined ones, so a skipped entry does not use up
  // a place.
  for (ULONG i = 0; i < CandidateCount && count < MP_WDI_MAX_CANDIDATES; i++) {
    const WDI_BSS_ENTRY& candidate = Candidates[i];
    bool fatal = false;
    ieee80211_scan_entry* entry = AddCandidate(Port, candidate, start, &fatal);
    // A fatal candidate also voids those accepted before it: the desired BSSID list is not set and
    // the task fails.
    if (fatal) {
      status = NDIS_STATUS_FAILURE;
      break;
    }
    if (entry == nullptr) continue;
    if (Port->PortType == WFDCLIENT_PORT) P2pUpdateGroupJoinParameters(Port, candidate.Channel.ChannelNumber);
    TakeDesiredSsid(entry, Ssids, SsidCount);
    // Addresses are packed without gaps: the third accepted candidate has count 2 and is written
    // at offset 12.
    RtlCopyMemory(accepted + count * 6, candidate.Bssid, 6);
    count++;
    wlan_scan_entry_remove_reference(entry);
  }
  if (status == NDIS_STATUS_SUCCESS && count == 0) {
    status = NDIS_STATUS_FAILURE;
    CONNECT_LOG(1, "[ERROR] WDI %s:%d, can't get desired bssidlist ndisStatus(0x%x) \n", kFn, __LINE__, status);
  } else if (status == NDIS_STATUS_SUCCESS) {
    // Limits the port to the accepted BSSIDs, in the order in which the platform listed them.
    status = MpWdiSetDesiredBSSIDList(Port, accepted, count);
    if (status != NDIS_STATUS_SUCCESS) CONNECT_LOG(1, "[ERROR] WDI %s:%d, ndisStatus(0x%x) \n", kFn, __LINE__, status);
  }
  MpFreeMemory(accepted);
  return status;
}

// ----- The task ---------------------------------------------------------------------------------------------------
namespace {

// What the task gives the port before it connects or roams; a failure is the task's result.
NDIS_STATUS ApplyParameters(PMP_PORT Port, const WDI_CONNECT_PARAMETERS& Params) {
  static const char kFn[] = "WdiTaskConnectRoamHdlr";
  const WDI_CONNECT_SETTINGS& settings = Params.Settings;
  Port11SetExcludeUnencrypted(Port, settings.ExcludeUnencrypted);
  Port11SetMgmtFrameProtectionLater(Port, settings.MfpEnabled);
  if (IsStation(Port)) {
    PSTATION station = StaFromPort(Port);
    // What the previous task left is released before anything new is stored. The candidate build
    // and Port11SetGlobalAssocParams further down fill these again, so moving the release below
    // them would discard this task's elements.
    StaFreePerBssAssocParams(station);
    StaFreeGlobalAssocParams(station);
    StaFtReset(station);
    Sta11SetSafeMode(Port, settings.HostFipsMode);
    Sta11SetSafeModeHT(Port, settings.HostFipsMode);
    // A request value of 1 marks the roam as the host's; other values count as not requested.
    station->RoamRequestedByHost = settings.RoamRequest == 1 ? 1 : 0;
    if (Port->Vap != nullptr) wlan_set_param(Port->Vap, kVapParamBssTransition, settings.BssTransitionSupported);
  }

  // Desired SSID: the first one of a valid length.
  MP_DOT11_SSID ssid{};
  ULONG ssidCount = 0;
  for (ULONG i = 0; i < Params.SsidCount && ssidCount == 0; i++) {
    const WDI_SSID_ENTRY& e = Params.Ssids[i];
    // The check guards the copy into the fixed SSID buffer. An entry that is too long is passed
    // over and the next one tried, while an entry of length zero is valid and ends the search.
    if (e.SsidLength > WDI_MAX_SSID_LENGTH) {
      CONNECT_LOG(1, "[ERROR] WDI %s:%d,ssidLen:%d \n", kFn, __LINE__, e.SsidLength);
      continue;
    }
    ssid.uSSIDLength = e.SsidLength;
    RtlCopyMemory(ssid.ucSSID, e.Ssid, e.SsidLength);
    ssidCount = 1;
  }
  CONNECT_LOG(2, "[INFO] WDI %s:%d,number of desired SSID (%d): \n", kFn, __LINE__, ssidCount);
  // Without a valid SSID the port's list is left as it was, unlike the HESSID list, which is set
  // even with a count of zero.
  if (ssidCount != 0) MpWdiSetDesiredSSIDList(Port, ssidCount, &ssid);

  const ULONG hessidCount = Params.HessidCount != 0 ? 1 : 0;
  CONNECT_LOG(2, "[INFO] WDI %s:%d,number of desired HESSID (%d): \n", kFn, __LINE__, hessidCount);
  MpWdiSetDesiredHESSIDList(Port, Params.Hessids, hessidCount);
  if (Port->Vap != nullptr) wlan_set_param(Port->Vap, kVapParamAccessNetworkType, settings.AccessNetworkType);

  if (Params.ExtraAssociationIesLength != 0 && Port->Vap != nullptr) {
    // The handle is made at first need and kept in the port, so later tasks reuse it.
    if (Port->AppIeHandles[0] == nullptr) Port->AppIeHandles[0] = wlan_mlme_app_ie_create(Port->Vap);
    if (Port->AppIeHandles[0] != nullptr)
      wlan_mlme_app_ie_set(Port->AppIeHandles[0], kAppIeAssocRequest, Params.ExtraAssociationIes,
                           Params.ExtraAssociationIesLength);
  }
  if ((Params.Present & WDI_CONNECT_PRESENT_ASSOCIATION_PARAMETERS) && Params.AssociationParametersLength != 0)
    Port11SetGlobalAssocParams(Port, Params.AssociationParameters, Params.AssociationParametersLength);
  if (Params.Present & WDI_CONNECT_PRESENT_PHY_LIST) MpWdiSetDesiredPhyList(Port, Params.PhyIds, Params.PhyIdCount);

  // The candidates the platform chose, with the desired SSID they must carry.
  WDI_SSID_ENTRY desired{ssid.ucSSID, ssid.uSSIDLength};
  NDIS_STATUS status = MpWdiBuildCandidateScanTable(Port, Params.Candidates, Params.CandidateCount, &desired,
                                                    ssidCount);
  // Without a usable candidate the task ends here, before authentication, ciphers and PMKIDs are
  // set; the settings above have already been applied.
  if (status != NDIS_STATUS_SUCCESS) return status;
  MpWdiSetAuthAlgorithm(Port, Params.AuthAlgorithms, Params.AuthAlgorithmCount);
  MpWdiSetEnabledMulticastCipherAlgorithm(Port, Params.MulticastCiphers, Params.MulticastCipherCount);
  MpWdiSetEnabledUnicastCipherAlgorithm(Port, Params.UnicastCiphers, Params.UnicastCipherCount);

  // The PMKIDs the platform cached for its candidates.
  WDI_PMKID_ENTRY pmkids[MP_WDI_MAX_CANDIDATES] = {};
  // EntryCount starts at zero and doubles as the next free slot of pmkids.
  WDI_ASSOCIATION_PARAMETERS list{pmkids, 0};
  for (ULONG i = 0; i < Params.CandidateCount && list.EntryCount < MP_WDI_MAX_CANDIDATES; i++) {
    const WDI_BSS_ENTRY& c = Params.Candidates[i];
    // Slots are filled without gaps: if candidates 0 and 2 carry a PMKID, they land in slots 0 and
    // 1. The loop reads the platform's full list, so a candidate left out of the scan table still
    // contributes its PMKID.
    if ((c.Present & WDI_BSS_ENTRY_PRESENT_PMKID) == 0) continue;
    WDI_PMKID_ENTRY& p = pmkids[list.EntryCount++];
    p.Present = 0x3;
    RtlCopyMemory(p.Bssid, c.Bssid, 6);
    RtlCopyMemory(p.Pmkid, c.Pmkid, 16);
  }
  // Called with an empty list too when no candidate has a PMKID.
  Sta11SetPMKIDList(Port, &list);
  return NDIS_STATUS_SUCCESS;
}

// Without the configuration group the roam stays at the caller's level.
bool RaiseForRoam(PADAPTER Adapter) {
  const auto* g0 = (const MpConfigGroup0*)MpGetConfigGroup(Adapter, 0);
  return g0 != nullptr && g0->RaiseIrqlRoam != 0;
}

// Receive indications wait for the connection's outcome; the completion indication resumes them.
void PauseReceive(PADAPTER Adapter) {
  // Without a data path object there is nothing to pause.
  if (Adapter->pTxRxPdev == nullptr) return;
  TalHandler_RxPause(Adapter->pTxRxPdev);
  MpLogPrint(0, "MP", nullptr, "%s: pause rx before connect\n", "WdiTaskConnectRoamHdlr");
}

}  // namespace

// Runs the task up to the start of the join or roam and returns the status of that start. A port
// that does not exist ends the call at once with no indication, since the answer is sent through
// the port.
NDIS_STATUS WdiTaskConnectRoamHdlr(PWDI_PENDING_CMD Cmd, BOOLEAN Roam) {
  static const char kFn[] = "WdiTaskConnectRoamHdlr";
  PADAPTER adapter = Cmd->Adapter;
  // Zeroed because the cleanup at the end also runs for a task refused before parsing, and must
  // then find no pointers to free.
  WDI_CONNECT_PARAMETERS params{};
  // Tells whether this function answers the task itself. It stays TRUE for failures before the
  // start, is cleared when a connect starts with success, and is left to StaPerformRoam in a roam.
  BOOLEAN indicate = TRUE;
  if (MpDebugLevel() >= 2) MpLogPrint(2, "MP", nullptr, "==> %s \n", kFn);

  const ULONG portNumber = Cmd->Header.PortId;
  // The port number comes from the message, so its range is checked before it is used for the
  // lookup.
  PMP_PORT port = portNumber < MP_MAX_PORTS ? MpAdapterPort(adapter, portNumber) : nullptr;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (port == nullptr) {
    CONNECT_LOG(1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", kFn, __LINE__, portNumber);
    if (MpDebugLevel() >= 2) MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
    return NDIS_STATUS_INVALID_PORT;
  }
  if (Roam && !IsStation(port)) {
    CONNECT_LOG(1, "[ERROR] WDI %s:%d, got unexpected wifi_task_roam for PortType(0x%x) \n", kFn, __LINE__,
                port->PortType);
    status = NDIS_STATUS_FAILURE;
  } else if (IsStation(port) && !StaWaitForAsyncFuncComplete(StaFromPort(port), kAsyncWaitMs)) {
    CONNECT_LOG(1, "[ERROR] WDI %s:%d, other MLME module still busy\n", kFn, __LINE__);
    status = NDIS_STATUS_FAILURE;
  }
  // A roam may be asked to run raised to dispatch level. The busy wait above sleeps, so the level is raised only
  // once it is over; what runs raised waits by stalling (Port11WaitMs).
  const bool raise = Roam && RaiseForRoam(adapter);
  KIRQL oldIrql = PASSIVE_LEVEL;
  if (raise) {
    oldIrql = KeRaiseIrqlToDpcLevel();
    MpLogPrint(1, "MP", nullptr, "%s KeRaiseIrqlToDpcLevel oldIrql=%d,newirql=%d\n", kFn, oldIrql,
               KeGetCurrentIrql());
  }

  // A task refused above leaves the port's attempt (perhaps one in progress) alone and answers with its own id;
  // from here on this task is the port's attempt, and every failure answers it through the port.
  MP_PORT_ASSOC_ATTEMPT refused{FALSE, Cmd->Header, Cmd->RequestId};
  PMP_PORT_ASSOC_ATTEMPT attempt = &refused;
  if (status == NDIS_STATUS_SUCCESS) {
    attempt = &port->AssocAttempt;
    attempt->ResultIndicated = FALSE;
    attempt->RequestId = Cmd->RequestId;
    attempt->Header = Cmd->Header;
    // An abort meant for an earlier task must not end this one.
    port->ConnRoamAbortRequested = 0;
    // Set before the parameters are applied, because the candidate build reads it to decide on
    // fast-transition elements and on the signal value.
    if (IsStation(port)) StaFromPort(port)->IsRoamTask = Roam;
    status = WdiCmdParseBody(Cmd, Roam ? WDI_MSG_TASK_ROAM : WDI_MSG_TASK_CONNECT, &params, kFn, __LINE__);
  }
  if (status == NDIS_STATUS_SUCCESS) status = ApplyParameters(port, params);
  if (status == NDIS_STATUS_SUCCESS) {
    // Pausing waits until the parameters are accepted, so a task refused before this point leaves
    // receive running.
    PauseReceive(adapter);
    if (Roam) {
      StaFromPort(port)->RoamStartTime = 0;
      status = StaPerformRoam(StaFromPort(port), 0, &indicate);
    } else {
      status = MpConnectRequest(port);
      if (status == NDIS_STATUS_SUCCESS) indicate = FALSE;
    }
  }
  // Whatever failed after the port was found answers the platform's task with its result.
  if (indicate) Port11IndicateAttemptResult(port, attempt, status, Roam);
  WdiCleanupMessage(Roam ? WDI_MSG_TASK_ROAM : WDI_MSG_TASK_CONNECT, &WdiDriverAllocator, &params);
  // No return stands between the raise and this point. An early exit added there would leave the
  // thread at dispatch level and skip the cleanup.
  if (raise) {
    KeLowerIrql(oldIrql);
    MpLogPrint(1, "MP", nullptr, "%s KeLowerIrql newirql=%d\n", kFn, KeGetCurrentIrql());
  }
  if (MpDebugLevel() >= 2) MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
  return status;
}

// ----- Requests of the port layer --------------------------------------------------------------------------------
NDIS_STATUS MpConnectRequest(PMP_PORT Port) {
  PADAPTER adapter = Port->Adapter;
  struct Refusal {
    ULONG Bit;
    NDIS_STATUS Status;
    PCSTR Line;
  };
  // Checked from top to bottom, and the first bit set decides the status: an adapter both in reset
  // and paused reports the reset.
  static const Refusal kRefusals[] = {
      {MP_ADAPTER_RESET_IN_PROGRESS, (NDIS_STATUS)0xC001000DL,
       "Connection failed as a reset is in progress on this adapter\n"},
      {MP_ADAPTER_HALT_IN_PROGRESS, (NDIS_STATUS)0xC0232001L,
       "Connection failed as a halt is in progress on this adapter\n"},
      {MP_ADAPTER_RADIO_OFF, (NDIS_STATUS)0xC0232002L, "Connect failed as hardware is in power off state\n"},
      {MP_ADAPTER_PAUSED, (NDIS_STATUS)0xC023002AL, "Connection failed as Pause is in progress on this adapter\n"},
  };
  for (const Refusal& r : kRefusals) {
    if (MpAdapterTestStatus(adapter, r.Bit)) {
      CONNECT_LOG(1, "%s", r.Line);
      return r.Status;
    }
  }
  // The port is marked before the attempt starts: a failed attempt may end, and unmark it, on another thread
  // before the start returns. A start that is refused puts back what was there.
  volatile LONG* state = (volatile LONG*)&Port->ConnectionState;
  const LONG before = InterlockedExchange(state, 2);
  NDIS_STATUS status;
  if (Port->PortType == WFDCLIENT_PORT) {
    status = P2pWfdClient11Connect(Port);
  } else {
    // One station connect at a time per adapter. The wait may block and so needs a level below
    // dispatch; the task handler raises the level for roams alone, and those do not come through
    // here.
    KeWaitForSingleObject(&adapter->ConnectMutex, Executive, KernelMode, FALSE, nullptr);
    status = Sta11Connect(Port);
    KeReleaseMutex(&adapter->ConnectMutex, FALSE);
  }
  // The old value returns just if the mark is still 2. If it was 1 before and another thread has
  // already changed the mark, the exchange does nothing and the newer value stands.
  if (status != NDIS_STATUS_SUCCESS && status != kConnectPending) InterlockedCompareExchange(state, before, 2);
  return status;
}

// Works on a port marked 2 by MpConnectRequest. In another state nothing is touched and the result
// is NDIS_STATUS_INVALID_DEVICE_STATE. A scan still running for the port is cancelled before the
// disconnect that fits the port type.
NDIS_STATUS MpDisconnectRequest(PMP_PORT Port) {
  static const char kFn[] = "MpDisconnectRequest";
  CONNECT_LOG(1, "==> %s \n", kFn);
  NDIS_STATUS status = NDIS_STATUS_INVALID_DEVICE_STATE;
  if (ReadAcquire((volatile LONG*)&Port->ConnectionState) == 2) {
    Port11CancelScan(Port, 0, 0);
    if (Port->PortType == WFDCLIENT_PORT)
      status = P2pWfdClient11DisConnect(Port);
    else if (Port->PortType == EXTSTA2_PORT)
      status = P2pClientDisconnect(Port);
    else
      status = Sta11Disconnect(Port);
    // A disconnect that does not report success leaves the mark at 2, so a later request is still
    // let through.
    if (status == NDIS_STATUS_SUCCESS) InterlockedExchange((volatile LONG*)&Port->ConnectionState, 1);
  }
  CONNECT_LOG(1, "<== %s \n", kFn);
  return status;
}

NDIS_STATUS MpConnRoamAbort(PMP_PORT Port) {
  // Raised before the port type is looked at, so it is set even when the function then returns
  // failure.
  Port->ConnRoamAbortRequested = 1;
  if (IsStation(Port)) return StaConnectAbort(StaFromPort(Port));
  if (Port->PortType == WFDCLIENT_PORT) return P2PWfdClientConnectAbort(Port);
  CONNECT_LOG(1, "[ERROR] WDI to be implemented%s:%d \n", "MpConnRoamAbort", __LINE__);
  return NDIS_STATUS_FAILURE;
}
