// The WDI message library: every known message round-trips; malformed bodies are refused without leaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/wdi/wdi_messages.h"

namespace {

// An allocator that counts live blocks and can fail its n-th allocation.
struct CountingAllocator {
  static inline int live = 0;
  static inline int failAt = -1;  // allocation index that fails
  static inline int count = 0;
  static PVOID Alloc(ULONG size, PVOID) {
    if (count++ == failAt) return nullptr;
    live++;
    return std::calloc(1, size);
  }
  static VOID Free(PVOID p) {
    live--;
    std::free(p);
  }
  static void Reset(int fail = -1) {
    live = 0;
    failAt = fail;
    count = 0;
  }
};
const WDI_ALLOCATOR kAllocator = {CountingAllocator::Alloc, CountingAllocator::Free, nullptr};

// Fills every field of a record with values derived from the seed, as a sender would.
void Fill(PCWDI_MESSAGE_DESC desc, PVOID record, int seed) {
  auto* base = static_cast<UCHAR*>(record);
  for (ULONG i = 0; i < desc->FieldCount; i++) {
    const WDI_FIELD_DESC& f = desc->Fields[i];
    switch (f.Kind) {
      case WDI_FIELD_U8: base[f.Offset] = (UCHAR)(seed + i); break;
      case WDI_FIELD_U16: { USHORT v = (USHORT)(0x1234 + seed + i); std::memcpy(base + f.Offset, &v, 2); break; }
      case WDI_FIELD_U32: { ULONG v = 0xA0000000u + seed * 16 + i; std::memcpy(base + f.Offset, &v, 4); break; }
      case WDI_FIELD_FIXED: for (ULONG k = 0; k < f.Size; k++) base[f.Offset + k] = (UCHAR)(k * 7 + seed); break;
      case WDI_FIELD_BYTES: {
        ULONG n = f.MaxCount ? std::min<ULONG>(f.MaxCount, 11) : 40;
        auto* p = static_cast<UCHAR*>(kAllocator.Alloc(n, nullptr));
        for (ULONG k = 0; k < n; k++) p[k] = (UCHAR)(k + seed);
        *reinterpret_cast<UCHAR**>(base + f.Offset) = p;
        *reinterpret_cast<ULONG*>(base + f.CountOffset) = n;
        break;
      }
      case WDI_FIELD_ARRAY: {
        ULONG n = 3;
        auto* p = static_cast<UCHAR*>(kAllocator.Alloc(n * f.Size, nullptr));
        for (ULONG k = 0; k < n * f.Size; k++) p[k] = (UCHAR)(k ^ seed);
        *reinterpret_cast<UCHAR**>(base + f.Offset) = p;
        *reinterpret_cast<ULONG*>(base + f.CountOffset) = n;
        break;
      }
      case WDI_FIELD_CONTAINER: Fill(f.Nested, base + f.Offset, seed + 1); break;
      case WDI_FIELD_CONTAINER_LIST: {
        ULONG n = 2;
        auto* p = static_cast<UCHAR*>(kAllocator.Alloc(n * f.Nested->RecordSize, nullptr));
        for (ULONG k = 0; k < n; k++) Fill(f.Nested, p + k * f.Nested->RecordSize, seed + 2 + (int)k);
        *reinterpret_cast<UCHAR**>(base + f.Offset) = p;
        *reinterpret_cast<ULONG*>(base + f.CountOffset) = n;
        break;
      }
    }
    if (desc->PresentOffset != WDI_NO_PRESENT_WORD) *reinterpret_cast<ULONG*>(base + desc->PresentOffset) |= 1u << i;
  }
}

std::vector<UCHAR> Generate(PCWDI_MESSAGE_DESC desc, const VOID* record) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  EXPECT_EQ(WdiGenerateRecord(desc, record, WDI_MESSAGE_HEADER_SIZE, &kAllocator, &length, &buffer), 0);
  std::vector<UCHAR> out(buffer, buffer + length);
  WdiFreeGenerated(&kAllocator, buffer);
  return out;
}

TEST(WdiCodec, EveryKnownMessageRoundTrips) {
  ASSERT_GE(WdiMessageCount(), 20u);
  for (size_t m = 0; m < WdiMessageCount(); m++) {
    PCWDI_MESSAGE_DESC desc = WdiMessageAt(m);
    SCOPED_TRACE(desc->Name);
    EXPECT_EQ(WdiFindMessage(desc->Id), desc);
    CountingAllocator::Reset();
    std::vector<UCHAR> original(desc->RecordSize), parsed(desc->RecordSize);
    Fill(desc, original.data(), (int)m);
    std::vector<UCHAR> wire = Generate(desc, original.data());
    ASSERT_GE(wire.size(), WDI_MESSAGE_HEADER_SIZE);
    EXPECT_EQ(std::vector<UCHAR>(wire.begin(), wire.begin() + 16), std::vector<UCHAR>(16, 0));
    ASSERT_EQ(WdiParseRecord(desc, (ULONG)wire.size() - 16, wire.data() + 16, &kAllocator, parsed.data()), 0);
    EXPECT_EQ(Generate(desc, parsed.data()), wire);
    // Fixed parts of the record come back as they were.
    for (ULONG i = 0; i < desc->FieldCount; i++) {
      const WDI_FIELD_DESC& f = desc->Fields[i];
      if (f.Kind == WDI_FIELD_U32 || f.Kind == WDI_FIELD_U16 || f.Kind == WDI_FIELD_U8 || f.Kind == WDI_FIELD_FIXED) {
        ULONG width = f.Kind == WDI_FIELD_U32 ? 4 : f.Kind == WDI_FIELD_U16 ? 2 : f.Kind == WDI_FIELD_U8 ? 1 : f.Size;
        EXPECT_EQ(std::memcmp(original.data() + f.Offset, parsed.data() + f.Offset, width), 0) << i;
      }
    }
    WdiCleanupRecord(desc, &kAllocator, parsed.data());
    EXPECT_EQ(parsed, std::vector<UCHAR>(desc->RecordSize, 0));
    WdiCleanupRecord(desc, &kAllocator, original.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
}

// Raw TLV bytes.
struct Tlvs {
  std::vector<UCHAR> bytes;
  Tlvs& Add(USHORT type, std::vector<UCHAR> value) {
    return AddRaw(type, (USHORT)value.size(), value);
  }
  Tlvs& AddRaw(USHORT type, USHORT length, const std::vector<UCHAR>& value) {
    UCHAR h[4];
    WdiTlvWriteHeader(h, type, length);
    bytes.insert(bytes.end(), h, h + 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Tlvs& Nest(USHORT type, const Tlvs& inner) { return Add(type, inner.bytes); }
};

const std::vector<UCHAR> kMac = {1, 2, 3, 4, 5, 6};

TEST(WdiCodec, MalformedBodiesAreRefusedWithoutLeaks) {
  Tlvs ssid33;
  ssid33.Add(WDI_TLV_SSID, std::vector<UCHAR>(33, 'a'));
  Tlvs ssidOk;
  ssidOk.Add(WDI_TLV_SSID, {'n', 'e', 't'});
  Tlvs many;
  for (int i = 0; i < 17; i++) many.Nest(WDI_TLV_SSID_ENTRY, ssidOk);
  Tlvs truncatedNested;
  truncatedNested.Nest(WDI_TLV_SSID_ENTRY, ssidOk).AddRaw(WDI_TLV_SSID_ENTRY, 4, {0x0B, 0x00, 0x09, 0x00});
  const struct {
    const char* what;
    ULONG id;
    std::vector<UCHAR> body;
    NDIS_STATUS expected;
  } cases[] = {
      {"MAC alone", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, 0},
      {"half a header", WDI_MSG_TASK_DISCONNECT, {0x05, 0x00}, NDIS_STATUS_INVALID_DATA},
      {"value past the end", WDI_MSG_TASK_DISCONNECT, Tlvs().AddRaw(WDI_TLV_MAC_ADDRESS, 7, kMac).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"short MAC", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_MAC_ADDRESS, {1, 2, 3, 4, 5}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"duplicate MAC", WDI_MSG_TASK_DISCONNECT,
       Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, NDIS_STATUS_INVALID_DATA},
      {"missing MAC", WDI_MSG_TASK_DISCONNECT, Tlvs().Add(WDI_TLV_DISCONNECT_REASON, {1, 0, 0, 0}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"unknown TLV skipped", WDI_MSG_TASK_DISCONNECT,
       Tlvs().Add(0x7777, {9, 9}).Add(WDI_TLV_MAC_ADDRESS, kMac).bytes, 0},
      {"SSID of 33 bytes", WDI_MSG_TASK_SCAN, Tlvs().Nest(WDI_TLV_SSID_ENTRY, ssid33).bytes, NDIS_STATUS_INVALID_DATA},
      {"17 SSIDs", WDI_MSG_TASK_SCAN, many.bytes, NDIS_STATUS_INVALID_DATA},
      {"channel list of 6 bytes", WDI_MSG_TASK_SCAN, Tlvs().Add(WDI_TLV_CHANNEL_LIST, {1, 0, 0, 0, 6, 0}).bytes,
       NDIS_STATUS_INVALID_DATA},
      {"nested value past its container", WDI_MSG_TASK_SCAN, truncatedNested.bytes, NDIS_STATUS_INVALID_DATA},
      {"action frame without channel", WDI_MSG_INDICATION_ACTION_FRAME_RECEIVED,
       Tlvs().Add(WDI_TLV_MAC_ADDRESS, kMac).Add(WDI_TLV_ACTION_FRAME, {0xD0}).bytes, NDIS_STATUS_INVALID_DATA},
      {"empty body of a header-only message", WDI_MSG_TASK_OPEN, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CountingAllocator::Reset();
    PCWDI_MESSAGE_DESC desc = WdiFindMessage(c.id);
    ASSERT_NE(desc, nullptr);
    std::vector<UCHAR> record(desc->RecordSize, 0xCC);
    // A copy sized exactly so that ASan sees any read past the body.
    std::vector<UCHAR> body(c.body);
    EXPECT_EQ(WdiParseRecord(desc, (ULONG)body.size(), body.empty() ? nullptr : body.data(), &kAllocator,
                             record.data()),
              c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(record, std::vector<UCHAR>(desc->RecordSize, 0));
    }
    WdiCleanupRecord(desc, &kAllocator, record.data());
    EXPECT_EQ(CountingAllocator::live, 0);
  }
  EXPECT_EQ(WdiParseMessage(0xEE, 0, nullptr, &kAllocator, nullptr), NDIS_STATUS_NOT_SUPPORTED);
}

TEST(WdiCodec, WpsAndEncapsulationSwitchesComeFromTheirOwnTlvs) {
  CountingAllocator::Reset();
  WDI_WPS_ENABLED_PARAMETERS wps{};
  std::vector<UCHAR> wpsBody = Tlvs().Add(0x00F7, {1}).bytes;
  ASSERT_EQ(WdiParseMessage(WDI_MSG_SET_P2P_WPS_ENABLED, (ULONG)wpsBody.size(), wpsBody.data(), &kAllocator, &wps), 0);
  EXPECT_EQ(wps.WpsEnabled, 1);
  // Other TLVs between the two switches are skipped; each switch is one byte.
  WDI_ENCAPSULATION_OFFLOAD_PARAMETERS encap{};
  std::vector<UCHAR> body = Tlvs().Add(0x00FE, {1}).Add(0x0010, {0, 0, 0, 0}).Add(0x00FD, {0}).bytes;
  ASSERT_EQ(WdiParseMessage(WDI_MSG_SET_ENCAPSULATION_OFFLOAD, (ULONG)body.size(), body.data(), &kAllocator, &encap),
            0);
  EXPECT_EQ(encap.FirstSwitch, 0);
  EXPECT_EQ(encap.SecondSwitch, 1);
  std::vector<UCHAR> wide = Tlvs().Add(0x00FD, {0, 1}).Add(0x00FE, {1}).bytes;
  EXPECT_EQ(WdiParseMessage(WDI_MSG_SET_ENCAPSULATION_OFFLOAD, (ULONG)wide.size(), wide.data(), &kAllocator, &encap),
            NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(CountingAllocator::live, 0);
}

TEST(WdiCodec, AllocationFailuresAnywhereLeaveNothingBehind) {
  Tlvs ssid;
  ssid.Add(WDI_TLV_SSID, {'a', 'b'});
  std::vector<UCHAR> body =
      Tlvs().Nest(WDI_TLV_SSID_ENTRY, ssid).Nest(WDI_TLV_SSID_ENTRY, ssid).Add(WDI_TLV_CHANNEL_LIST, {1, 0, 0, 0}).bytes;
  WDI_SCAN_PARAMETERS scan;
  for (int fail = 0; fail < 4; fail++) {
    CountingAllocator::Reset(fail);
    EXPECT_EQ(WdiParseMessage(WDI_MSG_TASK_SCAN, (ULONG)body.size(), body.data(), &kAllocator, &scan),
              NDIS_STATUS_RESOURCES)
        << fail;
    EXPECT_EQ(CountingAllocator::live, 0) << fail;
  }
  CountingAllocator::Reset();
  ASSERT_EQ(WdiParseMessage(WDI_MSG_TASK_SCAN, (ULONG)body.size(), body.data(), &kAllocator, &scan), 0);
  EXPECT_EQ(scan.SsidCount, 2u);
  EXPECT_EQ(scan.Ssids[1].SsidLength, 2u);
  EXPECT_EQ(scan.ChannelCount, 1u);
  EXPECT_EQ(scan.Channels[0], 1u);
  EXPECT_EQ(scan.Present & 1u, 0u);  // no dwell time
  WdiCleanupMessage(WDI_MSG_TASK_SCAN, &kAllocator, &scan);
  EXPECT_EQ(CountingAllocator::live, 0);

  // A value too long for one TLV cannot be generated.
  WDI_IHV_EVENT_PARAMETERS big{nullptr, 0x10000};
  std::vector<UCHAR> data(0x10000);
  big.Data = data.data();
  ULONG length = 1;
  UCHAR* buffer = reinterpret_cast<UCHAR*>(1);
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_IHV_EVENT, &big, 16, &kAllocator, &length, &buffer),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(buffer, nullptr);
  CountingAllocator::Reset(0);
  WDI_RADIO_STATUS_PARAMETERS radio{0, 1, 1};
  EXPECT_EQ(WdiGenerateMessage(WDI_MSG_INDICATION_RADIO_STATUS, &radio, 16, &kAllocator, &length, &buffer),
            NDIS_STATUS_RESOURCES);
}

TEST(WdiCodec, TlvFramingMatchesTheHandParsedForm) {
  // {u16 type, u16 length, value}, little-endian, as the hand parsers of the offload and WPS properties read it.
  WDI_ROAMING_NEEDED_PARAMETERS roaming{0, 0x01020304};
  CountingAllocator::Reset();
  std::vector<UCHAR> wire = Generate(WdiFindMessage(WDI_MSG_INDICATION_ROAMING_NEEDED), &roaming);
  const std::vector<UCHAR> body(wire.begin() + 16, wire.end());
  EXPECT_EQ(body, (std::vector<UCHAR>{0x12, 0x00, 0x04, 0x00, 0x04, 0x03, 0x02, 0x01}));
  EXPECT_EQ(CountingAllocator::live, 0);
}

}  // namespace
