// Small routines that the task handlers, the port layer and the close path call on a port: taking it out of the
// port list, its operation mode and receive packet filter, the regulatory 5-GHz mode's phy mode; the dot11-to-WDI
// status mappings, the factory self-test indication and the hand-off of a hardware radio-state change.
#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "ports/nic_accessors.h"
#include "ports/port.h"
#include "ports/port_services.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

// MpSetPacketFilter refuses a filter with a bit outside this mask. The mask holds bits 0 to 3, 5
// and 16 to 25, so 0x10 alone is turned down while 0x20 passes.
#define MP_PACKET_FILTER_ALLOWED 0x03FF002Fu
#define MP_PACKET_FILTER_MULTICAST_BITS 0x00100004u
#define MP_PACKET_FILTER_PROMISCUOUS_BITS 0x02200020u
#define NDIS_STATUS_FTM_SELF_TEST_RESULT 0x40030024u

}  // namespace

VOID MpRemovePortFromList(PADAPTER Adapter, PMP_PORT Port) {
  const ULONG type = Port->PortType;
  // Ports whose vap the free must wait for.
  if ((type == EXTSTA_PORT && Port->PortIndex == 0) || type == WFDCLIENT_PORT || type == WFDGO_PORT ||
      type == EXTSTA2_PORT || type == EXTAP2_PORT) {
    Adapter->PortRemovalFlag = 1;
    MP_LOG(MP_DBG_OID, 1, "remove port 0x%x,type 0x%x\n", Port->PortNumber, type);
  }
  // The slot is cleared only while it still holds this very port, so a second call for the same
  // port, or a call for one that was never listed, leaves both the list and the count alone.
  if (Port->PortIndex < MP_MAX_PORTS && Adapter->PortList[Port->PortIndex] == (struct _MP_PORT*)Port) {
    Adapter->PortList[Port->PortIndex] = nullptr;
    // WdiTaskCreatePortHdlr takes a count of zero to mean that the next port is the first one, so
    // the count must not drop below zero.
    if (Adapter->NumberOfPorts != 0) Adapter->NumberOfPorts--;
  }
  // Event handlers on other threads read the number for their logs while the port leaves the list.
  WriteRelease((LONG volatile*)&Port->PortNumber, (LONG)MP_PORT_NUMBER_NONE);
}

// Port is in and out: the mode change may put a new record in place of the old one, and the caller
// must go on with the pointer it finds there afterwards.
NDIS_STATUS MpSetOperationMode(PMP_PORT* Port, ULONG OperationMode) {
  PMP_PORT port = *Port;
  if (Port11GetState(port) != MP_PORT_STATE_INIT) {
    MP_LOG(MP_DBG_OID, 1, "SetOperationRequest failed! NIC is not in INIT state\n");
    return NDIS_STATUS_INVALID_DEVICE_STATE;
  }
  PMP_PORT replacement = nullptr;
  NDIS_STATUS status = Port11SetCurrentOperationMode(port, &replacement, OperationMode);
  // This looks at the replacement and not at the status, so the caller gets the new record even
  // when the mode change reports a failure.
  if (replacement != nullptr) *Port = replacement;
  return status;
}

NDIS_STATUS MpSetPacketFilter(PMP_PORT Port, ULONG Filter) {
  PADAPTER adapter = Port->Adapter;
  MP_LOG(MP_DBG_OID, 1, "=> SetPacketFilter ADAPT %p, Filter %x\n", (void*)adapter, Filter);
  if (Filter & ~MP_PACKET_FILTER_ALLOWED) return NDIS_STATUS_NOT_SUPPORTED;
  // The exchange stores the new filter and fetches the old one in one step, so the comparisons
  // below use the value that this call really replaced, even when two calls overlap.
  const ULONG old = (ULONG)__atomic_exchange_n(&Port->PacketFilter, (LONG)Filter, __ATOMIC_RELEASE);
  MpUpdatePacketFilterMasks(Port);
  PNIC nic = (PNIC)adapter->pNic;
  // The exclusive or leaves just the bits that changed. Going from 0x5 to 0x1 gives 0x4 and
  // reprograms multicast; going from 0x5 to 0x7 gives 0x2 and touches neither hardware filter.
  if ((old ^ Filter) & MP_PACKET_FILTER_MULTICAST_BITS) {
    Hw11SetMulticastFilter(nic);
    MpLogPrint(1, "MP", nullptr, "%s: (1) Do internal reset\n", "MpSetPacketFilter");
  }
  // In network monitor mode the hardware call is made on each accepted filter, changed or not.
  if (((old ^ Filter) & MP_PACKET_FILTER_PROMISCUOUS_BITS) ||
      Port->OperationMode == DOT11_OPERATION_MODE_NETWORK_MONITOR) {
    Hw11SetPromiscuousMode(nic);
    MpLogPrint(1, "MP", nullptr, "%s: (2) Do internal reset\n", "MpSetPacketFilter");
  }
  MP_LOG(MP_DBG_OID, 1, "<= SetPacketFilter ADAPTER %p, ndisStatus %x\n", (void*)adapter, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_SUCCESS;
}

ULONG Reg5GMappingToPhyMode(ULONG RegPhyMode) {
  static const ULONG kModes[6] = {1, 7, 14, 15, 18, 19};
  // The index is unsigned, so a negative setting also fails this test. For example 2 gives 14,
  // while 6 is logged and gives 19, the same as entry 5.
  if (RegPhyMode < 6) return kModes[RegPhyMode];
  MP_LOG(MP_DBG_OID, 0, "Reg5GMappingToPhyMode: invalid regPhyMode %d\n", RegPhyMode);
  return 19;
}

USHORT Dot11ToWdiAssociationStatus(ULONG Status) {
  switch (Status) {
    case 0: case 1: case 2: case 3: case 4: case 6: case 7:
      return (USHORT)Status;
    case 5:
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Dot11ToWdiAssociationStatus", __LINE__);
      return 5;
    case 8:
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "Dot11ToWdiAssociationStatus", __LINE__);
      return 7;
    // 0x30000 needs its own case: it carries both flag bits tested under default and would come
    // out as 13 there.
    case 9: case 13: case 0x30000:
      return 1;
    case 10: case 11:
      return 10;
    case 12:
      return 11;
    default:
      // The order of the two tests decides when both bits are set: 0x10005 gives 13, 0x20005 gives
      // 14 and 0x30005 gives 13. Without either bit the low 16 bits pass through, so 20 stays 20.
      if (Status & 0x10000u) return 13;
      if (Status & 0x20000u) return 14;
      return (USHORT)(Status & 0xFFFFu);
  }
}

NDIS_STATUS Dot11ToWdiTaskStatus(PMP_PORT Port, LONG Code) {
  // The port is tested before the code, so a null port yields a failure even for code 0.
  if (Port == nullptr) return NDIS_STATUS_FAILURE;
  if (Code == 0) return NDIS_STATUS_SUCCESS;
  if (Code == 5) return NDIS_STATUS_REQUEST_ABORTED;
  // A failure that follows an abort request is reported as the abort, so code 7 gives
  // REQUEST_ABORTED while the flag is 1 and FAILURE otherwise.
  return Port->ConnRoamAbortRequested == 1 ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_FAILURE;
}

VOID FtmIndicateSelfTestResult(PADAPTER Adapter, LONG Result) {
  UCHAR record[24] = {0x98, 1, 112, 0, 1, 0, 0, 0};
  NDIS_STATUS_INDICATION indication{};
  indication.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                       NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  indication.SourceHandle = Adapter->MiniportAdapterHandle;
  // The result travels in the port number field; the record itself has the same content for every
  // result.
  indication.PortNumber = (NDIS_PORT_NUMBER)Result;
  indication.StatusCode = (NDIS_STATUS)NDIS_STATUS_FTM_SELF_TEST_RESULT;
  // The record lives on this stack, so the pointer is good only until this function returns.
  indication.StatusBuffer = record;
  indication.StatusBufferSize = sizeof(record);
  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &indication);
}
