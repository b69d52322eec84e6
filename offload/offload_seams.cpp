// seam: filled by the offload device record, the target-failure handling and the driver core
// (see offload_seams.h). Each stand-in answers as a device that is up, has no wake-on-wireless
// and hands the start-up events to nobody.
#include "offload/offload_seams.h"

__attribute__((weak)) ULONG ol_cvn_get_target_status(ol_cvn_softc*) { return 0; }
__attribute__((weak)) yvs_amem_instance* ol_cvn_get_allocator(ol_cvn_softc*) { return nullptr; }
__attribute__((weak)) ULONG OlGetLFTimer(ol_cvn_softc*) { return 0; }
__attribute__((weak)) ULONG MpGetNicPowerState(PADAPTER) { return 0; }

// ----- Bring-up neighbours (offload/ol_neighbours.h, transport/pcie_neighbours.h) ----------------------------------
#include "core/log.h"
#include "core/seam_recorder.h"
#include "offload/ol_beacon.h"
#include "offload/ol_neighbours.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_unified.h"
#include "transport/htc.h"

VOID TalTxRxSuspend(PVOID) { MpSeamCall("TalTxRxSuspend", 0); }

// seam: filled by the offload modules named in ol_neighbours.h.
#define OL_MODULE_SEAM(name) \
  VOID name(ol_cvn_softc*) { MpSeamCall(#name, 0); }
OL_MODULE_SEAM(ol_cvn_wow_attach)
OL_MODULE_SEAM(ol_cvn_wow_detach)
OL_MODULE_SEAM(ol_cvn_rtt_meas_report_attach)
OL_MODULE_SEAM(ol_cvn_chan_info_attach)
OL_MODULE_SEAM(ol_cvn_stats_attach)
OL_MODULE_SEAM(ol_cvn_stats_detach)
OL_MODULE_SEAM(ol_cvn_chatter_attach)
OL_MODULE_SEAM(ol_cvn_chatter_detach)
#undef OL_MODULE_SEAM

// seam: filled by the radio operations of the offload device (the HT and VHT elements the firmware puts in its
// probe requests and association requests, sent once per device).
VOID ol_cvn_set_ht_vht_ies(ieee80211_node*) { MpSeamCall("ol_cvn_set_ht_vht_ies", 0); }

// seam: filled by the P2P protocol engine (the group owner's notice-of-absence element).
VOID wlan_p2p_go_update_noa_ie(ieee80211_vap*, const wlan_p2p_noa_record*, ULONG) {
  MpSeamCall("wlan_p2p_go_update_noa_ie", 0);
}

// seam: filled by the offload modules that own these events.
#define OL_EVENT_SEAM(name) \
  int name(ol_cvn_softc*, wmitlv_param_entry*, ULONG, PVOID) { return (int)MpSeamCall(#name, 0); }
OL_EVENT_SEAM(wmi_unified_vdev_tx_pause_evt_handler)
OL_EVENT_SEAM(wmi_unified_pdev_thermal_mgmt_evt_handler)
OL_EVENT_SEAM(ol_cvn_pdev_dump_event_handler)
OL_EVENT_SEAM(wmi_unified_gpio_input_event_handler)
OL_EVENT_SEAM(wmi_unified_pdev_tpc_config_event_handler)
OL_EVENT_SEAM(wmi_profile_data_event_handler)
#undef OL_EVENT_SEAM

// seam: filled by the radio operations of the offload device and 802.11 management (see ol_neighbours.h).
int ol_cvn_set_slot_time(ieee80211_radio*) { return (int)MpSeamCall("ol_cvn_set_slot_time", 0); }
int ol_cvn_wmm_update(ieee80211_radio*) { return (int)MpSeamCall("ol_cvn_wmm_update", 0); }
int ol_cvn_wmm_vdev_set_params(ieee80211_vap*) { return (int)MpSeamCall("ol_cvn_wmm_vdev_set_params", 0); }
int ol_cvn_update_protmode(ieee80211_radio*) { return (int)MpSeamCall("ol_cvn_update_protmode", 0); }
VOID ol_net80211_chwidth_change(ieee80211_node*) { MpSeamCall("ol_net80211_chwidth_change", 0); }
VOID ol_net80211_ni_phymode_change(ieee80211_node*) { MpSeamCall("ol_net80211_ni_phymode_change", 0); }
VOID ol_net80211_nss_change(ieee80211_node*) { MpSeamCall("ol_net80211_nss_change", 0); }
int ol_cvn_set_channel(ieee80211_radio*, ieee80211_channel*) { return (int)MpSeamCall("ol_cvn_set_channel", 0); }
VOID ol_cvn_set_txpower(ieee80211_radio*, ULONG, ULONG, ULONG) { MpSeamCall("ol_cvn_set_txpower", 0); }
int ol_cvn_set_macaddr_by_id(ieee80211_radio*, const UCHAR*, ULONG) {
  return (int)MpSeamCall("ol_cvn_set_macaddr_by_id", 0);
}
int ol_cvn_set_crypto_param(ieee80211_radio*, ULONG) { return (int)MpSeamCall("ol_cvn_set_crypto_param", 0); }
int ol_cvn_set_safemode(ieee80211_vap*, ULONG) { return (int)MpSeamCall("ol_cvn_set_safemode", 0); }
int ol_cvn_set_drop_unencrypted(ieee80211_vap*, ULONG) { return (int)MpSeamCall("ol_cvn_set_drop_unencrypted", 0); }
int ol_cvn_set_snr_num_for_cal(ieee80211_vap*, ULONG) { return (int)MpSeamCall("ol_cvn_set_snr_num_for_cal", 0); }
int ol_cvn_set_privacy_filters(ieee80211_vap*) { return (int)MpSeamCall("ol_cvn_set_privacy_filters", 0); }
int ol_cvn_set_hw_retry_cts2s(ieee80211_vap*, ULONG, ULONG) { return (int)MpSeamCall("ol_cvn_set_hw_retry_cts2s", 0); }
int ol_cvn_set_chan_time_quota(ieee80211_radio*, ULONG, ULONG, ULONG, ULONG) {
  return (int)MpSeamCall("ol_cvn_set_chan_time_quota", 0);
}
int ol_cvn_thermal_start(ieee80211_radio*) { return (int)MpSeamCall("ol_cvn_thermal_start", 0); }
int ol_cvn_thermal_stop(ieee80211_radio*) { return (int)MpSeamCall("ol_cvn_thermal_stop", 0); }
int ol_cvn_thermal_set_throttle_level(ieee80211_radio*, ULONG) {
  return (int)MpSeamCall("ol_cvn_thermal_set_throttle_level", 0);
}
VOID ol_cvn_pdev_tx_unpause_vdev(ieee80211_radio*) { MpSeamCall("ol_cvn_pdev_tx_unpause_vdev", 0); }
#define OL_DEFINE_GENERIC_OP(name) \
  LONG_PTR name(void*, ...) { return (LONG_PTR)MpSeamCall(#name, 0); }
OL_GENERIC_RADIO_OPS(OL_DEFINE_GENERIC_OP)
#undef OL_DEFINE_GENERIC_OP

// seam: filled by wake on wireless.
__attribute__((weak)) ULONG ol_cvn_wow_enable(ol_cvn_softc*, ULONG) { return (ULONG)MpSeamCall("ol_cvn_wow_enable", 0); }
__attribute__((weak)) VOID ol_cvn_wow_reset(ol_cvn_softc*) { MpSeamCall("ol_cvn_wow_reset", 0); }
__attribute__((weak)) ULONG ol_cvn_wow_wakeup(ol_cvn_softc*) { return (ULONG)MpSeamCall("ol_cvn_wow_wakeup", 0); }
// seam: filled by the radio operations: the suspend and resume commands; without a firmware channel nothing is
// sent and the answer is all ones, as for a missing buffer.
__attribute__((weak)) ULONG ol_cvn_suspend_target(ol_cvn_softc*, ULONG) {
  return (ULONG)MpSeamCall("ol_cvn_suspend_target", (LONG)0xFFFFFFFF);
}
__attribute__((weak)) ULONG ol_cvn_send_resume(ol_cvn_softc*) {
  return (ULONG)MpSeamCall("ol_cvn_send_resume", (LONG)0xFFFFFFFF);
}
// seam: filled by target failure and recovery.
__attribute__((weak)) VOID __ol_target_failure(PVOID, LONG) { MpSeamCall("__ol_target_failure", 0); }
// seam: filled by target dumps: nothing is dumped; 0 (no dump buffers kept).
__attribute__((weak)) ULONG ol_cvn_dump_target_ext(PADAPTER, LONG, BOOLEAN) {
  return (ULONG)MpSeamCall("ol_cvn_dump_target_ext", 0);
}
__attribute__((weak)) VOID ol_cvn_save_wmi_cmd_history(PADAPTER) { MpSeamCall("ol_cvn_save_wmi_cmd_history", 0); }
__attribute__((weak)) VOID ol_cvn_save_wmi_event_history(PADAPTER) { MpSeamCall("ol_cvn_save_wmi_event_history", 0); }
__attribute__((weak)) VOID ol_cvn_dump_ce_reg(PADAPTER, BOOLEAN) { MpSeamCall("ol_cvn_dump_ce_reg", 0); }
__attribute__((weak)) VOID ol_cvn_dump_PCI_space(PADAPTER, ULONG) { MpSeamCall("ol_cvn_dump_PCI_space", 0); }
__attribute__((weak)) VOID ol_cvn_free_dump_buffers(PADAPTER, ULONG) { MpSeamCall("ol_cvn_free_dump_buffers", 0); }
