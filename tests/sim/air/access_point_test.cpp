// The access point alone against a test radio: beacon timing and contents, probe responses.
#include "sim/air/access_point.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/sim/air/air_fixture.h"

namespace air_test {
namespace {

const Mac kRadio = {0x02, 0, 0, 0, 0x77, 0x01};

// The ids come back in the order they stand in the frame, so a comparison checks the order of the
// elements as well as their presence. Both parse results are used without a check: pass only a
// frame already known to be a beacon.
std::vector<uint8_t> ElementIds(const Bytes& mpdu) {
  auto f = ParseFrame(mpdu);
  auto b = ParseBeacon(f->body, f->body_len);
  std::vector<uint8_t> ids;
  for (const Element& e : b->elements) ids.push_back(e.id);
  return ids;
}

TEST_F(AirTest, BeaconsGoOutAtEveryTbttWithTheElementsOfTheirNetwork) {
  struct Case {
    Security security;
    Channel channel;
    bool hidden;
    std::optional<uint16_t> mobility_domain;
    std::vector<uint8_t> ids;
  } cases[] = {
      {Security::Open, Channel::Of(6), false, std::nullopt, {0, 1, 3, 5, 7, 42, 50, 45, 61, 127, 221}},
      {Security::Wpa2Psk, Channel::Of(11), true, 0x1234, {0, 1, 3, 5, 7, 42, 50, 48, 54, 45, 61, 127, 221}},
      {Security::Wpa2PskPmf, Channel::Of(100, 80), false, std::nullopt,
       {0, 1, 3, 5, 7, 48, 45, 61, 127, 191, 192, 221}},
  };
  // The radio and the access point live for one case each, while the medium and its clock run on
  // from case to case. A later case therefore starts at an arbitrary point between two TBTTs.
  for (const Case& c : cases) {
    ApConfig cfg;
    cfg.ssid = "net";
    cfg.security = c.security;
    cfg.passphrase = "secret passphrase";
    cfg.channel = c.channel;
    cfg.hidden = c.hidden;
    cfg.mobility_domain = c.mobility_domain;
    cfg.beacon_interval_tu = 100;
    // The radio is on the air before the access point exists and so misses no beacon. The
    // comparison with BeaconsSent below relies on that.
    TestRadio radio(air_, "radio", c.channel, kRadio);
    AccessPoint ap(air_, cfg);
    uint64_t t0 = Medium::Now100ns();
    AdvanceMs(1000);
    auto beacons = radio.heard_mgmt(kBeacon);
    // A beacon every 100 TU is one every 102.4 ms, so 1000 ms holds 9 or 10 of them, depending on
    // where t0 falls. The assertion also guards beacons[0] further down.
    ASSERT_GE(beacons.size(), 9u);
    EXPECT_LE(beacons.size(), 10u);
    EXPECT_EQ(ap.BeaconsSent(), beacons.size());
    for (size_t i = 0; i < beacons.size(); i++) {
      auto f = ParseFrame(beacons[i].mpdu);
      auto b = ParseBeacon(f->body, f->body_len);
      uint64_t sent = b->timestamp * 10;  // the TSF in microseconds, at the transmission's start
      // 100 TU of 1024 us are 1,024,000 units of 100 ns, and TBTTs are whole multiples of that on
      // the clock itself, not counted from the access point's start.
      EXPECT_EQ(sent % 1024000, 0u) << "beacon " << i << " off its TBTT";
      EXPECT_GT(sent, t0);
      EXPECT_EQ(b->interval, 100);
      EXPECT_EQ(SsidOf(b->elements), c.hidden ? "" : "net");
      EXPECT_EQ((b->capability & kCapPrivacy) != 0, c.security != Security::Open);
      EXPECT_EQ(FindElement(b->elements, kEidDsParams)->data[0], c.channel.number);
      EXPECT_EQ(beacons[i].rx.channel.number, c.channel.number);
    }
    // Ids 42 and 50 are expected only on channels 6 and 11, 48 only with security, 54 only with a
    // mobility domain, 191 and 192 only on the 80 MHz channel.
    EXPECT_EQ(ElementIds(beacons[0].mpdu), c.ids);
    // DTIM count runs down from the period (2).
    auto tim0 = *FindElement(ParseBeacon(ParseFrame(beacons[0].mpdu)->body, ParseFrame(beacons[0].mpdu)->body_len)
                                 ->elements, kEidTim);
    EXPECT_EQ(tim0.data[1], 2);
  }
}

TEST_F(AirTest, ProbeRequestsAreAnsweredForTheWildcardOrTheirSsid) {
  struct Case {
    bool hidden;
    const char* ssid;
    Mac bssid;
    bool answered;
  } cases[] = {
      {false, "", kBroadcast, true},
      {false, "net", kBroadcast, true},
      {false, "other", kBroadcast, false},
      {true, "", kBroadcast, false},
      {true, "net", kBroadcast, true},
      {false, "", {0x02, 0, 0, 0, 0x0B, 0x01}, false},  // another BSSID
  };
  for (const Case& c : cases) {
    ApConfig cfg;
    cfg.ssid = "net";
    cfg.hidden = c.hidden;
    cfg.beacon_interval_tu = 1000;
    AccessPoint ap(air_, cfg);
    // The radio owns kRadio, so the medium acknowledges the unicast response at its first try.
    // Without the address the retries would be heard too, and the count of one would fail.
    TestRadio radio(air_, "radio", cfg.channel, kRadio);
    Bytes probe = MgmtHeader(kProbeReq, kBroadcast, kRadio, c.bssid, 1);
    // The element is added even for an empty name: an SSID element of length zero is the wildcard,
    // which is not the same as a missing element.
    AppendElement(&probe, kEidSsid, Bytes(c.ssid, c.ssid + strlen(c.ssid)));
    AppendSupportedRates(&probe, Band::k2GHz);
    TxParams p;
    p.rate_500kbps = 2;
    air_.Transmit(&radio, probe, p);
    AdvanceMs(10);
    auto responses = radio.heard_mgmt(kProbeResp);
    ASSERT_EQ(responses.size(), c.answered ? 1u : 0u) << c.ssid << (c.hidden ? " hidden" : "");
    if (!c.answered) continue;
    auto f = ParseFrame(responses[0].mpdu);
    EXPECT_EQ(f->a1, kRadio);
    auto b = ParseBeacon(f->body, f->body_len);
    EXPECT_EQ(SsidOf(b->elements), "net");  // a hidden network names itself in its answers
    EXPECT_FALSE(FindElement(b->elements, kEidTim));
  }
}

}  // namespace
}  // namespace air_test
