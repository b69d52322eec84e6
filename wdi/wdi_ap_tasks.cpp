// The access point's WDI tasks: starting and stopping the AP and sending the platform's answer to a station's
// association request.
#include "core/adapter.h"
#include "core/config.h"
#include "core/log.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/p2p/p2p_go.h"
#include "ports/port_security.h"
#include "wdi/ap_channel.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_connect.h"
#include "wdi/wdi_handlers.h"
#include "wdi/wdi_services.h"

namespace {

#define AP_TASK_LOG(Component, Level, ...) MP_LOG((Component), (Level), __VA_ARGS__)
constexpr ULONG kBitAssocResp = 0x800u;
constexpr NDIS_STATUS kInvalidPort = (NDIS_STATUS)0xC023002D;
constexpr NDIS_STATUS kInvalidState = (NDIS_STATUS)0xC0000184;
constexpr NDIS_STATUS kPending = (NDIS_STATUS)0x103;
constexpr ULONG kMaxSsid = 32;
constexpr ULONG kDefaultBeaconInterval = 100;
const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

PMP_PORT CommandPort(PWDI_PENDING_CMD Cmd) { return (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId); }

void IndicateHeader(PWDI_PENDING_CMD Cmd, ULONG MessageId, NDIS_STATUS Status) {
  WDI_MESSAGE_HEADER copy = Cmd->Header;
  copy.Status = Status;
  WdiIndicateStatus(Cmd->Adapter, (NDIS_STATUS)(0x40050000u | MessageId), Cmd->RequestId, &copy, sizeof(copy));
}

// The platform's own start or stop of an access point ends a move of the coexistence client that has it stopped.
void TakeBackFromCoex(PMP_PORT Port) {
  if (Port != nullptr && (Port->PortType == EXTAP_PORT || Port->PortType == WFDGO_PORT)) Ap11TakeBackCoexMove(Port);
}

void WriteStatus(PWDI_PENDING_CMD Cmd, NDIS_STATUS Status) {
  if (Cmd->Request == nullptr) return;
  auto* h = (PWDI_MESSAGE_HEADER)Cmd->Request->DATA.METHOD_INFORMATION.InformationBuffer;
  if (h != nullptr) h->Status = Status;
}

// A start that ends here: START_AP_COMPLETE with the status, the status in the request's header.
NDIS_STATUS FailStart(PWDI_PENDING_CMD Cmd, WDI_START_AP_PARAMETERS* Params, NDIS_STATUS Status) {
  IndicateHeader(Cmd, WDI_MSG_INDICATION_START_AP_COMPLETE, Status);
  WdiCleanupMessage(WDI_MSG_TASK_START_AP, &WdiDriverAllocator, Params);
  WriteStatus(Cmd, Status);
  return Status;
}

// Starts the BSS while this start owns the beacon: an IBSS start in progress, or an IBSS that owns it, refuses it.
NDIS_STATUS StartOwningBeacon(PMP_PORT Port, PCSTR Fn) {
  PADAPTER a = Port->Adapter;
  NDIS_STATUS status;
  if (InterlockedDecrement(&a->BeaconOwnership) != 0) {
    AP_TASK_LOG(MP_DBG_SOFTAP, 0, "IBSS is starting, SoftAP failed\n");
    status = NDIS_STATUS_FAILURE;
  } else if (a->IbssOwnsBeacon != 0) {
    AP_TASK_LOG(MP_DBG_SOFTAP, 0, "ALREADY have IBSS:%x, SoftAP:%x occupied BEACON, SoftAP failed\n",
                (ULONG)a->IbssOwnsBeacon, (ULONG)a->SoftApOwnsBeacon);
    status = NDIS_STATUS_FAILURE;
  } else {
    status = Ap11StartAp(Port);
    if ((status == NDIS_STATUS_SUCCESS || status == kPending) && Port->Vap != nullptr &&
        Port->Vap->iv_opmode == IEEE80211_M_HOSTAP) {
      a->SoftApOwnsBeacon = 1;
      AP_TASK_LOG(MP_DBG_SOFTAP, 1, "%s,IBSS%x,softap%x\n", Fn, (ULONG)a->IbssOwnsBeacon, (ULONG)a->SoftApOwnsBeacon);
    }
  }
  InterlockedIncrement(&a->BeaconOwnership);
  return status;
}


// The start-AP task once its message parsed: configures the port from it and starts the access point.
NDIS_STATUS StartAp(PWDI_PENDING_CMD Cmd, PMP_PORT Port, WDI_START_AP_PARAMETERS* P) {
  static const char kFn[] = "WdiTaskStartApHdlr";
  PADAPTER a = Port->Adapter;
  const auto* g1 = (const MpConfigGroup1*)MpGetConfigGroup(a, 1);
  const auto* g3 = (const MpConfigGroup3*)MpGetConfigGroup(a, 3);
  const bool groupOwner = Port->PortType == WFDGO_PORT;
  if ((P->Present & WDI_START_AP_PRESENT_GROUP_START) != 0)
    MpWfdGroupStartParameters(Port, P->GroupStart.CountryString, P->GroupStart.OperatingClass,
                              P->GroupStart.ChannelNumber);
  if (P->SsidLength == 0 || P->SsidLength > kMaxSsid) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid SSID, ssidLen:%d \n", kFn, (int)P->SsidLength);
    return FailStart(Cmd, P, NDIS_STATUS_INVALID_PARAMETER);
  }
  if (P->BeaconPeriod == 0 || P->BeaconPeriod > 0xFFFF) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid beacon interval:%d \n", kFn, (int)P->BeaconPeriod);
    return FailStart(Cmd, P, NDIS_STATUS_INVALID_DATA);
  }
  const bool forceSap = P->Support11b != 0 || g3->WfdEnableForceSAP != 0;
  NDIS_STATUS status;
  if (forceSap) {
    status = Ap11ChangeGOToSapSubtype(Port, Port->PortType);
    if (status != NDIS_STATUS_SUCCESS) {
      AP_TASK_LOG(MP_DBG_OID, 1, "%s: Ap11ChangeGOToSapSubtype fail err=%u\n", kFn, (ULONG)status);
      return FailStart(Cmd, P, status);
    }
  }
  MP_DOT11_SSID ssid{};
  ssid.uSSIDLength = P->SsidLength;
  RtlCopyMemory(ssid.ucSSID, P->Ssid, P->SsidLength);
  Port11SetDesiredSSIDList(Port, &ssid, 1);

  ULONG interval = P->BeaconPeriod;
  if (a->BeaconInterval != kDefaultBeaconInterval) {
    interval = a->BeaconInterval;
    MpLogPrint(0, "MP", nullptr, "%s: Beacon interval changed to %d.\n", kFn, (int)interval);
  }
  status = (NDIS_STATUS)wlan_set_param_ex(Port->Vap, IEEE80211_BEACON_INTVAL, interval);
  if (status == NDIS_STATUS_SUCCESS)
    status = (NDIS_STATUS)wlan_set_param(Port->Vap, IEEE80211_DTIM_INTVAL, g1->ApDTIMPeroid);
  if (status == NDIS_STATUS_SUCCESS) status = Port11SetExcludeUnencrypted(Port, P->ExcludeUnencrypted);
  if (status != NDIS_STATUS_SUCCESS) return FailStart(Cmd, P, status);

  // The security the platform enables: a list the port refuses fails the start with the port's status, since the
  // access point would otherwise beacon and admit stations with security nobody asked for. An absent list leaves
  // the defaults.
  if (P->AuthAlgorithmCount != 0) status = MpWdiSetAuthAlgorithm(Port, P->AuthAlgorithms, P->AuthAlgorithmCount);
  if (status == NDIS_STATUS_SUCCESS && P->MulticastCipherCount != 0)
    status = MpWdiSetEnabledMulticastCipherAlgorithm(Port, P->MulticastCiphers, P->MulticastCipherCount);
  if (status == NDIS_STATUS_SUCCESS && P->UnicastCipherCount != 0)
    status = MpWdiSetEnabledUnicastCipherAlgorithm(Port, P->UnicastCiphers, P->UnicastCipherCount);
  if (status != NDIS_STATUS_SUCCESS) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: security refused, status=0x%x\n", kFn, (ULONG)status);
    return FailStart(Cmd, P, status);
  }
  if (groupOwner && forceSap) Port->Vap->iv_softap_subtype = 1;

  status = groupOwner ? MpPrepareWfdGo(Port) : MpPrepareSap(Port);
  if (status != NDIS_STATUS_SUCCESS) {
    AP_TASK_LOG(MP_DBG_SOFTAP, 0, "%s, start ap request fail.\n", kFn);
    WdiCleanupMessage(WDI_MSG_TASK_START_AP, &WdiDriverAllocator, P);
    return status;
  }
  AP_TASK_LOG(MP_DBG_SOFTAP, 0, "%s, support11b is %d, WfdObssCheckFor2GHt40 is %d\n", kFn, (int)P->Support11b,
              (int)g3->WfdObssCheckFor2GHt40);
  if (!groupOwner || forceSap || g3->WfdObssCheckFor2GHt40 != 0) {
    if (g3->disable2040Coexist != 0) {
      AP_TASK_LOG(MP_DBG_SOFTAP, 0, "%s:disable2040Coexist is set, skip 2GHt40 check.\n", kFn);
    } else {
      status = MpApCheck2Ght40(Port);
      if (status != NDIS_STATUS_SUCCESS) {
        AP_TASK_LOG(MP_DBG_SOFTAP, 0, "%s, MpApCheck2Ght40 fail.\n", kFn);
        WdiCleanupMessage(WDI_MSG_TASK_START_AP, &WdiDriverAllocator, P);
        return status;
      }
    }
  }
  if (groupOwner && forceSap) {
    AP_TASK_LOG(MP_DBG_SOFTAP, 0, "%s, Enable 11b rate for Ap.\n", kFn);
    Ap11Enable80211bDevices(Port);
    wlan_p2p_go_clear_p2p_ie(MP_GET_AP(Port)->P2pGoHandle);
  }
  AP_TASK_LOG(MP_DBG_SOFTAP, 1, "%s,IBSS%x,softap%x\n", kFn, (ULONG)a->IbssOwnsBeacon, (ULONG)a->SoftApOwnsBeacon);
  status = StartOwningBeacon(Port, kFn);
  if (status != NDIS_STATUS_SUCCESS && status != kPending) return FailStart(Cmd, P, status);
  // The port layer indicates START_AP_COMPLETE once the BSS runs.
  WdiCleanupMessage(WDI_MSG_TASK_START_AP, &WdiDriverAllocator, P);
  WriteStatus(Cmd, status);
  return status;
}

}  // namespace

NDIS_STATUS WdiTaskStartApHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskStartApHdlr";
  MpLogPrint(2, "MP", nullptr, "==> %s \n", kFn);
  WDI_START_AP_PARAMETERS params{};
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PMP_PORT port = CommandPort(Cmd);
  TakeBackFromCoex(port);
  if (port == nullptr) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port number %d\n", kFn, (int)Cmd->Header.PortId);
    status = FailStart(Cmd, &params, kInvalidPort);
  } else if (Port11GetState(port) != MP_PORT_STATE_INIT) {
    status = FailStart(Cmd, &params, kInvalidState);
  } else if (port->PortType != EXTAP_PORT && port->PortType != WFDGO_PORT) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port type %d\n", kFn, (int)port->PortType);
    status = FailStart(Cmd, &params, kInvalidState);
  } else if (port->Vap == nullptr) {
    // A group owner that did not come back from a power cut (no device port to make its object from) has no vap to
    // start a BSS on.
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: port %d has no vap\n", kFn, (int)Cmd->Header.PortId);
    status = FailStart(Cmd, &params, kInvalidState);
  }
  if (port == nullptr || status != NDIS_STATUS_SUCCESS) {
    MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
    return status;
  }
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  status = WdiParseMessage(WDI_MSG_TASK_START_AP, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) {
    AP_TASK_LOG(MP_DBG_OID, 1, "[ERROR] WDI %s:%d \n", kFn, __LINE__);
    status = FailStart(Cmd, &params, status);
    MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
    return status;
  }
  status = StartAp(Cmd, port, &params);
  MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
  return status;
}

NDIS_STATUS WdiTaskStopApHdlr(PWDI_PENDING_CMD Cmd) {
  static const char kFn[] = "WdiTaskStopApHdlr";
  MpLogPrint(2, "MP", nullptr, "==> %s \n", kFn);
  PMP_PORT port = CommandPort(Cmd);
  // The stop holds the port mutex until it has taken the coexistence client's move back: a step of the client's
  // move runs wholly before it (and the stop then stops what that step started) or after it, when the move is no
  // longer the client's and the access point stays stopped.
  if (port != nullptr) KeWaitForSingleObject(&port->PortMutex, Executive, KernelMode, FALSE, nullptr);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (port == nullptr) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port number %d\n", kFn, (int)Cmd->Header.PortId);
    status = kInvalidPort;
  } else if (Port11GetState(port) == MP_PORT_STATE_INIT) {
    status = NDIS_STATUS_SUCCESS;
  } else if (port->PortType != EXTAP_PORT && port->PortType != WFDGO_PORT) {
    AP_TASK_LOG(MP_DBG_OID, 1, "%s: Invalid port type %d\n", kFn, (int)port->PortType);
    status = kInvalidState;
  } else {
    Ap11WdiDisassocPeerRequest(port, kBroadcast);
    status = Ap11StopAp(port);
  }
  TakeBackFromCoex(port);
  if (port != nullptr) KeReleaseMutex(&port->PortMutex, FALSE);
  // The radio's connection-sharing channel is given up by any stop, also on a port that has no vap.
  ieee80211_radio* ic = port != nullptr ? port->Scn : nullptr;
  if (ic == nullptr && port != nullptr && port->Vap != nullptr) ic = port->Vap->iv_ic;
  if (ic != nullptr) ic->ic_bSetICSChanPyh = 0;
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
  } else if (port->PortType != EXTAP_PORT && port->PortType != WFDGO_PORT) {
    // Only an access point answers its stations: another port's vap shares the radio's node table and would send
    // the answer (or drop the station) from an address the station never asked.
    AP_TASK_LOG(kBitAssocResp, 1, "can't send assoc_resp on Port %d of type %d\n", (int)port->PortNumber,
                (int)port->PortType);
    status = kInvalidState;
    IndicateHeader(Cmd, WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, status);
  } else {
    status = Ap11SendAssocResp(port, params.PeerMacAddress, params.Reassociation, params.AcceptRequest,
                               params.ReasonCode, params.P2pAssociationStatus, params.ResponseIes,
                               params.ResponseIesLength, params.DeviceContext, params.DeviceContextLength,
                               &Cmd->Header, Cmd->RequestId);
    if (status != NDIS_STATUS_SUCCESS) {
      AP_TASK_LOG(kBitAssocResp, 1, "can't send assoc_resp on Port %d, status 0X%x\n", (int)port->PortNumber, status);
      IndicateHeader(Cmd, WDI_MSG_INDICATION_SEND_AP_ASSOCIATION_RESPONSE_COMPLETE, status);
    }
  }
  WdiCleanupMessage(WDI_MSG_TASK_SEND_AP_ASSOCIATION_RESPONSE, &WdiDriverAllocator, &params);
  MpLogPrint(2, "MP", nullptr, "<== %s \n", kFn);
  return status;
}
