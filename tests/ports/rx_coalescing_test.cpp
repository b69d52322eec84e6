// Receive coalescing while the system is awake: the platform's header-field tests become byte tests of the received
// 802.11 frame, the filters reach the firmware, which holds back the frames they take and counts them, and the
// first filter switches coalescing on, the removal of the last one off.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "offload/ol_chatter.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/station.h"
#include "sim/air/access_point.h"
#include "sim/air/dot11.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/wdi_peer.h"
#include "sim/world.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using vk::host::PlatformPeer;

// The platform's receive-coalescing properties.
constexpr ULONG OID_WDI_SET_RECEIVE_COALESCING = 0xE440002Eu, OID_WDI_GET_RECEIVE_COALESCING_MATCH_COUNT = 0xE4400056u,
                OID_WDI_SET_CLEAR_RECEIVE_COALESCING = 0xE4400057u;
constexpr ULONG kMac = 1, kArp = 2, kIpv4 = 3, kIpv6 = 4, kUdp = 5;
constexpr ULONG kEqual = 1, kMasked = 2, kNotEqual = 3;

// One of the platform's 48-byte field tests: the header field at 4, the test at 8, the header type at 12, then two
// 16-byte values (the value; or the mask and the value).
std::vector<UCHAR> FieldTest(ULONG header, ULONG field, ULONG test, std::vector<UCHAR> first,
                             std::vector<UCHAR> second = {}) {
  std::vector<UCHAR> r(48, 0);
  std::memcpy(r.data() + 4, &field, 4);
  std::memcpy(r.data() + 8, &test, 4);
  std::memcpy(r.data() + 12, &header, 4);
  std::copy(first.begin(), first.end(), r.begin() + 16);
  std::copy(second.begin(), second.end(), r.begin() + 32);
  return r;
}
std::vector<UCHAR> Join(const std::vector<std::vector<UCHAR>>& tests) {
  std::vector<UCHAR> all;
  for (const auto& t : tests) all.insert(all.end(), t.begin(), t.end());
  return all;
}

class RxCoalescing : public vk::ports_test::WdiAdapter {
 protected:
  void Configure() override {
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"D0PCEnable", 1);
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"ForceChatter", 1);
  }
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  NDIS_STATUS Set(ULONG index, ULONG id, const std::vector<UCHAR>& tests) {
    return StaSetRxCoalescingFilter(port_, index, id, tests.data(), (ULONG)(tests.size() / 48));
  }
  const STA_RX_FILTER& Slot(ULONG index) { return StaFromPort(port_)->RxFilters[index - 1]; }
  // What the host sent has reached the firmware.
  vk::firmware::WmiFirmware& Firmware() {
    peer_.world().chip().Flush();
    kernel::Settle();
    return peer_.world().wmi();
  }
  air::Mac Own() {
    air::Mac m;
    std::memcpy(m.data(), port_->CurrentMacAddress, 6);
    return m;
  }
  // An IPv4/UDP datagram of the access point to the station, to `port`.
  void ApSendsUdp(USHORT port) {
    air::Bytes ip(28, 0);
    ip[0] = 0x45;
    ip[3] = 28;
    ip[9] = 17;
    ip[22] = (UCHAR)(port >> 8);
    ip[23] = (UCHAR)port;
    ap_->SendData(Own(), 0x0800, ip);
  }

  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<air::AccessPoint> ap_;
};

TEST_F(RxCoalescing, HeaderFieldTestsBecomeByteTestsAtTheirFrameOffsets) {
  const std::vector<UCHAR> own(port_->CurrentMacAddress, port_->CurrentMacAddress + 6);
  // Five tests are taken (the sixth is not): the destination, IPv4 by EtherType, UDP, its port under a mask, and
  // unicast only (a packet-type test without bytes).
  const auto five = Join({FieldTest(kMac, 1, kEqual, own), FieldTest(kMac, 3, kEqual, {0x08, 0x00}),
                          FieldTest(kIpv4, 1, kEqual, {17}), FieldTest(kUdp, 1, kMasked, {0xFF, 0xF0}, {0x14, 0xE9}),
                          FieldTest(kMac, 6, kEqual, {1}), FieldTest(kArp, 1, kEqual, {0, 1})});
  ASSERT_EQ(Set(1, 0x77, five), NDIS_STATUS_SUCCESS);
  const STA_RX_FILTER& f = Slot(1);
  EXPECT_TRUE(f.InUse);
  EXPECT_EQ(f.PacketTypes, 1u);
  ASSERT_EQ(f.TestCount, 5u);
  const ULONG places[5][2] = {{4, 6}, {30, 2}, {41, 1}, {54, 2}, {0, 0}};
  for (ULONG i = 0; i < 5; i++) {
    EXPECT_EQ(f.Tests[i].Offset, places[i][0]) << i;
    EXPECT_EQ(f.Tests[i].Length, places[i][1]) << i;
  }
  EXPECT_EQ(f.Tests[3].Mask[0], 0xFF);
  EXPECT_EQ(f.Tests[3].Value[1], 0xE9);
  // The firmware gets the tests with bytes, one after the other, and coalescing is on.
  auto filters = Firmware().CoalescingFilters();
  ASSERT_EQ(filters.size(), 1u);
  const auto& fw = filters.begin()->second;
  EXPECT_EQ(fw.id, 1u);
  EXPECT_EQ(fw.parameter, 0x77u);
  EXPECT_EQ(fw.packet_types, 1u);
  ASSERT_EQ(fw.tests.size(), 4u);
  EXPECT_EQ(fw.tests[3].offset, 54u);
  EXPECT_EQ(fw.tests[3].operation, kMasked);
  EXPECT_EQ(fw.tests[2].value[0], 17);
  EXPECT_EQ(fw.tests[2].value[1], 0) << "only the test's length is copied";
  EXPECT_EQ(Firmware().chatter_mode(), 1u);

  struct Case {
    const char* what;
    std::vector<UCHAR> tests;
    NDIS_STATUS status;
    std::vector<std::pair<ULONG, ULONG>> places;
  };
  const NDIS_STATUS kBad = NDIS_STATUS_INVALID_PARAMETER;
  const Case cases[] = {
      {"UDP port without an IP test", FieldTest(kUdp, 1, kEqual, {0, 53}), NDIS_STATUS_SUCCESS, {{0, 2}}},
      {"UDP port behind IPv6", Join({FieldTest(kIpv6, 1, kEqual, {17}), FieldTest(kUdp, 1, kEqual, {0, 53})}),
       NDIS_STATUS_SUCCESS, {{38, 1}, {74, 2}}},
      {"ARP", Join({FieldTest(kArp, 1, kEqual, {0, 1}), FieldTest(kArp, 2, kNotEqual, {10, 0, 0, 1}),
                    FieldTest(kArp, 3, kEqual, {10, 0, 0, 2})}),
       NDIS_STATUS_SUCCESS, {{38, 2}, {46, 4}, {56, 4}}},
      {"source address, then an unknown header ends the walk",
       Join({FieldTest(kMac, 2, kEqual, own), FieldTest(9, 1, kEqual, {1})}), NDIS_STATUS_SUCCESS, {{16, 6}}},
      {"an unknown header first", FieldTest(9, 1, kEqual, {1}), kBad, {}},
      {"an unknown test word", Join({FieldTest(kMac, 2, kEqual, own), FieldTest(kArp, 1, 4, {0, 1})}), kBad, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Set(2, 1, c.tests), c.status);
    EXPECT_EQ((bool)Slot(2).InUse, c.status == NDIS_STATUS_SUCCESS);
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    ASSERT_EQ(Slot(2).TestCount, c.places.size());
    for (size_t i = 0; i < c.places.size(); i++) {
      EXPECT_EQ(Slot(2).Tests[i].Offset, c.places[i].first) << i;
      EXPECT_EQ(Slot(2).Tests[i].Length, c.places[i].second) << i;
    }
    EXPECT_EQ(StaClearRxCoalescingFilter(port_, 2), NDIS_STATUS_SUCCESS);
  }
  // Indices outside 1..11, a slot in use, a slot not in use.
  EXPECT_EQ(Set(0, 1, five), kBad);
  EXPECT_EQ(Set(12, 1, five), kBad);
  EXPECT_EQ(Set(1, 1, five), (NDIS_STATUS)0xC000009AL);
  EXPECT_EQ(StaClearRxCoalescingFilter(port_, 5), kBad);
  // The last filter's removal switches coalescing off.
  EXPECT_EQ(StaClearRxCoalescingFilter(port_, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(StaFromPort(port_)->RxFilterCount, 0u);
  EXPECT_TRUE(Firmware().CoalescingFilters().empty());
  EXPECT_EQ(Firmware().chatter_mode(), 0u);
}

// The road through the platform's properties: a datagram to the filtered port waits in the firmware and is counted;
// the next frame no filter takes brings it up first; the match count comes back to the platform, and a firmware that
// does not answer the count fails the query after the host's 199 ms.
TEST_F(RxCoalescing, AFilteredDatagramWaitsInTheFirmwareUntilAnotherFrameComes) {
  air::ApConfig c;
  c.ssid = "vk-open";
  c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x03};
  c.channel = air::Channel::Of(1);
  ap_ = std::make_unique<air::AccessPoint>(peer_.world().air(), c);
  peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
  ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_));
  ASSERT_NO_FATAL_FAILURE(ConnectToOpenNetwork("vk-open", 1));
  dp_->ResumeReceive();

  auto fields = Join({FieldTest(kMac, 3, kEqual, {0x08, 0x00}), FieldTest(kUdp, 1, kEqual, {0x14, 0xE9})});
  WDI_RECEIVE_COALESCING_PARAMETERS set{0x2, 1, 0x31, 0, fields.data(), (ULONG)fields.size()};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_RECEIVE_COALESCING, 0, &set).status, NDIS_STATUS_SUCCESS);
  auto& wmi = Firmware();
  EXPECT_EQ(wmi.chatter_mode(), 1u);
  // A filter without fields is refused.
  WDI_RECEIVE_COALESCING_PARAMETERS empty{0x2, 2, 0x32, 0, nullptr, 0};
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_RECEIVE_COALESCING, 0, &empty).status, NDIS_STATUS_FAILURE);

  const size_t before = dp_->Received().size();
  ApSendsUdp(5353);
  ApSendsUdp(5353);
  RunWorld(50, 10);
  EXPECT_EQ(dp_->Received().size(), before);
  EXPECT_EQ(wmi.coalesced_frames(), 2u);
  WDI_MATCH_COUNT_PARAMETERS ask{};
  auto answer = wdi_->SendMessage(OID_WDI_GET_RECEIVE_COALESCING_MATCH_COUNT, 0, &ask);
  ASSERT_EQ(answer.status, NDIS_STATUS_SUCCESS);
  WDI_MATCH_COUNT_PARAMETERS count{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_GET_RECEIVE_COALESCING_MATCH_COUNT, (ULONG)answer.body.size(),
                            answer.body.data(), &vk::host::WdiPeerAllocator, &count),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(count.MatchCount, 2u);

  // Another port: the held datagrams come up first, in order, then the new one.
  ApSendsUdp(53);
  RunWorld(50, 10);
  auto frames = dp_->Received();
  ASSERT_EQ(frames.size(), before + 3);
  for (size_t i = 0; i < 3; i++) {
    const auto& b = frames[before + i].bytes;
    ASSERT_GE(b.size(), 56u);
    EXPECT_EQ(b[b.size() - 5], i < 2 ? 0xE9 : 53) << i;  // the destination port's low byte
  }

  // No answer from the firmware: the query fails once the host stopped waiting.
  wmi.WithholdMatchCount(true);
  const uint64_t start = kernel::Now100ns();
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_GET_RECEIVE_COALESCING_MATCH_COUNT, 0, &ask).status, NDIS_STATUS_FAILURE);
  EXPECT_GE(kernel::Now100ns() - start, 199ull * 10000);
  wmi.WithholdMatchCount(false);

  WDI_U32_PARAMETER clear{0, 1};
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_CLEAR_RECEIVE_COALESCING, 0, &clear).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Firmware().chatter_mode(), 0u);
  EXPECT_TRUE(wmi.CoalescingFilters().empty());
}

// The offload device's own checks: chatter modes outside 0..2 send nothing, and a match-count answer shorter than
// its 12 bytes is not taken.
TEST_F(RxCoalescing, TheOffloadRefusesBadModesAndShortAnswers) {
  auto* scn = ol_cvn_softc_of(Adapter());
  ASSERT_NE(scn, nullptr);
  auto modes = [&] {
    size_t n = 0;
    for (uint32_t id : Firmware().CommandIds()) n += id == 0x1B001u;
    return n;
  };
  const size_t sent = modes();
  for (LONG_PTR mode : {3, -1}) EXPECT_EQ((ULONG)scn->radio.ic_chatter_set_mode(scn, mode), 0x3FFFFFF3u) << mode;
  EXPECT_EQ(modes(), sent);
  EXPECT_EQ((ULONG)scn->radio.ic_chatter_set_mode(scn, (LONG_PTR)2), 0u);
  EXPECT_EQ(modes(), sent + 1);

  UCHAR fixed[12] = {0, 0, 0xC0, 0, 0, 0, 0, 0, 9, 0, 0, 0};
  wmitlv_param_entry params[1] = {{fixed, 1, 0}};
  EXPECT_EQ(wmi_unified_get_D0PC_match_count(scn, params, 8, nullptr), -1);
  EXPECT_EQ(scn->scn_chatter->count_received, 0u);
  EXPECT_EQ(wmi_unified_get_D0PC_match_count(scn, params, 12, nullptr), 0);
  EXPECT_EQ(scn->scn_chatter->match_count, 9u);
  EXPECT_EQ(wmi_unified_get_D0PC_match_count(scn, params, 12, nullptr), -1) << "the first answer is not taken yet";
  scn->scn_chatter->count_received = 0;
}

// The capability record: 18 words with coalescing enabled in the registry, nothing without.
TEST_F(RxCoalescing, CapabilitiesAreFilledOnlyWhenCoalescingIsEnabled) {
  PVOID chain = nullptr;
  PUCHAR data = nullptr;
  ULONG length = 0;
  WdiGetRxCoalescingFilterCapabilities(Adapter(), &data, &length, &chain);
  ASSERT_EQ(length, 72u);
  ULONG words[18];
  std::memcpy(words, data, sizeof(words));
  const ULONG expected[18] = {2, 0, 0, 0x100, 7, 0x1F, 0x25, 0xB, 0, 0, 0, 0, 7, 1, 1, 1, 5, 0xB};
  EXPECT_EQ(0, std::memcmp(words, expected, sizeof(words)));
  tlv_free_chain(&chain);
  auto* g4 = (MpConfigGroup4*)MpGetConfigGroup(Adapter(), MP_REG_GROUP_NIC);
  g4->D0PCEnable = 0;
  data = nullptr;
  length = 0;
  WdiGetRxCoalescingFilterCapabilities(Adapter(), &data, &length, &chain);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(chain, nullptr);
  g4->D0PCEnable = 1;
}

}  // namespace
