// Overlapping-BSS scanning of a station for 20/40 MHz BSS coexistence, on the host (umac/mgmt/obss_scan.cpp).
#pragma once

#include "umac/core/vap.h"

// The scans' fixed requestor id.
#define IEEE80211_OBSS_REQUESTOR 0x400u

// Vap setup and detach: the vap-event handler that starts the scanning when the station enters RUN with an access
// point that sent the parameters, and ends it when the station leaves RUN.
void ieee80211_obss_scan_vattach(ieee80211_vap* vap);
void ieee80211_obss_scan_vdetach(ieee80211_vap* vap);
// 1 for a station of a radio that allows 40 MHz in 2.4 GHz and leaves these scans to the host.
int is_need_enable_obss(ieee80211_vap* vap);
// Enable (update 0) or update (update 1) from the bss node's parameters; 0 when it acted, 1 when it could not.
int ieee80211_obss_scan_handle_enable_or_update(ieee80211_vap* vap, int update);
// 0 when the scanning was disabled, 1 when it was not enabled or is not the host's.
int ieee80211_obss_scan_handle_disable(ieee80211_vap* vap);
// Around connected standby: the pause cancels the scan timer and keeps its armed mark; the resume arms it again with
// its period when the mark is set. The resume returns 1 when it armed the timer, 0 otherwise (no scanning context).
void ieee80211_obss_scan_timer_pause(ieee80211_vap* vap);
int ieee80211_obss_scan_timer_resume(ieee80211_vap* vap);
