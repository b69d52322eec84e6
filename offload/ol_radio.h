// The radio-wide side of the offload device: the operations behind the radio's operation slots (radio, vdev and
// peer parameters, the channel set, the HT and VHT capability elements, roaming configuration, WMM, multicast
// groups, suspend and resume, channel latency, thermal management), the radio-level events and the channel restart
// of access-point and monitor vdevs, the link events (roaming triggers, the multi-channel scheduler's beacon-interval
// request, the LTE frequency-avoidance report), and the firmware's reports (statistics, channel information,
// estimated link speeds, profiling data, transmit power configuration, RTT and OEM reports).
#pragma once

#include "offload/ol_softc.h"
#include "offload/wmi_tlv.h"

struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_channel;
struct ieee80211_scan_entry;

// ----- Radio, vdev and peer parameters ------------------------------------------------------------------------------
int ol_cvn_set_slot_time(ieee80211_radio* ic);
int ol_cvn_update_protmode(ieee80211_vap* vap);
int ol_cvn_set_idle_ps_config(ieee80211_radio* ic);
int ol_cvn_set_crypto_param(ieee80211_radio* ic, ULONG value);
int ol_cvn_set_power_gating_sleep(ieee80211_radio* ic, ULONG value);
int ol_cvn_set_pcielp_txbuf(ieee80211_vap* vap, ULONG selector, ULONG value);
int ol_cvn_switch_ctl_table(ieee80211_radio* ic, ULONG sw);
// (radio, limit, ignored, 2 GHz flag)
VOID ol_cvn_set_txpower(ieee80211_radio* ic, ULONG limit, ULONG ignored, ULONG is2g);
// The peer is the vap's BSS node; 1 when the parameter was sent, 0 without a vap or BSS node.
int ol_cvn_set_hw_retry_cts2s(ieee80211_vap* vap, ULONG peer, ULONG enable);
VOID ol_net80211_chwidth_change(ieee80211_node* ni);
VOID ol_net80211_ni_phymode_change(ieee80211_node* ni);
VOID ol_net80211_nss_change(ieee80211_node* ni);
VOID ol_net80211_set_membership(ieee80211_node* ni);
VOID ol_net80211_set_user_position(ieee80211_node* ni);
int ol_cvn_set_drop_unencrypted(ieee80211_vap* vap, ULONG value);
int ol_cvn_set_snr_num_for_cal(ieee80211_vap* vap, ULONG value);
int ol_cvn_set_safemode(ieee80211_vap* vap, ULONG value);
int ol_cvn_set_privacy_filters(ieee80211_vap* vap);
ULONG ol_cvn_check_hang(ieee80211_vap* vap);
VOID ol_cvn_pdev_tx_unpause_vdev(ieee80211_radio* ic);
int ol_cvn_set_adaptive_ocs(ieee80211_radio* ic, ULONG value);
int ol_cvn_set_chan_time_quota(ieee80211_radio* ic, ULONG chan1, ULONG quota1, ULONG chan2, ULONG quota2);
// Index 0..4 of the MAC list; 0, or 0xC000000D for an index outside the list.
int ol_cvn_set_macaddr_by_id(ieee80211_radio* ic, const UCHAR* mac, ULONG index);
// The last transmit frame, receive frame, receive clear and cycle counts, then two zero bytes (18 bytes).
#define OL_MIB_COUNTERS_BYTES 18u
int ol_cvn_get_mib_counters(ieee80211_radio* ic, UCHAR* out);
SHORT ol_cvn_get_chan_nf(ieee80211_radio* ic);
ULONG ol_cvn_get_test_stamp_enable(ol_cvn_softc* scn);
int ol_cvn_get_test_stamp_values(ol_cvn_softc* scn, ULONG* a, ULONG* b, ULONG* c);
ULONG ol_cvn_get_tal_suspended(PVOID pdev);
VOID ol_cvn_set_suspended_flag(PVOID pdev, ULONG flag);

// ----- Channel, capability elements, latency ------------------------------------------------------------------------
int ol_cvn_set_channel(ieee80211_radio* ic, ieee80211_channel* chan);
VOID ol_cvn_set_ht_vht_ies(ieee80211_vap* vap);
int ol_cvn_set_vap_bss_chan_latency(ieee80211_vap* vap, ULONG latency_ms);

// ----- Roaming (0x3FFFFF66 without a buffer, else the send's status) --------------------------------------------
ULONG ol_cvn_set_roam_scan_mode(ieee80211_vap* vap, ULONG mode, ULONG dfs_allowed);
ULONG ol_cvn_set_roam_rssi_threshold(ieee80211_vap* vap, ULONG threshold, ULONG diff);
ULONG ol_cvn_update_rssi_thres(ieee80211_vap* vap);
ULONG ol_cvn_set_roam_scan_period(ieee80211_vap* vap, ULONG period, ULONG age);
ULONG ol_cvn_set_roam_rssi_change_threshold(ieee80211_vap* vap, ULONG threshold, ULONG bcn_weight);
ULONG ol_cvn_set_roam_channel_list(ieee80211_vap* vap, ULONG list_type, ULONG count, const UCHAR* channels);
ULONG ol_cvn_set_roam_ap_profile(ieee80211_vap* vap, ULONG id, ieee80211_scan_entry* entry);
// The firmware's authentication mode and the three cipher fields of a BSS node's RSN sets (AP-profile rules).
typedef struct ol_roam_rsn {
  ULONG authmode, ucast, mcast, mgmt;
} ol_roam_rsn;
ol_roam_rsn ol_cvn_roam_rsn_fields(ieee80211_vap* vap, const struct ieee80211_rsnparms* rsn);

// ----- WMM (0, or 0xC000009A) ------------------------------------------------------------------------------------------
int ol_cvn_wmm_update(ieee80211_radio* ic);
int ol_cvn_wmm_vdev_set_params(ieee80211_vap* vap);
int ol_cvn_wmm_addts(ieee80211_vap* vap, ULONG ac);
int ol_cvn_wmm_delts(ieee80211_vap* vap, ULONG ac);

// ----- Multicast groups, suspend and resume ---------------------------------------------------------------------------
// Addresses longer than 16 bytes are refused (0xC000000D).
int ol_cvn_mcast_group_update(ieee80211_radio* ic, ULONG action, ULONG filter, const UCHAR* group, ULONG group_len,
                              const UCHAR* peer);
ULONG ol_cvn_suspend_target(ol_cvn_softc* scn, ULONG option);
ULONG ol_cvn_send_resume(ol_cvn_softc* scn);

// ----- Thermal management -------------------------------------------------------------------------------------------
ULONG ol_cvn_thermal_level_from_temp(ol_cvn_softc* scn, ULONG temperature);
ULONG ol_cvn_thermal_set_level(ol_cvn_softc* scn, ULONG level);
int ol_cvn_thermal_set_throttle_level(ieee80211_radio* ic, ULONG level);
int ol_cvn_thermal_start(ieee80211_radio* ic);
int ol_cvn_thermal_stop(ieee80211_radio* ic);

// ----- Radio-level events and channel restarts --------------------------------------------------------------------
int wmi_unified_gpio_input_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int ol_cvn_pdev_dump_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
// One piece of a dump (its 12-byte header first); 0, or 0xFFFFFFFF when it is refused.
ULONG ol_cvn_pdev_dump_piece(ol_cvn_softc* scn, const UCHAR* payload, ULONG length);
int wmi_unified_pdev_thermal_mgmt_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_vdev_tx_pause_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
VOID set_ap_channel(PVOID ctx, ieee80211_vap* vap);
VOID set_monitor_channel(PVOID ctx, ieee80211_vap* vap);
#define OL_VAP_START_TIMER_MS 2000u

// ----- Link events: roaming, MCC beacon interval, frequency avoidance ---------------------------------------------
int wmi_unified_roam_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_vdev_mcc_bcn_intvl_change_req_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len,
                                                            PVOID ctx);
int wmi_unified_freq_avoid_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
#define OL_FREQ_AVOID_MAX_CHANS 40u
#define OL_FREQ_AVOID_TAG VK_TAG('F', 'A', 'T', 0)
typedef struct freq_avoid_ctxt {
  PADAPTER adapter;
  UCHAR unsafe_chans[OL_FREQ_AVOID_MAX_CHANS];
  UCHAR count;
} freq_avoid_ctxt;
VOID OlFreqaWorkItemRoutine(PVOID report, struct _MP_WORK_ITEM* work_item);
VOID start_freq_avoid_workitem(PADAPTER adapter);
// The first preferred safe channel not in the list (0 when none is left or the list is empty).
UCHAR ol_freq_avoid_best_channel(const UCHAR* unsafe, ULONG count);
#define OL_LTE_MUTEX_ROUND_MS 100u
#define OL_LTE_MUTEX_WAIT_MS 8000u

// ----- Transmit power configuration report ---------------------------------------------------------------------------
int wmi_unified_pdev_tpc_config_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
#define OL_TPC_MAX_RATES 200u
// The rate codes of the report and the start index of each group after the first (ended by 0xFFFF); the count.
ULONG ol_tpc_rate_table(ULONG chains, UCHAR* codes, USHORT* boundaries);

// ----- RTT and OEM reports --------------------------------------------------------------------------------------------
VOID ol_cvn_rtt_meas_report_attach(ol_cvn_softc* scn);
int wmi_rtt_meas_report_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_error_report_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_oem_capability_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_oem_meas_report_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_oem_error_report_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
const char* ol_rtt_error_name(ULONG code);
// The per-frame body of a report of `length` bytes (its header first); printing stops at the end.
VOID rtt_print_meas_resp_body(const UCHAR* report, ULONG length, ULONG meas_type, ULONG report_type);

// ----- Firmware statistics --------------------------------------------------------------------------------------------
VOID ol_cvn_stats_attach(ol_cvn_softc* scn);
VOID ol_cvn_stats_detach(ol_cvn_softc* scn);
VOID ol_cvn_chan_info_attach(ol_cvn_softc* scn);
// 0, or 0x3FFFFFF3.
ULONG ol_cvn_request_stats(ieee80211_radio* ic, const ULONG* stats_id, ieee80211_vap* vap, const UCHAR* peer);
ULONG ol_cvn_request_estimated_linkspeed(ieee80211_radio* ic, const UCHAR* peer);
VOID ol_cvn_get_chan_stats(ieee80211_radio* ic, ULONG out[3]);
int wmi_unified_update_stats_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_peer_estimated_linkspeed_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_chan_info_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_profile_data_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int ol_stats_update_bss_entry(PVOID vap, ieee80211_scan_entry* entry);
VOID ol_stats_set_bss_tx_power(PVOID tx_power, ieee80211_vap* vap);
#define OL_STATS_PDEV_RECORD_BYTES 180u
#define OL_STATS_VDEV_RECORD_BYTES 164u
#define OL_STATS_PEER_RECORD_BYTES 20u
#define OL_STATS_BCNFLT_RECORD_BYTES 24u
#define WMI_SERVICE_ESTIMATE_LINKSPEED 2u
