// The station's side of its scan table: the BSS list the platform reads (native BSS entries of the fresh scan
// results), how old a scan result may be for each kind of use, the candidate list a connection or a roam walks, and
// the peer and scan-identifier look-ups the port base asks the station and access-point roles for.
#include <cstddef>
#include <cstring>

#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "ports/ap.h"
#include "ports/nic_accessors.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/channel.h"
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

// ----- The BSS list ----------------------------------------------------------------------------------------------
// The platform's native BSS entry: 64 fixed bytes, then the elements.
#pragma pack(push, 4)
struct Dot11BssEntry {
  ULONG PhyId;
  ULONG CenterFrequency;  // of the PHY-specific union, whose other 8 bytes stay zero
  UCHAR PhySpecific[8];
  UCHAR Bssid[6];
  UCHAR Pad0[2];
  ULONG BssType;  // 1 infrastructure, 2 independent
  LONG Rssi;      // dBm
  ULONG LinkQuality;
  UCHAR InRegDomain;
  UCHAR Pad1;
  USHORT BeaconPeriod;
  ULONGLONG Timestamp;
  ULONGLONG HostTimestamp;
  USHORT CapabilityInformation;
  UCHAR Pad2[2];
  ULONG BufferLength;
};
#pragma pack(pop)
static_assert(sizeof(Dot11BssEntry) == 64, "the fixed part of a BSS entry");
constexpr ULONG kByteArrayHeader = 12;    // object header, bytes written, bytes needed
constexpr ULONG kBssListAgeMs = 60000;    // beyond the time since the last full scan
constexpr ULONG kMaxElementRoom = 0xFFFF; // the element copy takes a 16-bit length

struct EnumContext {
  PMP_PORT Port;
  LONG NoiseFloor;
  ULONG AgeLimit;  // ms
  ULONG MaxTotal;  // bytes needed beyond which entries are not offered
  bool SkipAged;   // entries the table aged (timestamp 0) are not offered
  PORT_BSS_ENTRY_WRITER Write;
  PCSTR Tag;       // of the trace lines
  PUCHAR Out;      // where the next record goes
  ULONG Free;      // bytes still free
  ULONG Written;
  ULONG Total;     // bytes needed
  NDIS_STATUS Status;
};

const char* PhyName(ULONG PhyId) {
  static const char* const kNames[] = {"Any", "FHSS", "DSSS", "IR", "OFDM", "HRDSSS", "ERP", "HT", "VHT"};
  return PhyId < sizeof(kNames) / sizeof(kNames[0]) ? kNames[PhyId] : "Unknown";
}

int EnumerateBssEntry(PVOID Arg, ieee80211_scan_entry* Entry) {
  auto* ctx = (EnumContext*)Arg;
  wlan_scan_entry_lock(Entry);
  const ULONG size = wlan_scan_entry_ie_len(Entry) + (ULONG)sizeof(Dot11BssEntry);
  const ULONG age = ieee80211_scan_entry_age(Entry);
  if ((ctx->SkipAged && ieee80211_scan_entry_timestamp(Entry) == 0) || age > ctx->AgeLimit) {
    // Aged by the table (a flush, a mismatch elsewhere) or not heard recently: not offered.
    UCHAR ssid_buf[32];
    ULONG ssid_len = ieee80211_scan_entry_copy_ssid(Entry, ssid_buf);
    const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
    const UCHAR* m = wlan_scan_entry_macaddr(Entry);
    UCHAR b[6];
    wlan_scan_entry_copy_bssid(Entry, b);
    BSS_LOG(3, "  %s* SSID=%32.*s MAC=%02X:%02X:%02X:%02X:%02X:%02X BSSID=%02X:%02X:%02X:%02X:%02X:%02X age=%lu/%lu\n",
            ctx->Tag, (int)(ssid_len > 32 ? 32 : ssid_len), ssid != nullptr ? (const char*)ssid : "", m[0], m[1], m[2],
            m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5], (unsigned long)age, (unsigned long)ctx->AgeLimit);
    wlan_scan_entry_unlock(Entry);
    return 0;
  }
  if (ctx->Total + size >= ctx->MaxTotal) {
    BSS_LOG(2, " pDot11ByteArray->uTotalNumOfBytes = %d, BSSEntrySize = %d, pStation->Config.maxBssListIdicateSize = %d \n",
            (int)ctx->Total, (int)size, (int)ctx->MaxTotal);
    wlan_scan_entry_unlock(Entry);
    return 0;
  }
  ctx->Total += size;
  if (size > ctx->Free) {
    ctx->Status = NDIS_STATUS_BUFFER_OVERFLOW;
  } else {
    // A record's elements never come near 64 KiB: a larger buffer only offers the room the copy can take.
    const ULONG room = ctx->Free - (ULONG)sizeof(Dot11BssEntry);
    if (ctx->Write(ctx->Out, Entry, room > kMaxElementRoom ? kMaxElementRoom : room, ctx->Port, ctx->NoiseFloor) ==
        NDIS_STATUS_SUCCESS) {
      ULONG copied;
      std::memcpy(&copied, ctx->Out + offsetof(Dot11BssEntry, BufferLength), sizeof(copied));
      const ULONG used = (ULONG)sizeof(Dot11BssEntry) + copied;
      ctx->Out += used;
      ctx->Free -= used;
      ctx->Written += used;
    }
  }
  wlan_scan_entry_unlock(Entry);
  return 0;
}

}  // namespace

NDIS_STATUS PortEnumerateScanTable(PMP_PORT Port, PUCHAR Array, ULONG Length, ULONG AgeLimit, ULONG MaxTotal,
                                   BOOLEAN SkipAged, PORT_BSS_ENTRY_WRITER Write, PCSTR Tag) {
  if (Array == nullptr || Length < kByteArrayHeader) return NDIS_STATUS_INVALID_LENGTH;
  RtlZeroMemory(Array, Length);
  EnumContext ctx{Port,     Hw11GetNoiseFloor((PNIC)Port->Adapter->pNic),
                  AgeLimit, MaxTotal,
                  SkipAged != FALSE, Write,
                  Tag,      Array + kByteArrayHeader,
                  Length - kByteArrayHeader, 0,
                  0,        NDIS_STATUS_SUCCESS};
  wlan_scan_table_iterate(Port->Vap, EnumerateBssEntry, &ctx);
  std::memcpy(Array + 4, &ctx.Written, 4);
  std::memcpy(Array + 8, &ctx.Total, 4);
  return ctx.Status;
}

NDIS_STATUS PortWriteNativeBssEntry(PUCHAR Record, ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                                    LONG Rssi, ULONG LinkQuality, ULONG BssType, PCSTR Tag) {
  if (BytesFree > kMaxElementRoom) {
    BSS_LOG(1, "    Cannot retrieve IE data\n");
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Dot11BssEntry e{};
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  e.PhyId = chan != nullptr ? Mp11PhyModeToPhyId(Port->Adapter, ieee80211_chan2mode(chan)) : 0;
  e.CenterFrequency = chan != nullptr ? chan->ic_freq : 0;
  wlan_scan_entry_copy_bssid(Entry, e.Bssid);
  e.CapabilityInformation = wlan_scan_entry_capinfo(Entry);
  e.BssType = BssType;
  e.BeaconPeriod = wlan_scan_entry_beacon_interval(Entry);
  e.Timestamp = wlan_scan_entry_tsf(Entry);
  const ULONG age = ieee80211_scan_entry_age(Entry);
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  e.HostTimestamp = (ULONGLONG)now.QuadPart - (ULONGLONG)age * 10000u;
  e.InRegDomain = 1;
  e.Rssi = Rssi;
  e.LinkQuality = LinkQuality;
  USHORT copied = (USHORT)BytesFree;
  if (wlan_scan_entry_copy_ie_data(Entry, Record + sizeof(e), &copied) != 0) {
    BSS_LOG(1, "    Cannot retrieve IE data\n");
    copied = 0;
  }
  e.BufferLength = copied;
  std::memcpy(Record, &e, sizeof(e));
  UCHAR ssid_buf[32];
  ULONG ssid_len = ieee80211_scan_entry_copy_ssid(Entry, ssid_buf);
  const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
  const UCHAR* m = wlan_scan_entry_macaddr(Entry);
  const UCHAR* b = e.Bssid;
  BSS_LOG(3,
          "   %sSSID=%32.*s MAC=%02X:%02X:%02X:%02X:%02X:%02X BSSID=%02X:%02X:%02X:%02X:%02X:%02X PhyType=%s Ch=%3d "
          "RSSI=%2d,%2d (%3d%%) RefCnt=%2d Age=%lu\n",
          Tag, (int)(ssid_len > 32 ? 32 : ssid_len), ssid != nullptr ? (const char*)ssid : "", m[0], m[1], m[2], m[3],
          m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5], PhyName(e.PhyId), chan != nullptr ? (int)chan->ic_ieee : 0,
          (int)e.Rssi, (int)wlan_scan_entry_rssi(Entry), (int)e.LinkQuality, (int)Entry->se_refcount,
          (unsigned long)age);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS StaConvertScanEntryToBssEntry(PUCHAR Record, ieee80211_scan_entry* Entry, ULONG BytesFree, PMP_PORT Port,
                                          LONG NoiseFloor) {
  PSTATION station = StaFromPort(Port);
  const LONG rssi = (LONG)station->rssiAdjust + wlan_scan_entry_rssi(Entry);
  const ULONG bss_type = (wlan_scan_entry_capinfo(Entry) & 0x1) != 0 ? 1u : 2u;  // the ESS bit
  return PortWriteNativeBssEntry(Record, Entry, BytesFree, Port, StaClampRssi(rssi + NoiseFloor),
                                 StaPortRssiToLinkQuality(Port, rssi), bss_type, " ");
}

NDIS_STATUS Sta11EnumerateBSSList(PMP_PORT Port, PUCHAR Array, ULONG Length) {
  if (Port == nullptr || Port->Vap == nullptr) {
    BSS_LOG(1, " Invalid pStation address \n");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (Array == nullptr || Length < kByteArrayHeader) return NDIS_STATUS_INVALID_LENGTH;
  // Results stay fresh for a minute after the last full scan: the list never empties while nothing scans.
  const ULONGLONG full = wlan_scan_get_last_full_scan_time(Port->Vap);
  const ULONGLONG limit = kBssListAgeMs + (full != 0 ? (ULONGLONG)Since(full) : 0);
  const ULONG age_limit = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : (ULONG)limit;
  BSS_LOG(2, "%s: Port=%d TotalLength=%d AgeLimit=%lu LastCompleteScan=%llu\n", "Sta11EnumerateBSSList",
          (int)Port->PortNumber, (int)Length, (unsigned long)age_limit, (unsigned long long)full);
  return PortEnumerateScanTable(Port, Array, Length, age_limit, StaFromPort(Port)->Config.maxBssListIdicateSize, TRUE,
                                StaConvertScanEntryToBssEntry, "");
}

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
  return StaGetCandidateAPListFromTable(Port, StrictFiltering, ScanResultsType, 1);
}

NDIS_STATUS StaGetCandidateAPListFromTable(PMP_PORT Port, BOOLEAN StrictFiltering, ULONG ScanResultsType,
                                           ULONG Table) {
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
  wlan_candidate_list_change_scan_table(vap, Table);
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
