// What the station port calls of the offload layer beyond the MLME (umac/mgmt/mlme_api.h) and the candidate list
// (umac/mgmt/candidate_list.h): the beacon filter, keep-alive and the SM power-save state.
//
// seam: filled by the offload layer (beacon filter, keep-alive, SM power save). Until it lands,
// ports/mlme_seams.cpp gives weak stand-ins that record each call (core/seam_recorder.h) and return what a test
// programmed under the function's name.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/mgmt/mlme_api.h"

struct ieee80211_vap;

// The beacon filter of a connected vap (flag 0x20: channel-switch elements pass), keep-alive and the SM power-save
// state (power save itself is umac/core/power_save.h's wlan_set_powersave).
int wlan_vap_set_beacon_filter(ieee80211_vap* vap, ULONG flags);
int wlan_vap_remove_beacon_filter(ieee80211_vap* vap);
int wlan_config_keep_alive(ieee80211_vap* vap, ULONG enable, ULONG method, ULONG interval, const UCHAR* src_ip,
                           const UCHAR* dst_ip, const UCHAR* dst_mac);
int wlan_set_smps_state(ieee80211_vap* vap, ULONG state);

