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
  UCHAR mac[6];
  ULONG vdev_id;
  ULONG opmode;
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

PVOID ol_txrx_vdev_attach(PVOID, const UCHAR* mac, ULONG vdev_id, ULONG opmode) {
  if (MpSeamCall("ol_txrx_vdev_attach", 0) != 0) return nullptr;
  auto* p = (SeamPort*)MpAllocateMemory(nullptr, sizeof(SeamPort), kSeamTag, 16, __func__, __LINE__, 0);
  if (p == nullptr) return nullptr;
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
VOID ol_txrx_vdev_unpause(PVOID, ULONG) { MpSeamCall("ol_txrx_vdev_unpause", 0); }
