// The channel manager: vaps per frequency, two frequencies at most, switches, downs, listeners and its history.
#include <vector>

#include "tests/umac/core/core80211_fixture.h"
#include "umac/core/chanman.h"
#include "umac/core/vap.h"

namespace core80211_test {
namespace {

class ChanmanTest : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    Attach();
    cm = &ic->ic_chanman;
    for (ULONG i = 0; i < 5; i++) {
      vaps[i].iv_ic = ic;
      vaps[i].iv_unit = i;
    }
    for (int i = 0; i < 3; i++) chans[i].ic_freq = (USHORT)(5180 + 20 * i);
    chans[0].ic_ieee = 36;
  }
  void TearDown() override {
    ieee80211_ifdetach(ic);
    Core80211Test::TearDown();
  }
  // Frequency of the channel entry that lists the vap, 0 when none does.
  ULONG FreqOf(ULONG vap_id) {
    for (const ieee80211_chanman_chan& c : cm->cm_chans)
      for (const ieee80211_chanman_vap* e = c.first; e != nullptr; e = e->next)
        if (e->vap_id == vap_id) return IEEE80211_CHANMAN_FREQ(&c);
    return 0;
  }
  ULONG Entries(ULONG vap_id) {
    ULONG n = 0;
    for (const ieee80211_chanman_vap& e : cm->cm_vaps) n += e.vap_id == vap_id;
    return n;
  }
  struct Heard {
    ULONG vap_id, freq, up, used;
  };
  static void Listen(PVOID arg, ULONG vap_id, ULONG freq, ULONG up, ULONG used) {
    ((std::vector<Heard>*)arg)->push_back({vap_id, freq, up, used});
  }

  ieee80211_chanman* cm = nullptr;
  ieee80211_vap vaps[5] = {};
  ieee80211_channel chans[3] = {};
};

TEST_F(ChanmanTest, ThreeVapsOnTwoFrequenciesAndARefusedThird) {
  std::vector<Heard> heard;
  ASSERT_EQ(ieee80211_chanman_register_callback(ic, Listen, &heard), 0);
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[0], &chans[0]), 1);
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[1], &chans[1]), 1);
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[2], &chans[0]), 1);
  EXPECT_EQ(cm->cm_used, 2);
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[3], &chans[2]), 0);
  EXPECT_EQ(LinesWith("chanman: Remind - No free chan exist when bring up vap-3!"), 1);
  EXPECT_EQ(Entries(3), 0u);  // the refused vap holds no entry
  EXPECT_EQ(FreqOf(0), 5180u);
  EXPECT_EQ(FreqOf(2), 5180u);
  EXPECT_EQ(FreqOf(1), 5200u);
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[1].freq, 5200u);
  EXPECT_EQ(heard[1].used, 2u);
  // History: vap id, operation 1, result, channel number.
  EXPECT_EQ(cm->cm_history[0], (USHORT)(0 | 1 << 3 | 1 << 5 | 36 << 6));
  EXPECT_EQ(cm->cm_history[3] & 0x20, 0);
  // Once 5200 is given up the third frequency is allowed.
  EXPECT_EQ(cm->cm_down(cm, &vaps[1]), 1);
  EXPECT_EQ(heard.back().up, 0u);
  EXPECT_EQ(heard.back().used, 1u);
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[3], &chans[2]), 1);
  EXPECT_EQ(FreqOf(3), 5220u);
}

TEST_F(ChanmanTest, SwitchesRepeatedUpsAndUnknownDowns) {
  ASSERT_EQ(cm->cm_up_permitted(cm, &vaps[0], &chans[0]), 1);
  ASSERT_EQ(cm->cm_up_permitted(cm, &vaps[1], &chans[1]), 1);
  ASSERT_EQ(cm->cm_up_permitted(cm, &vaps[2], &chans[1]), 1);
  // A switch that would need a third frequency leaves the vap where it was.
  EXPECT_EQ(cm->cm_switch_permitted(cm, &vaps[2], &chans[2]), 0);
  EXPECT_EQ(LinesWith("chanman: Error - No free chan exist when switch chan for vap-2!"), 1);
  EXPECT_EQ(FreqOf(2), 5200u);
  // A switch onto the other used frequency is allowed.
  EXPECT_EQ(cm->cm_switch_permitted(cm, &vaps[2], &chans[0]), 1);
  EXPECT_EQ(FreqOf(2), 5180u);
  // The same vap brought up twice on one frequency keeps one entry.
  EXPECT_EQ(cm->cm_up_permitted(cm, &vaps[0], &chans[0]), 1);
  EXPECT_EQ(Entries(0), 1u);
  EXPECT_EQ(LinesWith("vap_id exist when bring up vap! echan/vchan = 5180/5180"), 1);
  // A down for a vap that never came up: a reminder, 1, no listener call.
  std::vector<Heard> heard;
  ASSERT_EQ(ieee80211_chanman_register_callback(ic, Listen, &heard), 0);
  EXPECT_EQ(cm->cm_down(cm, &vaps[4]), 1);
  EXPECT_EQ(LinesWith("chanman: Remind - Unable to find the vap-4"), 1);
  EXPECT_TRUE(heard.empty());
  // A switch of a vap without an entry takes one.
  EXPECT_EQ(cm->cm_switch_permitted(cm, &vaps[4], &chans[1]), 1);
  EXPECT_EQ(LinesWith("No entry found when switch chan for vap-4"), 1);
}

TEST_F(ChanmanTest, ListenerSlotsAndADisabledManager) {
  std::vector<Heard> heard;
  for (int i = 0; i < 3; i++) EXPECT_EQ(ieee80211_chanman_register_callback(ic, Listen, &heard), 0);
  EXPECT_EQ((ULONG)ieee80211_chanman_register_callback(ic, Listen, &heard), 0x3FFFFF66u);
  EXPECT_EQ((ULONG)ieee80211_chanman_register_callback(nullptr, Listen, &heard), 0x3FFFFFF3u);
  ASSERT_EQ(cm->cm_up_permitted(cm, &vaps[0], &chans[0]), 1);
  EXPECT_EQ(heard.size(), 3u);  // every listener hears the change
  // Not enabled: every decision permits and nothing is recorded.
  ieee80211_chanman_deinit(ic);
  cm->cm_flags &= ~IEEE80211_CHANMAN_ENABLED;
  ieee80211_chanman_init(ic);
  EXPECT_EQ(LinesWith("chanman is disbled"), 1);
  for (ULONG i = 0; i < 5; i++) EXPECT_EQ(chanman_chan_up_permitted(cm, &vaps[i], &chans[i % 3]), 1);
  EXPECT_EQ(chanman_chan_down(cm, &vaps[0]), 1);
  EXPECT_EQ(heard.size(), 3u);
}

}  // namespace
}  // namespace core80211_test
