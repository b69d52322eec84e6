// Channel table, lookups, arithmetic and the channel calls of the upper layers.
#include "tests/umac/core/core80211_fixture.h"

namespace core80211_test {
namespace {

using ChannelServices = Core80211Test;

// With no band flag the number alone picks the rule: 1 gives 2407 + 5 * 1 = 2412, 20 gives 2512 +
// 5 * 20 = 2612, and 27 is already on the 5 GHz rule, 5000 + 5 * 27 = 5135. Channel 14 is the
// exception at 2484, with or without the 2.4 GHz flag.
TEST(ChannelArithmetic, Ieee2MhzVectors) {
  struct {
    ULONG chan, flags, mhz;
  } cases[] = {
      {14, 0, 2484}, {1, 0, 2412}, {36, IEEE80211_CHAN_5GHZ, 5180}, {20, 0, 2612}, {27, 0, 5135},
      {6, IEEE80211_CHAN_2GHZ, 2437}, {14, IEEE80211_CHAN_2GHZ, 2484}, {15, IEEE80211_CHAN_2GHZ, 2512},
      {165, IEEE80211_CHAN_5GHZ, 5825}, {26, 0, 2732}, {149, 0, 5745},
  };
  for (const auto& c : cases) EXPECT_EQ(ieee80211_ieee2mhz(c.chan, c.flags), c.mhz) << c.chan << "/" << c.flags;
}

TEST(ChannelArithmetic, ModeNamesAndChan2Mode) {
  EXPECT_STREQ(ieee80211_phymode_name(0), "AUTO");
  EXPECT_STREQ(ieee80211_phymode_name(13), "11NGHT40");
  EXPECT_STREQ(ieee80211_phymode_name(24), "11ACVHT80_2G");
  // Modes run from 0 to 24, so 25 is the first number past the name table and has to come back as
  // null instead of reading beyond it.
  EXPECT_EQ(ieee80211_phymode_name(25), nullptr);
  struct {
    ULONG flags, mode;
  } cases[] = {
      {IEEE80211_CHAN_108G, 6},
      {IEEE80211_CHAN_T, 5},
      {IEEE80211_CHAN_A | IEEE80211_CHAN_DFS, 1},
      {IEEE80211_CHAN_PUREG, 3},
      {IEEE80211_CHAN_G, 3},
      {IEEE80211_CHAN_B, 2},
      {IEEE80211_CHAN_FHSS, 4},
      {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 7},
      {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS, 12},
      {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40MINUS, 17},
      {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, 19},
      {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT80, 24},
  };
  for (const auto& c : cases) {
    // The number stays 36 even for the 2.4 GHz flag sets, so the expected mode can come from the
    // flags alone.
    ieee80211_channel ch = Chan(36, c.flags);
    EXPECT_EQ(ieee80211_chan2mode(&ch), c.mode) << std::hex << c.flags;
  }
}

// No radio is attached here, but the fixture is still needed: its SetUp sends the log lines to the
// debugger, where LinesWith reads them.
TEST_F(ChannelServices, ChannelWithoutFlagsMapsTo11bAndLogs) {
  ieee80211_channel ch = Chan(1, 0);
  EXPECT_EQ(ieee80211_chan2mode(&ch), 2u);
  EXPECT_EQ(LinesWith("ieee80211_chan2mode: cannot map channel to mode; freq 2412 flags 0x0"), 1);
}

TEST_F(ChannelServices, FindDot11ChannelExactAndFallback) {
  Attach();
  ic->ic_opmode = IEEE80211_M_STA;
  ieee80211_channel* vht80 = ieee80211_find_dot11_channel(ic, 36, IEEE80211_MODE_11AC_VHT80);
  ASSERT_NE(vht80, nullptr);
  EXPECT_EQ(vht80->ic_ieee, 36);
  EXPECT_TRUE(vht80->ic_flags & IEEE80211_CHAN_VHT80);
  // Comparing pointers shows that a lookup hands out the radio's own table entry and not a copy,
  // which is why later steps can block an entry through the pointer Find returns.
  EXPECT_EQ(vht80, offload().Find(36, IEEE80211_CHAN_VHT80));
  // Either secondary direction for the combined HT40 modes.
  ieee80211_channel* ht40 = ieee80211_find_dot11_channel(ic, 40, IEEE80211_MODE_11NA_HT40);
  ASSERT_NE(ht40, nullptr);
  // Channel 40 pairs with 36 below it, so the combined HT40 mode has to resolve to the minus
  // entry.
  EXPECT_TRUE(ht40->ic_flags & IEEE80211_CHAN_HT40MINUS);
  // An explicit mode gets no narrower substitute from this call: 165 has no 80 MHz entry, so the
  // result is null.
  EXPECT_EQ(ieee80211_find_dot11_channel(ic, 165, IEEE80211_MODE_11AC_VHT80), nullptr);
  // Mode 0 falls back to the best mode a station may use: VHT20 on 5 GHz, HT20 on 2.4 GHz.
  EXPECT_EQ(ieee80211_find_dot11_channel(ic, 36, 0), offload().Find(36, IEEE80211_CHAN_VHT20));
  EXPECT_EQ(ieee80211_find_dot11_channel(ic, 6, 0), offload().Find(6, IEEE80211_CHAN_HT20));
  // An IBSS radio without the HT20 configuration stays legacy.
  ic->ic_opmode = IEEE80211_M_IBSS;
  EXPECT_EQ(ieee80211_find_dot11_channel(ic, 36, 0), offload().Find(36, IEEE80211_CHAN_A));
  // An access point starts from the widest mode the request allows.
  ic->ic_opmode = IEEE80211_M_STA;
  // The radio itself is back in station mode, so it is the last argument that makes this lookup
  // start at VHT80, where the station lookups for mode 0 stopped at 20 MHz.
  ieee80211_channel* ap = ieee80211_find_dot11_channel_extend(ic, 44, 0, 1, IEEE80211_M_HOSTAP);
  EXPECT_EQ(ap, offload().Find(44, IEEE80211_CHAN_VHT80));
  // A requested mode caps the width: channel 44 has a VHT80 entry, yet asking for HT20 must not
  // return anything wider.
  ap = ieee80211_find_dot11_channel_extend(ic, 44, IEEE80211_MODE_11NA_HT20, 1, IEEE80211_M_HOSTAP);
  EXPECT_EQ(ap, offload().Find(44, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20));
  // A group owner without 11ac for Wi-Fi Direct skips the VHT steps.
  ap = ieee80211_find_dot11_channel_extend(ic, 44, 0, 1, IEEE80211_M_P2P_GO);
  // With VHT skipped, the widest step left is HT40, and 44 pairs with 48 above it, hence the plus
  // entry.
  EXPECT_EQ(ap, offload().Find(44, IEEE80211_CHAN_HT40PLUS));
  // Radar-blocked entries are skipped by lookups by frequency.
  offload().Find(36, IEEE80211_CHAN_VHT20)->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  EXPECT_EQ(ieee80211_find_channel(ic, 5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20), nullptr);
  // The radar mark belongs to one table entry, not to the channel number, so the station lookup
  // steps down from the blocked VHT20 entry to the HT20 entry of the same channel.
  EXPECT_EQ(ieee80211_find_dot11_channel(ic, 36, 0), offload().Find(36, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20));
}

TEST_F(ChannelServices, SupportedPhymodesInFixedOrder) {
  Attach();
  // One slot for each mode number from 0 to 24, so the first call below cannot run out of room.
  ULONG modes[25];
  ULONG count = 0;
  ASSERT_EQ(wlan_get_supported_phymodes(ic, modes, &count, 25), STATUS_SUCCESS);
  std::vector<ULONG> got(modes, modes + count);
  // The modes are not sorted by number, so the comparison is on the whole sequence; a change in
  // the order fails here even when the set of modes stays the same.
  EXPECT_EQ(got, (std::vector<ULONG>{2, 1, 3, 11, 12, 8, 9, 10, 7, 19, 16, 17, 15}));
  // Five slots cannot hold the 13 modes found above, so the call fails with a status instead of
  // returning a shortened list.
  EXPECT_EQ(wlan_get_supported_phymodes(ic, modes, &count, 5), (NTSTATUS)0x80000005);
  // On that failure count reports 25, the size that fits every mode, and not the 13 this radio
  // supports.
  EXPECT_EQ(count, 25u);
}

TEST_F(ChannelServices, ChannelInitRefusesBadCountsAndKeepsMaps) {
  Attach();
  const ULONG caps = ic->ic_phymode_caps;
  UCHAR active[IEEE80211_CHAN_BYTES];
  // The snapshot is taken after a good attach, so the loop can prove that a refused call leaves
  // both the capability bits and the active map as they were.
  RtlCopyMemory(active, ic->ic_chan_active, sizeof(active));
  for (ULONG bad : {0u, 255u}) {
    const ULONG saved = ic->ic_channel_count;
    ic->ic_channel_count = bad;
    ieee80211_chan_init(ic, 0);
    // The real count goes back before anything else runs, because later loops and the teardown
    // work on the same radio.
    ic->ic_channel_count = saved;
    EXPECT_EQ(ic->ic_phymode_caps, caps);
    EXPECT_TRUE(RtlEqualMemory(active, ic->ic_chan_active, sizeof(active)));
  }
  EXPECT_EQ(LinesWith("invalid number of channels specified: 255"), 1);
  EXPECT_EQ(LinesWith("invalid number of channels specified: 0"), 1);
  // The helper is true for a channel that is not active. Checking 36 as active and 35 as not shows
  // that the preserved map is a populated one and not merely unchanged.
  EXPECT_FALSE(ieee80211_chan_bit_clear(ic->ic_chan_active, 36));
  EXPECT_TRUE(ieee80211_chan_bit_clear(ic->ic_chan_active, 35));
}

TEST_F(ChannelServices, RefreshSkipsBlockedAndMovesOffAVanishedChannel) {
  Attach();
  ieee80211_channel* first = &ic->ic_channels[0];  // channel 1, 11B
  ASSERT_EQ(first->ic_ieee, 1);
  // A channel number has one entry per mode it supports, so all entries of channel 1 must be
  // blocked before the number itself drops out of the active map.
  for (ULONG i = 0; i < ic->ic_channel_count; ++i)
    if (ic->ic_channels[i].ic_ieee == 1) ic->ic_channels[i].ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  // Attaching may already have made offload calls; clearing them lets the exact comparison below
  // see the refresh alone.
  offload().ClearCalls();
  ieee80211_chan_init(ic, 1);
  EXPECT_TRUE(ieee80211_chan_bit_clear(ic->ic_chan_active, 1));
  EXPECT_EQ(ic->ic_curchan->ic_ieee, 2);
  // The vacated entry is remembered as the previous channel although it is now blocked.
  EXPECT_EQ(ic->ic_prevchan, first);
  // The order matters: the scanner hears of the changed list before the radio is tuned to channel
  // 2.
  EXPECT_EQ(offload().calls, (std::vector<std::string>{"scan_channel_list_changed", "set_channel:2"}));
}

TEST_F(ChannelServices, ChannelListByModeAndCapacity) {
  Attach();
  ieee80211_channel* out[64];
  // The return value doubles as the count: zero or more is the number of entries written, while a
  // failure status is negative as an NTSTATUS.
  NTSTATUS n = wlan_get_channel_list(ic, IEEE80211_MODE_11AC_VHT80, out, 64);
  ASSERT_EQ(n, 24);
  for (LONG i = 0; i < n; ++i) EXPECT_TRUE(out[i]->ic_flags & IEEE80211_CHAN_VHT80);
  // A capacity of 23 is one short of the 24 entries, and the call reports failure instead of
  // returning the first 23.
  EXPECT_EQ(wlan_get_channel_list(ic, IEEE80211_MODE_11AC_VHT80, out, 23), (NTSTATUS)0x80000005);
  EXPECT_EQ(wlan_get_channel_list(ic, IEEE80211_MODE_11B, out, 64), 14);
}

TEST_F(ChannelServices, WidthCentreOffsetAndSubchannels) {
  Attach();
  // The four channels of an 80 MHz block share one centre, (5180 + 5240) / 2 = 5210. For 40 MHz
  // the centre lies 10 MHz towards the secondary: 5180 + 10 and 5200 - 10 both give 5190. The
  // offset is 1 for a secondary above, -1 for one below and 0 for a 20 MHz entry.
  struct {
    ULONG ieee, flags;
    ULONG center, width;
    int offset;
  } cases[] = {
      {36, IEEE80211_CHAN_VHT80, 5210, 80, 1},  {40, IEEE80211_CHAN_VHT80, 5210, 80, -1},
      {44, IEEE80211_CHAN_VHT80, 5210, 80, 1},  {48, IEEE80211_CHAN_VHT80, 5210, 80, -1},
      {36, IEEE80211_CHAN_HT40PLUS, 5190, 40, 1}, {40, IEEE80211_CHAN_HT40MINUS, 5190, 40, -1},
      {36, IEEE80211_CHAN_VHT20, 5180, 20, 0},  {6, IEEE80211_CHAN_HT40PLUS, 2447, 40, 1},
  };
  for (const auto& c : cases) {
    ieee80211_channel* ch = offload().Find(c.ieee, c.flags);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ieee80211_chan_center_freq(ic, ch), c.center) << c.ieee;
    EXPECT_EQ(ieee80211_chan_width_mhz(ch), c.width) << c.ieee;
    EXPECT_EQ(ieee80211_chan_sec_offset(ch), c.offset) << c.ieee;
    // The wide-channel test returns the signed offset and not a plain 1, so callers may test it
    // for nonzero but must not compare it with 1.
    EXPECT_EQ(ieee80211_is_wide_channel(ch), c.offset);
  }
  ieee80211_channel* v80 = offload().Find(44, IEEE80211_CHAN_VHT80);
  // The block around 5210 covers 5170 to 5250. A 20 MHz channel at 5180 covers 5170 to 5190 and
  // lies inside; one at 5260 starts at 5250, and a shared edge is no overlap.
  EXPECT_EQ(ieee80211_chan_overlaps(ic, v80, 5180, 20), 1);
  EXPECT_EQ(ieee80211_chan_overlaps(ic, v80, 5260, 20), 0);  // touches the block's edge only

  // The hook takes no channel argument and works from the radio's current one, so that has to be
  // set before each call.
  ic->ic_curchan = v80;
  ieee80211_subchannel_list subs;
  ieee80211_radio_default_hook(ic, &subs);
  ASSERT_EQ(subs.count, 4u);
  // The list ascends from the bottom of the block, 36, 40, 44, 48, even though the current channel
  // is 44.
  for (ULONG i = 0; i < 4; ++i) EXPECT_EQ(subs.chans[i]->ic_ieee, 36 + 4 * i);
  ic->ic_curchan = offload().Find(40, IEEE80211_CHAN_HT40MINUS);
  ieee80211_radio_default_hook(ic, &subs);
  ASSERT_EQ(subs.count, 2u);
  // For the 40 MHz pair the secondary comes second, although 36 is the lower number here.
  EXPECT_EQ(subs.chans[1]->ic_ieee, 36);
}

TEST(ChannelAccessors, AnyMarkerNullAndFlags) {
  EXPECT_EQ(wlan_channel_frequency(IEEE80211_CHAN_ANY), 0xFFFFu);
  // 255 is also the number wlan_set_channel takes as a request for any channel; a null pointer
  // gives 0 instead, so the two cases stay distinguishable.
  EXPECT_EQ(wlan_channel_ieee(IEEE80211_CHAN_ANY), 255u);
  EXPECT_EQ(wlan_channel_ieee(nullptr), 0u);
  ieee80211_channel c = Chan(52, IEEE80211_CHAN_A | IEEE80211_CHAN_DFS);
  EXPECT_TRUE(wlan_channel_is_dfs(&c));
  // The DFS flag alone does not satisfy this accessor; it answers from the extended flags and
  // turns true below once RADAR_FOUND is set.
  EXPECT_FALSE(wlan_channel_is_dfs_flagext(&c));
  EXPECT_FALSE(wlan_channel_is_passive(&c, 1));
  c.ic_extflags = IEEE80211_CHAN_EXT_PASSIVE | IEEE80211_CHAN_EXT_PASSIVE_LIFTED;
  EXPECT_TRUE(wlan_channel_is_passive(&c, 1));
  // With 0 as second argument the lifted mark cancels the passive one; with 1 the channel still
  // counts as passive.
  EXPECT_FALSE(wlan_channel_is_passive(&c, 0));
  c.ic_extflags = IEEE80211_CHAN_EXT_RADAR_FOUND;
  EXPECT_TRUE(wlan_channel_is_dfs_flagext(&c));
  ieee80211_channel legacy = Chan(34, IEEE80211_CHAN_A);  // 5170 MHz
  EXPECT_TRUE(wlan_channel_is_legacy_5170(&legacy));
  EXPECT_TRUE(wlan_channel_is_wfd_social(&legacy));
  EXPECT_FALSE(wlan_channel_is_legacy_5170(&c));
  EXPECT_EQ(ieee80211_check_chan_mode(nullptr, 19, IEEE80211_CHAN_ANY), STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_check_chan_mode(nullptr, 0, &c), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_check_chan_mode(nullptr, 1, &c), STATUS_SUCCESS);
  ieee80211_channel st = Chan(42, IEEE80211_CHAN_ST);
  // Mode 25 has no name in the mode table, but it is accepted for a channel with the ST flag and
  // refused for the 11A channel.
  EXPECT_EQ(ieee80211_check_chan_mode(nullptr, 25, &st), STATUS_SUCCESS);
  EXPECT_EQ(ieee80211_check_chan_mode(nullptr, 25, &c), STATUS_INVALID_PARAMETER);
}

TEST_F(ChannelServices, DesiredPhymodeAndPhylist) {
  Attach();
  ieee80211_vap* vap = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(vap, nullptr);
  EXPECT_EQ(wlan_set_desired_phymode(vap, IEEE80211_MODE_11AC_VHT80), STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_des_mode, 19u);
  EXPECT_EQ(LinesWith("wlan_set_desired_phymode: set iv_des_mode = 19"), 1);
  // The 2.4 GHz VHT80 mode is a valid number, 24, but this radio does not support it; 40 is no
  // mode at all. Both are refused and the stored mode stays 19.
  EXPECT_EQ(wlan_set_desired_phymode(vap, IEEE80211_MODE_11AC_VHT80_2G), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_set_desired_phymode(vap, 40), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(vap->iv_des_mode, 19u);

  const ULONG with_any[] = {8, 0};
  EXPECT_EQ(wlan_set_desired_phylist(vap, with_any, 2), STATUS_SUCCESS);
  // Mode 0 in the list means any mode and swallows the rest: only bit 0 remains and mode 8 is
  // dropped.
  EXPECT_EQ(vap->iv_des_modes, 1u);
  const ULONG two[] = {8, 19};
  EXPECT_EQ(wlan_set_desired_phylist(vap, two, 2), STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_des_modes, IEEE80211_MODE_BIT(8) | IEEE80211_MODE_BIT(19));
  const ULONG bad[] = {8, 24, 19};
  EXPECT_EQ(wlan_set_desired_phylist(vap, bad, 3), STATUS_INVALID_PARAMETER);
  // The list is taken in order and stops at the refused 24: mode 8 is already stored, 19 is never
  // reached, and the earlier mask of 8 and 19 is gone. Callers cannot count on the old mask after
  // a failure.
  EXPECT_EQ(vap->iv_des_modes, IEEE80211_MODE_BIT(8));
  EXPECT_EQ(wlan_set_desired_phylist(vap, two, 0), STATUS_INVALID_PARAMETER);
  // The array holds two modes, so a count of 26 has to be refused on the count itself, before the
  // list is walked.
  EXPECT_EQ(wlan_set_desired_phylist(vap, two, 26), STATUS_INVALID_PARAMETER);
  wlan_vap_delete(vap);
}

TEST_F(ChannelServices, SetChannel) {
  Attach();
  ieee80211_vap* sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  // The second vap never asks for a specific channel, so whatever changes on it later comes from
  // the station's request.
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(sta && ap);
  // A station whose desired channel is "any" cannot take "any".
  EXPECT_EQ(sta->iv_des_chan[0], IEEE80211_CHAN_ANY);
  EXPECT_EQ(wlan_set_channel(sta, 255), STATUS_INVALID_PARAMETER);
  // An access point stores "any" for its desired mode.
  EXPECT_EQ(wlan_set_channel(ap, 255), STATUS_SUCCESS);
  EXPECT_EQ(ap->iv_des_chan[0], IEEE80211_CHAN_ANY);
  EXPECT_EQ(wlan_set_channel(sta, 200), STATUS_INVALID_PARAMETER);  // no such channel
  offload().ClearCalls();

  // A vap that is not up only records its wish.
  EXPECT_EQ(wlan_set_channel(sta, 44), STATUS_SUCCESS);
  // Desired mode AUTO takes the first entry of the number: 11A.
  EXPECT_EQ(sta->iv_des_mode, 1u);
  EXPECT_EQ(sta->iv_sec_chan, 1);
  // The wish is stored in the slot of its mode, here 1 for 11A, while slot 0 held the "any" marker
  // checked at the start.
  EXPECT_EQ(sta->iv_des_chan[1], offload().Find(44, IEEE80211_CHAN_A));
  EXPECT_TRUE(offload().calls.empty());

  // Once up, the radio moves and every vap follows.
  sta->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(wlan_set_channel(sta, 44), STATUS_SUCCESS);
  EXPECT_EQ(ic->ic_curchan, offload().Find(44, IEEE80211_CHAN_A));
  EXPECT_EQ(ic->ic_curmode, 1);
  // The access point is not marked ready and still gets the new channel, along with a flag that
  // its beacon must be updated.
  EXPECT_EQ(ap->iv_bsschan, ic->ic_curchan);
  EXPECT_EQ(ap->iv_bcn_chan_update, 1);
  EXPECT_EQ(offload().calls, (std::vector<std::string>{"set_channel:44"}));

  // A desired VHT80 mode picks the 80-MHz entry and its secondary side.
  sta->iv_des_mode = IEEE80211_MODE_11AC_VHT80;
  EXPECT_EQ(wlan_set_channel(sta, 48), STATUS_SUCCESS);
  // The stored side is 3 when the secondary lies below, as for 48 in an 80 MHz block, and was 1
  // for the 20 MHz entry above.
  EXPECT_EQ(sta->iv_sec_chan, 3);
  EXPECT_EQ(ic->ic_curchan, offload().Find(48, IEEE80211_CHAN_VHT80));

  // A desired mode out of range (a reset may leave one) is refused rather than used as an index.
  const ULONG saved_mode = sta->iv_des_mode;
  sta->iv_des_mode = IEEE80211_MODE_NONE;
  EXPECT_EQ(wlan_set_channel(sta, 36), STATUS_INVALID_PARAMETER);
  sta->iv_des_mode = saved_mode;

  // A channel not usable for operation is refused.
  for (ULONG i = 0; i < ic->ic_channel_count; ++i)
    if (ic->ic_channels[i].ic_ieee == 149) ic->ic_channels[i].ic_flags |= IEEE80211_CHAN_DISALLOWED;
  EXPECT_EQ(wlan_set_channel(sta, 149), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sta->iv_des_mode, (ULONG)IEEE80211_MODE_11AC_VHT80);  // a refusal changes nothing
  EXPECT_EQ(sta->iv_sec_chan, 3);

  // With channel-switch announcements on, a ready vap announces instead of switching.
  ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_CSA_ON_SET_CHANNEL);
  offload().ClearCalls();
  EXPECT_EQ(wlan_set_channel(sta, 36), STATUS_SUCCESS);
  EXPECT_TRUE(offload().calls.empty());
  // The radio is still on 48 from the VHT80 step, so the request for 36 has not been applied to it
  // yet.
  EXPECT_EQ(ic->ic_curchan->ic_ieee, 48);
  wlan_vap_delete(sta);
  wlan_vap_delete(ap);
}

TEST_F(ChannelServices, RadarBlockedEntriesAreNeverFoundNorMadeCurrent) {
  Attach();
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_NE(ap, nullptr);
  // A vap that is not ready would only record its wish, so without this flag the check that the
  // current channel stays put would prove nothing.
  ap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
  struct {
    ULONG number, mode;
  } cases[] = {{52, IEEE80211_MODE_AUTO}, {100, IEEE80211_MODE_11NA_HT20}, {6, IEEE80211_MODE_11NG_HT20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    for (ULONG i = 0; i < ic->ic_channel_count; ++i)
      if (ic->ic_channels[i].ic_ieee == c.number) ic->ic_channels[i].ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
    // With every entry of the number blocked, no pass value may find one, including 2, which falls
    // back to other entries further down.
    for (ULONG pass : {0u, 1u, 2u})
      EXPECT_EQ(ieee80211_find_dot11_channel_extend(ic, c.number, c.mode, pass, IEEE80211_M_HOSTAP), nullptr);
    ap->iv_des_mode = c.mode;
    // Both fields are preset so that a refusal that still wrote to them would show.
    ap->iv_sec_chan = 2;
    ieee80211_channel* before = ic->ic_curchan;
    EXPECT_EQ(wlan_set_channel(ap, c.number), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ic->ic_curchan, before);
    EXPECT_EQ(ap->iv_des_mode, c.mode);
    EXPECT_EQ(ap->iv_sec_chan, 2);
  }
  // With only the exact entry blocked, the fallback picks another entry of the number.
  offload().Find(108, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20)->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
  ieee80211_channel* c = ieee80211_find_dot11_channel_extend(ic, 108, IEEE80211_MODE_11NA_HT20, 2, IEEE80211_M_HOSTAP);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ic_ieee, 108);
  // The blocked entry has the same channel number, so the number alone would not tell the fallback
  // from a wrong match.
  EXPECT_EQ(c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND, 0);
  wlan_vap_delete(ap);
}

TEST_F(ChannelServices, OtherVapChannels) {
  Attach();
  ieee80211_vap* v[3];
  const ULONG chans[3] = {36, 6, 36};
  for (int i = 0; i < 3; ++i) {
    v[i] = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
    ASSERT_NE(v[i], nullptr);
    v[i]->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
    // Flags of 0 ask for no particular mode; only the frequency of the entry matters to this test.
    v[i]->iv_bsschan = offload().Find(chans[i], 0);
  }
  ULONG freqs[4] = {};
  // The count goes in as the capacity and comes back as the number of frequencies, so it is set
  // again before each call.
  LONG count = 4;
  EXPECT_EQ(wlan_get_other_vap_channels(ic, nullptr, &count, freqs), STATUS_SUCCESS);
  // Three ready vaps on 36, 6 and 36 give two results: the repeated 5180 is reported once, in the
  // place where it was first met.
  EXPECT_EQ(count, 2);
  EXPECT_EQ(freqs[0], 5180u);
  EXPECT_EQ(freqs[1], 2437u);
  count = 4;
  // Leaving out the vap on channel 6 leaves two vaps on 36, which again collapse into one
  // frequency.
  EXPECT_EQ(wlan_get_other_vap_channels(ic, v[1], &count, freqs), STATUS_SUCCESS);
  EXPECT_EQ(count, 1);
  count = 2;  // room for one entry only
  EXPECT_EQ(wlan_get_other_vap_channels(ic, nullptr, &count, freqs), (NTSTATUS)0x80000005);
  EXPECT_EQ(count, 2);
  count = 0;
  EXPECT_EQ(wlan_get_other_vap_channels(ic, nullptr, &count, freqs), (NTSTATUS)0x80000005);
  for (auto* x : v) wlan_vap_delete(x);
}

}  // namespace
}  // namespace core80211_test
