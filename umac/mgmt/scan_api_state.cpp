// The scan API's other calls: the scanner's state and times, its channel list, running-scan updates, network-list
// offload and the names of events, reasons and requestors.
#include "umac/mgmt/scan_api.h"

#include "umac/core/vap.h"
#include "umac/mgmt/scan_api_internal.h"

// Asks the scanner for its state, times and names, and switches network-list offload on and off.
// Each call that needs the scanner looks it up afresh, and its fallback fits its return type:
// kScanApiMissing for a status, zero for a time or flag, a fixed string for a name. The vap's
// iv_offload_scanning is the one thing written here, and it follows the scanner's answer.
int wlan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  return ss->ops->get_last_scan_info(ss, info);
}

int wlan_scan_update_channel_list(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->update_channel_list(ss) : kScanApiMissing;
}

// Zero is also the answer without a scanner, so a caller cannot tell that case from a clear flag.
int wlan_scan_channel_list_flag(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->channel_list_flag(ss) : 0;
}

// The second argument is accepted but not passed on to the scanner.
int wlan_scan_randomize_channel_list(ieee80211_vap* vap, ULONG) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->randomize_channel_list(ss) : kScanApiMissing;
}

// Zero stands for no scanner here, not kScanApiMissing, which would read as a time.
ULONGLONG wlan_scan_get_last_scan_time(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_last_scan_time(ss) : 0;
}

ULONGLONG wlan_scan_get_last_full_scan_time(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_last_full_scan_time(ss) : 0;
}

const char* wlan_scan_requestor_name(ieee80211_vap* vap, ULONG id) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr ? ss->ops->get_requestor_name(ss, (USHORT)id) : "unknown";
}

int wlan_scan_update_request(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags, ULONG priority,
                             ULONG min_rest_time, ULONG max_rest_time) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  return ss->ops->update_request(ss, requestor, scan_id, flags, priority, min_rest_time, max_rest_time);
}

NTSTATUS wlan_scan_enable_offload(ieee80211_vap* vap, ieee80211_scan_params* params, wlan_nlo_list* list) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  NTSTATUS st = ss->ops->enable_offload_scanning(vap, params, list);
  // The flag is set only once the scanner has returned 0; after any other status it keeps its
  // earlier value.
  if (st == 0) vap->iv_offload_scanning = 1;
  return st;
}

NTSTATUS wlan_scan_disable_offload(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  NTSTATUS st = ss->ops->disable_offload_scanning(vap);
  // A failed disable leaves the flag as it was, so the vap still counts as offloading.
  if (st == 0) vap->iv_offload_scanning = 0;
  return st;
}

int wlan_scan_offload_capable(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr && (ss->si_flags & IEEE80211_SCANNER_OFFLOAD_CAPABLE) != 0;
}

const char* wlan_scan_notification_event_name(ULONG type) {
  static const char* const kNames[] = {"STARTED",         "COMPLETED",    "RADIO_MEASUREMENT_START",
                                       "RADIO_MEASUREMENT_END", "RESTARTED", "HOME_CHANNEL",
                                       "FOREIGN_CHANNEL", "BSSID_MATCH",  "FOREIGN_CHANNEL_GET_NF",
                                       "DEQUEUED",        "PREEMPTED"};
  // The names follow the order of ieee80211_scan_event_type, so a new event needs its name at the
  // same index. Type 10 gives PREEMPTED; 11 is past the end and gives UNKNOWN.
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "UNKNOWN";
}

const char* wlan_scan_notification_reason_name(ULONG reason) {
  static const char* const kNames[] = {"NONE",      "COMPLETED",           "CANCELLED",
                                       "TIMEDOUT",  "TERMINATION_FUNCTION", "MAX_OFFCHAN_RETRIES",
                                       "PREEMPTED", "RUN_FAILED",          "INTERNAL_STOP"};
  // Indexed by ieee80211_scan_completion_reason in the same way: 8 gives INTERNAL_STOP, 9 gives
  // UNKNOWN.
  return reason < sizeof(kNames) / sizeof(kNames[0]) ? kNames[reason] : "UNKNOWN";
}
