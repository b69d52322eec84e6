// A radio with its node table, an access-point or station vap and two nodes (the vap's bss node and a peer) in
// that table, wired the way offload control and vap setup leave them, for the management tests and fuzz targets.
// The world owns the four records; nodes the code under test creates (temporary nodes) come from the heap and
// go back to it when their last reference goes.
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/tracked_memory.h"
#include "tests/ports/mgmt_buffer_pool.h"
#include "umac/core/cipher_buf.h"
#include "umac/core/crypto.h"
#include "umac/core/key_api.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/rx_input.h"

namespace mgmt_test {

inline PVOID WorldPoolAlloc(PVOID, ULONG size) {
  return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, VK_TAG('M', 'w', 'l', 'd'));
}
inline VOID WorldPoolFree(PVOID p) {
  if (p != nullptr) ExFreePoolWithTag(p, VK_TAG('M', 'w', 'l', 'd'));
}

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
  MgmtBufferPool pool;  // the radio's management frames
  LONG leaked = 0;      // management buffers still out when the world stopped
  static inline LONG last_leaked = 0;  // the same, of the world stopped last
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
    if (handle != nullptr)
      osdev.AmemInstance = yvs_amem_create(WorldPoolAlloc, WorldPoolFree, nullptr, nullptr, nullptr, nullptr, nullptr);
    pool.Start(handle);
    pool.Serve(&osdev);
    ic.ic_osdev = &osdev;
    NdisAllocateSpinLock(&ic.ic_vap_lock);
    NdisAllocateSpinLock(&ic.ic_assoc_lock);
    NdisAllocateSpinLock(&ic.ic_chanswitch_lock);
    ic.ic_vap_list.tqh_first = nullptr;
    ic.ic_vap_list.tqh_last = &ic.ic_vap_list.tqh_first;
    ieee80211_node_attach(&ic);
    ieee80211_crypto_register_all(&ic);
    ic.ic_node_alloc = WorldNodeAlloc;
    ic.ic_node_free = WorldNodeFree;
    chan.ic_freq = 2437;
    chan.ic_ieee = 6;
    chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM | IEEE80211_CHAN_HT20;
    ic.ic_tx_chainmask = 0x1;
    ic.ic_rx_chainmask = 0x1;
    ic.ic_curchan = &chan;
    AddVap(&vap, IEEE80211_M_HOSTAP, kMy);
    vap.iv_bss = &bss;
    InsertNode(&bss, &vap, kMy);
    std::memcpy(bss.ni_bssid, kMy, 6);
    InsertNode(&peer, &vap, kPeer);
    std::memcpy(peer.ni_bssid, kMy, 6);
  }

  void Stop() {
    ieee80211_node_detach(&ic);
    // The world's nodes are never destroyed; their keys and fragment trains go as a node's last reference would
    // take them.
    for (ieee80211_node* ni : {&bss, &peer}) {
      ieee80211_node_drop_frag(ni);
      ieee80211_node_free_ap_state(ni);
      if (ni->ni_vap == nullptr) continue;
      ieee80211_crypto_resetkey(ni->ni_vap, &ni->ni_ucastkey);
      ieee80211_crypto_resetkey(ni->ni_vap, &ni->ni_persta_hwkey);
      for (ieee80211_key& k : ni->ni_persta_keys) ieee80211_crypto_resetkey(ni->ni_vap, &k);
    }
    for (ieee80211_vap* v = ic.ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) {
      ieee80211_vap_mgmt_detach(v);
      ieee80211_crypto_vdetach(v);
      NdisFreeSpinLock(&v->iv_lock);
    }
    ieee80211_crypto_unregister_all(&ic);
    if (osdev.AmemInstance != nullptr) yvs_amem_destroy(osdev.AmemInstance, nullptr);
    osdev.AmemInstance = nullptr;
    NdisFreeSpinLock(&bss.ni_lock);
    NdisFreeSpinLock(&peer.ni_lock);
    NdisFreeSpinLock(&ic.ic_chanswitch_lock);
    NdisFreeSpinLock(&ic.ic_assoc_lock);
    NdisFreeSpinLock(&ic.ic_vap_lock);
    leaked = last_leaked = pool.Outstanding();
    pool.Stop();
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
    ieee80211_crypto_vattach(v);
    // The target's key slots: every key gets one, installing and deleting always succeed.
    v->iv_key_alloc = [](ieee80211_vap*, ieee80211_key*) -> USHORT { return 10; };
    v->iv_key_set = [](ieee80211_vap*, ieee80211_key*, const UCHAR*) { return 1; };
    v->iv_key_delete = [](ieee80211_vap*, ieee80211_key*, ieee80211_node*) { return 1; };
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

  // A pairwise key with the node (in the table), both directions, installed through the key API; software
  // crypto. One MIC key serves both directions, so that frames this side protects also pass its own checks.
  // The key's bytes count up from `first`: a new `first` is new key material (the same bytes again are a reinstall
  // of the key in use, which changes nothing).
  bool SetPairwiseKey(ieee80211_node* ni, ULONG cipher, UCHAR first = 0x10) {
    UCHAR material[32];
    for (UCHAR i = 0; i < sizeof(material); i++) material[i] = (UCHAR)(first + i);
    ieee80211_vap* v = ni->ni_vap;
    v->iv_flags |= IEEE80211_F_PRIVACY;
    v->iv_rsn.rsn_ucastcipherset |= 1u << cipher;
    wlan_key_request r{};
    r.wkr_cipher = cipher;
    r.wkr_direction = WLAN_KEY_DIR_BOTH;
    r.wkr_keylen = 16;
    r.wkr_macaddr = ni->ni_macaddr;
    r.wkr_keydata = material;
    r.wkr_txmic_offset = 16;
    r.wkr_rxmic_offset = 16;
    r.wkr_tsc = 1;  // the first frame this side seals counts 1, above the fresh receive counter
    return ieee80211_set_keymapping_key(v, &r) == 0 && ni->ni_ucastkey.wk_valid;
  }

  // The vap's integrity group key (cipher AES-128-CMAC, id 4 or 5), installed through the key API as the port layer
  // does, with the packet number last sent.
  static bool SetIntegrityKey(ieee80211_vap* v, const UCHAR key[16], ULONGLONG tx_ipn = 0, ULONG keyid = 4) {
    wlan_key_request r{};
    r.wkr_cipher = IEEE80211_CIPHER_AES_CMAC;
    r.wkr_direction = WLAN_KEY_DIR_BOTH;
    r.wkr_keylen = 16;
    r.wkr_keydata = key;
    r.wkr_tsc = tx_ipn;
    return wlan_set_key(v, keyid, &r) == 0 && v->iv_igtk.wk_valid;
  }

  // The frame as the node's key protects it: the cipher's MIC (when it has one and `mic` asks for it), its
  // header behind the 802.11 header and its trailer. Empty when the key refuses it.
  static std::vector<UCHAR> Protect(ieee80211_node* ni, const std::vector<UCHAR>& frame, bool mic = true) {
    std::vector<UCHAR> store(64 + frame.size() + 64);
    std::memcpy(store.data() + 64, frame.data(), frame.size());
    cipher_buf cb{store.data(), store.data() + 64, (ULONG)store.size(), (ULONG)frame.size(), nullptr};
    ieee80211_key* key = &ni->ni_ucastkey;
    if (mic && !AddMic(key, &cb)) return {};
    if (ieee80211_crypto_encap(ni, &cb) == nullptr) return {};
    return std::vector<UCHAR>(cb.data, cb.data + cb.len);
  }
  // The plaintext frame with the key's MIC behind it (unchanged for a cipher without one).
  static std::vector<UCHAR> WithMic(ieee80211_node* ni, const std::vector<UCHAR>& frame) {
    std::vector<UCHAR> store(frame.size() + 64);
    std::memcpy(store.data(), frame.data(), frame.size());
    cipher_buf cb{store.data(), store.data(), (ULONG)store.size(), (ULONG)frame.size(), nullptr};
    if (!AddMic(&ni->ni_ucastkey, &cb)) return {};
    return std::vector<UCHAR>(cb.data, cb.data + cb.len);
  }
  static bool AddMic(ieee80211_key* key, cipher_buf* cb) {
    return key->wk_cipher == nullptr || key->wk_cipher->cip_miclen == 0 || key->wk_cipher->cip_enmic(key, cb, 0, 0);
  }
};

}  // namespace mgmt_test
