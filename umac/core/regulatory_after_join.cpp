// The spectrum-management decision after a station joins: 802.11h is required when the access point asks for it,
// and with 802.11d in use the joined access point's country is adopted (or compared). Kept apart from the rest of
// the regulatory glue so that the join's tests can observe the call.
#include <cstring>

#include "umac/core/country.h"
#include "umac/core/debug_print.h"

namespace {

#define REG_LOG(...) ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, __VA_ARGS__)

char JoinPrintable(char c) { return c != 0 ? c : ' '; }

}  // namespace

void ieee80211_update_spectrumrequirement(ieee80211_vap* vap) {
  const char* fn = "ieee80211_update_spectrumrequirement";
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_node* bss = vap->iv_bss;
  const BOOLEAN spectrum = bss != nullptr && (bss->ni_capinfo & IEEE80211_CAPINFO_SPECTRUM_MGMT) != 0;
  auto set_doth = [&]() {
    ic->ic_radio_flags_ext2.set(IEEE80211_FEXT2_DOTH);
    REG_LOG("%s: ic_doth is set\n", fn);
  };
  ic->ic_radio_flags_ext2.clear(IEEE80211_FEXT2_DOTH);
  REG_LOG("%s: ic_doth is cleared\n", fn);
  if (!ic->ic_country.world) {
    if (!(ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE)) {
      std::memcpy(ic->ic_country_iso, ic->ic_country.iso, 3);
      REG_LOG("%s: ic_country_iso %c%c%c\n", fn, JoinPrintable(ic->ic_country_iso[0]),
              JoinPrintable(ic->ic_country_iso[1]), JoinPrintable(ic->ic_country_iso[2]));
      ieee80211_update_countryie(ic);
    }
    if (spectrum) set_doth();
    return;
  }
  const UCHAR* cc = bss != nullptr ? bss->ni_cc : nullptr;
  if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRY_SET) && cc != nullptr &&
      std::memcmp(ic->ic_country_iso, cc, 2) == 0) {
    if (spectrum) set_doth();
    ic->ic_radio_flags_ext.set(IEEE80211_FEXT_COUNTRYIE_CHANGED);
    return;
  }
  // "DB" names a card's factory debug domain: an access point that sends it names no country to follow.
  if (cc == nullptr || cc[0] == 0 || cc[0] == ' ' || cc[1] == 0 || cc[1] == ' ' || std::memcmp(cc, "DB", 2) == 0) {
    if (spectrum) set_doth();
    return;
  }
  if (!(ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_11D_BY_COMPARE)) {
    if (!(ic->ic_radio_flags_ext & IEEE80211_FEXT_IGNORE_11D_BEACON)) {
      char iso[3];
      std::memcpy(iso, cc, 3);
      if (ieee80211_set_country_code(ic, iso, 0, 0) == 0 && spectrum) set_doth();
    }
  } else {
    ieee80211_country_info current = {};
    if (ic->ic_get_country_info != nullptr) ic->ic_get_country_info(ic, &current);
    if (std::memcmp(cc, current.iso, 3) == 0) {
      ieee80211_update_countryie(ic);
      if (spectrum) set_doth();
    }
  }
  if (spectrum) {
    set_doth();
    vap->iv_flags2 |= IEEE80211_VAP_FLAGS2_DOTH;
  }
}
