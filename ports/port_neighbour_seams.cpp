// seam: filled by 802.11 management (the scan API's requestor ids). Each records its call (core/seam_recorder.h) and returns the result a test programmed for it.
#include <atomic>

#include "core/seam_recorder.h"
#include "ports/port_neighbours.h"
#include "umac/mgmt/mgmt_seams.h"

namespace {
std::atomic<USHORT> g_nextRequestor{0xA000};
}  // namespace

NTSTATUS wlan_scan_get_requestor_id(ieee80211_vap*, const char* module_name, USHORT* id) {
  NTSTATUS status = MpSeamCall("wlan_scan_get_requestor_id", 0);
  if (module_name == nullptr) return (NTSTATUS)0x3FFFFFF3;
  if (status == 0) *id = g_nextRequestor++;
  return status;
}
VOID wlan_scan_clear_requestor_id(ieee80211_vap*, USHORT) { MpSeamCall("wlan_scan_clear_requestor_id", 0); }
