// Beacon offload and its firmware settings: how the beacons and probe responses the stack builds reach the air
// (templates the firmware sends on its own, or a beacon handed by reference at each software beacon alert), the
// vaps' beacon buffers and their deferred release, the transmit-status, TBTT-offset and notice-of-absence events;
// the beacon filter, channel-switch offload, the group owner's extra beacon element and the roaming thresholds;
// transmit-beamforming capture and the P2P group owner's power save.
#pragma once

#include "offload/ol_vap.h"
#include "offload/wmi_tlv.h"

// ----- Beacon offload ------------------------------------------------------------------------------------------------
VOID ol_cvn_beacon_attach(ol_cvn_softc* scn);
// The beacon and probe-response buffers of the vap with the vdev id (vap up).
VOID ol_cvn_beacon_alloc(ol_cvn_softc* scn, ULONG vdev_id);
// Completes the deferred buffers of the vap with the vdev id toward the stack (vdev stopped, stop time-out).
VOID ol_cvn_beacon_free(ol_cvn_softc* scn, ULONG vdev_id);
// Defers the vap's beacon buffer (vap stopping).
VOID ol_cvn_beacon_vap_free(ieee80211_vap* vap);
VOID ol_cvn_beacon_template_update(ieee80211_node* ni, ULONG extra_len);
VOID ol_cvn_prb_rsp_template_update(ieee80211_node* ni);
PUCHAR ol_cvn_get_bcn_header(ol_cvn_softc* scn, ULONG vdev_id);
// dtim_flag of a beacon sent by reference: 0 unless the TIM's DTIM count is 0; then 1, or 3 with multicast pending.
ULONG ol_cvn_dtim_flag(const UCHAR* tim);
ULONG wmi_unified_beacon_send(ol_cvn_softc* scn, cvn_vap* cv);
int ol_cvn_beacon_swba_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_bcn_tx_status_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_prob_resp_tx_status_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_tbttoffset_update_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int ol_cvn_p2p_noa_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);

// ----- Beacon-side firmware settings ----------------------------------------------------------------------------------
#define OL_BCN_FILTER_WORDS 8
// The default element map: DS parameters, EDCA, channel switch, quiet, ERP, QoS capability, extended channel
// switch and HT operation.
VOID ol_cvn_default_beacon_filter(ULONG map[OL_BCN_FILTER_WORDS]);
int ol_cvn_set_beacon_filter(ieee80211_vap* vap, const ULONG* map);
int ol_cvn_remove_beacon_filter(ieee80211_vap* vap);
ULONG ol_cvn_csa_offload_enable(ieee80211_vap* vap, ULONG enable);
ULONG ol_cvn_csa_offload_chanswitch_done(ieee80211_vap* vap);
VOID wmi_unified_bcn_wfd_ie_send(ieee80211_node* ni, const UCHAR* ie, ULONG len);
ULONG ol_cvn_set_vap_rssi_threshold(ieee80211_radio* ic, ieee80211_vap* vap, ULONG threshold);
ULONG wmi_unified_rssi_change_threshold_send(ieee80211_radio* ic, ieee80211_vap* vap, ULONG threshold);
ULONG wmi_unified_roam_scan_period_send(ieee80211_radio* ic, ieee80211_vap* vap, ULONG period);
ULONG ol_cvn_get_radio_state(ieee80211_radio* ic);

// ----- Beamforming capture and P2P group-owner power save ------------------------------------------------------------
#define OL_TXBF_DATA_MAX 2048u
VOID ol_cvn_txbf_attach(ol_cvn_softc* scn);
VOID ol_cvn_txbf_detach(ol_cvn_softc* scn);
int wmi_unified_captureh_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
int wmi_unified_uploadh_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG len, PVOID ctx);
// (vap, number of descriptors, descriptors of 16 bytes: count, duration, interval, start time).
LONG_PTR ol_cvn_set_p2p_go_noa(void* vap, ...);
// (vap, enable, client traffic window).
LONG_PTR ol_cvn_set_p2p_go_oppps(void* vap, ...);
ULONG ol_cvn_p2p_go_noa_send(ieee80211_vap* vap, LONG count, const UCHAR* descriptors);
ULONG ol_cvn_p2p_go_oppps_send(ieee80211_vap* vap, ULONG enable, ULONG ctwindow);

// The group owner's notice-of-absence record as the P2P engine takes it.
typedef struct wlan_p2p_noa_descriptor {
  UCHAR count;
  UCHAR reserved[3];
  ULONG duration;
  ULONG interval;
  ULONG start_time;
} wlan_p2p_noa_descriptor;
#define WLAN_P2P_NOA_DESCRIPTORS 4
typedef struct wlan_p2p_noa_record {
  UCHAR reserved_a[2];
  UCHAR index;
  UCHAR oppps_ctwindow;  // bit 0 opportunistic power save, bits 1-7 the client traffic window
  UCHAR num_descriptors;
  UCHAR reserved_b[3];
  wlan_p2p_noa_descriptor descriptors[WLAN_P2P_NOA_DESCRIPTORS];
} wlan_p2p_noa_record;
static_assert(sizeof(wlan_p2p_noa_record) == 72, "NoA record");
// The record of the firmware's NoA information (TLV header first, `len` bytes of it readable).
VOID ol_cvn_p2p_noa_record(const UCHAR* info, ULONG len, wlan_p2p_noa_record* out);
VOID ol_cvn_p2p_go_noa_schedule(ieee80211_vap* vap, const UCHAR* info, ULONG len);
// The P2P group owner's NoA element in its beacons and probe responses (umac/p2p/p2p_go.cpp).
VOID wlan_p2p_go_update_noa_ie(ieee80211_vap* vap, const wlan_p2p_noa_record* noa, ULONG flags);
