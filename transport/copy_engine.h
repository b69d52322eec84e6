// Copy engines: DMA units of the chip, each with a source ring (host to target) and a destination ring (target to
// host) of 8-byte descriptors in host memory, driven through a block of registers in the chip's window.
#pragma once

#include "platform/kernel/kernel.h"

struct hif_sc;
struct CE_state;

#define CE_COUNT_MAX 8u
#define CE_SENDLIST_ITEMS_MAX 12u
#define CE_DESC_SIZE 8u

// Engine statuses.
#define CE_STATUS_OK 0
#define CE_STATUS_NONE (-1)          // nothing to reap, ring full for a receive post, nothing to take back
#define CE_STATUS_BAD_SENDLIST 2     // empty, or as many buffers as the ring has entries
#define CE_STATUS_RING_FULL 13       // not enough free source entries

// The transfer context of every gathered fragment but the last of a send list.
#define CE_SENDLIST_ITEM_CTXT ((PVOID)(ULONG_PTR)0xCECEBEEFu)

// Attribute flags.
#define CE_ATTR_BYTE_SWAP_DATA 0x02u
#define CE_ATTR_DISABLE_INTR 0x08u

// Send flags.
#define CE_SEND_FLAG_SWAP_DISABLE 0x1u
#define CE_SEND_FLAG_GATHER 0x10000u

// Descriptor word 1.
#define CE_DESC_NBYTES_MASK 0xFFFFu
#define CE_DESC_GATHER 0x10000u
#define CE_DESC_BYTE_SWAP 0x20000u
#define CE_DESC_META_SHIFT 18
#define CE_DESC_META_MASK 0x3FFFu

// Engine interrupt bits of the host interrupt enable and status registers.
#define CE_HOST_IS_ALL 0x1Fu
#define CE_WATERMARK_INTR_BITS 0x1Eu
#define CE_ERROR_INTR_BITS 0x7E0u

// Copy-engine index error (bug-check policy code).
#define CE_BUGCHECK_INDEX_ERROR 0x1DEu

typedef struct CE_attr {
  ULONG flags;
  ULONG priority;
  ULONG src_nentries;
  ULONG src_sz_max;
  ULONG dest_nentries;
  PVOID reserved;
} CE_attr;

typedef struct CE_ring_state {
  ULONG nentries;       // a power of two, or 0
  ULONG nentries_mask;
  ULONG sw_index;       // next entry the host reaps
  ULONG write_index;    // next entry the host fills
  ULONG hw_index;       // last value read from the engine's read index
  PVOID base_addr_owner_space_unaligned;
  ULONG base_addr_CE_space_unaligned;
  PVOID base_addr_owner_space;  // 8-byte aligned descriptors
  ULONG base_addr_CE_space;
  PVOID shadow_base_unaligned;  // source ring only: descriptors composed here first
  PVOID shadow_base;
  ULONG dma_length;             // bytes of DMA memory allocated
  PVOID* per_transfer_context;  // one per entry, stored after the record
} CE_ring_state;

typedef VOID (*CE_send_cb)(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                           ULONG transfer_id);
typedef VOID (*CE_recv_cb)(CE_state* state, PVOID ce_context, PVOID transfer_context, ULONG buffer, ULONG nbytes,
                           ULONG transfer_id, ULONG flags);

typedef struct CE_state {
  hif_sc* sc;
  ULONG id;
  CE_ring_state* src_ring;
  CE_ring_state* dest_ring;
  ULONG ctrl_addr;
  ULONG attr_flags;
  CE_send_cb send_cb;
  PVOID send_context;
  CE_recv_cb recv_cb;
  PVOID recv_context;
  ULONG disable_copy_compl_intr;
  ULONG src_sz_max;
  // Calls of the send and receive callbacks under way (taken with the engine lock when a completion is reaped).
  volatile LONG callbacks_running;
  // The source read index read as all ones (CE_TARGET_ABSENT_*): the device did not answer.
  volatile LONG target_absent;
  // Senders holding the source ring's doorbell back (CE_send_hold), and whether a send was posted meanwhile: the
  // last holder to let go rings it once for all of them. Both under the engine lock.
  ULONG send_holds;
  ULONG doorbell_owed;
  // The transfer context the destination ring completes next, as the last reap left it (null when nothing is
  // posted there): a hint for a receiver that prefetches the record it will touch next. It may be stale and is
  // never dereferenced here.
  PVOID volatile recv_next_hint;
} CE_state;

#define CE_TARGET_ABSENT_NONE 0
#define CE_TARGET_ABSENT_PENDING 1   // to be handed to the target-presence check, once the engine lock is released
#define CE_TARGET_ABSENT_REPORTED 2  // handed over; again only after the index reads as a value

typedef struct CE_sendlist_item {
  ULONG send_type;  // 0
  ULONG data;       // buffer bus address
  ULONG nbytes;
  ULONG flags;
} CE_sendlist_item;

typedef struct CE_sendlist {
  ULONG num_items;
  CE_sendlist_item item[CE_SENDLIST_ITEMS_MAX];
} CE_sendlist;

// Every register access below runs inside a keep-awake vote: the locked forms take one before the engine lock, the
// _nolock forms expect the caller to hold both. A locked form that finds it will touch no register (a send under a
// hold, a reap below the read index already read) takes none.
CE_state* CE_init(hif_sc* sc, ULONG ce_id, const CE_attr* attr);
// Stops the engine's DMA: its rings are disabled on the target (size and base 0) and the engine is waited for,
// with a bound, until it reports them disabled, that is until the device has finished the transfer in hand and
// will neither read nor write the rings or the buffers posted on them again. Touches no register once the device
// is removed (it writes nothing then). FALSE when the engine never reported its rings disabled.
BOOLEAN CE_stop(CE_state* state);
// Stops the engine (CE_stop) before its rings go back to the host.
VOID CE_fini(CE_state* state);
// Callbacks change under the engine lock. Removing one (null) returns only once no call of the engine's callbacks
// is running, so that their context may then be freed: never remove one from inside a callback of the same engine.
VOID CE_send_cb_register(CE_state* state, CE_send_cb fn, PVOID context, ULONG disable_interrupts);
VOID CE_recv_cb_register(CE_state* state, CE_recv_cb fn, PVOID context, ULONG disable_interrupts);

int CE_send(CE_state* state, PVOID transfer_context, ULONG buffer, ULONG nbytes, ULONG transfer_id, ULONG flags);
int CE_send_nolock(CE_state* state, PVOID transfer_context, ULONG buffer, ULONG nbytes, ULONG transfer_id,
                   ULONG flags);
VOID CE_sendlist_init(CE_sendlist* list);
NTSTATUS CE_sendlist_buf_add(CE_sendlist* list, ULONG buffer, ULONG nbytes, ULONG flags);
int CE_sendlist_send(CE_state* state, PVOID transfer_context, CE_sendlist* list, ULONG transfer_id);
// Holds back (hold TRUE) the source ring's doorbell for a burst of sends, or lets it go (FALSE): the sends posted
// while any sender holds it are rung with one write when the last holder lets go. Every hold must be let go, on
// the thread that sends the burst, without waiting for anything in between.
VOID CE_send_hold(CE_state* state, BOOLEAN hold);
VOID CE_dump_send_list(const CE_sendlist* list);
int CE_recv_buf_enqueue(CE_state* state, PVOID transfer_context, ULONG buffer);
// Posts the first buffers of `buffers` (with their contexts) that the ring has room for, in order, under one lock,
// one keep-awake vote and one write of the ring's index; returns how many were posted (the rest stay the caller's).
ULONG CE_recv_bufs_enqueue(CE_state* state, PVOID const* transfer_contexts, const ULONG* buffers, ULONG count);

int CE_completed_send_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                           ULONG* nbytes, ULONG* transfer_id);
int CE_completed_send_next_nolock(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                                  ULONG* nbytes, ULONG* transfer_id);
int CE_completed_recv_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                           ULONG* nbytes, ULONG* transfer_id, ULONG* flags);
int CE_completed_recv_next_nolock(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer,
                                  ULONG* nbytes, ULONG* transfer_id, ULONG* flags);
int CE_cancel_send_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer, ULONG* nbytes,
                        ULONG* transfer_id);
int CE_revoke_recv_next(CE_state* state, PVOID* ce_context, PVOID* transfer_context, ULONG* buffer);

VOID CE_per_engine_service(hif_sc* sc, ULONG ce_id);
VOID CE_per_engine_service_any(hif_sc* sc);
// The engines the wrapper's summary has something of for the host (bit n: engine n), 0 when the target does not
// answer. The caller keeps the target awake.
ULONG CE_pending_engines(hif_sc* sc);
VOID CE_engine_interrupts_set(CE_state* state, ULONG disable);
VOID CE_enable_interrupts_all(hif_sc* sc);
VOID CE_enable_interrupts_all_nolock(hif_sc* sc);
VOID CE_disable_interrupts_all(hif_sc* sc);
VOID CE_disable_interrupts_all_nolock(hif_sc* sc);
BOOLEAN CE_interrupts_enabled(hif_sc* sc);
// Status bits of the rings' consistency; `record` gets 12 words (destination ring then source ring: status,
// write index, write index register, cached hardware index, read index register, software index).
ULONG CE_check_ring_state(CE_state* state, ULONG record[12]);

// Entries of a ring asked for `requested`: the count when it is a power of two, else the next power of two
// from 4 upward (0 when none fits in 29 doublings).
ULONG CE_ring_entries(ULONG requested);
