// The connect and roam task's helpers: the candidate scan table built from the platform's preferred BSS entries,
// and the setters that hand the port the platform's desired lists and enabled algorithms
// (wdi/wdi_connect.cpp, wdi/wdi_desired_lists.cpp).
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/port.h"

// At most this many candidates are taken into the scan table per build.
#define MP_WDI_MAX_CANDIDATES 8u
#define MP_WDI_CANDIDATE_TAG VK_TAG('C', 'v', 'n', '1')
#define MP_WDI_MAX_MULTICAST_ADDRESSES 32u
#define MP_WDI_MAX_DESIRED_PHYS 24u
#define MP_WDI_MAX_PRIVACY_EXEMPTIONS 4u

// Empties the vap's scan table, adds a scan entry for each acceptable candidate (at most 8) carrying the desired
// SSID, hands the per-BSS elements to the station and sets the accepted BSSIDs as the port's desired BSSID list.
NDIS_STATUS MpWdiBuildCandidateScanTable(PMP_PORT Port, const WDI_BSS_ENTRY* Candidates, ULONG CandidateCount,
                                         const WDI_SSID_ENTRY* Ssids, ULONG SsidCount);

NDIS_STATUS MpWdiSetDesiredSSIDList(PMP_PORT Port, ULONG Count, const MP_DOT11_SSID* Ssids);
NDIS_STATUS MpWdiSetDesiredBSSIDList(PMP_PORT Port, const UCHAR* Bssids, ULONG Count);
VOID MpWdiSetDesiredHESSIDList(PMP_PORT Port, const UCHAR* Hessids, ULONG Count);
NDIS_STATUS MpWdiSetDesiredPhyList(PMP_PORT Port, const ULONG* PhyIds, ULONG Count);
NDIS_STATUS MpWdiSetAuthAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
NDIS_STATUS MpWdiSetEnabledUnicastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
NDIS_STATUS MpWdiSetEnabledMulticastCipherAlgorithm(PMP_PORT Port, const ULONG* Algorithms, ULONG Count);
NDIS_STATUS MpWdiSetMulticastList(PMP_PORT Port, const UCHAR* Addresses, ULONG Count);
NDIS_STATUS MpWdiSetPrivacyExemptionList(PMP_PORT Port, const UCHAR* Entries, ULONG Count);

// The connect and abort requests of the port layer.
NDIS_STATUS MpConnectRequest(PMP_PORT Port);
