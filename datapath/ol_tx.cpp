// Transmit descriptors: the pool whose index (the descriptor id) crosses to the target with every frame, the
// preparation of data and management frames, the ports' transmit entry that hands batches to HTT, the management
// send path, the download-complete, transmit-completion and management-completion reports, the transmit credit,
// and the discarding of frames the target never completed.
//
// Every report from the target names a descriptor by id; it is acted on only while that descriptor waits for it
// (in use, its pending bit set), and the bit is claimed atomically, so that a duplicate or stale id, or a report
// racing a discard, completes a frame at most once.
//
// The platform releases a frame once it has both its transfer and its send completion. The transfer completion is
// given only by whoever has the frame back from HTC: HTC's own transfer completion, or the sender for a frame HTC
// refused. A discard never gives it for a frame HTC took, which HTC and the copy engines may still be reading; it
// gives the send completion and leaves the transfer completion to HTC, which then reports the frame as discarded.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "offload/ol_softc.h"

namespace {

constexpr LONG kHtcStatusFlushed = 0x10;

struct PrepRecord {
  UCHAR vdev_id;
  UCHAR ext_tid;
  UCHAR pkt_type;
  UCHAR always_one;
};

// A descriptor whose frame was handed on and not yet discarded or given back.
bool Pending(ol_tx_desc* desc) { return ReadAcquire(&desc->in_use) == OL_TX_DESC_IN_USE_PENDING; }

ULONG Flags(ol_tx_desc* desc) { return (ULONG)ReadAcquire((volatile LONG*)&desc->flags); }

// Clears flag bits of a descriptor; the flags as they were.
ULONG TakeFlags(ol_tx_desc* desc, ULONG bits) {
  return (ULONG)InterlockedAnd((volatile LONG*)&desc->flags, ~(LONG)bits);
}

// Claims a pending bit of a descriptor that is with the target; false when the bit was not set.
bool Claim(ol_tx_desc* desc, ULONG bit) { return (TakeFlags(desc, bit) & bit) != 0; }

// The transfer status of a frame whose download ended with `code`: a frame whose send completion a discard already
// gave is reported as discarded.
ULONG TransferCode(ULONG flags, ULONG code) {
  return (flags & OL_TX_DESC_FLAG_DISCARDED) ? WDI_TxFrameStatus_Discarded : code;
}

PNET_BUFFER_LIST PlatformList(ol_tx_desc* desc) {
  PTX_MSDU record = desc->tal_record;
  return record != nullptr ? record->Nbl : nullptr;
}

// A management frame goes back the way it was made once its completion is told: a platform-backed or data-kind
// buffer through its pool or owner, any other kind (the copy the offload layer makes in a message buffer of the
// adapter's management pool) through its own free operation. Left alone, such a copy never went back to the pool:
// after as many frames as the pool holds, no frame or firmware command could be built any more.
void ReleaseMgmtFrame(yvf_nbuf_t frame) {
  if (yvf_nbuf_is_pooled(frame) || frame->type == WBUF_TX_DATA || frame->type == WBUF_TX_MGMT) {
    __yvf_nbuf_free(frame);
  } else if (frame->ops != nullptr && frame->ops->free != nullptr) {
    frame->ops->free(frame);
  }
}

USHORT FrameId(ol_tx_desc* desc) {
  PNET_BUFFER_LIST nbl = PlatformList(desc);
  PWDI_FRAME_METADATA md = nbl != nullptr ? WDI_FRAME_METADATA_FROM_NBL(nbl) : nullptr;
  return md != nullptr ? md->FrameID : 0;
}

VOID TransferComplete(ol_txrx_pdev* pdev, ULONG code, PNET_BUFFER_LIST nbl) {
  if (nbl == nullptr || pdev->tal.callbacks.TxTransferCompleteIndication == nullptr) return;
  NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
  pdev->tal.callbacks.TxTransferCompleteIndication(pdev->tal.platform_handle, code, nbl);
}

VOID HttDescFill(ol_txrx_pdev* pdev, ol_tx_desc* desc, yvf_nbuf_t frame, const PrepRecord& prep) {
  auto* words = (PULONG)desc->htt_desc;
  words[0] = HTT_H2T_MSG_TYPE_TX_FRM | (ULONG)(prep.pkt_type & 7) << 13 | (ULONG)(prep.vdev_id & 0x3F) << 16 |
             (ULONG)(prep.ext_tid & 0x7F) << 22;
  words[1] = (yvf_nbuf_len(frame) & 0xFFFF) | (ULONG)ol_tx_desc_id(pdev, desc) << 16;
  words[3] = HTT_INVALID_PEER;
  yvf_nbuf_ext& n = frame->nbuf;
  if (n.num_extra_frags < 2) {
    // The descriptor goes first, with room in front of it for the HTC header.
    for (ULONG i = n.num_extra_frags; i > 0; i--) n.extra_frags[i] = n.extra_frags[i - 1];
    n.extra_frags[0].vaddr = (PUCHAR)desc->htt_desc - HTT_TX_DESC_WORD0_OFFSET;
    n.extra_frags[0].paddr = desc->htt_desc_paddr;
    n.extra_frags[0].len = HTT_TX_DESC_FRAG_OFFSET;
    n.num_extra_frags++;
    ULONG last = n.num_extra_frags + n.num_frags - 1;
    __yvf_nbuf_set_frag_flag(frame, last, 0);
    __yvf_nbuf_set_frag_flag(frame, 0, 1);
  }
}

// Writes the frame's data fragments into the descriptor's fragment list; their sum is the frame's length in word 1
// (the buffer's own length is its first NET_BUFFER's only when the platform handed the frame over in several).
VOID FillFragDesc(ol_tx_desc* desc, yvf_nbuf_t frame) {
  auto* words = (PULONG)desc->htt_desc;
  PULONG list = words + 4;
  ULONG sum = 0, out = 0;
  const yvf_nbuf_ext& n = frame->nbuf;
  for (ULONG i = 1; i < n.num_extra_frags; i++) {
    list[2 * out] = n.extra_frags[i].paddr;
    list[2 * out + 1] = n.extra_frags[i].len;
    sum += n.extra_frags[i].len;
    out++;
  }
  for (ULONG i = 0; i < n.num_frags && out < HTT_TX_FRAGS_MAX; i++) {
    list[2 * out] = n.frags[i].paddr;
    list[2 * out + 1] = n.frags[i].len;
    sum += n.frags[i].len;
    out++;
  }
  list[2 * out] = 0;
  words[1] = (words[1] & 0xFFFF0000u) | (sum & 0xFFFF);
  if (n.num_extra_frags + n.num_frags > 0) __yvf_nbuf_set_frag_flag(frame, n.num_extra_frags + n.num_frags - 1, 0);
}

// The flags first: whoever sees the descriptor pending sees what it waits for. Plain stores serve: a descriptor that
// is not pending owes neither a download nor a completion, and the others only clear those bits (the reports) or
// mark a discard where one of them is set, so until the release store of `in_use` its sender is the only writer.
VOID SetPending(ol_tx_desc* desc) {
  WriteRelease((volatile LONG*)&desc->flags,
               (LONG)(Flags(desc) | OL_TX_DESC_FLAG_DOWNLOAD | OL_TX_DESC_FLAG_COMPLETION | OL_TX_DESC_FLAG_TAL));
  WriteRelease(&desc->in_use, OL_TX_DESC_IN_USE_PENDING);
}

VOID PushFree(ol_txrx_pdev* pdev, ol_tx_desc* desc) {
  // A store serves: everyone else only reads the mark or clears it too, and the pool lock orders it before reuse.
  WriteRelease(&desc->in_use, 0);
  NdisAcquireSpinLock(&pdev->desc_pool_lock);
  desc->u.next_free = pdev->tx_desc.freelist;
  pdev->tx_desc.freelist = desc;
  pdev->tx_desc.num_free++;
  NdisReleaseSpinLock(&pdev->desc_pool_lock);
}

// Releases a frame the data path handed on: platform data frames complete their record, driver-built frames free
// their fragment.
VOID ReleaseDataFrame(yvf_nbuf_t frame, ULONG error) {
  if (frame->type == WBUF_TX_INTERNAL) {
    if (error) frame->error = 1;
    if (frame->ops != nullptr && frame->ops->free != nullptr) frame->ops->free(frame);
    return;
  }
  __yvf_nbuf_tx_free(frame, error);
}

}  // namespace

// ----- Pool -------------------------------------------------------------------------------------------------------------

ULONG ol_txrx_pdev_attach_part2(ol_txrx_pdev* pdev, ULONG desc_count) {
  if (pdev->htt_pdev == nullptr || desc_count == 0 || desc_count > 0xFFFF) return 2;
  auto* array = (ol_tx_desc*)MpAllocateMemory(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr,
                                              desc_count * sizeof(ol_tx_desc), OL_TXRX_TAG, 16, __func__, __LINE__, 0);
  if (array == nullptr) return 2;
  std::memset(array, 0, desc_count * sizeof(ol_tx_desc));
  for (ULONG i = 0; i < desc_count; i++) {
    array[i].htt_desc = htt_tx_desc_get(pdev->htt_pdev, &array[i].htt_desc_paddr);
    if (array[i].htt_desc == nullptr) {
      MpLogPrint(0, "OL", nullptr, "%s: failed to alloc HTT tx desc (%d of %d)\n", "ol_txrx_pdev_attach_part2", i,
                 desc_count);
      while (i > 0) htt_tx_desc_put(pdev->htt_pdev, array[--i].htt_desc);
      MpFreeMemory(array);
      return 2;
    }
  }
  for (ULONG i = 0; i < desc_count; i++) array[i].u.next_free = i + 1 < desc_count ? &array[i + 1] : nullptr;
  NdisAcquireSpinLock(&pdev->desc_pool_lock);
  pdev->tx_desc.array = array;
  pdev->tx_desc.pool_size = (USHORT)desc_count;
  pdev->tx_desc.num_free = (USHORT)desc_count;
  pdev->tx_desc.freelist = &array[0];
  pdev->tx_desc.num_discard = 0;
  pdev->tx_desc.last_discard = 0;
  NdisReleaseSpinLock(&pdev->desc_pool_lock);
  return 0;
}

ol_tx_desc* ol_tx_desc_pop(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev, yvf_nbuf_t frame, UCHAR* prep_vdev_id) {
  NdisAcquireSpinLock(&pdev->desc_pool_lock);
  ol_tx_desc* desc = pdev->tx_desc.freelist;
  if (desc != nullptr) {
    pdev->tx_desc.freelist = desc->u.next_free;
    pdev->tx_desc.num_free--;
  }
  NdisReleaseSpinLock(&pdev->desc_pool_lock);
  if (desc == nullptr) return nullptr;
  if (prep_vdev_id != nullptr) *prep_vdev_id = vdev->vdev_id;
  desc->u.frame = frame;
  desc->kind = OL_TX_DESC_KIND_DATA;
  // Atomic: a discard may still read the flags of the descriptor's last frame (its exchange of them then fails).
  WriteRelease((volatile LONG*)&desc->flags, 0);
  desc->status = 0;
  desc->tal_record = nullptr;
  return desc;
}

ol_tx_desc* ol_tx_desc_find(ol_txrx_pdev* pdev, ULONG id) {
  if (pdev->tx_desc.array == nullptr || id >= pdev->tx_desc.pool_size) return nullptr;
  return &pdev->tx_desc.array[id];
}

USHORT ol_tx_desc_id(ol_txrx_pdev* pdev, ol_tx_desc* desc) { return (USHORT)(desc - pdev->tx_desc.array); }

ULONG ol_txrx_get_tx_pending(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr || pdev->tx_desc.array == nullptr) return 0;
  ULONG free_count = 0;
  NdisAcquireSpinLock(&pdev->desc_pool_lock);
  for (ol_tx_desc* d = pdev->tx_desc.freelist; d != nullptr; d = d->u.next_free) free_count++;
  ULONG size = pdev->tx_desc.pool_size;
  NdisReleaseSpinLock(&pdev->desc_pool_lock);
  return size - free_count;
}

VOID ol_tx_desc_frame_free(ol_txrx_pdev* pdev, ol_tx_desc* desc, ULONG had_error) {
  yvf_nbuf_t frame = desc->u.frame;
  InterlockedExchange(&desc->in_use, 0);
  if (desc->kind < OL_TX_DESC_KIND_MGMT_BASE) {
    if (frame != nullptr) {
      __yvf_nbuf_unmap(pdev->osdev, frame, 0);
      frame->next = nullptr;
      ReleaseDataFrame(frame, had_error);
    }
  } else if (frame != nullptr) {
    ULONG type = desc->kind - OL_TX_DESC_KIND_MGMT_BASE;
    __yvf_nbuf_unmap_single(pdev->osdev, frame, 0);
    htt_tx_desc_frag_ptr_set(pdev->htt_pdev, desc->htt_desc, 0, TRUE);
    if (type < OL_TXRX_MGMT_NUM_TYPES && pdev->tx_mgmt[type].ota_ack_cb != nullptr) {
      pdev->tx_mgmt[type].ota_ack_cb(pdev->tx_mgmt[type].ctxt, frame, (LONG)had_error);
    }
    ReleaseMgmtFrame(frame);
  }
  desc->tal_record = nullptr;
  PushFree(pdev, desc);
}

VOID ol_tx_desc_free_unused(ol_txrx_pdev* pdev, ol_tx_desc* desc) {
  yvf_nbuf_t frame = desc->u.frame;
  if (frame != nullptr) {
    // The frame loses the descriptor fragment the fill put in front.
    yvf_nbuf_ext& n = frame->nbuf;
    if (n.num_extra_frags > 0 && n.extra_frags[0].paddr == desc->htt_desc_paddr) {
      for (ULONG i = 1; i < n.num_extra_frags; i++) n.extra_frags[i - 1] = n.extra_frags[i];
      n.num_extra_frags--;
    }
    if (desc->kind >= OL_TX_DESC_KIND_MGMT_BASE) {
      __yvf_nbuf_unmap_single(pdev->osdev, frame, 0);
      htt_tx_desc_frag_ptr_set(pdev->htt_pdev, desc->htt_desc, 0, TRUE);
    }
  }
  desc->tal_record = nullptr;
  PushFree(pdev, desc);
}

VOID ol_tx_desc_list_free(ol_txrx_pdev* pdev, LIST_ENTRY* descs, ULONG had_error) {
  yvf_nbuf_t chain = nullptr, tail = nullptr;
  while (!IsListEmpty(descs)) {
    auto* desc = CONTAINING_RECORD(RemoveHeadList(descs), ol_tx_desc, list);
    yvf_nbuf_t frame = desc->u.frame;
    desc->tal_record = nullptr;
    PushFree(pdev, desc);
    if (frame != nullptr) ol_tx_chain_append(&chain, &tail, frame);
  }
  while (chain != nullptr) {
    yvf_nbuf_t next = chain->next;
    chain->next = nullptr;
    ReleaseDataFrame(chain, had_error);
    chain = next;
  }
}

// ----- Frames ---------------------------------------------------------------------------------------------------------

ol_tx_desc* ol_tx_desc_alloc_hl(ol_txrx_vdev* vdev, yvf_nbuf_t frame, UCHAR ext_tid) {
  ol_txrx_pdev* pdev = vdev->pdev;
  PrepRecord prep = {0, __yvf_nbuf_get_class(frame), HTT_PKT_TYPE_NATIVE_WIFI, 1};
  ol_tx_desc* desc = ol_tx_desc_pop(pdev, vdev, frame, &prep.vdev_id);
  if (desc == nullptr) return nullptr;
  HttDescFill(pdev, desc, frame, prep);
  if (frame->data != nullptr) ol_txrx_prot_an_log_frame(pdev->prot_an_tx_sent, frame->data, frame->length);
  if (ext_tid == 1) {
    auto* words = (PULONG)desc->htt_desc;
    words[0] = (words[0] & ~0xFF00u) | 0x2500u;
  }
  return desc;
}

ol_tx_desc* ol_tx_prepare_frame(ol_txrx_vdev* vdev, yvf_nbuf_t frame, ULONG mgmt_type, ULONG) {
  ol_txrx_pdev* pdev = vdev->pdev;
  if (mgmt_type >= OL_TXRX_MGMT_NUM_TYPES) return nullptr;
  PrepRecord prep = {0, HTT_TX_EXT_TID_MGMT, HTT_PKT_TYPE_MGMT, 1};
  frame->next = nullptr;
  __yvf_nbuf_map_single(pdev->osdev, frame, 0);
  ol_tx_desc* desc = ol_tx_desc_pop(pdev, vdev, frame, &prep.vdev_id);
  if (desc == nullptr) {
    __yvf_nbuf_unmap_single(pdev->osdev, frame, 0);
    return nullptr;
  }
  HttDescFill(pdev, desc, frame, prep);
  // The target reads a management frame at word 2 itself: the first fragment after the descriptor.
  ULONG extra = frame->nbuf.num_extra_frags;
  ULONG paddr = extra > 1 ? frame->nbuf.extra_frags[1].paddr : frame->nbuf.frags[0].paddr;
  htt_tx_desc_frag_ptr_set(pdev->htt_pdev, desc->htt_desc, paddr, FALSE);
  desc->kind = (UCHAR)(OL_TX_DESC_KIND_MGMT_BASE + mgmt_type);
  return desc;
}

ULONG ol_tx_data_send_list(ol_txrx_vdev* vdev, yvf_nbuf_t frames) {
  ol_txrx_pdev* pdev = vdev->pdev;
  ULONG count = 0;
  for (yvf_nbuf_t f = frames; f != nullptr; f = f->next) {
    auto* record = (PTX_MSDU)f;
    ol_tx_desc* desc = record->TxDesc;
    if (desc == nullptr) continue;
    FillFragDesc(desc, f);
    SetPending(desc);
    record->DescId = ol_tx_desc_id(pdev, desc);
    count++;
  }
  yvf_nbuf_t rejected = htt_tx_send_batch(pdev->htt_pdev, frames, count);
  // A frame HTT could not take never reached the target: its platform list is reported as not transferred (as
  // discarded when a discard gave its send completion meanwhile), and descriptor de-initialisation releases it as
  // for any other frame.
  while (rejected != nullptr) {
    yvf_nbuf_t next = rejected->next;
    rejected->next = nullptr;
    ol_tx_desc* desc = ol_tx_desc_find(pdev, ((PTX_MSDU)rejected)->DescId);
    if (desc != nullptr) {
      InterlockedExchange(&desc->in_use, 0);
      ULONG had = TakeFlags(desc, OL_TX_DESC_FLAG_DOWNLOAD | OL_TX_DESC_FLAG_COMPLETION);
      if (had & OL_TX_DESC_FLAG_COMPLETION) desc->status = WDI_TxFrameStatus_TransferFailed;
      if (had & OL_TX_DESC_FLAG_DOWNLOAD) {
        TransferComplete(pdev, TransferCode(had, WDI_TxFrameStatus_TransferFailed), PlatformList(desc));
      }
    }
    rejected = next;
  }
  return 0;
}

ULONG ol_tx_send_htt(ol_txrx_pdev* pdev, PTX_MSDU record) {
  ol_tx_desc* desc = record->TxDesc;
  yvf_nbuf_t frame = record->MgmtFrame != nullptr ? record->MgmtFrame : &record->Wbuf;
  if (desc == nullptr) return 1;
  ol_txrx_mgmt_tx_status_print(frame, "htt", 0);
  SetPending(desc);
  ULONG result = htt_tx_send_one_htc(pdev->htt_pdev, frame, ol_tx_desc_id(pdev, desc), HTT_MGMT_DOWNLOAD_LEN);
  if (result != 0) {
    InterlockedExchange(&desc->in_use, 0);
    Claim(desc, OL_TX_DESC_FLAG_DOWNLOAD | OL_TX_DESC_FLAG_COMPLETION);
  }
  return result;
}

ULONG ol_txrx_mgmt_send(ol_txrx_vdev* vdev, yvf_nbuf_t frame, ULONG type, ULONG rate_flag) {
  ol_txrx_pdev* pdev = vdev->pdev;
  PMP_PORT_DATAPATH port = vdev->osif_vdev != nullptr ? MpPortDataPath(vdev->osif_vdev) : nullptr;
  tal_port_entry* entry = port != nullptr ? TalFindPortEntry(pdev, (USHORT)port->PortNumber) : nullptr;
  if (entry == nullptr || pdev->tal.nbl_pool == nullptr || pdev->tal.callbacks.TxInjectFrameIndication == nullptr ||
      type >= OL_TXRX_MGMT_NUM_TYPES) {
    return 1;
  }
  PTX_MSDU record = MpGetTxMSDU(pdev);
  if (record == nullptr) return 1;
  ULONG length = yvf_nbuf_len(frame);
  PMDL mdl = NdisAllocateMdl(pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr, yvf_nbuf_data(frame), length);
  PNET_BUFFER_LIST nbl = mdl != nullptr ? NdisAllocateNetBufferAndNetBufferList(pdev->tal.nbl_pool, 0, 0, mdl, 0, length)
                                        : nullptr;
  if (nbl == nullptr) {
    if (mdl != nullptr) NdisFreeMdl(mdl);
    MpReturnTxMSDU(pdev, record);
    return 1;
  }
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = record;
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1] = vdev;
  record->Nbl = nbl;
  record->Mdl = mdl;
  record->MgmtFrame = frame;
  record->Vdev = vdev;
  record->MgmtType = type;
  record->RateFlag = rate_flag;
  record->TxDesc = nullptr;
  TxMsduSetPort(record, vdev->osif_vdev);
  record->State |= TX_MSDU_STATE_HAS_NBL;
  pdev->tal.callbacks.TxInjectFrameIndication(pdev->tal.platform_handle, (WDI_PORT_ID)port->PortNumber,
                                              entry->self_peer_id, HTT_TX_EXT_TID_MGMT, nbl, 1, 1, 0, 1);
  return 0;
}

VOID ol_txrx_mgmt_tx_cb_set(ol_txrx_pdev* pdev, ULONG type, ol_txrx_mgmt_tx_cb download_cb,
                            ol_txrx_mgmt_tx_cb ota_ack_cb, PVOID ctxt) {
  if (type >= OL_TXRX_MGMT_NUM_TYPES) return;
  pdev->tx_mgmt[type].download_cb = download_cb;
  pdev->tx_mgmt[type].ota_ack_cb = ota_ack_cb;
  pdev->tx_mgmt[type].ctxt = ctxt;
}

VOID ol_txrx_mgmt_tx_status_print(yvf_nbuf_t frame, PCSTR label, LONG status) {
  PUCHAR wh = yvf_nbuf_data(frame);
  if (wh == nullptr || yvf_nbuf_len(frame) < 24) return;
  MpLogPrint(0, "OL", nullptr,
             "mgmt-tx %s status 0x%08x subtype[%02x] DA[%02x:%02x:%02x:%02x:%02x:%02x] "
             "SA[%02x:%02x:%02x:%02x:%02x:%02x] seq[%04x]\n",
             label, status, wh[0] & 0xF0, wh[4], wh[5], wh[6], wh[7], wh[8], wh[9], wh[10], wh[11], wh[12], wh[13],
             wh[14], wh[15], (ULONG)wh[22] | (ULONG)wh[23] << 8);
}

// ----- Reports -------------------------------------------------------------------------------------------------------

// HTC gives back each frame it took once, discarded or not: until then the frame cannot be released, so the
// descriptor is still this frame's.
VOID ol_tx_download_done_cb(PVOID p, LONG status, yvf_nbuf_t, USHORT desc_id) {
  auto* pdev = (ol_txrx_pdev*)p;
  ol_tx_desc* desc = pdev != nullptr ? ol_tx_desc_find(pdev, desc_id) : nullptr;
  if (desc == nullptr || !(Flags(desc) & OL_TX_DESC_FLAG_DOWNLOAD)) return;
  if (desc->kind >= OL_TX_DESC_KIND_MGMT_BASE && Pending(desc) && !(Flags(desc) & OL_TX_DESC_FLAG_DISCARDED)) {
    ULONG type = desc->kind - OL_TX_DESC_KIND_MGMT_BASE;
    if (pdev->tx_mgmt[type].download_cb != nullptr) {
      pdev->tx_mgmt[type].download_cb(pdev->tx_mgmt[type].ctxt, desc->u.frame, status != 0);
    }
  }
  ULONG had = TakeFlags(desc, OL_TX_DESC_FLAG_DOWNLOAD);
  if (!(had & OL_TX_DESC_FLAG_DOWNLOAD)) return;
  ULONG code = TransferCode(had, ol_tx_transfer_status(status));
  // A frame the target never got will not be completed by it either.
  if (code == WDI_TxFrameStatus_TransferFailed) Claim(desc, OL_TX_DESC_FLAG_COMPLETION);
  TransferComplete(pdev, code, PlatformList(desc));
}

VOID ol_tx_download_done_free(PVOID p, LONG status, yvf_nbuf_t, USHORT desc_id) {
  auto* pdev = (ol_txrx_pdev*)p;
  ol_tx_desc* desc = pdev != nullptr ? ol_tx_desc_find(pdev, desc_id) : nullptr;
  if (desc == nullptr || !Pending(desc)) return;
  ol_tx_desc_frame_free(pdev, desc, status != 0);
}

ULONG ol_tx_transfer_status(LONG htc_status) {
  if (htc_status == 0) return WDI_TxFrameStatus_Ok;
  if (htc_status == kHtcStatusFlushed) return WDI_TxFrameStatus_Flushed;
  return WDI_TxFrameStatus_TransferFailed;
}

ULONG ol_tx_platform_status(ULONG target_status) {
  return target_status <= 2 || target_status == 128 ? target_status : 0;
}

VOID ol_tx_completion_handler(ol_txrx_pdev* pdev, ULONG count, ULONG status, PUSHORT ids) {
  if (pdev == nullptr || pdev->tx_desc.array == nullptr) return;
  ULONG ack_value = 0;
  USHORT ack_id = 0;
  if (htt_tx_compl_ack_record_get(ids, count, &ack_value, &ack_id)) {
    ol_tx_desc* d = ol_tx_desc_find(pdev, ack_id);
    if (d != nullptr && Pending(d) && d->u.frame != nullptr) {
      d->u.frame->nbuf.tx_compl_count = (UCHAR)(ack_value - 1);
    }
  }
  ULONG platform = ol_tx_platform_status(status);
  ULONG bytes = 0;
  for (ULONG first = 0; first < count; first += TAL_TX_IDS_PER_ENTRY) {
    ULONG n = count - first < TAL_TX_IDS_PER_ENTRY ? count - first : TAL_TX_IDS_PER_ENTRY;
    tal_tx_pending_entry* entry = tal_tx_alloc_pending_entry(pdev);
    // Without an entry the group stays pending: a later discard still reports it.
    if (entry == nullptr) continue;
    entry->status = platform;
    entry->count = 0;
    for (ULONG i = first; i < first + n; i++) {
      USHORT id;
      std::memcpy(&id, (const UCHAR*)ids + 2 * i, 2);
      ol_tx_desc* desc = ol_tx_desc_find(pdev, id);
      if (desc == nullptr || !Pending(desc) || !Claim(desc, OL_TX_DESC_FLAG_COMPLETION)) continue;
      desc->status = status;
      if (desc->u.frame != nullptr) bytes += yvf_nbuf_len(desc->u.frame);
      entry->frame_ids[entry->count++] = FrameId(desc);
    }
    if (entry->count == 0) {
      tal_tx_free_pending_entry(pdev, entry);
      continue;
    }
    tal_tx_queue_completion(pdev, entry);
  }
  NdisAcquireSpinLock(&pdev->tal.tal_lock);
  pdev->tal.bytes_this_second += bytes;
  NdisReleaseSpinLock(&pdev->tal.tal_lock);
}

VOID ol_tx_mgmt_completion_handler(ol_txrx_pdev* pdev, ULONG status, ULONG desc_id) {
  ol_tx_desc* desc = pdev != nullptr ? ol_tx_desc_find(pdev, desc_id) : nullptr;
  if (desc == nullptr || !Pending(desc) || !Claim(desc, OL_TX_DESC_FLAG_COMPLETION)) return;
  desc->status = status;
  USHORT frame_id = FrameId(desc);
  if (pdev->tal.callbacks.TxSendCompleteIndication != nullptr) {
    pdev->tal.callbacks.TxSendCompleteIndication(pdev->tal.platform_handle, ol_tx_platform_status(status), 1,
                                                 &frame_id, 0);
  }
}

VOID ol_tx_target_credit_incr(ol_txrx_pdev* pdev, LONG credits) {
  if (pdev != nullptr) InterlockedAdd(&pdev->target_tx_credit, credits);
}

VOID ol_tx_desc_complete(ol_txrx_pdev* pdev, ol_tx_desc* desc, ULONG status) {
  ol_tx_desc_frame_free(pdev, desc, status != 0);
}

VOID ol_txrx_mgmt_tx_complete(ol_txrx_pdev* pdev, yvf_nbuf_t frame, ULONG type) {
  if (type < OL_TXRX_MGMT_NUM_TYPES && pdev->tx_mgmt[type].ota_ack_cb != nullptr) {
    pdev->tx_mgmt[type].ota_ack_cb(pdev->tx_mgmt[type].ctxt, frame, 2);
  }
  ReleaseMgmtFrame(frame);
}

VOID ol_tx_desc_deinit_tx_data(ol_txrx_pdev* pdev, ol_tx_desc* desc) {
  if (desc == nullptr) {
    TXRX_DETAIL("TXRX: %s: tx descriptor is NULL\n", "ol_tx_desc_deinit_tx_data");
    return;
  }
  ULONG error = desc->status != 0;
  if (desc->kind == OL_TX_DESC_KIND_DATA) {
    LIST_ENTRY list;
    InitializeListHead(&list);
    InsertTailList(&list, &desc->list);
    ol_tx_desc_list_free(pdev, &list, error);
  } else {
    ol_tx_desc_frame_free(pdev, desc, error);
  }
}

// ----- Discarding ------------------------------------------------------------------------------------------------------

VOID ol_txrx_discard_tx_pending(PVOID p, BOOLEAN flush) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr) return;
  htt_flush_htc_endpoint(pdev->htt_pdev, flush);
  ol_tx_discard_target_frms(pdev);
  // Frames the copy engines are done with come back through HTC's transfer completion now; one an engine still
  // reads follows when HTC reaps it (a flush of a removed device has cancelled them all already).
  if (!flush) htt_tx_reap_sent(pdev->htt_pdev);
}

VOID ol_tx_discard_target_frms(ol_txrx_pdev* pdev) {
  if (pdev->tx_desc.array == nullptr) return;
  for (ULONG i = 0; i < pdev->tx_desc.pool_size; i++) {
    ol_tx_desc* desc = &pdev->tx_desc.array[i];
    if (!Pending(desc)) continue;
    // In one step the send completion the target still owes becomes the discard's, and a frame HTC still holds is
    // marked so that HTC's transfer completion reports it as discarded.
    LONG had = (LONG)Flags(desc);
    bool taken = false;
    for (;;) {
      bool owed = had & OL_TX_DESC_FLAG_COMPLETION;
      bool held = (had & OL_TX_DESC_FLAG_DOWNLOAD) && !(had & OL_TX_DESC_FLAG_DISCARDED);
      if (!owed && !held) break;
      LONG want = (had & ~(LONG)OL_TX_DESC_FLAG_COMPLETION) |
                  ((had & OL_TX_DESC_FLAG_DOWNLOAD) ? (LONG)OL_TX_DESC_FLAG_DISCARDED : 0);
      LONG seen = InterlockedCompareExchange((volatile LONG*)&desc->flags, want, had);
      if (seen == had) {
        taken = true;
        break;
      }
      had = seen;
    }
    // Nothing waits: the frame is being released.
    if (!taken) continue;
    TXRX_PRINT(2, "TXRX: %s: Freeing pending TX MSDU (no TX completion from target), ID = %d, ref_cnt = %d\n",
               "ol_tx_discard_target_frms", i, 0);
    NdisAcquireSpinLock(&pdev->desc_pool_lock);
    pdev->tx_desc.num_discard++;
    pdev->tx_desc.last_discard = (USHORT)i;
    NdisReleaseSpinLock(&pdev->desc_pool_lock);
    // The target completed the frame already: its send completion is on its way, and HTC's transfer completion
    // (which may come at any moment and let the platform release the frame) reports it as discarded.
    if (!(had & OL_TX_DESC_FLAG_COMPLETION)) continue;
    // The frame stays the discard's until its send completion below: the platform cannot release it before.
    InterlockedExchange(&desc->in_use, 0);
    PTX_MSDU record = desc->tal_record;
    PNET_BUFFER_LIST nbl = PlatformList(desc);
    MpLogPrint(0, "OL", nullptr, "%s: TX %s pNBL = %p, pTxMsdu = %p, tx_desc = %p, tx_status = %d\n",
               "ol_tx_discard_target_frms", desc->kind == OL_TX_DESC_KIND_DATA ? "DATA" : "MGMT", nbl, record, desc,
               desc->status);
    desc->status = WDI_TxFrameStatus_Flushed;
    USHORT frame_id = FrameId(desc);
    if (pdev->tal.callbacks.TxSendCompleteIndication != nullptr) {
      pdev->tal.callbacks.TxSendCompleteIndication(pdev->tal.platform_handle, WDI_TxFrameStatus_Flushed, 1, &frame_id,
                                                   0);
    }
  }
}

VOID ol_txrx_pdev_free_tx_descs(ol_txrx_pdev* pdev) {
  if (pdev->tx_desc.array == nullptr) return;
  TalTxWaitForPending(pdev);
  for (ULONG i = 0; i < pdev->tx_desc.pool_size; i++) {
    ol_tx_desc* desc = &pdev->tx_desc.array[i];
    if (desc->in_use != 0) {
      TXRX_PRINT(2, "TXRX: Warning: freeing tx frame (no tx completion from the target)\n");
      ol_tx_desc_frame_free(pdev, desc, 1);
    }
    if (desc->tal_record != nullptr) desc->tal_record->TxDesc = nullptr;
    htt_tx_desc_put(pdev->htt_pdev, desc->htt_desc);
  }
  NdisAcquireSpinLock(&pdev->desc_pool_lock);
  ol_tx_desc* array = pdev->tx_desc.array;
  pdev->tx_desc.array = nullptr;
  pdev->tx_desc.freelist = nullptr;
  pdev->tx_desc.num_free = 0;
  pdev->tx_desc.pool_size = 0;
  NdisReleaseSpinLock(&pdev->desc_pool_lock);
  MpFreeMemory(array);
}
