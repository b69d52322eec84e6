// Country and regulatory-domain changes on the 802.11 core's side: the guarded change, the refresh that follows it,
// the vaps' restart, the regulatory classes and the spectrum-management decision after a join.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_entry.h"

namespace {

// Applies a country or regulatory-domain change to a radio and carries it through to the vaps. A
// country change or reset takes a per-radio guard, calls the radio's own slot and then runs a
// common refresh, which re-reads the country, rebuilds the channel table and country elements, and
// retunes or restarts the vaps. The wlan_ calls wrap this path, pass a domain to the radio or read
// the stored country record. Each way out after taking the guard must drop it, or later changes
// are turned away.
#define REG_LOG(...) ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, __VA_ARGS__)

void RebuildCountryIe(void*, ieee80211_vap* vap) { ieee80211_build_countryie(vap); }

char Printable(char c) { return c != 0 ? c : ' '; }

// Country information through the radio's slot into `out`.
void GetCountryInfo(ieee80211_radio* ic, ieee80211_country_info* out) {
  // Zeroed first, so a radio without the slot yields an empty record instead of the old country.
  RtlZeroMemory(out, sizeof(*out));
  if (ic->ic_get_country_info != nullptr) ic->ic_get_country_info(ic, out);
}

void RestartVap(void* iso, ieee80211_vap* vap) { ieee80211_restart_vap_on_country_change((const char*)iso, vap); }

// What follows every change: the radio's country, its channel table, the country elements and the vaps.
void CommonRefresh(ieee80211_radio* ic) {
  GetCountryInfo(ic, &ic->ic_country);
  ieee80211_chan_init(ic, 1);
  // This is the table shared by the radio; where it is null, the restart of each vap ages that
  // vap's own table.
  if (ic->ic_scan_table != nullptr) ieee80211_scan_table_age_channels(ic->ic_scan_table);
  std::memcpy(ic->ic_country_iso, ic->ic_country.iso, 3);
  REG_LOG("%s: ic_country_iso %c%c%c\n", "ieee80211_set_country_code", Printable(ic->ic_country_iso[0]),
          Printable(ic->ic_country_iso[1]), Printable(ic->ic_country_iso[2]));
  ieee80211_update_countryie(ic);
  if (ic->ic_radio_flags_ext & IEEE80211_FEXT_COUNTRYIE) ic->ic_radio_flags_ext.set(IEEE80211_FEXT_COUNTRYIE_CHANGED);
  // The vaps get a local copy of three characters with no terminator, so it must not be read as a
  // C string.
  char iso[3];
  std::memcpy(iso, ic->ic_country.iso, 3);
  wlan_iterate_vap_list(ic, RestartVap, iso);
}

// The exchange returns the old value: the first caller sees 0 and owns the guard, a second sees 1
// and gets FALSE at once, without waiting.
BOOLEAN TakeGuard(ieee80211_radio* ic) { return InterlockedCompareExchange(&ic->ic_regdmn_in_process, 1, 0) == 0; }
void DropGuard(ieee80211_radio* ic) { InterlockedExchange(&ic->ic_regdmn_in_process, 0); }

}  // namespace

void ieee80211_update_countryie(ieee80211_radio* ic) { wlan_iterate_vap_list(ic, RebuildCountryIe, nullptr); }

// A call that meets another change in progress is logged and applies nothing, and it too returns
// 0.
int ieee80211_set_country_code(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra) {
  const char* fn = "ieee80211_set_country_code";
  if (!TakeGuard(ic)) {
    if (iso != nullptr) {
      REG_LOG("%s:0x%x %c%c%c regdmn_in_process\n", fn, cc, Printable(iso[0]), Printable(iso[1]), Printable(iso[2]));
    } else {
      REG_LOG("%s:0x%x isoName null,regdmn_in_process \n", fn, cc);
    }
    return 0;
  }
  if (iso != nullptr) {
    REG_LOG("%s:Entry 0x%x %c%c%c\n", fn, cc, Printable(iso[0]), Printable(iso[1]), Printable(iso[2]));
  } else {
    REG_LOG("%s:Entry 0x%x isoName null\n", fn, cc);
  }
  // Only a request by name alone can end here as unchanged; a nonzero cc goes on to the radio.
  // Three characters are compared, so "US " and "USI" differ.
  if (cc == 0 && iso != nullptr && std::memcmp(iso, ic->ic_country_iso, 3) == 0) {
    DropGuard(ic);
    REG_LOG("%s:Exit country_iso same\n", fn);
    return 0;
  }
  // Cleared before the change; CommonRefresh sets it again only while IEEE80211_FEXT_COUNTRYIE is
  // on.
  ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_COUNTRYIE_CHANGED);
  int status = ic->ic_set_country != nullptr ? (int)ic->ic_set_country(ic, iso, (ULONG)cc, extra) : 0;
  if (status != 0) {
    DropGuard(ic);
    REG_LOG("%s:Exit error ic_set_country\n", fn);
    return status;
  }
  CommonRefresh(ic);
  DropGuard(ic);
  REG_LOG("%s:Exit\n", fn);
  return 0;
}

int ieee80211_regdmn_reset(ieee80211_radio* ic) {
  const char* fn = "ieee80211_regdmn_reset";
  if (!TakeGuard(ic)) {
    REG_LOG("%s:regdmn_in_process \n", fn);
    return 0;
  }
  REG_LOG("%s:Entry \n", fn);
  ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_COUNTRYIE_CHANGED);
  if (ic->ic_regdmn_reset != nullptr) ic->ic_regdmn_reset(ic);
  CommonRefresh(ic);
  DropGuard(ic);
  REG_LOG("%s:Exit \n", fn);
  return 0;
}

NTSTATUS wlan_set_countrycode(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra) {
  if (ieee80211_set_country_code(ic, iso, cc, extra) != 0) {
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_COUNTRY_SET);
    return STATUS_INVALID_PARAMETER;
  }
  // The third character does not count: cc 0 with two leading NULs means no country was chosen,
  // and the flag is cleared.
  if (cc != 0 || (iso != nullptr && (iso[0] != 0 || iso[1] != 0))) {
    ic->ic_radio_flags_ext.set(IEEE80211_FEXT_COUNTRY_SET);
  } else {
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_COUNTRY_SET);
  }
  return STATUS_SUCCESS;
}

NTSTATUS wlan_set_11d_country(ieee80211_radio* ic, const char* iso, USHORT cc, ULONG extra) {
  return ic->ic_country.world ? wlan_set_countrycode(ic, iso, cc, extra) : STATUS_INVALID_PARAMETER;
}

LONG wlan_set_regdomain(ieee80211_radio* ic, USHORT domain, ULONG a, ULONG b, ULONG c, ULONG d) {
  LONG status = ic->ic_set_regdomain != nullptr ? (LONG)ic->ic_set_regdomain(ic, (ULONG)domain, a, b, c, d) : 0;
  // The domain is recorded only after status 0, which a radio without the slot also gives.
  if (status == 0) ic->ic_country.current_rd = domain;
  return status;
}

int wlan_set_regdomain_param(ieee80211_radio* ic, ULONG value) {
  if (ic->ic_set_regdmn_param != nullptr) ic->ic_set_regdmn_param(ic, value);
  return 0;
}

USHORT wlan_get_regdomain(ieee80211_radio* ic) { return ic->ic_country.current_rd; }
USHORT wlan_get_country_code(ieee80211_radio* ic) { return ic->ic_country.cc; }

int wlan_get_country_iso(ieee80211_radio* ic, CHAR* out) {
  std::memcpy(out, ic->ic_country.iso, 3);
  return 0;
}

ULONG wlan_get_11d_state(ieee80211_radio* ic) {
  return (ic->ic_radio_flags_ext & IEEE80211_FEXT_IGNORE_11D_BEACON) ? 0 : ic->ic_country.world;
}

void ieee80211_set_regclassids(ieee80211_radio* ic, const UCHAR* ids, ULONG count) {
  // Ids beyond the array's size are dropped, and the stored count is the clamped one.
  const ULONG n = count < IEEE80211_REGCLASSIDS_MAX ? count : IEEE80211_REGCLASSIDS_MAX;
  for (ULONG i = 0; i < n; i++) ic->ic_regclassids[i] = ids[i];
  ic->ic_nregclass = n;
}

void ieee80211_restart_vap_on_country_change(const char* iso, ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // Scan tables kept per vap: this vap's own.
  if (ic->ic_scan_table == nullptr && vap->iv_scan_table != nullptr) {
    ieee80211_scan_table_age_channels(vap->iv_scan_table);
  }
  if (ieee80211_vap_ready_is_set(vap) && vap->iv_opmode != IEEE80211_M_STA) {
    BOOLEAN stay = FALSE;
    // An access point first sets its current channel again; if that succeeds under the new
    // country, the BSS keeps running. Other non-station modes leave stay FALSE and are restarted.
    if (vap->iv_opmode == IEEE80211_M_HOSTAP && ieee80211_chan_is_real(vap->iv_bsschan)) {
      stay = NT_SUCCESS(wlan_set_channel(vap, vap->iv_bsschan->ic_ieee));
    }
    if (!stay) {
      REG_LOG("Restarting the VAP mode %d as channel %d is not valid on new country IE\n", vap->iv_opmode,
              ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_ieee : 0);
      wlan_mlme_stop_bss(vap, 16);
      wlan_mlme_start_bss(vap);
    }
  }
  // Stations and vaps that are not ready skip the restart but still get this event.
  ieee80211_deliver_country_changed(vap, iso);
}
