// Receive reorder: the per-TID arrays of a peer's block-ack windows, the target's flush and release of sequence
// ranges, the replay check the host applies when configured to, and the target's own list of PN failures.
//
// The target only says where an MPDU belongs and when a range may go; every index it sends is masked by the
// window, and a TID outside the 19 records is never used as an index.
#include <cstring>

#include "core/log.h"
#include "datapath/ol_rx.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"

namespace {

constexpr ULONG kActionRelease = 0;
constexpr ULONG kActionDiscard = 1;

htt_instance* HttOf(ol_txrx_peer* peer) { return peer->vdev->pdev->htt_pdev; }

ULONG FirstSeq(htt_instance* htt, yvf_nbuf_t head) {
  return htt_rx_mpdu_desc_seq_num(htt, htt_rx_msdu_desc_retrieve(htt, head));
}

// Moves the slot's MSDUs to the end of the list and empties it.
void TakeSlot(ol_rx_reorder_array_elem& slot, yvf_nbuf_t* head, yvf_nbuf_t* tail) {
  if (*tail != nullptr) {
    (*tail)->next = slot.head;
  } else {
    *head = slot.head;
  }
  *tail = slot.tail;
  slot.head = slot.tail = nullptr;
}

// Whether the slot holds fragments, which are freed then: the window has moved past their frame, which can no
// longer be completed, and they are not frames of their own to be delivered.
bool DropFragments(htt_instance* htt, ol_rx_reorder_array_elem& slot) {
  if (!ol_rx_slot_holds_fragments(htt, slot)) return false;
  ol_rx_frames_free(htt, slot.head);
  slot.head = slot.tail = nullptr;
  return true;
}

// Takes the MSDUs of the slots from `start` on up to (not including) `end`, the whole array when the two meet; the
// slots are emptied.
yvf_nbuf_t TakeRange(htt_instance* htt, ol_rx_reorder* r, ULONG start, ULONG end, yvf_nbuf_t* tail_out) {
  yvf_nbuf_t head = nullptr, tail = nullptr;
  ULONG mask = r->win_sz_mask;
  ULONG i = start & mask;
  do {
    if (r->array[i].head != nullptr && !DropFragments(htt, r->array[i])) TakeSlot(r->array[i], &head, &tail);
    i = (i + 1) & mask;
  } while (i != (end & mask));
  if (tail != nullptr) tail->next = nullptr;
  *tail_out = tail;
  return head;
}

// The slot of the oldest MPDU the window holds (0 when it holds none): the one no other held MPDU precedes in
// modulo-4096 sequence order. The window never spans half the sequence space, so "precedes" is unambiguous, and
// walking the array from that slot meets the held MPDUs in sequence order. Neither the agreement's start nor the
// last release need be known.
ULONG OldestSlot(htt_instance* htt, const ol_rx_reorder* r) {
  const ULONG size = r->win_sz_mask + 1;
  for (ULONG j = 0; j < size; j++) {
    if (r->array[j].head == nullptr) continue;
    const ULONG sj = FirstSeq(htt, r->array[j].head);
    bool oldest = true;
    for (ULONG i = 0; i < size && oldest; i++) {
      if (i == j || r->array[i].head == nullptr) continue;
      const ULONG ahead = (sj - FirstSeq(htt, r->array[i].head)) & 0xFFF;
      oldest = ahead == 0 || ahead >= 0x800;
    }
    if (oldest) return j;
  }
  return 0;
}

void Hand(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t head, ULONG action) {
  if (head == nullptr) return;
  htt_instance* htt = vdev->pdev->htt_pdev;
  peer->tids_last_seq[tid] = (USHORT)FirstSeq(htt, head);
  // A detach on another thread switches the peer to discarding while its frames are handed up: one read.
  ol_rx_deliver_fn deliver = __atomic_load_n(&peer->rx_deliver_fn, __ATOMIC_ACQUIRE);
  if (action == kActionRelease && deliver != nullptr) {
    deliver(vdev, peer, tid, head);
  } else {
    ol_rx_frames_free(htt, head);
  }
}

// Frees every MSDU the record holds (its array and the built-in slot).
void DiscardAll(htt_instance* htt, ol_rx_reorder* r) {
  for (ULONG i = 0; i <= r->win_sz_mask; i++) {
    ol_rx_frames_free(htt, r->array[i].head);
    r->array[i].head = r->array[i].tail = nullptr;
  }
  if (r->array != &r->base) {
    ol_rx_frames_free(htt, r->base.head);
    r->base.head = r->base.tail = nullptr;
  }
}

void RecInit(ol_rx_reorder* r) {
  r->base.head = r->base.tail = nullptr;
  r->array = &r->base;
  r->win_sz = 1;
  r->win_sz_mask = 0;
  r->num_mpdus = 0;
}

ol_txrx_peer* PeerForTid(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid) {
  if (tid >= OL_TXRX_NUM_EXT_TIDS) return nullptr;
  ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
  return peer != nullptr && peer->vdev != nullptr ? peer : nullptr;
}

// Whether the target's failure list names slot `index`. The list is searched whole: one sorted by index instead
// of in the order of a wrapping walk must not let a failed MPDU through.
bool Listed(const UCHAR* list, ULONG count, ULONG index) {
  for (ULONG k = 0; list != nullptr && k < count; k++) {
    if (list[k] == index) return true;
  }
  return false;
}

ULONGLONG Half(const UCHAR* pn, ULONG index) {
  ULONGLONG v;
  std::memcpy(&v, pn + index * 8, 8);
  return v;
}

}  // namespace

ULONG ol_rx_reorder_array_size(ULONG win_sz) {
  if (win_sz > OL_RX_MAX_WINDOW) win_sz = OL_RX_MAX_WINDOW;
  ULONG size = 1;
  while (size < win_sz) size <<= 1;
  return size;
}

VOID ol_rx_peer_state_init(ol_txrx_pdev*, ol_txrx_peer* peer) {
  for (ULONG tid = 0; tid < OL_TXRX_NUM_EXT_TIDS; tid++) {
    RecInit(&peer->tids_rx_reorder[tid]);
    peer->tids_last_seq[tid] = OL_RX_SEQ_NONE;
  }
  peer->security[OL_RX_SEC_MCAST].sec_type = peer->security[OL_RX_SEC_UCAST].sec_type = 0;
  peer->keyinstalled = 0;
}

// Under the device's receive-queue lock: nothing the peer holds in its windows is delivered any more.
VOID ol_rx_peer_queues_cleanup(ol_txrx_peer* peer) {
  peer->keyinstalled = 0;
  if (peer->vdev == nullptr) return;
  htt_instance* htt = HttOf(peer);
  for (ULONG tid = 0; tid < OL_TXRX_NUM_EXT_TIDS; tid++) DiscardAll(htt, &peer->tids_rx_reorder[tid]);
}

VOID ol_rx_addba_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG win_sz, ULONG, ULONG failed) {
  ol_txrx_peer* peer = PeerForTid(pdev, peer_id, tid);
  if (peer == nullptr || failed) return;
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  peer->tids_last_seq[tid] = OL_RX_SEQ_NONE;
  // A new agreement replaces the old window: what it still holds can no longer be placed.
  DiscardAll(pdev->htt_pdev, r);
  if (r->array != &r->base) MpFreeMemory(r->array);
  RecInit(r);
  ULONG size = ol_rx_reorder_array_size(win_sz);
  auto* array = (ol_rx_reorder_array_elem*)ol_txrx_zalloc(pdev->osdev, size * sizeof(ol_rx_reorder_array_elem),
                                                          OL_TXRX_TAG);
  if (array == nullptr) {
    TXRX_PRINT(1, "TXRX: %s: reorder array allocation failed, tid:%d\n", "ol_rx_addba_handler", tid);
    return;  // the TID goes on with its built-in slot
  }
  r->array = array;
  r->win_sz = (USHORT)(win_sz > OL_RX_MAX_WINDOW ? OL_RX_MAX_WINDOW : win_sz);
  r->win_sz_mask = (USHORT)(size - 1);
  r->num_mpdus = 0;
  peer->tids_next_rel_idx[tid] = 0;
}

VOID ol_rx_delba_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid) {
  ol_txrx_peer* peer = PeerForTid(pdev, peer_id, tid);
  if (peer == nullptr) return;
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  // The sender counts the frames the window holds as received: they go up in sequence order, from the oldest one
  // held, before the window goes (whatever the target's next release covers no more).
  const ULONG start = OldestSlot(pdev->htt_pdev, r);
  yvf_nbuf_t tail;
  yvf_nbuf_t held = TakeRange(pdev->htt_pdev, r, start, start, &tail);
  Hand(peer->vdev, peer, tid, held, kActionRelease);
  peer->tids_next_rel_idx[tid] = 0xFFFF;
  DiscardAll(pdev->htt_pdev, r);  // the built-in slot, should it hold anything beside an array
  if (r->array != &r->base) {
    TXRX_PRINT(3, "TXRX: %s, delete reorder array, tid:%d, array=0x%p, base=0x%p\n", "ol_rx_delba_handler", tid,
               r->array, &r->base);
    MpFreeMemory(r->array);
  }
  RecInit(r);
}

VOID ol_rx_reorder_store_mpdu(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG seq, yvf_nbuf_t head,
                              yvf_nbuf_t tail) {
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  ol_rx_reorder_array_elem& slot = r->array[seq & r->win_sz_mask];
  if (ol_rx_slot_holds_fragments(pdev->htt_pdev, slot)) {
    // The sender has moved on from the frame whose fragments wait here; released with this MPDU, each would go up
    // as a frame of its own.
    ol_rx_frames_free(pdev->htt_pdev, slot.head);
    slot.head = slot.tail = nullptr;
  }
  if (slot.head == nullptr) {
    slot.head = head;
  } else {
    slot.tail->next = head;
  }
  slot.tail = tail;
}

ULONG ol_rx_slot_holds_fragments(htt_instance* htt, const ol_rx_reorder_array_elem& slot) {
  return slot.head != nullptr && htt_rx_msdu_frag_flag(htt, htt_rx_msdu_desc_retrieve(htt, slot.head));
}

VOID ol_rx_reorder_flush_range(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, ULONG start, ULONG end,
                               ULONG action) {
  if (tid >= OL_TXRX_NUM_EXT_TIDS) return;
  if (end == 0xFFFF) {
    peer->tids_next_rel_idx[tid] = 0;
    end = start;
  } else {
    peer->tids_next_rel_idx[tid] = (USHORT)end;
  }
  yvf_nbuf_t tail;
  yvf_nbuf_t head = TakeRange(HttOf(peer), &peer->tids_rx_reorder[tid], start, end, &tail);
  Hand(vdev, peer, tid, head, action);
}

VOID ol_rx_reorder_release_range(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, ULONG start, ULONG end) {
  if (tid >= OL_TXRX_NUM_EXT_TIDS) return;
  peer->tids_next_rel_idx[tid] = (USHORT)end;
  yvf_nbuf_t tail;
  yvf_nbuf_t head = TakeRange(HttOf(peer), &peer->tids_rx_reorder[tid], start, end, &tail);
  Hand(vdev, peer, tid, head, kActionRelease);
}

VOID ol_rx_frag_flush(htt_instance* htt, ol_txrx_peer* peer, ULONG tid, ULONG seq) {
  if (tid >= OL_TXRX_NUM_EXT_TIDS) return;
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  ol_rx_reorder_array_elem& slot = r->array[seq & r->win_sz_mask];
  if (!ol_rx_slot_holds_fragments(htt, slot)) return;  // whole MPDUs wait for their release
  ol_rx_frames_free(htt, slot.head);
  slot.head = slot.tail = nullptr;
}

VOID ol_rx_flush_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG start, ULONG end, ULONG action) {
  ol_txrx_peer* peer = PeerForTid(pdev, peer_id, tid);
  if (peer == nullptr) return;
  htt_instance* htt = pdev->htt_pdev;
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  if (ol_rx_slot_holds_fragments(htt, r->array[start & r->win_sz_mask])) {
    ol_rx_frag_flush(htt, peer, tid, start);
    return;
  }
  ol_rx_reorder_flush_range(peer->vdev, peer, tid, start, end, action == kActionRelease ? kActionRelease : kActionDiscard);
}

// ----- Replay check ------------------------------------------------------------------------------------------------

namespace {

// What the replay check needs of one MPDU: whether it is group-addressed (which picks the security entry), the
// replay state of its key (the pairwise or group key of the index it was decrypted with), the cipher
// and packet-number length of that key, and the packet number itself. `checked` is false for an MPDU the check
// lets pass: no packet number under its key, or sent in the clear to a port that takes such frames.
struct PnView {
  bool mcast = false;
  ULONG space = OL_RX_PN_SPACE_UCAST;
  ULONG sec = 0;
  ULONG pn_len = 0;
  bool checked = false;
  UCHAR pn[16] = {};
};

// The replay state of the key an MPDU was decrypted with: a group key by its index; a pairwise key by its index
// when it is one a pairwise key can have (0 or 1), else the first (a target that does not tell leaves 0).
ULONG PnSpace(bool mcast, ULONG key_idx) {
  if (mcast) return OL_RX_PN_SPACE_GROUP + key_idx;
  return OL_RX_PN_SPACE_UCAST + (key_idx < OL_RX_NUM_PAIRWISE_KEYS ? key_idx : 0);
}

PnView ReadPn(ol_txrx_vdev* vdev, ol_txrx_peer* peer, yvf_nbuf_t mpdu_head) {
  ol_txrx_pdev* pdev = vdev->pdev;
  htt_instance* htt = pdev->htt_pdev;
  PVOID desc = htt_rx_msdu_desc_retrieve(htt, mpdu_head);
  PnView v;
  v.mcast = htt_rx_msdu_is_wlan_mcast(htt, desc) != 0;
  v.space = PnSpace(v.mcast, htt_rx_mpdu_desc_key_idx(htt, desc));
  v.sec = peer->security[v.mcast ? OL_RX_SEC_MCAST : OL_RX_SEC_UCAST].sec_type;
  v.pn_len = v.sec < OL_TXRX_NUM_CIPHER_TYPES ? pdev->rx_pn[v.sec].pn_len : 0;
  v.checked = v.pn_len != 0 && (vdev->drop_unenc != 0 || htt_rx_mpdu_is_encrypted(htt, desc));
  if (v.checked) htt_rx_mpdu_desc_pn(htt, desc, v.pn, v.pn_len);
  return v;
}

// Whether the MPDU's packet number is not past the last one its key accepted on the TID; the first after a key's
// announcement without a starting number is taken as it comes.
bool IsReplay(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, const PnView& v) {
  if (!peer->tids_last_pn_valid[v.space][tid]) return false;
  return vdev->pdev->rx_pn[v.sec].cmp(v.pn, peer->tids_last_pn[v.space][tid], !v.mcast, vdev->opmode) != 0;
}

// A replayed MPDU: logged, reported and counted as a replay (the caller frees it).
void ReportReplay(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, const PnView& v, yvf_nbuf_t mpdu_head) {
  ol_txrx_pdev* pdev = vdev->pdev;
  htt_instance* htt = pdev->htt_pdev;
  const bool mcast = v.mcast;
  const UCHAR* m = peer->mac_addr;
  const UCHAR* old = peer->tids_last_pn[v.space][tid];
  TXRX_PRINT(2,
             "TXRX: PN check failed - TID %d, peer %p (%02x:%02x:%02x:%02x:%02x:%02x) %s\n"
             "    old PN (u64 x2)= 0x%08llx %08llx (LSBs = %lld)\n"
             "    new PN (u64 x2)= 0x%08llx %08llx (LSBs = %lld)\n    new seq num = %d\n",
             tid, peer, m[0], m[1], m[2], m[3], m[4], m[5], mcast ? "mcast" : "ucast", Half(old, 1), Half(old, 0),
             Half(old, 0), Half(v.pn, 1), Half(v.pn, 0), Half(v.pn, 0),
             htt_rx_mpdu_desc_seq_num(htt, htt_rx_msdu_desc_retrieve(htt, mpdu_head)));
  ol_rx_err(pdev->ctrl_pdev, vdev->vdev_id, m, tid, 0, OL_RX_ERR_PN, yvf_nbuf_data(mpdu_head),
            yvf_nbuf_len(mpdu_head));
  ol_rx_err_stats(pdev->ctrl_pdev, vdev->vdev_id, OL_RX_ERR_PN, v.sec, mcast);
}

}  // namespace

ULONG ol_rx_pn_replayed(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t mpdu_head) {
  if (tid >= OL_TXRX_NUM_EXT_TIDS) return 0;
  const PnView v = ReadPn(vdev, peer, mpdu_head);
  if (!v.checked || !IsReplay(vdev, peer, tid, v)) return 0;
  ReportReplay(vdev, peer, tid, v, mpdu_head);
  return 1;
}

// Each MPDU is checked against the state of its own key: a list may mix group and unicast MPDUs of one TID.
yvf_nbuf_t ol_rx_pn_check_list(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus) {
  htt_instance* htt = vdev->pdev->htt_pdev;
  yvf_nbuf_t out_head = nullptr, out_tail = nullptr;
  yvf_nbuf_t msdu = msdus;
  while (msdu != nullptr) {
    // One MPDU: up to the MSDU flagged last (or the end of the list).
    yvf_nbuf_t mpdu_head = msdu, mpdu_tail = msdu;
    while (!htt_rx_msdu_last_msdu_flag(htt, htt_rx_msdu_desc_retrieve(htt, mpdu_tail)) && mpdu_tail->next != nullptr) {
      mpdu_tail = mpdu_tail->next;
    }
    msdu = mpdu_tail->next;
    mpdu_tail->next = nullptr;
    const PnView v = ReadPn(vdev, peer, mpdu_head);
    if (v.checked && tid >= OL_TXRX_NUM_EXT_TIDS) {
      // No replay state exists for such a TID: the frame cannot be shown to be fresh.
      ol_rx_frames_free(htt, mpdu_head);
      continue;
    }
    if (v.checked && IsReplay(vdev, peer, tid, v)) {
      ReportReplay(vdev, peer, tid, v, mpdu_head);
      ol_rx_frames_free(htt, mpdu_head);
      continue;
    }
    if (v.checked) {
      peer->tids_last_pn_valid[v.space][tid] = 1;
      std::memcpy(peer->tids_last_pn[v.space][tid], v.pn, 16);
    }
    if (out_tail != nullptr) {
      out_tail->next = mpdu_head;
    } else {
      out_head = mpdu_head;
    }
    out_tail = mpdu_tail;
  }
  if (out_tail != nullptr) out_tail->next = nullptr;
  return out_head;
}

VOID ol_rx_pn_check_and_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus) {
  yvf_nbuf_t accepted = ol_rx_pn_check_list(vdev, peer, tid, msdus);
  if (accepted != nullptr) ol_rx_deliver(vdev, peer, tid, accepted);
}

VOID ol_rx_pn_ind_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG tid, ULONG start, ULONG end, ULONG count,
                          const UCHAR* list) {
  ol_txrx_peer* peer = PeerForTid(pdev, peer_id, tid);
  if (peer == nullptr) return;
  htt_instance* htt = pdev->htt_pdev;
  ol_txrx_vdev* vdev = peer->vdev;
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  ULONG mask = r->win_sz_mask;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  ULONG i = start & mask;
  do {
    ol_rx_reorder_array_elem& slot = r->array[i];
    if (slot.head != nullptr && !DropFragments(htt, slot)) {
      if (Listed(list, count, i)) {
        PVOID desc = htt_rx_msdu_desc_retrieve(htt, slot.head);
        UCHAR pn[16] = {};
        htt_rx_mpdu_desc_pn(htt, desc, pn, 128);
        const UCHAR* m = peer->mac_addr;
        TXRX_PRINT(2,
                   "TXRX: Tgt PN check failed - TID %d, peer %p (%02x:%02x:%02x:%02x:%02x:%02x)\n"
                   "    PN (u64 x2)= 0x%08llx %08llx (LSBs = %lld)\n    new seq num = %d\n",
                   tid, peer, m[0], m[1], m[2], m[3], m[4], m[5], Half(pn, 1), Half(pn, 0), Half(pn, 0),
                   htt_rx_mpdu_desc_seq_num(htt, desc));
        ol_rx_err(pdev->ctrl_pdev, vdev->vdev_id, m, tid, 0, OL_RX_ERR_PN, yvf_nbuf_data(slot.head),
                  yvf_nbuf_len(slot.head));
        ol_rx_frames_free(htt, slot.head);
        slot.head = slot.tail = nullptr;
      } else {
        TakeSlot(slot, &head, &tail);
      }
    }
    i = (i + 1) & mask;
  } while (i != (end & mask));
  if (tail != nullptr) tail->next = nullptr;
  Hand(vdev, peer, tid, head, kActionRelease);
}
