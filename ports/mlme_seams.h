// What the station port calls of the 802.11 management code's MLME and candidate list.
//
// seam: filled by 802.11 management (the station MLME and the candidate AP list). Until they land,
// ports/mlme_seams.cpp gives weak stand-ins that record each call (core/seam_recorder.h) and return what a test
// programmed under the function's name.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_vap;
struct ieee80211_scan_entry;

// The vap's connection is down (surprise removal, firmware assert).
void wlan_mlme_connection_down(ieee80211_vap* vap);

// The compare function of the vap's candidate list sort: positive when a is better than b.
typedef LONG (*ieee80211_candidate_compare_fn)(PVOID arg, ieee80211_scan_entry* a, ieee80211_scan_entry* b);
int wlan_candidate_list_set_compare_function(ieee80211_vap* vap, ieee80211_candidate_compare_fn compare, PVOID arg);
// The station's compare: 5 GHz preferred on a first connection (argument: the candidate list).
LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(PVOID arg, ieee80211_scan_entry* a,
                                                                         ieee80211_scan_entry* b);
