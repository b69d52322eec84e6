// The protocol module's channels: the local list built from the radio's channel table, the operating-channel
// settings, the restriction by other BSSes, a peer's Channel List and the negotiation channel choice.
#include <cstring>
#include <memory>
#include <vector>

#include "p2p_prot_fixture.h"

namespace {

using namespace p2ptest;

class P2pProtChanTest : public P2pProtFixture {};

// The channel-list code's temporary arrays come from the device's allocator instance and go back to it.
TEST_F(P2pProtChanTest, TemporaryArraysGoBackToTheDevicesAllocator) {
  // The allocator is a local while osdev_ belongs to the fixture, so the instance pointer is put
  // back to null before the test ends; otherwise later frees could go through a destroyed object.
  DeviceAllocator device;
  osdev_.AmemInstance = device.instance();
  // The baseline is read after the instance exists, so blocks it already holds do not count as
  // leaks of the two calls below.
  const int64_t device_blocks = DeviceLiveBlocks();
  wlan_p2p_prot_set_op_chanlist(&prot_, 1);
  p2pbuf buf;
  uint8_t out[64];
  p2pbuf_init(&buf, out, sizeof(out));
  EXPECT_EQ(p2p_prot_add_single_channel_list(&prot_, &buf, 81, 6), STATUS_SUCCESS);
  EXPECT_EQ(DeviceLiveBlocks(), device_blocks);
  EXPECT_EQ(LiveBlocks(), 0) << "nothing taken from or given back to the default instance";
  osdev_.AmemInstance = nullptr;
}

TEST_F(P2pProtChanTest, LocalListFromTheRegulatoryChannels) {
  wlan_p2p_prot_set_op_chanlist(&prot_, 1);
  EXPECT_EQ(Bytes(prot_.country, prot_.country + 3), (Bytes{'U', 'S', 4}));
  ASSERT_EQ(prot_.chanlist.reg_classes, 2u);
  EXPECT_EQ(prot_.chanlist.reg_class[0].reg_class, 81);
  // Channel 11 is missing because it is marked unsafe. Channel 6 stays although its HT40 record is
  // dropped, since the table has another record for it.
  EXPECT_EQ(Channels(prot_.chanlist, 0), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13}));
  EXPECT_EQ(prot_.chanlist.reg_class[1].reg_class, 115);
  EXPECT_EQ(Channels(prot_.chanlist, 1), (std::vector<uint8_t>{36, 40, 44}));
  EXPECT_TRUE(Logged("remove unsafe channel, freq=2462, ieee=11"));
  EXPECT_TRUE(Logged("remove ht40 channel at 2.4g, freq=2437, ieee=6"));
  EXPECT_TRUE(Logged("remove unsupported channel, freq=5240, ieee=48"));
  EXPECT_TRUE(Logged("remove unsupported channel, freq=5745, ieee=149"));
  EXPECT_TRUE(Logged("Added 15 p2p channels"));
  // 12 channels of class 81 plus 3 of class 115 make 15, so index 14 is the last one, channel 44.
  // The discovery list follows the order of the class list.
  EXPECT_EQ(prot_.num_disc_chans, 15);
  EXPECT_EQ(prot_.disc_chans[14], 44);
  // Preferred 2.4-GHz channel 6 in 11NG HT20 is in the table: exact match.
  EXPECT_EQ(ic_->WfdOpChan, 6);
  EXPECT_EQ(ic_->WfdPhyMode, static_cast<uint32_t>(IEEE80211_MODE_11NG_HT20));
  EXPECT_EQ(ic_->WfdRegClass, 81);
  EXPECT_EQ(prot_.op_chan, 6);
  EXPECT_EQ(prot_.op_reg_class, 81);
  EXPECT_EQ(ic_->ic_sap_op_chan, 6);

  // Radar channels join the list once the passive-channel setting allows them, whatever the country code.
  ic_->ic_passive_chan_setting = 1;
  // Three bytes are copied without the terminator: 0x44 0x45 0x20, the values the log line below
  // must show.
  memcpy(ic_->ic_country.iso, "DE ", 3);
  // With 0 as second argument the list is rebuilt here because the country differs from the stored
  // one. The repeat call below, with the same country, leaves it alone. Tests that need a rebuild
  // under an unchanged country pass 1.
  wlan_p2p_prot_set_op_chanlist(&prot_, 0);
  EXPECT_EQ(Channels(prot_.chanlist, 1), (std::vector<uint8_t>{36, 40, 44, 48}));
  EXPECT_TRUE(Logged("country code changed:from 0x55 0x53 0x4 to 0x44 0x45 0x20"));
  // Earlier calls already logged "Added", so the log must be emptied before its absence can prove
  // that no rebuild took place.
  vk::kernel::ClearDebugOutput();
  wlan_p2p_prot_set_op_chanlist(&prot_, 0);
  EXPECT_TRUE(Logged("country code no changed"));
  EXPECT_FALSE(Logged("Added"));
}

// Checks the fallback order for the group-owner channel: the exact channel and phy mode, then
// another channel with that phy mode, then the default channel. A forced channel keeps its number
// and takes a phy mode it supports, or goes to the default if it cannot be used.
TEST_F(P2pProtChanTest, OperatingChannelAlternativesAndDefault) {
  struct Case {
    const char* name;
    uint32_t band, mode2g, mode5g;
    uint8_t chan2g, chan5g;
    uint32_t force;
    uint8_t forced_chan;
    uint32_t forced_mode;
    uint8_t want_chan;
    uint32_t want_mode;
    uint8_t want_class;
  };
  // The mode columns hold settings, while want_mode holds the mapped phy mode. In the first row
  // 5-GHz setting 1 becomes mode 7. In the second, 2.4-GHz setting 2 becomes mode 8, channel 11 is
  // disallowed, and the first table record with mode 8 is channel 13, not 1.
  const Case cases[] = {
      {"exact 5 GHz", 1, 0, 1, 0, 40, 0, 0, 0, 40, 7, 115},
      {"disallowed channel: first record of the phy mode", 0, 2, 0, 11, 0, 0, 0, 0, 13, 8, 81},
      {"no record of the phy mode: default channel", 1, 0, 5, 0, 36, 0, 0, 0, 1, 8, 81},
      {"forced channel, other phy mode", 0, 0, 0, 0, 0, 1, 40, 1, 40, 7, 115},
      {"forced channel not usable: default", 0, 0, 0, 0, 0, 1, 11, 8, 1, 8, 81},
  };
  // The rows share one prot_ and ic_, so all eight inputs are written on each pass; a forced
  // channel left over from one row would otherwise decide the next.
  for (const Case& c : cases) {
    ic_->WfdPreferredBand = c.band;
    ic_->WfdPreferred2GPhyMode = c.mode2g;
    ic_->WfdPreferred5GPhyMode = c.mode5g;
    ic_->WfdPreferred2GOpChan = c.chan2g;
    ic_->WfdPreferred5GOpChan = c.chan5g;
    ic_->WfdForceSetOpChan = c.force;
    ic_->ic_forced_chan = c.forced_chan;
    ic_->ic_forced_phymode = c.forced_mode;
    wlan_p2p_prot_set_op_chanlist(&prot_, 1);
    EXPECT_EQ(ic_->WfdOpChan, c.want_chan) << c.name;
    EXPECT_EQ(ic_->WfdPhyMode, c.want_mode) << c.name;
    EXPECT_EQ(ic_->WfdRegClass, c.want_class) << c.name;
    EXPECT_EQ(prot_.op_chan, c.want_chan) << c.name;
  }
}

TEST_F(P2pProtChanTest, SoftApChannel) {
  struct Case {
    const char* name;
    uint8_t sap_chan;
    uint32_t sap_mode, force, ht40, ics;
    uint8_t want_chan;
    uint32_t want_mode;
  };
  // This list matters for the default channel, which is 1 here. Rows ending on channels 13 and 44
  // show that the other searches use the radio's table, as neither channel is in this list.
  prot_.chanlist = List({{115, {36, 40}}, {81, {1, 6}}});
  const Case cases[] = {
      {"exact", 40, 7, 0, 0, 0, 40, 7},
      {"disallowed channel: first record of the phy mode", 11, 8, 0, 0, 0, 13, 8},
      {"forced: the channel's own phy mode", 44, 1, 1, 0, 0, 44, 7},
      {"no record: default channel", 36, 19, 0, 0, 0, 1, 8},
  };
  for (const Case& c : cases) {
    ic_->ic_sap_op_chan = c.sap_chan;
    ic_->ic_sap_phymode = c.sap_mode;
    ic_->WfdForceSetOpChan = c.force;
    p2p_prot_get_sap_chan(&prot_);
    EXPECT_EQ(ic_->ic_sap_op_chan, c.want_chan) << c.name;
    EXPECT_EQ(ic_->ic_sap_phymode, c.want_mode) << c.name;
  }
  // With 2.4-GHz HT40 enabled the soft AP follows the group-owner channel.
  ic_->WfdForceSetOpChan = 0;
  // This switch lets setting 3 map to HT40+ instead of falling back to HT20. It also lets the
  // rebuilt list carry class 83, which the last check of this test relies on.
  ic_->WfdEnable2GHT40 = 1;
  ic_->WfdPreferred2GOpChan = 6;
  ic_->WfdPreferred2GPhyMode = 3;  // HT40 on 2.4 GHz: the HT40+ record of channel 6
  wlan_p2p_prot_set_op_chanlist(&prot_, 1);
  EXPECT_EQ(ic_->WfdPhyMode, static_cast<uint32_t>(IEEE80211_MODE_11NG_HT40PLUS));
  EXPECT_EQ(ic_->WfdRegClass, 83);
  EXPECT_EQ(ic_->ic_sap_op_chan, 6);
  EXPECT_EQ(ic_->ic_sap_phymode, static_cast<uint32_t>(IEEE80211_MODE_11NG_HT40PLUS));
  EXPECT_TRUE(p2p_chan_list_includes(&prot_.chanlist, 83, 6));
}

// The same setting number means different modes per band: 3 gives 11 on 2.4 GHz with HT40 enabled,
// 8 without it, and 15 on 5 GHz. Unknown settings end in a fixed mode, 8 for setting 9 on 2.4 GHz
// and 19 for setting 7 on 5 GHz.
TEST_F(P2pProtChanTest, PreferredPhyModeMapping) {
  struct Case {
    uint32_t band, setting, enable_ht40, want;
  };
  // Channel 200 is in no table: the mapped mode stays, apart from the not-found replacements.
  const Case cases[] = {
      {0, 0, 0, 2}, {0, 1, 0, 3},  {0, 2, 0, 8},  {0, 3, 1, 11}, {0, 3, 0, 8}, {0, 9, 0, 8},
      {1, 0, 0, 1}, {1, 1, 0, 7},  {1, 2, 0, 9},  {1, 3, 0, 15}, {1, 4, 0, 16}, {1, 5, 0, 19}, {1, 7, 0, 19},
  };
  for (const Case& c : cases) {
    ic_->WfdPreferredBand = c.band;
    ic_->WfdPreferred2GPhyMode = c.setting;
    // The setting goes into both bands' fields, so the result also proves that WfdPreferredBand
    // picks which one is read.
    ic_->WfdPreferred5GPhyMode = c.setting;
    ic_->WfdPreferred2GOpChan = 200;
    ic_->WfdPreferred5GOpChan = 200;
    ic_->WfdEnable2GHT40 = c.enable_ht40;
    p2p_prot_get_op_param(&prot_);
    EXPECT_EQ(ic_->WfdPhyMode, c.want) << c.band << "/" << c.setting;
    EXPECT_EQ(ic_->WfdOpChan, 200);
  }
  EXPECT_TRUE(Logged("Invalid regPhyMode 9"));
  ic_->ic_bSetICSChanPyh = 1;
  ic_->ic_sap_op_chan = 44;
  p2p_prot_get_op_param(&prot_);
  EXPECT_EQ(ic_->ic_sap_op_chan, 44) << "an operating-system sharing channel is kept";
}

TEST_F(P2pProtChanTest, FailedChannelQueryFallsBackToChannelsOneToEleven) {
  // Makes the next allocation fail, which is the 2040-byte buffer of the channel query. The second
  // query further down succeeds again.
  FailAllocs() = 1;
  p2p_prot_get_chan_list(&prot_);
  ASSERT_EQ(prot_.chanlist.reg_classes, 1u);
  EXPECT_EQ(prot_.chanlist.reg_class[0].reg_class, 81);
  EXPECT_EQ(Channels(prot_.chanlist, 0), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_TRUE(Logged("Error: failed to alloc param buf, size=2040"));
  EXPECT_TRUE(Logged("Replace with default channel list of channel 1-11"));
  EXPECT_EQ(ic_->WfdOpChan, 11) << "the default channel of the fallback list";

  // A query that works but finds no channels is a different outcome from a failed one: no 1-11
  // replacement is made and the list stays empty.
  ic_->ic_channel_count = 0;
  // The first call filled the list, so it is cleared to show that the second call adds nothing.
  memset(&prot_.chanlist, 0, sizeof(prot_.chanlist));
  p2p_prot_get_chan_list(&prot_);
  EXPECT_EQ(prot_.chanlist.reg_classes, 0u) << "a query without usable channels leaves the list empty";
  EXPECT_TRUE(Logged("error, no channles."));
}

TEST_F(P2pProtChanTest, DefaultChannel) {
  struct Case {
    p2p_chan_list list;
    uint8_t want;
  };
  // Channel 11 wins when listed, even in class 83 behind other classes. Without it the first
  // class-81 channel is taken, then the first channel of the list. An empty list still yields 11,
  // so callers get a nonzero channel.
  const Case cases[] = {
      {List({{115, {36, 40}}, {81, {1, 6}}}), 1},
      {List({{115, {36, 40}}, {81, {1, 6}}, {83, {11}}}), 11},
      {List({{115, {44}}, {124, {149}}}), 44},
      {List({}), 11},
  };
  for (const Case& c : cases) {
    prot_.chanlist = c.list;
    EXPECT_EQ(p2p_prot_get_default_chan(&prot_), c.want);
  }
}

TEST_F(P2pProtChanTest, LocalListTestsAndCopies) {
  prot_.chanlist = List({{81, {1, 6, 11}}, {115, {36}}});
  memcpy(prot_.country, "US\x04", 3);
  // 2437 MHz is channel 6, which is listed; 2442 MHz is channel 7, which is not.
  EXPECT_EQ(wlan_p2p_prot_chan_supported(&prot_, 2437), 1);
  EXPECT_EQ(wlan_p2p_prot_chan_supported(&prot_, 2442), 0);
  EXPECT_EQ(wlan_p2p_prot_chan_in_chanlist(&prot_, 36), 1);
  // Channel 6 is listed under class 81, so the pair 115/6 must not match even though both numbers
  // occur in the list.
  EXPECT_EQ(wlan_p2p_prot_class_chan_in_chanlist(&prot_, 115, 6), 0);
  p2p_chan_list out;
  // The fill pattern makes the memcmp below fail if any part of the structure is left uncopied.
  memset(&out, 0xCC, sizeof(out));
  EXPECT_EQ(wlan_p2p_prot_get_chanlist(&prot_, &out), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&out, &prot_.chanlist, sizeof(out)), 0);
  EXPECT_EQ(wlan_p2p_prot_get_chanlist(&prot_, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_p2p_prot_get_chanlist(nullptr, &out), STATUS_INVALID_PARAMETER);

  uint8_t area[32];
  p2pbuf b;
  p2pbuf_init(&b, area, sizeof(area));
  ASSERT_EQ(p2p_prot_add_single_channel_list(&prot_, &b, 115, 44), STATUS_SUCCESS);
  // Attribute id, then the length 6 in two little-endian bytes, then the body: three country
  // bytes, the class, a channel count of 1 and the channel. Channel 44 is written although the
  // local list lacks it, so the caller's choice is not checked against that list.
  EXPECT_EQ(Bytes(area, b.pos), (Bytes{11, 6, 0, 'U', 'S', 4, 115, 1, 44}));
  FailAllocs() = 1;
  EXPECT_EQ(p2p_prot_add_single_channel_list(&prot_, &b, 115, 44), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(Logged("Error: failed to alloc param buf, size=256"));

  prot_.num_disallowed_chans = 60;
  memset(prot_.disallowed_chans, 0, sizeof(prot_.disallowed_chans));
  // A nonzero entry far into the array must still be honoured; the rest is zeroed so that channel
  // 8 passes.
  prot_.disallowed_chans[49] = 7;
  EXPECT_EQ(p2p_prot_is_valid_channel(&prot_, 7), 0);
  EXPECT_EQ(p2p_prot_is_valid_channel(&prot_, 8), 1);
  // Channel 48 depends on the second argument, which admits passive channels. Channels 149 and 100
  // stay unusable even with it set.
  EXPECT_EQ(p2p_prot_is_usable_chan(Chan(48), 0), 0);
  EXPECT_EQ(p2p_prot_is_usable_chan(Chan(48), 1), 1);
  EXPECT_EQ(p2p_prot_is_usable_chan(Chan(149), 1), 0);
  EXPECT_EQ(p2p_prot_is_usable_chan(Chan(100), 1), 0);
}

// The return value says the channel is dictated by another BSS, while pref marks a mere
// preference. A single-channel radio is bound by its first other BSS; a multi-channel radio with
// one other BSS just prefers that channel, and with several it is bound again.
TEST_F(P2pProtChanTest, RestrictionByOtherBsses) {
  memcpy(prot_.country, "US\x04", 3);
  p2p_chan_list list = List({{81, {1, 6, 11}}, {115, {36, 40}}});
  struct Case {
    const char* name;
    std::vector<uint32_t> freqs;
    uint32_t multi;
    int want, want_pref;
    uint32_t want_freq;
    uint8_t want_class, want_chan;
  };
  // In the third row 2442 MHz is channel 7, not listed, and the listed 2437 behind it does not
  // help: restricted, with zero outputs. In the last row 5220 is channel 44, not listed, so 5180,
  // channel 36, is the last one that fits.
  const Case cases[] = {
      {"no other BSS", {}, 0, 0, 0, 0, 0, 0},
      {"single channel, in list", {2437}, 0, 1, 0, 2437, 81, 6},
      {"single channel, not in list", {2442, 2437}, 0, 1, 0, 0, 0, 0},
      {"multi channel, one BSS in list", {5200}, 1, 0, 1, 5200, 115, 40},
      {"multi channel, one BSS not in list", {5220}, 1, 0, 0, 0, 0, 0},
      {"multi channel, several: the last supported", {2412, 5180, 5220}, 1, 1, 0, 5180, 115, 36},
  };
  for (const Case& c : cases) {
    OtherBsses(c.freqs);
    MultiChannel(c.multi);
    // Seeding with 9 proves that the outputs are written, as zeros, even when nothing is found.
    int pref = 9;
    uint32_t freq = 9;
    uint8_t cls = 9, ch = 9;
    EXPECT_EQ(p2p_prot_is_op_chan_restricted(&prot_, &list, &pref, &freq, &cls, &ch), c.want) << c.name;
    EXPECT_EQ(pref, c.want_pref) << c.name;
    EXPECT_EQ(freq, c.want_freq) << c.name;
    EXPECT_EQ(cls, c.want_class) << c.name;
    EXPECT_EQ(ch, c.want_chan) << c.name;
  }
  // Without the radio's flag pair the radio's device parameter 20 decides, and the radio refuses to turn it on even
  // with multi-channel scheduling in hardware: one BSS restricts.
  OtherBsses({5200});
  ic_->ic_radio_flags_ext2 = 0;
  ic_->ic_radio_hwcaps |= IEEE80211_HWCAP_MCC;
  EXPECT_NE(wlan_set_device_param(ic_.get(), IEEE80211_DEVICE_PARAM_MULTI_CHANNEL, 1), STATUS_SUCCESS);
  int pref = 0;
  uint32_t freq = 0;
  uint8_t cls = 0, ch = 0;
  EXPECT_EQ(p2p_prot_is_op_chan_restricted(&prot_, &list, &pref, &freq, &cls, &ch), 1);
  MultiChannel(1);
  EXPECT_EQ(p2p_prot_is_op_chan_restricted(&prot_, &list, &pref, &freq, &cls, &ch), 0);
  EXPECT_EQ(pref, 1);
  ic_->ic_radio_flags_ext2 = 0;
  // More other BSSes than the query has room for: the query fails and nothing is restricted.
  OtherBsses({2412, 2417, 2422, 2427, 2432, 2437, 2442, 2447, 2452});
  // 2412 MHz is channel 1, which is in the list, so a successful query on this radio would have
  // returned 1; the 0 comes from the failure path.
  EXPECT_EQ(p2p_prot_is_op_chan_restricted(&prot_, &list, &pref, &freq, &cls, &ch), 0);
  EXPECT_TRUE(Logged("Error: wlan_get_bss_chan_list rets error"));
}

TEST_F(P2pProtChanTest, PeerChannelListAttribute) {
  memcpy(prot_.country, "US\x04", 3);
  struct Case {
    const char* name;
    Bytes body;
    uint32_t want_present, want_valid;
  };
  // The body is three country bytes, then class, count and channels. A differing third byte alone
  // is accepted. A foreign country with national classes has its list ignored but the frame stays
  // valid, whereas a count of 3 with one channel byte invalidates the frame.
  const Case cases[] = {
      {"same country", {'U', 'S', 0x20, 81, 1, 6}, 1, 1},
      {"other country, global classes", {'X', 'X', 4, 81, 1, 6}, 1, 1},
      {"other country, national classes", {'X', 'X', 0, 81, 1, 6}, 0, 1},
      {"truncated", {'U', 'S', 4, 81, 3, 6}, 0, 0},
  };
  for (const Case& c : cases) {
    rx_context ctx{};
    // Starts as valid so that the truncated row can show the flag being cleared.
    ctx.valid = 1;
    ctx.parsed.channel_list = c.body.data();
    ctx.parsed.channel_list_len = c.body.size();
    proc_channel_list_attrib(&prot_, &ctx);
    EXPECT_EQ(ctx.chan_list_present, c.want_present) << c.name;
    EXPECT_EQ(ctx.valid, c.want_valid) << c.name;
  }
  EXPECT_TRUE(Logged("diff. country code (rx=58 58 0) in chan list. Ours=55 53 4"));
  EXPECT_TRUE(Logged("Received invalid channel list attribute."));
}

struct ChoiceCase {
  const char* name;
  int is_resp;
  uint8_t status;
  uint32_t parsed, is_go, op_present;
  uint8_t peer_class, peer_chan;
  uint32_t common_valid;
  p2p_chan_list common;
  std::vector<uint32_t> bss;
  uint32_t multi, force;
  // Most refusals are reported through the request's status with a successful return; an error
  // return is expected just where a restriction leaves no compatible frequency.
  NTSTATUS want_ret;
  uint8_t want_status;
  // Set when the function itself replaced the status. A failure already present in the request is
  // kept and leaves this 0.
  int want_changed;
  bool want_local;  // the local list, else the request's common list
  uint8_t want_class, want_chan;
  std::vector<uint8_t> want_common_81;  // class-81 channels of the common list afterwards (when not empty)
};

TEST_F(P2pProtChanTest, NegotiationChannelChoice) {
  memcpy(prot_.country, "US\x04", 3);
  prot_.chanlist = List({{81, {1, 6, 11}}, {115, {36, 40}}});
  // The module's own channel, 115/40, is set once for all rows. Refused rows report it, and later
  // rows expect it unchanged, so the function must not overwrite it.
  prot_.op_reg_class = 115;
  prot_.op_chan = 40;
  // Channel 13 is in the common list below but must never be chosen, which forces the fallbacks in
  // rows where the peer asks for it.
  Chan(13)->ic_extflags = IEEE80211_CHAN_EXT_RADAR_FOUND;  // excluded
  const p2p_chan_list common = List({{81, {1, 6, 11, 13}}, {115, {36}}});
  // As group owner the order is restriction, preferred channel, peer's channel, module's channel,
  // first usable common one. With peer channel 13 excluded and 40 not common, channel 1 results;
  // once 40 is common, it wins. A client's response names 0/0 unless another BSS gives a
  // preference, and its confirmation follows the peer unless restricted: 2412 MHz turns the peer's
  // 11 into 1.
  const ChoiceCase cases[] = {
      {"OS failed the negotiation", 1, 1, 1, 1, 1, 81, 6, 1, common, {}, 0, 0, 0, 1, 0, true, 115, 40, {}},
      {"previous frame did not parse", 1, 0, 0, 1, 1, 81, 6, 1, common, {}, 0, 0, 0, 4, 1, true, 115, 40, {}},
      {"confirmation without peer op channel", 0, 0, 1, 0, 0, 0, 0, 1, common, {}, 0, 0, 0, 4, 1, true, 115, 40, {}},
      {"empty common list", 1, 0, 1, 1, 1, 81, 6, 1, List({}), {}, 0, 0, 0, 7, 1, true, 115, 40, {}},
      {"common list not valid", 1, 0, 1, 1, 1, 81, 6, 0, common, {}, 0, 0, 0, 7, 1, true, 115, 40, {}},
      {"single-channel radio: one-channel list", 1, 0, 1, 1, 1, 81, 1, 1, common, {2437}, 0, 0, 0, 0, 0, false, 81, 6,
       {6}},
      {"restricted without a compatible frequency", 1, 0, 1, 1, 1, 81, 1, 1, common, {5200}, 0, 0,
       STATUS_INVALID_PARAMETER, 7, 1, true, 115, 40, {}},
      {"GO: forced module channel", 1, 0, 1, 1, 1, 81, 1, 1, List({{115, {36, 40}}}), {}, 0, 1, 0, 0, 0, false, 115,
       40, {}},
      {"GO: preferred channel", 1, 0, 1, 1, 1, 81, 1, 1, common, {2462}, 1, 0, 0, 0, 0, false, 81, 11,
       {1, 6, 11, 13}},
      {"GO: peer's channel", 1, 0, 1, 1, 1, 81, 1, 1, common, {}, 0, 0, 0, 0, 0, false, 81, 1, {1, 6, 11, 13}},
      {"GO: peer's channel excluded, module's not common: first", 1, 0, 1, 1, 1, 81, 13, 1, common, {}, 0, 0, 0, 0, 0,
       false, 81, 1, {1, 6, 11, 13}},
      {"GO: module's channel unchanged", 1, 0, 1, 1, 1, 81, 13, 1, List({{81, {13}}, {115, {40}}}), {}, 0, 0, 0, 0, 0,
       false, 115, 40, {13}},
      {"client response: no preferred channel", 1, 0, 1, 0, 1, 81, 6, 1, common, {}, 0, 0, 0, 0, 0, true, 0, 0, {}},
      {"client response: preferred channel", 1, 0, 1, 0, 1, 81, 6, 1, common, {5180}, 1, 0, 0, 0, 0, true, 115, 36,
       {}},
      {"client confirmation: peer's channel", 0, 0, 1, 0, 1, 81, 11, 1, common, {}, 0, 0, 0, 0, 0, false, 81, 11,
       {1, 6, 11, 13}},
      {"client restricted to the station channel", 0, 0, 1, 0, 1, 81, 11, 1, common, {2412}, 0, 0, 0, 0, 0, false, 81,
       1, {1}},
  };
  for (const ChoiceCase& c : cases) {
    // A fresh request per row is needed because the call may change the status and shrink the
    // common list in place.
    p2p_prot_tx_req req{};
    req.status = c.status;
    req.prev_frame_parsed = c.parsed;
    req.is_go = c.is_go;
    req.op_chan_present = c.op_present;
    req.op_chan_attr[0] = 'U';
    req.op_chan_attr[1] = 'S';
    req.op_chan_attr[2] = 4;
    req.op_chan_attr[3] = c.peer_class;
    req.op_chan_attr[4] = c.peer_chan;
    req.peer_chan_list_present = c.common_valid;
    req.intersect_chan_list = c.common;
    OtherBsses(c.bss);
    MultiChannel(c.multi);
    ic_->WfdForceSetOpChan = c.force;
    int changed = 9;
    const p2p_chan_list* out = nullptr;
    uint8_t cls = 9, ch = 9;
    EXPECT_EQ(p2p_prot_check_and_set_chan_info(&prot_, &req, c.is_resp, &changed, &out, &cls, &ch), c.want_ret)
        << c.name;
    EXPECT_EQ(req.status, c.want_status) << c.name;
    EXPECT_EQ(changed, c.want_changed) << c.name;
    // Compares addresses, not contents: the caller gets a pointer into prot_ or into the request,
    // so the result lives no longer than these.
    EXPECT_EQ(out, c.want_local ? &prot_.chanlist : &req.intersect_chan_list) << c.name;
    EXPECT_EQ(cls, c.want_class) << c.name;
    EXPECT_EQ(ch, c.want_chan) << c.name;
    if (!c.want_common_81.empty()) {
      EXPECT_EQ(Channels(req.intersect_chan_list, 0), c.want_common_81) << c.name;
      // A restriction must cut the common list to one class with one channel. The row whose
      // class-81 part is just {13} has two classes and was never cut; it is skipped by the leading
      // G of its name, so renaming rows changes what is checked here.
      if (c.want_common_81.size() == 1 && c.name[0] != 'G') {
        EXPECT_EQ(req.intersect_chan_list.reg_classes, 1u) << c.name;
      }
    }
  }
  EXPECT_TRUE(Logged("Channel is in ic channels but mark as exclude."));
}

}  // namespace
