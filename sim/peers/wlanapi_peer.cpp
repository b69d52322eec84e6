// The simulated WLAN service.
#include "sim/peers/wlanapi_peer.h"

#include <algorithm>
#include <cstdlib>

namespace vk::sim {

namespace {
const HANDLE kClient = reinterpret_cast<HANDLE>(0x3A11);
const GUID kInterface = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr uint32_t kForever = UINT32_MAX;
// The notification routines of this thread in progress: a routine that closes the client does not wait for itself.
thread_local int t_inCallback = 0;
}  // namespace

WlanApiPeer::WlanApiPeer() { vk::user::SetWlanProvider(this); }
// Lists the client has not freed are released here, so none of them may be used after the peer is
// gone.
WlanApiPeer::~WlanApiPeer() {
  vk::user::SetWlanProvider(nullptr);
  for (void* p : lists_) std::free(p);
}

void WlanApiPeer::SetBssList(const std::vector<Bss>& list) {
  std::lock_guard<std::mutex> g(lock_);
  bss_ = list;
}

void WlanApiPeer::SetInterfaceCount(DWORD count) {
  std::lock_guard<std::mutex> g(lock_);
  interfaces_ = count;
}

bool WlanApiPeer::SendNotification(DWORD source, DWORD code) {
  WLAN_NOTIFICATION_CALLBACK cb;
  PVOID ctx;
  {
    std::lock_guard<std::mutex> g(lock_);
    // The source is matched as a bit mask: a client registered for 0x18 receives 0x08 but not
    // 0x20.
    if (!open_ || !cb_ || !(source_ & source)) return false;
    cb = cb_;
    ctx = ctx_;
    // Counted under the same lock as the test above. CloseHandle therefore either clears cb_
    // first, and nothing is called, or sees this routine as running and waits for it.
    callbacksRunning_++;
  }
  WLAN_NOTIFICATION_DATA d{};
  d.NotificationSource = source;
  d.NotificationCode = code;
  d.InterfaceGuid = kInterface;
  // The routine runs without lock_, so it may call the service. This per-thread count lets a
  // CloseHandle made inside it leave out its own call.
  t_inCallback++;
  cb(&d, ctx);
  t_inCallback--;
  {
    std::lock_guard<std::mutex> g(lock_);
    callbacksRunning_--;
  }
  // Wakes a CloseHandle that is waiting for the running count to fall.
  signal_.Notify();
  return true;
}

size_t WlanApiPeer::OutstandingLists() {
  std::lock_guard<std::mutex> g(lock_);
  return lists_.size();
}

bool WlanApiPeer::ClientOpen() {
  std::lock_guard<std::mutex> g(lock_);
  return open_;
}

DWORD WlanApiPeer::RegisteredSource() {
  std::lock_guard<std::mutex> g(lock_);
  return source_;
}

DWORD WlanApiPeer::OpenHandle(PHANDLE client) {
  std::lock_guard<std::mutex> g(lock_);
  // Every open returns the same handle value, so a single CloseHandle ends the client however
  // often it was opened.
  open_ = true;
  *client = kClient;
  return ERROR_SUCCESS;
}

DWORD WlanApiPeer::CloseHandle(HANDLE client) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (client != kClient || !open_) return ERROR_INVALID_HANDLE;
    open_ = false;
    cb_ = nullptr;
    source_ = 0;
  }
  // No routine starts any more; the ones already running may still use what the client registered with them.
  int self = t_inCallback;
  // With two routines running, one of them on this thread, self is 1 and the wait ends when the
  // count reaches 1. Waiting for 0 would never end, since this thread's routine cannot return
  // before the close does.
  signal_.WaitUntil(lock_, [&] { return callbacksRunning_ <= self; }, kForever);
  return ERROR_SUCCESS;
}

void WlanApiPeer::HoldBssLists(bool hold) {
  {
    std::lock_guard<std::mutex> g(lock_);
    hold_ = hold;
  }
  // Wakes the requests waiting in GetNetworkBssList, which test hold_ again.
  signal_.Notify();
}

bool WlanApiPeer::WaitListHeld(uint32_t ms) {
  return signal_.WaitUntil(lock_, [&] { return held_ > 0; }, ms);
}

DWORD WlanApiPeer::RegisterNotification(HANDLE client, DWORD source, WLAN_NOTIFICATION_CALLBACK cb, PVOID ctx) {
  std::lock_guard<std::mutex> g(lock_);
  if (client != kClient || !open_) return ERROR_INVALID_HANDLE;
  source_ = source;
  // Source 0 is how a client unregisters: the routine is dropped with it.
  cb_ = source ? cb : nullptr;
  ctx_ = ctx;
  return ERROR_SUCCESS;
}

DWORD WlanApiPeer::EnumInterfaces(HANDLE client, PWLAN_INTERFACE_INFO_LIST* list) {
  std::lock_guard<std::mutex> g(lock_);
  if (client != kClient || !open_) return ERROR_INVALID_HANDLE;
  // Room for one entry is allocated even when the count is 0, so the block is never smaller than
  // the header plus one entry; dwNumberOfItems still says 0.
  size_t n = std::max<DWORD>(interfaces_, 1);
  size_t size = offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + n * sizeof(WLAN_INTERFACE_INFO);
  auto* l = static_cast<PWLAN_INTERFACE_INFO_LIST>(std::calloc(1, size));
  if (!l) return ERROR_NOT_ENOUGH_MEMORY;
  l->dwNumberOfItems = interfaces_;
  for (DWORD i = 0; i < interfaces_; i++) l->InterfaceInfo[i].InterfaceGuid = kInterface;
  lists_.push_back(l);
  *list = l;
  return ERROR_SUCCESS;
}

DWORD WlanApiPeer::GetNetworkBssList(HANDLE client, const GUID* itf, const DOT11_SSID* ssid, DOT11_BSS_TYPE type,
                                     BOOL security, PWLAN_BSS_LIST* list) {
  // A unique_lock, because the hold below has to release it midway.
  std::unique_lock<std::mutex> g(lock_);
  if (client != kClient || !open_ || !IsEqualGUID(*itf, kInterface) || ssid ||
      type != dot11_BSS_type_infrastructure || security)
    return ERROR_INVALID_PARAMETER;
  size_t n = std::max<size_t>(bss_.size(), 1);
  size_t size = offsetof(WLAN_BSS_LIST, wlanBssEntries) + n * sizeof(WLAN_BSS_ENTRY);
  auto* l = static_cast<PWLAN_BSS_LIST>(std::calloc(1, size));
  if (!l) return ERROR_NOT_ENOUGH_MEMORY;
  l->dwTotalSize = (DWORD)size;
  l->dwNumberOfItems = (DWORD)bss_.size();
  for (size_t i = 0; i < bss_.size(); i++) {
    WLAN_BSS_ENTRY& e = l->wlanBssEntries[i];
    std::memcpy(e.dot11Bssid, bss_[i].bssid, 6);
    e.dot11BssType = bss_[i].type;
    e.lRssi = bss_[i].rssi;
    e.ulChCenterFrequency = bss_[i].frequencyKhz;
    e.ullHostTimestamp = bss_[i].hostTimestamp;
  }
  // The list is entered and handed over before any wait, so OutstandingLists already counts it
  // while the request is held.
  lists_.push_back(l);
  *list = l;
  if (hold_) {
    // The list is made; the answer waits until the hold is lifted.
    held_++;
    // HoldBssLists needs lock_ to lift the hold, so it must be free during the wait. held_ was
    // raised before the notification, so WaitListHeld finds it above 0.
    g.unlock();
    signal_.Notify();
    signal_.WaitUntil(lock_, [&] { return !hold_; }, kForever);
    g.lock();
    held_--;
  }
  return ERROR_SUCCESS;
}

void WlanApiPeer::FreeMemory(PVOID p) {
  std::lock_guard<std::mutex> g(lock_);
  // The search goes by address, so a null pointer or one already freed is not found and is
  // ignored.
  auto it = std::find(lists_.begin(), lists_.end(), p);
  if (it == lists_.end()) return;  // not one of ours: never freed twice
  lists_.erase(it);
  std::free(p);
}

}  // namespace vk::sim
