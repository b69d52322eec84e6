// The 802.11 core's side of the regulatory domain: the country element built from the channel table, the guarded
// country change and regulatory reset with the refresh that follows, and the 802.11d queries.
#include <cstdarg>
#include <cstring>

#include "tests/umac/core/core80211_fixture.h"
#include "umac/core/country.h"

namespace {

using core80211_test::Chan;
using core80211_test::Core80211Test;

// The regulatory slots as offload control fills them, recording what they were asked.
struct Regulatory {
  int set_country_calls = 0;
  int reset_calls = 0;
  LONG set_country_result = 0;
  ieee80211_country_info info{840, 0x8348, 0x160, 0xA10, 0, {'U', 'S', ' '}};
};
Regulatory* g_reg = nullptr;

LONG_PTR SetCountry(void*, ...) {
  g_reg->set_country_calls++;
  return g_reg->set_country_result;
}
LONG_PTR RegdmnReset(void*, ...) {
  g_reg->reset_calls++;
  return 0;
}
LONG_PTR CountryInfo(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  auto* out = va_arg(ap, ieee80211_country_info*);
  va_end(ap);
  *out = g_reg->info;
  return 0;
}

class RegulatoryGlueTest : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    g_reg = &reg_;
    ic->ic_set_country = SetCountry;
    ic->ic_regdmn_reset = RegdmnReset;
    ic->ic_get_country_info = CountryInfo;
    Attach();
    vap_ = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
    ASSERT_NE(vap_, nullptr);
  }
  void TearDown() override {
    g_reg = nullptr;
    Core80211Test::TearDown();
  }
  // The element's length byte and body (ISO name, triplets, pad).
  std::vector<UCHAR> Element() {
    ieee80211_build_countryie(vap_);
    return std::vector<UCHAR>(vap_->iv_country_ie + 2, vap_->iv_country_ie + 2 + vap_->iv_country_ie[1]);
  }
  Regulatory reg_;
  ieee80211_vap* vap_ = nullptr;
};

TEST_F(RegulatoryGlueTest, TheCountryElementRunsChannelsOfOnePowerIntoTriplets) {
  std::memcpy(ic->ic_country_iso, "US ", 3);
  std::vector<ieee80211_channel> g, a;
  for (ULONG n = 1; n <= 11; n++) g.push_back(Chan(n, IEEE80211_CHAN_G));
  for (ieee80211_channel& c : g) c.ic_maxregpower = 20;
  offload().LoadTable(g);
  vap_->iv_bsschan = &ic->ic_channels[0];
  EXPECT_EQ(Element(), (std::vector<UCHAR>{'U', 'S', ' ', 1, 11, 20}));
  EXPECT_TRUE(ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE);
  // Channel numbers that are not consecutive each start a triplet; an odd length gets a pad byte.
  for (ULONG n : {36u, 40u, 44u, 48u}) a.push_back(Chan(n, IEEE80211_CHAN_A));
  for (ieee80211_channel& c : a) c.ic_maxregpower = 17;
  offload().LoadTable(a);
  vap_->iv_bsschan = &ic->ic_channels[0];
  EXPECT_EQ(Element(), (std::vector<UCHAR>{'U', 'S', ' ', 36, 1, 17, 40, 1, 17, 44, 1, 17, 48, 1, 17, 0}));
  // An ISO name with a 0 character gives an empty element and clears the element flag.
  ic->ic_country_iso[2] = 0;
  EXPECT_TRUE(Element().empty());
  EXPECT_FALSE(ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE);
}

TEST_F(RegulatoryGlueTest, ACountryChangeRefreshesTheRadioAndOneChangeRunsAtATime) {
  // Setting a country through the slot refreshes the radio's record and ISO name and marks the element changed.
  EXPECT_EQ(wlan_set_countrycode(ic, "US ", 0, 0), STATUS_SUCCESS);
  EXPECT_EQ(reg_.set_country_calls, 1);
  EXPECT_EQ(wlan_get_country_code(ic), 840);
  EXPECT_EQ(wlan_get_regdomain(ic), 0x8348);
  EXPECT_EQ(std::memcmp(ic->ic_country_iso, "US ", 3), 0);
  EXPECT_TRUE(ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
  // The country already in use with code 0 changes nothing.
  EXPECT_EQ(ieee80211_set_country_code(ic, "US ", 0, 0), 0);
  EXPECT_EQ(LinesWith("ieee80211_set_country_code:Exit country_iso same"), 1);
  EXPECT_EQ(reg_.set_country_calls, 1);
  // While a change runs, another change or a reset returns 0 and changes nothing.
  InterlockedExchange(&ic->ic_regdmn_in_process, 1);
  EXPECT_EQ(ieee80211_set_country_code(ic, "FR ", 0, 0), 0);
  EXPECT_EQ(ieee80211_regdmn_reset(ic), 0);
  EXPECT_EQ(reg_.set_country_calls, 1);
  EXPECT_EQ(reg_.reset_calls, 0);
  EXPECT_EQ(LinesWith("regdmn_in_process"), 2);
  InterlockedExchange(&ic->ic_regdmn_in_process, 0);
  EXPECT_EQ(ieee80211_regdmn_reset(ic), 0);
  EXPECT_EQ(reg_.reset_calls, 1);
  // A refused country clears the explicit mark and answers 0xC000000D.
  reg_.set_country_result = 0xC000000D;
  EXPECT_EQ(wlan_set_countrycode(ic, "XX ", 0, 0), STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRY_SET);
  EXPECT_EQ(ic->ic_regdmn_in_process, 0);
}

TEST_F(RegulatoryGlueTest, EightyTwoDotElevenDFollowsTheWorldDomain) {
  ieee80211_regdmn_reset(ic);
  EXPECT_EQ(wlan_get_11d_state(ic), 0u);
  EXPECT_EQ(wlan_set_11d_country(ic, "FR ", 0, 0), STATUS_INVALID_PARAMETER);
  reg_.info.world = 1;
  ieee80211_regdmn_reset(ic);
  EXPECT_EQ(wlan_get_11d_state(ic), 1u);
  EXPECT_EQ(wlan_set_11d_country(ic, "FR ", 0, 0), STATUS_SUCCESS);
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_IGNORE_11D_BEACON);
  EXPECT_EQ(wlan_get_11d_state(ic), 0u);
  // The regulatory classes: at most ten are kept.
  const UCHAR ids[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ieee80211_set_regclassids(ic, ids, 12);
  EXPECT_EQ(ic->ic_nregclass, 10u);
  EXPECT_EQ(ic->ic_regclassids[9], 10);
}

}  // namespace
