// The host data path's records and calls: the data-path device `ol_txrx_pdev` (also the TAL context the platform
// holds), its ports `ol_txrx_vdev` and peers `ol_txrx_peer`, the transmit descriptors `ol_tx_desc`, the TAL's
// per-frame transmit record `TX_MSDU` and its pools, the HTT instance, data-path events and the protocol
// analyzer. One header, because the records refer to each other throughout.
#pragma once

#include "core/adapter.h"
#include "core/nbuf.h"
#include "core/os_services.h"
#include "platform/ndis/ndis_dma.h"
#include "platform/ndis/ndis_wdi_data.h"
#include "ports/nic.h"
#include "ports/port_services.h"
#include "transport/htc.h"

struct ol_cvn_softc;
struct ieee80211_vap;
struct ol_txrx_pdev;
struct ol_txrx_vdev;
struct ol_txrx_peer;
struct ol_tx_desc;
struct htt_instance;
struct pktlog_device;

#define OL_TXRX_TAG VK_TAG('C', 'v', 'n', 'H')    // records
#define OL_TXRX_POOL_TAG VK_TAG('C', 'v', 'n', 'M')  // lookaside lists and DMA records
#define OL_TXRX_NBL_TAG VK_TAG('C', 'v', 'n', 'G')   // the transmit NET_BUFFER_LIST pool

// ----- Logging -----------------------------------------------------------------------------------------------------
// The data path's own print level is 3: a message of level n is written when n <= 3.
#define OL_TXRX_PRINT_LEVEL 3u
#define TXRX_PRINT(level, ...)                                                    \
  do {                                                                            \
    if ((ULONG)(level) <= OL_TXRX_PRINT_LEVEL) MpLogPrint(0, "OL", nullptr, __VA_ARGS__); \
  } while (0)
// Transmit detail (debug-component bit 2) and pool messages (bit 4).
#define OL_TXRX_COMPONENT_TX 0x4u
#define OL_TXRX_COMPONENT_POOLS 0x10u
#define TXRX_DETAIL(...)                                                                      \
  do {                                                                                        \
    if (MPGlobalDebugComponents & OL_TXRX_COMPONENT_TX) MpLogPrint(0, "OL", nullptr, __VA_ARGS__); \
  } while (0)
// HTT message traces: bit 3 of the HTT print-control mask.
extern volatile ULONG htt_print_ctrl_mask;
#define HTT_PRINT_MSG_BIT 0x8u
#define HTT_MSG_LOG(...)                                                                        \
  do {                                                                                          \
    if (htt_print_ctrl_mask & HTT_PRINT_MSG_BIT) MpLogPrint(0, "OL", nullptr, __VA_ARGS__);      \
  } while (0)

// ===== TAL ===========================================================================================================

#define TAL_TX_SG_LISTS 4u             // scatter-gather lists per record, one per NET_BUFFER
#define TAL_TX_MAX_FRAGS 16u
#define TAL_TX_WBUF_LENGTH 2500u
#define TAL_TX_HEADER_SIZE 16u         // push records of the buffer layer
#define TAL_TX_TRAILER_SIZE 8u         // trailer buffers appended as an extra MDL
#define TAL_TX_FRAGMENT_SIZE 3852u     // driver-built frames
#define TAL_TX_PENDING_PREALLOC 128u
#define TAL_TX_IDS_PER_ENTRY 64u
#define TAL_WAIT_PENDING_LIMIT_100NS 10240000ull  // 1.024 s
#define TAL_PEER_ID_SELF_BASE 0xFFFEu
#define TAL_PEER_ID_GROUP_BASE 0xFFFDu
#define TAL_MAX_PERF_BYTES 0x1900000u
#define TAL_DEFAULT_RES_BYTES 0x1400000u
#define TAL_TIMER_PERIOD_MS 1000u
#define TAL_SHORT_TIMER_RESOLUTION 10000u  // 1 ms in 100-ns units

// TX_MSDU state flags (16 bits).
#define TX_MSDU_STATE_ISSUED 0x4u      // every NET_BUFFER was issued for mapping
#define TX_MSDU_STATE_MAP_FAILED 0x8u
#define TX_MSDU_STATE_HAS_NBL 0x20u
#define TX_MSDU_STATE_INTERNAL 0x40u   // a driver-built frame with its own NET_BUFFER_LIST
#define TX_MSDU_STATE_FAILED 0x100u    // the frame failed (completion reports it)
// TX_MSDU flags word.
#define TX_MSDU_FLAG_DESC_READY 0x4u

// The per-frame transmit record. It begins with the buffer layer's record, so that the frame's wbuf and the
// record are one pointer.
typedef struct _TX_MSDU {
  wbuf Wbuf;                          // type 0 (platform frame) or 5 (driver-built frame)
  LIST_ENTRY Link;                    // on the free list
  struct _TX_MSDU* BatchNext;         // next record of the same send batch
  struct _TX_MSDU* BatchHead;
  volatile LONG BatchCount;           // on the batch head: records not yet handed on
  ULONG FragCount;
  ULONG FragAddr[TAL_TX_MAX_FRAGS];
  USHORT FragLen[TAL_TX_MAX_FRAGS];
  PUCHAR FrameData;
  PUCHAR Header;
  ULONG SendMode;
  ULONG DownloadWord;                 // 0 for a data frame
  volatile LONG InFlight;             // scatter-gather requests not completed, plus the record's own reference
  USHORT State;                       // TX_MSDU_STATE_*
  ULONG Flags;                        // TX_MSDU_FLAG_*
  PADAPTER Adapter;
  struct ol_txrx_pdev* Pdev;
  PUCHAR SgBuffers;                   // TAL_TX_SG_LISTS list buffers of the pdev's list size
  volatile LONG SgListCount;          // lists received (the platform's callbacks may race)
  USHORT SgIssued;                    // NET_BUFFERs issued for mapping so far
  PSCATTER_GATHER_LIST SgLists[TAL_TX_SG_LISTS];
  UCHAR DmaContext[DMA_TRANSFER_CONTEXT_SIZE_V1];
  PNET_BUFFER_LIST Nbl;
  struct ol_tx_desc* TxDesc;
  PMP_PORT Port;
  USHORT DescId;                      // the descriptor id of the frame while HTT holds it
  PVOID PushHeader;                   // the buffer layer's push record (header room added in front)
  PVOID TrailerBuffer;                // an 8-byte trailer appended as an extra MDL, and that MDL
  PMDL TrailerMdl;
  // Driver-built frames and injected management frames.
  PUCHAR FragmentBuffer;
  PMDL Mdl;
  ULONG MdlByteCount;
  ULONG MdlByteOffset;
  PNET_BUFFER_LIST InternalNbl;
  wbuf_t MgmtFrame;                   // an injected management frame (its own buffer)
  struct ol_txrx_vdev* Vdev;
  ULONG MgmtType;
  ULONG RateFlag;
} TX_MSDU, *PTX_MSDU;

// A record's port is written by the thread that owns the record and, for any record, by a port that goes away
// (MpTxMSDUForgetPort): every write and that scan go through atomic accesses.
inline VOID TxMsduSetPort(PTX_MSDU r, PMP_PORT port) { WritePointerRelease((PVOID volatile*)&r->Port, port); }

// The record of a frame's NET_BUFFER_LIST (kept in its first miniport word) and back.
#define TAL_NBL_RECORD(nbl) ((PTX_MSDU)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0])
#define TAL_NBL_VDEV(nbl) ((struct ol_txrx_vdev*)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1])

typedef struct tal_port_entry {
  USHORT port_id;
  ULONG slot;
  USHORT self_peer_id;
  USHORT group_peer_id;
} tal_port_entry;

typedef struct tal_tx_pending_entry {
  LIST_ENTRY link;
  struct tal_tx_pending_entry* next_free;
  ULONG status;
  USHORT frame_ids[TAL_TX_IDS_PER_ENTRY];
  USHORT count;
} tal_tx_pending_entry;

// The TAL's fields of the data-path device.
typedef struct tal_pdev {
  PADAPTER adapter;
  NDIS_HANDLE platform_handle;
  ULONG adapter_word;                 // the adapter's driver mode at initialisation
  NDIS_WDI_DATA_API callbacks;
  WDI_TXRX_START_PARAMETERS start_params;
  UCHAR port_slots;
  tal_port_entry** port_table;
  PMP_TIMER timer;
  ULONG max_perf;
  ULONG short_res;
  ULONG dynamic_timer_res;
  ULONG bytes_this_second;
  NDIS_SPIN_LOCK tal_lock;            // the byte counter and the completion list
  UCHAR chan_in_use;
  // Transmit engine.
  BOOLEAN tx_up;
  NPAGED_LOOKASIDE_LIST header_list;
  NPAGED_LOOKASIDE_LIST mdl_list;
  NPAGED_LOOKASIDE_LIST frag_list;
  NDIS_HANDLE nbl_pool;
  PTX_MSDU msdus;
  ULONG msdu_count;
  LIST_ENTRY msdu_free;
  NDIS_SPIN_LOCK msdu_lock;
  LONG msdu_free_count;               // records on msdu_free (changes with the list, under msdu_lock)
  PUCHAR sg_buffers;
  ULONG sg_list_size;
  LIST_ENTRY compl_list;
  tal_tx_pending_entry* entry_free;
  NDIS_SPIN_LOCK entry_lock;
  ULONG entry_total;                  // entries allocated (the pool's high-water mark)
  HANDLE compl_thread;
  KEVENT compl_started;
  KEVENT compl_stop;
  KEVENT compl_work;
  // The receive engine (its owner's record).
  PVOID rx;
} tal_pdev;

// ===== HTT ===========================================================================================================

#define HTT_HOST_VERSION_MAJOR 3u
#define HTT_HOST_VERSION_MINOR 26u
#define HTT_TX_DESC_ELEM_SIZE 168u
#define HTT_TX_DESC_FRAG_OFFSET 24u      // the element's fragment list
#define HTT_TX_DESC_WORD0_OFFSET 8u      // HTC header room comes first
#define HTT_TX_DESC_LEN 16u
#define HTT_TX_FRAGS_MAX 16u
#define HTT_HTC_PKT_PREALLOC 100u
#define HTT_MGMT_DOWNLOAD_LEN 88u
#define HTT_RX_BUF_SIZE 1920u
#define HTT_STATS_MASK_LIMIT 0x10000u

// Host-to-target message types.
#define HTT_H2T_MSG_TYPE_VERSION_REQ 0u
#define HTT_H2T_MSG_TYPE_TX_FRM 1u
#define HTT_H2T_MSG_TYPE_RX_RING_CFG 2u
#define HTT_H2T_MSG_TYPE_STATS_REQ 3u
#define HTT_H2T_MSG_TYPE_AGGR_CFG 5u
#define HTT_H2T_MSG_TYPE_AGGR_CFG_EX 10u

// Target-to-host message types.
#define HTT_T2H_MSG_TYPE_VERSION_CONF 0u
#define HTT_T2H_MSG_TYPE_RX_IND 1u
#define HTT_T2H_MSG_TYPE_RX_FLUSH 2u
#define HTT_T2H_MSG_TYPE_PEER_MAP 3u
#define HTT_T2H_MSG_TYPE_PEER_UNMAP 4u
#define HTT_T2H_MSG_TYPE_RX_ADDBA 5u
#define HTT_T2H_MSG_TYPE_RX_DELBA 6u
#define HTT_T2H_MSG_TYPE_TX_COMPL_IND 7u
#define HTT_T2H_MSG_TYPE_PKTLOG 8u
#define HTT_T2H_MSG_TYPE_RX_FRAG_IND 10u
#define HTT_T2H_MSG_TYPE_SEC_IND 11u
// A security indication long enough to carry the group key index word.
#define HTT_SEC_IND_KEY_IDX_BYTES 32u
#define HTT_T2H_MSG_TYPE_TX_INSPECT_IND 13u
#define HTT_T2H_MSG_TYPE_MGMT_TX_COMPL_IND 14u
#define HTT_T2H_MSG_TYPE_TX_CREDIT_UPDATE_IND 15u
#define HTT_T2H_MSG_TYPE_RX_PN_IND 16u
#define HTT_T2H_MSG_TYPE_RX_OFFLOAD_DELIVER_IND 17u
#define HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND 18u

// Packet types of a transmit descriptor.
#define HTT_PKT_TYPE_NATIVE_WIFI 1u
#define HTT_PKT_TYPE_MGMT 3u
#define HTT_TX_EXT_TID_MGMT 17u
#define HTT_INVALID_PEER 0xFFFFu

typedef VOID (*htt_tx_compl_fn)(PVOID context, LONG status, yvf_nbuf_t frame, USHORT desc_id);

typedef struct htt_htc_pkt {
  union {
    struct htt_htc_pkt* next;  // while free
    PVOID pdev_ctxt;           // while in use: the completion's context
  } u;
  HTC_PACKET htc_pkt;
  htt_tx_compl_fn completion;
  USHORT msdu_id;              // 0xFFFF for messages
} htt_htc_pkt;

// The receive ring's state the configuration message reads (the ring itself belongs to the receive side).
typedef struct htt_rx_ring_state {
  PULONG paddrs_ring;           // ring of buffer bus addresses
  ULONG base_paddr;
  ULONG size;                   // entries
  ULONG size_mask;
  ULONG fill_level;
  volatile LONG fill_cnt;
  PULONG alloc_idx_vaddr;       // the host index word (its shadow the target reads)
  ULONG alloc_idx_paddr;
  ULONG sw_rd_idx;
  PVOID buf_array;              // buffers by ring index (partial reorder offload)
  struct htt_rx_hash_bucket* hash_table;  // buffers by bus address (full reorder offload)
  struct htt_rx_posted* posted; // full reorder offload: what each ring index was filled with, to prefetch from
  ULONG posted_next;            // the ring index whose buffer the target is expected to hand back next
  NDIS_SPIN_LOCK hash_lock;
  PULONG target_idx_vaddr;      // the target's word of full reorder offload
  ULONG target_idx_paddr;
  PMP_TIMER refill_timer;
  volatile LONG refill_guard;
  ULONG fw_desc_offset;
  ULONG mpdu_range_offset;      // of the indication being processed, in 32-bit words
  ULONG fw_desc_bytes_consumed;
} htt_rx_ring_state;

typedef struct htt_instance {
  struct ol_cvn_softc* ctrl_pdev;
  struct ol_txrx_pdev* txrx_pdev;
  HTCTargetState* htc_pdev;
  NIC_DEV* osdev;
  ULONG htc_endpoint;
  htt_htc_pkt* htt_htc_pkt_freelist;
  NDIS_SPIN_LOCK htt_tx_mutex;
  ULONG is_high_latency;
  ULONG rx_full_reorder_offload;
  UCHAR tgt_ver_major;
  UCHAR tgt_ver_minor;
  htt_rx_ring_state rx_ring;
  struct {
    ULONG size;
    ULONG pool_elems;
    ULONG alloc_cnt;
    PVOID pool_vaddr;
    ULONG pool_paddr;
    ULONG pool_bytes;
    BOOLEAN from_dma_adapter;
    PUCHAR aligned_vaddr;
    ULONG aligned_paddr;
    ULONG align_offset;
    PUCHAR freelist;
  } tx_descs;
  ULONG download_len;
  htt_tx_compl_fn tx_send_complete_part2;
  ULONG htc_err_cnt;
  ULONG pktlog_enable;
  LONG (*rx_ring_cfg_msg)(struct htt_instance* pdev);
  ULONG htc_pkt_total;           // packets allocated (all stay on the free list until the instance goes)
  // 1 once the start has built the receive side and is about to tell the target of its ring; 0 again when the stop
  // frees it. Receive indications handed up meanwhile name buffers of a ring that is gone (the stop's hold leaves
  // them on the receive engine) and are dropped: taken against a new ring they would pop its fresh buffers.
  // Last, away from the receive ring's fields the hot path reads.
  volatile LONG rx_live;
} htt_instance;

// ===== Host data path ================================================================================================

#define OL_TXRX_NUM_EXT_TIDS 19u
#define OL_TXRX_NUM_LOCAL_PEER_IDS 41u
#define OL_TXRX_INVALID_LOCAL_PEER_ID 0xFFFFu
#define OL_TXRX_MAX_TARGET_PEER_IDS 8u
#define OL_TXRX_MGMT_NUM_TYPES 8u
#define OL_TXRX_NUM_CIPHER_TYPES 11u
// Replay-state spaces of a peer: one per pairwise key index (0 and 1: WAPI keeps two pairwise keys side by side
// across a unicast rekey), then one per group key index (0..3).
#define OL_RX_PN_SPACE_UCAST 0u
#define OL_RX_NUM_PAIRWISE_KEYS 2u
#define OL_RX_PN_SPACE_GROUP (OL_RX_PN_SPACE_UCAST + OL_RX_NUM_PAIRWISE_KEYS)
#define OL_RX_NUM_GROUP_KEYS 4u
#define OL_RX_PN_SPACES (OL_RX_PN_SPACE_GROUP + OL_RX_NUM_GROUP_KEYS)
// The key index a security indication carries when it names none (a target that does not tell).
#define OL_RX_KEY_IDX_UNKNOWN 0xFFFFFFFFu
#define OL_TXRX_MAX_PRIVACY_FILTERS 4u
#define OL_TX_DESC_KIND_DATA 0u
#define OL_TX_DESC_KIND_MGMT_BASE 5u

// Peer flags.
#define OL_TXRX_PEER_FLAG_SELF 0x2u
#define OL_TXRX_PEER_FLAG_VALID 0x4u

// Peer states.
#define OL_TXRX_PEER_STATE_DISC 1u
#define OL_TXRX_PEER_STATE_CONN 2u
#define OL_TXRX_PEER_STATE_AUTH 3u

// Operating modes of a port.
#define wlan_op_mode_unknown 0u
#define wlan_op_mode_ap 1u
#define wlan_op_mode_ibss 2u
#define wlan_op_mode_sta 3u

// Pause reasons.
#define OL_TXQ_PAUSE_REASON_FW 1u
#define OL_TXQ_PAUSE_REASON_THERMAL 2u
#define OL_TXQ_PAUSE_REASON_FW_ALT 3u

// Descriptor flags.
#define OL_TX_DESC_FLAG_DOWNLOAD 0x1u
#define OL_TX_DESC_FLAG_COMPLETION 0x2u
#define OL_TX_DESC_FLAG_TAL 0x4u
// A discard gave the frame's send completion while HTC still held it: HTC's transfer completion reports it as
// discarded.
#define OL_TX_DESC_FLAG_DISCARDED 0x8u
#define OL_TX_DESC_IN_USE_PENDING 2

// Data-path event ids.
#define WDI_EVENT_BASE 256u
#define WDI_EVENT_TX_STATUS 256u
#define WDI_EVENT_RX_DESC 257u
#define WDI_EVENT_RX_DESC_REMOTE 258u
#define WDI_EVENT_RATE_FIND 259u
#define WDI_EVENT_RATE_UPDATE 260u
#define WDI_EVENT_RX_PEER_INVALID 261u
#define WDI_NUM_EVENTS 6u
#define WDI_EVENT_LIST_SLOTS 8u   // room for more ids than the six used
#define WDI_EVENT_DETACH_ARG 512u

typedef VOID (*ol_txrx_mgmt_tx_cb)(PVOID context, yvf_nbuf_t frame, LONG status);
typedef ULONG (*ol_txrx_tx_fp)(struct ol_txrx_vdev* vdev, yvf_nbuf_t frames);
typedef VOID (*ol_txrx_rx_fp)(PVOID osif_vdev, USHORT peer_local_id, yvf_nbuf_t msdus, UCHAR tid);
typedef VOID (*ol_txrx_rx_mon_fp)(PVOID osif_vdev, yvf_nbuf_t frame, PVOID rx_status);
typedef ULONG (*ol_txrx_tx_filter_fp)(struct ol_txrx_peer* peer, yvf_nbuf_t frame, USHORT ether_type);
typedef VOID (*ol_rx_deliver_fn)(struct ol_txrx_vdev* vdev, struct ol_txrx_peer* peer, ULONG tid, yvf_nbuf_t msdus);
typedef VOID (*ol_txrx_vdev_delete_cb)(PVOID context);
typedef ULONG (*ol_rx_pn_cmp_fn)(const UCHAR* new_pn, const UCHAR* old_pn, ULONG is_unicast, ULONG opmode);

// The port layer's registration record: it hands the receive callbacks and gets the transmit entries back.
typedef struct ol_txrx_osif_ops {
  ol_txrx_rx_fp rx_std;
  ol_txrx_rx_mon_fp rx_monitor;
  ol_txrx_tx_fp tx_std;
  ol_txrx_tx_fp tx_non_std;
} ol_txrx_osif_ops;

// One reorder record of a peer's TID: a built-in single slot or an array of window-size slots.
typedef struct ol_rx_reorder_array_elem {
  yvf_nbuf_t head;
  yvf_nbuf_t tail;
} ol_rx_reorder_array_elem;
typedef struct ol_rx_reorder {
  ol_rx_reorder_array_elem base;
  ol_rx_reorder_array_elem* array;  // &base, or an allocated array
  USHORT win_sz;
  USHORT win_sz_mask;
  UCHAR num_mpdus;
} ol_rx_reorder;

typedef struct ol_txrx_privacy_filter {
  USHORT ether_type;
  ULONG filter_type;
  ULONG packet_type;
} ol_txrx_privacy_filter;

typedef struct ol_txrx_peer {
  struct ol_txrx_vdev* vdev;
  volatile LONG ref_cnt;
  volatile LONG delete_confirmed;
  ULONG state;
  ol_txrx_tx_filter_fp tx_ethertype_filter;
  USHORT peer_ids[OL_TXRX_MAX_TARGET_PEER_IDS];
  USHORT local_id;
  UCHAR mac_addr[6];
  LIST_ENTRY peer_list_elem;
  LIST_ENTRY hash_list_elem;
  ol_rx_reorder tids_rx_reorder[OL_TXRX_NUM_EXT_TIDS];
  // Replay state per key and TID (spaces OL_RX_PN_SPACE_*): each pairwise and each group key index's, so a
  // frame under one key never moves or resets another key's packet number; the old group key keeps its numbers
  // across a rekey while frames under it are still on their way.
  UCHAR tids_last_pn[OL_RX_PN_SPACES][OL_TXRX_NUM_EXT_TIDS][16];
  UCHAR tids_last_pn_valid[OL_RX_PN_SPACES][OL_TXRX_NUM_EXT_TIDS];
  USHORT tids_next_rel_idx[OL_TXRX_NUM_EXT_TIDS];
  USHORT tids_last_seq[OL_TXRX_NUM_EXT_TIDS];
  USHORT tids_last_cnt_seq[OL_TXRX_NUM_EXT_TIDS];
  struct {
    ULONG sec_type;
    UCHAR michael_key[8];
  } security[2];
  // The Michael key of each group key index: across a rekey the old group key's frames are still on their way and
  // a joined one is checked with its own key, not with the one that replaces it.
  UCHAR group_michael_key[OL_RX_NUM_GROUP_KEYS][8];
  ol_rx_deliver_fn rx_deliver_fn;
  USHORT flags;
  UCHAR param1;
  UCHAR param2;
  UCHAR keyinstalled;
  USHORT map_event_count;
  // The reference set aside at creation for the target's first id, not taken yet. A second own peer of a port has
  // none (the target keeps one peer per address), so any id the target later maps to it holds a reference of its
  // own. Read and written on the target's message path only, after creation.
  UCHAR map_ref_reserved;
} ol_txrx_peer;

typedef struct ol_txrx_vdev {
  struct ol_txrx_pdev* pdev;
  PMP_PORT osif_vdev;
  UCHAR vdev_id;
  UCHAR mac_addr[6];
  LIST_ENTRY vdev_list_elem;
  LIST_ENTRY peer_list;
  ol_txrx_peer* last_real_peer;
  ol_txrx_tx_fp tx;
  ol_txrx_rx_fp rx;
  ol_txrx_rx_mon_fp monitor_callback;
  struct {
    ULONG pending;
    ol_txrx_vdev_delete_cb callback;
    PVOID context;
  } delete_;
  ULONG safemode;
  ULONG drop_unenc;
  ol_txrx_privacy_filter privacy_filters[OL_TXRX_MAX_PRIVACY_FILTERS];
  ULONG num_filters;
  ULONG opmode;
  struct {
    yvf_nbuf_t head;
    yvf_nbuf_t tail;
    ULONG depth;
    NDIS_SPIN_LOCK mutex;
  } txqs;
  UCHAR paused;
  struct {
    ULONG paused_reason;
    NDIS_SPIN_LOCK mutex;
  } pause;
} ol_txrx_vdev;

typedef struct ol_tx_desc {
  union {
    yvf_nbuf_t frame;
    struct ol_tx_desc* next_free;  // while the descriptor is free
  } u;
  PVOID htt_desc;                  // word 0 of the HTT descriptor
  ULONG htt_desc_paddr;            // bus address of the HTT element (8 bytes before word 0)
  volatile LONG in_use;
  ULONG flags;
  ULONG status;
  LIST_ENTRY list;
  UCHAR kind;
  PTX_MSDU tal_record;             // the TAL record the descriptor is linked to
} ol_tx_desc;

// A data-path event subscriber (owned by the subscriber).
typedef struct wdi_event_subscribe_t {
  VOID (*callback)(struct ol_txrx_pdev* pdev, ULONG event, PVOID data);
  VOID (*context)(ULONG reason, ULONG event);  // called (512, event) when the lists are torn down
  struct wdi_event_subscribe_t* priv_next;
  struct wdi_event_subscribe_t* priv_prev;
} wdi_event_subscribe;

// What the subscribers of events 256, 257, 259 and 260 receive: the target's packet-log message (u16 flags, u16
// missed count, u32 log type | size << 16, u32 timestamp, payload) and the number of its bytes that arrived.
typedef struct pktlog_msg_view {
  const UCHAR* data;
  ULONG length;
} pktlog_msg_view;

// Protocol analyzer.
typedef ULONG (*ol_txrx_prot_an_classifier)(const UCHAR* data, ULONG offset);
typedef VOID (*ol_txrx_prot_an_field_print)(ULONG indent, PCSTR name, const UCHAR* data);
typedef struct ol_txrx_prot_an_field {
  struct ol_txrx_prot_an_field* next;
  ULONG offset;
  PCSTR name;
  ol_txrx_prot_an_field_print print;
} ol_txrx_prot_an_field;

#define TXRX_PROT_ANALYZE_ACTION_CLASSIFY 0u
#define TXRX_PROT_ANALYZE_ACTION_PRINT 1u
#define TXRX_PROT_ANALYZE_ACTION_NEW 2u
#define TXRX_PROT_ANALYZE_RATE_COUNT 0u
#define TXRX_PROT_ANALYZE_RATE_TIME 1u

#define OL_TXRX_PROT_AN_KEYED_CHILDREN 4u

typedef struct ol_txrx_prot_an {
  // What a walk reads of every node it passes first, so that a frame of no known protocol (most received ones are
  // not 802.3 at all) touches the root alone: the walk runs for every frame sent and received, on nodes the other
  // threads have long since pushed out of the cache, and each sibling's key read from the sibling was one more miss.
  ULONG count;
  ULONG action;
  ULONG header_length;
  ULONG classifier_offset;
  ol_txrx_prot_an_classifier classifier;
  ULONG keyed_children;  // how many of the first children's keys child_keys holds, in the order of `children`
  ULONG child_keys[OL_TXRX_PROT_AN_KEYED_CHILDREN];
  struct ol_txrx_prot_an* keyed_child[OL_TXRX_PROT_AN_KEYED_CHILDREN];
  struct ol_txrx_prot_an* next;
  struct ol_txrx_prot_an* parent;
  ULONG depth;
  ULONG key;
  PCSTR name;
  struct ol_txrx_prot_an* children;
  ol_txrx_prot_an_field* fields;
  ULONG rate_mode;
  ULONG count_mask;
  ULONG period_ticks;
  ULONG last_print;
  BOOLEAN printed;                 // a print happened (last_print is valid)
} ol_txrx_prot_an;

// Duty-cycle throttle record (configured only).
typedef struct ol_tx_duty_cycle_state {
  ULONG withheld_credits;
  PMP_TIMER timer;
  ULONG period;
  ULONG level;
  ULONG slot;
} ol_tx_duty_cycle_state;
typedef struct ol_tx_duty_cycle {
  ol_tx_duty_cycle_state* state;
  ULONG enabled;
  VOID (*start)(struct ol_tx_duty_cycle* dc);
  VOID (*stop)(struct ol_tx_duty_cycle* dc);
  VOID (*send)(struct ol_tx_duty_cycle* dc);
  VOID (*credit_update)(struct ol_tx_duty_cycle* dc, LONG credits);
  ULONG window_ms;
  ULONG num_slots;
} ol_tx_duty_cycle;
#define OL_TX_DUTY_CYCLE_LEVELS 5u
#define OL_TX_DUTY_CYCLE_SLOTS 20u
extern ULONG ol_tx_duty_cycle_table[OL_TX_DUTY_CYCLE_LEVELS][OL_TX_DUTY_CYCLE_SLOTS];

#define THROTTLE_LEVEL_MAX 4u

typedef struct ol_txrx_pdev {
  tal_pdev tal;                            // first: the TAL context the platform holds
  struct ol_cvn_softc* ctrl_pdev;          // offload_dev
  NIC_DEV* osdev;
  htt_instance* htt_pdev;
  wdi_event_subscribe** wdi_event_list;
  struct pktlog_device* pl_dev;            // the packet log's device (the offload device's), handed over at attach
  PVOID ctrl_handle;
  volatile LONG target_tx_credit;
  LIST_ENTRY vdev_list;
  ol_txrx_peer** peer_id_to_obj_map;
  struct {
    ULONG mask;
    ULONG idx_bits;
    LIST_ENTRY* bins;
  } peer_hash;
  ol_rx_deliver_fn rx_opt_proc;
  struct {
    ol_rx_pn_cmp_fn cmp;
    ULONG pn_len;
  } rx_pn[OL_TXRX_NUM_CIPHER_TYPES];
  struct {
    ol_txrx_mgmt_tx_cb download_cb;
    ol_txrx_mgmt_tx_cb ota_ack_cb;
    PVOID ctxt;
  } tx_mgmt[OL_TXRX_MGMT_NUM_TYPES];
  struct {
    USHORT pool_size;
    USHORT num_free;
    USHORT num_discard;
    USHORT last_discard;
    ol_tx_desc* array;
    ol_tx_desc* freelist;
  } tx_desc;
  ol_txrx_vdev* monitor_vdev;
  PVOID rx_mon_recv_status;
  NDIS_SPIN_LOCK desc_pool_lock;
  NDIS_SPIN_LOCK peer_ref_mutex;           // peer_lock
  NDIS_SPIN_LOCK last_real_peer_mutex;
  NDIS_SPIN_LOCK rx_queue_spinlock;
  ol_txrx_prot_an* prot_an_tx_sent;
  ol_txrx_prot_an* prot_an_rx_sent;
  struct {
    ULONG throttle_period_ms;
    ULONG current_throttle_level;
    ULONG current_throttle_phase;
    UCHAR is_mitigation_stopped;
    PMP_TIMER phase_timer;
    struct {
      ULONG off_ms;
      ULONG on_ms;
    } throttle_time_ms[THROTTLE_LEVEL_MAX];
  } tx_throttle;
  ol_tx_duty_cycle* duty_cycle;
  struct {
    USHORT pool[OL_TXRX_NUM_LOCAL_PEER_IDS + 1];
    USHORT freelist;
    NDIS_SPIN_LOCK lock;
    ol_txrx_peer* map[OL_TXRX_NUM_LOCAL_PEER_IDS];
  } local_peer_ids;
  ULONG cfg_flags;
  ULONG map_flags;                         // bit 0 MAC hash, bit 1 id map
  ULONG max_peer_id;
  ULONG suspended;                         // the data-path suspended flag of the offload device
  BOOLEAN locks_ready;
  BOOLEAN attached;
} ol_txrx_pdev;

#define OL_TXRX_MAP_FLAG_HASH 0x1u
#define OL_TXRX_MAP_FLAG_ID_MAP 0x2u

// ===== Calls =========================================================================================================

// A zeroed tracked block of the device (null when out of memory), recorded with its caller.
PVOID ol_txrx_zalloc_at(NIC_DEV* osdev, SIZE_T size, ULONG tag, PCSTR function, ULONG line);
#define ol_txrx_zalloc(osdev, size, tag) ol_txrx_zalloc_at((osdev), (size), (tag), __func__, __LINE__)

// ----- Configuration queries of the offload device ------------------------------------------------------------------
ULONG ol_cvn_cfg_max_peer_id(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_max_thruput_mbps(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_tx_frags_max(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_rx_full_reorder_offload(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_rx_host_pn_check(struct ol_cvn_softc* scn);
USHORT ol_cvn_cfg_target_tx_credit(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_thermal_period(struct ol_cvn_softc* scn);
ULONG ol_cvn_cfg_frame_type(struct ol_cvn_softc* scn);

// ----- HTT ----------------------------------------------------------------------------------------------------------
htt_instance* htt_attach_part1(ol_txrx_pdev* txrx_pdev, struct ol_cvn_softc* ctrl_pdev, HTCTargetState* htc,
                               NIC_DEV* osdev);
LONG htt_attach_part2(htt_instance* pdev, ULONG desc_pool_size);
LONG htt_target_setup(htt_instance* pdev);
VOID htt_pdev_free(htt_instance* pdev);
VOID htt_instance_free(htt_instance* pdev);
ULONG htt_pkt_dl_len_get(htt_instance* pdev);
htt_htc_pkt* htt_htc_pkt_alloc(htt_instance* pdev);
VOID htt_htc_pkt_free(htt_instance* pdev, htt_htc_pkt* pkt);
PVOID htt_tx_desc_get(htt_instance* pdev, PULONG paddr);
VOID htt_tx_desc_put(htt_instance* pdev, PVOID htt_desc);
VOID htt_tx_desc_frag_ptr_set(htt_instance* pdev, PVOID htt_desc, ULONG paddr, BOOLEAN own_list);
yvf_nbuf_t htt_tx_send_batch(htt_instance* pdev, yvf_nbuf_t head, ULONG count);
ULONG htt_tx_send_one(htt_instance* pdev, yvf_nbuf_t frame, USHORT desc_id);
ULONG htt_tx_send_one_htc(htt_instance* pdev, yvf_nbuf_t frame, USHORT desc_id, ULONG download_len);
VOID htt_flush_htc_endpoint(htt_instance* pdev, BOOLEAN surprise_removed);
// Takes back from HTC at once the frames the copy engines are done with (the HTT pipe is otherwise reaped only when
// a message arrives or the ring runs full).
VOID htt_tx_reap_sent(htt_instance* pdev);
VOID htt_htc_endpoint_dump(htt_instance* pdev);
LONG htt_h2t_ver_req_msg(htt_instance* pdev);
LONG htt_h2t_send_rx_ring_cfg_pktlog(htt_instance* pdev);
LONG htt_h2t_send_aggr_cfg(htt_instance* pdev, ULONG max_ampdu, ULONG max_amsdu);
LONG htt_h2t_send_aggr_cfg_ex(htt_instance* pdev, ULONG vdev_id, ULONG max_amsdu);
LONG htt_h2t_dbg_stats_get(htt_instance* pdev, ULONG upload_mask, ULONG reset_mask, ULONG stats_type,
                           ULONG cfg_val, ULONGLONG cookie);
// The aggregation words of the messages (field limits applied).
ULONG htt_aggr_cfg_word(ULONG max_ampdu, ULONG max_amsdu);
ULONG htt_aggr_cfg_ex_word(ULONG vdev_id, ULONG max_amsdu);
VOID htt_htc_tx_complete(PVOID context, HTC_PACKET* packet);
VOID htt_t2h_msg_handler(PVOID context, HTC_PACKET* packet);
VOID htt_t2h_lp_msg_handler(htt_instance* pdev, yvf_nbuf_t msg);
// Readers of receive and transmit-completion messages.
ULONG htt_rx_ind_flush(htt_instance* pdev, yvf_nbuf_t msg);
VOID htt_rx_ind_flush_seq_range(htt_instance* pdev, yvf_nbuf_t msg, PULONG start, PULONG end);
ULONG htt_rx_ind_release(htt_instance* pdev, yvf_nbuf_t msg);
VOID htt_rx_ind_release_seq_range(htt_instance* pdev, yvf_nbuf_t msg, PULONG start, PULONG end);
VOID htt_rx_ind_mpdu_range_entry(htt_instance* pdev, yvf_nbuf_t msg, ULONG index, PULONG count, PULONG status);
ULONG htt_tx_compl_ack_record_get(const USHORT* ids, ULONG count, PULONG value, PUSHORT desc_id);

// ----- Replay check (datapath/ol_rx_pn.cpp) ------------------------------------------------------------------------
// 1 when the new packet number (16 bytes, little-endian) does not advance past the old one.
ULONG ol_rx_pn48_is_replay(const UCHAR* new_pn, const UCHAR* old_pn, ULONG is_unicast, ULONG opmode);
// Also 1 for a unicast PN of the wrong parity: odd on an access-point port, even on any other.
ULONG ol_rx_pn128_wapi_is_replay(const UCHAR* new_pn, const UCHAR* old_pn, ULONG is_unicast, ULONG opmode);

// ----- Data-path device, ports, peers ----------------------------------------------------------------------------
PVOID ol_txrx_pdev_alloc(struct ol_cvn_softc* scn, PVOID osdev);
ULONG ol_txrx_pdev_attach(PVOID pdev, struct ol_cvn_softc* scn, HTCTargetState* htc, PVOID osdev);
// The device record's lists and locks, before anything else of the attach.
VOID ol_txrx_pdev_init_locks(ol_txrx_pdev* pdev);
ULONG ol_txrx_pdev_attach_part2(ol_txrx_pdev* pdev, ULONG desc_count);
VOID ol_txrx_pdev_detach(PVOID pdev, ULONG force);
VOID ol_txrx_pdev_free(PVOID pdev);
ol_txrx_vdev* ol_txrx_vdev_attach(ol_txrx_pdev* pdev, const UCHAR* mac, UCHAR vdev_id, ULONG opmode);
VOID ol_txrx_vdev_detach(ol_txrx_vdev* vdev, ol_txrx_vdev_delete_cb callback, PVOID context);
// Frees a port whose detach waited for its peers and calls its callback (the last peer's deletion, no lock held).
VOID ol_txrx_vdev_free_deferred(ol_txrx_vdev* vdev);
VOID ol_txrx_osif_vdev_register(ol_txrx_vdev* vdev, PMP_PORT port, ol_txrx_osif_ops* ops);
// The peer, or null when it could not be allocated (the data path also finds it later by its MAC and the target's
// peer ids).
ol_txrx_peer* ol_txrx_peer_attach(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev, const UCHAR* mac);
VOID ol_txrx_peer_detach(ol_txrx_peer* peer);
ol_txrx_peer* ol_txrx_peer_find_by_local_id(ol_txrx_pdev* pdev, ULONG local_id);
VOID OL_TXRX_LOCAL_PEER_ID_FREE(ol_txrx_pdev* pdev, ol_txrx_peer* peer);
VOID ol_txrx_peer_state_update(ol_txrx_peer* peer, ULONG state);
// OL_TXRX_PEER_STATE_DISC, _CONN (only EAPOL and WAI frames pass) or _AUTH; 0 for no peer.
ULONG ol_txrx_peer_get_state(ol_txrx_peer* peer);
VOID ol_txrx_peer_keyinstalled_state_update(ol_txrx_peer* peer, UCHAR value);
VOID ol_txrx_peer_update(ol_txrx_peer* peer, const VOID* value, ULONG param);
VOID ol_txrx_set_safemode(ol_txrx_vdev* vdev, ULONG value);
VOID ol_txrx_set_drop_unenc(ol_txrx_vdev* vdev, ULONG value);
VOID ol_txrx_set_privacy_filters(ol_txrx_vdev* vdev, const ol_txrx_privacy_filter* filters, ULONG count);
ULONG ol_txrx_set_monitor_mode_vap(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev);
VOID ol_txrx_set_curchan(ol_txrx_pdev* pdev, ULONG channel);
VOID ol_txrx_pdev_set_ctrl_handle(ol_txrx_pdev* pdev, PVOID handle);
VOID ol_txrx_pdev_set_cfg_flags(ol_txrx_pdev* pdev, ULONG flags);
ULONG ol_txrx_aggr_cfg(ol_txrx_vdev* vdev, ULONG max_ampdu, ULONG max_amsdu);
ULONG ol_txrx_vdev_aggr_cfg(ol_txrx_vdev* vdev, ULONG max_amsdu);
// The statistics request: upload mask, reset mask, further words, the wait flag and its event.
typedef struct ol_txrx_stats_req {
  ULONG upload_mask;
  ULONG reset_mask;
  ULONG words[4];
  ULONG wait;
  PKEVENT event;
} ol_txrx_stats_req;
ULONG ol_txrx_fw_stats_get(ol_txrx_vdev* vdev, ol_txrx_stats_req* req);
VOID ol_txrx_display_stats(ol_txrx_pdev* pdev);
VOID ol_txrx_tx_desc_stats_print(ol_txrx_pdev* pdev);
ULONG stub_return_all_ones(ol_txrx_peer* peer, yvf_nbuf_t frame, USHORT ether_type);
ULONG ol_txrx_get_suspended(PVOID pdev);
VOID ol_txrx_set_suspended(PVOID pdev, ULONG flag);

// ----- Peer lookup and references ----------------------------------------------------------------------------------
ULONG ol_txrx_peer_find_map_attach(ol_txrx_pdev* pdev);
ULONG ol_txrx_peer_find_hash_attach(ol_txrx_pdev* pdev);
// The id map and the MAC hash widened for target peer ids up to `max_peer_id` (the target's peer configuration is
// final only when it offers its services, after the device was sized): the ids mapped so far and the peers in the
// hash stay. Only before the target names peers by id (during its start-up exchange): the receive side reads the
// map without the lock. 0 (also when the map already covers `max_peer_id`), or 1 without memory, all left as it was.
ULONG ol_txrx_peer_find_grow(ol_txrx_pdev* pdev, ULONG max_peer_id);
VOID ol_txrx_peer_maps_free(ol_txrx_pdev* pdev);
ULONG ol_txrx_peer_hash_index(ol_txrx_pdev* pdev, const UCHAR* mac);
VOID ol_txrx_peer_hash_insert(ol_txrx_pdev* pdev, ol_txrx_peer* peer);
VOID ol_txrx_peer_hash_remove(ol_txrx_pdev* pdev, ol_txrx_peer* peer);
ol_txrx_peer* ol_txrx_peer_hash_lookup(ol_txrx_pdev* pdev, const UCHAR* mac, BOOLEAN aligned, BOOLEAN check_valid);
ol_txrx_peer* ol_txrx_peer_lookup_addr(ol_txrx_pdev* pdev, const UCHAR* mac);
ol_txrx_peer* ol_txrx_peer_find_by_id(ol_txrx_pdev* pdev, ULONG peer_id);
VOID ol_rx_peer_map_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG vdev_id, const UCHAR* mac, ULONG tx_ready);
VOID ol_rx_peer_unmap_handler(ol_txrx_pdev* pdev, ULONG peer_id);
VOID ol_txrx_peer_unref_delete(ol_txrx_peer* peer);
VOID ol_txrx_peer_hash_delete_all(ol_txrx_pdev* pdev);

// ----- Transmit descriptors, management frames, completions ----------------------------------------------------------
ol_tx_desc* ol_tx_desc_pop(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev, yvf_nbuf_t frame, UCHAR* prep_vdev_id);
ol_tx_desc* ol_tx_desc_find(ol_txrx_pdev* pdev, ULONG id);
USHORT ol_tx_desc_id(ol_txrx_pdev* pdev, ol_tx_desc* desc);
VOID ol_tx_desc_frame_free(ol_txrx_pdev* pdev, ol_tx_desc* desc, ULONG had_error);
VOID ol_tx_desc_list_free(ol_txrx_pdev* pdev, LIST_ENTRY* descs, ULONG had_error);
// Appends a frame to a chain along `next`.
inline VOID ol_tx_chain_append(yvf_nbuf_t* head, yvf_nbuf_t* tail, yvf_nbuf_t frame) {
  frame->next = nullptr;
  if (*tail != nullptr) {
    (*tail)->next = frame;
  } else {
    *head = frame;
  }
  *tail = frame;
}
// Gives back a descriptor whose frame never went to the target; the frame stays with its owner.
VOID ol_tx_desc_free_unused(ol_txrx_pdev* pdev, ol_tx_desc* desc);
ULONG ol_txrx_get_tx_pending(PVOID pdev);
ol_tx_desc* ol_tx_desc_alloc_hl(ol_txrx_vdev* vdev, yvf_nbuf_t frame, UCHAR ext_tid);
ol_tx_desc* ol_tx_prepare_frame(ol_txrx_vdev* vdev, yvf_nbuf_t frame, ULONG mgmt_type, ULONG rate_flag);
ULONG ol_tx_data_send_list(ol_txrx_vdev* vdev, yvf_nbuf_t frames);
ULONG ol_tx_send_htt(ol_txrx_pdev* pdev, PTX_MSDU record);
ULONG ol_txrx_mgmt_send(ol_txrx_vdev* vdev, yvf_nbuf_t frame, ULONG type, ULONG rate_flag);
VOID ol_txrx_mgmt_tx_cb_set(ol_txrx_pdev* pdev, ULONG type, ol_txrx_mgmt_tx_cb download_cb,
                            ol_txrx_mgmt_tx_cb ota_ack_cb, PVOID ctxt);
VOID ol_txrx_mgmt_tx_status_print(yvf_nbuf_t frame, PCSTR label, LONG status);
VOID ol_tx_download_done_cb(PVOID pdev, LONG status, yvf_nbuf_t frame, USHORT desc_id);
VOID ol_tx_download_done_free(PVOID pdev, LONG status, yvf_nbuf_t frame, USHORT desc_id);
VOID ol_tx_completion_handler(ol_txrx_pdev* pdev, ULONG count, ULONG status, PUSHORT ids);
VOID ol_tx_mgmt_completion_handler(ol_txrx_pdev* pdev, ULONG status, ULONG desc_id);
VOID ol_tx_target_credit_incr(ol_txrx_pdev* pdev, LONG credits);
VOID ol_tx_desc_complete(ol_txrx_pdev* pdev, ol_tx_desc* desc, ULONG status);
VOID ol_txrx_mgmt_tx_complete(ol_txrx_pdev* pdev, yvf_nbuf_t frame, ULONG type);
VOID ol_tx_desc_deinit_tx_data(ol_txrx_pdev* pdev, ol_tx_desc* desc);
VOID ol_txrx_discard_tx_pending(PVOID pdev, BOOLEAN flush);
VOID ol_tx_discard_target_frms(ol_txrx_pdev* pdev);
VOID ol_txrx_pdev_free_tx_descs(ol_txrx_pdev* pdev);
// The platform status of a target completion status: 0, 1, 2 and 128 as they are, anything else 0.
ULONG ol_tx_platform_status(ULONG target_status);
// The transfer status of a download's HTC status: 0 transferred, 0x10 flushed, anything else failed.
ULONG ol_tx_transfer_status(LONG htc_status);

// ----- Pause and thermal throttle ----------------------------------------------------------------------------------
VOID ol_txrx_vdev_pause(ol_txrx_vdev* vdev, ULONG reason);
VOID ol_txrx_vdev_unpause(ol_txrx_vdev* vdev, ULONG reason);
UCHAR ol_txrx_vdev_get_pause_flag(ol_txrx_vdev* vdev);
VOID ol_txrx_pdev_unpause_vdevs(ol_txrx_pdev* pdev);
VOID ol_tx_thermal_throttle_setup(ol_txrx_pdev* pdev);
VOID ol_tx_throttle_thermal_start(ol_txrx_pdev* pdev);
VOID ol_tx_throttle_thermal_stop(ol_txrx_pdev* pdev);
VOID ol_tx_throttle_set_level(ol_txrx_pdev* pdev, LONG level);
VOID ol_tx_throttle_timer_free(ol_txrx_pdev* pdev);
ULONG ol_tx_throttle_attach(ol_txrx_pdev* pdev, ol_tx_duty_cycle** out);
VOID ol_tx_duty_cycle_detach(ol_tx_duty_cycle* dc);
VOID ol_tx_throttle_set_duty_cycle_param(ol_txrx_pdev* pdev, ULONG which, ULONG value, ULONG level);

// ----- Events and the protocol analyzer ----------------------------------------------------------------------------
ULONG wdi_event_attach(ol_txrx_pdev* pdev);
ULONG wdi_event_detach(ol_txrx_pdev* pdev);
VOID wdi_event_handler(ULONG event, ol_txrx_pdev* pdev, PVOID data);
ULONG wdi_event_sub(ol_txrx_pdev* pdev, wdi_event_subscribe* sub, ULONG event);
ULONG wdi_event_unsub(ol_txrx_pdev* pdev, wdi_event_subscribe* sub, ULONG event);
ol_txrx_prot_an* ol_txrx_prot_an_create_802_3(ol_txrx_pdev* pdev, PCSTR name);
ol_txrx_prot_an* ol_txrx_prot_an_create(ol_txrx_pdev* pdev, PCSTR name);
ULONG ol_txrx_prot_an_field_add(ol_txrx_pdev* pdev, ol_txrx_prot_an* node, PCSTR name, ULONG offset,
                                ol_txrx_prot_an_field_print print);
VOID ol_txrx_prot_an_log_frame(ol_txrx_prot_an* tree, const UCHAR* data, ULONG length);
VOID ol_txrx_prot_an_walk(ol_txrx_prot_an* tree, const UCHAR* data, ULONG length);
VOID ol_txrx_prot_an_free(ol_txrx_prot_an* node);
VOID ol_txrx_prot_an_print(const UCHAR* data, ol_txrx_prot_an* node, ULONG path, ULONG mode, ULONG stats);

// ----- TAL -----------------------------------------------------------------------------------------------------------
ol_txrx_pdev* TalPdevOf(PADAPTER adapter);
tal_port_entry* TalFindPortEntry(ol_txrx_pdev* pdev, USHORT port_id);
VOID TalTxRxConfigCEInterrupt(ol_txrx_pdev* pdev, ULONG enable);
VOID TalStartPeriodicTimer(PADAPTER adapter);
VOID TalResumePeriodicTimer(PADAPTER adapter);
VOID TalStopPeriodicTimer(PADAPTER adapter);
// Stops the one-second timer (and with it the hang check) until the data path restarts it.
VOID TalTxRxResetEvent(PVOID adapter);
// Starts the one-second timer again once the radio is back (nothing while the radio is off).
VOID TalTxRxWaitEvent(PVOID adapter, ULONG timeout_ms);
VOID TalGetDatapathCapabilities(ol_txrx_pdev* pdev, PWDI_DATA_PATH_CAPABILITIES caps);
// The channel manager's listener: (pdev, vap id, frequency, up, channels in use).
void TalGetChanInfo(PVOID context, ULONG vap_id, ULONG freq, ULONG up, ULONG channels_in_use);
VOID TalMaxPerformanceModeCallback(PVOID sa1, PVOID context, PVOID sa2, PVOID sa3);
VOID TalTxRxSuspend(PVOID pdev);
VOID TalTxRxResume(PVOID pdev);
USHORT TalTxDescriptorCount(ol_txrx_pdev* pdev);
NDIS_STATUS TalTxInitialize(ol_txrx_pdev* pdev, ULONG record_count);
VOID TalTxDeinitialize(ol_txrx_pdev* pdev);
// Waits (bounded, 1.024 s) until no transmit frame is pending on the data-path device; 1 when none was, 0 after
// the remaining frames were discarded.
ULONG TalTxWaitForPending(PVOID pdev);
NDIS_STATUS TxAllocTargetDescTxData(ol_txrx_pdev* pdev, PNET_BUFFER_LIST nbl);
ULONG TxInitTargetDescTxData(ol_txrx_pdev* pdev, PTX_MSDU record);
PTX_MSDU MpGetTxMSDU(ol_txrx_pdev* pdev);
VOID MpReturnTxMSDU(ol_txrx_pdev* pdev, PTX_MSDU record);
PVOID TalTxAllocHeader(ol_txrx_pdev* pdev);
PVOID TalTxAllocMdl(ol_txrx_pdev* pdev);
VOID TalTxFreeMdl(ol_txrx_pdev* pdev, PVOID buffer);
tal_tx_pending_entry* tal_tx_alloc_pending_entry(ol_txrx_pdev* pdev);
VOID tal_tx_free_pending_entry(ol_txrx_pdev* pdev, tal_tx_pending_entry* entry);
VOID tal_tx_queue_completion(ol_txrx_pdev* pdev, tal_tx_pending_entry* entry);
VOID tal_tx_indicate_completions(ol_txrx_pdev* pdev);
ULONG MpGetPendingSends(PADAPTER adapter);
BOOLEAN Mp11IsExtStaPort(PMP_PORT port);
// Cancels the data-path device's one-second timer when it is allocated.
VOID TalTxCancelThrottleTimer(PVOID pdev);

// Platform handlers (slot order of the data handler table).
VOID TalHandler_TxAbort(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer, PNDIS_STATUS status);
VOID TalHandler_TxTargetDescInit(PVOID ctx, PNET_BUFFER_LIST chain, PNDIS_STATUS status);
VOID TalHandler_TxTargetDescDeInit(PVOID ctx, PNET_BUFFER_LIST chain);
VOID TalHandler_TxDataSend(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid, USHORT credits);
VOID TalHandler_TxTalSend(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer, WDI_EXTENDED_TID tid, USHORT credits);
VOID TalHandler_TxTalSendComplete(PVOID ctx, PNET_BUFFER_LIST chain, NDIS_STATUS status);
VOID TalHandler_TxTalQueueInOrder(PVOID ctx);
VOID TalHandler_TxPeerBacklog(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer, BOOLEAN backlogged);
NDIS_STATUS TalHandler_TalTxRxStart(PVOID ctx, PVOID start_params, PUSHORT desc_count);
VOID TalHandler_TalTxRxStop(PVOID ctx);
VOID TalHandler_TalTxRxAddPort(PVOID ctx, WDI_PORT_ID port);
VOID TalHandler_TalTxRxDeletePort(PVOID ctx, WDI_PORT_ID port);
VOID TalHandler_TalTxRxSetPortOpMode(PVOID ctx, WDI_PORT_ID port, ULONG mode);
VOID TalHandler_TalTxRxResetPort(PVOID ctx, WDI_PORT_ID port);
VOID TalHandler_TalTxRxPeerConfig(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer);
VOID TalHandler_TalTxRxPeerDeleteConfirm(PVOID ctx, WDI_PORT_ID port, WDI_PEER_ID peer);

// ----- Transmit DMA, DMA buffers and driver-built frames --------------------------------------------------------------
NDIS_STATUS MpInitializeDma(PADAPTER adapter, PULONG error_code, PULONG error_value);
VOID MpDeregisterScatterGatherDma(PADAPTER adapter);
NDIS_STATUS MpInitializeTxSgGatherBuf(ol_txrx_pdev* pdev);
VOID MpTxDataStartScatterGather(PADAPTER adapter, PTX_MSDU head);
NDIS_STATUS MpTxMSDUStartScatterGather(PADAPTER adapter, PTX_MSDU record);
VOID MpProcessSGList(PDEVICE_OBJECT device, PVOID reserved, PSCATTER_GATHER_LIST list, PVOID context);
VOID MpTxMSDUFreeSgLists(PTX_MSDU record);
PTX_MSDU MpAllocateTxMSDU(PADAPTER adapter, ULONG length);
VOID Mp11FreeTxInternalFragment(PADAPTER adapter, PTX_MSDU record);
VOID MpCompleteTxMSDU(PADAPTER adapter, PTX_MSDU record);
// A port that goes away while the platform or the target still holds its frames (a firmware that stopped
// completing them): every record forgets the port, so the frames complete later without reading it or its vap.
VOID MpTxMSDUForgetPort(PADAPTER adapter, PMP_PORT port);
// Runs `fn` with the listed port of the number (null when there is none) under the port list's read lock, and
// returns what it returns. The platform's port tasks fill and empty the list on other threads and free the records
// they take out (a delete, or a new record for a new port type in the same slot) under the lock taken for writing,
// so `fn` may read the record but must not keep it, nor block (a spin lock is held).
template <typename Fn>
auto TalWithListedPort(PADAPTER adapter, ULONG number, Fn fn) -> decltype(fn(nullptr)) {
  if (adapter == nullptr || adapter->PortListLock == nullptr) return fn(nullptr);
  LOCK_STATE_EX state;
  NdisAcquireRWLockRead(adapter->PortListLock, &state, 0);
  auto result = fn(MpAdapterPort(adapter, number));
  NdisReleaseRWLock(adapter->PortListLock, &state);
  return result;
}
ULONG MpCopyTxFrameData(PTX_MSDU record, PVOID destination, ULONG offset, ULONG length);
VOID MpTxLogFrame(PADAPTER adapter, PNET_BUFFER nb, ULONG direction);
VOID TalRxLogFrame(PADAPTER adapter, PNET_BUFFER nb);
