// What the offload device record and its bring-up use of neighbours that are not built yet: each is declared
// here and stands in as a named seam (offload/offload_seams.cpp, datapath/datapath_seams.cpp) until its owner
// replaces it.
#pragma once

#include "diag/dbglog.h"
#include "diag/pktlog.h"
#include "diag/utf_relay.h"
#include "offload/ol_softc.h"
#include "offload/wmi_tlv.h"
#include "transport/pcie_neighbours.h"

// Data path: contiguous memory of the device, the data-path device's suspended flag and its resume.
NTSTATUS MpAllocateContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID* va, ULONG* pa);
VOID MpFreeContiguousMemory(NIC_DEV* osdev, ULONG size, BOOLEAN cached, PVOID va, ULONG pa);
ULONG ol_txrx_get_suspended(PVOID pdev);
VOID ol_txrx_set_suspended(PVOID pdev, ULONG flag);
VOID TalTxRxResume(PVOID pdev);
// Offload control: wake-on-wireless.
ULONG ol_cvn_wow_enable(ol_cvn_softc* scn, ULONG option);
VOID ol_cvn_wow_reset(ol_cvn_softc* scn);
ULONG ol_cvn_wow_wakeup(ol_cvn_softc* scn);

// ----- Data-path device (the data path's device records and its HTT attach) ------------------------------------
// seam: filled by the data path. The device over HTC and the buffer pool; its attach connects the HTT data service
// (0x300) on HTC; detach and free undo both; the suspend of its transmit and receive threads.
PVOID ol_txrx_pdev_alloc(ol_cvn_softc* scn, PVOID osdev);
ULONG ol_txrx_pdev_attach(PVOID pdev, ol_cvn_softc* scn, struct HTCTargetState* htc, PVOID osdev);
VOID ol_txrx_pdev_detach(PVOID pdev, ULONG force);
VOID ol_txrx_pdev_free(PVOID pdev);
VOID TalTxRxSuspend(PVOID pdev);

// ----- Offload modules the bring-up attaches (each Part installs its own slots and events) ---------------------------
// seam: filled by the beamforming capture and P2P power save, wake on wireless, vap and node offload, beacon offload,
// RTT reports, management-frame offload, statistics, chatter mode, the resource manager, the scanner, power save and
// the peer-parameter slots. Each stand-in records its call and installs nothing.
VOID ol_cvn_wow_attach(ol_cvn_softc* scn);
VOID ol_cvn_wow_detach(ol_cvn_softc* scn);
VOID ol_cvn_vap_ops_attach(ol_cvn_softc* scn);
VOID ol_cvn_node_ops_attach(ol_cvn_softc* scn);
VOID ol_cvn_rtt_meas_report_attach(ol_cvn_softc* scn);
VOID ol_cvn_chan_info_attach(ol_cvn_softc* scn);
VOID ol_cvn_stats_attach(ol_cvn_softc* scn);
VOID ol_cvn_stats_detach(ol_cvn_softc* scn);
VOID ol_cvn_chatter_attach(ol_cvn_softc* scn);
VOID ol_cvn_chatter_detach(ol_cvn_softc* scn);
VOID ol_cvn_resmgr_attach(ol_cvn_softc* scn);
VOID ol_cvn_power_ops_attach(ol_cvn_softc* scn);
// The scanner's constructor: installs the radio's scanner-create slot (offload/ol_scanner.h).
VOID ol_cvn_scan_attach(ol_cvn_softc* scn);
// seam: filled by the radio operations of the offload device. Sends the HT and VHT elements of the vap's BSS node
// for the firmware's probe and association requests.
VOID ol_cvn_set_ht_vht_ies(struct ieee80211_node* ni);

// ----- Firmware events of other offload Parts registered at bring-up -------------------------------------------------
// seam: filled by the radio-level events (transmit pause, temperature, dump pieces, GPIO input), the transmit power
// report and the firmware statistics. Each stand-in records the event and answers 0.
int wmi_unified_vdev_tx_pause_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_pdev_thermal_mgmt_evt_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int ol_cvn_pdev_dump_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_gpio_input_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_pdev_tpc_config_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_profile_data_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);

// ----- Radio operations behind the slots the offload device attach fills -------------------------------------------
// seam: filled by the radio operations of the offload device, vap parameters and OBSS scanning, and 802.11
// management's channel-switch and radar-channel handling. Each stand-in records its call and answers 0.
int ol_cvn_set_slot_time(ieee80211_radio* ic);
int ol_cvn_wmm_update(ieee80211_radio* ic);
int ol_cvn_wmm_vdev_set_params(struct ieee80211_vap* vap);
int ol_cvn_update_protmode(ieee80211_radio* ic);
VOID ol_net80211_chwidth_change(struct ieee80211_node* ni);
VOID ol_net80211_ni_phymode_change(struct ieee80211_node* ni);
VOID ol_net80211_nss_change(struct ieee80211_node* ni);
int ol_cvn_set_channel(ieee80211_radio* ic, ieee80211_channel* chan);
VOID ol_cvn_set_txpower(ieee80211_radio* ic, ULONG limit2g, ULONG limit5g, ULONG apply);
int ol_cvn_set_macaddr_by_id(ieee80211_radio* ic, const UCHAR* mac, ULONG id);
int ol_cvn_set_crypto_param(ieee80211_radio* ic, ULONG value);
int ol_cvn_set_safemode(struct ieee80211_vap* vap, ULONG value);
int ol_cvn_set_drop_unencrypted(struct ieee80211_vap* vap, ULONG value);
int ol_cvn_set_snr_num_for_cal(struct ieee80211_vap* vap, ULONG value);
int ol_cvn_set_privacy_filters(struct ieee80211_vap* vap);
int ol_cvn_set_hw_retry_cts2s(struct ieee80211_vap* vap, ULONG a, ULONG b);
int ol_cvn_set_chan_time_quota(ieee80211_radio* ic, ULONG a, ULONG b, ULONG c, ULONG d);
int ol_cvn_thermal_start(ieee80211_radio* ic);
int ol_cvn_thermal_stop(ieee80211_radio* ic);
int ol_cvn_thermal_set_throttle_level(ieee80211_radio* ic, ULONG level);
VOID ol_cvn_pdev_tx_unpause_vdev(ieee80211_radio* ic);
#define OL_GENERIC_RADIO_OPS(X)                                                                                    \
  X(ol_cvn_wmm_addts) X(ol_cvn_wmm_delts) X(ol_cvn_set_idle_ps_config) X(ol_cvn_update_rssi_thres)                  \
  X(ol_cvn_set_roam_rssi_threshold) X(ol_cvn_set_roam_rssi_change_threshold) X(ol_cvn_set_roam_scan_period)         \
  X(ol_cvn_set_roam_scan_mode) X(ol_cvn_set_roam_ap_profile) X(ol_cvn_set_roam_channel_list)                        \
  X(ol_net80211_set_user_position) X(ol_net80211_set_membership) X(ol_cvn_switch_ctl_table)                         \
  X(ol_cvn_get_mib_counters) X(ol_cvn_set_pcielp_txbuf) X(ol_cvn_mcast_group_update) X(ol_cvn_get_chan_nf)          \
  X(ol_cvn_set_power_gating_sleep) X(ol_cvn_check_hang)                                                           \
  X(ol_cvn_set_vap_bss_chan_latency) X(ol_cvn_set_adaptive_ocs) X(ieee80211_start_csa) X(ieee80211_start_ecsa)      \
  X(ieee80211_mark_dfs) X(ieee80211_clear_chan_dfs_flags)
#define OL_DECLARE_GENERIC_OP(name) LONG_PTR name(void* obj, ...);
OL_GENERIC_RADIO_OPS(OL_DECLARE_GENERIC_OP)
#undef OL_DECLARE_GENERIC_OP
// The OBSS scan slots of vap parameters and OBSS scanning: (vap, update flag) and (vap).
LONG_PTR ol_cvn_enable_obss_scan(void* vap, ...);
LONG_PTR ol_cvn_disable_obss_scan(void* vap, ...);


// Offload bring-up's framework attach (allocator and print callbacks); 0 or 0xC000009A.
ULONG ol_yvs_yvf_attach(ol_cvn_softc* scn);
// Destroys the framework instance of the round (the next round creates its own).
VOID ol_yvs_yvf_detach(ol_cvn_softc* scn);
