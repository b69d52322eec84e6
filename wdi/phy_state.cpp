// The radio's PHY state: a change of the hardware switch handed to the adapter, and the work item that turns the
// radio on or off with the data path drained, tells the ports, keeps the desired state and reports it.
#include <cstddef>

#include "core/adapter_lifecycle.h"
#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/ol_txrx.h"
#include "offload/ol_softc.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "umac/core/radio_ops.h"
#include "umac/mgmt/scan_table.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

constexpr ULONG kSnapshotTag = VK_TAG('C', 'v', 'n', '1');
constexpr ULONG kPhyStateRadioOn = 0x2000;
constexpr ULONG kResetTypeRadioOff = 0x3000;
constexpr ULONG kRadioOnClearBits = MP_ADAPTER_RADIO_OFF | 0x24u;
constexpr ULONG kRadioOnWaitMs = 1000;

// What the work item keeps of port 0's connection while the radio goes down: the access point it was with.
struct PhyStateSnapshot {
  UCHAR Bssid[6];
};

// The registry name of the state, by port 0's PHY index and the bands the adapter has (its PHY list is b, a, g, n
// with both bands, b, g, n on 2.4 GHz alone and a, n on 5 GHz alone).
const char16_t* NicStateName(ULONG PhyIndex, ULONG BandCapability) {
  static const char16_t* const kNames[4][3] = {
      {u"g11bNicState", u"g11bNicState", u"g11aNicState"},
      {u"g11aNicState", u"g11gNicState", u"g11nNicState"},
      {u"g11gNicState", u"g11nNicState", u"g11bNicState"},
      {u"g11nNicState", u"g11bNicState", u"g11bNicState"},
  };
  return PhyIndex < 4 && BandCapability < 3 ? kNames[PhyIndex][BandCapability] : u"g11bNicState";
}

UNICODE_STRING Name(const char16_t* s) {
  USHORT bytes = 0;
  while (s[bytes / sizeof(WCHAR)] != 0) bytes += sizeof(WCHAR);
  return {bytes, (USHORT)(bytes + sizeof(WCHAR)), const_cast<PWSTR>(s)};
}

PNIC NicOf(PADAPTER a) { return (PNIC)a->pNic; }
ieee80211_radio* RadioOf(PADAPTER a) { return (ieee80211_radio*)ol_cvn_softc_of(a); }

void RadioOn(PADAPTER a) {
  Hw11RadioOn(NicOf(a));
  Hw11LedOn(NicOf(a));
  MpAdapterClearStatus(a, kRadioOnClearBits);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) Port11NotifyResetEnd(port, kPhyStateRadioOn);
  }
  TalTxRxWaitEvent(a, kRadioOnWaitMs);
  if (ieee80211_radio* ic = RadioOf(a)) {
    wlan_thermal_start(ic);
    wlan_thermal_set_throttle_level(ic, 0);
  }
  MP_LOG(MP_DBG_GENERAL, 1, "Radio turned on.\n");
}

void RadioOff(PADAPTER a, const PhyStateSnapshot& snapshot) {
  NdisAcquireSpinLock(&a->StatusLock);
  MpAdapterSetStatus(a, MP_ADAPTER_RADIO_OFF);
  NdisReleaseSpinLock(&a->StatusLock);
  MpPauseCountEnter(a);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = MpAdapterPort(a, i)) Port11NotifyResetStart(port, kResetTypeRadioOff);
  }
  if (ieee80211_radio* ic = RadioOf(a)) wlan_thermal_stop(ic);
  TalTxRxResetEvent(a);
  Hw11Pause(NicOf(a));
  static const UCHAR kNone[6] = {};
  PMP_PORT first = MpAdapterPort(a, 0);
  if (first != nullptr && first->Vap != nullptr && RtlCompareMemory(snapshot.Bssid, kNone, 6) != 6) {
    // The access point the radio leaves is the first to age out of the scan table.
    if (ieee80211_scan_entry* entry = wlan_scan_table_find_macaddr(first->Vap, snapshot.Bssid)) {
      wlan_scan_entry_lock(entry);
      wlan_scan_entry_reset_timestamp(entry);
      wlan_scan_entry_unlock(entry);
      wlan_scan_entry_remove_reference(entry);  // the find's reference
    }
    MP_LOG(MP_DBG_GENERAL, 1, "set the activeAP to oldest.\n");
  }
  Hw11RadioOff(NicOf(a));
  Hw11LedOff(NicOf(a));
  MpPauseCountLeave(a);
  MP_LOG(MP_DBG_GENERAL, 1, "Radio turned off.\n");
}

// The desired state as WDI's radio-state task asked for it: in the NIC, in the ports, and in the registry.
void KeepDesiredState(PADAPTER a, UCHAR Requested) {
  const UCHAR on = Requested ? 1 : 0;
  Hw11SetSwRadioState(NicOf(a), on);
  PMP_PORT first = MpAdapterPort(a, 0);
  const ULONG phy = first != nullptr ? first->PhyIndex : 0;
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    PMP_PORT port = MpAdapterPort(a, i);
    if (port != nullptr && phy < MP_MAX_PHY_TYPES) port->RadioOnByPhy[phy] = on;
  }
  a->LastRadioState = on;
  const MpRegEntry entry = {Name(NicStateName(phy, a->BandCapability)), MP_REG_INTEGER, 0, 1, 1, 0, 1, nullptr,
                            nullptr};
  UCHAR value = on;
  MpSaveRegistryValue(a->MiniportAdapterHandle, &value, &entry, 1);
}

// Whether WDI's radio-state task waits in its slot (with its header and request id). It may have been ended
// meanwhile (a surprise removal fails the waiting task).
bool RadioStateTaskWaiting(PADAPTER a, WDI_MESSAGE_HEADER* Header = nullptr, PVOID* RequestId = nullptr) {
  PWDI_ADAPTER_STATE state = MpWdiState(a);
  if (state == nullptr) return false;
  NdisAcquireSpinLock(&state->PendingTaskLock);
  const bool waiting =
      state->PendingTaskCmd.RowIndex != 0 && state->PendingTaskCmd.Oid == OID_WDI_TASK_SET_RADIO_STATE;
  if (Header != nullptr) *Header = state->PendingTaskCmd.Header;
  if (RequestId != nullptr) *RequestId = state->PendingTaskCmd.RequestId;
  NdisReleaseSpinLock(&state->PendingTaskLock);
  return waiting;
}

void CompleteRadioStateTask(PADAPTER a, NDIS_STATUS Status) {
  if (MpWdiState(a) == nullptr) return;
  WDI_MESSAGE_HEADER header;
  PVOID request_id = nullptr;
  const bool waiting = RadioStateTaskWaiting(a, &header, &request_id);
  header.Status = Status;
  if (waiting) {
    WdiIndicateStatus(a, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, request_id, &header,
                      sizeof(header));
  }
  MpSyncRadioStateToAcpi(a);
}

// A change the work-item dispatcher drops unrun (it stopped with the change still queued, for instance while the
// adapter's power was paused): the item is freed, or nothing would.
VOID PhyStateChangeDropped(PVOID, PMP_WORK_ITEM WorkItem) { MpWorkItemFree(WorkItem); }

}  // namespace

BOOLEAN MpQueuePHYStateChange(PADAPTER Adapter) {
  PMP_WORK_ITEM work = MpWorkItemAlloc(Adapter->MiniportAdapterHandle);
  if (work == nullptr) return FALSE;
  MpWorkItemSetDropRoutine(work, PhyStateChangeDropped);
  MpWorkItemQueue(work, MpPHYStateChangeWorkItem, Adapter, 0, 0, 0);
  return TRUE;
}

VOID Mp11HandlePhyStateChange(PADAPTER Adapter, BOOLEAN HwRadioOn) {
  if (!Hw11GetSwRadioState(NicOf(Adapter))) {
    MpWdiIndicateRadioStatus(Adapter);
    return;
  }
  // A radio-state task waiting for its work item keeps its request: that work item takes the switch's state with it
  // and answers the task once. This change is queued behind it.
  if (!(Adapter->PhyStateByWdi && RadioStateTaskWaiting(Adapter))) {
    Adapter->PhyStateByWdi = 0;
    Adapter->RadioOn = HwRadioOn ? 1 : 0;
  }
  MpQueuePHYStateChange(Adapter);
}

VOID MpPHYStateChangeWorkItem(PVOID Context, PMP_WORK_ITEM WorkItem) {
  auto* a = (PADAPTER)Context;
  auto* snapshot = (PhyStateSnapshot*)MpAllocateMemory(a->MiniportAdapterHandle, sizeof(PhyStateSnapshot),
                                                       kSnapshotTag, 16, "MpPHYStateChangeWorkItem", 3299, 0);
  if (snapshot == nullptr) {
    // The change is not made; a radio task waiting for it is failed rather than left waiting for good.
    if (a->PhyStateByWdi) {
      KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
      CompleteRadioStateTask(a, NDIS_STATUS_RESOURCES);
      KeReleaseMutex(&a->AdapterMutex, FALSE);
    }
    MpWorkItemFree(WorkItem);
    return;
  }
  RtlZeroMemory(snapshot, sizeof(*snapshot));
  if (PMP_PORT first = MpAdapterPort(a, 0)) PortGetConnectedPeerAddress(first, snapshot->Bssid);

  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  bool forced = false;
  if (a->PhyStateByWdi && a->PhyStateForce) {
    a->PhyStateForce = 0;
    forced = true;
  }
  // The radio-state task's request, unless the hardware switch went off since it was asked: the switch holds.
  const bool task = a->PhyStateByWdi && RadioStateTaskWaiting(a);
  const UCHAR requested = a->RadioOn;
  if (task && !Hw11GetHwRadioState(NicOf(a))) a->RadioOn = 0;
  const bool off = MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF);
  if (a->RadioOn) {
    if (off || forced) RadioOn(a);
  } else if (!off || forced) {
    RadioOff(a, *snapshot);
  }
  if (task) KeepDesiredState(a, requested);
  MpWdiIndicateRadioStatus(a);
  if (task) CompleteRadioStateTask(a, NDIS_STATUS_SUCCESS);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  MpFreeMemory(snapshot);
  MpWorkItemFree(WorkItem);
}
