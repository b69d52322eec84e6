// Default rate sets per phy mode, frequency-to-channel conversion and the channel lookup by the radio's modes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "offload/ol_bringup.h"
#include "umac/core/radio.h"

namespace {

// Copies only the first rs_nrates bytes, so a comparison checks both count and contents and
// ignores whatever lies past the count.
std::vector<UCHAR> Rates(const ieee80211_rateset& rs) { return {rs.rs_rates, rs.rs_rates + rs.rs_nrates}; }

// The radio starts zeroed, so a mode that never receives a table reads back as an empty rate set,
// which the {0, {}, 0} style cases rely on.
struct Radio {
  ieee80211_radio* ic = (ieee80211_radio*)std::calloc(1, sizeof(ieee80211_radio));
  ~Radio() { std::free(ic); }
};

TEST(RateSets, EachModeGetsItsTableAndOnlyHtModesGetMcs) {
  Radio r;
  ol_cvn_init_mode_rate_sets(r.ic);
  const std::vector<UCHAR> g = {0x82, 0x84, 0x8B, 0x96, 12, 18, 24, 36, 48, 72, 96, 108};
  const std::vector<UCHAR> a = {0x8C, 18, 0x98, 36, 0xB0, 72, 96, 108};
  struct Case {
    int mode;
    std::vector<UCHAR> legacy;
    size_t mcs;
  };
  const Case cases[] = {{1, a, 0},  {2, {0x82, 0x84, 0x8B, 0x96}, 0}, {3, g, 0}, {7, a, 24},  {8, g, 24},
                        {12, g, 24}, {15, a, 24}, {19, a, 24},  {24, g, 24}, {0, {}, 0}, {13, {}, 0},
                        {18, {}, 0}, {23, {}, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(Rates(r.ic->ic_sup_rates[c.mode]), c.legacy);
    // This must be an ASSERT: index 23 below is meaningful only once the count is known to be 24.
    ASSERT_EQ(r.ic->ic_sup_ht_rates[c.mode].rs_nrates, c.mcs);
    if (c.mcs != 0) EXPECT_EQ(r.ic->ic_sup_ht_rates[c.mode].rs_rates[23], 23);
  }
  // A count beyond 35 reads 36 entries; a mode or target out of range changes nothing.
  const ol_rate_entry many[36] = {};
  // The claimed count of 1000 far exceeds the array, which holds exactly the 36 entries that the
  // capped copy may read.
  const ol_rate_table big = {1000, many};
  ol_cvn_set_mode_rate_set(r.ic, 3, 1, &big);
  EXPECT_EQ(r.ic->ic_sup_half_rates.rs_nrates, 36);
  ol_cvn_set_mode_rate_set(r.ic, 25, 0, &ol_rates_5g_legacy);
  ol_cvn_set_mode_rate_set(r.ic, 1, 3, &ol_rates_2g_cck);
  EXPECT_EQ(Rates(r.ic->ic_sup_rates[1]), a);
  // Left uninitialised, so the call has to fill in the count as well as the rates.
  ieee80211_rateset def;
  ol_cvn_get_default_rate_set(&def);
  EXPECT_EQ(Rates(def), a);
}

// The offset from 2512 wraps to a signed byte before the division: 2700 gives 188, which becomes
// -68, then -3, hence 12; 4900 gives 2388, which wraps to 84, then 4, hence 19.
TEST(ChannelLookups, FrequencyToChannelNumber) {
  struct Case {
    ULONG freq;
    UCHAR chan;
  };
  // Between the bands the offset is a signed byte: 2700 MHz gives 15 + (-68 / 20).
  for (const Case& c : {Case{2412, 1}, Case{2484, 14}, Case{2512, 15}, Case{2700, 12}, Case{4920, 184},
                        Case{5180, 36}, Case{5825, 165}, Case{2406, 0}, Case{6271, 0}, Case{4900, 19}}) {
    EXPECT_EQ(ol_cvn_freq_to_chan(nullptr, c.freq), c.chan) << c.freq;
  }
}

TEST(ChannelLookups, TheBestChannelFollowsTheRadiosModes) {
  Radio r;
  ieee80211_radio* ic = r.ic;
  // Each frequency appears twice with different flags, so the flags decide which entry is found.
  const ULONG flags[] = {0x140, 0x10100, 0xA0, 0x10080};
  const USHORT freqs[] = {5180, 5180, 2412, 2412};
  for (int i = 0; i < 4; i++) {
    ic->ic_channels[i].ic_freq = freqs[i];
    ic->ic_channels[i].ic_flags = flags[i];
  }
  ic->ic_channel_count = 4;
  // Without mode capabilities only the legacy flags are tried.
  EXPECT_EQ(ol_cvn_find_channel(ic, 5180), &ic->ic_channels[0]);
  EXPECT_EQ(ol_cvn_find_channel(ic, 2412), &ic->ic_channels[2]);
  // The HT20 entries now win although the legacy ones come first in the list.
  ic->ic_phymode_caps = IEEE80211_MODE_BIT(IEEE80211_MODE_11NA_HT20) | IEEE80211_MODE_BIT(IEEE80211_MODE_11NG_HT20);
  EXPECT_EQ(ol_cvn_find_channel(ic, 5180), &ic->ic_channels[1]);
  EXPECT_EQ(ol_cvn_find_channel(ic, 2412), &ic->ic_channels[3]);
  EXPECT_EQ(ol_cvn_find_channel(ic, 5200), nullptr);
}

}  // namespace
