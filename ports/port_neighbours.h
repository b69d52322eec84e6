// What the port base uses of 802.11 management and the data path that is not built yet: each stands in as a named
// seam (ports/port_neighbour_seams.cpp) with the owner's name, until its owner lands and deletes it.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/mgmt/mlme_app_ie.h"

struct ieee80211_vap;
struct ieee80211_radio;

// The MLME's pause of the vap's BSS (umac/mgmt/mlme_api.h; the stop is wlan_mlme_stop_bss of umac/core/core_seams.h).
NTSTATUS wlan_mlme_pause_bss(ieee80211_vap* vap);
// The MLME's monitor start on a monitor vap (umac/mgmt/mlme_api.h).
NTSTATUS wlan_mlme_start_monitor(ieee80211_vap* vap);
// seam: filled by the data path: completes a frame the port drops as failed.
VOID TalCompleteFrameFailed(PVOID Frame);
