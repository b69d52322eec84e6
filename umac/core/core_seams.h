// Services of neighbouring subsystems that the radio, channel and vap code calls.
//
// seam: each declaration below is filled by the subsystem named beside it (what a resource-manager notification
// completes, the 802.11 management services and the P2P engine; automatic channel selection is declared here and built
// in acs.cpp). The names are the ones those subsystems give them; core_seams.cpp holds the stand-in bodies, which do nothing beyond what is said here.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;

#include "umac/core/chanman.h"

// ----- Automatic channel selection (umac/core/acs.h) ------------------------------------------------------------
struct ieee80211_acs;
struct _NIC_DEV;
// Handlers are called as handler(argument, chosen channel); the channel may be IEEE80211_CHAN_ANY.
typedef void (*ieee80211_acs_event_handler)(void* arg, ieee80211_channel* chan);
int ieee80211_acs_attach(ieee80211_acs** field, ieee80211_radio* ic, struct _NIC_DEV* osdev);
int ieee80211_acs_detach(ieee80211_acs** field);
int ieee80211_acs_register_event_handler(ieee80211_vap* vap, ieee80211_acs_event_handler handler, void* arg);
int ieee80211_autoselect_infra_bss_channel(ieee80211_vap* vap);
void spectral_eacs_event_handler(void* arg, ieee80211_channel* chan);
// A vap being deleted: its selection ends as a cancelled scan would and the handlers registered for it go.
void ieee80211_acs_vdetach(ieee80211_vap* vap);

// ----- What a resource-manager notification completes (802.11 management's station channel switch and MLME) -------
// A finished channel move of a station vap (status 0: done), umac/mgmt/chanswitch_sta.cpp.
struct ieee80211_node;
void ieee80211_csa_switch_complete(ieee80211_node* ni, ULONG status);
void ieee80211_mlme_join_infra_continue(ieee80211_vap* vap, ULONG status);
void ieee80211_mlme_create_infra_continue_async(ieee80211_vap* vap, ULONG status);

// ----- The vap state machine and the BSS stop (umac/mgmt/vap_state.cpp, umac/mgmt/mlme_core.cpp) -------------------
// Events of the vap's state machine: join (1), up (5), stop into standby (9), down (8 with the stop flag 0x4 in
// `flags`, else 0). Each returns 0.
int ieee80211_vap_join(ieee80211_vap* vap);
int ieee80211_vap_up(ieee80211_vap* vap);
int ieee80211_vap_stop(ieee80211_vap* vap);
int ieee80211_vap_down(ieee80211_vap* vap, ULONG flags);
// Stops the vap's BSS (flags 0x4 down with stop, 0x8 through the receive gate, 0x10 keep the bss node, 0x20 stop
// into standby); 0xC000000D without a vap.
NTSTATUS wlan_mlme_stop_bss(ieee80211_vap* vap, ULONG flags);
// The radio's protocol defaults (its protection mode) and its beacon-transmit notification manager.
void ieee80211_proto_attach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_attach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_detach(ieee80211_radio* ic);

// ----- 802.11 management services (seam: filled by the 802.11 management subsystem) ---------------------------------
void ieee80211_reset_erp(ieee80211_radio* ic, ULONG mode, ULONG opmode);
void ieee80211_proto_detach(ieee80211_radio* ic);
void ieee80211_dfs_attach(ieee80211_radio* ic);  // radar-channel handling
void ieee80211_dfs_detach(ieee80211_radio* ic);
// Stops the vap's channel-availability check (the vap state machine calls it when the vap leaves the wait).
void ieee80211_dfs_cac_stop(ieee80211_vap* vap);
void ieee80211_scan_table_attach(ieee80211_radio* ic);  // the radio scan table, into `ic_scan_table`
void ieee80211_scan_table_detach(ieee80211_radio* ic);
// The MLME's periodic work of a vap, on every tick of the radio's inactivity timer (umac/mgmt).
void ieee80211_mlme_vap_periodic(ieee80211_vap* vap);
// The MLME's peer-association completion a station vap gets at creation (umac/mgmt/mlme_api.h).
void ieee80211_mlme_sync_complete(ieee80211_vap* vap, ULONG event, ULONG status);
int wlan_mlme_connection_up(ieee80211_vap* vap);
int wlan_mlme_is_connection_up(ieee80211_vap* vap);
int wlan_mlme_start_bss(ieee80211_vap* vap);
// Ages the scan entries of a scan table (the radio's, or null for a vap's own) whose channels changed.
void ieee80211_scan_table_age_channels(PVOID table);
void wlan_mlme_cancel(ieee80211_vap* vap);
void ieee80211_aplist_config_reset(ieee80211_vap* vap);
// Module attaches of vap setup and the matching detaches, in the order vap setup runs them.
void ieee80211_vap_mgmt_attach(ieee80211_vap* vap);
void ieee80211_vap_mgmt_detach(ieee80211_vap* vap);
// The AP OBSS scan of a host-AP vap (umac/mgmt/ap_protection.h).
void ieee80211_apobss_attach(ieee80211_vap* vap);
void ieee80211_apobss_detach(ieee80211_vap* vap);
// The station's overlapping-BSS scanning (umac/mgmt/obss_scan.h).
void ieee80211_obss_scan_vattach(ieee80211_vap* vap);
void ieee80211_obss_scan_vdetach(ieee80211_vap* vap);
void ieee80211_2ght20to40_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
// A random usable channel of the radio, or null.
ieee80211_channel* ieee80211_random_usable_channel(ieee80211_vap* vap);

// ----- P2P engine (seam: filled by the P2P engine) -----------------------------------------------------------------
void ieee80211_p2p_attach(ieee80211_radio* ic);

// ----- 802.11 management services the node table and join code call (umac/mgmt; the action-frame sender, the
// 20/40 width switch and the short slot are umac/mgmt/action.h's) -------------------------------------------------
// Those still missing have weak definitions in core_seams.cpp; the tests give recording ones.
struct ieee80211_node;
NTSTATUS ieee80211_send_nulldata(ieee80211_node* ni, int pm);
// An action frame to the node (802.11 management's action-frame sender).
typedef struct ieee80211_action_mgt_args {
  UCHAR category;
  UCHAR action;
  ULONG arg1;
  ULONG arg2;
  ULONG arg3;
} ieee80211_action_mgt_args;
NTSTATUS ieee80211_send_action(ieee80211_node* ni, ieee80211_action_mgt_args* args, PVOID buf);
// A probe request from `sa` through the bss node (the scan API's probe-request builder).
int ieee80211_send_probereq(ieee80211_node* ni, const UCHAR* sa, const UCHAR* da, const UCHAR* bssid,
                            const UCHAR* ssid, ULONG ssid_length, const UCHAR* ie, ULONG ie_length);
int wlan_mlme_deauth_request(ieee80211_vap* vap, const UCHAR* mac, USHORT reason);
// The MLME's part of a node's departure (umac/mgmt).
void ieee80211_mlme_node_leave(ieee80211_node* ni);
void ieee80211_vap_bss_node_freed(ieee80211_vap* vap);
void ieee80211_set_short_slot(ieee80211_radio* ic, int on);
void ieee80211_update_erp_info(ieee80211_vap* vap);
void ieee80211_change_cw(ieee80211_vap* vap);
void ieee80211_beacon_template_update(ieee80211_node* ni);
void ieee80211_prb_rsp_template_update(ieee80211_node* ni);
UCHAR ieee80211_get_txstreams(ieee80211_radio* ic, ieee80211_vap* vap);
// The vap's AP-list configuration: 1 when it accepts any BSSID (broadcast-BSSID flag set); 1 when `bssid` is one
// of its desired BSSIDs.
int ieee80211_aplist_get_accept_any_bssid(ieee80211_vap* vap);
int ieee80211_aplist_is_desired_bssid(ieee80211_vap* vap, const UCHAR* bssid);
// The vap's desired BSSIDs (the AP-list settings, umac/mgmt/aplist.h): their count, and the one at an index (0 and
// the slot; 0x7FFFFFFB beyond the count).
ULONG wlan_aplist_get_desired_bssid_count(ieee80211_vap* vap);
NTSTATUS wlan_aplist_get_desired_bssid(ieee80211_vap* vap, ULONG index, UCHAR** bssid);
// Replaces the vap's desired-BSSID list with count addresses of 6 octets.
NTSTATUS wlan_aplist_set_desired_bssidlist(ieee80211_vap* vap, ULONG count, const UCHAR (*list)[6]);


// ----- Scan entries of 802.11 management (seam: filled by the scan table) -------------------------------------------
// A scan entry is opaque here. The element getter returns the whole element (id, length, body) kept by the entry,
// or null. The element parsers the join uses are 802.11 management's (umac/mgmt/ieee80211_ie.h); the maker's
// advanced-capability parser below is still to come (seam).
struct ieee80211_scan_entry;
struct ieee80211_rsnparms;
enum ieee80211_scan_ie_kind {
  IEEE80211_SE_RATES, IEEE80211_SE_XRATES, IEEE80211_SE_HTCAP, IEEE80211_SE_HTINFO, IEEE80211_SE_VHTCAP,
  IEEE80211_SE_VHTOP, IEEE80211_SE_RSN, IEEE80211_SE_WPA, IEEE80211_SE_WAPI, IEEE80211_SE_WMEINFO,
  IEEE80211_SE_WMEPARAM, IEEE80211_SE_COUNTRY, IEEE80211_SE_ADVCAP, IEEE80211_SE_EXTCAP, IEEE80211_SE_INTERWORKING,
  IEEE80211_SE_OBSS, IEEE80211_SE_KIND_COUNT
};
ieee80211_scan_entry* ieee80211_copy_scan_entry(ieee80211_vap* vap, ieee80211_scan_entry* entry);
void ieee80211_free_scan_entry_copy(ieee80211_vap* vap, ieee80211_scan_entry* copy);
ieee80211_channel* ieee80211_scan_entry_channel(ieee80211_scan_entry* entry);
const UCHAR* ieee80211_scan_entry_ssid(ieee80211_scan_entry* entry, ULONG* len);
const UCHAR* wlan_scan_entry_bssid(ieee80211_scan_entry* entry);
const UCHAR* wlan_scan_entry_macaddr(ieee80211_scan_entry* entry);
USHORT wlan_scan_entry_capinfo(ieee80211_scan_entry* entry);
UCHAR wlan_scan_entry_erpinfo(ieee80211_scan_entry* entry);
USHORT wlan_scan_entry_beacon_interval(ieee80211_scan_entry* entry);
ULONGLONG wlan_scan_entry_tsf(ieee80211_scan_entry* entry);
const UCHAR* ieee80211_scan_entry_ie(ieee80211_scan_entry* entry, ULONG kind);
void ieee80211_parse_advcap(ieee80211_node* ni, const UCHAR* ie);

// The entry's signal (dBm above the noise, as the scan table keeps it) and its average signal, which the firmware's
// statistics refresh for the BSS entry.
LONG wlan_scan_entry_rssi(ieee80211_scan_entry* entry);
int ieee80211_scan_entry_macaddr_equal(ieee80211_scan_entry* entry, const UCHAR* mac);
void ieee80211_scan_entry_set_avg_rssi(ieee80211_scan_entry* entry, LONG rssi);

// ----- Scan tables and the scan API (seam: filled by the scan table and the scanner) -------------------------------
// An iteration stops at the first non-zero result of the callback and returns it.
typedef int (*ieee80211_scan_iterate_fn)(PVOID arg, ieee80211_scan_entry* entry);
int ieee80211_scan_table_iterate(PVOID table, ieee80211_scan_iterate_fn fn, PVOID arg);
int wlan_scan_table_iterate(ieee80211_vap* vap, ieee80211_scan_iterate_fn fn, PVOID arg);
void wlan_scan_table_flush(ieee80211_vap* vap);
PVOID wlan_candidate_list_get_scan_table(ieee80211_vap* vap);
// The request and event records are the scan API's (umac/mgmt/scan_api.h).
struct ieee80211_scan_params;
struct ieee80211_scan_event;
typedef void (*ieee80211_scan_event_handler)(ieee80211_vap* vap, ieee80211_scan_event* event, void* arg);
int wlan_scan_register_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg);
int wlan_scan_unregister_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg);
int wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module, ULONG* id);
void wlan_scan_clear_requestor_id(ieee80211_vap* vap, ULONG id);
void wlan_set_default_scan_parameters(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG opmode, ULONG active,
                                      ULONG high_priority, ULONG joined, ULONG external, ULONG ssid_count,
                                      PVOID ssids, ULONG peer_count);
int wlan_scan_start(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id);
// Cancels the requestor's scan (scan id 0x1000000: every scan of the requestor's vap); flag bit 1 waits for it.
int wlan_scan_cancel(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags);
// The last scan of the vap's scanner: 0, or 0x3FFFFFFF when the scanner knows none.
struct ieee80211_scan_info;
int wlan_scan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info);
// Non-zero while a scan runs on the vap's scanner.
int wlan_scan_in_progress(ieee80211_vap* vap);
// 1 when the radio keeps one scan table per vap.
int ieee80211_ic_per_vap_scan_table(ieee80211_radio* ic);

// ----- Station MLME notifications of the firmware (the station MLME's, umac/mgmt/mlme_api.h) ------------------------
void ieee80211_mlme_sta_notify_better_ap(ieee80211_vap* vap);
void ieee80211_mlme_sta_bmiss_ind(ieee80211_vap* vap);
void ieee80211_mlme_sta_notify_beacon_rssi(ieee80211_vap* vap);
