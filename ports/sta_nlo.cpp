// The station's network-list offload. The platform's preferred networks are kept on the station, turned into an
// offload scan request with a channel list (the networks' hints first, then a preferred set, then every other
// channel of the radio) and handed to the firmware's offload scanner. Matches are found here: while the vap
// offload-scans, every scan-table update is compared with the list and the first match after each offload scan end
// is indicated to the platform as an NLO discovery.
#include "ports/sta_nlo.h"

#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "ports/nic.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"
#include "wdi/wdi_control.h"

namespace {

// Copies the platform's list into a per-station context, builds a scan record from it and starts
// the firmware's offload scan; a request without the enable flag stops that scan and forgets the
// list. A set request stores the networks, builds the scan parameters, builds the channel list and
// enables the scanner, in that order, because the parameter step clears the record that the
// channel step then completes. Scan-table updates are later compared by SSID and may lead to one
// discovery. The station's connect lock guards the writes and matching of the network table and
// the NloIndicated mark, while Installed gates the event and match paths.
#define NLO_LOG(Level, ...) MP_LOG(0x100u, (Level), __VA_ARGS__)
constexpr ULONG kNloTag = STA_NLO_TAG;
constexpr NDIS_STATUS kInvalidParameter = (NDIS_STATUS)0xC000000DL;

// The platform scan request of the offload scan: infrastructure, broadcast BSSID, auto scan type, no restriction,
// no SSID and no request-id entries.
constexpr ULONG kReqBssType = 0, kReqBssid = 4, kReqScanType = 12;
// The top bit of the scan type is kept apart from the type value, so a new type can be merged in
// without losing that bit.
constexpr ULONG kScanTypeAuto = 3, kScanTypeKeep = 0x80000000u;
constexpr ULONG kNloEventScanEnd = 2, kNloEventMatch = 1;

// Channels the offload scan visits right after the networks' hints.
constexpr USHORT kPreferredChannels[] = {1,  2,  3,  4,  5,  6,   7,   8,   9,   10,  11,  12,  13,
                                         14, 36, 40, 44, 48, 52,  56,  60,  64,  100, 104, 108, 112,
                                         116, 120, 124, 128, 132, 136, 140, 149, 153, 157, 161, 165};

// Gives null both for a null port and for a station without a context, so callers have one pointer
// to test. The port type is not looked at here, so callers must pass a station port.
PSTA_NLO_CONTEXT NloOf(PMP_PORT Port) { return Port != nullptr ? StaFromPort(Port)->Nlo : nullptr; }

void FreeEntries(PPORT_BSS_ENTRY e) {
  while (e != nullptr) {
    // The link lives inside the entry, so it has to be read before the entry is freed.
    PPORT_BSS_ENTRY next = e->Next;
    PortFreeBssEntry(e);
    e = next;
  }
}

// Copying the bytes avoids reading a ULONG through a pointer that has no promised type or
// alignment. The value stays in the machine's own byte order.
ULONG Read32(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}
void Write32(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

// The request record's buffers: its channel list is the context's own array.
void ClearScanParams(ieee80211_scan_params* Scan) {
  // The buffer is freed before the zeroing loses its pointer. A cleared record can be cleared
  // again without a double free, which lets teardown follow a configuration that stopped half way.
  if (Scan->ie_data != nullptr) MpFreeMemory(Scan->ie_data);
  RtlZeroMemory(Scan, sizeof(*Scan));
}

// Appends `Channel` unless it is there already; false when the list is full.
bool AddChannel(STA_NLO_CONTEXT* n, USHORT Channel) {
  // The search keeps each channel at the place of its first insertion. With hints 6 and 36, the
  // preferred set then adds 1 to 5, 7 to 14 and 40 onwards, while 6 and 36 stay in front.
  for (ULONG i = 0; i < n->ChannelCount; i++)
    if (n->Channels[i] == Channel) return true;
  // The limit of 254 also keeps ChannelCount, which is a UCHAR, from wrapping to 0.
  if (n->ChannelCount >= STA_NLO_MAX_CHANNELS) return false;
  n->Channels[n->ChannelCount++] = Channel;
  return true;
}

}  // namespace

// ----- Context ---------------------------------------------------------------------------------------------------------
NDIS_STATUS StaInitializeNloScanContext(PSTATION Station) {
  // The context is attached to the station as the last step, so a failed allocation leaves
  // Station->Nlo as it was. An existing context is not looked for: StaFreeNloScanContext has to
  // run before a second call.
  PMP_PORT port = &Station->Port;
  auto* n = (PSTA_NLO_CONTEXT)MpAllocateMemory(port->MiniportAdapterHandle, sizeof(STA_NLO_CONTEXT), kNloTag, 16,
                                               "StaInitializeNloScanContext", __LINE__, 0);
  if (n == nullptr) return NDIS_STATUS_RESOURCES;
  // Zero means no networks, nothing installed and no ie_data to free; the other functions read the
  // fields on that assumption.
  RtlZeroMemory(n, sizeof(*n));
  n->ScanRequest = (PUCHAR)MpAllocateMemory(port->MiniportAdapterHandle, STA_NLO_SCAN_REQUEST_SIZE, kNloTag, 16,
                                            "StaInitializeNloScanContext", __LINE__, 0);
  if (n->ScanRequest == nullptr) {
    // The station does not point to the context yet, so nobody else could free it after this
    // return.
    MpFreeMemory(n);
    return NDIS_STATUS_RESOURCES;
  }
  RtlZeroMemory(n->ScanRequest, STA_NLO_SCAN_REQUEST_SIZE);
  n->ScanRequestLength = STA_NLO_SCAN_REQUEST_SIZE;
  // The fixed part of the request is written once here; Sta11ConfigureNloSetting itself rewrites
  // only the scan type.
  Write32(n->ScanRequest + kReqBssType, 1);
  std::memset(n->ScanRequest + kReqBssid, 0xFF, 6);
  Write32(n->ScanRequest + kReqScanType, kScanTypeAuto);
  Station->Nlo = n;
  return NDIS_STATUS_SUCCESS;
}

// The pointer is detached first, so NloOf gives null from then on and a second call returns early.
// A running offload scan is not disabled here: Sta11RevokeNloSetting does that and needs the
// context, so it has to run before this.
VOID StaFreeNloScanContext(PSTATION Station) {
  PSTA_NLO_CONTEXT n = Station->Nlo;
  if (n == nullptr) return;
  Station->Nlo = nullptr;
  if (n->ScanRequest != nullptr) MpFreeMemory(n->ScanRequest);
  n->ScanRequestLength = 0;
  ClearScanParams(&n->ScanParams);
  MpFreeMemory(n);
}

VOID StaClearNloState(PSTATION Station) {
  PSTA_NLO_CONTEXT n = Station->Nlo;
  if (n == nullptr) return;
  // Resetting the mark together with the list lets the first match of the next list be indicated
  // without waiting for a scan end. Installed and the scan record stay as they are, since the
  // firmware side belongs to Sta11RevokeNloSetting.
  StaConnectLock lock(Station);
  RtlZeroMemory(n->Networks, sizeof(n->Networks));
  n->NetworkCount = 0;
  Station->NloIndicated = 0;
}

// ----- Setting the list ------------------------------------------------------------------------------------------------
NDIS_STATUS Sta11WdiOffloadPreferredNetworkList(PMP_PORT Port, const WDI_NLO_PARAMETERS* Params) {
  static const char kFn[] = "Sta11WdiOffloadPreferredNetworkList";
  NLO_LOG(2, "enter %s \n", kFn);
  if (Params == nullptr) {
    NLO_LOG(1, "%s pNloParams is invalid", kFn);
    return NDIS_STATUS_FAILURE;
  }
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr) {
    NLO_LOG(1, "%s pStation is invalid", kFn);
    return NDIS_STATUS_FAILURE;
  }
  PSTATION station = StaFromPort(Port);
  NDIS_STATUS status;
  // With the enable flag clear, the rest of the parameters is ignored and the call becomes a
  // revoke. An empty list with the flag set is not a revoke: it goes on and configures a scan with
  // zero networks.
  if ((Params->Flags & WDI_NLO_FLAG_ENABLE) == 0) {
    NLO_LOG(1, "NLO: Remove Nlo entries from firmware\n");
    status = Sta11RevokeNloSetting(Port);
    if (status != NDIS_STATUS_SUCCESS)
      NLO_LOG(1, "%s: Port=%d Sta11RevokeNloSetting failed status=0x%08X\n", kFn, Port->PortNumber, status);
    return status;
  }
  ULONG count = Params->NetworkCount;
  // Surplus networks are dropped from the end instead of failing the request: of 20 given, the
  // first 16 are stored.
  if (count > STA_NLO_MAX_NETWORKS) {
    NLO_LOG(1, "NLO: %d offload ssid is exceeded the max number of offload network firmware supported, decrease to %d.\n",
            (int)count, (int)STA_NLO_MAX_NETWORKS);
    count = STA_NLO_MAX_NETWORKS;
  }
  {
    StaConnectLock lock(station);
    // Clearing the whole table first leaves authentication and cipher at 0 for a network without
    // pairs, and leaves unused hint slots at 0, which the channel builder skips.
    RtlZeroMemory(n->Networks, sizeof(n->Networks));
    for (ULONG i = 0; i < count; i++) {
      const WDI_NLO_NETWORK& w = Params->Networks[i];
      STA_NLO_NETWORK& slot = n->Networks[i];
      if (w.PairCount != 0 && w.Pairs != nullptr) {
        slot.OsAuthAlgorithm = w.Pairs[0].Authentication;
        slot.OsCipher = w.Pairs[0].Cipher;
      }
      // A missing hint array counts as no hints whatever its count says, and a long one is cut: of
      // 6 hints the first 4 are kept.
      const ULONG hints = w.ChannelHints != nullptr
                              ? (w.ChannelHintCount < STA_NLO_MAX_CHANNEL_HINTS ? w.ChannelHintCount
                                                                                : STA_NLO_MAX_CHANNEL_HINTS)
                              : 0;
      for (ULONG h = 0; h < hints; h++) slot.ChannelHints[h] = w.ChannelHints[h];
      // The clamp to 32 bytes bounds the copy below and also the later compare in
      // StaNloMatchScanEntry, which relies on the stored length fitting the array.
      slot.SsidLength = w.SsidLength <= sizeof(slot.Ssid) ? w.SsidLength : (ULONG)sizeof(slot.Ssid);
      if (slot.SsidLength != 0) std::memcpy(slot.Ssid, w.Ssid, slot.SsidLength);
    }
    // The count changes under the same hold of the lock as the table, so a matcher cannot walk one
    // list with the count of another.
    n->NetworkCount = count;
    n->ScanMode = Params->ScanMode;
    // The context keeps both periods in milliseconds, so a given 10 becomes 10000. The iteration
    // count and the start delay are stored unscaled.
    n->FastScanPeriod = Params->FastScanPeriod * 1000;
    n->SlowScanPeriod = Params->SlowScanPeriod * 1000;
    n->FastScanIterations = Params->FastScanIterations;
    n->DelayStartTime = Params->DelayStartTime;
  }
  // The lock has been released by now; StaEnableNLOInFW takes it again further down this call.
  status = Sta11ConfigureNloSetting(Port, n->ScanMode);
  if (status != NDIS_STATUS_SUCCESS)
    NLO_LOG(1, "%s: Port=%d Sta11ConfigureNloSetting failed status=0x%08X\n", kFn, Port->PortNumber, status);
  return status;
}

NDIS_STATUS Sta11ConfigureNloSetting(PMP_PORT Port, ULONG) {
  static const char kFn[] = "Sta11ConfigureNloSetting";
  // Three steps follow: scan parameters, channel list, firmware. The first one to fail ends the
  // chain with its own status, and the stored networks stay in the context for a later attempt.
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr || Port->Vap == nullptr) return NDIS_STATUS_FAILURE;
  // The radio chooses the offload scan's type when its scanner scans on its own.
  if (wlan_scan_offload_capable(Port->Vap)) {
    // The type comes from the adapter's setting. A value outside 1 to 3 ends the request before
    // the stored template is changed.
    const ULONG mode = Port->Adapter->NloMode;
    if (mode < 1 || mode > 3) {
      NLO_LOG(1, "%s: Port=%d, NloScanMode =0x%08X\n", kFn, Port->PortNumber, mode);
      return kInvalidParameter;
    }
    // Only the top bit of the old type survives the merge: 0x80000003 with mode 1 becomes
    // 0x80000001.
    Write32(n->ScanRequest + kReqScanType, (Read32(n->ScanRequest + kReqScanType) & kScanTypeKeep) | mode);
  }
  // Releases what the previous configuration left in the record before it is filled again. This
  // also wipes the channel pointer and count, so the channel list must be built afterwards.
  ClearScanParams(&n->ScanParams);
  NDIS_STATUS status =
      Sta11SetStaScanParameters(Port, &n->ScanParams, n->ScanRequest, n->ScanRequestLength, nullptr, 3, 0);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = Sta11ConstructNLOChannelLists(Port);
  if (status != NDIS_STATUS_SUCCESS) {
    NLO_LOG(1, "%s: Port=%d Sta11ConstructNLOChannelLists failed status=0x%08X\n", kFn, Port->PortNumber, status);
    return status;
  }
  status = StaEnableNLOInFW(Port);
  if (status != NDIS_STATUS_SUCCESS)
    NLO_LOG(1, "%s: Port=%d StaEnableNLOInFW failed status=0x%08X\n", kFn, Port->PortNumber, status);
  return status;
}

NDIS_STATUS Sta11ConstructNLOChannelLists(PMP_PORT Port) {
  static const char kFn[] = "Sta11ConstructNLOChannelLists";
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr || Port->Vap == nullptr) return NDIS_STATUS_FAILURE;
  NLO_LOG(2,
          "NLO: %s: %u offload network entries passed by OS. FastScan duration = %d iteration = %d  SlowScan "
          "duration = %d DelayNLO Time = %d \n",
          kFn, n->NetworkCount, (int)n->FastScanPeriod, (int)n->FastScanIterations, (int)n->SlowScanPeriod,
          (int)n->DelayStartTime);
  // The list is rebuilt from nothing on each call, so hints of an earlier network list do not
  // linger.
  n->ChannelCount = 0;
  for (ULONG i = 0; i < n->NetworkCount; i++) {
    for (ULONG h = 0; h < STA_NLO_MAX_CHANNEL_HINTS; h++) {
      const ULONG hint = n->Networks[i].ChannelHints[h];
      // Zero marks an unused slot and does not end the hints: a row of 0, 6 still yields channel
      // 6.
      if (hint == 0) continue;
      // The lookup sees the full ULONG value, before the hint is narrowed to USHORT for the list.
      if (ieee80211_find_channel_by_ieee(Port->Vap, hint) == nullptr) {
        NLO_LOG(2, "NLO: %s offload channel number %u is not supported. Just skip\n", kFn, hint);
        continue;
      }
      // AddChannel would drop the duplicate as well; searching here is what lets the log tell a
      // repeated hint from a new one.
      bool known = false;
      for (ULONG k = 0; k < n->ChannelCount && !known; k++) known = n->Channels[k] == hint;
      if (known) {
        NLO_LOG(2, "NLO: %s offload channel number %u already stored. Just skip\n", kFn, hint);
        continue;
      }
      AddChannel(n, (USHORT)hint);
    }
  }
  NLO_LOG(2, "NLO: %s: NLO channel hints has %u channels to scan.\n", kFn, (ULONG)n->ChannelCount);
  // These channels do not go through the radio lookup that the hints get.
  for (USHORT c : kPreferredChannels) AddChannel(n, c);
  NLO_LOG(2, "NLO: %s: after adding NLO preferred channels set, %u channels to scan.\n", kFn, (ULONG)n->ChannelCount);
  // On a 64-bit build 254 pointers take 2032 bytes, a lot for a kernel stack, so a short-lived
  // heap buffer holds them.
  auto** radio = (ieee80211_channel**)MpAllocateMemory(Port->MiniportAdapterHandle,
                                                        STA_NLO_MAX_CHANNELS * sizeof(ieee80211_channel*), kNloTag,
                                                        16, kFn, __LINE__, 0);
  if (radio == nullptr) {
    NLO_LOG(1, "%s: failed to allocate channel buffer.\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  NTSTATUS got = wlan_get_channel_list(Port->Vap->iv_ic, IEEE80211_MODE_AUTO, radio, STA_NLO_MAX_CHANNELS);
  // A negative result counts as no channels, so the scan still goes ahead with the hints and the
  // preferred set alone.
  const ULONG total = got > 0 ? (ULONG)got : 0;
  NLO_LOG(2, "PNP: %s: ic totally supports %d channels.\n", kFn, (int)total);
  for (ULONG i = 0; i < total; i++) AddChannel(n, (USHORT)wlan_channel_ieee(radio[i]));
  MpFreeMemory(radio);
  NLO_LOG(2, "NLO: %s: totally %u channels to do NLO scan.\n", kFn, (ULONG)n->ChannelCount);
  n->ScanParams.chan_list = n->Channels;
  // The count is copied by value, so it may be taken only after the last channel was added.
  n->ScanParams.num_channels = n->ChannelCount;
  return NDIS_STATUS_SUCCESS;
}

// Builds the firmware's form of the network table under the lock, then calls the scanner with the
// lock released. ScanParams must already carry the finished channel list.
NDIS_STATUS StaEnableNLOInFW(PMP_PORT Port) {
  static const char kFn[] = "StaEnableNLOInFW";
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr || Port->Vap == nullptr) return NDIS_STATUS_FAILURE;
  PSTATION station = StaFromPort(Port);
  wlan_nlo_list list;
  RtlZeroMemory(&list, sizeof(list));
  {
    StaConnectLock lock(station);
    list.fast_scan_period = n->FastScanPeriod;
    list.fast_scan_max_cycles = n->FastScanIterations;
    list.slow_scan_period = n->SlowScanPeriod;
    list.num_networks = n->NetworkCount;
    for (ULONG i = 0; i < n->NetworkCount; i++) {
      const STA_NLO_NETWORK& s = n->Networks[i];
      wlan_nlo_network& w = list.networks[i];
      // Both start at 0, so the values logged and passed on are defined even if a converter writes
      // nothing.
      ULONG auth = 0, cipher = 0;
      Sta11ConvertDot11AuthToStaAuth(&s.OsAuthAlgorithm, &auth);
      Sta11ConvertDot11CipherToStaCipher(&s.OsCipher, &cipher);
      NLO_LOG(2, "NLO: %s network %u auth %u->%u cipher %u->%u\n", kFn, i, s.OsAuthAlgorithm, auth, s.OsCipher,
              cipher);
      w.auth_type_valid = 1;
      w.auth_type = auth;
      w.enc_type_valid = 1;
      w.enc_type = cipher;
      if (s.SsidLength <= IEEE80211_SCAN_SSID_LEN) w.ssid_valid = 1;
      w.ssid_len = s.SsidLength;
      // The smaller of the two array sizes is copied rather than SsidLength bytes, so neither
      // array is overrun. Bytes behind the SSID are zero from the clearing of the table.
      std::memcpy(w.ssid, s.Ssid, sizeof(w.ssid) < sizeof(s.Ssid) ? sizeof(w.ssid) : sizeof(s.Ssid));
    }
  }
  list.callback = StaNLOEventHandler;
  // The port travels as its number plus one, so port 0 arrives as 1 and stays distinct from a null
  // argument. Passing a number instead of a pointer lets the handler look the port up afresh and
  // find that it is gone.
  list.callback_arg = (PVOID)(ULONG_PTR)(Port->PortNumber + 1);
  list.delay_start_time = n->DelayStartTime;
  // A scan started with an earlier list is taken down first, so the new list replaces it.
  if (n->Installed) wlan_scan_disable_offload(Port->Vap);
  const NTSTATUS st = wlan_scan_enable_offload(Port->Vap, &n->ScanParams, &list);
  if (st != 0) return NDIS_STATUS_FAILURE;
  n->Installed = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Sta11RevokeNloSetting(PMP_PORT Port) {
  static const char kFn[] = "Sta11RevokeNloSetting";
  // Without a context or an installed scan there is nothing to undo in the firmware, which counts
  // as success, so revoking twice does no harm.
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr) return NDIS_STATUS_SUCCESS;
  NLO_LOG(2, "%s: Nloinstalled =0x%x\n", kFn, (ULONG)n->Installed);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (n->Installed) {
    if (Port->Vap != nullptr && wlan_scan_disable_offload(Port->Vap) != 0) {
      NLO_LOG(1, "%s: Port=%d Sta11RevokeNloSetting failed status=0x%08X\n", kFn, Port->PortNumber,
              NDIS_STATUS_FAILURE);
      status = NDIS_STATUS_FAILURE;
    }
    // Cleared even when the disable failed: the caller gets the failure, but matching and event
    // handling stop in either case.
    n->Installed = 0;
  }
  StaClearNloState(StaFromPort(Port));
  return status;
}

// ----- Events and matches ----------------------------------------------------------------------------------------------
VOID StaNLOEventHandler(ieee80211_vap* Vap, PVOID PortNumberPlus1, ULONG Event) {
  static const char kFn[] = "StaNLOEventHandler";
  const ULONG plus1 = (ULONG)(ULONG_PTR)PortNumberPlus1;
  NLO_LOG(2, "NLO: %s nloScanPortNumberPlus1 = %d\n", kFn, (int)plus1);
  // The range is checked before one is subtracted, so 0 cannot wrap to a huge index; 1 to 5 stand
  // for ports 0 to 4.
  if (Vap == nullptr || Vap->iv_ic == nullptr || Vap->iv_ic->ic_osdev == nullptr || plus1 < 1 || plus1 > 5) return;
  PADAPTER a = Vap->iv_ic->ic_osdev->Adapter;
  // Delivered on the firmware's event thread: a port task may take the port out of the list and free it meanwhile.
  // The use taken under the list's lock holds that task back until the handler is done with the record.
  MpPortUse use(a, a != nullptr ? Port11ReferencePort(a, plus1 - 1) : nullptr);
  PMP_PORT port = use.get();
  // The type has to be tested before NloOf, which reads the record as a station.
  if (port == nullptr || port->PortType != EXTSTA_PORT) return;
  PSTA_NLO_CONTEXT n = NloOf(port);
  // An event that arrives after a revoke finds Installed clear and is dropped.
  if (n == nullptr || !n->Installed) return;
  switch (Event) {
    case kNloEventScanEnd: {
      NLO_LOG(2, "NLO:%s NLO SCAN_END received \n", kFn);
      StaConnectLock lock(StaFromPort(port));
      StaFromPort(port)->NloIndicated = 0;
      break;
    }
    // Accepted without action, because the scan-table updates carry the frame that a discovery
    // needs and this event does not.
    case kNloEventMatch: break;
    default: NLO_LOG(1, "NLO: %s Invalid Nlo Scan Msg = %d\n", kFn, (int)Event);
  }
}

VOID StaNloMatchScanEntry(PMP_PORT Port, const UCHAR* Ssid, ULONG SsidLength, LONG Rssi, ULONG Channel,
                          const UCHAR* Bssid, ULONG Subtype, const UCHAR* Frame, ULONG Length, BOOLEAN Indicated) {
  static const char kFn[] = "Sta11NotifyScanentryUpdate";
  // A matching update can have two results: a BSS entry, sent for each match that was not already
  // indicated that way, and a discovery, which the NloIndicated mark limits. An empty SSID is
  // turned away here, so a stored slot of length 0 cannot match a hidden network.
  PSTA_NLO_CONTEXT n = NloOf(Port);
  if (n == nullptr || !n->Installed || Ssid == nullptr || SsidLength == 0 || Port->Vap == nullptr ||
      !Port->Vap->iv_offload_scanning) {
    return;
  }
  PSTATION station = StaFromPort(Port);
  bool match = false;
  {
    StaConnectLock lock(station);
    // The lengths must be equal before bytes are compared, so a stored "home" does not match
    // "home2".
    for (ULONG i = 0; i < n->NetworkCount && !match; i++)
      match = n->Networks[i].SsidLength == SsidLength && std::memcmp(n->Networks[i].Ssid, Ssid, SsidLength) == 0;
  }
  if (!match) return;
  NLO_LOG(2, "%s: Port=%u found new network matches NLO ssid=%32.*s, scan_entry=%p.\n", kFn, Port->PortNumber,
          (int)SsidLength, (const char*)Ssid, (const void*)Frame);
  if (Frame == nullptr) return;
  if (!Indicated) {
    NLO_LOG(2,
            "%s: Port=%u NLO match scan entry updated: chan=%d, ssid=%32.*s, scan_entry=%p bNew = %d, rssi=%d, "
            "bssid=%02X:%02X:%02X:%02X:%02X:%02X.\n",
            kFn, Port->PortNumber, (int)Channel, (int)SsidLength, (const char*)Ssid, (const void*)Frame, 0, (int)Rssi,
            Bssid[0], Bssid[1], Bssid[2], Bssid[3], Bssid[4], Bssid[5]);
    // Sent before the mark is looked at, so the platform gets the fresh entry even when the
    // discovery itself is held back.
    StaWdiScanBssEntryListIndication(Port, Rssi, Channel, Bssid, Subtype, Frame, Length);
  }
  {
    StaConnectLock lock(station);
    // This early look only saves building an entry for nothing; the test that decides comes after
    // the construction.
    if (station->NloIndicated) {
      NLO_LOG(2, " %s NLO: SSID already indicated, ignore this\n", kFn);
      return;
    }
  }
  // Built before the mark is set: if the construction fails, the mark stays clear and a later
  // update can try again.
  PPORT_BSS_ENTRY e = PortConstructBssEntry(Port, Rssi, Channel, Bssid, Subtype, Frame, Length);
  if (e == nullptr) {
    NLO_LOG(1, " %s fail to construct the BssEntry\n", kFn);
    return;
  }
  bool first;
  {
    // Updates race on the interrupt-service thread and the platform's threads: one of them indicates.
    StaConnectLock lock(station);
    // Test and set share one hold of the lock. If two threads both got past the early look, the
    // first reads 0 and indicates, and the second reads 1 and merely frees its entry.
    first = station->NloIndicated == 0;
    station->NloIndicated = 1;
  }
  if (first) StaWdiIndicateNloDiscovery(Port, e);
  // The entry still belongs to this function, whether it was indicated or not.
  FreeEntries(e);
}

NDIS_STATUS StaWdiIndicateNloDiscovery(PMP_PORT Port, PPORT_BSS_ENTRY List) {
  static const char kFn[] = "StaWdiIndicateNloDiscovery";
  // The linked entries are counted first because the message generator takes one flat array. An
  // empty list is a success with nothing sent, and the list remains the caller's to free.
  ULONG count = 0;
  for (PPORT_BSS_ENTRY p = List; p != nullptr; p = p->Next) count++;
  if (count == 0) return NDIS_STATUS_SUCCESS;
  auto* array = (WDI_BSS_ENTRY*)MpAllocateMemory(Port->MiniportAdapterHandle, count * (ULONG)sizeof(WDI_BSS_ENTRY),
                                                 kNloTag, 16, kFn, __LINE__, 0);
  if (array == nullptr) {
    NLO_LOG(1, " %s fail to alloc indbuf\n", kFn);
    return NDIS_STATUS_RESOURCES;
  }
  ULONG i = 0;
  for (PPORT_BSS_ENTRY p = List; p != nullptr; p = p->Next) array[i++] = p->Entry;
  WDI_BSS_LIST_PARAMETERS params{array, count};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // Room for the message header is reserved at the front of the generated buffer, which is why the
  // header can be filled in place below.
  NDIS_STATUS status = WdiGenerateMessage(WDI_MSG_INDICATION_NLO_DISCOVERY, &params, WDI_MESSAGE_HEADER_SIZE,
                                          &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    NLO_LOG(1, " %s: failed to generate indication buffer\n", kFn);
  } else {
    auto* header = (PWDI_MESSAGE_HEADER)buffer;
    header->PortId = (USHORT)Port->PortNumber;
    header->Status = NDIS_STATUS_SUCCESS;
    // The indication answers no platform command, so it carries no transaction number.
    header->TransactionId = 0;
    WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_NLO_DISCOVERY, nullptr, buffer, length);
    // The buffer goes back through the same allocator that generated it, once the indication call
    // has returned.
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  MpFreeMemory(array);
  return status;
}

// ----- The port base ---------------------------------------------------------------------------------------------------
NDIS_STATUS Port11WdiOffloadNetworkList(PMP_PORT Port, const WDI_NLO_PARAMETERS* Params) {
  // The station code reads the record as a station, so other port types are turned away before it
  // is entered.
  if (Port->PortType == EXTSTA_PORT) return Sta11WdiOffloadPreferredNetworkList(Port, Params);
  NLO_LOG(1, "%s: Port=%u Attempting to start profile scan on unrecognized port type %d\n",
          "Port11WdiOffloadNetworkList", Port->PortNumber, (int)Port->PortType);
  return NDIS_STATUS_SCAN_WRONG_PORT;
}
