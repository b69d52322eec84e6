// The adapter-capabilities answer: the builders of its parts (interface, station and access-point attributes with
// their authentication and cipher pairs, bands with their channels, PHYs with their rates, the country string and the
// power-management capabilities) and the property that fills and generates it.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_bringup.h"
#include "offload/ol_firmware.h"
#include "ports/nic_accessors.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "ports/wfd_device.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"
#include "umac/core/radio_ops.h"
#include "umac/core/rates.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_handlers.h"

namespace {

// Windows DOT11 authentication algorithm numbers; those with the top bit set belong to the vendor
// (IHV) range. They go into the answer unchanged.
constexpr ULONG kAuthOpen = 1, kAuthShared = 2, kAuthWpa = 3, kAuthWpaPsk = 4, kAuthRsna = 6, kAuthRsnaPsk = 7,
                kAuthIhvStation = 0x80000001, kAuthIhv2 = 0x80000002, kAuthIhv3 = 0x80000003,
                kAuthIhv4 = 0x80000004;
// Windows DOT11 cipher numbers. WEP has three: one for each key size and a general one, and the
// builders list all three.
constexpr ULONG kCipherNone = 0, kCipherWep40 = 1, kCipherTkip = 2, kCipherCcmp = 4, kCipherWep104 = 5,
                kCipherBip = 6, kCipherWep = 0x101, kCipherIhv2 = 0x80000002, kCipherIhv3 = 0x80000003;
constexpr ULONG kBand24 = 1, kBand5 = 2;
// Used as the table's size and as the number of channel entries allocated per band, so a band's
// list fits even if the whole table matched.
constexpr ULONG kChannelTableSize = 101;
constexpr ULONG kRateQueryBytes = 126;
constexpr ULONG kDataRateFlags = 10;
// The status BuildPhy returns when there is no radio or the rate query fails; WdiGetPhyInfo passes
// it on.
#define NDIS_STATUS_RATE_QUERY_FAILED NDIS_STATUS_INVALID_DATA

// The driver's fixed frequency table, in table order (MHz).
const USHORT kFrequencies[kChannelTableSize] = {
    2412, 2437, 2462, 2442, 2472, 5260, 5280, 5300, 5320, 5180, 5200, 5220, 5240, 5170, 5190, 5210, 5230, 2417, 2422,
    2427, 2432, 2447, 2452, 2457, 2467, 2484, 5720, 5745, 5765, 5785, 5805, 5825, 5500, 5520, 5540, 5560, 5580, 5600,
    5620, 5640, 5660, 5680, 5700, 2312, 2317, 2322, 2327, 2332, 2337, 2342, 2347, 2352, 2357, 2362, 2367, 2372, 5040,
    5060, 5080, 4920, 4940, 4960, 4980, 4950, 4955, 4965, 4970, 4975, 4985, 4915, 4920, 4925, 4935, 4940, 4945, 5035,
    5040, 5045, 5055, 4942, 4947, 4952, 4957, 4962, 4967, 4972, 4977, 4982, 4987, 4912, 4917, 4922, 4927, 4932, 4937,
    5032, 5037, 5042, 5047, 5052, 5057,
};
// Reported for both bands alike, without looking at the radio.
const ULONG kChannelWidths[5] = {5, 10, 20, 40, 80};

// The capability records that live in the driver's static storage and are rebuilt on every request (the dispatcher
// runs one property at a time).
WDI_BAND_INFO g_bands[2];
// The answer points into this array instead of copying it, so the message has to be generated
// before the next request rebuilds the entries.
WDI_PHY_INFO g_phys[MP_MAX_PHY_TYPES];
// Bounds the version string to 47 characters and a terminator; WdiGetInterfaceAttributes reports
// its length accordingly.
char g_versionText[48];
// Three characters without a terminator, so it must be read by length and not as a C string.
UCHAR g_countryText[3];

PNIC NicOf(PADAPTER Adapter) { return (PNIC)Adapter->pNic; }
// Null when the adapter has no NIC object. Callers here test the result and fall back to zeros or
// an error.
ieee80211_radio* RadioOf(PADAPTER Adapter) {
  return Adapter->pNic != nullptr ? (ieee80211_radio*)Hw11GetScn(NicOf(Adapter)) : nullptr;
}
const MpConfigGroup0* Group0(PADAPTER Adapter) { return (const MpConfigGroup0*)MpGetConfigGroup(Adapter, 0); }

// A pair list: a builder appends pairs; without room it only counts them.
struct PairList {
  WDI_AUTH_CIPHER_PAIR* pairs;
  ULONG room;
  ULONG count = 0;
  void Add(ULONG Authentication, ULONG Cipher) {
    // Pairs beyond the room are dropped but still counted, so count ends as the number needed. A
    // null array with room 0 turns the same code into a pure count.
    if (count < room && pairs != nullptr) pairs[count] = {Authentication, Cipher};
    count++;
  }
  void AddAll(std::initializer_list<WDI_AUTH_CIPHER_PAIR> all) {
    for (const auto& p : all) Add(p.Authentication, p.Cipher);
  }
};

// Read once per request and given to both passes of a builder, which keeps the counted and the
// written lists the same.
struct CipherSupport {
  bool wep, tkip, ccmp, ihv;
};
CipherSupport Ciphers(PADAPTER Adapter) {
  PNIC nic = NicOf(Adapter);
  return {Hw11WEPSupported(nic) != 0, Hw11TKIPSupported(nic) != 0, Hw11CCMPSupported(nic) != 0,
          Hw11IhvCipherSupported(nic) != 0};
}

// The pair builders answer 0x80000005 and the count they need when given too little room.
NDIS_STATUS UnicastPairs(const CipherSupport& c, WDI_AUTH_CIPHER_PAIR* Pairs, PULONG Count) {
  PairList l{Pairs, *Count};
  // Added whatever the ciphers, so the count is at least one. BuildPairs relies on that for its
  // counting pass.
  l.Add(kAuthOpen, kCipherNone);
  if (c.wep)
    l.AddAll({{kAuthOpen, kCipherWep40}, {kAuthShared, kCipherWep40}, {kAuthOpen, kCipherWep104},
              {kAuthShared, kCipherWep104}, {kAuthOpen, kCipherWep}, {kAuthShared, kCipherWep}});
  // With all ciphers supported the list has 24 pairs: 1 open, 6 for WEP, 7 here, 9 for CCMP and 1
  // vendor pair.
  if (c.tkip)
    l.AddAll({{kAuthWpa, kCipherTkip}, {kAuthWpaPsk, kCipherTkip}, {kAuthRsna, kCipherTkip}, {kAuthRsnaPsk, kCipherTkip},
              {kAuthIhvStation, kCipherTkip}, {kAuthRsna, kCipherIhv2}, {kAuthIhvStation, kCipherIhv2}});
  if (c.ccmp)
    l.AddAll({{kAuthWpa, kCipherCcmp}, {kAuthWpaPsk, kCipherCcmp}, {kAuthRsna, kCipherCcmp},
              {kAuthIhvStation, kCipherCcmp}, {kAuthRsna, kCipherNone}, {kAuthIhvStation, kCipherNone},
              {kAuthIhv3, kCipherCcmp}, {kAuthIhv4, kCipherCcmp}, {kAuthRsnaPsk, kCipherCcmp}});
  if (c.ihv) l.Add(kAuthIhv2, kCipherIhv3);
  // Compared before Count is overwritten: on entry it holds the room, on return the number of
  // pairs needed.
  bool fits = l.count <= *Count;
  *Count = l.count;
  return fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
}

NDIS_STATUS MulticastPairs(const CipherSupport& c, WDI_AUTH_CIPHER_PAIR* Pairs, PULONG Count) {
  PairList l{Pairs, *Count};
  // WPA and RSNA logins with a WEP group cipher are offered only if TKIP or CCMP is there too.
  const bool wpa = c.tkip || c.ccmp;
  l.Add(kAuthOpen, kCipherNone);
  for (ULONG wep : {kCipherWep40, kCipherWep104}) {
    // The support flag does not change inside the loop, so this skips both WEP sizes at once.
    if (!c.wep) break;
    l.AddAll({{kAuthOpen, wep}, {kAuthShared, wep}});
    // Mixed networks may keep a WEP group key for older stations. A WEP-only adapter ends up with
    // 7 pairs in total; one that supports everything gets 30.
    if (wpa)
      l.AddAll({{kAuthWpa, wep}, {kAuthWpaPsk, wep}, {kAuthRsna, wep}, {kAuthRsnaPsk, wep}, {kAuthIhvStation, wep}});
  }
  if (c.wep) l.AddAll({{kAuthOpen, kCipherWep}, {kAuthShared, kCipherWep}});
  if (c.tkip)
    l.AddAll({{kAuthWpa, kCipherTkip}, {kAuthWpaPsk, kCipherTkip}, {kAuthRsna, kCipherTkip}, {kAuthRsnaPsk, kCipherTkip},
              {kAuthIhvStation, kCipherTkip}});
  if (c.ccmp)
    l.AddAll({{kAuthWpa, kCipherCcmp}, {kAuthWpaPsk, kCipherCcmp}, {kAuthRsna, kCipherCcmp},
              {kAuthIhvStation, kCipherCcmp}, {kAuthIhv3, kCipherCcmp}, {kAuthIhv4, kCipherCcmp},
              {kAuthRsnaPsk, kCipherCcmp}});
  if (c.ihv) l.Add(kAuthIhv2, kCipherIhv3);
  bool fits = l.count <= *Count;
  *Count = l.count;
  return fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
}

// Management frame protection pairs do not depend on the supported ciphers. The unused parameter
// is there so that the function fits PairBuilder.
NDIS_STATUS MfpPairs(const CipherSupport&, WDI_AUTH_CIPHER_PAIR* Pairs, PULONG Count) {
  PairList l{Pairs, *Count};
  l.AddAll({{kAuthWpa, kCipherBip}, {kAuthWpaPsk, kCipherBip}, {kAuthRsna, kCipherBip}, {kAuthRsnaPsk, kCipherBip}});
  bool fits = l.count <= *Count;
  *Count = l.count;
  return fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_BUFFER_OVERFLOW;
}

using PairBuilder = NDIS_STATUS (*)(const CipherSupport&, WDI_AUTH_CIPHER_PAIR*, PULONG);
// Asks the builder for its count, allocates that many pairs on the chain and fills them.
NDIS_STATUS BuildPairs(PairBuilder Builder, const CipherSupport& c, PVOID* Chain, WDI_AUTH_CIPHER_PAIR** Pairs,
                       PULONG Count) {
  ULONG count = 0;
  // The counting pass has room 0, so a builder that adds a pair must answer overflow. Success or a
  // zero count would mean there is nothing to allocate.
  if (Builder(c, nullptr, &count) != NDIS_STATUS_BUFFER_OVERFLOW || count == 0) return NDIS_STATUS_FAILURE;
  // The array hangs on the caller's chain, so it is not freed here, not even on errors.
  auto* pairs = static_cast<WDI_AUTH_CIPHER_PAIR*>(tlv_alloc_chained(count * sizeof(WDI_AUTH_CIPHER_PAIR), Chain));
  if (pairs == nullptr) return NDIS_STATUS_RESOURCES;
  // The same support flags give the same number of pairs, so the second pass fits exactly.
  NDIS_STATUS s = Builder(c, pairs, &count);
  *Pairs = pairs;
  *Count = count;
  return s;
}

// The AP's pair lists: (1, 0), (7, 2), (7, 4) both.
NDIS_STATUS ApPairs(PVOID* Chain, WDI_AUTH_CIPHER_PAIR** Pairs, PULONG Count) {
  // Each call allocates its own array, so the unicast and multicast lists do not share memory. The
  // ciphers of the NIC are not consulted.
  auto* pairs = static_cast<WDI_AUTH_CIPHER_PAIR*>(tlv_alloc_chained(3 * sizeof(WDI_AUTH_CIPHER_PAIR), Chain));
  if (pairs == nullptr) return NDIS_STATUS_RESOURCES;
  pairs[0] = {kAuthOpen, kCipherNone};
  pairs[1] = {kAuthRsnaPsk, kCipherTkip};
  pairs[2] = {kAuthRsnaPsk, kCipherCcmp};
  *Pairs = pairs;
  *Count = 3;
  return NDIS_STATUS_SUCCESS;
}

bool InBand(ULONG BandId, ULONG Frequency) {
  // Leaves out the table's 2312 to 2372 entries and keeps 14 frequencies, 2412 to 2484.
  if (BandId == kBand24) return Frequency >= 2408 && Frequency <= 2484;
  if (BandId != kBand5) return false;
  // 5190 and 5210 are in the table but are not reported. The two ranges below leave a gap for 5230
  // in the same way.
  if (Frequency == 5190 || Frequency == 5210) return false;
  // Of the table, 25 frequencies pass, from 5180 to 5825; 5170 and the entries around 4900 to 5080
  // fall below the range.
  return (Frequency >= 5180 && Frequency <= 5229) || (Frequency >= 5231 && Frequency <= 6269);
}

NDIS_STATUS BuildBand(PADAPTER Adapter, ULONG BandId, WDI_BAND_INFO* Band, PVOID* Chain) {
  // The record is static and holds the previous request's pointers, so it is cleared before it is
  // filled.
  RtlZeroMemory(Band, sizeof(*Band));
  Band->BandId = BandId;
  Band->RadioOn = Adapter->RadioOn;
  // Capped at the size of the PhyType array, so the copy below stays inside it.
  const ULONG phys = Adapter->NumPhyTypes < MP_MAX_PHY_TYPES ? Adapter->NumPhyTypes : MP_MAX_PHY_TYPES;
  // Without PHY types the pointer stays null and the count 0, as set by the clearing above.
  if (phys != 0) {
    auto* types = static_cast<PULONG>(tlv_alloc_chained(phys * sizeof(ULONG), Chain));
    if (types == nullptr) return NDIS_STATUS_RESOURCES;
    RtlCopyMemory(types, Adapter->PhyType, phys * sizeof(ULONG));
    Band->PhyTypes = types;
    Band->PhyTypeCount = phys;
  }
  // Fills in the channels and widths; its status becomes the status of the band.
  return WdiGetChannelList(Adapter, BandId, Band, Chain);
}

// Index selects both the PHY type and the mode used for the rate query, so it must be below the
// capped NumPhyTypes, as in WdiGetPhyInfo. The power levels come from the adapter and are the same
// for each PHY.
NDIS_STATUS BuildPhy(PADAPTER Adapter, ULONG Index, WDI_PHY_INFO* Phy, PVOID* Chain) {
  RtlZeroMemory(Phy, sizeof(*Phy));
  PNIC nic = NicOf(Adapter);
  Phy->Fixed.PhyType = Adapter->PhyType[Index];
  Phy->Fixed.RtsThreshold = Hw11GetRtsThreshold(nic);
  Phy->Fixed.Word1 = 1;
  Phy->Fixed.DiversitySupport = Hw11GetDiversitySupport(nic);
  const ULONG levels = Adapter->TxPowerLevelCount < MP_TX_POWER_LEVEL_COUNT ? Adapter->TxPowerLevelCount
                                                                             : MP_TX_POWER_LEVEL_COUNT;
  // Asks for at least one entry, so an empty list is not a zero-sized request; the reported count
  // stays 0.
  auto* power = static_cast<PULONG>(tlv_alloc_chained((levels ? levels : 1) * sizeof(ULONG), Chain));
  if (power == nullptr) return NDIS_STATUS_RESOURCES;
  RtlCopyMemory(power, Adapter->TxPowerLevels, levels * sizeof(ULONG));
  Phy->TxPowerLevels = power;
  Phy->TxPowerLevelCount = levels;
  Phy->Fixed.TxPowerLevelsPresent = 1;
  UCHAR rates[kRateQueryBytes] = {};
  ULONG count = 0;
  ieee80211_radio* ic = RadioOf(Adapter);
  if (ic == nullptr || wlan_get_supported_rates(ic, Adapter->PhyModeOfPhy[Index], rates, sizeof(rates), &count) != 0)
    return NDIS_STATUS_RATE_QUERY_FAILED;
  // Guards the scan below against a reported count larger than the buffer.
  if (count > kRateQueryBytes) count = kRateQueryBytes;
  // The scan stops at the first rate that is zero without its top bit, so n covers the used part
  // even if count includes padding.
  ULONG n = 0;
  while (n < count && (rates[n] & 0x7F) != 0) n++;
  auto* entries = static_cast<WDI_DATA_RATE*>(tlv_alloc_chained((n ? n : 1) * sizeof(WDI_DATA_RATE), Chain));
  if (entries == nullptr) return NDIS_STATUS_RESOURCES;
  // In 802.11 rate octets the top bit marks a basic rate and the rest counts 500 kbit/s steps.
  // 0x8B becomes 11, which is 5.5 Mbit/s.
  for (ULONG i = 0; i < n; i++) entries[i] = {(USHORT)kDataRateFlags, (USHORT)(rates[i] & 0x7F)};
  Phy->DataRates = entries;
  Phy->DataRateCount = n;
  Phy->Fixed.DataRatesPresent = 1;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// Allocates for the whole table and reports just the entries used. Channels keep the table's
// order, so the list is not sorted by frequency. The one failure it returns is a lack of memory.
NDIS_STATUS WdiGetChannelList(PADAPTER Adapter, ULONG BandId, WDI_BAND_INFO* Band, PVOID* Chain) {
  PCSTR fn = "WdiGetChannelList";
  auto* elements =
      static_cast<WDI_CHANNEL_MAPPING*>(tlv_alloc_chained(kChannelTableSize * sizeof(WDI_CHANNEL_MAPPING), Chain));
  if (elements == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: Error: failed to alloc pElements \n", fn);
    return NDIS_STATUS_RESOURCES;
  }
  ieee80211_radio* ic = RadioOf(Adapter);
  ULONG count = 0;
  for (USHORT frequency : kFrequencies) {
    if (!InBand(BandId, frequency)) continue;
    // Without a radio the frequency is still listed, with channel number 0.
    const ULONG channel = ic != nullptr ? wlan_mhz2ieee(ic, frequency, 0) : 0;
    elements[count++] = {channel, frequency};
    MP_LOG(MP_DBG_OID, 2, "%s: frequency= %d, channelNum=%d\n", fn, frequency, channel);
  }
  MP_LOG(MP_DBG_OID, 2, "%s: pChannelList->ElementCount = %d\n", fn, count);
  Band->Channels = elements;
  Band->ChannelCount = count;
  // If this fails, the band already points at its channels; WdiGetBandInfo then gives up on the
  // whole band list.
  auto* widths = static_cast<PULONG>(tlv_alloc_chained(sizeof(kChannelWidths), Chain));
  if (widths == nullptr) return NDIS_STATUS_RESOURCES;
  for (ULONG i = 0; i < 5; i++) {
    widths[i] = kChannelWidths[i];
    MP_LOG(MP_DBG_OID, 2, "%s: add %dth channel width = %d to pChannelWidthListE \n", fn, i, kChannelWidths[i]);
  }
  Band->ChannelWidths = widths;
  Band->ChannelWidthCount = 5;
  return NDIS_STATUS_SUCCESS;
}

// Fills the fixed part from the NIC, the radio and the configuration, then attaches the version
// text. It always returns success: what cannot be read, such as a missing configuration group, is
// reported as not supported or skipped.
NDIS_STATUS WdiGetInterfaceAttributes(PADAPTER Adapter, WDI_INTERFACE_ATTRIBUTES* Attributes) {
  PCSTR fn = "WdiGetInterfaceAttributes";
  auto& f = Attributes->Fixed;
  PNIC nic = NicOf(Adapter);
  ieee80211_radio* ic = RadioOf(Adapter);
  const MpConfigGroup0* g0 = Group0(Adapter);
  f.MtuSize = 1500;
  f.MaxMulticastListSize = 32;
  f.BackfillSize = 64;
  if (ic != nullptr) RtlCopyMemory(f.MacAddress, ic->ic_myaddr, 6);
  // A fixed 54 Mbit/s in both directions, independent of the PHYs reported elsewhere in the
  // answer.
  f.MaxTransmitRate = f.MaxReceiveRate = 54000000;
  f.HardwareRadioState = Hw11GetHwRadioState(nic) ? 1 : 0;
  f.SoftwareRadioState = Hw11GetSwRadioState(nic) ? 1 : 0;
  f.PlrSupported = g0 != nullptr && g0->EnablePLR != 0 ? 1 : 0;
  f.ActionFramesSupported = Adapter->enableActionFrame != 0 ? 1 : 0;
  MP_LOG(MP_DBG_OID, 1, f.ActionFramesSupported ? "[INFO] WDI %s: actionFrame is Supported.\n"
                                                 : "[INFO] WDI %s: actionFrame isn't Supported.\n",
         fn);
  if (ic != nullptr) {
    // The stream counts are derived from the receive and transmit chain masks, so the two
    // directions can differ.
    f.NumRxStreams = (UCHAR)ieee80211_get_nss_for_mode(ic, ic->ic_rx_chainmask);
    f.NumTxStreams = (UCHAR)ieee80211_get_nss_for_mode(ic, ic->ic_tx_chainmask);
    f.RadioFlag = wlan_get_radio_action_flag(ic) != 0 ? 1 : 0;
  }
  f.NumChannels = 2;
  f.AntennaDiversity = 0;
  f.Byte9 = 1;
  // Needs three things together: the configuration group exists, it enables randomization, and
  // DriverMode is 0. The mask below is copied in either case.
  f.MacRandomizationSupported = g0 != nullptr && g0->enableMacRandom != 0 && Adapter->DriverMode == 0 ? 1 : 0;
  RtlCopyMemory(f.RandomMacMask, g_RandomMacMask, 6);
  f.Word1 = 1;
  f.Byte11 = 1;
  f.Byte13 = 1;
  MP_LOG(MP_DBG_OID, 1, "WDI %s: NumRxStreams is %d, NumTxStreams is %d, NumChannels is %d, AntennaDiversity is %d.\n",
         fn, f.NumRxStreams, f.NumTxStreams, f.NumChannels, f.AntennaDiversity);

  // Start at 0, so the version text is well defined even without a radio.
  ULONG build = 0, board = 0;
  if (ic != nullptr) {
    ol_cvn_get_config_param((ol_cvn_softc*)ic, 79, &build);
    ol_cvn_get_config_param((ol_cvn_softc*)ic, 78, &board);
  }
  // The last two fields are hexadecimal: build 0x2A and board 0x10 give "0.0.0.9999;2a;10".
  int n = std::snprintf(g_versionText, sizeof(g_versionText), "%d.%d.%d.%d;%x;%x", 0, 0, 0, 9999, build, board);
  // The length includes the terminator, 17 for that text. snprintf returns the untruncated length,
  // so a longer text is cut to 47 + 1 = 48, and a negative result gives 0.
  ULONG length = n < 0 ? 0 : (ULONG)(n < (int)sizeof(g_versionText) ? n : (int)sizeof(g_versionText) - 1) + 1;
  MP_LOG(MP_DBG_OID, 1, "WDI %s: whole version is %s, len is %d\n", fn, g_versionText, length);
  Attributes->FirmwareVersion = (PUCHAR)g_versionText;
  Attributes->FirmwareVersionLength = length;
  // Marks the version text as present; the pointer refers to static storage that the next request
  // overwrites.
  Attributes->Present |= 1u << 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiGetStationAttributes(PADAPTER Adapter, WDI_STATION_ATTRIBUTES* Attributes, PVOID* Chain) {
  PNIC nic = NicOf(Adapter);
  // The default station address comes from the NIC layer's pool once and stays with the adapter.
  static const UCHAR kZero[6] = {};
  if (std::memcmp(Adapter->DefaultStationMacAddress, kZero, 6) == 0) {
    // An all-zero address means none was assigned yet. On failure the function returns before it
    // fills any attribute.
    NDIS_STATUS s = Hw11AllocateMacAddr(nic, Adapter->DefaultStationMacAddress);
    if (s != NDIS_STATUS_SUCCESS) return s;
  }
  auto& f = Attributes->Fixed;
  const ULONG words[4] = {6, 8, 1, 4};
  RtlCopyMemory(f.Words, words, sizeof(words));
  f.KeyMappingTableSize = Hw11GetKeyMappingTableSize(nic);
  f.DefaultKeyTableSize = Hw11GetDefaultKeyTableSize(nic);
  const CipherSupport c = Ciphers(Adapter);
  // 13 octets is the length of a 104-bit WEP key, the longest this driver announces; 0 means no
  // WEP.
  f.MaxWepKeyLength = c.wep ? 13 : 0;
  f.Word32 = 32;
  ieee80211_radio* ic = RadioOf(Adapter);
  f.WmmSupported = ic != nullptr && wlan_get_radio_capability(ic, 3) != 0 ? 1 : 0;
  f.Byte1 = 1;
  f.Word128 = 128;
  f.Bytes[0] = f.Bytes[1] = 1;
  f.HessidConnection = (UCHAR)Adapter->enableHessidConnection;
  // Each pair list is optional: a failed build leaves its Present bit clear and the function still
  // succeeds.
  if (BuildPairs(UnicastPairs, c, Chain, &Attributes->UnicastPairs, &Attributes->UnicastPairCount) ==
      NDIS_STATUS_SUCCESS)
    Attributes->Present |= 1u << 0;
  if (BuildPairs(MulticastPairs, c, Chain, &Attributes->MulticastPairs, &Attributes->MulticastPairCount) ==
      NDIS_STATUS_SUCCESS)
    Attributes->Present |= 1u << 1;
  if (BuildPairs(MfpPairs, c, Chain, &Attributes->MfpPairs, &Attributes->MfpPairCount) == NDIS_STATUS_SUCCESS)
    Attributes->Present |= 1u << 2;
  return NDIS_STATUS_SUCCESS;
}

// Builds one record per enabled band in g_bands and hands out that array. Bands that turn out
// empty are left out, so Count can be 0 with a success status.
NDIS_STATUS WdiGetBandInfo(PADAPTER Adapter, WDI_BAND_INFO** Bands, PULONG Count, PVOID* Chain) {
  const UCHAR capability = Adapter->BandCapability;
  ULONG n = 0;
  for (ULONG band : {kBand24, kBand5}) {
    // BandCapability 0 means both bands, 1 just 2.4 GHz and 2 just 5 GHz. Another value matches
    // neither band and gives an empty list.
    const bool wanted = capability == 0 || (band == kBand24 && capability == 1) || (band == kBand5 && capability == 2);
    if (!wanted) continue;
    NDIS_STATUS s = BuildBand(Adapter, band, &g_bands[n], Chain);
    // Lack of memory ends the query; another error merely drops the band.
    if (s == NDIS_STATUS_RESOURCES) return s;
    // n advances just for a usable band, so the next one reuses the slot of a dropped band and the
    // array has no holes.
    if (s == NDIS_STATUS_SUCCESS && g_bands[n].ChannelCount != 0 && g_bands[n].ChannelWidthCount != 0) n++;
  }
  *Bands = g_bands;
  *Count = n;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiGetPhyInfo(PADAPTER Adapter, WDI_PHY_INFO** Phys, PULONG Count, PVOID* Chain) {
  const ULONG phys = Adapter->NumPhyTypes < MP_MAX_PHY_TYPES ? Adapter->NumPhyTypes : MP_MAX_PHY_TYPES;
  for (ULONG i = 0; i < phys; i++) {
    NDIS_STATUS s = BuildPhy(Adapter, i, &g_phys[i], Chain);
    // One failing PHY fails the whole list, and the handler then leaves the PHY part out of the
    // answer.
    if (s != NDIS_STATUS_SUCCESS) return s;
  }
  *Phys = g_phys;
  *Count = phys;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiGetCountryRegionStrings(PADAPTER Adapter, PUCHAR* Strings, PULONG Count) {
  ieee80211_radio* ic = RadioOf(Adapter);
  CHAR iso[4] = {};
  // A missing radio takes the same path as a failed query. The result is passed on as the status.
  int s = ic != nullptr ? wlan_get_country_iso(ic, iso) : (int)NDIS_STATUS_FAILURE;
  if (s != 0) {
    MP_LOG(MP_DBG_OID, 1, "%s: Error returned by wlan_get_countrycode\n", "WdiGetCountryRegionStrings");
    return (NDIS_STATUS)s;
  }
  // Copies the first 3 characters into static storage, which forms the single string reported.
  RtlCopyMemory(g_countryText, iso, 3);
  *Strings = g_countryText;
  *Count = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiGetPmCapabilities(PADAPTER Adapter, ULONG Words[WDI_PM_CAPABILITY_WORDS]) {
  UCHAR record[4 + WDI_PM_CAPABILITY_WORDS * 4] = {};
  NDIS_STATUS s = Hw11QueryPMCapabilities(NicOf(Adapter), record);
  if (s != NDIS_STATUS_SUCCESS) return s;
  // The record starts with 4 octets that are not part of the answer; the capability words follow
  // them. Words stays untouched when the query fails.
  RtlCopyMemory(Words, record + 4, WDI_PM_CAPABILITY_WORDS * 4);
  return NDIS_STATUS_SUCCESS;
}

// Unlike the station variant, a pair list that cannot be allocated fails the whole call. Present
// is assigned last, so on an error it has not been set here.
NDIS_STATUS WdiGetApAttributes(PADAPTER Adapter, WDI_AP_ATTRIBUTES* Attributes, PVOID* Chain) {
  PNIC nic = NicOf(Adapter);
  auto& f = Attributes->Fixed;
  const ULONG words[4] = {4, 1, 4, 128};
  RtlCopyMemory(f.Words, words, sizeof(words));
  f.KeyMappingTableSize = Hw11GetKeyMappingTableSize(nic);
  f.DefaultKeyTableSize = Hw11GetDefaultKeyTableSize(nic);
  f.MaxWepKeyLength = Hw11WEPSupported(nic) ? 13 : 0;
  NDIS_STATUS s = ApPairs(Chain, &Attributes->UnicastPairs, &Attributes->UnicastPairCount);
  if (s != NDIS_STATUS_SUCCESS) return s;
  s = ApPairs(Chain, &Attributes->MulticastPairs, &Attributes->MulticastPairCount);
  if (s != NDIS_STATUS_SUCCESS) return s;
  Attributes->Present = (1u << 0) | (1u << 1);
  return NDIS_STATUS_SUCCESS;
}

// Collects the parts into one capabilities record, turns it into a message and copies that into
// the request. Part failures are logged and mostly just clear the part's Present bit; the returned
// status comes from generating the message and filling the response.
NDIS_STATUS WdiPropertyGetAdapterCapsHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyGetAdapterCapsHdlr";
  MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn);
  PADAPTER adapter = Cmd->Adapter;
  // Memory for the parts is chained to the command, so no exit path here has to free it.
  PVOID* chain = &Cmd->AllocationChain;
  auto* caps = static_cast<WDI_ADAPTER_CAPABILITIES*>(tlv_alloc_chained(sizeof(WDI_ADAPTER_CAPABILITIES), chain));
  if (caps == nullptr) return NDIS_STATUS_RESOURCES;
  const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(adapter, 3);
  // Logs a failure and tells whether the part succeeded, so the caller can make its Present bit
  // depend on it.
  auto warn = [&](NDIS_STATUS s, ULONG line) {
    if (s != NDIS_STATUS_SUCCESS) MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI %s:%d, status=0x%x\n", fn, line, s);
    return s == NDIS_STATUS_SUCCESS;
  };
  caps->LeadingWords[0] = 1;
  caps->LeadingWords[1] = 4096;
  caps->Present = 0x1;
  // The results of this part and the station part are logged only; no Present bit depends on them.
  warn(WdiGetInterfaceAttributes(adapter, &caps->Interface), __LINE__);
  warn(WdiGetStationAttributes(adapter, &caps->Station, chain), __LINE__);
  if (adapter->pTxRxPdev != nullptr)
    TalGetDatapathCapabilities((ol_txrx_pdev*)adapter->pTxRxPdev,
                               reinterpret_cast<PWDI_DATA_PATH_CAPABILITIES>(caps->DataPathCapabilities));
  caps->Present |= 0x10;
  if (warn(WdiGetBandInfo(adapter, &caps->Bands, &caps->BandCount, chain), __LINE__)) caps->Present |= 0x20;
  if (warn(WdiGetPhyInfo(adapter, &caps->Phys, &caps->PhyCount, chain), __LINE__)) caps->Present |= 0x40;
  if (warn(WdiGetCountryRegionStrings(adapter, &caps->CountryStrings, &caps->CountryStringCount), __LINE__))
    caps->Present |= 0x100;
  if (warn(WdiGetPmCapabilities(adapter, caps->PmCapabilities), __LINE__)) caps->Present |= 0x80;
  WdiGetRxCoalescingFilterCapabilities(adapter, &caps->RxCoalescingCapabilities,
                                       &caps->RxCoalescingCapabilitiesLength, chain);
  caps->Present |= 0x200;
  if (warn(WdiGetTcpOffloadCaps(adapter, &caps->TcpOffload), __LINE__)) caps->Present |= 0x400;
  ieee80211_radio* ic = RadioOf(adapter);
  // The one device parameter sets three of the six octets: nonzero gives 1 2 1 2 2 2, zero gives 1
  // 0 1 0 2 0.
  const UCHAR v = ic != nullptr && wlan_get_device_param(ic, 22) != 0 ? 2 : 0;
  const UCHAR bytes[6] = {1, v, 1, v, 2, v};
  RtlCopyMemory(caps->P2pBytes, bytes, 6);
  caps->Present |= 0x4;
  if (warn(WdiGetApAttributes(adapter, &caps->ApAttributes, chain), __LINE__)) caps->Present |= 0x2;
  // P2P counts as enabled when configuration group 3 is missing.
  if (g3 != nullptr && g3->p2pDisable != 0) {
    MP_LOG(MP_DBG_OID, 1, "[WARNING] WDI p2p is disabled, not filling p2p attributes \n");
  } else if (warn(P2pWdiFillWfdAttributes(adapter, &caps->WfdAttributes, chain),
                  __LINE__)) {
    caps->Present |= 0x8;
  }

  ULONG length = 0;
  UCHAR* buffer = nullptr;
  NDIS_STATUS status =
      WdiGenerateMessage(WDI_MSG_GET_ADAPTER_CAPABILITIES, caps, 0, &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d, status=0x%x\n", fn, __LINE__, status);
  } else {
    // The generated buffer is a separate allocation, released below whether or not this succeeds.
    status = WdiCmdFillResponse(Cmd, Cmd->Request, buffer, length);
    MP_LOG(MP_DBG_OID, 1, "[INFO] WDI %s:%d, status=0x%x, BytesWritten=%d\n", fn, __LINE__, status,
           Cmd->Request->DATA.METHOD_INFORMATION.BytesWritten);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  auto& m = Cmd->Request->DATA.METHOD_INFORMATION;
  // Runs after the response was filled, so the header carries the final status. It is written on
  // failure too, provided the caller's buffer can hold a header.
  if (m.InformationBuffer != nullptr && m.OutputBufferLength >= WDI_MESSAGE_HEADER_SIZE)
    static_cast<PWDI_MESSAGE_HEADER>(m.InformationBuffer)->Status = status;
  MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn);
  return status;
}
