// What the station port calls of the offload layer beyond the MLME (umac/mgmt/mlme_api.h), the candidate list
// (umac/mgmt/candidate_list.h), the beacon filter (umac/mgmt/beacon.h) and keep-alive (umac/core/power_save.h):
// the SM power-save state.
//
// seam: filled by the offload layer (SM power save). Until it lands, ports/mlme_seams.cpp gives a weak stand-in
// that records each call (core/seam_recorder.h) and returns what a test programmed under the function's name.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/core/power_save.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"

struct ieee80211_vap;

// The SM power-save state (power save itself is umac/core/power_save.h's wlan_set_powersave).
int wlan_set_smps_state(ieee80211_vap* vap, ULONG state);
