// A soft AP on a radar channel, end to end on the simulated clock from the platform's side: the adapter in the US,
// the platform's start-AP task on channel 52, completed once the firmware's vdev runs there, the channel-availability
// check that keeps the BSS silent for 60 s, beacons after it; a station of the air associates through the platform's
// association-response task and exchanges data; then radar from the air on the running BSS: the firmware's phy
// errors, the radar module's detection and non-occupancy list, a channel-switch announcement counted down in the
// beacons, the BSS beaconing on another channel without radar, the station following it and data flowing again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "dfs/dfs.h"
#include "offload/ol_softc.h"
#include "sim/air/radar_pulse_source.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/soft_ap_fixture.h"
#include "umac/core/channel.h"
#include "umac/mgmt/vap_state.h"

namespace {

namespace air = vk::air;
using namespace vk::ports_test;

const char kSsid[] = "vk-dfs";

class ApDfsRoad : public SoftApFixture {
 protected:
  void Configure() override { ConfigureUsAccessPoint(52); }
  // Long stretches in bigger steps (the check's minute).
  void RunLong(ULONG ms) { RunWorld(ms, 500); }
  bool Heard(const air::Station& sta) {
    const air::Mac bssid = Bssid();
    for (const auto& b : sta.Bsses())
      if (b.bssid == bssid) return true;
    return false;
  }
  static bool OnNol(const cvn_dfs* dfs, ULONG freq) {
    for (const nol_entry* e = dfs->dfs_nol; e != nullptr; e = e->nol_next)
      if (e->nol_freq == freq) return true;
    return false;
  }
  // Leaves only the given 5-GHz channels (and the current one) to the random pick of the move after radar, so that
  // the move goes where the test wants: the others get the channel flag that keeps an entry out of the pick.
  void OnlyUsable(std::initializer_list<int> numbers) {
    constexpr ULONG kKeptOutOfThePick = 0x2000;
    ieee80211_radio* ic = ap_->Vap->iv_ic;
    for (ULONG i = 0; i < ic->ic_channel_count && i < IEEE80211_CHAN_MAX; i++) {
      ieee80211_channel* c = &ic->ic_channels[i];
      if (!(c->ic_flags & IEEE80211_CHAN_5GHZ) || c->ic_freq == ic->ic_curchan->ic_freq) continue;
      if (std::find(numbers.begin(), numbers.end(), (int)c->ic_ieee) == numbers.end())
        c->ic_flags |= kKeptOutOfThePick;
      else
        c->ic_flags &= ~kKeptOutOfThePick;
    }
  }
  // An FCC type-1 train (18 pulses of 1 us at 700 Hz) from the air; how many phy errors radar detection counted.
  ULONG Radar() {
    auto& wmi = peer_.world().wmi();
    const ULONG before = ap_->Vap->iv_ic->ic_dfs->ath_dfs_stats.owl_phy_errors;
    // (The pulses after the detection may find the radio gone from the channel: the firmware no longer reports them.)
    air::RadarPulseSource radar([&](const air::RadarReport& r) { wmi.ReportRadar(r); });
    radar.Play(air::FixedPriTrain(1000000, 1428, 18, 1, 30), air::RadarReportOptions{});
    Run(50);
    return ap_->Vap->iv_ic->ic_dfs->ath_dfs_stats.owl_phy_errors - before;
  }
  // Beacons of the BSS on one channel so far.
  size_t BeaconsOn(int channel) {
    std::vector<int> channels;
    Beacons(&channels);
    return (size_t)std::count(channels.begin(), channels.end(), channel);
  }
  // The platform's start on channel 52 and its check passed: the BSS runs.
  void StartAndPassTheCheck() {
    ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 500));
    RunLong(60000);
    Run(500);
    ASSERT_EQ(ap_->Vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  }
  // A new station of the air joins the BSS where it now is and exchanges data.
  void AdmitsANewStation(uint8_t last) {
    air::Station& sta = AddStation(last, "");
    Associate(sta, kSsid);
    for (int i = 0; i < 50 && sta.state() != air::Station::State::Connected; i++) Run(10);
    ASSERT_EQ(sta.state(), air::Station::State::Connected) << sta.Failure() << ::testing::PrintToString(sta.Events());
    ExchangeData(sta, false);
  }
  void RadarDuringTheCheckAt(ULONG into_check);
  DebugSettingsGuard settings_;
};

// A channel-switch announcement in a beacon: the new channel and the count, or nothing.
struct Csa {
  int channel = -1;
  int count = -1;
};
Csa CsaOf(const air::Bytes& beacon) {
  auto v = air::ParseFrame(beacon);
  if (!v || v->body_len < 12) return {};
  auto elements = air::ParseElements(v->body + 12, v->body_len - 12);
  if (!elements) return {};
  const air::Element* e = air::FindElement(*elements, air::kEidCsa);
  if (e == nullptr || e->len != 3) return {};
  return {e->data[1], e->data[2]};
}

TEST_F(ApDfsRoad, TheStartTaskWaitsTheCheckThenRadarMovesTheBssAndItsStationElsewhere) {
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  dp_->handlers().TalTxRxAddPortHandler(dp_->context(), kApPort);
  dp_->ResumeReceive();
  air::StationConfig lc;
  lc.address = {0x02, 0x00, 0x00, 0x00, 0x5B, 0x01};
  lc.channel = air::Channel::Of(52);
  air::Station listener(peer_.world().air(), lc);

  // The start: answered at once and completed once the firmware's vdev runs on channel 52; the vap then waits out
  // the check, silent, and beacons only after it.
  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 500);
  auto started = Seen(kStartApComplete);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(started[0].header.PortId, kApPort);
  ieee80211_channel* ch52 = vap->iv_bsschan;
  ASSERT_TRUE(ieee80211_chan_is_real(ch52));
  ASSERT_EQ(ch52->ic_freq, 5260);
  ASSERT_TRUE(ch52->ic_flags & IEEE80211_CHAN_DFS) << "radar detection required";
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(59000);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  EXPECT_TRUE(Beacons().empty()) << "silent through the check";
  EXPECT_FALSE(Heard(listener));
  Run(1000);
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_EQ(Count(kStartApComplete), 1u) << "the check's end is no second completion";
  Run(500);
  EXPECT_TRUE(Heard(listener)) << "beacons once the check passed";

  // A station joins through the platform's association response and exchanges data on channel 52.
  air::Station& sta = AddStation(0x01, "");
  Associate(sta, kSsid);
  for (int i = 0; i < 50 && sta.state() != air::Station::State::Connected; i++) Run(10);
  ASSERT_EQ(sta.state(), air::Station::State::Connected) << sta.Failure();
  ExchangeData(sta, false);

  // Radar on the running BSS: an FCC type-1 train (18 pulses of 1 us at 700 Hz) reaches the firmware, which
  // reports it because the vdev started on a radar channel.
  auto& wmi = peer_.world().wmi();
  const size_t beacons_before = Beacons().size();
  // The move goes to a channel that needs no check, so that the station can follow at once.
  OnlyUsable({36, 40, 44, 48, 149, 153, 157, 161, 165});
  air::RadarPulseSource radar([&](const air::RadarReport& r) { EXPECT_TRUE(wmi.ReportRadar(r)); });
  radar.Play(air::FixedPriTrain(1000000, 1428, 18, 1, 30), air::RadarReportOptions{});
  for (int i = 0; i < 200 && !(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) && vap->iv_bsschan == ch52; i++) Run(5);
  ASSERT_NE(ic->ic_dfs, nullptr);
  EXPECT_TRUE(OnNol(ic->ic_dfs, 5260));
  EXPECT_TRUE(ch52->ic_flags & IEEE80211_CHAN_DISALLOWED);
  Run(2000);
  ieee80211_channel* now = vap->iv_bsschan;
  ASSERT_TRUE(ieee80211_chan_is_real(now));
  EXPECT_NE(now->ic_freq, 5260);
  EXPECT_TRUE(now->ic_flags & IEEE80211_CHAN_5GHZ);
  EXPECT_FALSE(now->ic_flags & IEEE80211_CHAN_DISALLOWED);
  EXPECT_EQ(ic->ic_curchan->ic_freq, now->ic_freq);
  EXPECT_FALSE(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) << "the switch is over";
  EXPECT_FALSE(ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "a radio without 802.11h stays without it";
  EXPECT_TRUE(OnNol(ic->ic_dfs, 5260)) << "the old channel stays out";

  // The beacons on channel 52 announced the move to the new channel, counting down 5, 4, 3, 2, 1 one beacon after
  // the other; then the BSS beacons on the new channel without an announcement.
  std::vector<int> channels;
  auto beacons = Beacons(&channels);
  std::vector<int> counts;
  size_t first_after = 0;
  for (size_t i = beacons_before; i < beacons.size(); i++) {
    const Csa c = CsaOf(beacons[i]);
    if (c.count >= 0) {
      EXPECT_EQ(c.channel, now->ic_ieee);
      EXPECT_EQ(channels[i], 52);
      counts.push_back(c.count);
    } else if (!counts.empty() && first_after == 0) {
      first_after = i;
    }
  }
  EXPECT_EQ(counts, (std::vector<int>{5, 4, 3, 2, 1}));
  ASSERT_NE(first_after, 0u);
  for (size_t i = first_after; i < beacons.size(); i++) {
    EXPECT_EQ(channels[i], now->ic_ieee);
    EXPECT_EQ(CsaOf(beacons[i]).count, -1);
  }

  // One beacon every beacon interval on the new channel (a restart on the new channel runs no second beacon train).
  const size_t before_second = Beacons().size();
  Run(1024);
  EXPECT_NEAR((double)(Beacons().size() - before_second), 10.0, 1.0);

  // The station followed the announcement, still associated, and data flows again on the new channel.
  EXPECT_EQ(sta.state(), air::Station::State::Connected) << sta.Failure();
  const std::string followed = "followed the channel switch to " + std::to_string(now->ic_ieee);
  const std::vector<std::string> events = sta.Events();
  EXPECT_NE(std::find(events.begin(), events.end(), followed), events.end()) << ::testing::PrintToString(events);
  const size_t history = peer_.world().air().History().size();
  ExchangeData(sta, false);
  size_t data_on_new = 0, data_elsewhere = 0;
  auto records = peer_.world().air().History();
  for (size_t i = history; i < records.size(); i++) {
    auto v = air::ParseFrame(records[i].mpdu);
    if (!v || v->type != 2) continue;
    (records[i].channel.number == now->ic_ieee ? data_on_new : data_elsewhere)++;
  }
  EXPECT_GE(data_on_new, 2u);
  EXPECT_EQ(data_elsewhere, 0u);

  // The platform's stop-AP task ends it.
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(Seen(kStopApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
}

// The platform stops the access point while it waits out the check: the check's end must not bring the stopped BSS
// up (no beacons, the vap not running), and a new start afterwards waits its own full check again.
TEST_F(ApDfsRoad, AStopDuringTheCheckKeepsTheBssSilentAndAStartAfterItWaitsAgain) {
  ieee80211_vap* vap = ap_->Vap;
  air::StationConfig lc;
  lc.address = {0x02, 0x00, 0x00, 0x00, 0x5B, 0x02};
  lc.channel = air::Channel::Of(52);
  air::Station listener(peer_.world().air(), lc);
  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 1, 500);
  ASSERT_EQ(Count(kStartApComplete), 1u);
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(20000);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(Seen(kStopApComplete)[0].header.Status, NDIS_STATUS_SUCCESS);
  RunLong(60000);
  EXPECT_NE(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN) << "the stopped BSS stays down";
  EXPECT_TRUE(Beacons().empty());
  EXPECT_FALSE(Heard(listener));

  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 500);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(55000);
  EXPECT_TRUE(Beacons().empty()) << "the new start waits a whole check";
  RunLong(6000);
  Run(500);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_FALSE(Beacons().empty());
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(Count(kStopApComplete), 2u);
}

// Radar moves the running BSS to a radar channel: there it first runs the channel-availability check, silent, then
// beacons, admits a new station and watches for radar again; radar there moves it on to a channel that needs no check,
// where it comes up at once and admits another station. The platform's start completed once through it all.
TEST_F(ApDfsRoad, AfterARadarMoveTheBssChecksTheNewChannelThenAdmitsStationsAndWatchesForRadarAgain) {
  StartAndPassTheCheck();
  ieee80211_vap* vap = ap_->Vap;
  OnlyUsable({100});
  EXPECT_GT(Radar(), 0u);
  Run(2000);
  ASSERT_EQ(ChannelNumber(), 100u);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT) << "the new channel is checked first";
  RunLong(57000);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  EXPECT_EQ(BeaconsOn(100), 0u) << "silent through the check";
  Run(2000);
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_GE(BeaconsOn(100), 5u);
  AdmitsANewStation(0x11);

  OnlyUsable({36});
  EXPECT_GT(Radar(), 0u) << "radar is watched for on the new channel";
  EXPECT_TRUE(OnNol(vap->iv_ic->ic_dfs, 5500));
  Run(2000);
  ASSERT_EQ(ChannelNumber(), 36u);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN) << "a channel without radar needs no check";
  EXPECT_GE(BeaconsOn(36), 5u);
  AdmitsANewStation(0x12);
  EXPECT_EQ(Count(kStartApComplete), 1u);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(Count(kStopApComplete), 1u);
}

// Radar during the channel-availability check is counted: the channel goes on the non-occupancy list, the BSS never
// beacons there and moves on; on a channel that needs no check it comes up at once and admits a station.
TEST_F(ApDfsRoad, RadarDuringTheCheckMovesTheBssBeforeItEverBeacons) { RadarDuringTheCheckAt(20000); }
TEST_F(ApDfsRoad, RadarInTheLastMomentsOfTheCheckMovesTheBssBeforeItEverBeacons) { RadarDuringTheCheckAt(59750); }

void ApDfsRoad::RadarDuringTheCheckAt(ULONG into_check) {
  ieee80211_vap* vap = ap_->Vap;
  ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 500));
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(into_check / 500 * 500);
  Run(into_check % 500);
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT) << "the check ended before the radar";
  OnlyUsable({36});
  EXPECT_GT(Radar(), 0u);
  EXPECT_TRUE(OnNol(vap->iv_ic->ic_dfs, 5260));
  Run(1000);
  ASSERT_EQ(ChannelNumber(), 36u);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  RunLong(45000);
  EXPECT_EQ(BeaconsOn(52), 0u) << "never on the channel with radar";
  EXPECT_GT(BeaconsOn(36), 400u);
  AdmitsANewStation(0x13);
  EXPECT_EQ(Count(kStartApComplete), 1u);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

// Radar with no channel left to move to: the BSS stops beaconing on the channel with radar, the access point's role
// hears that its access point stopped for radar (it tells the platform through the Wi-Fi Direct device port, where
// there is one) and the port is back in its initial state.
TEST_F(ApDfsRoad, RadarWithNowhereToGoStopsTheBssAndTellsItsRole) {
  MpSetDebugComponents(0xFFFFFFFFu);
  MpSetDebugLevel(3);
  MpSetDebugBypassEtw(1);
  StartAndPassTheCheck();
  OnlyUsable({});
  EXPECT_GT(Radar(), 0u);
  Run(1000);
  EXPECT_TRUE(vk::ports_test::Logged(peer_, "AP is stopped. Reason=IEEE80211_AP_STOPPED_REASON_CHANNEL_DFS"));
  EXPECT_EQ(InterlockedCompareExchange(&MP_GET_AP(ap_)->ApState, 0, 0), AP_STATE_STOPPED);
  EXPECT_EQ(ap_->PortState, MP_PORT_STATE_INIT);
  const size_t before = BeaconsOn(52);
  Run(1000);
  EXPECT_EQ(BeaconsOn(52), before) << "no beacon on the channel with radar any more";
}

// Radar moves the running BSS and the platform at once stops the access point and starts it again: the new BSS
// never beacons on the channel with radar, comes up after whatever check its channel needs, admits a station and
// still watches for radar.
TEST_F(ApDfsRoad, RadarThenAnImmediateStopAndStartLeavesABssThatAdmitsAndWatches) {
  StartAndPassTheCheck();
  ieee80211_vap* vap = ap_->Vap;
  OnlyUsable({36});
  EXPECT_GT(Radar(), 0u);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_EQ(Count(kStopApComplete), 1u);
  const size_t on52 = BeaconsOn(52);
  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  RunLong(61000);
  Run(500);
  EXPECT_EQ(BeaconsOn(52), on52) << "beacons on the channel with radar after the new start";
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_NE(ChannelNumber(), 52u);
  AdmitsANewStation(0x21);
  if (ChannelNumber() != 36u) {
    OnlyUsable({36});
    EXPECT_GT(Radar(), 0u) << "radar is watched for after the new start";
  }
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

// A stop during the channel-availability check, then a start on a channel without radar: nothing of the check is
// left (the radio's and the vap's check flags, its timer), the BSS comes up at once, stays up past the old check's
// end and admits a station.
TEST_F(ApDfsRoad, AStopDuringTheCheckThenAStartWithoutRadarLeavesNothingOfTheCheck) {
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 500));
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(20000);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
  ASSERT_EQ(Count(kStopApComplete), 1u);
  EXPECT_EQ(ic->ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING, 0u);
  EXPECT_EQ(vap->iv_dfs_flags & IEEE80211_DFS_F_CAC_RUNNING, 0u);
  ((MpConfigGroup1*)MpGetConfigGroup(Adapter(), 1))->defaultApChannel = 36;
  ASSERT_EQ(StartOpenAp(kSsid, 100), NDIS_STATUS_SUCCESS);
  RunUntilCount(kStartApComplete, 2, 2000);
  ASSERT_EQ(Count(kStartApComplete), 2u);
  EXPECT_EQ(Seen(kStartApComplete)[1].header.Status, NDIS_STATUS_SUCCESS);
  Run(500);
  ASSERT_EQ(ChannelNumber(), 36u);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_EQ(ic->ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING, 0u);
  EXPECT_EQ(vap->iv_dfs_flags & IEEE80211_DFS_F_CAC_RUNNING, 0u);
  const size_t on36 = BeaconsOn(36);
  RunLong(45000);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN) << "the old check's end touched the BSS";
  EXPECT_EQ(ChannelNumber(), 36u);
  EXPECT_GT(BeaconsOn(36), on36 + 400);
  EXPECT_EQ(BeaconsOn(52), 0u);
  AdmitsANewStation(0x22);
  EXPECT_EQ(Count(kStartApComplete), 2u);
  ASSERT_EQ(wdi_->Send(OID_WDI_TASK_STOP_AP, kApPort).status, NDIS_STATUS_SUCCESS);
  Run(50);
}

}  // namespace
