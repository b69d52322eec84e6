// The vap's candidate AP list: the scan entries acceptable for a connection under the vap's current settings, each
// holding one reference, ranked and sorted best first. Users rebuild it before they connect or roam and walk it
// from index 0.
#pragma once

#include "umac/mgmt/scan_table.h"

#define IEEE80211_CANDIDATE_MAX 32u
#define IEEE80211_CANDIDATE_HIGH_COST 10u
#define IEEE80211_CANDIDATE_BAD_AP_EXTENDED_MS 20000u
#define IEEE80211_CANDIDATE_HEAD_BONUS 256u

// Positive when a is better than b, negative when b is better.
typedef LONG (*ieee80211_candidate_compare_fn)(PVOID arg, ieee80211_scan_entry* a, ieee80211_scan_entry* b);

typedef struct ieee80211_candidate_list {
  ieee80211_vap* vap;
  PVOID scan_table;  // the table builds read
  ieee80211_scan_entry* entries[IEEE80211_CANDIDATE_MAX];
  ULONG count;
  ieee80211_scan_entry* current_bss;  // no reference held
  NDIS_SPIN_LOCK lock;
  ieee80211_candidate_compare_fn compare;
  PVOID compare_arg;
} ieee80211_candidate_list;

typedef struct ieee80211_rssi_point {
  LONG rssi;
  LONG value;
} ieee80211_rssi_point;

// 0; 0x3FFFFF66 without memory; 0x3FFEFFE3 when a list is already attached (attach) or none is (detach).
int ieee80211_candidate_list_vattach(PVOID* place, ieee80211_vap* vap, PVOID scan_table, NIC_DEV* osdev);
int ieee80211_candidate_list_vdetach(PVOID* place);

void ieee80211_candidate_list_build(ieee80211_candidate_list* cl, ULONG reject_high_cost,
                                    ieee80211_scan_entry* current_bss, ULONG max_age_ms, ULONG rank_and_sort);
ieee80211_scan_entry* ieee80211_candidate_list_get(ieee80211_candidate_list* cl, ULONG index);
void ieee80211_candidate_list_free(ieee80211_candidate_list* cl);
int ieee80211_candidate_list_any_match(ieee80211_candidate_list* cl, ULONG reject_high_cost,
                                       ieee80211_scan_entry* current_bss, ULONG max_age_ms);
void ieee80211_candidate_list_prioritize_bssid(ieee80211_candidate_list* cl, const UCHAR* bssid);

void wlan_candidate_list_build(ieee80211_vap* vap, ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                               ULONG max_age_ms, ULONG rank_and_sort);
ULONG wlan_candidate_list_count(ieee80211_vap* vap);
ieee80211_scan_entry* wlan_candidate_list_get(ieee80211_vap* vap, ULONG index);
void wlan_candidate_list_free(ieee80211_vap* vap);
int wlan_candidate_list_any_match(ieee80211_vap* vap, ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                                  ULONG max_age_ms);
void wlan_candidate_list_prioritize_bssid(ieee80211_vap* vap, const UCHAR* bssid);
// 0 (the list's users install their compare unconditionally).
int wlan_candidate_list_set_compare_function(ieee80211_vap* vap, ieee80211_candidate_compare_fn fn, PVOID arg);
// 0 selects the vap's own scan table, 1 its second table; anything else changes nothing.
void wlan_candidate_list_change_scan_table(ieee80211_vap* vap, ULONG selector);
// The scan table the vap's candidate list is built from.
PVOID wlan_candidate_list_get_scan_table(ieee80211_vap* vap);

// The pieces of the match and the ranking, open to the station and to tests.
int ieee80211_candidate_aplist_match_entry(ieee80211_candidate_list* cl, ieee80211_scan_entry* se,
                                           ULONG reject_high_cost, ieee80211_scan_entry* current_bss,
                                           ULONG max_age_ms, ULONG rank_and_sort);
void ieee80211_calculate_bss_rank(ieee80211_vap* vap, ieee80211_scan_entry* se, ieee80211_scan_entry* current_bss);
LONG ieee80211_interpolate_rssi_table(LONG v, const ieee80211_rssi_point* table, ULONG n);
LONG ieee80211_aplist_compare_utility(PVOID arg, ieee80211_scan_entry* a, ieee80211_scan_entry* b);
LONG ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(PVOID arg, ieee80211_scan_entry* a,
                                                                        ieee80211_scan_entry* b);
