// wbuf: the one buffer handle of the 802.11 layer and the firmware layers. Whatever holds the bytes (a platform
// frame in a transmit record, a management frame or beacon in a management-frame record, a received frame in a
// receive fragment, a driver-built transmit frame, or a pooled DMA buffer of the firmware layers), generic code
// reaches it through the record below and the 14-slot operations table of its type.
//
// The network buffers of the firmware layers (yvf_nbuf_t, core/nbuf.h) are wbuf records whose network-buffer
// extension is in use: pool, reference count, extra buffers, fragment tables and per-frame marks.
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis_nbl.h"

// ----- Types (index into the table of operations tables) -------------------------------------------------------
#define WBUF_TX_DATA 0u      // a platform frame: transmit record TX_MSDU with its NET_BUFFER_LIST
#define WBUF_TX_MGMT 1u      // management frame in a TX_MMPDU
#define WBUF_TX_BEACON 2u    // beacon in a TX_MMPDU
#define WBUF_RX 3u           // received frame in a receive fragment (set up by the data path)
#define WBUF_RX_COPY 4u      // receive copy: a receive fragment of the data-path device
#define WBUF_TX_INTERNAL 5u  // driver-built transmit frame in a TX_MSDU
#define WBUF_NONE 6u         // no operations table
#define WBUF_TX_MGMT_WMI 7u  // management variant in a TX_MMPDU (WMI messages)
#define WBUF_TYPE_COUNT 8u

// ----- Flags -------------------------------------------------------------------------------------------------
#define WBUF_FLAG_TRAILER_HIDDEN 0x8000u   // a 4-byte trailer is hidden from the length
#define WBUF_FLAG_HDR_REFRESH 0x4000u      // the header copy is to be refreshed
// Bits kept by wbuf_reset: 3, 13 and the upper 16; the management free also keeps 5 and 15.
#define WBUF_FLAGS_KEPT_BY_RESET 0xFFFF2008u
#define WBUF_FLAGS_KEPT_BY_MGMT_FREE 0xFFFFA028u

#define WBUF_HDR_COPY_SIZE 32u
#define WBUF_MGMT_HEADROOM 48u

// ----- Network-buffer extension --------------------------------------------------------------------------------
#define YVF_NBUF_MAX_FRAGS 16u        // DMA fragment table
#define YVF_NBUF_MAX_EXTRA_FRAGS 2u   // prepended (extra) fragment table
#define YVF_NBUF_DATA_FRAG_FLAG_BIT 2u  // fragment-flag bit of the data (an index beyond the extra fragments)

typedef struct yvf_nbuf_frag {
  PVOID vaddr;
  ULONG paddr;  // 32-bit bus address
  ULONG len;
} yvf_nbuf_frag;

struct yvf_nbuf_pool;
struct wbuf;

typedef struct yvf_nbuf_ext {
  struct yvf_nbuf_pool* pool;   // the pool it came from; null for a wbuf used as network buffer
  volatile LONG refcnt;
  SLIST_ENTRY free_link;        // on the pool's free list
  PVOID dma_buffer;             // the pooled DMA buffer (kept across uses)
  PVOID mapped_va;              // the address last mapped and its bus address (kept across uses: the pool's memory
  ULONG mapped_pa;              // never moves, so a buffer's bus address is looked up once, not at every refill)
  PNET_BUFFER net_buffer;       // the list's first NET_BUFFER and its first MDL, set by every allocation: the
  PMDL first_mdl;               // receive path reaches them from here without going through the list
  struct wbuf* extra_head;      // buffers hanging off this one, released with it
  struct wbuf* extra_link;      // link on another buffer's extra list
  UCHAR num_extra_frags;        // entries of extra_frags in use
  UCHAR frag_flags;             // one bit per fragment (YVF_NBUF_DATA_FRAG_FLAG_BIT for the data)
  yvf_nbuf_frag extra_frags[YVF_NBUF_MAX_EXTRA_FRAGS];
  ULONG num_frags;              // entries of frags in use
  yvf_nbuf_frag frags[YVF_NBUF_MAX_FRAGS];
  UCHAR htc_tx_done;            // 0 while HTC holds the buffer, 1 after HTC's transmit completion
  UCHAR tx_compl_count;         // (completion count - 1) taken from transmit completions
  UCHAR rx_flags;               // bit 6 selects the buffer's own reassembled mark (bit 5)
  ULONG alloc_flags;            // the allocation's priority or flags word
} yvf_nbuf_ext;

#define YVF_NBUF_RX_FLAG_OWN_REASSEMBLED 0x40u
#define YVF_NBUF_RX_FLAG_REASSEMBLED 0x20u

// ----- The record --------------------------------------------------------------------------------------------
typedef struct wbuf* wbuf_t;
typedef struct wbuf_ops wbuf_ops;
// Send completion of a firmware message buffer: (buffer, argument, transmit status), before the buffer is released.
typedef VOID (*wbuf_send_complete_fn)(struct wbuf* buf, PVOID arg, LONG status);
struct ieee80211_node;
struct ieee80211_vap;
// Completion of a management frame the stack sent: (vap, buffer, argument, addresses 1 to 3, status 0 when
// acknowledged).
typedef void (*wbuf_mgmt_complete_fn)(struct ieee80211_vap* vap, struct wbuf* buf, PVOID arg, const UCHAR* a1,
                                      const UCHAR* a2, const UCHAR* a3, ULONG status);

typedef struct wbuf {
  struct wbuf* linked;    // a buffer this one wraps
  struct wbuf* next;      // next buffer of a chain (received fragments of one frame, transmitted buffers)
  const wbuf_ops* ops;    // the table of the type
  PUCHAR head;            // start of the backing buffer
  PUCHAR data;            // start of the frame inside it
  ULONG dma_addr;         // bus address of the data (management, beacon, receive types)
  ULONG size;             // size of the backing buffer
  ULONG length;           // frame length
  PUCHAR hdr_copy;        // optional WBUF_HDR_COPY_SIZE-byte copy of the frame's first bytes
  ULONG flags;            // WBUF_FLAG_*
  UCHAR wb_class;         // priority class
  PVOID owner;            // the record behind the buffer (a pooled network buffer: its NET_BUFFER_LIST)
  ULONG type;             // WBUF_* type
  ULONG error;            // set when the frame failed
  wbuf_send_complete_fn send_complete;  // firmware message buffers: called when the message completes, or null
  PVOID send_complete_arg;
  // Management frames of the 802.11 stack: the node the frame goes to or came from (a counted reference while it
  // is sent), its access category, TID and user priority, the failed mark and the completion with its argument.
  struct ieee80211_node* ni;
  ULONG ac;
  UCHAR tid;
  UCHAR user_priority;
  ULONG failed;
  wbuf_mgmt_complete_fn complete;
  PVOID complete_arg;
  yvf_nbuf_ext nbuf;      // network-buffer extension
} wbuf;

// The 14 slots, in order. Empty slots are null.
struct wbuf_ops {
  VOID (*init)(wbuf_t buf, ULONG n);                                      // 0
  VOID (*release_chain)(wbuf_t buf);                                      // 1
  VOID (*free)(wbuf_t buf);                                               // 2
  NDIS_STATUS (*map_sg)(wbuf_t buf);                                      // 3
  VOID (*unmap_sg)(wbuf_t buf);                                           // 4
  ULONG (*map_single)(wbuf_t buf);                                        // 5: the DMA address
  VOID (*unmap_single)(wbuf_t buf);                                       // 6
  PUCHAR (*push)(wbuf_t buf, ULONG n);                                    // 7: the new data pointer, or null
  PUCHAR (*pull)(wbuf_t buf, ULONG n);                                    // 8: the new data pointer, or null
  NDIS_STATUS (*put)(wbuf_t buf, ULONG n);                                // 9
  VOID (*trim)(wbuf_t buf, ULONG n);                                      // 10
  VOID (*concat)(wbuf_t buf, wbuf_t added);                               // 11
  ULONG (*copy_out)(wbuf_t buf, ULONG offset, ULONG length, PVOID dest);  // 12: bytes copied
  PUCHAR (*hdr_refresh)(wbuf_t buf);                                      // 13
};

// The operations table of each type (null for WBUF_NONE).
extern const wbuf_ops* const wbuf_ops_table[WBUF_TYPE_COUNT];

// ----- Type-independent helpers ------------------------------------------------------------------------------

// Binds owner, type and operations; sets head (and size) from the owner record by type.
VOID wbuf_init(wbuf_t buf, ULONG type, ULONG size, PVOID owner);
// Clears data, length, class, error, linked buffer, chain, send completion, the management-frame fields, fragment
// tables and network-buffer fields, and the flags except WBUF_FLAGS_KEPT_BY_RESET; keeps head, size, operations,
// owner and type.
VOID wbuf_reset(wbuf_t buf);
// With WBUF_FLAG_TRAILER_HIDDEN: takes the 4-byte trailer back into the length and clears the flag.
VOID wbuf_trim_trailer(wbuf_t buf);

// The generic slot routines shared by several types.
PUCHAR wbuf_flat_push(wbuf_t buf, ULONG n);
NDIS_STATUS wbuf_flat_put(wbuf_t buf, ULONG n);
VOID wbuf_flat_trim(wbuf_t buf, ULONG n);
ULONG wbuf_chain_copy(wbuf_t buf, ULONG offset, ULONG length, PVOID dest);
PUCHAR wbuf_hdr_refresh(wbuf_t buf);
VOID wbuf_noop(wbuf_t buf);

// ----- Allocation and transmit-record helpers --------------------------------------------------------------------

// A wbuf of the type from its pool, or null (types 0, 3 and 6 are never allocated here). `holder` is a record whose
// second pointer field is the adapter (the NIC's device record). Management types get WBUF_MGMT_HEADROOM bytes of
// head room; a length that does not fit behind it is refused.
wbuf_t wbuf_alloc(PVOID holder, ULONG type, ULONG length);
// A management buffer (type 1) for a frame received from the air, from the pool the owner keeps for received
// frames apart from the transmit pool, so that a flood of received frames never leaves the stack without a buffer
// to send; no head room. Null when that pool is empty or `length` does not fit.
wbuf_t wbuf_alloc_received(PVOID holder, ULONG length);
// Gives back a buffer and every buffer chained behind it, each through its type's free slot (or its release slot
// when the type has no free slot).
VOID wbuf_free(wbuf_t buf);
// A new type-4 wbuf holding the same bytes, or null (also when the source delivers fewer bytes than its length).
wbuf_t wbuf_copy(PVOID holder, wbuf_t buf);
// The TID (3 bits) and the priority kept with the transmit record; 0 without one.
ULONG wbuf_get_tid(wbuf_t buf);
ULONG wbuf_classify(wbuf_t buf);
VOID wbuf_SetWMMInfo(wbuf_t buf, ULONG value);

// ----- Slot routines of the types --------------------------------------------------------------------------------
NDIS_STATUS wbuf_mgmt_map_sg(wbuf_t buf);               // management map
ULONG wbuf_beacon_map_single(wbuf_t buf);               // beacon map
ULONG wbuf_rx_dma_address(wbuf_t buf);                  // DMA address of a received frame
VOID wbuf_mgmt_free(wbuf_t buf);                        // management free
VOID wbuf_tx_free(wbuf_t buf);                          // transmit free
NDIS_STATUS wbuf_tx_map_sg(wbuf_t buf);                 // transmit map
PUCHAR wbuf_tx_push(wbuf_t buf, ULONG n);               // transmit push
NDIS_STATUS wbuf_tx_alloc_mdl(wbuf_t buf, ULONG n);     // transmit trailer
ULONG wbuf_tx_copy(wbuf_t buf, ULONG offset, ULONG length, PVOID dest);  // transmit copy
VOID wbuf_tx_internal_init(wbuf_t buf, ULONG n);        // internal init
PUCHAR wbuf_pull_update(wbuf_t buf, ULONG n);           // internal push
NDIS_STATUS wbuf_push_update(wbuf_t buf, ULONG n);      // internal put
VOID wbuf_tx_internal_free(wbuf_t buf);                 // internal release and free
VOID wbuf_rx_init(wbuf_t buf, ULONG n);                 // receive init
PUCHAR wbuf_rx_pull(wbuf_t buf, ULONG n);               // receive pull
VOID wbuf_rx_trim(wbuf_t buf, ULONG n);                 // receive trim
VOID wbuf_rx_concat(wbuf_t buf, wbuf_t added);          // receive concat
VOID wbuf_rx_release(wbuf_t buf);                       // receive release
VOID wbuf_rx_copy_release(wbuf_t buf);                  // copy release

// ----- The records that own a wbuf's bytes ------------------------------------------------------------------------
// The NIC layer (management-frame records TX_MMPDU and their pool) and the data path (transmit records TX_MSDU,
// receive fragments and their pools) install their services at initialisation; the wbuf slots of the types whose
// bytes live in those records reach them only through this table. While a table is not installed, a slot that needs
// it behaves as for a wbuf without its record: it logs its message and does nothing (map slots answer 0xC0010015).

// What a record gives its wbuf: the backing buffer and, where the type has them, its bus address and the MDL and
// NET_BUFFER that describe the frame to the platform.
typedef struct wbuf_owner_buffer {
  PUCHAR buffer;
  ULONG size;
  ULONG bus_address;
  PMDL mdl;
  PNET_BUFFER net_buffer;
} wbuf_owner_buffer;

typedef struct wbuf_owner_services {
  // A record of the type's pool (types 1, 2, 7: the adapter's management-frame pool; 4: the data path's fragment
  // pool; 5: the adapter's transmit pool) sized for `length`, and the wbuf record that comes with it; null when
  // the pool has none.
  PVOID (*owner_alloc)(PVOID adapter, ULONG type, ULONG length, wbuf_t* record);
  // Gives the buffer's record back: types 1, 2, 7 return the TX_MMPDU to its pool; 3 hands the fragment back to
  // the data path; 4 frees the fragment to its pool; 5 frees the internal transmit fragment; 0 returns the TX_MSDU
  // (MpReturnTxMSDU), after tx_complete below and the wbuf's reset.
  VOID (*owner_release)(wbuf_t buf);
  // FALSE when the buffer has no record.
  BOOLEAN (*owner_buffer)(ULONG type, PVOID owner, wbuf_owner_buffer* out);
  // Type 0 and 5: starts the scatter-gather mapping of the transmit record (MpTxMSDUStartScatterGather).
  NDIS_STATUS (*tx_map_sg)(wbuf_t buf);
  // Type 0: copies frame bytes from the NET_BUFFER chain (MpCopyTxFrameData); bytes copied.
  ULONG (*tx_copy)(wbuf_t buf, PVOID dest, ULONG offset, ULONG length);
  // Type 0: moves the NET_BUFFER's data start back, creating the transmit header record first (TalTxAllocHeader);
  // FALSE when either fails.
  BOOLEAN (*tx_retreat)(wbuf_t buf, ULONG n);
  // Type 0: appends an 8-byte trailer MDL from the data path's MDL list (TalTxAllocMdl); a status.
  NDIS_STATUS (*tx_trailer)(wbuf_t buf);
  // The TID (3 bits) and priority kept with the transmit record; FALSE without a record.
  BOOLEAN (*tx_tid_priority)(wbuf_t buf, PULONG tid, PULONG priority);
  // Type 0: completes the transmit record (MpCompleteTxMSDU) while the wbuf still holds the frame and its error
  // mark, before the transmit free resets the wbuf and returns the record.
  VOID (*tx_complete)(wbuf_t buf);
  // Type 1 for a received frame: a record of the pool kept for received management frames, sized for `length`;
  // null when that pool has none.
  PVOID (*owner_alloc_received)(PVOID adapter, ULONG length, wbuf_t* record);
} wbuf_owner_services;

// Installs the services (a null table removes them). The owners call it at their initialisation.
VOID wbuf_set_owner_services(const wbuf_owner_services* services);
// The data path's table: while installed it serves the transmit-record and receive-fragment types (0, 3, 4, 5)
// in place of the table above.
VOID wbuf_set_data_path_owner_services(const wbuf_owner_services* services);
const wbuf_owner_services* wbuf_get_owner_services();
