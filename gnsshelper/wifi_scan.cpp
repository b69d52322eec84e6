// Wi-Fi scan reports: after every completed scan the BSS list of the first WLAN interface goes to the GNSS driver.
#include <cstddef>

#include "gnsshelper/gnss_internal.h"

namespace gnss {

namespace {

enum : USHORT {
  kTrWlanOpenFailed = 200,
  kTrWlanNotification = 201,
  kTrWlanListFailed = 202,
  kTrScanReportFailed = 203,
};

// Entries the list really holds: the count is believed only as far as the list's own size covers it.
DWORD UsableEntries(const WLAN_BSS_LIST* list) {
  if (!list) return 0;
  constexpr size_t header = offsetof(WLAN_BSS_LIST, wlanBssEntries);
  if (list->dwTotalSize < header) return 0;
  size_t fit = (list->dwTotalSize - header) / sizeof(WLAN_BSS_ENTRY);
  return list->dwNumberOfItems < fit ? list->dwNumberOfItems : (DWORD)fit;
}

void SendWifiScanReportToDriver(GNSS_CONTEXT* ctx, const UCHAR* report, DWORD count) {
  if (count == 0 || count > kScanReportEntries) return;
  if (ctx->driver == INVALID_HANDLE_VALUE) {
    DebugLine("%s", "%!FILE!::%!LINE! VKGPSHS: SendWifiScanReportToDriver: Wifi Scan Report element %d \n");
    return;
  }
  DebugLine("MSR Report[bej] %d", (int)count);
  DebugLine("MSR Report Sending %d", (int)count);
  OutputDebugStringA(" IOCTL_GPS_VLKR_PEXU_WIFI_SCAN_RSP -->\n");
  if (!SendToDriver(ctx, IOCTL_GNSS_WIFI_SCAN_REPORT, report, kScanReportSize)) Trace(kTrScanReportFailed);
}

void CollectScan(GNSS_CONTEXT* ctx, HANDLE client) {
  PWLAN_INTERFACE_INFO_LIST interfaces = nullptr;
  if (WlanEnumInterfaces(client, nullptr, &interfaces) != ERROR_SUCCESS || !interfaces) {
    Trace(kTrWlanListFailed);
    return;
  }
  PWLAN_BSS_LIST bss = nullptr;
  if (interfaces->dwNumberOfItems == 0 ||
      WlanGetNetworkBssList(client, &interfaces->InterfaceInfo[0].InterfaceGuid, nullptr,
                            dot11_BSS_type_infrastructure, FALSE, nullptr, &bss) != ERROR_SUCCESS ||
      !bss) {
    Trace(kTrWlanListFailed);
    WlanFreeMemory(interfaces);
    return;
  }
  DWORD saved = bss->dwNumberOfItems;
  bss->dwNumberOfItems = UsableEntries(bss);
  static UCHAR report[kScanReportSize];  // one collection at a time: WLAN notifications arrive one by one
  DWORD count = BuildScanReport(report, bss);
  for (DWORD i = 0; i < count; i++) {
    const WLAN_BSS_ENTRY& e = bss->wlanBssEntries[i];
    DebugLine("Frequency = %d", (int)(e.ulChCenterFrequency / 1000));
    DebugLine("BSSID = %02x:%02x:%02x:%02x:%02x:%02x", e.dot11Bssid[0], e.dot11Bssid[1], e.dot11Bssid[2],
              e.dot11Bssid[3], e.dot11Bssid[4], e.dot11Bssid[5]);
    DebugLine("RSSI_TIMESTAMP = %llu", (unsigned long long)e.ullHostTimestamp);
    DebugLine("RSSI = %d", (int)e.lRssi);
  }
  bss->dwNumberOfItems = saved;
  EnterCriticalSection(&G().lock);
  SendWifiScanReportToDriver(ctx, report, count);
  LeaveCriticalSection(&G().lock);
  WlanFreeMemory(bss);
  WlanFreeMemory(interfaces);
}

}  // namespace

VOID WINAPI WlanNotification(PWLAN_NOTIFICATION_DATA data, PVOID context) {
  auto* ctx = static_cast<GNSS_CONTEXT*>(context);
  if (!data || !ctx) return;
  if (data->NotificationSource != WLAN_NOTIFICATION_SOURCE_ACM ||
      data->NotificationCode != wlan_notification_acm_scan_complete) {
    Trace(kTrWlanNotification);
    return;
  }
  CollectScan(ctx, ctx->wlanClient);
}

// The service opens its WLAN client once it runs and asks for the scan-complete notifications of the
// auto-configuration source; without a WLAN service it runs without scan reports.
void StartWlanClient(GNSS_CONTEXT* ctx) {
  DWORD negotiated = 0;
  HANDLE client = nullptr;
  if (WlanOpenHandle(2, nullptr, &negotiated, &client) != ERROR_SUCCESS || !client) {
    Trace(kTrWlanOpenFailed);
    return;
  }
  ctx->wlanClient = client;
  if (WlanRegisterNotification(client, WLAN_NOTIFICATION_SOURCE_ACM, TRUE, WlanNotification, ctx, nullptr,
                               nullptr) != ERROR_SUCCESS)
    Trace(kTrWlanOpenFailed);
}

// Closing the client returns only once no notification routine runs any more, so the context a routine reads may be
// freed after this; the service's stop calls it holding none of the locks a routine takes.
void StopWlanClient(GNSS_CONTEXT* ctx) {
  if (!ctx->wlanClient) return;
  WlanRegisterNotification(ctx->wlanClient, WLAN_NOTIFICATION_SOURCE_NONE, TRUE, nullptr, nullptr, nullptr, nullptr);
  WlanCloseHandle(ctx->wlanClient, nullptr);
  ctx->wlanClient = nullptr;
}

}  // namespace gnss
