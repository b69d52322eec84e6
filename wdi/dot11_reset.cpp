// The dot11 reset of a port on the adapter's work-item thread: the data path drained, the port told, the 802.11
// stack reset, the port's defaults and (for the station of port 0) its address set again, the task answered.
#include "core/adapter_lifecycle.h"
#include "core/internal_reset.h"
#include "core/log.h"
#include "platform/ndis/ndis_oid.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "wdi/oid_entry.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

constexpr ULONG kConnectRequested = 2, kDisconnected = 1;
constexpr ULONG kResetKind = 1;
constexpr ULONG kResetFlagDefaults = 0x4;  // reset types 2 and 3
constexpr ULONG kVapParamA = 22, kVapParamB = 23;
constexpr ULONG kTxWaitPolls = 5, kTxWaitMs = 20;
constexpr NDIS_STATUS kMacChangeFailed = 0x80010003;

ULONG ResetFlags(ULONG type) { return type == 1 ? 2u : type == 2 ? 4u : type == 3 ? 6u : 0u; }

// Stops port 0's station and creates it anew with the requested address; answers the port the reset goes on with.
PMP_PORT ChangeAddress(PMP_PORT port, const UCHAR* address, NDIS_STATUS* status) {
  MpLogPrint(0, "MP", nullptr, "%s: change to new mac(%02x:%02x:%02x:%02x:%02x:%02x)\n", "MpDot11ResetWorkItem",
             address[0], address[1], address[2], address[3], address[4], address[5]);
  PADAPTER adapter = port->Adapter;
  const ULONG number = port->PortNumber, index = port->PortIndex;
  Port11TerminatePort(port);
  PMP_PORT created = nullptr;
  if (Port11CreatePort(port, EXTSTA_PORT, address, &created) != NDIS_STATUS_SUCCESS) created = nullptr;
  MpLogPrint(0, "MP", nullptr, "%s: Old Port=%p \n", "MpDot11ResetWorkItem", (void*)port);
  if (created == nullptr) {
    *status = kMacChangeFailed;
    MpLogPrint(0, "MP", nullptr, "%s: Port=%u Reset Change MAC failed%x\n", "MpDot11ResetWorkItem", number,
               (unsigned)*status);
    // The old record is freed whatever happened: the slot holds the port the port base put back in its place (a
    // port of the old type), or nothing.
    return index < MP_MAX_PORTS ? (PMP_PORT)MpAdapterPort(adapter, index) : nullptr;
  }
  created->OperationMode = 1;
  NDIS_STATUS restarted = Port11RestartPort(created);
  if (restarted != NDIS_STATUS_SUCCESS) {
    *status = restarted;
    MpLogPrint(0, "MP", nullptr, "%s: restart of the new port failed 0x%x\n", "MpDot11ResetWorkItem",
               (unsigned)restarted);
  }
  if (created->Vap != nullptr) {
    RtlCopyMemory(created->HardwareMacAddress, wlan_vap_get_hw_macaddr(created->Vap), 6);
    RtlCopyMemory(created->CurrentMacAddress, wlan_vap_get_macaddr(created->Vap), 6);
  }
  MpLogPrint(0, "MP", nullptr, "%s: Change MAC to New Port=%p \n", "MpDot11ResetWorkItem", (void*)created);
  return created;
}

}  // namespace

VOID MpDot11ResetComplete(PMP_PORT Port, const MP_DOT11_RESET_REQUEST* Request) {
  if (Request->SetDefaultMib && (Request->ResetType == 2 || Request->ResetType == 3)) MpResetPortState(Port);
}

VOID MpDot11ResetWorkItem(PVOID Context, PMP_WORK_ITEM) {
  auto port = (PMP_PORT)Context;
  PADAPTER a = port->Adapter;
  KeWaitForSingleObject(&a->PortMutex, Executive, KernelMode, FALSE, nullptr);
  LARGE_INTEGER frequency;
  const LARGE_INTEGER before = KeQueryPerformanceCounter(&frequency);
  KeWaitForSingleObject(&a->AdapterMutex, Executive, KernelMode, FALSE, nullptr);
  const LARGE_INTEGER after = KeQueryPerformanceCounter(nullptr);
  if (frequency.QuadPart > 0) {
    a->Dot11ResetMutexWaitUs = (ULONGLONG)(after.QuadPart - before.QuadPart) * 1000000ull / frequency.QuadPart;
  }
  NdisAcquireSpinLock(&a->StatusLock);
  MpAdapterSetStatus(a, MP_ADAPTER_DOT11_RESET);
  NdisReleaseSpinLock(&a->StatusLock);
  MpPauseCountEnter(a);

  const MP_DOT11_RESET_REQUEST request = port->ResetRequest;
  const bool radio_off = MpAdapterTestStatus(a, MP_ADAPTER_RADIO_OFF);
  if (port->Vap != nullptr) {
    if (port->ConnectionState == kConnectRequested) Port11NotifyReset(port);
    if (!radio_off) {
      Port11NotifyResetStart(port, request.ResetType);
      MpEventDot11Reset(port);
    }
  }
  const MP_RESET_REQUEST reset = {kResetKind, ResetFlags(request.ResetType)};
  NDIS_STATUS status = MpResetInternalRoutine(a, &reset, port);
  MpDot11ResetComplete(port, &request);

  port->ConnectionState = kDisconnected;
  if (port->Vap != nullptr) {
    wlan_set_param_ex(port->Vap, kVapParamA, 0);
    wlan_set_param_ex(port->Vap, kVapParamB, 0);
    if (!radio_off) Port11NotifyResetEnd(port, request.ResetType);
  }
  for (ULONG i = 0; i < kTxWaitPolls && ReadAcquire(&port->PendingTxNBL) != 0; i++) NdisMSleep(kTxWaitMs * 1000);
  if (ReadAcquire(&port->PendingTxNBL) != 0) {
    MP_LOG(MP_DBG_HANG_CHECK, 0, "Port->PendingTxNBL=%d\n", (int)ReadAcquire(&port->PendingTxNBL));
  }
  if (ReadAcquire(&port->IndicatedRxNBL) != 0) {
    MP_LOG(MP_DBG_HANG_CHECK, 0, "Port->IndicatedRxNBL=%d\n", (int)ReadAcquire(&port->IndicatedRxNBL));
  }
  if ((port->PortType == EXTSTA_PORT || port->PortType == EXTSTA2_PORT) && (reset.Flags & kResetFlagDefaults) &&
      request.SetDefaultMib) {
    Sta11ResetAssocParams(port);
  }

  WDI_MESSAGE_HEADER header = port->ResetHeader;
  PVOID request_id = port->ResetRequestId;
  PNDIS_OID_REQUEST oid = port->PendingOidRequest;
  port->PendingOidRequest = nullptr;
  // A request the port held back and replayed is the driver's copy at the head of the port's queue: the platform's
  // own request is the one to answer, and the copy leaves the queue.
  const bool held_back = oid != nullptr && oid == MpWdiPortQueuedRequest(port);

  const ULONG number = port->PortNumber;
  static const UCHAR kNone[6] = {};
  if (port->PortNumber == 0 && port->PortType == EXTSTA_PORT && RtlCompareMemory(request.MacAddress, kNone, 6) != 6 &&
      RtlCompareMemory(request.MacAddress, port->CurrentMacAddress, 6) != 6) {
    port = ChangeAddress(port, request.MacAddress, &status);
    if (port != nullptr) {
      port->ResetHeader = header;
      port->ResetRequestId = request_id;
    }
  } else if (port->PortType == WFDGO_PORT) {
    port->PostResetWord = 0;
  }

  MpPauseCountLeave(a);
  MpAdapterClearStatus(a, MP_ADAPTER_DOT11_RESET);
  MpLogPrint(0, "MP", nullptr, "%s: Port=%u Reset completed asynchronously with status %x\n", "MpDot11ResetWorkItem",
             number, (unsigned)status);
  KeReleaseMutex(&a->AdapterMutex, FALSE);
  WdiIndicateStatus(a, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE, request_id, &header,
                    sizeof(header));
  if (oid != nullptr && !held_back) {
    MPLogOidCompletionStatus(a, NDIS_STATUS_SUCCESS, oid, 0);
    NdisMOidRequestComplete(a->MiniportAdapterHandle, oid, NDIS_STATUS_SUCCESS);
  }
  KeReleaseMutex(&a->PortMutex, FALSE);
  // Outside the port mutex: the completion replays what the port still holds back.
  if (held_back) MpOidRequestComplete(port, a->MiniportAdapterHandle, oid, NDIS_STATUS_SUCCESS);
}
