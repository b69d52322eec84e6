// The WDI commands of Wi-Fi Direct and of action frames on a port: the discover and send-action-frame tasks, and
// the advertisement, listen-state, dialog-token, WPS and background-discovery properties. Most hand the command to
// the port's Wi-Fi Direct routines, which parse it and finish the task; the generic action frames and the
// advertisement are parsed here.
#include <cstring>

#include "core/log.h"
#include "core/port_view.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "umac/core/vap_params.h"
#include "wdi/wdi_handlers.h"

namespace {

#define P2P_WDI_LOG(Level, ...) MP_LOG(MP_DBG_OID, (Level), __VA_ARGS__)

constexpr ULONG kWpsModeParam = 19;  // IEEE80211_WPS_MODE
constexpr USHORT kWpsEnabledTlv = 0xF7;

// Finds the port by the id in the command's header. The result is null when the adapter has no
// such port, so callers must test it.
PMP_PORT CommandPort(PWDI_PENDING_CMD Cmd) { return (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId); }

// The caller passes its own name and line so that the log points at the handler and not at this
// helper.
NDIS_STATUS NoPort(PCSTR Function, ULONG Line, ULONG PortId) {
  P2P_WDI_LOG(1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", Function, Line, PortId);
  return NDIS_STATUS_INVALID_PORT;
}

// The Wi-Fi Direct device port of the command, or null.
PMP_PORT DevicePort(PWDI_PENDING_CMD Cmd) {
  PMP_PORT port = CommandPort(Cmd);
  return port != nullptr && port->PortType == WFDDEV_PORT ? port : nullptr;
}

// The send task's identity, which its completion and the abort use.
VOID SaveActionTask(PMP_PORT Port, PWDI_PENDING_CMD Cmd) {
  PMP_PORT_WDI_STATE s = MpWdiPortState(Port);
  // There is one slot per port, so a later send replaces the identity of an earlier one.
  // WdiIndicateSendActionStatus reads both fields when the send ends.
  s->SendActionRequestId = Cmd->RequestId;
  s->SendActionHeader = Cmd->Header;
}

// Serves both generic send tasks on a port of any role. MessageId selects the layout for the parse
// and for the cleanup, so the two calls must be given the same one.
NDIS_STATUS SendActionFrame(PWDI_PENDING_CMD Cmd, ULONG MessageId, BOOLEAN IsRequest, PCSTR Function) {
  P2P_WDI_LOG(2, "==> %s \n", Function);
  PMP_PORT port = CommandPort(Cmd);
  NDIS_STATUS status;
  if (port == nullptr) {
    P2P_WDI_LOG(1, "Invalid port number passed to send action frame %d\n", Cmd->Header.PortId);
    status = NDIS_STATUS_INVALID_PORT;
  } else {
    WDI_SEND_ACTION_FRAME_PARAMETERS params;
    ULONG length = 0;
    const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
    status = WdiParseMessage(MessageId, length, body, &WdiDriverAllocator, &params);
    if (status != NDIS_STATUS_SUCCESS) {
      P2P_WDI_LOG(1, "[ERROR] WDI %s:%d, 0x%x \n", Function, __LINE__, status);
    } else {
      // Stored after the parse, so a malformed command does not overwrite the identity of a send
      // still in progress, and before the send, so a completion that arrives before the call
      // returns finds this task.
      SaveActionTask(port, Cmd);
      P2P_WDI_LOG(1,
                  "%s: BandId = %d, Channel = %d, sendTimeout = %d, postAckDwellTime = %d bodyLength=%d, "
                  "isRequest = %d\n",
                  Function, params.Channel.BandId, params.Channel.ChannelNumber, params.SendTimeout,
                  params.PostAckDwellTime, params.FrameLength, IsRequest);
      status = Port11SendActionFrame(port, params.Channel.BandId, params.Channel.ChannelNumber, params.PeerMacAddress,
                                     params.SendTimeout, params.PostAckDwellTime, params.Frame, params.FrameLength,
                                     IsRequest);
      // Runs whatever the send returned. The parsed frame must not be used after this point.
      WdiCleanupMessage(MessageId, &WdiDriverAllocator, &params);
    }
  }
  P2P_WDI_LOG(2, "<== %s \n", Function);
  return status;
}

// The Wi-Fi Direct variant accepts only the device port and does no parsing: Send gets the whole
// command and reads it itself. The identity is stored first, for the same reason as in
// SendActionFrame.
NDIS_STATUS SendP2pActionFrame(PWDI_PENDING_CMD Cmd, NDIS_STATUS (*Send)(PMP_PORT, PWDI_PENDING_CMD)) {
  PMP_PORT port = DevicePort(Cmd);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  SaveActionTask(port, Cmd);
  return Send(port, Cmd);
}

}  // namespace

NDIS_STATUS WdiTaskP2pDiscoverHdlr(PWDI_PENDING_CMD Cmd) {
  // Discovery accepts a port of any role here, unlike the Wi-Fi Direct send tasks and the listen
  // state, which go through DevicePort.
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  return P2pWdiDiscover(port, Cmd);
}

NDIS_STATUS WdiTaskP2pSendRequestActionHdlr(PWDI_PENDING_CMD Cmd) {
  return SendP2pActionFrame(Cmd, P2pWfdSendReqActionFrame);
}

NDIS_STATUS WdiTaskP2pSendResponseActionHdlr(PWDI_PENDING_CMD Cmd) {
  return SendP2pActionFrame(Cmd, P2pWfdSendRespActionFrame);
}

NDIS_STATUS WdiTaskSendRequestActionHdlr(PWDI_PENDING_CMD Cmd) {
  return SendActionFrame(Cmd, WDI_MSG_TASK_SEND_REQUEST_ACTION_FRAME, TRUE, "WdiTaskSendRequestActionHdlr");
}

NDIS_STATUS WdiTaskSendResponseActionHdlr(PWDI_PENDING_CMD Cmd) {
  return SendActionFrame(Cmd, WDI_MSG_TASK_SEND_RESPONSE_ACTION_FRAME, FALSE, "WdiTaskSendResponseActionHdlr");
}

NDIS_STATUS WdiPropertySetAdvertisementInformation(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetAdvertisementInformation";
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) return NoPort(fn, __LINE__, Cmd->Header.PortId);
  WDI_ADVERTISEMENT_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_ADVERTISEMENT_INFORMATION, &params, fn, __LINE__);
  // Nothing has been applied to the port yet, so a message that does not parse leaves the
  // advertisement as it was.
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The parts in the order the engine expects them; their setters' results are not the property's.
  const ULONG present = params.Present;
  // Each bit of the mask says that a part was in the message, and absent parts are left untouched.
  // The calls do not follow the bit numbers: with a mask of 0x6 the device capability (bit 2) is
  // set before the device info (bit 1).
  if (present & (1u << 0)) WdiP2pSetAdditionalIEs(port, &params.AdditionalIes);
  if (present & (1u << 2)) WdiP2pSetDeviceCapability(port, &params.DeviceCapability);
  if (present & (1u << 1)) WdiP2pSetDeviceInfo(port, &params.DeviceInfo);
  if (present & (1u << 3)) WdiP2pSetGroupOwnerCapability(port, &params.GroupOwnerCapability);
  if (present & (1u << 4)) WdiP2pSetSecondDeviceTypes(port, &params.SecondaryDeviceTypes);
  if (present & (1u << 5)) {
    // The services carry a presence mask of their own. With 0x20 in the outer mask and 0x2 in this
    // one, only the prefix names are set.
    const WDI_P2P_ADVERTISED_SERVICES& services = params.AdvertisedServices;
    if (services.Present & (1u << 0)) WdiP2pSetAdvertisedServices(port, &services);
    if (services.Present & (1u << 1)) WdiP2pSetAdvertisedServicePrefixNames(port, &services);
  }
  // The setters were given pointers into the record, so it is released only after the last of them
  // has returned.
  WdiCleanupMessage(WDI_MSG_SET_ADVERTISEMENT_INFORMATION, &WdiDriverAllocator, &params);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetP2pListenStateHdlr(PWDI_PENDING_CMD Cmd) {
  PMP_PORT port = DevicePort(Cmd);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  return P2pWfdSetListenState(port, Cmd);
}

NDIS_STATUS WdiPropertyGetNextActionDiaglogTokenHdrl(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyGetNextActionDiaglogTokenHdrl";
  P2P_WDI_LOG(1, "[INFO] WDI %s:%d\n", fn, __LINE__);
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) return NoPort(fn, __LINE__, Cmd->Header.PortId);
  // Checked before a token is taken from the port, so a request without room for even a message
  // header does not use one.
  if (Cmd->Request->DATA.METHOD_INFORMATION.OutputBufferLength < WDI_MESSAGE_HEADER_SIZE) {
    P2P_WDI_LOG(1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  WDI_DIALOG_TOKEN_PARAMETERS answer{};
  answer.DialogToken = Port11GetNextDialogToken(port);
  ULONG length = 0;
  UCHAR* buffer = nullptr;
  // The third argument is 0 here, whereas the indications pass WDI_MESSAGE_HEADER_SIZE to get room
  // at the front of the buffer for a header they write themselves.
  NDIS_STATUS status =
      WdiGenerateMessage(WDI_MSG_GET_NEXT_ACTION_FRAME_DIALOG_TOKEN, &answer, 0, &WdiDriverAllocator, &length, &buffer);
  if (status != NDIS_STATUS_SUCCESS) {
    P2P_WDI_LOG(1, "[ERROR] WDI %s:%d\n", fn, __LINE__);
    return status;
  }
  status = WdiCmdFillResponse(Cmd, Cmd->Request, buffer, length);
  // The generated buffer belongs to this function and is freed whether or not the response could
  // be filled in.
  WdiFreeGenerated(&WdiDriverAllocator, buffer);
  auto* header = static_cast<PWDI_MESSAGE_HEADER>(Cmd->Request->DATA.METHOD_INFORMATION.InformationBuffer);
  // The answer's header carries the final status, also when filling in the response failed.
  if (header != nullptr) header->Status = status;
  return status;
}

NDIS_STATUS WdiPropertySetWpsEnabled(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetWpsEnabled";
  PMP_PORT port = CommandPort(Cmd);
  // The setting is kept on the vap, so a port without one is refused like a missing port.
  if (port == nullptr || port->Vap == nullptr) return NDIS_STATUS_INVALID_PORT;
  // The smallest acceptable request holds the message header and one TLV header; the value byte is
  // checked separately below.
  if (Cmd->Request->DATA.METHOD_INFORMATION.InputBufferLength < WDI_MESSAGE_HEADER_SIZE + WDI_TLV_HEADER_SIZE) {
    P2P_WDI_LOG(1, "[ERROR] WDI %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  if (body == nullptr || length < WDI_TLV_HEADER_SIZE) return NDIS_STATUS_INVALID_PARAMETER;
  USHORT type, size;
  // The fields are copied out because the body need not be aligned for a 16-bit read. A body of F7
  // 00 01 00 01 gives type 0xF7, size 1 and the value 1.
  std::memcpy(&type, body, 2);
  std::memcpy(&size, body + 2, 2);
  // The value byte must lie inside the message as well.
  if (type != kWpsEnabledTlv || size != 1 || length < WDI_TLV_HEADER_SIZE + 1) {
    P2P_WDI_LOG(1, "[ERROR] WDI %s:%d, type=0x%x,length=%d\n", fn, __LINE__, type, size);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  // The byte is handed on as it came, without being reduced to 0 or 1.
  const UCHAR value = body[WDI_TLV_HEADER_SIZE];
  P2P_WDI_LOG(1, "[INFO] WDI %s: set WPS %d\n", fn, value);
  wlan_set_param(port->Vap, kWpsModeParam, value);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertyP2pStartBackgroundDiscovery(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyP2pStartBackgroundDiscovery";
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) return NoPort(fn, __LINE__, Cmd->Header.PortId);
  // Any result other than success, a pending one included, is reported to the caller as a plain
  // failure.
  if (p2pWfdStartBackgroundDiscovery(port, Cmd) != NDIS_STATUS_SUCCESS) {
    P2P_WDI_LOG(1, "[Error] WDI %s:%d p2p_prot_start_bg_disc_scan return failed! \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}

// Stopping needs only the port, so the command serves for the port lookup alone. Results are
// folded to success or failure as in the start handler.
NDIS_STATUS WdiPropertyP2pStopBackgroundDiscovery(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertyP2pStopBackgroundDiscovery";
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) return NoPort(fn, __LINE__, Cmd->Header.PortId);
  if (p2pWfdStopBackgroundDiscovery(port) != NDIS_STATUS_SUCCESS) {
    P2P_WDI_LOG(1, "[Error] WDI %s:%d p2pWfdStopBackgroundDiscovery return failed! \n", fn, __LINE__);
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_SUCCESS;
}
