// seam: filled by the data path. Stand-ins for the data-path calls the driver core makes at pause and close; each
// records its call (core/seam_recorder.h).
#include <cstring>

#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "core/seam_recorder.h"
#include "datapath/datapath_services.h"

// seam: filled by the data path
VOID TalTxWaitForPending(PVOID) { MpSeamCall("TalTxWaitForPending", 0); }
// seam: filled by the data path
VOID TalTxCancelThrottleTimer(PVOID) { MpSeamCall("TalTxCancelThrottleTimer", 0); }
// seam: filled by the data path's vdev registration (the vap's vdev handle, the port's receive callbacks and its
// transmit entry points). Until the data path lands no vap has a vdev, and the registration answers as it does for
// such a vap.
NDIS_STATUS MpInitializeVapTxrx(struct _MP_PORT*, struct ieee80211_vap*) {
  MpSeamCall("MpInitializeVapTxrx", 0);
  MP_LOG(MP_DBG_GENERAL, 0, "MpInitializeVapTxrx: Bad ol_data_handle\n");
  return NDIS_STATUS_FAILURE;
}

// ----- What the offload device record and the NIC use of the data path (offload/ol_neighbours.h) -----------------
#include "offload/ol_neighbours.h"
#include "platform/dma/dma.h"

// seam: filled by the data path's DMA memory: contiguous memory below 4 GB with its bus address.
NTSTATUS MpAllocateContiguousMemory(NIC_DEV*, ULONG size, BOOLEAN, PVOID* va, ULONG* pa) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFEll;
  *va = MmAllocateContiguousMemory(size, highest);
  if (*va == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *pa = (ULONG)MmGetPhysicalAddress(*va).QuadPart;
  return STATUS_SUCCESS;
}
// seam: filled by the data path's DMA memory.
VOID MpFreeContiguousMemory(NIC_DEV*, ULONG, BOOLEAN, PVOID va, ULONG) {
  if (va != nullptr) MmFreeContiguousMemory(va);
}
// seam: filled by the data path (no data-path device exists yet: nothing is pending or suspended).
ULONG ol_txrx_get_suspended(PVOID) { return 0; }
VOID ol_txrx_set_suspended(PVOID, ULONG) { MpSeamCall("ol_txrx_set_suspended", 0); }
VOID TalTxRxResume(PVOID) { MpSeamCall("TalTxRxResume", 0); }
ULONG ol_txrx_get_tx_pending(PVOID) { return 0; }
VOID ol_txrx_discard_tx_pending(PVOID, BOOLEAN) { MpSeamCall("ol_txrx_discard_tx_pending", 0); }

// ----- Data-path ports and peers of the offload layer's vdevs and nodes (offload/ol_vap.h) ------------------------
// seam: filled by the data path's device, port and peer records. The stand-in records are tracked allocations, so
// that a port or peer the offload layer forgets shows in the leak report; every call is recorded.
#include "core/tracked_memory.h"
#include "offload/ol_vap.h"

namespace {
struct SeamPort {
  PVOID pdev;
  UCHAR mac[6];
  ULONG vdev_id;
  ULONG opmode;
  ULONG pause_reasons;  // bit n-1: paused for reason n
  ULONG safemode, drop_unenc, privacy_filters;
};
struct SeamPeer {
  PVOID port;
  UCHAR mac[6];
  ULONG state;
  ULONG keyinstalled;
  UCHAR param1, param2;
  ULONG security;
};
constexpr ULONG kSeamTag = VK_TAG('S', 'e', 'a', 'm');
PVOID g_monitor_port = nullptr;
}  // namespace

PVOID ol_txrx_vdev_attach(PVOID pdev, const UCHAR* mac, ULONG vdev_id, ULONG opmode) {
  if (MpSeamCall("ol_txrx_vdev_attach", 0) != 0) return nullptr;
  auto* p = (SeamPort*)MpAllocateMemory(nullptr, sizeof(SeamPort), kSeamTag, 16, __func__, __LINE__, 0);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(*p));
  p->pdev = pdev;
  std::memcpy(p->mac, mac, 6);
  p->vdev_id = vdev_id;
  p->opmode = opmode;
  return p;
}
VOID ol_txrx_vdev_detach(PVOID vdev, VOID (*callback)(PVOID), PVOID context) {
  MpSeamCall("ol_txrx_vdev_detach", 0);
  if (g_monitor_port == vdev) g_monitor_port = nullptr;
  MpFreeMemory(vdev);
  if (callback != nullptr) callback(context);
}
PVOID ol_txrx_peer_attach(PVOID, PVOID vdev, const UCHAR* mac) {
  if (MpSeamCall("ol_txrx_peer_attach", 0) != 0) return nullptr;
  auto* p = (SeamPeer*)MpAllocateMemory(nullptr, sizeof(SeamPeer), kSeamTag, 16, __func__, __LINE__, 0);
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(*p));
  p->port = vdev;
  std::memcpy(p->mac, mac, 6);
  p->state = 1;
  return p;
}
VOID ol_txrx_peer_detach(PVOID peer) {
  MpSeamCall("ol_txrx_peer_detach", 0);
  MpFreeMemory(peer);
}
ULONG ol_txrx_peer_get_state(PVOID peer) { return peer != nullptr ? ((SeamPeer*)peer)->state : 0; }
VOID ol_txrx_peer_state_update(PVOID peer, ULONG state) {
  MpSeamCall("ol_txrx_peer_state_update", 0);
  if (peer != nullptr) ((SeamPeer*)peer)->state = state;
}
VOID ol_txrx_peer_keyinstalled_state_update(PVOID peer, ULONG value) {
  MpSeamCall("ol_txrx_peer_keyinstalled_state_update", 0);
  if (peer != nullptr) ((SeamPeer*)peer)->keyinstalled = value;
}
VOID ol_txrx_peer_update(PVOID peer, const VOID* value, ULONG param) {
  MpSeamCall("ol_txrx_peer_update", 0);
  auto* p = (SeamPeer*)peer;
  if (p == nullptr || value == nullptr) return;
  if (param == 1) p->param1 = *(const UCHAR*)value;
  if (param == 2) p->param2 = *(const UCHAR*)value;
  if (param == 3) {
    ULONG v;
    std::memcpy(&v, value, 4);
    p->security = v >= 1 && v <= 7 ? v : 0;
  }
}
ULONG ol_txrx_set_monitor_mode_vap(PVOID, PVOID vdev) {
  MpSeamCall("ol_txrx_set_monitor_mode_vap", 0);
  if (vdev != nullptr && g_monitor_port != nullptr && g_monitor_port != vdev) return 0xFFFFFFFFu;
  g_monitor_port = vdev;
  return 0;
}
ULONG ol_txrx_aggr_cfg(PVOID, ULONG, ULONG) { return (ULONG)MpSeamCall("ol_txrx_aggr_cfg", 0); }
VOID ol_txrx_vdev_unpause(PVOID vdev, ULONG reason) {
  MpSeamCall("ol_txrx_vdev_unpause", 0);
  if (vdev != nullptr && reason >= 1 && reason <= 3) ((SeamPort*)vdev)->pause_reasons &= ~(1u << ((reason == 3 ? 1 : reason) - 1));
}
VOID ol_txrx_vdev_pause(PVOID vdev, ULONG reason) {
  MpSeamCall("ol_txrx_vdev_pause", 0);
  if (vdev != nullptr && reason >= 1 && reason <= 2) ((SeamPort*)vdev)->pause_reasons |= 1u << (reason - 1);
}
UCHAR ol_txrx_vdev_get_pause_flag(PVOID vdev) {
  return vdev != nullptr && ((SeamPort*)vdev)->pause_reasons != 0 ? 1 : 0;
}
VOID ol_txrx_set_safemode(PVOID vdev, ULONG value) {
  MpSeamCall("ol_txrx_set_safemode", 0);
  if (vdev != nullptr) ((SeamPort*)vdev)->safemode = value;
}
VOID ol_txrx_set_drop_unenc(PVOID vdev, ULONG value) {
  MpSeamCall("ol_txrx_set_drop_unenc", 0);
  if (vdev != nullptr) ((SeamPort*)vdev)->drop_unenc = value;
}
VOID ol_txrx_set_privacy_filters(PVOID vdev, const VOID*, ULONG count) {
  MpSeamCall("ol_txrx_set_privacy_filters", 0);
  if (vdev != nullptr) ((SeamPort*)vdev)->privacy_filters = count;
}

// ----- The data-path device and its management frames -------------------------------------------------------------
// seam: filled by the data path (its device records, HTT attach and management transmit). The stand-in device
// connects the HTT data service on HTC as the HTT attach does, so that the firmware sees the endpoints of a real
// bring-up. A management frame goes to the target as an HTT transmit descriptor (packet type 3, extended TID 17)
// whose fragment list, inside the same message, names the frame by bus address; the target's MGMT_TX_COMPL_IND
// runs the type's completion callback, then the frame and the message are freed. Every other HTT message is dropped.
#include "offload/wmi_unified.h"
#include "transport/htc.h"

namespace {
constexpr ULONG kSeamMgmtSlots = 64;
constexpr ULONG kSeamMgmtTypes = 8;
constexpr ULONG kHttMsgBytes = 40;  // the 16-byte descriptor, 8 spare, the fragment list at byte 24
// The message of one frame: HTC's packet and the buffer; freed when both HTC and the target are done with it.
struct SeamMgmtMessage {
  HTCPacketDesc packet;
  wmi_buf_t buf;
  yvs_amem_instance* amem;
  volatile LONG refs;
};
void ReleaseMessage(SeamMgmtMessage* m) {
  if (m == nullptr || InterlockedDecrement(&m->refs) != 0) return;
  wmi_buf_free(m->buf);
  yvs_amem_free(m->amem, m);
}
struct SeamMgmtFrame {
  BOOLEAN used;
  wbuf_t frame;
  ULONG type;
  SeamMgmtMessage* message;
};
struct SeamTxrxPdev {
  ol_cvn_softc* scn;
  HTCTargetState* htc;
  ULONG endpoint;
  yvs_amem_instance* amem;  // freed through the instance it came from
  NDIS_SPIN_LOCK lock;
  struct {
    ol_txrx_mgmt_tx_cb download, ota;
    PVOID ctx;
  } mgmt_cb[kSeamMgmtTypes];
  SeamMgmtFrame frames[kSeamMgmtSlots];
  ULONG curchan;
  LONG throttle_level;
  UCHAR thermal_stopped;
};
void Put32(PUCHAR p, ULONG v) { std::memcpy(p, &v, 4); }
// Completes and frees one management frame (its slot is taken off the table under the lock first).
void CompleteMgmt(SeamTxrxPdev* pdev, ULONG id, ULONG status) {
  NdisAcquireSpinLock(&pdev->lock);
  SeamMgmtFrame f = pdev->frames[id];
  pdev->frames[id].used = FALSE;
  const ol_txrx_mgmt_tx_cb cb = f.type < kSeamMgmtTypes ? pdev->mgmt_cb[f.type].ota : nullptr;
  PVOID ctx = f.type < kSeamMgmtTypes ? pdev->mgmt_cb[f.type].ctx : nullptr;
  NdisReleaseSpinLock(&pdev->lock);
  if (!f.used) return;
  if (cb != nullptr) cb(ctx, f.frame, status);
  wmi_buf_free(f.frame);
  ReleaseMessage(f.message);
}
VOID SeamHttRecv(PVOID ctx, HTCPacketDesc* packet) {
  auto* pdev = (SeamTxrxPdev*)ctx;
  if (packet == nullptr) return;
  constexpr UCHAR kMgmtComplete = 14;
  if (packet->pBuffer != nullptr && packet->ActualLength >= 12 && packet->pBuffer[0] == kMgmtComplete) {
    ULONG id, status;
    std::memcpy(&id, packet->pBuffer + 4, 4);
    std::memcpy(&status, packet->pBuffer + 8, 4);
    if (id < kSeamMgmtSlots) CompleteMgmt(pdev, id, status);
  }
  if (packet->pNetBuf != nullptr) __yvf_nbuf_free(packet->pNetBuf);
}
// The message stays until the target has completed its frame too (it holds the fragment list).
VOID SeamHttTxComplete(PVOID, HTCPacketDesc* packet) {
  if (packet != nullptr) ReleaseMessage((SeamMgmtMessage*)packet->pPktContext);
}
}  // namespace

PVOID ol_txrx_pdev_alloc(ol_cvn_softc* scn, PVOID) {
  if (MpSeamCall("ol_txrx_pdev_alloc", 0) != 0) return nullptr;
  if (scn->txrx_pdev != nullptr) return scn->txrx_pdev;
  auto* pdev = (SeamTxrxPdev*)yvs_amem_alloc(scn->sc_osdev->AmemInstance, sizeof(SeamTxrxPdev), nullptr);
  if (pdev != nullptr) {
    RtlZeroMemory(pdev, sizeof(*pdev));
    pdev->scn = scn;
    pdev->amem = scn->sc_osdev->AmemInstance;
    NdisAllocateSpinLock(&pdev->lock);
  }
  return pdev;
}
ULONG ol_txrx_pdev_attach(PVOID pdev, ol_cvn_softc* scn, HTCTargetState* htc, PVOID) {
  if (pdev == nullptr || scn == nullptr) return 0xE;
  ULONG status = (ULONG)MpSeamCall("ol_txrx_pdev_attach", 0);
  if (status != 0) return status;
  HTCServiceConnectReq req = {};
  HTCServiceConnectResp resp = {};
  req.ServiceID = HTT_DATA_MSG_SVC;
  req.ConnectionFlags = HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL;
  req.MaxSendQueueDepth = 64;
  req.EpCallbacks.pContext = pdev;
  req.EpCallbacks.EpTxComplete = SeamHttTxComplete;
  req.EpCallbacks.EpRecv = SeamHttRecv;
  if (HTCConnectService(htc, &req, &resp) != A_OK) {
    MpLogPrint(0, "OL", nullptr, "[HTT]%s: htc connect service fail, status=%d\n", "htt_htc_attach", -1);
    return 0xFFFFFFFFu;
  }
  ((SeamTxrxPdev*)pdev)->htc = htc;
  ((SeamTxrxPdev*)pdev)->endpoint = resp.Endpoint;
  return 0;
}
// Frames the target never completed complete as failed (status 2: dropped) when the device goes.
VOID ol_txrx_pdev_detach(PVOID pdev, ULONG) {
  MpSeamCall("ol_txrx_pdev_detach", 0);
  if (pdev == nullptr) return;
  for (ULONG id = 0; id < kSeamMgmtSlots; id++) CompleteMgmt((SeamTxrxPdev*)pdev, id, 2);
}
VOID ol_txrx_pdev_free(PVOID pdev) {
  MpSeamCall("ol_txrx_pdev_free", 0);
  if (pdev == nullptr) return;
  NdisFreeSpinLock(&((SeamTxrxPdev*)pdev)->lock);
  yvs_amem_free(((SeamTxrxPdev*)pdev)->amem, pdev);
}

// seam: filled by the data path (the device's current channel, port pause and thermal throttle). The stand-in device
// keeps what it was told.
VOID ol_txrx_set_curchan(PVOID pdev, ULONG freq) {
  MpSeamCall("ol_txrx_set_curchan", 0);
  if (pdev != nullptr) ((SeamTxrxPdev*)pdev)->curchan = freq;
}
VOID ol_txrx_pdev_unpause_vdevs(PVOID) { MpSeamCall("ol_txrx_pdev_unpause_vdevs", 0); }
VOID ol_tx_throttle_set_level(PVOID pdev, LONG level) {
  MpSeamCall("ol_tx_throttle_set_level", 0);
  if (pdev != nullptr) ((SeamTxrxPdev*)pdev)->throttle_level = level;
}
VOID ol_tx_throttle_thermal_start(PVOID pdev) {
  MpSeamCall("ol_tx_throttle_thermal_start", 0);
  if (pdev != nullptr) ((SeamTxrxPdev*)pdev)->thermal_stopped = 0;
}
VOID ol_tx_throttle_thermal_stop(PVOID pdev) {
  MpSeamCall("ol_tx_throttle_thermal_stop", 0);
  if (pdev != nullptr) ((SeamTxrxPdev*)pdev)->thermal_stopped = 1;
}
UCHAR ol_tx_throttle_thermal_stopped(PVOID pdev) {
  return pdev != nullptr ? ((SeamTxrxPdev*)pdev)->thermal_stopped : 0;
}

VOID ol_txrx_mgmt_tx_cb_set(PVOID pdev, ULONG type, ol_txrx_mgmt_tx_cb download_cb, ol_txrx_mgmt_tx_cb ota_cb,
                            PVOID ctx) {
  auto* p = (SeamTxrxPdev*)pdev;
  if (p == nullptr || type >= kSeamMgmtTypes) return;
  p->mgmt_cb[type].download = download_cb;
  p->mgmt_cb[type].ota = ota_cb;
  p->mgmt_cb[type].ctx = ctx;
}

ULONG ol_txrx_mgmt_send(PVOID vdev, wbuf_t frame, ULONG type, ULONG) {
  MpSeamCall("ol_txrx_mgmt_send", 0);
  auto* port = (SeamPort*)vdev;
  auto* pdev = port != nullptr ? (SeamTxrxPdev*)port->pdev : nullptr;
  if (pdev == nullptr || pdev->htc == nullptr || frame == nullptr || frame->ops == nullptr ||
      frame->ops->map_single == nullptr) {
    return 1;
  }
  const ULONG frame_pa = frame->ops->map_single(frame);
  auto* m = (SeamMgmtMessage*)yvs_amem_alloc(pdev->amem, sizeof(SeamMgmtMessage), nullptr);
  wmi_buf_t msg = m != nullptr ? wmi_buf_alloc(pdev->scn->wmi_handle, kHttMsgBytes) : nullptr;
  if (frame_pa == 0 || msg == nullptr || msg->ops == nullptr || msg->ops->map_single == nullptr) {
    wmi_buf_free(msg);
    if (m != nullptr) yvs_amem_free(pdev->amem, m);
    return 1;
  }
  RtlZeroMemory(m, sizeof(*m));
  m->buf = msg;
  m->amem = pdev->amem;
  m->refs = 2;  // HTC's completion and the target's
  NdisAcquireSpinLock(&pdev->lock);
  ULONG id = 0;
  while (id < kSeamMgmtSlots && pdev->frames[id].used) id++;
  if (id == kSeamMgmtSlots) {
    NdisReleaseSpinLock(&pdev->lock);
    wmi_buf_free(msg);
    yvs_amem_free(pdev->amem, m);
    return 1;
  }
  pdev->frames[id] = SeamMgmtFrame{TRUE, frame, type, m};
  NdisReleaseSpinLock(&pdev->lock);
  constexpr ULONG kExtTidMgmt = 17, kPacketTypeMgmt = 3;
  PUCHAR d = msg->data;
  Put32(d, 1u | (kPacketTypeMgmt << 13) | ((port->vdev_id & 0x3F) << 16) | (kExtTidMgmt << 22));
  Put32(d + 4, (frame->length & 0xFFFF) | (id << 16));
  Put32(d + 8, msg->ops->map_single(msg) + 24);
  Put32(d + 12, 0xFFFF);
  Put32(d + 24, frame_pa);
  Put32(d + 28, frame->length);
  HTCPacketDesc* packet = &m->packet;
  packet->pPktContext = m;
  packet->pBuffer = d;
  packet->ActualLength = kHttMsgBytes;
  packet->Endpoint = pdev->endpoint;
  packet->pNetBuf = msg;
  if (HTCSendPkt(pdev->htc, packet) != A_OK) {
    NdisAcquireSpinLock(&pdev->lock);
    pdev->frames[id].used = FALSE;
    NdisReleaseSpinLock(&pdev->lock);
    wmi_buf_free(msg);
    yvs_amem_free(pdev->amem, m);
    return 1;
  }
  return 0;
}
