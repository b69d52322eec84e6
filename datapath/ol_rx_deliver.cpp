// Receive delivery: the functions at the end of a peer's receive path (plain delivery with the privacy-exemption
// filter, in-order delivery under full reorder offload, the discard of a peer being deleted, the forward check of
// defragmented frames), the monitor copy and the IGMP hand-over to the 802.11 node. What survives goes to the
// port's receive callback; what does not is freed here.
//
// Received frames are native Wi-Fi: a 24-byte 802.11 header and an LLC/SNAP header, so the EtherType is at byte 30
// and an IPv4 header starts at byte 32. A frame too short to hold a field is read as not having it.
#include <cstring>

#include "core/log.h"
#include "datapath/ol_rx.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"

namespace {

// Each delivery function walks a `next`-linked list, unlinks every frame, frees the rejected ones
// and appends the rest to a new list that reaches the port in a single call. Defragmented frames
// enter through `ol_rx_fwd_check_deliver`, which picks the in-order or the plain path by
// `rx_full_reorder_offload`. Only the plain path runs `ol_rx_filter`, whose verdict depends on the
// vdev's filters, safe mode and `drop_unenc`, and on the peer's state and ciphers. The monitor
// path stands apart: it works on a restitched frame and never touches the port's `rx` callback.
constexpr USHORT kEtherEapol = 0x888E;
constexpr USHORT kEtherWai = 0x88B4;
constexpr USHORT kEtherIpv4 = 0x0800;
constexpr ULONG kEtherTypeAt = 30;
constexpr ULONG kIpAt = 32;
constexpr ULONG kFilterAlways = 0;
constexpr ULONG kFilterNoKey = 1;
constexpr ULONG kPacketBoth = 2;
constexpr ULONG kSecCcmp = 6;

// Big-endian read that needs 32 bytes: 0x88 0x8E at bytes 30 and 31 gives 0x888E, while a 31-byte
// frame gives 0.
USHORT EtherType(yvf_nbuf_t msdu) {
  if (yvf_nbuf_len(msdu) < kEtherTypeAt + 2) return 0;
  const UCHAR* d = yvf_nbuf_data(msdu);
  return (USHORT)(d[kEtherTypeAt] << 8 | d[kEtherTypeAt + 1]);
}

// In safe mode a protected data frame arrives with its 4-byte ICV still on.
void SafeModeTrim(ol_txrx_vdev* vdev, yvf_nbuf_t msdu) {
  if (!vdev->safemode || yvf_nbuf_len(msdu) < 2) return;
  const UCHAR* d = yvf_nbuf_data(msdu);
  // The first test selects frames of type data, the second the Protected bit; management and
  // control frames keep their length.
  if ((d[0] & 0x0C) == 0x08 && (d[1] & 0x40)) __yvf_nbuf_trim_tail(msdu, 4);
}

ULONG CipherOf(ol_txrx_peer* peer, ULONG mcast) {
  return peer->security[mcast ? OL_RX_SEC_MCAST : OL_RX_SEC_UCAST].sec_type;
}

void CountDelivered(ol_txrx_vdev* vdev, ol_txrx_peer* peer, yvf_nbuf_t msdu, PVOID desc) {
  ol_txrx_pdev* pdev = vdev->pdev;
  ULONG mcast = htt_rx_msdu_is_wlan_mcast(pdev->htt_pdev, desc);
  ol_rx_err_stats(pdev->ctrl_pdev, vdev->vdev_id, OL_RX_ERR_NONE, CipherOf(peer, mcast), mcast);
  (void)msdu;
}

// Clears `next`, so the new list is terminated after every append; a caller walking the old list
// must have saved its successor first.
void Append(yvf_nbuf_t* head, yvf_nbuf_t* tail, yvf_nbuf_t msdu) {
  msdu->next = nullptr;
  if (*tail != nullptr) {
    (*tail)->next = msdu;
  } else {
    *head = msdu;
  }
  *tail = msdu;
}

// Ownership of the whole list ends here: the callback takes it, or it is freed when none is
// registered. Callers must not touch the frames afterwards.
void HandToPort(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t head) {
  if (vdev->rx != nullptr) {
    vdev->rx(vdev->osif_vdev, peer->local_id, head, (UCHAR)tid);
  } else {
    ol_rx_frames_free(vdev->pdev->htt_pdev, head);
  }
}

}  // namespace

VOID ol_rx_frames_free(htt_instance* htt, yvf_nbuf_t msdus) {
  while (msdus != nullptr) {
    yvf_nbuf_t next = msdus->next;
    msdus->next = nullptr;
    htt_rx_frame_free(htt, msdus);
    msdus = next;
  }
}

// The tests run in order and the first that decides wins: safe mode, encrypted WAI, peer state,
// the configured filters, then the `drop_unenc` default.
ULONG ol_rx_filter(ol_txrx_vdev* vdev, ol_txrx_peer* peer, yvf_nbuf_t msdu, PVOID rx_desc) {
  if (vdev->safemode) return 0;
  htt_instance* htt = vdev->pdev->htt_pdev;
  ULONG mcast = htt_rx_msdu_is_wlan_mcast(htt, rx_desc);
  USHORT ether_type = 0;
  ULONG pkt_type = 0;
  // Without configured filters `ether_type` stays 0, so none of the EAPOL and WAI comparisons
  // below match.
  if (vdev->num_filters > 0) {
    ether_type = EtherType(msdu);
    pkt_type = mcast ? 1 : 0;
  }
  ULONG encrypted = htt_rx_mpdu_is_encrypted(htt, rx_desc);
  if (encrypted && ether_type == kEtherWai) return 1;
  if (peer->state != OL_TXRX_PEER_STATE_AUTH && ether_type != kEtherEapol && ether_type != kEtherWai) return 1;
  // The count is capped so that the loop cannot run past the `privacy_filters` array.
  ULONG n = vdev->num_filters < OL_TXRX_MAX_PRIVACY_FILTERS ? vdev->num_filters : OL_TXRX_MAX_PRIVACY_FILTERS;
  for (ULONG i = 0; i < n; i++) {
    const ol_txrx_privacy_filter& f = vdev->privacy_filters[i];
    if (f.ether_type != ether_type || (f.packet_type != pkt_type && f.packet_type != kPacketBoth)) continue;
    // This filter type exempts the EtherType from encryption altogether: a clear frame is
    // accepted, an encrypted one dropped.
    if (f.filter_type == kFilterAlways) return encrypted ? 1 : 0;
    if (f.filter_type == kFilterNoKey) {
      ULONG ucast_cipher = peer->security[OL_RX_SEC_UCAST].sec_type;
      // Past this line the frame is clear unicast from a peer that has a unicast cipher.
      if (encrypted || mcast || ucast_cipher == 0) return 0;
      bool handshake = ether_type == kEtherEapol || ether_type == kEtherWai;
      if (!handshake) return 1;
      if (!peer->keyinstalled) return 0;
      // Once keys are installed, a clear handshake frame passes only on a station with cipher 6
      // and `drop_unenc` 0; with cipher 4 the same frame is dropped.
      return ucast_cipher == kSecCcmp && vdev->drop_unenc == 0 && vdev->opmode == wlan_op_mode_sta ? 0 : 1;
    }
    // A matching filter of another type ends the search, and the default rule below decides.
    break;
  }
  // No filter decided: a clear frame is dropped, and counted as a privacy error, only if
  // `drop_unenc` is set and the peer has a cipher for its kind, multicast or unicast.
  if (vdev->drop_unenc == 0 || encrypted) return 0;
  if (CipherOf(peer, mcast) == 0) return 0;
  ol_rx_err_stats(vdev->pdev->ctrl_pdev, vdev->vdev_id, OL_RX_ERR_PRIVACY, CipherOf(peer, mcast), mcast);
  return 1;
}

VOID ol_rx_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus) {
  ol_txrx_pdev* pdev = vdev->pdev;
  htt_instance* htt = pdev->htt_pdev;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  ULONG filtered = 0;
  bool first_of_list = true;
  for (yvf_nbuf_t msdu = msdus; msdu != nullptr;) {
    yvf_nbuf_t next = msdu->next;
    PVOID desc = htt_rx_msdu_desc_retrieve(htt, msdu);
    // Trimming comes first so that the filter, the log and the port all see the shortened frame.
    SafeModeTrim(vdev, msdu);
    ULONG discard, forward, inspect;
    htt_rx_msdu_actions(htt, desc, &discard, &forward, &inspect);
    // This runs before the verdict, so the node also sees IGMP frames that are dropped below. The
    // frame stays in this function's hands.
    if (inspect) ol_rx_igmp_to_node(vdev, peer, tid, msdu, desc);
    // The first MSDU's verdict stands for its MPDU; a list never starts without one.
    if (first_of_list || htt_rx_msdu_first_msdu_flag(htt, desc)) filtered = ol_rx_filter(vdev, peer, msdu, desc);
    first_of_list = false;
    // `discard` counts for one MSDU, `filtered` for the whole MPDU. Of three MSDUs in one MPDU, a
    // discard mark on the second still delivers the first and third; a filtered first drops all
    // three.
    if (!discard && !filtered) {
      CountDelivered(vdev, peer, msdu, desc);
      ol_txrx_prot_an_log_frame(pdev->prot_an_rx_sent, yvf_nbuf_data(msdu), yvf_nbuf_len(msdu));
      Append(&head, &tail, msdu);
    } else {
      msdu->next = nullptr;
      __yvf_nbuf_free(msdu);
    }
    msdu = next;
  }
  if (head != nullptr) HandToPort(vdev, peer, tid, head);
}

VOID ol_rx_in_order_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus) {
  if (vdev == nullptr || peer == nullptr) {
    TXRX_PRINT(1, "TXRX: %s: Invalid peer or vdev\n", "ol_rx_in_order_deliver");
    // Nobody is left to take them.
    if (vdev != nullptr) ol_rx_frames_free(vdev->pdev->htt_pdev, msdus);
    return;
  }
  // An empty list is still passed on, as a null head. If every frame of a non-empty list fails its
  // MIC, no call is made.
  if (msdus == nullptr) {
    if (vdev->rx != nullptr) vdev->rx(vdev->osif_vdev, peer->local_id, nullptr, (UCHAR)tid);
    return;
  }
  ol_txrx_pdev* pdev = vdev->pdev;
  htt_instance* htt = pdev->htt_pdev;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  for (yvf_nbuf_t msdu = msdus; msdu != nullptr;) {
    yvf_nbuf_t next = msdu->next;
    PVOID desc = htt_rx_msdu_desc_retrieve(htt, msdu);
    SafeModeTrim(vdev, msdu);
    if (htt_rx_msdu_mic_err(htt, desc)) {
      // The report reads the frame's bytes, so it must precede the free.
      ol_rx_err(pdev->ctrl_pdev, vdev->vdev_id, peer->mac_addr, tid, 0, OL_RX_ERR_TKIP_MIC, yvf_nbuf_data(msdu),
                yvf_nbuf_len(msdu));
      msdu->next = nullptr;
      htt_rx_frame_free(htt, msdu);
    } else {
      CountDelivered(vdev, peer, msdu, desc);
      Append(&head, &tail, msdu);
    }
    msdu = next;
  }
  if (head != nullptr) HandToPort(vdev, peer, tid, head);
}

VOID ol_rx_discard(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG, yvf_nbuf_t msdus) {
  const UCHAR* m = peer->mac_addr;
  while (msdus != nullptr) {
    yvf_nbuf_t next = msdus->next;
    TXRX_PRINT(3, "TXRX: discard rx %p from partly-deleted peer %p (%02x:%02x:%02x:%02x:%02x:%02x)\n", msdus, peer,
               m[0], m[1], m[2], m[3], m[4], m[5]);
    msdus->next = nullptr;
    htt_rx_frame_free(vdev->pdev->htt_pdev, msdus);
    msdus = next;
  }
}

VOID ol_rx_fwd_check_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus) {
  htt_instance* htt = vdev->pdev->htt_pdev;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  for (yvf_nbuf_t msdu = msdus; msdu != nullptr;) {
    yvf_nbuf_t next = msdu->next;
    PVOID desc = htt_rx_msdu_desc_retrieve(htt, msdu);
    // A discard mark counts here only together with the forward mark. Without it the frame goes
    // on, and only `ol_rx_deliver` tests for discard again.
    if (htt_rx_msdu_forward(htt, desc)) {
      // The data path sends nothing back to the air: the forward mark only classifies the frame.
      __yvf_nbuf_set_class(msdu, (UCHAR)tid);
      if (htt_rx_msdu_discard(htt, desc)) {
        msdu->next = nullptr;
        htt_rx_frame_free(htt, msdu);
        msdu = next;
        continue;
      }
    }
    Append(&head, &tail, msdu);
    msdu = next;
  }
  if (head == nullptr) return;
  if (htt->rx_full_reorder_offload) {
    ol_rx_in_order_deliver(vdev, peer, tid, head);
  } else {
    ol_rx_deliver(vdev, peer, tid, head);
  }
}

VOID ol_rx_igmp_to_node(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdu, PVOID) {
  // The protocol octet is at byte 41, so 42 bytes are needed; the value 2 is IGMP.
  if (EtherType(msdu) != kEtherIpv4 || yvf_nbuf_len(msdu) < kIpAt + 10) return;
  if (yvf_nbuf_data(msdu)[kIpAt + 9] != 2) return;
  ol_rx_node_frame_callback(vdev->pdev->ctrl_pdev, vdev->vdev_id, peer->mac_addr, tid, 0, 0, msdu);
}

ULONG ol_rx_monitor_deliver(ol_txrx_pdev* pdev, yvf_nbuf_t msdus, ULONG take) {
  ol_txrx_vdev* mon = pdev->monitor_vdev;
  if (mon == nullptr) return 0xFFFFFFFFu;
  yvf_nbuf_t frame = htt_rx_restitch_mpdu_from_msdus(pdev->htt_pdev, msdus, pdev->rx_mon_recv_status, take);
  // A failed restitch also returns 0: the error value means only that no monitor port is set.
  if (frame == nullptr) return 0;
  if (mon->monitor_callback != nullptr) {
    mon->monitor_callback(mon->osif_vdev, frame, pdev->rx_mon_recv_status);
  } else {
    ol_rx_frames_free(pdev->htt_pdev, frame);
  }
  return 0;
}
