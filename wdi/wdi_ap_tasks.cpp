// The access point's WDI tasks: stopping the AP and sending the platform's answer to a station's association request.
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "wdi/wdi_handlers.h"
#include "wdi/wdi_services.h"

namespace {

#define AP_TASK_LOG(Component, Level, ...) MP_LOG((Component), (Level), __VA_ARGS__)
constexpr ULONG kBitAssocResp = 0x800u;
constexpr NDIS_STATUS kInvalidPort = (NDIS_STATUS)0xC023002D;
constexpr NDIS_STATUS kInvalidState = (NDIS_STATUS)0xC0000184;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

PMP_PORT CommandPort(PWDI_PENDING_CMD Cmd) { return (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId); }

void IndicateHeader(PWDI_PENDING_CMD Cmd, ULONG MessageId, NDIS_STATUS Status) {
  WDI_MESSAGE_HEADER copy = Cmd->Header;
  copy.Status = Status;
  WdiIndicateStatus(Cmd->Adapter, (NDIS_STATUS)(0x40050000u | MessageId), Cmd->RequestId, &copy, sizeof(copy));
}

void WriteStatus(PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  if (Cmd->Request == nullptr) return;
  auto* h = (PWDI_MESSAGE_HEADER)Cmd->Request->DATA.METHOD_INFORMATION.InformationBuffer;
  if (h != nullptr) h->Status = Status;
}

}  // namespace

NDIS_STATUS WdiTaskStopApHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskStopApHdlr";
  MpLogPrint(2, "MP", nullptr, "==> %s \n", kFn);
  PMP_PORT port = CommandPort(Cmd);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (port == nullptr) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port number %d\n", kFn, (int)Cmd->Header.PortId);
    status = kInvalidPort;
  } else if (port->PortState == MP_PORT_STATE_INIT) {
    status = NDIS_STATUS_SUCCESS;
  } else if (port->PortType != EXTAP_PORT && port->PortType != WFDGO_PORT) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port type %d\n", kFn, (int)port->PortType);
    status = kInvalidState;
  } else {
    Ap11WdiDisassocPeerRequest(port, kBroadcast);
    status = Ap11StopAp(port);
  }
  if (port != nullptr && port->Vap != nullptr) port->Vap->iv_ic->ic_bSetICSChanPyh = 0;
  IndicateHeader(Cmd, WDI_MSG_INDICATION_STOP_AP_COMPLETE, status);
  WriteStatus(Cmd, status);
  MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
  return status;
}

NDIS_STATUS WdiTaskSendAssocRespHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskSendAssocRespHdlr";
  MpLogPrint(2, "MP", nullptr, "==> %s \n", kFn);
  WDI_AP_ASSOCIATION_RESPONSE_PARAMETERS params{};
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status =
      WdiParseMessage(WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    AP_TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d, Status=0x%08x\n", kFn, __LINE__, status);
    MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
    return status;
  }
  PMP_PORT port = CommandPort(Cmd);
  if (port == nullptr) {
    AP_TASK_LOG(MP_DBG_OID, 1, "Invalid port number passed to send action frame %d\n", (int)Cmd->Header.PortId);
    status = kInvalidPort;
  } else {
    status = Ap11SendAssocResp(port, params.PeerMacAddress, params.Reassociation, params.AcceptRequest,
                               params.ReasonCode, params.P2pAssociationStatus, params.ResponseIes,
                               params.ResponseIesLength, params.DeviceContext, params.DeviceContextLength);
    if (status != NDIS_STATUS_SUCCESS) {
      AP_TASK_LOG(kBitAssocResp, 1, "can't send assoc_resp on Port %d, status 0X%x\n", (int)port->PortNumber, status);
      IndicateHeader(Cmd, WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, status);
    }
  }
  WdiCleanupMessage(WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE, &WdiDriverAllocator, &params);
  MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
  return status;
}
