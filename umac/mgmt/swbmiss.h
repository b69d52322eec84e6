// The station's software beacon-miss timer, held off by up to four clients through allocated identifiers.
#pragma once

#include "umac/mgmt/mgmt_base.h"

#define MGMT_SWBMISS_ID_BASE 0x0ABCDE00u
#define MGMT_SWBMISS_ID_SCANNER MGMT_SWBMISS_ID_BASE  // identifier 0, the scanner's

// A scan event as the scan API hands it to its handlers (seam: the scan API's event record), and the types the
// timer follows.
#define MGMT_SCAN_EVENT_STARTED 0
#define MGMT_SCAN_EVENT_COMPLETED 1
#define MGMT_SCAN_EVENT_RESTARTED 4
#define MGMT_SCAN_EVENT_HOME_CHANNEL 5
#define MGMT_SCAN_EVENT_FOREIGN_CHANNEL 6
struct mgmt_scan_event {
  ULONG type;
  ULONG reason;  // why a scan completed
  ULONG chan;
  ULONG requestor;
  ULONG scan_id;
};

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
void mlme_sta_scan_event_handler(ieee80211_vap* originator, const mgmt_scan_event* event, ieee80211_vap* vap);
