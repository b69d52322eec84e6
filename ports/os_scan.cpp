// The platform's own (dot11) scan request on a port: the port type decides who scans it (the station of port 0, or
// nobody: the request is then confirmed at once), and the scanner's request record is filled from the dot11
// request, by the role first and then from the request's PHY-type entry (dwell times and the channel list).
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/port_roles.h"
#include "ports/sta_scan.h"
#include "ports/station.h"
#include "umac/core/vap.h"
#include "wdi/adapter_indications.h"
#include "wdi/scan_requests.h"

namespace {

constexpr ULONG kScanTag = VK_TAG('S', 'c', 'a', 'n');
#define OS_SCAN_LOG(Level, ...) MP_LOG(0x100u, (Level), __VA_ARGS__)

// The dot11 scan request's fields read here (offsets in the 60-byte fixed part; the variable part starts at 56).
constexpr ULONG kReqScanType = 12;
constexpr ULONG kReqRestricted = 16;
constexpr ULONG kReqSsidOffset = 20;
constexpr ULONG kReqSsidCount = 24;
constexpr ULONG kReqPhyOffset = 40;
constexpr ULONG kReqPhyCount = 44;
constexpr ULONG kReqIeOffset = 48;
constexpr ULONG kReqIeLength = 52;
constexpr ULONG kReqVariable = 56;
// One PHY-type entry: type, use-parameters byte, probe delay (µs), minimum and maximum channel time (TU), channel
// description type, channel-list size in bytes, then the 32-bit channel entries.
constexpr ULONG kPhyUseParameters = 4;
constexpr ULONG kPhyProbeDelay = 8;
constexpr ULONG kPhyMinChannelTime = 12;
constexpr ULONG kPhyMaxChannelTime = 16;
constexpr ULONG kPhyDescriptionType = 20;
constexpr ULONG kPhyListSize = 24;
constexpr ULONG kPhyList = 28;
constexpr ULONG kChannelDescriptionNumber = 1;
constexpr ULONG kMaxListedChannels = 255;  // the record's count is one byte
constexpr ULONG kForcedScan = 0x80000000u;
constexpr ULONG kScanTypeMask = 0x3u;  // 1 active, 2 passive, 3 auto (the driver's choice: active)
constexpr ULONG kScanTypeBehaviour = 0x04000000u;

// Goes through memcpy because offsets inside the request come from the platform and need not be
// 4-byte aligned.
ULONG Read32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Where `count` items of `size` bytes at `offset` (counted from `base`) lie inside a request of `length` bytes.
bool Inside(ULONG length, ULONG base, ULONG offset, ULONGLONG count, ULONG size) {
  // Summed in 64 bits, so a huge offset such as 0xFFFFFFF0 ends up past the length instead of
  // wrapping round to a small start.
  const ULONGLONG start = (ULONGLONG)base + offset;
  // The start is tested first so that the subtraction cannot go below zero. With a 100-byte
  // request, base 56 and offset 20, the start is 76 and 24 bytes remain: six 4-byte entries fit,
  // seven do not. A count of zero passes as long as the start itself is not past the end.
  return start <= length && count * size <= length - start;
}

// The radio's channel of an entry of the platform's list: a channel number, or a centre frequency in MHz.
const ieee80211_channel* ListedChannel(const ieee80211_vap* Vap, ULONG Value, bool Number) {
  const ieee80211_radio* ic = Vap->iv_ic;
  // The radio's count is capped at IEEE80211_CHAN_MAX so that the loop stays within the channel
  // table.
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; i++) {
    const ieee80211_channel& c = ic->ic_channels[i];
    // The first match in table order wins, so a later channel with the same number is not reached.
    if (Number ? c.ic_ieee == Value : c.ic_freq == Value) return &c;
  }
  return nullptr;
}

// Allocates the array for a record's chan_list, one USHORT per channel. Both calls pass a count of
// at least 1 and must test the result for null.
PUSHORT AllocChannels(PMP_PORT Port, ULONG Count) {
  return (PUSHORT)MpAllocateMemory(Port->MiniportAdapterHandle, Count * (ULONG)sizeof(USHORT), kScanTag, 16,
                                   "Port11SetScanParameters", __LINE__, 0);
}

// The channel list of a request the role left without one: the current channel for a restricted scan, else the
// first PHY-type entry's list when the request says to use its parameters.
NDIS_STATUS ChannelsFromRequest(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* Request, ULONG Length) {
  static const char kFn[] = "Port11SetScanParameters";
  ieee80211_vap* vap = Port->Vap;
  // A restricted scan returns before the PHY-type entry is looked at, so the probe delay and dwell
  // times already in the record stand.
  if (Request[kReqRestricted] != 0) {
    const ieee80211_channel* cur = vap->iv_ic->ic_curchan;
    Scan->chan_list = AllocChannels(Port, 1);
    if (Scan->chan_list == nullptr) {
      OS_SCAN_LOG(1, "%s: Failed to allocate channel list\n", kFn);
      return NDIS_STATUS_RESOURCES;
    }
    Scan->chan_list[0] = cur != nullptr ? cur->ic_ieee : 0;
    Scan->num_channels = 1;
    return NDIS_STATUS_SUCCESS;
  }
  // Without a PHY-type entry this still succeeds and chan_list stays null. When there are several
  // entries, only the first is read.
  if (Read32(Request + kReqPhyCount) == 0) return NDIS_STATUS_SUCCESS;
  const ULONG at = Read32(Request + kReqPhyOffset);
  // The entry and its list come from the platform: both must lie inside the buffer it gave.
  if (!Inside(Length, kReqVariable, at, 1, kPhyList)) {
    OS_SCAN_LOG(1, "%s: the PHY-type entry at %u lies outside the %u-byte request\n", kFn, at, Length);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  const UCHAR* phy = Request + kReqVariable + at;
  // This comes after the bounds check because the byte tested belongs to the entry itself. Zero
  // leaves the record's times and channel list as they were.
  if (phy[kPhyUseParameters] == 0) return NDIS_STATUS_SUCCESS;
  // Microseconds to milliseconds, rounded down: 1500 gives 1, and anything below 1000 gives 0.
  Scan->probe_delay = Read32(phy + kPhyProbeDelay) / 1000;
  // A time unit is 1024 µs, so 100 TU become 102 ms. The product is taken in 64 bits because 32
  // would overflow from 4194304 TU upwards.
  const ULONG min_ms = (ULONG)((ULONGLONG)Read32(phy + kPhyMinChannelTime) * 1024 / 1000);
  const ULONG max_ms = (ULONG)((ULONGLONG)Read32(phy + kPhyMaxChannelTime) * 1024 / 1000);
  // The request has one pair of channel times, used for active and passive dwell alike. They
  // replace what the role chose, including the values StaAdjustScanParameters set, but
  // burst_duration is not worked out again from them.
  Scan->min_dwell_time_active = Scan->min_dwell_time_passive = min_ms;
  Scan->max_dwell_time_active = Scan->max_dwell_time_passive = max_ms;
  ULONG count = Read32(phy + kPhyListSize) / 4;
  // Longer lists are cut to their first 255 channels without an error. The cut comes before the
  // bounds check, so only the entries that will be read have to lie inside the request.
  if (count > kMaxListedChannels) count = kMaxListedChannels;
  // The sum at + kPhyList cannot wrap: the check above already showed that the entry's 28 fixed
  // bytes end inside the request.
  if (!Inside(Length, kReqVariable, at + kPhyList, count, 4)) {
    OS_SCAN_LOG(1, "%s: the channel list (%u entries) lies outside the %u-byte request\n", kFn, count, Length);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  if (count == 0) return NDIS_STATUS_SUCCESS;
  Scan->chan_list = AllocChannels(Port, count);
  if (Scan->chan_list == nullptr) {
    OS_SCAN_LOG(1, "%s: Failed to allocate channel list\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  Scan->num_channels = (UCHAR)count;
  const bool numbers = Read32(phy + kPhyDescriptionType) == kChannelDescriptionNumber;
  for (ULONG i = 0; i < count; i++) {
    const ULONG value = Read32(phy + kPhyList + 4 * i);
    const ieee80211_channel* c = ListedChannel(vap, value, numbers);
    // One channel the radio does not have refuses the whole request rather than being skipped. The
    // array is already attached to Scan at this point.
    if (c == nullptr) {
      OS_SCAN_LOG(1, "%s: Invalid channel passed by OS: %u\n", kFn, value);
      return NDIS_STATUS_INVALID_DATA;
    }
    Scan->chan_list[i] = c->ic_ieee;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ----- The port ------------------------------------------------------------------------------------------------------
VOID Port11IndicateScanConfirm(PMP_PORT Port, PVOID RequestId) {
  // The payload is a status of its own, apart from the event code passed as the second argument,
  // and it reports success on every call.
  NDIS_STATUS ok = NDIS_STATUS_SUCCESS;
  Mp11IndicateDot11Status(Port, (NDIS_STATUS)NDIS_STATUS_DOT11_SCAN_CONFIRM, RequestId, &ok, sizeof(ok));
}

// Completes a request that no scanner will run: the platform gets its confirm at once, with the
// caller's RequestId, and no radio work is started here.
VOID Port11FakeScanSuccess(PMP_PORT Port, PVOID RequestId) {
  OS_SCAN_LOG(1, "%s: Port=%u  Just succeed this SCAN.\n", "Port11FakeScanSuccess", Port->PortNumber);
  Port11IndicateScanConfirm(Port, RequestId);
}

NDIS_STATUS Port11StartScan(PMP_PORT Port, ULONG, PVOID RequestId, PVOID ScanRequest, ULONG Length, ULONG Mode) {
  static const char kFn[] = "Port11StartScan";
  switch (Port->PortType) {
    case EXTSTA_PORT:
      // Only port 0 reaches the station's scanner. On another port number the request is logged
      // and confirmed as done, so the platform is not left waiting for it.
      if (Port->PortNumber == 0) return Sta11StartScan(Port, RequestId, (const UCHAR*)ScanRequest, Length, Mode);
      OS_SCAN_LOG(1, "%s: Port=%u (Port type = %d) Attempting to start invalid STA scan!\n", kFn, Port->PortNumber,
                  (int)Port->PortType);
      Port11FakeScanSuccess(Port, RequestId);
      return NDIS_STATUS_SUCCESS;
    case WFDCLIENT_PORT:
    case WFDGO_PORT: Port11FakeScanSuccess(Port, RequestId); return NDIS_STATUS_SUCCESS;
    case EXTAP_PORT:
    case RESERVED6_PORT:
    case EXTAP2_PORT: return NDIS_STATUS_NIC_TURNED_OFF;
    // These port types accept the request without a confirm being indicated here.
    case WFDDEV_PORT:
    case RESERVED7_PORT:
    case EXTSTA2_PORT: return NDIS_STATUS_SUCCESS;
    default:
      OS_SCAN_LOG(1, "%s: Port=%u Attempting to start scan on unrecognized port type %d\n", kFn, Port->PortNumber,
                  (int)Port->PortType);
      return NDIS_STATUS_NIC_TURNED_OFF;
  }
}

// Fills Scan in two steps: the role behind the port type goes first, then ChannelsFromRequest
// supplies a channel list if the role set none. Scan->chan_list therefore has to be null or valid
// on entry.
NDIS_STATUS Port11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, PVOID A,
                                    ULONG B, UCHAR InProgress, PVOID C, ULONG D) {
  // C, when given, points to the request's length in bytes; otherwise the fixed size is assumed.
  // The later bounds checks rely on this value, and the fixed fields are read without a check, so
  // it must match the real buffer and cover the fixed part.
  const ULONG length = C != nullptr ? *(const ULONG*)C : MP_DOT11_SCAN_REQUEST_SIZE;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (Port->PortType) {
    case EXTSTA_PORT: status = Sta11SetScanParameters(Port, Scan, ScanRequest, length, A, B, D); break;
    case EXTAP_PORT:
    case WFDGO_PORT:
    case EXTAP2_PORT: status = Ap11SetScanParameters(Port, Scan, ScanRequest, A, B, InProgress, C, D); break;
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: status = P2pClientSetScanParameters(Port, Scan, ScanRequest, A, B, InProgress, C, D); break;
    default:
      OS_SCAN_LOG(1, "%s: Port=%u Attempting to start periodic scan on unrecognized port type %d\n",
                  "Port11SetScanParameters", Port->PortNumber, (int)Port->PortType);
      status = NDIS_STATUS_INVALID_PORT;  // given once the channel steps ran
      break;
  }
  // An unrecognized port type does not stop here: its channel steps still run, and
  // NDIS_STATUS_INVALID_PORT is returned at the end unless they fail with a status of their own.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_INVALID_PORT) return status;
  // A role that supplied its own list keeps it, and the request's probe delay and dwell times are
  // then not applied either.
  if (Scan->chan_list == nullptr) {
    const NDIS_STATUS channels = ChannelsFromRequest(Port, Scan, ScanRequest, length);
    if (channels != NDIS_STATUS_SUCCESS) return channels;
  }
  return status;
}

// ----- The station's request record ----------------------------------------------------------------------------------
NDIS_STATUS Sta11SetScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest, ULONG Length,
                                   PVOID Context, ULONG Priority, ULONG ScanType) {
  switch (ScanType) {
    case STA_SCAN_TYPE_OS:
    case 1:
      return Sta11SetStaScanParameters(Port, Scan, ScanRequest, Length, Context, Priority, ScanType);
    // Type 5 leaves the record untouched, yet success lets Port11SetScanParameters go on to the
    // channel step.
    case 5: return NDIS_STATUS_SUCCESS;
    default:
      OS_SCAN_LOG(1, "%s: Port=%u. Invalid Scan Type %d\n", "Sta11SetScanParameters", Port->PortNumber,
                  (int)ScanType);
      return NDIS_STATUS_SUCCESS;
  }
}

// Copies the request's SSIDs into Ssids, which must have room for IEEE80211_SCAN_MAX_SSID entries,
// and returns how many slots were filled.
ULONG Port11ScanRequestSsids(const UCHAR* ScanRequest, ULONG Length, ieee80211_scan_ssid* Ssids) {
  // Checked against the buffer when the request came in; an SSID longer than the slot counts as none.
  ULONG count = Read32(ScanRequest + kReqSsidCount);
  // Capped before the bounds check, so only the entries to be copied must fit. If those do not,
  // none are taken.
  if (count > IEEE80211_SCAN_MAX_SSID) count = IEEE80211_SCAN_MAX_SSID;
  const ULONG first = Read32(ScanRequest + kReqSsidOffset);
  if (!Inside(Length, kReqVariable, first, count, MP_DOT11_SCAN_SSID_ENTRY_SIZE)) count = 0;
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* e = ScanRequest + kReqVariable + first + i * MP_DOT11_SCAN_SSID_ENTRY_SIZE;
    Ssids[i].len = Read32(e);
    if (Ssids[i].len > IEEE80211_SCAN_SSID_LEN) Ssids[i].len = 0;
    // The full slot is copied whatever the length says, so only the first len bytes are
    // meaningful.
    std::memcpy(Ssids[i].ssid, e + 4, IEEE80211_SCAN_SSID_LEN);
  }
  return count;
}

NDIS_STATUS Sta11SetStaScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, const UCHAR* ScanRequest,
                                      ULONG Length, PVOID Context, ULONG Priority, ULONG ScanType) {
  static const char kFn[] = "Sta11SetStaScanParameters";
  PSTATION station = StaFromPort(Port);
  ieee80211_vap* vap = Port->Vap;
  const ULONG os_type = Read32(ScanRequest + kReqScanType);
  // The top bit is independent of the kind: 0x80000001 is a forced active scan, 0x80000002 a
  // forced passive one.
  const bool forced = (os_type & kForcedScan) != 0;
  const ULONG kind = os_type & kScanTypeMask;
  const bool active = kind == 1 || kind == 3;
  const bool joined = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
  ieee80211_scan_ssid ssids[IEEE80211_SCAN_MAX_SSID] = {};
  const ULONG count = Port11ScanRequestSsids(ScanRequest, Length, ssids);
  // The defaults go in first, and the assignments below then overwrite single fields. With no
  // usable SSID the list is passed as null.
  wlan_set_default_scan_parameters(vap, Scan, vap->iv_opmode, active, forced || ScanType >= 3, joined, 1, count,
                                   count != 0 ? ssids : nullptr, 0);
  // Compared with the whole word, so 0x04000001 does not match. An exact match has kind 0 and
  // therefore counts as not active.
  if (os_type == kScanTypeBehaviour) Scan->behaviour_flags = 1;
  Scan->idle_time = station->scanDataIdleTime;
  Scan->requester_port = Port;
  Scan->requester_context = Context;
  const ULONG ie_length = Read32(ScanRequest + kReqIeLength);
  const ULONG ie_offset = Read32(ScanRequest + kReqIeOffset);
  // Extra elements are optional: an empty or out-of-range block is skipped, and a failed
  // allocation is only logged, so the scan goes on without them.
  if (ie_length != 0 && Inside(Length, kReqVariable, ie_offset, ie_length, 1)) {
    Scan->ie_data = (UCHAR*)MpAllocateMemory(Port->MiniportAdapterHandle, ie_length, kScanTag, 16, kFn, __LINE__, 0);
    if (Scan->ie_data == nullptr) {
      OS_SCAN_LOG(1, "%s: Port=%u. Unable to alloc memory for scan IE. size=%d\n", kFn, Port->PortNumber,
                  (int)ie_length);
    } else {
      std::memcpy(Scan->ie_data, ScanRequest + kReqVariable + ie_offset, ie_length);
      Scan->ie_len = ie_length;
      OS_SCAN_LOG(2, "%s: Port=%u. Added scan IE. size=%d\n", kFn, Port->PortNumber, (int)ie_length);
    }
  }
  // Runs last because it replaces dwell and rest times that the defaults may have set.
  StaAdjustScanParameters(Port, Scan, Priority, joined, active, (ULONG)wlan_scan_channel_list_flag(vap));
  return NDIS_STATUS_SUCCESS;
}

VOID StaAdjustScanParameters(PMP_PORT Port, ieee80211_scan_params* Scan, ULONG Priority, BOOLEAN Joined,
                             BOOLEAN Active, ULONG) {
  ieee80211_scan_params& s = *Scan;
  // Times are in milliseconds. Minimum and maximum are set equal, which gives a fixed dwell: 40
  // for an active scan, 110 otherwise.
  s.min_dwell_time_active = s.max_dwell_time_active = Active ? 40u : 110u;
  s.min_dwell_time_passive = s.max_dwell_time_passive = 110;
  s.repeat_probe_time = 20;
  ULONG stations = 0, adhoc = 0, aps = 0, type6 = 0, devices = 0, clients = 0, gos = 0;
  Port11GetActivePortCount(Port, &stations, &adhoc, &aps, &type6, &devices, &clients, &gos);
  const bool others = stations + adhoc + aps + type6 + devices + clients + gos != 0;
  if (others) {
    // The rest times bound the stay away from scanning while other ports have traffic to serve;
    // without active ports the earlier values stay.
    s.max_rest_time = Priority >= 3 ? 200u : 150u;
    s.min_rest_time = 100;
    s.other_vaps_active = 1;
  }
  // Overrides the choice above: at priority 3 with other ports active, a joined station goes from
  // 200 back to 150.
  if (Joined) s.max_rest_time = 150;
  // Above priority 1 with something to protect, active dwell is 40 even for a passive request, and
  // a burst of 120 holds three such dwells. Passive dwell stays at 110.
  if (Priority > 1 && (others || Joined)) {
    s.min_dwell_time_active = s.max_dwell_time_active = 40;
    s.burst_duration = 120;
  } else if ((Priority > 1 && !others) || (Priority == 1 && !Joined && !others)) {
    // Reached only from priority 1 upwards, with nothing joined and no other port active, so
    // bursts can be long: 10 × 40 = 400 for an active scan, 4 × 110 = 440 for a passive one.
    // Priority 0 leaves burst_duration alone.
    s.burst_duration = Active ? 10 * s.min_dwell_time_active : 4 * s.min_dwell_time_passive;
    s.flags |= STA_SCAN_FLAG_LOW_LATENCY;
  }
  s.flags |= STA_SCAN_FLAG_ADJUSTED;
  if (s.max_dwell_time_active < s.min_dwell_time_active) s.max_dwell_time_active = s.min_dwell_time_active;
  if (s.max_dwell_time_passive < s.min_dwell_time_passive) s.max_dwell_time_passive = s.min_dwell_time_passive;
  // For a joined station below priority 2 the longest rest must exceed the whole scan time by 50:
  // a max_scan_time of 1000 raises 150 to 1050.
  if (Joined && Priority < 2 && s.max_rest_time < s.max_scan_time + 50) s.max_rest_time = s.max_scan_time + 50;
  // Keeps the rest range valid after the changes above, since the minimum may still come from the
  // defaults.
  if (s.max_rest_time < s.min_rest_time) s.max_rest_time = s.min_rest_time;
  if (s.repeat_probe_time > s.min_dwell_time_active) s.repeat_probe_time = s.min_dwell_time_active;
}
