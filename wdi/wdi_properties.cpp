// Port-bound WDI properties of connection quality, statistics, checksum and encapsulation offload, association
// parameters and automatic power save; and the TCP offload capabilities with the task-offload indication that
// reports them after a change.
#include <cstring>

#include "core/fw_statistics.h"
#include "core/log.h"
#include "core/port_view.h"
#include "ports/port_roles.h"
#include "ports/nic_power.h"
#include "wdi/oid_handlers.h"
#include "core/device_power.h"
#include "wdi/wdi_handlers.h"
#include "wdi/oid_entry.h"

namespace {

#define NDIS_STATUS_WDI_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG 0x40050068u
#define MP_STATS_WDI_REQUEST 9u

// Looks the port up by the port id in the command header. The result can be null, so a handler
// checks it before touching port state.
PMP_PORT PropertiesCommandPort(PWDI_PENDING_CMD Cmd) {
  return (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
}

// Takes the caller's name and line so that the log entry points at the handler that failed, and
// returns the status so that the handler can pass it straight on.
NDIS_STATUS PropertiesNoPort(PCSTR Function, ULONG Line, ULONG PortId) {
  MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", Function, Line, PortId);
  return NDIS_STATUS_INVALID_PORT;
}

// Puts the final status into the message header at the start of the request's buffer. It does
// nothing when there is no request or buffer, or when the output length cannot hold a whole
// header, which keeps the write within the stated length.
VOID WriteHeaderStatus(PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  PNDIS_OID_REQUEST request = Cmd->Request;
  if (request == nullptr) return;
  auto& m = request->DATA.METHOD_INFORMATION;
  if (m.InformationBuffer == nullptr || m.OutputBufferLength < WDI_MESSAGE_HEADER_SIZE) return;
  static_cast<PWDI_MESSAGE_HEADER>(m.InformationBuffer)->Status = Status;
}

// The order is a contract: WdiPropertySetTcpOffloadParam stores Settings[k] under index k, and the
// record builders read it back with these values. Reordering them would report one protocol's
// setting as another's.
enum ChecksumKind : ULONG { kIpv4Header, kTcpIpv4, kUdpIpv4, kTcpIpv6, kUdpIpv6 };

// One direction of the stored checksum settings (1 on, 2 off); `Receive` picks the receive bytes.
UCHAR Setting(const ADAPTER* Adapter, ULONG Kind, bool Receive) {
  return Adapter->OffloadSettings[Receive ? MP_OFFLOAD_RX(Kind) : MP_OFFLOAD_TX(Kind)];
}
// The stored settings have no separate entries for options, so IP options follow the IPv4 header
// setting and TCP options follow the TCP checksum setting.
WDI_CHECKSUM_OFFLOAD Ipv4Record(const ADAPTER* Adapter, bool Receive) {
  WDI_CHECKSUM_OFFLOAD r{};
  r.Encapsulation = Adapter->OffloadSettingsExtra;
  r.IpOptions = Setting(Adapter, kIpv4Header, Receive);
  r.TcpOptions = r.TcpChecksum = Setting(Adapter, kTcpIpv4, Receive);
  r.UdpChecksum = Setting(Adapter, kUdpIpv4, Receive);
  r.IpChecksum = Setting(Adapter, kIpv4Header, Receive);
  return r;
}
// IPv6 has no header checksum, so IpChecksum keeps the zero of the initialiser and IpOptions is
// fixed at 1 instead of being read from a setting.
WDI_CHECKSUM_OFFLOAD Ipv6Record(const ADAPTER* Adapter, bool Receive) {
  WDI_CHECKSUM_OFFLOAD r{};
  r.Encapsulation = Adapter->OffloadSettingsExtra;
  r.IpOptions = 1;
  r.TcpOptions = r.TcpChecksum = Setting(Adapter, kTcpIpv6, Receive);
  r.UdpChecksum = Setting(Adapter, kUdpIpv6, Receive);
  return r;
}
// Used for both directions while no stored settings are to be reported: everything is on (1),
// except that the IPv6 record leaves IpChecksum at 0.
WDI_CHECKSUM_OFFLOAD DefaultRecord(bool Ipv4) {
  WDI_CHECKSUM_OFFLOAD r{};
  r.Encapsulation = 32;
  r.IpOptions = r.TcpOptions = r.TcpChecksum = r.UdpChecksum = 1;
  r.IpChecksum = Ipv4 ? 1 : 0;
  return r;
}

}  // namespace

// Gives one of three answers: all zeros when the adapter has checksum offload disabled, the stored
// settings while MP_OFFLOAD_CURRENT is raised, and the defaults otherwise. It returns success in
// each case.
NDIS_STATUS WdiGetTcpOffloadCaps(PADAPTER Adapter, WDI_TCP_OFFLOAD_CAPABILITIES* Caps) {
  PCSTR fn = "WdiGetTcpOffloadCaps";
  // The disabled exit below relies on this clearing, because it returns without filling any
  // record.
  RtlZeroMemory(Caps, sizeof(*Caps));
  if (Adapter->enableTCPChkSumOffload == 0) {
    MP_LOG(MP_DBG_OID, 1, "%s: disable IPv4 TCP checksum offload\n", fn);
    MP_LOG(MP_DBG_OID, 1, "%s: disable IPv6 TCP checksum offload\n", fn);
    return NDIS_STATUS_SUCCESS;
  }
  MP_LOG(MP_DBG_OID, 1, "%s: enable IPv4 TCP checksum offload\n", fn);
  MP_LOG(MP_DBG_OID, 1, "%s: enable IPv6 TCP checksum offload\n", fn);
  if (Adapter->OffloadSettings[MP_OFFLOAD_CURRENT]) {
    Caps->Ipv4Transmit = Ipv4Record(Adapter, false);
    Caps->Ipv4Receive = Ipv4Record(Adapter, true);
    Caps->Ipv6Transmit = Ipv6Record(Adapter, false);
    Caps->Ipv6Receive = Ipv6Record(Adapter, true);
  } else {
    Caps->Ipv4Transmit = Caps->Ipv4Receive = DefaultRecord(true);
    Caps->Ipv6Transmit = Caps->Ipv6Receive = DefaultRecord(false);
  }
  return NDIS_STATUS_SUCCESS;
}

// Reports the capabilities once after a change. The caller must have raised MP_OFFLOAD_CURRENT
// first, or WdiGetTcpOffloadCaps would supply the defaults instead of the new settings.
NDIS_STATUS WdiIndTaskOffloadCurConf(PMP_PORT Port, ULONG PortNumber) {
  PCSTR fn = "WdiIndTaskOffloadCurConf";
  PADAPTER adapter = Port->Adapter;
  WDI_TCP_OFFLOAD_CAPABILITIES_MESSAGE message{};
  WdiGetTcpOffloadCaps(adapter, &message.Capabilities);
  message.Capabilities.Present = 0;  // the large-send offloads are not reported
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The reserved size leaves room at the front of the generated buffer for the message header,
  // which is filled in below.
  NDIS_STATUS status = WdiGenerateMessage(WDI_MSG_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG, &message,
                                          WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return status;
  }
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  header->Status = NDIS_STATUS_SUCCESS;
  header->PortId = (USHORT)PortNumber;
  WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_TASK_OFFLOAD_CURRENT_CONFIG, nullptr, buffer,
                    length);
  // The generated buffer is owned here, so it goes back to the allocator that produced it once the
  // indication call has returned.
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  // Later capability answers report the defaults again.
  adapter->OffloadSettings[MP_OFFLOAD_CURRENT] = 0;
  return NDIS_STATUS_SUCCESS;
}

// The port is checked before the body is parsed, so the early exit has no parsed parameters to
// clean up.
NDIS_STATUS WdiPropertySetConnectionQuality(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetConnectionQuality";
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", fn, __LINE__);
    return NDIS_STATUS_INVALID_PORT;
  }
  WDI_CONNECTION_QUALITY_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_CONNECTION_QUALITY, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = MpWdiSetConnectionQuality(port, params.Quality, params.Limits[0], params.Limits[1]);
  // Runs whether or not the port layer accepted the values; its status is kept and returned
  // afterwards.
  WdiCleanupMessage(WDI_MSG_SET_CONNECTION_QUALITY, &WdiDriverAllocator, &params);
  return status;
}

// Starts the firmware query and returns its status. When that is pending, MpWdiWaitPortStatistics
// later waits on the same event and completes the property.
NDIS_STATUS WdiPropertyGetStatistics(PWDI_PENDING_CMD Cmd) {
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  PMP_PORT_FW_STATS_STATE s = MpPortFwStatsState(port);
  s->StatisticsAnswerPending = 0;
  s->StatisticsRequestRunning = 1;
  // The event is initialised once per port and only cleared afterwards. This comes before the
  // query, so a signal left from an earlier request cannot end the next wait at once, and one
  // raised during the query is not wiped out.
  if (!s->StatisticsEventReady) {
    KeInitializeEvent(&s->StatisticsEvent, SynchronizationEvent, FALSE);
    s->StatisticsEventReady = TRUE;
  } else {
    KeClearEvent(&s->StatisticsEvent);
  }
  NDIS_STATUS status = MpQueryFwStatistics(port, MP_STATS_WDI_REQUEST);
  if (status == NDIS_STATUS_PENDING) s->StatisticsAnswerPending = 1;
  s->StatisticsRequestRunning = 0;
  return status;
}

NDIS_STATUS WdiPropertySetTcpOffloadParam(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetTcpOffloadParam";
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr) return PropertiesNoPort(fn, __LINE__, Cmd->Header.PortId);
  WDI_TCP_OFFLOAD_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_TCP_OFFLOAD_PARAMETERS, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PADAPTER adapter = Cmd->Adapter;
  // Must be raised before the indication at the end, which reads the settings through this flag
  // and then lowers it.
  adapter->OffloadSettings[MP_OFFLOAD_CURRENT] = 1;
  // 1 off both ways, 2 transmit only, 3 receive only, 4 both; anything else leaves the kind as it is.
  static const UCHAR kTransmit[5] = {0, 2, 1, 2, 1}, kReceive[5] = {0, 2, 2, 1, 1};
  for (ULONG k = 0; k < WDI_CHECKSUM_KINDS; k++) {
    UCHAR setting = params.Settings[k];
    // Also keeps the index inside the five-entry tables. For example, setting 3 for k = 1 (TCP
    // over IPv4) stores transmit 2 (off) and receive 1 (on).
    if (setting < 1 || setting > 4) continue;
    adapter->OffloadSettings[MP_OFFLOAD_TX(k)] = kTransmit[setting];
    adapter->OffloadSettings[MP_OFFLOAD_RX(k)] = kReceive[setting];
  }
  adapter->OffloadSettingsExtra = params.Encapsulation;
  WdiCleanupMessage(WDI_MSG_SET_TCP_OFFLOAD_PARAMETERS, &WdiDriverAllocator, &params);
  return WdiIndTaskOffloadCurConf(port, Cmd->Header.PortId);
}

// Walks the TLVs by hand and stores the switches only when both were found, so a request that
// fails leaves the adapter's settings unchanged.
NDIS_STATUS WdiPropertySetEncapOffload(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetEncapOffload";
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr) return PropertiesNoPort(fn, __LINE__, Cmd->Header.PortId);
  ULONG input = Cmd->Request->DATA.METHOD_INFORMATION.InputBufferLength;
  if (input < WDI_MESSAGE_HEADER_SIZE + WDI_TLV_HEADER_SIZE) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  // -1 means not seen; it cannot clash with a real value, since each switch is one unsigned byte.
  // If a switch is repeated, the later one wins.
  int first = -1, second = -1;
  // With a 4-byte TLV header, two one-byte switches make a 10-byte body: the offset goes 0, 4, 5,
  // 9, 10 and the loop ends.
  for (ULONG at = 0; at + WDI_TLV_HEADER_SIZE <= length;) {
    USHORT type, size;
    // Copied bytewise because a one-byte value puts the next TLV at an odd offset.
    std::memcpy(&type, body + at, 2);
    std::memcpy(&size, body + at + 2, 2);
    at += WDI_TLV_HEADER_SIZE;
    // The loop condition guarantees that the offset is at most the length here, so the subtraction
    // cannot wrap. Breaking out ends only the walk; the check after the loop decides whether the
    // request fails.
    if (size > length - at) {
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d invalid TLV length (%d)\n", fn, __LINE__, size);
      break;
    }
    if (type == WDI_TLV_ENCAPSULATION_FIRST_SWITCH || type == WDI_TLV_ENCAPSULATION_SECOND_SWITCH) {
      if (size != 1) {
        MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d invalid parameter\n", fn, __LINE__);
        break;
      }
      (type == WDI_TLV_ENCAPSULATION_FIRST_SWITCH ? first : second) = body[at];
    } else {
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d unknown offload TLV type=0x%x\n", fn, __LINE__, type);
    }
    at += size;
  }
  if (first < 0 || second < 0) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  PADAPTER adapter = Cmd->Adapter;
  adapter->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(0)] = (UCHAR)first;
  adapter->OffloadSettings[MP_OFFLOAD_ENCAP_SWITCH(1)] = (UCHAR)second;
  adapter->OffloadSettings[MP_OFFLOAD_CURRENT] = 1;
  return WdiIndTaskOffloadCurConf(port, Cmd->Header.PortId);
}

// Parsing comes first here, so a missing port must not return early: it sets the status and falls
// through to the cleanup and the header write.
NDIS_STATUS WdiPropertySetAssocParameters(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAssocParameters";
  WDI_ASSOCIATION_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_ASSOCIATION_PARAMETERS, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr)
    status = PropertiesNoPort(fn, __LINE__, Cmd->Header.PortId);
  else
    status = Sta11SetPMKIDList(port, &params);
  WdiCleanupMessage(WDI_MSG_SET_ASSOCIATION_PARAMETERS, &WdiDriverAllocator, &params);
  WriteHeaderStatus(Cmd, status);
  return status;
}

NDIS_STATUS WdiPropertyGetAutoPowerSave(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyGetAutoPowerSave";
  MP_LOG(MP_DBG_OID, 1, "[INFO] WDI %s:%d\n", fn, __LINE__);
  PMP_PORT port = PropertiesCommandPort(Cmd);
  if (port == nullptr) return PropertiesNoPort(fn, __LINE__, Cmd->Header.PortId);
  if (Cmd->Request->DATA.METHOD_INFORMATION.OutputBufferLength < WDI_MESSAGE_HEADER_SIZE) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  WDI_AUTO_POWER_SAVE_PARAMETERS state{};
  MpQueryAutoPowerSaveState(port, &state);
  // Or-ed in, so that presence bits already set by the query are kept.
  state.Present |= 1u << 1;  // the state record
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  NDIS_STATUS status =
      WdiGenerateMessage(WDI_MSG_GET_AUTO_POWER_SAVE, &state, 0, &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d\n", fn, __LINE__);
    return status;
  }
  status = WdiCmdFillResponse(Cmd, Cmd->Request, buffer, length);
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  // Comes after the response is filled, so that the header carries the outcome of the filling too.
  WriteHeaderStatus(Cmd, status);
  return status;
}

// The dispatcher's wait of a statistics property that answered pending: at most 5 ms for the port's firmware
// statistics, then the pending property completes with the statistics answer whether or not they came.
VOID MpWdiWaitPortStatistics(PADAPTER Adapter, ULONG PortNumber) {
  struct _MP_PORT* port = MpAdapterPort(Adapter, PortNumber);
  PMP_PORT_FW_STATS_STATE s = port != nullptr ? MpPortFwStatsState(port) : nullptr;
  // Without a port or its statistics state there is no event to wait on, so the pending property
  // is completed as unsupported instead of being left open.
  if (s == nullptr) {
    PWDI_ADAPTER_STATE state = MpWdiState(Adapter);
    if (state != nullptr) WdiCmdCompletePendingCmd(Adapter, &state->PendingPropertyCmd, NDIS_STATUS_NOT_SUPPORTED);
    return;
  }
  if (!s->StatisticsEventReady) {
    KeInitializeEvent(&s->StatisticsEvent, SynchronizationEvent, FALSE);
    s->StatisticsEventReady = TRUE;
  }
  LARGE_INTEGER timeout;
  // A negative value is relative time in units of 100 ns: 50000 * 100 ns = 5 ms.
  timeout.QuadPart = -50000;
  // This can block, so the caller must run below DISPATCH_LEVEL. The result is ignored because a
  // timeout and a signal lead to the same completion.
  KeWaitForSingleObject(&s->StatisticsEvent, Executive, KernelMode, FALSE, &timeout);
  MpCompleteDot11Statistics(port);
}
