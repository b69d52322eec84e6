// The vap's AP-list settings (`ieee80211_aplist_config`): which BSSs a connection may use. The candidate list reads
// them on every match; the station and Wi-Fi Direct ports set the desired BSSIDs from the platform's connect
// parameters and put the wildcard back after a connection.
#pragma once

#include "umac/mgmt/mgmt_frame.h"

#define IEEE80211_APLIST_MAX_BSSIDS 8u
#define IEEE80211_APLIST_BSS_INFRA 1u
#define IEEE80211_APLIST_RSSI_OFFSET 6u
#define IEEE80211_APLIST_BAD_AP_TIMEOUT_MS 6000u

typedef struct ieee80211_aplist_config {
  UCHAR desired_bssid[IEEE80211_APLIST_MAX_BSSIDS][IEEE80211_ADDR_LEN];
  ULONG desired_bssid_count;
  ULONG accept_any_bssid;   // set while the desired list holds the broadcast address
  ULONG bss_type;           // candidates must be infrastructure BSSs
  ULONG rssi_offset;        // subtracted from every RSSI before the ranking's utility lookup
  ULONG bad_ap_timeout_ms;  // how long an entry marked bad stays out
} ieee80211_aplist_config;

// 0; 0x3FFFFF66 without memory; 0x3FFEFFE3 when a record is already there (attach) or none is (detach).
int ieee80211_aplist_vattach(PVOID* field, NIC_DEV* osdev);
int ieee80211_aplist_vdetach(PVOID* field);
void ieee80211_aplist_config_init(ieee80211_aplist_config* cfg);

// 0x7FFFFFFB for more than eight entries (the list is unchanged). An all-zero entry stands for the broadcast
// address; a broadcast entry makes every BSSID acceptable. A count of 0 accepts none until the list is set again.
NTSTATUS ieee80211_aplist_set_desired_bssidlist(ieee80211_vap* vap, ULONG count, const UCHAR (*list)[6]);
void wlan_aplist_set_desired_bssid_wildcard(ieee80211_vap* vap);
NTSTATUS ieee80211_aplist_get_desired_bssid(ieee80211_vap* vap, ULONG index, UCHAR** bssid);
ULONG ieee80211_aplist_get_desired_bssid_count(ieee80211_vap* vap);
// The vap's settings back to their defaults.
void ieee80211_aplist_config_reset(ieee80211_vap* vap);
// 1 when the vap accepts any BSSID (broadcast-BSSID flag set); 1 when `bssid` is one of its desired BSSIDs.
int ieee80211_aplist_get_accept_any_bssid(ieee80211_vap* vap);
int ieee80211_aplist_is_desired_bssid(ieee80211_vap* vap, const UCHAR* bssid);
// The vap's desired BSSIDs: their count, and the one at an index (0 and the slot; 0x7FFFFFFB beyond the count).
ULONG wlan_aplist_get_desired_bssid_count(ieee80211_vap* vap);
NTSTATUS wlan_aplist_get_desired_bssid(ieee80211_vap* vap, ULONG index, UCHAR** bssid);
// Replaces the vap's desired-BSSID list with count addresses of 6 octets.
NTSTATUS wlan_aplist_set_desired_bssidlist(ieee80211_vap* vap, ULONG count, const UCHAR (*list)[6]);
