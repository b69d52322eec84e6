// The vap's country element: the radio's country and the channels of the BSS channel's band as triplets.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap.h"

namespace {

// Writes a vap's country element into the vap's own buffer from the radio's country string and
// channel table. The BSS channel picks the band, and each usable channel in it starts or extends a
// triplet of first channel, count and power. A change of country, channels or band shows in the
// element once the build runs again.
constexpr UCHAR kCountryElementId = 7;
// Body bytes the element buffer can hold, one kept for the pad byte.
constexpr ULONG kMaxBody = IEEE80211_COUNTRY_IE_SIZE - 2 - 1;

// Applies when the radio's flag is set and its DFS domain is 2. 5580 MHz counts with HT40PLUS
// because its secondary channel lies 20 MHz higher, at 5600.
bool weather_radar_channel(ieee80211_radio* ic, const ieee80211_channel* c) {
  if (!ic->ic_weather_radar || ic->ic_get_dfs_domain == nullptr || ic->ic_get_dfs_domain(ic) != 2) return false;
  return (c->ic_freq >= 5600 && c->ic_freq <= 5650) || (c->ic_freq == 5580 && (c->ic_flags & IEEE80211_CHAN_HT40PLUS));
}

}  // namespace

// Without a real BSS channel the answer is the 5 GHz band.
ULONG ieee80211_vap_country_band(const ieee80211_vap* vap) {
  const ieee80211_channel* bss = vap->iv_bsschan;
  return ieee80211_chan_is_real(bss) && (bss->ic_flags & IEEE80211_CHAN_2GHZ) ? IEEE80211_CHAN_2GHZ
                                                                            : IEEE80211_CHAN_5GHZ;
}

void ieee80211_build_countryie(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  UCHAR* ie = vap->iv_country_ie;
  // All three country characters are needed; otherwise a zero length marks the body empty and the
  // flag is cleared.
  if (ic->ic_country_iso[0] == 0 || ic->ic_country_iso[1] == 0 || ic->ic_country_iso[2] == 0) {
    ie[1] = 0;
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_COUNTRYIE);
    return;
  }
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_COUNTRYIE);
  RtlZeroMemory(ie, IEEE80211_COUNTRY_IE_SIZE);
  ie[0] = kCountryElementId;
  std::memcpy(ie + 2, ic->ic_country_iso, 3);
  const ULONG band = ieee80211_vap_country_band(vap);
  vap->iv_country_band = (USHORT)band;
  const bool group_owner = (vap->iv_create_flags & IEEE80211_P2PGO_VAP) != 0;
  UCHAR seen[IEEE80211_CHAN_BYTES] = {};
  ULONG len = 3;
  UCHAR* run = nullptr;
  UCHAR prev = 0;
  const ULONG n = ic->ic_channel_count < IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    const UCHAR num = c->ic_ieee;
    if (!(c->ic_flags & band) || (c->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND)) continue;
    // The bit is set after the filters below, so a skipped entry does not hide a later one with
    // the same number.
    if (seen[num / 8] & (1u << (num % 8))) continue;
    if (c->ic_flags & IEEE80211_CHAN_TURBO) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "CountryIE: skip turbo chan %d\n", (int)num);
      continue;
    }
    if (weather_radar_channel(ic, c)) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "CountryIE: skip Weather chan %d\n", (int)num);
      continue;
    }
    if (group_owner && ((c->ic_extflags & IEEE80211_CHAN_EXT_PASSIVE) || (c->ic_flags & IEEE80211_CHAN_DFS))) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "CountryIE: skip DFS chan %d\n", (int)num);
      continue;
    }
    if (c->ic_flags & IEEE80211_CHAN_HALF_QUARTER) {
      ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "CountryIE: skip half/quarter rate chan %d\n", (int)num);
      continue;
    }
    seen[num / 8] |= (UCHAR)(1u << (num % 8));
    // Channels 1, 2, 3 at power 20 become one triplet (1, 3, 20), while 36 and 40 are not
    // consecutive and take one each.
    if (run != nullptr && num == prev + 1 && (CHAR)run[2] == c->ic_maxregpower) {
      run[1]++;
    } else {
      if (len + 3 > kMaxBody) break;  // a table longer than the element can carry ends the list
      run = ie + 2 + len;
      run[0] = num;
      run[1] = 1;
      run[2] = (UCHAR)c->ic_maxregpower;
      len += 3;
    }
    prev = num;
  }
  // Pads the body to an even length: two triplets give 3 + 6 = 9, stored as 10.
  if (len & 1) ie[2 + len++] = 0;
  ie[1] = (UCHAR)len;
}
