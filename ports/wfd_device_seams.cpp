// seam: filled by the Wi-Fi Direct device port's discovery and listen state (the discovery-complete indication,
// the scan-entry reports and the discover abort), its action-frame requests and queue (queue, free, flush, the
// transmit-complete and receive dispatches, the abort and the generic action frames) and its operating-channel
// indications. Until they land, each records its call (core/seam_recorder.h) and returns the result a test
// programmed for it; nothing is ever queued meanwhile, since no task builds a request yet.
#include "core/seam_recorder.h"
#include "ports/port_roles.h"
#include "ports/wfd_device.h"

VOID P2pWfdIndicateDiscoveryComplete(PMP_PORT, const void*) { MpSeamCall("P2pWfdIndicateDiscoveryComplete", 0); }
VOID P2pWfdNotifyScanEntryUpdate(PMP_PORT, PVOID, ULONG) { MpSeamCall("P2pWfdNotifyScanEntryUpdate", 0); }
NDIS_STATUS P2pWfdAbortDiscover(PMP_PORT, const WDI_ABORT_TASK_PARAMETERS*) {
  return MpSeamCall("P2pWfdAbortDiscover", NDIS_STATUS_SUCCESS);
}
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
VOID P2PWdiIndicateOpchanAttributes(PMP_PORT, UCHAR[3], UCHAR, UCHAR, UCHAR, UCHAR, const void*) {
  MpSeamCall("P2PWdiIndicateOpchanAttributes", 0);
}
