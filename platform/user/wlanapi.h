// The WLAN API as a user-mode service uses it: a client handle, notifications, interfaces and BSS lists.
#pragma once

#include "platform/user/win32.h"

// Declares the client side of the WLAN API: the records it hands out and the calls that fetch
// them. A client opens a handle, passes it to the other calls that need one, and closes it last.
// Notifications reach the registered callback with the context given at registration. The
// interface GUID from the enumeration selects the adapter whose BSS list is read. Both lists come
// back through an out pointer in memory the API allocated, and go back through WlanFreeMemory.
#define WLAN_NOTIFICATION_SOURCE_NONE 0x00000000u
#define WLAN_NOTIFICATION_SOURCE_ACM 0x00000008u
#define wlan_notification_acm_scan_complete 7u

typedef enum _DOT11_BSS_TYPE {
  dot11_BSS_type_infrastructure = 1,
  dot11_BSS_type_independent = 2,
  dot11_BSS_type_any = 3,
} DOT11_BSS_TYPE;

typedef struct _DOT11_SSID {
  // Bytes in use in ucSSID, 0 to 32. The name has no terminator, so it must be read by this
  // length.
  ULONG uSSIDLength;
  UCHAR ucSSID[32];
} DOT11_SSID, *PDOT11_SSID;

typedef struct _WLAN_NOTIFICATION_DATA {
  DWORD NotificationSource;
  DWORD NotificationCode;
  GUID InterfaceGuid;
  DWORD dwDataSize;
  PVOID pData;
} WLAN_NOTIFICATION_DATA, *PWLAN_NOTIFICATION_DATA;
typedef VOID(WINAPI* WLAN_NOTIFICATION_CALLBACK)(PWLAN_NOTIFICATION_DATA data, PVOID context);

typedef struct _WLAN_INTERFACE_INFO {
  GUID InterfaceGuid;
  WCHAR strInterfaceDescription[256];
  DWORD isState;
} WLAN_INTERFACE_INFO, *PWLAN_INTERFACE_INFO;
typedef struct _WLAN_INTERFACE_INFO_LIST {
  DWORD dwNumberOfItems;
  DWORD dwIndex;
  // First element of a run of dwNumberOfItems entries; sizeof the list covers just one.
  WLAN_INTERFACE_INFO InterfaceInfo[1];
} WLAN_INTERFACE_INFO_LIST, *PWLAN_INTERFACE_INFO_LIST;

typedef struct _WLAN_BSS_ENTRY {
  DOT11_SSID dot11Ssid;
  ULONG uPhyId;
  UCHAR dot11Bssid[6];
  DOT11_BSS_TYPE dot11BssType;
  ULONG dot11BssPhyType;
  LONG lRssi;
  ULONG uLinkQuality;
  BOOLEAN bInRegDomain;
  USHORT usBeaconPeriod;
  ULONGLONG ullTimestamp;
  ULONGLONG ullHostTimestamp;
  USHORT usCapabilityInformation;
  ULONG ulChCenterFrequency;  // kHz
  // Byte offset from the start of this entry, not of the list, to its uIeSize bytes of information
  // elements.
  ULONG ulIeOffset;
  ULONG ulIeSize;
} WLAN_BSS_ENTRY, *PWLAN_BSS_ENTRY;
typedef struct _WLAN_BSS_LIST {
  DWORD dwTotalSize;
  DWORD dwNumberOfItems;
  WLAN_BSS_ENTRY wlanBssEntries[1];
} WLAN_BSS_LIST, *PWLAN_BSS_LIST;

DWORD WlanOpenHandle(DWORD dwClientVersion, PVOID pReserved, PDWORD pdwNegotiatedVersion, PHANDLE phClientHandle);
DWORD WlanCloseHandle(HANDLE hClientHandle, PVOID pReserved);
DWORD WlanRegisterNotification(HANDLE hClientHandle, DWORD dwNotifSource, BOOL bIgnoreDuplicate,
                               WLAN_NOTIFICATION_CALLBACK funcCallback, PVOID pCallbackContext, PVOID pReserved,
                               PDWORD pdwPrevNotifSource);
DWORD WlanEnumInterfaces(HANDLE hClientHandle, PVOID pReserved, PWLAN_INTERFACE_INFO_LIST* ppInterfaceList);
DWORD WlanGetNetworkBssList(HANDLE hClientHandle, const GUID* pInterfaceGuid, const DOT11_SSID* pDot11Ssid,
                            DOT11_BSS_TYPE dot11BssType, BOOL bSecurityEnabled, PVOID pReserved,
                            PWLAN_BSS_LIST* ppWlanBssList);
VOID WlanFreeMemory(PVOID pMemory);
