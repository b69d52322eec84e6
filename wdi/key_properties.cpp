// Port-bound WDI properties of a port's security and receive filtering: the privacy-exemption list (translated
// here into the 802.11 core's entry form), the multicast list, cipher keys added and deleted, the default key id
// and the receive packet filter. Each finds the port, parses the message and hands the values on.
#include <cstring>

#include "core/log.h"
#include "core/port_view.h"
#include "core/tracked_memory.h"
#include "ports/port.h"
#include "ports/port_security.h"
#include "umac/core/mgmt_state.h"
#include "umac/core/vap_params.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_connect.h"
#include "wdi/wdi_handlers.h"
#include "wdi/oid_entry.h"

namespace {

constexpr ULONG kMaxExemptions = 4;

// Entry and exit trace of one handler.
class Trace {
 public:
  explicit Trace(PCSTR Function) : fn_(Function) { MP_LOG(MP_DBG_OID, 2, "==> %s \n", fn_); }
  ~Trace() { MP_LOG(MP_DBG_OID, 2, "<== %s \n", fn_); }
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

 private:
  PCSTR fn_;
};

// The port the command names (a number of 5 or more, or an empty slot, names none), logged when missing.
PMP_PORT CommandPort(PWDI_PENDING_CMD Cmd, PCSTR Function, ULONG Line) {
  PMP_PORT port = (PMP_PORT)MpAdapterPort(Cmd->Adapter, Cmd->Header.PortId);
  if (port == nullptr) MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d,PortId:%x \n", Function, Line, Cmd->Header.PortId);
  return port;
}

NDIS_STATUS NoVap(PMP_PORT Port, PCSTR Function) {
  MP_LOG(MP_DBG_OID, 1, "%s: Port=%u ********* VAP does not exist **********\n", Function, (unsigned)Port->PortNumber);
  return NDIS_STATUS_INVALID_DEVICE_STATE;
}

// Platform's action types 1 and 2 become 0 and 1, its packet types 1 to 3 become 0 to 2; false for any other.
bool Translate(const WDI_PRIVACY_EXEMPTION_ENTRY& In, ieee80211_privacy_exemption* Out) {
  if (In.Action < 1 || In.Action > 2 || In.PacketType < 1 || In.PacketType > 3) return false;
  Out->ether_type = (USHORT)((In.EtherType >> 8) | (In.EtherType << 8));
  Out->action = In.Action - 1;
  Out->packet_type = In.PacketType - 1;
  return true;
}

// Add (Delete false) or delete every key of the list in order. The first failure of an add ends the walk; a delete
// goes on past a key that is gone already, so that no key the platform asked to remove stays installed, and
// reports the first failure.
NDIS_STATUS SetKeys(PMP_PORT Port, const WDI_CIPHER_KEYS_PARAMETERS& Keys, BOOLEAN Delete) {
  NDIS_STATUS first = NDIS_STATUS_SUCCESS;
  for (ULONG i = 0; i < Keys.KeyCount; i++) {
    NDIS_STATUS status = Port11WdiSetCipherKey(Port, &Keys.Keys[i], Delete);
    if (status != NDIS_STATUS_SUCCESS) {
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI Port11WdiSetCipherKey failed with status 0x%x \n", (unsigned)status);
      if (!Delete) return status;
      if (first == NDIS_STATUS_SUCCESS) first = status;
    }
  }
  return first;
}

// While the vap runs in safe mode its keys are handled on the host side: the platform's are refused.
bool HostSideKeys(PMP_PORT Port) {
  return wlan_get_param(Port->Vap, IEEE80211_SAFE_MODE) != 0 || wlan_get_param(Port->Vap, IEEE80211_SAFE_MODE_HT) != 0;
}

// The add and delete properties. They differ in one more thing than the flag: a delete reads its message before
// it looks at the vap, so that an unreadable message wins over a missing vap.
NDIS_STATUS CipherKeysProperty(PWDI_PENDING_CMD Cmd, PCSTR Function, BOOLEAN Delete) {
  Trace trace(Function);
  PMP_PORT port = CommandPort(Cmd, Function, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  if (!Delete && port->Vap == nullptr) return NoVap(port, Function);
  const ULONG message = Delete ? WDI_MSG_SET_DELETE_CIPHER_KEYS : WDI_MSG_SET_ADD_CIPHER_KEYS;
  WDI_CIPHER_KEYS_PARAMETERS keys;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, message, &keys, Function, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  if (port->Vap == nullptr) {
    status = NoVap(port, Function);
  } else {
    status = HostSideKeys(port) ? NDIS_STATUS_INVALID_DEVICE_STATE : SetKeys(port, keys, Delete);
  }
  WdiCleanupMessage(message, &WdiDriverAllocator, &keys);
  return status;
}

}  // namespace

NDIS_STATUS WdiPropertySetPrivacyExemptionList(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetPrivacyExemptionList";
  Trace trace(fn);
  PMP_PORT port = CommandPort(Cmd, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_PRIVACY_EXEMPTION_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_PRIVACY_EXEMPTION_LIST, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* list = static_cast<ieee80211_privacy_exemption*>(
      MpAllocateMemory(Cmd->Adapter->MiniportAdapterHandle, kMaxExemptions * sizeof(ieee80211_privacy_exemption),
                       MP_PORT_TAG, 16, fn, __LINE__, 0));
  if (list == nullptr) {
    WdiCleanupMessage(WDI_MSG_SET_PRIVACY_EXEMPTION_LIST, &WdiDriverAllocator, &params);
    MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d \n", fn, __LINE__);
    return NDIS_STATUS_RESOURCES;
  }
  RtlZeroMemory(list, kMaxExemptions * sizeof(ieee80211_privacy_exemption));
  ULONG taken = 0;
  for (ULONG i = 0; i < params.EntryCount && taken < kMaxExemptions; i++) {
    const WDI_PRIVACY_EXEMPTION_ENTRY& e = params.Entries[i];
    if (!Translate(e, &list[taken])) {
      MP_LOG(MP_DBG_OID, 1, "[ERROR] WDI ERROR %s:%d, [ActionType:%x],[PacketType:%x],[etherType:%x]  \n", fn,
             __LINE__, (unsigned)e.Action, (unsigned)e.PacketType, (unsigned)e.EtherType);
      continue;
    }
    taken++;
  }
  MP_LOG(MP_DBG_OID, 1, "[INFO] WDI %s:%d, execemption list length (%d) \n", fn, __LINE__, (int)taken);
  MpWdiSetPrivacyExemptionList(port, reinterpret_cast<const UCHAR*>(list), taken);
  WdiCleanupMessage(WDI_MSG_SET_PRIVACY_EXEMPTION_LIST, &WdiDriverAllocator, &params);
  MpFreeMemory(list);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WdiPropertySetMulticastList(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetMulticastList";
  Trace trace(fn);
  PMP_PORT port = CommandPort(Cmd, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_MULTICAST_LIST_PARAMETERS params;
  if (WdiCmdParseBody(Cmd, WDI_MSG_SET_MULTICAST_LIST, &params, fn, __LINE__) != NDIS_STATUS_SUCCESS)
    return NDIS_STATUS_FAILURE;
  NDIS_STATUS status = MpWdiSetMulticastList(port, params.Addresses, params.AddressCount);
  WdiCleanupMessage(WDI_MSG_SET_MULTICAST_LIST, &WdiDriverAllocator, &params);
  return status;
}

NDIS_STATUS WdiPropertySetAddCipherKeys(PWDI_PENDING_CMD Cmd) {
  return CipherKeysProperty(Cmd, "WdiPropertySetAddCipherKeys", FALSE);
}

NDIS_STATUS WdiPropertySetDeleteCipherKeys(PWDI_PENDING_CMD Cmd) {
  return CipherKeysProperty(Cmd, "WdiPropertySetDeleteCipherKeys", TRUE);
}

NDIS_STATUS WdiPropertySetDefaultKeyId(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetDefaultKeyId";
  Trace trace(fn);
  PMP_PORT port = CommandPort(Cmd, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_DEFAULT_KEY_ID_PARAMETERS params;
  NDIS_STATUS status = WdiCmdParseBody(Cmd, WDI_MSG_SET_DEFAULT_KEY_ID, &params, fn, __LINE__);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = port->Vap == nullptr ? NoVap(port, fn) : Port11SetCipherDefaultKeyID(port, params.KeyId);
  WdiCleanupMessage(WDI_MSG_SET_DEFAULT_KEY_ID, &WdiDriverAllocator, &params);
  return status;
}

NDIS_STATUS WdiPropertySetReceivePacketFilter(PWDI_PENDING_CMD Cmd) {
  PCSTR fn = "WdiPropertySetReceivePacketFilter";
  Trace trace(fn);
  PMP_PORT port = CommandPort(Cmd, fn, __LINE__);
  if (port == nullptr) return NDIS_STATUS_INVALID_PORT;
  WDI_U32_PARAMETER params;
  ULONG length = 0;
  const UCHAR* body = WdiCmdMessageBody(Cmd, &length);
  NDIS_STATUS status = WdiParseMessage(WDI_MSG_SET_RECEIVE_PACKET_FILTER, length, body, &WdiDriverAllocator, &params);
  if (status != NDIS_STATUS_SUCCESS) return status;
  status = MpSetPacketFilter(port, params.Value);
  WdiCleanupMessage(WDI_MSG_SET_RECEIVE_PACKET_FILTER, &WdiDriverAllocator, &params);
  return status;
}
