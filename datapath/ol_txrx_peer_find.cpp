// Peer lookup: the array from target peer id to peer, filled by the target's peer-map and peer-unmap messages, a
// hash of peers by MAC address, the peer reference count and the final deletion of a peer (which may finish the
// deferred deletion of its port).
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"

namespace {

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

}  // namespace

ULONG ol_txrx_peer_find_map_attach(ol_txrx_pdev* pdev) {
  ULONG entries = pdev->max_peer_id + 1;
  pdev->peer_id_to_obj_map = (ol_txrx_peer**)ol_txrx_zalloc(pdev->osdev, entries * sizeof(ol_txrx_peer*), OL_TXRX_TAG);
  if (pdev->peer_id_to_obj_map == nullptr) return 1;
  pdev->map_flags |= OL_TXRX_MAP_FLAG_ID_MAP;
  if (ol_txrx_peer_find_hash_attach(pdev) != 0) {
    MpFreeMemory(pdev->peer_id_to_obj_map);
    pdev->peer_id_to_obj_map = nullptr;
    pdev->map_flags &= ~OL_TXRX_MAP_FLAG_ID_MAP;
    return 1;
  }
  return 0;
}

ULONG ol_txrx_peer_find_hash_attach(ol_txrx_pdev* pdev) {
  ULONG n = 2 * (pdev->max_peer_id + 1);
  ULONG bits = 0;
  while ((1u << bits) < n) bits++;
  ULONG bins = 1u << bits;
  pdev->peer_hash.bins = (LIST_ENTRY*)ol_txrx_zalloc(pdev->osdev, bins * sizeof(LIST_ENTRY), OL_TXRX_TAG);
  if (pdev->peer_hash.bins == nullptr) return 1;
  for (ULONG i = 0; i < bins; i++) InitializeListHead(&pdev->peer_hash.bins[i]);
  pdev->peer_hash.mask = bins - 1;
  pdev->peer_hash.idx_bits = bits;
  pdev->map_flags |= OL_TXRX_MAP_FLAG_HASH;
  return 0;
}

ULONG ol_txrx_peer_find_grow(ol_txrx_pdev* pdev, ULONG max_peer_id) {
  if (pdev == nullptr || pdev->peer_id_to_obj_map == nullptr || pdev->peer_hash.bins == nullptr) return 1;
  if (max_peer_id <= pdev->max_peer_id) return 0;
  ULONG bits = 0;
  while ((1u << bits) < 2 * (max_peer_id + 1)) bits++;
  const ULONG bins = 1u << bits;
  auto** map = (ol_txrx_peer**)ol_txrx_zalloc(pdev->osdev, (max_peer_id + 1) * sizeof(ol_txrx_peer*), OL_TXRX_TAG);
  auto* heads = (LIST_ENTRY*)ol_txrx_zalloc(pdev->osdev, bins * sizeof(LIST_ENTRY), OL_TXRX_TAG);
  if (map == nullptr || heads == nullptr) {
    if (map != nullptr) MpFreeMemory(map);
    if (heads != nullptr) MpFreeMemory(heads);
    return 1;
  }
  for (ULONG i = 0; i < bins; i++) InitializeListHead(&heads[i]);
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  std::memcpy(map, pdev->peer_id_to_obj_map, (pdev->max_peer_id + 1) * sizeof(ol_txrx_peer*));
  ol_txrx_peer** old_map = pdev->peer_id_to_obj_map;
  LIST_ENTRY* old_heads = pdev->peer_hash.bins;
  const ULONG old_bins = pdev->peer_hash.mask + 1;
  pdev->peer_hash.bins = heads;
  pdev->peer_hash.mask = bins - 1;
  pdev->peer_hash.idx_bits = bits;
  // Every peer moves to its bin of the wider hash.
  for (ULONG i = 0; i < old_bins; i++) {
    while (!IsListEmpty(&old_heads[i])) {
      auto* peer = CONTAINING_RECORD(RemoveHeadList(&old_heads[i]), ol_txrx_peer, hash_list_elem);
      InsertTailList(&heads[ol_txrx_peer_hash_index(pdev, peer->mac_addr)], &peer->hash_list_elem);
    }
  }
  pdev->peer_id_to_obj_map = map;
  pdev->max_peer_id = max_peer_id;
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  MpFreeMemory(old_map);
  MpFreeMemory(old_heads);
  return 0;
}

VOID ol_txrx_peer_maps_free(ol_txrx_pdev* pdev) {
  if ((pdev->map_flags & OL_TXRX_MAP_FLAG_ID_MAP) && pdev->peer_id_to_obj_map != nullptr) {
    MpFreeMemory(pdev->peer_id_to_obj_map);
  }
  pdev->peer_id_to_obj_map = nullptr;
  if ((pdev->map_flags & OL_TXRX_MAP_FLAG_HASH) && pdev->peer_hash.bins != nullptr) MpFreeMemory(pdev->peer_hash.bins);
  pdev->peer_hash.bins = nullptr;
  pdev->map_flags &= ~(OL_TXRX_MAP_FLAG_ID_MAP | OL_TXRX_MAP_FLAG_HASH);
}

ULONG ol_txrx_peer_hash_index(ol_txrx_pdev* pdev, const UCHAR* mac) {
  USHORT w0 = (USHORT)(mac[0] | mac[1] << 8), w1 = (USHORT)(mac[2] | mac[3] << 8), w2 = (USHORT)(mac[4] | mac[5] << 8);
  USHORT h = (USHORT)(w0 ^ w1 ^ w2);
  USHORT index = (USHORT)((h >> pdev->peer_hash.idx_bits) ^ h);
  return index & pdev->peer_hash.mask;
}

VOID ol_txrx_peer_hash_insert(ol_txrx_pdev* pdev, ol_txrx_peer* peer) {
  if (pdev->peer_hash.bins == nullptr) return;
  InsertTailList(&pdev->peer_hash.bins[ol_txrx_peer_hash_index(pdev, peer->mac_addr)], &peer->hash_list_elem);
}

VOID ol_txrx_peer_hash_remove(ol_txrx_pdev* pdev, ol_txrx_peer* peer) {
  if (pdev->peer_hash.bins == nullptr || peer->hash_list_elem.Flink == nullptr) return;
  RemoveEntryList(&peer->hash_list_elem);
  peer->hash_list_elem.Flink = peer->hash_list_elem.Blink = nullptr;
}

ol_txrx_peer* ol_txrx_peer_hash_lookup(ol_txrx_pdev* pdev, const UCHAR* mac, BOOLEAN aligned, BOOLEAN check_valid) {
  UCHAR copy[8];
  if (!aligned) {
    std::memcpy(copy, mac, 6);
    mac = copy;
  }
  if (pdev->peer_hash.bins == nullptr) return nullptr;
  ol_txrx_peer* found = nullptr;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  LIST_ENTRY* bin = &pdev->peer_hash.bins[ol_txrx_peer_hash_index(pdev, mac)];
  for (PLIST_ENTRY e = bin->Flink; e != bin; e = e->Flink) {
    auto* peer = CONTAINING_RECORD(e, ol_txrx_peer, hash_list_elem);
    if (std::memcmp(peer->mac_addr, mac, 6) != 0) continue;
    if (check_valid && !(__atomic_load_n(&peer->flags, __ATOMIC_SEQ_CST) & OL_TXRX_PEER_FLAG_VALID)) continue;
    InterlockedIncrement(&peer->ref_cnt);
    found = peer;
    break;
  }
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  return found;
}

ol_txrx_peer* ol_txrx_peer_lookup_addr(ol_txrx_pdev* pdev, const UCHAR* mac) {
  ol_txrx_peer* peer = ol_txrx_peer_hash_lookup(pdev, mac, FALSE, FALSE);
  if (peer != nullptr) ol_txrx_peer_unref_delete(peer);
  return peer;
}

ol_txrx_peer* ol_txrx_peer_find_by_id(ol_txrx_pdev* pdev, ULONG peer_id) {
  if (pdev->peer_id_to_obj_map == nullptr || peer_id > pdev->max_peer_id) return nullptr;
  ol_txrx_peer* peer = pdev->peer_id_to_obj_map[peer_id];
  if (peer == nullptr || !(__atomic_load_n(&peer->flags, __ATOMIC_SEQ_CST) & OL_TXRX_PEER_FLAG_VALID)) return nullptr;
  return peer;
}

// ----- Target peer ids -----------------------------------------------------------------------------------------------

namespace {

// The peer a target id of the vdev names, with a reference: of the peers with the address, a live one of that vdev
// first, then any of that vdev, then a live one of another, then any. Two ports may share an address (a Wi-Fi Direct
// device and its group owner), and a port may hold an own peer being deleted beside the one that replaces it; an
// id that landed on the wrong one would hand the port's frames to a peer that is not its own.
ol_txrx_peer* MapTarget(ol_txrx_pdev* pdev, ULONG vdev_id, const UCHAR* mac) {
  if (pdev->peer_hash.bins == nullptr) return nullptr;
  ol_txrx_peer* best = nullptr;
  int best_rank = -1;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  LIST_ENTRY* bin = &pdev->peer_hash.bins[ol_txrx_peer_hash_index(pdev, mac)];
  for (PLIST_ENTRY e = bin->Flink; e != bin; e = e->Flink) {
    auto* peer = CONTAINING_RECORD(e, ol_txrx_peer, hash_list_elem);
    if (std::memcmp(peer->mac_addr, mac, 6) != 0) continue;
    const bool live = (__atomic_load_n(&peer->flags, __ATOMIC_SEQ_CST) & OL_TXRX_PEER_FLAG_VALID) != 0;
    const int rank = (peer->vdev != nullptr && peer->vdev->vdev_id == vdev_id ? 2 : 0) + (live ? 1 : 0);
    if (rank > best_rank) {
      best = peer;
      best_rank = rank;
    }
  }
  if (best != nullptr) InterlockedIncrement(&best->ref_cnt);
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  return best;
}

}  // namespace

VOID ol_rx_peer_map_handler(ol_txrx_pdev* pdev, ULONG peer_id, ULONG vdev_id, const UCHAR* mac, ULONG) {
  if (pdev == nullptr || pdev->peer_id_to_obj_map == nullptr || peer_id > pdev->max_peer_id) return;
  ol_txrx_peer* peer = MapTarget(pdev, vdev_id, mac);
  TXRX_PRINT(3, "TXRX: %s: peer 0x%p ID %d\n", "ol_txrx_peer_find_add_id", peer, peer_id);
  if (peer == nullptr) return;
  ol_txrx_peer* previous = pdev->peer_id_to_obj_map[peer_id];
  if (previous == peer) {
    // A repeated map of an id the peer already holds adds nothing.
    ol_txrx_peer_unref_delete(peer);
    return;
  }
  pdev->peer_id_to_obj_map[peer_id] = peer;
  // An id the target moves to another peer no longer holds the first one.
  if (previous != nullptr) ol_txrx_peer_unref_delete(previous);
  // The first id takes the reference set aside at creation; any other id keeps the lookup's, so that each id's
  // unmap drops a reference of its own and never the host's.
  if (peer->map_ref_reserved) {
    peer->map_ref_reserved = 0;
    ol_txrx_peer_unref_delete(peer);
  }
  for (USHORT& slot : peer->peer_ids) {
    if (slot == 0xFFFF) {
      slot = (USHORT)peer_id;
      break;
    }
  }
  peer->map_event_count++;
  TXRX_PRINT(3, "TXRX: %s: peer 0x%p, valid:%d, ref_cnt:%d\n", "ol_txrx_peer_find_add_id", peer,
             (__atomic_load_n(&peer->flags, __ATOMIC_SEQ_CST) & OL_TXRX_PEER_FLAG_VALID) ? 1 : 0,
             __atomic_load_n(&peer->ref_cnt, __ATOMIC_SEQ_CST));
}

VOID ol_rx_peer_unmap_handler(ol_txrx_pdev* pdev, ULONG peer_id) {
  if (pdev == nullptr || pdev->peer_id_to_obj_map == nullptr || peer_id == 0xFFFF || peer_id > pdev->max_peer_id) {
    return;
  }
  ol_txrx_peer* peer = pdev->peer_id_to_obj_map[peer_id];
  TXRX_PRINT(3, "TXRX: %s: peer %p with ID %d to be unmapped.\n", "ol_rx_peer_unmap_handler", peer, peer_id);
  pdev->peer_id_to_obj_map[peer_id] = nullptr;
  if (peer == nullptr) return;
  peer->map_event_count++;
  TXRX_PRINT(3, "TXRX: %s: peer %p with ID %d, ref_cnd:%d\n", "ol_rx_peer_unmap_handler", peer, peer_id,
             __atomic_load_n(&peer->ref_cnt, __ATOMIC_SEQ_CST));
  ol_txrx_peer_unref_delete(peer);
}

// ----- References ----------------------------------------------------------------------------------------------------

VOID ol_txrx_peer_unref_delete(ol_txrx_peer* peer) {
  if (peer == nullptr) return;
  if (__atomic_load_n(&peer->ref_cnt, __ATOMIC_SEQ_CST) == 0) {
    TXRX_PRINT(1, "TXRX: %s: The Peer is not present anymore\n", "ol_txrx_peer_unref_delete");
    return;
  }
  ol_txrx_vdev* vdev = peer->vdev;
  if (vdev == nullptr) {
    TXRX_PRINT(3, "TXRX: The vdev is not present anymore\n");
    return;
  }
  ol_txrx_pdev* pdev = vdev->pdev;
  if (pdev == nullptr) {
    TXRX_PRINT(3, "TXRX: The pdev is not present anymore\n");
    return;
  }
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  if (InterlockedDecrement(&peer->ref_cnt) != 0) {
    NdisReleaseSpinLock(&pdev->peer_ref_mutex);
    return;
  }
  TXRX_PRINT(1, "TXRX: Deleting peer %p (" MAC_FMT ")\n", peer, MAC_ARGS(peer->mac_addr));
  ol_txrx_peer_hash_remove(pdev, peer);
  RemoveEntryList(&peer->peer_list_elem);
  // Nothing may reach the freed peer through the target's ids or its local id.
  if (pdev->peer_id_to_obj_map != nullptr) {
    for (USHORT id : peer->peer_ids) {
      if (id != 0xFFFF && id <= pdev->max_peer_id && pdev->peer_id_to_obj_map[id] == peer) {
        pdev->peer_id_to_obj_map[id] = nullptr;
      }
    }
  }
  NdisAcquireSpinLock(&pdev->local_peer_ids.lock);
  if (peer->local_id < OL_TXRX_NUM_LOCAL_PEER_IDS && pdev->local_peer_ids.map[peer->local_id] == peer) {
    pdev->local_peer_ids.map[peer->local_id] = nullptr;
  }
  NdisReleaseSpinLock(&pdev->local_peer_ids.lock);
  NdisAcquireSpinLock(&pdev->rx_queue_spinlock);
  ol_rx_peer_queues_cleanup(peer);
  NdisReleaseSpinLock(&pdev->rx_queue_spinlock);
  // Whether the port waits for its last peer is read under the lock: once it is released, a detach that finds the
  // peer list empty frees the port at once, and nothing of it may be read after.
  const bool free_port = IsListEmpty(&vdev->peer_list) && vdev->delete_.pending;
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  if (free_port) ol_txrx_vdev_free_deferred(vdev);
  for (ULONG tid = 0; tid < OL_TXRX_NUM_EXT_TIDS; tid++) {
    ol_rx_reorder* r = &peer->tids_rx_reorder[tid];
    if (r->array != nullptr && r->array != &r->base) {
      TXRX_PRINT(3, "TXRX: %s, delete reorder array, tid:%d\n", "ol_txrx_peer_unref_delete", tid);
      MpFreeMemory(r->array);
      r->array = &r->base;
      r->win_sz = 1;
      r->win_sz_mask = 0;
    }
  }
  MpFreeMemory(peer);
}

VOID ol_txrx_peer_hash_delete_all(ol_txrx_pdev* pdev) {
  if (pdev->peer_hash.bins == nullptr) return;
  for (ULONG i = 0; i <= pdev->peer_hash.mask; i++) {
    LIST_ENTRY* bin = &pdev->peer_hash.bins[i];
    PLIST_ENTRY e = bin->Flink;
    while (e != bin) {
      PLIST_ENTRY next = e->Flink;
      auto* peer = CONTAINING_RECORD(e, ol_txrx_peer, hash_list_elem);
      InterlockedExchange(&peer->ref_cnt, 0);
      InterlockedExchange(&peer->ref_cnt, 1);
      ol_txrx_peer_unref_delete(peer);
      e = next;
    }
  }
}
