// The 802.11 core's side of the regulatory domain: setting the country or domain through the radio's regulatory
// slots, the refresh of the radio's country, channel table and every vap's country element that follows, the vaps'
// restart on a channel the new country does not allow, the regulatory classes, and the spectrum-management
// decision after a station joins. One regulatory change runs at a time (`ic_regdmn_in_process`).
#pragma once

#include "umac/core/vap.h"

#define IEEE80211_FEXT_COUNTRY_SET 0x00002000u      // the country was set explicitly
#define IEEE80211_FEXT_COUNTRYIE_CHANGED 0x00008000u
#define IEEE80211_FEXT2_DOTH 0x00000008u            // 802.11h spectrum management required
#define IEEE80211_FEXT2_11D_BY_COMPARE 0x00000100u  // a joined access point's country is compared, not adopted
#define IEEE80211_VAP_FLAGS2_DOTH 0x00000001u
#define IEEE80211_CAPINFO_SPECTRUM_MGMT 0x0100u

void ieee80211_update_countryie(ieee80211_radio* ic);
int ieee80211_regdmn_reset(ieee80211_radio* ic);
int ieee80211_set_country_code(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra);
NTSTATUS wlan_set_countrycode(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra);
inline constexpr auto& wlan_set_country = wlan_set_countrycode;
NTSTATUS wlan_set_11d_country(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra);
LONG wlan_set_regdomain(ieee80211_radio* ic, USHORT domain, ULONG a, ULONG b, ULONG c, ULONG d);
int wlan_set_regdomain_param(ieee80211_radio* ic, ULONG value);
USHORT wlan_get_regdomain(ieee80211_radio* ic);
USHORT wlan_get_country_code(ieee80211_radio* ic);
int wlan_get_country_iso(ieee80211_radio* ic, CHAR* out);
ULONG wlan_get_11d_state(ieee80211_radio* ic);
void ieee80211_set_regclassids(ieee80211_radio* ic, const UCHAR* ids, ULONG count);
void ieee80211_update_spectrumrequirement(ieee80211_vap* vap);
void ieee80211_restart_vap_on_country_change(const char* iso, ieee80211_vap* vap);
