// The WLAN service, simulated: one client at a time, one interface, a scripted BSS list, and scan-complete
// notifications sent when the test says so. Lists it hands out are counted until freed. Closing the client waits
// for every notification routine that is still running, as the platform's close does, unless the routine itself
// closes it.
#pragma once

#include <mutex>
#include <vector>

#include "platform/user/sim_user.h"
#include "sim/peers/gnss_peer_support.h"

namespace vk::sim {

class WlanApiPeer : public vk::user::WlanProvider {
 public:
  struct Bss {
    uint8_t bssid[6];
    LONG rssi;
    ULONG frequencyKhz;
    ULONGLONG hostTimestamp;
    DOT11_BSS_TYPE type = dot11_BSS_type_infrastructure;
  };

  WlanApiPeer();   // installs itself as the platform's WLAN service
  ~WlanApiPeer() override;

  void SetBssList(const std::vector<Bss>& list);
  void SetInterfaceCount(DWORD count);
  // Calls the registered notification routine on the calling thread; false when nothing is registered for it.
  bool SendNotification(DWORD source, DWORD code);
  bool ScanComplete() { return SendNotification(WLAN_NOTIFICATION_SOURCE_ACM, wlan_notification_acm_scan_complete); }
  size_t OutstandingLists();
  bool ClientOpen();
  DWORD RegisteredSource();
  // While held, a BSS list request waits inside the service (a notification routine in progress, say) until the
  // hold is lifted. WaitListHeld waits, at most `ms` of the stand-in's clock, until a request is waiting.
  void HoldBssLists(bool hold);
  bool WaitListHeld(uint32_t ms);

  DWORD OpenHandle(PHANDLE client) override;
  DWORD CloseHandle(HANDLE client) override;
  DWORD RegisterNotification(HANDLE client, DWORD source, WLAN_NOTIFICATION_CALLBACK cb, PVOID ctx) override;
  DWORD EnumInterfaces(HANDLE client, PWLAN_INTERFACE_INFO_LIST* list) override;
  DWORD GetNetworkBssList(HANDLE client, const GUID* itf, const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                          BOOL security, PWLAN_BSS_LIST* list) override;
  void FreeMemory(PVOID p) override;

 private:
  std::mutex lock_;
  std::vector<Bss> bss_;
  DWORD interfaces_ = 1;
  bool open_ = false;
  DWORD source_ = 0;
  WLAN_NOTIFICATION_CALLBACK cb_ = nullptr;
  PVOID ctx_ = nullptr;
  std::vector<void*> lists_;
  int callbacksRunning_ = 0;
  bool hold_ = false;
  int held_ = 0;
  PeerSignal signal_;
};

}  // namespace vk::sim
