// What the station port calls of the 802.11 management code's MLME and candidate list.
//
// seam: filled by 802.11 management (the station MLME and the candidate AP list). Until they land,
// ports/mlme_seams.cpp gives weak stand-ins that record each call (core/seam_recorder.h) and return what a test
// programmed under the function's name.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_vap;
struct ieee80211_scan_entry;

// Join and disassociation (deauthentication is umac/core/core_seams.h's).
int wlan_mlme_join_infra(ieee80211_vap* vap, ieee80211_scan_entry* entry, ULONG timeout_ms);
int wlan_mlme_disassoc_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
// The authentication request to the joined AP (its response or time-out comes as the authentication-complete event).
int wlan_mlme_auth_request(ieee80211_vap* vap, ULONG timeout_ms);
// The association and reassociation requests (the response or time-out comes as the association-complete event).
int wlan_mlme_assoc_request(ieee80211_vap* vap, ULONG timeout_ms);
int wlan_mlme_reassoc_request(ieee80211_vap* vap, const UCHAR* bssid, ULONG timeout_ms);
// The vap's own application element of a frame type (length 0 clears it).
int wlan_mlme_set_appie(ieee80211_vap* vap, ULONG frame_type, const UCHAR* ie, ULONG length);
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

// The vap's connection is down (surprise removal, firmware assert).
void wlan_mlme_connection_down(ieee80211_vap* vap);

// The compare function of the vap's candidate list sort: positive when a is better than b.
typedef LONG (*ieee80211_candidate_compare_fn)(PVOID arg, ieee80211_scan_entry* a, ieee80211_scan_entry* b);
int wlan_candidate_list_set_compare_function(ieee80211_vap* vap, ieee80211_candidate_compare_fn compare, PVOID arg);
// The station's compare: 5 GHz preferred on a first connection (argument: the candidate list).
LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(PVOID arg, ieee80211_scan_entry* a,
                                                                         ieee80211_scan_entry* b);
