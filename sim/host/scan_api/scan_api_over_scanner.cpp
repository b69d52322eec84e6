// The scan API (`wlan_scan_*`) over the radio's own scanner, for the programs that run the P2P engine against the
// simulated world. seam: replaced by the 802.11 core's scan API when the scan road lands; until then the driver's
// weak stand-ins only record, and a program that wants real scans compiles this file in (it cannot come from a
// library: the stand-ins would be taken first).
#include "offload/ol_scanner.h"
#include "umac/core/core_seams.h"
#include "umac/core/vap.h"

namespace {
ieee80211_scanner* Ss(ieee80211_vap* vap) { return vap->iv_ic->ic_scanner; }
}  // namespace

int wlan_scan_start(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG requestor, ULONG priority,
                    ULONG* scan_id) {
  return Ss(vap)->ops->scan_start(Ss(vap), vap, params, requestor, priority, scan_id);
}
int wlan_scan_cancel(ieee80211_vap* vap, ULONG requestor, ULONG scan_id, ULONG flags) {
  return Ss(vap)->ops->scan_cancel(Ss(vap), vap, requestor, scan_id, flags);
}
int wlan_scan_register_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  return Ss(vap)->ops->register_event_handler(Ss(vap), handler, arg);
}
int wlan_scan_unregister_event_handler(ieee80211_vap* vap, ieee80211_scan_event_handler handler, PVOID arg) {
  return Ss(vap)->ops->unregister_event_handler(Ss(vap), handler, arg);
}
int wlan_scan_get_requestor_id(ieee80211_vap* vap, const char* module, ULONG* id) {
  USHORT r = 0;
  int rc = Ss(vap)->ops->get_requestor_id(Ss(vap), module, &r);
  *id = r;
  return rc;
}
void wlan_scan_clear_requestor_id(ieee80211_vap* vap, ULONG id) {
  Ss(vap)->ops->clear_requestor_id(Ss(vap), static_cast<USHORT>(id));
}
void wlan_set_default_scan_parameters(ieee80211_vap* vap, ieee80211_scan_params* params, ULONG opmode, ULONG active,
                                      ULONG high_priority, ULONG joined, ULONG external, ULONG ssid_count,
                                      PVOID ssids, ULONG peer_count) {
  Ss(vap)->ops->fill_default_params(Ss(vap), vap, params, opmode, active != 0, high_priority != 0, joined != 0,
                                    external != 0, ssid_count, ssids, static_cast<int>(peer_count));
}
int wlan_scan_get_last_scan_info(ieee80211_vap* vap, ieee80211_scan_info* info) {
  return Ss(vap)->ops->get_last_scan_info(Ss(vap), info);
}
int wlan_scan_in_progress(ieee80211_vap* vap) { return (Ss(vap)->si_flags & IEEE80211_SCANNER_IN_PROGRESS) != 0; }
