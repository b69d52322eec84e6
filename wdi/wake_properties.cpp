// The properties that prepare the adapter for a low-power period with wake on wireless: the power-management
// protocol offloads (ARP, neighbour solicitation, group-key rekey: add, remove, read back), the wake patterns
// (add, remove) and the preferred-network list the firmware looks for; and the receive-coalescing filters (set,
// clear, read the match count) of the idle but awake system.
#include <cstring>

#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/nic_power.h"
#include "ports/port.h"
#include "ports/sta_wol.h"
#include "wdi/wdi_control.h"
#include "wdi/scan_requests.h"
#include "wdi/wdi_handlers.h"

namespace {

class WakeTrace {
 public:
  explicit WakeTrace(PCSTR Function) : fn_(Function) { MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn_); }
  ~WakeTrace() { MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn_); }
  WakeTrace(const WakeTrace&) = delete;
  WakeTrace& operator=(const WakeTrace&) = delete;

 private:
  PCSTR fn_;
};

PMP_PORT CommandPort(PWDI_PENDING_CMD Cmd, PCSTR Format, PCSTR Function, ULONG Line) {
  PMP_PORT port = MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  if (port == nullptr) MP_LOG(MP_DBG_OID, 1, Format, Function, Line, Cmd->Header.PortId);
  return port;
}
constexpr PCSTR kNoPortOffload = "[ERROR] WDI ERROR %s:%d,PortId:%x \n";
constexpr PCSTR kNoPortPattern = "[ERROR] WDI %s:%d\n";

PNIC NicOf(PADAPTER a) { return (PNIC)a->pNic; }

// The three parts of the platform's protocol-offload message, in the order the add programs them, each with its
// place in the platform's offload record.
struct OffloadPart {
  ULONG type;     // MP_PM_OFFLOAD_TYPE_*
  ULONG present;  // the part's Present bit
  PCSTR missing;  // the get property's line when none is stored
};
constexpr OffloadPart kOffloadParts[] = {
    {MP_PM_OFFLOAD_TYPE_ARP, WDI_PM_OFFLOAD_ARP_PRESENT, "[INFO] WDI %s:ProtocolOffload IPV4Arp not found\n"},
    {MP_PM_OFFLOAD_TYPE_NS, WDI_PM_OFFLOAD_NS_PRESENT, "[INFO] WDI %s:ProtocolOffload IPV6NS not found\n"},
    {MP_PM_OFFLOAD_TYPE_RSN_REKEY, WDI_PM_OFFLOAD_REKEY_PRESENT, "[INFO] WDI %s:ProtocolOffload RSNRekey not found\n"},
};

// The first stored offload of a kind, or null.
const MP_PROTOCOL_OFFLOAD_SLOT* FirstStored(PADAPTER a, ULONG Type) {
  const MP_PROTOCOL_OFFLOAD_SLOT* slots = a->ArpOffloads;
  ULONG count = MP_ARP_OFFLOAD_SLOTS;
  if (Type == MP_PM_OFFLOAD_TYPE_NS) {
    slots = a->NsOffloads;
    count = MP_NS_OFFLOAD_SLOTS;
  } else if (Type == MP_PM_OFFLOAD_TYPE_RSN_REKEY) {
    slots = &a->RekeyOffload;
    count = 1;
  }
  for (ULONG i = 0; i < count; i++) {
    if (slots[i].Valid) return &slots[i];
  }
  return nullptr;
}

// Copies between one part of the message and the platform's record (type, id, parameters), either way.
void PartToRecord(const WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS& m, ULONG Type, UCHAR* record) {
  UCHAR* p = record + MP_PM_OFFLOAD_PARAMS_OFFSET;
  ULONG id = 0;
  switch (Type) {
    case MP_PM_OFFLOAD_TYPE_ARP:
      id = m.Arp.OffloadId;
      std::memcpy(p + MP_PM_ARP_REMOTE_OFFSET, m.Arp.RemoteIpv4Address, 4);
      std::memcpy(p + MP_PM_ARP_HOST_OFFSET, m.Arp.HostIpv4Address, 4);
      std::memcpy(p + MP_PM_ARP_MAC_OFFSET, m.Arp.MacAddress, 6);
      break;
    case MP_PM_OFFLOAD_TYPE_NS:
      id = m.Ns.OffloadId;
      std::memcpy(p + MP_PM_NS_REMOTE_OFFSET, m.Ns.RemoteIpv6Address, 16);
      std::memcpy(p + MP_PM_NS_SOLICITED_OFFSET, m.Ns.SolicitedNodeIpv6Address, 16);
      std::memcpy(p + MP_PM_NS_MAC_OFFSET, m.Ns.MacAddress, 6);
      std::memcpy(p + MP_PM_NS_TARGET1_OFFSET, m.Ns.TargetIpv6Address1, 16);
      std::memcpy(p + MP_PM_NS_TARGET2_OFFSET, m.Ns.TargetIpv6Address2, 16);
      break;
    default:
      id = m.Rekey.OffloadId;
      std::memcpy(p + MP_PM_REKEY_KCK_OFFSET, m.Rekey.Kck, 16);
      std::memcpy(p + MP_PM_REKEY_KEK_OFFSET, m.Rekey.Kek, 16);
      std::memcpy(p + MP_PM_REKEY_REPLAY_OFFSET, &m.Rekey.KeyReplayCounter, 8);
      break;
  }
  std::memcpy(record + MP_PM_OFFLOAD_TYPE_OFFSET, &Type, 4);
  std::memcpy(record + MP_PM_OFFLOAD_ID_OFFSET, &id, 4);
}

void RecordToPart(const UCHAR* record, ULONG Type, ULONG Id, WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS* m) {
  const UCHAR* p = record + MP_PM_OFFLOAD_PARAMS_OFFSET;
  switch (Type) {
    case MP_PM_OFFLOAD_TYPE_ARP:
      m->Arp.OffloadId = Id;
      std::memcpy(m->Arp.RemoteIpv4Address, p + MP_PM_ARP_REMOTE_OFFSET, 4);
      std::memcpy(m->Arp.HostIpv4Address, p + MP_PM_ARP_HOST_OFFSET, 4);
      std::memcpy(m->Arp.MacAddress, p + MP_PM_ARP_MAC_OFFSET, 6);
      break;
    case MP_PM_OFFLOAD_TYPE_NS:
      m->Ns.OffloadId = Id;
      std::memcpy(m->Ns.RemoteIpv6Address, p + MP_PM_NS_REMOTE_OFFSET, 16);
      std::memcpy(m->Ns.SolicitedNodeIpv6Address, p + MP_PM_NS_SOLICITED_OFFSET, 16);
      std::memcpy(m->Ns.MacAddress, p + MP_PM_NS_MAC_OFFSET, 6);
      std::memcpy(m->Ns.TargetIpv6Address1, p + MP_PM_NS_TARGET1_OFFSET, 16);
      std::memcpy(m->Ns.TargetIpv6Address2, p + MP_PM_NS_TARGET2_OFFSET, 16);
      break;
    default:
      m->Rekey.OffloadId = Id;
      std::memcpy(m->Rekey.Kck, p + MP_PM_REKEY_KCK_OFFSET, 16);
      std::memcpy(m->Rekey.Kek, p + MP_PM_REKEY_KEK_OFFSET, 16);
      std::memcpy(&m->Rekey.KeyReplayCounter, p + MP_PM_REKEY_REPLAY_OFFSET, 8);
      break;
  }
}

void SetStatus(PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  if (Cmd->Request == nullptr) return;
  auto* buffer = (PWDI_MESSAGE_HEADER)Cmd->Request->DATA.METHOD_INFORMATION.InformationBuffer;
  if (buffer != nullptr && Cmd->Request->DATA.METHOD_INFORMATION.OutputBufferLength >= WDI_MESSAGE_HEADER_SIZE)
    buffer->Status = Status;
}

// The answer behind the request's header, generated from the record; its status goes into the header too.
NDIS_STATUS Answer(PWDI_PENDING_CMD Cmd, ULONG MessageId, const VOID* Record) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  NDIS_STATUS status = WdiGenerateMessage(MessageId, Record, 0, &WdiDriverAllocator, &length, &buffer);
  if (status == NDIS_STATUS_SUCCESS) {
    status = WdiCmdFillResponse(Cmd, Cmd->Request, buffer, length);
    WdiFreeGenerated(&WdiDriverAllocator, buffer);
  }
  SetStatus(Cmd, status);
  return status;
}

}  // namespace

NDIS_STATUS WdiPropertySetAddPmProtocolOffload(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAddPmProtocolOffload";
  WakeTrace trace(fn);
  if (CommandPort(Cmd, kNoPortOffload, fn, __LINE__) == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // One message may carry one offload of each kind; an offload the adapter cannot keep is not the property's
  // failure.
  for (const OffloadPart& part : kOffloadParts) {
    if ((params.Present & part.present) == 0) continue;
    UCHAR record[MP_PROTOCOL_OFFLOAD_SIZE] = {};
    PartToRecord(params, part.type, record);
    Hw11AddOneProtocolOffload(Cmd->Adapter, record);
  }
  WdiCleanupMessage(WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, &WdiDriverAllocator, &params);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetRemovePmProtocolOffload(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetRemovePmProtocolOffload";
  WakeTrace trace(fn);
  WDI_U32_PARAMETER params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_REMOVE_PM_PROTOCOL_OFFLOAD, &params, fn, __LINE__);
  if (status == NDIS_STATUS_SUCCESS) {
    status = Hw11RemoveProtocolOffload(Cmd->Adapter, params.Value);
    WdiCleanupMessage(WDI_MSG_SET_REMOVE_PM_PROTOCOL_OFFLOAD, &WdiDriverAllocator, &params);
  }
  SetStatus(Cmd, status);
  return status;
}

NDIS_STATUS WdiPropertyGetPmProtocolOffload(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyGetPmProtocolOffload";
  WakeTrace trace(fn);
  PADAPTER a = Cmd->Adapter;
  // Each part reports the first stored offload of its kind under its own id, as the NIC layer reads it back (the
  // rekey part with the replay counter the firmware reached meanwhile).
  WDI_PM_PROTOCOL_OFFLOAD_PARAMETERS answer = {};
  for (const OffloadPart& part : kOffloadParts) {
    const MP_PROTOCOL_OFFLOAD_SLOT* stored = FirstStored(a, part.type);
    ULONG id = 0;
    if (stored != nullptr) std::memcpy(&id, stored->Record + MP_PM_OFFLOAD_ID_OFFSET, 4);
    UCHAR record[MP_PROTOCOL_OFFLOAD_SIZE] = {};
    std::memcpy(record, &id, 4);
    ULONG read = 0, needed = 0, type = 0;
    if (stored == nullptr ||
        Hw11GetProtocolOffloads(a, record, MP_PROTOCOL_OFFLOAD_SIZE, &read, &needed) != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_OID, 0, part.missing, fn);
      continue;
    }
    // The NIC layer finds offloads by id alone: an offload of another kind under the same id answers for it, so
    // the part then reports what its own slot holds.
    std::memcpy(&type, record + MP_PM_OFFLOAD_TYPE_OFFSET, 4);
    RecordToPart(type == part.type ? record : stored->Record, part.type, id, &answer);
    answer.Present |= part.present;
  }
  return Answer(Cmd, WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, &answer);
}

NDIS_STATUS WdiPropertySetAddWolPattern(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAddWolPattern";
  if (Cmd->Adapter->DriverMode != 0) return NDIS_STATUS_SUCCESS;
  WakeTrace trace(fn);
  PMP_PORT port = CommandPort(Cmd, kNoPortPattern, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  if (!Hw11IsWowSupported(NicOf(Cmd->Adapter))) return NDIS_STATUS_NOT_SUPPORTED;
  WDI_WOL_PATTERN_PARAMETERS params;
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status = WdiParseMessage(WDI_MSG_SET_ADD_WOL_PATTERN, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d, status=0x%x\n", fn, __LINE__, status);
    return status;
  }
  status = (NDIS_STATUS)Sta11WdiWolAddPattern(port, &params);
  WdiCleanupMessage(WDI_MSG_SET_ADD_WOL_PATTERN, &WdiDriverAllocator, &params);
  return status;
}

NDIS_STATUS WdiPropertySetRemoveWolPattern(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetRemoveWolPattern";
  WakeTrace trace(fn);
  PMP_PORT port = CommandPort(Cmd, kNoPortPattern, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_U32_PARAMETER params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_REMOVE_WOL_PATTERN, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (!Hw11IsWowSupported(NicOf(Cmd->Adapter))) {
    status = NDIS_STATUS_NOT_SUPPORTED;
  } else {
    status = (NDIS_STATUS)Sta11WolRemPattern(port, params.Value);
  }
  WdiCleanupMessage(WDI_MSG_SET_REMOVE_WOL_PATTERN, &WdiDriverAllocator, &params);
  return status;
}

// ----- Receive coalescing ---------------------------------------------------------------------------------------------
// The request routine's result is not the property's: a filter the station refuses still answers 0.

namespace {
constexpr ULONG kCoalescingFieldSize = 48;  // one parsed field test
constexpr ULONG kMatchCountPresent = 0x2;   // the answer's match count (its second row)
}  // namespace

NDIS_STATUS WdiPropertySetReceiveCoalescing(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetReceiveCoalescing";
  WakeTrace trace(fn);
  PMP_PORT port = CommandPort(Cmd, kNoPortOffload, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_RECEIVE_COALESCING_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_RECEIVE_COALESCING, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  const ULONG count = params.FieldsLength / kCoalescingFieldSize;
  if (count == 0) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    status = NDIS_STATUS_FAILURE;
  } else {
    MpWdiRxFilterSetFilter(port, &params, params.Fields, count);
  }
  WdiCleanupMessage(WDI_MSG_SET_RECEIVE_COALESCING, &WdiDriverAllocator, &params);
  return status;
}

NDIS_STATUS WdiPropertySetClearReceiveCoalescing(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetClearReceiveCoalescing";
  WakeTrace trace(fn);
  PMP_PORT port = CommandPort(Cmd, kNoPortOffload, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_U32_PARAMETER params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_CLEAR_RECEIVE_COALESCING, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  MpWdiRxFilterClearFilter(port, params.Value);
  WdiCleanupMessage(WDI_MSG_SET_CLEAR_RECEIVE_COALESCING, &WdiDriverAllocator, &params);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertyGetReceiveCoalescingMatchCount(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyGetReceiveCoalescingMatchCount";
  WakeTrace trace(fn);
  MP_LOG(MP_DBG_OID, 2, "[INFO] WDI %s:%d\n", fn, __LINE__);
  PMP_PORT port = CommandPort(Cmd, kNoPortOffload, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  const ULONG out = Cmd->Request != nullptr ? Cmd->Request->DATA.METHOD_INFORMATION.OutputBufferLength : 0;
  WDI_MATCH_COUNT_PARAMETERS answer{};
  if (out < 16 || MpWdiRxFilterGetCoalesceMatchCount(port, &answer.MatchCount) != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  answer.Present = kMatchCountPresent;
  return Answer(Cmd, WDI_MSG_GET_RECEIVE_COALESCING_MATCH_COUNT, &answer);
}

NDIS_STATUS WdiPropertySetNloHdlr(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetNloHdlr";
  WakeTrace trace(fn);
  PMP_PORT port = CommandPort(Cmd, kNoPortPattern, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_NLO_PARAMETERS params;
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status = WdiParseMessage(WDI_MSG_SET_NETWORK_LIST_OFFLOAD, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = MpWdiOffloadNetworkList(port, &params);
  WdiCleanupMessage(WDI_MSG_SET_NETWORK_LIST_OFFLOAD, &WdiDriverAllocator, &params);
  return status;
}
