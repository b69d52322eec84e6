// What the OID side calls of roads not built yet: the power logic's connection quality
// and automatic power-save state, the station role's unreachable
// threshold, the NIC layer's wake reason, the Wi-Fi Direct device's channel list and
// the private queries. seam: filled by those roads; wdi/oid_seams.cpp stands in.
#pragma once

#include "core/adapter.h"
#include "ports/nic_power.h"

struct _MP_PORT;
struct ieee80211_vap;
struct _NIC;
struct ieee80211_radio;

// The port's automatic power-save state.
struct _WDI_AUTO_POWER_SAVE_PARAMETERS;
NDIS_STATUS MpQueryAutoPowerSaveState(struct _MP_PORT* Port, struct _WDI_AUTO_POWER_SAVE_PARAMETERS* State);

// ----- Set and method handlers: the roads they hand requests to --------------------------------------------------
// The BSS-list enumeration (scan and network-list requests); the multicast cipher list, the WAPI setters and the
// key-mapping key (wdi/cipher_setters.cpp); the power logic's automatic power management; the NIC layer's wake
// events and protocol offloads; WMM admission control; the Wi-Fi Direct operating and ICS channels (group-owner
// channel settings); the station extension hook.
NDIS_STATUS MpEnumerateBssList(struct _MP_PORT* Port, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                               PULONG Written, PULONG Needed);
NDIS_STATUS MpSetEnabledMulticastCipherAlgorithm(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read,
                                                 PULONG Needed);
NDIS_STATUS MpSetWapiParameter(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG Length, PULONG Read,
                               PULONG Needed);
NDIS_STATUS MpSetCipherKeyMappingKey(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Read, PULONG Needed);
// Whether the radio runs WMM admission control (the WMM-AC stream requests need it).
BOOLEAN MpRadioWmmAdmissionControl(struct ieee80211_radio* Radio);
// The station's OID hook (ports/station.cpp): NDIS_STATUS_INVALID_OID hands the request to the next layer.
NDIS_STATUS StaCcxDispatchOid(struct _MP_PORT* Port, ULONG Oid, PVOID Buffer, ULONG InputLength, ULONG OutputLength,
                              ULONG MethodId, PULONG Written, PULONG Read, PULONG Needed);
// The vap's probe-request vendor-element capture (created on first use when asked to; null without one).
typedef struct _MP_VENDOR_IE_CAPTURE {
  UCHAR Element[255];
  UCHAR Length;
  UCHAR Oui[3];
  ULONG Enabled;
} MP_VENDOR_IE_CAPTURE, *PMP_VENDOR_IE_CAPTURE;
PMP_VENDOR_IE_CAPTURE MpVapVendorIeCapture(struct ieee80211_vap* Vap, BOOLEAN Create);

// ----- Private queries: the parts other roads answer ------------------------------------------------------------
// The station's statistics block and the radio's access-point management flag.
NDIS_STATUS MpFillStationStatistics(struct _MP_PORT* Port, PVOID Buffer, ULONG Length, PULONG Written, PULONG Needed);
VOID wlan_set_ap_mgmt_flag(struct ieee80211_radio* Radio, ULONG On);
