// What the OID side calls of roads not built yet: the 802.11 core's link rate, the power logic's connection quality
// and automatic power-save state, the station role's unreachable
// threshold, the NIC layer's wake reason, the scan API's request update, the Wi-Fi Direct device's channel list and
// the private queries. seam: filled by those roads; wdi/oid_seams.cpp stands in.
#pragma once

#include "core/adapter.h"

struct _MP_PORT;
struct ieee80211_vap;
struct _NIC;

// The vap's two link rates {receive, transmit}, in bits per second; both 0 while the vap has no link.
VOID wlan_get_linkrate(struct ieee80211_vap* Vap, ULONGLONG Rates[2]);
NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(struct _MP_PORT* Port, PULONG Threshold);
ULONG Hw11GetWowWakeupReasonExt(struct _NIC* Nic);
// Pushes the port's running scan on (the scan API's update of the port's request: 4, 0, 0, 500).
VOID MpUpdatePortScanRequest(struct _MP_PORT* Port);
// The power logic's connection-quality hint (quality, longest off-channel time, roam threshold) and the port's
// automatic power-save state.
NDIS_STATUS MpWdiSetConnectionQuality(struct _MP_PORT* Port, ULONG Quality, UCHAR MaxOffChannelTime,
                                      UCHAR RoamThreshold);
struct _WDI_AUTO_POWER_SAVE_PARAMETERS;
NDIS_STATUS MpQueryAutoPowerSaveState(struct _MP_PORT* Port, struct _WDI_AUTO_POWER_SAVE_PARAMETERS* State);
NDIS_STATUS P2pWfdGetChannelList(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
