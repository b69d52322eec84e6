// What the port base uses of 802.11 management that is not built yet: each stands in as a named
// seam (ports/port_neighbour_seams.cpp) with the owner's name, until its owner lands and deletes it.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/mgmt/mlme_app_ie.h"

struct ieee80211_vap;
struct ieee80211_radio;

// seam: filled by the scan API. A requestor id for the module name (0, 0x3FFFFFF3 without a name, 0x3FFFFF66 when
// all ids are taken), and its release.
NTSTATUS wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module_name, USHORT* id);
VOID wlan_scan_clear_requestor_id(ieee80211_vap* vap, USHORT id);
// The MLME's pause of the vap's BSS (umac/mgmt/mlme_api.h; the stop is wlan_mlme_stop_bss of umac/core/core_seams.h).
NTSTATUS wlan_mlme_pause_bss(ieee80211_vap* vap);
// The MLME's monitor start on a monitor vap (umac/mgmt/mlme_api.h).
NTSTATUS wlan_mlme_start_monitor(ieee80211_vap* vap);
