// The host data path's receive side below TAL: the handlers of the target's receive indications, the per-TID
// reorder arrays with their flush, release and replay check, and the delivery functions that filter frames and hand
// them to the port's receive callback.
#pragma once

#include "datapath/dp_neighbours.h"
#include "datapath/htt_rx.h"

// The peer's security entries.
#define OL_RX_SEC_MCAST 0u
#define OL_RX_SEC_UCAST 1u

#define OL_RX_INVALID_TID 31u
#define OL_RX_SEQ_NONE 0x1000u
#define OL_RX_MAX_WINDOW 64u

// Receive indication statuses and the error types counted for them.
#define HTT_RX_IND_MPDU_STATUS_OK 1u
#define HTT_RX_IND_MPDU_STATUS_PEER_INVALID 5u
#define HTT_RX_IND_MPDU_STATUS_TKIP_MIC_ERR 9u
#define OL_RX_ERR_DEFRAG_MIC 0u
#define OL_RX_ERR_PN 1u
#define OL_RX_ERR_UNKNOWN_PEER 2u
#define OL_RX_ERR_TKIP_MIC 4u
#define OL_RX_ERR_PRIVACY 11u
#define OL_RX_ERR_FRAG 12u
#define OL_RX_ERR_NONE 0xFFu

// Data-path events raised on the receive side.
#define WDI_EVENT_RX_DESC_REMOTE 258u
#define WDI_EVENT_RX_PEER_INVALID 261u

// What event 261 carries.
typedef struct ol_rx_peer_invalid_event {
  yvf_nbuf_t msdu;
  PUCHAR wh;
  UCHAR vdev_id;
} ol_rx_peer_invalid_event;

// 1 accept, 4 duplicate or older than the last counted sequence number.
ULONG ol_rx_dup_seq_check(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG seq);

// ----- Reorder (datapath/ol_rx_reorder.cpp) -----------------------------------------------------------------------------
VOID ol_rx_reorder_store_mpdu(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG seq, yvf_nbuf_t head,
                              yvf_nbuf_t tail);
// action 0 releases to the peer's delivery function, 1 discards.
VOID ol_rx_reorder_flush_range(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, ULONG start, ULONG end,
                               ULONG action);
VOID ol_rx_reorder_release_range(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, ULONG start, ULONG end);
// The MSDUs whose MPDUs pass the replay check (the others are freed and reported).
yvf_nbuf_t ol_rx_pn_check_list(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
// 1 when the MPDU's packet number is a replay under its key (reported and counted as one, not freed); its key's
// last packet number does not move either way. For MPDUs that must not count as anything else when replayed.
ULONG ol_rx_pn_replayed(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t mpdu_head);
// Whether the slot holds the fragments of an MPDU (rather than whole MPDUs, or nothing).
ULONG ol_rx_slot_holds_fragments(htt_instance* htt, const ol_rx_reorder_array_elem& slot);
// Frees the fragments held in the slot of `seq` (whole MPDUs waiting there stay).
VOID ol_rx_frag_flush(htt_instance* htt, ol_txrx_peer* peer, ULONG tid, ULONG seq);
// The slot count of a window: the smallest power of two not below it (1 for 0 and 1), at most 64.
ULONG ol_rx_reorder_array_size(ULONG win_sz);

// ----- Defragmentation (datapath/ol_rx_defrag.cpp) ---------------------------------------------------------------------
// 24, or 30 with both DS bits; 2 more for QoS data, 6 with the Order bit.
ULONG ol_rx_defrag_hdrlen(const UCHAR* wh);
VOID ol_rx_reorder_store_frag(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, ULONG seq, yvf_nbuf_t frag);
// Inserts by fragment number (a repeated number is freed); `all_present` 1 once 0..n are there with the last.
VOID ol_rx_frag_insert(htt_instance* htt, yvf_nbuf_t* head, yvf_nbuf_t* tail, yvf_nbuf_t frag, PULONG all_present);
VOID ol_rx_defrag(ol_txrx_pdev* pdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t frags);
// The fragments joined into the first one (null, all freed, when they do not fit one receive buffer).
yvf_nbuf_t ol_rx_defrag_join(htt_instance* htt, yvf_nbuf_t frags, ULONG hdrlen);
// 1 with the MIC of `data_len` bytes behind the header in `mic`; 0 when the frame is too short for them.
ULONG ol_rx_michael_mic(const UCHAR* key, yvf_nbuf_t frame, ULONG hdrlen, ULONG data_len, PUCHAR mic);
VOID ol_rx_defrag_qos_strip(yvf_nbuf_t frame, ULONG hdrlen);

// ----- Delivery (datapath/ol_rx_deliver.cpp) ----------------------------------------------------------------------------
// 1 drop, 0 accept.
ULONG ol_rx_filter(ol_txrx_vdev* vdev, ol_txrx_peer* peer, yvf_nbuf_t msdu, PVOID rx_desc);
VOID ol_rx_fwd_check_deliver(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
// 0, or 0xFFFFFFFF when no monitor port is set.
ULONG ol_rx_monitor_deliver(ol_txrx_pdev* pdev, yvf_nbuf_t msdus, ULONG take);
VOID ol_rx_frames_free(htt_instance* htt, yvf_nbuf_t msdus);
VOID ol_rx_igmp_to_node(ol_txrx_vdev* vdev, ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdu, PVOID rx_desc);
