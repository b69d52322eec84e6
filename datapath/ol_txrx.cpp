// The host data path's records: the data-path device (created with the offload device), its ports and peers,
// local peer ids, peer states and settings, the aggregation-limit messages and statistics requests.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "offload/ol_softc.h"

namespace {

// Builds, links and tears down the device, port and peer records of the data path. Ports hang on
// the device's list and peers on their port's list, both under peer_ref_mutex; peers also enter a
// MAC hash and take a small local id that names them to the platform. Attach must run before ports
// and peers are added, and detach must precede the final free, which releases the locks. A port
// with peers left outlives its own detach: the last peer's release frees it and runs the callback.
constexpr ULONG kRxMonStatusSize = 64;
// The throttle attach may return this value and the device attach still goes on; other non-zero
// results make it fail.
constexpr ULONG kThrottleAttachNoTimer = 17;
constexpr USHORT kEtherTypeEapol = 0x888E;
constexpr USHORT kEtherTypeWai = 0x88B4;
constexpr ULONG kStatsWaitMs = 1000;


// Transmit filters return 0 to let a frame pass and all ones to hold it back.
// ol_txrx_peer_state_update picks the filter that fits the peer's state.
ULONG ol_tx_filter_pass_thru(ol_txrx_peer*, yvf_nbuf_t, USHORT) { return 0; }
ULONG ol_tx_filter_non_auth(ol_txrx_peer*, yvf_nbuf_t, USHORT ether_type) {
  return ether_type == kEtherTypeEapol || ether_type == kEtherTypeWai ? 0 : 0xFFFFFFFFu;
}

// Packs the address into the low six bytes, first octet lowest, and leaves the top two bytes zero:
// 00:11:22:33:44:55 becomes 0x554433221100.
ULONGLONG MacWord(const UCHAR* mac) {
  ULONGLONG w = 0;
  std::memcpy(&w, mac, 6);
  return w;
}

// A port that is not yet registered with the port layer has no number, so the platform is given
// WDI_PORT_ANY instead.
USHORT PortIdOf(ol_txrx_vdev* vdev) {
  PMP_PORT_DATAPATH port = vdev != nullptr && vdev->osif_vdev != nullptr ? MpPortDataPath(vdev->osif_vdev) : nullptr;
  return port != nullptr ? (USHORT)port->PortNumber : WDI_PORT_ANY;
}

#define MAC_FMT "%02x:%02x:%02x:%02x:%02x:%02x"
#define MAC_ARGS(m) (m)[0], (m)[1], (m)[2], (m)[3], (m)[4], (m)[5]

// The port must already be off the device's list and have no peers, because nothing is unlinked
// here.
VOID FreeVdev(ol_txrx_vdev* vdev) {
  NdisFreeSpinLock(&vdev->txqs.mutex);
  NdisFreeSpinLock(&vdev->pause.mutex);
  MpFreeMemory(vdev);
}

}  // namespace

// Holds back every frame. It is the filter of a peer that is neither connected nor authenticated.
ULONG stub_return_all_ones(ol_txrx_peer*, yvf_nbuf_t, USHORT) { return 0xFFFFFFFFu; }

PVOID ol_txrx_zalloc_at(NIC_DEV* osdev, SIZE_T size, ULONG tag, PCSTR function, ULONG line) {
  // The allocator takes a 32-bit size, so a larger one would be cut short: 0x100000010 would yield
  // a block of 16 bytes.
  if (size == 0 || size > 0xFFFFFFFFu) return nullptr;
  PVOID p = MpAllocateMemory(osdev != nullptr ? osdev->NdisHandle : nullptr, (ULONG)size, tag, 16, function, line, 0);
  if (p != nullptr) std::memset(p, 0, size);
  return p;
}

// ----- Data-path device ----------------------------------------------------------------------------------------------

PVOID ol_txrx_pdev_alloc(ol_cvn_softc* scn, PVOID osdev) {
  if (scn == nullptr) return nullptr;
  // A record the offload device already holds, such as one kept across a suspend, is taken up
  // again with its contents. A new one is zeroed, and storing it in scn is left to the caller.
  auto* pdev = (ol_txrx_pdev*)scn->txrx_pdev;
  if (pdev == nullptr) pdev = (ol_txrx_pdev*)ol_txrx_zalloc((NIC_DEV*)osdev, sizeof(ol_txrx_pdev), OL_TXRX_TAG);
  if (pdev == nullptr) return nullptr;
  pdev->ctrl_pdev = scn;
  pdev->osdev = (NIC_DEV*)osdev;
  return pdev;
}

// Sets locks_ready last. Detach and free test that flag to tell whether there are peers to delete
// and locks to release.
VOID ol_txrx_pdev_init_locks(ol_txrx_pdev* pdev) {
  InitializeListHead(&pdev->vdev_list);
  NdisAllocateSpinLock(&pdev->desc_pool_lock);
  NdisAllocateSpinLock(&pdev->peer_ref_mutex);
  NdisAllocateSpinLock(&pdev->last_real_peer_mutex);
  NdisAllocateSpinLock(&pdev->rx_queue_spinlock);
  NdisAllocateSpinLock(&pdev->local_peer_ids.lock);
  pdev->locks_ready = TRUE;
}

// Returns 0xE for a missing argument and all ones when a required step fails. Each such failure
// after the locks exist runs ol_txrx_pdev_detach, which undoes the steps done so far but leaves
// the record itself to ol_txrx_pdev_free.
ULONG ol_txrx_pdev_attach(PVOID p, ol_cvn_softc* scn, HTCTargetState* htc, PVOID osdev) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr || scn == nullptr) return 0xE;
  pdev->ctrl_pdev = scn;
  pdev->osdev = (NIC_DEV*)osdev;
  pdev->max_peer_id = ol_cvn_cfg_max_peer_id(scn);
  ol_txrx_pdev_init_locks(pdev);

  if (ol_txrx_peer_find_map_attach(pdev) != 0) {
    ol_txrx_pdev_detach(pdev, 1);
    return 0xFFFFFFFFu;
  }
  pdev->target_tx_credit = ol_cvn_cfg_target_tx_credit(scn);
  pdev->htt_pdev = htt_attach_part1(pdev, scn, htc, (NIC_DEV*)osdev);
  if (pdev->htt_pdev == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: htt attach fail\n", "ol_txrx_pdev_attach");
    ol_txrx_pdev_detach(pdev, 1);
    return 0xFFFFFFFFu;
  }
  // Received frames are native Wi-Fi (a 24-byte 802.11 header and an LLC/SNAP header); transmit descriptors carry
  // packet type 1.
  if (ol_cvn_cfg_rx_full_reorder_offload(scn)) {
    // Full reorder offload wins over the host replay check when both are configured. Each peer
    // copies this function when it attaches, so it has to be chosen before the first peer.
    pdev->rx_opt_proc = ol_rx_in_order_deliver;
  } else if (ol_cvn_cfg_rx_host_pn_check(scn)) {
    pdev->rx_opt_proc = ol_rx_pn_check_and_deliver;
  } else {
    pdev->rx_opt_proc = ol_rx_deliver;
  }
  pdev->rx_mon_recv_status = ol_txrx_zalloc(pdev->osdev, kRxMonStatusSize, OL_TXRX_TAG);
  // Losing this buffer is not fatal: ol_txrx_set_curchan tests for null before it writes the
  // channel.
  if (pdev->rx_mon_recv_status == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: rx_mon_recv_status alloc fail.\n", "ol_txrx_pdev_attach");
  }
  pdev->prot_an_tx_sent = ol_txrx_prot_an_create_802_3(pdev, "xmit 802.3");
  pdev->prot_an_rx_sent = ol_txrx_prot_an_create_802_3(pdev, "recv 802.3");
  ol_tx_thermal_throttle_setup(pdev);
  ULONG ret = ol_tx_throttle_attach(pdev, &pdev->duty_cycle);
  if (ret != 0 && ret != kThrottleAttachNoTimer) {
    MpLogPrint(0, "OL", nullptr, "%s: throttle attach fail, ret=%d.\n", "ol_txrx_pdev_attach", ret);
    ol_txrx_pdev_detach(pdev, 1);
    return 0xFFFFFFFFu;
  }
  ULONG ev = wdi_event_attach(pdev);
  if (ev == 0xFFFFFFFFu) MpLogPrint(0, "OL", nullptr, "WDI event attach unsuccessful\n");

  // Replay checks: TKIP and CCMP compare 48-bit PNs, WAPI 128-bit ones.
  for (ULONG t = 4; t <= 6; t++) {
    pdev->rx_pn[t].cmp = ol_rx_pn48_is_replay;
    pdev->rx_pn[t].pn_len = 48;
  }
  // The table has 11 entries and only 4 to 7 are filled here; the rest keep what the record held,
  // zero in a fresh one.
  pdev->rx_pn[7].cmp = ol_rx_pn128_wapi_is_replay;
  pdev->rx_pn[7].pn_len = 128;

  // The free ids form a list inside the pool: entry i names the next free id. With 41 ids, entry 0
  // holds 1 and entry 40 holds 41.
  for (ULONG i = 0; i < OL_TXRX_NUM_LOCAL_PEER_IDS; i++) {
    pdev->local_peer_ids.pool[i] = (USHORT)(i + 1);
    pdev->local_peer_ids.map[i] = nullptr;
  }
  // The extra entry 41 points to itself, which marks the end of the list. The allocation in
  // ol_txrx_peer_attach tests for exactly that.
  pdev->local_peer_ids.pool[OL_TXRX_NUM_LOCAL_PEER_IDS] = OL_TXRX_NUM_LOCAL_PEER_IDS;
  pdev->local_peer_ids.freelist = 0;
  pdev->attached = TRUE;
  TXRX_PRINT(3, "TXRX: Created pdev %p\n", pdev);
  // A failed event attach was only logged and turns into 0 here, while a result of 2 is handed to
  // the caller with the device already marked attached.
  return ev == 2 ? 2 : 0;
}

// Also serves as the clean-up of a half-finished attach, so the free routines below may be handed
// pointers that are still null. The force argument changes nothing but a trace line.
VOID ol_txrx_pdev_detach(PVOID p, ULONG force) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr) return;
  // The timer goes first, before the state it belongs to is taken apart.
  ol_tx_throttle_timer_free(pdev);
  ol_tx_duty_cycle_detach(pdev->duty_cycle);
  pdev->duty_cycle = nullptr;
  // Peers left now can no longer be unmapped by the target: they (and ports waiting for them) go with the device,
  // forced or not.
  if (pdev->locks_ready) {
    if (force) TXRX_PRINT(3, "TXRX: Force delete for pdev %p\n", pdev);
    // Peers must go while the hash and the HTT instance still exist; both are released further
    // down.
    ol_txrx_peer_hash_delete_all(pdev);
  }
  htt_instance_free(pdev->htt_pdev);
  pdev->htt_pdev = nullptr;
  ol_txrx_peer_maps_free(pdev);
  if (pdev->rx_mon_recv_status != nullptr) {
    MpFreeMemory(pdev->rx_mon_recv_status);
    pdev->rx_mon_recv_status = nullptr;
  }
  ol_txrx_prot_an_free(pdev->prot_an_tx_sent);
  ol_txrx_prot_an_free(pdev->prot_an_rx_sent);
  pdev->prot_an_tx_sent = pdev->prot_an_rx_sent = nullptr;
  if (pdev->wdi_event_list != nullptr && wdi_event_detach(pdev) == 0xFFFFFFFFu) {
    MpLogPrint(0, "OL", nullptr, "WDI detach unsuccessful\n");
  }
  pdev->attached = FALSE;
}

// Releases what detach leaves: the locks and the record. Detach has to come first, since deleting
// the remaining peers needs those locks.
VOID ol_txrx_pdev_free(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  // A suspended device keeps its record: the platform holds it as its TAL context across the power transition,
  // and the next attach takes it up again.
  if (pdev == nullptr || pdev->suspended == 1) return;
  // A platform that never de-initialised the data path leaves its timer behind.
  if (pdev->tal.timer != nullptr) MpTimerFree(&pdev->tal.timer);
  // The adapter's pointer is cleared only while it still names this record, so a pointer to
  // another device record is left alone.
  if (pdev->tal.adapter != nullptr && pdev->tal.adapter->pTxRxPdev == pdev) pdev->tal.adapter->pTxRxPdev = nullptr;
  if (pdev->locks_ready) {
    NdisFreeSpinLock(&pdev->desc_pool_lock);
    NdisFreeSpinLock(&pdev->peer_ref_mutex);
    NdisFreeSpinLock(&pdev->last_real_peer_mutex);
    NdisFreeSpinLock(&pdev->rx_queue_spinlock);
    NdisFreeSpinLock(&pdev->local_peer_ids.lock);
  }
  MpFreeMemory(pdev);
}

ULONG ol_txrx_get_suspended(PVOID pdev) { return pdev != nullptr ? ((ol_txrx_pdev*)pdev)->suspended : 0; }
VOID ol_txrx_set_suspended(PVOID pdev, ULONG flag) {
  if (pdev != nullptr) ((ol_txrx_pdev*)pdev)->suspended = flag;
}

// ----- Ports ---------------------------------------------------------------------------------------------------------------

ol_txrx_vdev* ol_txrx_vdev_attach(ol_txrx_pdev* pdev, const UCHAR* mac, UCHAR vdev_id, ULONG opmode) {
  // The new port is filled in completely before it goes on the device's list, where other threads
  // can find it. It starts out dropping unencrypted frames, with safe mode off and no privacy
  // filters.
  auto* vdev = (ol_txrx_vdev*)ol_txrx_zalloc(pdev->osdev, sizeof(ol_txrx_vdev), OL_TXRX_TAG);
  if (vdev == nullptr) return nullptr;
  vdev->pdev = pdev;
  vdev->vdev_id = vdev_id;
  vdev->opmode = opmode;
  std::memcpy(vdev->mac_addr, mac, 6);
  InitializeListHead(&vdev->peer_list);
  vdev->safemode = 0;
  vdev->drop_unenc = 1;
  vdev->num_filters = 0;
  NdisAllocateSpinLock(&vdev->txqs.mutex);
  NdisAllocateSpinLock(&vdev->pause.mutex);
  // peer_ref_mutex guards the device's port list as well as each port's peer list.
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  InsertTailList(&pdev->vdev_list, &vdev->vdev_list_elem);
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  TXRX_PRINT(3, "TXRX: Created vdev %p (" MAC_FMT ")\n", vdev, MAC_ARGS(vdev->mac_addr));
  return vdev;
}

// Frees the port at once when it has no peers, otherwise marks it for the last peer to free. In
// both cases the callback runs after the port is gone, so it may rely on its context but not on
// the port.
VOID ol_txrx_vdev_detach(ol_txrx_vdev* vdev, ol_txrx_vdev_delete_cb callback, PVOID context) {
  ol_txrx_pdev* pdev = vdev->pdev;
  NdisAcquireSpinLock(&vdev->txqs.mutex);
  // The whole queue is taken over under the lock and freed outside it, so the lock is held only
  // briefly.
  yvf_nbuf_t held = vdev->txqs.head;
  vdev->txqs.head = vdev->txqs.tail = nullptr;
  vdev->txqs.depth = 0;
  NdisReleaseSpinLock(&vdev->txqs.mutex);
  while (held != nullptr) {
    // The link is read before the frame is freed, as the frame may not be touched afterwards.
    yvf_nbuf_t next = held->next;
    held->next = nullptr;
    __yvf_nbuf_unmap(pdev->osdev, held, 0);
    __yvf_nbuf_tx_free(held, 1);
    held = next;
  }
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  RemoveEntryList(&vdev->vdev_list_elem);
  // Peers join the list under this same lock, so none can appear between this test and the
  // decision to free or defer.
  if (IsListEmpty(&vdev->peer_list)) {
    NdisReleaseSpinLock(&pdev->peer_ref_mutex);
    TXRX_PRINT(3, "TXRX: %s: deleting vdev object %p (" MAC_FMT ")\n", "ol_txrx_vdev_detach", vdev,
               MAC_ARGS(vdev->mac_addr));
    // Without this the device would keep a pointer to freed memory, and
    // ol_txrx_set_monitor_mode_vap would refuse the next monitor port.
    if (pdev->monitor_vdev == vdev) pdev->monitor_vdev = nullptr;
    FreeVdev(vdev);
    if (callback != nullptr) callback(context);
    return;
  }
  // The mark, callback and context are all stored before the lock is released, because the last
  // peer may act on them right after.
  vdev->delete_.pending = 1;
  vdev->delete_.callback = callback;
  vdev->delete_.context = context;
  // Once the lock is let go, the last peer's release may free the port at once: its address is copied before.
  UCHAR mac[6];
  std::memcpy(mac, vdev->mac_addr, sizeof(mac));
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  TXRX_PRINT(3, "TXRX: %s: not deleting vdev object %p (" MAC_FMT ")until deletion finishes for all its peers\n",
             "ol_txrx_vdev_detach", (void*)vdev, MAC_ARGS(mac));
}

// The last peer of a port that waits for deletion frees it (called by the peer's final reference drop).
VOID ol_txrx_vdev_free_deferred(ol_txrx_vdev* vdev) {
  TXRX_PRINT(3, "TXRX: %s: deleting vdev object %p (" MAC_FMT ") - its last peer is done\n",
             "ol_txrx_peer_unref_delete", vdev, MAC_ARGS(vdev->mac_addr));
  // Both values are copied out first, since they live in the port that is freed before the
  // callback runs. The port already left the device's list in ol_txrx_vdev_detach.
  ol_txrx_vdev_delete_cb callback = vdev->delete_.callback;
  PVOID context = vdev->delete_.context;
  if (vdev->pdev->monitor_vdev == vdev) vdev->pdev->monitor_vdev = nullptr;
  FreeVdev(vdev);
  if (callback != nullptr) callback(context);
}

// An exchange in both directions: the port takes the receive callbacks from ops, and ops gets the
// transmit entry back. Until this runs, PortIdOf finds no port number.
VOID ol_txrx_osif_vdev_register(ol_txrx_vdev* vdev, PMP_PORT port, ol_txrx_osif_ops* ops) {
  vdev->osif_vdev = port;
  vdev->rx = ops->rx_std;
  vdev->monitor_callback = ops->rx_monitor;
  ops->tx_std = vdev->tx = ol_tx_data_send_list;
  ops->tx_non_std = nullptr;
}

// ----- Peers ---------------------------------------------------------------------------------------------------------------

ol_txrx_peer* ol_txrx_peer_attach(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev, const UCHAR* mac) {
  auto* peer = (ol_txrx_peer*)ol_txrx_zalloc(pdev->osdev, sizeof(ol_txrx_peer), OL_TXRX_TAG);
  if (peer == nullptr) return nullptr;
  peer->vdev = vdev;
  std::memcpy(peer->mac_addr, mac, 6);
  // A peer with the port's own address stands for the port itself, not for a remote station.
  bool self = std::memcmp(mac, vdev->mac_addr, 6) == 0;
  bool second_self = false;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  if (self) {
    // The search runs before the new peer is inserted, or it would find itself and count as a
    // second one.
    for (PLIST_ENTRY e = vdev->peer_list.Flink; e != &vdev->peer_list; e = e->Flink) {
      auto* other = CONTAINING_RECORD(e, ol_txrx_peer, peer_list_elem);
      if (std::memcmp(other->mac_addr, mac, 6) == 0) second_self = true;
    }
  }
  InsertTailList(&vdev->peer_list, &peer->peer_list_elem);
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  if (!self) {
    NdisAcquireSpinLock(&pdev->last_real_peer_mutex);
    vdev->last_real_peer = peer;
    NdisReleaseSpinLock(&pdev->last_real_peer_mutex);
  }
  // The function is written atomically because detach later swaps it for the discard function
  // while the receive thread may be reading it.
  __atomic_store_n(&peer->rx_deliver_fn, pdev->rx_opt_proc, __ATOMIC_RELEASE);
  ol_rx_peer_state_init(pdev, peer);
  // 0xFFFF marks a slot without a target id.
  for (USHORT& id : peer->peer_ids) id = 0xFFFF;
  // A normal peer starts with two references: one dropped by its deletion and one set aside for
  // the first id the target maps to it. A second own peer starts with one, as the target keeps a
  // single peer per address.
  peer->ref_cnt = second_self ? 1 : 2;
  peer->map_ref_reserved = second_self ? 0 : 1;
  peer->delete_confirmed = 0;
  // The flags are complete before the hash publishes the peer: the target's peer map reads them on the receive
  // thread.
  peer->flags |= OL_TXRX_PEER_FLAG_VALID;
  if (self) peer->flags |= OL_TXRX_PEER_FLAG_SELF;
  NdisAcquireSpinLock(&pdev->peer_ref_mutex);
  ol_txrx_peer_hash_insert(pdev, peer);
  NdisReleaseSpinLock(&pdev->peer_ref_mutex);
  TXRX_PRINT(3, "TXRX: %s: vdev %p created peer %p (" MAC_FMT ")\n", "ol_txrx_peer_attach", vdev, peer,
             MAC_ARGS(peer->mac_addr));
  // State 0 differs from every named state, so the update below does not return early: going from
  // 0 to 1 installs the filter that blocks all frames.
  peer->state = 0;
  ol_txrx_peer_state_update(peer, OL_TXRX_PEER_STATE_DISC);

  NdisAcquireSpinLock(&pdev->local_peer_ids.lock);
  USHORT head = pdev->local_peer_ids.freelist;
  // An entry that names itself is the end of the list, so the ids are used up. The peer still
  // works, but ol_txrx_peer_find_by_local_id cannot find it.
  if (pdev->local_peer_ids.pool[head] == head) {
    peer->local_id = OL_TXRX_INVALID_LOCAL_PEER_ID;
  } else {
    // On a fresh device the first peer gets id 0 and the list head moves to pool[0], which is 1.
    peer->local_id = head;
    pdev->local_peer_ids.freelist = pdev->local_peer_ids.pool[head];
    pdev->local_peer_ids.map[head] = peer;
  }
  NdisReleaseSpinLock(&pdev->local_peer_ids.lock);
  MpLogPrint(0, "OL", nullptr, "%s: Peer id %d allocated, pdev->local_peer_ids.freelist = %d\n",
             "OL_TXRX_LOCAL_PEER_ID_ALLOC", peer->local_id, pdev->local_peer_ids.freelist);

  // The platform is not told of an own peer, although that peer does hold a local id. Detach
  // mirrors this by skipping the delete indication.
  if (self) {
    MpLogPrint(0, "OL", nullptr, "[TXRX] %s: No peer indication for not \"real\" peer: peer = %p, peer_id = %d\n",
               "ol_txrx_peer_attach", peer, peer->local_id);
    return peer;
  }
  USHORT port_id = PortIdOf(vdev);
  MpLogPrint(0, "OL", nullptr, "[TXRX] %s: TAL PeerCreateIndication: portId = %d, peer = %p, peer_id = %d, ",
             "ol_txrx_peer_attach", port_id, peer, peer->local_id);
  MpLogPrint(0, "OL", nullptr, "MAC addr: " MAC_FMT "\n", MAC_ARGS(peer->mac_addr));
  if (pdev->tal.callbacks.PeerCreateIndication != nullptr) {
    pdev->tal.callbacks.PeerCreateIndication(pdev->tal.platform_handle, port_id, peer->local_id,
                                             MacWord(peer->mac_addr));
  }
  return peer;
}

// Stops traffic first, then gives up the creation reference: at once for an own peer, otherwise
// when the platform agrees to the deletion. The record may outlive this call while other
// references remain.
VOID ol_txrx_peer_detach(ol_txrx_peer* peer) {
  ol_txrx_vdev* vdev = peer->vdev;
  ol_txrx_pdev* pdev = vdev->pdev;
  // The receive thread may be handing this peer frames: it reads the function once, atomically.
  __atomic_store_n(&peer->rx_deliver_fn, (ol_rx_deliver_fn)&ol_rx_discard, __ATOMIC_RELEASE);
  // Lookups, the target's peer map on the receive thread among them, read the flags as this clears them.
  __atomic_fetch_and(&peer->flags, (USHORT)~OL_TXRX_PEER_FLAG_VALID, __ATOMIC_SEQ_CST);
  TXRX_PRINT(3, "TXRX: %s: peer %p (" MAC_FMT ")\n", "ol_txrx_peer_detach", peer, MAC_ARGS(peer->mac_addr));
  // New use of this peer as the port's last real peer has to end before its reference can go.
  NdisAcquireSpinLock(&pdev->last_real_peer_mutex);
  if (vdev->last_real_peer == peer) {
    TXRX_PRINT(3, "TXRX: Pause Tx Schedular queues except managment queue as we are going detach this peer\n");
    vdev->last_real_peer = nullptr;
  }
  NdisReleaseSpinLock(&pdev->last_real_peer_mutex);
  if (peer->flags & OL_TXRX_PEER_FLAG_SELF) {
    MpLogPrint(0, "OL", nullptr, "%s: Release the not \"real\" peer allocated in peer_attach: peer = %p, peer_id = %d\n",
               "ol_txrx_peer_detach", peer, peer->local_id);
    OL_TXRX_LOCAL_PEER_ID_FREE(pdev, peer);
    ol_txrx_peer_unref_delete(peer);
    return;
  }
  USHORT port_id = PortIdOf(vdev);
  // Copied before the platform is told, so that after the indication the record is touched only if
  // the peer had no local id.
  USHORT local_id = peer->local_id;
  MpLogPrint(0, "OL", nullptr, "TAL PeerDeleteIndication: portId = %d, peer = 0x%p, peer_id = %d\n", port_id, peer,
             local_id);
  // Starts as pending, so a callback that leaves the status unwritten is treated as a deletion to
  // be confirmed later.
  NDIS_STATUS status = NDIS_STATUS_PENDING;
  if (pdev->tal.callbacks.PeerDeleteIndication != nullptr) {
    pdev->tal.callbacks.PeerDeleteIndication(pdev->tal.platform_handle, port_id, local_id, &status);
  } else {
    // Without a platform there is nobody to confirm: the deletion completes at once.
    status = NDIS_STATUS_SUCCESS;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "OL", nullptr, "%s: PeerDeleteIndication synchronous. LE calling TxAbort/PeerDeleteConfirm\n",
               "ol_txrx_peer_detach");
    // The abort comes before the confirm, while the peer still has its id. Its status is not
    // examined.
    NDIS_STATUS abort_status = NDIS_STATUS_SUCCESS;
    TalHandler_TxAbort(pdev, port_id, local_id, &abort_status);
    if (local_id == OL_TXRX_INVALID_LOCAL_PEER_ID) {
      // A peer without a local id cannot be confirmed by id: its reference goes here.
      ol_txrx_peer_unref_delete(peer);
    } else {
      TalHandler_TalTxRxPeerDeleteConfirm(pdev, port_id, local_id);
    }
  } else {
    MpLogPrint(0, "OL", nullptr, "%s: status 0x%x , UE will call PeerDeleteConfirm\n", "ol_txrx_peer_detach", status);
  }
}

// Ids from 41 up, the invalid id 0xFFFF among them, give null. No reference is taken, so the lock
// protects the lookup but not the peer's later life.
ol_txrx_peer* ol_txrx_peer_find_by_local_id(ol_txrx_pdev* pdev, ULONG local_id) {
  if (local_id >= OL_TXRX_NUM_LOCAL_PEER_IDS) return nullptr;
  NdisAcquireSpinLock(&pdev->local_peer_ids.lock);
  ol_txrx_peer* peer = pdev->local_peer_ids.map[local_id];
  NdisReleaseSpinLock(&pdev->local_peer_ids.lock);
  return peer;
}

// Puts the id at the head of the free list, so the next peer gets it again. Call it once per peer:
// the peer's local_id is not reset, and a second free in a row would make the entry name itself,
// which reads as the end of the list.
VOID OL_TXRX_LOCAL_PEER_ID_FREE(ol_txrx_pdev* pdev, ol_txrx_peer* peer) {
  USHORT id = peer->local_id;
  if (id == OL_TXRX_INVALID_LOCAL_PEER_ID || id >= OL_TXRX_NUM_LOCAL_PEER_IDS) return;
  NdisAcquireSpinLock(&pdev->local_peer_ids.lock);
  pdev->local_peer_ids.pool[id] = pdev->local_peer_ids.freelist;
  pdev->local_peer_ids.freelist = id;
  pdev->local_peer_ids.map[id] = nullptr;
  NdisReleaseSpinLock(&pdev->local_peer_ids.lock);
  MpLogPrint(0, "OL", nullptr, "%s: Peer id %d freed, pdev->local_peer_ids.freelist = %d\n",
             "OL_TXRX_LOCAL_PEER_ID_FREE", id, id);
}

// Keeps filter and state in step: authenticated passes everything, connected passes EAPOL and WAI,
// and any other value blocks all. Setting state directly would leave the old filter in place.
VOID ol_txrx_peer_state_update(ol_txrx_peer* peer, ULONG state) {
  if (peer == nullptr || peer->state == state) return;
  TXRX_PRINT(4, "TXRX: %s: change from %d to %d\n", "ol_txrx_peer_state_update", peer->state, state);
  if (state == OL_TXRX_PEER_STATE_AUTH) {
    peer->tx_ethertype_filter = ol_tx_filter_pass_thru;
  } else if (state == OL_TXRX_PEER_STATE_CONN) {
    peer->tx_ethertype_filter = ol_tx_filter_non_auth;
  } else {
    peer->tx_ethertype_filter = stub_return_all_ones;
  }
  peer->state = state;
}

ULONG ol_txrx_peer_get_state(ol_txrx_peer* peer) { return peer != nullptr ? peer->state : 0; }

VOID ol_txrx_peer_keyinstalled_state_update(ol_txrx_peer* peer, UCHAR value) {
  if (peer == nullptr) {
    MpLogPrint(0, "OL", nullptr, "TXRX: %s: Invalid txrx peer pointer.", "ol_txrx_peer_keyinstalled_state_update");
    return;
  }
  peer->keyinstalled = value;
}

// The parameter number decides how much is read from value: one byte for 1 and 2, four bytes for
// 3, copied so that it need not be aligned.
VOID ol_txrx_peer_update(ol_txrx_peer* peer, const VOID* value, ULONG param) {
  switch (param) {
    case 1:
      peer->param1 = *(const UCHAR*)value;
      break;
    case 2:
      peer->param2 = *(const UCHAR*)value;
      break;
    case 3: {
      ULONG cipher;
      std::memcpy(&cipher, value, 4);
      // Cipher numbers outside 1 to 7 are stored as 0; 9, for instance, becomes 0. Both security
      // entries receive the same number.
      if (cipher < 1 || cipher > 7) cipher = 0;
      peer->security[0].sec_type = peer->security[1].sec_type = cipher;
      break;
    }
    default:
      MpLogPrint(0, "OL", nullptr, "ERROR: unknown param %d in %s\n", param, "ol_txrx_peer_update");
      break;
  }
}

// ----- Settings ------------------------------------------------------------------------------------------------------------

VOID ol_txrx_set_safemode(ol_txrx_vdev* vdev, ULONG value) { vdev->safemode = value; }
VOID ol_txrx_set_drop_unenc(ol_txrx_vdev* vdev, ULONG value) { vdev->drop_unenc = value; }
VOID ol_txrx_set_privacy_filters(ol_txrx_vdev* vdev, const ol_txrx_privacy_filter* filters, ULONG count) {
  // Extra filters are dropped without an error: a count of 6 stores the first 4. A null list
  // clears the filters whatever the count.
  if (count > OL_TXRX_MAX_PRIVACY_FILTERS) count = OL_TXRX_MAX_PRIVACY_FILTERS;
  if (filters == nullptr) count = 0;
  if (count != 0) std::memcpy(vdev->privacy_filters, filters, count * sizeof(ol_txrx_privacy_filter));
  vdev->num_filters = count;
}
ULONG ol_txrx_set_monitor_mode_vap(ol_txrx_pdev* pdev, ol_txrx_vdev* vdev) {
  // A null port always succeeds and switches monitoring off. While a monitor port is set, any
  // other request is refused, even for that same port.
  if (vdev == nullptr || pdev->monitor_vdev == nullptr) {
    pdev->monitor_vdev = vdev;
    return 0;
  }
  MpLogPrint(0, "OL", nullptr, "Monitor mode VAP already up, vdev=0x%p, monitor_vdev=0x%p\n", vdev,
             pdev->monitor_vdev);
  return 0xFFFFFFFFu;
}
VOID ol_txrx_set_curchan(ol_txrx_pdev* pdev, ULONG channel) {
  if (pdev->rx_mon_recv_status != nullptr) *(PULONG)pdev->rx_mon_recv_status = channel;
}
VOID ol_txrx_pdev_set_ctrl_handle(ol_txrx_pdev* pdev, PVOID handle) {
  if (pdev != nullptr) pdev->ctrl_handle = handle;
}
// Bits are only added; a flag once set is not cleared by a later call.
VOID ol_txrx_pdev_set_cfg_flags(ol_txrx_pdev* pdev, ULONG flags) { pdev->cfg_flags |= flags; }

// Any failure, including a device without an HTT instance, comes back as all ones.
ULONG ol_txrx_aggr_cfg(ol_txrx_vdev* vdev, ULONG max_ampdu, ULONG max_amsdu) {
  htt_instance* htt = vdev->pdev->htt_pdev;
  return htt != nullptr && htt_h2t_send_aggr_cfg(htt, max_ampdu, max_amsdu) == 0 ? 0 : 0xFFFFFFFFu;
}

// Unlike the device-wide message above, this one carries the port's id and limits A-MSDU alone.
ULONG ol_txrx_vdev_aggr_cfg(ol_txrx_vdev* vdev, ULONG max_amsdu) {
  htt_instance* htt = vdev->pdev->htt_pdev;
  return htt != nullptr && htt_h2t_send_aggr_cfg_ex(htt, vdev->vdev_id, max_amsdu) == 0 ? 0 : 0xFFFFFFFFu;
}

// The target's statistics answer is not handled by the host: the request's copy serves only as the cookie the
// target echoes, and a waiting caller waits a bounded time rather than for an answer that never comes.
ULONG ol_txrx_fw_stats_get(ol_txrx_vdev* vdev, ol_txrx_stats_req* req) {
  ol_txrx_pdev* pdev = vdev != nullptr ? vdev->pdev : nullptr;
  // Both masks must fit in 16 bits: 0xFFFF is accepted, 0x10000 is refused.
  if (pdev == nullptr || req->upload_mask >= HTT_STATS_MASK_LIMIT || req->reset_mask >= HTT_STATS_MASK_LIMIT) {
    return 0xFFFFFFFFu;
  }
  auto* copy = (ol_txrx_stats_req*)ol_txrx_zalloc(pdev->osdev, sizeof(ol_txrx_stats_req), OL_TXRX_TAG);
  if (copy == nullptr) return 2;
  *copy = *req;
  copy->wait = 0;
  copy->event = nullptr;
  LONG sent = pdev->htt_pdev != nullptr
                  ? htt_h2t_dbg_stats_get(pdev->htt_pdev, req->upload_mask, req->reset_mask, 0xFF, 0,
                                          (ULONGLONG)(ULONG_PTR)copy)
                  : -1;
  // The copy is freed as soon as the message is handed over, whether or not that worked. From then
  // on the cookie is a bare number and must not be used as a pointer.
  MpFreeMemory(copy);
  if (sent != 0) return 0xFFFFFFFFu;
  if (req->wait && req->event != nullptr) {
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts 100-ns units: 1000 ms times 10000 is 10,000,000
    // units, one second. The wait may block, so a caller that sets the wait flag must run at an
    // IRQL that allows it.
    timeout.QuadPart = -(LONGLONG)kStatsWaitMs * 10000;
    KeWaitForSingleObject(req->event, Executive, KernelMode, FALSE, &timeout);
    // Leaves the event unsignalled for the next request. A wait that timed out is not told apart:
    // the result is 0 either way.
    KeResetEvent(req->event);
  }
  return 0;
}

VOID ol_txrx_tx_desc_stats_print(ol_txrx_pdev* pdev) {
  if (pdev == nullptr || pdev->ctrl_pdev == nullptr) {
    MpLogPrint(0, "OL", nullptr, " to be done for HL...\n");
    return;
  }
  // The count is read without desc_pool_lock, so it is a snapshot for the log and no basis for
  // decisions.
  MpLogPrint(0, "OL", nullptr, "------pdev->tx_desc.num_free: %d------\n", pdev->tx_desc.num_free);
  MpLogPrint(0, "OL", nullptr, "--------------------------------------\n");
  htt_htc_endpoint_dump(pdev->htt_pdev);
}

VOID ol_txrx_display_stats(ol_txrx_pdev* pdev) { ol_txrx_tx_desc_stats_print(pdev); }
