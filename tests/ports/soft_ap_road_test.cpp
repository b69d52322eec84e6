// The soft-AP road on the real port: the platform's start-AP task starts a WPA2-PSK access point that beacons on
// the air, two stations of the simulated air authenticate and ask to associate, the platform accepts each through
// its association-response task, the platform's authenticator runs the 4-way handshake with each over the data path
// and plumbs the keys through the WDI key properties, data crosses the air protected both ways, a station leaves,
// and the platform's stop-AP task ends it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "offload/target_failure.h"
#include "offload/wmi_ids.h"
#include "tests/ports/soft_ap_fixture.h"
#include "sim/air/replayer.h"
#include "tests/shell.h"
#include "umac/core/rsn.h"
#include "tests/temp_dir.h"
#include "umac/core/channel.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/vap_state.h"

namespace {

namespace kernel = vk::kernel;
namespace air = vk::air;
using namespace vk::ports_test;

const char kSsid[] = "vk-softap";
const char kPassphrase[] = "hotspot passphrase";

class SoftApRoad : public SoftApFixture {
 protected:
  using SoftApFixture::SoftApFixture;
  // The access point on its configured channel.
  void Configure() override {
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"enableApConf", 1);
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  // The platform's start-AP task for a WPA2-PSK network with CCMP both ways; what the task answered.
  NDIS_STATUS StartAp() {
    return StartWpa2Ap(kApPort, kSsid, 100, WDI_START_AP_PRESENT_EXCLUDE_UNENCRYPTED, 0, 1);
  }
  air::Station& AddStation(uint8_t last) { return SoftApFixture::AddStation(last, kPassphrase); }
  // A new station joins the running BSS: it associates, the platform accepts it and the handshake authorizes it.
  void AdmitStation(uint8_t last, bool exchange_data) {
    air::Station& s = AddStation(last);
    air::Bytes ies = Associate(s, kSsid);
    ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
    ASSERT_TRUE(RunUntilAuthorized(s)) << s.Failure() << ::testing::PrintToString(s.Events());
    if (exchange_data) ExchangeData(s, true);
  }
  // An open access point named `ssid` started, and a new open station's association request indicated to the
  // platform (not answered yet); the station's address in `station`.
  void OpenApWithARequest(const char* ssid, uint8_t last, air::Mac* station) {
    StartOpenApWithDataPath(ssid, 2000);
    air::Station& s = SoftApFixture::AddStation(last, "");
    s.Probe(ssid);
    Run(50);
    s.Connect(Bssid());
    RunUntilCount(kAssocRequestReceived, 1, 500);
    ASSERT_EQ(Count(kAssocRequestReceived), 1u) << s.Failure();
    *station = s.address();
  }
  // An open access point named `ssid` takes a new station's association request and the platform accepts it, while
  // the firmware withholds transmit completions: the platform's association-response task stays open.
  void AcceptWithCompletionWithheld(const char* ssid, uint8_t last) {
    air::Mac station;
    ASSERT_NO_FATAL_FAILURE(OpenApWithARequest(ssid, last, &station));
    peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Withhold);
    Accept(station);
    Run(200);
    ASSERT_EQ(Count(kAssocResponseComplete), 0u) << "the response's completion was not held back";
    ASSERT_TRUE(wdi_->TaskOutstanding());
  }
  // The platform stops the access point.
  void StopAp() {
    ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
    Run(50);
  }
  // The access point started and beaconing, with the platform's authenticator for its RSNE.
  void StartWithAuthenticator() {
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
    dp_->ResumeReceive();
    ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
    RunUntilCount(kStartApComplete, 1, 2000);
    Run(300);
    start_errors_ = peer_.world().wmi().Errors();
    auto beacons = Beacons();
    ASSERT_FALSE(beacons.empty());
    const air::Bytes rsne = Rsne(beacons[0]);
    ASSERT_FALSE(rsne.empty());
    authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
        *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kSsid, kPassphrase, air::kAkmPsk, rsne},
        vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
  }
  // The access point started with the authenticator and its own switch from channel 6 to 11 begun, the firmware
  // holding back its answer to the vdev restart that ends the move.
  void SwitchTo11WithTheRestartWithheld() {
    StartWithAuthenticator();
    ASSERT_NE(authenticator_, nullptr);
    ieee80211_vap* vap = ap_->Vap;
    ieee80211_channel* ch11 = ieee80211_find_dot11_channel(vap->iv_ic, 11, vap->iv_cur_mode);
    ASSERT_TRUE(ieee80211_chan_is_real(ch11));
    peer_.world().wmi().WithholdStartResponses(true);
    Ap11ChannelSwitch(ap_, ch11, vap->iv_cur_mode);
  }
  // The platform's second start of the stopped access point succeeds; the BSS runs and admits a station.
  void StartAgainAndAdmit(uint8_t last) {
    ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
    RunUntilCount(kStartApComplete, 2, 2000);
    ASSERT_EQ(Count(kStartApComplete), 2u);
    EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
    Run(300);
    EXPECT_EQ(ap_->Vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
    ASSERT_NO_FATAL_FAILURE(AdmitStation(last, false));
    StopAp();
  }
  // The RSNE of a beacon (whole element), empty without one.
  static air::Bytes Rsne(const air::Bytes& beacon) {
    auto view = air::ParseFrame(beacon);
    if (!view || view->body_len < 12) return {};
    auto elements = air::ParseElements(view->body + 12, view->body_len - 12);
    const air::Element* rsn = elements ? air::FindElement(*elements, 48) : nullptr;
    return rsn != nullptr ? air::Bytes(rsn->data - 2, rsn->data + rsn->len) : air::Bytes{};
  }
  // Probe responses of the BSS to a station on the air so far.
  size_t ProbeResponses(const air::Mac& bssid, const air::Mac& to) {
    size_t n = 0;
    for (const auto& r : peer_.world().air().History()) {
      auto v = air::ParseFrame(r.mpdu);
      if (v && v->type == air::kMgmt && v->subtype == air::kProbeResp && v->a2 == bssid && v->a1 == to) n++;
    }
    return n;
  }
  // What the firmware found wrong with the host's commands by the time the access point beaconed.
  std::vector<std::string> start_errors_;
  // Runs until the station is connected and authorized (at most 1 s); whether it got there.
  bool RunUntilAuthorized(air::Station& s) {
    for (int i = 0; i < 100 && !(s.state() == air::Station::State::Connected && authenticator_->Authorized(s.address()));
         i++)
      Run(10);
    return s.state() == air::Station::State::Connected && authenticator_->Authorized(s.address());
  }
};

TEST_F(SoftApRoad, StationsJoinAProtectedSoftApAndExchangeDataUntilItStops) {
  vk::test::TempDir dir;
  const std::string capture = dir.File("softap.pcap");
  ASSERT_TRUE(peer_.world().air().OpenCapture(capture));
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();

  // The start: answered at once, completed once the BSS runs.
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 2000);
  auto started = Seen(kStartApComplete);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(started[0].header.PortId, kApPort);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0), AP_STATE_STARTED);
  EXPECT_EQ(Adapter()->SoftApOwnsBeacon, 1);
  EXPECT_EQ(Adapter()->BeaconOwnership, 1) << "handed back after the start";
  ASSERT_NE(ChannelNumber(), 0u);
  // The access point's vdev has its one own peer with the firmware, which refused none of the host's commands.
  EXPECT_EQ(OwnPeerVdevs(), ApVdevs());
  EXPECT_EQ(ApVdevs().size(), 1u);
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;

  // Beacons on the air, every beacon interval, carrying the network's RSNE (PSK, CCMP both ways).
  Run(500);
  auto beacons = Beacons();
  ASSERT_GE(beacons.size(), 4u);
  auto view = air::ParseFrame(beacons[0]);
  ASSERT_TRUE(view.has_value());
  const air::Bytes rsne = Rsne(beacons[0]);
  ASSERT_FALSE(rsne.empty());
  // The beacon as the access point sends it (after the timestamp): interval 100, ESS and privacy, the SSID, the
  // rates, channel 6, a TIM of DTIM period 1, the RSNE (CCMP both ways, PSK), the WMM parameters.
  const air::Bytes golden = {
      0x64, 0x00, 0x11, 0x00, 0x00, 0x09, 'v',  'k',  '-',  's',  'o',  'f',  't',  'a',  'p',  0x01, 0x04, 0x82,
      0x84, 0x8B, 0x96, 0x03, 0x01, 0x06, 0x05, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x14,
      0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x04, 0x01, 0x00, 0x00, 0x0F, 0xAC, 0x02,
      0x00, 0x00, 0xDD, 0x18, 0x00, 0x50, 0xF2, 0x02, 0x01, 0x01, 0x01, 0x00, 0x03, 0xA5, 0x00, 0x00, 0x27, 0xA5,
      0x00, 0x00, 0x42, 0x54, 0xBC, 0x00, 0x62, 0x43, 0x66, 0x00, 0xDD, 0x09, 0x00, 0x1C, 0xA7, 0x01, 0x01, 0x00,
      0x00, 0xFF, 0x7F};
  ASSERT_GE(beacons[0].size(), 32u);
  EXPECT_EQ(air::Bytes(beacons[0].begin() + 32, beacons[0].end()), golden);
  EXPECT_EQ(view->a1, (air::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(view->a3, Bssid());

  air::Station& one = AddStation(0x01);
  air::Station& two = AddStation(0x02);
  authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
      *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kSsid, kPassphrase, air::kAkmPsk, rsne},
      vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
  for (air::Station* s : {&one, &two}) {
    const air::Mac address = s->address();
    SCOPED_TRACE(air::MacToString(address));
    air::Bytes ies = Associate(*s, kSsid);
    ASSERT_TRUE(authenticator_->StationAccepted(address, ies.data(), ies.size()))
        << ::testing::PrintToString(authenticator_->events());
    for (int i = 0; i < 100 && !(s->state() == air::Station::State::Connected && authenticator_->Authorized(address));
         i++)
      Run(10);
    EXPECT_EQ(s->state(), air::Station::State::Connected)
        << s->Failure() << ::testing::PrintToString(s->Events()) << ::testing::PrintToString(authenticator_->events());
    EXPECT_TRUE(authenticator_->Authorized(address)) << ::testing::PrintToString(authenticator_->events());
  }

  // Data both ways between each station and the platform, protected on the air.
  for (air::Station* s : {&one, &two}) ExchangeData(*s, true);
  size_t clear = 0, sealed = 0;
  for (const auto& r : peer_.world().air().History()) {
    auto v = air::ParseFrame(r.mpdu);
    if (!v || v->type != 2 || v->body_len < 8) continue;
    uint16_t ethertype = 0;
    size_t at = 0;
    if (v->is_protected()) sealed++;
    else if (air::ReadLlcSnap(v->body, v->body_len, &ethertype, &at) && ethertype == 0x88B5) clear++;
  }
  EXPECT_EQ(clear, 0u) << "no data frame crossed the air in the clear";
  EXPECT_GE(sealed, 4u);

  // The second station dozes: the access point holds the platform's frames for it and marks its AID in the TIM of
  // its beacons; the station's PS-Polls fetch them one at a time, More Data on all but the last; none is lost.
  two.EnterPowerSave();
  Run(20);
  const size_t history = peer_.world().air().History().size();
  const size_t received = two.Received().size();
  for (uint8_t i = 0; i < 3; i++) {
    air::Bytes down = air::DataHeader(false, 0, two.address(), Bssid(), Bssid(), 0, air::kFcFromDs);
    const air::Bytes body = air::LlcSnap(0x88B5, {'p', 's', i});
    down.insert(down.end(), body.begin(), body.end());
    ASSERT_EQ(dp_->Queue(kApPort, down.data(), down.size()), NDIS_STATUS_SUCCESS);
  }
  dp_->Send();
  Run(300);
  ASSERT_TRUE(dp_->WaitReleased());
  auto got = two.Received();
  ASSERT_EQ(got.size(), received + 3);
  for (uint8_t i = 0; i < 3; i++) {
    EXPECT_EQ(got[received + i].payload, (air::Bytes{'p', 's', i}));
    EXPECT_TRUE(got[received + i].was_protected);
  }
  // On the air, from the platform's send on: beacons with its AID in the TIM until the first poll, then each poll
  // answered by one frame, and beacons without its AID after the last.
  std::string seen;
  const uint16_t aid = two.Aid();
  ASSERT_NE(aid, 0);
  auto records = peer_.world().air().History();
  for (size_t i = history; i < records.size(); i++) {
    auto v = air::ParseFrame(records[i].mpdu);
    if (!v) continue;
    if (v->type == air::kCtrl && v->subtype == air::kPsPoll && v->a2 == two.address()) {
      seen += "poll ";
    } else if (v->type == air::kData && v->a1 == two.address()) {
      seen += v->more_data() ? "data+ " : "data ";
    } else if (v->type == air::kMgmt && v->subtype == air::kBeacon && v->a2 == Bssid() && v->body_len > 12) {
      auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
      const air::Element* tim = elements ? air::FindElement(*elements, air::kEidTim) : nullptr;
      ASSERT_NE(tim, nullptr);
      const std::string mark = air::TimHasAid(*tim, aid) ? "tim " : "beacon ";
      if (seen.size() < mark.size() || seen.compare(seen.size() - mark.size(), mark.size(), mark) != 0) seen += mark;
    }
  }
  // (A beacon may go out before the frames reach the firmware.)
  if (seen.rfind("beacon ", 0) == 0) seen.erase(0, 7);
  EXPECT_EQ(seen, "tim poll data+ poll data+ poll data beacon ");

  // The first station leaves: the platform hears it, once.
  one.Disconnect(3);
  Run(50);
  auto gone = Seen(kDisassociation);
  ASSERT_EQ(gone.size(), 1u);
  WDI_DISASSOCIATION_PARAMETERS d{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_DISASSOCIATION, (ULONG)gone[0].body.size(), gone[0].body.data(),
                            &vk::host::WdiPeerAllocator, &d),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(d.PeerMacAddress, one.address().data(), 6), 0);
  WdiCleanupMessage(WDI_MSG_INDICATION_DISASSOCIATION, &vk::host::WdiPeerAllocator, &d);
  authenticator_->StationLeft(one.address());

  // The stop: completed with 0, the port back in its initial state, no beacon any more.
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  auto stopped = Seen(kStopApComplete);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, MP_PORT_STATE_INIT);
  const size_t before = Beacons().size();
  Run(500);
  EXPECT_EQ(Beacons().size(), before);
  // The vdev outlives the stop (the next preparation or the radio's going replaces it), and with it the vap's own
  // node and its one peer.
  EXPECT_EQ(OwnPeerVdevs(), ApVdevs());
  for (const std::string& e : peer_.world().wmi().Errors()) ADD_FAILURE() << e;
  peer_.world().air().CloseCapture();

  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const std::string quoted = "'" + capture + "'";
  EXPECT_EQ(vk::test::Shell("tshark -r " + quoted + " -Y _ws.malformed 2>/dev/null"), "");
  const std::string eapol = vk::test::Shell("tshark -r " + quoted + " -Y eapol 2>/dev/null");
  EXPECT_EQ(std::count(eapol.begin(), eapol.end(), '\n'), 8) << "two 4-way handshakes";
}

// A station that associates again while its 4-way handshake is under way (its message 2 lost on the air): the
// platform hears of the new request, answers it, and a fresh handshake takes the station to protected data.
TEST_F(SoftApRoad, AStationProtectingManagementFramesSurvivesAForgedDeauthenticationThroughTheSaQuery) {
  // Nothing the platform sends makes the soft AP offer management frame protection: the stack's own RSN setting
  // stands for that configuration here.
  ASSERT_EQ(wlan_set_rsn_cipher_param(ap_->Vap, 4, 0x80), STATUS_SUCCESS);
  StartWithAuthenticator();
  air::Station& s = SoftApFixture::AddStation(0x01, kPassphrase, [](air::StationConfig& c) { c.mfp_capable = true; });
  air::Bytes ies = Associate(s, kSsid);
  ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
  ASSERT_TRUE(RunUntilAuthorized(s)) << s.Failure() << ::testing::PrintToString(authenticator_->events());
  ASSERT_TRUE(s.ManagementProtection());

  // Someone sends the station an unprotected deauthentication in the access point's name. The station asks the
  // access point with a protected SA Query; the access point answers, and the association stands.
  air::Replayer forger(peer_.world().air(), Bssid(), air::Channel::Of((uint8_t)ChannelNumber()));
  air::Bytes deauth = air::MgmtHeader(air::kDeauth, s.address(), Bssid(), Bssid(), 0);
  air::AppendLe16(&deauth, 7);
  forger.Replay(deauth, 100);
  Run(500);
  EXPECT_EQ(s.state(), air::Station::State::Connected) << s.Failure();
  const auto events = s.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), "SA Query answered, association kept"), events.end())
      << ::testing::PrintToString(events);
  ExchangeData(s, true);
}

TEST_F(SoftApRoad, AStationReassociatingDuringItsHandshakeStartsOverAndEndsProtected) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  air::Station& s = AddStation(0x01);
  air::Bytes ies = Associate(s, kSsid);
  // The station's first EAPOL answer (message 2) never reaches the access point.
  peer_.world().air().DropNext(&s, peer_.world().wmi().radio(), 4);  // every attempt
  ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
  Run(20);
  EXPECT_FALSE(authenticator_->Authorized(s.address()));
  ASSERT_EQ(s.state(), air::Station::State::Handshake) << s.Failure();

  // It starts over: authentication and association again, the platform accepts again.
  const size_t requests = Count(kAssocRequestReceived);
  s.Connect(Bssid());
  RunUntilCount(kAssocRequestReceived, requests + 1, 500);
  ASSERT_EQ(Count(kAssocRequestReceived), requests + 1) << s.Failure();
  authenticator_->StationLeft(s.address());
  ies = Accept(s.address());
  RunUntilCount(kAssocResponseComplete, 2, 500);
  ASSERT_EQ(Count(kAssocResponseComplete), 2u);
  EXPECT_EQ(Seen(kAssocResponseComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
  EXPECT_TRUE(RunUntilAuthorized(s)) << s.Failure() << ::testing::PrintToString(s.Events())
                                     << ::testing::PrintToString(authenticator_->events());
  ExchangeData(s, true);
  EXPECT_EQ(peer_.world().wmi().Errors(), start_errors_) << "the firmware refused none of the host's commands since";
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

// A station that left while frames waited for it in power save gets nothing for a PS-Poll it sends afterwards, and
// the platform's frames for it are all handed back.
TEST_F(SoftApRoad, APsPollFromAStationThatLeftGetsNothing) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  air::Station& s = AddStation(0x02);
  air::Bytes ies = Associate(s, kSsid);
  ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
  ASSERT_TRUE(RunUntilAuthorized(s)) << s.Failure();
  const uint16_t aid = s.Aid();
  ASSERT_NE(aid, 0);
  s.EnterPowerSave();
  Run(20);
  for (uint8_t i = 0; i < 2; i++) {
    air::Bytes down = air::DataHeader(false, 0, s.address(), Bssid(), Bssid(), 0, air::kFcFromDs);
    const air::Bytes body = air::LlcSnap(0x88B5, {'z', i});
    down.insert(down.end(), body.begin(), body.end());
    ASSERT_EQ(dp_->Queue(kApPort, down.data(), down.size()), NDIS_STATUS_SUCCESS);
  }
  dp_->Send();
  Run(20);
  s.Disconnect(3);
  Run(50);
  authenticator_->StationLeft(s.address());
  ASSERT_EQ(Seen(kDisassociation).size(), 1u);
  ASSERT_TRUE(dp_->WaitReleased()) << "the frames held for the station were handed back";

  const size_t history = peer_.world().air().History().size();
  peer_.world().air().Transmit(&s, air::PsPoll(aid, Bssid(), s.address()));
  Run(50);
  auto records = peer_.world().air().History();
  size_t answers = 0;
  for (size_t i = history; i < records.size(); i++) {
    auto v = air::ParseFrame(records[i].mpdu);
    answers += v && v->type == air::kData && v->a1 == s.address();
  }
  EXPECT_EQ(answers, 0u) << "no frame answers the late poll";
  EXPECT_EQ(Seen(kDisassociation).size(), 1u);
  EXPECT_EQ(peer_.world().wmi().Errors(), start_errors_) << "the firmware refused none of the host's commands since";
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

// The station's channel-switch event reaches the access point's port while the platform deletes that port: the
// event runs the access point's vap handlers (one of them held here), and the port and its vap go only once the
// event is done with them.
KEVENT* switchHeldEntered;
KEVENT* switchHeldRelease;
void HeldSwitch(void*, ...) {
  KeSetEvent(switchHeldEntered, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(switchHeldRelease, Executive, KernelMode, FALSE, nullptr);
}

TEST_F(SoftApRoad, APortDeletedWhileTheStationsChannelSwitchUsesItsAccessPointGoesOnceTheSwitchIsDone) {
  StartOpenApWithDataPath("SwitchAp", 2000);
  ieee80211_vap* apVap = ap_->Vap;
  ASSERT_NE(apVap, nullptr);
  const ULONG target = ChannelNumber() == 1 ? 11 : 1;
  ieee80211_channel* chan = ieee80211_find_dot11_channel(apVap->iv_ic, target, 0);
  ASSERT_TRUE(ieee80211_chan_is_real(chan));
  apVap->iv_ic->ic_chanswitch_list[0] = (UCHAR)target;  // the clients can follow
  KEVENT entered, release;
  KeInitializeEvent(&entered, NotificationEvent, FALSE);
  KeInitializeEvent(&release, NotificationEvent, FALSE);
  switchHeldEntered = &entered;
  switchHeldRelease = &release;
  static const ieee80211_misc_event_table kHeld = [] {
    ieee80211_misc_event_table t{};
    t.misc_channel_switch = HeldSwitch;
    return t;
  }();
  ULONG slot = IEEE80211_MAX_MISC_EVENT_TABLES;
  for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES && slot == IEEE80211_MAX_MISC_EVENT_TABLES; i++)
    if (apVap->iv_misc_evtable[i] == nullptr) slot = i;
  ASSERT_LT(slot, (ULONG)IEEE80211_MAX_MISC_EVENT_TABLES);
  apVap->iv_misc_evtable[slot] = &kHeld;

  PSTATION station = StaFromPort(Adapter()->PortList[0]);
  const ULONG mode = apVap->iv_cur_mode;
  kernel::Thread event([station, chan, mode] { Sta11NotifyChannelSwitch(station, chan, mode); });
  for (int i = 0; i < 100 && KeReadStateEvent(&entered) == 0; i++) Run(10);
  if (KeReadStateEvent(&entered) == 0) {
    ADD_FAILURE() << "the switch never reached the access point's handlers";
    apVap->iv_misc_evtable[slot] = nullptr;
    event.join();
    return;
  }
  std::atomic<bool> deleted{false};
  kernel::Thread deleter([&] {
    WDI_DELETE_PORT_PARAMETERS del{0, kApPort};
    EXPECT_EQ(wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
    deleted = true;
  });
  Run(500);
  EXPECT_FALSE(deleted.load()) << "the port went while the switch still used it";
  KeSetEvent(&release, IO_NO_INCREMENT, FALSE);
  for (int i = 0; i < 100 && !deleted.load(); i++) Run(20);
  event.join();
  deleter.join();
  EXPECT_TRUE(deleted.load());
  ap_ = nullptr;
}

// Without the beacon-offload service the firmware has no probe-response template and leaves every probe request to
// the host, which answers it itself.
class SoftApRoadHostAnswers : public SoftApRoad {
 protected:
  SoftApRoadHostAnswers() : SoftApRoad(WithoutBeaconOffload()) {}
};

// A station that keeps probing an open access point, more often than the adapter's pool of management buffers has
// buffers: the host answers every request, each answer's buffer goes back to the pool once the platform gave the
// frame back, and after the stop nothing stays behind (the teardown's leak report stays empty).
TEST_F(SoftApRoadHostAnswers, ProbeRequestsWithoutEndAreAllAnsweredAndGiveTheirBuffersBack) {
  ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 2000));
  Run(100);
  auto free_buffers = [this] {
    PADAPTER a = Adapter();
    size_t n = 0;
    NdisAcquireSpinLock(&a->TxMMPDULock);
    for (PLIST_ENTRY e = a->TxMMPDUFreeList.Flink; e != &a->TxMMPDUFreeList; e = e->Flink) n++;
    NdisReleaseSpinLock(&a->TxMMPDULock);
    return n;
  };
  const size_t pool = Adapter()->TotalTxMMPDUs;
  const size_t free_before = free_buffers();
  const uint64_t injected_before = dp_->injected();
  air::Station& s = SoftApFixture::AddStation(0x07, "");
  const size_t probes = pool + 50;
  for (size_t i = 0; i < probes; i++) {
    s.Probe(kSsid);
    Run(10);
  }
  Run(100);
  EXPECT_EQ(dp_->injected() - injected_before, probes) << "the access point's own answers";
  EXPECT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(free_buffers(), free_before);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(Seen(kStopApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
}

// The access point moves its BSS with its own extended channel-switch announcement (6 to 11): once the countdown
// has run out it beacons on channel 11, admits a station that comes afterwards and exchanges protected data with it.
TEST_F(SoftApRoad, AfterItsOwnChannelSwitchTheBssAdmitsANewStation) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  ASSERT_EQ(ChannelNumber(), 6u);
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(ic, 11, vap->iv_cur_mode);
  ASSERT_TRUE(ieee80211_chan_is_real(ch11));
  Ap11ChannelSwitch(ap_, ch11, vap->iv_cur_mode);
  Run(2000);
  ASSERT_EQ(ChannelNumber(), 11u);
  EXPECT_EQ(ic->ic_curchan, vap->iv_bsschan);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  std::vector<int> channels;
  auto beacons = Beacons(&channels);
  ASSERT_FALSE(channels.empty());
  EXPECT_EQ(channels.back(), 11);
  // What goes out on channel 11 describes channel 11 and announces no switch any more.
  size_t on_new = 0;
  for (size_t i = 0; i < beacons.size(); i++) {
    if (channels[i] != 11) continue;
    SCOPED_TRACE(testing::Message() << "beacon " << i << " on channel 11");
    on_new++;
    auto v = air::ParseFrame(beacons[i]);
    ASSERT_TRUE(v && v->body_len > 12);
    auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
    ASSERT_TRUE(elements);
    const air::Element* ds = air::FindElement(*elements, 3);
    ASSERT_TRUE(ds != nullptr && ds->len == 1);
    EXPECT_EQ(ds->data[0], 11) << "DS parameter set";
    if (const air::Element* ht = air::FindElement(*elements, 61); ht != nullptr && ht->len >= 1)
      EXPECT_EQ(ht->data[0], 11) << "HT operation's primary channel";
    EXPECT_EQ(air::FindElement(*elements, 37), nullptr) << "a switch announcement after the move";
    EXPECT_EQ(air::FindElement(*elements, 60), nullptr) << "an extended switch announcement after the move";
  }
  EXPECT_GT(on_new, 10u);

  ASSERT_NO_FATAL_FAILURE(AdmitStation(0x03, true));
  EXPECT_EQ(Count(kStartApComplete), 1u) << "the move is no second start";
  StopAp();
}

// Template refreshes the stack asks for between beacons (a station leaving, a protection change) while the access
// point announces its move (extended, or plain with 802.11h on): the count in its beacons still steps once a
// beacon, 5 down to 1 without a gap, and the BSS moves after the last. The DTIM count (period 3) steps with it, once
// a beacon: a refresh is no beacon for it either.
struct SoftApCountdownCase {
  const char* name;
  bool extended;
};
class SoftApCountdown : public SoftApRoad, public ::testing::WithParamInterface<SoftApCountdownCase> {
 protected:
  void Configure() override {
    SoftApRoad::Configure();
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"ApDTIMPeroid", 3);
  }
};

TEST_P(SoftApCountdown, StepsOnceABeaconWhateverRefreshesComeBetween) {
  StartWithAuthenticator();
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(ic, 11, vap->iv_cur_mode);
  ASSERT_TRUE(ieee80211_chan_is_real(ch11));
  const size_t first = Beacons().size();
  if (GetParam().extended) {
    Ap11ChannelSwitch(ap_, ch11, vap->iv_cur_mode);
  } else {
    ic->ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
    ieee80211_start_csa(ic, 11);
    ieee80211_beacon_template_update(vap->iv_bss);
  }
  for (int i = 0; i < 40 && ChannelNumber() == 6u; i++) {
    Run(30);
    if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
      ieee80211_beacon_template_update(bss);
      ieee80211_beacon_template_update(bss);
      ieee80211_free_node(bss);
    }
  }
  Run(500);
  ASSERT_EQ(ChannelNumber(), 11u) << "the switch did not complete";
  const uint8_t id = GetParam().extended ? 60 : 37;
  const size_t at = GetParam().extended ? 3 : 2;
  std::vector<int> counts;  // the count of each announcing beacon, a repeat of the one before left out
  int last_count = -1, last_dtim = -1;
  auto beacons = Beacons();
  for (size_t i = first; i < beacons.size(); i++) {
    auto v = air::ParseFrame(beacons[i]);
    auto elements = v && v->body_len > 12 ? air::ParseElements(v->body + 12, v->body_len - 12) : std::nullopt;
    const air::Element* e = elements ? air::FindElement(*elements, id) : nullptr;
    const air::Element* tim = elements ? air::FindElement(*elements, 5) : nullptr;
    if (e == nullptr || e->len <= at || tim == nullptr || tim->len < 4) continue;
    EXPECT_EQ(tim->data[1], 3) << "the DTIM period";
    if (last_count >= 0) {
      EXPECT_EQ((last_dtim - tim->data[0] + 3) % 3, (last_count - e->data[at]) % 3)
          << "the DTIM count stepped apart from the switch count between counts " << last_count << " and "
          << (int)e->data[at];
    }
    last_count = e->data[at];
    last_dtim = tim->data[0];
    if (counts.empty() || counts.back() != e->data[at]) counts.push_back(e->data[at]);
  }
  EXPECT_EQ(counts, (std::vector<int>{5, 4, 3, 2, 1}));
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  StopAp();
}

INSTANTIATE_TEST_SUITE_P(Switches, SoftApCountdown,
                         ::testing::Values(SoftApCountdownCase{"Extended", true}, SoftApCountdownCase{"Plain", false}),
                         [](const ::testing::TestParamInfo<SoftApCountdownCase>& info) { return info.param.name; });

// The platform stops the access point while its channel-switch announcement counts down: nothing of that switch is
// left for the next BSS, which stays on its channel without announcing anything and admits a station.
TEST_F(SoftApRoad, AStopDuringAChannelSwitchCountdownLeavesNothingArmedForTheNextBss) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(vap->iv_ic, 11, vap->iv_cur_mode);
  ASSERT_TRUE(ieee80211_chan_is_real(ch11));
  const size_t first = Beacons().size();
  Ap11ChannelSwitch(ap_, ch11, vap->iv_cur_mode);
  Run(250);
  auto announced = [](const air::Bytes& beacon) {
    auto v = air::ParseFrame(beacon);
    auto elements = v && v->body_len > 12 ? air::ParseElements(v->body + 12, v->body_len - 12) : std::nullopt;
    return elements && (air::FindElement(*elements, 37) != nullptr || air::FindElement(*elements, 60) != nullptr);
  };
  auto beacons = Beacons();
  ASSERT_TRUE(std::any_of(beacons.begin() + (long)first, beacons.end(), announced)) << "the countdown runs";
  ASSERT_EQ(ChannelNumber(), 6u);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_EQ(Count(kStopApComplete), 1u);

  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  const size_t restarted = Beacons().size();
  Run(2000);
  EXPECT_EQ(ChannelNumber(), 6u);
  std::vector<int> channels;
  beacons = Beacons(&channels);
  ASSERT_GT(beacons.size(), restarted + 10);
  for (size_t i = restarted; i < beacons.size(); i++) {
    EXPECT_EQ(channels[i], 6);
    EXPECT_FALSE(announced(beacons[i])) << i;
  }
  ASSERT_NO_FATAL_FAILURE(AdmitStation(0x04, true));
  StopAp();
}

// The firmware never answers the restart of the access point's own channel switch: the BSS is not taken for up on a
// channel its vdev never reached; the access point stops (its port back in its initial state) and a new start of
// the platform brings it up and admits a station.
TEST_F(SoftApRoad, ARestartTheFirmwareNeverAnswersStopsTheAccessPoint) {
  ASSERT_NO_FATAL_FAILURE(SwitchTo11WithTheRestartWithheld());
  Run(4000);
  peer_.world().wmi().WithholdStartResponses(false);
  EXPECT_NE(ap_->Vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);
  StartAgainAndAdmit(0x05);
}

// The firmware channel refuses the vdev restart that moves the running BSS to channel 11: the access point does not
// go on naming channel 11 with its vdev left on 6; it stops (its port back in its initial state), the platform is
// told, and a new start of the platform brings it up and admits a station.
TEST_F(SoftApRoad, ARestartTheFirmwareChannelRefusesStopsTheAccessPoint) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(ic, 11, vap->iv_cur_mode);
  ASSERT_TRUE(ieee80211_chan_is_real(ch11));
  // A reset of the platform pending: the host's WMI layer refuses every command meanwhile.
  MpAdapterSetStatus(Adapter(), MP_ADAPTER_PLR_PENDING);
  ieee80211_set_channel(ic, ch11);
  MpAdapterClearStatus(Adapter(), MP_ADAPTER_PLR_PENDING);
  Run(3000);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED)
      << "the BSS names channel " << (ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0);
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);
  EXPECT_TRUE(Logged(peer_, "ApIndicateStopAp")) << "the platform is told the access point stopped";
  EXPECT_NE(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  StartAgainAndAdmit(0x07);
}

// The platform stops the access point while the restart of its own channel switch is still unanswered: the
// restart's time limit, which runs out after the stop, touches neither the stopped access point nor the next start,
// which admits a station.
TEST_F(SoftApRoad, AStopBeforeTheRestartIsAnsweredLeavesNothingForItsTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(SwitchTo11WithTheRestartWithheld());
  for (ULONG t = 0; t < 1500 && ChannelNumber() != 11; t += 10) Run(10);
  ASSERT_EQ(ChannelNumber(), 11u) << "the move and its restart";
  StopAp();
  ASSERT_EQ(Count(kStopApComplete), 1u);
  peer_.world().wmi().WithholdStartResponses(false);
  const size_t indications = wdi_->Indications().size();
  const auto vdev_commands = [this] {
    size_t n = 0;
    for (uint32_t id : peer_.world().wmi().CommandIds()) n += (id >> 12) == 5 ? 1 : 0;
    return n;
  };
  const size_t vdev_before = vdev_commands();
  Run(3000);
  EXPECT_EQ(wdi_->Indications().size(), indications) << "the stopped access point told the platform more";
  EXPECT_EQ(vdev_commands(), vdev_before) << "the stopped access point's vdev was commanded";
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  StartAgainAndAdmit(0x06);
}

// The device is surprise-removed under a running access point, or while the restart of its own channel switch is
// unanswered: the removal takes the BSS down once, nothing after it (the restart given up, the access point's stop)
// stops it again on the device that is gone, and nothing of the vap is left behind (the fixture's end checks).
class SoftApSurpriseRemoval : public SoftApRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(SoftApSurpriseRemoval, TheBssStopsOnceAndTheAccessPointEndsStopped) {
  if (GetParam()) {
    ASSERT_NO_FATAL_FAILURE(SwitchTo11WithTheRestartWithheld());
    for (ULONG t = 0; t < 1500 && ChannelNumber() != 11; t += 10) Run(10);
    ASSERT_EQ(ChannelNumber(), 11u) << "the move and its restart";
  } else {
    ASSERT_NO_FATAL_FAILURE(StartWithAuthenticator());
  }
  const size_t stops_before = TimesLogged(peer_, "wlan_mlme_stop_bss");
  std::atomic<bool> removed{false};
  const LONGLONG before = kernel::Now100ns();
  kernel::Thread platform([&] {
    peer_.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
    removed = true;
  });
  // The given-up restart takes the access point back to its stopped state.
  const auto settled = [&] {
    return removed && (!GetParam() || ReadAcquire(&MP_GET_AP(ap_)->ApState) == AP_STATE_STOPPED);
  };
  for (ULONG ms = 0; ms < 30000 && !settled(); ms += 10) Run(10);
  platform.join();
  ASSERT_TRUE(settled());
  // The removal's own stop waits out an unanswered restart's time limit and the vdev's stop (about 4 s).
  EXPECT_LT((kernel::Now100ns() - before) / 10000, 6000) << "waits on the removed device";
  Run(3000);
  EXPECT_EQ(TimesLogged(peer_, "wlan_mlme_stop_bss"), stops_before + 1) << "BSS stops after the removal";
  peer_.world().wmi().WithholdStartResponses(false);
}

INSTANTIATE_TEST_SUITE_P(Removal, SoftApSurpriseRemoval, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileARestartIsWithheld" : "WhileTheBssRuns";
                         });

// The platform stops the access point with stations on it and starts a new one at once: the old BSS's peers, its own
// included, are gone from the firmware before its vdev is, no delete of the old life reaches the new BSS's peer,
// and the new BSS admits a station. Stations fully admitted, or one still in its handshake.
struct RestartAtOnceCase {
  int admitted;
  bool in_handshake;
};

class SoftApRestartAtOnce : public SoftApRoad, public ::testing::WithParamInterface<RestartAtOnceCase> {};

TEST_P(SoftApRestartAtOnce, TheNewBssKeepsItsOwnPeerAndAdmitsAStation) {
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  uint8_t last = 0x10;
  for (int i = 0; i < GetParam().admitted; i++) ASSERT_NO_FATAL_FAILURE(AdmitStation(last++, false));
  if (GetParam().in_handshake) {
    air::Station& s = AddStation(last++);
    air::Bytes ies = Associate(s, kSsid);
    ASSERT_TRUE(authenticator_->StationAccepted(s.address(), ies.data(), ies.size()));
    ASSERT_FALSE(authenticator_->Authorized(s.address()));
  }
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  RunUntilCount(kStopApComplete, 1, 500);
  ASSERT_EQ(Count(kStopApComplete), 1u);

  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  Run(300);
  EXPECT_EQ(peer_.world().wmi().Errors(), start_errors_) << "the firmware refused none of the host's commands since";
  EXPECT_EQ(OwnPeerVdevs().size(), 1u) << "the new BSS has its own peer";
  ASSERT_NO_FATAL_FAILURE(AdmitStation(last++, true));
  StopAp();
}

INSTANTIATE_TEST_SUITE_P(Stations, SoftApRestartAtOnce,
                         ::testing::Values(RestartAtOnceCase{1, false}, RestartAtOnceCase{2, false},
                                           RestartAtOnceCase{0, true}, RestartAtOnceCase{0, false}),
                         [](const ::testing::TestParamInfo<RestartAtOnceCase>& info) {
                           return std::to_string(info.param.admitted) + "Admitted" +
                                  (info.param.in_handshake ? "OneInHandshake" : "");
                         });

// The platform stops and starts the access point 50 times, a station associating in each BSS and leaving it before
// the stop, or left associated at the stop: the firmware refuses none of the host's commands, nothing piles up from
// one BSS to the next (firmware peers, the vap's nodes, the host's pool blocks), and the last BSS admits a station.
class SoftApStopStartCycles : public SoftApRoad, public ::testing::WithParamInterface<bool> {};

TEST_P(SoftApStopStartCycles, NothingPilesUpAndTheLastBssAdmitsAStation) {
  const bool leaves_first = GetParam();
  constexpr int kCycles = 50, kSteady = 5;
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  size_t peers = 0, nodes = 0;
  std::map<ULONG, uint64_t> blocks;
  for (int i = 0; i < kCycles; i++) {
    SCOPED_TRACE(testing::Message() << "cycle " << i);
    if (i > 0) {
      ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
      RunUntilCount(kStartApComplete, (size_t)i + 1, 2000);
      ASSERT_EQ(Count(kStartApComplete), (size_t)i + 1);
      ASSERT_EQ(Seen(kStartApComplete)[i].header.Status, NDIS_STATUS_SUCCESS);
      Run(150);
    }
    ASSERT_NO_FATAL_FAILURE(AdmitStation((uint8_t)(0x40 + i), false));
    if (leaves_first) {
      stations_.back()->Disconnect(3, true);
      Run(100);
    }
    StopAp();
    ASSERT_EQ(Count(kStopApComplete), (size_t)i + 1);
    stations_.clear();
    Run(50);
    if (i == kSteady) {
      peers = peer_.world().wmi().Peers().size();
      nodes = ap_->Vap->iv_node_count;
      blocks = kernel::PoolOutstandingByTag();
    }
  }
  EXPECT_EQ(peer_.world().wmi().Errors(), start_errors_) << "the firmware refused host commands";
  EXPECT_EQ(peer_.world().wmi().Peers().size(), peers);
  EXPECT_EQ(ap_->Vap->iv_node_count, nodes);
  EXPECT_EQ(kernel::PoolOutstandingByTag(), blocks);
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, kCycles + 1, 2000);
  ASSERT_EQ(Count(kStartApComplete), (size_t)kCycles + 1);
  Run(150);
  ASSERT_NO_FATAL_FAILURE(AdmitStation(0x3F, true));
  StopAp();
}

INSTANTIATE_TEST_SUITE_P(Stations, SoftApStopStartCycles, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LeavingBeforeEachStop" : "AssociatedAtEachStop";
                         });

// The adapter goes to D3 with its power cut while the access point is still starting (the firmware has not answered
// its vdev start): the platform's start ends, the access point is stopped with its vap, and after D0 the platform's
// next START_AP brings it up.
TEST_F(SoftApRoad, ADeviceSleepWhileTheAccessPointStartsStopsItAndALaterStartWorks) {
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();
  peer_.world().wmi().WithholdStartResponses(true);
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  Run(200);
  ASSERT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STARTING);
  WDI_SET_POWER_STATE_PARAMETERS power{};
  peer_.Pause();
  power.PowerState = MP_DEVICE_POWER_D3;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  peer_.world().wmi().WithholdStartResponses(false);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED) << "the starting access point went with the power";
  power.PowerState = MP_DEVICE_POWER_D0;
  EXPECT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  ASSERT_NE(ap_->Vap, nullptr);
  Run(2000);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  ASSERT_EQ(Count(kStartApComplete), 1u) << "the platform's start is answered";
  EXPECT_NE(Seen(kStartApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);

  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  Run(300);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STARTED);
  EXPECT_FALSE(Beacons().empty());
}

// The firmware never answers the vdev start of the platform's START_AP: the platform's start ends failed and the
// access point is stopped again, not left starting; the platform's STOP_AP is answered, and its next START_AP
// brings the access point up.
TEST_F(SoftApRoad, AStartTheFirmwareNeverAnswersLeavesTheAccessPointStoppedAndUsable) {
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();
  peer_.world().wmi().WithholdStartResponses(true);
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 5000);
  ASSERT_EQ(Count(kStartApComplete), 1u) << "the platform's start is answered";
  EXPECT_NE(Seen(kStartApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  peer_.world().wmi().WithholdStartResponses(false);
  Run(500);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);

  StopAp();
  ASSERT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(Seen(kStopApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);

  const size_t beacons = Beacons().size();
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  Run(500);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STARTED);
  EXPECT_EQ(ap_->Vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_GT(Beacons().size(), beacons + 3);
  StopAp();
  EXPECT_EQ(Count(kStopApComplete), 2u);
}

// Each probe request gets one probe response on the air (not one from the firmware's template and another from the
// host), whether it names the network or not; a stopped access point answers none.
TEST_F(SoftApRoad, EachProbeRequestIsAnsweredOnceAndNoneAfterTheStop) {
  StartWithAuthenticator();
  const air::Mac bssid = Bssid();
  air::Station& sta = AddStation(0x21);
  auto responses = [&] { return ProbeResponses(bssid, sta.address()); };
  for (const std::string& ssid : {std::string(), std::string(kSsid)}) {
    SCOPED_TRACE(ssid.empty() ? "wildcard" : "directed");
    const size_t before = responses();
    sta.Probe(ssid);
    Run(200);
    EXPECT_EQ(responses(), before + 1);
  }
  StopAp();
  Run(200);
  const size_t before = responses();
  sta.Probe("");
  Run(200);
  EXPECT_EQ(responses(), before) << "a stopped access point answered";
}

// An access point that hides its network: its beacons name none, a station that names the network is answered once,
// and a wildcard probe request gets no answer (one would give the name away).
class SoftApHiddenRoad : public SoftApRoad {
 protected:
  void Configure() override {
    SoftApRoad::Configure();
    kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"hideSSID", 1);
  }
};

TEST_F(SoftApHiddenRoad, OnlyAProbeRequestThatNamesTheNetworkIsAnswered) {
  StartWithAuthenticator();
  const air::Bytes first = Beacons()[0];
  auto beacon = air::ParseFrame(first);
  ASSERT_TRUE(beacon && beacon->body_len >= 12);
  auto elements = air::ParseElements(beacon->body + 12, beacon->body_len - 12);
  ASSERT_TRUE(elements);
  ASSERT_EQ(air::SsidOf(*elements), "") << "the beacons hide the network";
  const air::Mac bssid = Bssid();
  air::Station& sta = AddStation(0x22);
  auto responses = [&] { return ProbeResponses(bssid, sta.address()); };
  sta.Probe("");
  Run(200);
  EXPECT_EQ(responses(), 0u) << "a wildcard probe request was answered";
  sta.Probe(kSsid);
  Run(200);
  EXPECT_EQ(responses(), 1u) << "a probe request naming the network";
}

}  // namespace

// The firmware stops completing frames once a station has joined: the frames that tell the station the BSS goes hold
// a node of the access point's vap, so the vap cannot end while its port is deleted, and the port gives up waiting
// for it and goes. The completions that come afterwards free the vap's last node and the vap itself (no leak), and
// none of that reaches the port that went.
TEST_F(SoftApRoad, APortThatGaveUpWaitingForItsVapIsNeverReachedByTheVapsLateEnd) {
  StartOpenApWithDataPath("LateEndAp", 2000);
  air::Station& s = SoftApFixture::AddStation(0x31, "");
  Associate(s, "LateEndAp");
  ASSERT_EQ(s.state(), air::Station::State::Connected) << s.Failure();
  const air::Mac bssid = Bssid();
  auto apVdevs = [&] {
    size_t n = 0;
    for (const auto& [id, v] : peer_.world().wmi().Vdevs()) n += v.type == 1 && std::memcmp(v.mac, bssid.data(), 6) == 0;
    return n;
  };
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Withhold);
  const LONGLONG before = kernel::Now100ns();
  RemovePort(Adapter(), ap_);
  ap_ = nullptr;
  EXPECT_GE(kernel::Now100ns() - before, (LONGLONG)MP_PORT_VAP_DELETE_WAIT_MS * 10000) << "the vap ended in time";
  EXPECT_EQ(apVdevs(), 1u) << "the vap ended with its port";
  EXPECT_GT(peer_.world().htt().ReleaseWithheld(0), 0u) << "no completion was held back";
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Normal);
  Run(200);
  EXPECT_EQ(apVdevs(), 0u) << "the vap never ended";

  // A new access point on the same slot starts.
  ap_ = AddPort(Adapter(), kApPort, EXTAP_PORT);
  ASSERT_NE(ap_, nullptr);
  ASSERT_EQ(StartOpenAp("NextAp", 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
}

// The firmware withholds the completion of the association response the platform asked for, and the access point's
// port is deleted meanwhile: the platform's association-response task ends (failed) when the port goes, its
// response context is freed then, and the completion that comes later reaches neither.
TEST_F(SoftApRoad, AnAssociationResponseWithheldAcrossThePortsDeleteEndsThePlatformsTask) {
  ASSERT_NO_FATAL_FAILURE(AcceptWithCompletionWithheld("WithheldAp", 0x32));

  RemovePort(Adapter(), ap_);
  ap_ = nullptr;
  EXPECT_FALSE(wdi_->TaskOutstanding()) << "the platform's association-response task outlived the port";
  ASSERT_EQ(Count(kAssocResponseComplete), 1u);
  EXPECT_NE(Seen(kAssocResponseComplete)[0].header.Status, NDIS_STATUS_SUCCESS);

  EXPECT_GT(peer_.world().htt().ReleaseWithheld(0), 0u) << "no completion was held back";
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Normal);
  Run(200);
  EXPECT_EQ(Count(kAssocResponseComplete), 1u) << "the late completion was told again";
}

// The access point's port gave up waiting for its vap (the firmware withholds the completions that hold it) and went.
// While the vap lingers, a station of the BSS still sends data and the firmware pauses and resumes the vap's
// transmit: none of it reaches the port that went, nor the platform under the port's slot.
TEST_F(SoftApRoad, AVapWhosePortWentNeverReachesThePortThroughTheDataPath) {
  StartOpenApWithDataPath("LingerAp", 2000);
  air::Station& s = SoftApFixture::AddStation(0x33, "");
  Associate(s, "LingerAp");
  ASSERT_EQ(s.state(), air::Station::State::Connected) << s.Failure();
  ExchangeData(s, false);
  const std::vector<uint32_t> vdevs = ApVdevs();
  ASSERT_EQ(vdevs.size(), 1u);
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Withhold);
  RemovePort(Adapter(), ap_);
  ap_ = nullptr;
  const size_t indications = wdi_->Indications().size();
  dp_->ClearReceived();
  s.SendData(0x88B5, {'l', 'a', 't', 'e'});
  for (uint32_t action : {0u, 1u}) {
    peer_.world().wmi().SendEvent(WMI_TX_PAUSE_EVENTID,
                                  vk::firmware::WmiFirmware::TxPauseTlvs(1, action, 1u << vdevs[0], 0, 0));
  }
  Run(100);
  EXPECT_TRUE(dp_->Received().empty()) << "a frame of the vap that lingers reached the platform";
  EXPECT_EQ(wdi_->Indications().size(), indications) << "the vap that lingers was told about";
  peer_.world().htt().ReleaseWithheld(0);
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Normal);
  Run(200);
}

// The completion of the association response the platform asked for comes while a dot11 reset of the adapter runs
// (the station port's, say): the access point keeps running through it, so the platform's task ends with that
// completion, not at some later delete of the port.
TEST_F(SoftApRoad, AnAssociationResponseCompletedDuringADot11ResetStillEndsThePlatformsTask) {
  ASSERT_NO_FATAL_FAILURE(AcceptWithCompletionWithheld("ResetAp", 0x34));

  PADAPTER a = Adapter();
  MpAdapterSetStatus(a, MP_ADAPTER_DOT11_RESET);
  EXPECT_GT(peer_.world().htt().ReleaseWithheld(0), 0u) << "no completion was held back";
  peer_.world().htt().SetCompletionMode(vk::firmware::HttCompletionMode::Normal);
  Run(200);
  MpAdapterClearStatus(a, MP_ADAPTER_DOT11_RESET);
  EXPECT_FALSE(wdi_->TaskOutstanding()) << "the platform's association-response task outlived its frame";
  ASSERT_EQ(Count(kAssocResponseComplete), 1u);
  EXPECT_EQ(Seen(kAssocResponseComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  Run(200);
  EXPECT_EQ(Count(kAssocResponseComplete), 1u);
}

// A recovery suspends the access point's port (its vap and its answers still waiting end) while the platform's
// answer to a station is on its way: the answer that arrives after finds no vap, is refused and ends the
// platform's task as failed, and nothing of it stays listed on the port.
TEST_F(SoftApRoad, AnAssociationResponseAfterTheRecoverySuspendedThePortIsRefusedAndEndsItsTask) {
  air::Mac station;
  ASSERT_NO_FATAL_FAILURE(OpenApWithARequest("SuspendedAp", 0x33, &station));
  Port11SuspendPortByType(ap_);
  ASSERT_EQ(ap_->Vap, nullptr);
  Accept(station, NDIS_STATUS_INVALID_PORT_STATE);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  ASSERT_EQ(Count(kAssocResponseComplete), 1u);
  EXPECT_NE(Seen(kAssocResponseComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ap_->PendingResponses, nullptr);
}

// The platform answers a station by a direct request while its scan task runs on the station port: the answer's
// completion names the answer's own task (its transaction), never the scan, and the scan ends on its own later.
TEST_F(SoftApRoad, AnAssociationResponseCompletesItsOwnDirectTaskWhileAScanTaskRuns) {
  air::Mac station;
  ASSERT_NO_FATAL_FAILURE(OpenApWithARequest("DirectAp", 0x34, &station));
  // On the access point's own channel, so that the answer goes out whatever the scan is doing.
  std::vector<ULONG> channels = {ChannelNumber(), ChannelNumber()};
  WDI_SCAN_PARAMETERS scan = ScanParameters(channels);
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status, NDIS_STATUS_SUCCESS);
  Accept(station, NDIS_STATUS_SUCCESS, true);
  RunUntilCount(kAssocResponseComplete, 1, 500);
  ASSERT_EQ(Count(kAssocResponseComplete), 1u);
  EXPECT_EQ(Seen(kAssocResponseComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 0u) << "the scan ended before the answer";
  EXPECT_TRUE(wdi_->Problems().empty()) << wdi_->Problems().front();
  for (int i = 0; i < 300 && wdi_->TaskOutstanding(); i++) Run(10);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  EXPECT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE), 1u);
  EXPECT_TRUE(wdi_->Problems().empty()) << wdi_->Problems().front();
}

// The platform's association answer for a station of the access point arrives on a port that is no access point
// (the station port, whose vap shares the radio's node table): it is refused there and touches nothing of the BSS,
// whose own answer then admits the station.
TEST_F(SoftApRoad, AnAssociationResponseOnAPortThatIsNoAccessPointIsRefusedAndLeavesTheStationWaiting) {
  air::Mac station;
  ASSERT_NO_FATAL_FAILURE(OpenApWithARequest("WrongPortAp", 0x35, &station));
  const UCHAR context[8] = {};
  for (UCHAR accept : {0, 1}) {
    WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS answer{};
    std::memcpy(answer.PeerMacAddress, station.data(), 6);
    answer.AcceptRequest = accept;
    answer.ReasonCode = 17;
    answer.Present = 0x10;  // the device context
    answer.DeviceContext = const_cast<UCHAR*>(context);
    answer.DeviceContextLength = sizeof(context);
    EXPECT_NE(wdi_->SendMessage(OID_WDI_TASK_SEND_AP_ASSOCIATION_RESPONSE, 0, &answer).status, NDIS_STATUS_SUCCESS)
        << "accept " << (int)accept;
    Run(50);
    EXPECT_FALSE(wdi_->TaskOutstanding());
  }
  ASSERT_EQ(Count(kAssocResponseComplete), 2u);
  for (const auto& refused : Seen(kAssocResponseComplete)) EXPECT_NE(refused.header.Status, NDIS_STATUS_SUCCESS);
  Accept(station);
  RunUntilCount(kAssocResponseComplete, 3, 500);
  ASSERT_EQ(Count(kAssocResponseComplete), 3u);
  EXPECT_EQ(Seen(kAssocResponseComplete)[2].header.Status, NDIS_STATUS_SUCCESS);
  Run(100);
  EXPECT_EQ(stations_.back()->state(), air::Station::State::Connected) << stations_.back()->Failure();
  EXPECT_TRUE(wdi_->Problems().empty()) << wdi_->Problems().front();
}

namespace {

class SoftApRoadUnderRecovery : public vk::ports_test::WithTargetRecovery<SoftApRoad> {};

// Radar stops the access point just as the firmware asserts: the stopped event's work item, queued during the
// recovery, finds the access point the recovery already stopped and leaves it so; it is not left pending, so the
// platform's next start runs a BSS nothing stops behind its back, and a later radar stop still ends that BSS.
TEST_F(SoftApRoadUnderRecovery, AnAccessPointStoppedDuringARecoveryLeavesTheNextBssToLaterEvents) {
  ol_target_failure_forget();  // no earlier assertion counts as a repeat of this one
  StartWithAuthenticator();
  std::vector<uint32_t> context(60, 0);
  context[2] = 0x54;
  peer_.world().AssertFirmware(context);
  for (int i = 0; i < 100 && !MpAdapterTestStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY); i++) Run(10);
  ASSERT_TRUE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY));
  Ap11EventApStopped(ap_, 1);
  RunSeconds(10);
  ASSERT_EQ(peer_.world().boots(), 2u);
  EXPECT_TRUE(peer_.BugChecks().empty());
  ASSERT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY));
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->StopApEventPending), 0);

  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 3000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  const size_t beacons = Beacons().size();
  Run(1000);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STARTED);
  EXPECT_GT(Beacons().size(), beacons + 5);

  Ap11EventApStopped(ap_, 1);
  Run(1000);
  EXPECT_EQ(ReadAcquire(&MP_GET_AP(ap_)->ApState), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, (ULONG)MP_PORT_STATE_INIT);
}

// Strangers on the air that only send authentication requests (first of the open sequence) to a BSS.
class SoftApRoadForger : public air::Participant {
 public:
  SoftApRoadForger(air::Medium& medium, air::Channel channel) : medium_(medium) {
    medium_.Attach(this, "forger", channel);
  }
  ~SoftApRoadForger() override { medium_.Detach(this); }
  void OnReceive(const air::Bytes&, const air::RxInfo&) override {}
  void Authenticate(const air::Mac& bssid, uint8_t id) {
    air::Bytes f = {0xB0, 0x00, 0x00, 0x00};
    f.insert(f.end(), bssid.begin(), bssid.end());
    const air::Mac from = {0x02, 0x66, 0x00, 0x00, 0x00, id};
    f.insert(f.end(), from.begin(), from.end());
    f.insert(f.end(), bssid.begin(), bssid.end());
    f.insert(f.end(), {(uint8_t)(id << 4), (uint8_t)(id >> 4), 0, 0, 1, 0, 0, 0});
    medium_.Transmit(this, f);
  }

 private:
  air::Medium& medium_;
};

// Strangers authenticate (some never more than that) while the access point runs, or while its own channel switch
// counts down: the switch completes and a real station still gets in and finishes its handshake.
struct SoftApFloodCase {
  const char* name;
  uint8_t strangers;
  bool switching;
};
class SoftApAuthFlood : public SoftApRoad, public ::testing::WithParamInterface<SoftApFloodCase> {};

TEST_P(SoftApAuthFlood, LocksNoStationOut) {
  const SoftApFloodCase c = GetParam();
  StartWithAuthenticator();
  ASSERT_NE(authenticator_, nullptr);
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_channel* ch11 = ieee80211_find_dot11_channel(vap->iv_ic, 11, vap->iv_cur_mode);
  ASSERT_TRUE(ieee80211_chan_is_real(ch11));
  if (c.switching) Ap11ChannelSwitch(ap_, ch11, vap->iv_cur_mode);
  Run(100);
  ASSERT_EQ(ChannelNumber(), 6u);
  {
    SoftApRoadForger forger(peer_.world().air(), air::Channel::Of(6));
    for (uint8_t i = 0; i < c.strangers; i++) {
      forger.Authenticate(Bssid(), i);
      Run(2);
    }
  }
  Run(2000);
  ASSERT_EQ(ChannelNumber(), c.switching ? 11u : 6u) << "the switch did not complete";
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  ASSERT_NO_FATAL_FAILURE(AdmitStation(0x05, true));
  StopAp();
}

INSTANTIATE_TEST_SUITE_P(Strangers, SoftApAuthFlood,
                         ::testing::Values(SoftApFloodCase{"TwentyFourSteady", 24, false},
                                           SoftApFloodCase{"FortyFiveSteady", 45, false},
                                           SoftApFloodCase{"TwentyFourDuringASwitch", 24, true},
                                           SoftApFloodCase{"FortyFiveDuringASwitch", 45, true}),
                         [](const ::testing::TestParamInfo<SoftApFloodCase>& info) { return info.param.name; });

// The access point's port made and deleted ten times, a station admitted each time; nothing piles up, the firmware
// refuses nothing; after a device sleep and a firmware recovery the access point still admits a station.
TEST_F(SoftApRoadUnderRecovery, RepeatedPortsThenSleepAndRecoveryLeaveAnAccessPointThatAdmits) {
  ol_target_failure_forget();
  constexpr int kCycles = 10, kSteady = 3;
  std::vector<std::string> errors;
  size_t peers = 0;
  std::map<ULONG, uint64_t> blocks;
  for (int i = 0; i < kCycles; i++) {
    SCOPED_TRACE(testing::Message() << "cycle " << i);
    if (i > 0) {
      authenticator_.reset();
      RemovePort(Adapter(), ap_);
      ap_ = nullptr;
      Run(50);
      ap_ = AddPort(Adapter(), kApPort, EXTAP_PORT);
      ASSERT_NE(ap_, nullptr);
    }
    ASSERT_NO_FATAL_FAILURE(StartWithAuthenticator());
    ASSERT_EQ(Count(kStartApComplete), (size_t)i + 1);
    ASSERT_EQ(Seen(kStartApComplete)[i].header.Status, NDIS_STATUS_SUCCESS);
    if (i == 0) errors = peer_.world().wmi().Errors();
    ASSERT_NO_FATAL_FAILURE(AdmitStation((uint8_t)(0x60 + i), false));
    StopAp();
    stations_.clear();
    Run(50);
    if (i == kSteady) {
      peers = peer_.world().wmi().Peers().size();
      blocks = kernel::PoolOutstandingByTag();
    }
  }
  EXPECT_EQ(peer_.world().wmi().Errors(), errors) << "the firmware refused host commands";
  EXPECT_EQ(peer_.world().wmi().Peers().size(), peers);
  EXPECT_EQ(kernel::PoolOutstandingByTag(), blocks);

  WDI_SET_POWER_STATE_PARAMETERS power{};
  peer_.Pause();
  power.PowerState = MP_DEVICE_POWER_D3;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  power.PowerState = MP_DEVICE_POWER_D0;
  ASSERT_EQ(wdi_->SendMessage(OID_WDI_SET_POWER_STATE, 0xFFFF, &power).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer_.Restart(), NDIS_STATUS_SUCCESS);
  Run(2000);
  const auto boots = peer_.world().boots();
  std::vector<uint32_t> context(60, 0);
  context[2] = 0x54;
  peer_.world().AssertFirmware(context);
  RunSeconds(10);
  ASSERT_EQ(peer_.world().boots(), boots + 1);
  EXPECT_TRUE(peer_.BugChecks().empty());
  ASSERT_FALSE(MpAdapterTestStatus(Adapter(), MP_ADAPTER_TARGET_RECOVERY));

  authenticator_.reset();
  dp_->ResumeReceive();  // as the platform does before a start
  ASSERT_EQ(StartAp(), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, kCycles + 1, 3000);
  ASSERT_EQ(Count(kStartApComplete), (size_t)kCycles + 1);
  EXPECT_EQ(Seen(kStartApComplete)[kCycles].header.Status, NDIS_STATUS_SUCCESS);
  Run(300);
  auto beacons = Beacons();
  ASSERT_FALSE(beacons.empty());
  authenticator_ = std::make_unique<vk::host::OsAuthenticator>(
      *dp_, vk::host::AuthenticatorConfig{kApPort, Bssid(), kSsid, kPassphrase, air::kAkmPsk, Rsne(beacons.back())},
      vk::host::WdiKeyPlumbing(*wdi_, kApPort), [] { return kernel::Now100ns() / 10000; });
  ASSERT_NO_FATAL_FAILURE(AdmitStation(0x7E, true));
  StopAp();
}

}  // namespace
