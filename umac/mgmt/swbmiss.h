// The station's software beacon-miss timer, held off by up to four clients through allocated identifiers.
#pragma once

#include "umac/mgmt/mgmt_seams.h"

#define MGMT_SWBMISS_ID_BASE 0x0ABCDE00u
#define MGMT_SWBMISS_ID_SCANNER MGMT_SWBMISS_ID_BASE  // identifier 0, the scanner's

// Scan event types the timer follows (seam: values of the scan API's event record).
#define MGMT_SCAN_EVENT_STARTED 0
#define MGMT_SCAN_EVENT_COMPLETED 1
#define MGMT_SCAN_EVENT_FOREIGN_CHANNEL 4
#define MGMT_SCAN_EVENT_HOME_CHANNEL 5

void mlme_sta_swbmiss_timer_attach(mgmt_vap* vap);
void mlme_sta_swbmiss_timer_detach(mgmt_vap* vap);
ULONG mlme_sta_swbmiss_timer_alloc_id(mgmt_vap* vap, const char* name);
NTSTATUS mlme_sta_swbmiss_timer_disable(mgmt_vap* vap, ULONG id);
NTSTATUS mlme_sta_swbmiss_timer_enable(mgmt_vap* vap, ULONG id);
ULONG mlme_sta_swbmiss_timer_restart(mgmt_vap* vap);
void mlme_sta_swbmiss_timer_stop(mgmt_vap* vap);
void mlme_sta_swbmiss_timer_print_status(mgmt_vap* vap);
// The timer callback (seam: the one-shot timer of the MLME record calls it; timer_ms shows whether it is armed).
void mlme_sta_swbmiss_timer_handler(mgmt_vap* vap);
void mlme_sta_scan_event_handler(mgmt_vap* originator, ULONG event_type, mgmt_vap* vap);
