// What the port base uses of 802.11 management, declared for the port base beside the MLME's own header.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/mgmt/mlme_app_ie.h"

struct ieee80211_vap;
struct ieee80211_radio;

// The MLME's pause of the vap's BSS (umac/mgmt/mlme_api.h, beside its stop, wlan_mlme_stop_bss).
NTSTATUS wlan_mlme_pause_bss(ieee80211_vap* vap);
// The MLME's monitor start on a monitor vap (umac/mgmt/mlme_api.h).
NTSTATUS wlan_mlme_start_monitor(ieee80211_vap* vap);
