// seam: filled by the Wi-Fi Direct client port's discovery scan, and by the device port's action-frame requests and
// queue (the two send tasks, queue, free, flush, the transmit-complete and receive dispatches, the abort and the
// generic action frames) and the group-owner and client objects' advertisement parts (P2pRoleSetAdvertisement). Until
// they land, each records its call (core/seam_recorder.h) and returns the result a test programmed for it; nothing is
// ever queued meanwhile, since no task builds a request yet.
#include <cstring>

#include "core/seam_recorder.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"
#include "umac/core/country.h"
#include "umac/core/radio.h"

VOID EventHandlerTxComplete(PMP_PORT, const WFD_TX_EVENT*) { MpSeamCall("EventHandlerTxComplete", 0); }
VOID EventHandlerRxActionFrInd(PMP_PORT, const void*) { MpSeamCall("EventHandlerRxActionFrInd", 0); }
NDIS_STATUS wlan_p2p_prot_queue_and_send_act_frame(PMP_PORT, PWFD_TX_PARAM) {
  return MpSeamCall("wlan_p2p_prot_queue_and_send_act_frame", NDIS_STATUS_SUCCESS);
}
VOID wlan_p2p_prot_free_act_frame(PMP_PORT, PWFD_TX_PARAM) { MpSeamCall("wlan_p2p_prot_free_act_frame", 0); }
VOID wlan_p2p_prot_flush_act_frame(PMP_PORT) { MpSeamCall("wlan_p2p_prot_flush_act_frame", 0); }
NDIS_STATUS P2pWfdAbortActionFrame(PMP_PORT) { return MpSeamCall("P2pWfdAbortActionFrame", NDIS_STATUS_SUCCESS); }
NDIS_STATUS WdiP2pSendGenActionReq(PMP_PORT, ULONG, ULONG, const UCHAR*, ULONG, ULONG, const UCHAR*, ULONG) {
  return MpSeamCall("WdiP2pSendGenActionReq", NDIS_STATUS_SUCCESS);
}
NDIS_STATUS WdiP2pSendGenActionResp(PMP_PORT, ULONG, ULONG, const UCHAR*, ULONG, ULONG, const UCHAR*, ULONG) {
  return MpSeamCall("WdiP2pSendGenActionResp", NDIS_STATUS_SUCCESS);
}
NDIS_STATUS P2pWfdSendReqActionFrame(PMP_PORT, struct _WDI_PENDING_CMD*) {
  return MpSeamCall("P2pWfdSendReqActionFrame", 0);
}
NDIS_STATUS P2pWfdSendRespActionFrame(PMP_PORT, struct _WDI_PENDING_CMD*) {
  return MpSeamCall("P2pWfdSendRespActionFrame", 0);
}
NDIS_STATUS P2pClientStartWdiTaskDiscover(PMP_PORT, const WDI_MESSAGE_HEADER*, PP2P_DISCOVER_SCAN_PARAM) {
  return MpSeamCall("P2pClientStartWdiTaskDiscover", NDIS_STATUS_SUCCESS);
}

// seam: filled by the P2P engine's client and group-owner objects (the channel of the group a vap runs). A weak
// stand-in, so that the engine's own definition takes its place: it answers the programmed status and, on success,
// the radio's country and its Wi-Fi Direct operating class and channel.
__attribute__((weak)) NTSTATUS wlan_p2p_prot_get_chan_info(ieee80211_radio* ic, ieee80211_vap*, UCHAR Country[3],
                                                           PUCHAR RegClass, PUCHAR Channel) {
  NTSTATUS rc = MpSeamCall("wlan_p2p_prot_get_chan_info", 0);
  if (rc != 0) return rc;
  CHAR iso[4] = {};
  wlan_get_country_iso(ic, iso);
  std::memcpy(Country, iso, 3);
  *RegClass = ic->WfdRegClass;
  *Channel = ic->WfdOpChan;
  return 0;
}
