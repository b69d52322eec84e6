// Receive defragmentation: the target hands fragmented MPDUs over one fragment at a time, still encrypted. The
// fragments of an MPDU collect in the reorder slot of its sequence number, sorted by fragment number; once all are
// there each passes the replay check, loses its cipher header and trailer, and they are joined into one frame whose
// TKIP Michael MIC is verified before it is delivered without its QoS Control field.
//
// Fragments come from the air: every header field is read only when the fragment holds it, and every cipher
// header or trailer is removed only when the fragment is long enough to have one.
#include <cstring>

#include "core/log.h"
#include "datapath/ol_rx.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"
#include "umac/core/michael.h"

namespace {

constexpr ULONG kMinHeader = 24;
constexpr ULONG kFcsLen = 4;
constexpr ULONG kMicLen = 8;
constexpr ULONG kMaxJoined = OL_NBUF_SIZE;
constexpr ULONG kReassembledBit = 1u << 14;  // descriptor word 8

USHORT SeqCtl(yvf_nbuf_t f) {
  const UCHAR* d = yvf_nbuf_data(f);
  return (USHORT)(d[22] | d[23] << 8);
}
ULONG FragNo(yvf_nbuf_t f) { return SeqCtl(f) & 0xF; }
ULONG SeqNo(yvf_nbuf_t f) { return SeqCtl(f) >> 4; }
bool MoreFrags(yvf_nbuf_t f) { return (yvf_nbuf_data(f)[1] & 0x04) != 0; }

void FreeAll(htt_instance* htt, yvf_nbuf_t list) { ol_rx_frames_free(htt, list); }

// ExtIV: bit 5 of the key-id octet behind the header.
bool ExtIv(yvf_nbuf_t f, ULONG hdrlen) {
  return yvf_nbuf_len(f) > hdrlen + 3 && (yvf_nbuf_data(f)[hdrlen + 3] & 0x20) != 0;
}

// Removes `front` bytes right behind the header (the header moves forward over them) and `back` bytes at the end.
bool Decap(yvf_nbuf_t f, ULONG hdrlen, ULONG front, ULONG back) {
  if (yvf_nbuf_len(f) < hdrlen + front + back) return false;
  PUCHAR d = yvf_nbuf_data(f);
  std::memmove(d + front, d, hdrlen);
  yvf_nbuf_pull_head(f, front);
  __yvf_nbuf_trim_tail(f, back);
  return true;
}

ULONG CipherIndex(htt_instance* htt, yvf_nbuf_t first) {
  return htt_rx_msdu_is_wlan_mcast(htt, htt_rx_msdu_desc_retrieve(htt, first)) ? OL_RX_SEC_MCAST : OL_RX_SEC_UCAST;
}

// The Michael key of a joined frame: a group frame's is that of the group key index it was decrypted with.
const UCHAR* MichaelKey(htt_instance* htt, ol_txrx_peer* peer, ULONG sec_index, yvf_nbuf_t frame) {
  if (sec_index != OL_RX_SEC_MCAST) return peer->security[sec_index].michael_key;
  return peer->group_michael_key[htt_rx_mpdu_desc_key_idx(htt, htt_rx_msdu_desc_retrieve(htt, frame))];
}

// The cipher work of one fragment; the failure message, or null.
PCSTR DecapFragment(ULONG cipher, yvf_nbuf_t f, ULONG hdrlen) {
  switch (cipher) {
    case 1:
    case 2:
    case 3:
      return Decap(f, hdrlen, 4, 4) ? nullptr : "TXRX: \n ol_rx_defrag: WEP decap failed\n";
    case 4:
    case 5:
      return ExtIv(f, hdrlen) && Decap(f, hdrlen, 8, 4) ? nullptr : "TXRX: \n ol_rx_defrag: TKIP decap failed\n";
    case 6:
      if (!ExtIv(f, hdrlen) || yvf_nbuf_len(f) < hdrlen + kMicLen) return "TXRX: \n ol_rx_defrag: CCMP demic failed\n";
      __yvf_nbuf_trim_tail(f, kMicLen);
      return ExtIv(f, hdrlen) && Decap(f, hdrlen, 8, 0) ? nullptr : "TXRX: \n ol_rx_defrag: CCMP decap failed\n";
    default:
      return nullptr;
  }
}

// Whether the fragments (sorted) can belong to one frame sent under one key: all protected or all in the clear, all
// protected ones decrypted with the same key index (two group keys live side by side across a rekey), and
// under a cipher with 48-bit packet numbers each protected fragment numbered one past the one before. Checked alone,
// each would pass the replay check even when a fragment in the clear, or one sent under another key (whose numbers
// start again after a rekey), is slipped into a protected frame.
bool FragmentsChained(ol_txrx_pdev* pdev, ULONG cipher, yvf_nbuf_t frags) {
  htt_instance* htt = pdev->htt_pdev;
  ULONG pn_len = cipher < OL_TXRX_NUM_CIPHER_TYPES ? pdev->rx_pn[cipher].pn_len : 0;
  PVOID first = htt_rx_msdu_desc_retrieve(htt, frags);
  ULONG encrypted = htt_rx_mpdu_is_encrypted(htt, first);
  ULONG key_idx = htt_rx_mpdu_desc_key_idx(htt, first);
  ULONGLONG prev = 0;
  for (yvf_nbuf_t f = frags; f != nullptr; f = f->next) {
    PVOID desc = htt_rx_msdu_desc_retrieve(htt, f);
    if (htt_rx_mpdu_is_encrypted(htt, desc) != encrypted) return false;
    if (encrypted && htt_rx_mpdu_desc_key_idx(htt, desc) != key_idx) return false;
    if (!encrypted || pn_len != 48) continue;
    UCHAR pn[16] = {};
    htt_rx_mpdu_desc_pn(htt, desc, pn, 48);
    ULONGLONG v;
    std::memcpy(&v, pn, 8);
    v &= (1ull << 48) - 1;
    if (f != frags && v != ((prev + 1) & ((1ull << 48) - 1))) return false;
    prev = v;
  }
  return true;
}

// The TID's last accepted packet numbers of every key, as they were before a frame's fragments passed the
// replay check: a frame dropped after that (its Michael MIC fails, or it cannot be taken apart) gives them back, so
// only delivered frames move the counter.
struct SavedPn {
  UCHAR valid[OL_RX_PN_SPACES];
  UCHAR pn[OL_RX_PN_SPACES][16];
  SavedPn(ol_txrx_peer* peer, ULONG tid) {
    for (ULONG s = 0; s < OL_RX_PN_SPACES; s++) {
      valid[s] = peer->tids_last_pn_valid[s][tid];
      std::memcpy(pn[s], peer->tids_last_pn[s][tid], 16);
    }
  }
  void Restore(ol_txrx_peer* peer, ULONG tid) const {
    for (ULONG s = 0; s < OL_RX_PN_SPACES; s++) {
      peer->tids_last_pn_valid[s][tid] = valid[s];
      std::memcpy(peer->tids_last_pn[s][tid], pn[s], 16);
    }
  }
};

}  // namespace

ULONG ol_rx_defrag_hdrlen(const UCHAR* wh) {
  ULONG len = (wh[1] & 3) == 3 ? 30 : 24;
  if ((wh[0] & 0x8C) == 0x88) len += (wh[1] & 0x80) ? 6 : 2;
  return len;
}

VOID ol_rx_frag_insert(htt_instance* htt, yvf_nbuf_t* head, yvf_nbuf_t* tail, yvf_nbuf_t frag, PULONG all_present) {
  *all_present = 0;
  frag->next = nullptr;
  if (*head == nullptr) {
    *head = *tail = frag;
    return;
  }
  ULONG fn = FragNo(frag);
  if (fn > FragNo(*tail)) {
    (*tail)->next = frag;
    *tail = frag;
  } else {
    yvf_nbuf_t prev = nullptr, cur = *head;
    while (cur != nullptr && FragNo(cur) < fn) {
      prev = cur;
      cur = cur->next;
    }
    if (cur != nullptr && FragNo(cur) == fn) {
      htt_rx_frame_free(htt, frag);  // a repeated fragment
      return;
    }
    frag->next = cur;
    if (prev != nullptr) {
      prev->next = frag;
    } else {
      *head = frag;
    }
  }
  // All there: the numbers run 0, 1, 2, ... to a last fragment without More Fragments.
  if (MoreFrags(*tail)) return;
  ULONG expect = 0;
  for (yvf_nbuf_t f = *head; f != nullptr; f = f->next, expect++) {
    if (FragNo(f) != expect) return;
  }
  *all_present = 1;
}

yvf_nbuf_t ol_rx_defrag_join(htt_instance* htt, yvf_nbuf_t frags, ULONG hdrlen) {
  yvf_nbuf_t first = frags;
  yvf_nbuf_t f = first->next;
  first->next = nullptr;
  while (f != nullptr) {
    yvf_nbuf_t next = f->next;
    f->next = nullptr;
    ULONG payload = yvf_nbuf_len(f) > hdrlen ? yvf_nbuf_len(f) - hdrlen : 0;
    PUCHAR to = payload != 0 ? yvf_nbuf_put_tail(first, payload) : nullptr;
    if (payload != 0 && to == nullptr) {
      // The frame outgrows one receive buffer: it cannot be handed on whole.
      TXRX_PRINT(1, "TXRX: \n ol_rx_defrag: joined frame too long\n");
      FreeAll(htt, f);
      FreeAll(htt, next);
      htt_rx_frame_free(htt, first);
      return nullptr;
    }
    if (payload != 0) std::memcpy(to, yvf_nbuf_data(f) + hdrlen, payload);
    htt_rx_frame_free(htt, f);
    f = next;
  }
  PUCHAR d = yvf_nbuf_data(first);
  d[1] &= (UCHAR)~0x04;
  d[22] &= 0xF0;
  if (first->nbuf.rx_flags & YVF_NBUF_RX_FLAG_OWN_REASSEMBLED) {
    first->nbuf.rx_flags |= YVF_NBUF_RX_FLAG_REASSEMBLED;
  } else {
    PUCHAR desc = (PUCHAR)htt_rx_msdu_desc_retrieve(htt, first);
    ULONG w8;
    std::memcpy(&w8, desc + 32, 4);
    w8 |= kReassembledBit;
    std::memcpy(desc + 32, &w8, 4);
  }
  return first;
}

ULONG ol_rx_michael_mic(const UCHAR* key, yvf_nbuf_t frame, ULONG hdrlen, ULONG data_len, PUCHAR mic) {
  ULONG len = yvf_nbuf_len(frame);
  if (len < kMinHeader || hdrlen > len || data_len > len - hdrlen) return 0;
  const UCHAR* wh = yvf_nbuf_data(frame);
  // The Michael header: destination and source by the DS bits, the priority, three zero bytes.
  const UCHAR *da, *sa;
  switch (wh[1] & 3) {
    case 0:
      da = wh + 4;
      sa = wh + 10;
      break;
    case 1:
      da = wh + 16;
      sa = wh + 10;
      break;
    case 2:
      da = wh + 4;
      sa = wh + 16;
      break;
    default:
      if (len < 30) return 0;
      da = wh + 16;
      sa = wh + 24;
      break;
  }
  ULONG qos_at = (wh[1] & 3) == 3 ? 30 : 24;
  UCHAR priority = (wh[0] & 0x80) && len > qos_at ? (UCHAR)(wh[qos_at] & 0xF) : 0;
  // A joined frame fits one receive buffer.
  UCHAR buf[16 + kMaxJoined];
  if (data_len > kMaxJoined) return 0;
  std::memcpy(buf, da, 6);
  std::memcpy(buf + 6, sa, 6);
  buf[12] = priority;
  buf[13] = buf[14] = buf[15] = 0;
  std::memcpy(buf + 16, wh + hdrlen, data_len);
  michael_raw(key, buf, 16 + data_len, mic);
  return 1;
}

VOID ol_rx_defrag_qos_strip(yvf_nbuf_t frame, ULONG hdrlen) {
  PUCHAR d = yvf_nbuf_data(frame);
  if ((d[0] & 0x8C) != 0x88) return;
  ULONG strip = (d[1] & 0x80) ? 6 : 2;
  if (hdrlen < strip || yvf_nbuf_len(frame) < hdrlen) return;
  std::memmove(d + strip, d, hdrlen - strip);
  yvf_nbuf_pull_head(frame, strip);
  yvf_nbuf_data(frame)[0] &= (UCHAR)~0x80;
}

VOID ol_rx_defrag(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t frags) {
  ol_txrx_vdev* vdev = peer->vdev;
  htt_instance* htt = pdev->htt_pdev;
  if (vdev->safemode) {
    if (htt->rx_full_reorder_offload) {
      ol_rx_in_order_deliver(vdev, peer, tid, frags);
    } else {
      ol_rx_deliver(vdev, peer, tid, frags);
    }
    return;
  }
  ULONG sec_index = CipherIndex(htt, frags);
  ULONG cipher = peer->security[sec_index].sec_type;
  if (!FragmentsChained(pdev, cipher, frags)) {
    FreeAll(htt, frags);
    TXRX_PRINT(1, "TXRX: \n ol_rx_defrag: fragment PN mismatch\n");
    return;
  }
  // Each fragment alone through the replay check; each accepted one loses its FCS.
  const SavedPn before(peer, tid);
  yvf_nbuf_t head = nullptr, tail = nullptr;
  for (yvf_nbuf_t f = frags; f != nullptr;) {
    yvf_nbuf_t next = f->next;
    f->next = nullptr;
    if (ol_rx_pn_check_list(vdev, peer, tid, f) == nullptr) {
      FreeAll(htt, head);
      FreeAll(htt, next);
      TXRX_PRINT(1, "TXRX: ol_rx_defrag: PN Check failed\n");
      return;
    }
    __yvf_nbuf_trim_tail(f, kFcsLen);
    if (tail != nullptr) {
      tail->next = f;
    } else {
      head = f;
    }
    tail = f;
    f = next;
  }
  ULONG hdrlen = ol_rx_defrag_hdrlen(yvf_nbuf_data(head));
  for (yvf_nbuf_t f = head; f != nullptr; f = f->next) {
    PCSTR failed = yvf_nbuf_len(f) < hdrlen ? "TXRX: \n ol_rx_defrag: fragment too short\n" : DecapFragment(cipher, f, hdrlen);
    if (failed != nullptr) {
      FreeAll(htt, head);
      before.Restore(peer, tid);
      TXRX_PRINT(1, "%s", failed);
      return;
    }
  }
  yvf_nbuf_t frame = ol_rx_defrag_join(htt, head, hdrlen);
  if (frame == nullptr) {
    before.Restore(peer, tid);
    return;
  }
  if (cipher == 4) {
    UCHAR mic[kMicLen];
    ULONG len = yvf_nbuf_len(frame);
    const UCHAR* michael_key = MichaelKey(htt, peer, sec_index, frame);
    bool ok = len >= hdrlen + kMicLen && ol_rx_michael_mic(michael_key, frame, hdrlen, len - hdrlen - kMicLen, mic) &&
              std::memcmp(mic, yvf_nbuf_data(frame) + len - kMicLen, kMicLen) == 0;
    if (!ok) {
      ol_rx_err(pdev->ctrl_pdev, vdev->vdev_id, peer->mac_addr, tid, 0, OL_RX_ERR_DEFRAG_MIC, yvf_nbuf_data(frame),
                yvf_nbuf_len(frame));
      htt_rx_frame_free(htt, frame);
      before.Restore(peer, tid);
      TXRX_PRINT(1, "TXRX: \n ol_rx_defrag: TKIP demic failed\n");
      return;
    }
    __yvf_nbuf_trim_tail(frame, kMicLen);
  }
  ol_rx_defrag_qos_strip(frame, hdrlen);
  ol_rx_fwd_check_deliver(vdev, peer, tid, frame);
}

VOID ol_rx_reorder_store_frag(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG seq, yvf_nbuf_t frag) {
  htt_instance* htt = pdev->htt_pdev;
  frag->next = nullptr;
  if (yvf_nbuf_len(frag) < kMinHeader) {
    htt_rx_frame_free(htt, frag);  // no header to place it by
    return;
  }
  ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
  ol_rx_reorder_array_elem& slot = r->array[seq & r->win_sz_mask];
  bool fragments_wait = ol_rx_slot_holds_fragments(htt, slot) != 0;
  if (!MoreFrags(frag) && FragNo(frag) == 0 && !fragments_wait) {
    ol_rx_defrag(pdev, peer, tid, frag);  // not fragmented after all
    return;
  }
  if (slot.head != nullptr && !fragments_wait) {
    // Whole MPDUs wait here for their release: a fragment is never joined to them, nor do they make way for it.
    htt_rx_frame_free(htt, frag);
    TXRX_PRINT(1, "TXRX: \n ol_rx_reorder_store: slot holds whole MPDUs\n");
    return;
  }
  if (slot.head != nullptr) {
    const UCHAR* a = yvf_nbuf_data(slot.head);
    const UCHAR* b = yvf_nbuf_data(frag);
    bool seq_differs = SeqNo(slot.head) != SeqNo(frag);
    if (seq_differs || std::memcmp(a + 4, b + 4, 6) != 0 || std::memcmp(a + 10, b + 10, 6) != 0) {
      FreeAll(htt, slot.head);
      slot.head = slot.tail = nullptr;
      TXRX_PRINT(1, "TXRX: \n ol_rx_reorder_store:  %s mismatch \n", seq_differs ? "seq number" : "address");
    }
  }
  ULONG all_present = 0;
  ol_rx_frag_insert(htt, &slot.head, &slot.tail, frag, &all_present);
  if (all_present) {
    yvf_nbuf_t list = slot.head;
    slot.head = slot.tail = nullptr;
    ol_rx_defrag(pdev, peer, tid, list);
    peer->tids_last_seq[tid] = (USHORT)seq;
  }
}

VOID ol_rx_frag_indication_handler(ol_txrx_pdev* pdev, yvf_nbuf_t msg, ULONG peer_id, ULONG tid) {
  htt_instance* htt = pdev->htt_pdev;
  ol_txrx_peer* peer = ol_txrx_peer_find_by_id(pdev, peer_id);
  if (peer != nullptr && (peer->vdev == nullptr || tid >= OL_TXRX_NUM_EXT_TIDS)) peer = nullptr;
  if (!htt->rx_full_reorder_offload && peer != nullptr && htt_rx_ind_flush(htt, msg)) {
    ULONG start, end;
    htt_rx_ind_flush_seq_range(htt, msg, &start, &end);
    ol_rx_frag_flush(htt, peer, tid, start);
  }
  yvf_nbuf_t head = nullptr, tail = nullptr;
  htt_rx_ops.amsdu_pop(htt, msg, &head, &tail);
  if (head != nullptr) {
    // A fragment is one buffer: anything chained behind it is not part of it.
    FreeAll(htt, head->next);
    head->next = nullptr;
    if (peer != nullptr) {
      PVOID desc = htt_rx_ops.mpdu_desc_list_next(htt, head);
      ULONG seq = htt_rx_mpdu_desc_seq_num(htt, desc);
      ol_rx_err_stats(pdev->ctrl_pdev, peer->vdev->vdev_id, OL_RX_ERR_FRAG,
                      peer->security[CipherIndex(htt, head)].sec_type, 0);
      ol_rx_reorder_store_frag(pdev, peer, tid, seq, head);
    } else {
      htt_rx_frame_free(htt, head);
    }
  }
  htt_rx_ring_replenish(htt);
}
