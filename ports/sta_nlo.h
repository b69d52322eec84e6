// The station's network-list offload: the platform's preferred networks, the scan request and channel list the
// firmware's offload scanner looks for them with, and the discovery the station indicates when one of them shows up.
#pragma once

#include "platform/wdi/wdi_messages.h"
#include "ports/sta_scan.h"
#include "umac/mgmt/scan_api.h"

#define STA_NLO_TAG VK_TAG('N', 'l', 'o', 'S')  // the offload context and its scan request
#define STA_NLO_MAX_NETWORKS 16u
#define STA_NLO_MAX_CHANNEL_HINTS 4u
#define STA_NLO_MAX_CHANNELS 254u
#define STA_NLO_SCAN_REQUEST_SIZE 448u

typedef struct _STA_NLO_NETWORK {
  ULONG SsidLength;
  UCHAR Ssid[32];
  ULONG OsCipher;         // the platform's cipher of the first authentication/cipher pair
  ULONG OsAuthAlgorithm;  // the platform's authentication algorithm of that pair
  ULONG ChannelHints[STA_NLO_MAX_CHANNEL_HINTS];
} STA_NLO_NETWORK;

typedef struct _STA_NLO_CONTEXT {
  ULONG ScanMode;
  ULONG NetworkCount;
  STA_NLO_NETWORK Networks[STA_NLO_MAX_NETWORKS];
  ULONG FastScanPeriod;  // ms
  ULONG SlowScanPeriod;  // ms
  ULONG FastScanIterations;
  ULONG DelayStartTime;
  // The platform scan request the offload scan is built from, and the request record with its channel list.
  PUCHAR ScanRequest;
  ULONG ScanRequestLength;
  ieee80211_scan_params ScanParams;
  USHORT Channels[STA_NLO_MAX_CHANNELS];
  UCHAR ChannelCount;
  UCHAR Installed;  // offload scanning is enabled for the station
} STA_NLO_CONTEXT, *PSTA_NLO_CONTEXT;

typedef struct _STATION STATION, *PSTATION;

NDIS_STATUS StaInitializeNloScanContext(PSTATION Station);
VOID StaFreeNloScanContext(PSTATION Station);
// Forgets the list and the indicated mark (under the station lock).
VOID StaClearNloState(PSTATION Station);
NDIS_STATUS Sta11WdiOffloadPreferredNetworkList(PMP_PORT Port, const WDI_NLO_PARAMETERS* Params);
NDIS_STATUS Sta11ConfigureNloSetting(PMP_PORT Port, ULONG ScanMode);
NDIS_STATUS Sta11ConstructNLOChannelLists(PMP_PORT Port);
NDIS_STATUS StaEnableNLOInFW(PMP_PORT Port);
NDIS_STATUS Sta11RevokeNloSetting(PMP_PORT Port);
VOID StaNLOEventHandler(ieee80211_vap* Vap, PVOID PortNumberPlus1, ULONG Event);
NDIS_STATUS StaWdiIndicateNloDiscovery(PMP_PORT Port, PPORT_BSS_ENTRY List);
// The offload part of a scan-table update: a stored network seen while the vap offload-scans is indicated once per
// offload scan end. `Indicated` says whether the update already went out as a BSS entry.
VOID StaNloMatchScanEntry(PMP_PORT Port, const UCHAR* Ssid, ULONG SsidLength, LONG Rssi, ULONG Channel,
                          const UCHAR* Bssid, ULONG Subtype, const UCHAR* Frame, ULONG Length, BOOLEAN Indicated);
