// The WDI tasks that bring the control path up and down and that create, delete, disconnect and reset ports, and the
// one-line entries of the connect and roam tasks.
#include "core/adapter_lifecycle.h"
#include "core/internal_reset.h"
#include "core/config.h"
#include "core/log.h"
#include "core/os_services.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/sta_scan.h"
#include "ports/wfd_device.h"
#include "umac/core/vap_accessors.h"
#include "wdi/adapter_indications.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_handlers.h"
#include "wdi/wdi_port_tasks.h"
#include "wdi/wdi_services.h"

namespace {

#define TASK_LOG(Component, Level, ...) MP_LOG((Component), (Level), __VA_ARGS__)

// Interface-address bits of the create-port operation-mode mask.
constexpr ULONG kModeStation = 0x1, kModeDevice = 0x8, kModeInterfaceA = 0x10, kModeInterfaceB = 0x20;

void Enter(PCSTR Name) { MpLogPrint(2, "MP", nullptr, "==> %s \n", Name); }
void Leave(PCSTR Name) { MpLogPrint(2, "MP", nullptr, "<== %s \n", Name); }

// The header at the start of the request's information buffer (the answer's status goes there).
PWDI_MESSAGE_HEADER RequestHeader(PWDI_PENDING_CMD Cmd) {
  // A command without a request has nowhere to put a status; PortTaskWriteStatus then does
  // nothing, as it does for a null buffer.
  if (Cmd->Request == nullptr) return nullptr;
  return (PWDI_MESSAGE_HEADER)Cmd->Request->DATA.METHOD_INFORMATION.InformationBuffer;
}
void PortTaskWriteStatus(PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  if (PWDI_MESSAGE_HEADER h = RequestHeader(Cmd)) h->Status = Status;
}

// Parses the command's message into Record; the caller cleans it up with the same id.
NDIS_STATUS Parse(PWDI_PENDING_CMD Cmd, ULONG MessageId, PVOID Record) {
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  return WdiParseMessage(MessageId, length, body, &WdiDriverAllocator, Record);
}

// The header copy of a completion: the request's header with the given status.
void PortTaskIndicateHeader(PWDI_PENDING_CMD Cmd, ULONG Code, NDIS_STATUS Status) {
  // A completion arriving on another thread writes the record's status under the task lock meanwhile.
  PWDI_ADAPTER_STATE state = MpWdiState(Cmd->Adapter);
  NdisAcquireSpinLock(&state->PendingTaskLock);
  WDI_MESSAGE_HEADER copy = Cmd->Header;
  NdisReleaseSpinLock(&state->PendingTaskLock);
  // The status goes into the copy only, so the pending command's own header is not changed by
  // sending a completion.
  copy.Status = Status;
  WdiIndicateStatus(Cmd->Adapter, (NDIS_STATUS)Code, Cmd->RequestId, &copy, sizeof(copy));
}

PMP_PORT PortTaskCommandPort(PWDI_PENDING_CMD Cmd) { return (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId); }

bool SameAddress(const UCHAR* a, const UCHAR* b) { return RtlEqualMemory(a, b, 6); }

// Where a port's address came from: the default station or device address (kept), an interface address (lent
// through the in-use mask), or the NIC layer's pool.
enum class AddressSource { Kept, Interface0, Interface1, Nic };

// Undoes the address choice of WdiTaskCreatePortHdlr, which calls it while holding
// PortConfigMutex. Each interface case clears its own bit only: with 0x3 in use, giving back the
// first address leaves 0x2. A kept address was not reserved, so there is nothing to undo.
void GiveAddressBack(PADAPTER Adapter, AddressSource Source, const UCHAR* Address) {
  switch (Source) {
    case AddressSource::Interface0: Adapter->InterfaceAddressInUse &= (UCHAR)~0x1u; break;
    case AddressSource::Interface1: Adapter->InterfaceAddressInUse &= (UCHAR)~0x2u; break;
    case AddressSource::Nic: Hw11FreeMacAddr((PNIC)Adapter->pNic, Address); break;
    case AddressSource::Kept: break;
  }
}

// Ends a listed port: stopped, out of the list, freed, and its address given back where it came from.
void EndPort(PADAPTER Adapter, PMP_PORT Port) {
  // The order matters: users of the port are waited for before it is stopped, and it leaves the
  // list before its record is freed. Callers hold PortConfigMutex and must not touch the port
  // afterwards.
  Port11WaitForUses(Adapter, Port);
  Port11TerminatePort(Port);
  Port11TakeOutOfList(Adapter, Port);
  UCHAR address[6];
  // The address is copied out first because the record is gone after the free, while the address
  // is given back only then, when no port carries it any more.
  RtlCopyMemory(address, Port->AllocatedMacAddress, 6);
  Port11FreePortByType(Port);
  Port11GiveAddressBack(Adapter, address);
}

// The format must take a name followed by exactly six address bytes.
void LogAddress(PCSTR Format, const UCHAR* a) {
  TASK_LOG(MP_DBG_GENERAL, 1, Format, "WdiTaskCreatePortHdlr", a[0], a[1], a[2], a[3], a[4], a[5]);
}

}  // namespace

// Reports nothing to the caller when the list is full, so a caller that needs to know must look
// for the port in the list, as WdiTaskCreatePortHdlr does.
VOID MpAddPortToList(PADAPTER Adapter, PMP_PORT Port) {
  LOCK_STATE_EX state;
  // The search and the insertion share one write lock, so two callers cannot pick the same free
  // slot.
  NdisAcquireRWLockWrite(Adapter->PortListLock, &state, 0);
  // One past the last valid index, meaning that no free slot was found.
  ULONG slot = MP_MAX_PORTS;
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (Adapter->PortList[i] == nullptr) {
      slot = i;
      break;
    }
  }
  if (slot < MP_MAX_PORTS) {
    Adapter->PortList[slot] = Port;
    // The lowest free slot gives both the port number and the index, and numbers of deleted ports
    // are used again: with slots 0 and 2 taken, the new port becomes number 1.
    Port11SetPortNumber(Port, slot);
    Port->PortIndex = slot;
    Adapter->NumberOfPorts++;
  }
  NdisReleaseRWLock(Adapter->PortListLock, &state);
  if (slot < MP_MAX_PORTS)
    MpLogPrint(1, "MP", nullptr, "[INFO] [WDI] Added new port to portlist at index %d\n", slot);
  else
    MpLogPrint(0, "MP", nullptr, "[ERROR] [WDI] Failed to add port to adapter list!\n");
}

// ----- Open and close ------------------------------------------------------------------------------------------------

NDIS_STATUS WdiTaskOpenHdlr(PWDI_PENDING_CMD Cmd) {
  Enter("WdiTaskOpenHdlr");
  NDIS_STATUS status = WdiInitializeCntl(Cmd->Adapter);
  // The completion goes out only on success; on failure the caller learns of it from the returned
  // status alone.
  if (status == NDIS_STATUS_SUCCESS) PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_OPEN_COMPLETE, 0);
  Leave("WdiTaskOpenHdlr");
  return status;
}

NDIS_STATUS WdiTaskCloseHdlr(PWDI_PENDING_CMD Cmd) {
  Enter("WdiTaskCloseHdlr");
  // Ports the platform left listed end here as a delete task would end them: their vaps go with the radio when the
  // control path closes, and a record left behind would reach its freed vap when the adapter itself is closed.
  PADAPTER adapter = Cmd->Adapter;
  // Creation, deletion and mode changes take the same mutex, so the list does not change under the
  // loop through them.
  KeWaitForSingleObject(&adapter->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
    if (PMP_PORT port = (PMP_PORT)MpAdapterPort(adapter, i)) {
      TASK_LOG(MP_DBG_GENERAL, 1, "%s: port %d still listed, deleted\n", "WdiTaskCloseHdlr", i);
      EndPort(adapter, port);
    }
  }
  KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  // Runs after the ports have ended, since ending a port still needs the control path, and after
  // the mutex has been released.
  NDIS_STATUS status = WdiDeinitializeCntl(adapter);
  if (status == NDIS_STATUS_SUCCESS) PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_CLOSE_COMPLETE, 0);
  Leave("WdiTaskCloseHdlr");
  return status;
}

// ----- Create and delete ---------------------------------------------------------------------------------------------

NDIS_STATUS WdiTaskCreatePortHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskCreatePortHdlr";
  Enter(kFn);
  PADAPTER adapter = Cmd->Adapter;
  // Held until the end of the handler, so that counting the ports, choosing an address and listing
  // the port are one step as seen by the delete, close and mode-change tasks.
  KeWaitForSingleObject(&adapter->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  WDI_CREATE_PORT_PARAMETERS params{};
  PMP_PORT port = nullptr;
  // These locals record how far the creation got, and the failure path near the end undoes just
  // that much.
  bool listed = false;
  AddressSource source = AddressSource::Kept;
  UCHAR address[6] = {};
  bool addressTaken = false;

  NDIS_STATUS status = Parse(Cmd, WDI_MSG_TASK_CREATE_PORT, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_GENERAL, 1, "%s: invalid parameters\n", kFn);
  } else if (adapter->NumberOfPorts >= MP_MAX_PORTS) {
    TASK_LOG(MP_DBG_GENERAL, 1, "%s: Number of existing ports exceed max supported. Failing new port creation\n",
             kFn);
    status = NDIS_STATUS_NOT_SUPPORTED;
  } else {
    const ULONG mask = params.OperationModeMask;
    // The first port must have the station bit in its mask and gets the default station address. A
    // mask of 0x8 alone is refused here, although it is accepted once a station port exists.
    if (adapter->NumberOfPorts == 0) {
      if ((mask & kModeStation) == 0) {
        TASK_LOG(MP_DBG_GENERAL, 1, "First port being created is not STA!\n");
        status = NDIS_STATUS_INVALID_DEVICE_STATE;
      } else {
        RtlCopyMemory(address, adapter->DefaultStationMacAddress, 6);
        LogAddress("%s: Default Station Mac address =%02x:%02x:%02x:%02x:%02x:%02x used\n", address);
      }
    } else if (mask & kModeDevice) {
      // The device address serves one port: the device port, or the port created for it that is still a station
      // until the operation-mode change makes it the device.
      bool deviceExists = false;
      for (ULONG i = 0; i < MP_MAX_PORTS; i++) {
        PMP_PORT p = (PMP_PORT)adapter->PortList[i];
        if (p == nullptr) continue;
        if (p->PortType == WFDDEV_PORT || SameAddress(p->AllocatedMacAddress, adapter->DeviceMacAddress))
          deviceExists = true;
      }
      if (deviceExists) {
        MpLogPrint(0, "MP", nullptr, "[ERROR] WDI %s:WFDDEV_PORT already created!!!\n", kFn);
        status = NDIS_STATUS_INVALID_DEVICE_STATE;
      } else {
        // The source stays Kept, since the device address is guarded by the search above and not
        // by a reservation.
        RtlCopyMemory(address, adapter->DeviceMacAddress, 6);
        LogAddress("%s: Preallocated Device Mac address =%02x:%02x:%02x:%02x:%02x:%02x used\n", address);
      }
    } else if (mask & (kModeInterfaceA | kModeInterfaceB)) {
      // Both interface addresses are lent out, one bit for each, so a third such port cannot be
      // served.
      if ((adapter->InterfaceAddressInUse & 0x3) == 0x3) {
        status = NDIS_STATUS_FAILURE;
      } else {
        // Takes the first address unless it is in use. With 0x1 set this picks index 1, the mask
        // becomes 0x3 and the source is recorded as Interface1.
        const ULONG i = (adapter->InterfaceAddressInUse & 0x1) == 0 ? 0 : 1;
        adapter->InterfaceAddressInUse |= (UCHAR)(1u << i);
        source = i == 0 ? AddressSource::Interface0 : AddressSource::Interface1;
        RtlCopyMemory(address, adapter->InterfaceMacAddress[i], 6);
        LogAddress("%s: Preallocated Interface Mac address =%02x:%02x:%02x:%02x:%02x:%02x used\n", address);
      }
    } else {
      // Reached when the mask has neither the device nor an interface bit, for example 0x1 for a
      // second station port. The address then comes from the NIC layer's pool and must go back
      // there.
      status = Hw11AllocateMacAddr((PNIC)adapter->pNic, address);
      if (status != NDIS_STATUS_SUCCESS)
        TASK_LOG(MP_DBG_GENERAL, 1, "Failed to pre-allocate MAC Address.\n");
      else
        source = AddressSource::Nic;
    }
    // Becomes true only when a branch above delivered an address. The failure path depends on it
    // to give back nothing that was not taken.
    addressTaken = status == NDIS_STATUS_SUCCESS;
  }

  if (addressTaken) {
    // Each port starts out as a station, whatever the mask says; WdiTaskChangeOperationMode gives
    // it another role later.
    status = Port11AllocatePort(adapter, EXTSTA_PORT, address, &port);
    if (status != NDIS_STATUS_SUCCESS || port == nullptr) {
      TASK_LOG(MP_DBG_GENERAL, 1, "Failed to allocate a new port\n");
      // Success without a record is turned into a failure, so that the address is given back
      // below.
      if (status == NDIS_STATUS_SUCCESS) status = NDIS_STATUS_FAILURE;
      // Cleared so that neither the initialization nor the undo path touches a record from a
      // failed allocation.
      port = nullptr;
    }
  }
  if (port != nullptr) {
    // Done before the port is listed, so that code walking the list does not meet a port that is
    // not yet initialized.
    status = Port11InitializePort(port);
    if (status == NDIS_STATUS_SUCCESS) {
      MpAddPortToList(adapter, port);
      // MpAddPortToList returns nothing, so the list itself is asked. The range test comes first
      // because an unlisted port's number need not be a valid index.
      listed = port->PortNumber < MP_MAX_PORTS && adapter->PortList[port->PortNumber] == port;
      if (!listed) status = NDIS_STATUS_FAILURE;  // all five slots taken meanwhile
    }
    if (status == NDIS_STATUS_SUCCESS) {
      if (port->Vap != nullptr) RtlCopyMemory(port->HardwareMacAddress, wlan_vap_get_hw_macaddr(port->Vap), 6);
      MpResetPortState(port);
      status = Port11RestartPort(port);
      if (status != NDIS_STATUS_SUCCESS)
        TASK_LOG(MP_DBG_GENERAL, 1, "Failed to restart port %d after change of Op Mode. Status = 0x%08x\n",
                 port->PortNumber, status);
      TASK_LOG(MP_DBG_GENERAL, 1, "Created a new Port uOpmodeMask 0x%x\n", params.OperationModeMask);
    }
    if (status == NDIS_STATUS_SUCCESS) {
      WDI_CREATE_PORT_COMPLETE_PARAMETERS complete{};
      // The platform is told the address the vap really uses; without a vap the field stays zero.
      if (port->Vap != nullptr) RtlCopyMemory(complete.MacAddress, wlan_vap_get_macaddr(port->Vap), 6);
      complete.PortNumber = (USHORT)port->PortNumber;
      ULONG length = 0;
      UCHAR* buffer = nullptr;
      // The header size asks for room at the front of the buffer, into which the request's header
      // is copied below with a success status.
      status = WdiGenerateMessage(WDI_MSG_INDICATION_CREATE_PORT_COMPLETE, &complete, WDI_MESSAGE_HEADER_SIZE,
                                  &WdiDriverAllocator, &length, &buffer);
      if (status == NDIS_STATUS_SUCCESS) {
        WDI_MESSAGE_HEADER header = Cmd->Header;
        header.Status = NDIS_STATUS_SUCCESS;
        RtlCopyMemory(buffer, &header, sizeof(header));
        WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_CREATE_PORT_COMPLETE, Cmd->RequestId,
                          buffer, length);
        WdiFreeGenerated(&WdiDriverAllocator, buffer);
      }
    }
  }
  // Covers every failure after the address was taken, including a completion message that could
  // not be built. The platform has not been told of the port in those cases, so it can be removed
  // without a further indication.
  if (status != NDIS_STATUS_SUCCESS && addressTaken) {
    if (port != nullptr) {
      // The port may have been listed for a moment and picked up by others, so its users are
      // waited for here too, in the same order as in EndPort.
      Port11WaitForUses(adapter, port);
      Port11TerminatePort(port);
      // A port that found no slot must not go through the list removal.
      if (listed) Port11TakeOutOfList(adapter, port);
      Port11FreePortByType(port);
    }
    GiveAddressBack(adapter, source, address);
  }
  // The status is also written into the request's own buffer, on success as well as on failure.
  PortTaskWriteStatus(Cmd, status);
  WdiCleanupMessage(WDI_MSG_TASK_CREATE_PORT, &WdiDriverAllocator, &params);
  KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  Leave(kFn);
  return status;
}

// The port to delete is named by the message's parameters and not by the port id in the command's
// header, so the message has to be parsed before the lookup.
NDIS_STATUS WdiTaskDeletePortHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskDeletePortHdlr";
  Enter(kFn);
  PADAPTER adapter = Cmd->Adapter;
  WDI_DELETE_PORT_PARAMETERS params{};
  // Parsed before the mutex is taken, so the early return has nothing to release.
  NDIS_STATUS status = Parse(Cmd, WDI_MSG_TASK_DELETE_PORT, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_OID, 1, "%s: invalid input parameters\n", kFn);
    Leave(kFn);
    return status;
  }
  KeWaitForSingleObject(&adapter->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  // Looked up under the mutex, so another delete or the close task cannot end the port between the
  // lookup and EndPort.
  PMP_PORT port = (PMP_PORT)MpAdapterPort(adapter, params.PortNumber);
  if (port == nullptr) {
    TASK_LOG(MP_DBG_OID, 1, "Invalid port number passed to delete_port %d\n", params.PortNumber);
    status = NDIS_STATUS_INVALID_PORT;
  } else {
    EndPort(adapter, port);
    // Sent after the port is gone and built from the command alone. An unknown port number gets no
    // completion, only the returned status.
    PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_DELETE_PORT_COMPLETE, 0);
  }
  WdiCleanupMessage(WDI_MSG_TASK_DELETE_PORT, &WdiDriverAllocator, &params);
  PortTaskWriteStatus(Cmd, status);
  KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  Leave(kFn);
  return status;
}

// ----- Disconnect and dot11 reset --------------------------------------------------------------------------------------

NDIS_STATUS WdiTaskDisconnectHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskDisconnectHdlr";
  Enter(kFn);
  PMP_PORT port = PortTaskCommandPort(Cmd);
  if (port == nullptr) {
    TASK_LOG(MP_DBG_OID, 1, "Invalid port number passed to delete_port %d\n", Cmd->Header.PortId);
    Leave(kFn);
    return NDIS_STATUS_INVALID_PORT;
  }
  // Stored before the disconnect starts: the routine that sends the completion is given only the
  // port, so the task's identity has to be found there.
  port->WdiState.DisconnectRequestId = Cmd->RequestId;
  port->WdiState.DisconnectHeader = Cmd->Header;
  WDI_DISCONNECT_PARAMETERS params{};
  NDIS_STATUS status = Parse(Cmd, WDI_MSG_TASK_DISCONNECT, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    Leave(kFn);
    return status;
  }
  UCHAR peer[6];
  // A different peer address is logged but does not stop the disconnect. Without a connected peer
  // the comparison is skipped, so the unset buffer is not read.
  if (PortGetConnectedPeerAddress(port, peer) && !SameAddress(peer, params.MacAddress)) {
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    MacAddressPrint(peer);
    MacAddressPrint(params.MacAddress);
  }
  // Set before the request below, so that the reason is in place when the disconnect begins. Only
  // this port type gets it; a Wi-Fi Direct client takes the same request without it.
  if (port->PortType == EXTSTA_PORT) Sta11SetDisconnectReason(port, params.Reason);
  switch (port->PortType) {
    case EXTSTA_PORT:
    case WFDCLIENT_PORT: status = MpDisconnectRequest(port); break;
    case EXTAP_PORT:
    case WFDGO_PORT:
      // The access point roles drop the one peer named in the message and complete the task here,
      // whatever the result. For the station roles no completion is sent from this handler.
      status = Ap11WdiDisassocPeerRequest(port, params.MacAddress);
      MpWdiSendDisconnectComplete(port);
      break;
    default:
      // Other port types have no connection to end: the task fails and no completion is sent.
      TASK_LOG(MP_DBG_OID, 1, "[ERROR] %s:%d: WdiTaskDisconnectHdlr invalid ,PortType:%d \n", kFn, __LINE__,
               port->PortType);
      status = NDIS_STATUS_FAILURE;
      break;
  }
  WdiCleanupMessage(WDI_MSG_TASK_DISCONNECT, &WdiDriverAllocator, &params);
  PortTaskWriteStatus(Cmd, status);
  Leave(kFn);
  return status;
}

NDIS_STATUS WdiTaskDot11ResetHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskDot11ResetHdlr";
  Enter(kFn);
  PMP_PORT port = PortTaskCommandPort(Cmd);
  if (port == nullptr) {
    MpLogPrint(1, "MP", nullptr, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", kFn, __LINE__, Cmd->Header.PortId);
    Leave(kFn);
    return NDIS_STATUS_INVALID_PORT;
  }
  WDI_DOT11_RESET_PARAMETERS params{};
  NDIS_STATUS status = Parse(Cmd, WDI_MSG_TASK_DOT11_RESET, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    Leave(kFn);
    return status;
  }
  // Both PHY and MAC are reset each time; the message supplies only the address and the choice of
  // default MIB values.
  port->ResetRequest.ResetType = MP_DOT11_RESET_TYPE_PHY_AND_MAC;
  RtlCopyMemory(port->ResetRequest.MacAddress, params.MacAddress, 6);
  port->ResetRequest.SetDefaultMib = params.SetDefaultMib;
  // Header and request id are stored before the reset is requested, because the work item may run
  // before the call returns and has to answer with them.
  port->ResetHeader = Cmd->Header;
  port->ResetRequestId = Cmd->RequestId;
  if (port->Vap != nullptr) status = MpWdiResetRequest(port);
  WdiCleanupMessage(WDI_MSG_TASK_DOT11_RESET, &WdiDriverAllocator, &params);
  Leave(kFn);
  // A pending reset is not an error: it goes on to the last line and is returned as success, with
  // the completion to follow.
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) {
    // No work item will run for this reset (another one waits for it): the task is answered now.
    PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE, status);
    return status;
  }
  return NDIS_STATUS_SUCCESS;
}

// ----- Connect and roam --------------------------------------------------------------------------------------------------

NDIS_STATUS WdiTaskConnectHdlr(PWDI_PENDING_CMD Cmd) { return WdiTaskConnectRoamHdlr(Cmd, FALSE); }
NDIS_STATUS WdiTaskRoamHdlr(PWDI_PENDING_CMD Cmd) { return WdiTaskConnectRoamHdlr(Cmd, TRUE); }

// The scan task: the port's role runs the scan and completes the task with SCAN_COMPLETE when it ends; every
// refusal here completes it at once.
NDIS_STATUS WdiTaskScanHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskScanHdlr";
  PADAPTER adapter = Cmd->Adapter;
  // Outside the normal driver mode no scan is started, yet the task is completed as successful so
  // that the platform does not wait for it.
  if (adapter->DriverMode != 0) {
    TASK_LOG(0x100u, 1, "Task_scan not supported in endpoint ping/UTF mode.\n");
    PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_SUCCESS;
  }
  PMP_PORT port = PortTaskCommandPort(Cmd);
  // The starting value is what gets reported when the lookup finds no port and the parse is
  // skipped.
  NDIS_STATUS status = NDIS_STATUS_INVALID_PORT;
  WDI_SCAN_PARAMETERS params{};
  bool parsed = false;
  if (port != nullptr) {
    status = Parse(Cmd, WDI_MSG_TASK_SCAN, &params);
    parsed = status == NDIS_STATUS_SUCCESS;
  }
  if (parsed) {
    // With the setting on, a station port scans only for triggers 1 and 4. Trigger 2 there is
    // answered at once as a successful scan, while the same trigger on a port of another type goes
    // ahead.
    if (adapter->P2pWFDPerf && port->PortType == EXTSTA_PORT && params.ScanTrigger != 1 && params.ScanTrigger != 4) {
      TASK_LOG(0x100u, 1, "%s Port=%u Low priority scan was disallowed when P2pWFDPerf enabled\n", kFn,
               port->PortNumber);
      WdiCleanupMessage(WDI_MSG_TASK_SCAN, &WdiDriverAllocator, &params);
      PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, NDIS_STATUS_SUCCESS);
      return NDIS_STATUS_SUCCESS;
    }
    status = Port11StartWdiTaskScanRequest(port, Cmd->RequestId, &Cmd->Header, &params);
    // The parsed message is released as soon as the start call returns, whether or not the scan
    // began.
    WdiCleanupMessage(WDI_MSG_TASK_SCAN, &WdiDriverAllocator, &params);
    // From here the port completes the task, so a second completion must not be sent.
    if (status == NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
  }
  TASK_LOG(0x100u, 1, "Task_scan can't started on Port %d, status 0X%x\n", (int)Cmd->Header.PortId, status);
  // Reached for a missing port, a message that does not parse and a scan that did not start. The
  // same status goes into the completion and back to the caller.
  PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, status);
  return status;
}

// ----- Radio state ---------------------------------------------------------------------------------------------------

// The software radio state the platform asks for. With the hardware switch off only the software state changes and
// the task completes here; with it on, the PHY-state work item turns the radio and completes the task. The registry
// keeps the last requested state for the next start either way.
NDIS_STATUS WdiTaskSetRadioHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskSetRadioHdlr";
  Enter(kFn);
  PADAPTER adapter = Cmd->Adapter;
  PNIC nic = (PNIC)adapter->pNic;
  WDI_SET_RADIO_STATE_PARAMETERS params{};
  NDIS_STATUS status = Parse(Cmd, WDI_MSG_TASK_SET_RADIO_STATE, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    Leave(kFn);
    return status;
  }
  // Reduced to 0 or 1, so that any nonzero value in the message means on and the same value
  // reaches the registry and the radio.
  const UCHAR requested = params.SoftwareRadioState != 0 ? 1 : 0;
  // The one field needed has been copied, so the message is released here and the returns below
  // need no cleanup.
  WdiCleanupMessage(WDI_MSG_TASK_SET_RADIO_STATE, &WdiDriverAllocator, &params);

  static constexpr char16_t kName[] = u"radioEnable";
  // The name's lengths are in bytes, the first without the terminator and the second with it: 11
  // characters give 22 and 24.
  static const MpRegEntry kRadioEnable = {
      {sizeof(kName) - sizeof(char16_t), sizeof(kName), const_cast<PWSTR>(kName)}, MP_REG_INTEGER, 0, 1, 1, 0, 1,
      nullptr, nullptr};
  // Read once, so the choice between the two paths below rests on a single reading of the switch.
  const bool hwOn = Hw11GetHwRadioState(nic) != FALSE;
  UCHAR value = requested;
  MpSaveRegistryValue(adapter->MiniportAdapterHandle, &value, &kRadioEnable, 1);

  if (!hwOn) {
    Hw11SetSwRadioState(nic, requested);
    // The returned status is that of this indication, while the task's completion reports success
    // either way.
    status = MpWdiIndicateRadioStatus(adapter);  // hardware 0, software the requested state
    PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_SET_RADIO_STATE_COMPLETE, NDIS_STATUS_SUCCESS);
    Leave(kFn);
    return status;
  }
  // Both fields are set before queueing, since the work item may start before the queueing call
  // returns.
  adapter->PhyStateByWdi = 1;
  adapter->RadioOn = requested;
  if (!MpQueuePHYStateChange(adapter)) {
    // Nothing would complete the task: fail it now and leave no change pending for a later work item.
    adapter->PhyStateByWdi = 0;
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    Leave(kFn);
    return NDIS_STATUS_RESOURCES;
  }
  Hw11QueryFirmwareVersion(nic);
  Leave(kFn);
  return NDIS_STATUS_SUCCESS;
}

// ----- Operation mode ----------------------------------------------------------------------------------------------------

// A port in its initial state takes a new operation mode (and with it, possibly, a new record of another role). The
// Wi-Fi Direct device mode also tells the platform the device's channels.
NDIS_STATUS WdiTaskChangeOperationMode(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskChangeOperationMode";
  Enter(kFn);
  PADAPTER adapter = Cmd->Adapter;
  // Keeps a create or delete task from changing the list while the port is looked up and its
  // record possibly exchanged.
  KeWaitForSingleObject(&adapter->PortConfigMutex, Executive, KernelMode, FALSE, nullptr);
  PMP_PORT port = PortTaskCommandPort(Cmd);
  WDI_U32_PARAMETER params{};
  NDIS_STATUS status = NDIS_STATUS_INVALID_PORT;
  // Without a port the parse is skipped and the status keeps its starting value,
  // NDIS_STATUS_INVALID_PORT. The chain then goes from one check to the next, so the mode is
  // changed only after all of them have passed.
  if (port == nullptr || (status = Parse(Cmd, WDI_MSG_TASK_CHANGE_OPERATION_MODE, &params)) != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", kFn, __LINE__);
  } else if (params.Value == WDI_OPERATION_MODE_P2P_DEVICE && Port11FindWfdDevPort(adapter) != nullptr) {
    // Only one port may take the device role, so the request is refused before the port is
    // touched.
    TASK_LOG(MP_DBG_OID, 0, "[ERROR] WDI %s:WFDDEV_PORT already created!!!\n", kFn);
    status = NDIS_STATUS_FAILURE;
  } else if ((status = MpSetOperationMode(&port, params.Value)) != NDIS_STATUS_SUCCESS) {
    TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", kFn, __LINE__);
  } else {
    PortTaskIndicateHeader(Cmd, NDIS_STATUS_WDI_INDICATION_CHANGE_OPERATION_MODE_COMPLETE, NDIS_STATUS_SUCCESS);
    // The mode change may have replaced the record, and port now points to the current one. The
    // channels follow the completion, so the platform hears of the finished change first.
    if (params.Value == WDI_OPERATION_MODE_P2P_DEVICE) WfdIndicateOpchanAttributes(port);
  }
  // A null port means that the message was never parsed. The mode change stores only non-null
  // replacements, so the test still holds after an exchange.
  if (port != nullptr) WdiCleanupMessage(WDI_MSG_TASK_CHANGE_OPERATION_MODE, &WdiDriverAllocator, &params);
  PortTaskWriteStatus(Cmd, status);
  KeReleaseMutex(&adapter->PortConfigMutex, FALSE);
  Leave(kFn);
  return status;
}
