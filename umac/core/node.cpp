// The radio's node table: allocation, lookup, reference counting, removal, iteration and the inactivity pass.
#include "umac/core/node.h"

#include "core/log.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/join.h"
#include "umac/core/vap.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/rx_input.h"
#include "umac/mgmt/vap_state.h"

namespace {

const char kTableName[] = "station";

// A table whose lock is gone (the radio's node table detached, or never attached) has no other user to exclude.
struct read_lock {
  explicit read_lock(ieee80211_node_table* nt) : lock(nt->nt_nodelock) {
    if (lock != nullptr) NdisAcquireRWLockRead(lock, &state, 0);
  }
  ~read_lock() {
    if (lock != nullptr) NdisReleaseRWLock(lock, &state);
  }
  PNDIS_RW_LOCK_EX lock;
  LOCK_STATE_EX state{};
};
struct write_lock {
  explicit write_lock(ieee80211_node_table* nt) : lock(nt->nt_nodelock), held(lock != nullptr) {
    if (held) NdisAcquireRWLockWrite(lock, &state, 0);
  }
  ~write_lock() { release(); }
  void release() {
    if (held) NdisReleaseRWLock(lock, &state);
    held = false;
  }
  PNDIS_RW_LOCK_EX lock;
  LOCK_STATE_EX state{};
  bool held;
};

bool same_addr(const UCHAR* a, const UCHAR* b) { return std::memcmp(a, b, IEEE80211_ADDR_LEN) == 0; }

ieee80211_node_table* node_table_of(ieee80211_vap* vap) { return &vap->iv_ic->ic_sta; }

// Hash lookup; the caller holds the table lock.
ieee80211_node* find_node_locked(ieee80211_node_table* nt, const UCHAR* mac) {
  for (ieee80211_node* ni = nt->nt_hash[IEEE80211_NODE_HASH(mac)]; ni != nullptr; ni = ni->ni_hash.next) {
    if (same_addr(ni->ni_macaddr, mac)) return ieee80211_ref_node(ni);
  }
  return nullptr;
}

void unlink_list(ieee80211_node_table* nt, ieee80211_node* ni) {
  ieee80211_node_link* l = &ni->ni_list;
  if (l->next != nullptr)
    l->next->ni_list.prev = l->prev;
  else
    nt->nt_node_last = l->prev;
  *l->prev = l->next;
  l->next = nullptr;
  l->prev = nullptr;
}

void unlink_hash(ieee80211_node* ni) {
  ieee80211_node_link* l = &ni->ni_hash;
  if (l->next != nullptr) l->next->ni_hash.prev = l->prev;
  *l->prev = l->next;
  l->next = nullptr;
  l->prev = nullptr;
}

void clear_aid_bit(ieee80211_vap* vap, USHORT associd) {
  if (vap == nullptr || vap->iv_aid_bitmap == nullptr || associd == 0) return;
  ULONG aid = IEEE80211_AID(associd);
  if ((aid >> 5) > ((ULONG)vap->iv_max_aid + 31) / 32) return;  // never beyond the bitmap's words
  ((ULONG*)vap->iv_aid_bitmap)[aid >> 5] &= ~(1u << (aid & 31));
}

// The vap's bss node pointer, read under the table lock that guards it (no reference taken).
ieee80211_node* bss_of(ieee80211_vap* vap) {
  ieee80211_node_table* nt = node_table_of(vap);
  if (nt->nt_nodelock == nullptr) return vap->iv_bss;
  read_lock lock(nt);
  return vap->iv_bss;
}

void node_count_line(ieee80211_vap* vap, ieee80211_node* ni) {
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "vap=0x%p, nodecount=%lu, ni=0x%p, ni_bss_node=0x%p, bss_ref=%ld\n",
                    vap, vap->iv_node_count, ni, ni->ni_bss_node,
                    ni->ni_bss_node != nullptr ? ReadAcquire(&ni->ni_bss_node->ni_refcnt) : 0L);
}

void reset_node_keys(ieee80211_vap* vap, ieee80211_node* ni) {
  ieee80211_crypto_resetkey(vap, &ni->ni_ucastkey);
  ieee80211_crypto_resetkey(vap, &ni->ni_persta_hwkey);
  for (ieee80211_key& k : ni->ni_persta_keys) ieee80211_crypto_resetkey(vap, &k);
}

// A reference to a node that may be on its way out: none once its count has reached 0 (its destruction has begun
// and nothing may revive it). The caller holds the node table's lock, under which a pointer to the node is read.
ieee80211_node* ref_node_if_live(ieee80211_node* ni) {
  if (ni == nullptr) return nullptr;
  for (LONG c = ReadAcquire(&ni->ni_refcnt); c > 0; c = ReadAcquire(&ni->ni_refcnt))
    if (InterlockedCompareExchange(&ni->ni_refcnt, c + 1, c) == c) return ni;
  return nullptr;
}

// Clears the vap's bss pointer if it still names `ni`, under the table's lock (readers take a reference only under
// it); true when it did.
bool forget_bss(ieee80211_vap* vap, ieee80211_node* ni) {
  write_lock lock(node_table_of(vap));
  const bool named = vap->iv_bss == ni;
  if (named) vap->iv_bss = nullptr;
  return named;
}

// Destroys a node whose last reference is gone (it is in no table).
void node_destroy(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = ni->ni_ic;
  if (ni->ni_associd != 0 && vap != nullptr) {
    NdisAcquireSpinLock(&vap->iv_ic->ic_assoc_lock);
    clear_aid_bit(vap, ni->ni_associd);
    NdisReleaseSpinLock(&vap->iv_ic->ic_assoc_lock);
  }
  if (vap != nullptr) {
    if ((ni->ni_flags & IEEE80211_NODE_TEMP) == 0) IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Station free\n");
    if ((ni->ni_flags & IEEE80211_NODE_TRACE) != 0)
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "%s %p<%s> in %s table\n", __func__, ni,
                        MpMacAddressToString(ni->ni_macaddr),
                        ni->ni_table != nullptr ? ni->ni_table->nt_name : "<gone>");
    node_count_line(vap, ni);
  }
  ieee80211_node* bss = ni->ni_bss_node;
  // A node allocated in the table points to itself until it joins a BSS; only a vap's bss node takes the
  // bss-node path, every other node is counted out of its vap.
  bool own_bss = bss == ni && ni->ni_was_bss != 0;
  // A bss node whose last reference went while the vap still names it (a reference dropped once too often): the
  // vap lets go of it before the memory goes, so that no reader can reach it any more.
  if (own_bss && vap != nullptr && forget_bss(vap, ni))
    MpLogPrint(0, "MP", __func__, "%s, ni 0x%p, vap->iv_bss 0x%p, cur_iv_bss 0x%p, vap 0x%p!\n", __func__, ni, ni,
               (void*)nullptr, vap);
  ieee80211_node_drop_frag(ni);  // a fragment train still waiting dies with its node
  ieee80211_node_free_ap_state(ni);
  if (ic != nullptr && ic->ic_node_free != nullptr)
    ic->ic_node_free(ni);
  else
    node_free(ni);
  if (vap == nullptr) return;
  if (own_bss) {
    ieee80211_vap_bss_node_freed(vap);
  } else {
    NdisAcquireSpinLock(&vap->iv_lock);
    vap->iv_node_count--;
    NdisReleaseSpinLock(&vap->iv_lock);
    if (bss != nullptr && bss != ni) ieee80211_free_node(bss);
  }
  ieee80211_vap_release(vap);  // the node's hold on its vap: the last use of the vap here
}

// Reclaim with the write lock held.
void reclaim_locked(ieee80211_node_table* nt, ieee80211_node* ni) {
  if (ni->ni_table == nullptr) return;
  if (ReadAcquire(&ni->ni_refcnt) == 0 && ni->ni_vap != nullptr)
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_DEBUG, "Called with 0 refcount.\n");
  unlink_list(nt, ni);
  unlink_hash(ni);
  __atomic_store_n(&ni->ni_table, nullptr, __ATOMIC_RELEASE);
  // The table's reference. Every caller holds a reference of its own across the reclaim, so the node is never
  // destroyed under the lock.
  InterlockedDecrement(&ni->ni_refcnt);
}

void init_node_common(ieee80211_node* ni, ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_radio* ic = vap->iv_ic;
  std::memcpy(ni->ni_macaddr, mac, IEEE80211_ADDR_LEN);
  ni->ni_intval = ic->ic_intval;
  ni->ni_state = 1;
  reset_node_keys(vap, ni);
  for (int i = 0; i < IEEE80211_TID_SEQ_COUNT; ++i) {
    ni->ni_rxseqs[i] = 0xFFFF;
    ni->ni_rxfragseqs[i] = 0xFFFF;
  }
  NdisAllocateSpinLock(&ni->ni_lock);
}

}  // namespace

// ----- Radio and vap attach ----------------------------------------------------------------------------------------
void ieee80211_node_attach(ieee80211_radio* ic) {
  ieee80211_node_table* nt = &ic->ic_sta;
  nt->nt_ic = ic;
  if (nt->nt_nodelock == nullptr)
    nt->nt_nodelock = NdisAllocateRWLock(ic->ic_osdev != nullptr ? ic->ic_osdev->NdisHandle : nullptr);
  nt->nt_node_first = nullptr;
  nt->nt_node_last = &nt->nt_node_first;
  for (ieee80211_node*& h : nt->nt_hash) h = nullptr;
  nt->nt_name = kTableName;
  nt->nt_scangen = 1;
  ic->ic_node_alloc = node_alloc;
  ic->ic_node_free = node_free;
  ic->ic_node_cleanup = node_cleanup;
  ic->ic_node_getrssi = node_getrssi;
  ic->ic_node_authorize = nullptr;
  ic->ic_node_update_caps = nullptr;
}

void ieee80211_node_detach(ieee80211_radio* ic) {
  ieee80211_node_table* nt = &ic->ic_sta;
  if (nt->nt_nodelock == nullptr) return;
  ieee80211_node_table_reset(nt, nullptr);
  NdisFreeRWLock(nt->nt_nodelock);
  nt->nt_nodelock = nullptr;
}

NTSTATUS ieee80211_node_latevattach(ieee80211_vap* vap) {
  if (vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_HOSTAP ||
      vap->iv_opmode == IEEE80211_M_BTAMP) {
    if (vap->iv_max_aid == 0) IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "0 max aid\n");
    ULONG words = ((ULONG)vap->iv_max_aid + 31) / 32;
    // One word more than the ids need: an id equal to iv_max_aid (the "all taken" answer) still has a bit.
    vap->iv_aid_bitmap = ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, (words + 1) * sizeof(ULONG));
    if (vap->iv_aid_bitmap == nullptr) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "No memory for AID bitmap!\n");
      vap->iv_max_aid = 0;
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return ieee80211_reset_bss(vap);
}

void ieee80211_node_vdetach(ieee80211_vap* vap) {
  if (vap->iv_aid_bitmap != nullptr) {
    ieee80211_osdev_free(vap->iv_ic->ic_osdev, vap->iv_aid_bitmap);
    vap->iv_aid_bitmap = nullptr;
  }
  vap->iv_max_aid = 128;
}

// ----- Default node operations ------------------------------------------------------------------------------------
ieee80211_node* node_alloc(ieee80211_vap* vap, const UCHAR*, int) {
  auto* ni = (ieee80211_node*)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, sizeof(ieee80211_node));
  if (ni == nullptr) IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Can't create an node.\n");
  return ni;
}

void node_free(ieee80211_node* ni) {
  ieee80211_radio* ic = ni->ni_ic;
  if (ic != nullptr && ic->ic_node_cleanup != nullptr)
    ic->ic_node_cleanup(ni);
  else
    node_cleanup(ni);
  if (ni->ni_vap != nullptr) reset_node_keys(ni->ni_vap, ni);
  ieee80211_osdev_free(ic != nullptr ? ic->ic_osdev : nullptr, ni);
}

void node_cleanup(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) return;
  // Cleanup runs when the node leaves the table and again when it is freed; MLME hears of the departure once.
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && (ni->ni_flags & IEEE80211_NODE_TEMP) == 0 && !ni->ni_left_reported) {
    ni->ni_left_reported = 1;
    ieee80211_mlme_node_leave(ni);
  }
  if (ni->ni_ucastkey.wk_valid) _ieee80211_crypto_delkey(vap, &ni->ni_ucastkey, ni);
  if (ni->ni_persta_hwkey.wk_valid) _ieee80211_crypto_delkey(vap, &ni->ni_persta_hwkey, ni);
  for (ieee80211_key& k : ni->ni_persta_keys)
    if (k.wk_valid) _ieee80211_crypto_delkey(vap, &k, ni);
  node_count_line(vap, ni);
  // Under the locks the departure counts are taken with: a leave of the station on another thread reads the id and
  // its removed mark there, and must never see the mark cleared while the id still stands (it would count the
  // departure a second time).
  NdisAcquireSpinLock(&ni->ni_lock);
  NdisAcquireSpinLock(&vap->iv_ic->ic_assoc_lock);
  clear_aid_bit(vap, ni->ni_associd);
  ni->ni_associd = 0;
  ni->ni_assoc_status = 0;
  ni->ni_assoc_reason = 0;
  ni->ni_associd_removed = 0;
  NdisReleaseSpinLock(&vap->iv_ic->ic_assoc_lock);
  NdisReleaseSpinLock(&ni->ni_lock);
}

LONG node_getrssi(ieee80211_node* ni, LONG, ULONG) { return (LONG)ni->ni_rssi; }

// ----- Allocation and lookup
// ------------------------------------------------------------------------------------------
ieee80211_node* ieee80211_alloc_node(ieee80211_node_table* nt, ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_node* ni = ic->ic_node_alloc != nullptr ? ic->ic_node_alloc(vap, mac, 0) : nullptr;
  if (ni == nullptr) {
    vap->iv_stats.is_node_alloc_fail++;
    return nullptr;
  }
  ni->ni_refcnt = 1;  // the caller's
  init_node_common(ni, vap, mac);
  ni->ni_unset_c = ic->ic_node_default != 0 ? ni->ni_unset_c : 0;
  ni->ni_inact = ni->ni_inact_reload = vap->iv_inact_init;
  ni->ni_rsn.rsn_authmodeset |= 0x2;
  ni->ni_rsn.rsn_ucastcipherset |= 0x80;
  ni->ni_rsn.rsn_mcastcipherset |= 0x80;
  if (ic->ic_get_chan_width != nullptr && ic->ic_curchan != nullptr)
    ni->ni_chwidth = (ULONG)ic->ic_get_chan_width(ic->ic_curchan);
  {
    write_lock lock(nt);
    ni->ni_list.next = nullptr;
    ni->ni_list.prev = nt->nt_node_last;
    *nt->nt_node_last = ni;
    nt->nt_node_last = &ni->ni_list.next;
    ieee80211_node** chain = &nt->nt_hash[IEEE80211_NODE_HASH(mac)];
    ni->ni_hash.next = *chain;
    if (*chain != nullptr) (*chain)->ni_hash.prev = &ni->ni_hash.next;
    ni->ni_hash.prev = chain;
    *chain = ni;
    ni->ni_vap = vap;
    ieee80211_vap_hold(vap);
    NdisAcquireSpinLock(&vap->iv_lock);
    vap->iv_node_count++;
    NdisReleaseSpinLock(&vap->iv_lock);
    ni->ni_ic = ic;
    ni->ni_table = nt;
    InterlockedIncrement(&ni->ni_refcnt);  // the table's
    ni->ni_bss_node = ni;
  }
  ieee80211_node_set_chan(ni);
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) != 0) {
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
    return nullptr;
  }
  std::memset(ni->ni_unset_a, 0xFF, sizeof(ni->ni_unset_a));
  std::memset(ni->ni_unset_b, 0xFF, sizeof(ni->ni_unset_b));
  ni->ni_unset_c = 0xFF;
  ni->ni_unset_d = 0xFF;
  node_count_line(vap, ni);
  return ni;
}

ieee80211_node* ieee80211_tmp_node(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  ieee80211_node* ni = ieee80211_alloc_node(node_table_of(vap), vap, mac);
  if (ni == nullptr) {
    if (bss != nullptr) ieee80211_free_node(bss);
    return nullptr;
  }
  if (bss != nullptr) {
    // A vap's bss identity and security are rewritten in place under the radio's vap lock (a reused own-BSS node).
    NdisAcquireSpinLock(&vap->iv_ic->ic_vap_lock);
    std::memcpy(ni->ni_bssid, bss->ni_bssid, IEEE80211_ADDR_LEN);
    ni->ni_rsn = bss->ni_rsn;
    ni->ni_intval = bss->ni_intval;
    ni->ni_capinfo = bss->ni_capinfo;
    NdisReleaseSpinLock(&vap->iv_ic->ic_vap_lock);
    // The node hangs off the bss node; the reference taken above becomes ni_bss_node's.
    write_lock lock(node_table_of(vap));
    ni->ni_bss_node = bss;
  }
  return ni;
}

ieee80211_node* ieee80211_find_node(ieee80211_node_table* nt, const UCHAR* mac) {
  if (nt == nullptr || nt->nt_nodelock == nullptr || mac == nullptr) return nullptr;
  read_lock lock(nt);
  return find_node_locked(nt, mac);
}

ieee80211_node* ieee80211_find_node_locked_by_addr(ieee80211_radio* ic, const UCHAR* wh, ULONG frame_len) {
  // Address 1 ends at byte 10, address 2 at byte 16: a frame too short for the address it needs has no node.
  if (wh == nullptr || frame_len < 10) return nullptr;
  const UCHAR* addr = ieee80211_addr2(wh);
  if ((wh[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL && (wh[0] & 0xF0) != 0x80 &&
      (wh[0] & 0xF0) != 0xA0)
    addr = ieee80211_addr1(wh);
  else if (frame_len < 16)
    return nullptr;
  return ieee80211_find_node(&ic->ic_sta, addr);
}

ieee80211_node* ieee80211_find_txnode(ieee80211_vap* vap, const UCHAR* dest) {
  ieee80211_node_table* nt = node_table_of(vap);
  ieee80211_node* ni = nullptr;
  {
    read_lock lock(nt);
    if (vap->iv_bss == nullptr) return nullptr;
    if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_WDS) {
      ni = ref_node_if_live(vap->iv_bss);
    } else if (!ieee80211_is_group(dest)) {
      ni = find_node_locked(nt, dest);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP && vap->iv_sta_assoc == 0) {
      vap->iv_stats.is_mcast_drop++;
      return nullptr;
    } else {
      ni = ref_node_if_live(vap->iv_bss);
    }
  }
  if (ni != nullptr && ni->ni_vap != vap) {
    ieee80211_free_node(ni);
    return nullptr;
  }
  return ni;
}

int ieee80211_find_node_all_support_ecsa(ieee80211_vap* vap) {
  ieee80211_node_table* nt = node_table_of(vap);
  read_lock lock(nt);
  for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) {
    if (!same_addr(ni->ni_bssid, vap->iv_myaddr) || same_addr(ni->ni_macaddr, vap->iv_myaddr)) continue;
    const UCHAR* m = ni->ni_macaddr;
    if ((ni->ni_ext_flags & IEEE80211_NODE_ECSA) == 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%02x:%02x:%02x:%02x:%02x:%02x not support eCSA\n", m[0], m[1], m[2],
                        m[3], m[4], m[5]);
      return 0;
    }
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "%02x:%02x:%02x:%02x:%02x:%02x support eCSA\n", m[0], m[1], m[2], m[3],
                      m[4], m[5]);
  }
  return 1;
}

// ----- Reference counting and removal
// -----------------------------------------------------------------------------------
ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}

void ieee80211_free_node(ieee80211_node* ni) {
  if (ni == nullptr) return;
  if (InterlockedDecrement(&ni->ni_refcnt) != 0) return;
  ieee80211_node_table* nt = ni->ni_table;
  if (nt != nullptr) {
    // The count reached zero while the table still reaches the node: a reference was dropped twice. The table's
    // own reference is the one still outstanding, so it is restored rather than freeing a node other threads
    // can find; the node dies when it leaves the table.
    MpLogPrint(0, "MP", __func__, "fatal error, node free before clear from ni table\n");
    write_lock lock(nt);
    if (ni->ni_table != nullptr) {
      InterlockedIncrement(&ni->ni_refcnt);
      return;
    }
    if (ReadAcquire(&ni->ni_refcnt) != 0) return;
  }
  node_destroy(ni);
}

// The caller holds the write lock and a reference of its own.
void node_reclaim(ieee80211_node_table* nt, ieee80211_node* ni) { reclaim_locked(nt, ni); }

int ieee80211_sta_leave(ieee80211_node* ni) {
  if (ni == nullptr) return 0;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = ni->ni_ic;
  if (vap != nullptr && vap->iv_opmode == IEEE80211_M_STA && same_addr(vap->iv_sa_query_mac, ni->ni_macaddr) &&
      InterlockedCompareExchange(&vap->iv_sa_query_state, 2, 1) == 1) {
    if (vap->iv_sa_query_timer != nullptr) MpTimerCancel(&vap->iv_sa_query_timer);
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "%s: ni 0x%p sa_timer canceled,sa_count %lu\n", __func__, ni,
                      vap->iv_sa_query_count);
  }
  if (vap != nullptr) IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "0x%p\n", ni);
  // Read without the table's lock (which it names): another thread's leave may clear it meanwhile.
  ieee80211_node_table* nt = __atomic_load_n(&ni->ni_table, __ATOMIC_ACQUIRE);
  if (nt == nullptr) return 0;
  bool was_in = false;
  // The caller holds a reference, so the table's reference going away does not destroy the node here.
  ieee80211_ref_node(ni);
  {
    write_lock lock(nt);
    if (ni->ni_table != nullptr) {
      if (ic != nullptr && ni->ni_table != &ic->ic_sta && vap != nullptr)
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "unexpected node table ");
      reclaim_locked(ni->ni_table, ni);
      was_in = true;
    }
  }
  if (was_in) {
    if (ic != nullptr && ic->ic_node_cleanup != nullptr)
      ic->ic_node_cleanup(ni);
    else
      node_cleanup(ni);
  }
  ieee80211_free_node(ni);
  return was_in ? 1 : 0;
}

void ieee80211_node_set_chan(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_channel* chan = vap->iv_bsschan;
  if (!ieee80211_chan_is_real(chan)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_NODE, "bss channel not setup\n");
    return;
  }
  ni->ni_chan = chan;
  ieee80211_node_set_chan_rates(ni);
}

ieee80211_node* ieee80211_ref_bss_node(ieee80211_vap* vap) {
  read_lock lock(node_table_of(vap));
  return ref_node_if_live(vap->iv_bss);
}

bool ieee80211_bss_node_pick(ieee80211_vap* vap, ieee80211_vap_bss_pick_fn pick, void* arg, ieee80211_node** ref) {
  // The vap's own reference is let go only after the pointer was replaced under this lock: a node named here stays.
  read_lock lock(node_table_of(vap));
  ieee80211_node* bss = vap->iv_bss;
  if (bss == nullptr || ReadAcquire(&bss->ni_refcnt) <= 0 || !pick(arg, vap, bss)) return false;
  if (ref == nullptr) return true;
  *ref = ref_node_if_live(bss);
  return *ref != nullptr;
}

int ieee80211_is_bss_node(ieee80211_vap* vap, const ieee80211_node* ni) {
  return ni != nullptr && bss_of(vap) == ni ? 1 : 0;
}

void ieee80211_vap_release_bss_node(ieee80211_vap* vap) {
  ieee80211_node_table* nt = node_table_of(vap);
  // Also after the radio's table is gone: the vap's reference is still the vap's to drop (vap detach waits for it).
  ieee80211_node_table_reset(nt, vap);
  ieee80211_node* ni;
  {
    write_lock lock(nt);
    ni = vap->iv_bss;
    vap->iv_bss = nullptr;
  }
  // Dropped outside the lock: the last reference destroys the node, which takes the lock itself.
  ieee80211_free_node(ni);
}

void ieee80211_node_set_bss(ieee80211_vap* vap, ieee80211_node* ni) {
  ieee80211_node* old;
  {
    write_lock lock(node_table_of(vap));
    old = vap->iv_bss;
    vap->iv_bss = ni;
    ni->ni_bss_node = ni;
    ni->ni_was_bss = 1;
  }
  if (old != nullptr && old != ni) ieee80211_free_node(old);
}

namespace {
void table_reset(ieee80211_node_table* nt, ieee80211_vap* match, const ieee80211_node* keep);
}  // namespace

NTSTATUS ieee80211_reset_bss(ieee80211_vap* vap) {
  ieee80211_node_table* nt = node_table_of(vap);
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "Entry\n");
  if (nt->nt_nodelock == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The bss node of an own BSS (an access point's, whose node under the vap's address is a peer of the target)
  // stays the vap's, in the table: a second node under that address would make the target refuse its peer, and the
  // old one's later deletion would take the peer both nodes stand for. A station's node under its own address is
  // no peer.
  ieee80211_node* own = ieee80211_ref_bss_node(vap);
  const bool keep = own != nullptr && vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_MONITOR &&
                    std::memcmp(own->ni_macaddr, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
  table_reset(nt, vap, keep ? own : nullptr);
  if (own != nullptr) ieee80211_free_node(own);
  if (keep) return STATUS_SUCCESS;
  ieee80211_node* ni = ieee80211_alloc_node(nt, vap, vap->iv_myaddr);
  if (ni == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Failed to create bss node\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ieee80211_node* old;
  {
    write_lock lock(nt);
    old = vap->iv_bss;
    // The new node is complete before the vap publishes it: readers take it (under this lock) at any time.
    if (old != nullptr) {
      std::memcpy(ni->ni_bssid, old->ni_bssid, IEEE80211_ADDR_LEN);
      ni->ni_esslen = old->ni_esslen;
      std::memcpy(ni->ni_essid, old->ni_essid, sizeof(ni->ni_essid));
      ni->ni_capinfo = old->ni_capinfo;
      ni->ni_rsn = old->ni_rsn;
      ni->ni_chan = old->ni_chan;
      ni->ni_rates = old->ni_rates;
      ni->ni_intval = old->ni_intval;
      ni->ni_tstamp = old->ni_tstamp;
    }
    vap->iv_bss = ni;
    ni->ni_was_bss = 1;
    reclaim_locked(nt, ni);  // the caller's reference stays as the vap's
  }
  if (old != nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "obss=0x%p.\n", old);
    ieee80211_free_node(old);
  } else {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME, "iv_bss is NULL. iv_node_count=%lu\n", vap->iv_node_count);
  }
  return STATUS_SUCCESS;
}

void ieee80211_node_table_reset(ieee80211_node_table* nt, ieee80211_vap* match) { table_reset(nt, match, nullptr); }

namespace {
// A reset station's id went back to its vap with the reset; once its departure is counted the node forgets the id
// too: a node still held elsewhere goes later, when the id may be another station's, and giving it back a second
// time would take it from that station.
void forget_given_back_id(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr || vap->iv_aid_bitmap == nullptr) return;  // a station vap's id is its access point's
  NdisAcquireSpinLock(&ni->ni_lock);
  NdisAcquireSpinLock(&vap->iv_ic->ic_assoc_lock);
  ni->ni_associd = 0;
  ni->ni_associd_removed = 0;
  NdisReleaseSpinLock(&vap->iv_ic->ic_assoc_lock);
  NdisReleaseSpinLock(&ni->ni_lock);
}

// Reclaims the nodes of `match` (every node when none) except `keep`.
void table_reset(ieee80211_node_table* nt, ieee80211_vap* match, const ieee80211_node* keep) {
  if (nt->nt_nodelock == nullptr) return;
  // Nodes whose table reference was their last are destroyed after the lock is released.
  ieee80211_node* dead[IEEE80211_ITER_MAX_NODES];
  for (;;) {
    ULONG ndead = 0;
    bool more = false;
    {
      write_lock lock(nt);
      ieee80211_node* next;
      for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = next) {
        next = ni->ni_list.next;
        if ((match != nullptr && ni->ni_vap != match) || ni == keep) continue;
        if (ndead == IEEE80211_ITER_MAX_NODES) {
          more = true;
          break;
        }
        if (ni->ni_vap != nullptr) {
          NdisAcquireSpinLock(&nt->nt_ic->ic_assoc_lock);
          clear_aid_bit(ni->ni_vap, ni->ni_associd);
          NdisReleaseSpinLock(&nt->nt_ic->ic_assoc_lock);
        }
        InterlockedIncrement(&ni->ni_refcnt);  // held until the lock is released
        reclaim_locked(nt, ni);
        dead[ndead++] = ni;
      }
    }
    for (ULONG i = 0; i < ndead; ++i) {
      // A station dropped without its leave (a stop resets the BSS) no longer counts: the vap's next BSS would
      // start full of stations it does not have.
      ieee80211_node_drop_counts(dead[i]);
      forget_given_back_id(dead[i]);
      ieee80211_free_node(dead[i]);
    }
    if (!more) break;
  }
}
}  // namespace

// ----- Iteration ---------------------------------------------------------------------------------------------------
void ieee80211_iterate_node(ieee80211_radio* ic, ieee80211_iter_func callback, void* arg) {
  ieee80211_node_table* nt = &ic->ic_sta;
  if (nt->nt_nodelock == nullptr) return;
  read_lock lock(nt);
  for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) {
    ieee80211_ref_node(ni);
    callback(arg, ni);
    // The table still holds its reference under the read lock, so this never destroys the node.
    InterlockedDecrement(&ni->ni_refcnt);
  }
}

namespace {
struct station_collect {
  ieee80211_vap* vap;
  ULONG mode;
  ULONG count;
  ULONG kept;
  ieee80211_node* nodes[IEEE80211_ITER_MAX_NODES];
};

void collect_station(void* arg, ieee80211_node* ni) {
  auto* c = (station_collect*)arg;
  ieee80211_vap* vap = c->vap;
  if (ni->ni_vap != vap) return;
  bool own_bss_mode = vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_HOSTAP ||
                      vap->iv_opmode == IEEE80211_M_BTAMP;
  if (own_bss_mode && ni == vap->iv_bss) return;
  bool associated = vap->iv_opmode == IEEE80211_M_IBSS ? ni->ni_state == 2
                    : vap->iv_opmode == IEEE80211_M_HOSTAP ? ni->ni_associd != 0
                                                            : true;
  if (!associated && (c->mode & 0x2) == 0) return;
  if (associated && (c->mode & 0x1) == 0) return;
  if (c->kept < IEEE80211_ITER_MAX_NODES) c->nodes[c->kept++] = ieee80211_ref_node(ni);
  c->count++;
}
}  // namespace

ULONG ieee80211_iterate_station_list(ieee80211_vap* vap, ULONG mode, ieee80211_iter_func callback, void* arg) {
  station_collect c{};
  c.vap = vap;
  c.mode = mode;
  ieee80211_iterate_node(vap->iv_ic, collect_station, &c);
  for (ULONG i = 0; i < c.kept; ++i) {
    if (callback != nullptr) callback(arg, c.nodes[i]);
    ieee80211_free_node(c.nodes[i]);
  }
  return c.count;
}

ULONG wlan_iterate_station_list(ieee80211_vap* vap, ieee80211_iter_func callback, void* arg) {
  return ieee80211_iterate_station_list(vap, 3, callback, arg);
}

ULONG wlan_node_authorize(ieee80211_vap* vap, ieee80211_iter_func callback, void* arg) {
  return ieee80211_iterate_station_list(vap, 1, callback, arg);
}

ULONG ieee80211_node_table_count(ieee80211_node_table* nt) {
  if (nt->nt_nodelock == nullptr) return 0;
  read_lock lock(nt);
  ULONG n = 0;
  for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) ++n;
  return n;
}

// ----- Inactivity --------------------------------------------------------------------------------------------------
void ieee80211_timeout_stations(ieee80211_node_table* nt) {
  if (nt->nt_nodelock == nullptr) return;
  ULONG gen = nt->nt_scangen++;
  for (;;) {
    write_lock lock(nt);
    ieee80211_node* act = nullptr;
    bool probe = false;
    for (ieee80211_node* ni = nt->nt_node_first; ni != nullptr; ni = ni->ni_list.next) {
      if (ni->ni_scangen == gen) continue;
      ieee80211_vap* vap = ni->ni_vap;
      if (vap == nullptr) {
        MpLogPrint(0, "MP", __func__, "%s, ni->ni_vap is NULL", __func__);
        return;
      }
      if (ni == vap->iv_bss) {
        if (ni->ni_inact > 0) ni->ni_inact--;
        continue;
      }
      ni->ni_scangen = gen;
      if (ni->ni_inact > 0) ni->ni_inact--;
      if (ni->ni_inact == 0) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "Station timed out due to inactivity (refcnt %ld) associd %d\n",
                          ReadAcquire(&ni->ni_refcnt), (int)IEEE80211_AID(ni->ni_associd));
        vap->iv_stats.is_inact_timeout++;
        act = ieee80211_ref_node(ni);
        break;
      }
      if (ni->ni_associd != 0 && ni->ni_inact <= vap->iv_inact_probe) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_INACT, "Probe station due to inactivity, inact %u \n",
                          (ULONG)ni->ni_inact);
        act = ieee80211_ref_node(ni);
        probe = true;
        break;
      }
    }
    lock.release();
    if (act == nullptr) return;
    ieee80211_vap* vap = act->ni_vap;
    if (probe) {
      ieee80211_send_nulldata(act, 0);
    } else if (act->ni_associd != 0) {
      wlan_mlme_deauth_request(vap, act->ni_macaddr, 2);
    } else if (vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_STA) {
      ieee80211_sta_leave(act);
    } else {
      _ieee80211_node_leave(act);
      ieee80211_deliver_deauth_indication(vap, act->ni_macaddr);
    }
    ieee80211_free_node(act);
  }
}

void ieee80211_node_free_ap_state(ieee80211_node* ni) {
  for (UCHAR** place : {&ni->ni_wpa_ie, &ni->ni_wps_ie, &ni->ni_advcap_ie, &ni->ni_wme_ie, &ni->ni_assoc_ies,
                        &ni->ni_challenge}) {
    if (*place != nullptr) ExFreePoolWithTag(*place, IEEE80211_AP_STATE_TAG);
    *place = nullptr;
  }
  ni->ni_assoc_ies_len = 0;
}

// ----- Accessors ---------------------------------------------------------------------------------------------------
namespace {
template <typename F>
NTSTATUS with_node(ieee80211_vap* vap, const UCHAR* mac, F f) {
  ieee80211_node* ni = ieee80211_find_node(node_table_of(vap), mac);
  if (ni == nullptr) return (NTSTATUS)0x3FFFFFF3;
  f(ni);
  ieee80211_free_node(ni);
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS wlan_node_set_disassoc_pending(ieee80211_vap* vap, const UCHAR* mac, ULONG bits) {
  return with_node(vap, mac, [bits](ieee80211_node* ni) {
    NdisAcquireSpinLock(&ni->ni_lock);
    ni->ni_disassoc_state &= ~bits;
    NdisReleaseSpinLock(&ni->ni_lock);
  });
}

NTSTATUS wlan_node_set_disassoc_done(ieee80211_vap* vap, const UCHAR* mac, ULONG bits) {
  return with_node(vap, mac, [bits](ieee80211_node* ni) {
    NdisAcquireSpinLock(&ni->ni_lock);
    ni->ni_disassoc_state |= bits;
    NdisReleaseSpinLock(&ni->ni_lock);
  });
}

NTSTATUS wlan_node_get_disassoc_state(ieee80211_vap* vap, const UCHAR* mac, ULONG* out) {
  return with_node(vap, mac, [out](ieee80211_node* ni) {
    NdisAcquireSpinLock(&ni->ni_lock);
    *out = ni->ni_disassoc_state;
    NdisReleaseSpinLock(&ni->ni_lock);
  });
}

NTSTATUS wlan_node_set_assoc_status(ieee80211_vap* vap, const UCHAR* mac, USHORT status, USHORT reason) {
  return with_node(vap, mac, [=](ieee80211_node* ni) {
    ni->ni_assoc_status = status;
    ni->ni_assoc_reason = reason;
    ni->ni_flags |= IEEE80211_NODE_ASSOC_PENDING;
  });
}

NTSTATUS wlan_node_clear_assoc_pending(ieee80211_vap* vap, const UCHAR* mac) {
  return with_node(vap, mac, [](ieee80211_node* ni) {
    ni->ni_flags &= ~IEEE80211_NODE_ASSOC_PENDING;
    ni->ni_assoc_pending = 0;
  });
}

ieee80211_channel* ieee80211_node_get_p2p_ie(ieee80211_node* ni) { return ni->ni_chan; }
UCHAR* ieee80211_node_get_bssid(ieee80211_node* ni) { return ni->ni_bssid; }
UCHAR* ieee80211_node_get_macaddr(ieee80211_node* ni) { return ni->ni_macaddr; }
int ieee80211_node_has_flag(const ieee80211_node* ni, ULONG mask) { return (ni->ni_flags & mask) != 0 ? 1 : 0; }
int ieee80211_node_table_flag_is_set(const ieee80211_node* ni) {
  return ni != nullptr && (ni->ni_flags & IEEE80211_NODE_DHCP) != 0 ? 1 : 0;
}
int ieee80211_node_is_ht40_capable(const ieee80211_node* ni) {
  return (ni->ni_flags & IEEE80211_NODE_40_CAPABLE) != 0 && (ni->ni_ic->ic_htcap & 0x2) != 0 ? 1 : 0;
}

void ieee80211_node_stop_dhcp(ieee80211_node* ni) {
  if ((ni->ni_flags & IEEE80211_NODE_DHCP) != 0) {
    if (ni->ni_ic->ic_node_dhcp_update != nullptr) ni->ni_ic->ic_node_dhcp_update(ni);
    IEEE80211_DPRINTF(ni->ni_vap, IEEE80211_MSG_ANY, "%s: Node stop DHCP\n", __func__);
  }
  ni->ni_flags &= ~IEEE80211_NODE_DHCP;
}

// ----- Authorisation -----------------------------------------------------------------------------------------------
void ieee80211_node_authorize(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ni->ni_flags |= IEEE80211_NODE_AUTH;
  ni->ni_inact_reload = vap->iv_inact_run;
  if (ni->ni_inact > ni->ni_inact_reload) ni->ni_inact = ni->ni_inact_reload;
  if (ni->ni_ic->ic_node_authorize != nullptr) ni->ni_ic->ic_node_authorize(ni, 1);
}

void ieee80211_node_unauthorize(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ni->ni_flags &= ~IEEE80211_NODE_AUTH;
  ni->ni_inact_reload = vap->iv_inact_auth;
  if (ni->ni_inact > ni->ni_inact_reload) ni->ni_inact = ni->ni_inact_reload;
  if (ni->ni_ic->ic_node_authorize != nullptr) ni->ni_ic->ic_node_authorize(ni, 0);
}
