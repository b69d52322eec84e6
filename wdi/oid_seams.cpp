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

VOID wlan_get_linkrate(struct ieee80211_vap*, ULONGLONG Rates[2]) {
  MpSeamCall("wlan_get_linkrate", 0);
  Rates[0] = Rates[1] = 0;
}
ULONG Hw11GetWowWakeupReasonExt(struct _NIC*) { return (ULONG)MpSeamCall("Hw11GetWowWakeupReasonExt", 0); }
VOID MpUpdatePortScanRequest(struct _MP_PORT*) { MpSeamCall("MpUpdatePortScanRequest", 0); }
NDIS_STATUS MpWdiSetConnectionQuality(struct _MP_PORT*, ULONG, UCHAR, UCHAR) {
  return MpSeamCall("MpWdiSetConnectionQuality", NDIS_STATUS_SUCCESS);
}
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
OID_SEAM(MpSetPowerMgmtModeAutoEnabled, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(Hw11ConfigureWowEvents, NDIS_STATUS_SUCCESS, struct _NIC*, ULONG)
OID_SEAM(Hw11GetProtocolOffloads, NDIS_STATUS_NOT_SUPPORTED, PADAPTER, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpCvnSetAddTspecSend, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpCvnSetDelTspecSend, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpCvnSetWmmacAddTspecSend, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpCvnSetWmmacDelTspecSend, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpCvnSetAppIe, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
#undef OID_SEAM
BOOLEAN Hw11IsProtocolOffloadSupported(struct _NIC*) { return MpSeamCall("Hw11IsProtocolOffloadSupported", 0) != 0; }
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
// A NAN message is the caller's bytes; queueing and pushing record their calls.
PVOID MpNanAllocMsg(PADAPTER, const VOID* Data, ULONG Length) {
  if (MpSeamCall("MpNanAllocMsg", 0) != 0) return nullptr;
  return const_cast<PVOID>(Data != nullptr && Length != 0 ? Data : nullptr);
}
VOID MpNanQueueRequest(PADAPTER, PVOID) { MpSeamCall("MpNanQueueRequest", 0); }
VOID MpNanPushQueue(PADAPTER) { MpSeamCall("MpNanPushQueue", 0); }

// ----- Adapter capabilities ------------------------------------------------------------------------------------------
NDIS_STATUS Hw11QueryPMCapabilities(struct _NIC*, PUCHAR) {
  return MpSeamCall("Hw11QueryPMCapabilities", NDIS_STATUS_NOT_SUPPORTED);
}
// No receive-coalescing filters: an empty record.
VOID WdiGetRxCoalescingFilterCapabilities(PADAPTER, PUCHAR* Data, PULONG Length, PVOID*) {
  MpSeamCall("WdiGetRxCoalescingFilterCapabilities", 0);
  *Data = nullptr;
  *Length = 0;
}

// ----- Private queries ---------------------------------------------------------------------------------------------
#define OID_SEAM(name, result, ...) \
  NDIS_STATUS name(__VA_ARGS__) { return MpSeamCall(#name, result); }
OID_SEAM(MpQueryRadioConfigRecord, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpFillStationStatistics, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
OID_SEAM(MpQuerySupportChannelPhymode, NDIS_STATUS_NOT_SUPPORTED, struct _MP_PORT*, PVOID, ULONG, PULONG, PULONG)
#undef OID_SEAM
VOID wlan_set_ap_mgmt_flag(struct ieee80211_radio*, ULONG) { MpSeamCall("wlan_set_ap_mgmt_flag", 0); }
// No wake events are supported or enabled yet: the record stays as initialised.
VOID Hw11InitWakeEventsRecord(MP_WAKE_EVENTS_RECORD* Record, ULONG Kind) {
  RtlZeroMemory(Record, sizeof(*Record));
  Record->Header[0] = 0x80;
  Record->Header[1] = (UCHAR)Kind;
  Record->Header[2] = (UCHAR)sizeof(*Record);
}
VOID Hw11QueryWlanWakeEvents(struct _NIC*, MP_WAKE_EVENTS_RECORD*) { MpSeamCall("Hw11QueryWlanWakeEvents", 0); }
