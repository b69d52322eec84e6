// Device power transitions between D0 and the low-power states, the wake events the platform selects, and the wake
// reason reported after a wake.
#pragma once

#include "core/adapter.h"

struct _WDI_SET_POWER_STATE_PARAMETERS;
struct _MP_WOW_WAKE_SUMMARY;

// Moves the device to NewState (1 D0 .. 4 D3); 0 in every case.
NDIS_STATUS MpWdiSetPower(PADAPTER Adapter, ULONG NewState);
// Hands the platform's wake-event masks to the NIC when wake-on-wireless is on and supported.
NDIS_STATUS MpWdiEnableWakeEvents(PADAPTER Adapter, const struct _WDI_SET_POWER_STATE_PARAMETERS* Parameters);
// Reports the firmware's wake reason to the platform: 0xC0000001 when the firmware gave none, else 0.
NDIS_STATUS MpWakeReasonStatusIndications(PADAPTER Adapter);
// The platform's id of the pattern that woke the host: TRUE when found.
BOOLEAN MpGetWowPatternId(PADAPTER Adapter, const struct _MP_WOW_WAKE_SUMMARY* Wake, PULONG PatternId);
// The NIC's wake-on-wireless flags: 0 when wake-on-wireless is off or unsupported.
ULONG MpGetNicPowerState(PADAPTER Adapter);

// ----- A port's power management in D0 (core/power_modes.cpp) --------------------------------------------------------
struct _MP_PORT;
// The platform's connection-quality hint (1 auto power save, 2 low latency, 3 high channel availability, 4 no power
// save) with the longest off-channel time (clamped to 15..90) and the roam threshold; 0.
NDIS_STATUS MpWdiSetConnectionQuality(struct _MP_PORT* Port, ULONG Quality, UCHAR MaxOffChannelTime,
                                      UCHAR RoamThreshold);
// The automatic power-management OID: byte 4 of at least 6 bytes switches it; 0xC0010014 with 6 needed otherwise.
NDIS_STATUS MpSetPowerMgmtModeAutoEnabled(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Needed,
                                          PULONG Read);
// The port's automatic power-save state for the platform: enabled while automatic power management is on and the
// vap is in automatic power save; the mode (4 Wi-Fi Direct ports, 3 others; 5 when the vap is not in automatic power
// save; 0 when automatic power management is off), the sleep value of the vap's power-save state (twice), the
// beacon interval, the station's power-save level, the milliseconds since the adapter was allocated and the length
// of the last low-power period. Always 0.
struct _WDI_AUTO_POWER_SAVE_PARAMETERS;
NDIS_STATUS MpQueryAutoPowerSaveState(struct _MP_PORT* Port, struct _WDI_AUTO_POWER_SAVE_PARAMETERS* State);


// The radio's configured group-owner channel and PHY mode, from the 5-GHz settings when the radio prefers that band
// for Wi-Fi Direct, else from the 2.4-GHz ones. The PHY-mode settings are indexes; one outside its table gives the
// band's widest HT mode of the table (8 on 2.4 GHz, 19 on 5 GHz).
ULONG MpGetGoChannel(struct _MP_PORT* Port);
ULONG MpGetGoPhymode(struct _MP_PORT* Port);
