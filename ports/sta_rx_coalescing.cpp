// The station's receive-coalescing filters: each of the platform's header-field tests becomes a byte test at a
// fixed offset of the received 802.11 frame (with its LLC/SNAP header, so the payload starts at 32), and the filter
// goes to the firmware through the NIC layer; the first filter switches coalescing on, the last one's removal off.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "offload/ol_chatter.h"
#include "ports/nic_power.h"
#include "ports/station.h"
#include "wdi/wdi_control.h"

namespace {

#define D0PC_LOG(...) MP_LOG(0x4u, 2, __VA_ARGS__)

constexpr NDIS_STATUS kCoalescingInvalidParameter = NDIS_STATUS_INVALID_PARAMETER;  // 0xC000000D
constexpr NDIS_STATUS kSlotInUse = (NDIS_STATUS)0xC000009AL;
// The platform's field test: the test at 8, the header type at 12, the header field at 4 (where the platform's
// record keeps it), then two 16-byte values (the value, or the mask and the value).
constexpr ULONG kFieldRecordSize = 48, kFieldAt = 4, kTestAt = 8, kHeaderAt = 12, kFirstValueAt = 16,
                kSecondValueAt = 32;
constexpr ULONG kHeaderMac = 1, kHeaderArp = 2, kHeaderIpv4 = 3, kHeaderIpv6 = 4, kHeaderUdp = 5;
constexpr ULONG kPacketTypeAll = 7;
// UDP's destination port behind an IPv4 header of 20 bytes, or behind the IPv6 header of 40.
constexpr ULONG kUdpPortAfterIpv4 = 32 + 20 + 2, kUdpPortAfterIpv6 = 32 + 40 + 2;

ULONG CoalescingWord(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

// Where a header field lies in the frame; false for a field the filters cannot test (the walk ends there).
struct Place {
  ULONG offset = 0, length = 0;
};
bool PlaceOf(STA_RX_FILTER* f, ULONG header, ULONG field, const UCHAR* value, Place* p) {
  switch (header) {
    case kHeaderMac:
      switch (field) {
        case 1: D0PC_LOG("D0PC: DestMAC\n"); *p = {4, 6}; return true;
        case 2: D0PC_LOG("D0PC: SrcMAC\n"); *p = {16, 6}; return true;
        case 3: {
          D0PC_LOG("D0PC: Protocol\n");
          const ULONG ethertype = (ULONG)value[0] << 8 | value[1];  // as it stands in the frame
          if (ethertype == 0x0800) f->Ipv4Seen = 1;
          if (ethertype == 0x86DD) f->Ipv6Seen = 1;
          *p = {30, 2};
          return true;
        }
        case 6: {
          static const char* const kNames[] = {"D0PC: Unicast\n", "D0PC: Multicast\n", "D0PC: Broadcast\n"};
          const ULONG type = CoalescingWord(value);
          if (type < 1 || type > 3) return false;
          D0PC_LOG("%s", kNames[type - 1]);
          f->PacketTypes = 1u << (type - 1);
          *p = {0, 0};
          return true;
        }
        default: return false;
      }
    case kHeaderArp:
      switch (field) {
        case 1: D0PC_LOG("D0PC: OpCode\n"); *p = {38, 2}; return true;
        case 2: D0PC_LOG("D0PC: SPA\n"); *p = {46, 4}; return true;
        case 3: D0PC_LOG("D0PC: TPA\n"); *p = {56, 4}; return true;
        default: return false;
      }
    case kHeaderIpv4:
      if (field != 1) return false;
      D0PC_LOG("D0PC: Protocol\n");
      f->Ipv4Seen = 1;
      *p = {41, 1};
      return true;
    case kHeaderIpv6:
      if (field != 1) return false;
      D0PC_LOG("D0PC: Protocol\n");
      f->Ipv6Seen = 1;
      *p = {38, 1};
      return true;
    case kHeaderUdp:
      if (field != 1) return false;
      D0PC_LOG("D0PC: UDP\n");
      D0PC_LOG("D0PC: DestPort\n");
      *p = {f->Ipv4Seen ? kUdpPortAfterIpv4 : f->Ipv6Seen ? kUdpPortAfterIpv6 : 0u, 2};
      return true;
    default:
      D0PC_LOG("D0PC: bad frame header :%d \n", (int)header);
      return false;
  }
}

// The firmware's record of a filter. The firmware knows a filter by its slot number (unique, and what a removal
// names); the platform's id rides along as the filter's parameter.
ol_d0pc_rxfilter Record(const STA_RX_FILTER& f) {
  ol_d0pc_rxfilter r{};
  r.packet_type = f.PacketTypes;
  r.parameter = f.FilterId;
  r.filter_id = f.FilterIndex;
  r.field_count = f.TestCount;
  for (ULONG i = 0; i < f.TestCount; i++) {
    r.fields[i].offset = f.Tests[i].Offset;
    r.fields[i].length = f.Tests[i].Length;
    r.fields[i].operation = f.Tests[i].Test;
    std::memcpy(r.fields[i].value, f.Tests[i].Value, STA_RX_FILTER_TEST_BYTES);
    std::memcpy(r.fields[i].mask, f.Tests[i].Mask, STA_RX_FILTER_TEST_BYTES);
  }
  return r;
}

PNIC CoalescingNicOf(PMP_PORT Port) { return (PNIC)Port->Adapter->pNic; }

}  // namespace

NDIS_STATUS StaSetRxCoalescingFilter(PMP_PORT Port, ULONG FilterIndex, ULONG FilterId, const UCHAR* Fields,
                                     ULONG FieldCount) {
  PSTATION sta = StaFromPort(Port);
  if (FilterIndex < 1 || FilterIndex > STA_RX_FILTER_SLOTS) return kCoalescingInvalidParameter;
  STA_RX_FILTER& f = sta->RxFilters[FilterIndex - 1];
  if (f.InUse) return kSlotInUse;
  std::memset(&f, 0, sizeof(f));
  f.FilterId = FilterId;
  f.FilterIndex = FilterIndex;
  D0PC_LOG("D0PC: filter index: %d\n", (int)FilterIndex);
  f.PacketTypes = kPacketTypeAll;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  const ULONG n = FieldCount < STA_RX_FILTER_TESTS ? FieldCount : STA_RX_FILTER_TESTS;
  for (ULONG i = 0; i < n && Fields != nullptr; i++) {
    const UCHAR* rec = Fields + i * kFieldRecordSize;
    const ULONG test = CoalescingWord(rec + kTestAt);
    Place place;
    if (!PlaceOf(&f, CoalescingWord(rec + kHeaderAt), CoalescingWord(rec + kFieldAt), rec + kFirstValueAt, &place))
      break;
    STA_RX_FILTER_TEST& t = f.Tests[f.TestCount];
    const ULONG len = place.length;
    switch (test) {
      case STA_RX_TEST_EQUAL:
        D0PC_LOG("D0PC: Equality\n");
        std::memcpy(t.Value, rec + kFirstValueAt, len);
        break;
      case STA_RX_TEST_MASKED_EQUAL:
        D0PC_LOG("D0PC: Mask+Equality\n");
        std::memcpy(t.Mask, rec + kFirstValueAt, len);
        std::memcpy(t.Value, rec + kSecondValueAt, len);
        break;
      case STA_RX_TEST_NOT_EQUAL:
        D0PC_LOG("D0PC: Not-Equality\n");
        std::memcpy(t.Value, rec + kFirstValueAt, len);
        break;
      default:
        D0PC_LOG("D0PC: bad recv field test :%d \n", (int)test);
        status = kCoalescingInvalidParameter;
        break;
    }
    if (status != NDIS_STATUS_SUCCESS) break;
    t.Offset = place.offset;
    t.Length = len;
    t.Test = test;
    D0PC_LOG("D0PC: pattern len:%d, offset:%d\n", (int)len, (int)place.offset);
    f.TestCount++;
  }
  // Without its refused test the filter would hold back frames the platform did not ask for: it is not set.
  if (f.TestCount == 0 || status != NDIS_STATUS_SUCCESS) return kCoalescingInvalidParameter;
  ol_d0pc_rxfilter record = Record(f);
  if (Hw11AddRxCoalescingFilter(CoalescingNicOf(Port), &record) == 0) {
    f.InUse = 1;
    sta->RxFilterCount++;
  } else {
    status = NDIS_STATUS_FAILURE;
  }
  if (sta->RxFilterCount != 0 && !sta->RxCoalescingEnabled) {
    Hw11EnableRxCoalescing(CoalescingNicOf(Port), 1);
    sta->RxCoalescingEnabled = 1;
  }
  return status;
}

NDIS_STATUS StaClearRxCoalescingFilter(PMP_PORT Port, ULONG FilterIndex) {
  PSTATION sta = StaFromPort(Port);
  if (FilterIndex < 1 || FilterIndex > STA_RX_FILTER_SLOTS || !sta->RxFilters[FilterIndex - 1].InUse)
    return kCoalescingInvalidParameter;
  STA_RX_FILTER& f = sta->RxFilters[FilterIndex - 1];
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (Hw11RemoveRxCoalescingFilter(CoalescingNicOf(Port), f.FilterIndex) == 0) {
    std::memset(&f, 0, sizeof(f));
    if (sta->RxFilterCount > 0) sta->RxFilterCount--;
    status = NDIS_STATUS_SUCCESS;
  }
  if (sta->RxFilterCount == 0 && sta->RxCoalescingEnabled) {
    Hw11EnableRxCoalescing(CoalescingNicOf(Port), 0);
    sta->RxCoalescingEnabled = 0;
  }
  return status;
}

NDIS_STATUS StaGetRxCoalescingMatchCount(PMP_PORT Port) {
  PSTATION sta = StaFromPort(Port);
  ULONGLONG count = sta->RxCoalescingMatchCount;
  const ULONG status = Hw11GetRxCoalescingMatchCount(CoalescingNicOf(Port), &count);
  sta->RxCoalescingMatchCount = count;
  return status == 0 ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID WdiGetRxCoalescingFilterCapabilities(PADAPTER Adapter, PUCHAR* Data, PULONG Length, PVOID* Chain) {
  static const ULONG kCapabilities[18] = {2, 0, 0, 0x100, 7, 0x1F, 0x25, 0xB, 0, 0, 0, 0, 7, 1, 1, 1, 5, 0xB};
  const auto* g4 = (const MpConfigGroup4*)MpGetConfigGroup(Adapter, MP_REG_GROUP_NIC);
  if (g4 == nullptr || g4->D0PCEnable == 0) {
    MP_LOG(0x4u, 1, "%s: D0PC not enabled, not filling receive coalescing capabilities\n",
           "WdiGetRxCoalescingFilterCapabilities");
    return;
  }
  auto* caps = (PUCHAR)tlv_alloc_chained(sizeof(kCapabilities), Chain);
  if (caps == nullptr) return;
  std::memcpy(caps, kCapabilities, sizeof(kCapabilities));
  *Data = caps;
  *Length = sizeof(kCapabilities);
}
