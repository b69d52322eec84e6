// The scan API: every call reaches the scanner of the vap's radio through one of its routine slots.
#include "umac/mgmt/scan_api.h"

#include "umac/core/core_seams.h"
#include "umac/core/vap.h"

namespace {

ieee80211_scanner* scanner_of(ieee80211_vap* vap) {
  if (vap == nullptr || vap->iv_ic == nullptr) return nullptr;
  ieee80211_scanner* ss = vap->iv_ic->ic_scanner;
  return ss != nullptr && ss->ops != nullptr ? ss : nullptr;
}

constexpr int kMissing = 0x3FFFFFF3;

}  // namespace

int wlan_scan_start(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->scan_start(ss, vap, params, requestor, priority, scan_id);
}

int wlan_scan_cancel(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->scan_cancel(ss, vap, requestor, scan_id, flags);
}

int wlan_scan_register_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->register_event_handler(ss, handler, arg);
}

int wlan_scan_unregister_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->unregister_event_handler(ss, handler, arg);
}

int wlan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->get_last_scan_info(ss, info);
}
int wlan_scan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info) {
  return wlan_get_last_scan_info(vap, info);
}

int wlan_scan_update_channel_list(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->update_channel_list(ss) : kMissing;
}

int wlan_scan_channel_list_flag(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->channel_list_flag(ss) : 0;
}

int wlan_scan_randomize_channel_list(ieee80211_vap* vap, ULONG) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->randomize_channel_list(ss) : kMissing;
}

ULONGLONG wlan_scan_get_last_scan_time(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_last_scan_time(ss) : 0;
}

ULONGLONG wlan_scan_get_last_full_scan_time(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_last_full_scan_time(ss) : 0;
}

void wlan_set_default_scan_parameters(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG opmode, ULONG active,
                                      ULONG high_priority, ULONG joined, ULONG external, ULONG ssid_count,
                                      PVOID ssids, ULONG peer_count) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return;
  ss->ops->fill_default_params(ss, vap, params, opmode, active != 0, high_priority != 0, joined != 0, external != 0,
                               ssid_count, ssids, (int)peer_count);
}

int wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module, ULONG* id) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr || module == nullptr) return kMissing;
  USHORT r = 0;
  int rc = ss->ops->get_requestor_id(ss, module, &r);
  if (rc == 0 && id != nullptr) *id = r;
  return rc;
}

void wlan_scan_clear_requestor_id(ieee80211_vap* vap, ULONG id) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss != nullptr) ss->ops->clear_requestor_id(ss, (USHORT)id);
}

const char* wlan_scan_requestor_name(ieee80211_vap* vap, ULONG id) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_requestor_name(ss, (USHORT)id) : "unknown";
}

int wlan_scan_update_request(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags, ULONG priority,
                             ULONG min_rest_time, ULONG max_rest_time) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  return ss->ops->update_request(ss, requestor, scan_id, flags, priority, min_rest_time, max_rest_time);
}

NTSTATUS wlan_scan_enable_offload(ieee80211_vap* vap, ieee80211_scan_params* params, wlan_nlo_list* list) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  NTSTATUS st = ss->ops->enable_offload_scanning(vap, params, list);
  if (st == 0) vap->iv_offload_scanning = 1;
  return st;
}

NTSTATUS wlan_scan_disable_offload(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kMissing;
  NTSTATUS st = ss->ops->disable_offload_scanning(vap);
  if (st == 0) vap->iv_offload_scanning = 0;
  return st;
}

int wlan_scan_offload_capable(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr && (ss->si_flags & IEEE80211_SCANNER_OFFLOAD_CAPABLE) != 0;
}

int wlan_scan_in_progress(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr && (ss->si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0;
}

const char* wlan_scan_notification_event_name(ULONG type) {
  static const char* const kNames[] = {"STARTED",         "COMPLETED",    "RADIO_MEASUREMENT_START",
                                       "RADIO_MEASUREMENT_END", "RESTARTED", "HOME_CHANNEL",
                                       "FOREIGN_CHANNEL", "BSSID_MATCH",  "FOREIGN_CHANNEL_GET_NF",
                                       "DEQUEUED",        "PREEMPTED"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "UNKNOWN";
}

const char* wlan_scan_notification_reason_name(ULONG reason) {
  static const char* const kNames[] = {"NONE",      "COMPLETED",           "CANCELLED",
                                       "TIMEDOUT",  "TERMINATION_FUNCTION", "MAX_OFFCHAN_RETRIES",
                                       "PREEMPTED", "RUN_FAILED",          "INTERNAL_STOP"};
  return reason < sizeof(kNames) / sizeof(kNames[0]) ? kNames[reason] : "UNKNOWN";
}
