// TAL receive: the queue between the host data path's per-port delivery and the platform's receive indication,
// with its indication and return threads (datapath/tal_rx.cpp).
#pragma once

#include "core/wbuf.h"
#include "datapath/dp_neighbours.h"

#define TAL_RX_TAG VK_TAG('C', 'v', 'n', 'R')  // the receive engine's record
#define TAL_RX_POOL_SIZE 1024u
#define TAL_RX_MAX_PENDING 704u          // queued + outstanding frames above which new MSDUs go back to the ring
#define TAL_RX_LOW_RESOURCES 640u        // entry + outstanding frames from which the platform is asked to copy
#define TAL_RX_STATUS_PAUSED ((LONG)0xC023002A)
#define TAL_RX_STOPPED_ALL 255u
#define TAL_RX_FLAGS 3u
#define TAL_RX_FLAG_LOW_RESOURCES 0x80000000u
#define TAL_RX_NO_VDEV_BIT 31u

// One port's frames of one TID, as the platform gets them in one indication.
typedef struct tal_rx_pending_entry {
  LIST_ENTRY link;
  UCHAR vdev_id;
  USHORT count;
  USHORT port_id;
  UCHAR tid;
  PNET_BUFFER_LIST first;
  PNET_BUFFER_LIST last;
} tal_rx_pending_entry;

typedef struct tal_rx_return_record {
  LIST_ENTRY link;
  PNET_BUFFER_LIST chain;
} tal_rx_return_record;

// A receive fragment: the buffer layer's receive-type buffer with the MDL and NET_BUFFER over its data buffer.
typedef struct _MPFRAGMENT {
  wbuf Wbuf;
  LIST_ENTRY Link;                     // on the in-use list
  PMDL OrgMdl;                         // as created
  PNET_BUFFER OrgNb;
  PMDL Mdl;                            // as held now
  PNET_BUFFER Nb;
  PUCHAR Data;
  ULONG MdlByteCount;
  ULONG MdlByteOffset;
  PADAPTER Adapter;
  PUCHAR Buffer;
} MPFRAGMENT, *PMPFRAGMENT;
#define TAL_RX_FRAGMENT_BUFFER 3852u
#define TAL_RX_NBL_POOL_TAG VK_TAG('C', 'v', 'n', 'a')
#define TAL_RX_NB_POOL_TAG VK_TAG('C', 'v', 'n', 'b')
#define TAL_RX_ERROR_LOG_POOL 0xC0001389u

typedef struct tal_rx {
  volatile LONG ind_status;
  ULONG resumes;  // resumes and restarts so far (queue lock): a pause an indication returns yields to a later one
  volatile LONG stopped_mask;
  USHORT merge_limit;
  USHORT concat;
  volatile LONG queued;                // changed under the queue lock, read without it
  volatile LONG outstanding;           // indicated, not yet returned
  volatile LONG overload_drops;        // MSDUs sent back to the ring unseen at the pending limit
  volatile LONG stop_guard;
  NDIS_SPIN_LOCK queue_lock;
  LIST_ENTRY pending;
  tal_rx_pending_entry* current;
  tal_rx_pending_entry* building;
  ULONG throttle;
  // Entry pool.
  tal_rx_pending_entry* entries;
  LIST_ENTRY entry_free;
  NDIS_SPIN_LOCK entry_lock;
  LONG entries_in_use;  // under the entry lock
  // Return records.
  tal_rx_return_record* records;
  LIST_ENTRY record_free;
  NDIS_SPIN_LOCK record_lock;
  LIST_ENTRY returns;
  NDIS_SPIN_LOCK return_lock;
  // Receive fragments.
  BOOLEAN frag_lists;
  NPAGED_LOOKASIDE_LIST frag_records;
  NPAGED_LOOKASIDE_LIST frag_buffers;
  NDIS_HANDLE frag_nbl_pool;
  NDIS_HANDLE frag_nb_pool;
  LIST_ENTRY frags_in_use;
  NDIS_SPIN_LOCK frag_lock;
  volatile LONG frag_count;
  // Threads.
  HANDLE ind_thread;
  KEVENT ind_started, ind_stop, ind_work;
  HANDLE free_thread;
  KEVENT free_started, free_stop, free_work;
  KEVENT all_returned;                 // set when the outstanding count comes down to 0
} tal_rx;

// Waits, up to `timeout_ms`, until the platform has returned every frame indicated to it: their buffers and
// metadata come back only through the receive side, which a stop frees. False when frames are still out.
BOOLEAN TalRxWaitForReturns(ol_txrx_pdev* pdev, ULONG timeout_ms);

// The receive side of the device, or null before TalRxInitialize.
tal_rx* tal_rx_of(ol_txrx_pdev* pdev);
// Returns the MSDUs of a chain of lists to the ring and their metadata to the platform: how many.
ULONG tal_rx_return_frames_to_ring(ol_txrx_pdev* pdev, PNET_BUFFER_LIST chain);
// Indicates what is queued (the indication thread's work); also called directly by tests without threads.
VOID tal_rx_ind_process(ol_txrx_pdev* pdev);

// ----- Receive fragments (datapath/tal_rx_frag.cpp) ----------------------------------------------------------------------
NDIS_STATUS RxAllocateWbuf(ol_txrx_pdev* pdev);
VOID RxFreeWbuf(ol_txrx_pdev* pdev);
// A receive-copy buffer (type 4) of `length` bytes, or null (everything taken given back).
wbuf_t MpAllocateRxFragment(ol_txrx_pdev* pdev, ULONG length);
VOID MpFreeRxFragment(ol_txrx_pdev* pdev, wbuf_t buf);
// What the buffer layer sees of a fragment.
BOOLEAN tal_rx_fragment_buffer(PVOID owner, wbuf_owner_buffer* out);
// Refuses a frame the 802.11 stack handed up (a management-frame buffer, `Context` the port that refuses it): its
// sender hears of the failure when the buffer carries a completion, then the buffer goes back to its pool.
// Always NDIS_STATUS_FAILURE.
NDIS_STATUS TalCompleteFrameFailed(PVOID Context, PVOID Frame);

// ----- Receive filter and checksum information (datapath/tal_rx_filter.cpp) ---------------------------------------------
// What the receive filter reads of a port: its packet filter (NDIS packet-type bits), multicast list and state pair,
// and of its vap the address, flags word and operating mode.
#define TAL_RX_MCAST_MAX 32u
typedef struct tal_rx_filter_view {
  ULONG packet_filter;
  ULONG mcast_count;
  UCHAR mcast[TAL_RX_MCAST_MAX][6];
  ULONG state_a, state_b;          // (1, 1): no data frame is taken
  UCHAR own_addr[6];
  ULONG vap_flags;
  ULONG opmode;                    // 4: probe requests refused; 8: monitor
  ULONG decrypted;                 // the target decrypted the frame: it was protected on the air
} tal_rx_filter_view;
// 1 accept, 0 drop: the frame `data` (an 802.11 header, native Wi-Fi) of `length` bytes against the port's view.
ULONG tal_rx_filter_decide(const tal_rx_filter_view* view, const UCHAR* data, ULONG length);
// The port's view, taken from the port layer (dp_neighbours.h) and its vap: once for the frames of one delivery,
// not once a frame (it holds the multicast list, copied under the adapter's lock).
VOID tal_rx_filter_view_of(PMP_PORT_DATAPATH port, tal_rx_filter_view* view);
// 1 accept, 0 drop: the frame against the port's view (its `decrypted` set from the frame's descriptor).
ULONG tal_rx_packet_filter_check(tal_rx_filter_view* view, yvf_nbuf_t msdu);
// Writes the frame's receive checksum word (the list's TcpIpChecksumNetBufferListInfo slot).
VOID tal_rx_fill_out_oobdata(ol_txrx_pdev* pdev, yvf_nbuf_t msdu);
// Software check of an IPv4 TCP or UDP checksum behind the native Wi-Fi header: 1 valid, 0 otherwise.
ULONG total_checksum(const UCHAR* data, ULONG length);
