// Regulatory domain offload: the database read back against its rules, the validation and unitary lookups, and the
// channel table built for a domain or a country, with the country setter and its merge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "dfs/dfs.h"
#include "offload/ol_regdmn.h"
#include "offload/ol_softc.h"
#include "platform/kernel/sim_control.h"
#include "umac/core/channel.h"
#include "tests/core/debug_settings_guard.h"

namespace {

// An offload device with a radio whose hardware offers 11a/b/g and every HT/VHT mode from 2312 to 5925 MHz, as the
// firmware of the simulated world reports it.
class RegulatoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    MpSetDebugLevel(2);
    MpSetDebugBypassEtw(1);
    yvs_amem_setup(__yvf_os_mem_alloc, __yvf_os_mem_free, &dev_, nullptr, nullptr, nullptr);
    scn_ = (ol_cvn_softc*)std::calloc(1, sizeof(ol_cvn_softc));
    dev_.NdisHandle = &dev_;
    scn_->sc_osdev = &dev_;
    ieee80211_radio& ic = scn_->radio;
    ic.ic_wmode_caps = 0x3FF80Du;
    ic.ic_low_2ghz_chan = 2312;
    ic.ic_high_2ghz_chan = 2732;
    ic.ic_low_5ghz_chan = 4900;
    ic.ic_high_5ghz_chan = 5925;
    ic.ic_regcap = 0x7;
    ic.ic_regcap_ext = 0x7C0;
    ic.ic_maxpower = 30;
    ic.ic_reg_parm.mode_select = 0x00FFFE6Fu;
    ic.ic_reg_parm.net_band = 0x00FFFE6Fu;
    ASSERT_EQ(ol_regdmn_attach(scn_), 0u);
    h_ = scn_->ol_regdmn_handle;
  }
  void TearDown() override {
    ol_regdmn_detach(h_);
    std::free(scn_);
    yvs_amem_setup(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  ieee80211_radio& ic() { return scn_->radio; }
  std::vector<ieee80211_channel> Channels() {
    return std::vector<ieee80211_channel>(ic().ic_channels, ic().ic_channels + ic().ic_channel_count);
  }
  // A usable entry: entries a rebuild left out stay in place, blocked.
  bool Has(ULONG freq, ULONG flags) {
    auto c = Channels();
    return std::any_of(c.begin(), c.end(), [&](const ieee80211_channel& e) {
      return e.ic_freq == freq && (e.ic_flags & ~0x200u) == flags && !(e.ic_extflags & 0x10);
    });
  }
  const ieee80211_channel* Find(ULONG freq, ULONG flags) {
    for (ULONG i = 0; i < ic().ic_channel_count; i++) {
      const ieee80211_channel& e = ic().ic_channels[i];
      if (e.ic_freq == freq && (e.ic_flags & ~0x200u) == flags) return &e;
    }
    return nullptr;
  }
  NTSTATUS Start(USHORT regdmn, const char* country = "") {
    ieee80211_reg_settings s = ic().ic_reg_parm;
    s.regdmn = regdmn;
    std::strncpy(s.country_name, country, 3);
    return (NTSTATUS)ol_regdmn_start(h_, &s);
  }
  static bool Logged(const std::string& s) { return vk::kernel::DebugOutputContains(s); }

  DebugSettingsGuard settings_;
  NIC_DEV dev_ = {};
  ol_cvn_softc* scn_ = nullptr;
  ol_regdmn* h_ = nullptr;
};

TEST(RegulatoryDatabase, TablesReadBackAgainstTheirRules) {
  const reg_dmn_tables& db = ol_regdmn_db;
  EXPECT_EQ(db.pair_count, 116u);
  EXPECT_EQ(db.country_count, 232u);
  EXPECT_EQ(db.domain_count, 68u);
  // Row keys in table order, first and last.
  EXPECT_EQ(db.pairs[0].reg_dmn_enum, 0x0);
  EXPECT_EQ(db.pairs[115].reg_dmn_enum, 0x6C);
  EXPECT_EQ(db.domains[0].reg_dmn, 0x1FF);
  EXPECT_EQ(db.domains[67].reg_dmn, 0x198);
  // The telling pair rows.
  struct PairRow {
    USHORT key, rd5, rd2;
  };
  for (const PairRow& p : {PairRow{0x0, 0x1FF, 0x1FF}, PairRow{0x3A, 0x160, 0xA10}, PairRow{0x37, 0x130, 0x199}}) {
    const reg_dmn_pair* row = ol_regdmn_find_pair(p.key);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->reg_dmn_5ghz, p.rd5);
    EXPECT_EQ(row->reg_dmn_2ghz, p.rd2);
  }
  for (ULONG i = 0; i < db.pair_count; i++) {
    const reg_dmn_pair& p = db.pairs[i];
    const bool mkk = i >= 45 && (p.reg_dmn_enum < 0x60 || p.reg_dmn_enum > 0x6C);
    EXPECT_EQ(p.single_cc, mkk ? 392 : 0) << std::hex << p.reg_dmn_enum;
    if (!mkk) {
      EXPECT_EQ(p.flags_5ghz, 0u);
      EXPECT_EQ(p.psc_mask, 0x7FFFFFFFFFFFFFFFull);
    }
    // Both unitary domains of every pair exist.
    EXPECT_NE(ol_regdmn_find_domain(p.reg_dmn_5ghz), nullptr) << std::hex << p.reg_dmn_enum;
    EXPECT_NE(ol_regdmn_find_domain(p.reg_dmn_2ghz), nullptr) << std::hex << p.reg_dmn_enum;
  }
  // Countries: the named rows and the rule of every row.
  struct CountryRow {
    USHORT cc;
    const char* iso;
    USHORT rd;
    UCHAR allow;
    const char* name;
  };
  const CountryRow rows[] = {
      {511, "DB", 0x0, 0xFF, "DEBUG"},          {0, "NA", 0x3A, 0xFF, "NO_COUNTRY_SET"},
      {360, "ID", 0x56, 0x2D, "INDONESIA"},     {4007, "JP", 0x80, 0xF9, "JAPAN7"},
      {5001, "CA", 0x14, 0xFF, "CANADA2"},      {5004, "2G", 0x4, 0x1D, "2G"},
  };
  for (const CountryRow& c : rows) {
    const country_code_to_enum_rd* row = ol_regdmn_find_country(c.cc);
    ASSERT_NE(row, nullptr) << c.cc;
    EXPECT_STREQ(row->iso_name, c.iso);
    EXPECT_EQ(row->reg_dmn_enum, c.rd);
    EXPECT_EQ(row->allow_modes, c.allow);
    EXPECT_STREQ(row->name, c.name);
  }
  for (ULONG i = 0; i < db.country_count; i++) EXPECT_EQ(db.countries[i].outdoor_chan_start, 7000);
  // Every band a unitary domain selects is a row of its band table.
  for (ULONG i = 0; i < db.domain_count; i++) {
    const reg_domain& d = db.domains[i];
    EXPECT_EQ(d.chan_11a.words[1] >> (REG_5GHZ_BANDS - 64), 0u) << std::hex << d.reg_dmn;
    EXPECT_EQ(d.chan_11b.words[0] >> REG_2GHZ_11B_BANDS, 0u) << std::hex << d.reg_dmn;
    EXPECT_EQ(d.chan_11g.words[0] >> REG_2GHZ_11G_BANDS, 0u) << std::hex << d.reg_dmn;
  }
  EXPECT_EQ(db.bands_5ghz[0].low_channel, 4912);
  EXPECT_EQ(db.bands_5ghz[0].high_channel, 4947);
  // Lookups by ISO letters and the limit of a country's band.
  EXPECT_EQ(ol_regdmn_find_country_by_iso("US"), 840);
  EXPECT_EQ(ol_regdmn_find_country_by_iso("XX"), 0);
  EXPECT_EQ(ol_regdmn_get_ctl(250, 1), ol_regdmn_find_domain(0x199)->conformance_test_limit);
  EXPECT_EQ(ol_regdmn_get_ctl(250, 1), CTL_ETSI);
  EXPECT_EQ(ol_regdmn_get_ctl(840, 0), CTL_FCC);
  EXPECT_EQ(ol_regdmn_get_ctl(0, 0), 255u);
  EXPECT_EQ(ol_regdmn_get_ctl(843, 0), 255u);  // its domain 0x16 has no pair row
}

TEST_F(RegulatoryTest, ValidationAndUnitaryLookups) {
  ol_regdmn_set_eeprom_rd(h_, 0x8348);  // country 840
  EXPECT_EQ(isEepromValid(h_), 1u);
  ol_regdmn_set_eeprom_rd(h_, 0x0001);
  EXPECT_TRUE(Logged("isEepromValid: invalid regulatory domain/country code 0x1"));
  EXPECT_EQ(isEepromValid(h_), 0u);
  reg_domain out;
  ASSERT_EQ(getWmRD(h_, REG_DOMAIN_US, 0x80, &out), 1u);
  EXPECT_EQ(out.reg_dmn, 0xA10);
  EXPECT_EQ(out.flags, 0u);
  ASSERT_EQ(getWmRD(h_, REG_DOMAIN_US, 0, &out), 1u);
  EXPECT_EQ(out.reg_dmn, 0x160);
  EXPECT_EQ(getWmRD(h_, 0x160, 0, &out), 0u);
  EXPECT_TRUE(Logged("getWmRD: No set reg domain pair"));
  EXPECT_EQ(getWmRD(h_, 0x2, 0, &out), 0u);
  EXPECT_TRUE(Logged("getWmRD: Failed to find reg domain pair 2"));
  // An MKK pair's 5-GHz flags replace the unitary domain's.
  ASSERT_EQ(getWmRD(h_, 0x40, 0, &out), 1u);
  EXPECT_EQ(out.flags, 0x11u);
  // The current value stands in for 0.
  ol_regdmn_set_eeprom_rd(h_, 0x37);
  ASSERT_EQ(getWmRD(h_, 0, 0x80, &out), 1u);
  EXPECT_EQ(out.reg_dmn, 0x199);
}

TEST_F(RegulatoryTest, TheUsListHasItsRadarChannelsAndVht80CentresAndNoChannel144Family) {
  ASSERT_EQ(Start(0, "US"), STATUS_SUCCESS);
  EXPECT_EQ(h_->country_code, 840);
  EXPECT_EQ(h_->rd_in_use, 0x3A);
  EXPECT_EQ(h_->rd_5g, 0x160);
  EXPECT_EQ(h_->rd_2g, 0xA10);
  EXPECT_EQ(h_->dfs_domain, 1u);
  EXPECT_EQ(h_->ctl_5g, CTL_FCC);
  const ieee80211_channel* c52 = Find(5260, IEEE80211_CHAN_A);
  ASSERT_NE(c52, nullptr);
  EXPECT_EQ(c52->ic_ieee, 52);
  EXPECT_TRUE(c52->ic_flags & IEEE80211_CHAN_DFS);              // a radar channel
  EXPECT_TRUE(c52->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE);  // scanned passively
  // Channel 36 in VHT80 has its block's centre 42 (5210 MHz); 5825 has no 80-MHz block.
  const ieee80211_channel* v36 = Find(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80);
  ASSERT_NE(v36, nullptr);
  EXPECT_EQ(v36->ic_vht_center, 42);
  EXPECT_FALSE(Has(5825, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT80));
  // The channel 144 family needs extension bit 5, which the default leaves clear.
  EXPECT_FALSE(Has(5720, IEEE80211_CHAN_A));
  EXPECT_TRUE(Has(5700, IEEE80211_CHAN_A));
  // 2.4 GHz: channels 1 to 11 only.
  EXPECT_TRUE(Has(2462, IEEE80211_CHAN_PUREG));
  EXPECT_FALSE(Has(2467, IEEE80211_CHAN_PUREG));
  // Sorted by frequency, then by the masked flags.
  auto list = Channels();
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const ieee80211_channel& a, const ieee80211_channel& b) {
    return ol_regdmn_chan_compare(&a, &b) < 0;
  }));
  ieee80211_country_info info;
  ol_cvn_get_country_info_of(&ic(), &info);
  EXPECT_EQ(info.cc, 840);
  EXPECT_EQ(std::string(info.iso, 3), "US ");
}

TEST_F(RegulatoryTest, BuildsForDomainsAndCountries) {
  struct Case {
    const char* name;
    USHORT eeprom, regdmn;
    const char* country;
    UCHAR default_choice;
    USHORT rd_in_use;
    const char* logged;
  };
  const Case cases[] = {
      {"blank card, US default", 0, 0, "", 0, 0x3A, "ol_regdmn_init_channels set countrycode =  US"},
      {"blank card, world default", 0, 0, "", 1, 0x6A, "ol_regdmn_init_channels set redmn =  0x6a"},
      {"the registry's world domain", 0, 0x6A, "", 0, 0x6A, "ol_regdmn_init_channels: country 0, regdmn 106"},
      {"a country on a world domain", 0, 0x6A, "FR", 0, 0x37, "set regdmn = 0x37 according to the country name FR"},
      {"Indonesia", 0, 0, "ID", 0, 0x56, "Country code is Indonesia, disable VHT20 mode"},
      {"an EEPROM country code", 0x8348, 0, "", 0, 0x3A, "ol_regdmn_init_channels: country 840, regdmn 58"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_->current_rd = c.eeprom;
    ic().ic_default_regdmn = c.default_choice;
    ic().ic_channel_count = 0;
    ASSERT_EQ(Start(c.regdmn, c.country), STATUS_SUCCESS);
    EXPECT_EQ(h_->rd_in_use, c.rd_in_use);
    EXPECT_GT(ic().ic_channel_count, 0u);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
  // Indonesia keeps 5-GHz HT20 and has no VHT20 channel.
  h_->current_rd = 0;
  ASSERT_EQ(Start(0, "ID"), STATUS_SUCCESS);
  EXPECT_TRUE(Has(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_HT20));
  EXPECT_FALSE(Has(5180, IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_VHT20));
  // A value that is neither a pair nor a country fails the build and leaves the count.
  ULONG count = ic().ic_channel_count;
  h_->current_rd = 0;
  EXPECT_EQ(Start(0x2), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged("unable to collect channel list from regdomain"));
  EXPECT_EQ(ic().ic_channel_count, count);
}

TEST_F(RegulatoryTest, SettingACountryParsesTheIsoSuffixAndMergesIntoTheTable) {
  ASSERT_EQ(Start(0x6A), STATUS_SUCCESS);
  const ULONG world = ic().ic_channel_count;
  // A third letter other than O, I or a space is refused before anything changes.
  EXPECT_EQ(ol_cvn_set_country_of(&ic(), "USX", 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ic().ic_channel_count, world);
  // Outdoor China merged over the world table: the channels keep their places, those China has no counterpart for
  // (its 5-GHz list stops at channel 48 below 5.7 GHz) are marked excluded by 802.11d and kept.
  EXPECT_EQ(ol_cvn_set_country_of(&ic(), "CNO", 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(h_->country_code, 156);
  EXPECT_TRUE(Logged("ol_cvn_set_country: allocating new channel table"));
  EXPECT_EQ(ic().ic_channel_count, world);
  const ieee80211_channel* c36 = Find(5180, IEEE80211_CHAN_A);
  const ieee80211_channel* c52 = Find(5260, IEEE80211_CHAN_A);
  ASSERT_NE(c36, nullptr);
  ASSERT_NE(c52, nullptr);
  EXPECT_FALSE(c36->ic_extflags & 0x10);
  EXPECT_TRUE(c52->ic_extflags & 0x10);
}

// A refused country (a bad ISO suffix, a code the tables do not know) leaves the country in force and the table as
// they were, as the country the radio reports.
TEST_F(RegulatoryTest, ARefusedCountryLeavesTheCountryInForce) {
  ASSERT_EQ(Start(0x6A), STATUS_SUCCESS);
  ASSERT_EQ(ol_cvn_set_country_of(&ic(), "CN", 0, 0), STATUS_SUCCESS);
  const std::vector<ieee80211_channel> before = Channels();
  struct Case {
    const char* name;
    const char* iso;
    USHORT cc;
  };
  const Case refused[] = {{"bad suffix", "USX", 0},
                         {"unknown code", nullptr, 0x3FFF},
                         {"all ones", nullptr, 0xFFFF},
                         {"a country whose domain has no pair row", nullptr, 843}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ol_cvn_set_country_of(&ic(), c.iso, c.cc, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(h_->country_code, 156);
    ieee80211_country_info info = {};
    ol_cvn_get_country_info_of(&ic(), &info);
    EXPECT_EQ(info.cc, 156);
    EXPECT_EQ(std::string(info.iso, 2), "CN");
    auto after = Channels();
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(std::memcmp(after.data(), before.data(), before.size() * sizeof(ieee80211_channel)), 0);
  }
}

// A refused regulatory domain leaves the domain in force: a country can still be set afterwards.
TEST_F(RegulatoryTest, ARefusedDomainLeavesTheDomainInForce) {
  ASSERT_EQ(Start(0x6A), STATUS_SUCCESS);
  const ULONG world = ic().ic_channel_count;
  for (USHORT refused : {(USHORT)0x0001, (USHORT)0x8001, (USHORT)0x00EE}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(ol_cvn_set_regdomain_of(&ic(), refused), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(h_->current_rd, 0x6A);
    EXPECT_EQ(ic().ic_channel_count, world);
  }
  EXPECT_EQ(ol_cvn_set_country_of(&ic(), "US", 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(h_->country_code, 840);
}

// A country set on a radio that holds no channels yet builds straight into its table, which then holds them.
TEST_F(RegulatoryTest, ACountrySetOnAnEmptyTableFillsIt) {
  ASSERT_EQ(ic().ic_channel_count, 0u);
  ASSERT_EQ(ol_cvn_set_country_of(&ic(), "US", 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(h_->country_code, 840);
  EXPECT_GT(ic().ic_channel_count, 0u);
  EXPECT_TRUE(Has(2412, IEEE80211_CHAN_B));
  EXPECT_TRUE(Has(5180, IEEE80211_CHAN_A));
}


// A rebuild for another domain keeps every channel where it was: vaps, nodes, scan entries and the radar module hold
// pointers into the table. A held entry still names the same frequency and mode afterwards (blocked when the new
// domain lacks it), and the usable entries are exactly those a build on an empty table gives.
TEST_F(RegulatoryTest, ARebuildLeavesEveryHeldChannelOnItsFrequencyAndMode) {
  using Key = std::pair<USHORT, ULONG>;
  auto key = [](const ieee80211_channel& c) { return Key{c.ic_freq, c.ic_flags & ~(0x200u | 0x1000u)}; };
  auto usable = [&]() {
    std::vector<Key> keys;
    for (const ieee80211_channel& c : Channels())
      if (!(c.ic_extflags & 0x10)) keys.push_back(key(c));
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  struct Case {
    const char* name;
    USHORT from, to;
  };
  const Case cases[] = {{"world to Europe", 0x6A, 0x37}, {"world to Japan", 0x6A, 0x40}, {"Japan to the US", 0x40, 0x3A}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_->current_rd = 0;
    ic().ic_channel_count = 0;
    ASSERT_EQ(ol_cvn_set_regdomain_of(&ic(), c.to), STATUS_SUCCESS);
    const std::vector<Key> fresh = usable();
    ic().ic_channel_count = 0;
    ASSERT_EQ(ol_cvn_set_regdomain_of(&ic(), c.from), STATUS_SUCCESS);
    const std::vector<ieee80211_channel> held = Channels();
    ASSERT_EQ(ol_cvn_set_regdomain_of(&ic(), c.to), STATUS_SUCCESS);
    ASSERT_GE(ic().ic_channel_count, held.size());
    for (size_t i = 0; i < held.size(); i++) {
      const ieee80211_channel& now = ic().ic_channels[i];
      ASSERT_EQ(key(now), key(held[i])) << "entry " << i << " was " << held[i].ic_freq << " MHz";
      const bool kept = std::binary_search(fresh.begin(), fresh.end(), key(held[i]));
      EXPECT_EQ(!(now.ic_extflags & 0x10), kept) << held[i].ic_freq << " MHz flags 0x" << std::hex
                                                  << held[i].ic_flags;
    }
    EXPECT_EQ(usable(), fresh);
  }
}


// The marks of the built table mean what the channel record says they mean, for every reader: radar detection
// required is the DFS bit of the flag word (the 802.11 core and the radar module read it), passive scanning the
// passive bit of the extended byte. In the US and in the debug country DB the radar channels are 52-64 and 100-144
// and nothing else; the US also scans 36-48 passively, as its band row says, and nothing else outside the radar band.
TEST_F(RegulatoryTest, RadarAndPassiveMarksReadTheSameEverywhere) {
  struct Case {
    const char* country;
    bool passive_low_band;
  };
  for (const Case& c : {Case{"US", true}, Case{"DB", false}}) {
    SCOPED_TRACE(c.country);
    h_->current_rd = 0;
    ic().ic_channel_count = 0;
    ASSERT_EQ(Start(0, c.country), STATUS_SUCCESS);
    ULONG radar = 0;
    for (ULONG i = 0; i < ic().ic_channel_count; i++) {
      const ieee80211_channel& e = ic().ic_channels[i];
      SCOPED_TRACE(e.ic_freq);
      const bool radar_band = e.ic_freq >= 5260 && e.ic_freq <= 5720;
      EXPECT_EQ(wlan_channel_is_dfs(&e) != 0, radar_band) << std::hex << e.ic_flags;
      EXPECT_EQ(dfs_chan_needs_radar(&e), radar_band);
      radar += radar_band;
      if (!radar_band) {
        const bool low = e.ic_freq >= 5180 && e.ic_freq <= 5240;
        EXPECT_EQ(wlan_channel_is_passive(&e, 1) != 0, low && c.passive_low_band) << std::hex << (int)e.ic_extflags;
      }
    }
    EXPECT_GT(radar, 0u);
  }
}


// The third octet of a country string may be an Annex E operating-class table number instead of a letter.
TEST_F(RegulatoryTest, ACountryStringEndingInAnOperatingClassTableNumberIsTaken) {
  ASSERT_EQ(Start(0x6A), STATUS_SUCCESS);
  struct Case {
    const char* iso;
    NTSTATUS status;
    USHORT cc;
  };
  const Case cases[] = {{"US\x04", STATUS_SUCCESS, 840}, {"JP\x01", STATUS_SUCCESS, 392}, {"FR\x05", STATUS_SUCCESS, 250},
                        {"US\x06", STATUS_INVALID_PARAMETER, 250}, {"USX", STATUS_INVALID_PARAMETER, 250}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iso);
    EXPECT_EQ(ol_cvn_set_country_of(&ic(), c.iso, 0, 0), c.status);
    EXPECT_EQ(h_->country_code, c.cc);
  }
}

}  // namespace
