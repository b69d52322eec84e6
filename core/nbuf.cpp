// Network buffers: pooled DMA buffers with reference counts and fragment tables, and wbufs used as network buffers.
#include "core/nbuf.h"

#include <cstddef>
#include <cstring>

#include "platform/dma/dma.h"

namespace {

PMDL FirstMdl(yvf_nbuf_t buf) {
  return buf->nbuf.first_mdl != nullptr ? buf->nbuf.first_mdl : NET_BUFFER_FIRST_MDL(yvf_nbuf_net_buffer(buf));
}

// Frees the buffers hanging off this one, unlinking each first.
VOID ReleaseExtras(yvf_nbuf_t buf) {
  yvf_nbuf_t extra = buf->nbuf.extra_head;
  buf->nbuf.extra_head = nullptr;
  while (extra != nullptr) {
    yvf_nbuf_t next = extra->nbuf.extra_link;
    extra->nbuf.extra_link = nullptr;
    __yvf_nbuf_free(extra);
    extra = next;
  }
}

// Zeroes the record but frags[1..]: from the start through frags[0], and from the first field after frags[].
constexpr size_t kFragsStart = offsetof(wbuf, nbuf) + offsetof(yvf_nbuf_ext, frags);
constexpr size_t kFragsEnd = kFragsStart + sizeof(yvf_nbuf_frag) * YVF_NBUF_MAX_FRAGS;
constexpr size_t kAfterFrags = offsetof(wbuf, nbuf) + offsetof(yvf_nbuf_ext, htc_tx_done);
static_assert(kAfterFrags == kFragsEnd, "a field between frags[] and htc_tx_done would be left uncleared");
void ClearRecordButLaterFrags(yvf_nbuf_t buf) {
  auto* bytes = (PUCHAR)buf;
  std::memset(bytes, 0, kFragsStart + sizeof(yvf_nbuf_frag));
  std::memset(bytes + kAfterFrags, 0, sizeof(wbuf) - kAfterFrags);
}

}  // namespace

VOID yvf_nbuf_pool_put(yvf_nbuf_pool* pool, yvf_nbuf_t buf) {
  // The list is last in, first out: the buffer going back is the likely next allocation, which writes its list,
  // NET_BUFFER and MDL right after taking it. Their fetch starts here, before the list's lock.
  __builtin_prefetch(buf->owner, 1);
  __builtin_prefetch(buf->nbuf.net_buffer, 1);
  __builtin_prefetch(buf->nbuf.first_mdl, 1);
  ExInterlockedPushEntrySList(&pool->FreeList, &buf->nbuf.free_link, &pool->FreeLock);
}

yvf_nbuf_t __yvf_nbuf_alloc(yvf_nbuf_pool* pool, ULONG size, ULONG reserve, ULONG alignment, ULONG flags) {
  if (pool == nullptr) return nullptr;
  PSLIST_ENTRY entry = ExInterlockedPopEntrySList(&pool->FreeList, &pool->FreeLock);
  if (entry == nullptr) return nullptr;
  yvf_nbuf_t buf = CONTAINING_RECORD(entry, wbuf, nbuf.free_link);
  // The buffer behind it on the list is the likely next allocation: its record is fetched now. The link was read
  // under the list's lock by the pop and is this buffer's own field now; another thread may take that buffer
  // first, which costs only the fetch.
  if (PSLIST_ENTRY after = entry->Next) yvf_nbuf_prefetch_record(CONTAINING_RECORD(after, wbuf, nbuf.free_link));

  // A fresh record, except for what every use of this buffer shares. The data fragments behind the first are left
  // as the last use wrote them: every reader of frags[] stops at num_frags, which starts at 0 again here and which
  // mapping a pooled buffer makes 1 (writing frags[0]), so they are never read before being written. That spares
  // the buffer a quarter of a kilobyte of stores on every allocation, twice per received frame.
  PVOID dmaBuffer = buf->nbuf.dma_buffer;
  PVOID mappedVa = buf->nbuf.mapped_va;
  ULONG mappedPa = buf->nbuf.mapped_pa;
  auto* nbl = (PNET_BUFFER_LIST)buf->owner;
  // The list, its NET_BUFFER and MDL are reached below one after the other (list, then NET_BUFFER, then MDL); the
  // last use's pointers to the latter two, about to be cleared, let the three be fetched at once. Only a hint: the
  // list stays the authority.
  __builtin_prefetch(nbl, 1);
  __builtin_prefetch(buf->nbuf.net_buffer, 1);
  __builtin_prefetch(buf->nbuf.first_mdl, 1);
  ClearRecordButLaterFrags(buf);
  buf->nbuf.dma_buffer = dmaBuffer;
  buf->nbuf.mapped_va = mappedVa;
  buf->nbuf.mapped_pa = mappedPa;
  buf->owner = nbl;

  if (nbl == nullptr) {
    PMDL mdl = NdisAllocateMdl(pool->NdisHandle, dmaBuffer, pool->BufferSize);
    if (mdl != nullptr) nbl = NdisAllocateNetBufferAndNetBufferList(pool->NblPool, 0, 0, mdl, 0, 0);
    if (nbl == nullptr) {
      if (mdl != nullptr) NdisFreeMdl(mdl);
      yvf_nbuf_pool_put(pool, buf);
      return nullptr;
    }
    buf->owner = nbl;
  } else {
    FirstMdl(buf)->ByteCount = pool->BufferSize;
  }

  ULONG pad = 0;
  if (alignment != 0) {
    pad = (ULONG)(((ULONG_PTR)dmaBuffer + reserve) % alignment);
    if (pad != 0) pad = alignment - pad;
  }
  ULONG offset = reserve + pad;
  if (offset < reserve || offset > pool->BufferSize) {  // a reserve the buffer cannot hold
    yvf_nbuf_pool_put(pool, buf);
    return nullptr;
  }

  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  buf->nbuf.net_buffer = nb;
  buf->nbuf.first_mdl = nb->MdlChain;
  nb->CurrentMdl = nb->MdlChain;
  nb->DataLength = 0;
  nb->CurrentMdlOffset = offset;
  nb->DataOffset = offset;
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1] = nullptr;
  nbl->Scratch = nullptr;

  // The wbuf view of the same bytes.
  buf->head = (PUCHAR)dmaBuffer;
  buf->data = (PUCHAR)dmaBuffer + offset;
  buf->size = pool->BufferSize;
  buf->nbuf.pool = pool;
  buf->nbuf.alloc_flags = flags;
  buf->nbuf.refcnt = 1;
  return buf;
}

VOID __yvf_nbuf_free(yvf_nbuf_t buf) {
  if (buf == nullptr) return;
  if (yvf_nbuf_is_pooled(buf)) {
    LONG left = InterlockedDecrement(&buf->nbuf.refcnt);
    if (left > 0) return;
    if (left < 0) {  // freed once too often: it is already on the pool
      InterlockedIncrement(&buf->nbuf.refcnt);
      return;
    }
    ReleaseExtras(buf);
    yvf_nbuf_pool_put(buf->nbuf.pool, buf);
    return;
  }
  if (buf->type != WBUF_TX_DATA && buf->type != WBUF_TX_MGMT) return;
  if (wbuf_t linked = buf->linked) {
    linked->error = buf->error;
    if (linked->ops != nullptr && linked->ops->free != nullptr) linked->ops->free(linked);
  }
  if (buf->ops != nullptr && buf->ops->free != nullptr) buf->ops->free(buf);
}

VOID __yvf_nbuf_tx_free(yvf_nbuf_t chain, ULONG error) {
  while (chain != nullptr) {
    yvf_nbuf_t next = chain->next;
    if (!yvf_nbuf_is_pooled(chain)) {
      ReleaseExtras(chain);
      if (error != 0) chain->error = 1;
    }
    __yvf_nbuf_free(chain);
    chain = next;
  }
}

VOID yvf_nbuf_add_extra(yvf_nbuf_t buf, yvf_nbuf_t extra) {
  extra->nbuf.extra_link = buf->nbuf.extra_head;
  buf->nbuf.extra_head = extra;
}

ULONG __yvf_nbuf_map(PVOID device, yvf_nbuf_t buf, ULONG direction) {
  if (buf == nullptr) return 0;
  if (yvf_nbuf_is_pooled(buf)) {
    PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
    PMDL mdl = NET_BUFFER_FIRST_MDL(nb);
    auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(mdl, HighPagePriority | MdlMappingNoExecute);
    if (va == nullptr || va != buf->nbuf.mapped_va) {
      buf->nbuf.mapped_pa = (ULONG)MmGetPhysicalAddress(va).QuadPart;
      buf->nbuf.mapped_va = buf->nbuf.mapped_pa != 0 ? va : nullptr;
    }
    yvf_nbuf_frag& frag = buf->nbuf.frags[0];
    frag.vaddr = va != nullptr ? va + nb->DataOffset : nullptr;
    frag.paddr = buf->nbuf.mapped_pa + nb->DataOffset;
    frag.len = nb->DataLength;
    if (buf->nbuf.num_frags == 0) buf->nbuf.num_frags = 1;
    KeFlushIoBuffers(mdl, direction == 1 ? TRUE : FALSE, TRUE);
    return 0;
  }
  // Management frames and the management variant that carries firmware messages both sit in a TX_MMPDU: both
  // need a DMA address, or a firmware command would never reach the target.
  if ((buf->type == WBUF_TX_MGMT || buf->type == WBUF_TX_MGMT_WMI) && buf->ops != nullptr &&
      buf->ops->map_single != nullptr) {
    yvf_nbuf_frag& frag = buf->nbuf.frags[0];
    frag.paddr = buf->ops->map_single(buf);
    if (frag.paddr == 0) {
      // No TX_MMPDU behind the buffer: no fragment is recorded, so a send finds nothing to post (bus address 0
      // would make the target read whatever lies there).
      frag = {};
      buf->nbuf.num_frags = 0;
      return YVF_NBUF_MAP_FAILED;
    }
    frag.vaddr = buf->data;
    frag.len = buf->length;
    buf->nbuf.num_frags = 1;
  }
  return 0;
}

ULONG __yvf_nbuf_map_single(PVOID device, yvf_nbuf_t buf, ULONG direction) {
  return __yvf_nbuf_map(device, buf, direction);
}

VOID __yvf_nbuf_unmap(PVOID device, yvf_nbuf_t buf, ULONG direction) {
  if (buf == nullptr) return;
  if (yvf_nbuf_is_pooled(buf)) {
    KeFlushIoBuffers(FirstMdl(buf), direction == 1 ? TRUE : FALSE, TRUE);
    buf->nbuf.frags[0].paddr = 0;
  } else if (buf->type == WBUF_TX_DATA) {
    RtlZeroMemory(buf->nbuf.frags, sizeof(buf->nbuf.frags));
    buf->nbuf.num_frags = 0;
  } else if (buf->type == WBUF_TX_MGMT || buf->type == WBUF_TX_MGMT_WMI) {
    buf->nbuf.frags[0].paddr = 0;
  }
}

VOID __yvf_nbuf_unmap_single(PVOID device, yvf_nbuf_t buf, ULONG direction) { __yvf_nbuf_unmap(device, buf, direction); }

ULONG __yvf_nbuf_get_frag_flag(yvf_nbuf_t buf, ULONG index) {
  ULONG bit = index < buf->nbuf.num_extra_frags ? index : YVF_NBUF_DATA_FRAG_FLAG_BIT;
  return (buf->nbuf.frag_flags >> bit) & 1u;
}

VOID __yvf_nbuf_set_frag_flag(yvf_nbuf_t buf, ULONG index, ULONG on) {
  ULONG bit = index < buf->nbuf.num_extra_frags ? index : YVF_NBUF_DATA_FRAG_FLAG_BIT;
  if (on) {
    buf->nbuf.frag_flags = (UCHAR)(buf->nbuf.frag_flags | (1u << bit));
  } else {
    buf->nbuf.frag_flags = (UCHAR)(buf->nbuf.frag_flags & ~(1u << bit));
  }
}

UCHAR __yvf_nbuf_get_class(yvf_nbuf_t buf) {
  if (!yvf_nbuf_is_pooled(buf) && buf->type >= WBUF_TX_BEACON) return 31;
  return buf->wb_class;
}

VOID __yvf_nbuf_set_class(yvf_nbuf_t buf, UCHAR cls) { buf->wb_class = cls; }

ULONG __yvf_nbuf_get_tx_kind(yvf_nbuf_t buf) { return 3; }

// ----- Data of a buffer ----------------------------------------------------------------------------------------

ULONG yvf_nbuf_tailroom(yvf_nbuf_t buf) {
  ULONG used = yvf_nbuf_headroom(buf) + yvf_nbuf_len(buf);
  return buf->size > used ? buf->size - used : 0;
}

PUCHAR yvf_nbuf_put_tail(yvf_nbuf_t buf, ULONG n) {
  if (n > yvf_nbuf_tailroom(buf)) return nullptr;
  PUCHAR tail = yvf_nbuf_data(buf) + yvf_nbuf_len(buf);
  if (yvf_nbuf_is_pooled(buf)) {
    yvf_nbuf_net_buffer(buf)->DataLength += n;
  }
  buf->length += n;
  return tail;
}

PUCHAR yvf_nbuf_push_head(yvf_nbuf_t buf, ULONG n) {
  if (n > yvf_nbuf_headroom(buf)) return nullptr;
  if (yvf_nbuf_is_pooled(buf)) {
    PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
    nb->DataOffset -= n;
    nb->CurrentMdlOffset -= n;
    nb->DataLength += n;
  }
  buf->data -= n;
  buf->length += n;
  return buf->data;
}

PUCHAR yvf_nbuf_pull_head(yvf_nbuf_t buf, ULONG n) {
  if (n > yvf_nbuf_len(buf)) return nullptr;
  if (yvf_nbuf_is_pooled(buf)) {
    PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
    nb->DataOffset += n;
    nb->CurrentMdlOffset += n;
    nb->DataLength -= n;
  }
  buf->data += n;
  buf->length -= n;
  return buf->data;
}

BOOLEAN yvf_nbuf_set_len(yvf_nbuf_t buf, ULONG len) {
  if (buf->size != 0 && len > buf->size - yvf_nbuf_headroom(buf)) return FALSE;
  if (yvf_nbuf_is_pooled(buf)) yvf_nbuf_net_buffer(buf)->DataLength = len;
  buf->length = len;
  return TRUE;
}

BOOLEAN yvf_nbuf_set_window(yvf_nbuf_t buf, PUCHAR data, ULONG len) {
  if (!yvf_nbuf_is_pooled(buf) || buf->head == nullptr || data < buf->head) return FALSE;
  // Measured before any narrowing: a start 4 GB or more past the head must not wrap into range.
  const size_t before = (size_t)(data - buf->head);
  if (before > buf->size || len > buf->size - before) return FALSE;
  yvf_nbuf_check_mirror(buf);
  // The NET_BUFFER's offsets move by as much as the data start, as a push or pull moves them.
  const ULONG shift = (ULONG)(data - buf->data);  // modulo 2^32: a move to the front wraps back
  PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
  nb->DataOffset += shift;
  nb->CurrentMdlOffset += shift;
  nb->DataLength = len;
  buf->data = data;
  buf->length = len;
  return TRUE;
}
