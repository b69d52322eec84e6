// The radio's channel table from the regulatory database: one entry per usable channel and mode, with its marks,
// power limit, regulatory class and VHT80 centre; the country setter, the merge into the radio's table and the
// printout.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "dfs/dfs.h"
#include "offload/ol_log.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_softc.h"
#include "offload/wmi_unified.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"

namespace {

// The build writes the marks with the channel record's own names: radar detection required is the DFS bit of the
// flag word, passive scanning the passive bit of the extended byte, a channel the country excludes is blocked.
constexpr ULONG kChanHalf = IEEE80211_CHAN_HALF;
// Half and quarter describe the channel width: a band row of 10 MHz gets the half mark, one of 5
// MHz the quarter mark.
constexpr ULONG kChanQuarter = IEEE80211_CHAN_QUARTER;
// Exclusion by country shares its bit with radar detection, so a reader of the extended byte
// cannot tell the two apart.
constexpr UCHAR kExt11dExcluded = IEEE80211_CHAN_EXT_RADAR_FOUND;
constexpr UCHAR kExtNoAdhoc = 0x40;
// Leaves out, by the names the printout uses, TURBO, DFS, RDR, STURBO and HT40INTOL, so entries
// that differ in those marks alone sort as equal.
constexpr ULONG kCompareMask = 0xF7CDE0u;

// Band sources of the modes: which domain, which bitmap of it, which band table, and the bits ORed into the limit.
enum Source { k5g, k5gTurbo, k5gDynTurbo, k11b, k11g, k2gTurbo };
struct Mode {
  ULONG mode;
  ULONG flags;
  Source source;
};
// The order matters twice. When the table fills up, earlier modes have already taken their places,
// and ctl_5g and ctl_2g keep the value of the last mode processed in their band. Flag 0x100 marks
// 5 GHz and 0x80 marks 2.4 GHz, which selects the hardware range in the build.
constexpr Mode kModes[] = {
    {0x2, 0x2150, k5gTurbo},  {0x1, 0x140, k5g},         {0x4, 0xA0, k11b},       {0x8, 0xC0, k11g},
    {0x20, 0xD0, k2gTurbo},   {0x40, 0x150, k5gDynTurbo}, {0x800, 0x10080, k11g},  {0x2000, 0x20080, k11g},
    {0x4000, 0x40080, k11g},  {0x1000, 0x10100, k5g},     {0x8000, 0x20100, k5g},  {0x10000, 0x40100, k5g},
    {0x20000, 0x100100, k5g}, {0x40000, 0x200100, k5g},   {0x80000, 0x400100, k5g}, {0x100000, 0x800100, k5g},
    {0x200000, 0x100080, k11g}, {0x400000, 0x600080, k11g}, {0x800000, 0x800080, k11g}};

// In these modes the second 20 MHz lies above the primary channel, in the minus modes below it;
// the build shortens the band at that end.
constexpr ULONG kHt40PlusModes = 0x2000 | 0x8000 | 0x40000;
constexpr ULONG kHt40MinusModes = 0x4000 | 0x10000 | 0x80000;
constexpr ULONG k5gHt40Modes = 0x8000 | 0x10000 | 0x40000 | 0x80000;
constexpr ULONG k5gHt20Modes = 0x1000 | 0x20000;
// The modes that the HT40 option bits of rd_ext can switch off.
constexpr ULONG kHt40CheckModes = 0x2000 | 0x4000 | 0x8000 | 0x10000;
constexpr ULONG kVht80Mode = 0x100000;
constexpr ULONG kIndonesiaDomain = 0x56;
constexpr ULONG kVht20Mode = 0x20000;
constexpr ULONG kVht80MaxCentres = 8;

// Band groups a 0x140 / 0x240 domain needs a capability bit for.
struct BandSkip {
  ULONG band;
  ULONG caps;
};
// The first number is a row index of the band table, so inserting or reordering rows there means
// changing these entries too.
constexpr BandSkip kBandSkip[] = {{20, 0x400}, {25, 0x80}, {36, 0x100}, {55, 0x200}};

// Narrower than ol_regdmn_is_world: 0x199 does not count here, and FinishEntries adds that test
// itself.
BOOLEAN IsWorld(ULONG rd) { return (rd & REG_COUNTRY_FLAG) == 0 && (rd & REG_WORLD_MASK) == REG_WORLD_VALUE; }

// Bit 70, for example, is bit 6 of word 1. The bound keeps the index within the two words.
BOOLEAN BitSet(const reg_band_bitmap& bm, ULONG b) { return b < 128 && ((bm.words[b / 64] >> (b % 64)) & 1u); }

const reg_band_bitmap& Bitmap(const reg_domain& rd, Source s) {
  switch (s) {
    case k5g: return rd.chan_11a;
    case k5gTurbo: return rd.chan_11a_turbo;
    case k5gDynTurbo: return rd.chan_11a_dyn_turbo;
    case k11b: return rd.chan_11b;
    case k11g: return rd.chan_11g;
    default: return rd.chan_11g_turbo;
  }
}

// Both 5 GHz turbo sources share one table. The row count is handed back so that the build can
// ignore bitmap bits beyond the table's end.
const reg_dmn_freq_band* Table(Source s, ULONG* rows) {
  switch (s) {
    case k5g: *rows = REG_5GHZ_BANDS; return ol_regdmn_db.bands_5ghz;
    case k5gTurbo:
    case k5gDynTurbo: *rows = REG_5GHZ_TURBO_BANDS; return ol_regdmn_db.bands_5ghz_turbo;
    case k11b: *rows = REG_2GHZ_11B_BANDS; return ol_regdmn_db.bands_2ghz_11b;
    case k11g: *rows = REG_2GHZ_11G_BANDS; return ol_regdmn_db.bands_2ghz_11g;
    default: *rows = REG_2GHZ_TURBO_BANDS; return ol_regdmn_db.bands_2ghz_turbo;
  }
}

// The domain limits have a zero low nibble, so the bits can be ORed in: CTL_FCC with 11g gives
// 0x12. The value 4 serves a turbo source in either band, which stays unambiguous because the
// bands are stored in separate fields.
ULONG CtlBits(Source s) {
  switch (s) {
    case k5g: return 0;
    case k5gTurbo: return 3;
    case k5gDynTurbo: return 4;
    case k11b: return 1;
    case k11g: return 2;
    default: return 4;
  }
}

BOOLEAN Is5g(Source s) { return s == k5g || s == k5gTurbo || s == k5gDynTurbo; }

// The country check of a build for a country code.
BOOLEAN CountryCodeValid(ol_regdmn* h, USHORT cc, ULONG wmodes) {
  const char* fn = "isCountryCodeValid";
  OL_LOG("%s: EEPROM regdomain 0x%x\n", fn, h->current_rd);
  // A card that stores a country accepts that country alone: 0x8348 masked with 0x3FFF is 840.
  if (h->current_rd & REG_COUNTRY_FLAG) {
    OL_LOG("%s: EEPROM setting is country code %u\n", fn, h->current_rd & 0x3FFFu);
    return cc == (h->current_rd & 0x3FFFu);
  }
  const ULONG rd = h->current_rd & REG_RD_MASK;
  const country_code_to_enum_rd* row = ol_regdmn_find_country(cc);
  // Passes when the country maps to the stored domain, or when that domain ties the card to no
  // country: world, 0x1FF or blank.
  if ((row != nullptr && row->reg_dmn_enum == rd) || IsWorld(h->current_rd) || rd == REG_NO_ENUMRD || rd == 0) {
    return TRUE;
  }
  if (row == nullptr) return FALSE;
  const reg_dmn_pair* mine = ol_regdmn_find_pair(rd);
  const reg_dmn_pair* theirs = ol_regdmn_find_pair(row->reg_dmn_enum);
  if (mine == nullptr || theirs == nullptr) return FALSE;
  // A country from another domain is accepted if the radio works in a single band and both pairs
  // share the unitary domain there. A radio with modes in both bands is refused.
  const BOOLEAN has5 = (wmodes & 0x18643u) != 0, has2 = (wmodes & 0x20602Cu) != 0;
  if (!has5 && has2) return mine->reg_dmn_2ghz == theirs->reg_dmn_2ghz;
  if (has5 && !has2) return mine->reg_dmn_5ghz == theirs->reg_dmn_5ghz;
  if (!has5 && !has2) OL_LOG("%s: neither 2G nor 5G is supported\n", fn);
  return FALSE;
}

// Working state of one build. The channel array belongs to the caller and holds capacity entries;
// full ends the band and mode loops once it is used up. Entries of centres are valid below
// ncentres only.
struct Builder {
  ol_regdmn* h;
  ieee80211_radio* ic;
  ieee80211_channel* chans;
  ULONG capacity;
  ULONG count = 0;
  USHORT centres[kVht80MaxCentres];
  ULONG ncentres = 0;
  BOOLEAN full = FALSE;
};

// Rebuilds the VHT80 centre list; FALSE when the bitmap names a band the table does not have.
BOOLEAN Vht80Centres(Builder& b, const reg_band_bitmap& bm, const reg_dmn_freq_band* table) {
  b.ncentres = 0;
  for (ULONG i = 0; i < 128; i++) {
    if (!BitSet(bm, i)) continue;
    // A bit beyond the table fails the whole build, whereas the channel loop merely skips such a
    // bit.
    if (i > REG_5GHZ_BANDS - 1) {
      OL_LOG("%s: Error: Reg Domain bitmap is wrong.\n", "ol_regdmn_init_channels");
      return FALSE;
    }
    const reg_dmn_freq_band& fb = table[i];
    // An 80 MHz block has its centre 30 MHz above its lowest channel. Band 5180 to 5240 yields
    // 5210 alone, and band 5500 to 5720 yields 5530, 5610 and 5690.
    for (LONG c = (LONG)fb.low_channel + 30; c <= (LONG)fb.high_channel - 30; c += 80) {
      if (b.ncentres >= kVht80MaxCentres) {
        OL_LOG("[%s][%d] vht80_ch overlimit=%d\n", "ol_regdmn_add_vht80_chan", 1342, kVht80MaxCentres);
        // Centres past the eighth are logged and dropped; channels that depend on them are later
        // skipped for want of a centre.
        continue;
      }
      b.centres[b.ncentres++] = (USHORT)c;
    }
  }
  return TRUE;
}

}  // namespace

// A mode must survive in both setting words, since the result is their intersection after the same
// narrowing has been applied to each.
ULONG ol_regdmn_mode_select(ieee80211_radio* ic) {
  const ieee80211_reg_settings& s = ic->ic_reg_parm;
  ULONG words[2] = {s.mode_select, s.net_band};
  for (ULONG& w : words) {
    // Restriction 1 clears every 5 GHz mode of kModes, and restriction 2 every 2.4 GHz mode.
    if (s.band_restriction == 1) w &= 0xFFE069BCu;
    if (s.band_restriction == 2) w &= 0xFF1F97D3u;
    // Turbo modes depend on their base mode: without 0x1 the modes 0x2 and 0x40 go, and without
    // 0x8 so does 0x20.
    if (!(w & 0x1u)) w &= ~0x242u;
    if (!(w & 0x8u)) w &= ~0x20u;
  }
  return words[0] & words[1];
}

// Starts from what the radio can do and removes what the country forbids, so a country cannot add
// a mode. One permission may cover several modes: without COUNTRY_ALLOW_HT40_5G, the modes 0x8000,
// 0x10000, 0x40000 and 0x80000 are removed, while 0x1000 and 0x20000 depend on the HT20
// permission.
ULONG ol_regdmn_country_modes(ol_regdmn* h, const country_code_to_enum_rd* row, const reg_domain* rd5) {
  ULONG m = h->scn->radio.ic_wmode_caps;
  const UCHAR allow = row->allow_modes;
  if (!(allow & COUNTRY_ALLOW_5G_TURBO)) m &= ~0x42u;
  if (!(allow & COUNTRY_ALLOW_2G_TURBO)) m &= ~0x20u;
  if (!(allow & COUNTRY_ALLOW_11G)) m &= ~0x8u;
  // A permitted mode is pointless without bands, so 11a goes when the domain's bitmap is empty.
  if (rd5->chan_11a.words[0] == 0 && rd5->chan_11a.words[1] == 0) m &= ~0x1u;
  if (!(allow & COUNTRY_ALLOW_HT20_2G)) m &= ~0x800u;
  if (!(allow & COUNTRY_ALLOW_HT20_5G)) m &= ~0x1000u;
  if (!(allow & COUNTRY_ALLOW_HT40_2G)) m &= ~(0x2000u | 0x4000u);
  if (!(allow & COUNTRY_ALLOW_HT40_5G)) m &= ~(0x8000u | 0x10000u);
  if (!(allow & COUNTRY_ALLOW_HT20_5G)) m &= ~0x20000u;
  if (!(allow & COUNTRY_ALLOW_HT40_5G)) m &= ~(0x40000u | 0x80000u);
  if (!(allow & COUNTRY_ALLOW_VHT80)) m &= ~0x100000u;
  if (!(allow & COUNTRY_ALLOW_HT20_2G)) m &= ~0x200000u;
  return m;
}

int ol_regdmn_chan_compare(const ieee80211_channel* a, const ieee80211_channel* b) {
  if (a->ic_freq != b->ic_freq) return (int)a->ic_freq - (int)b->ic_freq;
  const ULONG fa = a->ic_flags & kCompareMask, fb = b->ic_flags & kCompareMask;
  return fa < fb ? -1 : fa > fb ? 1 : 0;
}

// Settles country, domain and modes in that order, then writes one entry per mode and frequency
// into chans and sorts them. Returns 1 if there is at least one channel. It also records results
// in the handle: the DFS domain, test limits, domain numbers and country letters, which the
// firmware command and the information slots read later. On a blank card it may replace current_rd
// as well.
ULONG ol_regdmn_init_channels(ol_regdmn* h, ieee80211_channel* chans, ULONG capacity, ULONG* count,
                              UCHAR* regclassids, ULONG maxregids, ULONG* nregids, USHORT cc, ULONG modeSelect,
                              ULONG enableOutdoor, ULONG enableExtendedChannels) {
  const char* fn = "ol_regdmn_init_channels";
  ieee80211_radio* ic = &h->scn->radio;
  *count = 0;
  *nregids = 0;
  // A code of 0 means that no country was asked for; it skips the check and leaves the choice to
  // the stored domain.
  if (cc != 0 && !CountryCodeValid(h, cc, ic->ic_wmode_caps)) {
    OL_LOG("%s: invalid country code %d\n", fn, cc);
    return 0;
  }
  if (!isEepromValid(h)) {
    OL_LOG("%s: invalid EEPROM contents\n", fn);
    return 0;
  }
  // The country in force.
  ULONG country = 0;
  const reg_dmn_pair* current_pair = ol_regdmn_find_pair(h->current_rd & REG_RD_MASK);
  // A country stored on the card comes first, then the one country a pair belongs to, and the
  // caller's code last.
  if ((h->current_rd & REG_COUNTRY_FLAG) && ol_regdmn_find_country(h->current_rd & 0x3FFFu) != nullptr) {
    country = h->current_rd & 0x3FFFu;
  } else if (current_pair != nullptr && current_pair->single_cc != 0) {
    country = current_pair->single_cc;
  } else {
    country = cc & 0x3FFFu;
  }
  // Neither a country nor a domain is known. With no default domain set, the US is assumed;
  // otherwise the handle is moved to 0x6A, a world domain, and keeps that value after the build.
  if (country == 0 && (h->current_rd & REG_RD_MASK) == 0) {
    OL_LOG(" %s blank regdomain card, countrycode = 0x%x, current_rd = 0x%x\n", fn, country, h->current_rd);
    if (ic->ic_default_regdmn == 0) {
      country = REG_CC_US;
      OL_LOG("%s set countrycode =  US\n", fn);
    } else {
      h->current_rd = 0x6A;
      OL_LOG("%s set redmn =  0x%x\n", fn, h->current_rd);
    }
  }
  // The domain.
  const country_code_to_enum_rd* row = nullptr;
  ULONG domain;
  if (country != 0) {
    row = ol_regdmn_find_country(country);
    if (row == nullptr) {
      OL_LOG("Country is NULL!!!!, cc= %d\n", country);
      return 0;
    }
    domain = row->reg_dmn_enum;
    // A world card explicitly asked for the US leaves its world domain. It gets the FCC pair, or
    // 0x10 when the stored domain is 0x63 to 0x65 or capability bit 0x40 is missing.
    if (IsWorld(h->current_rd) && cc == REG_CC_US) {
      const ULONG rd = h->current_rd & REG_RD_MASK;
      domain = (rd == 0x63 || rd == 0x64 || rd == 0x65 || !(ic->ic_regcap_ext & 0x40u)) ? 0x10u : REG_DOMAIN_US;
    }
  } else {
    domain = h->current_rd & REG_RD_MASK;
  }
  OL_LOG("%s: country %d, regdmn %d\n", fn, country, domain);
  reg_domain rd5, rd2;
  // Both bands have to resolve, even for a radio that uses one of them; either failure ends the
  // build.
  if (!getWmRD(h, domain, 0, &rd5)) {
    OL_LOG("%s: couldn't find unitary 5GHz reg domain for country %u\n", fn, country);
    return 0;
  }
  if (!getWmRD(h, domain, 0x80, &rd2)) {
    OL_LOG("%s: couldn't find unitary 2GHz reg domain for country %u\n", fn, country);
    return 0;
  }
  // The first match wins, so a mask of 0x3 (FCC and ETSI) gives 2. Only the 5 GHz domain is
  // consulted, and ol_cvn_get_dfs_domain hands out the result.
  h->dfs_domain = (rd5.dfs_mask & DFS_ETSI) ? 2u : (rd5.dfs_mask & DFS_MKK4) ? 3u : (rd5.dfs_mask & DFS_FCC3) ? 1u : 0u;
  // The modes.
  ULONG avail;
  // Without a country there are no permissions to apply, and the radio's own modes stand.
  if (row == nullptr) {
    avail = ic->ic_wmode_caps;
  } else {
    avail = ol_regdmn_country_modes(h, row, &rd5);
    // Tests the stored domain itself, so a country that maps to 0x56 while another value is stored
    // does not lose the mode.
    if (h->current_rd == kIndonesiaDomain) {
      OL_LOG("%s: Country code is Indonesia, disable VHT20 mode to meet customer's requirement. \n", fn);
      avail &= ~kVht20Mode;
    }
    // The debug country is narrowed to the HT20 and HT40 modes, provided the radio has one of
    // them.
    if (country == REG_CC_DEBUG && (avail & 0x1F800u)) modeSelect &= 0x1F800u;
    if (country == 3) modeSelect &= 0xFFFE69BCu;
  }
  const ULONG max_chan = enableOutdoor == 0 && row != nullptr ? row->outdoor_chan_start : 7000u;

  Builder b{h, ic, chans, capacity};
  for (const Mode& mode : kModes) {
    if (b.full) break;
    if (!(modeSelect & mode.mode)) {
      OL_LOG("%s: skip mode 0x%x flags 0x%x\n", fn, mode.mode, mode.flags);
      continue;
    }
    if (!(avail & mode.mode)) {
      OL_LOG("%s: !avail mode 0x%x (0x%x) flags 0x%x\n", fn, mode.mode, avail, mode.flags);
      continue;
    }
    ULONG hw_low, hw_high;
    // The range comes from the radio's hardware limits and is applied to each frequency below,
    // independently of the regulatory bands.
    if (mode.flags & 0x100u) {
      hw_low = ic->ic_low_5ghz_chan;
      hw_high = ic->ic_high_5ghz_chan;
    } else if (mode.flags & 0x80u) {
      hw_low = ic->ic_low_2ghz_chan;
      hw_high = ic->ic_high_2ghz_chan;
    } else {
      OL_LOG("%s: channels 0x%x not supported by hardware\n", fn, mode.flags);
      continue;
    }
    const BOOLEAN five = Is5g(mode.source);
    const reg_domain& rd = five ? rd5 : rd2;
    const reg_band_bitmap& bm = Bitmap(rd, mode.source);
    // Leaves before the test limit is written, so a mode without bands does not disturb the value
    // set by an earlier one.
    if (bm.words[0] == 0 && bm.words[1] == 0) continue;
    LONG low_adj = 0, high_adj = 0;
    // The second half of the channel must also fit in the band. For 5180 to 5240 with a step of
    // 40, the plus modes get 5180 and 5220, the minus modes 5200 and 5240.
    if (mode.mode & kHt40PlusModes) high_adj = -20;
    if (mode.mode & kHt40MinusModes) low_adj = 20;
    ULONG rows = 0;
    const reg_dmn_freq_band* table = Table(mode.source, &rows);
    // The centres have to exist before the frequency loop, which drops any VHT80 channel that has
    // none.
    if (mode.mode == kVht80Mode && five && !Vht80Centres(b, bm, table)) return 0;
    const ULONG ctl = rd.conformance_test_limit | CtlBits(mode.source);
    if (five) {
      h->ctl_5g = ctl;
    } else {
      h->ctl_2g = ctl;
    }
    for (ULONG i = 0; i < 128 && !b.full; i++) {
      // The bit number is the row number, so bitmap and table have to stay in step.
      if (!BitSet(bm, i) || i >= rows) continue;
      const reg_dmn_freq_band& fb = table[i];
      // In these two domains, certain rows are used only if the radio reports the matching
      // capability bit.
      if ((mode.flags & 0x100u) && (rd5.reg_dmn == 0x140 || rd5.reg_dmn == 0x240)) {
        BOOLEAN skip = FALSE;
        for (const BandSkip& s : kBandSkip) skip |= s.band == i && (ic->ic_regcap_ext & s.caps) == 0;
        if (skip) {
          OL_LOG("%s: Skipping %d freq band.\n", fn, i);
          continue;
        }
      }
      // Classes are listed once each, and before the frequency checks, so a class can appear
      // although none of its channels is kept. Once the list is full, further classes are left
      // out.
      if (fb.reg_class_id != 0 && *nregids < maxregids) {
        BOOLEAN listed = FALSE;
        for (ULONG k = 0; k < *nregids; k++) listed |= regclassids[k] == fb.reg_class_id;
        if (!listed) regclassids[(*nregids)++] = fb.reg_class_id;
      }
      if (five && fb.low_channel <= 5179 && !(ic->ic_regcap & 0x4u)) continue;
      ULONG step = fb.channel_sep;
      LONG lower = (LONG)fb.low_channel + low_adj;
      // HT and VHT modes of 20 and 40 MHz stay out of 5 GHz bands that start below 5180, except
      // under the debug country.
      const BOOLEAN low_band_ok = fb.low_channel > 5179 || country == REG_CC_DEBUG;
      if (mode.mode & k5gHt40Modes) {
        if (!low_band_ok) continue;
        // Steps by a whole 40 MHz pair whatever spacing the row gives, so that each primary
        // channel starts a new pair.
        step = 40;
        // These bands do not start on a pair boundary. For 5280 the plus modes begin at 5300 and
        // the minus modes, already shifted by 20, at 5320.
        if (fb.low_channel == 5280 || fb.low_channel == 4920) lower += 20;
      } else if (mode.mode & k5gHt20Modes) {
        if (!low_band_ok) continue;
      }
      // A step of zero would keep the loop below from ending.
      if (step == 0) step = 20;
      const BOOLEAN radar_band = (fb.use_dfs & rd.dfs_mask) != 0;
      const BOOLEAN mkk = rd.conformance_test_limit == CTL_MKK;
      // Signed arithmetic, because the adjustment may push the upper end below the start; a band
      // holding the single channel 5180 then gives no plus-mode entry.
      for (LONG c = lower; c <= (LONG)fb.high_channel + high_adj; c += (LONG)step) {
        if ((ULONG)c < hw_low || (ULONG)c > hw_high) {
          OL_LOG("%s: c %u out of range [%u..%u]\n", fn, c, hw_low, hw_high);
          continue;
        }
        if (fb.channel_bw == 10 && !(ic->ic_regcap & 0x1u)) {
          OL_LOG("%s: Skipping %u half rate channel\n", fn, c);
          continue;
        }
        if (fb.channel_bw == 5 && !(ic->ic_regcap & 0x2u)) {
          OL_LOG("%s: Skipping %u quarter rate channel\n", fn, c);
          continue;
        }
        if ((fb.channel_sep + (ULONG)c) / 2 > max_chan + 10) {
          OL_LOG("%s: c %u > maxChan %u\n", fn, c, max_chan);
          continue;
        }
        // With extended channels off, a band carrying bit 63 loses what lies above 2466, such as
        // 2467 and 2472.
        if ((fb.use_passive_scan >> 63) && enableExtendedChannels == 0 && c > 2466) {
          OL_LOG("Skipping ecm channel:%d\n", c);
          continue;
        }
        // This can refuse 5 GHz channels only, since getWmRD clears the flags of a 2.4 GHz domain.
        if ((rd.flags & REG_FLAG_NO_HOSTAP) && ic->ic_opmode == IEEE80211_M_HOSTAP) {
          OL_LOG("Skipping HOSTAP channel\n");
          continue;
        }
        // One option bit governs each case: radar bands outside MKK, MKK bands without radar, and
        // MKK bands with radar. The default of 0x1F from attach allows all three.
        if (mode.mode & kHt40CheckModes) {
          if (radar_band && !mkk && !(h->rd_ext & REG_EXT_FCC_DFS_HT40)) {
            OL_LOG("Skipping HT40 channel (en_fcc_dfs_ht40 = 0)\n");
            continue;
          }
          if (!radar_band && mkk && !(h->rd_ext & REG_EXT_JAPAN_NONDFS_HT40)) {
            OL_LOG("Skipping HT40 channel (en_jap_ht40 = 0)\n");
            continue;
          }
          if (radar_band && mkk && !(h->rd_ext & REG_EXT_JAPAN_DFS_HT40)) {
            OL_LOG("Skipping HT40 channel (en_jap_dfs_ht40 = 0)\n");
            continue;
          }
        }
        // These rows reach towards channel 144 (5720 MHz), which the settings must allow. 5720
        // itself needs the rd_ext bit and option bit 0. 5700 as the lower part of a wider channel
        // needs option bit 1. The VHT80 primaries 5660 and 5680, whose block is centred on 5690,
        // need just the rd_ext bit.
        if (five && (i == 52 || i == 59 || i == 60)) {
          const BOOLEAN ch144 = (h->rd_ext & REG_EXT_CH144) != 0;
          if ((c == 5660 || c == 5680) && mode.mode == kVht80Mode && !ch144) continue;
          if (c == 5700 && (mode.mode & (0x8000u | 0x40000u | kVht80Mode)) &&
              !(ch144 && (h->ch144_options & 0x2u))) {
            continue;
          }
          if (c == 5720 && !(ch144 && (h->ch144_options & 0x1u))) continue;
        }
        USHORT centre = 0;
        if (mode.mode == kVht80Mode) {
          if (fb.low_channel <= 5179 && country != REG_CC_DEBUG) continue;
          for (ULONG k = 0; k < b.ncentres && centre == 0; k++) {
            LONG d = (LONG)b.centres[k] - c;
            // The primaries of a block lie 10 or 30 MHz from its centre. Band 5745 to 5825 has the
            // centre 5775, so 5745 is matched, while 5825 is 50 MHz away and is dropped.
            if (d < 40 && d > -40) centre = b.centres[k];
          }
          if (centre == 0) {
            OL_LOG("Skipping VHT80 channel %d\n", c);
            continue;
          }
        }
        if (b.count >= capacity) {
          OL_LOG("%s: too many channels for channel table\n", fn);
          // The break leaves the frequency loop, and the flag stops the band and mode loops. What
          // has been collected is still sorted and returned as a success.
          b.full = TRUE;
          break;
        }
        ieee80211_channel& e = chans[b.count++];
        // The marks below are ORed in, and the table may come from a fresh allocation or hold old
        // contents, so the entry has to start at zero.
        RtlZeroMemory(&e, sizeof(e));
        e.ic_freq = (USHORT)c;
        e.ic_flags = mode.flags;
        if (fb.channel_bw == 5) e.ic_flags |= kChanQuarter;
        if (fb.channel_bw == 10) e.ic_flags |= kChanHalf;
        BOOLEAN passive = FALSE;
        // Passive scanning applies when the domain and the band share a bit; the domain's mask was
        // already narrowed by the pair's.
        if (rd.psc_mask & fb.use_passive_scan) {
          passive = TRUE;
          const ULONGLONG defer = 1ull << 16, wwr = 1ull << 6;
          // Up to 2466 MHz, bit 16 in the band lifts the passive mark unless band and domain both
          // carry bit 6. A band with 0x10001 in a domain with 0x1 matches on bit 0 and is still
          // scanned actively.
          if (c <= 2466 && (fb.use_passive_scan & defer) && (!(fb.use_passive_scan & wwr) || !(rd.psc_mask & wwr))) {
            passive = FALSE;
          }
        }
        // Radar detection is marked only where this domain asks for it; the same band can be free
        // of it in another domain.
        if (fb.use_dfs & rd.dfs_mask) {
          e.ic_flags |= IEEE80211_CHAN_DFS;
          e.ic_extflags |= kExtNoAdhoc;
        }
        // Outside 2412 to 2462, a passive channel is also closed to ad hoc networks; inside that
        // range the passive mark stands alone.
        if (passive && (c < 2412 || c > 2462)) {
          const BOOLEAN old_band = (rd5.reg_dmn == 0x140 || rd5.reg_dmn == 0x240) && !(ic->ic_regcap_ext & 0x380u);
          // In these two domains, a radio without any of the capability bits 0x380 scans these
          // four frequencies actively.
          if (old_band && (c == 5170 || c == 5190 || c == 5210 || c == 5230)) {
            passive = FALSE;
          } else {
            e.ic_extflags |= kExtNoAdhoc;
          }
        }
        if (passive) e.ic_extflags |= IEEE80211_CHAN_EXT_PASSIVE;
        // Mode bits 0x2 and 0x40 are the 5 GHz turbo modes.
        if ((mode.mode & 0x42u) && (rd.flags & REG_FLAG_NO_TURBO_AD_HOC)) e.ic_extflags |= kExtNoAdhoc;
        // Mask 0x19001 covers modes 0x1, 0x1000, 0x8000 and 0x10000; either bit of the flag value
        // is enough.
        if ((mode.mode & 0x19001u) && (rd.flags & REG_FLAG_ADHOC_PER_11D)) e.ic_extflags |= kExtNoAdhoc;
        e.ic_maxregpower = (CHAR)fb.power_dfs;
        e.ic_regulatory[0] = fb.reg_class_id;
        e.ic_regulatory[1] = fb.antenna_max;
        e.ic_ieee = ol_cvn_freq_to_chan(ic, (ULONG)c);
        e.ic_vht_center = centre != 0 ? ol_cvn_freq_to_chan(ic, centre) : 0;
        e.ic_regulatory2[0] = 0;
      }
    }
  }
  // Insertion sort by frequency, then by the masked flags.
  for (ULONG i = 1; i < b.count; i++) {
    ieee80211_channel key = chans[i];
    ULONG j = i;
    // The strict comparison leaves equal entries in the order in which they were built.
    while (j > 0 && ol_regdmn_chan_compare(&chans[j - 1], &key) > 0) {
      chans[j] = chans[j - 1];
      j--;
    }
    chans[j] = key;
  }
  *count = b.count;
  // rd_in_use is the key the build started from, while rd_5g and rd_2g are the unitary domains it
  // resolved to; the firmware command sends all three.
  h->rd_5g = rd5.reg_dmn;
  h->rd_in_use = (USHORT)domain;
  h->rd_2g = rd2.reg_dmn;
  h->iso[0] = row != nullptr ? row->iso_name[0] : 0;
  h->iso[1] = row != nullptr ? row->iso_name[1] : 0;
  // An empty list counts as failure, so callers do not install it.
  return b.count != 0 ? 1 : 0;
}

namespace {

// Marks every entry passive on a world or 0x199 domain when the settings ask for it, and gives each the radio's
// transmit powers.
VOID FinishEntries(ol_regdmn* h, ieee80211_channel* chans, ULONG n, const ieee80211_reg_settings* s) {
  ieee80211_radio* ic = &h->scn->radio;
  // Settings may be null, in which case no passive marks are added. The extra 0x199 test is needed
  // because IsWorld does not cover it.
  const BOOLEAN passive = s != nullptr && s->passive_etsi &&
                          (IsWorld(h->current_rd) || (h->current_rd & REG_RD_MASK) == REG_ETSI_WORLD);
  for (ULONG i = 0; i < n; i++) {
    if (passive) chans[i].ic_extflags |= IEEE80211_CHAN_EXT_PASSIVE;
    chans[i].ic_maxpower = ic->ic_maxpower;
    chans[i].ic_minpower = ic->ic_minpower;
  }
}

// Without a WMI handle nothing is sent, and the build's results stay in the handle. The result of
// the send is not passed on.
VOID SendDomain(ol_regdmn* h) {
  if (h->scn->wmi_handle != nullptr) wmi_unified_pdev_set_regdomain(h->scn->wmi_handle, h);
}

// A table of the radio's capacity for a list built apart from the radio's own.
PVOID AllocateTable(ol_regdmn* h) {
  // The size matches the capacity both callers give to ol_regdmn_init_channels, so the two must
  // change together. The caller frees the table.
  const ULONG bytes = OL_REG_MAX_CHANNELS * sizeof(ieee80211_channel);
  PVOID table = MpAllocateMemory(h->scn->sc_osdev->NdisHandle, bytes, OL_SOFTC_TAG, 16, __func__, __LINE__, 0);
  if (table == nullptr) OL_LOG("%s: unable to allocate channel table, size=%d\n", "ol_cvn_set_country", bytes);
  return table;
}

// What names a channel apart from its marks: frequency, band and mode. The radar-detection mark and the
// non-occupancy mark are not part of it.
BOOLEAN SameChannel(const ieee80211_channel& a, const ieee80211_channel& b) {
  // A freshly built list never carries the disallowed mark, so comparing it would make a channel
  // with earlier radar look like a different one.
  constexpr ULONG kMarks = IEEE80211_CHAN_DFS | IEEE80211_CHAN_DISALLOWED;
  return a.ic_freq == b.ic_freq && (a.ic_flags & ~kMarks) == (b.ic_flags & ~kMarks);
}

// Puts a new list into the radio's table without moving a channel: vaps (BSS and desired channels), the radio's
// current channel, nodes, scan entries and the radar module hold pointers into the table, so an entry the new list
// also has keeps its place and takes the new contents, and an entry the new list lacks stays where it is, blocked
// (lookups skip it). New channels are appended when `append` is set.
VOID PlaceKeepingPositions(ieee80211_radio* ic, const ieee80211_channel* chans, ULONG n, BOOLEAN append) {
  const char* fn = "ol_80211_channel_setup";
  const ULONG old = ic->ic_channel_count < OL_REG_MAX_CHANNELS ? ic->ic_channel_count : OL_REG_MAX_CHANNELS;
  // Keeps one new entry from being used for two old ones, and afterwards shows which entries are
  // left to append.
  BOOLEAN matched[OL_REG_MAX_CHANNELS] = {};
  for (ULONG i = 0; i < old; i++) {
    ieee80211_channel& mine = ic->ic_channels[i];
    BOOLEAN found = FALSE;
    for (ULONG k = 0; k < n && !found; k++) {
      if (!matched[k] && SameChannel(chans[k], mine)) {
        // The whole entry is replaced, including its marks. A channel blocked under the previous
        // country becomes usable again this way, but radar marks are lost too and have to be
        // reapplied afterwards.
        mine = chans[k];
        matched[k] = TRUE;
        found = TRUE;
      }
    }
    if (!found) mine.ic_extflags |= kExt11dExcluded;
  }
  ic->ic_channel_count = old;
  // With an old table of 2412 and 5180 and a new list of 2412 and 5745, 2412 is refreshed and 5180
  // blocked. 5745 goes in third place if appending is allowed and is left out otherwise.
  if (!append) return;
  for (ULONG k = 0; k < n; k++) {
    if (matched[k]) continue;
    if (ic->ic_channel_count >= OL_REG_MAX_CHANNELS) {
      OL_LOG("%s: too many channels for channel table\n", fn);
      return;
    }
    OL_LOG("%s : add new channel, freq = %d, flags = 0x%x \n", fn, chans[k].ic_freq, chans[k].ic_flags);
    ic->ic_channels[ic->ic_channel_count++] = chans[k];
  }
}

// Radar found earlier outlives a rebuild: an entry that overlaps a channel still on the non-occupancy list gets
// the marks back that radar and the list's push gave it (blocked for lookups on the channel itself, not usable for
// operation on every entry reaching into it).
VOID ReapplyNonOccupancy(ieee80211_radio* ic) {
  // Without a radar module there is no non-occupancy list to reapply.
  if (ic->ic_dfs == nullptr) return;
  const ULONG bytes = DFS_NOL_EXCHANGE_MAX * sizeof(dfs_nol_exchange_entry);
  auto* nol = (dfs_nol_exchange_entry*)MpAllocateMemory(((ol_cvn_softc*)ic)->sc_osdev->NdisHandle, bytes, OL_SOFTC_TAG, 16,
                                                        __func__, __LINE__, 0);
  if (nol == nullptr) return;
  int count = 0;
  dfs_get_nol(ic->ic_dfs, nol, &count, DFS_NOL_EXCHANGE_MAX);
  const ULONG n = ic->ic_channel_count < OL_REG_MAX_CHANNELS ? ic->ic_channel_count : OL_REG_MAX_CHANNELS;
  for (ULONG i = 0; i < n; i++) {
    ieee80211_channel* c = &ic->ic_channels[i];
    for (int k = 0; k < count; k++) {
      // With a list entry at 5300, the 20 MHz channel at 5300 gets both marks, while a VHT80 entry
      // with primary 5260, whose block includes 5300, is just disallowed.
      if (!ieee80211_chan_overlaps(ic, c, nol[k].nol_freq, nol[k].nol_chwidth)) continue;
      c->ic_flags |= IEEE80211_CHAN_DISALLOWED;
      if (c->ic_freq == nol[k].nol_freq) c->ic_extflags |= IEEE80211_CHAN_EXT_RADAR_FOUND;
    }
  }
  MpFreeMemory(nol);
}

}  // namespace

// Builds the list for a domain, installs it and reports it to the firmware. The unnamed argument
// is ignored. If the build fails, a table that already held channels is left as it was, because
// the list was built elsewhere.
NTSTATUS ol_regdmn_getchannels(ol_regdmn* h, USHORT cc, ULONG, ULONG ext, const ieee80211_reg_settings* settings) {
  ieee80211_radio* ic = &h->scn->radio;
  ULONG n = 0, nclass = 0;
  UCHAR classes[IEEE80211_REGCLASSIDS_MAX] = {};
  // A table that already holds channels is reached through pointers (vaps, nodes, scan entries, the radar module):
  // the list is built apart and then put in place entry by entry.
  ieee80211_channel* table = ic->ic_channels;
  PVOID allocated = nullptr;
  if (ic->ic_channel_count != 0) {
    allocated = AllocateTable(h);
    if (allocated == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    table = (ieee80211_channel*)allocated;
  }
  if (!ol_regdmn_init_channels(h, table, OL_REG_MAX_CHANNELS, &n, classes, IEEE80211_REGCLASSIDS_MAX, &nclass, cc,
                               ol_regdmn_mode_select(ic), 0, ext)) {
    OL_LOG("%s: unable to collect channel list from regdomain; regdomain likely %u country code %u\n",
           "ol_regdmn_getchannels", h->current_rd, cc);
    if (allocated != nullptr) MpFreeMemory(allocated);
    return STATUS_INVALID_PARAMETER;
  }
  // Has to run before the merge, which copies whole entries: marks and powers set in the separate
  // table afterwards would not reach the radio.
  FinishEntries(h, table, n, settings);
  if (table == ic->ic_channels) ic->ic_channel_count = n;
  // The country argument is 0 whatever cc was, which makes the setup append new channels
  // regardless of ic_add_new_channels.
  ol_80211_channel_setup(ic, 0, table, n, classes, nclass, 0);
  ol_regdmn_print_channels(ic, h);
  SendDomain(h);
  if (allocated != nullptr) MpFreeMemory(allocated);
  return STATUS_SUCCESS;
}

// Takes the country from the letters if given, else from the numeric code, else from iso_string,
// else none. The code is stored in the handle before the build, so each later failure has to put
// the previous one back.
NTSTATUS ol_cvn_set_country_of(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG command) {
  const char* fn = "ol_cvn_set_country";
  ol_regdmn* h = ((ol_cvn_softc*)ic)->ol_regdmn_handle;
  if (h == nullptr) return STATUS_INVALID_PARAMETER;
  // A refused country leaves the one in force: the suffix is checked and the code kept until the build succeeds.
  const USHORT previous = h->country_code;
  ULONG outdoor = 0;
  if (iso != nullptr && iso[0] != 0 && iso[1] != 0) {
    // Both letters are known to be nonzero here, so the third octet is at worst the terminator.
    const char third = iso[2];
    // The third octet of a country string: outdoor, indoor, any environment, or the number of an operating-class
    // table of the standard's Annex E (1 to 5), which names no environment either.
    const BOOLEAN table_number = third >= 1 && third <= 5;
    // Outdoor use lifts the country row's frequency limit in the build, which then uses 7000.
    if (third == 'O') {
      outdoor = 1;
    } else if (third != 'I' && third != ' ' && third != 0 && !table_number) {
      // Nothing has been stored yet, so there is nothing to restore.
      return STATUS_INVALID_PARAMETER;
    }
    h->country_code = ol_regdmn_find_country_by_iso(iso);
  } else if (cc != 0) {
    h->country_code = cc;
  } else if (h->iso_string[0] != 0) {
    h->country_code = ol_regdmn_find_country_by_iso(h->iso_string);
  } else {
    h->country_code = 0;
  }
  ieee80211_channel* table = ic->ic_channels;
  PVOID allocated = nullptr;
  if (ic->ic_channel_count != 0) {
    OL_LOG("%s: allocating new channel table\n", fn);
    allocated = AllocateTable(h);
    if (allocated == nullptr) {
      h->country_code = previous;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    table = (ieee80211_channel*)allocated;
  }
  ULONG n = 0, nclass = 0;
  UCHAR classes[IEEE80211_REGCLASSIDS_MAX] = {};
  if (!ol_regdmn_init_channels(h, table, OL_REG_MAX_CHANNELS, &n, classes, IEEE80211_REGCLASSIDS_MAX, &nclass,
                               h->country_code, ol_regdmn_mode_select(ic), outdoor, h->ext_chan_mode)) {
    if (allocated != nullptr) MpFreeMemory(allocated);
    h->country_code = previous;
    return STATUS_INVALID_PARAMETER;
  }
  FinishEntries(h, table, n, &ic->ic_reg_parm);
  // Built straight into an empty table, the list is the radio's: there is nothing to merge it into.
  if (table == ic->ic_channels) ic->ic_channel_count = n;
  // Passing the country and the command lets the setup decide whether channels new to the table
  // may be added.
  ol_80211_channel_setup(ic, command, table, n, classes, nclass, h->country_code);
  ol_regdmn_print_channels(ic, h);
  SendDomain(h);
  if (allocated != nullptr) MpFreeMemory(allocated);
  return STATUS_SUCCESS;
}

// Merges a separately built list into the radio's table. With no country, or with command 2, new
// channels are appended; otherwise ic_add_new_channels decides. A list that is already the radio's
// own array is not merged.
VOID ol_80211_channel_setup(ieee80211_radio* ic, ULONG cmd, ieee80211_channel* chans, ULONG n,
                            const UCHAR* classes, ULONG nclass, USHORT cc) {
  const char* fn = "ol_80211_channel_setup";
  if (cmd == 1 || cmd == 3) OL_LOG("%s: cmd=%d, should not have gotten here!\n", fn, cmd);
  if (cc == 0 || cmd == 2) {
    if (n >= OL_REG_MAX_CHANNELS) {
      OL_LOG("%s: channel count out of range (%d)\n", fn, OL_REG_MAX_CHANNELS);
    } else if (chans != ic->ic_channels) {
      PlaceKeepingPositions(ic, chans, n, TRUE);
    } else {
      ic->ic_channel_count = n;
    }
  } else if (chans != ic->ic_channels) {
    PlaceKeepingPositions(ic, chans, n, ic->ic_add_new_channels != 0);
  }
  // Has to follow the merge, which overwrites the marks of every entry it matches.
  ReapplyNonOccupancy(ic);
  ieee80211_set_regclassids(ic, classes, nclass);
}

VOID ol_regdmn_print_channel(const ieee80211_channel* c) {
  static const char* const kFlagNames[] = {"TURBO ", "CCK ",   "OFDM ",  "2G ",     "5G ",      "DFS ",   "DYN ",
                                           "GFSK ",  "RDR ",   "STURBO ", "HALF ",  "QUARTER ", "HT20 ",  "HT40+ ",
                                           "HT40- ", "HT40INTOL ", "VHT20 ", "VHT40+ ", "VHT40- ", "VHT80 "};
  static const char* const kExtNames[] = {"RD_FND ", "PSV ", nullptr, "PSV_L ", "11D_EXL ", "CSA_R ", "NO_ADH ",
                                          "NO_SAP "};
  char names[256] = {};
  size_t at = 0;
  auto add = [&](const char* n) {
    size_t len = strlen(n);
    // The strict comparison keeps the last byte of the zeroed buffer free as terminator. A name
    // that does not fit is left out whole.
    if (at + len < sizeof(names)) {
      std::memcpy(names + at, n, len);
      at += len;
    }
  };
  for (ULONG bit = 0; bit < 20; bit++) {
    // The first name belongs to bit 4, so flags of 0x10100 print as "5G HT20".
    if (c->ic_flags & (0x10u << bit)) add(kFlagNames[bit]);
  }
  for (ULONG bit = 0; bit < 8; bit++) {
    // Bit 2 has no name and is passed over; its value still shows in the hexadecimal column.
    if ((c->ic_extflags & (1u << bit)) && kExtNames[bit] != nullptr) add(kExtNames[bit]);
  }
  OL_LOG("%4d %08X      %02X     %03d         %02d       %02d       %02X         %02d     %02d   %02d   %02d %s\n",
         c->ic_freq, c->ic_flags, c->ic_extflags, c->ic_ieee, c->ic_maxregpower, c->ic_maxpower, c->ic_minpower,
         c->ic_regulatory[0], c->ic_regulatory[1], c->ic_vht_center, c->ic_regulatory2[0], names);
}

VOID ol_regdmn_print_channels(ieee80211_radio* ic, ol_regdmn* h) {
  OL_LOG("\tXXXXXX RegDomain specific channel list XXXXXX\n");
  // Without a country the letters are zero, which would end the string early, so spaces take their
  // place.
  const char iso[3] = {h->iso[0] != 0 ? h->iso[0] : ' ', h->iso[1] != 0 ? h->iso[1] : ' ', 0};
  OL_LOG("RD: %X, RD(in use): %X, CCODE: %s (%X)\n", h->current_rd, h->rd_in_use, iso, h->country_code);
  OL_LOG("freq    flags flagext IEEE No. maxregpwr maxtxpwr mintxpwr regclassID antmax seg1 seg2\n");
  // Bounds the loop by the array size rather than relying on the stored count.
  const ULONG n = ic->ic_channel_count < OL_REG_MAX_CHANNELS ? ic->ic_channel_count : OL_REG_MAX_CHANNELS;
  for (ULONG i = 0; i < n; i++) ol_regdmn_print_channel(&ic->ic_channels[i]);
}
