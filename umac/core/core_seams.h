// Services of neighbouring subsystems that the radio, channel and vap code calls.
//
// seam: each declaration below is filled by the subsystem named beside it (node table, channel manager,
// automatic channel selection, rate sets, cipher framework, power save, resource manager, regulatory glue,
// device parameters, the 802.11 management services and the P2P engine). The names are the ones those
// subsystems give them; core_seams.cpp holds the stand-in bodies, which do nothing beyond what is said here.
#pragma once

#include "platform/kernel/kernel.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_channel;

// ----- Node table (seam: filled by the node table) ----------------------------------------------------------------
// The fields of a node the radio and vap code read; a node holds a reference count.
typedef struct ieee80211_node {
  ieee80211_vap* ni_vap;
  volatile LONG ni_refcnt;
  UCHAR ni_macaddr[6];
} ieee80211_node;

// The node table embedded in the radio (only its node count here).
typedef struct ieee80211_node_table {
  ULONG nt_count;
} ieee80211_node_table;

ieee80211_node* ieee80211_ref_node(ieee80211_node* ni);  // one more reference; returns ni
void ieee80211_free_node(ieee80211_node* ni);             // drops one reference
void ieee80211_node_attach(ieee80211_radio* ic);
void ieee80211_node_detach(ieee80211_radio* ic);
int ieee80211_node_latevattach(ieee80211_vap* vap);       // 0, or the error of the AID bitmap allocation
void ieee80211_node_vdetach(ieee80211_vap* vap);
void ieee80211_vap_setup_rate_defaults(ieee80211_vap* vap);
void ieee80211_timeout_stations(ieee80211_node_table* nt);
// Releases the vap's bss node: clears `iv_bss` and drops the reference it held.
void ieee80211_vap_release_bss_node(ieee80211_vap* vap);
void ieee80211_sta_leave(ieee80211_node* ni);

// ----- Channel manager (seam: filled by the channel manager) ------------------------------------------------------
#define IEEE80211_CHANMAN_ENABLED 0x1u
typedef struct ieee80211_chanman {
  ULONG cm_flags;
} ieee80211_chanman;
void ieee80211_chanman_init(ieee80211_radio* ic);
void ieee80211_chanman_deinit(ieee80211_radio* ic);

// ----- Automatic channel selection (seam: filled by automatic channel selection) ----------------------------------
typedef void (*ieee80211_acs_event_handler)(void* arg, ieee80211_channel* chan);
void ieee80211_acs_attach(ieee80211_radio* ic);
void ieee80211_acs_detach(ieee80211_radio* ic);
int ieee80211_acs_register_event_handler(ieee80211_radio* ic, ieee80211_acs_event_handler handler, void* arg);
int ieee80211_autoselect_infra_bss_channel(ieee80211_vap* vap);
void spectral_eacs_event_handler(void* arg, ieee80211_channel* chan);

// ----- Rate sets (seam: filled by the rate-set code) ---------------------------------------------------------------
void ieee80211_init_rateset(ieee80211_radio* ic);
void ieee80211_vap_copy_ratesets(ieee80211_radio* ic, ieee80211_vap* vap);

// ----- Cipher framework (seam: filled by the cipher framework) -----------------------------------------------------
void ieee80211_crypto_templates_register(ieee80211_radio* ic);
void ieee80211_crypto_templates_unregister(ieee80211_radio* ic);
void ieee80211_crypto_vattach(ieee80211_vap* vap);
void ieee80211_crypto_vdetach(ieee80211_vap* vap);
void ieee80211_crypto_reset_default_keys(ieee80211_vap* vap);  // the four default keys back to the none cipher
void ieee80211_rsn_reset(ieee80211_vap* vap);

// ----- Power save (seam: filled by the power-save wrappers) -------------------------------------------------------
void ieee80211_power_attach(ieee80211_radio* ic);
void ieee80211_power_detach(ieee80211_radio* ic);
void ieee80211_power_vattach(ieee80211_vap* vap, void* config);
void ieee80211_power_vdetach(ieee80211_vap* vap);
int wlan_set_uapsd(ieee80211_vap* vap, UCHAR flags);  // stores the U-APSD flags in `iv_uapsd`

// ----- Resource manager and radio info (seam: filled by the resource-manager notifications) -----------------------
void ieee80211_resmgr_vattach(ieee80211_radio* ic, ieee80211_vap* vap);
void ieee80211_resmgr_vdetach(ieee80211_radio* ic, ieee80211_vap* vap);
void ieee80211_vap_radio_info_attach(ieee80211_vap* vap);
void ieee80211_vap_radio_info_detach(ieee80211_vap* vap);

// ----- Regulatory glue and device parameters (seam) ---------------------------------------------------------------
void ieee80211_regdmn_reset(ieee80211_radio* ic);
int wlan_set_chanswitch(ieee80211_vap* vap, UCHAR chan, UCHAR count, UCHAR width);

// ----- 802.11 management services (seam: filled by the 802.11 management subsystem) ---------------------------------
void ieee80211_reset_erp(ieee80211_radio* ic, ULONG mode, ULONG opmode);
void ieee80211_proto_attach(ieee80211_radio* ic);
void ieee80211_proto_detach(ieee80211_radio* ic);
void ieee80211_dfs_attach(ieee80211_radio* ic);  // radar-channel handling
void ieee80211_dfs_detach(ieee80211_radio* ic);
void ieee80211_scan_table_attach(ieee80211_radio* ic);  // the radio scan table, into `ic_scan_table`
void ieee80211_scan_table_detach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_attach(ieee80211_radio* ic);
void ieee80211_notify_tx_bcn_detach(ieee80211_radio* ic);
void ieee80211_drain_frags(ieee80211_radio* ic, ULONG max_age_ms);
void ieee80211_mlme_periodic(ieee80211_vap* vap);
// The MLME's synchronous-completion routine a station vap gets at creation.
void ieee80211_mlme_sync_complete(ieee80211_vap* vap, ULONG event, ULONG status);
int wlan_mlme_connection_up(ieee80211_vap* vap);
void wlan_mlme_stop_bss(ieee80211_vap* vap, ULONG flags);
void wlan_mlme_cancel(ieee80211_vap* vap);
void ieee80211_reset_bss(ieee80211_vap* vap);
void ieee80211_aplist_config_reset(ieee80211_vap* vap);
// Frees the vap parameters still waiting for the vdev (seam: filled by the vap-parameter code).
void wlan_vap_flush_pending_params(ieee80211_vap* vap);
// Module attaches of vap setup and the matching detaches, in the order vap setup runs them.
void ieee80211_vap_mgmt_attach(ieee80211_vap* vap);
void ieee80211_vap_mgmt_detach(ieee80211_vap* vap);
void ieee80211_ap_obss_attach(ieee80211_vap* vap);
void ieee80211_ap_obss_detach(ieee80211_vap* vap);
void ieee80211_2ght20to40_timeout(PVOID sys1, PVOID context, PVOID sys2, PVOID sys3);
// A random usable channel of the radio, or null.
ieee80211_channel* ieee80211_random_usable_channel(ieee80211_vap* vap);

// ----- P2P engine (seam: filled by the P2P engine) -----------------------------------------------------------------
void ieee80211_p2p_attach(ieee80211_radio* ic);
