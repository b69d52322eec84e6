// Unsolicited status of the driver core toward the platform.
#include "wdi/adapter_indications.h"

#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/port_services.h"
#include "wdi/oid_entry.h"

namespace {

// Sends the driver core's unsolicited status up to NDIS, in dot11 form or in WDI form. The dot11
// path fills an NDIS_STATUS_INDICATION around the caller's buffer. Most WDI senders instead fill a
// parameter record and let SendGenerated serialise, address, send and free the message; the
// disconnect completion is a bare header and skips that step. Per-port state supplies the request
// ids, the link speeds and the times of the last link-state and roaming indications. Several
// threads share those speeds and times, so they are accessed with interlocked calls.
const PCSTR kDot11Names[] = {
    "NDIS_STATUS_DOT11_SCAN_CONFIRM", "NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED",
    "NDIS_STATUS_DOT11_ASSOCIATION_START", "NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION",
    "NDIS_STATUS_DOT11_CONNECTION_START", "NDIS_STATUS_DOT11_CONNECTION_COMPLETION",
    "NDIS_STATUS_DOT11_ROAMING_START", "NDIS_STATUS_DOT11_ROAMING_COMPLETION", "NDIS_STATUS_DOT11_DISASSOCIATION",
    "NDIS_STATUS_DOT11_TKIPMIC_FAILURE", "NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST",
    "NDIS_STATUS_DOT11_PHY_STATE_CHANGED", "NDIS_STATUS_DOT11_LINK_QUALITY",
    "NDIS_STATUS_DOT11_INCOMING_ASSOC_STARTED", "NDIS_STATUS_DOT11_INCOMING_ASSOC_REQUEST_RECEIVED",
    "NDIS_STATUS_DOT11_INCOMING_ASSOC_COMPLETION", "NDIS_STATUS_DOT11_STOP_AP",
    "NDIS_STATUS_DOT11_PHY_FREQUENCY_ADOPTED", "NDIS_STATUS_DOT11_CAN_SUSTAIN_AP",
    "NDIS_STATUS_DOT11_WFD_DISCOVER_COMPLETE", "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_REQUEST_SEND_COMPLETE",
    "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_REQUEST",
    "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_RESPONSE_SEND_COMPLETE",
    "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_RESPONSE",
    "NDIS_STATUS_DOT11_WFD_GO_NEGOTIATION_CONFIRMATION_SEND_COMPLETE",
    "NDIS_STATUS_DOT11_WFD_RECEIVED_GO_NEGOTIATION_CONFIRMATION",
    "NDIS_STATUS_DOT11_WFD_INVITATION_REQUEST_SEND_COMPLETE", "NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_REQUEST",
    "NDIS_STATUS_DOT11_WFD_INVITATION_RESPONSE_SEND_COMPLETE", "NDIS_STATUS_DOT11_WFD_RECEIVED_INVITATION_RESPONSE",
    "NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_REQUEST_SEND_COMPLETE",
    "NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_REQUEST",
    "NDIS_STATUS_DOT11_WFD_PROVISION_DISCOVERY_RESPONSE_SEND_COMPLETE",
    "NDIS_STATUS_DOT11_WFD_RECEIVED_PROVISION_DISCOVERY_RESPONSE", "NDIS_STATUS_DOT11_WFD_GROUP_OPERATING_CHANNEL",
    "NDIS_STATUS_DOT11_OFFLAOD_NETWORK_STATUS_CHANGED",
};
// GetDot11StatusString indexes this table for codes 0x40030000 to 0x40030023, which is 36 entries.
// A dropped or added name would shift the later ones or let the lookup run past the end.
static_assert(sizeof(kDot11Names) / sizeof(kDot11Names[0]) == 36);

const PCSTR kNdisNames[] = {
    "NDIS_STATUS_ONLINE", "NDIS_STATUS_RESET_START", "NDIS_STATUS_RESET_END", "NDIS_STATUS_RING_STATUS",
    "NDIS_STATUS_CLOSED", "NDIS_STATUS_WAN_LINE_UP", "NDIS_STATUS_WAN_LINE_DOWN", "NDIS_STATUS_WAN_FRAGMENT",
    "NDIS_STATUS_MEDIA_CONNECT", "NDIS_STATUS_MEDIA_DISCONNECT", "NDIS_STATUS_HARDWARE_LINE_UP",
    "NDIS_STATUS_HARDWARE_LINE_DOWN", "NDIS_STATUS_INTERFACE_UP", "NDIS_STATUS_INTERFACE_DOWN",
    "NDIS_STATUS_MEDIA_BUSY", "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION", "NDIS_STATUS_LINK_SPEED_CHANGE",
    "NDIS_STATUS_WAN_GET_STATS", "NDIS_STATUS_WAN_CO_FRAGMENT", "NDIS_STATUS_WAN_CO_LINKPARAMS",
    "NDIS_STATUS_LINK_STATE", "NDIS_STATUS_NETWORK_CHANGE", "NDIS_STATUS_MEDIA_SPECIFIC_INDICATION_EX",
    "0x4001001AL", "0x4001001BL", "0x4001001CL", "0x4001001DL", "0x4001001EL", "0x4001001FL",
    "NDIS_STATUS_PORT_STATE", "NDIS_STATUS_OPER_STATUS", "NDIS_STATUS_PACKET_FILTER",
    "NDIS_STATUS_WAN_CO_MTULINKPARAMS", "NDIS_STATUS_IP_OPER_STATUS",
};
// Covers codes 0x40010003 to 0x40010024. Codes without a name hold their own number as text,
// because leaving them out would shift every later name.
static_assert(sizeof(kNdisNames) / sizeof(kNdisNames[0]) == 34);

// Milliseconds since boot, the common clock for the log prefixes, the link-state time and the
// roaming interval.
ULONGLONG UptimeMs() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  return (ULONGLONG)up.QuadPart;
}

// Generates a WDI indication, fills its header and sends it; the library's status (nothing sent on failure).
NDIS_STATUS SendGenerated(PADAPTER Adapter, ULONG MessageId, ULONG Code, const VOID* Record, USHORT PortId,
                          PVOID RequestId) {
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The message comes from WdiDriverAllocator, so it must go back through the same allocator
  // below. On failure there is no message to free and the function leaves at once.
  NDIS_STATUS s = WdiGenerateMessage(MessageId, Record, WDI_MESSAGE_HEADER_SIZE, &WdiDriverAllocator, &length, &buffer);
  if (s != NDIS_STATUS_SUCCESS) {
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", "SendGenerated", __LINE__);
    return s;
  }
  // The serialised message begins with the header space requested above, so the header is written
  // in place once the buffer exists.
  auto* header = reinterpret_cast<PWDI_MESSAGE_HEADER>(buffer);
  header->PortId = PortId;
  header->Status = NDIS_STATUS_SUCCESS;
  WdiIndicateStatus(Adapter, (NDIS_STATUS)Code, RequestId, buffer, length);
  // The message is freed as soon as WdiIndicateStatus returns, so nothing may keep a pointer into
  // it past that call.
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

PCSTR GetDot11StatusString(ULONG StatusCode) {
  // The offset from the first code is the index: 0x4003000B gives 11, the PHY-state name.
  if (StatusCode >= 0x40030000u && StatusCode <= 0x40030023u) return kDot11Names[StatusCode - 0x40030000u];
  // Same scheme with base 0x40010003: 0x40010012 gives 15, the media-specific indication. Codes
  // outside both ranges get a fixed text, so the result can go straight to a %s.
  if (StatusCode >= 0x40010003u && StatusCode <= 0x40010024u) return kNdisNames[StatusCode - 0x40010003u];
  return "Invalid Value";
}

// Buffer is handed on by pointer, not copied here, so it must stay valid until the call returns;
// MpIndicatePHYState passes a record on its own stack. A port without an adapter is dropped
// silently.
VOID Mp11IndicateDot11Status(struct _MP_PORT* Port, NDIS_STATUS StatusCode, PVOID RequestId, PVOID Buffer,
                             ULONG Length) {
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (adapter == nullptr) return;
  ULONG port = MpWdiPortNumber(Port);
  ULONGLONG ms = UptimeMs();
  ULONG opmode = 0;
  // The operation mode can be logged only when the port has a vap; the indication goes out either
  // way. The time is split into seconds and milliseconds, so 12345 ms prints as 12.345.
  if (MpWdiPortVapOpmode(Port, &opmode)) {
    MP_LOG(MP_DBG_INDICATIONS, 1, "%d.%03d | %s: Port=%d,iv_opmode=%d,StatusCode=%08X (%s)\n", (ULONG)(ms / 1000),
           (ULONG)(ms % 1000), "Mp11IndicateDot11Status", port, opmode, (ULONG)StatusCode,
           GetDot11StatusString((ULONG)StatusCode));
  } else {
    MP_LOG(MP_DBG_INDICATIONS, 1, "%d.%03d | %s: Port=%d,StatusCode=%08X (%s)\n", (ULONG)(ms / 1000),
           (ULONG)(ms % 1000), "Mp11IndicateDot11Status", port, (ULONG)StatusCode,
           GetDot11StatusString((ULONG)StatusCode));
  }
  NDIS_STATUS_INDICATION ind;
  RtlZeroMemory(&ind, sizeof(ind));
  ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  ind.SourceHandle = adapter->MiniportAdapterHandle;
  ind.PortNumber = port;
  ind.StatusCode = StatusCode;
  ind.RequestId = RequestId;
  ind.StatusBuffer = Buffer;
  ind.StatusBufferSize = Length;
  NdisMIndicateStatusEx(adapter->MiniportAdapterHandle, &ind);
}

// Reports both radio switches for the whole radio on one port, as a dot11 indication without a
// request id. An unknown port number ends it without a report.
VOID MpIndicatePHYState(PADAPTER Adapter, ULONG PortNumber) {
  PNIC nic = (PNIC)Adapter->pNic;
  const UCHAR hw = Hw11GetHwRadioState(nic) ? 1 : 0;
  const UCHAR sw = Hw11GetSwRadioState(nic) ? 1 : 0;
  struct _MP_PORT* port = MpAdapterPort(Adapter, PortNumber);
  if (port == nullptr) return;
  ULONGLONG ms = UptimeMs();
  MP_LOG(MP_DBG_INDICATIONS, 1, "%d.%03d | %s: Port=%d Hw=%d Sw=%d\n", (ULONG)(ms / 1000), (ULONG)(ms % 1000),
         "MpIndicatePHYState", PortNumber, (ULONG)hw, (ULONG)sw);
  DOT11_PHY_STATE_PARAMETERS phy;
  RtlZeroMemory(&phy, sizeof(phy));  // no stray padding bytes leave the driver
  // The size in the header must match the length passed with the record; both are sizeof(phy),
  // which the header file pins to 12.
  phy.Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_PHY_STATE_PARAMETERS_REVISION_1, (USHORT)sizeof(phy)};
  phy.uPhyId = DOT11_PHY_ID_ANY;
  phy.bHardwarePhyState = hw;
  phy.bSoftwarePhyState = sw;
  Mp11IndicateDot11Status(port, (NDIS_STATUS)NDIS_STATUS_DOT11_PHY_STATE_CHANGED, nullptr, &phy, sizeof(phy));
}

// Unlike the dot11 PHY-state report, this one returns the result of building the message, so a
// caller can tell when nothing was sent.
NDIS_STATUS MpWdiIndicateRadioStatus(PADAPTER Adapter) {
  PNIC nic = (PNIC)Adapter->pNic;
  WDI_RADIO_STATUS_PARAMETERS radio;
  RtlZeroMemory(&radio, sizeof(radio));
  radio.HardwareRadioState = Hw11GetHwRadioState(nic) ? 1 : 0;
  radio.SoftwareRadioState = Hw11GetSwRadioState(nic) ? 1 : 0;
  // Radio status belongs to the whole adapter, not to a port.
  return SendGenerated(Adapter, WDI_MSG_INDICATION_RADIO_STATUS, NDIS_STATUS_WDI_INDICATION_RADIO_STATUS, &radio,
                       (USHORT)WDI_PORT_ID_ADAPTER, nullptr);
}

VOID Mp11IndicateLinkSpeed(struct _MP_PORT* Port, ULONG RxLinkSpeed, ULONG TxLinkSpeed) {
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  if (s == nullptr) return;
  // The speeds are stored first because the indication reads them back from the port state. They
  // stay stored even if no peer is connected and nothing is sent.
  MpWdiSetLinkSpeeds(s, RxLinkSpeed, TxLinkSpeed);
  MpWdiIndicateLinkStateChange(Port);
}

VOID MpWdiIndicateLinkStateChange(struct _MP_PORT* Port) {
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (s == nullptr || adapter == nullptr) return;
  WDI_LINK_STATE_CHANGE_PARAMETERS link;
  RtlZeroMemory(&link, sizeof(link));
  // Without a connected peer there is nothing to describe; the link-state flag and time keep their
  // old values.
  if (!PortGetConnectedPeerAddress(Port, link.PeerMacAddress)) return;
  ULONG rx, tx;
  // One atomic read yields both speeds, so the message cannot mix the receive speed of one update
  // with the transmit speed of another.
  MpWdiGetLinkSpeeds(s, &rx, &tx);
  // Stored speeds are in bits per second and the message wants kbps: 144400000 becomes 144400. The
  // division truncates, so anything below 1000 becomes 0.
  link.TxLinkSpeedKbps = tx / 1000;
  link.RxLinkSpeedKbps = rx / 1000;
  link.LinkQuality = Port11GetLinkQuality(Port);
  MP_LOG(MP_DBG_OID, 1, "[INFO] WDI %s:%d tx %d kbps rx %d kbps quality %d\n", "MpWdiIndicateLinkStateChange",
         __LINE__, link.TxLinkSpeedKbps, link.RxLinkSpeedKbps, link.LinkQuality);
  if (SendGenerated(adapter, WDI_MSG_INDICATION_LINK_STATE_CHANGE, NDIS_STATUS_WDI_INDICATION_LINK_STATE_CHANGE, &link,
                    (USHORT)MpWdiPortNumber(Port), s->RequestId) == NDIS_STATUS_SUCCESS) {
    // The time is written before the flag is released, so a thread that sees the flag with an
    // acquire read also sees a valid time. Neither changes if the send failed.
    InterlockedExchange64(&s->LinkStateTime, (LONG64)UptimeMs());
    WriteRelease(&s->LinkStateIndicated, TRUE);
  }
}

NDIS_STATUS MpWdiIndicateRoamingNeeded(struct _MP_PORT* Port, ULONG Reason, BOOLEAN Force) {
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (s == nullptr || adapter == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  ULONGLONG now = UptimeMs();
  // Limits unforced requests to one per interval after a successful one. With the last at 5000 ms,
  // a call at 5400 is held back (400 < 1000) and one at 6000 goes out. Force skips the limit.
  if (ReadAcquire(&s->RoamingIndicated) != 0 && !Force &&
      now - (ULONGLONG)InterlockedCompareExchange64(&s->RoamingTime, 0, 0) < MP_ROAMING_INDICATION_INTERVAL_MS) {
    // A held-back request also reports success, so the caller cannot tell it from one that was
    // sent.
    return NDIS_STATUS_SUCCESS;
  }
  WDI_ROAMING_NEEDED_PARAMETERS roaming{0, Reason};
  NDIS_STATUS status = SendGenerated(adapter, WDI_MSG_INDICATION_ROAMING_NEEDED, NDIS_STATUS_WDI_INDICATION_ROAMING_NEEDED,
                                     &roaming, (USHORT)MpWdiPortNumber(Port), s->RoamingRequestId);
  if (status == NDIS_STATUS_SUCCESS) {
    // Recorded only after a successful send, so a failed attempt does not start the interval and
    // the next call may try again at once.
    InterlockedExchange64(&s->RoamingTime, (LONG64)now);
    WriteRelease(&s->RoamingIndicated, TRUE);
  }
  return status;
}

VOID MpWdiSendDisconnectComplete(struct _MP_PORT* Port) {
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (s == nullptr || adapter == nullptr) return;
  // Answers the disconnect task with its own saved header and request id, both of which must have
  // been stored before this call. Working on a copy leaves the saved header unchanged when the
  // status is overwritten.
  WDI_MESSAGE_HEADER header = s->DisconnectHeader;
  header.Status = NDIS_STATUS_SUCCESS;
  WdiIndicateStatus(adapter, (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_DISCONNECT_COMPLETE, s->DisconnectRequestId,
                    &header, sizeof(header));
}

VOID Mp11IndicateIhvEvent(struct _MP_PORT* Port, PNDIS_STATUS_INDICATION Dot11Indication) {
  // Only media-specific indications are carried over as IHV events; any other status code is
  // ignored.
  if (Dot11Indication == nullptr || (ULONG)Dot11Indication->StatusCode != NDIS_STATUS_MEDIA_SPECIFIC_INDICATION) return;
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  PADAPTER adapter = MpWdiPortAdapter(Port);
  if (s == nullptr || adapter == nullptr) return;
  // A null status buffer forces the length to 0, so a stale size cannot make the serialiser read
  // from null.
  WDI_IHV_EVENT_PARAMETERS ihv{static_cast<PUCHAR>(Dot11Indication->StatusBuffer),
                               Dot11Indication->StatusBuffer ? Dot11Indication->StatusBufferSize : 0};
  SendGenerated(adapter, WDI_MSG_INDICATION_IHV_EVENT, NDIS_STATUS_WDI_INDICATION_IHV_EVENT, &ihv,
                (USHORT)MpWdiPortNumber(Port), s->IhvRequestId);
}
