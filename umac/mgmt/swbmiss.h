// The station's software beacon-miss timer, held off by up to four clients through allocated identifiers.
#pragma once

#include "umac/mgmt/mgmt_base.h"
#include "umac/mgmt/scan_api.h"

#define MGMT_SWBMISS_ID_BASE 0x0ABCDE00u
#define MGMT_SWBMISS_ID_SCANNER MGMT_SWBMISS_ID_BASE  // identifier 0, the scanner's

void mlme_sta_swbmiss_timer_attach(ieee80211_vap* vap);
void mlme_sta_swbmiss_timer_detach(ieee80211_vap* vap);
ULONG mlme_sta_swbmiss_timer_alloc_id(ieee80211_vap* vap, const char* name);
NTSTATUS mlme_sta_swbmiss_timer_disable(ieee80211_vap* vap, ULONG id);
NTSTATUS mlme_sta_swbmiss_timer_enable(ieee80211_vap* vap, ULONG id);
ULONG mlme_sta_swbmiss_timer_restart(ieee80211_vap* vap);
void mlme_sta_swbmiss_timer_stop(ieee80211_vap* vap);
void mlme_sta_swbmiss_timer_print_status(ieee80211_vap* vap);
// The timer's routine: a beacon miss for the station MLME.
void mlme_sta_swbmiss_timer_handler(ieee80211_vap* vap);
// Registered with the scan API for the vap (the argument): a scan of the vap that leaves its channel holds the
// timer off until it is back home or done.
void mlme_sta_scan_event_handler(ieee80211_vap* originator, ieee80211_scan_event* event, PVOID arg);
