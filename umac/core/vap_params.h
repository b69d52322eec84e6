// Vap parameters: one numbered interface through which the port layer, WDI control and the P2P engine tune a vap.
// wlan_set_param applies a value to the vap or the radio (with clamps and capability checks) and then forwards it
// to the firmware vdev through the radio's ic_vap_set_param slot; parameters set before the vdev exists wait in the
// vap's pending list. Device (radio-wide) parameters and the radio-wide settings are here as well.
#pragma once

#include "umac/core/vap.h"

// ----- Vap parameter ids -----------------------------------------------------------------------------------------
#define IEEE80211_BEACON_INTVAL 0
#define IEEE80211_LISTEN_INTVAL 1
#define IEEE80211_DTIM_INTVAL 2
#define IEEE80211_ATIM_WINDOW 7
#define IEEE80211_SHORT_SLOT 8
#define IEEE80211_RTS_THRESHOLD 10
#define IEEE80211_FRAG_THRESHOLD 11
#define IEEE80211_FIXED_RATE 12
#define IEEE80211_MCAST_RATE 13
#define IEEE80211_WPS_MODE 19
#define IEEE80211_SAFE_MODE 22
#define IEEE80211_SAFE_MODE_HT 23
#define IEEE80211_NOBRIDGE_MODE 24
#define IEEE80211_RECEIVE_80211 26
#define IEEE80211_SEND_80211 27
#define IEEE80211_MIN_BEACON_COUNT 28
#define IEEE80211_IDLE_TIME 29
#define IEEE80211_PARAM_FEATURE_WMM 31
#define IEEE80211_FEATURE_WMM_PWRSAVE 32
#define IEEE80211_FEATURE_UAPSD 33
#define IEEE80211_FEATURE_PRIVACY 35
#define IEEE80211_FEATURE_DROP_UNENC 36
#define IEEE80211_FEATURE_HIDE_SSID 38
#define IEEE80211_FEATURE_APBRIDGE 39
#define IEEE80211_FEATURE_COUNTRY_IE 43
#define IEEE80211_FEATURE_DOTH 45
#define IEEE80211_FEATURE_COPY_BEACON 48
#define IEEE80211_FEATURE_PSPOLL 49
#define IEEE80211_FEATURE_CONTINUE_PSPOLL_FOR_MOREDATA 50
#define IEEE80211_FEATURE_AMPDU 51
#define IEEE80211_SHORT_GI 55
#define IEEE80211_CHWIDTH 57
#define IEEE80211_CHEXTOFFSET 58
#define IEEE80211_MGMT_RATE 67
#define IEEE80211_PROTECTION_MODE 73
#define IEEE80211_RUN_INACT_TIMEOUT 76
#define IEEE80211_SET_TXPOWER_LIMIT 121
#define IEEE80211_DEFAULT_KEYID 133
#define IEEE80211_ENABLE_RTSCTS 135
#define IEEE80211_VHT_MCSMAP 136
#define IEEE80211_FEATURE_PSZPOWER 176
#define IEEE80211_FEATURE_PSZPOWER_PSCOUNT 177
#define IEEE80211_TRIGGER_ASSOC_RESP 180
#define IEEE80211_11V_BSSTRANSITION 181
#define IEEE80211_PARAM_MAX 181u

// iv_flags_ext bits named by the parameters.
#define IEEE80211_FEXT_SAFEMODE 0x00001000u
// iv_misc_flags bits named by the parameters.
#define IEEE80211_MISC_SAFEMODE_HT 0x00400000u

// One parameter waiting for the vap's firmware vdev.
typedef struct ieee80211_pending_param {
  ULONG id;
  ULONG value;
  LIST_ENTRY link;
} ieee80211_pending_param;

// 0 on success, 0xC000000D for a refused value, 0x3FFFFFFF where the parameter says so, or the power-save setter's
// result (parameters 49, 50, 176, 177).
int wlan_set_param(ieee80211_vap* vap, ULONG id, ULONG value);
// The value; ids without a reader, and ids above 181, give 0.
ULONG wlan_get_param(ieee80211_vap* vap, ULONG id);
// Before the vap has a firmware vdev the parameter waits in the pending list; else wlan_set_param.
int wlan_set_param_ex(ieee80211_vap* vap, ULONG id, ULONG value);
// Applies the waiting parameters in arrival order; 0xFFFFFFFF when any of them failed.
int wlan_vap_reset_params(ieee80211_vap* vap);
int wlan_vap_flush_pending_params(ieee80211_vap* vap);
bool ieee80211_vht_mcsmap_valid(ULONG value);
// The parameter's name for logs, or null.
const char* ol_cvn_vap_param_name(ULONG id);

// ----- Device parameters and radio-wide settings ---------------------------------------------------------------------
#define IEEE80211_DEVICE_PARAM_COUNT 28u
#define IEEE80211_DEVICE_PARAM_COUNTRY_CODE 19u   // read only: the current country code
#define IEEE80211_DEVICE_PARAM_MULTI_CHANNEL 20u  // multi-channel scheduling: refused, reads 0
NTSTATUS wlan_set_device_param(ieee80211_radio* ic, ULONG id, ULONG value);
ULONG wlan_get_device_param(ieee80211_radio* ic, ULONG id);
int wlan_set_chanswitch(ieee80211_vap* vap, UCHAR chan, UCHAR count, UCHAR width);
NTSTATUS wlan_set_txpower_limit(ieee80211_radio* ic, LONG limit);
// Parameter 0 cwmin, 1 cwmax, 2 aifs, 3 txoplimit (microseconds), 4 acm (BSS only), 5 no_ack (local only).
NTSTATUS wlan_set_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, ULONG value);
// Reads what wlan_set_wmm_param sets (the BSS copy when `bss`, else the local one; the TXOP limit in microseconds);
// the refusals are the set's, and any other parameter reads 0.
NTSTATUS wlan_get_wmm_param(ieee80211_vap* vap, ULONG param, ULONG bss, ULONG ac, PULONG value);
int wlan_set_debug_mask(ieee80211_vap* vap, ULONGLONG mask);
inline constexpr auto& wlan_set_vap_print_mask = wlan_set_debug_mask;
inline constexpr auto& wlan_set_fixed_rate_mask = wlan_set_debug_mask;
// Desired SSIDs: entries of a 32-bit length and 32 bytes.
typedef struct ieee80211_ssid_entry {
  ULONG len;
  UCHAR ssid[32];
} ieee80211_ssid_entry;
NTSTATUS wlan_set_desired_ssidlist(ieee80211_vap* vap, ULONG count, const ieee80211_ssid_entry* list);
NTSTATUS wlan_get_desired_ssidlist(ieee80211_vap* vap, ieee80211_ssid_entry* out, ULONG capacity);
inline constexpr auto& wlan_copy_desired_ssidlist = wlan_get_desired_ssidlist;
NTSTATUS wlan_get_desired_ssid(ieee80211_vap* vap, ULONG index, ieee80211_ssid_entry** out);
NTSTATUS wlan_set_desired_hessid(ieee80211_vap* vap, ULONG count, const UCHAR* identifiers);
NTSTATUS wlan_get_desired_hessid(ieee80211_vap* vap, ULONG index, UCHAR** out);
ULONG wlan_get_desired_hessid_count(ieee80211_vap* vap);
VOID wlan_get_bss_ssid(ieee80211_vap* vap, ieee80211_ssid_entry* out);
ULONG wlan_get_radio_capability(ieee80211_radio* ic, ULONG selector);
VOID wlan_node_stop_dhcp(ieee80211_vap* vap);
VOID wlan_txrx_check_specail_flag(ieee80211_vap* vap, ieee80211_node* ni);
VOID wlan_txrx_set_vdev_param(ieee80211_vap* vap, ULONG value);
