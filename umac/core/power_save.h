// Power-save wrappers: station power save is carried out by offload control's power-save module, which fills a
// block of the radio's operation slots when it attaches; everything else reaches it only through these calls. Each
// calls its slot when the slot is set and otherwise answers a fixed default. Two per-vap settings are plain fields.
#pragma once

#include "umac/core/vap.h"

void ieee80211_power_attach(ieee80211_radio* ic);
void ieee80211_power_detach(ieee80211_radio* ic);
// `config` points at the radio's ten power-save configuration values (or is null: ten zeros); the slot is called
// with the vap, 1 and the ten values.
void ieee80211_power_vattach(ieee80211_vap* vap, void* config);
void ieee80211_power_vdetach(ieee80211_vap* vap);
LONG_PTR wlan_pwrsave_notify_state(ieee80211_vap* vap, ULONG state);

// The firmware keep-alive of a station vap: method 1 sends null frames, method 2 answers ARP from the addresses
// (source and destination IPv4, destination MAC), every `interval` seconds.
typedef struct ieee80211_keepalive_req {
  UCHAR enable;
  ULONG method;
  ULONG interval;
  UCHAR src_ip[4];
  UCHAR dst_ip[4];
  UCHAR dst_mac[6];
} ieee80211_keepalive_req;
// Hands the request to the radio's keep-alive operation (its power-save notify slot) when the radio enables it and
// has the power-save feature bit; a null address is all zeros. 0 on success, and when the radio does not take it.
int wlan_config_keep_alive(ieee80211_vap* vap, ULONG enable, ULONG method, ULONG interval, const UCHAR* src_ip,
                           const UCHAR* dst_ip, const UCHAR* dst_mac);
LONG_PTR wlan_get_powersave(ieee80211_vap* vap);
LONG_PTR wlan_pwrsave_get_state(ieee80211_vap* vap);
// The vap's next power-save state, from the slot after the state's (16 when the radio leaves it empty).
LONG_PTR wlan_pwrsave_get_power_status(ieee80211_vap* vap);
LONG_PTR wlan_set_powersave(ieee80211_vap* vap, ULONG mode);
LONG_PTR wlan_pwrsave_force_sleep(ieee80211_vap* vap, ULONG enable);
LONG_PTR wlan_pwrsave_get_pspoll(ieee80211_vap* vap, ULONG arg);
LONG_PTR wlan_pwrsave_get_continue_pspoll(ieee80211_vap* vap, ULONG arg);
LONG_PTR wlan_pwrsave_get_zpower(ieee80211_vap* vap, ULONG arg);
LONG_PTR wlan_pwrsave_get_zpower_pscount(ieee80211_vap* vap, ULONG arg);
LONG_PTR wlan_pwrsave_set_pspoll(ieee80211_vap* vap, ULONG a, ULONG b);
LONG_PTR wlan_pwrsave_set_continue_pspoll(ieee80211_vap* vap, ULONG a, ULONG b);
LONG_PTR wlan_pwrsave_set_zpower(ieee80211_vap* vap, ULONG a, ULONG b);
LONG_PTR wlan_pwrsave_set_zpower_pscount(ieee80211_vap* vap, ULONG a, ULONG b);
UCHAR wlan_get_uapsd(ieee80211_vap* vap);
int wlan_set_uapsd(ieee80211_vap* vap, UCHAR flags);
UCHAR wlan_get_wmm_pwrsave(ieee80211_vap* vap);
int wlan_set_wmm_pwrsave(ieee80211_vap* vap, UCHAR value);
ULONG ieee80211_get_pwrsave_policy(ieee80211_radio* ic);
