// The scripted Wi-Fi Direct device: listen and search timing on the clock, answers to P2P probe requests only
// while listening, and two devices finding each other.
#include "sim/air/p2p_peer.h"

#include <gtest/gtest.h>

#include "tests/sim/air/air_fixture.h"

namespace air_test {
namespace {

const Mac kRadio = {0x02, 0, 0, 0, 0x77, 0x01};

Bytes P2pProbe(const Bytes& rates, bool p2p = true) {
  Bytes probe = MgmtHeader(kProbeReq, kBroadcast, kRadio, kBroadcast, 1);
  AppendElement(&probe, kEidSsid, {'D', 'I', 'R', 'E', 'C', 'T', '-'});
  AppendElement(&probe, 1, rates);
  if (p2p) AppendElement(&probe, 221, {0x50, 0x6F, 0x9A, 0x09, 0x02, 0x02, 0x00, 0x25, 0x00});
  return probe;
}

TEST_F(AirTest, P2pPeerListensThenSearchesTheSocialChannels) {
  P2pPeerConfig cfg;
  cfg.listen_channel = 11;
  cfg.listen_ms = 100;
  cfg.search_dwell_ms = 30;
  P2pPeer peer(air_, cfg);
  TestRadio radio(air_, "radio", Channel::Of(11), kRadio);
  EXPECT_TRUE(peer.listening());
  struct Case {
    Bytes probe;
    bool answered;
  } cases[] = {{P2pProbe({0x8C, 0x12}), true}, {P2pProbe({0x82, 0x84}), false}, {P2pProbe({0x8C}, false), false}};
  for (const Case& c : cases) {
    radio.clear();
    air_.Transmit(&radio, c.probe, TxParams{});
    AdvanceMs(5);
    ASSERT_EQ(radio.heard_mgmt(kProbeResp).size(), c.answered ? 1u : 0u);
  }
  // The answer carries a P2P element and a WPS element.
  radio.clear();
  air_.Transmit(&radio, P2pProbe({0x8C}), TxParams{});
  AdvanceMs(5);
  auto resp = radio.heard_mgmt(kProbeResp);
  ASSERT_EQ(resp.size(), 1u);
  auto view = ParseFrame(resp[0].mpdu);
  auto body = ParseBeacon(view->body, view->body_len);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(SsidOf(body->elements), "DIRECT-");
  EXPECT_NE(FindVendorElement(body->elements, 0x506F9A, 0x09), nullptr);
  EXPECT_NE(FindVendorElement(body->elements, 0x0050F2, 0x04), nullptr);

  // After the listen: one probe request on each of 1, 6 and 11, then the listen again.
  air_.ClearHistory();
  AdvanceMs(100 + 3 * 30);
  std::vector<uint8_t> probed;
  for (const auto& r : air_.History()) {
    if (r.from == cfg.name && r.mpdu[0] == 0x40) probed.push_back(r.channel.number);
  }
  EXPECT_EQ(probed, (std::vector<uint8_t>{1, 6, 11}));
  EXPECT_TRUE(peer.listening());
}

TEST_F(AirTest, TwoP2pPeersFindEachOther) {
  P2pPeerConfig a;
  a.name = "a";
  a.device_address = {0x02, 0, 0, 0, 0xD0, 0x0A};
  a.listen_channel = 1;
  P2pPeerConfig b;
  b.name = "b";
  b.device_address = {0x02, 0, 0, 0, 0xD0, 0x0B};
  b.listen_channel = 6;
  b.listen_ms = 500;  // out of step with a, so that each searches while the other listens
  P2pPeer pa(air_, a);
  P2pPeer pb(air_, b);
  AdvanceMs(3000);
  bool a_found_b = false, b_found_a = false;
  for (const P2pHeard& h : pa.Heard()) a_found_b |= h.from == b.device_address && h.channel == 6 && h.has_p2p;
  for (const P2pHeard& h : pb.Heard()) b_found_a |= h.from == a.device_address && h.channel == 1 && h.has_p2p;
  EXPECT_TRUE(a_found_b);
  EXPECT_TRUE(b_found_a);
}


// A client's firmware reads the owner's notice of absence from its beacons: a schedule it cannot honour (no
// count, no interval, absences as long as the interval itself) is no absence, so no frame waits for a return that
// never comes; a malformed attribute is no notice at all.
TEST(NoticeOfAbsence, SchedulesFromBeaconsAreReadSafely) {
  struct Case {
    uint8_t count;
    uint32_t duration_us, interval_us;
    uint64_t now_us;
    bool absent;
  };
  const uint32_t start = 1000;
  const Case cases[] = {
      {255, 100, 1000, 1050, true},      {255, 100, 1000, 1150, false},   {2, 100, 1000, 2050, true},
      {2, 100, 1000, 3050, false},       {0, 100, 1000, 1050, false},     {255, 100, 0, 1050, false},
      {255, 1000, 1000, 1050, false},    {255, 0xFFFFFFFF, 1000, 1050, false}, {1, 5000, 1000, 1050, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " " + std::to_string(c.duration_us) + "/" + std::to_string(c.interval_us));
    NoticeOfAbsence noa;
    noa.count = c.count;
    noa.duration_us = c.duration_us;
    noa.interval_us = c.interval_us;
    noa.start_us = start;
    uint64_t back = 0;
    EXPECT_EQ(AbsentAt(noa, c.now_us, &back), c.absent);
    if (c.absent) EXPECT_GT(back, c.now_us);
  }
  // The attribute as beacons carry it, whole, split over two P2P elements, cut short and overrunning.
  NoticeOfAbsence noa;
  noa.duration_us = 60000;
  noa.interval_us = 102400;
  Bytes attr = NoticeOfAbsenceAttribute(noa);
  auto find = [](const std::vector<Bytes>& bodies) {
    std::vector<Bytes> elems;
    for (const Bytes& b : bodies) {
      Bytes e = {0x50, 0x6F, 0x9A, 0x09};
      e.insert(e.end(), b.begin(), b.end());
      elems.push_back(e);
    }
    std::vector<Element> list;
    for (const Bytes& e : elems) list.push_back({221, e.data(), (uint8_t)e.size()});
    return FindNoticeOfAbsence(list);
  };
  auto whole = find({attr});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->duration_us, 60000u);
  auto split = find({Bytes(attr.begin(), attr.begin() + 7), Bytes(attr.begin() + 7, attr.end())});
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->interval_us, 102400u);
  Bytes short_attr = {12, 3, 0, 0, 0, 255};
  EXPECT_FALSE(find({short_attr}).has_value());
  Bytes overrun = attr;
  overrun[1] = 40;
  EXPECT_FALSE(find({overrun}).has_value());
  EXPECT_FALSE(find({Bytes{12, 15}}).has_value());
}

}  // namespace
}  // namespace air_test
