// seam: filled by the station's connection (connect, authentication, association results), roaming and
// last-connection recovery, periodic work and IP address notifications, network-list offload, receive-coalescing
// filters, probe-request elements, U11 glue and the vap's event handlers of those parts. Weak stand-ins: each
// records its call (core/seam_recorder.h) and returns what a test programmed under its name; see ports/station.h.
#include "core/seam_recorder.h"
#include "platform/iphlp/iphlp.h"
#include "ports/station.h"

#define STA_SEAM_VOID(name, ...) \
  __attribute__((weak)) VOID name(__VA_ARGS__) { MpSeamCall(#name, 0); }
#define STA_SEAM_STATUS(name, ...) \
  __attribute__((weak)) NDIS_STATUS name(__VA_ARGS__) { return MpSeamCall(#name, NDIS_STATUS_SUCCESS); }
#define STA_SEAM_EVENT(name) \
  __attribute__((weak)) void name(void*, ...) { MpSeamCall(#name, 0); }

STA_SEAM_VOID(StaResetRoamingContext, PSTATION)
STA_SEAM_VOID(StaApplyRoamTimingConfig, PSTATION)
STA_SEAM_VOID(StaRecordLastConnection, PSTATION, ieee80211_scan_entry*)
STA_SEAM_VOID(StaClearLastConnection, PSTATION)
STA_SEAM_VOID(StaStartWdiPeriodic, PSTATION)
STA_SEAM_VOID(StaStopWdiPeriodic, PSTATION)
STA_SEAM_VOID(StaWdiPeriodicCallback, PVOID, PVOID, PVOID, PVOID)
STA_SEAM_STATUS(StaInitializeNloScanContext, PSTATION)
STA_SEAM_VOID(StaFreeNloScanContext, PSTATION)
STA_SEAM_VOID(StaRevokeNloSettings, PSTATION)
STA_SEAM_VOID(StaClearProbeReqIe, PSTATION)
STA_SEAM_VOID(Mp_NotifyUnicastIpAddressChange, PVOID, PVOID, ULONG)
STA_SEAM_VOID(MpSetPowerSaveMode, PMP_PORT, ULONG)
STA_SEAM_VOID(StaWaitForStationScans, PSTATION)
STA_SEAM_STATUS(StaPerformRoam, PSTATION, ULONG, BOOLEAN*)
STA_SEAM_VOID(StaProgramRoamRssiThreshold, PSTATION)
STA_SEAM_VOID(StaConfigureRoaming, PSTATION)
STA_SEAM_VOID(StaResetRoamingSequence, PSTATION)
STA_SEAM_VOID(StaEndRoamingSequence, PSTATION, ULONG)
__attribute__((weak)) BOOLEAN StaInLastConnectionRecovery(PSTATION) {
  return (BOOLEAN)MpSeamCall("StaInLastConnectionRecovery", 0);
}
STA_SEAM_VOID(StaSetLastConnectionFastScan, PSTATION)
STA_SEAM_VOID(StaReportLinkQuality, PSTATION, BOOLEAN)
STA_SEAM_VOID(StaUpdateDevicePowerMode, PSTATION)
// seam: the port layer's network-list offload and the station's preferred-network offload replace this.
STA_SEAM_STATUS(Port11WdiOffloadNetworkList, PMP_PORT, const struct _WDI_NLO_PARAMETERS*)
// seam: the station's receive-coalescing filters replace these (the match count stand-in leaves the count alone).
STA_SEAM_STATUS(StaSetRxCoalescingFilter, PMP_PORT, ULONG, ULONG, const UCHAR*, ULONG)
STA_SEAM_STATUS(StaClearRxCoalescingFilter, PMP_PORT, ULONG)
STA_SEAM_STATUS(StaGetRxCoalescingMatchCount, PMP_PORT)

// The deregistration work item cancels the notification it was queued with (the handle is its context).
__attribute__((weak)) VOID MpDeregisterUnicastNotifyWorkItem(PVOID Context, NDIS_HANDLE WorkItem) {
  MpSeamCall("MpDeregisterUnicastNotifyWorkItem", 0);
  CancelMibChangeNotify2((HANDLE)Context);
  NdisFreeIoWorkItem(WorkItem);
}

STA_SEAM_EVENT(Sta11NotifyBssPauseResume)
__attribute__((weak)) void Sta11NotifyCountryChanged(void*, const char*) { MpSeamCall("Sta11NotifyCountryChanged", 0); }
STA_SEAM_EVENT(Sta11NotifyLinkSpeed)
__attribute__((weak)) void Sta11NotifyMichaelFailure(void*, const UCHAR*, USHORT) {
  MpSeamCall("Sta11NotifyMichaelFailure", 0);
}
STA_SEAM_EVENT(Sta11NotifyBeaconMiss)
STA_SEAM_EVENT(Sta11NotifyBetterAp)
STA_SEAM_EVENT(Sta11NotifyBeaconRssi)
STA_SEAM_EVENT(Sta11NotifyDeviceError)
STA_SEAM_EVENT(Sta11NotifyFwStats)
STA_SEAM_EVENT(Sta11NotifyChannelSwitch)

#undef STA_SEAM_VOID
#undef STA_SEAM_STATUS
#undef STA_SEAM_EVENT
