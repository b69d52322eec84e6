// Queries around the Wi-Fi Direct device port: the discovered devices in the platform's device-entry form, the
// engine's P2P channel list, whether a group may use a channel, the operating channel preference, and the P2P part
// of the adapter capabilities.
#include <cstring>
#include <tuple>

#include "core/log.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/scan_table.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

#define QUERY_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr ULONG kByteArrayHeader = 12;  // object header, bytes written, bytes needed
// Frame subtypes as they stand in the first frame-control byte, with the subtype in the high four
// bits: 8 gives 0x80 and 5 gives 0x50.
constexpr ULONG kSubtypeBeacon = 0x80;
constexpr ULONG kSubtypeProbeResponse = 0x50;

// State of one walk over the scan table, filled by P2pWfdEnumerateDeviceList and updated by
// P2pWfdBuildDeviceList for each entry visited.
struct EnumContext {
  PMP_PORT Port;
  LONG NoiseFloor;
  ULONG AgeLimit;
  PUCHAR Array;  // the byte array: header, then the entries
  // Bytes still free behind the entries written so far; the array header is already taken off.
  ULONG Room;
  NDIS_STATUS Status;
  // Bytes of entries placed in the array, without the header. It is also the offset of the next
  // entry.
  ULONG Written;
  // Bytes that all listed entries need, including those that did not fit.
  ULONG Total;
  ULONG Listed;
};

// One frame kind's IEs of the entry and the host time it was heard (0 without IEs).
struct FrameIes {
  ULONG Length;
  ULONGLONG HostTimestamp;
};
FrameIes IesOf(ieee80211_scan_entry* Entry, ULONG Subtype) {
  FrameIes f{ieee80211_scan_specific_frame_ie_len(Entry, Subtype), 0};
  if (f.Length != 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    // The age in milliseconds becomes 100-nanosecond units, the unit of the system time: 1500 ms
    // is 15000000. Subtracting it from now gives the time of reception.
    f.HostTimestamp =
        (ULONGLONG)now.QuadPart - (ULONGLONG)ieee80211_scan_entry_specific_frame_age(Entry, Subtype) * 10000u;
  }
  return f;
}

// Copies instead of storing through a cast pointer, because an entry follows variable-length IEs
// and may start at an unaligned address.
template <typename T>
VOID Put(PUCHAR At, ULONG Offset, T Value) {
  std::memcpy(At + Offset, &Value, sizeof(T));
}

int BuildDeviceList(PVOID Arg, ieee80211_scan_entry* Entry) { return P2pWfdBuildDeviceList(Arg, Entry); }

}  // namespace

// Writes the fixed part of the entry and then the beacon and probe-response IEs. Room must be at
// least P2P_WFD_DEVICE_ENTRY_SIZE, which is not checked here; P2pWfdBuildDeviceList checks it and
// holds the entry's lock during the call. The size used is both returned and stored in Written.
ULONG P2pWfdBuildDeviceEntry(PUCHAR Destination, ieee80211_scan_entry* Entry, ULONG Room, PMP_PORT Port,
                             LONG NoiseFloor, PULONG Written) {
  const FrameIes beacon = IesOf(Entry, kSubtypeBeacon);
  const FrameIes probe = IesOf(Entry, kSubtypeProbeResponse);
  // Fields not set below read as zero, among them the offset and length of an IE block that is
  // left out.
  RtlZeroMemory(Destination, P2P_WFD_DEVICE_ENTRY_SIZE);
  ieee80211_channel* chan = ieee80211_scan_entry_channel(Entry);
  Put<ULONG>(Destination, 0, chan != nullptr ? Mp11PhyModeToPhyId(Port->Adapter, ieee80211_chan2mode(chan)) : 0);
  Put<ULONG>(Destination, 4, chan != nullptr ? chan->ic_freq : 0);
  wlan_scan_entry_copy_bssid(Entry, Destination + 16);
  Put<ULONG>(Destination, 24, 1);  // infrastructure
  std::memcpy(Destination + 28, wlan_scan_entry_macaddr(Entry), 6);
  const LONG rssi = wlan_scan_entry_rssi(Entry);
  // The RSSI is counted from the noise floor, so the sum is the signal level: 40 over a floor of
  // -95 gives -55. The raw value follows at offset 40.
  Put<LONG>(Destination, 36, rssi + NoiseFloor);
  Put<ULONG>(Destination, 40, (ULONG)rssi);
  Put<USHORT>(Destination, 44, wlan_scan_entry_beacon_interval(Entry));
  Put<ULONGLONG>(Destination, 48, wlan_scan_entry_tsf(Entry));
  Put<ULONGLONG>(Destination, 56, beacon.HostTimestamp);
  Put<ULONGLONG>(Destination, 64, probe.HostTimestamp);
  Put<USHORT>(Destination, 72, wlan_scan_entry_capinfo(Entry));
  ULONG at = P2P_WFD_DEVICE_ENTRY_SIZE;
  // Each frame kind has an offset and a length field: 76 and 80 for the beacon, 84 and 88 for the
  // probe response. Offsets count from the start of the entry, so the first block copied lies
  // directly behind the fixed part.
  for (const auto& [ies, subtype, offsetField] :
       {std::tuple{beacon, kSubtypeBeacon, 76u}, std::tuple{probe, kSubtypeProbeResponse, 84u}}) {
    if (ies.Length == 0 || at + ies.Length > Room) continue;
    USHORT copied = (USHORT)ies.Length;
    // The length goes in as the space available and comes back as the bytes copied. On failure or
    // a mismatch the position does not advance, so the next block takes the same place and the
    // fields stay zero.
    if (ieee80211_scan_specific_frame_copy_ie_data(Entry, subtype, Destination + at, &copied) != 0 ||
        copied != ies.Length)
      continue;
    Put<ULONG>(Destination, offsetField, at);
    Put<ULONG>(Destination, offsetField + 4, ies.Length);
    at += ies.Length;
  }
  // This block serves the log alone. The SSID has no terminator, so its length is given to the
  // format as the precision.
  if (Entry->se_p2p_device) {
    UCHAR ssid_buf[32];
    ULONG ssid_len = ieee80211_scan_entry_copy_ssid(Entry, ssid_buf);
    const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
    const UCHAR* mac = wlan_scan_entry_macaddr(Entry);
    UCHAR bssid[6];
    wlan_scan_entry_copy_bssid(Entry, bssid);
    QUERY_LOG(2,
              "   P2P! P2PWFDDEV SSID=%32.*s MAC=%02X:%02X:%02X:%02X:%02X:%02X BSSID=%02X:%02X:%02X:%02X:%02X:%02X "
              "Ch=%3d RSSI=%2d Age=%lu\n",
              (int)ssid_len, ssid != nullptr ? (const char*)ssid : "", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5],
              bssid[0], bssid[1], bssid[2], bssid[3], bssid[4], bssid[5], chan != nullptr ? (int)chan->ic_ieee : 0,
              (int)rssi, (unsigned long)ieee80211_scan_entry_age(Entry));
  }
  *Written = at;
  return at;
}

// Scan-table callback that counts one device and writes it if it fits. It returns 0 on every path,
// so one entry that is too old or too large does not end the walk.
int P2pWfdBuildDeviceList(PVOID Context, ieee80211_scan_entry* Entry) {
  auto* ctx = (EnumContext*)Context;
  // Held from the size calculation to the end of the copy, so that the IE lengths counted are the
  // ones written. Both exits must release it.
  wlan_scan_entry_lock(Entry);
  const ULONG need = P2P_WFD_DEVICE_ENTRY_SIZE + ieee80211_scan_specific_frame_ie_len(Entry, kSubtypeBeacon) +
                     ieee80211_scan_specific_frame_ie_len(Entry, kSubtypeProbeResponse);
  const ULONG age = ieee80211_scan_entry_age(Entry);
  // Entries that are too old are neither written nor added to the total.
  if (age > ctx->AgeLimit) {
    if (need <= ctx->Room) {
      UCHAR ssid_buf[32];
      ULONG ssid_len = ieee80211_scan_entry_copy_ssid(Entry, ssid_buf);
      const UCHAR* ssid = ssid_len != 0 ? ssid_buf : nullptr;
      const UCHAR* m = wlan_scan_entry_macaddr(Entry);
      UCHAR b[6];
      wlan_scan_entry_copy_bssid(Entry, b);
      QUERY_LOG(2,
                "%s: Max Scan Age * SSID=%32.*s MAC=%02X:%02X:%02X:%02X:%02X:%02X "
                "BSSID=%02X:%02X:%02X:%02X:%02X:%02X age=%lu/%lu\n",
                "P2pWfdBuildDeviceList", (int)ssid_len, ssid != nullptr ? (const char*)ssid : "", m[0], m[1], m[2],
                m[3], m[4], m[5], b[0], b[1], b[2], b[3], b[4], b[5], (unsigned long)age, (unsigned long)ctx->AgeLimit);
    }
    wlan_scan_entry_unlock(Entry);
    return 0;
  }
  ctx->Total += need;
  ctx->Listed++;
  // Room is left alone when an entry does not fit, so a smaller one may still be placed later.
  // With 300 bytes free and entries of 400 and 200, the second is written, the total is 600 and
  // the status stays overflow.
  if (need > ctx->Room) {
    ctx->Status = NDIS_STATUS_BUFFER_OVERFLOW;  // the walk goes on, so that the total covers every entry
  } else {
    ULONG written = 0;
    P2pWfdBuildDeviceEntry(ctx->Array + kByteArrayHeader + ctx->Written, Entry, ctx->Room, ctx->Port, ctx->NoiseFloor,
                           &written);
    // Advances by the bytes really written, which can be fewer than needed when an IE copy failed;
    // the next entry then follows without a gap.
    ctx->Written += written;
    ctx->Room -= written;
  }
  wlan_scan_entry_unlock(Entry);
  return 0;
}

// Fills Buffer with a 12-byte header and the device entries. An overflow status still comes with
// the entries that fitted and the full total.
NDIS_STATUS P2pWfdEnumerateDeviceList(PMP_PORT Port, PUCHAR Buffer, ULONG Length) {
  if (Buffer == nullptr || Length < kByteArrayHeader) return NDIS_STATUS_INVALID_LENGTH;
  const ULONGLONG lastScan = Port->Vap != nullptr ? wlan_scan_get_last_full_scan_time(Port->Vap) : 0;
  // The first four bytes, the object header, keep what the caller put there.
  RtlZeroMemory(Buffer + 4, Length - 4);
  // The values are matched to the fields of EnumContext by position, so a reordering there has to
  // be repeated here.
  EnumContext ctx{Port,
                  Hw11GetNoiseFloor((PNIC)Port->Adapter->pNic),
                  P2P_WFD_DEVICE_MAX_AGE_MS,
                  Buffer,
                  Length - kByteArrayHeader,
                  NDIS_STATUS_SUCCESS,
                  0,
                  0,
                  0};
  QUERY_LOG(2, "%s: Port=%d TotalLength=%d AgeLimit=%lu LastCompleteScan=%llu\n", "P2pWfdEnumerateDeviceList",
            (int)Port->PortNumber, (int)Length, (unsigned long)ctx.AgeLimit, lastScan);
  // Without a vap the walk is skipped, and the answer is success with both counts zero.
  if (Port->Vap != nullptr) wlan_scan_table_iterate(Port->Vap, BuildDeviceList, &ctx);
  // Neither count includes the header, so a caller that retries after an overflow needs the total
  // plus 12 bytes.
  std::memcpy(Buffer + 4, &ctx.Written, 4);
  std::memcpy(Buffer + 8, &ctx.Total, 4);
  return ctx.Status;
}

NDIS_STATUS P2pWfdGetChannelList(PMP_PORT Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  static const char kFn[] = "P2pWfdGetChannelList";
  QUERY_LOG(2, "%s: call entered", kFn);
  *Written = 0;
  *Needed = 0;
  // The tests run left to right: the port type is settled before the device data is looked up for
  // its engine handle.
  if (Port == nullptr || Port->PortType != WFDDEV_PORT || P2pWfdDevice(Port)->P2pProtHandle == nullptr)
    return NDIS_STATUS_INVALID_PARAMETER;
  // A null buffer is treated like a short one, so a caller can use it to learn the size needed.
  if (Buffer == nullptr || Length < sizeof(p2p_chan_list)) {
    *Needed = sizeof(p2p_chan_list);
    QUERY_LOG(1, "%s: Information buffer length too short, input=%d, required=%d", kFn, Length,
              (ULONG)sizeof(p2p_chan_list));
    return NDIS_STATUS_INVALID_LENGTH;
  }
  wlan_p2p_prot_get_chanlist(P2pWfdDevice(Port)->P2pProtHandle, (p2p_chan_list*)Buffer);
  *Written = sizeof(p2p_chan_list);
  return NDIS_STATUS_SUCCESS;
}

// Answers 1 if a group may use the channel. The regulatory channel must exist and be usable, the
// engine must accept the number, and its channel list must include the frequency.
ULONG P2pWfdChannelIsSupported(PMP_PORT Port, ULONG Channel) {
  static const char kFn[] = "P2pWfdChannelIsSupported";
  ieee80211_p2p_prot* prot = Port != nullptr ? P2pWfdDevice(Port)->P2pProtHandle : nullptr;
  // Without a port or an engine there is nothing to check against, so each channel is allowed.
  if (prot == nullptr) return 1;
  ieee80211_channel* chan = ieee80211_find_dot11_channel(prot->ic, Channel, 0);
  if (chan == nullptr || !p2p_prot_is_usable_chan(chan, 0)) {
    QUERY_LOG(1, "%s: unsupported chan=%d\n", kFn, Channel);
    return 0;
  }
  if (!p2p_prot_is_valid_channel(prot, Channel)) {
    QUERY_LOG(1, "%s: unsafe chan=%d\n", kFn, Channel);
    return 0;
  }
  if (!wlan_p2p_prot_chan_supported(prot, chan->ic_freq)) {
    QUERY_LOG(1, "%s: unincluded chan_freq=%d\n", kFn, chan->ic_freq);
    return 0;
  }
  return 1;
}

// Passes the preferred channel to the engine through the port's Scn and returns the engine's
// result as the status.
NDIS_STATUS P2pWfd11SetOperatingChannel(PMP_PORT Port, const UCHAR* Setting, ULONG Length) {
  // The channel number is the byte after the setting's first 32-bit word.
  if (Setting == nullptr || Length < 5) return NDIS_STATUS_INVALID_LENGTH;
  const UCHAR channel = Setting[4];
  const NDIS_STATUS status = (NDIS_STATUS)wlan_p2p_prot_set_operating_channel(Port->Scn, channel);
  QUERY_LOG(1, "%s: Port(%u):  supported. Operation Channel(%d)  returns status=0x%x\n", "P2pWfd11SetOperatingChannel",
            Port->PortNumber, channel, status);
  return status;
}

// Reports the fixed P2P capabilities and the interface addresses. Present tells which parts are
// filled: bit 0 the fixed fields, bit 1 the address list.
NDIS_STATUS P2pWdiFillWfdAttributes(PADAPTER Adapter, WDI_P2P_CAPABILITIES* Attributes, PVOID* Chain) {
  static const char kFn[] = "P2pWdiFillWfdAttributes";
  static const UCHAR kNone[6] = {};
  RtlZeroMemory(Attributes, sizeof(*Attributes));
  PNIC nic = (PNIC)Adapter->pNic;
  auto* ic = nic != nullptr ? (ieee80211_radio*)Hw11GetScn(nic) : nullptr;
  // A radio without P2P is no error: the caller gets success with Present at zero.
  if (ic == nullptr || wlan_get_device_param(ic, P2P_WFD_DEVICE_PARAM_P2P) == 0) return NDIS_STATUS_SUCCESS;
  WDI_P2P_CAPABILITIES_FIXED& f = Attributes->Fixed;
  f.ConcurrentGOCount = 1;
  f.ConcurrentClientCount = 2;
  f.WPSVersionSupport = 2;
  f.ServiceDiscoverySupported = 1;
  f.ServiceNameDiscoverySupported = 1;
  f.ServiceInformationDiscoverySupported = 0;
  f.ServiceNameAdvertisementsMaxBytes = 0x300;
  f.ServiceInformationAdvertisementsMaxBytes = 0;
  f.BackgroundDiscoverySupported = 1;
  f.ClientDiscoverabilitySupported = 1;
  f.InfrastructureManagementSupported = 1;
  f.DeviceLimitedDiscoverabilitySupported = 0;
  // The addresses stay lent to the adapter: a later answer reports the same ones instead of taking more.
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // An all-zero address means that none has been taken yet.
  if (std::memcmp(Adapter->DeviceMacAddress, kNone, 6) == 0)
    status = Hw11AllocateMacAddr(nic, Adapter->DeviceMacAddress);
  // Leaves before Present is set, so the fields already written are not announced.
  if (status != NDIS_STATUS_SUCCESS) return status;
  std::memcpy(f.DeviceAddress, Adapter->DeviceMacAddress, 6);
  f.DiscoveryFilterListSize = 2;
  f.GOClientTableSize = P2P_WFD_MAX_GO_CLIENTS;
  QUERY_LOG(1, "%s: the max client number is %d.\n", kFn, P2P_WFD_MAX_GO_CLIENTS);
  f.MaxVendorSpecificExtensionIESize = 0x400;
  f.PassiveAvailabilityListenStateSupported = 0;
  Attributes->Present = 1u << 0;  // the fixed fields

  // Room for two six-byte addresses, so InterfaceMacAddress may have no more than two elements.
  // The block goes onto the caller's chain and is not freed here, as Attributes keeps pointing to
  // it.
  auto* list = (PUCHAR)tlv_alloc_chained(2 * 6, Chain);
  if (list == nullptr) {
    QUERY_LOG(1, "%s: Failed to allocate interface address list memory.\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  ULONG count = 0;
  for (auto& address : Adapter->InterfaceMacAddress) {
    // Status is still success from above, so an address that is already set is copied without a
    // new allocation.
    if (std::memcmp(address, kNone, 6) == 0) status = Hw11AllocateMacAddr(nic, address);
    // Stops at the first failed allocation; the addresses gathered before it stay in the list and
    // in the count.
    if (status != NDIS_STATUS_SUCCESS) break;
    std::memcpy(list + 6 * count++, address, 6);
  }
  Attributes->InterfaceAddresses = list;
  Attributes->InterfaceAddressCount = count;
  // Set even if the loop stopped early, so the caller has to look at the status and the count as
  // well.
  Attributes->Present |= 1u << 1;
  QUERY_LOG(1, " Set P2P attributes status = 0x%x\n", status);
  return status;
}
