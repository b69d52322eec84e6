// The HTT receive ring and the receive descriptor (datapath/htt_rx.cpp).
#pragma once

#include "datapath/ol_txrx.h"

#define HTT_RX_DESC_SIZE 252u         // the descriptor in front of a buffer's data
#define HTT_RX_MAX_DATA 1668u         // data bytes of one buffer
#define HTT_RX_DESC_WIFI_HDR 188u     // the copy of the MPDU's 802.11 header
#define HTT_RX_OFFLOAD_HDR_SIZE 7u    // {length, peer id, vdev id, TID, firmware byte} of an offloaded MSDU
#define HTT_RX_OFFLOAD_FLAG 0x40u     // offload byte (the buffer's rx_flags): the MSDU was offloaded

// An entry of the bus-address hash; block entries go back to their bucket's free set, single ones are freed.
typedef struct htt_rx_hash_entry {
  ULONG paddr;
  ULONG ring_idx;  // the ring index the buffer was posted at (HTT_RX_NO_RING_IDX when inserted by address alone)
  yvf_nbuf_t netbuf;
  UCHAR fromlist;
  struct htt_rx_hash_entry* next;
} htt_rx_hash_entry;

#define HTT_RX_NO_RING_IDX 0xFFFFFFFFu

typedef struct htt_rx_hash_bucket {
  htt_rx_hash_entry* listhead;
  htt_rx_hash_entry* entries;  // the bucket's block of preloaded entries
  // Bit e set: entries[e] is free. A free entry is found from the bucket alone: a list threaded through the free
  // entries made every insert wait for a load from an entry last touched a ring of buffers ago.
  ULONG free_mask;
} htt_rx_hash_bucket;

// What the receive status fill reads from a descriptor.
typedef struct htt_rx_status {
  UCHAR signal[7];   // descriptor bytes 60, 64, 68, 61, 65, 69, 76
  UCHAR bandwidth;
  UCHAR short_gi;
  UCHAR streams;
  UCHAR mcs;
  UCHAR rate_code;
  UCHAR extra;
  UCHAR status_flag;
  ULONG tsf;
  USHORT seq;
} htt_rx_status;

// The pop and the MPDU-descriptor reader of the mode in use; one table for the driver, set by every attach.
typedef ULONG (*htt_rx_pop_fn)(htt_instance* pdev, yvf_nbuf_t msg, yvf_nbuf_t* head, yvf_nbuf_t* tail);
typedef PVOID (*htt_rx_desc_fn)(htt_instance* pdev, yvf_nbuf_t msdu);
typedef struct htt_rx_operations {
  htt_rx_pop_fn amsdu_pop;
  htt_rx_desc_fn mpdu_desc_list_next;
} htt_rx_operations;
extern htt_rx_operations htt_rx_ops;

// 0, or 1 when an allocation failed (nothing is left allocated).
LONG htt_rx_attach(htt_instance* pdev);
VOID htt_rx_detach(htt_instance* pdev);
// Posts up to `num` buffers from the host index on; a shortage arms the 50-ms refill timer.
VOID htt_rx_ring_fill_n(htt_instance* pdev, LONG num);
// Fills the ring up to its fill level unless a refill is already running.
VOID htt_rx_ring_replenish(htt_instance* pdev);
VOID htt_rx_refill_timer_cb(htt_instance* pdev);

LONG htt_rx_hash_init(htt_instance* pdev);
LONG htt_rx_hash_list_insert(htt_instance* pdev, ULONG paddr, yvf_nbuf_t netbuf);
// Takes the buffer posted at `paddr` out of the hash; null (logged) when none is.
yvf_nbuf_t htt_rx_hash_list_lookup(htt_instance* pdev, ULONG paddr);
VOID htt_rx_hash_deinit(htt_instance* pdev);

// Pops one MPDU's MSDUs (partial offload, RX_IND or FRAG_IND) in ring order: 1 when an MSDU spans several buffers.
// The list is empty when no buffer is posted.
ULONG htt_rx_amsdu_pop_ll(htt_instance* pdev, yvf_nbuf_t msg, yvf_nbuf_t* head, yvf_nbuf_t* tail);
// Marks the buffer at the read index as the last MSDU of its MPDU (the target leaves a raw fragment unflagged), so
// that the pop of a fragment indication takes that one buffer and nothing behind it.
VOID htt_rx_frag_mark_last(htt_instance* pdev);
// Pops the MSDUs of an RX_IN_ORD_PADDR_IND by bus address: 1, or 0 (nothing popped) when the message is cut or an
// address was never posted.
ULONG htt_rx_amsdu_rx_in_order_pop_ll(htt_instance* pdev, yvf_nbuf_t msg, yvf_nbuf_t* head, yvf_nbuf_t* tail);
// One offloaded MSDU at the read index with its record's fields: 0, or 0xFFFFFFFF when no buffer is posted.
ULONG htt_rx_offload_msdu_pop(htt_instance* pdev, yvf_nbuf_t msg, PULONG vdev_id, PULONG peer_id, PULONG tid,
                              PUCHAR fw_desc, yvf_nbuf_t* head, yvf_nbuf_t* tail);

PVOID htt_rx_msdu_desc_retrieve(htt_instance* pdev, yvf_nbuf_t msdu);
PVOID htt_rx_mpdu_desc_list_next(htt_instance* pdev, yvf_nbuf_t msdu);
ULONG htt_rx_mpdu_desc_seq_num(htt_instance* pdev, PVOID desc);
ULONG htt_rx_mpdu_is_encrypted(htt_instance* pdev, PVOID desc);
// The index (0..3) of the key the MPDU was decrypted with (word 3 bits 30-31; 0 from a target that does not fill it).
ULONG htt_rx_mpdu_desc_key_idx(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_first_msdu_flag(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_last_msdu_flag(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_is_wlan_mcast(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_frag_flag(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_discard(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_forward(htt_instance* pdev, PVOID desc);
ULONG htt_rx_msdu_mic_err(htt_instance* pdev, PVOID desc);
VOID htt_rx_msdu_actions(htt_instance* pdev, PVOID desc, PULONG discard, PULONG forward, PULONG inspect);
PUCHAR htt_rx_mpdu_wifi_hdr_retrieve(htt_instance* pdev, PVOID desc);
// The PN of `bits` (24, 48 or 128) little-endian into `pn`; other lengths leave it unset.
VOID htt_rx_mpdu_desc_pn(htt_instance* pdev, PVOID desc, PUCHAR pn, ULONG bits);
VOID htt_rx_desc_rx_status(yvf_nbuf_t msdu, htt_rx_status* status);
VOID htt_rx_frame_free(htt_instance* pdev, yvf_nbuf_t frame);

// What the monitor rebuild leaves for the monitor callback (the channel is set by the data path's channel change).
typedef struct htt_rx_mon_status {
  ULONG chan_freq;
  ULONG rssi;
  ULONG rate;
  ULONG reserved;
  ULONGLONG tsf;
} htt_rx_mon_status;
// One frame of the MPDU's MSDUs with its receive status in `status` (an htt_rx_mon_status), or null. Only with
// `take` set are the MSDUs used (and consumed, also when the result is null).
yvf_nbuf_t htt_rx_restitch_mpdu_from_msdus(htt_instance* pdev, yvf_nbuf_t msdus, PVOID status, ULONG take);
VOID __yvf_nbuf_trim_tail(yvf_nbuf_t buf, ULONG size);
