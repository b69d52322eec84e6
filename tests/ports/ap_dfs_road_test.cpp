// A soft AP on a radar channel, end to end on the simulated clock: the adapter in the US, the access point's MLME
// start on channel 52 (the platform's START_AP task will lead here), the channel-availability check that keeps it
// silent for 60 s, its beacons after, and radar from the air on the running BSS: the firmware's phy errors, the radar
// module's detection and non-occupancy list, a channel-switch announcement counted down in the beacons, and the BSS
// beaconing on another channel without radar.
#include <gtest/gtest.h>

#include "core/config.h"
#include "dfs/dfs.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "sim/air/radar_pulse_source.h"
#include "sim/air/station.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/vap_state.h"

namespace {

using vk::ports_test::AddPort;

class ApDfsRoad : public vk::ports_test::OpenedAdapter {
 protected:
  void Configure() override {
    vk::kernel::RegistrySetString(vk::host::PlatformPeer::kAdapterKey, u"CountryName", u"US");
  }
  void Run(ULONG ms) { RunWorld(ms, 5); }
  // Long stretches in bigger steps (the check's minute).
  void RunLong(ULONG ms) {
    for (ULONG t = 0; t < ms; t += 500) {
      vk::kernel::AdvanceMs(500);
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
  }
  bool Heard(const vk::air::Station& sta, const UCHAR* bssid) {
    for (const auto& b : sta.Bsses())
      if (std::memcmp(b.bssid.data(), bssid, 6) == 0) return true;
    return false;
  }
  static bool OnNol(const cvn_dfs* dfs, ULONG freq) {
    for (const nol_entry* e = dfs->dfs_nol; e != nullptr; e = e->nol_next)
      if (e->nol_freq == freq) return true;
    return false;
  }
  DebugSettingsGuard settings_;
};

TEST_F(ApDfsRoad, ACheckedRadarChannelBeaconsAfterAMinuteAndRadarMovesTheBssElsewhere) {
  ((MpConfigGroup1*)MpGetConfigGroup(Adapter(), 1))->DeferredSap = 0;
  PMP_PORT p = AddPort(Adapter(), 1, EXTAP_PORT);
  ASSERT_NE(p, nullptr);
  ieee80211_vap* vap = p->Vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_ssid_entry ssid{6, {'v', 'k', '-', 'd', 'f', 's'}};
  ASSERT_EQ(wlan_set_desired_ssidlist(vap, 1, &ssid), 0);
  wlan_set_param(vap, IEEE80211_FEATURE_PRIVACY, 0);
  vap->iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
  vap->iv_rsn.rsn_ucastcipherset = vap->iv_rsn.rsn_mcastcipherset = 0;
  ASSERT_EQ(wlan_set_channel(vap, 52), 0);
  ieee80211_channel* ch52 = vap->iv_des_chan[vap->iv_des_mode];
  ASSERT_NE(ch52, nullptr);
  ASSERT_EQ(ch52->ic_freq, 5260);
  ASSERT_TRUE(ch52->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) << "radar detection required";

  vk::air::StationConfig sc;
  sc.channel = vk::air::Channel::Of(52);
  vk::air::Station listener(peer_.world().air(), sc);
  peer_.world().air().SetPathLoss(&listener, peer_.world().wmi().radio(), 40);

  ASSERT_EQ(Ap11StartAp(p), NDIS_STATUS_SUCCESS);
  Run(50);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  RunLong(59000 - 50);
  EXPECT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  EXPECT_FALSE(Heard(listener, vap->iv_myaddr)) << "silent through the check";
  Run(1000);
  ASSERT_EQ(vap->iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  Run(500);
  EXPECT_TRUE(Heard(listener, vap->iv_myaddr)) << "beacons once the check passed";

  // Radar on the running BSS: an FCC type-1 train (18 pulses of 1 us at 700 Hz) reaches the firmware.
  auto& wmi = peer_.world().wmi();
  wmi.SetRadioChannel(5260, true);
  vk::air::RadarPulseSource air([&](const vk::air::RadarReport& r) { EXPECT_TRUE(wmi.ReportRadar(r)); });
  air.Play(vk::air::FixedPriTrain(1000000, 1428, 18, 1, 30), vk::air::RadarReportOptions{});
  for (int i = 0; i < 200 && !(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) && vap->iv_bsschan == ch52; i++) Run(5);
  ASSERT_NE(ic->ic_dfs, nullptr);
  EXPECT_TRUE(OnNol(ic->ic_dfs, 5260));
  EXPECT_TRUE(ch52->ic_flags & IEEE80211_CHAN_DISALLOWED);
  // The announcement counts down in the beacons; then the BSS and the station are on the new channel.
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
  // A station on the air tuned to the new channel hears the BSS there.
  listener.Tune(vk::air::Channel::Of((uint8_t)now->ic_ieee));
  Run(500);
  int heard_on = 0;
  for (const auto& b : listener.Bsses())
    if (std::memcmp(b.bssid.data(), vap->iv_myaddr, 6) == 0) heard_on = b.channel.number;
  EXPECT_EQ(heard_on, now->ic_ieee);

  Ap11StopAp(p);
  Run(50);
}

}  // namespace
