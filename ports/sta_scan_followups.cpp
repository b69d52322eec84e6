// What the station derives from scan results: whether a connection scan may stop early, the 802.11d country the
// APs around vote for, and the PMKID candidates for pre-authentication while connected to an RSN network.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/port_security.h"
#include "ports/station.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"

// Scan results lead to three separate decisions here. The connection check looks for a matching
// candidate and falls back to a time limit. The country vote walks the scan table twice with one
// shared Tally, first to size an array and then to fill it, before the winner goes to the radio.
// The PMKID check builds a candidate list, compares it with the records kept in the station, and
// indicates a new list to the system only when the two differ.
#define FOLLOW_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

namespace {

// Added to the time since the last full scan: with that scan 30000 ms back, entries less than
// 90000 ms old may vote.
constexpr ULONG kVoteAgeExtraMs = 60000;
constexpr ULONG kConnectScanLimitMs = 5000, kConnectScanLimitNoFastScanMs = 10000;
constexpr ULONGLONG kPmkidCheckEveryMs = 120000;
constexpr ULONG kAuthRsna = 6;
constexpr NDIS_STATUS kPmkidCandidateList = (NDIS_STATUS)0x4003000AL;
constexpr ULONG kCandidateHeader = 12;
constexpr ULONG kTallyTag = VK_TAG('C', 'v', 'n', 'D');

struct Vote {
  ULONG Votes;
  CHAR Country[4];  // the three characters and a terminator
};

struct Tally {
  ieee80211_radio* Radio;
  ULONG AgeLimitMs;
  ULONG Count;     // young entries (first pass), then records used
  ULONG Capacity;
  Vote* Votes;
};

ULONGLONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

bool Young(ieee80211_scan_entry* Entry, ULONG Limit) {
  NdisAcquireSpinLock(&Entry->se_lock);
  const bool young = ieee80211_scan_entry_age(Entry) < Limit;
  NdisReleaseSpinLock(&Entry->se_lock);
  return young;
}

int CountYoung(PVOID Arg, ieee80211_scan_entry* Entry) {
  auto* t = (Tally*)Arg;
  if (Young(Entry, t->AgeLimitMs)) t->Count++;
  return 0;
}

bool CountryKnown(ieee80211_radio* Radio, const CHAR* Country) {
  return Radio->ic_find_country_code != nullptr && Radio->ic_find_country_code(Radio, Country) != 0;
}

// The age is tested again because entries can age or arrive between the two passes, and Capacity,
// not the table, bounds the array. Returning 0 lets the walk go on.
int TallyCountry(PVOID Arg, ieee80211_scan_entry* Entry) {
  auto* t = (Tally*)Arg;
  if (t->Count == t->Capacity) return 1;  // the array is full: the pass stops
  UCHAR country[4] = {};
  NdisAcquireSpinLock(&Entry->se_lock);
  const bool young = ieee80211_scan_entry_age(Entry) < t->AgeLimitMs;
  const bool has = young && wlan_scan_entry_country(Entry, country) == 0;
  NdisReleaseSpinLock(&Entry->se_lock);
  // The lookup through the radio's callback runs after the entry lock is released. Without a
  // callback no country is known, so no entry votes.
  if (!has || !CountryKnown(t->Radio, (const CHAR*)country)) return 0;
  for (ULONG i = 0; i < t->Count; i++) {
    // Two characters decide which record a vote joins, so "US " and "USI" count together and the
    // record keeps the third character it saw first.
    if (std::memcmp(t->Votes[i].Country, country, 2) == 0) {
      t->Votes[i].Votes++;
      return 0;
    }
  }
  Vote& v = t->Votes[t->Count++];
  v.Votes = 1;
  std::memcpy(v.Country, country, 3);
  v.Country[3] = 0;
  return 0;
}

}  // namespace

// TRUE comes from a matching candidate in the current results or from a roam that has run past its
// limit; at exactly 5000 ms with fast scan required the answer is still FALSE.
BOOLEAN Sta11DesiredSSIDReceived(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return FALSE;
  if (wlan_candidate_list_any_match(vap, 0, nullptr, StaMaximumScanEntryAge(Port, STA_SCAN_RESULTS_CURRENT)) != 0)
    return TRUE;
  const ULONGLONG started = station->RoamStartTime;
  // Zero means no roam is being timed; without this test the whole uptime would count as elapsed.
  if (started == 0) return FALSE;
  const ULONG limit = StaIsFastScanRequired(station) ? kConnectScanLimitMs : kConnectScanLimitNoFastScanMs;
  const ULONGLONG elapsed = UptimeMs() - started;
  if (elapsed <= limit) return FALSE;
  FOLLOW_LOG(1, "%s: Port=%u Maximum Roam Duration Reached: %dms\n", "Sta11DesiredSSIDReceived", Port->PortNumber,
             (int)elapsed);
  return TRUE;
}

BOOLEAN Sta11FindAndUpdate11DCountry(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  ieee80211_radio* ic = Port->Scn;
  if (vap == nullptr || ic == nullptr) return FALSE;
  Tally t{ic, (ULONG)(UptimeMs() - wlan_scan_get_last_full_scan_time(vap)) + kVoteAgeExtraMs, 0, 0, nullptr};
  wlan_scan_table_iterate(vap, CountYoung, &t);
  if (t.Count == 0) return FALSE;
  t.Capacity = t.Count;
  t.Count = 0;
  t.Votes = (Vote*)MpAllocateMemory(Port->MiniportAdapterHandle, t.Capacity * sizeof(Vote), kTallyTag, 16,
                                    "Sta11FindAndUpdate11DCountry", __LINE__, 0);
  if (t.Votes == nullptr) return FALSE;
  wlan_scan_table_iterate(vap, TallyCountry, &t);
  const Vote* best = nullptr;
  // Only a strictly higher count replaces the leader, so with votes 2, 3, 3 the second record wins
  // and a tie goes to the country met first.
  for (ULONG i = 0; i < t.Count; i++)
    if (best == nullptr || t.Votes[i].Votes > best->Votes) best = &t.Votes[i];
  CHAR current[4] = {};
  wlan_get_country_iso(ic, current);
  if (best != nullptr && std::memcmp(best->Country, current, 2) != 0) {
    FOLLOW_LOG(1, "%s: Port=%u Country: New=%.2s Old=%.2s\n", "Sta11FindAndUpdate11DCountry", Port->PortNumber,
               best->Country, current);
    // "DB" names the debug domain: a vote never moves the radio there.
    if (std::memcmp(best->Country, "DB", 2) != 0) ieee80211_set_country_code(ic, best->Country, 0, 0);
  }
  MpFreeMemory(t.Votes);
  return TRUE;
}

VOID StaCheckPMKIDCandidate(PMP_PORT Port) {
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr || PortGetDot11AuthAlgorithm(Port) != kAuthRsna) return;
  {
    // The lock covers only the state test and the time stamp. Stamping before the list is built
    // means that a failed or unchanged check also waits two minutes for the next one.
    StaConnectLock lock(station);
    if (station->ConnectContext.ConnectState != STA_CONN_STATE_READY_TO_ROAM ||
        station->ConnectContext.AssocState != STA_ASSOCIATED)
      return;
    const ULONGLONG now = UptimeMs();
    if (now - station->PmkidCheckTime < kPmkidCheckEveryMs) return;
    station->PmkidCheckTime = now;
  }
  if (StaGetCandidateAPList(Port, TRUE, STA_SCAN_RESULTS_LAST_FULL) != NDIS_STATUS_SUCCESS) return;
  ULONG n = wlan_candidate_list_count(vap);
  if (n == 0) {
    wlan_candidate_list_free(vap);
    return;
  }
  if (n > STA_PMKID_CANDIDATE_MAX) n = STA_PMKID_CANDIDATE_MAX;
  // Equal counts and every new BSSID found among the kept ones mean no news, whatever the order:
  // kept A, B against new B, A is the same. A changed flag alone does not count.
  bool same = n == station->PmkidCheckCount;
  for (ULONG i = 0; same && i < n; i++) {
    ieee80211_scan_entry* e = wlan_candidate_list_get(vap, i);
    bool found = false;
    UCHAR bssid[6];
    if (e != nullptr) wlan_scan_entry_copy_bssid(e, bssid);
    for (ULONG k = 0; e != nullptr && k < station->PmkidCheckCount && !found; k++)
      found = std::memcmp(station->PmkidCandidates[k], bssid, 6) == 0;
    same = found;
  }
  if (same) {
    wlan_candidate_list_free(vap);
    return;
  }
  ULONG stored = 0;
  for (ULONG i = 0; i < n; i++) {
    ieee80211_scan_entry* e = wlan_candidate_list_get(vap, i);
    if (e == nullptr) {
      FOLLOW_LOG(1, "%s: Port=%u candidate %d missing\n", "StaCheckPMKIDCandidate", Port->PortNumber, i);
      break;
    }
    USHORT caps = 0;
    NdisAcquireSpinLock(&e->se_lock);
    const bool ok = wlan_scan_entry_rsncaps(vap, e, &caps) == 0;
    // A record holds the BSSID in bytes 0 to 5 and the flags in bytes 8 to 11; the zero fill
    // covers the bytes between.
    UCHAR record[STA_PMKID_CANDIDATE_SIZE] = {};
    wlan_scan_entry_copy_bssid(e, record);
    NdisReleaseSpinLock(&e->se_lock);
    if (!ok) continue;
    const ULONG flags = caps & 0x1u;
    std::memcpy(record + 8, &flags, 4);
    std::memcpy(station->PmkidCandidates[stored++], record, sizeof(record));
  }
  station->PmkidCheckCount = stored;
  wlan_candidate_list_free(vap);
  UCHAR status[kCandidateHeader + STA_PMKID_CANDIDATE_MAX * STA_PMKID_CANDIDATE_SIZE] = {};
  // The candidate-list record: an object header (type 0x80, revision 1, size 12), the count, then the records.
  status[0] = 0x80;
  status[1] = 1;
  status[2] = (UCHAR)kCandidateHeader;
  const ULONG count = stored;
  std::memcpy(status + 4, &count, 4);
  std::memcpy(status + kCandidateHeader, station->PmkidCandidates, stored * STA_PMKID_CANDIDATE_SIZE);
  StaIndicateDot11Status(station, kPmkidCandidateList, nullptr, status,
                         kCandidateHeader + stored * STA_PMKID_CANDIDATE_SIZE);
}
