// The access-point role: the soft access point and the Wi-Fi Direct group owner behind one record. Allocation and
// the vap with its event tables, the default configuration, start (at once or completed later by the MLME) and
// stop, the radar stop in a work item, the port base's notifications and the group owner's pass-throughs.
#include <cstdarg>
#include <tuple>

#include "core/adapter.h"
#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/hang_check.h"
#include "core/log.h"
#include "core/os_services.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "ports/ap.h"
#include "ports/nic_power.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/station.h"
#include "ports/vap_event_shim.h"
#include "ports/wfd_device.h"
#include "umac/core/channel.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_api.h"
#include "umac/p2p/p2p_device.h"
#include "umac/p2p/p2p_go.h"
#include "umac/p2p/p2p_prot_go.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/adapter_indications.h"
#include "wdi/ap_channel.h"
#include "wdi/oid_entry.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"

static_assert(sizeof(MP_PORT_DATAPATH) <= MP_PORT_DATAPATH_VIEW_BYTES && offsetof(MP_PORT, DataPathView) == 0,
              "the data path's view of a port fits the head of the port record");

namespace {

#define AP_LOG(Component, Level, ...) MP_LOG((Component), (Level), __VA_ARGS__)
constexpr ULONG kBitGeneral = MP_DBG_GENERAL;  // component bit 1
constexpr ULONG kBitOid = MP_DBG_OID;          // component bit 2
constexpr ULONG kBitPower = 0x800u;            // component bit 11
constexpr ULONG kBitWfd = 0x1000000u;          // component bit 24

constexpr ULONG kScanCancelAll = 0x4000000u;     // every scan of the radio
constexpr ULONG kScanCancelVap = 0x1000000u;     // every scan of the vap
constexpr ULONG kScanCancelWait = 0x2u;
constexpr ULONG kStopFlags = 11;
constexpr ULONG kStopFlagsInRecovery = 12;
constexpr ULONG kStoppedReasonDfs = 1;
constexpr ULONG kIndicationReasonNone = 0xFF000000u;
constexpr NDIS_STATUS kStatusAsync = (NDIS_STATUS)0xC0232001;
constexpr NDIS_STATUS kStatusStackAsync = (NDIS_STATUS)0x3FFFFFF3;
constexpr NDIS_STATUS kStatusStartFailed = (NDIS_STATUS)0xC0000184;
constexpr ULONG kFreeWaitPolls = 100;
constexpr ULONG kFreeWaitPollMs = 10;

// Authentication and cipher numbers of the stack's key API.
constexpr ULONG kAuthOpen = 1;
constexpr ULONG kAuthRsn = 6;
constexpr ULONG kCipherNone = 7;
constexpr ULONG kCipherCcmp = 3;

const MpConfigGroup1* ApConfig(PADAPTER Adapter) { return (const MpConfigGroup1*)MpGetConfigGroup(Adapter, 1); }
const MpConfigGroup3* ProtoConfig(PADAPTER Adapter) {
  return (const MpConfigGroup3*)MpGetConfigGroup(Adapter, 3);
}

LONG State(PACCESS_POINT Ap) { return InterlockedCompareExchange(&Ap->ApState, 0, 0); }
void SetState(PACCESS_POINT Ap, LONG State) { InterlockedExchange(&Ap->ApState, State); }

bool IsGroupOwnerType(ULONG Type) { return Type == WFDGO_PORT || Type == EXTAP2_PORT; }

void CancelScans(PMP_PORT Port, ULONG Which) {
  if (Port->Vap != nullptr) wlan_scan_cancel(Port->Vap, Port->ScanRequestorId, Which, kScanCancelWait);
}

// ----- Vap event tables ----------------------------------------------------------------------------------------------

void Nothing(void*, ...) {}
void NoReplayFailure(void*, const UCHAR*, USHORT, ULONGLONG) {}

const ieee80211_os_event_table kOsEvents = [] {
  ieee80211_os_event_table t{};
  t.os_receive_data = EventShim<Port11OsReceiveData>::Call;
  t.os_release_frame = EventShim<Port11OsReleaseFrame>::Call;
  t.os_complete_frame_with_error = EventShim<Port11OsCompleteFrameWithError>::Call;
  t.os_forward_frame = Nothing;
  return t;
}();

const ieee80211_mlme_event_table kMlmeEvents = [] {
  ieee80211_mlme_event_table t{};
  t.mlme_join_complete_infra = EventShim<Ap11CreateInfraComplete>::Call;
  t.mlme_disassoc_complete = Ap11DisassocComplete;
  t.mlme_auth_indication = Ap11AuthIndication;
  t.mlme_deauth_indication = Ap11DeauthIndication;
  t.mlme_assoc_indication = Ap11AssocIndication;
  t.mlme_reassoc_indication = Ap11ReassocIndication;
  t.mlme_disassoc_indication = Ap11DisassocIndication;
  return t;
}();

const ieee80211_misc_event_table kMiscEvents = [] {
  ieee80211_misc_event_table t{};
  t.misc_vap_pause_resume = EventShim<Ap11NotifyPauseResume>::Call;
  t.misc_link_speed = EventShim<Ap11NotifyLinkSpeed>::Call;
  t.misc_michael_failure = Ap11NotifyMichaelFailure;
  t.misc_replay_failure = NoReplayFailure;
  t.misc_device_error = EventShim<Ap11NotifyDeviceError>::Call;
  t.misc_ap_stopped = EventShim<Ap11EventApStopped>::Call;
  t.misc_fw_stats = P2pNotifyFwStats;
  t.misc_channel_switch = EventShim<Ap11ChannelSwitch>::Call;
  return t;
}();

void ScanEvent(ieee80211_vap* vap, ieee80211_scan_event* event, void* arg) { Ap11HandleScanEvent(vap, event, (PMP_PORT)arg); }

// ----- Vap creation --------------------------------------------------------------------------------------------------

VOID ApSetGOBasicWlanParmaters(PMP_PORT Port, ULONG PortType, ieee80211_vap* Vap) {
  static const char kFn[] = "ApSetGOBasicWlanParmaters";
  AP_LOG(kBitWfd, 1, "%s: PortType =%u\n", kFn, PortType);
  if (!IsGroupOwnerType(PortType)) {
    AP_LOG(kBitWfd, 0, "%s: error port type = %u\n", kFn, PortType);
    return;
  }
  wlan_p2p_go_set_param(MP_GET_AP(Port)->P2pGoHandle, 3, 0);
  if (Vap == nullptr) return;
  const MpConfigGroup1* g1 = ApConfig(Port->Adapter);
  wlan_set_param(Vap, IEEE80211_FEATURE_UAPSD, ProtoConfig(Port->Adapter)->p2pGoUapsdEnable);
  if (PortType == WFDGO_PORT) {
    wlan_set_param(Vap, IEEE80211_FEATURE_APBRIDGE, g1->enableApBridge);
    wlan_set_param(Vap, IEEE80211_RUN_INACT_TIMEOUT, g1->ApKeepAliveTimeout);
    AP_LOG(kBitWfd, 1, "%s: WFDGO_PORT set IEEE80211_RUN_INACT_TIMEOUT = %u\n", kFn, g1->ApKeepAliveTimeout);
  }
}

ieee80211_vap* CreateGroupOwnerVap(PMP_PORT Port) {
  static const char kFn[] = "ApCreateWlanInterface";
  PACCESS_POINT ap = MP_GET_AP(Port);
  PMP_PORT device = Port11FindPortByPortType(Port, WFDDEV_PORT);
  if (device == nullptr) {
    AP_LOG(kBitWfd, 0, "%s: ERROR: Port11FindPortByPortType returns NULL%x\n", kFn, 0u);
    return nullptr;
  }
  ieee80211_p2p_prot* prot = P2pWfdDevice(device)->P2pProtHandle;
  ieee80211_p2p_go* go =
      prot != nullptr ? wlan_p2p_GO_create(wlan_p2p_prot_get_p2p_device(prot), Port->AllocatedMacAddress) : nullptr;
  if (go == nullptr) {
    AP_LOG(kBitWfd, 0, "%s: ERROR: wlan_p2p_GO_create returns error\n", kFn);
    return nullptr;
  }
  ap->P2pGoHandle = go;
  ieee80211_vap* vap = go->vap;
  const NTSTATUS rc = wlan_p2p_prot_go_attach(go);
  if (rc != 0) {
    AP_LOG(kBitWfd, 0, "%s: ERROR: wlan_p2p_GO_prot_attach returns error=0x%x\n", kFn, rc);
    wlan_p2p_GO_delete(go);
    ap->P2pGoHandle = nullptr;
    return nullptr;
  }
  StaU11Attach(vap, Port);
  ApSetGOBasicWlanParmaters(Port, WFDGO_PORT, vap);
  Mp11IncrementUapsdEnabledPortCount(Port->Adapter);
  return vap;
}

ieee80211_vap* CreateSoftApVap(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  auto* ic = (ieee80211_radio*)Port->Scn;
  const bool deferred = ap->DeferredVdev != 0;
  ieee80211_vap* vap =
      ic == nullptr ? nullptr
      : deferred    ? wlan_vap_create_no_vdev(ic, IEEE80211_M_HOSTAP, 0, 0, Port->AllocatedMacAddress, nullptr)
                    : wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, Port->AllocatedMacAddress, nullptr);
  if (vap == nullptr) return nullptr;
  const MpConfigGroup1* g1 = ApConfig(Port->Adapter);
  auto set = deferred ? wlan_set_param_ex : wlan_set_param;
  set(vap, IEEE80211_FEATURE_UAPSD, ProtoConfig(Port->Adapter)->extapUapsdEnable);
  set(vap, IEEE80211_FEATURE_APBRIDGE, g1->enableApBridge);
  set(vap, IEEE80211_RUN_INACT_TIMEOUT, g1->ApKeepAliveTimeout);
  ieee80211_vap_word_set(&vap->iv_flags, IEEE80211_F_AP_PORT);
  return vap;
}

ieee80211_vap* ApCreateWlanInterface(PMP_PORT Port, ULONG PortType, ULONG Opmode) {
  static const char kFn[] = "ApCreateWlanInterface";
  ieee80211_vap* vap = nullptr;
  if (PortType == WFDGO_PORT) {
    vap = CreateGroupOwnerVap(Port);
    if (vap == nullptr) return nullptr;
  } else if (PortType == EXTAP2_PORT) {
    MpLogPrint(0, "MP", nullptr, "wlan_vap_create() failed\n");
    return nullptr;
  } else {
    (void)Opmode;  // always the host-AP mode
    vap = CreateSoftApVap(Port);
    if (vap == nullptr) {
      MpLogPrint(0, "MP", nullptr, "wlan_vap_create() failed\n");
      return nullptr;
    }
  }
  wlan_set_fixed_rate_mask(vap, MpBuildVapDebugFlags());
  wlan_vap_set_os_handle(vap, Port);
  wlan_vap_register_event_handlers(vap, &kOsEvents);
  wlan_vap_register_mlme_event_handlers(vap, Port, &kMlmeEvents);
  wlan_vap_register_misc_event_handlers(vap, Port, &kMiscEvents);
  const int rc = wlan_scan_register_event_handler(vap, ScanEvent, Port);
  if (rc != 0)
    AP_LOG(kBitGeneral, 0, "%s: wlan_scan_register_event_handler() failed handler=%08p,%08p rc=%08X\n", kFn,
           (void*)ScanEvent, (void*)Port, rc);
  if (MP_GET_AP(Port)->DeferredVdev == 0) Port11AttachVapTxrx(Port, vap);
  return vap;
}

// ----- Indications -----------------------------------------------------------------------------------------------

// Sends a reason indication on the Wi-Fi Direct device port.
VOID SendReasonIndication(PADAPTER Adapter, PCSTR Function, ULONG MessageId, ULONG Code, ULONG Reason) {
  PMP_PORT device = Port11FindWfdDevPort(Adapter);
  if (device == nullptr) {
    AP_LOG(kBitOid, 1, "[ERROR] WDI %s:%d, Can't find the wfd dev port . \n", Function, __LINE__);
    return;
  }
  WDI_STOP_AP_PARAMETERS params{1, Reason};
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  const NDIS_STATUS s =
      WdiGenerateMessage(MessageId, &params, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer);
  if (s != NDIS_STATUS_SUCCESS) {
    AP_LOG(kBitOid, 1, "[ERROR] WDI %s: Failed to generate indication buffer, status=0x%08x \n", Function, s);
    return;
  }
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  header->PortId = (USHORT)MpWdiPortNumber(device);
  header->Status = NDIS_STATUS_SUCCESS;
  WdiIndicateStatus(Adapter, (NDIS_STATUS)Code, nullptr, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
}

// START_AP_COMPLETE for the platform's pending start-AP task.
VOID IndicateStartApComplete(PMP_PORT Port, NDIS_STATUS Status) {
  PWDI_ADAPTER_STATE wdi = MpWdiState(Port->Adapter);
  if (wdi == nullptr) return;
  NdisAcquireSpinLock(&wdi->PendingTaskLock);
  // Only the platform's start-AP task of this port is answered: a start of the driver's own (the coexistence client
  // moving the access point to another channel) has no task, and another task's header, or the start-AP task of
  // another port still waiting for its BSS, would be completed by it instead.
  const bool waiting = wdi->PendingTaskCmd.RowIndex != 0 && wdi->PendingTaskCmd.Oid == OID_WDI_TASK_START_AP &&
                       wdi->PendingTaskCmd.Header.PortId == (USHORT)MpWdiPortNumber(Port);
  WDI_MESSAGE_HEADER header = wdi->PendingTaskCmd.Header;
  PVOID requestId = wdi->PendingTaskCmd.RequestId;
  NdisReleaseSpinLock(&wdi->PendingTaskLock);
  if (!waiting) return;
  header.PortId = (USHORT)MpWdiPortNumber(Port);
  header.Status = Status;
  WdiIndicateStatus(Port->Adapter, (NDIS_STATUS)(0x40050000u | WDI_MSG_INDICATION_START_AP_COMPLETE), requestId,
                    &header, sizeof(header));
}

VOID IndicateLinkRates(PMP_PORT Port) {
  ULONG rx = 0, tx = 0;
  wlan_get_linkrate(Port->Vap, &rx, &tx);
  Mp11IndicateLinkSpeed(Port, rx, tx);
}

// The radar stop: the BSS is already down in the stack; the port goes back to its stopped state.
// How a stop takes the BSS down: the flags of a stop during the target's recovery, or of any other.
ULONG StopFlags(PMP_PORT Port) {
  return MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_TARGET_RECOVERY) ? kStopFlagsInRecovery : kStopFlags;
}

VOID Ap11HandleEventApStopped(PVOID Context, struct _MP_WORK_ITEM*) {
  static const char kFn[] = "Ap11HandleEventApStopped";
  auto Port = (PMP_PORT)Context;
  if (Port == nullptr) {
    AP_LOG(kBitGeneral, 0, "Ap11HandleEventApStopped: Port is NULL pointer.\n");
    return;
  }
  PACCESS_POINT ap = MP_GET_AP(Port);
  KeWaitForSingleObject(&Port->PortMutex, Executive, KernelMode, FALSE, nullptr);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[1]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  if (State(ap) == AP_STATE_STARTED) {
    AP_LOG(kBitGeneral, 0, "%s: Port(%u): Stopping the AP.\n", kFn, Port->PortNumber);
    SetState(ap, AP_STATE_STOPPING);
    MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[2]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
    CancelScans(Port, kScanCancelVap);
    wlan_mlme_set_appie(Port->Vap, 1, nullptr, 0);
    wlan_mlme_set_appie(Port->Vap, 2, nullptr, 0);
    // Radar left the BSS nowhere to go: it must not go on beaconing on the channel, so the BSS itself stops too.
    // The switch is cancelled first (a move under way ends before), so no move restarts the stopped BSS.
    ieee80211_ap_chanswitch_cancel(Port->Vap);
    // A removed device took the BSS down with its removal and answers nothing more: a second stop could only wait
    // out every one of its time limits on it.
    if (!MpAdapterTestStatus(Port->Adapter, MP_ADAPTER_SURPRISE_REMOVED))
      Port11StopResetBss(Port, StopFlags(Port), TRUE);
    ApInitializeWlanConfig(Port);
    SetState(ap, AP_STATE_STOPPED);
    MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[3]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
    Port11SetState(Port, MP_PORT_STATE_INIT);
  }
  KeReleaseMutex(&Port->PortMutex, FALSE);
  ApIndicateCanSustainAp(Port->Adapter);
  if (InterlockedExchange(&ap->StopApEventPending, 0) == 0)
    AP_LOG(kBitGeneral, 0, "%s: AP Port: Strange. Our workitem is not triggered.\n", kFn);
}

// The BSS went down without a stop of the platform: the platform hears of it, and the AP-stopped work item takes the
// port back to its stopped state (once, however many such events come before it ran).
VOID QueueApStopped(PMP_PORT Port, ULONG Reason, PCSTR Fn) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  if (InterlockedExchange(&ap->StopApEventPending, 1) != 0) {
    AP_LOG(kBitGeneral, 0, "%s: Port(%u): Multiple Ap Stopped Event. Ignore this one.\n", Fn, Port->PortNumber);
    return;
  }
  ApIndicateStopAp(Port, Reason);
  MpWorkItemQueue(ap->StopApWorkItem, Ap11HandleEventApStopped, Port, 0, 0, 0);
}

}  // namespace

// ----- Allocation, initialisation and free ---------------------------------------------------------------------------

NDIS_STATUS Ap11AllocateAp(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port,
                           PMP_PORT Existing, ULONG Resume) {
  static const char kFn[] = "Ap11AllocateAp";
  AP_LOG(kBitGeneral, 1, "%s:Enter.\n", kFn);
  PMP_PORT port = Existing;
  if (!Resume || port == nullptr) {
    *Port = nullptr;
    auto* record = (PACCESS_POINT)MpAllocateMemory(Adapter->MiniportAdapterHandle, sizeof(ACCESS_POINT),
                                                  AP_RECORD_TAG, 16, kFn, __LINE__, 0);
    if (record == nullptr) {
      MpLogPrint(0, "MP", nullptr, "Failed to allocate memory for Access Point\n");
      return NDIS_STATUS_RESOURCES;
    }
    RtlZeroMemory(record, sizeof(*record));
    port = &record->Port;
    port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
    port->Adapter = Adapter;
    port->Scn = (ieee80211_radio*)Hw11GetScn((PNIC)Adapter->pNic);
    if (MacAddress != nullptr) RtlCopyMemory(port->AllocatedMacAddress, MacAddress, 6);
    if (PortType == EXTAP_PORT) record->DeferredVdev = ApConfig(Adapter)->DeferredSap;
    // A station port's legacy request for a third port is used up by the first access point made after it.
    if (Adapter->ThirdPortEnabled != 0 && Adapter->ThirdPortApFlag != 0 && Adapter->ThirdPortRequest != 0) {
      port->LegacySoftAp = 1;
      Adapter->ThirdPortRequest = 0;
    }
    *Port = port;
  }
  PACCESS_POINT ap = MP_GET_AP(port);
  SetState(ap, AP_STATE_ALLOCATED);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d\n", kFn, port->PortNumber, State(ap));
  ieee80211_vap* vap = ApCreateWlanInterface(port, PortType, IEEE80211_M_HOSTAP);
  if (vap == nullptr) {
    MpLogPrint(0, "MP", nullptr, "Ap11AllocateAp failed\n");
    return NDIS_STATUS_RESOURCES;
  }
  port->Vap = vap;
  ap->StopApWorkItem = MpWorkItemAlloc(Adapter->MiniportAdapterHandle);
  if (ap->StopApWorkItem == nullptr) {
    MpLogPrint(0, "MP", nullptr, "Failed to allocate StopAp Event Workitem \n");
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11InitializeAp(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  ApInitializeWlanConfig(Port);
  const NDIS_STATUS status = Ap11InitScanState(Port);
  if (status == NDIS_STATUS_SUCCESS) {
    SetState(ap, AP_STATE_STOPPED);
    Port->MediaStreamingEnabled = 0;
    MpWdiSetLinkSpeeds(&Port->WdiState, 0, 0);
  }
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d, ndisStatus=%d\n", "Ap11InitializeAp",
             Port->PortNumber, State(ap), status);
  return status;
}

VOID Ap11FreeAp(PMP_PORT Port, BOOLEAN KeepRecord) {
  static const char kFn[] = "Ap11FreeAp";
  PACCESS_POINT ap = MP_GET_AP(Port);
  if (Port->Vap != nullptr) {
    for (ULONG i = 0; i < kFreeWaitPolls && InterlockedCompareExchange(&ap->StopApEventPending, 0, 0) != 0; i++) {
      AP_LOG(kBitGeneral, 0, "%s: Port(%u): Wait for workitem to end.\n", kFn, Port->PortNumber);
      NdisMSleep(kFreeWaitPollMs * 1000u);
    }
    if (InterlockedCompareExchange(&ap->StopApEventPending, 0, 0) != 0)
      AP_LOG(kBitGeneral, 0, "%s: Port(%u): ERROR: workitem not ending. Quit anyway\n", kFn, Port->PortNumber);
    // The work item stops the BSS through the vap: it leaves the queue, or is waited for if it runs (it may be held
    // on the port's mutex), before the vap goes. One taken off the queue never runs, so nothing is pending after.
    MpWorkItemFree(ap->StopApWorkItem);
    ap->StopApWorkItem = nullptr;
    InterlockedExchange(&ap->StopApEventPending, 0);
    const int rc = wlan_scan_unregister_event_handler(Port->Vap, ScanEvent, Port);
    if (rc != 0)
      AP_LOG(kBitGeneral, 0, "%s: wlan_scan_unregister_event_handler() failed handler=%08p,%08p rc=%08X\n", kFn,
             (void*)ScanEvent, (void*)Port, rc);
    wlan_scan_clear_requestor_id(Port->Vap, ap->ApScanRequestorId);
    if (IsGroupOwnerType(Port->PortType)) {
      wlan_p2p_GO_register_event_handlers(ap->P2pGoHandle, nullptr, nullptr);
      Mp11DecrementUapsdEnabledPortCount(Port->Adapter);
    }
    Port11DeleteVap(Port);
  } else if (ap->StopApWorkItem != nullptr) {
    MpWorkItemFree(ap->StopApWorkItem);
    ap->StopApWorkItem = nullptr;
  }
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d, bSuspend=%d\n", kFn, Port->PortNumber, State(ap),
             KeepRecord ? 1 : 0);
  if (!KeepRecord) MpFreeMemory(ap);
}

// ----- Default configuration ---------------------------------------------------------------------------------------

VOID ApInitializeWlanConfig(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return;
  const MpConfigGroup1* g1 = ApConfig(Port->Adapter);
  if (Port->LegacySoftAp != 0 || Port->PortAttributes != 0) {
    // Open profile.
    wlan_set_param(vap, IEEE80211_FEATURE_COPY_BEACON, 1);
    wlan_set_param(vap, IEEE80211_NOBRIDGE_MODE, 0);
    wlan_set_authmodes(vap, &kAuthOpen, 1);
    wlan_set_ucast_ciphers(vap, &kCipherNone, 1);
    wlan_set_rsn_cipher_param(vap, 3, 0);
  } else {
    wlan_set_param_ex(vap, IEEE80211_FEATURE_COPY_BEACON, 1);
    wlan_set_param_ex(vap, IEEE80211_NOBRIDGE_MODE, 1);
    wlan_set_authmodes(vap, &kAuthRsn, 1);
    wlan_set_ucast_ciphers(vap, &kCipherCcmp, 1);
    wlan_set_rsn_cipher_param(vap, 3, 2);
  }
  wlan_set_param_ex(vap, IEEE80211_FEATURE_DROP_UNENC, 0);
  vap->iv_11b_allowed = 0;

  wlan_set_param_ex(vap, IEEE80211_FEATURE_HIDE_SSID, g1->hideSSID);
  wlan_set_param_ex(vap, IEEE80211_BEACON_INTVAL, 100);
  wlan_set_param_ex(vap, IEEE80211_DTIM_INTVAL, g1->ApDTIMPeroid);
  wlan_set_param_ex(vap, IEEE80211_FRAG_THRESHOLD, 2346);
  wlan_set_param_ex(vap, IEEE80211_PARAM_FEATURE_WMM, 1);
  wlan_set_param_ex(vap, IEEE80211_WPS_MODE, 0);
  wlan_set_param_ex(vap, IEEE80211_SEND_80211, 1);
  wlan_set_param_ex(vap, IEEE80211_RECEIVE_80211, 1);
  // Association responses wait for the platform's decision.
  wlan_set_param_ex(vap, IEEE80211_TRIGGER_ASSOC_RESP, 1);

  const ULONG on = g1->enableAp80211d != 0 ? 1 : 0;
  MpLogPrint(1, "MP", nullptr,
             on ? "Port(%u): AP enable 802.11d Country IE and 802.11h.\n"
                : "Port(%u): AP disable 802.11d Country IE and 802.11h.\n",
             Port->PortNumber);
  wlan_set_param_ex(vap, IEEE80211_FEATURE_COUNTRY_IE, on);
  wlan_set_param_ex(vap, IEEE80211_FEATURE_DOTH, on);

  ieee80211_radio* ic = vap->iv_ic;
  if (wlan_get_device_param(ic, 19) == 0) {
    MpLogPrint(1, "MP", nullptr, "%s Setting default countrycode.", "ApInitializeWlanConfig");
    CHAR iso[4] = {};
    wlan_get_country_iso(ic, iso);
    wlan_set_11d_country(ic, iso, 0, 0);
    wlan_scan_update_channel_list(vap);
  }
  if (g1->enableApConf != 0 || Port->PortType == WFDGO_PORT) {
    if (MpApSetChannelPhymode(Port) == 0)
      MpLogPrint(0, "MP", nullptr, "Port(%u): AP unable to set to default channel.\n", Port->PortNumber);
  }
}

// ----- Start and stop ------------------------------------------------------------------------------------------------

NDIS_STATUS Ap11StartAp(PMP_PORT Port) {
  static const char kFn[] = "Ap11StartAp";
  PACCESS_POINT ap = MP_GET_AP(Port);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d[before]\n", kFn, Port->PortNumber, State(ap));
  ieee80211_vap* vap = Port->Vap;
  if (Port->PortType == WFDGO_PORT && vap->iv_11b_allowed == 0) {
    auto* go = ap->P2pGoHandle;
    if (wlan_p2p_GO_get_p2p_ie_len(go) == 0 || wlan_p2p_GO_get_p2p_ie(go) == nullptr) {
      MpLogPrint(0, "MP", nullptr, " %s : port=%d, Failed to start GO because the beacon ie is empty.\n", kFn,
                 Port->PortNumber);
      return NDIS_STATUS_FAILURE;
    }
  }
  SetState(ap, AP_STATE_STARTING);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d[after]\n", kFn, Port->PortNumber, State(ap));
  CancelScans(Port, kScanCancelAll);

  KMUTEX* mutex = &Port->Adapter->ConnectMutex;
  KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
  const NDIS_STATUS result = (NDIS_STATUS)wlan_mlme_start_bss(vap);
  KeReleaseMutex(mutex, FALSE);

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (result == kStatusAsync) {
    MpLogPrint(0, "MP", nullptr, "%s : AP vap will be started asynchronously 0x%X\n", kFn, result);
  } else if (result != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "MP", nullptr, "%s : failed with error code 0x%X\n", kFn, result);
    SetState(ap, AP_STATE_STOPPED);
    status = result == kStatusStackAsync ? kStatusAsync : result;
  } else {
    // A BSS that runs at once ends the platform's start here, as a later one does when the MLME reports it: the
    // start-AP task leaves its completion to the port layer either way.
    IndicateStartApComplete(Port, Ap11StartApContinue(Port, NDIS_STATUS_SUCCESS));
  }
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d[end]\n", kFn, Port->PortNumber, State(ap));
  return status;
}

NDIS_STATUS Ap11StartApContinue(PMP_PORT Port, NDIS_STATUS Status) {
  static const char kFn[] = "Ap11StartApContinue";
  if (Status != NDIS_STATUS_SUCCESS) return kStatusStartFailed;
  PACCESS_POINT ap = MP_GET_AP(Port);
  ieee80211_vap* vap = Port->Vap;
  if (Port->PortType == WFDGO_PORT) WfdIndicateGroupOpChan(Port);
  wlan_mlme_connection_up(vap);
  MpLogPrint(1, "MP", nullptr, "%s: vap up \n", kFn);
  IndicateLinkRates(Port);
  SetState(ap, AP_STATE_STARTED);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  Port11SetState(Port, MP_PORT_STATE_OP);
  ieee80211_channel* bss = vap->iv_bsschan;
  vap->iv_ic->ic_ap_obss_scan = ProtoConfig(Port->Adapter)->WfdApObssScan != 0 ? 1 : 0;
  if (vap->iv_ic->ic_ap_obss_scan && ieee80211_chan_is_real(bss) &&
      (bss->ic_flags & IEEE80211_CHAN_2GHZ) != 0 && (bss->ic_flags & IEEE80211_CHAN_HT40) != 0) {
    MpLogPrint(1, "MP", nullptr, "%s: start apobss timer\n", kFn);
    ieee80211_apobss_arm_timer(vap, IEEE80211_APOBSS_FIRST_MS);
  }
  return NDIS_STATUS_SUCCESS;
}

VOID Ap11CreateInfraComplete(PMP_PORT Port, ULONG Status) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  if (State(ap) == AP_STATE_STARTED) {
    // The BSS was started again (after a channel change, for one).
    if (Status != 0) {
      // The restart failed (its answer never came, say): the vdev is not up on the BSS's channel, so the BSS is not
      // marked up there; the access point stops and the platform hears of it.
      AP_LOG(kBitGeneral, 0, "Port(%u): the BSS's restart failed (status %u), stopping the AP.\n", Port->PortNumber,
             Status);
      QueueApStopped(Port, kIndicationReasonNone, "Ap11CreateInfraComplete");
      return;
    }
    wlan_mlme_connection_up(Port->Vap);
    if (Port->PortType == WFDGO_PORT) WfdIndicateGroupOpChan(Port);
    return;
  }
  const NDIS_STATUS status = Ap11StartApContinue(Port, (NDIS_STATUS)Status);
  // A start that failed leaves the access point stopped, so that the platform can start or stop it again; a stop
  // that ended the start (the access point stopping) settles the state itself.
  if (status != NDIS_STATUS_SUCCESS)
    InterlockedCompareExchange(&ap->ApState, AP_STATE_STOPPED, AP_STATE_STARTING);
  IndicateStartApComplete(Port, status);
}

NDIS_STATUS Ap11StopAp(PMP_PORT Port) {
  static const char kFn[] = "Ap11StopAp";
  PACCESS_POINT ap = MP_GET_AP(Port);
  AP_LOG(kBitPower, 1, "%s: Port=%d State=%d\n", kFn, Port->PortNumber, State(ap));
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[1]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  // Whoever stops the access point (the platform, a reset, the power, a port's end) ends a move of the coexistence
  // client, also one that has it stopped already: the move claims the access point again after its own stop.
  Ap11TakeBackCoexMove(Port);
  if (State(ap) == AP_STATE_STOPPED) return NDIS_STATUS_SUCCESS;
  SetState(ap, AP_STATE_STOPPING);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[2]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  CancelScans(Port, kScanCancelAll);
  wlan_mlme_set_appie(Port->Vap, 1, nullptr, 0);
  wlan_mlme_set_appie(Port->Vap, 2, nullptr, 0);
  // A channel switch is cancelled before the BSS stops, and a move already under way ends first: a move that
  // finished after the stop would start the BSS again on its new channel. Radar during the stop arms none.
  if (Port->Vap != nullptr) ieee80211_ap_chanswitch_cancel(Port->Vap);
  const NDIS_STATUS status = Port11StopResetBss(Port, StopFlags(Port), TRUE);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[3]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (Port->PortType == EXTAP2_PORT) ApIndicateStopAp(Port, kIndicationReasonNone);
  ApInitializeWlanConfig(Port);
  SetState(ap, AP_STATE_STOPPED);
  MpLogPrint(0, "MP", nullptr, "[AP-STATE]%s[4]: port=%d, state=%d\n", kFn, Port->PortNumber, State(ap));
  Port11SetState(Port, MP_PORT_STATE_INIT);
  return NDIS_STATUS_SUCCESS;
}

VOID Ap11TakeBackCoexMove(PMP_PORT Port) { InterlockedExchange(&MP_GET_AP(Port)->CoexMoveClaim, 0); }

// ----- The stack's events -----------------------------------------------------------------------------------------

VOID Ap11EventApStopped(PMP_PORT Port, ULONG Reason) {
  static const char kFn[] = "Ap11EventApStopped";
  if (Reason != kStoppedReasonDfs) {
    AP_LOG(kBitGeneral, 0, "Port(%u): AP is stopped. Unknown reason=%d\n", Port->PortNumber, Reason);
    return;
  }
  AP_LOG(kBitGeneral, 0, "%s: Port(%u): AP is stopped. Reason=IEEE80211_AP_STOPPED_REASON_CHANNEL_DFS\n", kFn,
         Port->PortNumber);
  QueueApStopped(Port, kStoppedReasonDfs, kFn);
}

VOID Ap11NotifyPauseResume(PMP_PORT Port, ULONG Resumed) {
  if (Resumed != 0) {
    if (Port->PortType == WFDGO_PORT) WfdIndicateGroupOpChan(Port);
    return;
  }
  MpLogPrint(1, "MP", nullptr, "Port(%u): AP is suspended probably due to Channel switch.\n", Port->PortNumber);
}

VOID Ap11NotifyLinkSpeed(PMP_PORT Port, ULONG First, ULONG Second) { Mp11IndicateLinkSpeed(Port, First, Second); }

VOID Ap11NotifyDeviceError(PMP_PORT Port) {
  MpLogPrint(0, "MP", nullptr, "%s: Do internal reset\n", "Ap11NotifyDeviceError");
  Mp11InternalReset(Port->Adapter);
}

VOID Ap11ChannelSwitch(PMP_PORT Port, struct ieee80211_channel* Channel, ULONG Phymode) {
  static const char kFn[] = "Ap11ChannelSwitch";
  ieee80211_vap* vap = Port->Vap;
  const ULONG number = ieee80211_chan_is_real(Channel) ? Channel->ic_ieee : 0;
  MpLogPrint(1, "MP", nullptr, "%s: channel = %d, phymode = %d\n", kFn, number, Phymode);
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->WfdEnable2GHT40 == 0 && vap->iv_11b_allowed == 0 && (Phymode == 11 || Phymode == 12)) {
    Phymode = 8;
    MpLogPrint(1, "MP", nullptr, "%s: phymode downgraded to %d for GO.\n", kFn, Phymode);
  }
  if (ic->ic_start_ecsa != nullptr) ic->ic_start_ecsa(ic, number, Phymode);
  if (vap->iv_bss != nullptr) ieee80211_beacon_template_update(vap->iv_bss);
}

// ----- The port base's notifications ---------------------------------------------------------------------------------

NDIS_STATUS Ap11ResetStart(PMP_PORT Port, ULONG) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  AP_LOG(kBitPower, 1, "%s: Port=%d State=%d\n", "Ap11ResetStart", Port->PortNumber, State(ap));
  Ap11TakeBackCoexMove(Port);
  const LONG state = State(ap);
  if (state == AP_STATE_STARTING || state == AP_STATE_STARTED) Ap11StopAp(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11SetPower(PMP_PORT Port, ULONG PowerEvent, PVOID, ULONG Channel) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  AP_LOG(kBitPower, 1, "%s: Port=%d State=%d\n", "Ap11SetPower", Port->PortNumber, State(ap));
  ap->ApChannel = (USHORT)Channel;
  if (PowerEvent == 1) return NDIS_STATUS_SUCCESS;
  // The vap goes with the power: a move of the coexistence client must not reach it afterwards.
  Ap11TakeBackCoexMove(Port);
  // An access point still starting goes too: its vdev start can no longer be answered, and the platform's start
  // task ends here instead of waiting for ever.
  const LONG state = State(ap);
  if (state == AP_STATE_STARTING || state == AP_STATE_STARTED) Ap11StopAp(Port);
  if (state == AP_STATE_STARTING) IndicateStartApComplete(Port, NDIS_STATUS_FAILURE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11OnSurpriseRemoval(PMP_PORT Port) {
  // The device is gone: no move of the coexistence client may start the access point on it again.
  Ap11TakeBackCoexMove(Port);
  if (Port->Vap != nullptr) wlan_mlme_connection_down(Port->Vap);
  Port11StopResetBss(Port, kStopFlagsInRecovery, FALSE);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11OnTargetAssertStart(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  Ap11TakeBackCoexMove(Port);
  if (Port->Vap != nullptr) {
    wlan_mlme_connection_down(Port->Vap);
    wlan_mlme_cancel(Port->Vap);
  }
  Port11StopResetBss(Port, kStopFlagsInRecovery, FALSE);
  ap->ApChannel = (USHORT)Ap11GetCurrentChannel(Port);
  if (ap->ApChannel == 0) ap->ApChannel = (USHORT)Ap11GetDefaultChannel(Port);
  if (State(ap) == AP_STATE_STARTED) Ap11StopAp(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11OnTargetAssertEnd(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  ap->ApChannel = (USHORT)Ap11GetCurrentChannel(Port);
  if (ap->ApChannel == 0) ap->ApChannel = (USHORT)Ap11GetDefaultChannel(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11NotifyResetEnd(PMP_PORT Port, ULONG PhyState) {
  if (Port->PortType == EXTAP_PORT && MP_GET_AP(Port)->DeferredVdev != 0 && PhyState >= 1 && PhyState <= 3 &&
      Port->Vap != nullptr) {
    ieee80211_vap* vap = Port->Vap;
    if (vap->iv_vdev != nullptr) {
      wlan_vap_delete_vdev(vap);
      if (vap->iv_ic->ic_vap_delete_vdev != nullptr) vap->iv_ic->ic_vap_delete_vdev(vap);
    }
  }
  return NDIS_STATUS_SUCCESS;
}

ULONG Ap11GetCurrentChannel(PMP_PORT Port) {
  if (Port->Vap == nullptr) return 0;
  ieee80211_channel* chan = wlan_get_current_channel(Port->Vap, 0);
  return ieee80211_chan_is_real(chan) ? chan->ic_ieee : 0;
}

ULONG Ap11GetDefaultChannel(PMP_PORT Port) { return ApConfig(Port->Adapter)->defaultApChannel; }

NDIS_STATUS Ap11RestoreChannel(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return NDIS_STATUS_SUCCESS;
  // The PHY mode saved at suspend, then the channel kept across the power transition.
  if (wlan_set_desired_phymode(vap, Port->phymode) != STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  const ULONG channel = MP_GET_AP(Port)->ApChannel;
  if (channel != 0 && wlan_set_channel(vap, channel) != STATUS_SUCCESS)
    MpLogPrint(0, "MP", nullptr, "Port(%u): AP unable to restore channel %u.\n", Port->PortNumber, channel);
  return NDIS_STATUS_SUCCESS;
}

// ----- WDI start-AP task helpers -----------------------------------------------------------------------------------

NDIS_STATUS Ap11ChangeGOToSapSubtype(PMP_PORT Port, ULONG PortType) {
  static const char kFn[] = "Ap11ChangeGOToSapSubtype";
  AP_LOG(kBitWfd, 1, "%s: PortType =%u\n", kFn, PortType);
  PACCESS_POINT ap = MP_GET_AP(Port);
  if (ap->P2pGoHandle == nullptr) {
    AP_LOG(kBitWfd, 0, "%s: ERROR: P2pHandle error\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  if (Port->Vap == nullptr) {
    AP_LOG(kBitWfd, 0, "%s: ERROR: vap error\n", kFn);
    return NDIS_STATUS_FAILURE;
  }
  if (wlan_p2p_GO_prepare_sap_switch(ap->P2pGoHandle) != 0) return NDIS_STATUS_FAILURE;
  ApSetGOBasicWlanParmaters(Port, PortType, Port->Vap);
  ApInitializeWlanConfig(Port);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Ap11Enable80211bDevices(PMP_PORT Port) {
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return NDIS_STATUS_FAILURE;
  ieee80211_channel* chan = wlan_get_current_channel(vap, 0);
  if (!ieee80211_chan_is_real(chan)) {
    MpLogPrint(0, "MP", nullptr, "%s: ERROR: Cannot get current channel.\n", "Ap11Enable80211bDevices");
    return NDIS_STATUS_FAILURE;
  }
  vap->iv_11b_allowed = 1;
  ieee80211_p2p_setup_rates(vap);
  if ((chan->ic_flags & IEEE80211_CHAN_2GHZ) != 0) {
    wlan_set_param(vap, IEEE80211_MGMT_RATE, 2);
    wlan_set_param(vap, IEEE80211_MCAST_RATE, 1000);
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- Indications --------------------------------------------------------------------------------------------------

VOID ApIndicateStopAp(PMP_PORT Port, ULONG Reason) {
  SendReasonIndication(Port->Adapter, "ApIndicateStopAp", WDI_MSG_INDICATION_STOP_AP,
                       0x40050000u | WDI_MSG_INDICATION_STOP_AP, Reason);
}

VOID ApIndicateCanSustainAp(PADAPTER Adapter) {
  SendReasonIndication(Adapter, "ApIndicateCanSustainAp", WDI_MSG_INDICATION_CAN_SUSTAIN_AP,
                       0x40050000u | WDI_MSG_INDICATION_CAN_SUSTAIN_AP, kIndicationReasonNone);
}

// ----- Rates and the group owner's pass-through -------------------------------------------------------------------

namespace {
ULONG LastRate(PMP_PORT Port, ULONG Kind, int Which) {
  ieee80211_vap* vap = Port->Vap;
  if (vap == nullptr) return 0;
  ieee80211_radio* ic = vap->iv_ic;
  ULONG rate = 0;
  if (ic->ic_node_getrate != nullptr && vap->iv_bss != nullptr) rate = (ULONG)ic->ic_node_getrate(vap->iv_bss, Kind);
  if (rate != 0) return rate;
  ULONG rates[2] = {0, 0};
  wlan_get_linkrate(vap, &rates[0], &rates[1]);
  return rates[Which] / 1000;
}
}  // namespace

// The group owner's connected peer: a station of its vap, found as a station port finds its peer.
NDIS_STATUS Ap11GetConnectedPeer(PMP_PORT Port, UCHAR PeerAddress[6]) {
  return StaGetConnectedPeerAddress(Port, PeerAddress);
}

ULONG Ap11GetLastRcvRate(PMP_PORT Port) { return LastRate(Port, 3, 0); }
ULONG Ap11GetLastXmitRate(PMP_PORT Port) { return LastRate(Port, 2, 1); }

NDIS_STATUS Ap11P2pGoSetParam(PMP_PORT Port, ULONG Parameter, ULONG Value) {
  const NTSTATUS rc = wlan_p2p_go_set_param(MP_GET_AP(Port)->P2pGoHandle, Parameter, Value);
  if (rc != 0)
    MpLogPrint(0, "MP", nullptr, "%s: Error: wlan_p2p_go_set_param(type=%d, value=%d) returns err=0x%x.\n",
               "Ap11P2pGoSetParam", Parameter, Value, rc);
  return (NDIS_STATUS)rc;
}

NDIS_STATUS Ap11P2pGoSetNoa(PMP_PORT Port, ULONG Count, const UCHAR* Schedule) {
  static_assert(sizeof(wlan_p2p_go_noa_entry) == 6 && offsetof(wlan_p2p_go_noa_entry, offset_next_tbtt) == 2 &&
                    offsetof(wlan_p2p_go_noa_entry, duration) == 4,
                "a schedule entry is the 6-octet layout the power-save command hands over");
  return (NDIS_STATUS)wlan_p2p_GO_set_noa_schedule(MP_GET_AP(Port)->P2pGoHandle, Count,
                                                   (const wlan_p2p_go_noa_entry*)Schedule);
}

VOID Ap11GoLinkDevice(PMP_PORT Port, ieee80211_p2p* Device) {
  auto* go = MP_GET_AP(Port)->P2pGoHandle;
  if (go != nullptr) wlan_p2p_go_set_p2p_device(go, Device);
}

VOID Ap11DeleteGoObject(PMP_PORT Port) {
  PACCESS_POINT ap = MP_GET_AP(Port);
  auto* go = ap->P2pGoHandle;
  if (go == nullptr) return;
  if (go->prot_go != nullptr) wlan_p2p_prot_go_detach(go);
  // The owner object deletes its vap with it.
  wlan_p2p_GO_delete(go);
  ap->P2pGoHandle = nullptr;
}

// The group owner's firmware statistics feed the link-rate monitor of its port.
VOID P2pNotifyFwStats(void* Port, ...) { P2pHandleFwStatisticsEvent((PMP_PORT)Port); }
