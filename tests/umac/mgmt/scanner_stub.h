// A scripted scanner for the management tests: it records every scan started (request, first channel, requestor),
// keeps the one event handler registered and hands out one requestor id; the test raises the scan events.
#pragma once

#include <vector>

#include "platform/kernel/sim_control.h"
#include "umac/core/radio.h"
#include "umac/mgmt/scan_api.h"

struct ScannerStub {
  static constexpr int kBusy = 16;  // another scan runs
  static ScannerStub*& Self() {
    static ScannerStub* self = nullptr;
    return self;
  }
  ieee80211_scanner_ops ops{};
  ieee80211_scanner sc{&ops, 0, 0};
  ieee80211_scan_event_handler handler = nullptr;
  void* handler_arg = nullptr;
  std::vector<ieee80211_scan_params> starts;
  std::vector<std::vector<USHORT>> start_channels;
  std::vector<ULONG> start_requestors;
  int cancels = 0;
  ULONGLONG last_full_scan_ms = 0;
  int start_result = 0;  // what scan starts answer
  int refuse_starts = 0;  // so many starts from now on are refused as busy (then `start_result` again)

  void Install(ieee80211_radio* ic) {
    Self() = this;
    ops.register_event_handler = [](ieee80211_scanner*, ieee80211_scan_event_handler h, void* a) {
      Self()->handler = h;
      Self()->handler_arg = a;
      return 0;
    };
    ops.unregister_event_handler = [](ieee80211_scanner*, ieee80211_scan_event_handler, void*) {
      Self()->handler = nullptr;
      return 0;
    };
    ops.get_requestor_id = [](ieee80211_scanner*, const char*, USHORT* r) {
      *r = 0xA007;
      return 0;
    };
    ops.clear_requestor_id = [](ieee80211_scanner*, USHORT) {};
    ops.fill_default_params = [](ieee80211_scanner*, ieee80211_vap*, ieee80211_scan_params* p, ULONG, BOOLEAN,
                                 BOOLEAN, BOOLEAN, BOOLEAN, ULONG, const void*, int) { p->min_rest_time = 50; };
    ops.scan_start = [](ieee80211_scanner*, ieee80211_vap*, ieee80211_scan_params* p, ULONG requestor, ULONG,
                        ULONG* id) {
      Self()->starts.push_back(*p);
      Self()->start_channels.emplace_back(p->chan_list, p->chan_list + p->num_channels);
      Self()->start_requestors.push_back(requestor);
      if (Self()->refuse_starts > 0) {
        Self()->refuse_starts--;
        return kBusy;
      }
      *id = 0x55;
      return Self()->start_result;
    };
    ops.scan_cancel = [](ieee80211_scanner*, ieee80211_vap*, ULONG, ULONG, ULONG) {
      Self()->cancels++;
      return 0;
    };
    ops.get_last_full_scan_time = [](ieee80211_scanner*) { return Self()->last_full_scan_ms; };
    ic->ic_scanner = &sc;
  }
  // Raises a scan event of the requestor's scan and lets the machines it wakes run.
  void Event(ieee80211_vap* vap, ULONG type, ULONG reason = 0, USHORT requestor = 0xA007) {
    ieee80211_scan_event e{type, reason, nullptr, requestor, 0x55};
    if (handler != nullptr) handler(vap, &e, handler_arg);
    vk::kernel::Settle();
  }
};
