// seam: filled by 802.11 management (station MLME, candidate AP list). Weak, recording stand-ins; see
// ports/mlme_seams.h.
#include "ports/mlme_seams.h"

#include "core/seam_recorder.h"

__attribute__((weak)) void wlan_mlme_connection_down(ieee80211_vap*) { MpSeamCall("wlan_mlme_connection_down", 0); }

__attribute__((weak)) int wlan_candidate_list_set_compare_function(ieee80211_vap*, ieee80211_candidate_compare_fn,
                                                                   PVOID) {
  return MpSeamCall("wlan_candidate_list_set_compare_function", 0);
}

__attribute__((weak)) LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(
    PVOID, ieee80211_scan_entry*, ieee80211_scan_entry*) {
  return MpSeamCall("ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only", 0);
}
