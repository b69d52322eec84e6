// HTT: the data-path message protocol on HTC service 0x300. The instance and its two-step attach, the packets
// that carry every message and frame to HTC, the DMA pool of transmit descriptors, the frame send paths, every
// host-to-target message, and the queries through which the data path reads the offload device's settings.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "datapath/htt_rx.h"
#include "offload/ol_softc.h"
#include "platform/ndis/ndis_shared_memory.h"

volatile ULONG htt_print_ctrl_mask = 0;

namespace {

constexpr ULONG kHttHighPriority = 1;
constexpr ULONG kRingEnableFlags = 0x0FF2u;
constexpr ULONG kRingEnableFlagsPktLog = 0xFFFFu;
constexpr ULONG kRxDescOffsets[5] = {0x003F002Fu, 0x0019000Fu, 0x000E0003u, 0x00090006u, 0x00020001u};
constexpr ULONG kFrameFormatNativeWifi = 2;
constexpr ULONG kFrameFormatEthernet = 3;

// Null without an OS device; the descriptor pool code then falls back to NDIS shared memory.
PADAPTER AdapterOf(htt_instance* pdev) { return pdev->osdev != nullptr ? pdev->osdev->Adapter : nullptr; }

// A send beyond the endpoint's queue depth is kept (0), not refused: no data frame is dropped for a deep queue.
int HttSendFull(PVOID, HTC_PACKET*) { return 0; }

// The completion of HttSendMessage's buffers. It ignores the status, because a failed message is
// not sent again.
VOID HttFreeMessageBuffer(PVOID, LONG, yvf_nbuf_t buf, USHORT) {
  if (buf != nullptr) __yvf_nbuf_free(buf);
}

// Sends one host-to-target message of `words` 32-bit words; 0 when handed to HTC, else all ones.
LONG HttSendMessage(htt_instance* pdev, const ULONG* words, ULONG count, ULONG priority) {
  // On success the buffer belongs to HttFreeMessageBuffer and the packet goes back to the free
  // list in htt_htc_tx_complete. On every failure both are released here, so the caller has
  // nothing to clean up.
  htt_htc_pkt* pkt = htt_htc_pkt_alloc(pdev);
  if (pkt == nullptr) return -1;
  pkt->u.pdev_ctxt = nullptr;
  pkt->msdu_id = 0xFFFF;
  ULONG len = count * 4;
  // The HTC header's room is reserved in front of the message, so the words start behind it and
  // `len` counts the message alone.
  yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev->osdev), len + HTC_HDR_LENGTH, HTC_HDR_LENGTH, 4, priority);
  PUCHAR data = buf != nullptr ? yvf_nbuf_put_tail(buf, len) : nullptr;
  if (data == nullptr) {
    if (buf != nullptr) __yvf_nbuf_free(buf);
    htt_htc_pkt_free(pdev, pkt);
    return -1;
  }
  std::memcpy(data, words, len);
  pkt->completion = HttFreeMessageBuffer;
  HTC_PACKET* p = &pkt->htc_pkt;
  // Clears only the embedded HTC packet; the context, id and completion set above lie outside it
  // and survive.
  std::memset(p, 0, sizeof(*p));
  p->pBuffer = data;
  p->ActualLength = len;
  p->Endpoint = pdev->htc_endpoint;
  p->pNetBuf = buf;
  if (HTCSendPkt(pdev->htc_pdev, p) != A_OK) {
    __yvf_nbuf_free(buf);
    htt_htc_pkt_free(pdev, pkt);
    return -1;
  }
  return 0;
}

// The pool is one contiguous DMA block, so an element's distance from the aligned start is the
// same in both address views: 0x100 bytes in virtually is 0x100 bytes in physically.
ULONG ElementPaddr(htt_instance* pdev, PUCHAR element) {
  return pdev->tx_descs.aligned_paddr + (ULONG)(element - pdev->tx_descs.aligned_vaddr);
}

// The descriptor id of a frame HTT is handed: kept in the frame's transmit record beside it.
USHORT FrameDescId(yvf_nbuf_t frame) { return ((PTX_MSDU)frame)->DescId; }

// The packet of a frame: HTC sends the descriptor element (HTC header room first) and the frame's first bytes, up
// to the download length.
HTC_PACKET* FillFramePacket(htt_instance* pdev, htt_htc_pkt* pkt, yvf_nbuf_t frame, USHORT id, ULONG download_len) {
  // The completion is set by htt_attach_part2, so no frame may be sent before that has succeeded.
  pkt->u.pdev_ctxt = pdev->txrx_pdev;
  pkt->msdu_id = id;
  pkt->completion = pdev->tx_send_complete_part2;
  HTC_PACKET* p = &pkt->htc_pkt;
  std::memset(p, 0, sizeof(*p));
  ULONG total = yvf_nbuf_total_len(frame);
  p->pBuffer = yvf_nbuf_frag_vaddr(frame, 0);
  // The length leaves out the HTC header room, which the frame's total includes. A 1500-byte frame
  // with a download length of 200 gives 200 - HTC_HDR_LENGTH. The frame must hold at least that
  // room, as the subtraction is unsigned.
  p->ActualLength = (total < download_len ? total : download_len) - HTC_HDR_LENGTH;
  p->Endpoint = pdev->htc_endpoint;
  p->pNetBuf = frame;
  return p;
}

VOID FreeDescPool(htt_instance* pdev) {
  if (pdev->tx_descs.pool_vaddr == nullptr) return;
  PADAPTER a = AdapterOf(pdev);
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = pdev->tx_descs.pool_paddr;
  // Memory must go back to the allocator it came from, which htt_attach_part2 recorded in
  // `from_dma_adapter`.
  if (pdev->tx_descs.from_dma_adapter && a != nullptr && a->DmaAdapter != nullptr) {
    a->DmaAdapter->DmaOperations->FreeCommonBuffer(a->DmaAdapter, pdev->tx_descs.pool_bytes, pa,
                                                   pdev->tx_descs.pool_vaddr, FALSE);
  } else {
    NdisMFreeSharedMemory(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr, pdev->tx_descs.pool_bytes, FALSE,
                          pdev->tx_descs.pool_vaddr, pa);
  }
  // Clearing the record empties the free list as well, so htt_tx_desc_get finds nothing and a
  // second call returns at the top.
  std::memset(&pdev->tx_descs, 0, sizeof(pdev->tx_descs));
}

}  // namespace

// ----- Configuration queries -------------------------------------------------------------------------------------------

ULONG ol_cvn_cfg_max_peer_id(ol_cvn_softc* scn) { return scn != nullptr ? scn->txrx_max_peer_id : 0; }
ULONG ol_cvn_cfg_max_thruput_mbps(ol_cvn_softc*) { return 800; }
ULONG ol_cvn_cfg_tx_frags_max(ol_cvn_softc*) { return HTT_TX_FRAGS_MAX; }
ULONG ol_cvn_cfg_rx_full_reorder_offload(ol_cvn_softc* scn) { return scn != nullptr && scn->full_rx_offload != 0; }
// The setting is stored as a "disable" flag, so it is inverted here; without a device the answer
// is 0, no check.
ULONG ol_cvn_cfg_rx_host_pn_check(ol_cvn_softc* scn) { return scn != nullptr && scn->rx_host_pn_check_disable == 0; }
USHORT ol_cvn_cfg_target_tx_credit(ol_cvn_softc* scn) {
  ULONG word = scn != nullptr ? scn->txrx_config_word : 0;
  // The low half times the high half, plus 1024: 0x00200010 gives 16 * 32 + 1024 = 1536. The
  // result is cut to 16 bits, so the product has to stay at or below 64511.
  return (USHORT)((word & 0xFFFF) * (word >> 16) + 1024);
}
ULONG ol_cvn_cfg_thermal_period(ol_cvn_softc* scn) {
  // 0 means that thermal handling is off or that there is no device.
  return scn != nullptr && scn->thermal.enable ? scn->thermal.period : 0;
}
ULONG ol_cvn_cfg_frame_type(ol_cvn_softc* scn) { return scn != nullptr ? scn->txrx_frame_format : 0; }

// ----- Attach and teardown ------------------------------------------------------------------------------------------------

htt_instance* htt_attach_part1(ol_txrx_pdev* txrx_pdev, ol_cvn_softc* ctrl_pdev, HTCTargetState* htc, NIC_DEV* osdev) {
  auto* pdev = (htt_instance*)ol_txrx_zalloc(osdev, sizeof(htt_instance), OL_TXRX_TAG);
  if (pdev == nullptr) return nullptr;
  pdev->ctrl_pdev = ctrl_pdev;
  pdev->txrx_pdev = txrx_pdev;
  pdev->htc_pdev = htc;
  pdev->osdev = osdev;
  pdev->is_high_latency = 0;
  // Set up before anything can fail: the error path below goes through htt_instance_free, which
  // takes this lock.
  NdisAllocateSpinLock(&pdev->htt_tx_mutex);
  pdev->rx_full_reorder_offload = ol_cvn_cfg_rx_full_reorder_offload(ctrl_pdev);
  MpLogPrint(0, "OL", nullptr, "+= rx_full_offload_supported = %d!\n", pdev->rx_full_reorder_offload);

  HTCServiceConnectReq req = {};
  HTCServiceConnectResp resp = {};
  req.ServiceID = HTT_DATA_MSG_SVC;
  req.ConnectionFlags = HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL;
  // HTC hands this context back to the callbacks, and htt_htc_tx_complete uses it to find the
  // packet free list.
  req.EpCallbacks.pContext = pdev;
  req.EpCallbacks.EpTxComplete = htt_htc_tx_complete;
  req.EpCallbacks.EpRecv = htt_t2h_msg_handler;
  req.EpCallbacks.EpSendFull = HttSendFull;
  req.EpCallbacks.RecvRefillWaterMark = 1;
  req.MaxSendQueueDepth = 64;
  // A missing HTC handle is treated like a refused connection and takes the same cleanup path.
  int status = htc != nullptr ? HTCConnectService(htc, &req, &resp) : A_ERROR;
  if (status != A_OK) {
    MpLogPrint(0, "OL", nullptr, "[HTT]%s: htc connect service fail, status=%d\n", "htt_htc_attach", status);
    MpLogPrint(0, "OL", nullptr, "%s: connect to htc service fail\n", "htt_attach_part1");
    htt_instance_free(pdev);
    return nullptr;
  }
  // Every message and frame is addressed to this endpoint, so nothing can be sent before the
  // connection is made.
  pdev->htc_endpoint = resp.Endpoint;
  return pdev;
}

// Second step, after htt_attach_part1: builds the descriptor pool, attaches the receive ring,
// stocks packets and sets the send hooks. On -1 the pool is already released, but the instance
// stays with the caller, who ends it with htt_instance_free.
LONG htt_attach_part2(htt_instance* pdev, ULONG desc_pool_size) {
  PADAPTER a = AdapterOf(pdev);
  // The seven spare bytes let the start move up to an 8-byte boundary without losing an element.
  ULONG bytes = desc_pool_size * HTT_TX_DESC_ELEM_SIZE + 7;
  PVOID va = nullptr;
  PHYSICAL_ADDRESS pa;
  pa.QuadPart = 0;
  if (a != nullptr && a->DmaAdapter != nullptr) {
    va = a->DmaAdapter->DmaOperations->AllocateCommonBuffer(a->DmaAdapter, bytes, &pa, FALSE);
    pdev->tx_descs.from_dma_adapter = TRUE;
  } else {
    NdisMAllocateSharedMemory(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr, bytes, FALSE, &va, &pa);
  }
  if (va == nullptr || desc_pool_size == 0) {
    // FreeDescPool works from the record, so it is filled even on failure. This matters for a pool
    // size of 0, where the seven spare bytes may have been allocated.
    pdev->tx_descs.pool_vaddr = va;
    pdev->tx_descs.pool_paddr = (ULONG)pa.QuadPart;
    pdev->tx_descs.pool_bytes = bytes;
    FreeDescPool(pdev);
    return -1;
  }
  pdev->tx_descs.size = HTT_TX_DESC_ELEM_SIZE;
  pdev->tx_descs.pool_elems = desc_pool_size;
  pdev->tx_descs.alloc_cnt = 0;
  pdev->tx_descs.pool_vaddr = va;
  pdev->tx_descs.pool_paddr = (ULONG)pa.QuadPart;
  pdev->tx_descs.pool_bytes = bytes;
  // An address ending in 3 moves up by 5; for an aligned one the outer mask turns 8 into 0. The
  // same offset is added to the physical address, so that both views name the same element.
  pdev->tx_descs.align_offset = (ULONG)((8 - ((ULONG_PTR)va & 7)) & 7);
  pdev->tx_descs.aligned_vaddr = (PUCHAR)va + pdev->tx_descs.align_offset;
  pdev->tx_descs.aligned_paddr = (ULONG)pa.QuadPart + pdev->tx_descs.align_offset;
  // The free list needs no storage of its own: each free element holds the pointer to the next in
  // its first bytes, and the last holds null. Three elements link as 0, 1, 2, null.
  for (ULONG i = 0; i < desc_pool_size; i++) {
    PUCHAR element = pdev->tx_descs.aligned_vaddr + i * HTT_TX_DESC_ELEM_SIZE;
    PUCHAR next = i + 1 < desc_pool_size ? element + HTT_TX_DESC_ELEM_SIZE : nullptr;
    std::memcpy(element, &next, sizeof(next));
  }
  pdev->tx_descs.freelist = pdev->tx_descs.aligned_vaddr;

  if (htt_rx_attach(pdev) != 0) {
    FreeDescPool(pdev);
    return -1;
  }
  for (ULONG i = 0; i < HTT_HTC_PKT_PREALLOC; i++) {
    auto* pkt = (htt_htc_pkt*)ol_txrx_zalloc(pdev->osdev, sizeof(htt_htc_pkt), OL_TXRX_TAG);
    // Running short is no error, because htt_htc_pkt_alloc allocates when the list is empty.
    if (pkt == nullptr) break;
    // Counted before it joins the list, since htt_pdev_free subtracts one for each packet it finds
    // there.
    InterlockedIncrement((volatile LONG*)&pdev->htc_pkt_total);
    htt_htc_pkt_free(pdev, pkt);
  }
  // Frames go down only up to this length; FillFramePacket cuts longer ones. The fragment offset
  // is added because the descriptor element travels in front of the frame.
  pdev->download_len = htt_pkt_dl_len_get(pdev) + HTT_TX_DESC_FRAG_OFFSET;
  pdev->tx_send_complete_part2 = ol_tx_download_done_cb;
  pdev->rx_ring_cfg_msg = htt_h2t_send_rx_ring_cfg_pktlog;
  return 0;
}

ULONG htt_pkt_dl_len_get(htt_instance* pdev) {
  ULONG format = ol_cvn_cfg_frame_type(pdev->ctrl_pdev);
  ULONG header;
  if (format == kFrameFormatNativeWifi) {
    // The 802.11 header with four addresses and no QoS field: 24 + 6. The Ethernet case below
    // needs 14.
    header = 30;
  } else if (format == kFrameFormatEthernet) {
    header = 14;
  } else {
    MpLogPrint(0, "OL", nullptr, "[HTT] %s: Unexpected frame type spec: %d\n", "htt_pkt_dl_len_get", format);
    // An unknown format is logged but does not fail the attach; the length is then computed
    // without a link header.
    header = 0;
  }
  return ol_cvn_cfg_tx_frags_max(pdev->ctrl_pdev) + header + 12;
}

LONG htt_target_setup(htt_instance* pdev) {
  // The version request goes first, and a failure stops the setup. The ring message reads the
  // receive ring's addresses, so htt_attach_part2 must have run. A result of 0 means that the
  // messages were handed to HTC, not that the target answered.
  LONG status = htt_h2t_ver_req_msg(pdev);
  if (status != 0) return status;
  return pdev->rx_ring_cfg_msg != nullptr ? pdev->rx_ring_cfg_msg(pdev) : htt_h2t_send_rx_ring_cfg_pktlog(pdev);
}

// Releases what the instance owns but keeps the instance and its lock. Packets still held by HTC
// are not on the free list, so the endpoint has to be flushed and its completions finished first;
// a later completion would push its packet onto a list nobody empties.
VOID htt_pdev_free(htt_instance* pdev) {
  if (pdev == nullptr) return;
  InterlockedExchange(&pdev->rx_live, 0);
  htt_rx_detach(pdev);
  FreeDescPool(pdev);
  NdisAcquireSpinLock(&pdev->htt_tx_mutex);
  // The list is taken over whole under the lock and freed outside it, which keeps the lock time
  // short.
  htt_htc_pkt* list = pdev->htt_htc_pkt_freelist;
  pdev->htt_htc_pkt_freelist = nullptr;
  NdisReleaseSpinLock(&pdev->htt_tx_mutex);
  while (list != nullptr) {
    htt_htc_pkt* next = list->u.next;
    MpFreeMemory(list);
    InterlockedDecrement((volatile LONG*)&pdev->htc_pkt_total);
    list = next;
  }
}

VOID htt_instance_free(htt_instance* pdev) {
  if (pdev == nullptr) return;
  htt_pdev_free(pdev);
  // Only after htt_pdev_free, which still takes the lock.
  NdisFreeSpinLock(&pdev->htt_tx_mutex);
  MpFreeMemory(pdev);
}

// ----- Packets --------------------------------------------------------------------------------------------------------

htt_htc_pkt* htt_htc_pkt_alloc(htt_instance* pdev) {
  NdisAcquireSpinLock(&pdev->htt_tx_mutex);
  htt_htc_pkt* pkt = pdev->htt_htc_pkt_freelist;
  if (pkt != nullptr) pdev->htt_htc_pkt_freelist = pkt->u.next;
  NdisReleaseSpinLock(&pdev->htt_tx_mutex);
  // The list is empty, so a new packet is allocated, outside the lock. It joins the free list
  // after use, so the stock grows to the highest number in flight and shrinks only in
  // htt_pdev_free.
  if (pkt == nullptr) {
    pkt = (htt_htc_pkt*)ol_txrx_zalloc(pdev->osdev, sizeof(htt_htc_pkt), OL_TXRX_TAG);
    if (pkt != nullptr) InterlockedIncrement((volatile LONG*)&pdev->htc_pkt_total);
  }
  // Drops the old list link; `u` carries the completion context while the packet is in use.
  if (pkt != nullptr) pkt->u.next = nullptr;
  return pkt;
}

// Returns the packet to the free list without releasing its memory. It must not be on the list
// already, or the list would loop.
VOID htt_htc_pkt_free(htt_instance* pdev, htt_htc_pkt* pkt) {
  NdisAcquireSpinLock(&pdev->htt_tx_mutex);
  pkt->u.next = pdev->htt_htc_pkt_freelist;
  pdev->htt_htc_pkt_freelist = pkt;
  NdisReleaseSpinLock(&pdev->htt_tx_mutex);
}

VOID htt_htc_tx_complete(PVOID context, HTC_PACKET* packet) {
  auto* pdev = (htt_instance*)context;
  // HTC knows only its own embedded packet; the surrounding record is found from its address.
  htt_htc_pkt* pkt = CONTAINING_RECORD(packet, htt_htc_pkt, htc_pkt);
  // Runs before the packet is freed, because the free list writes its link into `u` and another
  // sender may take the packet at once. It also runs without the lock, so a completion may itself
  // send and take packets.
  if (pkt->completion != nullptr) pkt->completion(pkt->u.pdev_ctxt, packet->Status, packet->pNetBuf, pkt->msdu_id);
  htt_htc_pkt_free(pdev, pkt);
}

// ----- Transmit descriptor pool -------------------------------------------------------------------------------------

PVOID htt_tx_desc_get(htt_instance* pdev, PULONG paddr) {
  // No lock is taken here or in htt_tx_desc_put, so callers must serialise the two. An exhausted
  // pool gives null.
  PUCHAR element = pdev->tx_descs.freelist;
  if (element == nullptr) return nullptr;
  PUCHAR next;
  std::memcpy(&next, element, sizeof(next));
  pdev->tx_descs.freelist = next;
  pdev->tx_descs.alloc_cnt++;
  ULONG element_paddr = ElementPaddr(pdev, element);
  // Word 2 of the descriptor starts out pointing at the fragment list inside the same element;
  // htt_tx_desc_frag_ptr_set can direct it elsewhere.
  ULONG own_list = element_paddr + HTT_TX_DESC_FRAG_OFFSET;
  std::memcpy(element + HTT_TX_DESC_WORD0_OFFSET + 8, &own_list, 4);
  if (paddr != nullptr) *paddr = element_paddr;
  // The caller gets the descriptor's word 0, behind the HTC header room, while `paddr` names the
  // element's start. The other descriptor functions subtract the same offset to get back.
  return element + HTT_TX_DESC_WORD0_OFFSET;
}

VOID htt_tx_desc_put(htt_instance* pdev, PVOID htt_desc) {
  if (htt_desc == nullptr) return;
  PUCHAR element = (PUCHAR)htt_desc - HTT_TX_DESC_WORD0_OFFSET;
  // The link overwrites the element's first bytes, so the device must be done with it. Returning a
  // descriptor twice would hand it to two frames.
  std::memcpy(element, &pdev->tx_descs.freelist, sizeof(PUCHAR));
  pdev->tx_descs.freelist = element;
  pdev->tx_descs.alloc_cnt--;
}

VOID htt_tx_desc_frag_ptr_set(htt_instance* pdev, PVOID htt_desc, ULONG paddr, BOOLEAN own_list) {
  PUCHAR element = (PUCHAR)htt_desc - HTT_TX_DESC_WORD0_OFFSET;
  // With `own_list` set, `paddr` is ignored and the pointer goes back to the value htt_tx_desc_get
  // gave it.
  ULONG word2 = own_list ? ElementPaddr(pdev, element) + HTT_TX_DESC_FRAG_OFFSET : paddr;
  std::memcpy((PUCHAR)htt_desc + 8, &word2, 4);
}

// ----- Frame sends ------------------------------------------------------------------------------------------------------

yvf_nbuf_t htt_tx_send_batch(htt_instance* pdev, yvf_nbuf_t head, ULONG count) {
  // Packs up to `count` frames into one queue and hands it to HTC in a single call. The returned
  // chain holds the frames that were not sent and belong to the caller again; null means that all
  // were taken. Frames beyond `count` are neither sent nor returned.
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE(&queue);
  yvf_nbuf_t rejected = nullptr, rejected_tail = nullptr;
  yvf_nbuf_t frame = head;
  for (ULONG i = 0; i < count && frame != nullptr; i++) {
    // Read first, because the frame may be linked into the rejected chain below.
    yvf_nbuf_t next = frame->next;
    USHORT id = FrameDescId(frame);
    htt_htc_pkt* pkt = htt_htc_pkt_alloc(pdev);
    if (pkt == nullptr) {
      // Only this frame is turned back and the loop goes on. If the third of four finds no packet,
      // the first, second and fourth are still queued.
      ol_tx_chain_append(&rejected, &rejected_tail, frame);
    } else {
      HTC_PACKET_ENQUEUE(&queue, FillFramePacket(pdev, pkt, frame, id, pdev->download_len));
    }
    frame = next;
  }
  // Packets HTC did not take stay in the queue: their frames go back with the rejected ones.
  if (queue.Depth > 0 && HTCSendDataDirect(pdev->htc_pdev, &queue) != A_OK) {
    while (HTC_PACKET* p = HTC_PACKET_DEQUEUE(&queue)) {
      // The frame is read out before its packet is freed, as the packet may be reused at once. The
      // completion is not called for these frames; the caller deals with them.
      yvf_nbuf_t refused = p->pNetBuf;
      htt_htc_pkt_free(pdev, CONTAINING_RECORD(p, htt_htc_pkt, htc_pkt));
      ol_tx_chain_append(&rejected, &rejected_tail, refused);
    }
  }
  return rejected;
}

// Returns 0 once HTC has the frame; on 1 the frame stays with the caller and no completion
// follows.
ULONG htt_tx_send_one_htc(htt_instance* pdev, yvf_nbuf_t frame, USHORT desc_id, ULONG download_len) {
  htt_htc_pkt* pkt = htt_htc_pkt_alloc(pdev);
  if (pkt == nullptr) return 1;
  HTC_PACKET_QUEUE queue;
  INIT_HTC_PACKET_QUEUE_AND_ADD(&queue, FillFramePacket(pdev, pkt, frame, desc_id, download_len));
  // The status alone is not enough: an empty queue means that HTC took the packet, whose
  // completion will free it. Freeing it here as well would put it on the list twice.
  if (HTCSendDataDirect(pdev->htc_pdev, &queue) != A_OK && queue.Depth > 0) {
    htt_htc_pkt_free(pdev, pkt);
    return 1;
  }
  return 0;
}

ULONG htt_tx_send_one(htt_instance* pdev, yvf_nbuf_t frame, USHORT desc_id) {
  // Uses its own download length and not `download_len`, which serves the batch path.
  return htt_tx_send_one_htc(pdev, frame, desc_id, ol_cvn_cfg_tx_frags_max(pdev->ctrl_pdev) + 72);
}

VOID htt_flush_htc_endpoint(htt_instance* pdev, BOOLEAN surprise_removed) {
  if (pdev == nullptr || pdev->htc_pdev == nullptr) return;
  // With the device gone, all of HTC is flushed; otherwise only this endpoint's queue is, provided
  // that the endpoint number is valid.
  if (surprise_removed) {
    HTCFlushSurpriseRemove(pdev->htc_pdev);
  } else if (pdev->htc_endpoint < ENDPOINT_MAX) {
    HTCFlushEndpointQueue(pdev->htc_pdev, pdev->htc_endpoint);
  }
}

VOID htt_tx_reap_sent(htt_instance* pdev) {
  // The range check also protects the endpoint array, which is indexed below.
  if (pdev == nullptr || pdev->htc_pdev == nullptr || pdev->htc_endpoint >= ENDPOINT_MAX) return;
  HTCTargetState* htc = pdev->htc_pdev;
  const HTCEndpoint& ep = htc->EndPoint[pdev->htc_endpoint];
  // Asks the bus layer to collect finished sends; an endpoint that is not polled is left alone.
  if (ep.ul_is_polled) HIFPollSendCompletions(htc->hif_dev, ep.UL_PipeID, 1);
}

VOID htt_htc_endpoint_dump(htt_instance* pdev) {
  if (pdev != nullptr && pdev->htc_pdev != nullptr) HTCDump(pdev->htc_pdev, pdev->htc_endpoint);
}

// ----- Host-to-target messages --------------------------------------------------------------------------------------

LONG htt_h2t_ver_req_msg(htt_instance* pdev) {
  ULONG word = HTT_H2T_MSG_TYPE_VERSION_REQ;
  HTT_MSG_LOG("[HTT] %s: VERSION_REQ: Version Req\n", "htt_h2t_ver_req_msg");
  return HttSendMessage(pdev, &word, 1, kHttHighPriority);
}

LONG htt_h2t_send_rx_ring_cfg_pktlog(htt_instance* pdev) {
  const htt_rx_ring_state& ring = pdev->rx_ring;
  ULONG words[10];
  words[0] = HTT_H2T_MSG_TYPE_RX_RING_CFG | (1u << 8);
  words[1] = ring.alloc_idx_paddr;
  words[2] = ring.base_paddr;
  words[3] = (ring.size & 0xFFFF) | (HTT_RX_BUF_SIZE << 16);
  // The ring's starting position, read from the shared index the host keeps; 0 when that index is
  // not allocated.
  ULONG host_index = ring.alloc_idx_vaddr != nullptr ? *ring.alloc_idx_vaddr : 0;
  // The enable flags fill the low half and the host index the high half. An index of 5 adds
  // 0x50000.
  words[4] = (pdev->pktlog_enable ? kRingEnableFlagsPktLog : kRingEnableFlags) | ((host_index & 0xFFFF) << 16);
  for (ULONG i = 0; i < 5; i++) words[5 + i] = kRxDescOffsets[i];
  HTT_MSG_LOG("H2T_RX_RING_CFG: IDX_SHADOW_REG_PADDR %x, BASE_PADDR %x, ring size %d\n", words[1], words[2], ring.size);
  HTT_MSG_LOG("H2T_RX_RING_CFG: pdev->pkt_log_enable %d\n", pdev->pktlog_enable);
  return HttSendMessage(pdev, words, 10, kHttHighPriority);
}

// Values out of range are not clamped: their field stays 0. Limits of 64 and 3 add 0x4000 and
// 0x30000 to the message type; 65 and 3 add only 0x30000.
ULONG htt_aggr_cfg_word(ULONG max_ampdu, ULONG max_amsdu) {
  ULONG word = HTT_H2T_MSG_TYPE_AGGR_CFG;
  if (max_ampdu >= 1 && max_ampdu <= 64) word |= max_ampdu << 8;
  if (max_amsdu >= 1 && max_amsdu <= 31) word |= max_amsdu << 16;
  return word;
}

ULONG htt_aggr_cfg_ex_word(ULONG vdev_id, ULONG max_amsdu) {
  // The layout differs from htt_aggr_cfg_word: the vdev id takes bits 16 to 23 and the A-MSDU
  // limit moves down to bit 8. Vdev 2 with a limit of 3 adds 0x20300.
  ULONG word = HTT_H2T_MSG_TYPE_AGGR_CFG_EX | ((vdev_id & 0xFF) << 16);
  if (max_amsdu >= 1 && max_amsdu <= 31) word |= max_amsdu << 8;
  return word;
}

LONG htt_h2t_send_aggr_cfg(htt_instance* pdev, ULONG max_ampdu, ULONG max_amsdu) {
  ULONG word = htt_aggr_cfg_word(max_ampdu, max_amsdu);
  // Printed from the finished word, so a limit that was out of range shows as 0.
  HTT_MSG_LOG("H2T_AGGR_CFG: max_subfrms_ampdu %d, max_subfrms_amsdu %d\n", (word >> 8) & 0xFF, (word >> 16) & 0xFF);
  return HttSendMessage(pdev, &word, 1, 0);
}

LONG htt_h2t_send_aggr_cfg_ex(htt_instance* pdev, ULONG vdev_id, ULONG max_amsdu) {
  ULONG word = htt_aggr_cfg_ex_word(vdev_id, max_amsdu);
  HTT_MSG_LOG("H2T_AGGR_CFG_EX(%d): max_subfrms_amsdu %d\n", vdev_id, (word >> 8) & 0xFF);
  return HttSendMessage(pdev, &word, 1, 0);
}

LONG htt_h2t_dbg_stats_get(htt_instance* pdev, ULONG upload_mask, ULONG reset_mask, ULONG stats_type, ULONG cfg_val,
                           ULONGLONG cookie) {
  // Both masks are shifted up by 8 below, so they are checked before anything is built. The caller
  // sees the same -1 as for a failed send.
  if (upload_mask >= HTT_STATS_MASK_LIMIT || reset_mask >= HTT_STATS_MASK_LIMIT) {
    MpLogPrint(0, "OL", nullptr, "[HTT] %s: %#x %#x stats not supported\n", "htt_h2t_dbg_stats_get", upload_mask,
               reset_mask);
    return -1;
  }
  ULONG words[5];
  words[0] = HTT_H2T_MSG_TYPE_STATS_REQ | (upload_mask << 8);
  words[1] = reset_mask << 8;
  // The type takes the top byte and the value the lower 24 bits: type 2 with value 5 gives
  // 0x02000005. Higher bits of either are cut off.
  words[2] = (cfg_val & 0xFFFFFF) | ((stats_type & 0xFF) << 24);
  // The 64-bit cookie travels as two words, low half first.
  words[3] = (ULONG)cookie;
  words[4] = (ULONG)(cookie >> 32);
  HTT_MSG_LOG("[HTT] H2T_STATS_REQ: upload mask %x, reset mask %x, cfg_val %d, cookie %lld\n", upload_mask,
              reset_mask, cfg_val, (long long)cookie);
  return HttSendMessage(pdev, words, 5, 0);
}
