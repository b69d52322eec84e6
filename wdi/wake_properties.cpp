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

class Trace {
 public:
  explicit Trace(PCSTR Function) : fn_(Function) { MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn_); }
  ~Trace() { MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn_); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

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

// The parameters of each offload kind in the platform's record, by size.
ULONG ParamsLength(ULONG Type) {
  switch (Type) {
    case MP_PM_OFFLOAD_TYPE_ARP: return 18;
    case MP_PM_OFFLOAD_TYPE_NS: return 74;
    default: return 48;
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
  Trace trace(fn);
  if (CommandPort(Cmd, kNoPortOffload, fn, __LINE__) == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_PM_PROTOCOL_OFFLOAD params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UCHAR record[MP_PROTOCOL_OFFLOAD_SIZE] = {};
  std::memcpy(record + MP_PM_OFFLOAD_TYPE_OFFSET, &params.OffloadType, 4);
  std::memcpy(record + MP_PM_OFFLOAD_ID_OFFSET, &params.OffloadId, 4);
  const ULONG n = params.PayloadLength < MP_PROTOCOL_OFFLOAD_SIZE - MP_PM_OFFLOAD_PARAMS_OFFSET
                      ? params.PayloadLength
                      : MP_PROTOCOL_OFFLOAD_SIZE - MP_PM_OFFLOAD_PARAMS_OFFSET;
  if (n != 0) std::memcpy(record + MP_PM_OFFLOAD_PARAMS_OFFSET, params.Payload, n);
  Hw11AddOneProtocolOffload(Cmd->Adapter, record);
  WdiCleanupMessage(WDI_MSG_SET_ADD_PM_PROTOCOL_OFFLOAD, &WdiDriverAllocator, &params);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetRemovePmProtocolOffload(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetRemovePmProtocolOffload";
  Trace trace(fn);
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
  Trace trace(fn);
  PADAPTER a = Cmd->Adapter;
  // Each part reports the first stored offload of its kind, under its own id.
  struct Part {
    ULONG type;
    const MP_PROTOCOL_OFFLOAD_SLOT* slots;
    ULONG count;
    PCSTR missing;
  };
  const Part parts[] = {
      {MP_PM_OFFLOAD_TYPE_ARP, a->ArpOffloads, MP_ARP_OFFLOAD_SLOTS, "[INFO] WDI %s:ProtocolOffload IPV4Arp not found\n"},
      {MP_PM_OFFLOAD_TYPE_NS, a->NsOffloads, MP_NS_OFFLOAD_SLOTS, "[INFO] WDI %s:ProtocolOffload IPV6NS not found\n"},
      {MP_PM_OFFLOAD_TYPE_RSN_REKEY, &a->RekeyOffload, 1, "[INFO] WDI %s:ProtocolOffload RSNRekey not found\n"},
  };
  UCHAR records[3][MP_PROTOCOL_OFFLOAD_SIZE] = {};
  WDI_PM_PROTOCOL_OFFLOAD found[3] = {};
  WDI_PM_PROTOCOL_OFFLOAD_LIST answer = {found, 0};
  for (const Part& p : parts) {
    ULONG id = 0;
    bool stored = false;
    for (ULONG i = 0; i < p.count && !stored; i++) {
      if (!p.slots[i].Valid) continue;
      std::memcpy(&id, p.slots[i].Record + MP_PM_OFFLOAD_ID_OFFSET, 4);
      stored = true;
    }
    UCHAR* record = records[answer.OffloadCount];
    std::memcpy(record, &id, 4);
    ULONG read = 0, needed = 0;
    if (!stored || Hw11GetProtocolOffloads(a, record, MP_PROTOCOL_OFFLOAD_SIZE, &read, &needed) != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_OID, 0, p.missing, fn);
      continue;
    }
    WDI_PM_PROTOCOL_OFFLOAD& o = found[answer.OffloadCount++];
    o.OffloadId = id;
    o.OffloadType = p.type;
    o.Payload = record + MP_PM_OFFLOAD_PARAMS_OFFSET;
    o.PayloadLength = ParamsLength(p.type);
    o.Present = 1;
  }
  return Answer(Cmd, WDI_MSG_GET_PM_PROTOCOL_OFFLOAD, &answer);
}

NDIS_STATUS WdiPropertySetAddWolPattern(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAddWolPattern";
  if (Cmd->Adapter->DriverMode != 0) return NDIS_STATUS_SUCCESS;
  Trace trace(fn);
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
  Trace trace(fn);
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
  Trace trace(fn);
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
  Trace trace(fn);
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
  Trace trace(fn);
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
  Trace trace(fn);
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
