// seam: stand-ins for the services of neighbouring subsystems that the radio, channel and vap code calls (node
// table, channel manager, automatic channel selection, rate sets, cipher framework, power save, resource manager,
// regulatory glue, device parameters, 802.11 management services, P2P engine). Each is replaced by the real routine
// when its subsystem lands; until then they do the least the callers rely on.
#include "umac/core/core_seams.h"

#include "umac/core/vap.h"

// ----- Node table (seam: filled by the node table) ----------------------------------------------------------------
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}
void ieee80211_free_node(ieee80211_node* ni) { InterlockedDecrement(&ni->ni_refcnt); }
void ieee80211_node_attach(ieee80211_radio*) {}
void ieee80211_node_detach(ieee80211_radio*) {}
int ieee80211_node_latevattach(ieee80211_vap*) { return 0; }
void ieee80211_node_vdetach(ieee80211_vap*) {}
void ieee80211_vap_setup_rate_defaults(ieee80211_vap*) {}
void ieee80211_timeout_stations(ieee80211_node_table*) {}
void ieee80211_vap_release_bss_node(ieee80211_vap* vap) {
  ieee80211_node* ni = vap->iv_bss;
  vap->iv_bss = nullptr;
  if (ni != nullptr) ieee80211_free_node(ni);
}
void ieee80211_sta_leave(ieee80211_node*) {}

// ----- Channel manager ------------------------------------------------------------------------------------------
void ieee80211_chanman_init(ieee80211_radio*) {}
void ieee80211_chanman_deinit(ieee80211_radio*) {}

// ----- Automatic channel selection --------------------------------------------------------------------------------
void ieee80211_acs_attach(ieee80211_radio*) {}
void ieee80211_acs_detach(ieee80211_radio*) {}
int ieee80211_acs_register_event_handler(ieee80211_radio*, ieee80211_acs_event_handler, void*) { return 0; }
int ieee80211_autoselect_infra_bss_channel(ieee80211_vap*) { return 0; }
void spectral_eacs_event_handler(void*, ieee80211_channel*) {}

// ----- Rate sets ----------------------------------------------------------------------------------------------------
void ieee80211_init_rateset(ieee80211_radio*) {}
void ieee80211_vap_copy_ratesets(ieee80211_radio*, ieee80211_vap*) {}

// ----- Cipher framework -----------------------------------------------------------------------------------------
void ieee80211_crypto_templates_register(ieee80211_radio*) {}
void ieee80211_crypto_templates_unregister(ieee80211_radio*) {}
void ieee80211_crypto_vattach(ieee80211_vap*) {}
void ieee80211_crypto_vdetach(ieee80211_vap*) {}
void ieee80211_crypto_reset_default_keys(ieee80211_vap*) {}
void ieee80211_rsn_reset(ieee80211_vap*) {}

// ----- Power save -------------------------------------------------------------------------------------------------
void ieee80211_power_attach(ieee80211_radio*) {}
void ieee80211_power_detach(ieee80211_radio*) {}
void ieee80211_power_vattach(ieee80211_vap*, void*) {}
void ieee80211_power_vdetach(ieee80211_vap*) {}
int wlan_set_uapsd(ieee80211_vap* vap, UCHAR flags) {
  vap->iv_uapsd = (UCHAR)(flags & 0x0F);
  return 0;
}

// ----- Resource manager and radio info ------------------------------------------------------------------------------
void ieee80211_resmgr_vattach(ieee80211_radio*, ieee80211_vap* vap) {
  vap->iv_csa.iv_min_beacon_count = 2;
  vap->iv_csa.iv_idle_time = 100;
}
void ieee80211_resmgr_vdetach(ieee80211_radio*, ieee80211_vap*) {}
void ieee80211_vap_radio_info_attach(ieee80211_vap*) {}
void ieee80211_vap_radio_info_detach(ieee80211_vap*) {}

// ----- Regulatory glue and device parameters ----------------------------------------------------------------------
void ieee80211_regdmn_reset(ieee80211_radio*) {}
int wlan_set_chanswitch(ieee80211_vap*, UCHAR, UCHAR, UCHAR) { return 0; }

// ----- 802.11 management services --------------------------------------------------------------------------------
void ieee80211_reset_erp(ieee80211_radio*, ULONG, ULONG) {}
void ieee80211_proto_attach(ieee80211_radio*) {}
void ieee80211_proto_detach(ieee80211_radio*) {}
void ieee80211_dfs_attach(ieee80211_radio*) {}
void ieee80211_dfs_detach(ieee80211_radio*) {}
void ieee80211_scan_table_attach(ieee80211_radio*) {}
void ieee80211_scan_table_detach(ieee80211_radio* ic) { ic->ic_scan_table = nullptr; }
void ieee80211_notify_tx_bcn_attach(ieee80211_radio*) {}
void ieee80211_notify_tx_bcn_detach(ieee80211_radio*) {}
void ieee80211_drain_frags(ieee80211_radio*, ULONG) {}
void ieee80211_mlme_periodic(ieee80211_vap*) {}
void ieee80211_mlme_sync_complete(ieee80211_vap*, ULONG, ULONG) {}
int wlan_mlme_connection_up(ieee80211_vap* vap) { return vap->iv_state_info.iv_state == IEEE80211_VAP_STATE_RUN; }
void wlan_mlme_stop_bss(ieee80211_vap*, ULONG) {}
void wlan_mlme_cancel(ieee80211_vap*) {}
void ieee80211_reset_bss(ieee80211_vap*) {}
void ieee80211_aplist_config_reset(ieee80211_vap*) {}
void wlan_vap_flush_pending_params(ieee80211_vap*) {}
void ieee80211_vap_mgmt_attach(ieee80211_vap*) {}
void ieee80211_vap_mgmt_detach(ieee80211_vap*) {}
void ieee80211_ap_obss_attach(ieee80211_vap*) {}
void ieee80211_ap_obss_detach(ieee80211_vap*) {}
void ieee80211_2ght20to40_timeout(PVOID, PVOID, PVOID, PVOID) {}
ieee80211_channel* ieee80211_random_usable_channel(ieee80211_vap*) { return nullptr; }

// ----- P2P engine ---------------------------------------------------------------------------------------------------
void ieee80211_p2p_attach(ieee80211_radio*) {}
