// A running soft AP through regulatory changes, end to end on the simulated clock: the adapter in the US, the
// platform's start-AP task on channel 149, radar remembered on channel 52 by the non-occupancy list, then the
// channel table rebuilt by a regulatory reset, a domain set by the private request and a join's unknown country.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "dfs/dfs.h"
#include "offload/wmi_ids.h"
#include "sim/firmware/wmi_firmware.h"
#include "tests/core/debug_settings_guard.h"
#include "tests/ports/soft_ap_fixture.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"

namespace {

using namespace vk::ports_test;

const char kSsid[] = "vk-regulatory";

class RegulatoryRoad : public SoftApFixture {
 protected:
  void Configure() override { ConfigureUsAccessPoint(149); }
  ieee80211_radio* Radio() { return ap_->Vap->iv_ic; }
  // The entries of the radio's table on a frequency.
  std::vector<ieee80211_channel*> Entries(USHORT freq) {
    std::vector<ieee80211_channel*> out;
    ieee80211_radio* ic = Radio();
    for (ULONG i = 0; i < ic->ic_channel_count; i++)
      if (ic->ic_channels[i].ic_freq == freq) out.push_back(&ic->ic_channels[i]);
    return out;
  }
  // The platform's start-AP task, completed with the BSS on its configured channel.
  void StartOn(ULONG channel) {
    ASSERT_NO_FATAL_FAILURE(StartOpenApWithDataPath(kSsid, 2000));
    ASSERT_EQ(ChannelNumber(), channel);
  }
  DebugSettingsGuard settings_;
};

// Radar found on channel 52 keeps it out of use for as long as it is on the non-occupancy list, whatever rebuilds
// the channel table meanwhile; the running AP stays on its channel through each rebuild.
TEST_F(RegulatoryRoad, RadarMarksOutliveEveryTableRebuild) {
  StartOn(149);
  ieee80211_vap* vap = ap_->Vap;
  ieee80211_radio* ic = Radio();
  ASSERT_NE(ic->ic_dfs, nullptr);
  // Radar on 52 as the radar module records it: the channel on the list, the list pushed to the radio.
  std::vector<ieee80211_channel*> c52 = Entries(5260);
  ASSERT_FALSE(c52.empty());
  dfs_nol_addchan(ic->ic_dfs, c52[0], DFS_NOL_TIMEOUT_S);
  dfs_nol_update(ic->ic_dfs);
  c52[0]->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  ASSERT_TRUE(c52[0]->ic_flags & IEEE80211_CHAN_DISALLOWED);

  struct Trigger {
    const char* name;
    void (*run)(ieee80211_radio*);
  };
  const Trigger triggers[] = {
      {"a regulatory reset", [](ieee80211_radio* r) { EXPECT_EQ(ieee80211_regdmn_reset(r), 0); }},
      {"the domain set again", [](ieee80211_radio* r) { EXPECT_EQ(wlan_set_regdomain(r, 0x3A, 0, 0, 0, 0), 0); }},
      {"a join's unknown country", [](ieee80211_radio* r) { EXPECT_EQ(ieee80211_set_country_code(r, "ZZ ", 0, 0), 0); }},
  };
  for (const Trigger& t : triggers) {
    SCOPED_TRACE(t.name);
    t.run(ic);
    Run(200);
    for (ieee80211_channel* c : Entries(5260)) {
      EXPECT_TRUE(c->ic_flags & IEEE80211_CHAN_DISALLOWED) << "flags 0x" << std::hex << c->ic_flags;
      EXPECT_TRUE(c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
    }
    EXPECT_EQ(ieee80211_find_dot11_channel(ic, 52, IEEE80211_MODE_11NA_HT20), nullptr);
    EXPECT_NE(wlan_set_channel(vap, 52), STATUS_SUCCESS);
    ASSERT_TRUE(ieee80211_chan_is_real(vap->iv_bsschan));
    EXPECT_EQ(vap->iv_bsschan->ic_freq, 5745);
    EXPECT_EQ(ChannelNumber(), 149u);
  }
}


// An access point on 2.4-GHz channel 6 in the US, with the firmware's frequency-avoidance reports.
class FrequencyAvoidanceRoad : public RegulatoryRoad {
 protected:
  void Configure() override {
    RegulatoryRoad::Configure();
    vk::kernel::RegistrySetDword(vk::host::PlatformPeer::kAdapterKey, u"defaultApChannel", 6);
  }
  void Report(const std::vector<std::pair<uint32_t, uint32_t>>& ranges) {
    ASSERT_TRUE(peer_.world().wmi().SendEvent(WMI_WLAN_FREQ_AVOID_EVENTID, vk::firmware::WmiFirmware::FreqAvoidTlvs(ranges)));
  }
};

// The cellular modem disturbs every 2.4-GHz channel and 36-48: the access point moves by an announced switch, and
// only to a channel it could have started on: 52-64 need radar detection (and a check that a switch does not run),
// so the move lands on 149 and never beacons on a radar channel.
TEST_F(FrequencyAvoidanceRoad, TheMoveLandsOnASafeChannelThatNeedsNoRadarDetection) {
  StartOn(6);
  ieee80211_vap* vap = ap_->Vap;
  ASSERT_TRUE(vap->iv_flags & IEEE80211_F_FREQ_AVOID) << "the firmware offers frequency-avoidance reports";
  Report({{2412, 2472}, {5180, 5240}});
  for (int i = 0; i < 300 && ChannelNumber() == 6; i++) Run(10);
  Run(1000);
  ieee80211_channel* now = vap->iv_bsschan;
  ASSERT_TRUE(ieee80211_chan_is_real(now));
  EXPECT_EQ(now->ic_ieee, 149);
  EXPECT_FALSE(wlan_channel_is_dfs(now));
  EXPECT_FALSE(wlan_channel_is_passive(now, 1));
  std::vector<int> channels;
  const size_t beacons = Beacons(&channels).size();
  EXPECT_GT(beacons, 0u);
  for (int c : channels) EXPECT_TRUE(c == 6 || c == 149) << "beacon on channel " << c;
  EXPECT_TRUE(std::find(channels.begin(), channels.end(), 149) != channels.end());
}

}  // namespace
