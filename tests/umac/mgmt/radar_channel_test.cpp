// Radar channels on the 802.11 side: the length of a channel-availability check, the random choice of another
// channel, and what a radar mark does to an access point that waits or runs.
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/held_channel_change.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/core/channel.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/dfs_channel.h"

namespace {

struct RadarChannel : StackStandin {
  static ULONG domain;
  static int usenol;
  void SetUp() override {
    StackStandin::SetUp();
    ic.ic_opmode = IEEE80211_M_HOSTAP;
    ic.ic_get_dfs_domain = [](ieee80211_radio*) { return domain; };
    ic.ic_dfs_usenol = [](ieee80211_radio*) { return usenol; };
    ic.ic_dfs_clear_chan_flags = ieee80211_clear_chan_dfs_flags_slot;
    domain = 1;
    usenol = 1;
    // 2.4-GHz channels first, then 5-GHz ones of two kinds.
    const struct {
      UCHAR ieee;
      ULONG flags;
      UCHAR ext;
    } table[] = {{1, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM, 0},
                 {6, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM, 0},
                 {52, IEEE80211_CHAN_A | IEEE80211_CHAN_DFS, IEEE80211_CHAN_EXT_PASSIVE},
                 {56, IEEE80211_CHAN_A | IEEE80211_CHAN_DFS | IEEE80211_CHAN_DISALLOWED, IEEE80211_CHAN_EXT_PASSIVE},
                 {60, IEEE80211_CHAN_A, 0x10},
                 {64, IEEE80211_CHAN_A | 0x2000, 0},
                 {100, IEEE80211_CHAN_A | IEEE80211_CHAN_HT20, 0},
                 {149, IEEE80211_CHAN_A, 0},
                 {52, IEEE80211_CHAN_A | IEEE80211_CHAN_DFS | IEEE80211_CHAN_HT20, IEEE80211_CHAN_EXT_PASSIVE}};
    ic.ic_channel_count = 0;
    for (const auto& t : table) {
      ieee80211_channel& c = ic.ic_channels[ic.ic_channel_count++];
      c = {};
      c.ic_ieee = t.ieee;
      c.ic_freq = (USHORT)ieee80211_ieee2mhz(t.ieee, t.flags);
      c.ic_flags = t.flags;
      c.ic_extflags = t.ext;
    }
    ic.ic_curchan = &ic.ic_channels[2];
    vap.iv_bsschan = &ic.ic_channels[2];
    ieee80211_dfs_attach(&ic);
  }
  void TearDown() override {
    ieee80211_dfs_detach(&ic);
    StackStandin::TearDown();
  }
};
ULONG RadarChannel::domain = 1;
int RadarChannel::usenol = 1;

TEST_F(RadarChannel, CheckLastsTenMinutesOnlyOnTheEtsiWeatherRadarBand) {
  static ieee80211_channel sub[2];
  static ULONG count;
  ic.ic_radio_default_hook = [](ieee80211_radio*, ieee80211_subchannel_list* out) {
    out->count = count;
    out->chans[0] = &sub[0];
    out->chans[1] = &sub[1];
  };
  struct {
    ULONG domain;
    USHORT f0, f1;
    ULONG flags0;
    ULONG seconds;
  } cases[] = {{2, 5580, 0, IEEE80211_CHAN_HT40PLUS, 600}, {2, 5580, 0, 0, 60},      {2, 5660, 0, 0, 60},
               {2, 5500, 5620, 0, 600},                       {2, 5650, 0, 0, 600},   {1, 5620, 0, 0, 60},
               {3, 5600, 0, 0, 60}};
  for (const auto& c : cases) {
    domain = c.domain;
    sub[0] = {};
    sub[1] = {};
    sub[0].ic_freq = c.f0;
    sub[0].ic_flags = c.flags0;
    sub[1].ic_freq = c.f1;
    count = c.f1 != 0 ? 2 : 1;
    EXPECT_EQ(ieee80211_get_cac_timeout(&ic, ic.ic_curchan), c.seconds) << c.domain << " " << c.f0 << " " << c.f1;
  }
}

TEST_F(RadarChannel, RandomChannelIsAUsableOneOfTheCurrentKind) {
  // Only 149 is left: 52 is the current one but radar-free, so it counts too; 56 has radar, 60 is unusable, 64 is
  // kept out, 100 and the second 52 are of another kind, 1 and 6 are 2.4 GHz.
  std::set<LONG> seen;
  for (int i = 0; i < 40; ++i) {
    seen.insert(ieee80211_random_channel(&ic));
    vk::kernel::AdvanceMs(7);
  }
  EXPECT_EQ(seen, (std::set<LONG>{2, 7}));
  ic.ic_channels[2].ic_flags |= IEEE80211_CHAN_DISALLOWED;
  EXPECT_EQ(ieee80211_dfs_pick_random_channel(&ic), &ic.ic_channels[7]);
  // The port's default-channel choice asks for the same pick by channel number.
  EXPECT_EQ(wlan_get_random_channel(&vap), (ULONG)ic.ic_channels[7].ic_ieee);
  ic.ic_channels[7].ic_extflags |= 0x10;
  EXPECT_EQ(ieee80211_random_channel(&ic), -1);
  EXPECT_EQ(ieee80211_dfs_pick_random_channel(&ic), nullptr);
  EXPECT_EQ(wlan_get_random_channel(&vap), 0u);
}

TEST_F(RadarChannel, RadarOnARunningAccessPointIsAnnouncedAndMovesItWithTheBeacons) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  ic.ic_channels[2].ic_extflags |= 0x10;  // the radar-detection component's non-occupancy mark comes first
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  EXPECT_TRUE(ic.ic_channels[2].ic_flags & IEEE80211_CHAN_DISALLOWED);
  EXPECT_TRUE(ic.ic_channels[8].ic_flags & IEEE80211_CHAN_DISALLOWED) << "every entry of the frequency";
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(ic.ic_chanswitch_chan, 149);
  EXPECT_EQ(ic.ic_chanswitch_count, 5);
  for (int i = 0; i < 6; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]);
  EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]);
  EXPECT_TRUE(ic.ic_channels[2].ic_flags & IEEE80211_CHAN_DISALLOWED) << "kept on the non-occupancy list";
  // Without the non-occupancy list the access point announces its own channel, whose marks go at the switch.
  usenol = 0;
  ieee80211_mark_dfs(&ic, &ic.ic_channels[7]);
  EXPECT_EQ(ic.ic_chanswitch_chan, 149);
  EXPECT_TRUE(ic.ic_channels[7].ic_flags & IEEE80211_CHAN_DISALLOWED);
  for (int i = 0; i < 6; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]);
  EXPECT_FALSE(ic.ic_channels[7].ic_flags & IEEE80211_CHAN_DISALLOWED);
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// Radar on the channel while a switch the operator asked for is announced: the radar's choice takes the switch
// over, and the beacons name the channel the BSS then moves to (not the earlier target, nor a mix of the two).
TEST_F(RadarChannel, RadarDuringAnAnnouncedSwitchMovesTheBssWhereItsBeaconsSayLast) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  ic.ic_channels[6].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20;  // 100 as a 20-MHz VHT target
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  wlan_set_chanswitch(&vap, 100, 5, 20);
  ASSERT_EQ(ic.ic_chanswitch_target, &ic.ic_channels[6]);
  ic.ic_chanswitch_count = 5;
  UCHAR announced = 0;
  const auto update = [&] {
    ieee80211_beacon_update(&bss, &bo, beacon, 0);
    if (bo.bo_chanswitch != nullptr && bo.bo_chanswitch[0] == IEEE80211_ELEMID_CSA) announced = bo.bo_chanswitch[3];
  };
  for (int i = 0; i < 2; ++i) update();
  ASSERT_EQ(announced, 100);
  ic.ic_channels[2].ic_extflags |= 0x10;
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  ASSERT_EQ(ic.ic_chanswitch_chan, 149) << "the radar's choice";
  for (int i = 0; i < 8 && vap.iv_bsschan == &ic.ic_channels[2]; ++i) update();
  EXPECT_EQ(announced, 149) << "the beacons kept naming the earlier target";
  ASSERT_TRUE(ieee80211_chan_is_real(vap.iv_bsschan));
  EXPECT_EQ(vap.iv_bsschan->ic_ieee, announced) << "the BSS went elsewhere than its beacons said";
  EXPECT_EQ(ic.ic_curchan, vap.iv_bsschan);
  EXPECT_FALSE(vap.iv_bsschan->ic_flags & (IEEE80211_CHAN_DFS | IEEE80211_CHAN_DISALLOWED));
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(ic.ic_chanswitch_target, nullptr);
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// A switch the operator asks for runs for the count asked, whatever count an earlier switch left on the radio: the
// beacons announce it and the BSS moves once it has run out.
TEST_F(RadarChannel, AnAskedSwitchRunsForTheCountAsked) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  ic.ic_channels[6].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20;  // 100 as a 20-MHz VHT target
  for (const UCHAR leftover : {0, 9}) {
    SCOPED_TRACE(testing::Message() << "count left by an earlier switch " << (int)leftover);
    vap.iv_bsschan = &ic.ic_channels[2];
    ic.ic_curchan = &ic.ic_channels[2];
    ic.ic_chanswitch_count = leftover;
    ieee80211_beacon_offsets bo{};
    mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(beacon, nullptr);
    wlan_set_chanswitch(&vap, 100, 3, 20);
    ieee80211_beacon_update(&bss, &bo, beacon, 0);
    ASSERT_TRUE(bo.bo_chanswitch != nullptr && bo.bo_chanswitch[0] == IEEE80211_ELEMID_CSA);
    EXPECT_EQ(bo.bo_chanswitch[4], 3) << "the count announced";
    int beacons = 1;
    for (; beacons < 12 && vap.iv_bsschan != &ic.ic_channels[6]; ++beacons)
      ieee80211_beacon_update(&bss, &bo, beacon, 0);
    EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[6]) << "the BSS never moved";
    EXPECT_EQ(beacons, 4) << "beacons until the move";
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    ieee80211_free_node(beacon->ni);
    beacon->ni = nullptr;
    mgmt_buf_free(beacon);
  }
}

// A count of 0 says the switch happens any time after the element is sent: one beacon announces it with 0 and the
// next update moves the BSS, whether the operator asked for that count or the radar path passed it.
TEST_F(RadarChannel, ASwitchCountOfZeroMovesTheBssAtTheBeaconAfterItsAnnouncement) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  ic.ic_channels[6].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20;  // 100 as a 20-MHz VHT target
  const struct {
    bool radar;
    UCHAR count;
    int beacons;  // updates until the move, the announcing one included
  } cases[] = {{false, 0, 2}, {true, 0, 2}, {true, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.radar ? "radar" : "asked") << ", count " << (int)c.count);
    vap.iv_bsschan = &ic.ic_channels[2];
    ic.ic_curchan = &ic.ic_channels[2];
    ieee80211_beacon_offsets bo{};
    mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(beacon, nullptr);
    const UCHAR csa[5] = {IEEE80211_ELEMID_CSA, 3, 1, 149, c.count};
    if (c.radar) {
      ASSERT_EQ(ieee80211_dfs_change_channel(&vap, csa), 1);
    } else {
      wlan_set_chanswitch(&vap, 100, c.count, 20);
    }
    const ieee80211_channel* target = c.radar ? &ic.ic_channels[7] : &ic.ic_channels[6];
    ieee80211_beacon_update(&bss, &bo, beacon, 0);
    ASSERT_TRUE(bo.bo_chanswitch != nullptr && bo.bo_chanswitch[0] == IEEE80211_ELEMID_CSA);
    EXPECT_EQ(bo.bo_chanswitch[4], c.count) << "the count announced";
    int beacons = 1;
    for (; beacons < 12 && vap.iv_bsschan != target; ++beacons) ieee80211_beacon_update(&bss, &bo, beacon, 0);
    EXPECT_EQ(vap.iv_bsschan, target) << "the BSS never moved";
    EXPECT_EQ(beacons, c.beacons) << "beacons until the move";
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    ieee80211_free_node(beacon->ni);
    beacon->ni = nullptr;
    mgmt_buf_free(beacon);
  }
}

// The switch the radar starts is written under the vap's lock, which the beacon update holds while it reads the
// switch state: an update in the middle of its reading never sees half of it.
TEST_F(RadarChannel, TheRadarSwitchWaitsForABeaconUpdateReadingTheSwitchState) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_channels[2].ic_extflags |= 0x10;
  NdisAcquireSpinLock(&vap.iv_lock);  // a beacon update reading the switch state
  std::atomic<bool> marked{false};
  vk::kernel::Thread radar([&] {
    ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
    marked = true;
  });
  while (!marked && vk::kernel::ThreadsSpinningOn(&vap.iv_lock.SpinLock) == 0) {
  }
  const ULONG flags = ic.ic_radio_flags, ext = ic.ic_radio_flags_ext;
  const UCHAR chan = ic.ic_chanswitch_chan;
  NdisReleaseSpinLock(&vap.iv_lock);
  {
    const vk::kernel::ExternalWaitScope joining;
    radar.join();
  }
  EXPECT_FALSE(flags & IEEE80211_F_CHANSWITCH) << "the switch was written under the reader's lock";
  EXPECT_FALSE(ext & IEEE80211_FEXT_DOTH);
  EXPECT_EQ(chan, 0);
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_TRUE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "lent for the switch";
  EXPECT_EQ(ic.ic_chanswitch_chan, 149);
}

// Radar on the new channel while the BSS is still moving there at the end of the last countdown: the new switch
// must survive the end of the old one, or the BSS stays on the radar channel for good.
TEST_F(RadarChannel, RadarDuringTheMoveAtTheEndOfACountdownStartsASwitchThatIsCarriedOut) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_channels[5].ic_flags &= ~0x2000u;  // 64 usable too: the second radar has somewhere to go
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  ic.ic_channels[2].ic_extflags |= 0x10;
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);  // the radio has no 802.11h of its own: the radar lends it
  ASSERT_TRUE(ic.ic_dfs_csa_doth);
  for (int i = 0; i < 5; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  HeldMove::Arm(&ic);
  vk::kernel::Thread mover([&] { ieee80211_beacon_update(&bss, &bo, beacon, 0); });
  vk::kernel::Settle();
  ASSERT_NE(KeReadStateEvent(&HeldMove::inside), 0) << "the move is under way";
  ieee80211_channel* first = vap.iv_bsschan;
  ASSERT_NE(first, &ic.ic_channels[2]);
  first->ic_extflags |= 0x10;
  ieee80211_mark_dfs(&ic, first);
  KeSetEvent(&HeldMove::release, 0, FALSE);
  {
    const vk::kernel::ExternalWaitScope joining;
    mover.join();
  }
  ic.ic_set_channel = nullptr;
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_TRUE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the second switch lost the flag lent for it";
  for (int i = 0; i < 6; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  EXPECT_NE(vap.iv_bsschan, first) << "the BSS stayed on the channel with radar";
  EXPECT_NE(vap.iv_bsschan, &ic.ic_channels[2]);
  EXPECT_EQ(ic.ic_curchan, vap.iv_bsschan);
  EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "given back once the second switch is done";
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// Radar while the access point's extended switch runs, in its countdown or during its move: the radar switch takes
// the radio's switch state over, no extended switch starts over it, and the extended switch's end leaves it alone,
// so the BSS leaves the radar channel by the radar switch (149, the only channel left).
TEST_F(RadarChannel, RadarDuringAnExtendedSwitchTakesItOverAndIsCarriedOut) {
  for (const bool during_move : {false, true}) {
    SCOPED_TRACE(during_move ? "during the move" : "during the countdown");
    vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
    ic.ic_curchan = vap.iv_bsschan = &ic.ic_channels[2];
    for (int i : {2, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
    ic.ic_channels[2].ic_extflags |= 0x10;
    ieee80211_beacon_offsets bo{};
    mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
    ASSERT_NE(beacon, nullptr);
    ASSERT_TRUE(ieee80211_start_ecsa(&ic, 149, IEEE80211_MODE_11A));
    for (int i = 0; i < 2; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
    if (during_move) {
      // The countdown ran out: the move is due and held in the radio's channel change while radar comes.
      vap.iv_chanswitch_flag = 1;
      vap.iv_chanswitch_target = &ic.ic_channels[7];
      HeldMove::Arm(&ic);
      vk::kernel::Thread mover([this] { ieee80211_extended_channel_switch(&vap); });
      vk::kernel::Settle();
      ASSERT_NE(KeReadStateEvent(&HeldMove::inside), 0) << "the move is under way";
      ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
      KeSetEvent(&HeldMove::release, 0, FALSE);
      const vk::kernel::ExternalWaitScope joining;
      mover.join();
    } else {
      ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
      ieee80211_extended_channel_switch(&vap);  // a late expiry of the extended switch's timer
    }
    ic.ic_set_channel = nullptr;
    EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_ECSA);
    EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_TRUE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the radar switch cannot be announced";
    EXPECT_EQ(ic.ic_chanswitch_chan, 149);
    EXPECT_EQ(ic.ic_chanswitch_count, 5);
    EXPECT_FALSE(ieee80211_start_ecsa(&ic, 1, IEEE80211_MODE_11G)) << "started over the radar switch";
    EXPECT_EQ(ic.ic_chanswitch_chan, 149);
    for (int i = 0; i < 7; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
    EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]) << "the radar switch was lost";
    EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]);
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the lent flag outlived both switches";
    ieee80211_free_node(beacon->ni);
    beacon->ni = nullptr;
    mgmt_buf_free(beacon);
  }
}

// The stop of the access point cancels its switch before its BSS goes down: radar in between (the BSS still runs)
// must not arm a switch behind the cancel. The BSS's next start hears radar again.
TEST_F(RadarChannel, RadarAfterTheStopsCancelArmsNoSwitchUntilTheBssStartsAgain) {
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_channels[2].ic_extflags |= 0x10;
  ieee80211_ap_chanswitch_cancel(&vap);
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  EXPECT_TRUE(ic.ic_channels[2].ic_flags & IEEE80211_CHAN_DISALLOWED) << "the channel is marked all the same";
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH) << "a switch armed behind the stop";
  EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH);
  EXPECT_EQ(ic.ic_chanswitch_chan, 0);
  ieee80211_ap_chanswitch_open(&vap);
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_EQ(ic.ic_chanswitch_chan, 149);
}

// A BSS stopped while it counts down the radar switch leaves nothing of it to the next BSS of the radio: no
// announcement, no move, no lent 802.11h flag.
TEST_F(RadarChannel, AStopDuringTheRadarCountdownLeavesNoSwitchForTheNextBss) {
  for (int i : {2, 7, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
  ic.ic_channels[2].ic_extflags |= 0x10;
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ieee80211_ap_chanswitch_open(&vap);
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  for (int i = 0; i < 2; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  ASSERT_TRUE(vap.iv_flags & IEEE80211_F_CHANSWITCH_IE) << "the radar switch was not announced";
  ieee80211_ap_chanswitch_cancel(&vap);
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_INIT;
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);

  ic.ic_curchan = &ic.ic_channels[6];  // the next BSS starts on channel 100
  vap.iv_bsschan = &ic.ic_channels[6];
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ieee80211_ap_chanswitch_open(&vap);
  bo = {};
  beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  for (int i = 0; i < 7; ++i) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[6]) << "the next BSS carried out the stopped one's switch";
  EXPECT_FALSE(vap.iv_flags & IEEE80211_F_CHANSWITCH_IE) << "the next BSS announces the stopped one's switch";
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the lent flag outlived the stop";
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// The radio's flag word holds the switch flags next to bits that other paths set on other threads: a parameter
// set from the platform changes the preamble bit while the radar path arms and cancels its switch. Neither may
// write back a stale word over the other's bit.
TEST_F(RadarChannel, SwitchFlagsAndAParameterBitOfTheSameWordChangeOnTwoThreadsWithoutLoss) {
  constexpr int kRounds = 3000;
  constexpr ULONG kShortPreambleParam = 9;
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  std::atomic<int> switch_lost{0}, preamble_lost{0};
  vk::kernel::Thread params([&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool on = (i & 1) == 0;
      wlan_set_param(&vap, kShortPreambleParam, on ? 1u : 0u);
      if (((ic.ic_radio_flags & IEEE80211_F_SHPREAMBLE) != 0) != on) ++preamble_lost;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ieee80211_ap_chanswitch_open(&vap);
    ieee80211_start_csa(&ic, 149);
    if (!(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH)) ++switch_lost;
    ieee80211_ap_chanswitch_cancel(&vap);
    if (ic.ic_radio_flags & IEEE80211_F_CHANSWITCH) ++switch_lost;
  }
  {
    const vk::kernel::ExternalWaitScope joining;
    params.join();
  }
  EXPECT_EQ(switch_lost.load(), 0) << "the switch flag was written back stale";
  EXPECT_EQ(preamble_lost.load(), 0) << "the preamble bit was written back stale";
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_SHPREAMBLE) << "the last set cleared it";
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH) << "the last cancel cleared it";
}

// The vap's own flag words hold the switch-element bit and the switch-event mark next to bits the platform sets
// through parameters on another thread: a switch ending or cancelled must not write back a stale privacy or WDS bit.
TEST_F(RadarChannel, TheVapsSwitchBitsAndItsParameterBitsChangeOnTwoThreadsWithoutLoss) {
  constexpr int kRounds = 3000;
  constexpr ULONG kWdsParam = 34, kPrivacyParam = 35;
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  std::atomic<int> privacy_lost{0}, wds_lost{0};
  vk::kernel::Thread params([&] {
    for (int i = 0; i < kRounds; ++i) {
      const bool on = (i & 1) == 0;
      wlan_set_param(&vap, kPrivacyParam, on ? 1u : 0u);
      wlan_set_param(&vap, kWdsParam, on ? 0u : 1u);
      if (((__atomic_load_n(&vap.iv_flags, __ATOMIC_ACQUIRE) & IEEE80211_F_PRIVACY) != 0) != on) ++privacy_lost;
      if (((__atomic_load_n(&vap.iv_flags_ext, __ATOMIC_ACQUIRE) & IEEE80211_FEXT_WDS) != 0) == on) ++wds_lost;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ieee80211_ap_chanswitch_open(&vap);
    ASSERT_TRUE(ieee80211_start_ecsa(&ic, 6, IEEE80211_MODE_11G));
    ieee80211_extended_channel_switch(&vap);  // ends the switch: element bit cleared, switch event marked
    ieee80211_ap_chanswitch_cancel(&vap);
  }
  {
    const vk::kernel::ExternalWaitScope joining;
    params.join();
  }
  EXPECT_EQ(privacy_lost.load(), 0) << "the privacy bit was written back stale";
  EXPECT_EQ(wds_lost.load(), 0) << "the WDS bit was written back stale";
  EXPECT_FALSE(vap.iv_flags & IEEE80211_F_PRIVACY) << "the last set cleared it";
  EXPECT_TRUE(vap.iv_flags_ext & IEEE80211_FEXT_WDS) << "the last set set it";
}

// The beacon path reads the vap's flag word (the switch-element bit, privacy for the capabilities) while the
// platform changes parameter bits of the same word on another thread: every read is one load of the whole word, and
// the countdown still runs to its move.
TEST_F(RadarChannel, BeaconUpdatesReadTheVapsFlagsWhileTheyChangeOnAnotherThread) {
  constexpr int kRounds = 400;
  constexpr ULONG kPrivacyParam = 35;
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  ic.ic_channels[6].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20;  // 100 and 149 as 20-MHz VHT targets
  ic.ic_channels[7].ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20;
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  std::atomic<bool> updating{true};
  vk::kernel::Thread params([&] {
    for (int i = 0; updating; ++i) wlan_set_param(&vap, kPrivacyParam, (i & 1) ? 1u : 0u);
  });
  int moves = 0;
  for (int i = 0; i < kRounds; ++i) {
    ieee80211_channel* const from = vap.iv_bsschan;
    wlan_set_chanswitch(&vap, from == &ic.ic_channels[6] ? 149 : 100, 1, 20);
    for (int b = 0; b < 4 && vap.iv_bsschan == from; ++b) ieee80211_beacon_update(&bss, &bo, beacon, 0);
    moves += vap.iv_bsschan != from;
  }
  updating = false;
  {
    const vk::kernel::ExternalWaitScope joining;
    params.join();
  }
  EXPECT_EQ(moves, kRounds) << "a countdown lost its end";
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// Radar that takes the switch over asks the vap's beacon to be rebuilt while the beacon path may be sending one: the
// request is taken under the lock it is made under, so it is neither lost nor raced.
TEST_F(RadarChannel, ARebuildAskedDuringABeaconUpdateIsNotLost) {
  constexpr int kRounds = 2000;
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  ieee80211_beacon_offsets bo{};
  mgmt_buf* beacon = ieee80211_beacon_alloc(&bss, &bo);
  ASSERT_NE(beacon, nullptr);
  std::atomic<bool> asking{true};
  vk::kernel::Thread beacons([&] {
    while (asking.load()) ieee80211_beacon_update(&bss, &bo, beacon, 0);
  });
  for (int i = 0; i < kRounds; ++i) {
    NdisAcquireSpinLock(&vap.iv_lock);
    NdisAcquireSpinLock(&ic.ic_chanswitch_lock);
    vap.iv_chanswitch_flag = 1;
    ieee80211_chanswitch_drop_extended(&ic, &vap);
    NdisReleaseSpinLock(&ic.ic_chanswitch_lock);
    NdisReleaseSpinLock(&vap.iv_lock);
  }
  asking = false;
  {
    const vk::kernel::ExternalWaitScope joining;
    beacons.join();
  }
  ieee80211_beacon_update(&bss, &bo, beacon, 0);
  EXPECT_EQ(vap.iv_bcn_reinit, 0) << "the last request was not served";
  ieee80211_free_node(beacon->ni);
  beacon->ni = nullptr;
  mgmt_buf_free(beacon);
}

// Two access points on one radio share its channel: the stop of one, before or after radar, leaves the radar
// switch to the other, which still has to leave the channel (whichever of the two comes first in the radio's list).
struct RadarTwoAccessPoints : RadarChannel {
  // An access point of the radio with the beacon it sends, and the channel and count its last switch element said.
  struct BeaconingAp {
    ieee80211_vap* v;
    ieee80211_node* bss;
    ieee80211_beacon_offsets bo;
    mgmt_buf* beacon;
    UCHAR said_chan;
    UCHAR said_count;
  };
  void AddSecondAp(UCHAR last_octet) {
    const UCHAR addr[6] = {0x02, 0, 0, 0, 0, last_octet};
    AddVap(&second_ap, IEEE80211_M_HOSTAP, addr);
    second_ap.iv_bss = &second_ap_bss;
    world.InsertNode(&second_ap_bss, &second_ap, addr);
    std::memcpy(second_ap_bss.ni_bssid, addr, 6);
  }
  // Both BSSs run on the radio's third channel, each with a beacon of its own.
  void OpenBoth(BeaconingAp (&aps)[2]) {
    aps[0] = {&vap, &bss, {}, nullptr, 0, 0};
    aps[1] = {&second_ap, &second_ap_bss, {}, nullptr, 0, 0};
    for (BeaconingAp& ap : aps) {
      ap.v->iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
      ieee80211_ap_chanswitch_open(ap.v);
      ap.v->iv_bsschan = &ic.ic_channels[2];
      ap.beacon = ieee80211_beacon_alloc(ap.bss, &ap.bo);
      ASSERT_NE(ap.beacon, nullptr);
    }
  }
  // The same on the radio's third channel, a radar channel, with the eighth and ninth free to move to: a case of a
  // table starts here again.
  void OpenBothOnARadarChannel(BeaconingAp (&aps)[2]) {
    ic.ic_curchan = &ic.ic_channels[2];
    for (int i : {2, 7, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
    ic.ic_channels[2].ic_extflags |= 0x10;
    OpenBoth(aps);
  }
  static void FreeBeacon(BeaconingAp& ap) {
    ieee80211_free_node(ap.beacon->ni);
    ap.beacon->ni = nullptr;
    mgmt_buf_free(ap.beacon);
  }
  void RemoveSecondAp() {
    world.RemoveNode(&second_ap_bss);
    NdisFreeSpinLock(&second_ap_bss.ni_lock);
  }
  ieee80211_vap second_ap{};
  ieee80211_node second_ap_bss{};
};

TEST_F(RadarTwoAccessPoints, TheStopOfOneLeavesTheRadarSwitchToTheOther) {
  AddSecondAp(0x31);
  for (const bool radar_first : {true, false}) {
    for (const bool first_stops : {true, false}) {
      SCOPED_TRACE(std::string(radar_first ? "radar, then " : "a stop's cancel, then radar; ") +
                   (first_stops ? "the first access point stops" : "the second access point stops"));
      ieee80211_vap* stopping = first_stops ? &vap : &second_ap;
      ieee80211_vap* staying = first_stops ? &second_ap : &vap;
      ieee80211_node* staying_bss = first_stops ? &second_ap_bss : &bss;
      for (ieee80211_vap* v : {&vap, &second_ap}) {
        v->iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
        ieee80211_ap_chanswitch_open(v);
        v->iv_bsschan = &ic.ic_channels[2];
      }
      ic.ic_curchan = &ic.ic_channels[2];
      for (int i : {2, 7, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
      ic.ic_channels[2].ic_extflags |= 0x10;
      ieee80211_beacon_offsets bo{};
      mgmt_buf* beacon = ieee80211_beacon_alloc(staying_bss, &bo);
      ASSERT_NE(beacon, nullptr);
      if (radar_first) ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
      ieee80211_ap_chanswitch_cancel(stopping);
      if (!radar_first) ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
      EXPECT_TRUE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH) << "no switch off the radar channel";
      EXPECT_EQ(ic.ic_chanswitch_chan, 149);
      EXPECT_TRUE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the switch cannot be announced";
      stopping->iv_state_info.iv_state = IEEE80211_VAP_STATE_INIT;
      for (int i = 0; i < 7; ++i) ieee80211_beacon_update(staying_bss, &bo, beacon, 0);
      EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]) << "the radio stayed on the radar channel";
      EXPECT_EQ(staying->iv_bsschan, &ic.ic_channels[7]);
      EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
      EXPECT_FALSE(ic.ic_radio_flags_ext & IEEE80211_FEXT_DOTH) << "the lent flag outlived the switch";
      ieee80211_free_node(beacon->ni);
      beacon->ni = nullptr;
      mgmt_buf_free(beacon);
    }
  }
  RemoveSecondAp();
}

// Radar while both access points of the radio count down an extended switch, or have it due: the radar switch ends
// it for every vap of the radio, not only for the one that takes the radar switch. No vap's late timer moves the
// radio to the extended target, both BSSs announce the radar switch, and the radio moves once, to its channel.
TEST_F(RadarTwoAccessPoints, RadarEndsTheExtendedSwitchOfEveryAccessPoint) {
  static std::vector<UCHAR> radar_moves;
  AddSecondAp(0x32);
  ic.ic_set_channel = [](ieee80211_radio*, ieee80211_channel* c) {
    radar_moves.push_back(c->ic_ieee);
    return 0;
  };
  for (const bool due : {false, true}) {
    SCOPED_TRACE(due ? "the extended move is due" : "the extended switch counts down");
    radar_moves.clear();
    BeaconingAp aps[2];
    OpenBothOnARadarChannel(aps);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ieee80211_start_ecsa(&ic, 6, IEEE80211_MODE_11G));
    for (int i = 0; i < (due ? 5 : 2); ++i)
      for (BeaconingAp& ap : aps) ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
    if (due) {
      for (BeaconingAp& ap : aps) {  // the countdown ran out: as the beacons' transmit status marks it
        ap.v->iv_chanswitch_flag = 1;
        ap.v->iv_chanswitch_target = &ic.ic_channels[1];
      }
    }
    ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
    // Late expiries of the extended switch's timers.
    for (BeaconingAp& ap : aps) ieee80211_extended_channel_switch(ap.v);
    EXPECT_EQ(radar_moves, std::vector<UCHAR>{}) << "a vap's extended switch moved the radio after radar";
    for (BeaconingAp& ap : aps) {
      ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
      EXPECT_TRUE(ap.bo.bo_chanswitch != nullptr && ap.bo.bo_chanswitch[3] == 149)
          << (ap.v == &vap ? "first" : "second") << " access point does not announce the radar switch";
    }
    for (int i = 0; i < 6; ++i)
      for (BeaconingAp& ap : aps) ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
    EXPECT_EQ(radar_moves, std::vector<UCHAR>{149});
    for (BeaconingAp& ap : aps) {
      EXPECT_EQ(ap.v->iv_bsschan, &ic.ic_channels[7]) << (ap.v == &vap ? "first" : "second") << " BSS stayed behind";
      FreeBeacon(ap);
    }
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    EXPECT_FALSE(ic.ic_radio_flags_ext & (IEEE80211_FEXT_ECSA | IEEE80211_FEXT_DOTH));
  }
  ic.ic_set_channel = nullptr;
  RemoveSecondAp();
}

// Two access points of a radio do not always count a switch in step: one that missed beacons (or started during the
// countdown) is behind when the other ends it. The one behind still leaves with the radio and drops its element;
// and a vap whose extended countdown another vap's move ended never takes that element for a radar one.
TEST_F(RadarTwoAccessPoints, AnAccessPointBehindInTheCountdownEndsTheSwitchToo) {
  static std::vector<UCHAR> lag_moves;
  AddSecondAp(0x33);
  ic.ic_set_channel = [](ieee80211_radio* r, ieee80211_channel* c) {
    lag_moves.push_back(c->ic_ieee);
    r->ic_curchan = c;
    return 0;
  };
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended switch ended by the other's move" : "radar switch, one AP two beacons behind");
    lag_moves.clear();
    BeaconingAp aps[2];
    OpenBothOnARadarChannel(aps);
    if (HasFatalFailure()) return;
    BeaconingAp& ahead = aps[0];
    BeaconingAp& behind = aps[1];
    if (!extended) {
      ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
      for (int i = 0; i < 2; ++i) ieee80211_beacon_update(ahead.bss, &ahead.bo, ahead.beacon, 0);
      for (int i = 0; i < 8; ++i)
        for (BeaconingAp& ap : aps) ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
      EXPECT_EQ(lag_moves, std::vector<UCHAR>{149});
    } else {
      ASSERT_TRUE(ieee80211_start_ecsa(&ic, 6, IEEE80211_MODE_11G));
      for (int i = 0; i < 5; ++i)
        for (BeaconingAp& ap : aps) ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
      // Only the first vap's transmit status marked the end before its timer moved the radio.
      ahead.v->iv_chanswitch_flag = 1;
      ahead.v->iv_chanswitch_target = &ic.ic_channels[1];
      ieee80211_extended_channel_switch(ahead.v);
      EXPECT_EQ(lag_moves, std::vector<UCHAR>{6});
      for (int i = 0; i < 3; ++i)
        EXPECT_GE(ieee80211_beacon_update(behind.bss, &behind.bo, behind.beacon, 0), 0);
      EXPECT_EQ(lag_moves, std::vector<UCHAR>{6}) << "the vap behind moved the radio again";
    }
    for (BeaconingAp& ap : aps) {
      const char* who = &ap == &ahead ? "the vap ahead" : "the vap behind";
      if (!extended) EXPECT_EQ(ap.v->iv_bsschan, &ic.ic_channels[7]) << who << " stayed on the radar channel";
      EXPECT_FALSE(ap.v->iv_flags & IEEE80211_F_CHANSWITCH_IE) << who << " still announces a switch";
      EXPECT_EQ(ap.v->iv_chanchange_count, 0) << who;
      if (&ap == &behind && ap.bo.bo_ecsa != nullptr) EXPECT_NE(ap.bo.bo_ecsa[0], IEEE80211_ELEMID_ECSA) << who;
      FreeBeacon(ap);
    }
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
    for (BeaconingAp& ap : aps) ieee80211_ap_chanswitch_cancel(ap.v);  // both stop: the next case starts clean
  }
  ic.ic_set_channel = nullptr;
  RemoveSecondAp();
}

// A radar switch with a count of 0 on a radio with two access points: each announces it once, and both BSSs and the
// radio are on the new channel at the next beacons, the second following the first that moved.
TEST_F(RadarTwoAccessPoints, ARadarSwitchCountOfZeroMovesBothAccessPointsAtTheirNextBeacons) {
  AddSecondAp(0x35);
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  BeaconingAp aps[2];
  OpenBoth(aps);
  if (HasFatalFailure()) return;
  const UCHAR csa[5] = {IEEE80211_ELEMID_CSA, 3, 1, 149, 0};
  ASSERT_EQ(ieee80211_dfs_change_channel(&vap, csa), 1);
  for (BeaconingAp& ap : aps) {
    ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
    ASSERT_TRUE(ap.bo.bo_chanswitch != nullptr && ap.bo.bo_chanswitch[0] == IEEE80211_ELEMID_CSA);
    EXPECT_EQ(ap.bo.bo_chanswitch[4], 0);
  }
  for (BeaconingAp& ap : aps) ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
  EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]);
  for (BeaconingAp& ap : aps) {
    EXPECT_EQ(ap.v->iv_bsschan, &ic.ic_channels[7]) << (ap.v == &vap ? "first" : "second");
    EXPECT_FALSE(ieee80211_vap_word(&ap.v->iv_flags) & IEEE80211_F_CHANSWITCH_IE);
    FreeBeacon(ap);
  }
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  RemoveSecondAp();
}

// The first access point counts a switch down to its end and moves the radio before the second has sent a beacon of
// it (a count of 5 from radar, or a count of 0 asked for): the second follows the radio at its next beacon update,
// announces nothing of a switch that is over, and the radio moves only once.
TEST_F(RadarTwoAccessPoints, AnAccessPointThatNeverAnnouncedTheSwitchFollowsTheRadio) {
  static std::vector<UCHAR> unannounced_moves;
  AddSecondAp(0x36);
  ic.ic_set_channel = [](ieee80211_radio* r, ieee80211_channel* c) {
    unannounced_moves.push_back(c->ic_ieee);
    r->ic_curchan = c;
    return 0;
  };
  for (const bool radar : {true, false}) {
    SCOPED_TRACE(radar ? "radar, count 5" : "a switch asked for with count 0");
    unannounced_moves.clear();
    BeaconingAp aps[2];
    OpenBothOnARadarChannel(aps);
    if (HasFatalFailure()) return;
    BeaconingAp& first = aps[0];
    BeaconingAp& late = aps[1];
    if (radar) {
      ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
    } else {
      ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
      const UCHAR csa[5] = {IEEE80211_ELEMID_CSA, 3, 1, 149, 0};
      ASSERT_EQ(ieee80211_dfs_change_channel(&vap, csa), 1);
    }
    for (int i = 0; i < 7; ++i) ieee80211_beacon_update(first.bss, &first.bo, first.beacon, 0);
    ASSERT_EQ(unannounced_moves, std::vector<UCHAR>{149}) << "the first access point did not move the radio";
    for (int i = 0; i < 3; ++i) EXPECT_GE(ieee80211_beacon_update(late.bss, &late.bo, late.beacon, 0), 0);
    EXPECT_EQ(unannounced_moves, std::vector<UCHAR>{149}) << "the radio moved again";
    EXPECT_EQ(late.v->iv_bsschan, &ic.ic_channels[7]) << "the second BSS stayed on the channel the radio left";
    EXPECT_TRUE(late.bo.bo_chanswitch == nullptr || late.bo.bo_chanswitch[0] != IEEE80211_ELEMID_CSA)
        << "the second access point announces a switch that is over";
    EXPECT_FALSE(ieee80211_vap_word(&late.v->iv_flags) & IEEE80211_F_CHANSWITCH_IE);
    EXPECT_EQ(late.v->iv_chanchange_count, 0);
    for (BeaconingAp& ap : aps) {
      FreeBeacon(ap);
      ieee80211_ap_chanswitch_cancel(ap.v);  // both stop: the next case starts clean
    }
    ic.ic_radio_flags_ext.clear(IEEE80211_FEXT_DOTH);
  }
  ic.ic_set_channel = nullptr;
  RemoveSecondAp();
}

// The second access point sent no beacon since the first began moving the radio: it follows every move it missed,
// by an extended switch too (announced by it or not), and through two moves in a row. Its desired channel follows as
// well, also when the radio's restart of every running vdev already gave it the new channel: the restart completes
// onto the desired channel and would otherwise take the radio back to the channel left.
TEST_F(RadarTwoAccessPoints, ALaggingAccessPointFollowsEveryMoveItMissed) {
  static std::vector<UCHAR> lag_follow_moves;
  static bool lag_follow_restarts;
  AddSecondAp(0x37);
  ic.ic_set_channel = [](ieee80211_radio* r, ieee80211_channel* c) {
    lag_follow_moves.push_back(c->ic_ieee);
    r->ic_curchan = c;
    if (lag_follow_restarts)  // as the offload radio does: every running access point's vdev restarts on it
      wlan_iterate_vap_list(r, [](void*, ieee80211_vap* v) {
        if (v->iv_opmode == IEEE80211_M_HOSTAP && v->iv_state_info.iv_state == IEEE80211_VAP_STATE_RUN)
          v->iv_bsschan = v->iv_ic->ic_curchan;
      }, nullptr);
    return 0;
  };
  enum class LagCase {
    kExtendedNeverAnnounced,
    kExtendedAnnouncedBehind,
    kTwoMoves,
    kRestartMovedItAlready,
    kMoreMovesThanTheRadioRemembers
  };
  const struct {
    LagCase what;
    const char* name;
    std::vector<UCHAR> moves;
    int target;
  } lag_cases[] = {
      {LagCase::kExtendedNeverAnnounced, "extended switch the second never announced", {6}, 1},
      {LagCase::kExtendedAnnouncedBehind, "extended switch the second announced, its move not due", {6}, 1},
      {LagCase::kTwoMoves, "two moves before the second's next beacon", {149, 60}, 4},
      {LagCase::kRestartMovedItAlready, "the radio's restart moved the second's BSS channel", {149}, 7},
      // The first move, off the second's channel, is older than the radio remembers: the second still ends up on
      // the radio's channel, not on one it left nine moves ago.
      {LagCase::kMoreMovesThanTheRadioRemembers,
       "nine moves before the second's next beacon",
       {149, 60, 149, 60, 149, 60, 149, 60, 149},
       7},
  };
  for (const auto& lc : lag_cases) {
    SCOPED_TRACE(lc.name);
    lag_follow_moves.clear();
    lag_follow_restarts = lc.what == LagCase::kRestartMovedItAlready;
    ic.ic_curchan = &ic.ic_channels[2];
    for (int i : {2, 4, 7, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
    ic.ic_channels[4].ic_extflags = 0;
    BeaconingAp aps[2];
    OpenBoth(aps);
    if (HasFatalFailure()) return;
    BeaconingAp& first = aps[0];
    BeaconingAp& late = aps[1];
    late.v->iv_des_mode = IEEE80211_MODE_11A;
    late.v->iv_des_chan[IEEE80211_MODE_11A] = &ic.ic_channels[2];
    const auto asked_switch = [&](UCHAR chan) {
      ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
      const UCHAR csa[5] = {IEEE80211_ELEMID_CSA, 3, 1, chan, 0};
      ASSERT_EQ(ieee80211_dfs_change_channel(&vap, csa), 1);
      for (int i = 0; i < 2; ++i) ieee80211_beacon_update(first.bss, &first.bo, first.beacon, 0);
      ic.ic_radio_flags_ext.clear(IEEE80211_FEXT_DOTH);
    };
    if (lc.what == LagCase::kExtendedNeverAnnounced || lc.what == LagCase::kExtendedAnnouncedBehind) {
      ASSERT_TRUE(ieee80211_start_ecsa(&ic, 6, IEEE80211_MODE_11G));
      for (int i = 0; i < 5; ++i) {
        ieee80211_beacon_update(first.bss, &first.bo, first.beacon, 0);
        if (lc.what == LagCase::kExtendedAnnouncedBehind) ieee80211_beacon_update(late.bss, &late.bo, late.beacon, 0);
      }
      first.v->iv_chanswitch_flag = 1;  // as the first's beacon transmit status marks the end of its countdown
      first.v->iv_chanswitch_target = &ic.ic_channels[1];
      ieee80211_extended_channel_switch(first.v);
    } else {
      for (const UCHAR chan : lc.moves) asked_switch(chan);
    }
    if (HasFatalFailure()) return;
    ASSERT_EQ(lag_follow_moves, lc.moves) << "the first access point did not move the radio";
    for (int i = 0; i < 3; ++i) EXPECT_GE(ieee80211_beacon_update(late.bss, &late.bo, late.beacon, 0), 0);
    EXPECT_EQ(lag_follow_moves, lc.moves) << "the second access point moved the radio";
    EXPECT_EQ(late.v->iv_bsschan, &ic.ic_channels[lc.target]) << "the second BSS stayed behind";
    EXPECT_EQ(late.v->iv_des_chan[IEEE80211_MODE_11A], &ic.ic_channels[lc.target])
        << "the second BSS's restart would complete onto the channel left";
    EXPECT_FALSE(ieee80211_vap_word(&late.v->iv_flags) & IEEE80211_F_CHANSWITCH_IE);
    for (BeaconingAp& ap : aps) {
      FreeBeacon(ap);
      ieee80211_ap_chanswitch_cancel(ap.v);  // both stop: the next case starts clean
    }
  }
  ic.ic_set_channel = nullptr;
  RemoveSecondAp();
}

// Radar while both access points of the radio count down an announced switch: the radar's choice replaces the
// element of each BSS, not only of the one that takes the radar switch, so every BSS moves where its beacons say.
TEST_F(RadarTwoAccessPoints, RadarReplacesTheAnnouncedSwitchOfEveryAccessPoint) {
  AddSecondAp(0x34);
  ic.ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
  for (int i : {2, 7, 8}) ic.ic_channels[i].ic_flags &= ~IEEE80211_CHAN_DISALLOWED;
  ic.ic_channels[2].ic_extflags |= 0x10;
  BeaconingAp aps[2];
  OpenBoth(aps);
  if (HasFatalFailure()) return;
  const auto beacon_of = [](BeaconingAp& ap) {
    ieee80211_beacon_update(ap.bss, &ap.bo, ap.beacon, 0);
    if (ap.bo.bo_chanswitch != nullptr && ap.bo.bo_chanswitch[0] == IEEE80211_ELEMID_CSA) {
      ap.said_chan = ap.bo.bo_chanswitch[3];
      ap.said_count = ap.bo.bo_chanswitch[4];
    }
  };
  ieee80211_start_csa(&ic, 6);
  for (int i = 0; i < 2; ++i)
    for (BeaconingAp& ap : aps) beacon_of(ap);
  ASSERT_EQ(aps[1].said_chan, 6);
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  ASSERT_EQ(ic.ic_chanswitch_chan, 149);
  for (BeaconingAp& ap : aps) {
    beacon_of(ap);
    const char* who = ap.v == &vap ? "first" : "second";
    EXPECT_EQ(ap.said_chan, 149) << who << " access point still names the earlier target";
    EXPECT_EQ(ap.said_count, ic.ic_chanswitch_count) << who << " access point's count is not announced afresh";
  }
  for (int i = 0; i < 6; ++i)
    for (BeaconingAp& ap : aps) beacon_of(ap);
  for (BeaconingAp& ap : aps) {
    const char* who = ap.v == &vap ? "first" : "second";
    ASSERT_TRUE(ieee80211_chan_is_real(ap.v->iv_bsschan)) << who;
    EXPECT_EQ(ap.v->iv_bsschan->ic_ieee, ap.said_chan) << who << " BSS went elsewhere than its beacons said";
    EXPECT_FALSE(ap.v->iv_flags & IEEE80211_F_CHANSWITCH_IE) << who << " still announces a switch";
    FreeBeacon(ap);
  }
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  RemoveSecondAp();
}

TEST_F(RadarChannel, RadarWhileWaitingMovesEveryVapAtOnceAndOtherCasesDoNothing) {
  static ieee80211_channel* set_to;
  set_to = nullptr;
  ic.ic_set_channel = [](ieee80211_radio*, ieee80211_channel* c) {
    set_to = c;
    return 0;
  };
  vap.iv_state_info.iv_state = IEEE80211_VAP_STATE_DFS_WAIT;
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  EXPECT_EQ(set_to, &ic.ic_channels[7]);
  EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]);
  EXPECT_EQ(bss.ni_chan, &ic.ic_channels[7]);
  EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  // No channel left: the BSS stays.
  ic.ic_channels[7].ic_extflags |= 0x10;
  EXPECT_EQ(ieee80211_dfs_change_channel(&vap, nullptr), 0);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]);
  // A station radio, a vap in no waiting or running state, and an IBSS vap are left alone.
  set_to = nullptr;
  ic.ic_channels[7].ic_extflags = 0;
  for (auto [radio_mode, state, vap_mode] : {std::tuple{IEEE80211_M_STA, 5, IEEE80211_M_HOSTAP},
                                             std::tuple{IEEE80211_M_HOSTAP, 0, IEEE80211_M_HOSTAP},
                                             std::tuple{IEEE80211_M_HOSTAP, 5, IEEE80211_M_IBSS}}) {
    ic.ic_opmode = radio_mode;
    vap.iv_state_info.iv_state = (ULONG)state;
    vap.iv_opmode = vap_mode;
    ieee80211_mark_dfs(&ic, &ic.ic_channels[7]);
    EXPECT_EQ(set_to, nullptr);
    EXPECT_FALSE(ic.ic_radio_flags & IEEE80211_F_CHANSWITCH);
  }
  EXPECT_EQ(ic.ic_channels[7].ic_flags & IEEE80211_CHAN_DISALLOWED, IEEE80211_CHAN_DISALLOWED)
      << "marked by the access-point radio all the same";
  // The clearing slot takes every entry of the frequency.
  ieee80211_clear_chan_dfs_flags_slot(&ic, &ic.ic_channels[2]);
  EXPECT_FALSE(ic.ic_channels[2].ic_flags & IEEE80211_CHAN_DISALLOWED);
  EXPECT_FALSE(ic.ic_channels[8].ic_flags & IEEE80211_CHAN_DISALLOWED);
}

TEST_F(RadarChannel, CheckRunsOnlyOnRadarChannelsAndOnlyWithAVapToHold) {
  ASSERT_NE(ic.ic_cac_timer, nullptr);
  struct {
    const char* name;
    ULONG dfs;  // the channel's DFS bit
    UCHAR ext;
    UCHAR radar_flags;
    ULONG state;
    int result;
    bool running;
  } cases[] = {
      {"no radar detection required", 0, 0x00, 0, 2, 1, false},
      {"a passive channel without radar detection", 0, IEEE80211_CHAN_EXT_PASSIVE, 0, 2, 1, false},
      {"check skipped by the user", IEEE80211_CHAN_DFS, 0, IEEE80211_RADAR_SKIP_CAC, 2, 1, false},
      {"only an access point still in INIT", IEEE80211_CHAN_DFS, 0, 0, 0, 0, false},
      {"an access point starting its BSS", IEEE80211_CHAN_DFS, 0, 0, 2, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ic.ic_curchan->ic_flags = (ic.ic_curchan->ic_flags & ~IEEE80211_CHAN_DFS) | c.dfs;
    ic.ic_curchan->ic_extflags = c.ext;
    ic.ic_radar_flags = (UCHAR)(IEEE80211_RADAR_ATTACHED | c.radar_flags);
    vap.iv_state_info.iv_state = c.state;
    EXPECT_EQ(ieee80211_dfs_cac_start(&ic), c.result);
    EXPECT_EQ((ic.ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING) != 0, c.running);
    EXPECT_EQ(vap.iv_state_info.iv_state, c.running ? (ULONG)IEEE80211_VAP_STATE_DFS_WAIT : c.state);
    ieee80211_dfs_cac_cancel(&ic);
    EXPECT_FALSE(ic.ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING);
  }
}

TEST_F(RadarChannel, CheckEndsOnTheSimulatedClockAndRadarDuringItMovesTheWaitingBss) {
  ic.ic_curchan->ic_flags |= IEEE80211_CHAN_DFS;
  vap.iv_state_info.iv_state = 2;
  ASSERT_EQ(ieee80211_dfs_cac_start(&ic), 0);
  vk::kernel::AdvanceMs(59000);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT);
  vk::kernel::AdvanceMs(1000);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_RUN);
  EXPECT_FALSE(ic.ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING);
  // A second start: radar half-way stops the check and moves the radio and the waiting vap at once.
  vap.iv_state_info.iv_state = 2;
  ASSERT_EQ(ieee80211_dfs_cac_start(&ic), 0);
  vk::kernel::AdvanceMs(30000);
  vk::kernel::Settle();
  ieee80211_mark_dfs(&ic, &ic.ic_channels[2]);
  EXPECT_FALSE(ic.ic_radar_flags & IEEE80211_RADAR_CAC_RUNNING);
  EXPECT_EQ(vap.iv_bsschan, &ic.ic_channels[7]);
  EXPECT_EQ(ic.ic_curchan, &ic.ic_channels[7]);
  vk::kernel::AdvanceMs(60000);
  vk::kernel::Settle();
  EXPECT_EQ(vap.iv_state_info.iv_state, (ULONG)IEEE80211_VAP_STATE_DFS_WAIT) << "the stopped check never ends it";
}

}  // namespace
