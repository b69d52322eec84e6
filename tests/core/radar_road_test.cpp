// Radar on a DFS channel, end to end: the adapter brought up in the US (the registry's country), the radio operating
// as an access point on channel 52, a radar pulse train from the air reaching the firmware, which reports each
// pulse as a phy-error event; the radar glue hands the pulses to the radar module, whose radar task finds the radar
// and puts the channel on the non-occupancy list, marked in the radio's channel table.
#include <gtest/gtest.h>

#include "dfs/dfs.h"
#include "offload/ol_dfs.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/radar_pulse_source.h"
#include "sim/host/platform_peer.h"
#include "umac/core/channel.h"
#include "umac/core/vap.h"

namespace {

using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

bool OnNol(const cvn_dfs* dfs, ULONG freq) {
  for (const nol_entry* e = dfs->dfs_nol; e != nullptr; e = e->nol_next) {
    if (e->nol_freq == freq) return true;
  }
  return false;
}

TEST(RadarRoad, APulseTrainOnADfsChannelPutsTheChannelOnTheNonOccupancyList) {
  PlatformPeer peer;
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  kernel::RegistrySetString(PlatformPeer::kAdapterKey, u"CountryName", u"US");
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  ol_cvn_softc* scn = ol_cvn_softc_of((PADAPTER)peer.AdapterContext());
  ASSERT_NE(scn, nullptr);
  ieee80211_radio* ic = &scn->radio;
  EXPECT_EQ(scn->ol_regdmn_handle->dfs_domain, DFS_DOMAIN_FCC);
  ASSERT_NE(ic->ic_dfs, nullptr);

  // What an access point's start on channel 52 leaves behind (vaps come with a later road): a ready access-point
  // vap with its BSS on the channel, the radio on it, the radar configured for it, and the firmware's radio there.
  ieee80211_channel* chan = ieee80211_find_channel(ic, 5260, IEEE80211_CHAN_A);
  ASSERT_NE(chan, nullptr);
  ASSERT_TRUE(chan->ic_flags & IEEE80211_CHAN_DFS);
  ieee80211_vap ap{};
  ap.iv_ic = ic;
  ap.iv_opmode = IEEE80211_M_HOSTAP;
  ap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
  ap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ap.iv_bsschan = chan;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  ic->ic_vap_list.tqh_first = &ap;
  ic->ic_vap_list.tqh_last = &ap.iv_next;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  ic->ic_opmode = IEEE80211_M_HOSTAP;
  ieee80211_set_channel(ic, chan);
  ol_if_dfs_configure(scn);
  auto& wmi = peer.world().wmi();
  wmi.SetRadioChannel(5260, true);

  // An FCC type-1 radar: 18 pulses of 1 us at 700 Hz.
  vk::air::RadarPulseSource air([&](const vk::air::RadarReport& r) { EXPECT_TRUE(wmi.ReportRadar(r)); });
  air.Play(vk::air::FixedPriTrain(1000000, 1428, 18, 1, 30), vk::air::RadarReportOptions{});
  for (int i = 0; i < 200 && !OnNol(ic->ic_dfs, 5260); i++) {
    peer.world().chip().Flush();
    kernel::AdvanceMs(5);
  }
  EXPECT_EQ(wmi.phyerr_events(), 18u);
  EXPECT_TRUE(OnNol(ic->ic_dfs, 5260));
  EXPECT_GE(ic->ic_dfs->ath_dfs_stats.num_radar_detects, 1u);
  // The radio's table marks the channel's entries; the running access point announces a move to another channel
  // of its kind, counted from 5.
  EXPECT_TRUE(chan->ic_flags & IEEE80211_CHAN_DISALLOWED);
  EXPECT_TRUE(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(ic->ic_chanswitch_count, 5);
  ieee80211_channel* target =
      ieee80211_find_channel(ic, ieee80211_ieee2mhz(ic->ic_chanswitch_chan, 0), IEEE80211_CHAN_A);
  ASSERT_NE(target, nullptr);
  EXPECT_NE(target->ic_freq, 5260);
  EXPECT_FALSE(target->ic_flags & IEEE80211_CHAN_DISALLOWED);
  ic->ic_radio_flags.clear(IEEE80211_F_CHANSWITCH);

  // Off a DFS channel the firmware reports no radar.
  wmi.SetRadioChannel(5180, false);
  EXPECT_FALSE(wmi.ReportRadar(vk::air::EncodeRadarReport({2000000, 1, 30, false}, {})));

  NdisAcquireSpinLock(&ic->ic_vap_lock);
  ic->ic_vap_list.tqh_first = nullptr;
  ic->ic_vap_list.tqh_last = &ic->ic_vap_list.tqh_first;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  peer.FreeAdapter();
  peer.Unload();
  EXPECT_FALSE(kernel::DebugOutputContains("LEAK"));
}

}  // namespace
