// The recording scan API, the recording management send and the adapter threads of the P2P device tests.
#include "tests/umac/p2p/device/recording_radio.h"

#include "core/os_services.h"
#include "platform/kernel/sim_control.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/scan_entry.h"
#include "umac/p2p/p2p_device.h"

namespace p2pdev {

// Puts recorded state where the P2P device would meet a scanner and a radio. The scan functions at
// the end of the file log their arguments into the one object Scan() returns and answer with
// results preset in it; no events come of their own accord, so a test passes them on with
// ReportScan. RecordFrames installs a management send that copies each frame into Sent() and
// completes it on the spot, while RadioAdapter runs the threads and buffer pool the device's queue
// needs. The hooks for cancel and unregister are called with the mutex released, so they can
// re-enter the API.
ieee80211_scan_event_handler ScanApi::DeviceHandler() const {
  for (const Handler& h : handlers)
    if (h.fn == ieee80211_p2p_scan_evhandler) return h.fn;
  return nullptr;
}

// The frames held by Sent() are a separate list and survive this. Ids restart too, so the first
// scan after a reset is number 100 again.
void ScanApi::Reset() {
  std::lock_guard<std::mutex> lk(mu);
  starts.clear();
  cancels.clear();
  requestor_names.clear();
  handlers.clear();
  handler_registrations = handler_unregistrations = 0;
  start_result = requestor_result = in_progress = per_vap_table = 0;
  last_scan_known = 1;
  next_scan_id = 100;
  next_requestor = 0xA010;
  on_clear_requestor = nullptr;
  on_unregister = nullptr;
  on_cancel = nullptr;
}

ScanApi& Scan() {
  static ScanApi api;
  return api;
}
std::vector<ScanStart> Starts() {
  std::lock_guard<std::mutex> lk(Scan().mu);
  return Scan().starts;
}
// Hands out the list itself rather than a copy, so a caller can also empty it between steps.
std::vector<Bytes>& Sent() {
  static std::vector<Bytes> sent;
  return sent;
}

void ReportScan(ieee80211_radio* ic, ieee80211_vap* vap, ULONG type, ULONG reason, ULONG scan_id, ULONG requestor) {
  ieee80211_scan_event ev{};
  ev.type = type;
  ev.reason = reason;
  ev.chan = ic->ic_curchan;
  ev.requestor = static_cast<USHORT>(requestor);
  ev.scan_id = scan_id;
  // The handlers are called from a copy with the lock released, because a handler may start a scan
  // or change the registrations, and both take this non-recursive mutex. A handler unregistered
  // halfway through the loop still gets this event.
  std::vector<ScanApi::Handler> handlers;
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    handlers = Scan().handlers;
  }
  for (const ScanApi::Handler& h : handlers) h.fn(vap, &ev, h.arg);
}

// Both variants return 0, as the radio did take the frame; a failure shows only in the status
// given to the completion. The octets are copied first, since the buffer is not touched again once
// completed.
void RecordFrames(ieee80211_radio* ic, bool air_fails) {
  if (air_fails) {
    ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      auto* b = static_cast<mgmt_buf*>(wbuf);
      Sent().emplace_back(b->data, b->data + b->length);
      mgmt_tx_status ts{MGMT_TX_FAILED_RETRIES, 0};
      ieee80211_complete_wbuf(b, &ts);
      return 0;
    };
  } else {
    ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
      auto* b = static_cast<mgmt_buf*>(wbuf);
      Sent().emplace_back(b->data, b->data + b->length);
      mgmt_tx_status ts{0, 0};
      ieee80211_complete_wbuf(b, &ts);
      return 0;
    };
  }
}

// The address of handle_storage_ is the handle given to the adapter, the OS device and the pool,
// so all three name the same adapter. A false return undoes nothing: once allocated, the adapter
// stays in adapter_.
bool RadioAdapter::Start(NIC_DEV* osdev) {
  // ExAllocatePool2 zeroes the memory, so the adapter's counters and pointers start at zero.
  adapter_ = static_cast<PADAPTER>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('T', 'A', 'd', 'p')));
  if (adapter_ == nullptr) return false;
  adapter_->MiniportAdapterHandle = &handle_storage_;
  MpAdapterListAdd(adapter_);
  if (MpWorkItemThreadStart(adapter_) != STATUS_SUCCESS || MpDeferThreadStart(adapter_) != STATUS_SUCCESS) return false;
  osdev->NdisHandle = &handle_storage_;
  if (!pool_.Start(&handle_storage_)) return false;
  pool_.Serve(osdev);
  return true;
}

// Takes things down before what they rest on: the pool, then the two threads, then the list entry
// and timers, and the adapter's memory last. Clearing adapter_ makes a second call return at once.
void RadioAdapter::Stop() {
  if (adapter_ == nullptr) return;
  pool_.Stop();
  MpDeferThreadStop(adapter_);
  MpWorkItemThreadStop(adapter_);
  MpAdapterListRemove(adapter_);
  MpTimerFreeAll();
  ExFreePool(adapter_);
  adapter_ = nullptr;
}

}  // namespace p2pdev

// ----- The recording scan API ---------------------------------------------------------------------------------------
using p2pdev::Scan;

int wlan_scan_register_event_handler(ieee80211_vap*, ieee80211_scan_event_handler handler, PVOID arg) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  // Like the radio's scanner: one registration per handler and argument, a second one refused.
  for (const p2pdev::ScanApi::Handler& h : Scan().handlers)
    if (h.fn == handler && h.arg == arg) return 0x3FFEFFE3;
  Scan().handlers.push_back({handler, arg});
  Scan().handler_registrations++;
  return 0;
}
int wlan_scan_unregister_event_handler(ieee80211_vap*, ieee80211_scan_event_handler handler, PVOID arg) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    // Taken and cleared under the lock, so the hook fires once. It runs before the removal below,
    // so an event reported from inside it still reaches the handler.
    hook = std::move(Scan().on_unregister);
    Scan().on_unregister = nullptr;
  }
  if (hook) hook();
  std::lock_guard<std::mutex> lk(Scan().mu);
  auto& hs = Scan().handlers;
  for (size_t i = 0; i < hs.size(); i++) {
    if (hs[i].fn == handler && hs[i].arg == arg) {
      hs.erase(hs.begin() + static_cast<long>(i));
      Scan().handler_unregistrations++;
      return 0;
    }
  }
  return 0x3FFFFFFF;
}
int wlan_scan_get_requestor_id(ieee80211_vap*, const char* module, ULONG* id) {
  // The name is recorded even when the preset result refuses the request; in that case the id is
  // left unwritten.
  Scan().requestor_names.emplace_back(module);
  if (Scan().requestor_result != 0) return Scan().requestor_result;
  *id = Scan().next_requestor++;
  return 0;
}
void wlan_scan_clear_requestor_id(ieee80211_vap*, ULONG) {
  // This hook stays set and fires at each release, unlike the one-shot hooks for cancel and
  // unregister.
  if (Scan().on_clear_requestor) Scan().on_clear_requestor();
}
void wlan_set_default_scan_parameters(ieee80211_vap*, ieee80211_scan_params* params, ULONG, ULONG, ULONG, ULONG,
                                      ULONG, ULONG, PVOID, ULONG) {
  *params = ieee80211_scan_params{};
  params->min_rest_time = 50;
  params->max_rest_time = 500;
}
int wlan_scan_start(ieee80211_vap*, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id) {
  std::lock_guard<std::mutex> lk(Scan().mu);
  // A refused start leaves no record and uses up no scan id.
  if (Scan().start_result != 0) return Scan().start_result;
  // The clock counts units of 100 ns, so 25,000,000 units are stored as 2500 ms.
  p2pdev::ScanStart s{*params, {}, requestor, priority, Scan().next_scan_id++, vk::kernel::Now100ns() / 10000};
  if (params->chan_list != nullptr) s.chans.assign(params->chan_list, params->chan_list + params->num_channels);
  // The channels were copied into chans; dropping the pointer keeps the record from referring to
  // the caller's array after this call.
  s.params.chan_list = nullptr;
  Scan().starts.push_back(s);
  *scan_id = s.scan_id;
  return 0;
}
int wlan_scan_cancel(ieee80211_vap*, ULONG requestor, ULONG scan_id, ULONG flags) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lk(Scan().mu);
    // Recorded before the hook runs, so the hook already finds this cancel in the list.
    Scan().cancels.push_back({requestor, scan_id, flags});
    hook = std::move(Scan().on_cancel);
    Scan().on_cancel = nullptr;
  }
  if (hook) hook();
  return 0;
}
int wlan_scan_get_last_scan_info(ieee80211_vap*, ieee80211_scan_info*) {
  return Scan().last_scan_known ? 0 : 0x3FFFFFFF;
}
int wlan_scan_in_progress(ieee80211_vap*) { return Scan().in_progress; }
int ieee80211_ic_per_vap_scan_table(ieee80211_radio*) { return Scan().per_vap_table; }
