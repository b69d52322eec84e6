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

}  // namespace
}  // namespace air_test
