// The query handler of the OIDs outside WDI messages: generic NDIS, 802.3 and dot11 queries answered from the port,
// the adapter, the 802.11 stack and the NIC layer; private OIDs go on to the private queries. An OID nobody answers
// gets 0xC0010017, so that the caller may try elsewhere.
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "ports/nic_accessors.h"
#include "ports/nic_neighbours.h"
#include "ports/port.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/mlme_api.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_control.h"
#include "wdi/oid_entry.h"

namespace {

#define MP_MEDIUM_NATIVE_802_11 16u
#define MP_PHYSICAL_MEDIUM_NATIVE_802_11 9u
// Also the unit of the buffer space answers: 0x00010108 and 0x00010109 multiply the adapter's
// buffer count by it, so 256 buffers are reported as 599552 bytes.
#define MP_BLOCK_SIZE 2342u
#define MP_RTS_THRESHOLD_MAX 2347u
// The three parameter ids go to wlan_get_param as plain numbers, so they must agree with the
// numbering of the 802.11 stack.
#define MP_VAP_PARAM_RTS_THRESHOLD 10u
#define MP_VAP_PARAM_FRAG_THRESHOLD 11u
#define MP_VAP_PARAM_MULTI_DOMAIN 21u
#define MP_RADIO_CAP_MULTI_DOMAIN 2u
#define MP_PHY_TYPE_HT 7u
#define MP_LINK_RATE_DEFAULT 300000000ull
#define NDIS_STATUS_DOT11_MEDIA_IN_USE ((NDIS_STATUS)0xC0232001L)

// The seven letters and the terminating NUL fill the array exactly. The query copies sizeof bytes,
// so the NUL is part of the answer, and a longer text needs a larger array.
const char kVendorDescription[8] = "Corvane";

// The answer of one query: the platform's buffer and the two counts.
struct Answer {
  // May be null, but MpQueryInformationBuffer then sets length to 0, so the length checks below
  // also keep a null buffer from being written.
  PVOID buffer;
  ULONG length;
  PULONG written;
  PULONG needed;
  bool* quiet;  // set by the copy path and the needs-N refusals, which return without the completion line

  // The copy path: a value of `size` bytes, or the size it needs.
  NDIS_STATUS Copy(const void* value, ULONG size) const {
    *quiet = true;
    // A short buffer is left untouched and only the needed count is set. The status here is
    // INVALID_LENGTH, while the callers of Short choose their own, mostly BUFFER_OVERFLOW.
    if (size > length) {
      *needed = size;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    // memcpy must not be given a null pointer even for zero bytes, and an empty value can meet a
    // null buffer here.
    if (size != 0) std::memcpy(buffer, value, size);
    *written = size;
    return NDIS_STATUS_SUCCESS;
  }
  NDIS_STATUS CopyU32(ULONG value) const { return Copy(&value, sizeof(value)); }
  // A buffer shorter than `size` gets it as the needed count with the given status and nothing written.
  bool Short(ULONG size) const {
    // True means the caller must return at once with its refusal status. A buffer of exactly
    // `size` bytes is enough.
    if (length >= size) return false;
    *needed = size;
    *quiet = true;
    return true;
  }
  UCHAR* Bytes() const { return static_cast<UCHAR*>(buffer); }
};

PADAPTER AdapterOf(PMP_PORT Port) { return Port->Adapter; }
PNIC NicOf(PMP_PORT Port) { return Port->Adapter != nullptr ? (PNIC)Port->Adapter->pNic : nullptr; }

// Shared refusal for queries that need a vap. It leaves the quiet flag alone, so inside
// QueryStandard the completion line is logged after this one.
NDIS_STATUS NoVap(PMP_PORT Port, PCSTR Function) {
  MP_LOG(MP_DBG_OID, 1, "%s: Port=%u ********* VAP is not exist **********\n", Function, Port->PortNumber);
  return NDIS_STATUS_INVALID_DEVICE_STATE;
}

// The 64-bit sum behind a counter OID.
ULONGLONG CounterSum(PMP_PORT Port, ULONG Oid) {
  PADAPTER adapter = AdapterOf(Port);
  ULONGLONG sum = 0;
  auto add = [&](const ieee80211_phy_stats* s) {
    if (s == nullptr) return;
    switch (Oid) {
      case 0x00020101: sum += s->tx_frames; break;
      case 0x00020102: sum += s->rx_frames; break;
      case 0x00020103: sum += s->tx_failed; break;
      default: break;  // the radio's PHY blocks count no receive errors
    }
  };
  // Without an adapter or the radio handle the answer is 0, and the vap's blocks are not consulted
  // either.
  if (Oid == 0x00020105 || adapter == nullptr || Port->Scn == nullptr) return 0;
  for (ULONG phy = 0; phy < adapter->NumPhyTypes && phy < MP_MAX_PHY_TYPES; phy++) {
    // An HT PHY can stand behind several PHY modes, each with its own statistics block. If modes 5
    // and 6 both map to PHY 2, both blocks are added; any other PHY type has the single mode in
    // PhyModeOfPhy.
    if (adapter->PhyType[phy] == MP_PHY_TYPE_HT) {
      for (ULONG mode = 0; mode < MP_PHYMODE_COUNT; mode++)
        if (adapter->PhyIdOfMode[mode] == phy) add(wlan_get_phy_stats(Port->Scn, mode));
    } else {
      add(wlan_get_phy_stats(Port->Scn, adapter->PhyModeOfPhy[phy]));
    }
  }
  if (Port->Vap != nullptr && (Oid == 0x00020103 || Oid == 0x00020104)) {
    // Indexes into the vap's statistics block, counted in 64-bit words: 24 adds to the transmit
    // failures already summed from the PHYs, 25 is the sole source for 0x00020104. They depend on
    // the layout of the block behind wlan_get_stats_ptr.
    const ULONG word = Oid == 0x00020103 ? 24 : 25;
    // The vap keeps separate blocks for unicast and multicast; either may be missing and is then
    // skipped.
    for (ULONG multicast = 0; multicast < 2; multicast++) {
      const ULONGLONG* block = wlan_get_stats_ptr(Port->Vap, multicast);
      if (block != nullptr) sum += block[word];
    }
  }
  return sum;
}

// The link rates the 802.11 stack reports for the vap: {receive, transmit}.
void LinkRates(PMP_PORT Port, ULONGLONG Rates[2]) {
  ULONG rx = 0, tx = 0;
  if (Port->Vap != nullptr) wlan_get_linkrate(Port->Vap, &rx, &tx);
  Rates[0] = rx;
  Rates[1] = tx;
}

// Builds the 40-byte NDIS link state by hand at fixed offsets: header at 0, connect state at 4,
// duplex at 8, transmit rate at 16 and receive rate at 24. The state is reported as connected and
// full duplex whether or not a vap exists.
NDIS_STATUS QueryLinkState(PMP_PORT Port, const Answer& a) {
  if (a.Short(40)) return NDIS_STATUS_BUFFER_OVERFLOW;
  UCHAR* out = a.Bytes();
  out[0] = 0x80;
  out[1] = 1;
  USHORT size = 40;
  // The fields are written with memcpy because the platform's buffer is only known as bytes, with
  // no promise about its alignment.
  std::memcpy(out + 2, &size, 2);
  ULONG connected = 1, duplex = 2;
  std::memcpy(out + 4, &connected, 4);
  std::memcpy(out + 8, &duplex, 4);
  ULONGLONG rates[2];
  // The 300 Mbit/s default stands only while there is no vap. With one, the stack's figures
  // replace it, even when they are 0.
  ULONGLONG tx = MP_LINK_RATE_DEFAULT, rx = MP_LINK_RATE_DEFAULT;
  if (Port->Vap != nullptr) {
    LinkRates(Port, rates);
    tx = rates[1];
    rx = rates[0];
  }
  std::memcpy(out + 16, &tx, 8);
  std::memcpy(out + 24, &rx, 8);
  *a.written = 40;
  return NDIS_STATUS_SUCCESS;
}

// Answers a dot11 list: the count of entries returned, the count available, then the types. With
// three PHYs and 16 bytes, room is 2, so two types are written, written is 16, needed is 20 and
// the status is BUFFER_OVERFLOW.
NDIS_STATUS QuerySupportedPhyTypes(PMP_PORT Port, const Answer& a) {
  PCSTR fn = "MpQuerySupportedPHYTypes";
  if (a.length < 8) {
    *a.needed = 8;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  PADAPTER adapter = AdapterOf(Port);
  ULONG total = adapter != nullptr ? adapter->NumPhyTypes : 0;
  // The clamp bounds the reads from PhyType and also the total reported to the caller.
  if (total > MP_MAX_PHY_TYPES) total = MP_MAX_PHY_TYPES;
  // The check above guarantees at least 8 bytes, so the subtraction cannot wrap. Exactly 8 bytes
  // give room 0, and only the two counts are returned.
  ULONG room = (a.length - 8) / 4;
  ULONG count = room < total ? room : total;
  for (ULONG i = 0; i < count; i++) {
    std::memcpy(a.Bytes() + 8 + i * 4, &adapter->PhyType[i], 4);
    MP_LOG(MP_DBG_OID, 2, "%s: Index=%d, dot11PHYType=%d\n", fn, i, adapter->PhyType[i]);
  }
  std::memcpy(a.Bytes(), &count, 4);
  std::memcpy(a.Bytes() + 4, &total, 4);
  MP_LOG(MP_DBG_OID, 2, "%s: uTotalNumOfEntries=%d, uNumOfEntries=%d\n", fn, total, count);
  *a.written = (count + 2) * 4;
  *a.needed = (total + 2) * 4;
  return room < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// The answer is a fixed table of seven pairs of index and domain value behind two counts, 8 + 7 *
// 8 = 64 bytes. Unlike the PHY list it is never returned in part.
NDIS_STATUS QueryRegDomainsSupport(const Answer& a) {
  static const ULONG kValues[7] = {0x00, 0x10, 0x20, 0x30, 0x31, 0x32, 0x40};
  // A buffer without room for the two counts is told 16, the size with one entry; one that holds
  // them but not the whole table is told 64. A caller that grows in steps may therefore be refused
  // twice.
  if (a.length < 8) {
    *a.needed = 16;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  if (a.length - 8 < 56) {
    *a.needed = 64;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG counts[2] = {7, 7};
  std::memcpy(a.Bytes(), counts, 8);
  for (ULONG i = 0; i < 7; i++) {
    ULONG entry[2] = {i, kValues[i]};
    std::memcpy(a.Bytes() + 8 + i * 8, entry, 8);
  }
  *a.written = 64;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryMultiDomainEnabled(PMP_PORT Port, const Answer& a) {
  if (Port->Vap == nullptr) return NoVap(Port, "MpQueryMultiDomainCapabilityEnabled");
  if (a.Short(1)) return NDIS_STATUS_BUFFER_OVERFLOW;
  // A radio without the capability gets BAD_VERSION, which keeps it apart from a capable radio
  // with the setting off, answered with a 0 byte.
  if (Port->Scn == nullptr || wlan_get_radio_capability(Port->Scn, MP_RADIO_CAP_MULTI_DOMAIN) == 0)
    return NDIS_STATUS_BAD_VERSION;
  a.Bytes()[0] = wlan_get_param(Port->Vap, MP_VAP_PARAM_MULTI_DOMAIN) != 0 ? 1 : 0;
  *a.written = 1;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryRegDomain(PMP_PORT Port, const Answer& a) {
  if (a.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
  // A port without the radio handle reports domain 0 and still succeeds.
  ULONG domain = Port->Scn != nullptr ? wlan_get_regdomain(Port->Scn) : 0;
  std::memcpy(a.buffer, &domain, 4);
  *a.written = 4;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS QueryDesiredCountry(PMP_PORT Port, const Answer& a) {
  *a.needed = 3;
  // The needed count is 3 on success as well as on refusal.
  if (a.length < 3) return NDIS_STATUS_BUFFER_OVERFLOW;
  // Zeroed so that a port without the radio handle answers three zero bytes. MpQueryCountryString
  // refuses in that case instead.
  CHAR iso[4] = {};
  if (Port->Scn != nullptr) wlan_get_country_iso(Port->Scn, iso);
  std::memcpy(a.buffer, iso, 3);
  *a.written = 3;
  return NDIS_STATUS_SUCCESS;
}

// The test-command query: a firmware test command behind the marker, from a driver in a test mode only (anyone who
// can send an OID could otherwise drive the firmware's test interface); any other buffer is answered empty.
NDIS_STATUS QueryNicSpecificExtension(PMP_PORT Port, const Answer& a) {
  ULONG marker = 0;
  if (a.length >= 4) std::memcpy(&marker, a.buffer, 4);
  // Success with a written count of 0 is how a buffer without the marker is answered; a buffer
  // under four bytes leaves the marker at 0.
  if (marker != MP_UTF_COMMAND_MARKER) return NDIS_STATUS_SUCCESS;
  PADAPTER adapter = AdapterOf(Port);
  if (adapter == nullptr || adapter->DriverMode == 0) {
    MP_LOG(MP_DBG_OID, 1, "%s: test command refused outside the test modes\n", "MpQueryInformation");
    return NDIS_STATUS_SUCCESS;
  }
  // The command starts behind the four marker bytes, and the NIC layer is handed the platform's
  // own buffer. On success the whole buffer, marker included, counts as written.
  if (Hw11SendUtfCommand(NicOf(Port), a.Bytes() + 4, a.length - 4) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_BUFFER_OVERFLOW;
  *a.written = a.length;
  return NDIS_STATUS_SUCCESS;
}

// These OIDs succeed with nothing written. The list is consulted after both switches of
// QueryStandard, so adding an OID that already has a row there has no effect.
bool IsAcceptedWithoutAnswer(ULONG Oid) {
  static const ULONG kOids[] = {
      0x0D010306, 0x0D010307, 0x0D010308, 0x0D01030A, 0x0D010312, 0x0D010313, 0x0D010316, 0x0D010323, 0x0D010328,
      0x0D01032A, 0x0D01032C, 0x0D01032D, 0x0D010336, 0x0D010337, 0x0D010338, 0x0D01033E, 0x0D01033F, 0x0D010340,
      0x0D010341, 0x0D010344, 0x0D010345, 0x0D010346, 0x0D01034A, 0x0D01035B, 0x0D01035E, 0x0D01035F, 0x0D010360,
      0x0D010361, 0x0D010362, 0x0D010363, 0x0D01036D, 0x0E010197, 0xFD010100,
  };
  for (ULONG oid : kOids)
    if (oid == Oid) return true;
  return false;
}

// The rows of the query handler; an OID no row names gets 0xC0010017.
NDIS_STATUS QueryStandard(PMP_PORT Port, ULONG Oid, const Answer& a) {
  PADAPTER adapter = AdapterOf(Port);
  switch (Oid) {
    case OID_GEN_SUPPORTED_LIST:
      return a.Copy(MpSupportedOidList(), MP_SUPPORTED_OID_COUNT * sizeof(ULONG));
    case 0x00010102:
    case 0x00010114:
    case 0x0002020E:
    case 0x0D010364:
      return a.CopyU32(0);
    case 0x00010103:
    case 0x00010104:
      return a.CopyU32(MP_MEDIUM_NATIVE_802_11);
    case 0x00010105:
    case 0x0001010F:
      return a.CopyU32(220);
    case 0x00010106:
      return a.CopyU32(1500);
    case 0x00010107: {
      ULONGLONG rates[2];
      LinkRates(Port, rates);
      // The rate is given in units of 100 bit/s, taken from the receive side: 300000000 becomes
      // 3000000. Without a vap it is 0, not the default that the link state uses.
      return a.CopyU32((ULONG)(rates[0] / 100));
    }
    case 0x00010108:
      return a.CopyU32((adapter != nullptr ? adapter->TransmitBuffers : 0) * MP_BLOCK_SIZE);
    case 0x00010109:
      return a.CopyU32((adapter != nullptr ? adapter->ReceiveBuffers : 0) * MP_BLOCK_SIZE);
    case 0x0001010A:
    case 0x0001010B:
    case 0x00010111:
      return a.CopyU32(MP_BLOCK_SIZE);
    case 0x0001010C:
      return a.Copy(Port->CurrentMacAddress, 4);
    case OID_GEN_VENDOR_DESCRIPTION:
      return a.Copy(kVendorDescription, sizeof(kVendorDescription));
    case 0x00010110: {
      // NdisGetVersion holds the major version in the high word and the minor in the low word, so
      // 0x6001E is NDIS 6.30. The answer packs the same into two bytes: 0x061E for 6.30 and later,
      // 0x0614 for 6.20 below that.
      USHORT version = NdisGetVersion() >= 0x6001Eu ? 0x061E : 0x0614;
      return a.Copy(&version, sizeof(version));
    }
    case 0x00010113:
      return a.CopyU32(0x4D);
    case 0x00010116:
      return a.CopyU32(0x00FFFFFF);
    case 0x00010202:
      return a.CopyU32(MP_PHYSICAL_MEDIUM_NATIVE_802_11);
    case 0x01010101:
    case 0x0D010703:
      return a.Copy(Port->PermanentMacAddress, 6);
    case 0x01010102:
    case 0x0D01031E:
    case 0x0D010702:
      return a.Copy(Port->CurrentMacAddress, 6);
    case 0x01010104:
    case 0x0D010705:
      return a.CopyU32(32);
    case 0x00020101:
    case 0x00020102:
    case 0x00020103:
    case 0x00020104:
    case 0x00020105:
    case 0x0002020D:
      // The answer is 32 bits wide and carries the low half of the 64-bit sum.
      return a.CopyU32((ULONG)CounterSum(Port, Oid));
    default:
      break;
  }
  switch (Oid) {
    case OID_GEN_LINK_STATE_QUERY:
      return QueryLinkState(Port, a);
    case 0x0D010311:
    case 0xFFB00005:
      if (a.Short(1)) return NDIS_STATUS_BUFFER_OVERFLOW;
      a.Bytes()[0] = Hw11GetSwRadioState(NicOf(Port)) ? 1 : 0;
      *a.written = 1;
      return NDIS_STATUS_SUCCESS;
    case 0x0D010314:
      // The length is judged before the vap, so a short buffer learns its size even when no vap
      // exists. The RTS threshold below checks in the opposite order, and the order decides which
      // status a caller sees.
      if (a.length < 6) {
        *a.needed = 6;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      if (Port->Vap == nullptr) return NDIS_STATUS_INVALID_DEVICE_STATE;
      std::memcpy(a.buffer, wlan_vap_get_macaddr(Port->Vap), 6);
      *a.written = 6;
      return NDIS_STATUS_SUCCESS;
    case 0x0D01031F: {
      if (Port->Vap == nullptr) return NoVap(Port, "MpQueryRTSThreshold");
      if (a.Short(4)) return NDIS_STATUS_BUFFER_OVERFLOW;
      ULONG value = wlan_get_param(Port->Vap, MP_VAP_PARAM_RTS_THRESHOLD);
      // Caps what the stack holds at the largest value reported: 3000 is answered as 2347, while
      // 2347 and below pass unchanged.
      if (value > MP_RTS_THRESHOLD_MAX) value = MP_RTS_THRESHOLD_MAX;
      std::memcpy(a.buffer, &value, 4);
      *a.written = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case 0x0D010320:
    case 0x0D010321: {
      if (a.length < 4) {
        *a.needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      // Both OIDs are answered with the same limit, since the NIC layer's getter takes no
      // selector.
      ULONG limit = Hw11GetRetryLimit(NicOf(Port));
      std::memcpy(a.buffer, &limit, 4);
      *a.written = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case 0x0D010322:
      return MpQueryFragmentationThreshold(Port, a.buffer, a.length, a.written, a.needed);
    case 0x0D010324: {
      if (a.length < 4) {
        *a.needed = 4;
        return NDIS_STATUS_INVALID_LENGTH;
      }
      ULONG lifetime = 512;
      std::memcpy(a.buffer, &lifetime, 4);
      *a.written = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case 0x0D010326:
    case 0xFF800009:
      return QuerySupportedPhyTypes(Port, a);
    case 0x0D010327:
    case 0xFF00001C:
    case 0xFF000022:
      return QueryRegDomain(Port, a);
    case 0x0D01033D:
      return QueryRegDomainsSupport(a);
    case 0x0D01034B:
      return QueryMultiDomainEnabled(Port, a);
    case 0x0D01034C:
      return MpQueryCountryString(Port, a.buffer, a.length, a.written, a.needed);
    case OID_DOT11_NIC_SPECIFIC_EXTENSION:
      return QueryNicSpecificExtension(Port, a);
    case 0x0E010194: {
      *a.needed = 4;
      if (a.length < 4) return NDIS_STATUS_BUFFER_OVERFLOW;
      NDIS_STATUS s = Sta11QueryUnreachableDetectionThreshold(Port, static_cast<PULONG>(a.buffer));
      // The routine stores its value straight into the buffer, so the written count is set only
      // once it reports success.
      if (s == NDIS_STATUS_SUCCESS) *a.written = 4;
      return s;
    }
    case 0x0E010198:
      if (a.Short(12)) return NDIS_STATUS_BUFFER_OVERFLOW;
      a.Bytes()[0] = 0x80;
      a.Bytes()[1] = 1;
      a.Bytes()[2] = 16;
      a.Bytes()[3] = 0;
      return NDIS_STATUS_NOT_SUPPORTED;
    case 0x0E010199:
      return QueryDesiredCountry(Port, a);
    case 0xFD020202: {
      // Support is checked first, so the wakeup reason is not asked of a NIC that has no such
      // feature.
      if (!Hw11IsWowSupported(NicOf(Port))) return NDIS_STATUS_NOT_SUPPORTED;
      return a.CopyU32(Hw11GetWowWakeupReasonExt(NicOf(Port)));
    }
    // Refused by a row of their own. Falling through would end in INVALID_OID, which invites the
    // caller to try elsewhere.
    case 0x00010117:
    case 0x0D01034D:
      return NDIS_STATUS_NOT_SUPPORTED;
    default:
      break;
  }
  if (IsAcceptedWithoutAnswer(Oid)) {
    MP_LOG(MP_DBG_OID, 1, "This Oid not found in WDI doc and delete it\n");
    return NDIS_STATUS_SUCCESS;
  }
  // The private range starts at 0xFF000000. OIDs beginning with 0xFD lie below it and need a row
  // or a list entry above, or they end as INVALID_OID.
  if (Oid >= 0xFF000000u) return MpQueryPrivateInformation(Port, Oid, a.buffer, a.length, a.written, a.needed);
  return NDIS_STATUS_INVALID_OID;
}

}  // namespace

// ----- Supported list --------------------------------------------------------------------------------------------------
namespace {
// Copied to the front of the supported list in this order. An entry only advertises an OID;
// answering it takes a row in QueryStandard or the private queries.
const ULONG kPrivateSupported[] = {
    0xFF500012, 0xFF500013, 0xFF500014, 0xFF500015, 0xFF500000, 0xFF500010, 0xFF500003, 0xFF500001, 0xFF500002,
    0xFF50000B, 0xFF220000, 0xFF500006, 0xFF500004, 0xFF50000C, 0xFF00001F, 0xFF000022, 0xFF00001C, 0xFF000003,
    0xFF00000A, 0xFF500007, 0xFF210004, 0xFF000052, 0xFF000051, 0xFF000050, 0xFF100018, 0xFF210000, 0xFF000009,
    0xFF000011, 0xFF500008, 0xFF000013, 0xFF000016, 0xFD020202, 0xFF000023, 0xFF00002F, 0xFF000040, 0xFF00003F,
    0xFF000034, 0xFF000035, 0xFF000036, 0xFF100102, 0xFF100103, 0xFF500009, 0xFF50000A, 0xFFA3000C, 0xFFA3000D,
    0xFFA3000E, 0xFFA3000A, 0xFF700001, 0xFF700002, 0xFF700003, 0xFF700009, 0xFF700004, 0xFF700005, 0xFF700007,
    0xFF700008, 0xFF800001, 0xFF800002, 0xFF800003, 0xFF800004, 0xFF800005, 0xFF800006, 0xFF800007, 0xFF800008,
    0xFF800009, 0xFF80000A, 0xFF80000B, 0xFF80000C, 0xFF80000D, 0xFF80000E, 0xFF800100, 0xFF00001D, 0xFF80000F,
    0xFF400020, 0xFF50000A, 0xFF500009, 0xFFA50020, 0xFFA50022, 0xFFA50023, 0xFFA50024, 0xFFA50025, 0xFFA50026,
    0xFFA50027, 0xFFA50028, 0xFFA50029, 0xFFA50021, 0xFFA50002, 0xFFA50003, 0xFF5000F5, 0xFFA31001, 0xFFA31002,
    0xFFA31003, 0xFFA31004, 0xFFA31005, 0xFFA31006, 0xFFA31007, 0xFFA3100C, 0xFFA3100E, 0xFFA3100F, 0xFFA31010,
    0xFF000080, 0xFF000081, 0xFFB00006, 0xFFB00007, 0xFFB00004, 0xFFB00005, 0xFFB00009, 0xFF500005, 0xFF000082,
    0xFFA50030, 0xFFA50031, OID_DOT11_NIC_SPECIFIC_EXTENSION, 0xFF300003, 0xFF300005, 0xFF30000A, 0xFFC00001,
    0xFF00004A, 0xFF000101, 0xFF000102, 0xFF000100,
};
// Adding or removing an entry must change this number, and MP_SUPPORTED_OID_COUNT has to allow for
// it too.
static_assert(sizeof(kPrivateSupported) / sizeof(kPrivateSupported[0]) == 119);

#define OID_DOT11_VIRTUALIZATION_SUPPORTED 0x0E040204u
#define OID_DOT11_WFD_GROUP_JOIN_PARAMETERS 0x0E060107u
#define OID_DOT11_WFD_GET_DIALOG_TOKEN 0x0E050110u

// The advertised list: the private OIDs first, then the name table in its own order, with two OIDs
// placed behind related ones.
struct SupportedList {
  // Starts zeroed because the query sends MP_SUPPORTED_OID_COUNT entries however far the
  // constructor got, so an unfilled slot goes out as 0.
  ULONG values[MP_SUPPORTED_OID_COUNT] = {};
  SupportedList() {
    ULONG n = 0;
    // This loop has no bound of its own and relies on the array holding at least the 119 private
    // entries. The loop after it checks n before each store.
    for (ULONG oid : kPrivateSupported) values[n++] = oid;
    for (ULONG i = 0; i < MpOidNameTableCount() && n < MP_SUPPORTED_OID_COUNT; i++) {
      ULONG oid = MpOidNameTableAt(i);
      if (oid == OID_DOT11_WFD_GET_DIALOG_TOKEN) continue;  // listed behind the group-join parameters instead
      values[n++] = oid;
      if (oid == OID_DOT11_CREATE_MAC && n < MP_SUPPORTED_OID_COUNT) values[n++] = OID_DOT11_VIRTUALIZATION_SUPPORTED;
      // The dialog token enters the list only here, so it is advertised only if the name table
      // contains the group-join OID.
      if (oid == OID_DOT11_WFD_GROUP_JOIN_PARAMETERS && n < MP_SUPPORTED_OID_COUNT)
        values[n++] = OID_DOT11_WFD_GET_DIALOG_TOKEN;
    }
  }
};
}  // namespace

const ULONG* MpSupportedOidList() {
  // Built on the first call and kept from then on, so the returned pointer stays valid and callers
  // must not free it. The language makes this first construction happen once even when calls
  // coincide.
  static const SupportedList list;
  return list.values;
}

// ----- Query handler -----------------------------------------------------------------------------------------------------
NDIS_STATUS MpQueryInformationBuffer(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Written,
                                     PULONG Needed) {
  PCSTR fn = "MPQueryInformation";
  MpLogOidRequest(Port, Oid, 0, Buffer, Length);
  // On such a port the event handler sees the query first, with the caller's buffer and counts as
  // given. Any status but INVALID_OID is final, failures included; INVALID_OID hands the query on,
  // and the counts are then reset to 0.
  if (Port->PortType == EXTSTA_PORT) {
    NDIS_STATUS s = MpEventQueryInformation(Port, Oid, Buffer, Length, Written, Needed);
    if (s != NDIS_STATUS_INVALID_OID) {
      MP_LOG(MP_DBG_OID, 1, "Oid intercepted by MpEventQueryInformation! Status 0x%08x\n", s);
      return s;
    }
  }
  *Written = 0;
  *Needed = 0;
  // A buffer the platform did not give has no room at all.
  bool quiet = false;
  Answer a{Buffer, Buffer != nullptr ? Length : 0, Written, Needed, &quiet};
  NDIS_STATUS status = QueryStandard(Port, Oid, a);
  // Logs failures that no Answer helper has marked quiet. A too short buffer in Copy is an
  // ordinary size probe and leaves no line, while a missing vap does.
  if (status != NDIS_STATUS_SUCCESS && !quiet)
    MP_LOG(MP_DBG_OID, 1, "%s completed! PORT %p, OID 0x%08x, ndisStatus = 0x%08x\n", fn, (void*)Port, Oid, status);
  return status;
}

NDIS_STATUS MpQueryInformation(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) {
  auto& q = Request->DATA.QUERY_INFORMATION;
  ULONG written = 0, needed = 0;
  // The counts are collected in locals and stored in the request whatever the status, so a refused
  // caller still finds the size it needs in BytesNeeded.
  NDIS_STATUS status =
      MpQueryInformationBuffer(Port, q.Oid, q.InformationBuffer, q.InformationBufferLength, &written, &needed);
  q.BytesWritten = written;
  q.BytesNeeded = needed;
  return status;
}

// ----- Routines shared with the private queries ---------------------------------------------------------------------
NDIS_STATUS MpQueryFragmentationThreshold(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written,
                                          PULONG Needed) {
  if (Port->Vap == nullptr) return NoVap(Port, "MpQueryFragmentationThreshold");
  // The null test is needed here because the raw buffer and length arrive without the Answer that
  // turns a null buffer into length 0.
  if (Buffer == nullptr || Length < 4) {
    *Needed = 4;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  ULONG value = wlan_get_param(Port->Vap, MP_VAP_PARAM_FRAG_THRESHOLD);
  std::memcpy(Buffer, &value, 4);
  *Written = 4;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryCountryString(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  *Needed = 3;
  if (Buffer == nullptr || Length < 3) return NDIS_STATUS_BUFFER_OVERFLOW;
  // The refusals are graded: BAD_VERSION when the radio lacks the capability, INVALID_DATA when
  // there is no vap or its setting is off. The size check comes before both, so a probe with a
  // short buffer gets 3 in any state.
  if (Port->Scn == nullptr || wlan_get_radio_capability(Port->Scn, MP_RADIO_CAP_MULTI_DOMAIN) == 0)
    return NDIS_STATUS_BAD_VERSION;
  if (Port->Vap == nullptr || wlan_get_param(Port->Vap, MP_VAP_PARAM_MULTI_DOMAIN) == 0)
    return NDIS_STATUS_INVALID_DATA;
  // The port's scan request must be brought up to date before the country is answered; if that
  // fails, its status goes back and the buffer stays untouched.
  NDIS_STATUS scan = MpUpdatePortScanRequest(Port, "MpQueryCountryString");
  if (scan != NDIS_STATUS_SUCCESS) return scan;
  CHAR iso[4] = {};
  wlan_get_country_iso(Port->Scn, iso);
  // Only three bytes are returned, so the caller must not expect a terminating NUL.
  std::memcpy(Buffer, iso, 3);
  *Written = 3;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpQueryP2pWfdChannelList(PADAPTER Adapter, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed) {
  PCSTR fn = "MpQueryP2pWfdChannelList";
  MP_LOG(MP_DBG_OID, 2, "%s: call entered", fn);
  *Written = 0;
  *Needed = 0;
  // An empty buffer is refused outright with both counts at 0, so this check cannot be used to
  // learn the size.
  if (Buffer == nullptr || Length == 0) return NDIS_STATUS_INVALID_DATA;
  // A null adapter is treated like an adapter without such a port; both end in
  // INVALID_DEVICE_STATE.
  PMP_PORT device = Adapter != nullptr ? Port11FindWfdDevPort(Adapter) : nullptr;
  if (device == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "%s: Cannot find p2p port", fn);
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  return P2pWfdGetChannelList(device, Buffer, Length, Written, Needed);
}

// 0xFFFFFFFF means there is no adapter. Without a vap, or with a desired mode outside the table,
// the id of mode 0 is returned, so the lookup stays within PhyIdOfMode.
ULONG MpGetPortPhyId(struct _MP_PORT* Port) {
  PADAPTER adapter = AdapterOf(Port);
  if (adapter == nullptr) return 0xFFFFFFFFu;
  ULONG mode = Port->Vap != nullptr ? wlan_get_desired_phymode(Port->Vap) : 0;
  return adapter->PhyIdOfMode[mode < MP_PHYMODE_COUNT ? mode : 0];
}

ULONG MpGetPortPhyParam(struct _MP_PORT* Port) {
  ULONG id = MpGetPortPhyId(Port);
  // An id that cannot index PhyType gives type 0. Past this check the adapter is known to exist,
  // because its absence would have produced 0xFFFFFFFF.
  if (id == 0xFFFFFFFFu || id >= MP_MAX_PHY_TYPES) return 0;
  return AdapterOf(Port)->PhyType[id];
}
