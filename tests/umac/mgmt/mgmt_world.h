// A radio with its node table, an access-point or station vap and two nodes (the vap's bss node and a peer) in
// that table, wired the way offload control and vap setup leave them, for the management tests and fuzz targets.
// The world owns the four records; nodes the code under test creates (temporary nodes) come from the heap and
// go back to it when their last reference goes.
#pragma once

#include <cstdlib>
#include <cstring>

#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"

namespace mgmt_test {

inline ieee80211_node*& AdoptedNode() {
  static ieee80211_node* next = nullptr;
  return next;
}

// The radio's node allocator: the record the world asked to put in the table, else a fresh heap record.
inline ieee80211_node* WorldNodeAlloc(ieee80211_vap*, const UCHAR*, int) {
  ieee80211_node* ni = AdoptedNode();
  AdoptedNode() = nullptr;
  if (ni != nullptr) return ni;
  return static_cast<ieee80211_node*>(std::calloc(1, sizeof(ieee80211_node)));
}
// Only heap records ever lose their last reference: the world keeps one on its own records.
inline void WorldNodeFree(ieee80211_node* ni) {
  NdisFreeSpinLock(&ni->ni_lock);
  std::free(ni);
}

struct MgmtWorld {
  NIC_DEV osdev{};
  ieee80211_radio ic{};
  ieee80211_vap vap{};
  ieee80211_node bss{};
  ieee80211_node peer{};
  ieee80211_channel chan{};

  static constexpr UCHAR kMy[6] = {0x02, 0, 0, 0, 0, 0x01};
  static constexpr UCHAR kPeer[6] = {0x02, 0, 0, 0, 0, 0x02};

  // Start sets the records up in the kernel (locks, node table, timers on the adapter `handle`, none when null);
  // Stop takes them down again.
  void Start(NDIS_HANDLE handle = nullptr) {
    osdev.NdisHandle = handle;
    ic.ic_osdev = handle != nullptr ? &osdev : nullptr;  // without an adapter there is no OS device either
    NdisAllocateSpinLock(&ic.ic_vap_lock);
    NdisAllocateSpinLock(&ic.ic_assoc_lock);
    ic.ic_vap_list.tqh_first = nullptr;
    ic.ic_vap_list.tqh_last = &ic.ic_vap_list.tqh_first;
    ieee80211_node_attach(&ic);
    ic.ic_node_alloc = WorldNodeAlloc;
    ic.ic_node_free = WorldNodeFree;
    chan.ic_freq = 2437;
    chan.ic_ieee = 6;
    chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    ic.ic_tx_streams = 1;
    ic.ic_rx_streams = 1;
    ic.ic_curchan = &chan;
    AddVap(&vap, IEEE80211_M_HOSTAP, kMy);
    vap.iv_bss = &bss;
    InsertNode(&bss, &vap, kMy);
    std::memcpy(bss.ni_bssid, kMy, 6);
    InsertNode(&peer, &vap, kPeer);
    std::memcpy(peer.ni_bssid, kMy, 6);
  }

  void Stop() {
    for (ieee80211_vap* v = ic.ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
      ieee80211_vap_mgmt_detach(v);
      NdisFreeSpinLock(&v->iv_lock);
    }
    ieee80211_node_detach(&ic);
    NdisFreeSpinLock(&bss.ni_lock);
    NdisFreeSpinLock(&peer.ni_lock);
    NdisFreeSpinLock(&ic.ic_assoc_lock);
    NdisFreeSpinLock(&ic.ic_vap_lock);
  }

  // A vap of the radio, up and running, at the end of its vap list, with its management timers.
  void AddVap(ieee80211_vap* v, ULONG opmode, const UCHAR* mac) {
    v->iv_ic = &ic;
    v->iv_opmode = opmode;
    v->iv_chwidth = 255;
    v->iv_bsschan = &chan;
    v->iv_flags_ext2 = IEEE80211_FEXT2_VAP_CONNECTED | IEEE80211_FEXT2_VAP_READY;
    v->iv_debug = ~0ULL;
    std::memcpy(v->iv_myaddr, mac, 6);
    NdisAllocateSpinLock(&v->iv_lock);
    v->iv_next = nullptr;
    v->iv_prev = ic.ic_vap_list.tqh_last;
    *ic.ic_vap_list.tqh_last = v;
    ic.ic_vap_list.tqh_last = &v->iv_next;
    ieee80211_vap_mgmt_attach(v);
  }

  // Puts a world record in the radio's node table; the world keeps the caller's reference for good.
  void InsertNode(ieee80211_node* ni, ieee80211_vap* v, const UCHAR* mac) {
    AdoptedNode() = ni;
    ieee80211_alloc_node(&ic.ic_sta, v, mac);
    ni->ni_ic = &ic;
  }
  // Takes a world record out of the table (it stays alive).
  void RemoveNode(ieee80211_node* ni) { ieee80211_sta_leave(ni); }
};

}  // namespace mgmt_test
