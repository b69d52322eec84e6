// Access points and stations against each other over the medium: the three kinds of network, refusals and
// faults, deauthentication with and without management frame protection, group rekeying and power save.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "sim/air/access_point.h"
#include "sim/air/station.h"
#include "sim/air/wpa_crypto.h"
#include "tests/sim/air/air_fixture.h"

namespace air_test {
namespace {

const Mac kBssid = {0x02, 0, 0, 0, 0x0A, 0x01};
const Mac kSta = {0x02, 0, 0, 0, 0x5A, 0x01};
const Bytes kMarker = {'s', 'i', 'm', '-', 'a', 'i', 'r', '-', 'p', 'a', 'y', 'l', 'o', 'a', 'd', '!'};
constexpr uint16_t kEthertypeTest = 0x88B5;  // local experimental

bool Contains(const std::vector<std::string>& events, const std::string& fragment) {
  return std::any_of(events.begin(), events.end(),
                     [&](const std::string& e) { return e.find(fragment) != std::string::npos; });
}

class AssociationTest : public AirTest {
 protected:
  void MakeNetwork(Security security, const std::string& sta_passphrase = "correct horse", bool sta_mfp = true) {
    ApConfig cfg;
    cfg.ssid = "net";
    cfg.bssid = kBssid;
    cfg.security = security;
    cfg.passphrase = "correct horse";
    cfg.channel = Channel::Of(36);
    ap_ = std::make_unique<AccessPoint>(air_, cfg);
    StationConfig sc;
    sc.address = kSta;
    sc.passphrase = sta_passphrase;
    sc.channel = Channel::Of(1);
    sc.mfp_capable = sta_mfp;
    sta_ = std::make_unique<Station>(air_, sc);
  }

  // Finds the network with a probe on its channel, then joins it.
  void Join() {
    sta_->Tune(Channel::Of(36));
    sta_->Probe("net");
    AdvanceMs(10);
    ASSERT_EQ(sta_->Bsses().size(), 1u);
    sta_->Connect(kBssid);
    AdvanceMs(100);
  }

  // Air frames that carry the marker in the clear.
  int MarkersInTheClear() {
    int n = 0;
    for (const AirRecord& r : air_.History()) {
      n += std::search(r.mpdu.begin(), r.mpdu.end(), kMarker.begin(), kMarker.end()) != r.mpdu.end();
    }
    return n;
  }

  int CountOnAir(uint8_t type, uint8_t subtype) {
    int n = 0;
    for (const AirRecord& r : air_.History()) {
      auto f = ParseFrame(r.mpdu);
      n += f && f->type == type && f->subtype == subtype && r.attempt == 1;
    }
    return n;
  }

  void TearDown() override {
    sta_.reset();
    ap_.reset();
  }

  std::unique_ptr<AccessPoint> ap_;
  std::unique_ptr<Station> sta_;
};

TEST_F(AssociationTest, EachKindOfNetworkConnectsAndCarriesDataBothWays) {
  for (Security security : {Security::Open, Security::Wpa2Psk, Security::Wpa2PskPmf}) {
    SCOPED_TRACE(static_cast<int>(security));
    air_.ClearHistory();
    MakeNetwork(security);
    Join();
    bool secure = security != Security::Open;
    ASSERT_EQ(sta_->state(), Station::State::Connected) << sta_->Failure();
    auto info = ap_->StationInfoOf(kSta);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->authorized);
    EXPECT_EQ(info->aid, 1);
    EXPECT_EQ(sta_->Aid(), 1);
    EXPECT_EQ(sta_->ManagementProtection(), security == Security::Wpa2PskPmf);

    sta_->SendData(kEthertypeTest, kMarker);
    ap_->SendData(kSta, kEthertypeTest, kMarker);
    ap_->SendData(kBroadcast, kEthertypeTest, kMarker);
    AdvanceMs(10);
    auto up = ap_->Received();
    ASSERT_EQ(up.size(), 1u);
    EXPECT_EQ(up[0].source, kSta);
    EXPECT_EQ(up[0].ethertype, kEthertypeTest);
    EXPECT_EQ(up[0].payload, kMarker);
    EXPECT_EQ(up[0].was_protected, secure);
    auto down = sta_->Received();
    ASSERT_EQ(down.size(), 2u);
    EXPECT_EQ(down[0].payload, kMarker);
    EXPECT_EQ(down[1].destination, kBroadcast);
    EXPECT_EQ(down[1].was_protected, secure);
    EXPECT_EQ(MarkersInTheClear(), secure ? 0 : 3);
    // Four EAPOL-Key frames on a protected network, each once (none lost, none sent again).
    EXPECT_EQ(CountOnAir(kData, kQosData), secure ? 4 + 3 - 1 : 2);

    sta_->Disconnect(8, true);
    AdvanceMs(10);
    EXPECT_EQ(sta_->state(), Station::State::Idle);
    ASSERT_TRUE(ap_->StationInfoOf(kSta));
    EXPECT_FALSE(ap_->StationInfoOf(kSta)->associated);
    TearDown();
  }
}

TEST_F(AssociationTest, AWrongPassphraseFailsTheHandshake) {
  MakeNetwork(Security::Wpa2Psk, "wrong horse");
  Join();
  EXPECT_EQ(sta_->state(), Station::State::Handshake);
  AdvanceMs(5000);
  EXPECT_EQ(sta_->state(), Station::State::Idle);
  EXPECT_EQ(sta_->Failure(), "deauthenticated, reason 15");
  EXPECT_TRUE(Contains(ap_->Events(), "refused: message 2 MIC"));
  EXPECT_FALSE(ap_->StationInfoOf(kSta));
  // Message 1 went out four times, a second apart, and each got a message 2 that failed its MIC.
  int message1 = 0;
  for (const AirRecord& r : air_.History()) {
    auto f = ParseFrame(r.mpdu);
    message1 += f && f->type == kData && f->a2 == kBssid && r.attempt == 1;
  }
  EXPECT_EQ(message1, 4);
}

TEST_F(AssociationTest, AnAccessPointThatVanishesInTheHandshakeLeavesTheStationToGiveUp) {
  MakeNetwork(Security::Wpa2Psk);
  sta_->Tune(Channel::Of(36));
  sta_->Probe("net");
  AdvanceMs(10);
  sta_->Connect(kBssid);
  for (int i = 0; i < 100 && sta_->state() != Station::State::Handshake; i++) vk::kernel::Advance(100);
  ASSERT_EQ(sta_->state(), Station::State::Handshake);
  ap_->Vanish();  // message 1 goes with it
  AdvanceMs(10000);
  EXPECT_EQ(sta_->Failure(), "4-way handshake timed out");
}

TEST_F(AssociationTest, RefusalsAndSilenceEndTheConnection) {
  struct Case {
    const char* what;
    Security security;
    bool sta_mfp;
    std::function<void(AccessPoint&)> knob;
    const char* failure;
  } cases[] = {
      {"refused", Security::Wpa2Psk, true, [](AccessPoint& ap) { ap.RefuseAssociation(17); },
       "association refused, status 17"},
      {"silent", Security::Open, true, [](AccessPoint& ap) { ap.SetSilent(true); }, "authentication timed out"},
      {"no protection", Security::Wpa2PskPmf, false, [](AccessPoint&) {}, "association refused, status 31"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    air_.ClearHistory();
    MakeNetwork(c.security, "correct horse", c.sta_mfp);
    c.knob(*ap_);
    Join();
    AdvanceMs(500);
    EXPECT_EQ(sta_->state(), Station::State::Idle);
    EXPECT_EQ(sta_->Failure(), c.failure);
    if (std::string(c.what) == "silent") EXPECT_EQ(CountOnAir(kMgmt, kAuth), 3);
    TearDown();
  }
}

TEST_F(AssociationTest, DeauthenticationWithProtectedManagementFrames) {
  MakeNetwork(Security::Wpa2PskPmf);
  Join();
  ASSERT_EQ(sta_->state(), Station::State::Connected);
  // A forged, unprotected deauthentication in the access point's name: the station asks the access point with an
  // SA Query, gets its answer and stays.
  TestRadio forger(air_, "forger", Channel::Of(36));
  Bytes forged = MgmtHeader(kDeauth, kSta, kBssid, kBssid, 99);
  AppendLe16(&forged, 7);
  air_.Transmit(&forger, forged);
  AdvanceMs(300);
  EXPECT_EQ(sta_->state(), Station::State::Connected);
  EXPECT_TRUE(Contains(sta_->Events(), "SA Query answered, association kept"));
  EXPECT_TRUE(Contains(ap_->Events(), "SA Query answered"));
  // The same forgery while the access point is silent: nobody answers and the station gives up.
  ap_->SetSilent(true);
  air_.Transmit(&forger, forged);
  AdvanceMs(300);
  EXPECT_EQ(sta_->Failure(), "SA Query timed out");
  ap_->SetSilent(false);
  // The access point still holds the protected association: it refuses the station's return for a while, asks it
  // with an SA Query that the station (no longer associated) does not answer, drops the old association and takes
  // the station back when it comes again.
  sta_->Connect(kBssid);
  AdvanceMs(1200);
  EXPECT_EQ(sta_->state(), Station::State::Connected) << sta_->Failure();
  EXPECT_TRUE(Contains(sta_->Events(), "association comes back in 1000 TU"));
  EXPECT_TRUE(Contains(ap_->Events(), "unanswered, association dropped"));

  // A forged association request in the station's name: the access point refuses it for now (status 30, with a
  // comeback time), asks the real station with an SA Query and keeps the association on its answer.
  air_.ClearHistory();
  Bytes assoc = MgmtHeader(kAssocReq, kBssid, kSta, kBssid, 98);
  AppendLe16(&assoc, kCapEss | kCapPrivacy);
  AppendLe16(&assoc, 10);
  AppendElement(&assoc, kEidSsid, {'n', 'e', 't'});
  air_.Transmit(&forger, assoc);
  AdvanceMs(300);
  EXPECT_TRUE(Contains(ap_->Events(), "SA Query answered by " + MacToString(kSta) + ", association kept"));
  bool comeback = false;
  for (const AirRecord& r : air_.History()) {
    auto f = ParseFrame(r.mpdu);
    auto resp = f->subtype == kAssocResp && f->type == kMgmt ? ParseAssocResponse(f->body, f->body_len) : std::nullopt;
    comeback |= resp && resp->status == 30 && FindElement(resp->elements, kEidTimeout);
  }
  EXPECT_TRUE(comeback);
  sta_->SendData(kEthertypeTest, kMarker);
  AdvanceMs(10);
  EXPECT_EQ(ap_->Received().size(), 1u);

  // The access point's own deauthentications, unicast (CCMP) and broadcast (BIP), are obeyed.
  for (Mac target : {kSta, kBroadcast}) {
    if (sta_->state() != Station::State::Connected) Join();
    ASSERT_EQ(sta_->state(), Station::State::Connected);
    air_.ClearHistory();
    ap_->Deauthenticate(target, 3);
    AdvanceMs(10);
    EXPECT_EQ(sta_->Failure(), "deauthenticated, reason 3");
    auto deauth = air_.History().at(0);
    auto f = ParseFrame(deauth.mpdu);
    ASSERT_EQ(f->subtype, kDeauth);
    if (target == kSta) {
      EXPECT_TRUE(f->is_protected());
    } else {
      EXPECT_EQ(deauth.mpdu[deauth.mpdu.size() - 18], kEidMmie);
    }
  }
}

TEST_F(AssociationTest, GroupRekeyReplacesTheKeyInUse) {
  MakeNetwork(Security::Wpa2PskPmf);
  Join();
  ASSERT_EQ(sta_->state(), Station::State::Connected);
  ap_->RekeyGroup();
  AdvanceMs(10);
  EXPECT_TRUE(Contains(sta_->Events(), "group keys replaced"));
  EXPECT_TRUE(Contains(ap_->Events(), "group keys replaced"));
  air_.ClearHistory();
  ap_->SendData(kBroadcast, kEthertypeTest, kMarker);
  AdvanceMs(10);
  ASSERT_EQ(sta_->Received().size(), 1u);
  EXPECT_EQ(CcmpKeyId(air_.History().at(0).mpdu.data(), air_.History().at(0).mpdu.size()), 2);
  // The BIP key moved along: a broadcast deauthentication under the new key is obeyed.
  ap_->Deauthenticate(kBroadcast, 3);
  AdvanceMs(10);
  EXPECT_EQ(sta_->Failure(), "deauthenticated, reason 3");
}

TEST_F(AssociationTest, ASleepingStationGetsItsFramesThroughPsPoll) {
  MakeNetwork(Security::Wpa2Psk);
  Join();
  ASSERT_EQ(sta_->state(), Station::State::Connected);
  sta_->EnterPowerSave();
  AdvanceMs(5);
  ASSERT_TRUE(ap_->StationInfoOf(kSta)->power_save);
  for (uint8_t i = 0; i < 3; i++) ap_->SendData(kSta, kEthertypeTest, Bytes{i});
  AdvanceMs(5);
  EXPECT_TRUE(sta_->Received().empty());
  EXPECT_EQ(ap_->StationInfoOf(kSta)->held_frames, 3u);
  AdvanceMs(300);  // the next beacon's TIM wakes it
  auto got = sta_->Received();
  ASSERT_EQ(got.size(), 3u);
  for (uint8_t i = 0; i < 3; i++) EXPECT_EQ(got[i].payload, Bytes{i});
  EXPECT_EQ(CountOnAir(kCtrl, kPsPoll), 3);
  EXPECT_EQ(ap_->StationInfoOf(kSta)->held_frames, 0u);
  // Awake again: frames go straight out.
  sta_->ExitPowerSave();
  AdvanceMs(5);
  EXPECT_FALSE(ap_->StationInfoOf(kSta)->power_save);
  ap_->SendData(kSta, kEthertypeTest, kMarker);
  AdvanceMs(5);
  EXPECT_EQ(sta_->Received().size(), 4u);
}

TEST_F(AssociationTest, TheStationFollowsAChannelSwitch) {
  MakeNetwork(Security::Wpa2Psk);
  Join();
  ASSERT_EQ(sta_->state(), Station::State::Connected);
  air_.ClearHistory();
  ap_->SwitchChannel(Channel::Of(149), 3);
  AdvanceMs(500);
  std::vector<int> counts;
  for (const AirRecord& r : air_.History()) {
    auto f = ParseFrame(r.mpdu);
    if (f->type != kMgmt || f->subtype != kBeacon) continue;
    auto b = ParseBeacon(f->body, f->body_len);
    const Element* csa = FindElement(b->elements, kEidCsa);
    counts.push_back(csa ? csa->data[2] : -static_cast<int>(r.channel.number));
  }
  EXPECT_EQ(std::vector<int>(counts.begin(), counts.begin() + 4), (std::vector<int>{3, 2, 1, -149}));
  EXPECT_EQ(air_.ChannelOf(sta_.get())->number, 149);
  EXPECT_EQ(sta_->state(), Station::State::Connected);
  sta_->SendData(kEthertypeTest, kMarker);
  AdvanceMs(10);
  EXPECT_EQ(ap_->Received().size(), 1u);
}

TEST_F(AssociationTest, TheSignalFadesAndTheAccessPointVanishes) {
  MakeNetwork(Security::Open);
  sta_->Tune(Channel::Of(36));
  AdvanceMs(150);
  ASSERT_EQ(sta_->Bsses().size(), 1u);
  EXPECT_EQ(sta_->Bsses()[0].signal_dbm, 20 - Medium::kDefaultPathLossDb);
  ap_->RampSignal(sta_.get(), 100, 1000 * 10000, 10);  // 40 -> 100 dB over a second
  AdvanceMs(500);  // the last beacon heard went out 464 ms into the ramp, at 64 dB
  EXPECT_EQ(sta_->Bsses()[0].signal_dbm, 20 - 64);
  AdvanceMs(600);
  EXPECT_EQ(sta_->Bsses()[0].signal_dbm, 20 - 100);
  ap_->Vanish();
  air_.ClearHistory();
  AdvanceMs(1000);
  EXPECT_TRUE(air_.History().empty());
}

}  // namespace
}  // namespace air_test
