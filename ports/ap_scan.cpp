// The access point's scan bookkeeping: its scan requestor and the handler of the scanner's events.
#include <cstring>

#include "core/adapter.h"
#include "core/log.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "umac/core/ieee80211_channel.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_entry.h"
#include "wdi/scan_requests.h"

namespace {

// The scanner writes the id of a scan it starts into the port's place while events of that scan may already run.
ULONG LoadApScanId(const ACCESS_POINT* ap) { return __atomic_load_n(&ap->ApScanId, __ATOMIC_ACQUIRE); }

}  // namespace

NDIS_STATUS Ap11InitScanState(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  ap->ApScanInProgress = 0;
  ap->ApScanRequestId = 0;
  ap->ApScanFlags = 0;
  ap->ApScanRequestorId = 0;
  ap->ApScanId = 0;
  NdisAllocateSpinLock(&ap->ApScanLock);
  ULONG requestor = 0;
  if (Port->Vap != nullptr && wlan_scan_get_requestor_id(Port->Vap, "ExtAp", &requestor) == 0)
    ap->ApScanRequestorId = (USHORT)requestor;
  return NDIS_STATUS_SUCCESS;
}

VOID Ap11HandleScanEvent(struct ieee80211_vap*, struct ieee80211_scan_event* Event, PMP_PORT Port) {
  if (Port->PortType != EXTAP_PORT && Port->PortType != EXTAP2_PORT) return;
  PACCESS_POINT ap = MP_GET_AP(Port);
  switch (Event->type) {
    case IEEE80211_SCAN_STARTED:
    case IEEE80211_SCAN_COMPLETED:
    case IEEE80211_SCAN_RESTARTED:
    case IEEE80211_SCAN_DEQUEUED:
    case IEEE80211_SCAN_PREEMPTED:
      MP_LOG(MP_DBG_GENERAL, 2,
             "%s: Port=%d EvtScanId=%d PortScanId=%d InProgress=%d Flags=%08X type=%s reason=%s chan=%3d\n",
             "Ap11HandleScanEvent", (int)Port11NumberOf(Port), Event->scan_id, LoadApScanId(ap),
             InterlockedCompareExchange(&ap->ApScanInProgress, 0, 0), ap->ApScanFlags,
             wlan_scan_notification_event_name(Event->type), wlan_scan_notification_reason_name(Event->reason),
             ieee80211_chan_is_real(Event->chan) ? (int)Event->chan->ic_ieee : 0);
      break;
    default: return;
  }
  // Nothing of this system starts an access point's own scan: the bookkeeping only ends one that is marked.
  if (InterlockedCompareExchange(&ap->ApScanInProgress, 0, 0) == 0 || Event->scan_id != LoadApScanId(ap)) return;
  if (Event->type == IEEE80211_SCAN_COMPLETED || Event->type == IEEE80211_SCAN_DEQUEUED)
    InterlockedExchange(&ap->ApScanInProgress, 0);
}

NDIS_STATUS Ap11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, PVOID,
                                  ULONG, UCHAR External, PVOID LengthPlace, ULONG ScanKind) {
  // The dot11 scan request's restricted-scan byte (offset in its fixed part).
  constexpr ULONG kReqRestricted = 16;
  ieee80211_vap* vap = Port->Vap;
  const ULONG length = LengthPlace != nullptr ? *(const ULONG*)LengthPlace : MP_DOT11_SCAN_REQUEST_SIZE;
  ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
  const ULONG count = Port11ScanRequestSsids(ScanRequest, length, ssids);
  // An access point only listens.
  wlan_set_default_scan_parameters(vap, Scan, vap->iv_opmode, 0, ScanKind >= 3, ieee80211_vap_ready_is_set(vap) != 0,
                                   External, count, count != 0 ? ssids : nullptr, 0);
  if (ScanRequest[kReqRestricted] != 0) Scan->behaviour_flags = 1;
  return NDIS_STATUS_SUCCESS;
}

// ----- BSS list ----------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG kArrayHeader = 12;     // object header, bytes written, bytes needed
constexpr ULONG kEntryFixed = 64;      // the fixed part of a native BSS entry
constexpr ULONG kApListAgeMs = 75000;
constexpr ULONG kNoTotalLimit = 0xFFFFFFFFu;

void Put16(PUCHAR At, USHORT V) { std::memcpy(At, &V, 2); }
void Put32(PUCHAR At, ULONG V) { std::memcpy(At, &V, 4); }
void Put64(PUCHAR At, ULONGLONG V) { std::memcpy(At, &V, 8); }
ULONG Get32(const UCHAR* At) {
  ULONG v;
  std::memcpy(&v, At, 4);
  return v;
}

// The running access point's own entry: its BSS as the radio sends it, with no elements.
void WriteOwnEntry(PMP_PORT Port, PUCHAR Entry) {
  ieee80211_vap* vap = Port->Vap;
  ieee80211_channel* bss = vap->iv_bsschan;
  ieee80211_channel* cur = wlan_get_current_channel(vap, 0);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  Put32(Entry + 0, ieee80211_chan_is_real(bss) ? Mp11PhyModeToPhyId(Port->Adapter, ieee80211_chan2mode(bss)) : 0);
  Put32(Entry + 4, ieee80211_chan_is_real(cur) ? cur->ic_freq : 0);
  std::memcpy(Entry + 16, vap->iv_myaddr, 6);
  Put32(Entry + 24, 1);    // infrastructure
  Put32(Entry + 28, 100);  // RSSI
  Put32(Entry + 32, 100);  // link quality
  Entry[36] = 1;           // in the regulatory domain
  Put16(Entry + 38, (USHORT)wlan_get_param(vap, IEEE80211_BEACON_INTVAL));
  Put64(Entry + 40, (ULONGLONG)now.QuadPart);
  Put64(Entry + 48, (ULONGLONG)now.QuadPart);
}

}  // namespace

ULONG Ap11RssiToLinkQuality(LONG Rssi) {
  if (Rssi >= 45) return 100;
  if (Rssi < -4) return 0;
  return (ULONG)((Rssi + 5) * 2);
}

NDIS_STATUS Ap11ConvertBssEntry(PUCHAR Record, ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                                LONG NoiseFloor) {
  const LONG rssi = wlan_scan_entry_rssi(Entry);
  const ULONG bss_type = (wlan_scan_entry_capinfo(Entry) & 0x1) != 0 ? 1u : 2u;  // the ESS bit
  return PortWriteNativeBssEntry(Record, Entry, BytesFree, Port, StaClampRssi(rssi + NoiseFloor),
                                 Ap11RssiToLinkQuality(rssi), bss_type, " ");
}

NDIS_STATUS Ap11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length) {
  if (Array == nullptr || Length < kArrayHeader) return NDIS_STATUS_SUCCESS;
  RtlZeroMemory(Array, Length);
  const bool own = Port->Vap != nullptr && Length >= kArrayHeader + kEntryFixed &&
                   InterlockedCompareExchange(&MP_GET_AP(Port)->ApState, 0, 0) == AP_STATE_STARTED;
  const ULONG reserved = own ? kEntryFixed : 0;
  MP_LOG(0x1000u, 2, "%s: TotalLength=%d AgeLimit=%lu\n", "Ap11EnumerateBSSList", (int)Length,
         (unsigned long)kApListAgeMs);
  ULONG written = 0;
  ULONG needed = 0;
  if (Port->Vap != nullptr) {
    // The scan results go behind the room kept for the own entry; their overflow shows in the bytes needed.
    PortEnumerateScanTable(Port, Array, Length - reserved, kApListAgeMs, kNoTotalLimit, FALSE, Ap11ConvertBssEntry,
                           "");
    written = Get32(Array + 4);
    needed = Get32(Array + 8);
  }
  if (own) {
    std::memmove(Array + kArrayHeader + kEntryFixed, Array + kArrayHeader, written);
    RtlZeroMemory(Array + kArrayHeader, kEntryFixed);
    WriteOwnEntry(Port, Array + kArrayHeader);
    written += kEntryFixed;
    needed += kEntryFixed;
  }
  Put32(Array + 4, written);
  Put32(Array + 8, needed);
  return NDIS_STATUS_SUCCESS;
}
