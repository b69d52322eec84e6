// Fuzz target: the receive ring's pops over descriptors and messages the target wrote. Byte 0 picks the pop (A-MSDU
// pop of an RX_IND or FRAG_IND, in-order pop, offload pop); the next 8 x 64 bytes become the first 64 bytes of the
// descriptors of the next eight posted buffers (the rest of each descriptor is zero); the remainder is the message.
// In an in-order message a record whose address has bit 31 set names the posted buffer at that ring slot instead,
// so that lookups hit. Two rings (partial and full reorder offload) each own a pool of 48 buffers; after the pop
// the MSDUs are freed and the ring replenished, which must post every buffer again: none lost, none twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/os_services.h"
#include "datapath/htt_rx.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_softc.h"
#include "platform/dma/dma.h"
#include "platform/ndis/ndis_nbl.h"

namespace htt_rx_pop_fuzz {

constexpr ULONG kBuffers = 48;
constexpr size_t kDescBytes = 64;
constexpr size_t kDescs = 8;

struct Ring {
  NIC_DEV osdev = {};
  yvf_nbuf_pool pool = {};
  std::vector<wbuf> records = std::vector<wbuf>(kBuffers);
  htt_instance* htt = nullptr;
};

void Build(Ring& r, ol_cvn_softc* scn, ULONG full) {
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                   (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  params.fAllocateNetBuffer = TRUE;
  r.pool.NdisHandle = &r.pool;
  r.pool.NblPool = NdisAllocateNetBufferListPool(&r.pool, &params);
  InitializeSListHead(&r.pool.FreeList);
  KeInitializeSpinLock(&r.pool.FreeLock);
  r.pool.BufferSize = 2560;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFFll;
  for (wbuf& record : r.records) {
    record.nbuf.dma_buffer = MmAllocateContiguousMemory(r.pool.BufferSize, highest);
    yvf_nbuf_pool_put(&r.pool, &record);
  }
  r.osdev.NbufPool = &r.pool;
  r.htt = (htt_instance*)ol_txrx_zalloc(&r.osdev, sizeof(htt_instance), OL_TXRX_TAG);
  r.htt->ctrl_pdev = scn;
  r.htt->osdev = &r.osdev;
  r.htt->rx_full_reorder_offload = full;
  if (htt_rx_attach(r.htt) != 0 || r.htt->rx_ring.fill_cnt != (LONG)kBuffers) __builtin_trap();
}

struct World {
  ol_cvn_softc* scn = nullptr;
  Ring partial, full;
};

World* Setup() {
  static World* world = [] {
    auto* w = new World();
    // The rings' refill timers belong to the adapter the handle names.
    static UCHAR handle;
    vkfuzz::DriverGlobalsOnce();
    auto* adapter = (ADAPTER*)calloc(1, sizeof(ADAPTER));
    adapter->MiniportAdapterHandle = &handle;
    MpAdapterListAdd(adapter);
    w->partial.osdev.NdisHandle = w->full.osdev.NdisHandle = &handle;
    w->scn = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    Build(w->partial, w->scn, 0);
    Build(w->full, w->scn, 1);
    return w;
  }();
  return world;
}

void FreeList(htt_instance* htt, yvf_nbuf_t head) {
  ULONG n = 0;
  while (head != nullptr) {
    yvf_nbuf_t next = head->next;
    if (++n > kBuffers) __builtin_trap();  // a list longer than the buffers there are
    htt_rx_frame_free(htt, head);
    head = next;
  }
}

}  // namespace htt_rx_pop_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace htt_rx_pop_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  if (size < 1 + kDescs * kDescBytes || size > 4096) return 0;
  ULONG mode = data[0] % 4;
  Ring& r = mode == 2 ? w->full : w->partial;
  htt_rx_ring_state& ring = r.htt->rx_ring;
  if (mode != 2) {
    for (size_t i = 0; i < kDescs; i++) {
      auto* bufs = (yvf_nbuf_t*)ring.buf_array;
      yvf_nbuf_t b = bufs[(ring.sw_rd_idx + i) & ring.size_mask];
      std::memset(yvf_nbuf_data(b), 0, HTT_RX_DESC_SIZE);
      std::memcpy(yvf_nbuf_data(b), data + 1 + i * kDescBytes, kDescBytes);
    }
  }
  const uint8_t* body = data + 1 + kDescs * kDescBytes;
  size_t body_len = size - 1 - kDescs * kDescBytes;
  // The message in an exact-size allocation, so that a read past it is seen.
  auto* message = new uint8_t[body_len + 1];
  std::memcpy(message, body, body_len);
  message[0] = mode == 0 ? HTT_T2H_MSG_TYPE_RX_IND : mode == 1 ? HTT_T2H_MSG_TYPE_RX_FRAG_IND : message[0];
  if (mode == 2) {
    message[0] = HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND;
    for (size_t at = 8; at + 8 <= body_len; at += 8) {
      ULONG paddr;
      std::memcpy(&paddr, message + at, 4);
      if (paddr & 0x80000000u) {
        paddr = ring.paddrs_ring[paddr & ring.size_mask];
        std::memcpy(message + at, &paddr, 4);
      }
    }
  }
  wbuf msg = {};
  msg.type = WBUF_NONE;
  msg.head = msg.data = message;
  msg.length = msg.size = (ULONG)body_len;

  yvf_nbuf_t head = nullptr, tail = nullptr;
  ring.fw_desc_bytes_consumed = 0;
  if (mode == 2) {
    htt_rx_amsdu_rx_in_order_pop_ll(r.htt, &msg, &head, &tail);
  } else if (mode == 3) {
    ULONG vdev, peer, tid;
    UCHAR fw;
    htt_rx_offload_msdu_pop(r.htt, &msg, &vdev, &peer, &tid, &fw, &head, &tail);
  } else {
    htt_rx_amsdu_pop_ll(r.htt, &msg, &head, &tail);
  }
  for (yvf_nbuf_t b = head; b != nullptr; b = b->next) {
    if (yvf_nbuf_len(b) > HTT_RX_BUF_SIZE) __builtin_trap();
    if (b->next == nullptr && b != tail) __builtin_trap();
  }
  FreeList(r.htt, head);
  delete[] message;
  htt_rx_ring_replenish(r.htt);
  if (ring.fill_cnt != (LONG)kBuffers || QueryDepthSList(&r.pool.FreeList) != 0) __builtin_trap();
  return 0;
}
