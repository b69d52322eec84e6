// The scan API: every call reaches the scanner of the vap's radio through one of its routine slots. The calls
// every requester makes are here; the rest of the API (scanner state, channel list, offload, names) beside it,
// so that a test of a requester can stand in for these alone.
#include "umac/mgmt/scan_api.h"

#include "umac/core/vap.h"
#include "umac/mgmt/scan_api_internal.h"

// Passes scan requests from a vap to its radio's scanner and hands the scanner's result back
// unchanged. A requester takes an id for its module name, fills its parameters with the defaults,
// starts or cancels under that id, and learns of progress through a registered handler or by
// polling. No state is kept here. Without a scanner, calls that return a status give
// kScanApiMissing.
int wlan_scan_start(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  return ss->ops->scan_start(ss, vap, params, requestor, priority, scan_id);
}

int wlan_scan_cancel(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  return ss->ops->scan_cancel(ss, vap, requestor, scan_id, flags);
}

int wlan_scan_register_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  ieee80211_scanner* ss = scanner_of(vap);
  // Registration is an optional slot: a scanner that leaves it null gives the same answer as no
  // scanner at all.
  if (ss == nullptr || ss->ops->register_event_handler == nullptr) return kScanApiMissing;
  return ss->ops->register_event_handler(ss, handler, arg);
}

int wlan_scan_unregister_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr || ss->ops->unregister_event_handler == nullptr) return kScanApiMissing;
  return ss->ops->unregister_event_handler(ss, handler, arg);
}

int wlan_scan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr) return kScanApiMissing;
  return ss->ops->get_last_scan_info(ss, info);
}

void wlan_set_default_scan_parameters(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG opmode, ULONG active,
                                      ULONG high_priority, ULONG joined, ULONG external, ULONG ssid_count,
                                      PVOID ssids, ULONG peer_count) {
  ieee80211_scanner* ss = scanner_of(vap);
  // With no scanner, params stays exactly as the caller left it, and the void return does not tell
  // the caller.
  if (ss == nullptr) return;
  ss->ops->fill_default_params(ss, vap, params, opmode, active != 0, high_priority != 0, joined != 0, external != 0,
                               ssid_count, ssids, (int)peer_count);
}

int wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module, ULONG* id) {
  ieee80211_scanner* ss = scanner_of(vap);
  if (ss == nullptr || module == nullptr || ss->ops->get_requestor_id == nullptr) return kScanApiMissing;
  USHORT r = 0;
  int rc = ss->ops->get_requestor_id(ss, module, &r);
  // The scanner writes a 16-bit id into a local, so the caller's ULONG is set whole, and only on
  // success; a null id just discards it.
  if (rc == 0 && id != nullptr) *id = r;
  return rc;
}

void wlan_scan_clear_requestor_id(ieee80211_vap* vap, ULONG id) {
  ieee80211_scanner* ss = scanner_of(vap);
  // Ids are 16 bits wide in the scanner, so 0xA001 passes the cast unchanged while higher bits
  // would be dropped.
  if (ss != nullptr && ss->ops->clear_requestor_id != nullptr) ss->ops->clear_requestor_id(ss, (USHORT)id);
}

// Reads the scanner's flag word directly instead of calling a slot; a missing scanner counts as
// idle.
int wlan_scan_in_progress(ieee80211_vap* vap) {
  ieee80211_scanner* ss = scanner_of(vap);
  return ss != nullptr && (ss->si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0;
}
