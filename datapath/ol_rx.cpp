// The data path's handlers of the target's receive indications: MPDU ranges to be reordered per TID (partial
// reorder offload), frames already in order and located by bus address (full reorder offload), frames the firmware
// buffered itself, and the security parameters of a peer. Also the test-frame stamp the ring's pop applies.
//
// The target names peers, TIDs and counts; a peer id is looked up through the id map (never trusted as a
// pointer), every TID that indexes a peer's records is checked, and every MSDU popped is either delivered or freed.
#include <cstring>

#include "core/log.h"
#include "datapath/ol_rx.h"
#include "offload/ol_radio.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"

namespace {

constexpr ULONG kOffloadHdrBack = HTT_RX_DESC_SIZE;
constexpr ULONG kTypeDataCode = 2;  // the peer-counter kind of a data frame
constexpr ULONG kStampMinLength = 90;

ULONG ErrorType(ULONG status, bool peer) {
  switch (status) {
    case HTT_RX_IND_MPDU_STATUS_OK:
      return 9;
    case 2:
      return 10;
    case 3:
      return 8;
    case HTT_RX_IND_MPDU_STATUS_PEER_INVALID:
      return OL_RX_ERR_UNKNOWN_PEER;
    case HTT_RX_IND_MPDU_STATUS_TKIP_MIC_ERR:
      return OL_RX_ERR_TKIP_MIC;
    case 10:
      return 5;
    case 11:
      return 6;
    case 12:
      return 7;
    default:
      (void)peer;
      return 9;
  }
}

// The port a frame is addressed to, and its id. The list is walked under the lock a port's creation and deletion
// take; once it is let go the port may be freed at any moment, so the id is copied under it and the port's address
// serves only to compare.
struct AddressedVdev {
  const ol_txrx_vdev* vdev = nullptr;
  UCHAR vdev_id = 0;
};
AddressedVdev VdevByMac(ol_txrx_pdev* pdev, const UCHAR* mac) {
  AddressedVdev found;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  for (PLIST_ENTRY e = pdev->vdev_list.Flink; e != &pdev->vdev_list; e = e->Flink) {
    auto* vdev = CONTAINING_RECORD(e, ol_txrx_vdev, vdev_list_elem);
    if (std::memcmp(vdev->mac_addr, mac, 6) == 0) {
      found.vdev = vdev;
      found.vdev_id = vdev->vdev_id;
      break;
    }
  }
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  return found;
}

bool IsDataFrame(const UCHAR* wh) { return (wh[0] & 0x0C) == 0x08; }

// An MPDU that is not delivered in order: counted against its peer (once per sequence number), reported, and
// offered to the monitor port, which takes it or leaves it to be freed.
void ErrorMpdu(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG status, ULONG multi, yvf_nbuf_t head) {
  htt_instance* htt = pdev->htt_pdev;
  ol_cvn_softc* scn = pdev->ctrl_pdev;
  ol_txrx_vdev* vdev = peer != nullptr ? peer->vdev : nullptr;
  PVOID desc = htt_rx_ops.mpdu_desc_list_next(htt, head);
  ULONG seq = htt_rx_mpdu_desc_seq_num(htt, desc);
  ULONG err = ErrorType(status, peer != nullptr);
  bool tid_ok = tid < OL_TXRX_NUM_EXT_TIDS;
  const UCHAR* data = yvf_nbuf_data(head);
  ULONG len = yvf_nbuf_len(head);
  // The sequence counter is checked before the Michael MIC: a failure sent again is a replay (reported and counted
  // as one), never a second Michael failure, two of which would start the countermeasures.
  const bool replayed = status == HTT_RX_IND_MPDU_STATUS_TKIP_MIC_ERR && peer != nullptr && vdev != nullptr &&
                        ol_rx_pn_replayed(vdev, peer, tid, head) != 0;
  if (peer == nullptr || vdev == nullptr) {
    if (err == OL_RX_ERR_UNKNOWN_PEER && tid_ok && len >= 16) {
      // The target no longer knows the sender, so the host may be deleting it right now: the reference is held
      // while its counters are written.
      ol_txrx_peer* sender = ol_txrx_peer_hash_lookup(pdev, data + 10, FALSE, FALSE);
      if (sender != nullptr && ol_rx_dup_seq_check(pdev, sender, tid, seq) == 1) {
        ol_rx_update_peer_counters(&scn->radio, data, kTypeDataCode);
        sender->tids_last_cnt_seq[tid] = (USHORT)seq;
      }
      ol_txrx_peer_unref_delete(sender);
    }
  } else if (!replayed && tid_ok && ol_rx_dup_seq_check(pdev, peer, tid, seq) == 1) {
    ol_rx_err_stats(scn, vdev->vdev_id, err, peer->security[OL_RX_SEC_UCAST].sec_type, 0);
    peer->tids_last_cnt_seq[tid] = (USHORT)seq;
  }
  if (status == HTT_RX_IND_MPDU_STATUS_TKIP_MIC_ERR && peer != nullptr && vdev != nullptr && !replayed) {
    ol_rx_err(scn, vdev->vdev_id, peer->mac_addr, tid, 0, OL_RX_ERR_TKIP_MIC, data, len);
  }
  if (!multi) wdi_event_handler(WDI_EVENT_RX_DESC_REMOTE, pdev, head);
  if (status == HTT_RX_IND_MPDU_STATUS_PEER_INVALID) {
    PUCHAR wh = htt_rx_mpdu_wifi_hdr_retrieve(htt, desc);
    const AddressedVdev addressed = IsDataFrame(wh) ? VdevByMac(pdev, wh + 4) : AddressedVdev{};
    if (addressed.vdev != nullptr) {
      ol_txrx_peer* known = ol_txrx_peer_hash_lookup(pdev, wh + 10, FALSE, FALSE);
      bool exists = known != nullptr && known->vdev == addressed.vdev;
      ol_txrx_peer_unref_delete(known);
      if (exists) {
        TXRX_PRINT(1, "warning: WDI_EVENT_RX_PEER_INVALID for existed peer\n");
      } else {
        ol_rx_peer_invalid_event record = {head, wh, addressed.vdev_id};
        wdi_event_handler(WDI_EVENT_RX_PEER_INVALID, pdev, &record);
      }
    }
  }
  if (ol_rx_monitor_deliver(pdev, head, 1) != 0) ol_rx_frames_free(htt, head);
}

void FreeChain(htt_instance* htt, yvf_nbuf_t head) { ol_rx_frames_free(htt, head); }

// Takes every MPDU an indication names off the ring (as far as buffers are posted), frees them and refills.
void DropMpdus(htt_instance* htt, yvf_nbuf_t msg, ULONG num_mpdu_ranges) {
  for (ULONG range = 0; range < num_mpdu_ranges; range++) {
    ULONG count, status;
    htt_rx_ind_mpdu_range_entry(htt, msg, range, &count, &status);
    for (ULONG m = 0; m < count; m++) {
      yvf_nbuf_t head = nullptr, tail = nullptr;
      htt_rx_ops.amsdu_pop(htt, msg, &head, &tail);
      if (head == nullptr) {
        range = num_mpdu_ranges;
        break;
      }
      FreeChain(htt, head);
    }
  }
  htt_rx_ring_replenish(htt);
}

void PutBe16(PUCHAR p, ULONG v) {
  p[0] = (UCHAR)(v >> 8);
  p[1] = (UCHAR)v;
}
void PutBe32(PUCHAR p, ULONG v) {
  PutBe16(p, v >> 16);
  PutBe16(p + 2, v);
}

}  // namespace

ULONG ol_rx_dup_seq_check(ol_txrx_pdev*, ol_txrx_peer* peer, ULONG tid, ULONG seq) {
  ULONG last = peer->tids_last_cnt_seq[tid];
  if ((last & 0xEFFF) == 0) return 1;
  return ((seq - last - 1) & 0xFFF) <= 0x800 ? 1 : 4;
}

VOID ol_rx_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid, ULONG num_mpdu_ranges) {
  htt_instance* htt = pdev->htt_pdev;
  ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
  ol_txrx_vdev* vdev = peer != nullptr ? peer->vdev : nullptr;
  // A TID outside the peer's records cannot be reordered: its MPDUs take the error path.
  bool tid_ok = tid < OL_TXRX_NUM_EXT_TIDS;
  if (htt_rx_ind_flush(htt, msg) && peer != nullptr) {
    ULONG start, end;
    htt_rx_ind_flush_seq_range(htt, msg, &start, &end);
    if (tid == OL_RX_INVALID_TID) {
      TXRX_PRINT(1, "*** ERROR: %s got unexpected invalid TID\n", "ol_rx_indication_handler");
      // The target has written these MPDUs into the ring: left there, the next indication would pop them as its own.
      DropMpdus(htt, msg, num_mpdu_ranges);
      return;
    }
    if (tid_ok && vdev != nullptr) ol_rx_reorder_flush_range(vdev, peer, tid, start, end, 0);
  }
  ULONG rel_start = 0, rel_end = 0;
  bool release = htt_rx_ind_release(htt, msg) != 0;
  if (release) htt_rx_ind_release_seq_range(htt, msg, &rel_start, &rel_end);

  bool ring_empty = false;
  for (ULONG range = 0; range < num_mpdu_ranges && !ring_empty; range++) {
    ULONG count, status;
    htt_rx_ind_mpdu_range_entry(htt, msg, range, &count, &status);
    for (ULONG m = 0; m < count; m++) {
      yvf_nbuf_t head = nullptr, tail = nullptr;
      ULONG multi = htt_rx_ops.amsdu_pop(htt, msg, &head, &tail);
      if (head == nullptr) {
        ring_empty = true;  // the target named more MPDUs than the host has buffers for
        break;
      }
      if (status == HTT_RX_IND_MPDU_STATUS_OK && peer != nullptr && vdev != nullptr && tid_ok) {
        ol_rx_monitor_deliver(pdev, head, 0);
        if (multi) {
          FreeChain(htt, head);
          continue;
        }
        wdi_event_handler(WDI_EVENT_RX_DESC_REMOTE, pdev, head);
        ULONG seq = htt_rx_mpdu_desc_seq_num(htt, htt_rx_ops.mpdu_desc_list_next(htt, head));
        ol_rx_reorder_store_mpdu(pdev, peer, tid, seq, head, tail);
      } else {
        ErrorMpdu(pdev, peer, tid, status, multi, head);
      }
    }
  }
  htt_rx_ring_replenish(htt);
  if (release && peer != nullptr && vdev != nullptr && tid_ok) {
    ol_rx_reorder_release_range(vdev, peer, tid, rel_start, rel_end);
  }
}

VOID ol_rx_in_order_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid, ULONG offload) {
  if (pdev == nullptr) {
    TXRX_PRINT(1, "TXRX: %s: Invalid pdev passed!\n", "ol_rx_in_order_indication_handler");
    return;
  }
  htt_instance* htt = pdev->htt_pdev;
  ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
  yvf_nbuf_t head = nullptr, tail = nullptr;
  if (htt_rx_amsdu_rx_in_order_pop_ll(htt, msg, &head, &tail) == 0 || head == nullptr) {
    TXRX_PRINT(2, "TXRX: %s: Pop status is 0, returning here\n", "ol_rx_in_order_indication_handler");
    htt_rx_ring_replenish(htt);  // a failed message can still have used buffers
    return;
  }
  htt_rx_ring_replenish(htt);
  tail->next = nullptr;
  if (!offload) {
    if (peer == nullptr || peer->vdev == nullptr) {
      TXRX_PRINT(1, "TXRX: %s: Couldn't find peer from ID 0x%x\n", "ol_rx_in_order_indication_handler", peer_id);
      FreeChain(htt, head);
      return;
    }
    wdi_event_handler(WDI_EVENT_RX_DESC_REMOTE, pdev, head);
    ol_rx_deliver_fn deliver = __atomic_load_n(&peer->rx_deliver_fn, __ATOMIC_ACQUIRE);
    deliver(peer->vdev, peer, tid, head);
    return;
  }
  while (head != nullptr) {
    yvf_nbuf_t frame = head;
    head = head->next;
    frame->next = nullptr;
    // The firmware's record sits where the descriptor would.
    yvf_nbuf_push_head(frame, kOffloadHdrBack);
    const UCHAR* rec = yvf_nbuf_data(frame);
    ULONG msdu_len = (ULONG)(rec[0] | rec[1] << 8);
    ULONG frame_peer = (ULONG)(rec[2] | rec[3] << 8);
    UCHAR frame_tid = rec[5];
    yvf_nbuf_set_len(frame, HTT_RX_BUF_SIZE);
    yvf_nbuf_pull_head(frame, HTT_RX_OFFLOAD_HDR_SIZE);
    ULONG room = HTT_RX_BUF_SIZE - HTT_RX_OFFLOAD_HDR_SIZE;
    yvf_nbuf_set_len(frame, msdu_len < room ? msdu_len : room);
    ol_txrx_peer* owner = ol_txrx_peer_find_by_id(pdev, frame_peer);
    if (owner != nullptr && owner->vdev != nullptr && owner->vdev->rx != nullptr) {
      owner->vdev->rx(owner->vdev->osif_vdev, owner->local_id, frame, frame_tid);
    } else {
      htt_rx_frame_free(htt, frame);
    }
  }
}

VOID ol_rx_offload_deliver_ind_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG count) {
  htt_instance* htt = pdev->htt_pdev;
  for (ULONG i = 0; i < count; i++) {
    ULONG vdev_id, peer_id, tid;
    UCHAR fw;
    yvf_nbuf_t head = nullptr, tail = nullptr;
    if (htt_rx_offload_msdu_pop(htt, msg, &vdev_id, &peer_id, &tid, &fw, &head, &tail) != 0) break;
    ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
    // Frames of an unknown peer, or of one without a port, have nowhere to go.
    if (peer != nullptr && peer->vdev != nullptr && peer->vdev->rx != nullptr) {
      peer->vdev->rx(peer->vdev->osif_vdev, peer->local_id, head, (UCHAR)tid);
    } else {
      FreeChain(htt, head);
    }
  }
  htt_rx_ring_replenish(htt);
}

VOID ol_rx_sec_ind_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG sec_type, ULONG is_unicast,
                           const UCHAR* michael_key, const UCHAR* rx_pn, ULONG key_idx) {
  ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
  if (peer == nullptr) {
    TXRX_PRINT(1, "TXRX: Couldn't find peer from ID %d - skipping security inits\n", peer_id);
    return;
  }
  const UCHAR* m = peer->mac_addr;
  TXRX_PRINT(3, "TXRX: sec spec for peer %p (%02x:%02x:%02x:%02x:%02x:%02x): %s key of type %d\n", peer, m[0], m[1],
             m[2], m[3], m[4], m[5], is_unicast ? "ucast" : "mcast", sec_type);
  ULONG index = is_unicast ? OL_RX_SEC_UCAST : OL_RX_SEC_MCAST;
  peer->security[index].sec_type = sec_type;
  std::memcpy(peer->security[index].michael_key, michael_key, 8);
  // Only the new key's numbers start over: a group rekey must not let old unicast frames in again, nor frames of
  // the group key it replaces, and a pairwise key at one index leaves the other index's key alone. A key of unknown
  // index starts every key of its kind over.
  const ULONG base = is_unicast ? OL_RX_PN_SPACE_UCAST : OL_RX_PN_SPACE_GROUP;
  const ULONG count = is_unicast ? OL_RX_NUM_PAIRWISE_KEYS : OL_RX_NUM_GROUP_KEYS;
  const bool known = key_idx < count;
  const ULONG first = base + (known ? key_idx : 0);
  const ULONG last = known ? first : base + count - 1;
  // The key's starting receive counter: WAPI's always counts; for the other ciphers a nonzero one (a key whose
  // sender has already used it, such as a group key handed over mid-life) is where the numbers start, and zero
  // lets the first frame set them.
  static const UCHAR kZero[16] = {};
  const bool primed = sec_type == 7 || std::memcmp(rx_pn, kZero, 16) != 0;
  for (ULONG space = first; space <= last; space++) {
    if (space >= OL_RX_PN_SPACE_GROUP) {
      std::memcpy(peer->group_michael_key[space - OL_RX_PN_SPACE_GROUP], michael_key, 8);
    }
    for (ULONG tid = 0; tid < OL_TXRX_NUM_EXT_TIDS; tid++) {
      peer->tids_last_pn_valid[space][tid] = primed ? 1 : 0;
      if (primed) std::memcpy(peer->tids_last_pn[space][tid], rx_pn, 16);
    }
  }
}

VOID ol_rx_stamp_test_frame(ol_txrx_pdev* pdev, yvf_nbuf_t msdu) {
  if (pdev == nullptr || !ol_cvn_get_test_stamp_enable(pdev->ctrl_pdev)) return;
  if (yvf_nbuf_len(msdu) < kStampMinLength) return;
  PUCHAR f = yvf_nbuf_data(msdu);
  static const UCHAR kMark[4] = {0x12, 0x34, 0x00, 0x08};
  if (f[12] != 0x08 || f[13] != 0x00 || f[23] != 17 || f[14] != 0x45 || f[42] != 0x90 ||
      std::memcmp(f + 54, kMark, 4) != 0) {
    return;
  }
  htt_rx_status st;
  htt_rx_desc_rx_status(msdu, &st);
  ULONG a = 0, b = 0, c = 0;
  ol_cvn_get_test_stamp_values(pdev->ctrl_pdev, &a, &b, &c);
  UCHAR s[14];
  std::memcpy(s, &st, sizeof(s));
  f[40] = f[41] = 0;
  f[66] = s[0];
  f[67] = s[1];
  f[68] = s[2];
  f[69] = s[7];
  f[70] = s[8];
  f[71] = s[9];
  f[72] = s[6];
  f[73] = s[12];
  PutBe16(f + 74, st.tsf);
  PutBe16(f + 76, a);
  PutBe32(f + 78, b);
  PutBe32(f + 82, c);
  f[86] = s[11];
  f[87] = s[13];
  PutBe16(f + 88, st.seq);
}
