// Network buffers of the firmware layers (WMI, HTC, HTT, copy engines): wbuf records (core/wbuf.h) taken from a
// pool of preallocated DMA buffers, with a reference count, extra buffers that are released with them, and DMA
// fragment tables. The same operations accept a wbuf of the transmit-data or management type that the 802.11
// layer hands down, so that a management frame reaches the firmware without a copy.
//
// A pooled buffer's bytes are described by the first NET_BUFFER of its NET_BUFFER_LIST (kept in `owner`): one MDL
// over the whole DMA buffer; the data starts DataOffset bytes into it and holds DataLength bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/wbuf.h"

typedef struct wbuf* yvf_nbuf_t;

// The pool. The offload device builds it: every buffer is a wbuf record whose nbuf.dma_buffer points at
// BufferSize bytes of contiguous memory, pushed on FreeList. Lists and MDLs are made on first use and kept.
typedef struct yvf_nbuf_pool {
  NDIS_HANDLE NdisHandle;  // allocates the MDLs
  NDIS_HANDLE NblPool;     // NET_BUFFER_LIST pool that allocates one NET_BUFFER with each list
  SLIST_HEADER FreeList;
  KSPIN_LOCK FreeLock;
  ULONG BufferSize;
} yvf_nbuf_pool;

// Puts a buffer record on the pool's free list (pool construction and the free path).
VOID yvf_nbuf_pool_put(yvf_nbuf_pool* pool, yvf_nbuf_t buf);

// A buffer with reference count 1 and no data, its data start `reserve` bytes in plus the padding that aligns it
// to `alignment` (none for 0); null when the pool is empty, a list or MDL cannot be had, or the reserve does not
// fit. Every buffer has the pool's size, whatever `size` asks; `flags` (priority) is kept with the buffer.
yvf_nbuf_t __yvf_nbuf_alloc(yvf_nbuf_pool* pool, ULONG size, ULONG reserve, ULONG alignment, ULONG flags);
// Drops one reference; at zero releases the extra buffers and returns the buffer to its pool. A wbuf of type 0 or
// 1 used as network buffer passes its error to the buffer it wraps and is released through its free slot.
VOID __yvf_nbuf_free(yvf_nbuf_t buf);
// Frees a chain of transmitted buffers (along `next`), marking the non-pooled ones failed when `error` is set.
VOID __yvf_nbuf_tx_free(yvf_nbuf_t chain, ULONG error);

// Records the data's bus address as fragment 0 and flushes the caches (direction 1: from the device). A wbuf is
// mapped only when of a management type (through its map-single slot). 0, or YVF_NBUF_MAP_FAILED for a
// management wbuf without its record, which is left with no fragment.
#define YVF_NBUF_MAP_FAILED 1u
ULONG __yvf_nbuf_map(PVOID device, yvf_nbuf_t buf, ULONG direction);
ULONG __yvf_nbuf_map_single(PVOID device, yvf_nbuf_t buf, ULONG direction);
VOID __yvf_nbuf_unmap(PVOID device, yvf_nbuf_t buf, ULONG direction);
VOID __yvf_nbuf_unmap_single(PVOID device, yvf_nbuf_t buf, ULONG direction);

ULONG __yvf_nbuf_get_frag_flag(yvf_nbuf_t buf, ULONG index);
VOID __yvf_nbuf_set_frag_flag(yvf_nbuf_t buf, ULONG index, ULONG on);
UCHAR __yvf_nbuf_get_class(yvf_nbuf_t buf);
VOID __yvf_nbuf_set_class(yvf_nbuf_t buf, UCHAR cls);
ULONG __yvf_nbuf_get_tx_kind(yvf_nbuf_t buf);

// Hangs `extra` off `buf`: it is released when `buf` is.
VOID yvf_nbuf_add_extra(yvf_nbuf_t buf, yvf_nbuf_t extra);

// ----- Data of a buffer ----------------------------------------------------------------------------------------
// For a pooled buffer these work on its NET_BUFFER (data offset and length); for a wbuf on data and length.

inline bool yvf_nbuf_is_pooled(yvf_nbuf_t buf) { return buf->nbuf.pool != nullptr; }

// Asks the processor to fetch the parts of a buffer's record that taking it off a ring, allocating it or
// indicating it touch: everything but the fragments behind the first. A pooled buffer comes back round after a
// thousand others, long out of the caches; fetched while the previous one is still being worked on, its lines
// arrive together instead of one miss after the other. Only a hint: any address may be given, also a stale one.
// Always inlined: a compiler may take a function made of prefetches alone for one without effects and drop it.
[[gnu::always_inline]] inline void yvf_nbuf_prefetch_record(const wbuf* buf) {
  // Integer arithmetic: the address may be null or stale, and is never dereferenced.
  const uintptr_t at = (uintptr_t)buf;
  constexpr size_t kTouchedEnd = offsetof(wbuf, nbuf) + offsetof(yvf_nbuf_ext, frags) + sizeof(yvf_nbuf_frag);
  for (size_t off = 0; off < kTouchedEnd; off += 64) __builtin_prefetch((const void*)(at + off), 1);
  __builtin_prefetch((const void*)(at + kTouchedEnd - 1), 1);
  __builtin_prefetch((const void*)(at + offsetof(wbuf, nbuf) + offsetof(yvf_nbuf_ext, htc_tx_done)), 1);
  __builtin_prefetch((const void*)(at + sizeof(wbuf) - 1), 1);
}
inline PNET_BUFFER yvf_nbuf_net_buffer(yvf_nbuf_t buf) {
  if (buf->nbuf.net_buffer != nullptr) return buf->nbuf.net_buffer;
  return NET_BUFFER_LIST_FIRST_NB((PNET_BUFFER_LIST)buf->owner);
}
// The accessors below run several times for every frame and message on the receive path: they live here, inline.
//
// A pooled buffer's data start and length live twice: in its NET_BUFFER (what the platform sees when the buffer is
// indicated) and in the record's data and length, which the allocation and every change below keep equal to them
// (data at the DMA buffer plus the data offset, head at the DMA buffer). The readers take the record's: a buffer
// coming off a ring after a thousand others is out of the processor's caches, and its list and NET_BUFFER are two
// more misses, one after the other, before the first byte can be read. Builds with checks verify the two agree.
inline void yvf_nbuf_check_mirror(yvf_nbuf_t buf) {
#ifndef NDEBUG
  if (buf->nbuf.pool == nullptr || buf->owner == nullptr) return;
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB((PNET_BUFFER_LIST)buf->owner);
  ASSERT(buf->nbuf.net_buffer == nullptr || buf->nbuf.net_buffer == nb);
  ASSERT(buf->data == (PUCHAR)buf->nbuf.dma_buffer + nb->DataOffset);
  ASSERT(buf->length == nb->DataLength);
#else
  (void)buf;
#endif
}
inline PUCHAR yvf_nbuf_data(yvf_nbuf_t buf) {
  yvf_nbuf_check_mirror(buf);
  return buf->data;
}
inline ULONG yvf_nbuf_len(yvf_nbuf_t buf) {
  yvf_nbuf_check_mirror(buf);
  return buf->length;
}
// Bytes in front of the data and behind its end inside the backing buffer.
inline ULONG yvf_nbuf_headroom(yvf_nbuf_t buf) {
  yvf_nbuf_check_mirror(buf);
  return (buf->head != nullptr && buf->data >= buf->head) ? (ULONG)(buf->data - buf->head) : 0;
}
ULONG yvf_nbuf_tailroom(yvf_nbuf_t buf);
// Grows the data at its end; the address of the added bytes, or null when they do not fit.
PUCHAR yvf_nbuf_put_tail(yvf_nbuf_t buf, ULONG n);
// Grows the data at its front; the new data start, or null without that much head room.
PUCHAR yvf_nbuf_push_head(yvf_nbuf_t buf, ULONG n);
// Removes bytes from the front; the new data start, or null when the data is shorter.
PUCHAR yvf_nbuf_pull_head(yvf_nbuf_t buf, ULONG n);
// Sets the data length; FALSE when it exceeds the room behind the data start.
BOOLEAN yvf_nbuf_set_len(yvf_nbuf_t buf, ULONG len);
// Puts the data of a pooled buffer at `data` with `len` bytes: what a push or pull to `data` and a new length do
// one after the other, with the record and the NET_BUFFER written once. FALSE, with nothing changed, for a buffer
// not from a pool or a window that does not lie inside the backing buffer.
BOOLEAN yvf_nbuf_set_window(yvf_nbuf_t buf, PUCHAR data, ULONG len);
