// Operating classes, frequency conversions and channel-list operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "p2p_test_support.h"
#include "umac/p2p/p2p_chan_list.h"

namespace {

using p2ptest::Channels;
using p2ptest::List;

// Checks the channel arithmetic of the P2P code against tables of cases: frequency to operating
// class and channel, the way back, a radio channel with its width flags to a class, and the
// insert, lookup and intersection of channel lists. The third country octet decides how class
// numbers are read: with 4, class 81 is the 2.4 GHz band, while with 0x20 that band is class 12
// and 81 is refused. Functions with a status report failure as -1, those returning a frequency as
// kFail. The tests share no state.
const uint8_t kGlobal[3] = {'U', 'S', 4};
const uint8_t kNational[3] = {'U', 'S', 0x20};
constexpr uint32_t kFail = 0xFFFFFFFFu;

TEST(P2pChanListTest, FrequencyToClassAndChannel) {
  struct Case {
    uint32_t freq;
    int ok;
    uint8_t cls, ch;
  };
  // In 2.4 GHz the channel is (freq - 2407) / 5, so 2442 gives 7; 2484 is the exception, channel
  // 14 in a class of its own. In 5 GHz it is (freq - 5000) / 5, but 5190 is refused because it
  // lies between channels 36 and 40. From 5825 on the class changes from 124 to 125.
  const Case cases[] = {
      {2412, 0, 81, 1},    {2442, 0, 81, 7},    {2472, 0, 81, 13},   {2414, -1, 0, 0},   {2477, -1, 0, 0},
      {2484, 0, 82, 14},   {5170, -1, 0, 0},    {5180, 0, 115, 36},  {5240, 0, 115, 48}, {5190, -1, 0, 0},
      {5260, 0, 118, 52},  {5320, 0, 118, 64},  {5500, 0, 121, 100}, {5700, 0, 121, 140}, {5720, -1, 0, 0},
      {5745, 0, 124, 149}, {5805, 0, 124, 161}, {5825, 0, 125, 165}, {5845, 0, 125, 169}, {5040, 0, 112, 8},
      {5080, 0, 112, 16},  {0, -1, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t cls = 0, ch = 0;
    ASSERT_EQ(p2p_freq_to_channel(kGlobal, c.freq, &cls, &ch), c.ok) << c.freq;
    // After a refusal the two outputs are not checked, so callers should not count on their
    // contents.
    if (c.ok == 0) {
      EXPECT_EQ(cls, c.cls) << c.freq;
      EXPECT_EQ(ch, c.ch) << c.freq;
    }
  }
}

TEST(P2pChanListTest, ClassAndChannelToFrequency) {
  struct Case {
    const uint8_t* country;
    uint8_t cls, ch;
    uint32_t freq;
  };
  // This direction is looser than the one above: class 115 accepts channel 52, though 5260
  // converts to class 118, and class 120 accepts 37, giving 5000 + 5 * 37 = 5185. The national
  // class 1 does refuse 52.
  const Case cases[] = {
      {kGlobal, 81, 1, 2412},    {kGlobal, 81, 14, kFail},  {kGlobal, 83, 9, 2452},    {kGlobal, 84, 13, 2472},
      {kGlobal, 82, 14, 2484},   {kGlobal, 82, 13, kFail},  {kGlobal, 115, 52, 5260},  {kGlobal, 120, 37, 5185},
      {kGlobal, 115, 65, kFail}, {kGlobal, 121, 100, kFail}, {kGlobal, 128, 42, kFail}, {kGlobal, 124, 169, 5845},
      {kGlobal, 126, 165, kFail}, {kGlobal, 127, 161, 5805}, {kNational, 1, 36, 5180},  {kNational, 1, 52, kFail},
      {kNational, 3, 149, 5745}, {kNational, 5, 165, kFail}, {kNational, 12, 6, 2437},  {kNational, 30, 13, 2472},
      {kNational, 31, 14, 2484}, {kNational, 81, 6, kFail},  {kGlobal, 4, 6, kFail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p2p_chan_to_freq(c.country, c.cls, c.ch), c.freq) << int(c.cls) << "/" << int(c.ch);
  }
  // The variant without a country agrees with the global numbering on these two pairs.
  EXPECT_EQ(p2p_op_class_chan_to_freq(115, 52), 5260u);
  EXPECT_EQ(p2p_op_class_chan_to_freq(121, 100), kFail);
}

ieee80211_channel Chan(uint16_t freq, uint32_t flags, uint8_t ieee, uint8_t vht_center) {
  ieee80211_channel c{};
  c.ic_freq = freq;
  c.ic_flags = flags;
  c.ic_ieee = ieee;
  c.ic_vht_center = vht_center;
  return c;
}

TEST(P2pChanListTest, RadioChannelToClass) {
  struct Case {
    const char* name;
    ieee80211_channel chan;
    int ok;
    uint8_t cls, ch;
  };
  const uint32_t k5 = IEEE80211_CHAN_5GHZ, k2 = IEEE80211_CHAN_2GHZ;
  // The class depends on which half of a 40 MHz pair is primary: 36 with the upper neighbour is
  // 116, 40 with the lower one is 117. The limits come from the secondary channel, four numbers
  // away: 9 reaches 13 and passes, 10 would need 14; 5 reaches 1 and passes, 4 would need 0. For
  // 80 MHz the primary channel is reported, 40, not the centre 42.
  const Case cases[] = {
      {"HT40+ 36", Chan(5180, k5 | IEEE80211_CHAN_HT40PLUS, 36, 0), 0, 116, 36},
      {"HT40- 40", Chan(5200, k5 | IEEE80211_CHAN_HT40MINUS, 40, 0), 0, 117, 40},
      {"HT40+ 140", Chan(5700, k5 | IEEE80211_CHAN_HT40PLUS, 140, 0), -1, 0, 0},
      {"HT40- 144", Chan(5720, k5 | IEEE80211_CHAN_HT40MINUS, 144, 0), -1, 0, 0},
      {"HT40+ 157", Chan(5785, k5 | IEEE80211_CHAN_HT40PLUS, 157, 0), 0, 126, 157},
      {"HT40- 136", Chan(5680, k5 | IEEE80211_CHAN_HT40MINUS, 136, 0), 0, 123, 136},
      {"2.4 HT40+ 9", Chan(2452, k2 | IEEE80211_CHAN_HT40PLUS, 9, 0), 0, 83, 9},
      {"2.4 HT40+ 10", Chan(2457, k2 | IEEE80211_CHAN_HT40PLUS, 10, 0), -1, 0, 0},
      {"2.4 HT40- 5", Chan(2432, k2 | IEEE80211_CHAN_HT40MINUS, 5, 0), 0, 84, 5},
      {"2.4 HT40- 4", Chan(2427, k2 | IEEE80211_CHAN_HT40MINUS, 4, 0), -1, 0, 0},
      {"VHT80 40 centre 42", Chan(5200, k5 | IEEE80211_CHAN_VHT80, 40, 42), 0, 128, 40},
      {"VHT80 centre 50", Chan(5260, k5 | IEEE80211_CHAN_VHT80, 52, 50), -1, 0, 0},
      {"HT20 11", Chan(2462, k2 | IEEE80211_CHAN_HT20, 11, 0), 0, 81, 11},
      {"11a 165", Chan(5825, k5, 165, 0), 0, 125, 165},
  };
  for (const Case& c : cases) {
    uint8_t cls = 0, ch = 0;
    ASSERT_EQ(p2p_ieee_chan_to_reg_class(&c.chan, kGlobal, &cls, &ch), c.ok) << c.name;
    if (c.ok == 0) {
      EXPECT_EQ(cls, c.cls) << c.name;
      EXPECT_EQ(ch, c.ch) << c.name;
    }
  }
}

TEST(P2pChanListTest, SortedInsertAndLimits) {
  p2p_chan_list l{};
  // An insert answers 0 when added, 1 when already there and -1 when there is no room. The order
  // 11, 1, 6 makes it place channels at the end, the front and the middle.
  EXPECT_EQ(p2p_add_chan_to_chan_list(&l, 81, 11), 0);
  EXPECT_EQ(p2p_add_chan_to_chan_list(&l, 81, 1), 0);
  EXPECT_EQ(p2p_add_chan_to_chan_list(&l, 81, 6), 0);
  EXPECT_EQ(Channels(l, 0), (std::vector<uint8_t>{1, 6, 11}));
  EXPECT_EQ(p2p_add_chan_to_chan_list(&l, 81, 6), 1);
  EXPECT_EQ(p2p_add_chan_to_chan_list(&l, 81, 13), 0);
  EXPECT_EQ(Channels(l, 0), (std::vector<uint8_t>{1, 6, 11, 13}));

  p2p_chan_list full{};
  // Counting down from 40 to 21 adds exactly 20 channels, each in front of the ones before, so the
  // whole array is shifted every time.
  for (uint8_t ch = 40; ch > 20; ch--) ASSERT_EQ(p2p_add_chan_to_chan_list(&full, 115, ch), 0);
  EXPECT_EQ(full.reg_class[0].channel[0], 21);
  EXPECT_EQ(full.reg_class[0].channel[19], 40);
  EXPECT_EQ(p2p_add_chan_to_chan_list(&full, 115, 50), -1) << "21st channel of a class";
  EXPECT_EQ(p2p_add_chan_to_chan_list(&full, 115, 30), 1) << "present channels still answer 1";
  // Ten more classes join 115, which fills the eleven slots.
  for (uint8_t c = 1; c < 11; c++) ASSERT_EQ(p2p_add_chan_to_chan_list(&full, c, 1), 0);
  EXPECT_EQ(full.reg_classes, 11u);
  EXPECT_EQ(p2p_add_chan_to_chan_list(&full, 200, 1), -1) << "12th class";
  EXPECT_EQ(full.reserved[0] | full.reserved[5], 0);

  // The first lookup searches by channel number alone; the second also needs the class, so 6 is
  // found under 81 and not under 115.
  EXPECT_EQ(p2p_chan_list_has_chan(&l, 13), 1);
  EXPECT_EQ(p2p_chan_list_has_chan(&l, 36), 0);
  EXPECT_EQ(p2p_chan_list_includes(&l, 81, 6), 1);
  EXPECT_EQ(p2p_chan_list_includes(&l, 115, 6), 0);
}

TEST(P2pChanListTest, Intersection) {
  struct Case {
    const char* name;
    p2p_chan_list a, b, expect;
  };
  // The result follows the order of the first list, for classes and for channels. A class with no
  // shared channel takes up no slot: in the third case 81 drops out and 115 comes first.
  const Case cases[] = {
      {"example", List({{81, {1, 6, 11}}}), List({{81, {6, 11, 13}}, {115, {36}}}), List({{81, {6, 11}}})},
      {"no common class", List({{81, {1, 6, 11}}}), List({{115, {36, 40}}}), List({})},
      {"empty class reused", List({{81, {1}}, {115, {36, 40}}}), List({{81, {6}}, {115, {40, 44}}}),
       List({{115, {40}}})},
      {"a's order kept", List({{115, {48, 36}}, {81, {1}}}), List({{81, {1}}, {115, {36, 48}}}),
       List({{115, {48, 36}}, {81, {1}}})},
  };
  for (const Case& c : cases) {
    p2p_chan_list out;
    // The output starts as garbage and is compared octet by octet, so the intersection must also
    // clear the slots it does not use.
    memset(&out, 0xCC, sizeof(out));
    p2p_chan_list_intersect(&c.a, &c.b, &out);
    EXPECT_EQ(memcmp(&out, &c.expect, sizeof(out)), 0) << c.name;
  }
}

TEST(P2pChanListTest, SupportsFrequencyAndSupportedChannels) {
  p2p_chan_list l = List({{81, {1, 6, 11}}, {115, {36}}});
  uint8_t cls = 0, ch = 0;
  EXPECT_EQ(p2p_chan_list_supports_freq(kGlobal, &l, 2437, &cls, &ch), 1);
  EXPECT_EQ(p2p_chan_list_supports_freq(kGlobal, &l, 5200, &cls, &ch), 0);
  EXPECT_EQ(cls, 115) << "the conversion is reported even when the list lacks it";
  EXPECT_EQ(ch, 40);
  // The values probe the edges of three ranges: 1 to 14, 36 to 48 and 149 to 165. Channel 169 is
  // refused here even though 5845 converts to it.
  for (uint32_t c : {1u, 14u, 36u, 48u, 149u, 165u}) EXPECT_EQ(wlan_p2p_prot_supported_chan(c), 1) << c;
  for (uint32_t c : {0u, 15u, 52u, 100u, 144u, 169u}) EXPECT_EQ(wlan_p2p_prot_supported_chan(c), 0) << c;
}

}  // namespace
