// seam: filled by the 802.11 core (link rate), the power logic (connection quality, automatic power save), the station role (unreachable threshold), the NIC layer's wake on
// wireless (wake reason), the scan API (request update), the Wi-Fi Direct device (channel list) and the private
// queries. Each records its call (core/seam_recorder.h) and answers as a road without a connection, a wake or a
// device port would.
#include "core/seam_recorder.h"
#include "wdi/oid_handlers.h"
#include "wdi/oid_seams.h"
#include "platform/wdi/wdi_messages.h"

VOID wlan_get_linkrate(struct ieee80211_vap*, ULONGLONG Rates[2]) {
  MpSeamCall("wlan_get_linkrate", 0);
  Rates[0] = Rates[1] = 0;
}
NDIS_STATUS Sta11QueryUnreachableDetectionThreshold(struct _MP_PORT*, PULONG) {
  return MpSeamCall("Sta11QueryUnreachableDetectionThreshold", NDIS_STATUS_NOT_SUPPORTED);
}
ULONG Hw11GetWowWakeupReasonExt(struct _NIC*) { return (ULONG)MpSeamCall("Hw11GetWowWakeupReasonExt", 0); }
VOID MpUpdatePortScanRequest(struct _MP_PORT*) { MpSeamCall("MpUpdatePortScanRequest", 0); }
NDIS_STATUS P2pWfdGetChannelList(struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG) {
  return MpSeamCall("P2pWfdGetChannelList", NDIS_STATUS_NOT_SUPPORTED);
}
NDIS_STATUS MpQueryPrivateInformation(struct _MP_PORT*, ULONG, PVOID, ULONG, PULONG, PULONG) {
  return MpSeamCall("MpQueryPrivateInformation", NDIS_STATUS_INVALID_OID);
}
NDIS_STATUS MpWdiSetConnectionQuality(struct _MP_PORT*, ULONG, UCHAR, UCHAR) {
  return MpSeamCall("MpWdiSetConnectionQuality", NDIS_STATUS_SUCCESS);
}
// Automatic power management off: the state answers mode 0.
NDIS_STATUS MpQueryAutoPowerSaveState(struct _MP_PORT*, struct _WDI_AUTO_POWER_SAVE_PARAMETERS* State) {
  State->Enabled = 0;
  State->State = WDI_AUTO_POWER_SAVE_STATE{};
  return MpSeamCall("MpQueryAutoPowerSaveState", NDIS_STATUS_SUCCESS);
}
