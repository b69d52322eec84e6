// Fuzz target: the BSS list the WLAN API hands the service after a completed scan, turned into a scan report for
// the GNSS driver. The list's count and its entries are the input's; its size field never claims more than the
// list holds (the API's own allocation).
// Input: the list as the API returns it (size and count words, then entries), copied into an allocation of exactly
// its length.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/gnsshelper/gnss_fuzz_support.h"
#include "gnsshelper/gnss_internal.h"
#include "platform/kernel/sim_control.h"

namespace wlan_bss_list_fuzz {

class Wlan : public vk::user::WlanProvider {
 public:
  std::vector<uint8_t> list;
  DWORD OpenHandle(PHANDLE client) override {
    *client = this;
    return ERROR_SUCCESS;
  }
  DWORD CloseHandle(HANDLE) override { return ERROR_SUCCESS; }
  DWORD RegisterNotification(HANDLE, DWORD, WLAN_NOTIFICATION_CALLBACK, PVOID) override { return ERROR_SUCCESS; }
  DWORD EnumInterfaces(HANDLE, PWLAN_INTERFACE_INFO_LIST* out) override {
    auto* l = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, sizeof(WLAN_INTERFACE_INFO_LIST)));
    l->dwNumberOfItems = 1;
    *out = l;
    return ERROR_SUCCESS;
  }
  DWORD GetNetworkBssList(HANDLE, const GUID*, const DOT11_SSID*, DOT11_BSS_TYPE, BOOL, PWLAN_BSS_LIST* out) override {
    size_t n = list.size() < 8 ? 8 : list.size();
    auto* l = static_cast<uint8_t*>(std::calloc(1, n));
    if (!list.empty()) std::memcpy(l, list.data(), list.size());
    DWORD total;
    std::memcpy(&total, l, 4);
    if (total > n) total = (DWORD)n;
    std::memcpy(l, &total, 4);
    *out = reinterpret_cast<PWLAN_BSS_LIST>(l);
    return ERROR_SUCCESS;
  }
  void FreeMemory(PVOID p) override { std::free(p); }
};

struct World {
  gnss_fuzz::Driver driver;
  Wlan wlan;
  gnss::GNSS_CONTEXT ctx = {};
  World() {
    vk::user::SetWlanProvider(&wlan);
    ctx.driver = gnss_fuzz::Driver::OpenHandle();
    ctx.wlanClient = &wlan;
  }
};

}  // namespace wlan_bss_list_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace wlan_bss_list_fuzz;
  World* w = gnss_fuzz::Once<World>();
  vkfuzz::Input input;
  w->wlan.list.assign(data, data + size);
  WLAN_NOTIFICATION_DATA n = {};
  n.NotificationSource = WLAN_NOTIFICATION_SOURCE_ACM;
  n.NotificationCode = wlan_notification_acm_scan_complete;
  gnss::WlanNotification(&n, &w->ctx);
  return 0;
}
