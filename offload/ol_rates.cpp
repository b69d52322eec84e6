// The radio's default rate sets per phy mode, the VHT MCS map, frequency-to-channel conversion and the lookup of
// the best channel record for a frequency.
#include <cstring>

#include "offload/ol_bringup.h"
#include "umac/core/channel.h"
#include "umac/core/radio.h"

namespace {

// Builds per-mode rate sets on the radio from constant tables, and resolves frequencies to channel
// numbers or channel records. Each table mixes legacy and HT entries in one array; the setter
// splits them by kind into separate legacy and HT sets, and the init routine calls it with the
// table suited to each mode. The frequency helpers are independent of the rate tables: one is pure
// arithmetic, the other walks a preference list filtered by the radio's phy mode capabilities.
constexpr ol_rate_entry k5gLegacy[] = {
    {1, 2, 0x8C}, {1, 2, 18}, {1, 2, 0x98}, {1, 2, 36}, {1, 2, 0xB0}, {1, 2, 72}, {1, 2, 96}, {1, 2, 108}};
constexpr ol_rate_entry k2gCck[] = {{1, 0, 0x82}, {1, 0, 0x84}, {1, 0, 0x8B}, {1, 0, 0x96}};
#define OL_2G_LEGACY                                                                                              \
  {1, 0, 0x82}, {1, 0, 0x84}, {1, 0, 0x8B}, {1, 0, 0x96}, {0, 2, 12}, {0, 2, 18}, {1, 2, 24}, {1, 2, 36},         \
      {1, 2, 48}, {1, 2, 72}, {1, 2, 96}, {1, 2, 108}
// Unlike the 2.4 GHz list, 0x8C, 0x98 and 0xB0 have the top bit set; their low seven bits are the
// same 12, 24 and 48.
#define OL_5G_LEGACY \
  {1, 2, 0x8C}, {1, 2, 18}, {1, 2, 0x98}, {1, 2, 36}, {1, 2, 0xB0}, {1, 2, 72}, {1, 2, 96}, {1, 2, 108}
#define OL_HT_MCS                                                                                                   \
  {1, 4, 0}, {1, 4, 1}, {1, 4, 2}, {1, 4, 3}, {1, 4, 4}, {1, 4, 5}, {1, 4, 6}, {1, 4, 7}, {1, 4, 8}, {1, 4, 9},   \
      {1, 4, 10}, {1, 4, 11}, {1, 4, 12}, {1, 4, 13}, {1, 4, 14}, {1, 4, 15}, {1, 4, 16}, {1, 4, 17}, {1, 4, 18}, \
      {1, 4, 19}, {1, 4, 20}, {1, 4, 21}, {1, 4, 22}, {1, 4, 23}
constexpr ol_rate_entry k2gLegacy[] = {OL_2G_LEGACY};
constexpr ol_rate_entry k2gHt[] = {OL_2G_LEGACY, OL_HT_MCS};
constexpr ol_rate_entry k5gHt[] = {OL_5G_LEGACY, OL_HT_MCS};

// Modes that carry an HT rate set: 7-12, 15-17, 19-24.
constexpr ULONG kHtModes = 0x1FB9F80u;
constexpr int kModeCount = IEEE80211_MODE_MAX;

// N is deduced from the array, so the count can't drift from the entries. The result only points
// at the array, which must therefore have static storage.
template <size_t N>
constexpr ol_rate_table Table(const ol_rate_entry (&e)[N]) {
  return {(LONG)N, e};
}

}  // namespace

const ol_rate_table ol_rates_5g_legacy = Table(k5gLegacy);
const ol_rate_table ol_rates_2g_cck = Table(k2gCck);
const ol_rate_table ol_rates_2g_legacy = Table(k2gLegacy);
const ol_rate_table ol_rates_2g_ht = Table(k2gHt);
const ol_rate_table ol_rates_5g_ht = Table(k5gHt);

// Target 0 writes the mode's own legacy set, while 1 and 2 write the half and quarter sets shared
// by all modes. The HT part depends on the mode alone, so it is rewritten whatever the target. An
// out-of-range mode or target changes nothing.
VOID ol_cvn_set_mode_rate_set(ieee80211_radio* ic, int mode, int target, const ol_rate_table* table) {
  if (mode < 0 || mode >= kModeCount || target < 0 || target > 2) return;
  LONG n = table->count;
  // 36 is the longest table here, 12 legacy plus 24 HT entries; a larger count is cut to that.
  if (n < 0 || n > 35) n = 36;
  ieee80211_rateset* legacy = target == 0   ? &ic->ic_sup_rates[mode]
                              : target == 1 ? &ic->ic_sup_half_rates
                                            : &ic->ic_sup_quarter_rates;
  UCHAR copied = 0;
  for (LONG i = 0; i < n; i++) {
    if (table->entries[i].kind != OL_RATE_KIND_HT) legacy->rs_rates[copied++] = table->entries[i].rate;
  }
  legacy->rs_nrates = copied;
  // For a mode outside the mask, HT entries in the table are dropped. For one inside it, a table
  // without HT entries leaves an HT count of 0.
  if (kHtModes & (1u << mode)) {
    ieee80211_rateset* ht = &ic->ic_sup_ht_rates[mode];
    copied = 0;
    for (LONG i = 0; i < n; i++) {
      if (table->entries[i].kind == OL_RATE_KIND_HT) ht->rs_rates[copied++] = table->entries[i].rate;
    }
    ht->rs_nrates = copied;
  }
}

VOID ol_cvn_init_mode_rate_sets(ieee80211_radio* ic) {
  ol_cvn_set_mode_rate_set(ic, IEEE80211_MODE_11A, 0, &ol_rates_5g_legacy);
  ol_cvn_set_mode_rate_set(ic, IEEE80211_MODE_11G, 0, &ol_rates_2g_legacy);
  ol_cvn_set_mode_rate_set(ic, IEEE80211_MODE_11B, 0, &ol_rates_2g_cck);
  for (int m : {7, 9, 10}) ol_cvn_set_mode_rate_set(ic, m, 0, &ol_rates_5g_ht);
  for (int m : {8, 11, 12}) ol_cvn_set_mode_rate_set(ic, m, 0, &ol_rates_2g_ht);
  for (int m : {15, 16, 17, 19}) ol_cvn_set_mode_rate_set(ic, m, 0, &ol_rates_5g_ht);
  for (int m : {20, 21, 22, 24}) ol_cvn_set_mode_rate_set(ic, m, 0, &ol_rates_2g_ht);
}

// Copies without testing the kind, which works because this table holds no HT entries. The
// caller's set needs room for 8 rates.
VOID ol_cvn_get_default_rate_set(ieee80211_rateset* out) {
  const ol_rate_table& t = ol_rates_5g_legacy;
  out->rs_nrates = 0;
  for (LONG i = 0; i < t.count; i++) out->rs_rates[out->rs_nrates++] = t.entries[i].rate;
}

// One map serves both receive and transmit, so the directions cannot differ through this call.
VOID ol_cvn_set_vht_mcs_map(ieee80211_radio* ic, USHORT map, ULONG, USHORT basic) {
  ic->ic_vht_rx_mcs = map;
  ic->ic_vht_tx_mcs = map;
  ic->ic_vht_rxhigh = 0;
  ic->ic_vht_txhigh = 0;
  ic->ic_vht_basic_mcs = basic;
}

// Returns 0 outside 2407-6270. The upper bound keeps the result within a byte: 6270 gives 254.
// Examples: 2412 gives 1 and 5180 gives 36.
UCHAR ol_cvn_freq_to_chan(ieee80211_radio*, ULONG f) {
  if (f < 2407 || f > 6270) return 0;
  if (f == 2484) return 14;
  if (f < 2484) return (UCHAR)((f - 2407) / 5);
  // Between the bands the offset is taken as a signed byte, as the target computes it.
  if (f <= 4900) return (UCHAR)(15 + (int)(signed char)(UCHAR)(f - 2512) / 20);
  // This range counts from 4000, so 4920 gives 184.
  if (f < 5000) return (UCHAR)((f - 4000) / 5);
  return (UCHAR)((f - 5000) / 5);
}

// Tries flag sets in list order and returns the first record found, so reordering entries changes
// which channel wins. With only bit 7 set in the capabilities, a 5 GHz lookup tries 0x10100, then
// falls back to 0x140. Returns null when nothing matches.
ieee80211_channel* ol_cvn_find_channel(ieee80211_radio* ic, ULONG f) {
  struct Try {
    ULONG mode_bit;  // 0: unconditional
    ULONG flags;
  };
  static constexpr Try k5g[] = {{7, 0x10100},  {9, 0x20100},  {10, 0x40100}, {15, 0x100100}, {18, 0x600100},
                                {19, 0x800100}, {17, 0x400100}, {16, 0x200100}, {0, 0x140}};
  static constexpr Try k2g[] = {{8, 0x10080},  {11, 0x20080}, {12, 0x40080}, {20, 0x100080}, {23, 0x600080},
                                {24, 0x800080}, {0, 0x480},    {0, 0xC0},     {0, 0xA0}};
  const ULONG caps = ic->ic_phymode_caps;
  const Try* list = f >= 3000 ? k5g : k2g;
  // Both lists must keep exactly 9 entries, as the bound is fixed and the pointer carries no
  // length.
  for (size_t i = 0; i < 9; i++) {
    if (list[i].mode_bit != 0 && (caps & (1u << list[i].mode_bit)) == 0) continue;
    ieee80211_channel* c = ieee80211_find_channel(ic, f, list[i].flags);
    if (c != nullptr) return c;
  }
  return nullptr;
}
