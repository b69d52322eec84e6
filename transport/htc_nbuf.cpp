// Network-buffer operations of HTC and the data path, over every kind of yvf_nbuf_t: pooled buffers backed by a
// NET_BUFFER, plain wbufs with their own data pointer, and wbufs with an operations table.
#include "ports/nic.h"
#include "transport/htc.h"

yvf_nbuf_pool* HTCOsDevNbufPool(PVOID osdev) { return osdev != nullptr ? ((NIC_DEV*)osdev)->NbufPool : nullptr; }

PUCHAR HTCNetBufData(yvf_nbuf_t buf) { return buf != nullptr ? yvf_nbuf_data(buf) : nullptr; }

PUCHAR HTCNetBufPullHead(yvf_nbuf_t buf, ULONG n) {
  if (!yvf_nbuf_is_pooled(buf) && buf->ops != nullptr && buf->ops->pull != nullptr) return buf->ops->pull(buf, n);
  return yvf_nbuf_pull_head(buf, n);
}

PUCHAR yvf_nbuf_extend_head(yvf_nbuf_t buf, ULONG n) {
  if (!yvf_nbuf_is_pooled(buf) && buf->ops != nullptr && buf->ops->push != nullptr) return buf->ops->push(buf, n);
  return yvf_nbuf_push_head(buf, n);
}

PUCHAR yvf_nbuf_extend_tail(yvf_nbuf_t buf, ULONG n) {
  if (!yvf_nbuf_is_pooled(buf) && buf->ops != nullptr && buf->ops->put != nullptr) {
    PUCHAR end = buf->data + buf->length;
    return buf->ops->put(buf, n) == NDIS_STATUS_SUCCESS ? end : nullptr;
  }
  return yvf_nbuf_put_tail(buf, n);
}

PUCHAR yvf_nbuf_frag_vaddr(yvf_nbuf_t buf, ULONG index) {
  ULONG extra = buf->nbuf.num_extra_frags;
  if (index < extra) return (PUCHAR)buf->nbuf.extra_frags[index].vaddr;
  ULONG i = index - extra;
  if (i == 0) {
    // The data's first fragment starts at the data, mapped or not (its mapping may predate a pushed header).
    PUCHAR data = yvf_nbuf_data(buf);
    return data != nullptr ? data : (PUCHAR)buf->nbuf.frags[0].vaddr;
  }
  return i < buf->nbuf.num_frags ? (PUCHAR)buf->nbuf.frags[i].vaddr : nullptr;
}

ULONG yvf_nbuf_num_frags(yvf_nbuf_t buf) {
  ULONG data = buf->nbuf.num_frags != 0 ? buf->nbuf.num_frags : 1;
  return buf->nbuf.num_extra_frags + data;
}

ULONG yvf_nbuf_total_len(yvf_nbuf_t buf) {
  ULONG total = yvf_nbuf_len(buf);
  for (ULONG i = 0; i < buf->nbuf.num_extra_frags && i < YVF_NBUF_MAX_EXTRA_FRAGS; i++) {
    total += buf->nbuf.extra_frags[i].len;
  }
  return total;
}
