// Channel table and channel services of the radio.
#include "umac/core/channel.h"

#include "umac/core/acs.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/dfs_channel.h"

namespace {

// Relates channel numbers, frequencies, flags and phy modes to one another and moves the radio and
// its vaps between channels. ieee80211_chan_init derives the active-number map and the capability
// bits from the ic_channels table; fallback selection and the mode setters consult those bits, so
// it has to run before them. Table lookups pass over entries where radar was found.
// wlan_set_channel ties the parts together: it finds an entry, checks it, stores it as the vap's
// desired channel and, if the vap's state allows, switches the radio and lets the vaps follow. The
// name and flag tables are indexed by mode number.
const char* const kPhymodeNames[IEEE80211_MODE_MAX] = {
    "AUTO",          "11A",           "11B",           "11G",            "FH",
    "TA",            "TG",            "11NAHT20",      "11NGHT20",       "11NAHT40PLUS",
    "11NAHT40MINUS", "11NGHT40PLUS",  "11NGHT40MINUS", "11NGHT40",       "11NAHT40",
    "11ACVHT20",     "11ACVHT40PLUS", "11ACVHT40MINUS", "11ACVHT40",     "11ACVHT80",
    "11ACVHT20_2G",  "11ACVHT40PLUS_2G", "11ACVHT40MINUS_2G", "11ACVHT40_2G", "11ACVHT80_2G",
};

// What a channel needs for a phy mode: all of `flags`, and one of `either` when it is non-zero.
struct mode_flags {
  ULONG flags;
  ULONG either;
};
// Rows must stay in the order of kPhymodeNames, as both are indexed by mode number. The combined
// 40 MHz modes 13, 14, 18 and 23 put their width test in `either`, where one matching bit is
// enough.
constexpr mode_flags kModeFlags[IEEE80211_MODE_MAX] = {
    {0, 0},                                                   // AUTO: any
    {IEEE80211_CHAN_A, 0},                                    // 11A
    {IEEE80211_CHAN_B, 0},                                    // 11B
    {IEEE80211_CHAN_2GHZ, IEEE80211_CHAN_OFDM | IEEE80211_CHAN_DYN},  // 11G: OFDM or dynamic CCK-OFDM
    {IEEE80211_CHAN_FHSS, 0},                                 // FH
    {IEEE80211_CHAN_T, 0},                                    // TA
    {IEEE80211_CHAN_108G, 0},                                 // TG
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, 0},
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, 0},
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS, 0},
    {IEEE80211_CHAN_2GHZ, IEEE80211_CHAN_HT40},               // 11NGHT40
    {IEEE80211_CHAN_5GHZ, IEEE80211_CHAN_HT40},               // 11NAHT40
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20, 0},
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40PLUS, 0},
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40MINUS, 0},
    {0, IEEE80211_CHAN_VHT40},                                // 11ACVHT40
    {IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT20, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT40PLUS, 0},
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT40MINUS, 0},
    {IEEE80211_CHAN_2GHZ, IEEE80211_CHAN_VHT40},              // 11ACVHT40_2G
    {IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT80, 0},
};

// Every bit of `need` must be present. A `need` of 0 is met by any flags, which is how AUTO fits
// each channel.
bool has(ULONG flags, ULONG need) { return (flags & need) == need; }

// `extra` holds further bits the channel must have, used for the half and quarter rate flags. The
// range check comes first because `mode` indexes the table.
bool chan_fits_mode(ULONG flags, ULONG mode, ULONG extra) {
  if (mode >= IEEE80211_MODE_MAX) return false;
  const mode_flags& m = kModeFlags[mode];
  if (!has(flags, m.flags | extra)) return false;
  return m.either == 0 || (flags & m.either) != 0;
}

bool blocked(const ieee80211_channel* c) { return (c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) != 0; }

// One bit per channel number: 36 is bit 4 of byte 4. The mask of 31 keeps the write within 32
// bytes, while map_test reports numbers from 256 up as not set.
void map_set(UCHAR* map, ULONG n) { map[(n >> 3) & 31] |= (UCHAR)(1u << (n & 7)); }
bool map_test(const UCHAR* map, ULONG n) { return n < 256 && (map[n >> 3] & (1u << (n & 7))) != 0; }

bool vap_ready(const ieee80211_vap* vap) { return (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0; }

// Modes after the legacy ones that ieee80211_chan2mode tests by their flags, in its order.
constexpr ULONG kChan2ModeOrder[] = {7, 8, 9, 10, 11, 12, 15, 16, 17, 19, 20, 21, 22, 24};

// The order wlan_get_supported_phymodes reports modes in.
constexpr ULONG kSupportedOrder[] = {2, 1, 3, 11, 12, 8, 9, 10, 7, 19, 16, 17, 15, 20, 21, 22, 24};

// One step of the fallback mode choice.
enum step_rule : UCHAR { kAny, kHt20, kHt40 };
struct select_step {
  ULONG mode_bit;  // the capability bit the step needs
  ULONG flags;     // the lookup flags
  // kHt20 and kHt40 restrict the step on an IBSS radio, where that width must be enabled by
  // configuration. kAny adds no such test.
  step_rule rule;
  bool vht;        // skipped for a group owner without 11ac for Wi-Fi Direct
};

// Widest first, with the minus side ahead of the plus side. first_step_5g returns positions in
// this list, so adding or moving a step means changing that function too.
constexpr select_step kSteps5gAp[] = {
    {19, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80, kAny, true},
    {17, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40MINUS, kHt40, true},
    {16, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT40PLUS, kHt40, true},
    {10, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40MINUS, kHt40, false},
    {9, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT40PLUS, kHt40, false},
    {15, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20, kHt20, true},
    {7, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, kHt20, false},
    {1, IEEE80211_CHAN_A, kAny, false},
};
// Operating modes other than access point and group owner get no 40 or 80 MHz step.
constexpr select_step kSteps5gOther[] = {
    {15, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20, kHt20, false},
    {7, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20, kHt20, false},
    {1, IEEE80211_CHAN_A, kAny, false},
};
// Positions are tied to first_step_2g. Both VHT40 rows test the combined bit 23, which
// ieee80211_chan_init sets together with 21 or 22.
constexpr select_step kSteps2gAp[] = {
    {24, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT80, kAny, true},
    {23, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT40MINUS, kHt40, true},
    {23, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT40PLUS, kHt40, true},
    {12, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40MINUS, kHt40, false},
    {11, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT40PLUS, kHt40, false},
    {20, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT20, kHt20, true},
    {8, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, kHt20, false},
    {3, IEEE80211_CHAN_PUREG, kAny, false},
    {3, IEEE80211_CHAN_G, kAny, false},
    {2, IEEE80211_CHAN_B, kAny, false},
};
constexpr select_step kSteps2gOther[] = {
    {20, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_VHT20, kHt20, false},
    {8, IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20, kHt20, false},
    {3, IEEE80211_CHAN_PUREG, kAny, false},
    {3, IEEE80211_CHAN_G, kAny, false},
    {2, IEEE80211_CHAN_B, kAny, false},
};

// Turns the wanted mode into a starting position, so that a listed mode is not widened. Mode 9
// starts at step 3 and can fall from HT40 through VHT20 and HT20 to 11a. AUTO and modes not listed
// start at the widest step.
ULONG first_step_5g(ULONG mode) {
  switch (mode) {
    case 19: return 0;
    case 16: case 17: case 18: return 1;
    case 9: case 10: case 14: return 3;
    case 15: return 5;
    case 7: return 6;
    case 1: case 5: return 7;
    default: return 0;
  }
}

// Mode 3 starts at the pure-g row and can still fall back to 11b, while mode 2 starts at row 9 and
// can yield nothing but 11b.
ULONG first_step_2g(ULONG mode) {
  switch (mode) {
    case 24: return 0;
    case 21: case 22: case 23: return 1;
    case 11: case 12: case 13: return 3;
    case 20: return 5;
    case 8: return 6;
    case 3: return 7;
    case 2: case 4: case 6: return 9;
    default: return 0;
  }
}

ieee80211_channel* run_steps(ieee80211_radio* ic, ULONG freq, const select_step* steps, ULONG count, ULONG first,
                             bool vht_ok) {
  // Only an IBSS radio needs the configuration bits. The radio's own ic_opmode decides here, not
  // the opmode handed to ieee80211_auto_select_channel.
  const bool ht20_ok = ic->ic_opmode != IEEE80211_M_IBSS || (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT20_CFG) != 0;
  const bool ht40_ok = ic->ic_opmode != IEEE80211_M_IBSS || (ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT40_CFG) != 0;
  for (ULONG i = first; i < count; ++i) {
    const select_step& s = steps[i];
    // A capability bit says that some channel supports the mode, not that this frequency does, so
    // the lookup below must still find an entry.
    if ((ic->ic_phymode_caps & IEEE80211_MODE_BIT(s.mode_bit)) == 0) continue;
    if (s.vht && !vht_ok) continue;
    if (s.rule == kHt20 && !ht20_ok) continue;
    if (s.rule == kHt40 && !ht40_ok) continue;
    ieee80211_channel* c = ieee80211_find_channel(ic, freq, s.flags);
    if (c != nullptr) return c;
  }
  return nullptr;
}

// Every vap of the radio follows a channel change.
void follow_channel(void* arg, ieee80211_vap* vap) {
  ieee80211_radio* ic = (ieee80211_radio*)arg;
  vap->iv_bcn_chan_update = 1;
  vap->iv_bsschan = ic->ic_curchan;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_STATE, "%s switch channel %d\n", "wlan_set_channel",
                    (int)wlan_channel_ieee(ic->ic_curchan));
}

// State shared by the calls of one walk. The callback returns nothing and so cannot end the walk;
// once `status` is no longer STATUS_SUCCESS, the remaining vaps are ignored.
struct other_vap_walk {
  ieee80211_vap* excluded;
  LONG capacity;
  LONG count;
  ULONG* freqs;
  NTSTATUS status;
};

void collect_other_vap(void* arg, ieee80211_vap* vap) {
  other_vap_walk* w = (other_vap_walk*)arg;
  if (w->status != STATUS_SUCCESS || vap == w->excluded || !vap_ready(vap) || !ieee80211_chan_is_real(vap->iv_bsschan))
    return;
  ULONG freq = vap->iv_bsschan->ic_freq;
  // A frequency used by several vaps is reported once.
  for (LONG i = 0; i < w->count; ++i)
    if (w->freqs[i] == freq) return;
  // With a capacity of 4, three distinct frequencies are stored and a fourth ends the collecting.
  if (w->count + 1 >= w->capacity) {
    // The entry that would fill the list is refused; the caller learns the capacity was not enough.
    w->count = w->capacity;
    w->status = (NTSTATUS)0x80000005;
    return;
  }
  w->freqs[w->count++] = freq;
}

}  // namespace

// Gives null for a number outside the table, so check the result before printing it.
const char* ieee80211_phymode_name(ULONG mode) { return mode < IEEE80211_MODE_MAX ? kPhymodeNames[mode] : nullptr; }

// ----- Arithmetic and lookups ------------------------------------------------------------------------------------
ULONG ieee80211_ieee2mhz(ULONG chan, ULONG flags) {
  // A band flag settles the band whatever the number is. Channel 6 gives 2407 + 30 = 2437; 14 lies
  // off the 5 MHz grid at 2484; numbers from 15 up rise in steps of 20 from 2512.
  if (flags & IEEE80211_CHAN_2GHZ) {
    if (chan == 14) return 2484;
    if (chan < 14) return 2407 + chan * 5;
    return 2512 + (chan - 15) * 20;
  }
  if (flags & IEEE80211_CHAN_5GHZ) return 5000 + chan * 5;
  if (chan == 14) return 2484;
  if (chan < 14) return 2407 + chan * 5;
  // Without a band flag the number decides, with the border at 27: 26 gives 2512 + 11 * 20 = 2732
  // and 27 gives 5135. A 5 GHz channel numbered below 27 therefore needs its band flag passed in.
  if (chan >= 27) return 5000 + chan * 5;
  return 2512 + (chan - 15) * 20;
}

ULONG wlan_ieee2freq(ieee80211_radio* ic, ULONG chan) { return ieee80211_ieee2mhz(chan, 0); }

// The first match wins, with legacy modes ahead of HT and VHT: a channel holding all the bits of
// 11a is reported as 11A even if it also has a width flag. Null counts as having no flags and ends
// in the logged 11B fallback.
ULONG ieee80211_chan2mode(const ieee80211_channel* chan) {
  const ULONG f = chan != nullptr ? chan->ic_flags : 0;
  if (has(f, IEEE80211_CHAN_108G)) return IEEE80211_MODE_TURBO_G;
  if (f & IEEE80211_CHAN_TURBO) return IEEE80211_MODE_TURBO_A;
  if (has(f, IEEE80211_CHAN_A)) return IEEE80211_MODE_11A;
  if (has(f, IEEE80211_CHAN_PUREG) || has(f, IEEE80211_CHAN_G)) return IEEE80211_MODE_11G;
  if (has(f, IEEE80211_CHAN_B)) return IEEE80211_MODE_11B;
  if (f & IEEE80211_CHAN_GFSK) return IEEE80211_MODE_FH;
  // The combined modes 13, 14, 18 and 23 are absent from this list because `either` is not looked
  // at here. Mode 18 has `flags` 0 and would match any channel.
  for (ULONG mode : kChan2ModeOrder)
    if (has(f, kModeFlags[mode].flags)) return mode;
  ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: cannot map channel to mode; freq %u flags 0x%x\n",
                       "ieee80211_chan2mode", chan != nullptr ? (unsigned)chan->ic_freq : 0u, (unsigned)f);
  return IEEE80211_MODE_11B;
}

NTSTATUS ieee80211_check_chan_mode(ieee80211_radio* ic, ULONG mode, const ieee80211_channel* chan) {
  // The marker fits whatever mode is asked for, and it must be caught before the flags are read
  // through the pointer.
  if (chan == IEEE80211_CHAN_ANY) return STATUS_SUCCESS;
  if (chan == nullptr) return STATUS_INVALID_PARAMETER;
  if (mode == IEEE80211_MODE_NONE)
    return has(chan->ic_flags, IEEE80211_CHAN_ST) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
  // chan_fits_mode would accept AUTO for any channel, since its row demands nothing, so AUTO is
  // refused beforehand.
  if (mode == IEEE80211_MODE_AUTO || mode == IEEE80211_MODE_FH || mode == IEEE80211_MODE_TURBO_A ||
      mode == IEEE80211_MODE_TURBO_G || mode > IEEE80211_MODE_NONE)
    return STATUS_INVALID_PARAMETER;
  return chan_fits_mode(chan->ic_flags, mode, 0) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// Looks for equality, not containment: under the mask an entry's flags must be exactly the wanted
// ones, so an entry with one more masked bit is not found.
ieee80211_channel* ieee80211_find_channel(ieee80211_radio* ic, ULONG freq, ULONG flags) {
  const ULONG want = flags & IEEE80211_CHAN_FIND_MASK;
  auto match = [&](const ieee80211_channel* c) {
    return !blocked(c) && c->ic_freq == freq && (c->ic_flags & IEEE80211_CHAN_FIND_MASK) == want;
  };
  // A return to the previous channel is answered without scanning the table. It has to pass the
  // same test, so radar found there in the meantime rules it out.
  ieee80211_channel* prev = ic->ic_prevchan;
  if (ieee80211_chan_is_real(prev) && match(prev)) return prev;
  // The count is capped at IEEE80211_CHAN_MAX, the same limit that ieee80211_chan_init enforces,
  // to keep the scan within the table.
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; ++i)
    if (match(&ic->ic_channels[i])) return &ic->ic_channels[i];
  return nullptr;
}

ieee80211_channel* ieee80211_find_channel_by_ieee(ieee80211_vap* vap, ULONG chan) {
  ieee80211_radio* ic = vap->iv_ic;
  const ULONG freq = ieee80211_ieee2mhz(chan, 0);
  const ieee80211_channel* bss = vap->iv_bsschan;
  // The masked flags of the BSS channel carry over, so the first lookup seeks the same kind of
  // channel at the new number.
  const ULONG flags = ieee80211_chan_is_real(bss) ? (bss->ic_flags & IEEE80211_CHAN_FIND_BY_IEEE_MASK) : 0;
  ieee80211_channel* c = ieee80211_find_channel(ic, freq, flags);
  return c != nullptr ? c : ieee80211_find_channel(ic, freq, 0);
}

// `pass` 0 takes the first entry that fits the mode, 1 runs the fallback selection, and 2 tries
// the former and then the latter; other values find nothing. A `chan` of 0 stands for any number.
ieee80211_channel* ieee80211_find_dot11_channel_extend(ieee80211_radio* ic, ULONG chan, ULONG mode, ULONG pass,
                                                       ULONG opmode) {
  // `mode` may carry the half and quarter flags on top of the mode number. They must be split off
  // before the range check, and the direct pass then demands them of the channel.
  const ULONG extra = mode & IEEE80211_CHAN_HALF_QUARTER;
  mode &= ~IEEE80211_CHAN_HALF_QUARTER;
  if (mode >= IEEE80211_MODE_MAX) return nullptr;
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  // Neither pass hands out an entry where radar was found.
  if (pass == 0 || pass == 2) {
    for (ULONG i = 0; i < n; ++i) {
      ieee80211_channel* c = &ic->ic_channels[i];
      if ((chan != 0 && c->ic_ieee != chan) || blocked(c)) continue;
      if (chan_fits_mode(c->ic_flags, mode, extra)) return c;
    }
  }
  if (pass == 1 || pass == 2) {
    for (ULONG i = 0; i < n; ++i) {
      ieee80211_channel* c = &ic->ic_channels[i];
      if ((chan != 0 && c->ic_ieee != chan) || blocked(c)) continue;
      // The entry supplies just its frequency and band; the selection may return another entry at
      // the same frequency.
      ieee80211_channel* pick = ieee80211_auto_select_channel(ic, c, mode, opmode);
      if (pick != nullptr) return pick;
    }
  }
  return nullptr;
}

ieee80211_channel* ieee80211_find_dot11_channel(ieee80211_radio* ic, ULONG chan, ULONG mode) {
  // AUTO skips the direct pass, where it would fit the first entry with that number whatever its
  // width.
  return ieee80211_find_dot11_channel_extend(ic, chan, mode, mode == IEEE80211_MODE_AUTO ? 1 : 0, IEEE80211_M_ANY);
}

ieee80211_channel* ieee80211_auto_select_channel(ieee80211_radio* ic, ieee80211_channel* chan, ULONG mode,
                                                 ULONG opmode) {
  if (ic == nullptr || !ieee80211_chan_is_real(chan)) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: Invalid params, ic=0x%p, c=0x%p\n",
                         "ieee80211_auto_select_channel", (void*)ic, (void*)chan);
    return nullptr;
  }
  // The wanted mode matters for access points and group owners alone, where it sets the first
  // step. For the rest the list is run from its start.
  const bool ap = opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_P2P_GO;
  bool vht_ok = true;
  if (opmode == IEEE80211_M_P2P_GO) {
    vht_ok = ic->ic_11ac_wfd != 0;
    IEEE80211_IC_DPRINTF(ic, IEEE80211_MSG_ACS, "enable11acWfd=%d\n", (int)ic->ic_11ac_wfd);
  }
  const ULONG freq = chan->ic_freq;
  if (chan->ic_flags & IEEE80211_CHAN_2GHZ) {
    if (ap) return run_steps(ic, freq, kSteps2gAp, ARRAYSIZE(kSteps2gAp), first_step_2g(mode), vht_ok);
    return run_steps(ic, freq, kSteps2gOther, ARRAYSIZE(kSteps2gOther), 0, true);
  }
  if (ap) return run_steps(ic, freq, kSteps5gAp, ARRAYSIZE(kSteps5gAp), first_step_5g(mode), vht_ok);
  return run_steps(ic, freq, kSteps5gOther, ARRAYSIZE(kSteps5gOther), 0, true);
}

// ic_freq is the primary 20 MHz channel, so the middle of a wider one has to be derived. A primary
// of 5180 gives 5190 with the secondary above it, and 5210 for VHT80 with centre number 42.
ULONG ieee80211_chan_center_freq(ieee80211_radio* ic, const ieee80211_channel* c) {
  if (!ieee80211_chan_is_real(c)) return 0;
  if (c->ic_flags & IEEE80211_CHAN_VHT80) return ieee80211_ieee2mhz(c->ic_vht_center, c->ic_flags);
  if (c->ic_flags & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT40PLUS)) return c->ic_freq + 10u;
  if (c->ic_flags & (IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT40MINUS)) return c->ic_freq - 10u;
  return c->ic_freq;
}

ULONG ieee80211_chan_width_mhz(const ieee80211_channel* c) {
  if (!ieee80211_chan_is_real(c)) return 20;
  // The rate flags are tested before the mode because ieee80211_chan2mode does not look at them.
  if (c->ic_flags & IEEE80211_CHAN_QUARTER) return 5;
  if (c->ic_flags & IEEE80211_CHAN_HALF) return 10;
  const ULONG mode = ieee80211_chan2mode(c);
  if (mode < 9) return 20;
  if (mode <= 14) return 40;
  if (mode == 15) return 20;
  if (mode == 16 || mode == 17) return 40;
  if (mode == 19) return 80;
  return 20;
}

// Compares the edges of two ranges; ranges that merely touch do not overlap. Channel 36 at 20 MHz
// covers 5170 to 5190, so 5200 with width 20, starting at 5190, gives 0, while width 40 starts at
// 5180 and gives 1.
int ieee80211_chan_overlaps(ieee80211_radio* ic, const ieee80211_channel* c, ULONG freq, ULONG width) {
  if (!ieee80211_chan_is_real(c)) return 0;
  const LONG center = (LONG)ieee80211_chan_center_freq(ic, c);
  const LONG half = (LONG)ieee80211_chan_width_mhz(c) / 2;
  const LONG lo1 = center - half, hi1 = center + half;
  const LONG lo2 = (LONG)freq - (LONG)width / 2, hi2 = (LONG)freq + (LONG)width / 2;
  if (lo1 == lo2 && hi1 == hi2) return 1;
  return (lo1 < hi2 && lo2 < hi1) ? 1 : 0;
}

// Tells where the secondary 20 MHz channel lies: 1 above the primary, -1 below it, 0 for none.
int ieee80211_chan_sec_offset(const ieee80211_channel* c) {
  if (!ieee80211_chan_is_real(c)) return 0;
  const ULONG f = c->ic_flags;
  if ((f & IEEE80211_CHAN_HT40PLUS) || ((f & IEEE80211_CHAN_VHT40PLUS) && (f & IEEE80211_CHAN_5GHZ))) return 1;
  if ((f & IEEE80211_CHAN_HT40MINUS) || ((f & IEEE80211_CHAN_VHT40MINUS) && (f & IEEE80211_CHAN_5GHZ))) return -1;
  if ((f & IEEE80211_CHAN_VHT80) == 0) return 0;
  const LONG primary = c->ic_ieee, center = c->ic_vht_center;
  // An 80 MHz channel consists of two 40 MHz pairs, and the lower member of a pair has its
  // secondary above. With centre 42, primaries 36 and 44 give 1, while 40 and 48 give -1.
  if (primary < center - 4 || (primary > center && primary <= center + 4)) return 1;
  return -1;
}

// A first channel without the 2 GHz flag is taken as 5 GHz. Both pointers are read unchecked, so
// pass real channels.
int ieee80211_chan_band_match(const ieee80211_channel* a, const ieee80211_channel* b) {
  if (a->ic_flags & IEEE80211_CHAN_2GHZ) return (b->ic_flags & IEEE80211_CHAN_2GHZ) != 0;
  return (b->ic_flags & IEEE80211_CHAN_5GHZ) != 0;
}

// Numbers from 256 up have no bit in the map and count as clear.
int ieee80211_chan_bit_clear(const UCHAR* map, ULONG chan) { return !map_test(map, chan); }

// Lists the 20 MHz channels that the current channel spans. The radio's own ic_find_channel is
// preferred to the table lookup when it is set. Without a real current channel the list stays
// empty.
void ieee80211_radio_default_hook(ieee80211_radio* ic, ieee80211_subchannel_list* out) {
  out->count = 0;
  ieee80211_channel* c = ic->ic_curchan;
  if (!ieee80211_chan_is_real(c)) return;
  auto find = [&](ULONG freq) {
    const ULONG flags = (c->ic_flags & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ)) | IEEE80211_CHAN_HT20;
    return ic->ic_find_channel != nullptr ? ic->ic_find_channel(ic, freq, flags)
                                          : ieee80211_find_channel(ic, freq, flags);
  };
  // A part with no table entry is left out, so the count can be lower than the number of 20 MHz
  // parts.
  auto add = [&](ieee80211_channel* sub) {
    if (sub != nullptr && out->count < IEEE80211_SUBCHAN_MAX) out->chans[out->count++] = sub;
  };
  const ULONG f = c->ic_flags;
  if (f & (IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_VHT40PLUS)) {
    // The primary goes in as the 40 MHz entry itself; the secondary is looked up as an HT20 entry.
    add(c);
    add(find(c->ic_freq + 20u));
  } else if (f & (IEEE80211_CHAN_HT40MINUS | IEEE80211_CHAN_VHT40MINUS)) {
    add(c);
    add(find(c->ic_freq - 20u));
  } else if (f & IEEE80211_CHAN_VHT80) {
    const ULONG center = ic->ic_ieee2mhz != nullptr ? ic->ic_ieee2mhz(c->ic_vht_center, f)
                                                   : ieee80211_ieee2mhz(c->ic_vht_center, f);
    // The four parts lie 30 and 10 MHz either side of the centre: number 42 is 5210, which gives
    // 5180, 5200, 5220 and 5240. They are added by rising frequency, so unlike the 40 MHz case the
    // primary need not come first.
    add(find(center - 30u));
    add(find(center - 10u));
    add(find(center + 10u));
    add(find(center + 30u));
  } else {
    add(c);
  }
}

// ----- Accessors -------------------------------------------------------------------------------------------------
ULONG wlan_channel_flags(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_flags : 0; }

// Accepts null and the marker, so the result can be logged without checking the pointer first.
ULONG wlan_channel_frequency(const ieee80211_channel* c) {
  if (c == IEEE80211_CHAN_ANY) return IEEE80211_CHAN_ANY_FREQ;
  return c != nullptr ? c->ic_freq : 0;
}

ULONG wlan_channel_ieee(const ieee80211_channel* c) {
  if (c == IEEE80211_CHAN_ANY) return IEEE80211_CHAN_ANY_IEEE;
  return c != nullptr ? c->ic_ieee : 0;
}

int wlan_channel_is_dfs(const ieee80211_channel* c) { return (wlan_channel_flags(c) & IEEE80211_CHAN_DFS) != 0; }

// Reports radar actually found on the channel, whereas wlan_channel_is_dfs reads the
// IEEE80211_CHAN_DFS flag.
int wlan_channel_is_dfs_flagext(const ieee80211_channel* c) {
  return ieee80211_chan_is_real(c) && (c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND) != 0;
}

// A second flag can lift the passive mark. With `strict` set that flag is ignored and the channel
// still counts as passive.
int wlan_channel_is_passive(const ieee80211_channel* c, int strict) {
  if (!ieee80211_chan_is_real(c) || (c->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) == 0) return 0;
  return strict || (c->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE_LIFTED) == 0;
}

int wlan_channel_maxregpower(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_maxregpower : 0; }

ULONG wlan_channel_phymode(const ieee80211_channel* c) {
  return ieee80211_chan_is_real(c) ? ieee80211_chan2mode(c) : (ULONG)IEEE80211_MODE_AUTO;
}

// These frequencies belong to numbers 34, 38, 42 and 46, for example 5000 + 34 * 5 = 5170.
int wlan_channel_is_legacy_5170(const ieee80211_channel* c) {
  if (!ieee80211_chan_is_real(c)) return 0;
  return c->ic_freq == 5170 || c->ic_freq == 5190 || c->ic_freq == 5210 || c->ic_freq == 5230;
}

// ----- Radio and vap channel state -------------------------------------------------------------------------------
int ieee80211_set_channel(ieee80211_radio* ic, ieee80211_channel* chan) {
  // The old channel is saved before it is overwritten, since ieee80211_find_channel tries
  // ic_prevchan first. The new one is already in ic_curchan when the radio's routine runs, and
  // that routine's result is just handed back. ic_curmode keeps its value if the new channel is
  // null or the marker.
  ic->ic_prevchan = ic->ic_curchan;
  ic->ic_curchan = chan;
  int rc = ic->ic_set_channel != nullptr ? ic->ic_set_channel(ic, chan) : 0;
  if (ieee80211_chan_is_real(chan)) ic->ic_curmode = (USHORT)ieee80211_chan2mode(chan);
  return rc;
}

int ieee80211_set_current_mode(ieee80211_radio* ic, ULONG mode, ULONG opmode) {
  ieee80211_reset_erp(ic, mode, opmode);
  ic->ic_curmode = (USHORT)mode;
  return 0;
}

// A count of zero or above the limit returns before anything changes. With `refresh` set, entries
// with radar found are left out, the scanner is told of the new list and the current channel may
// be replaced.
void ieee80211_chan_init(ieee80211_radio* ic, ULONG refresh) {
  const ULONG n = ic->ic_channel_count;
  if (n == 0 || n > IEEE80211_CHAN_MAX) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "invalid number of channels specified: %u\n", (unsigned)n);
    return;
  }
  RtlZeroMemory(ic->ic_chan_active, sizeof(ic->ic_chan_active));
  // Modes occupy bits 0 to 24. The seven bits above are kept, while the mode bits are built anew
  // so that a mode no channel offers any longer disappears.
  ULONG caps = (ic->ic_phymode_caps & 0xFE000000u) | IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
  const bool ht40_2g = ic->ic_ht40_2g_allowed != 0, ht40_5g = ic->ic_ht40_5g_allowed != 0;
  for (ULONG i = 0; i < n; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (c->ic_ieee >= IEEE80211_CHAN_MAX)
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "channel with bogus ieee number %u", (unsigned)c->ic_ieee);
    // The map works by number, not by entry: a number stays active as long as one of its entries
    // is kept.
    if (refresh && blocked(c)) continue;
    const ULONG f = c->ic_flags;
    if (f == 0) ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "channel with no flags");
    map_set(ic->ic_chan_active, c->ic_ieee);
    const bool g2 = (f & IEEE80211_CHAN_2GHZ) != 0, g5 = (f & IEEE80211_CHAN_5GHZ) != 0;
    auto set = [&](ULONG mode) { caps |= IEEE80211_MODE_BIT(mode); };
    if (has(f, IEEE80211_CHAN_A)) set(1);
    if (has(f, IEEE80211_CHAN_B)) set(2);
    if (has(f, IEEE80211_CHAN_PUREG) || has(f, IEEE80211_CHAN_G)) set(3);
    if (f & IEEE80211_CHAN_GFSK) set(4);
    if (has(f, IEEE80211_CHAN_T)) set(5);
    if (has(f, IEEE80211_CHAN_108G)) set(6);
    // An HT20 entry without a band flag sets bit 0, which AUTO has set already, so nothing
    // changes.
    if (f & IEEE80211_CHAN_HT20) set(g5 ? 7 : g2 ? 8 : 0);
    // Either side also sets the combined mode, so bit 14 means that some 5 GHz HT40 entry exists.
    // The two allowed switches govern HT40; the VHT40 bits below do not depend on them.
    if (g5 && ht40_5g) {
      if (f & IEEE80211_CHAN_HT40PLUS) set(9), set(14);
      if (f & IEEE80211_CHAN_HT40MINUS) set(10), set(14);
    }
    if (g2 && ht40_2g) {
      if (f & IEEE80211_CHAN_HT40PLUS) set(11), set(13);
      if (f & IEEE80211_CHAN_HT40MINUS) set(12), set(13);
    }
    if (g5) {
      if (f & IEEE80211_CHAN_VHT20) set(15);
      if (f & IEEE80211_CHAN_VHT40PLUS) set(16), set(18);
      if (f & IEEE80211_CHAN_VHT40MINUS) set(17), set(18);
      if (f & IEEE80211_CHAN_VHT80) set(19);
    }
    if (g2) {
      if (f & IEEE80211_CHAN_VHT20) set(20);
      if (f & IEEE80211_CHAN_VHT40PLUS) set(21), set(23);
      if (f & IEEE80211_CHAN_VHT40MINUS) set(22), set(23);
      if (f & IEEE80211_CHAN_VHT80) set(24);
    }
  }
  ic->ic_phymode_caps = caps;
  RtlCopyMemory(ic->ic_chan_active_initial, ic->ic_chan_active, sizeof(ic->ic_chan_active));
  if (!refresh) return;
  if (ic->ic_scanner != nullptr && ic->ic_scanner->ops != nullptr && ic->ic_scanner->ops->update_channel_list)
    ic->ic_scanner->ops->update_channel_list(ic->ic_scanner);
  // The radio moves only if no kept entry has the current number. The first usable entry in table
  // order is taken; if there is none, the radio stays where it is.
  if (ieee80211_chan_is_real(ic->ic_curchan) && !map_test(ic->ic_chan_active, ic->ic_curchan->ic_ieee)) {
    for (ULONG i = 0; i < n; ++i) {
      if (map_test(ic->ic_chan_active, ic->ic_channels[i].ic_ieee) && !blocked(&ic->ic_channels[i])) {
        ieee80211_set_channel(ic, &ic->ic_channels[i]);
        break;
      }
    }
  }
}

// The status doubles as the number of channels: zero or more is a count, while the overflow code
// is negative. With `out` null the channels are just counted, though `capacity` still applies.
NTSTATUS wlan_get_channel_list(ieee80211_radio* ic, ULONG mode, ieee80211_channel** out, ULONG capacity) {
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  ULONG count = 0;
  for (ULONG i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (!map_test(ic->ic_chan_active, c->ic_ieee) || blocked(c)) continue;
    if (mode != IEEE80211_MODE_AUTO && !chan_fits_mode(c->ic_flags, mode, 0)) continue;
    if (count >= capacity) return (NTSTATUS)0x80000005;
    if (out != nullptr) out[count] = c;
    ++count;
  }
  return (NTSTATUS)count;
}

// Counts first, so `modes` is not written when it is too small; `count` then returns
// IEEE80211_MODE_MAX, a size that is sure to suffice. AUTO, FH, the turbo modes and the combined
// 40 MHz modes are not reported.
NTSTATUS wlan_get_supported_phymodes(ieee80211_radio* ic, ULONG* modes, ULONG* count, ULONG capacity) {
  ULONG n = 0;
  for (ULONG mode : kSupportedOrder)
    if (ic->ic_phymode_caps & IEEE80211_MODE_BIT(mode)) ++n;
  if (n > capacity) {
    *count = IEEE80211_MODE_MAX;
    return (NTSTATUS)0x80000005;
  }
  n = 0;
  for (ULONG mode : kSupportedOrder)
    if (ic->ic_phymode_caps & IEEE80211_MODE_BIT(mode)) modes[n++] = mode;
  *count = n;
  return STATUS_SUCCESS;
}

// Gives 0 when the pick yields no real channel.
ULONG wlan_get_random_channel(ieee80211_vap* vap) {
  ieee80211_channel* c = ieee80211_dfs_pick_random_channel(vap->iv_ic);
  return ieee80211_chan_is_real(c) ? c->ic_ieee : 0;
}

ieee80211_channel* wlan_get_bss_channel(ieee80211_vap* vap) { return vap->iv_bsschan; }

// Goes by the vap's own channel, where wlan_get_radio_phymode goes by the radio's; the two can
// differ. Without a real channel the answer is AUTO.
ULONG wlan_get_bss_phymode(ieee80211_vap* vap) { return wlan_channel_phymode(vap->iv_bsschan); }

ULONG wlan_get_radio_phymode(ieee80211_vap* vap) { return wlan_channel_phymode(vap->iv_ic->ic_curchan); }

ULONG wlan_get_desired_phymode(ieee80211_vap* vap) { return vap->iv_des_mode; }

// A vap that is not ready gets its desired channel unless `force` asks for the radio's. That can
// be IEEE80211_CHAN_ANY, which wlan_set_channel stores for automatic choice, so test the result
// with ieee80211_chan_is_real before reading it.
ieee80211_channel* wlan_get_current_channel(ieee80211_vap* vap, int force) {
  if (vap_ready(vap) || force) return vap->iv_ic->ic_curchan;
  if (vap->iv_des_mode >= IEEE80211_MODE_NONE) return nullptr;
  return vap->iv_des_chan[vap->iv_des_mode];
}

// `count` goes both ways: the size of `freqs` on entry, the number of frequencies stored on
// return. On overflow it comes back equal to the size passed in.
NTSTATUS wlan_get_other_vap_channels(ieee80211_radio* ic, ieee80211_vap* excluded, LONG* count, ULONG* freqs) {
  if (*count <= 0) return (NTSTATUS)0x80000005;
  other_vap_walk w{excluded, *count, 0, freqs, STATUS_SUCCESS};
  wlan_iterate_vap_list(ic, collect_other_vap, &w);
  *count = w.count;
  return w.status;
}

NTSTATUS wlan_set_desired_phymode(ieee80211_vap* vap, ULONG mode) {
  // The range test must precede the capability test, which turns `mode` into a bit.
  if (mode >= IEEE80211_MODE_MAX || (vap->iv_ic->ic_phymode_caps & IEEE80211_MODE_BIT(mode)) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%s phymode not supported %d\n", "wlan_set_desired_phymode", (int)mode);
    return STATUS_INVALID_PARAMETER;
  }
  vap->iv_des_mode = mode;
  ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s: set iv_des_mode = %d\n", "wlan_set_desired_phymode",
                       (int)mode);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_set_desired_phylist(ieee80211_vap* vap, const ULONG* modes, ULONG count) {
  if (count < 1 || count > IEEE80211_MODE_MAX) return STATUS_INVALID_PARAMETER;
  vap->iv_des_modes = 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG mode = modes[i];
    // AUTO wins wherever it stands: it replaces the modes gathered so far and ends the scan. On a
    // radio with mode 1, the list 1, 0, 30 succeeds with just the AUTO bit, though 30 is not a
    // mode.
    if (mode == IEEE80211_MODE_AUTO) {
      vap->iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
      return STATUS_SUCCESS;
    }
    if (mode >= IEEE80211_MODE_MAX || (vap->iv_ic->ic_phymode_caps & IEEE80211_MODE_BIT(mode)) == 0)
      return STATUS_INVALID_PARAMETER;
    vap->iv_des_modes |= IEEE80211_MODE_BIT(mode);
  }
  return STATUS_SUCCESS;
}

NTSTATUS wlan_set_channel(ieee80211_vap* vap, ULONG number) {
  ieee80211_radio* ic = vap->iv_ic;
  const bool ap = vap->iv_opmode == IEEE80211_M_HOSTAP;
  // iv_des_mode indexes iv_des_chan below, so a value outside the table must stop here.
  if (vap->iv_des_mode >= IEEE80211_MODE_MAX) return STATUS_INVALID_PARAMETER;
  ieee80211_channel* chan;
  ULONG mode = vap->iv_des_mode;
  if (number == IEEE80211_CHAN_ANY_IEEE) {
    if (ap) {
      // The marker is stored in either case. Selection starts at once if the vap is ready or
      // ic_select_on_start is set, and the event handler is registered before it starts.
      vap->iv_des_chan[vap->iv_des_mode] = IEEE80211_CHAN_ANY;
      if (vap_ready(vap) || ic->ic_select_on_start != 0) {
        ieee80211_acs_register_event_handler(vap, spectral_eacs_event_handler, vap);
        ieee80211_autoselect_infra_bss_channel(vap);
      }
      return STATUS_SUCCESS;
    }
    // For other vaps the any-channel number means reusing the channel already desired, and the
    // call fails if there is none.
    chan = vap->iv_des_chan[vap->iv_des_mode];
    if (!ieee80211_chan_is_real(chan)) return STATUS_INVALID_PARAMETER;
  } else {
    // A group owner is recognised by its create flag, not by iv_opmode. The selection needs the
    // P2P value to apply the Wi-Fi Direct limit on 11ac.
    const ULONG opmode = (vap->iv_create_flags & IEEE80211_P2PGO_VAP) ? (ULONG)IEEE80211_M_P2P_GO : vap->iv_opmode;
    chan = ieee80211_find_dot11_channel_extend(ic, number, ic->ic_default_mode_bits | vap->iv_des_mode, 2, opmode);
    if (chan == nullptr) return STATUS_INVALID_PARAMETER;
    // The fallback pass may have found an entry of another mode than the one wanted, so the mode
    // of the entry itself is checked and stored.
    mode = ieee80211_chan2mode(chan);
  }
  // A refused channel leaves the desired mode and the secondary-channel byte as they were.
  if ((chan->ic_flags & IEEE80211_CHAN_DISALLOWED) != 0) return STATUS_INVALID_PARAMETER;
  if (ap && ieee80211_check_chan_mode(ic, mode, chan) != STATUS_SUCCESS) return STATUS_INVALID_PARAMETER;
  if (number != IEEE80211_CHAN_ANY_IEEE) {
    vap->iv_des_mode = mode;
    const int off = ieee80211_chan_sec_offset(chan);
    // 1 means no secondary, 2 above and 3 below. Channel 36 in an 80 MHz channel with centre 42
    // has offset 1 and gets 2.
    vap->iv_sec_chan = off == 0 ? 1 : off > 0 ? 2 : 3;
  }
  // Must come after the update of iv_des_mode, because the new mode selects the slot.
  vap->iv_des_chan[vap->iv_des_mode] = chan;
  // A ready vap on such a radio does not move here. The switch is passed to wlan_set_chanswitch,
  // with the desired channel already stored.
  if ((ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_CSA_ON_SET_CHANNEL) && vap_ready(vap) && !ic->ic_force_select) {
    wlan_set_chanswitch(vap, chan->ic_ieee, 3, 0);
    return STATUS_SUCCESS;
  }
  // For a vap that is not ready, storing the wish is normally all that happens.
  // IEEE80211_MISC_DOWN on the vap or ic_force_select on the radio makes the radio move now.
  if (!vap_ready(vap) && (vap->iv_misc_flags & IEEE80211_MISC_DOWN) == 0 && !ic->ic_force_select)
    return STATUS_SUCCESS;
  // The radio has to switch before the walk, since follow_channel copies ic_curchan into each vap.
  ieee80211_set_channel(ic, chan);
  wlan_iterate_vap_list(ic, follow_channel, ic);
  return STATUS_SUCCESS;
}
