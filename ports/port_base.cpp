// The port base: allocation and creation of port records by type, operation-mode changes, the lifecycle and
// notification entry points dispatched to the role code, and the bounded waits for the vap's events.
#include <cstddef>

#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "datapath/dp_neighbours.h"
#include "ports/ap.h"
#include "ports/nic_accessors.h"
#include "ports/port_neighbours.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/channel.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_events.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/scan_api.h"
#include "wdi/oid_entry.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

#define PORT_LOG(Level, ...) MP_LOG(MP_DBG_GENERAL, (Level), __VA_ARGS__)

constexpr NDIS_STATUS kInvalidParameter = NDIS_STATUS_INVALID_PARAMETER;  // 0xC000000D

ULONG OperationModeOf(ULONG type) {
  switch (type) {
    case EXTSTA_PORT:
    case EXTSTA2_PORT: return DOT11_OPERATION_MODE_EXTENSIBLE_STATION;
    case EXTAP_PORT:
    case EXTAP2_PORT: return DOT11_OPERATION_MODE_EXTENSIBLE_AP;
    case WFDDEV_PORT: return DOT11_OPERATION_MODE_WFD_DEVICE;
    case WFDCLIENT_PORT: return DOT11_OPERATION_MODE_WFD_CLIENT;
    case WFDGO_PORT: return DOT11_OPERATION_MODE_WFD_GROUP_OWNER;
    default: return 0;
  }
}

VOID SetFlags(PMP_PORT Port, ULONG Bits) { InterlockedOr(&Port->Flags, (LONG)Bits); }
VOID ClearFlags(PMP_PORT Port, ULONG Bits) { InterlockedAnd(&Port->Flags, ~(LONG)Bits); }

VOID TakeMutex(PMP_PORT Port) { KeWaitForSingleObject(&Port->PortMutex, Executive, KernelMode, FALSE, nullptr); }
VOID GiveMutex(PMP_PORT Port) { KeReleaseMutex(&Port->PortMutex, FALSE); }

// The role code a port type is dispatched to: the access-point role also runs the group owner and the second AP
// type, the Wi-Fi Direct client role the second station type.
enum class PortRole { Station, AccessPoint, Device, Client, Reserved7, Unknown };
PortRole RoleOf(ULONG PortType) {
  switch (PortType) {
    case EXTSTA_PORT: return PortRole::Station;
    case EXTAP_PORT:
    case WFDGO_PORT:
    case EXTAP2_PORT: return PortRole::AccessPoint;
    case WFDDEV_PORT: return PortRole::Device;
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: return PortRole::Client;
    case RESERVED7_PORT: return PortRole::Reserved7;
    default: return PortRole::Unknown;
  }
}

// The role initialiser of the type; `Status` is 0xC000000D for a type without one.
NDIS_STATUS InitializeRole(PMP_PORT Port, bool* Known) {
  *Known = true;
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station:
      StaCcxInitialize(Port);
      return Sta11InitializeStation(Port);
    case PortRole::AccessPoint: return Ap11InitializeAp(Port);
    case PortRole::Device: return P2pWfd11InitializePort(Port);
    case PortRole::Client: return P2pClient11InitializePort(Port);
    default: *Known = false; return kInvalidParameter;
  }
}

NTSTATUS ObtainScanRequestor(PMP_PORT Port) {
  if (Port->Vap == nullptr) return STATUS_SUCCESS;
  ULONG requestor = 0;
  const NTSTATUS status = wlan_scan_get_requestor_id(Port->Vap, "Port", &requestor);
  if (status == STATUS_SUCCESS) Port->ScanRequestorId = (USHORT)requestor;  // the scan API's ids are 16-bit
  return status;
}

VOID WaitEvent(PMP_PORT Port, ULONG Ms, PCSTR Function, PCSTR Triggered, PCSTR Waiting, BOOLEAN* Signalled) {
  *Signalled = NdisWaitEvent(&Port->VapEvent, Ms);
  if (*Signalled)
    PORT_LOG(1, Triggered, Function, Port->PortNumber);
  else
    PORT_LOG(0, Waiting, Function, Port->PortNumber);
}

}  // namespace

VOID Port11WaitMs(ULONG Milliseconds) {
  if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
    for (ULONG us = 0; us < Milliseconds * 1000; us += 25) KeStallExecutionProcessor(25);
  } else {
    NdisMSleep(Milliseconds * 1000);
  }
}

// ----- Allocation and initialisation ---------------------------------------------------------------------------------

NDIS_STATUS Port11AllocatePort(PADAPTER Adapter, ULONG PortType, const UCHAR* MacAddress, PMP_PORT* Port) {
  *Port = nullptr;
  PMP_PORT port = nullptr;
  NDIS_STATUS status;
  switch (RoleOf(PortType)) {
    case PortRole::Station: status = Sta11AllocateStation(Adapter, PortType, MacAddress, &port); break;
    case PortRole::AccessPoint: status = Ap11AllocateAp(Adapter, PortType, MacAddress, &port, nullptr, 0); break;
    case PortRole::Device: status = P2pWfd11AllocatePort(Adapter, MacAddress, &port); break;
    case PortRole::Client: status = P2pClient11AllocatePort(Adapter, PortType, MacAddress, &port); break;
    default:
      PORT_LOG(0, "Attempting to allocated unrecognized port type %d\n", PortType);
      return kInvalidParameter;
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // A record the role handed back despite its failure is freed as the type it was made for.
    if (port != nullptr) {
      port->PortType = PortType;
      Port11FreePortByType(port);
    }
    return status;
  }
  NdisAllocateSpinLock(&port->Lock);
  NdisAllocateSpinLock(&port->ResponseLock);
  KeInitializeMutex(&port->PortMutex, 0xFFFF);
  NdisInitializeEvent(&port->VapEvent);
  KeInitializeEvent(&port->hStatisticsEvent, NotificationEvent, FALSE);
  PORT_LOG(2, "%s KeInitializeEvent hStatisticsEvent %p, Port number=%u\n", "Port11AllocatePort",
           (void*)&port->hStatisticsEvent, 0u);
  port->MiniportAdapterHandle = Adapter->MiniportAdapterHandle;
  port->Adapter = Adapter;
  port->PortType = PortType;
  port->OperationMode = OperationModeOf(PortType);
  Port11SetState(port, MP_PORT_STATE_INIT);
  port->PortAttributes = 0;
  port->SecondaryPort = 0;
  port->PortNumber = 0;
  // No slot yet, so no bit in the adapter's per-port masks: the list gives the port its index when it is added.
  port->PortIndex = MP_PORT_NUMBER_NONE;
  port->Flags = MP_PORT_FLAG_PAUSED;
  port->PauseCount = 1;
  port->ZeroWord = 0;
  RtlZeroMemory(port->ZeroRecords, sizeof(port->ZeroRecords));
  InterlockedExchange(&port->ClearedCounters[0], 0);
  InterlockedExchange(&port->ClearedCounters[1], 0);
  *Port = port;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Port11InitializePort(PMP_PORT Port) {
  bool known = false;
  NDIS_STATUS status = InitializeRole(Port, &known);
  if (!known) {
    PORT_LOG(0, "Attempting to initialize unrecognized port type %d\n", Port->PortType);
    return status;
  }
  if (status == NDIS_STATUS_SUCCESS) ObtainScanRequestor(Port);
  return status;
}

// ----- Creation anew and the operation mode -----------------------------------------------------------------------

NDIS_STATUS Port11CreatePort(PMP_PORT OldPort, ULONG PortType, const UCHAR* NewMacAddress, PMP_PORT* NewPort) {
  PADAPTER adapter = OldPort->Adapter;
  *NewPort = nullptr;
  const ULONG number = OldPort->PortNumber, index = OldPort->PortIndex;
  const ULONG attributes = OldPort->PortAttributes, secondary = OldPort->SecondaryPort;
  PMP_PORT_ATTACHED_OBJECT attached = OldPort->AttachedObjects;
  PNDIS_OID_REQUEST pending = OldPort->PendingOidRequest;
  const ULONG cookie = OldPort->PortCookie;
  const UCHAR streaming = (UCHAR)OldPort->MediaStreamingEnabled;
  // The platform set the receive packet filter on the port, not on its record: the new record keeps filtering as the
  // old one did (else the port would take no frame until the platform happened to set the filter again).
  const LONG filter = __atomic_load_n(&OldPort->PacketFilter, __ATOMIC_ACQUIRE);

  UCHAR address[6];
  if (NewMacAddress != nullptr && OldPort->PortNumber == 0 && OldPort->PortType == EXTSTA_PORT &&
      PortType == EXTSTA_PORT) {
    PORT_LOG(1, "allocate port with New MAC address\n");
    RtlCopyMemory(address, NewMacAddress, sizeof(address));
    if (OldPort->Vap != nullptr) wlan_set_macaddr_by_port(OldPort->Vap, address);
  } else {
    RtlCopyMemory(address, OldPort->AllocatedMacAddress, sizeof(address));
  }

  const ULONG oldType = OldPort->PortType;
  Port11WaitForUses(adapter, OldPort);
  Port11TakeOutOfList(adapter, OldPort);
  Port11FreePortByType(OldPort);

  PMP_PORT port = nullptr;
  NDIS_STATUS status = Port11AllocatePort(adapter, PortType, address, &port);
  const NDIS_STATUS allocated = status;
  if (status != NDIS_STATUS_SUCCESS) {
    PORT_LOG(0, "Failed to allocate port %d of type %d . Status = 0x%08x\n", number, PortType, status);
    // The old record is gone (its vap and address went with it, so the new one could take them): the slot gets a
    // port of the old type back rather than stay empty, and the caller hears the failure with it.
    PortType = oldType;
    status = Port11AllocatePort(adapter, PortType, address, &port);
    if (status != NDIS_STATUS_SUCCESS) {
      PORT_LOG(0, "Failed to allocate port %d of type %d . Status = 0x%08x\n", number, PortType, status);
      Port11GiveAddressBack(adapter, address);
      return allocated;
    }
  }

  Port11SetPortNumber(port, number);
  port->PortIndex = index;
  port->PortAttributes = attributes;
  port->SecondaryPort = secondary;
  port->PendingOidRequest = pending;
  port->PortCookie = cookie;
  __atomic_store_n(&port->PacketFilter, filter, __ATOMIC_RELEASE);
  // The attached records follow the port into its new record. They are re-pointed (under the new port's lock) while
  // the list's write lock puts the port into its slot: a reader holding the read lock sees a record point at the
  // port in the slot whenever the slot is filled.
  {
    LOCK_STATE_EX state;
    NdisAcquireRWLockWrite(adapter->PortListLock, &state, 0);
    NdisAcquireSpinLock(&port->Lock);
    port->AttachedObjects = attached;
    for (PMP_PORT_ATTACHED_OBJECT o = attached; o != nullptr; o = o->Next) o->Port = port;
    NdisReleaseSpinLock(&port->Lock);
    if (index < MP_MAX_PORTS) {
      adapter->PortList[index] = port;
      adapter->NumberOfPorts++;
    }
    NdisReleaseRWLock(adapter->PortListLock, &state);
  }

  bool known = false;
  status = InitializeRole(port, &known);
  if (known && status == NDIS_STATUS_SUCCESS && PortType == WFDDEV_PORT) adapter->DevicePortPresent = 1;
  port->MediaStreamingEnabled = streaming;
  if (status == NDIS_STATUS_SUCCESS) {
    *NewPort = port;
  } else {
    PORT_LOG(0, "Port11CreatePort: port %u type %u status 0x%08x\n", number, PortType, status);
  }
  return allocated != NDIS_STATUS_SUCCESS ? allocated : status;
}

VOID Port11GiveAddressBack(PADAPTER Adapter, const UCHAR Address[6]) {
  // The create-port task takes the default station address without the NIC layer's pool: given back to the pool,
  // the next first port would find it no longer handed out and its vap would be refused.
  if (RtlEqualMemory(Address, Adapter->DeviceMacAddress, 6) ||
      RtlEqualMemory(Address, Adapter->DefaultStationMacAddress, 6)) {
    // kept for the next port that takes it
  } else if (RtlEqualMemory(Address, Adapter->InterfaceMacAddress[0], 6)) {
    Adapter->InterfaceAddressInUse &= (UCHAR)~0x1u;
  } else if (RtlEqualMemory(Address, Adapter->InterfaceMacAddress[1], 6)) {
    Adapter->InterfaceAddressInUse &= (UCHAR)~0x2u;
  } else {
    Hw11FreeMacAddr((PNIC)Adapter->pNic, Address);
  }
}

VOID Port11TakeOutOfList(PADAPTER Adapter, PMP_PORT Port) {
  // The adapter's port mutex too: the walks that hold it (the IP address notification, the coexistence and link
  // event walks) keep using the ports they found until they release it.
  KeWaitForSingleObject(&Adapter->PortMutex, Executive, KernelMode, FALSE, nullptr);
  LOCK_STATE_EX state;
  NdisAcquireRWLockWrite(Adapter->PortListLock, &state, 0);
  MpRemovePortFromList(Adapter, Port);
  NdisReleaseRWLock(Adapter->PortListLock, &state);
  KeReleaseMutex(&Adapter->PortMutex, FALSE);
}

// ----- Uses by callers outside the platform's requests ------------------------------------------------------------------

namespace {

template <typename Match>
PMP_PORT ReferenceListed(PADAPTER Adapter, Match matches) {
  if (Adapter == nullptr || Adapter->PortListLock == nullptr) return nullptr;
  PMP_PORT found = nullptr;
  LOCK_STATE_EX state;
  NdisAcquireRWLockRead(Adapter->PortListLock, &state, 0);
  for (ULONG i = 0; i < MP_MAX_PORTS && found == nullptr; i++) {
    PMP_PORT p = MpAdapterPort(Adapter, i);
    if (p == nullptr || !matches(i, p) || ReadAcquire(&p->UsesClosed) != 0) continue;
    InterlockedIncrement(&p->UseCount);
    found = p;
  }
  NdisReleaseRWLock(Adapter->PortListLock, &state);
  return found;
}

}  // namespace

PMP_PORT Port11ReferencePort(PADAPTER Adapter, ULONG PortNumber) {
  return ReferenceListed(Adapter, [&](ULONG i, PMP_PORT) { return i == PortNumber; });
}

PMP_PORT Port11ReferencePortByAddress(PADAPTER Adapter, const UCHAR Address[6]) {
  return ReferenceListed(Adapter, [&](ULONG, PMP_PORT p) { return RtlEqualMemory(p->CurrentMacAddress, Address, 6); });
}

PMP_PORT Port11ReferenceActivePortByPortType(PADAPTER Adapter, ULONG PortType) {
  return ReferenceListed(Adapter, [&](ULONG, PMP_PORT p) {
    return p->PortType == PortType && Port11GetState(p) == MP_PORT_STATE_OP;
  });
}

PMP_PORT Port11ReferencePortByType(PADAPTER Adapter, ULONG PortType) {
  return ReferenceListed(Adapter, [&](ULONG, PMP_PORT p) { return p->PortType == PortType; });
}

VOID Port11DereferencePort(PADAPTER Adapter, PMP_PORT Port) {
  // Under the list's lock: the port's end takes the lock for writing once the count is 0, so it frees the port only
  // after the last use has finished signalling.
  LOCK_STATE_EX state;
  NdisAcquireRWLockRead(Adapter->PortListLock, &state, 0);
  if (InterlockedDecrement(&Port->UseCount) == 0 && ReadAcquire(&Port->UsesClosed) != 0)
    KeSetEvent(&Port->UsesDrained, IO_NO_INCREMENT, FALSE);
  NdisReleaseRWLock(Adapter->PortListLock, &state);
}

VOID Port11WaitForUses(PADAPTER Adapter, PMP_PORT Port) {
  if (Adapter == nullptr || Adapter->PortListLock == nullptr) return;
  KeInitializeEvent(&Port->UsesDrained, NotificationEvent, FALSE);
  LOCK_STATE_EX state;
  NdisAcquireRWLockWrite(Adapter->PortListLock, &state, 0);
  InterlockedExchange(&Port->UsesClosed, 1);
  NdisReleaseRWLock(Adapter->PortListLock, &state);
  if (ReadAcquire(&Port->UseCount) != 0) {
    PORT_LOG(1, "%s: Port=%u waiting for %d tool uses\n", "Port11WaitForUses", Port->PortNumber,
             (int)ReadAcquire(&Port->UseCount));
    while (ReadAcquire(&Port->UseCount) != 0)
      KeWaitForSingleObject(&Port->UsesDrained, Executive, KernelMode, FALSE, nullptr);
  }
  NdisAcquireRWLockWrite(Adapter->PortListLock, &state, 0);
  NdisReleaseRWLock(Adapter->PortListLock, &state);
}

NDIS_STATUS Port11SetOperationMode(PMP_PORT Port, ULONG OperationMode) {
  Port->OperationMode = OperationMode;
  Port11SetState(Port, MP_PORT_STATE_INIT);
  if (Port->PortType == EXTSTA_PORT) return Sta11SetOperationMode(Port, OperationMode);
  if (Port->PortType >= EXTAP_PORT && Port->PortType <= EXTAP2_PORT) return NDIS_STATUS_SUCCESS;
  PORT_LOG(0, "%s: unrecognized port type %d\n", "Port11SetOperationMode", Port->PortType);
  return kInvalidParameter;
}

NDIS_STATUS Port11SetCurrentOperationMode(PMP_PORT Port, PMP_PORT* NewPort, ULONG OperationMode) {
  static const char kFn[] = "Port11SetCurrentOperationMode";
  *NewPort = nullptr;
  if (Port->SecondaryPort == 0 && OperationMode == Port->OperationMode) {
    PORT_LOG(1, "%s: No change in Port OpMode=0x%x, PortType=0x%x\n", kFn, OperationMode, Port->PortType);
    return NDIS_STATUS_SUCCESS;
  }
  ULONG type;
  switch (OperationMode) {
    case WDI_OPERATION_MODE_P2P_DEVICE: type = WFDDEV_PORT; break;
    case WDI_OPERATION_MODE_P2P_CLIENT: type = WFDCLIENT_PORT; break;
    case WDI_OPERATION_MODE_P2P_GO: type = WFDGO_PORT; break;
    default: type = Port->SecondaryPort != 0 ? EXTSTA2_PORT : EXTSTA_PORT; break;
  }
  PADAPTER adapter = Port->Adapter;
  KeWaitForSingleObject(&adapter->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  NDIS_STATUS pause = MPPauseInternal(adapter);
  if (pause != NDIS_STATUS_SUCCESS) PORT_LOG(0, "%s: MPPauseInternal failed 0x%x\n", kFn, pause);

  NDIS_STATUS status;
  if (type == Port->PortType) {
    PORT_LOG(1, "%s: No changing in Port Type=%d. Old OpMode=0x%x, new OpMode=0x%x\n", kFn, type, Port->OperationMode,
             OperationMode);
    status = Port11SetOperationMode(Port, OperationMode);
  } else {
    PORT_LOG(1, "%s: Changing Port Type from %d to %d. Old OpMode=0x%x, new OpMode=0x%x.\n", kFn, Port->PortType,
             type, Port->OperationMode, OperationMode);
    const ULONG number = Port->PortNumber, oldMode = Port->OperationMode;
    Port11TerminatePort(Port);
    PMP_PORT created = nullptr;
    status = Port11CreatePort(Port, type, nullptr, &created);
    if (status != NDIS_STATUS_SUCCESS)
      PORT_LOG(0, "Failed to change port type on port %d. Status = 0x%08x\n", number, status);
    // A failed change may still hand back the port as it was, in its old mode: it runs again as before.
    if (created != nullptr) {
      Port11SetOperationMode(created, status == NDIS_STATUS_SUCCESS ? OperationMode : oldMode);
      NDIS_STATUS restart = Port11RestartPort(created);
      if (restart != NDIS_STATUS_SUCCESS)
        PORT_LOG(0, "Failed to restart port %d after change of Op Mode. Status = 0x%08x\n", created->PortNumber,
                 restart);
      if (created->Vap != nullptr) {
        RtlCopyMemory(created->PermanentMacAddress, wlan_vap_get_hw_macaddr(created->Vap), 6);
        RtlCopyMemory(created->CurrentMacAddress, wlan_vap_get_macaddr(created->Vap), 6);
      }
      *NewPort = created;
    }
  }

  NDIS_STATUS restart = MPRestartInternal(adapter);
  if (restart != NDIS_STATUS_SUCCESS) PORT_LOG(0, "%s: MPRestartInternal failed 0x%x\n", kFn, restart);
  KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  return status;
}

// ----- Lifecycle ------------------------------------------------------------------------------------------------

NDIS_STATUS Port11RestartPort(PMP_PORT Port) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (--Port->PauseCount > 0) {
    GiveMutex(Port);
    return status;
  }
  if (Port->PauseCount == 0) {
    switch (Port->PortType) {
      case EXTSTA_PORT: status = Sta11RestartPort(Port); break;
      case EXTAP_PORT:
      case WFDDEV_PORT:
      case WFDCLIENT_PORT:
      case WFDGO_PORT:
      case RESERVED6_PORT:
      case RESERVED7_PORT:
      case EXTSTA2_PORT:
      case EXTAP2_PORT: break;
      default:
        PORT_LOG(0, "Attempting to restart unrecognized port type %d\n", Port->PortType);
        status = kInvalidParameter;
        break;
    }
    NdisAcquireSpinLock(&Port->Lock);
    ClearFlags(Port, MP_PORT_FLAG_PAUSED);
    NdisReleaseSpinLock(&Port->Lock);
  }
  GiveMutex(Port);
  return status;
}

VOID Port11TerminatePort(PMP_PORT Port) {
  SetFlags(Port, MP_PORT_FLAG_TERMINATING);
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station: Sta11StopStation(Port); break;
    case PortRole::AccessPoint:
      // Under the port mutex, as the coexistence client's steps run: a move that stopped the access point does not
      // start it again on a port that goes.
      TakeMutex(Port);
      Ap11StopAp(Port);
      Ap11TakeBackCoexMove(Port);
      GiveMutex(Port);
      break;
    case PortRole::Device: P2pWfd11StopPort(Port); break;
    case PortRole::Client: P2pClientCancelAllScans(Port); break;
    default: PORT_LOG(0, "Attempting to terminate unrecognized port type %d\n", Port->PortType); break;
  }
  if (Port->Vap != nullptr) wlan_scan_clear_requestor_id(Port->Vap, Port->ScanRequestorId);
  Port->ScanRequestorId = 0;
}

namespace {

// A free's share of the adapter's port-free guard; each event delivery counts one while it runs.
constexpr LONG kPortFreeHold = 0x10000;
constexpr LONG kPortFreeDeliveries = kPortFreeHold - 1;

// The firmware's vdev id of the port's vap, which its events name (not the vap's address slot), 0xFF without one.
UCHAR PortVdevId(PMP_PORT Port) {
  auto* vdev = Port->Vap != nullptr ? (ol_txrx_vdev*)wlan_vap_get_vdev_handle(Port->Vap) : nullptr;
  return vdev != nullptr ? vdev->vdev_id : (UCHAR)0xFF;
}

// The bit the free of the port sets in the guard's vdev mask; 0 when its vap has no vdev.
LONG PortVdevBit(PMP_PORT Port) {
  const UCHAR vdev = PortVdevId(Port);
  return vdev < 32 ? (LONG)(1u << vdev) : 0;
}

void HoldPortFreeGuard(PADAPTER Adapter, PMP_PORT Port, LONG VdevBit) {
  InterlockedOr(&Adapter->PortFreeVdevMask, VdevBit);
  InterlockedAdd(&Adapter->PortFreeGuard, kPortFreeHold);
  ULONG waited = 0;
  while ((ReadAcquire(&Adapter->PortFreeGuard) & kPortFreeDeliveries) != 0) {
    Port11WaitMs(MP_PORT_STATS_POLL_MS);
    waited += MP_PORT_STATS_POLL_MS;
    if (waited == MP_PORT_STATS_WAIT_MS) PORT_LOG(0, "%s: Port=%u waiting for events being delivered\n",
                                                  "Port11FreePortByType", Port->PortNumber);
  }
}

// Only this free's bit goes: another free running beside it keeps its own.
void ReleasePortFreeGuard(PADAPTER Adapter, LONG VdevBit) {
  InterlockedAdd(&Adapter->PortFreeGuard, -kPortFreeHold);
  InterlockedAnd(&Adapter->PortFreeVdevMask, ~VdevBit);
}

}  // namespace

VOID Port11FreePortByType(PMP_PORT Port) {
  PADAPTER adapter = Port->Adapter;
  // Only a port that had a slot owns a bit: one that never reached the list must not clear slot 0's.
  if (adapter != nullptr && Port->PortIndex < MP_MAX_PORTS) {
    LOCK_STATE_EX state;
    NdisAcquireRWLockWrite(adapter->PortListLock, &state, 0);
    adapter->PromiscuousPortMask &= ~(1u << Port->PortIndex);
    adapter->AllMulticastPortMask &= ~(1u << Port->PortIndex);
    NdisReleaseRWLock(adapter->PortListLock, &state);
  }
  // Scan and statistics events being delivered may still reach this port's role: their deliveries end before the
  // role frees anything, and later events of this port's vdev are held back until it is gone.
  // Requests still held back are never replayed on a port that goes.
  while (Port->QueuedRequests != nullptr) MpWdiPortRemoveQueuedRequest(Port);
  const LONG vdevBit = PortVdevBit(Port);
  if (adapter != nullptr) HoldPortFreeGuard(adapter, Port, vdevBit);
  // Frames the target or the platform still holds for this port complete later (at the data path's stop when the
  // firmware no longer answers): they must not read the port or its vap then.
  if (adapter != nullptr) MpTxMSDUForgetPort(adapter, Port);
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station: Sta11FreeStation(Port); break;
    case PortRole::AccessPoint: Ap11FreeAp(Port, FALSE); break;
    case PortRole::Device: P2pWfd11FreePort(Port); break;
    case PortRole::Client: P2pClient11FreePort(Port); break;
    default: break;
  }
  if (adapter != nullptr) ReleasePortFreeGuard(adapter, vdevBit);
}

// ----- The data path's view of the port -------------------------------------------------------------------------------

static_assert(sizeof(MP_PORT_DATAPATH) <= sizeof(((MP_PORT*)nullptr)->DataPathView) &&
                  offsetof(MP_PORT, DataPathView) == 0 && alignof(MP_PORT_DATAPATH) <= 8,
              "the data path's view of a port fits the head of the port record");

PMP_PORT_DATAPATH MpPortDataPath(PMP_PORT Port) { return (PMP_PORT_DATAPATH)(PVOID)Port->DataPathView; }

VOID MpPortRxFilterState(PMP_PORT_DATAPATH View, PULONG PacketFilter, UCHAR (*Multicast)[6], ULONG Max,
                         PULONG Count, PULONG StateA, PULONG StateB) {
  auto port = (PMP_PORT)(PVOID)View;  // the view is the head of the port record
  *PacketFilter = (ULONG)__atomic_load_n(&port->PacketFilter, __ATOMIC_ACQUIRE);
  *Count = 0;
  PADAPTER adapter = View->Adapter;
  if (adapter != nullptr && adapter->PortListLock != nullptr) {
    // The platform's multicast list is the adapter's, replaced under the port-list lock.
    LOCK_STATE_EX state;
    NdisAcquireRWLockRead(adapter->PortListLock, &state, 0);
    ULONG n = adapter->MulticastListCount;
    if (n > Max) n = Max;
    if (n > RTL_NUMBER_OF(adapter->MulticastList)) n = RTL_NUMBER_OF(adapter->MulticastList);
    RtlCopyMemory(Multicast, adapter->MulticastList, n * 6);
    *Count = n;
    NdisReleaseRWLock(adapter->PortListLock, &state);
  }
  // Nothing in the port layer moves the receive context's state pair away from its operational value, so the pair
  // never reads (1, 1), the one value that shuts data out.
  *StateA = *StateB = MP_PORT_STATE_OPERATIONAL;
}

VOID Port11SetPortNumber(PMP_PORT Port, ULONG Number) {
  WriteRelease((LONG volatile*)&Port->PortNumber, (LONG)Number);
  MpPortDataPath(Port)->PortNumber = Number;
}

NDIS_STATUS Port11AttachVapTxrx(PMP_PORT Port, ieee80211_vap* Vap) {
  PMP_PORT_DATAPATH view = MpPortDataPath(Port);
  // The record starts zeroed; the monitor lock is made once, before the data path can first take it.
  if (view->Adapter == nullptr) NdisAllocateSpinLock(&view->MonitorLock);
  view->PortType = Port->PortType;
  view->PortNumber = Port->PortNumber;
  view->PortState = MP_PORT_STATE_INIT;
  view->Adapter = Port->Adapter;
  view->Radio = Vap != nullptr ? Vap->iv_ic : nullptr;
  view->Vap = Vap;
  if (Vap != nullptr) RtlCopyMemory(view->MacAddress, Vap->iv_myaddr, 6);
  const NDIS_STATUS status = MpInitializeVapTxrx(Port, Vap);
  if (status == NDIS_STATUS_SUCCESS) view->PortState = MP_PORT_STATE_OPERATIONAL;
  return status;
}

NDIS_STATUS Port11DeleteVap(PMP_PORT Port) {
  static const char kFn[] = "Port11DeleteVap";
  Port11WaitForDeferredOperations(Port, MP_PORT_SYNC_DELETE);
  InterlockedExchange(&Port->VapEventKind, MP_VAP_EVENT_DELETE);
  NdisResetEvent(&Port->VapEvent);

  PADAPTER adapter = Port->Adapter;
  // The vap's last events (its state changes, its end) may come after the wait below gave up: the link lets the port
  // stop hearing of them before it goes.
  ieee80211_radio* radio = Port->Vap != nullptr ? Port->Vap->iv_ic : nullptr;
  if (Port->Vap != nullptr) wlan_vap_set_os_link(Port->Vap, &Port->VapLink);
  bool ibss = false, hostap = false;
  switch (Port->PortType) {
    case WFDDEV_PORT: {
      P2pWfdDeleteProtocolObject(Port);
      break;
    }
    case WFDCLIENT_PORT:
    case EXTSTA2_PORT: P2pClientDeleteClientObject(Port, Port->PortType == WFDCLIENT_PORT); break;
    case WFDGO_PORT:
    case EXTAP2_PORT:
      // The group owner's vap carries the U11 protocol its port attached; it goes before the owner object.
      if (Port->Vap != nullptr) StaU11Detach(Port->Vap);
      Ap11DeleteGoObject(Port);
      break;
    default: {
      ieee80211_vap* vap = Port->Vap;
      if (vap == nullptr) break;
      if (vap->iv_saved_extra_buf != nullptr) {
        ieee80211_osdev_free(vap->iv_ic->ic_osdev, vap->iv_saved_extra_buf);
        vap->iv_saved_extra_buf = nullptr;
      }
      for (PVOID& h : Port->AppIeHandles) {
        if (h != nullptr) wlan_mlme_app_ie_delete(h);
        h = nullptr;
      }
      ibss = vap->iv_opmode == IEEE80211_M_IBSS;
      hostap = vap->iv_opmode == IEEE80211_M_HOSTAP;
      // Every role that made the vap may have attached the U11 protocol to it (station, client, group owner).
      StaU11Detach(vap);
      wlan_vap_delete(vap);
      break;
    }
  }
  BOOLEAN signalled = FALSE;
  WaitEvent(Port, MP_PORT_VAP_DELETE_WAIT_MS, kFn, "%s: Port%d Event triggered.\n",
            "%s: Port%d Event Waiting 6 more seconds.\n", &signalled);
  // A vap the firmware keeps from ending (a frame it never completes holds a node of it) ends on its own later,
  // unheard: from here the port has no vap, and its role no longer owns the beacon.
  if (radio != nullptr) wlan_vap_let_go(radio, &Port->VapLink);
  if (ibss) {
    adapter->IbssOwnsBeacon = 0;
    PORT_LOG(1, "IBSS free!\n");
  }
  if (hostap) {
    adapter->SoftApOwnsBeacon = 0;
    PORT_LOG(1, "softap free!\n");
  }
  Port->Vap = nullptr;
  Port->TxRxVdev = nullptr;
  PMP_PORT_DATAPATH view = MpPortDataPath(Port);
  view->PortState = MP_PORT_STATE_INIT;
  view->Vap = nullptr;
  view->TxRxVdev = nullptr;
  // No completion of the vap's frames reaches the port any more: the answers still waiting for one end here.
  Ap11EndPendingAssocResponses(Port);
  InterlockedExchange(&Port->VapEventKind, MP_VAP_EVENT_NONE);
  return signalled ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

VOID Port11SuspendPortByType(PMP_PORT Port) {
  // The vap goes as a port taken out of the list does, under the adapter's port mutex: the walks that hold it (the
  // coexistence client's moves, the link-event and IP-address walks) read the ports' vaps and the station's scan
  // table until they let it go. The D3 and the recovery come here holding no port's mutex, and the access point's
  // stopped work item, which the free waits for, takes only its port's own.
  PADAPTER adapter = Port->Adapter;
  KeWaitForSingleObject(&adapter->PortMutex, Executive, KernelMode, FALSE, nullptr);
  if (Port->Vap != nullptr) {
    bool known = true;
    switch (RoleOf(Port->PortType)) {
      case PortRole::Station: Sta11SuspendStation(Port); break;
      case PortRole::AccessPoint: Ap11FreeAp(Port, TRUE); break;
      case PortRole::Device: P2pWfdSuspendPort(Port); break;
      case PortRole::Client: P2pClient11SuspendPort(Port); break;
      default: known = false; break;
    }
    if (known) Port->Vap = nullptr;
  }
  KeReleaseMutex(&adapter->PortMutex, FALSE);
}

NTSTATUS Port11NotifyPowerState(PMP_PORT Port) {
  Port->Scn = (ieee80211_radio*)Hw11GetScn((PNIC)Port->Adapter->pNic);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station: status = Sta11ResumeStation(Port); break;
    case PortRole::AccessPoint: {
      PMP_PORT same = Port;
      status = Ap11AllocateAp(Port->Adapter, Port->PortType, Port->AllocatedMacAddress, &same, Port, 1);
      if (status == NDIS_STATUS_SUCCESS && Port->Vap != nullptr) {
        status = Ap11InitializeAp(Port);
        if (status == NDIS_STATUS_SUCCESS) status = Ap11RestoreChannel(Port);
      }
      break;
    }
    case PortRole::Device: status = P2pWfdResumePort(Port); break;
    case PortRole::Client: status = P2pClient11ResumePort(Port); break;
    case PortRole::Reserved7: break;
    default:
      PORT_LOG(0, "unrecognized port type %d\n", Port->PortType);
      return kInvalidParameter;
  }
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (Port->Vap != nullptr) {
    if (wlan_set_desired_phymode(Port->Vap, Port->phymode) == 0) {
      ObtainScanRequestor(Port);
      PORT_LOG(1, "resume phymode = %d \n", Port->phymode);
    } else {
      PORT_LOG(0, "error : mode should be supported as value of Port->phymode is from suspend \n");
    }
  }
  return status;
}

// ----- Notifications under the port mutex ------------------------------------------------------------------------

NDIS_STATUS Port11NotifyResetStart(PMP_PORT Port, ULONG ResetType) {
  TakeMutex(Port);
  SetFlags(Port, MP_PORT_FLAG_IN_RESET);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station: status = Sta11ResetPort(Port, ResetType); break;
    case PortRole::AccessPoint: status = Ap11ResetStart(Port, ResetType); break;
    case PortRole::Device: status = P2pWfd11StopPort(Port); break;
    case PortRole::Client: status = P2pClient11ResetStart(Port, ResetType); break;
    default:
      PORT_LOG(0, "Attempting to notify reset start to unrecognized port type %d\n", Port->PortType);
      status = kInvalidParameter;
      break;
  }
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11NotifyResetEnd(PMP_PORT Port, ULONG PhyState) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station: status = Sta11NotifyResetEnd(Port, PhyState); break;
    case PortRole::AccessPoint: status = Ap11NotifyResetEnd(Port, PhyState); break;
    case PortRole::Device:
    case PortRole::Client:
    case PortRole::Reserved7: break;
    default:
      PORT_LOG(0, "Attempting to notify reset end to unrecognized port type %d\n", Port->PortType);
      status = kInvalidParameter;
      break;
  }
  ClearFlags(Port, MP_PORT_FLAG_IN_RESET);
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11OnSurpriseRemoval(PMP_PORT Port) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Port->Vap == nullptr) {
    PORT_LOG(0, "Port :%d has been removed alreday.%d\n", Port->PortNumber, Port->PortType);
  } else {
    switch (RoleOf(Port->PortType)) {
      case PortRole::Station: status = Sta11OnDeviceRemoval(Port); break;
      case PortRole::AccessPoint: status = Ap11OnSurpriseRemoval(Port); break;
      case PortRole::Device: status = P2pWfdNotifyResetStart(Port); break;
      case PortRole::Client: status = P2pClient11OnSurpriseRemoval(Port); break;
      case PortRole::Reserved7: break;
      default:
        PORT_LOG(0, "Attempting to notify reset end to unrecognized port type %d\n", Port->PortType);
        status = kInvalidParameter;
        break;
    }
  }
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11OnTargetAssertStart(PMP_PORT Port) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Port->Vap != nullptr) {
    Port->Vap->iv_target_failure = 1;
    InterlockedAnd((LONG volatile*)&Port->Vap->iv_flags_ext2, ~(LONG)(0x2u | 0x4u | 0x10u));
    switch (RoleOf(Port->PortType)) {
      case PortRole::Station: status = Sta11OnTargetAssertStart(Port); break;
      case PortRole::AccessPoint: status = Ap11OnTargetAssertStart(Port); break;
      case PortRole::Device: status = P2pWfd11StopPort(Port); break;
      case PortRole::Client: status = P2pClient11OnSurpriseRemoval(Port); break;
      case PortRole::Reserved7: break;
      default:
        PORT_LOG(0, "Attempting to notify target assert start to unrecognized port type %d\n", Port->PortType);
        status = kInvalidParameter;
        break;
    }
  }
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11OnTargetAssertEnd(PMP_PORT Port) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Port->Vap == nullptr) {
    PORT_LOG(0, "Port :%d target assert end.\n", Port->PortNumber);
  } else {
    switch (RoleOf(Port->PortType)) {
      case PortRole::Station: status = Sta11OnTargetAssertEnd(Port); break;
      case PortRole::AccessPoint: status = Ap11OnTargetAssertEnd(Port); break;
      case PortRole::Device:
      case PortRole::Client:
      case PortRole::Reserved7: break;
      default:
        PORT_LOG(0, "Attempting to notify target assert end to unrecognized port type %d\n", Port->PortType);
        status = kInvalidParameter;
        break;
    }
  }
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11NotifyReset(PMP_PORT Port) {
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (Port->PortType) {
    case EXTSTA_PORT: break;
    case EXTAP_PORT:
    case EXTAP2_PORT: status = Ap11StopAp(Port); break;
    case WFDCLIENT_PORT: status = P2pClient11StopPort(Port); break;
    case EXTSTA2_PORT: status = P2pClientCancelAllScans(Port); break;
    default:
      PORT_LOG(0, "Attempting to notify reset to unrecognized port type %d\n", Port->PortType);
      status = kInvalidParameter;
      break;
  }
  GiveMutex(Port);
  return status;
}

NDIS_STATUS Port11SetPower(PMP_PORT Port, ULONG PowerEvent, PVOID Argument) {
  if (Port->Vap == nullptr) return NDIS_STATUS_SUCCESS;
  Port->phymode = wlan_get_desired_phymode(Port->Vap);
  PORT_LOG(1, "==> Port Set Power suspend phymode = %d \n", Port->phymode);
  TakeMutex(Port);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  switch (RoleOf(Port->PortType)) {
    case PortRole::Station:
      if (PowerEvent == 1)
        status = Sta11PowerWakeup(Port, Argument);
      else if (PowerEvent == 3 || PowerEvent == 4)
        status = Sta11PowerSleep(Port, PowerEvent, Argument);
      else
        status = kInvalidParameter;
      break;
    case PortRole::AccessPoint: {
      ULONG channel = Ap11GetCurrentChannel(Port);
      if (channel == 0) channel = Ap11GetDefaultChannel(Port);
      status = Ap11SetPower(Port, PowerEvent, Argument, channel);
      break;
    }
    case PortRole::Device: status = P2pWfdSetPower(Port, PowerEvent, Argument); break;
    case PortRole::Client: status = P2pClientSetPower(Port, PowerEvent, Argument); break;
    case PortRole::Reserved7: break;
    default:
      PORT_LOG(0, "Attempting to notify power event to unrecognized port type %d\n", Port->PortType);
      status = kInvalidParameter;
      break;
  }
  GiveMutex(Port);
  return status;
}

// ----- Notifications without the mutex ----------------------------------------------------------------------------

NDIS_STATUS Port11ResetStart(PMP_PORT Port, PVOID) {
  return Port->PortType == WFDDEV_PORT ? P2pWfdResetStart(Port) : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Port11ResetEnd(PMP_PORT Port, PVOID) {
  return Port->PortType == WFDDEV_PORT ? P2pWfdResetEnd(Port) : NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Port11NotifyPowerDown(PMP_PORT) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS Port11NotifyShutdown(PMP_PORT Port) {
  if (Port->PortType == EXTSTA_PORT && Port->Vap != nullptr) Sta11PausePeriodicTimers(Port);
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Port11NotifyPowerResume(PMP_PORT Port) {
  if (Port->PortType == EXTSTA_PORT) Sta11ResumePeriodicTimers(Port);
  return NDIS_STATUS_SUCCESS;
}

// ----- Vap control ---------------------------------------------------------------------------------------------------

NDIS_STATUS Port11StopPauseBss(PMP_PORT Port, ULONG StopFlags, BOOLEAN WaitForEvent, BOOLEAN Pause) {
  static const char kFn[] = "Port11StopPauseBss";
  if (WaitForEvent) {
    InterlockedExchange(&Port->VapEventKind, MP_VAP_EVENT_STOP);
    NdisResetEvent(&Port->VapEvent);
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (Port->Vap != nullptr) {
    if (Pause)
      status = wlan_mlme_pause_bss(Port->Vap);
    else
      wlan_mlme_stop_bss(Port->Vap, StopFlags);
  }
  if (WaitForEvent) {
    BOOLEAN signalled;
    WaitEvent(Port, MP_PORT_VAP_STOP_WAIT_MS, kFn, "%s: Event triggered.\n", "%s: Event Waiting 2 more seconds.\n",
              &signalled);
  }
  return status;
}

NDIS_STATUS Port11StopResetBss(PMP_PORT Port, ULONG StopFlags, BOOLEAN) {
  Port11WaitForDeferredOperations(Port, MP_PORT_SYNC_RESET);
  Port11WaitVdevStartResponse(Port);
  NDIS_STATUS status = Port11StopPauseBss(Port, StopFlags, TRUE, FALSE);
  Port11NotifyVapEvent(Port, 2);
  return status;
}

NDIS_STATUS Port11OnTargetAssert(PMP_PORT Port) {
  Port11WaitForDeferredOperations(Port, MP_PORT_SYNC_RESET);
  Port11WaitVdevStartResponse(Port);
  NDIS_STATUS status = Port11StopPauseBss(Port, 0, TRUE, TRUE);
  Port11NotifyVapEvent(Port, 2);
  return status;
}

VOID Port11WaitVdevStartResponse(PMP_PORT Port) {
  if (Port->Vap == nullptr) return;
  ULONG waited = 0;
  while (wlan_vap_get_join_pending(Port->Vap) && waited < MP_PORT_VDEV_START_WAIT_MS) {
    PORT_LOG(2, "Wait for vdev_start_resp event...\n");
    Port11WaitMs(1);
    waited++;
  }
  if (wlan_vap_get_join_pending(Port->Vap)) PORT_LOG(0, "Wait for vdev_start_resp too long.\n");
}

NDIS_STATUS Port11WaitForDeferredOperations(PMP_PORT Port, ULONG Kind) {
  if (Port->PortType != EXTSTA_PORT || Port->Vap == nullptr) return NDIS_STATUS_SUCCESS;
  ieee80211_vap* vap = Port->Vap;
  switch (Kind) {
    case MP_PORT_SYNC_DEFER: wlan_vap_set_roam_flag(vap); break;
    case MP_PORT_SYNC_RESET:
    case MP_PORT_SYNC_DELETE: {
      Sta11ClearDeferredScanOperations(Port);
      wlan_vap_block_roam(vap);
      ULONG waited = 0;
      while ((wlan_vap_get_roam_flags(vap) & IEEE80211_ROAM_FLAG_DEFERRED) && waited < MP_PORT_DEFERRED_OPS_WAIT_MS) {
        Port11WaitMs(1);
        waited++;
      }
      if (wlan_vap_get_roam_flags(vap) & IEEE80211_ROAM_FLAG_DEFERRED) PORT_LOG(0, "Wait defer/roam/join too long\n");
      break;
    }
    default: PORT_LOG(0, "Unsupported synType %d\n", Kind); break;
  }
  return NDIS_STATUS_SUCCESS;
}

VOID Port11NotifyVapEvent(PMP_PORT Port, ULONG Event) {
  if (Port->PortType != EXTSTA_PORT || Port->Vap == nullptr) return;
  switch (Event) {
    case 1: wlan_vap_clear_roam_flag(Port->Vap, 1); break;
    case 2: wlan_vap_clear_roam_flag(Port->Vap, 2); break;
    case 3: PORT_LOG(1, "Vap DELETE called. %d\n", Port->PortNumber); break;
    default: break;
  }
}

VOID Port11SetVapResetFlag(PMP_PORT Port) {
  if (Port->Vap != nullptr) wlan_vap_set_join_pending(Port->Vap);
}
VOID Port11ClearJoinPending(PMP_PORT Port) {
  if (Port->Vap != nullptr) wlan_vap_clear_join_pending(Port->Vap);
}

VOID Port11SignalVapEvent(PMP_PORT Port, ULONG VapEvent) {
  const LONG awaited = ReadAcquire(&Port->VapEventKind);
  MP_LOG(MP_DBG_INDICATIONS, 1, "%s: Port=0x%x, waitEvent=%d, vapEvent=%d\n", "Mp11VapEvent", Port->PortNumber,
         awaited, VapEvent);
  if ((ULONG)awaited == VapEvent) NdisSetEvent(&Port->VapEvent);
}

VOID Port11SetBandStates(PMP_PORT Port, BOOLEAN B, BOOLEAN A, BOOLEAN G, BOOLEAN N) {
  Port->BandStates[0] = B ? 1 : 0;
  Port->BandStates[1] = A ? 1 : 0;
  Port->BandStates[2] = G ? 1 : 0;
  Port->BandStates[3] = N ? 1 : 0;
}

// ----- The port record as WDI control reads it ---------------------------------------------------------------------

PMP_PORT_WDI_STATE MpWdiPortState(struct _MP_PORT* Port) { return Port != nullptr ? &Port->WdiState : nullptr; }
PADAPTER MpWdiPortAdapter(struct _MP_PORT* Port) { return Port != nullptr ? Port->Adapter : nullptr; }
ULONG MpWdiPortNumber(struct _MP_PORT* Port) { return Port != nullptr ? Port->PortNumber : 0; }
VOID MpWdiPortSetPendingRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) { Port->PendingOidRequest = Request; }

NDIS_STATUS MpWdiPortHoldBackRequest(struct _MP_PORT* Port, PNDIS_OID_REQUEST Request) {
  auto* clone = static_cast<PMP_OID_CLONE>(
      ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MP_OID_CLONE), MP_OID_CLONE_MARK));
  if (clone == nullptr) return NDIS_STATUS_RESOURCES;
  clone->Request = *Request;
  clone->Marks[0] = clone->Marks[1] = MP_OID_CLONE_MARK;
  clone->Source = Request;
  clone->Port = Port;
  clone->Next = nullptr;
  PMP_OID_CLONE* tail = &Port->QueuedRequests;
  while (*tail != nullptr) tail = &(*tail)->Next;
  *tail = clone;
  return NDIS_STATUS_SUCCESS;
}

PNDIS_OID_REQUEST MpWdiPortQueuedRequest(struct _MP_PORT* Port) {
  return Port->QueuedRequests != nullptr ? &Port->QueuedRequests->Request : nullptr;
}

VOID MpWdiPortRemoveQueuedRequest(struct _MP_PORT* Port) {
  PMP_OID_CLONE head = Port->QueuedRequests;
  if (head == nullptr) return;
  Port->QueuedRequests = head->Next;
  ExFreePoolWithTag(head, MP_OID_CLONE_MARK);
}
BOOLEAN MpWdiPortVapOpmode(struct _MP_PORT* Port, PULONG Opmode) {
  if (Port == nullptr || Port->Vap == nullptr) return FALSE;
  *Opmode = Port->Vap->iv_opmode;
  return TRUE;
}
