// What the key, exemption, multicast and filter properties hand their lists to: the WDI-side setters of the
// multicast list and the privacy-exemption list.
//
// seam: filled by the desired-list and cipher setters of WDI control. Until they land, wdi/key_property_seams.cpp
// gives weak stand-ins that record each call (core/seam_recorder.h), keep its arguments for tests
// (wdi/seam_control.h) and return what a test programmed under the function's name.
#pragma once

#include "platform/ndis/ndis.h"
#include "umac/core/mgmt_state.h"

struct _MP_PORT;

// Up to 4 entries in the 802.11 core's form (the ether type in network byte order).
NDIS_STATUS MpWdiSetPrivacyExemptionList(struct _MP_PORT* Port, const ieee80211_privacy_exemption* Entries,
                                         ULONG Count);
// Addresses of 6 bytes each.
NDIS_STATUS MpWdiSetMulticastList(struct _MP_PORT* Port, const UCHAR* Addresses, ULONG Count);
