// What the station port calls of the 802.11 management code beyond the MLME (umac/mgmt/mlme_api.h): the vap's
// candidate list and its ranking, the beacon filter, keep-alive and the SM power-save state.
//
// seam: filled by 802.11 management (the candidate AP list) and the offload layer (beacon filter, keep-alive, SM
// power save). Until they land, ports/mlme_seams.cpp gives weak stand-ins that record each call
// (core/seam_recorder.h) and return what a test programmed under the function's name.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/mgmt/mlme_api.h"

struct ieee80211_vap;
struct ieee80211_scan_entry;

// The vap's candidate list: its count, the entry at an index (no reference added), and its release.
ULONG wlan_candidate_list_count(ieee80211_vap* vap);
ieee80211_scan_entry* wlan_candidate_list_get(ieee80211_vap* vap, ULONG index);
void wlan_candidate_list_free(ieee80211_vap* vap);
// The beacon filter of a connected vap (flag 0x20: channel-switch elements pass), keep-alive and the SM power-save
// state
// (power save itself is umac/core/power_save.h's wlan_set_powersave).
int wlan_vap_set_beacon_filter(ieee80211_vap* vap, ULONG flags);
int wlan_vap_remove_beacon_filter(ieee80211_vap* vap);
int wlan_config_keep_alive(ieee80211_vap* vap, ULONG enable, ULONG method, ULONG interval, const UCHAR* src_ip,
                           const UCHAR* dst_ip, const UCHAR* dst_mac);
int wlan_set_smps_state(ieee80211_vap* vap, ULONG state);

// The compare function of the vap's candidate list sort: positive when a is better than b.
typedef LONG (*ieee80211_candidate_compare_fn)(PVOID arg, ieee80211_scan_entry* a, ieee80211_scan_entry* b);
int wlan_candidate_list_set_compare_function(ieee80211_vap* vap, ieee80211_candidate_compare_fn compare, PVOID arg);
// The station's compare: 5 GHz preferred on a first connection (argument: the candidate list).
LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(PVOID arg, ieee80211_scan_entry* a,
                                                                         ieee80211_scan_entry* b);
