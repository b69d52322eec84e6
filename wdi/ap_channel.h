// The channel and PHY mode of an access point or group owner about to start: what the configuration asks for,
// adjusted so that the radio can serve it beside the ports already running and the regulatory domain allows it.
#pragma once

#include "ports/ap.h"

struct ieee80211_channel;

// PHY-mode bands: 2.4-GHz modes {2, 3, 4, 6, 8, 11, 12, 13, 20..24}, 5-GHz modes {1, 5, 7, 9, 10, 15..19}; 14 is in
// neither.
bool MpPhymodeIs2GHz(ULONG Mode);
bool MpPhymodeIs5GHz(ULONG Mode);
// The vap's channel-width class of a PHY mode: 0 for 20 MHz, 1 for 40, 2 for 80, 255 for none.
UCHAR MpPhymodeWidthClass(ULONG Mode);

// 1 when a channel and PHY mode from the configuration (or a fallback) were set on the port's vap, else 0.
ULONG MpApSetChannelPhymode(PMP_PORT Port);
// Puts the port's desired channel on its vap, switching band or downgrading the PHY mode when the stack refuses it,
// and refuses a channel an access point may not use. 0, 0xC000000D, 0xC0000001 or a failed fallback's status.
NDIS_STATUS MpApAdjustPhymode(PMP_PORT Port);
// Moves the access point to 2.4 GHz where the regulatory domain forbids the 5-GHz channel it got. Returns 0.
NDIS_STATUS MpCheckWwrAgainstDesiredChannel(PMP_PORT Port);

// A 2.4-GHz HT40 access point scans for overlapping BSSs first (up to 4 s): 0 when it may keep 40 MHz, else
// 0xC0000001 with the vap moved back to HT20 on the same channel. 0 too when the check does not apply.
NDIS_STATUS MpApCheck2Ght40(PMP_PORT Port);
struct ieee80211_vap;
struct ieee80211_scan_event;
struct ieee80211_scan_entry;
void wlan_check2ght40obss_evhandler(ieee80211_vap* Vap, ieee80211_scan_event* Event, void* Context);
int wlan_check_2ght40obss(PVOID Context, ieee80211_scan_entry* Entry);

// 1 when the scan entry's channel has the wanted IEEE number and WDI band id, else 0.
ULONG CheckCandidateChannel(PVOID Ignored, ULONG Channel, LONG BandId, ieee80211_scan_entry* Entry);

// The PHY mode of the 2.4-GHz preference value (0..3); any other value logs and gives 8.
ULONG Reg2GMappingToPhyMode(ULONG RegPhyMode);

// Readies a soft-AP or group-owner port's channel and PHY mode before the access point starts: 0, or 0xC0000001
// when the radio cannot serve it beside the running ports.
NDIS_STATUS MpPrepareSap(PMP_PORT Port);
NDIS_STATUS MpPrepareWfdGo(PMP_PORT Port);

// Set by the diagnostic tools: a soft AP with an automatic channel takes its PHY mode as it is, without the
// automatic channel selection.
extern volatile LONG MpApChannelSelectBypass;

// The automatic channel selection's wait: polls of this many milliseconds, at most this many.
#define MP_AP_ACS_POLL_MS 200u
#define MP_AP_ACS_POLLS 30u
