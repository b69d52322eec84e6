// Power save offload: the per-vap station state, the station and access-point operations behind the radio's
// power-save slots, and the WMI power-save senders.
#pragma once

#include "offload/ol_vap.h"
#include "umac/core/power_save.h"

// Station power-save parameter numbers.
#define OL_STA_PS_RX_WAKE_POLICY 0u
#define OL_STA_PS_TX_WAKE_THRESHOLD 1u
#define OL_STA_PS_PSPOLL_COUNT 2u
#define OL_STA_PS_INACTIVITY_TIME 3u
#define OL_STA_PS_UAPSD 4u
#define OL_STA_PS_ZPOWER_PSCOUNT 5u
#define OL_STA_PS_ZPOWER_ENABLE 6u
#define OL_PS_INACTIVITY_DEFAULT 400u
#define OL_RADIO_FLAG_PWRSAVE 0x800u   // in the radio's flag word: power save in use
#define OL_NODE_FLAG_PWR_SAVE 0x10u    // in the node's flag word

typedef struct ol_power_sta_info {
  ULONG config0;
  ULONG sleep_mode3, sleep_mode2, sleep_mode1;
  ULONG inactivity_mode3, inactivity_mode2, inactivity_mode1;
  ULONG inactivity_time;
  ULONG rx_wake_policy;
  ULONG tx_wake_threshold;
  ULONG pspoll_count;
  ULONG ps_enabled;
  ULONG force_sleep;
  ULONG pspoll;
  ULONG continue_pspoll;
  ULONG zpower;
  ULONG zpower_pscount;
} ol_power_sta_info;

// The keep-alive request of the 802.11 core (wlan_config_keep_alive).
typedef ieee80211_keepalive_req ol_keepalive_req;

VOID ol_power_sta_ops_init(ieee80211_radio* ic);
VOID ol_power_detach(ieee80211_radio* ic);
// config: the seven configuration words (first word, sleep periods 3/2/1, inactivity times 3/2/1).
VOID ol_power_vattach(ieee80211_vap* vap, const ULONG config[7], ULONG pspoll, ULONG continue_pspoll, ULONG zpower);
VOID ol_power_vdetach(ieee80211_vap* vap);
VOID ol_power_ap_vattach(ieee80211_vap* vap);
VOID ol_power_ap_vdetach(ieee80211_vap* vap);
ULONG ol_power_ap_tim_resize(ieee80211_vap* vap);
ULONG ol_power_sta_force_sleep(ieee80211_vap* vap, ULONG enable);
ULONG ol_power_sta_set_mode(ieee80211_vap* vap, ULONG mode);
ULONG ol_power_sta_set_pspoll(ieee80211_vap* vap, ULONG v);
ULONG ol_power_sta_set_continue_pspoll(ieee80211_vap* vap, ULONG v);
ULONG ol_power_sta_set_zpower(ieee80211_vap* vap, ULONG v);
ULONG ol_power_sta_set_zpower_pscount(ieee80211_vap* vap, ULONG v);
ULONG ol_power_sta_get_pspoll(ieee80211_vap* vap);
ULONG ol_power_sta_get_continue_pspoll(ieee80211_vap* vap);
ULONG ol_power_sta_get_zpower(ieee80211_vap* vap);
ULONG ol_power_sta_get_zpower_pscount(ieee80211_vap* vap);
ULONG ol_power_sta_set_params(ieee80211_vap* vap, ULONG inactivity, ULONG count, ULONG threshold);
ULONG ol_power_sta_get_state(ieee80211_vap* vap);
ULONG ol_power_sta_get_power_status(ieee80211_vap* vap);
ULONG ol_power_sta_set_mode_param(ieee80211_vap* vap, ULONG kind, ULONG value);
ULONG ol_power_sta_get_mode_param(ieee80211_vap* vap, ULONG kind);

ULONG wmi_unified_set_psmode(ieee80211_vap* vap, ULONG mode);
ULONG wmi_unified_set_sta_ps_param(ieee80211_vap* vap, ULONG param, ULONG value);
ULONG wmi_unified_set_dtim_ps_method(ieee80211_vap* vap, ULONG method, ULONG interval, ULONG max_interval);
ULONG wmi_unified_set_ap_ps_param(ieee80211_vap* vap, ieee80211_node* ni, ULONG param, ULONG value);
// The SM power-save mode (0 to 3) of the vap's vdev, sent to the firmware; 0, or non-zero when refused (a mode of 4
// or more, a vap without a vdev) or not sent.
int wlan_set_smps_state(ieee80211_vap* vap, ULONG state);
ULONG wmi_unified_set_keep_alive(ieee80211_radio* ic, ieee80211_vap* vap, const ol_keepalive_req* req);
