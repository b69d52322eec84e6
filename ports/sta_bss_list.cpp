// The station's side of its scan table beyond the platform's BSS list: how old a scan result may be for each kind
// of use, the candidate list a connection or a roam walks, the table's flush, and the peer and scan-identifier
// look-ups the port base asks the station and access-point roles for.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "ports/ap.h"
#include "ports/station.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_api.h"

#define BSS_LOG(Level, ...) MP_LOG(0x100u, (Level), __VA_ARGS__)

namespace {

constexpr ULONG kAgeMarginMs = 1000;       // every non-zero limit allows one more second
constexpr ULONG kRecentScanMs = 75000;     // how long a scan counts as recent
constexpr ULONG kAnyResultMs = 751000;     // a connection takes results up to this old

ULONGLONG UptimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// Milliseconds since `Then` (an up-time in ms, never 0 here), saturated to 32 bits.
ULONG Since(ULONGLONG Then) {
  const ULONGLONG now = UptimeMs();
  const ULONGLONG d = now > Then ? now - Then : 0;
  return d > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)d;
}

struct PeerSearch {
  UCHAR* Address;
  bool Found;
};

void CopyPeerAddress(void* Arg, ieee80211_node* Node) {
  auto* s = (PeerSearch*)Arg;
  if (s->Found) return;
  std::memcpy(s->Address, Node->ni_macaddr, IEEE80211_ADDR_LEN);
  s->Found = true;
}

}  // namespace

ULONG StaMaximumScanEntryAge(PMP_PORT Port, ULONG ScanResultsType) {
  ieee80211_vap* vap = Port->Vap;
  switch (ScanResultsType) {
    case STA_SCAN_RESULTS_CURRENT: {
      // The results of the scan running now (its start is the scanner's last scan start).
      const ULONGLONG started = vap != nullptr ? wlan_scan_get_last_scan_time(vap) : 0;
      if (started == 0) return 0;
      const ULONG since = Since(started);
      return since > kRecentScanMs ? 0 : since + kAgeMarginMs;
    }
    case STA_SCAN_RESULTS_LAST_FULL: {
      const ULONGLONG started = vap != nullptr ? wlan_scan_get_last_full_scan_time(vap) : 0;
      if (started == 0) return 0;
      const ULONG since = Since(started);
      return (since > kRecentScanMs ? kRecentScanMs : since) + kAgeMarginMs;
    }
    case STA_SCAN_RESULTS_RECENT: {
      const ULONGLONG started = vap != nullptr ? wlan_scan_get_last_full_scan_time(vap) : 0;
      if (started == 0) return kRecentScanMs + kAgeMarginMs;
      const ULONGLONG age = (ULONGLONG)Since(started) + kRecentScanMs + kAgeMarginMs;
      return age > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)age;
    }
    case STA_SCAN_RESULTS_ANY:
      return kAnyResultMs;
    default:
      BSS_LOG(1, "%s: Port=%d  InvalidScanResultType %d\n", "StaMaximumScanEntryAge", (int)Port->PortNumber,
              (int)ScanResultsType);
      return 0;
  }
}

NDIS_STATUS StaGetCandidateAPList(PMP_PORT Port, BOOLEAN StrictFiltering, ULONG ScanResultsType) {
  ieee80211_vap* vap = Port->Vap;
  const ULONG max_age = StaMaximumScanEntryAge(Port, ScanResultsType);
  BSS_LOG(2, "%s: Port=%d bStrictFiltering=%d ScanResultsType=%d MaximumAge=%d\n", "StaGetCandidateAPList",
          (int)Port->PortNumber, (int)StrictFiltering, (int)ScanResultsType, (int)max_age);
  if (vap == nullptr) {
    BSS_LOG(1, "[ERROR] WDI %s:%d \n", "StaGetCandidateAPList", __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  const auto* roaming = (const MpConfigGroup2*)MpGetConfigGroup(Port->Adapter, MP_REG_GROUP_ROAMING);
  // The platform may ask for its own BSSID order: then the list keeps the scan table's order unranked.
  const ULONG rank_and_sort = roaming != nullptr && roaming->useUEbssidOrder == 1 ? 0u : 1u;
  PSTATION station = StaFromPort(Port);
  NdisAcquireSpinLock(&station->ConnectContext.Lock);
  ieee80211_scan_entry* current = station->ConnectContext.ActiveAP;  // the list holds no reference to it
  NdisReleaseSpinLock(&station->ConnectContext.Lock);
  wlan_candidate_list_change_scan_table(vap, 1);
  wlan_candidate_list_build(vap, StrictFiltering ? 1u : 0u, current, max_age, rank_and_sort);
  if (wlan_candidate_list_count(vap) == 0) {
    BSS_LOG(1, "[ERROR] WDI %s:%d \n", "StaGetCandidateAPList", __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

VOID StaFreeCandidateAPList(PMP_PORT Port) {
  if (Port->Vap != nullptr) wlan_candidate_list_free(Port->Vap);
}

NDIS_STATUS StaGetConnectedPeerAddress(PMP_PORT Port, UCHAR* Address) {
  if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
  PeerSearch search{Address, false};
  wlan_iterate_station_list(Port->Vap, CopyPeerAddress, &search);
  return search.Found ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_DEVICE_STATE;
}

NDIS_STATUS Ap11GetScanIdentifiers(PMP_PORT Port, USHORT* Requestor, PULONG* ScanId) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  *Requestor = ap->ApScanRequestorId;
  *ScanId = &ap->ApScanId;
  return NDIS_STATUS_SUCCESS;
}
