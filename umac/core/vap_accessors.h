// The calls through which the port layer, WDI control, the driver core, the data path and offload control read and
// change a vap without touching its record; the three radio byte flags the station and MLME code share; the vap's
// transmit-power limit and beacon time-out; and thin wrappers that forward a request to one radio operation slot.
#pragma once

#include "umac/core/vap.h"

// ----- Vap getters and setters ------------------------------------------------------------------------------------
ieee80211_radio* wlan_vap_get_devhandle(ieee80211_vap* vap);
UCHAR* wlan_vap_get_macaddr(ieee80211_vap* vap);
UCHAR* wlan_vap_get_hw_macaddr(ieee80211_vap* vap);
ULONG wlan_vap_get_opmode(ieee80211_vap* vap);
ULONG wlan_vap_get_id(ieee80211_vap* vap);  // the create flags (callers test 0x20, 0x40, 0x80)
// 0 with the bss node's BSSID, 0xC000000D without a bss node (out untouched).
NTSTATUS wlan_vap_get_bssid(ieee80211_vap* vap, UCHAR* out);
PVOID wlan_vap_get_vdev_handle(ieee80211_vap* vap);
LONG wlan_vap_get_join_pending(ieee80211_vap* vap);
VOID wlan_vap_set_join_pending(ieee80211_vap* vap);
VOID wlan_vap_clear_join_pending(ieee80211_vap* vap);
VOID wlan_vap_tx_pending_inc(ieee80211_vap* vap);
VOID wlan_vap_tx_pending_dec(ieee80211_vap* vap);
ULONGLONG wlan_vap_get_beacon_miss_stamp(ieee80211_vap* vap);
ULONGLONG wlan_vap_get_activity_stamp(ieee80211_vap* vap);
PVOID wlan_get_candidate_aplist(ieee80211_vap* vap);
PVOID wlan_get_candidate_list(ieee80211_vap* vap);
PVOID wlan_get_scan_table(ieee80211_vap* vap);
ieee80211_vap_stats* wlan_get_vap_stats_ptr(ieee80211_vap* vap);
ULONGLONG* wlan_get_stats_ptr(ieee80211_vap* vap, ULONG multicast);
ieee80211_phy_stats* wlan_get_phy_stats(ieee80211_radio* ic, ULONG mode);
ULONG ieee80211_is_channel_in_radio_list(ieee80211_vap* vap, ULONG channel);

// The station vap's roam word: bit 0 a deferred roam or join runs, bit 1 blocks new ones.
#define IEEE80211_ROAM_FLAG_DEFERRED 0x1u
#define IEEE80211_ROAM_FLAG_BLOCKED 0x2u
// Sets the deferred bit unless blocked; returns the old blocked bit (0 for a vap that is no station).
ULONG wlan_vap_set_roam_flag(ieee80211_vap* vap);
ULONG wlan_vap_clear_roam_flag(ieee80211_vap* vap, ULONG which);
ULONG wlan_vap_block_roam(ieee80211_vap* vap);
ULONG wlan_vap_get_roam_flags(ieee80211_vap* vap);

// ----- Media streaming ----------------------------------------------------------------------------------------------
ULONG wlan_vap_get_scan_handle(ieee80211_vap* vap);
ULONG wlan_get_min_dwell_time(ieee80211_vap* vap);
int wlan_set_media_streaming(ieee80211_vap* vap, ULONG a, ULONG b);

// ----- Radio byte flags -------------------------------------------------------------------------------------------
UCHAR wlan_get_radio_assoc_flag(ieee80211_radio* ic);
VOID wlan_set_radio_assoc_flag(ieee80211_radio* ic, UCHAR value);
UCHAR wlan_get_radio_roam_flag(ieee80211_radio* ic);
VOID wlan_set_radio_roam_flag(ieee80211_radio* ic, UCHAR value);
UCHAR wlan_get_radio_action_flag(ieee80211_radio* ic);
VOID wlan_set_radio_action_flag(ieee80211_radio* ic, UCHAR value);

// ----- Radio operation wrappers ------------------------------------------------------------------------------------
int wlan_reset_end(ieee80211_vap* vap, const ieee80211_reset_request* req);
int wlan_reset_start(ieee80211_vap* vap, const ieee80211_reset_request* req);
int wlan_pdev_resume(ieee80211_radio* ic);
int wlan_set_radio_macaddr_by_id(ieee80211_radio* ic, const UCHAR* mac, ULONG id);
int wlan_set_macaddr_by_port(ieee80211_vap* vap, const UCHAR* mac);
LONG_PTR wlan_vap_alloc_mac_addr(ieee80211_radio* ic, UCHAR* out);
LONG_PTR wlan_vap_free_mac_addr(ieee80211_radio* ic, const UCHAR* mac);
int wlan_vap_flush_tid_queue(ieee80211_vap* vap);
LONG_PTR wlan_check_hang(ieee80211_vap* vap);
int wlan_send_probereq(ieee80211_vap* vap, const UCHAR* destination, const UCHAR* bssid, const UCHAR* ssid,
                       ULONG ssid_length, const UCHAR* ie, ULONG ie_length);

// ----- Transmit power and beacon time-out ---------------------------------------------------------------------------
VOID ieee80211_update_txpower(ieee80211_vap* vap, LONG limit);
VOID ieee80211_vap_set_beacon_timeout(ieee80211_vap* vap);
