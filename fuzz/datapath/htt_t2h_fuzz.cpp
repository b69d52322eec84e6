// Fuzz target: a target-to-host HTT message through the HTT dispatcher and the host data path's real handlers.
// Byte 0 picks the message type (0..19), the rest is the message. The data-path device has a port with three peers
// (target peer ids 1..3), a pool of 64 transmit descriptors of which 16 carry frames waiting for their completion,
// a receive ring of 64 posted buffers whose next eight descriptors the target has written (64 bytes each, taken
// from the message bytes in turn), a data-path event subscriber and a platform that counts what it is told; each
// input starts from that state again. The message sits in an exact-size allocation, so that a read past it is
// seen. Every received buffer must end up posted again or back in the pool: none lost, none freed twice.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "datapath/ol_rx.h"
#include "fuzz/driver_globals.h"
#include "fuzz/fuzz_support.h"
#include "offload/ol_softc.h"
#include "platform/dma/dma.h"
#include "platform/ndis/ndis_nbl.h"

namespace htt_t2h_fuzz {

constexpr ULONG kInFlight = 16;
constexpr ULONG kRxBuffers = 64;
constexpr size_t kDescBytes = 64;
constexpr size_t kDescs = 8;
constexpr ULONG kDescriptors = 64;
constexpr ULONG kMaxPeerId = 44;
constexpr uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x10};

struct Frame {
  TX_MSDU record;
  NET_BUFFER_LIST nbl;
  WDI_FRAME_METADATA md;
};

struct World {
  NIC_DEV osdev = {};
  ADAPTER* adapter = nullptr;
  ol_cvn_softc* scn = nullptr;
  ol_txrx_pdev* pdev = nullptr;
  ol_txrx_vdev* vdev = nullptr;
  Frame frames[kInFlight] = {};
  ol_tx_desc* descs[kInFlight] = {};
  wdi_event_subscribe subscribers[WDI_NUM_EVENTS] = {};
  yvf_nbuf_pool pool = {};
  std::vector<wbuf> rx_records = std::vector<wbuf>(kRxBuffers);
};

volatile ULONG g_sink;

VOID TransferComplete(NDIS_HANDLE, ULONG status, PNET_BUFFER_LIST list) { g_sink = status + (list != nullptr); }
// How often the platform was told of each waiting frame's end: never more than once.
ULONG g_completed[kInFlight];
VOID SendComplete(NDIS_HANDLE, ULONG status, USHORT count, PUSHORT ids, ULONG) {
  g_sink = status;
  for (USHORT i = 0; i < count; i++) {
    ULONG slot = (ULONG)ids[i] - 0x100;
    if (slot >= kInFlight || ++g_completed[slot] > 1) __builtin_trap();
  }
}
// The port's receive callback: what reaches it goes back to the pool.
VOID Receive(PVOID, USHORT, yvf_nbuf_t msdus, UCHAR) {
  while (msdus != nullptr) {
    yvf_nbuf_t next = msdus->next;
    msdus->next = nullptr;
    __yvf_nbuf_free(msdus);
    msdus = next;
  }
}
VOID PeerCreate(NDIS_HANDLE, WDI_PORT_ID, WDI_PEER_ID, ULONGLONG) {}
VOID PeerDelete(NDIS_HANDLE, WDI_PORT_ID, WDI_PEER_ID, PNDIS_STATUS status) { *status = NDIS_STATUS_SUCCESS; }
// A packet-log subscriber reads the record's header words.
VOID OnEvent(ol_txrx_pdev*, ULONG, PVOID data) {
  const uint8_t* p = (const uint8_t*)data;
  g_sink = p[0] + p[5];
}

World* Setup() {
  static World* world = [] {
    auto* w = new World();
    static UCHAR handle;
    w->adapter = (ADAPTER*)calloc(1, sizeof(ADAPTER));
    w->osdev.NdisHandle = &handle;
    // The receive ring's refill timer belongs to the adapter the handle names.
    vkfuzz::DriverGlobalsOnce();
    w->adapter->MiniportAdapterHandle = &handle;
    MpAdapterListAdd(w->adapter);
    w->osdev.Adapter = w->adapter;
    w->scn = (ol_cvn_softc*)calloc(1, sizeof(ol_cvn_softc));
    w->scn->sc_osdev = &w->osdev;
    w->scn->txrx_max_peer_id = kMaxPeerId;
    w->scn->txrx_frame_format = OL_TXRX_FRAME_FORMAT_NATIVE_WIFI;

    ol_txrx_pdev* pdev = (ol_txrx_pdev*)ol_txrx_pdev_alloc(w->scn, &w->osdev);
    w->pdev = pdev;
    pdev->max_peer_id = kMaxPeerId;
    ol_txrx_pdev_init_locks(pdev);
    ol_txrx_peer_find_map_attach(pdev);
    wdi_event_attach(pdev);
    for (ULONG i = 0; i < WDI_NUM_EVENTS; i++) {
      w->subscribers[i].callback = OnEvent;
      wdi_event_sub(pdev, &w->subscribers[i], WDI_EVENT_BASE + i);
    }

    // TAL: the platform's callbacks and the completion list (drained by hand: no thread here).
    tal_pdev& tal = pdev->tal;
    tal.adapter = w->adapter;
    tal.callbacks.TxTransferCompleteIndication = TransferComplete;
    tal.callbacks.TxSendCompleteIndication = SendComplete;
    tal.callbacks.PeerCreateIndication = PeerCreate;
    tal.callbacks.PeerDeleteIndication = PeerDelete;
    NdisAllocateSpinLock(&tal.tal_lock);
    NdisAllocateSpinLock(&tal.entry_lock);
    InitializeListHead(&tal.compl_list);
    KeInitializeEvent(&tal.compl_work, SynchronizationEvent, FALSE);
    // The completion records the driver keeps ready, so that an input's completions take them from the free list.
    for (ULONG i = 0; i < TAL_TX_PENDING_PREALLOC; i++) {
      tal_tx_free_pending_entry(pdev, (tal_tx_pending_entry*)ol_txrx_zalloc(&w->osdev, sizeof(tal_tx_pending_entry),
                                                                           OL_TXRX_TAG));
      tal.entry_total++;
    }

    // The receive ring (attached with HTT) over a pool of its own.
    NET_BUFFER_LIST_POOL_PARAMETERS params = {};
    params.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                     (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    params.fAllocateNetBuffer = TRUE;
    w->pool.NdisHandle = &w->pool;
    w->pool.NblPool = NdisAllocateNetBufferListPool(&w->pool, &params);
    InitializeSListHead(&w->pool.FreeList);
    KeInitializeSpinLock(&w->pool.FreeLock);
    w->pool.BufferSize = 2560;
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFFll;
    for (wbuf& record : w->rx_records) {
      record.nbuf.dma_buffer = MmAllocateContiguousMemory(w->pool.BufferSize, highest);
      yvf_nbuf_pool_put(&w->pool, &record);
    }
    w->osdev.NbufPool = &w->pool;
    // HTT without a target: the instance, its descriptor pool and the data path's descriptors.
    auto* htt = (htt_instance*)ol_txrx_zalloc(&w->osdev, sizeof(htt_instance), OL_TXRX_TAG);
    htt->ctrl_pdev = w->scn;
    htt->txrx_pdev = pdev;
    htt->osdev = &w->osdev;
    NdisAllocateSpinLock(&htt->htt_tx_mutex);
    pdev->htt_pdev = htt;
    htt_attach_part2(htt, kDescriptors);
    ol_txrx_pdev_attach_part2(pdev, kDescriptors);
    // Live, as the data path's start leaves it: otherwise every receive-side message is dropped before its handler.
    InterlockedExchange(&htt->rx_live, 1);
    for (ULONG i = 0; i < kInFlight; i++) {
      Frame& f = w->frames[i];
      f.record.Nbl = &f.nbl;
      f.record.Wbuf.length = 100 + i;
      f.md.FrameID = (USHORT)(0x100 + i);
      WDI_SET_FRAME_METADATA(&f.nbl, &f.md);
      w->descs[i] = &pdev->tx_desc.array[i];
    }
    w->vdev = ol_txrx_vdev_attach(pdev, kOwn, 0, wlan_op_mode_sta);
    w->vdev->rx = Receive;

    if (htt->rx_ring.fill_cnt != (LONG)kRxBuffers) __builtin_trap();
    return w;
  }();
  return world;
}

// Every input meets the same device: 16 frames waiting, the rest of the pool free, three fresh peers, no ids
// mapped, the first credit. The peers go again when the input ends (Clear).
void Reset(World* w) {
  ol_txrx_pdev* pdev = w->pdev;
  ol_tx_desc* array = pdev->tx_desc.array;
  for (ULONG i = kInFlight; i < kDescriptors; i++) {
    array[i].u.next_free = i + 1 < kDescriptors ? &array[i + 1] : nullptr;
    array[i].in_use = 0;
  }
  pdev->tx_desc.freelist = &array[kInFlight];
  pdev->tx_desc.num_free = (USHORT)(kDescriptors - kInFlight);
  std::memset(g_completed, 0, sizeof(g_completed));
  for (ULONG i = 0; i < kInFlight; i++) {
    ol_tx_desc* d = w->descs[i];
    d->u.frame = &w->frames[i].record.Wbuf;
    d->tal_record = &w->frames[i].record;
    d->kind = i < 12 ? OL_TX_DESC_KIND_DATA : (UCHAR)(OL_TX_DESC_KIND_MGMT_BASE + 1);
    d->in_use = OL_TX_DESC_IN_USE_PENDING;
    d->flags = OL_TX_DESC_FLAG_DOWNLOAD | OL_TX_DESC_FLAG_COMPLETION;
  }
  for (ULONG i = 0; i < OL_TXRX_NUM_LOCAL_PEER_IDS; i++) {
    pdev->local_peer_ids.pool[i] = (USHORT)(i + 1);
    pdev->local_peer_ids.map[i] = nullptr;
  }
  pdev->local_peer_ids.pool[OL_TXRX_NUM_LOCAL_PEER_IDS] = OL_TXRX_NUM_LOCAL_PEER_IDS;
  pdev->local_peer_ids.freelist = 0;
  for (uint8_t i = 1; i <= 3; i++) {
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, i};
    ol_txrx_peer_attach(pdev, w->vdev, mac);
    ol_rx_peer_map_handler(pdev, i, 0, mac, 1);
  }
  pdev->target_tx_credit = 1024;
}

// Frees the peers the input left and forgets their ids.
void Clear(World* w) {
  ol_txrx_peer_hash_delete_all(w->pdev);
  std::memset(w->pdev->peer_id_to_obj_map, 0, (kMaxPeerId + 1) * sizeof(PVOID));
}

}  // namespace htt_t2h_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace htt_t2h_fuzz;
  World* w = Setup();
  vkfuzz::Input input;
  if (size < 1 || size > 2048) return 0;
  Reset(w);
  auto* message = new uint8_t[size];
  std::memcpy(message, data, size);
  message[0] = (uint8_t)(data[0] % 20);
  wbuf buf = {};
  buf.type = WBUF_NONE;
  buf.head = buf.data = message;
  buf.length = buf.size = (ULONG)size;
  HTCPacketDesc packet = {};
  packet.pNetBuf = &buf;
  packet.Status = (size > 1 && data[0] >= 240) ? A_ECANCELED : A_OK;
  htt_instance* htt = w->pdev->htt_pdev;
  htt_rx_ring_state& ring = htt->rx_ring;
  for (size_t i = 0; i < kDescs; i++) {
    yvf_nbuf_t b = ((yvf_nbuf_t*)ring.buf_array)[(ring.sw_rd_idx + i) & ring.size_mask];
    if (b == nullptr) __builtin_trap();
    for (size_t k = 0; k < kDescBytes; k++) yvf_nbuf_data(b)[k] = data[(i * kDescBytes + k) % size];
  }
  // Partial reorder offload keeps its ring; the in-order handlers then find no buffer by address.
  htt->rx_full_reorder_offload = data[0] & 0x20 ? 1 : 0;
  htt_t2h_msg_handler(htt, &packet);
  htt->rx_full_reorder_offload = 0;
  tal_tx_indicate_completions(w->pdev);
  delete[] message;

  // The pool stays whole: the free list holds distinct descriptors, as many as it counts, none still pending.
  ol_txrx_pdev* pdev = w->pdev;
  ULONG free_count = 0;
  for (ol_tx_desc* d = pdev->tx_desc.freelist; d != nullptr; d = d->u.next_free) {
    if (++free_count > kDescriptors || d->in_use != 0) __builtin_trap();
  }
  if (free_count != pdev->tx_desc.num_free) __builtin_trap();
  Clear(w);
  // Peers gone with their windows, every received buffer is free or posted again.
  htt_rx_ring_replenish(htt);
  if (ring.fill_cnt != (LONG)kRxBuffers || QueryDepthSList(&w->pool.FreeList) != 0) __builtin_trap();
  return 0;
}
