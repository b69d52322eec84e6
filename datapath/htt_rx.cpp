// The HTT receive ring: the ring of buffer bus addresses the target writes received frames into, its filling and
// refilling, the host index word, the bus-address hash of full reorder offload, the pops that turn ring buffers
// into MSDU lists, and the readers of the receive descriptor the target writes at the start of every buffer.
//
// The target writes the descriptor and the counts in it; nothing it writes may make the host take more buffers
// than are posted or read outside a buffer, so every count is bounded by the fill count and every length by the
// buffer.
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "datapath/htt_rx.h"
#include "platform/ndis/ndis_shared_memory.h"

// What the refill put at one ring index: the buffer, with the hash entry (full reorder offload), NET_BUFFER, MDL
// and receive descriptor that the pop touches when the target hands it back. The pop reaches them one after the
// other (bucket, entry, buffer, NET_BUFFER), each a cache miss once a thousand other buffers have passed; the target
// normally hands the buffers back in the order they were posted, so the pop predicts the next index and has all of
// them fetched at once. Only hints: the hash (or the buffer array) stays the authority, and a stale or wrong slot
// costs no more than a useless fetch.
struct htt_rx_posted {
  yvf_nbuf_t buf;
  htt_rx_hash_entry* entry;
  PNET_BUFFER nb;
  PMDL mdl;
  PUCHAR desc;  // the descriptor the target writes, with the frame's first bytes behind it
};

namespace {

constexpr ULONG kRingSizeMin = 128;
constexpr ULONG kRingSizeMax = 2048;
constexpr ULONG kRefillRetryMs = 50;
constexpr ULONG kHashBuckets = 1024;
constexpr ULONG kHashEntriesPerBucket = 10;
static_assert(kHashEntriesPerBucket >= 1 && kHashEntriesPerBucket <= 32,
              "a bucket's free entries are bits of one word");
constexpr ULONG kMsduLenUntrimmed = 0x3000;  // longer lengths without continuation buffers are left as they are

NDIS_HANDLE HandleOf(htt_instance* pdev) { return pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr; }

ULONG Word(const UCHAR* desc, ULONG index) {
  ULONG w;
  std::memcpy(&w, desc + index * 4, 4);
  return w;
}
void SetWord(UCHAR* desc, ULONG index, ULONG value) { std::memcpy(desc + index * 4, &value, 4); }

// The descriptor sits at the start of the backing buffer rounded up to 8.
PUCHAR DescOf(yvf_nbuf_t buf) {
  ULONG_PTR start = (ULONG_PTR)(yvf_nbuf_data(buf) - yvf_nbuf_headroom(buf));
  return (PUCHAR)((start + 7) & ~(ULONG_PTR)7);
}

// Puts the buffer's data start back at its descriptor and gives it the whole buffer.
void ResetToDescriptor(yvf_nbuf_t buf) {
  PUCHAR desc = DescOf(buf);
  PUCHAR data = yvf_nbuf_data(buf);
  if (data > desc) {
    yvf_nbuf_push_head(buf, (ULONG)(data - desc));
  } else if (data < desc) {
    yvf_nbuf_set_len(buf, (ULONG)(desc - data));
    yvf_nbuf_pull_head(buf, (ULONG)(desc - data));
  }
  yvf_nbuf_set_len(buf, HTT_RX_BUF_SIZE);
}

// Puts the data of a buffer the target filled behind its descriptor `desc` (DescOf), `len` bytes long, at most
// HTT_RX_MAX_DATA: where ResetToDescriptor and a pull of the descriptor leave it, with the length set after, but
// with the buffer's record and NET_BUFFER written once instead of three times, on every received frame. A buffer
// that does not hold its whole receive size behind the descriptor takes the steps one by one, with their bounds.
void PlaceBehindDescriptor(yvf_nbuf_t buf, PUCHAR desc, ULONG len) {
  if (yvf_nbuf_set_window(buf, desc + HTT_RX_DESC_SIZE, len)) return;
  ResetToDescriptor(buf);
  yvf_nbuf_pull_head(buf, HTT_RX_DESC_SIZE);
  yvf_nbuf_set_len(buf, len);
}

// The count of posted buffers, as the other side left it: the refill timer fills the ring on its own thread while
// received messages take buffers off it, and the count is what orders the ring's slots between them.
LONG FillCount(const htt_rx_ring_state& ring) { return __atomic_load_n(&ring.fill_cnt, __ATOMIC_ACQUIRE); }

// Full reorder offload changes the count only under the hash lock (the refill and the pop both hold it while they
// move buffers in and out of the hash), so a plain store serves where a locked instruction costs tens of
// nanoseconds, twice per received frame; the readers without the lock load it atomically.
void AddFillCountLocked(htt_rx_ring_state& ring, LONG n) {
  __atomic_store_n(&ring.fill_cnt, __atomic_load_n(&ring.fill_cnt, __ATOMIC_RELAXED) + n, __ATOMIC_RELEASE);
}

ULONG HashBucket(ULONG paddr) { return ((paddr ^ (paddr >> 10)) >> 4) & (kHashBuckets - 1); }

void RecordPosted(htt_rx_ring_state& ring, ULONG idx, yvf_nbuf_t buf, htt_rx_hash_entry* entry) {
  if (ring.posted == nullptr) return;
  ring.posted[idx] = {buf, entry, buf->nbuf.net_buffer, buf->nbuf.first_mdl, DescOf(buf)};
}

// Fetches what taking the buffer posted at ring index `idx` touches. The prefetch helpers are always inlined: a
// compiler may take a function made of prefetches alone for one without effects and drop the calls to it.
[[gnu::always_inline]] inline void PrefetchPosted(const htt_rx_ring_state& ring, ULONG idx) {
  if (ring.posted == nullptr) return;
  const htt_rx_posted& p = ring.posted[idx & ring.size_mask];
  __builtin_prefetch(p.entry, 1);
  yvf_nbuf_prefetch_record(p.buf);
  __builtin_prefetch(p.nb, 1);
  __builtin_prefetch(p.mdl, 1);
  // The target's writes to the buffer leave it out of the caches: the descriptor's words the pop reads, the copy
  // of the 802.11 header, and the frame's first bytes that the receive filter reads.
  const uintptr_t desc = (uintptr_t)p.desc;  // null in a slot never filled: integer arithmetic, never dereferenced
  __builtin_prefetch((const void*)desc, 1);
  __builtin_prefetch((const void*)(desc + HTT_RX_DESC_WIFI_HDR));
  __builtin_prefetch((const void*)(desc + HTT_RX_DESC_SIZE));
  __builtin_prefetch((const void*)(desc + HTT_RX_DESC_SIZE + 63));
}

// Full reorder offload, under the hash lock (which the refill holds while it writes the ring and the slots): when
// the buffer at `paddr` is the one posted at the predicted index, fetches its bucket and what the pop touches.
[[gnu::always_inline]] inline void PrefetchPredicted(const htt_rx_ring_state& ring, ULONG paddr) {
  if (ring.posted == nullptr || ring.paddrs_ring[ring.posted_next & ring.size_mask] != paddr) return;
  __builtin_prefetch(&ring.hash_table[HashBucket(paddr)], 1);
  PrefetchPosted(ring, ring.posted_next);
}

// The buffer at the read index (partial offload), or null when none is posted.
yvf_nbuf_t RingTake(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  auto* bufs = (yvf_nbuf_t*)ring.buf_array;
  if (bufs == nullptr || FillCount(ring) <= 0) return nullptr;
  PrefetchPosted(ring, ring.sw_rd_idx);
  yvf_nbuf_t buf = bufs[ring.sw_rd_idx];
  bufs[ring.sw_rd_idx] = nullptr;
  ring.sw_rd_idx = (ring.sw_rd_idx + 1) & ring.size_mask;
  // The next MSDU, or the next indication's first.
  if (InterlockedDecrement(&ring.fill_cnt) > 0) {
    PrefetchPosted(ring, ring.sw_rd_idx);
    // The slot after that one, written a ring of buffers ago: the next take reads it to fetch its buffer, and
    // would otherwise wait for it before it could even ask for the rest.
    if (ring.posted != nullptr) {
      const htt_rx_posted* after = &ring.posted[(ring.sw_rd_idx + 1) & ring.size_mask];
      __builtin_prefetch(after);
      __builtin_prefetch((const char*)(after + 1) - 1);
    }
  }
  if (buf != nullptr) {
    ResetToDescriptor(buf);
    __yvf_nbuf_unmap(pdev->osdev, buf, 1);
  }
  return buf;
}

void FreeList(yvf_nbuf_t head) {
  while (head != nullptr) {
    yvf_nbuf_t next = head->next;
    head->next = nullptr;
    __yvf_nbuf_free(head);
    head = next;
  }
}

VOID RefillTimer(PVOID, PVOID context, PVOID, PVOID) { htt_rx_refill_timer_cb((htt_instance*)context); }

}  // namespace

htt_rx_operations htt_rx_ops = {};

// ----- Bus-address hash ---------------------------------------------------------------------------------------------

LONG htt_rx_hash_init(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  ring.hash_table = (htt_rx_hash_bucket*)ol_txrx_zalloc(pdev->osdev, kHashBuckets * sizeof(htt_rx_hash_bucket),
                                                         OL_TXRX_TAG);
  if (ring.hash_table == nullptr) {
    TXRX_PRINT(1, "rx hash table allocation failed!\n");
    return 1;
  }
  NdisAllocateSpinLock(&ring.hash_lock);
  for (ULONG b = 0; b < kHashBuckets; b++) {
    htt_rx_hash_bucket& bucket = ring.hash_table[b];
    bucket.entries = (htt_rx_hash_entry*)ol_txrx_zalloc(pdev->osdev, kHashEntriesPerBucket * sizeof(htt_rx_hash_entry),
                                                         OL_TXRX_TAG);
    if (bucket.entries == nullptr) {
      TXRX_PRINT(1, "rx hash entries allocation for bucket %d failed!\n", b);
      for (ULONG d = 0; d < b; d++) MpFreeMemory(ring.hash_table[d].entries);
      NdisFreeSpinLock(&ring.hash_lock);
      MpFreeMemory(ring.hash_table);
      ring.hash_table = nullptr;
      return 1;
    }
    for (ULONG e = 0; e < kHashEntriesPerBucket; e++) bucket.entries[e].fromlist = 1;
    bucket.free_mask = ~0u >> (32 - kHashEntriesPerBucket);  // a shift by the word's width would be undefined
  }
  return 0;
}

// The hash's work under its lock, which the caller holds: one acquisition serves a whole refill or message.
// The entry, or null when none could be had.
static htt_rx_hash_entry* HashInsertLocked(htt_instance* pdev, ULONG paddr, yvf_nbuf_t netbuf, ULONG ring_idx) {
  htt_rx_hash_bucket& bucket = pdev->rx_ring.hash_table[HashBucket(paddr)];
  htt_rx_hash_entry* entry;
  if (bucket.free_mask != 0) {
    entry = &bucket.entries[__builtin_ctz(bucket.free_mask)];
    bucket.free_mask &= bucket.free_mask - 1;
  } else {
    entry = (htt_rx_hash_entry*)ol_txrx_zalloc(pdev->osdev, sizeof(htt_rx_hash_entry), OL_TXRX_TAG);
    if (entry == nullptr) return nullptr;
    entry->fromlist = 0;
  }
  entry->paddr = paddr;
  entry->ring_idx = ring_idx;
  entry->netbuf = netbuf;
  entry->next = bucket.listhead;
  bucket.listhead = entry;
  return entry;
}

// Takes the entry of `paddr` out of the hash: its buffer, with the ring index it was posted at in `ring_idx`.
static yvf_nbuf_t HashTakeLocked(htt_rx_ring_state& ring, ULONG paddr, ULONG* ring_idx) {
  htt_rx_hash_bucket& bucket = ring.hash_table[HashBucket(paddr)];
  for (htt_rx_hash_entry** link = &bucket.listhead; *link != nullptr; link = &(*link)->next) {
    htt_rx_hash_entry* entry = *link;
    if (entry->paddr != paddr) continue;
    *link = entry->next;
    yvf_nbuf_t netbuf = entry->netbuf;
    *ring_idx = entry->ring_idx;
    if (entry->fromlist) {
      bucket.free_mask |= 1u << (entry - bucket.entries);
    } else {
      MpFreeMemory(entry);
    }
    return netbuf;
  }
  return nullptr;
}

LONG htt_rx_hash_list_insert(htt_instance* pdev, ULONG paddr, yvf_nbuf_t netbuf) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  NdisAcquireSpinLock(&ring.hash_lock);
  LONG failed = HashInsertLocked(pdev, paddr, netbuf, HTT_RX_NO_RING_IDX) == nullptr ? 1 : 0;
  NdisReleaseSpinLock(&ring.hash_lock);
  return failed;
}

yvf_nbuf_t htt_rx_hash_list_lookup(htt_instance* pdev, ULONG paddr) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  if (ring.hash_table == nullptr) return nullptr;
  NdisAcquireSpinLock(&ring.hash_lock);
  ULONG posted_at;
  yvf_nbuf_t netbuf = HashTakeLocked(ring, paddr, &posted_at);
  NdisReleaseSpinLock(&ring.hash_lock);
  if (netbuf == nullptr) TXRX_PRINT(1, "rx hash: %s: no entry found for 0x%x!!!\n", "htt_rx_hash_list_lookup", paddr);
  return netbuf;
}

VOID htt_rx_hash_deinit(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  if (ring.hash_table == nullptr) return;
  NdisAcquireSpinLock(&ring.hash_lock);
  for (ULONG b = 0; b < kHashBuckets; b++) {
    htt_rx_hash_bucket& bucket = ring.hash_table[b];
    while (bucket.listhead != nullptr) {
      htt_rx_hash_entry* entry = bucket.listhead;
      bucket.listhead = entry->next;
      if (entry->netbuf != nullptr) {
        __yvf_nbuf_unmap(pdev->osdev, entry->netbuf, 1);
        __yvf_nbuf_free(entry->netbuf);
      }
      if (!entry->fromlist) MpFreeMemory(entry);
    }
    MpFreeMemory(bucket.entries);
  }
  NdisReleaseSpinLock(&ring.hash_lock);
  NdisFreeSpinLock(&ring.hash_lock);
  MpFreeMemory(ring.hash_table);
  ring.hash_table = nullptr;
}

// ----- Ring -----------------------------------------------------------------------------------------------------------

VOID htt_rx_ring_fill_n(htt_instance* pdev, LONG num) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  if (ring.paddrs_ring == nullptr) return;
  ULONG idx = *ring.alloc_idx_vaddr & ring.size_mask;
  const bool hashed = ring.hash_table != nullptr;
  bool starved = false, insert_failed = false;
  if (hashed) NdisAcquireSpinLock(&ring.hash_lock);
  for (; num > 0; num--) {
    yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev->osdev), HTT_RX_BUF_SIZE, 0, 8, 0);
    if (buf == nullptr) {
      starved = true;
      break;
    }
    ResetToDescriptor(buf);
    PUCHAR desc = yvf_nbuf_data(buf);
    SetWord(desc, 1, 0);
    SetWord(desc, 13, 1u << 15);
    __yvf_nbuf_map(pdev->osdev, buf, 1);
    ULONG paddr = buf->nbuf.frags[0].paddr;
    htt_rx_hash_entry* entry = nullptr;
    if (hashed) {
      entry = HashInsertLocked(pdev, paddr, buf, idx);
      if (entry == nullptr) {
        __yvf_nbuf_unmap(pdev->osdev, buf, 1);
        __yvf_nbuf_free(buf);
        insert_failed = true;
        break;
      }
    } else {
      ((yvf_nbuf_t*)ring.buf_array)[idx] = buf;
    }
    RecordPosted(ring, idx, buf, entry);
    ring.paddrs_ring[idx] = paddr;
    if (hashed) {
      AddFillCountLocked(ring, 1);
    } else {
      InterlockedIncrement(&ring.fill_cnt);  // the partial offload's takes hold no lock
    }
    idx = (idx + 1) & ring.size_mask;
  }
  if (hashed) NdisReleaseSpinLock(&ring.hash_lock);
  if (starved) MpTimerSet(&ring.refill_timer, kRefillRetryMs);
  if (insert_failed) TXRX_PRINT(1, "%s: hash insert failed!\n", "htt_rx_ring_fill_n");
  // The target reads the index while the host runs: the addresses written above are visible once it is.
  __atomic_store_n(ring.alloc_idx_vaddr, idx, __ATOMIC_RELEASE);
}

VOID htt_rx_ring_replenish(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  if (InterlockedDecrement(&ring.refill_guard) == 0) {
    LONG missing = (LONG)ring.fill_level - FillCount(ring);
    if (missing > 0) htt_rx_ring_fill_n(pdev, missing);
  }
  InterlockedIncrement(&ring.refill_guard);
}

VOID htt_rx_frag_mark_last(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  auto* bufs = (yvf_nbuf_t*)ring.buf_array;
  if (bufs == nullptr || FillCount(ring) <= 0) return;
  yvf_nbuf_t buf = bufs[ring.sw_rd_idx];
  if (buf == nullptr) return;
  ResetToDescriptor(buf);
  __yvf_nbuf_unmap(pdev->osdev, buf, 1);
  PUCHAR desc = yvf_nbuf_data(buf);
  SetWord(desc, 13, Word(desc, 13) | 1u << 15);
  __yvf_nbuf_map(pdev->osdev, buf, 1);
}

VOID htt_rx_refill_timer_cb(htt_instance* pdev) { htt_rx_ring_replenish(pdev); }

LONG htt_rx_attach(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  NDIS_HANDLE h = HandleOf(pdev);
  ULONG t = ol_cvn_cfg_max_thruput_mbps(pdev->ctrl_pdev) / 8;
  ULONG want = t * 20;
  if (want < kRingSizeMin) want = kRingSizeMin;
  if (want > kRingSizeMax) want = kRingSizeMax;
  ULONG size = 1;
  while (size < want) size <<= 1;
  RtlZeroMemory(&ring, sizeof(ring));
  ring.size = size;
  ring.size_mask = size - 1;
  ring.fill_level = t * 10 < size - 1 ? t * 10 : size - 1;
  ring.posted = (htt_rx_posted*)ol_txrx_zalloc(pdev->osdev, size * sizeof(htt_rx_posted), OL_TXRX_TAG);
  if (ring.posted == nullptr) return 1;

  if (pdev->rx_full_reorder_offload) {
    if (htt_rx_hash_init(pdev) != 0) {
      htt_rx_detach(pdev);
      return 1;
    }
    PVOID va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa = {};
    NdisMAllocateSharedMemory(h, 4, FALSE, &va, &pa);
    if (va == nullptr) {
      htt_rx_detach(pdev);
      return 1;
    }
    ring.target_idx_vaddr = (PULONG)va;
    ring.target_idx_paddr = (ULONG)pa.QuadPart;
    *ring.target_idx_vaddr = 0;
  } else {
    ring.buf_array = ol_txrx_zalloc(pdev->osdev, size * sizeof(yvf_nbuf_t), OL_TXRX_TAG);
    if (ring.buf_array == nullptr) {
      htt_rx_detach(pdev);
      return 1;
    }
    ring.sw_rd_idx = 0;
  }

  PVOID va = nullptr, idx = nullptr;
  NDIS_PHYSICAL_ADDRESS pa = {}, idx_pa = {};
  NdisMAllocateSharedMemory(h, size * 4, FALSE, &va, &pa);
  NdisMAllocateSharedMemory(h, 4, FALSE, &idx, &idx_pa);
  if (va != nullptr) {
    ring.paddrs_ring = (PULONG)va;
    ring.base_paddr = (ULONG)pa.QuadPart;
  }
  if (idx != nullptr) {
    ring.alloc_idx_vaddr = (PULONG)idx;
    ring.alloc_idx_paddr = (ULONG)idx_pa.QuadPart;
    *ring.alloc_idx_vaddr = 0;
  }
  if (va != nullptr && idx != nullptr) MpTimerAlloc(h, &ring.refill_timer, RefillTimer, pdev);
  if (va == nullptr || idx == nullptr || ring.refill_timer == nullptr) {
    htt_rx_detach(pdev);
    return 1;
  }
  ring.refill_guard = 1;
  ring.fill_cnt = 0;
  htt_rx_ring_fill_n(pdev, (LONG)ring.fill_level);

  if (pdev->rx_full_reorder_offload) {
    TXRX_PRINT(1, "HTT: full reorder offload enabled\n");
    htt_rx_ops.amsdu_pop = htt_rx_amsdu_rx_in_order_pop_ll;
    htt_rx_ops.mpdu_desc_list_next = htt_rx_msdu_desc_retrieve;
  } else {
    htt_rx_ops.amsdu_pop = htt_rx_amsdu_pop_ll;
    htt_rx_ops.mpdu_desc_list_next = htt_rx_mpdu_desc_list_next;
  }
  return 0;
}

VOID htt_rx_detach(htt_instance* pdev) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  NDIS_HANDLE h = HandleOf(pdev);
  if (ring.refill_timer != nullptr) {
    MpTimerCancel(&ring.refill_timer);
    MpTimerFree(&ring.refill_timer);
  }
  if (ring.target_idx_vaddr != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = ring.target_idx_paddr;
    NdisMFreeSharedMemory(h, 4, FALSE, ring.target_idx_vaddr, pa);
    ring.target_idx_vaddr = nullptr;
  }
  htt_rx_hash_deinit(pdev);
  if (ring.buf_array != nullptr) {
    auto* bufs = (yvf_nbuf_t*)ring.buf_array;
    for (ULONG i = 0; i < ring.size; i++) {
      if (bufs[i] == nullptr) continue;
      __yvf_nbuf_unmap(pdev->osdev, bufs[i], 1);
      __yvf_nbuf_free(bufs[i]);
    }
    MpFreeMemory(ring.buf_array);
    ring.buf_array = nullptr;
  }
  if (ring.paddrs_ring != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = ring.base_paddr;
    NdisMFreeSharedMemory(h, ring.size * 4, FALSE, ring.paddrs_ring, pa);
    ring.paddrs_ring = nullptr;
  }
  if (ring.alloc_idx_vaddr != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = ring.alloc_idx_paddr;
    NdisMFreeSharedMemory(h, 4, FALSE, ring.alloc_idx_vaddr, pa);
    ring.alloc_idx_vaddr = nullptr;
  }
  if (ring.posted != nullptr) {
    MpFreeMemory(ring.posted);
    ring.posted = nullptr;
  }
  ring.fill_cnt = 0;
  ring.size = 0;
}

// ----- Pops -----------------------------------------------------------------------------------------------------------

ULONG htt_rx_amsdu_pop_ll(htt_instance* pdev, yvf_nbuf_t msg, yvf_nbuf_t* head_out, yvf_nbuf_t* tail_out) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  *head_out = *tail_out = nullptr;
  const UCHAR* m = yvf_nbuf_data(msg);
  ULONG mlen = yvf_nbuf_len(msg);
  ULONG fw_start = 12, fw_count = 0;
  if (mlen >= 1 && m[0] == HTT_T2H_MSG_TYPE_RX_IND) {
    fw_start = 48;
    fw_count = mlen >= 46 ? (ULONG)(m[44] | m[45] << 8) : 0;
  }
  // Only bytes inside the message count.
  if (fw_start >= mlen) {
    fw_count = 0;
  } else if (fw_count > mlen - fw_start) {
    fw_count = mlen - fw_start;
  }

  ULONG multi = 0;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  auto link = [&](yvf_nbuf_t b) {
    b->next = nullptr;
    if (tail != nullptr) {
      tail->next = b;
    } else {
      head = b;
    }
    tail = b;
  };
  for (;;) {
    yvf_nbuf_t msdu = RingTake(pdev);
    if (msdu == nullptr) {
      if (head == nullptr) TXRX_PRINT(1, "%s: no rx buffer posted\n", "htt_rx_amsdu_pop_ll");
      break;
    }
    link(msdu);
    PUCHAR desc = yvf_nbuf_data(msdu);
    yvf_nbuf_pull_head(msdu, HTT_RX_DESC_SIZE);
    ol_rx_stamp_test_frame(pdev->txrx_pdev, msdu);
    if (ring.fw_desc_bytes_consumed < fw_count) {
      desc[0] = m[fw_start + ring.fw_desc_bytes_consumed];
      ring.fw_desc_bytes_consumed++;
    } else {
      desc[0] = 0;
    }
    ULONG k = (Word(desc, 2) >> 16) & 0xFF;
    LONG len = (LONG)(Word(desc, 6) & 0x3FFF);
    bool len_invalid = (Word(desc, 1) >> 27) & 1;
    if (k == 0) {
      if (!len_invalid && (ULONG)len <= kMsduLenUntrimmed) {
        if ((ULONG)len > HTT_RX_MAX_DATA) {
          TXRX_PRINT(1, "%s: msdu_len too long!\n", "htt_rx_amsdu_pop_ll");
          len = HTT_RX_MAX_DATA;
        }
        yvf_nbuf_set_len(msdu, (ULONG)len);
      }
    } else {
      multi = 1;
      // A descriptor cannot make the host take more buffers than are posted or than the length needs.
      ULONG needed = (ULONG)len > HTT_RX_MAX_DATA ? ((ULONG)len - HTT_RX_MAX_DATA + HTT_RX_BUF_SIZE - 1) / HTT_RX_BUF_SIZE : 0;
      if (k > needed) k = needed;
      LONG posted = FillCount(ring);
      if ((LONG)k > posted) k = (ULONG)posted;
      yvf_nbuf_t last = msdu;
      for (ULONG i = 0; i < k; i++) {
        yvf_nbuf_t cont = RingTake(pdev);
        if (cont == nullptr) break;
        link(cont);
        last = cont;
        len -= (LONG)HTT_RX_BUF_SIZE;
      }
      if (last != msdu) {
        LONG keep = len < 0 ? 0 : (len > (LONG)HTT_RX_MAX_DATA ? (LONG)HTT_RX_MAX_DATA : len);
        __yvf_nbuf_trim_tail(last, HTT_RX_MAX_DATA - (ULONG)keep);
      }
    }
    if ((Word(desc, 13) >> 15) & 1) break;
  }
  *head_out = head;
  *tail_out = tail;
  return multi;
}

ULONG htt_rx_amsdu_rx_in_order_pop_ll(htt_instance* pdev, yvf_nbuf_t msg, yvf_nbuf_t* head_out, yvf_nbuf_t* tail_out) {
  htt_rx_ring_state& ring = pdev->rx_ring;
  *head_out = *tail_out = nullptr;
  const UCHAR* m = yvf_nbuf_data(msg);
  ULONG mlen = yvf_nbuf_len(msg);
  if (mlen < 8) return 0;
  ULONG offload = (m[1] >> 5) & 1;
  ULONG count = (ULONG)(m[6] | m[7] << 8);
  if (count == 0 || count > (mlen - 8) / 8) {
    TXRX_PRINT(1, "%s: netbuf pop failed!\n", "htt_rx_amsdu_rx_in_order_pop_ll");
    return 0;
  }
  if (ring.hash_table == nullptr) {
    TXRX_PRINT(1, "%s: netbuf pop failed!\n", "htt_rx_amsdu_rx_in_order_pop_ll");
    return 0;
  }
  yvf_nbuf_t head = nullptr, tail = nullptr;
  bool missed = false;
  ULONG first_paddr;
  std::memcpy(&first_paddr, m + 8, 4);
  // The first address's bucket is fetched while the lock is taken: the table never moves while the ring is up.
  __builtin_prefetch(&ring.hash_table[HashBucket(first_paddr)], 1);
  NdisAcquireSpinLock(&ring.hash_lock);
  PrefetchPredicted(ring, first_paddr);
  for (ULONG i = 0; i < count; i++) {
    const UCHAR* rec = m + 8 + i * 8;
    ULONG paddr;
    std::memcpy(&paddr, rec, 4);
    ULONG msdu_len = (ULONG)(rec[4] | rec[5] << 8);
    ULONG posted_at = HTT_RX_NO_RING_IDX;
    yvf_nbuf_t buf = HashTakeLocked(ring, paddr, &posted_at);
    if (buf != nullptr && posted_at != HTT_RX_NO_RING_IDX) {
      // The target hands buffers back in the order they were posted, normally: the next one is expected behind
      // this one, for the next address of this message or the first of the next message.
      ring.posted_next = (posted_at + 1) & ring.size_mask;
      // The slot after the expected one, written a ring of buffers ago: the next message reads it to fetch its
      // buffer, and would otherwise wait for it before it could even ask for the rest.
      if (ring.posted != nullptr) {
        const htt_rx_posted* after = &ring.posted[(ring.posted_next + 1) & ring.size_mask];
        __builtin_prefetch(after);
        __builtin_prefetch((const char*)(after + 1) - 1);
      }
      if (i + 1 < count) {
        ULONG next_paddr;
        std::memcpy(&next_paddr, rec + 8, 4);
        PrefetchPredicted(ring, next_paddr);
      } else {
        PrefetchPredicted(ring, ring.paddrs_ring[ring.posted_next]);
      }
    }
    if (buf == nullptr) {
      NdisReleaseSpinLock(&ring.hash_lock);
      TXRX_PRINT(1, "rx hash: %s: no entry found for 0x%x!!!\n", "htt_rx_hash_list_lookup", paddr);
      if (!missed) TXRX_PRINT(1, "%s: netbuf pop failed!\n", "htt_rx_amsdu_rx_in_order_pop_ll");
      NdisAcquireSpinLock(&ring.hash_lock);
      // The message fails, but the target has used every buffer it names: the rest leave the ring too, or they
      // would stay counted as posted while the target never fills them again.
      missed = true;
      continue;
    }
    AddFillCountLocked(ring, -1);
    __yvf_nbuf_unmap(pdev->osdev, buf, 1);
    PUCHAR desc = DescOf(buf);
    if (!offload) desc[0] = rec[6];
    PlaceBehindDescriptor(buf, desc, msdu_len < HTT_RX_MAX_DATA ? msdu_len : HTT_RX_MAX_DATA);
    buf->nbuf.rx_flags = (UCHAR)((rec[7] & ~HTT_RX_OFFLOAD_FLAG) | (offload ? HTT_RX_OFFLOAD_FLAG : 0));
    buf->next = nullptr;
    if (tail != nullptr) {
      tail->next = buf;
    } else {
      head = buf;
    }
    tail = buf;
  }
  NdisReleaseSpinLock(&ring.hash_lock);
  if (missed) {
    FreeList(head);  // off the ring: back to the pool
    return 0;
  }
  *head_out = head;
  *tail_out = tail;
  return 1;
}

ULONG htt_rx_offload_msdu_pop(htt_instance* pdev, yvf_nbuf_t, PULONG vdev_id, PULONG peer_id, PULONG tid,
                              PUCHAR fw_desc, yvf_nbuf_t* head_out, yvf_nbuf_t* tail_out) {
  *head_out = *tail_out = nullptr;
  yvf_nbuf_t buf = RingTake(pdev);
  if (buf == nullptr) return 0xFFFFFFFF;
  htt_rx_mpdu_desc_list_next(pdev, buf);
  const UCHAR* rec = yvf_nbuf_data(buf);
  ULONG msdu_len = (ULONG)(rec[0] | rec[1] << 8);
  *peer_id = (ULONG)(rec[2] | rec[3] << 8);
  *vdev_id = rec[4];
  *tid = rec[5];
  *fw_desc = rec[6];
  yvf_nbuf_pull_head(buf, HTT_RX_OFFLOAD_HDR_SIZE);
  ULONG room = HTT_RX_BUF_SIZE - HTT_RX_OFFLOAD_HDR_SIZE;
  yvf_nbuf_set_len(buf, msdu_len < room ? msdu_len : room);
  buf->next = nullptr;
  *head_out = *tail_out = buf;
  return 0;
}

// ----- Descriptor readers -------------------------------------------------------------------------------------------

PVOID htt_rx_msdu_desc_retrieve(htt_instance*, yvf_nbuf_t msdu) { return DescOf(msdu); }
PVOID htt_rx_mpdu_desc_list_next(htt_instance*, yvf_nbuf_t msdu) { return DescOf(msdu); }
ULONG htt_rx_mpdu_desc_seq_num(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 3) >> 16) & 0xFFF; }
ULONG htt_rx_mpdu_is_encrypted(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 3) >> 13) & 1; }
ULONG htt_rx_mpdu_desc_key_idx(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 3) >> 30) & 3; }
ULONG htt_rx_msdu_first_msdu_flag(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 13) >> 14) & 1; }
ULONG htt_rx_msdu_last_msdu_flag(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 13) >> 15) & 1; }
ULONG htt_rx_msdu_is_wlan_mcast(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 1) >> 2) & 1; }
ULONG htt_rx_msdu_frag_flag(htt_instance*, PVOID desc) { return (Word((PUCHAR)desc, 1) >> 13) & 1; }
ULONG htt_rx_msdu_discard(htt_instance*, PVOID desc) { return ((PUCHAR)desc)[0] & 1; }
ULONG htt_rx_msdu_forward(htt_instance*, PVOID desc) { return (((PUCHAR)desc)[0] >> 1) & 1; }
ULONG htt_rx_msdu_mic_err(htt_instance*, PVOID desc) { return (((PUCHAR)desc)[0] >> 2) & 1; }
VOID htt_rx_msdu_actions(htt_instance*, PVOID desc, PULONG discard, PULONG forward, PULONG inspect) {
  UCHAR b = ((PUCHAR)desc)[0];
  *discard = b & 1;
  *forward = (b >> 1) & 1;
  *inspect = (b >> 5) & 1;
}
PUCHAR htt_rx_mpdu_wifi_hdr_retrieve(htt_instance*, PVOID desc) { return (PUCHAR)desc + HTT_RX_DESC_WIFI_HDR; }

VOID htt_rx_mpdu_desc_pn(htt_instance*, PVOID desc, PUCHAR pn, ULONG bits) {
  const PUCHAR d = (PUCHAR)desc;
  ULONGLONG lo;
  switch (bits) {
    case 24:
      lo = Word(d, 4) & 0xFFFFFF;
      std::memcpy(pn, &lo, 3);
      break;
    case 48:
      lo = Word(d, 4) | (ULONGLONG)(Word(d, 5) & 0xFFFF) << 32;
      std::memcpy(pn, &lo, 6);
      break;
    case 128: {
      lo = Word(d, 4) | (ULONGLONG)(Word(d, 5) & 0xFFFF) << 32 | (ULONGLONG)(Word(d, 11) >> 16) << 48;
      ULONGLONG hi = Word(d, 11) | (ULONGLONG)Word(d, 12) << 32;
      std::memcpy(pn, &lo, 8);
      std::memcpy(pn + 8, &hi, 8);
      break;
    }
    default:
      TXRX_PRINT(1, "[HTT] Error: invalid length spec (%d bits) for PN\n", bits);
      break;
  }
}

VOID htt_rx_desc_rx_status(yvf_nbuf_t msdu, htt_rx_status* status) {
  const PUCHAR d = DescOf(msdu);
  RtlZeroMemory(status, sizeof(*status));
  const ULONG from[7] = {60, 64, 68, 61, 65, 69, 76};
  for (ULONG i = 0; i < 7; i++) status->signal[i] = d[from[i]];
  UCHAR preamble = d[83];
  if (preamble == 8 || preamble == 9) {
    UCHAR b = d[84];
    UCHAR streams = (UCHAR)((b & 0x7F) / 8), mcs = (UCHAR)(b & 7), wide = b > 127;
    status->bandwidth = wide;
    status->short_gi = wide;
    status->streams = streams;
    status->mcs = mcs;
    status->rate_code = (UCHAR)(0x80 | streams << 4 | mcs);
    status->extra = wide ? 12 : 0;
  } else if (preamble == 12 || preamble == 13) {
    ULONG a1 = Word(d, 21), a2 = Word(d, 22);
    UCHAR streams = (UCHAR)((a1 >> 10) & 7), mcs = (UCHAR)((a2 >> 4) & 15);
    status->bandwidth = (UCHAR)(a1 & 3);
    status->short_gi = (UCHAR)(a2 & 1);
    status->streams = streams;
    status->mcs = mcs;
    status->rate_code = (UCHAR)(0xC0 | (streams & 3) << 4 | mcs);
  }
  status->status_flag = (Word(d, 1) >> 10) & 1;
  status->tsf = Word(d, 41);
  status->seq = (USHORT)((Word(d, 3) >> 16) & 0xFFF);
}

VOID htt_rx_frame_free(htt_instance*, yvf_nbuf_t frame) {
  if (frame != nullptr) __yvf_nbuf_free(frame);
}

VOID __yvf_nbuf_trim_tail(yvf_nbuf_t buf, ULONG size) {
  ULONG len = yvf_nbuf_len(buf);
  yvf_nbuf_set_len(buf, size < len ? len - size : 0);
}

// ----- Monitor rebuild ---------------------------------------------------------------------------------------------

// A decapsulated MPDU rebuilt in a new buffer: the 802.11 header the descriptor kept, then per MSDU the subframe
// header the hardware stripped (A-MSDU subframe header and LLC/SNAP, or LLC/SNAP alone) and the MSDU's payload
// behind its Ethernet header, each subframe padded to 4 bytes before the next. Null when anything does not fit.
static yvf_nbuf_t RebuildDecapsulated(htt_instance* pdev, yvf_nbuf_t msdus) {
  constexpr ULONG kEthHeader = 14, kAmsduSub = 22, kSnapSub = 8, kRoom = 512;
  const PUCHAR wh = DescOf(msdus) + HTT_RX_DESC_WIFI_HDR;
  ULONG hdr_len = (wh[1] & 3) == 3 ? 30 : 24;
  bool amsdu = false;
  if ((wh[0] & 0x8C) == 0x88) {  // QoS data: its control field, whose A-MSDU bit says how MSDUs were carried
    amsdu = (wh[hdr_len] & 0x80) != 0;
    hdr_len += 2;
  }
  const ULONG sub_len = amsdu ? kAmsduSub : kSnapSub;
  const ULONG sub_at = HTT_RX_DESC_WIFI_HDR + hdr_len + (hdr_len % 4 != 0 ? 2 : 0);
  yvf_nbuf_t out = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev->osdev), hdr_len + sub_len + kRoom, kRoom, 4, 0);
  if (out == nullptr) return nullptr;
  PUCHAR at = yvf_nbuf_put_tail(out, hdr_len);
  if (at == nullptr) return __yvf_nbuf_free(out), nullptr;
  std::memcpy(at, wh, hdr_len);
  for (yvf_nbuf_t msdu = msdus; msdu != nullptr; msdu = msdu->next) {
    ULONG len = yvf_nbuf_len(msdu);
    ULONG pad = msdu != msdus ? (4 - (yvf_nbuf_len(out) - hdr_len) % 4) % 4 : 0;
    if (len < kEthHeader || (at = yvf_nbuf_put_tail(out, pad + sub_len + len - kEthHeader)) == nullptr) {
      __yvf_nbuf_free(out);
      return nullptr;
    }
    std::memset(at, 0, pad);
    std::memcpy(at + pad, DescOf(msdu) + sub_at, sub_len);
    std::memcpy(at + pad + sub_len, yvf_nbuf_data(msdu) + kEthHeader, len - kEthHeader);
  }
  return out;
}

yvf_nbuf_t htt_rx_restitch_mpdu_from_msdus(htt_instance* pdev, yvf_nbuf_t msdus, PVOID status_out, ULONG take) {
  if (msdus == nullptr) return nullptr;
  const PUCHAR d = DescOf(msdus);
  auto* status = (htt_rx_mon_status*)status_out;
  ULONG w1 = Word(d, 1);
  if (status != nullptr && (w1 & 1)) {
    status->rssi = Word(d, 19) & 0xFF;
    ULONG w20 = Word(d, 20);
    if ((w20 >> 24) == 4) {
      status->rate = ((w20 >> 4) & 1) | (w20 & 0xF) << 4 | (Word(d, 24) & 0xFFFF) << 8;
    } else {
      status->rate = (((w20 >> 26) & 1) ? 3u : 2u) | (Word(d, 22) & 0xFFF) << 4 | Word(d, 21) << 16;
    }
    status->tsf = ~0ull;
  }
  if (status != nullptr && (w1 & 2)) status->tsf = Word(d, 41);
  // Without the take flag the rebuild would need copies of the MSDUs, which the ring cannot spare.
  if (!take) return nullptr;
  ULONG decap = (Word(d, 8) >> 8) & 3;
  if (decap != 0) {
    yvf_nbuf_t out = pdev != nullptr ? RebuildDecapsulated(pdev, msdus) : nullptr;
    FreeList(msdus);
    return out;
  }
  yvf_nbuf_t last = msdus;
  while (last->next != nullptr) last = last->next;
  if (yvf_nbuf_len(last) < 4) {
    FreeList(msdus);
    return nullptr;
  }
  __yvf_nbuf_trim_tail(last, 4);
  // The monitor port indicates one buffer per frame: an MPDU that spans several is joined into its first buffer,
  // or dropped when it does not fit there.
  for (yvf_nbuf_t more = msdus->next; more != nullptr; more = more->next) {
    ULONG n = yvf_nbuf_len(more);
    PUCHAR to = n != 0 ? yvf_nbuf_put_tail(msdus, n) : nullptr;
    if (n != 0 && to == nullptr) {
      FreeList(msdus);
      return nullptr;
    }
    if (n != 0) std::memcpy(to, yvf_nbuf_data(more), n);
  }
  FreeList(msdus->next);
  msdus->next = nullptr;
  return msdus;
}
