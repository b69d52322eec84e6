// seam: filled by the 802.11 core (link rate), the power logic (connection quality, automatic power save), the station role (unreachable threshold), the NIC layer's wake on
// wireless (wake reason), the scan API (request update), the Wi-Fi Direct device (channel list) and the private
// queries. Each records its call (core/seam_recorder.h) and answers as a road without a connection, a wake or a
// device port would.
#include <map>
#include <mutex>

#include <cstring>

#include "core/seam_recorder.h"
#include "ports/nic_accessors.h"
#include "wdi/oid_handlers.h"
#include "wdi/oid_seams.h"
#include "platform/wdi/wdi_messages.h"

// Automatic power management off: the state answers mode 0.
NDIS_STATUS MpQueryAutoPowerSaveState(struct _MP_PORT*, struct _WDI_AUTO_POWER_SAVE_PARAMETERS* State) {
  State->Enabled = 0;
  State->State = WDI_AUTO_POWER_SAVE_STATE{};
  return MpSeamCall("MpQueryAutoPowerSaveState", NDIS_STATUS_SUCCESS);
}

// ----- Set and method handlers -------------------------------------------------------------------------------------
#define OID_SEAM(name, result, ...) \
  NDIS_STATUS name(__VA_ARGS__) { return MpSeamCall(#name, result); }
OID_SEAM(MpEnumerateBssList, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, ULONG, PULONG, PULONG)
#undef OID_SEAM
BOOLEAN MpRadioWmmAdmissionControl(struct ieee80211_radio*) {
  return MpSeamCall("MpRadioWmmAdmissionControl", 0) != 0;
}
// One capture record per vap for as long as the process runs (the vap's own record keeps it once the receive side
// lands).
PMP_VENDOR_IE_CAPTURE MpVapVendorIeCapture(struct ieee80211_vap* Vap, BOOLEAN Create) {
  static std::mutex lock;
  static std::map<const struct ieee80211_vap*, MP_VENDOR_IE_CAPTURE> captures;
  std::lock_guard<std::mutex> guard(lock);
  auto it = captures.find(Vap);
  if (it != captures.end()) return &it->second;
  if (!Create) return nullptr;
  MpSeamCall("MpVapVendorIeCapture", 0);
  return &captures[Vap];
}

// ----- Private queries ---------------------------------------------------------------------------------------------
#define OID_SEAM(name, result, ...) \
  NDIS_STATUS name(__VA_ARGS__) { return MpSeamCall(#name, result); }
OID_SEAM(MpFillStationStatistics, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
#undef OID_SEAM
VOID wlan_set_ap_mgmt_flag(struct ieee80211_radio*, ULONG) { MpSeamCall("wlan_set_ap_mgmt_flag", 0); }
