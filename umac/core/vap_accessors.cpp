// Vap accessors, radio byte flags, transmit power and beacon time-out, and the single-slot wrappers.
#include "umac/core/vap_accessors.h"

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/mgmt_frame.h"

// ----- Vap getters and setters ------------------------------------------------------------------------------------
ieee80211_radio* wlan_vap_get_devhandle(ieee80211_vap* vap) { return vap->iv_ic; }
// Hands out the vap's own address storage, not a copy, so the pointer must not be used once the
// vap is gone.
UCHAR* wlan_vap_get_macaddr(ieee80211_vap* vap) { return vap->iv_myaddr; }
UCHAR* wlan_vap_get_hw_macaddr(ieee80211_vap* vap) { return vap->iv_hwaddr; }
ULONG wlan_vap_get_opmode(ieee80211_vap* vap) { return vap->iv_opmode; }
ULONG wlan_vap_get_id(ieee80211_vap* vap) { return vap->iv_create_flags; }

NTSTATUS wlan_vap_get_bssid(ieee80211_vap* vap, UCHAR* out) {
  // The node reference keeps the bss node alive while its BSSID is copied under the vap lock.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return (NTSTATUS)0xC000000D;
  NdisAcquireSpinLock(&vap->iv_lock);
  RtlCopyMemory(out, bss->ni_bssid, IEEE80211_ADDR_LEN);
  NdisReleaseSpinLock(&vap->iv_lock);
  // Balances the reference taken at the top. The early return above holds none, so it has nothing
  // to release.
  ieee80211_free_node(bss);
  return STATUS_SUCCESS;
}

// The handle is asked for afresh through the vap's slot on each call. An empty slot gives nullptr,
// so callers must test the result.
PVOID wlan_vap_get_vdev_handle(ieee80211_vap* vap) {
  return vap->iv_get_vdev_handle != nullptr ? vap->iv_get_vdev_handle(vap) : nullptr;
}

// The acquire read pairs with the interlocked exchanges below: a thread that sees the new value
// also sees what the setting thread wrote before it.
LONG wlan_vap_get_join_pending(ieee80211_vap* vap) { return ReadAcquire(&vap->iv_join_pending); }
VOID wlan_vap_set_join_pending(ieee80211_vap* vap) { InterlockedExchange(&vap->iv_join_pending, 1); }
VOID wlan_vap_clear_join_pending(ieee80211_vap* vap) { InterlockedExchange(&vap->iv_join_pending, 0); }
// Each increment needs one matching decrement, because neither call checks the count. The
// interlocked form keeps it exact when several threads send and complete at once.
VOID wlan_vap_tx_pending_inc(ieee80211_vap* vap) { InterlockedIncrement(&vap->iv_tx_pending); }
VOID wlan_vap_tx_pending_dec(ieee80211_vap* vap) { InterlockedDecrement(&vap->iv_tx_pending); }
ULONGLONG wlan_vap_get_beacon_miss_stamp(ieee80211_vap* vap) { return vap->iv_bmiss_stamp; }
ULONGLONG wlan_vap_get_activity_stamp(ieee80211_vap* vap) { return vap->iv_activity_stamp; }
// The names cross over: this one returns iv_candidate_list, while wlan_get_candidate_list returns
// iv_aplist. Check the field, not the function name, before swapping one call for the other.
PVOID wlan_get_candidate_aplist(ieee80211_vap* vap) { return vap->iv_candidate_list; }
PVOID wlan_get_candidate_list(ieee80211_vap* vap) { return vap->iv_aplist; }

// Radios with the per-vap capability keep a table in each vap; on the others all vaps share the
// radio's table, so a change made through one vap is seen by the rest.
PVOID wlan_get_scan_table(ieee80211_vap* vap) {
  return (vap->iv_ic->ic_radio_caps & IEEE80211_C_PER_VAP_SCAN_TABLE) ? vap->iv_scan_table : vap->iv_ic->ic_scan_table;
}

ieee80211_vap_stats* wlan_get_vap_stats_ptr(ieee80211_vap* vap) { return &vap->iv_stats; }

// Any non-zero argument picks the multicast row, so a raw flag test such as (x & 0x80) can be
// passed as it is.
ULONGLONG* wlan_get_stats_ptr(ieee80211_vap* vap, ULONG multicast) {
  return vap->iv_rx_stats[multicast != 0 ? IEEE80211_RXS_MULTICAST : IEEE80211_RXS_UNICAST];
}

ieee80211_phy_stats* wlan_get_phy_stats(ieee80211_radio* ic, ULONG mode) {
  if (mode == 0 || mode >= IEEE80211_MODE_MAX) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "Invalid PHY mode\n");
    // The statistics blocks end at mode 24: a mode beyond them reads the first block instead of past the array.
    if (mode >= IEEE80211_MODE_MAX) mode = 0;
  }
  // The mode is already in range here, so the slot and the returned block agree. The slot runs
  // first, which lets it update the block before the caller reads it.
  if (ic->ic_get_phy_stats != nullptr) ic->ic_get_phy_stats(ic, mode);
  return &ic->ic_phy_stats[mode];
}

ULONG ieee80211_is_channel_in_radio_list(ieee80211_vap* vap, ULONG channel) {
  for (UCHAR c : vap->iv_ic->ic_chanswitch_list) {
    // Zero entries count as empty places, so channel 0 is never found. The entries are bytes, so a
    // channel above 255 never matches either.
    if (c != 0 && c == channel) return 1;
  }
  return 0;
}

// ----- Roam word ------------------------------------------------------------------------------------------------------
namespace {
// The roam operations hold the node table's lock for reading; the word itself changes atomically, so that two
// changes under the shared lock never lose each other.
template <class Fn>
ULONG under_node_lock(ieee80211_vap* vap, Fn fn) {
  // The lock pointer is read once, so acquire and release test and use the same lock. Without a
  // node table lock the change still runs, protected only by its interlocked operation.
  PNDIS_RW_LOCK_EX lock = vap->iv_ic->ic_sta.nt_nodelock;
  LOCK_STATE_EX state;
  if (lock != nullptr) NdisAcquireRWLockRead(lock, &state, 0);
  ULONG r = fn((LONG volatile*)&vap->iv_roam_flags);
  if (lock != nullptr) NdisReleaseRWLock(lock, &state);
  return r;
}
}  // namespace

ULONG wlan_vap_set_roam_flag(ieee80211_vap* vap) {
  if (vap->iv_opmode != IEEE80211_M_STA) return 0;
  // The blocked test and the setting of the deferred bit must be one step, or a block arriving
  // between them would be missed; hence the compare-exchange loop, which starts over when the word
  // changed meanwhile. A word of 0 becomes 1 and gives 0; a word of 2 stays 2 and gives 1.
  return under_node_lock(vap, [](LONG volatile* w) {
    for (;;) {
      LONG old = ReadAcquire(w);
      if (old & IEEE80211_ROAM_FLAG_BLOCKED) return 1u;
      if (InterlockedCompareExchange(w, old | IEEE80211_ROAM_FLAG_DEFERRED, old) == old) return 0u;
    }
  });
}

ULONG wlan_vap_clear_roam_flag(ieee80211_vap* vap, ULONG which) {
  if (vap->iv_opmode != IEEE80211_M_STA) return 0;
  // The argument names one bit by its value, so 3 does not clear both: it clears nothing. The
  // result is 0 on all paths and tells the caller nothing.
  if (which != 1 && which != 2) return 0;
  const LONG bit = which == 1 ? IEEE80211_ROAM_FLAG_DEFERRED : IEEE80211_ROAM_FLAG_BLOCKED;
  return under_node_lock(vap, [bit](LONG volatile* w) {
    InterlockedAnd(w, ~bit);
    return 0u;
  });
}

ULONG wlan_vap_block_roam(ieee80211_vap* vap) {
  if (vap->iv_opmode != IEEE80211_M_STA) return 0;
  // Only the blocked bit is added. A roam already deferred keeps its bit, so a word of 1 becomes 3
  // and the two bits are cleared separately.
  return under_node_lock(vap, [](LONG volatile* w) {
    InterlockedOr(w, IEEE80211_ROAM_FLAG_BLOCKED);
    return 0u;
  });
}

ULONG wlan_vap_get_roam_flags(ieee80211_vap* vap) { return (ULONG)ReadAcquire((LONG volatile*)&vap->iv_roam_flags); }

// ----- Media streaming ----------------------------------------------------------------------------------------------
namespace {
// Covers the states from 2 up to and including the running state; the states outside that range do
// not count as active.
bool vap_joining_or_running(const ieee80211_vap* vap) {
  const ULONG s = ieee80211_vap_state(vap);
  return s >= 2 && s <= IEEE80211_VAP_STATE_RUN;
}
// Only ever writes 1, so the result over the whole list is a logical or, whatever the order of the
// vaps. The caller must start it at 0.
void note_streaming(void* arg, ieee80211_vap* vap) {
  if (vap->iv_streaming_on && vap_joining_or_running(vap)) *(ULONG*)arg = 1;
}
void min_offchan(void* arg, ieee80211_vap* vap) {
  ULONG* m = (ULONG*)arg;
  if (vap->iv_streaming_on && ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_RUN && vap->iv_max_offchan_time < *m)
    *m = vap->iv_max_offchan_time;
}
}  // namespace

// Returns no handle, despite the name: 1 if some vap of the same radio is streaming and is in
// state 2 up to running, else 0.
ULONG wlan_vap_get_scan_handle(ieee80211_vap* vap) {
  ULONG found = 0;
  wlan_iterate_vap_list(vap->iv_ic, note_streaming, &found);
  return found;
}

ULONG wlan_get_min_dwell_time(ieee80211_vap* vap) {
  // The starting value is also the upper bound. Streaming, running vaps with 60 and 150 give 60;
  // one with 150 alone, or none at all, gives 100.
  ULONG m = 100;
  wlan_iterate_vap_list(vap->iv_ic, min_offchan, &m);
  return m;
}

int wlan_set_media_streaming(ieee80211_vap* vap, ULONG a, ULONG b) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_set_hw_retry_cts2s != nullptr ? ic->ic_set_hw_retry_cts2s(vap, a, b) : 0;
}

// ----- Radio byte flags -------------------------------------------------------------------------------------------
UCHAR wlan_get_radio_assoc_flag(ieee80211_radio* ic) { return ic->ic_assoc_flag; }
VOID wlan_set_radio_assoc_flag(ieee80211_radio* ic, UCHAR value) { ic->ic_assoc_flag = value; }
UCHAR wlan_get_radio_roam_flag(ieee80211_radio* ic) { return ic->ic_roam_flag; }
VOID wlan_set_radio_roam_flag(ieee80211_radio* ic, UCHAR value) { ic->ic_roam_flag = value; }
UCHAR wlan_get_radio_action_flag(ieee80211_radio* ic) { return ic->ic_action_flag; }
VOID wlan_set_radio_action_flag(ieee80211_radio* ic, UCHAR value) { ic->ic_action_flag = value; }

// ----- Radio operation wrappers ------------------------------------------------------------------------------------
int wlan_reset_end(ieee80211_vap* vap, const ieee80211_reset_request* req) {
  ieee80211_radio* ic = vap->iv_ic;
  // Only the promiscuous bit of the request reaches the radio, as 0 or 1. The slot is called
  // without a test, so it must be installed before a reset is asked for; wlan_reset_start relies
  // on the same.
  return ic->ic_reset_end(ic, (req->flags & IEEE80211_RESET_PROMISC) ? 1 : 0);
}

int wlan_reset_start(ieee80211_vap* vap, const ieee80211_reset_request* req) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_reset_start(ic, (req->flags & IEEE80211_RESET_PROMISC) ? 1 : 0);
}

int wlan_pdev_resume(ieee80211_radio* ic) {
  if (ic == nullptr || ic->ic_reset_vdevs == nullptr) return 0;
  return ic->ic_reset_vdevs(ic);
}

int wlan_set_radio_macaddr_by_id(ieee80211_radio* ic, const UCHAR* mac, ULONG id) {
  return ic->ic_set_macaddr_by_id != nullptr ? ic->ic_set_macaddr_by_id(ic, mac, id) : 0;
}

int wlan_set_macaddr_by_port(ieee80211_vap* vap, const UCHAR* mac) {
  return wlan_set_radio_macaddr_by_id(vap->iv_ic, mac, vap->iv_unit);
}

LONG_PTR wlan_vap_alloc_mac_addr(ieee80211_radio* ic, UCHAR* out) {
  // A missing slot gives -1 here and in the matching free call, unlike the wrappers that answer 0
  // when their slot is empty.
  return ic->ic_vap_alloc_macaddr != nullptr ? ic->ic_vap_alloc_macaddr(ic, out) : (LONG_PTR)-1;
}

LONG_PTR wlan_vap_free_mac_addr(ieee80211_radio* ic, const UCHAR* mac) {
  return ic->ic_vap_free_macaddr != nullptr ? ic->ic_vap_free_macaddr(ic, mac) : (LONG_PTR)-1;
}

int wlan_vap_flush_tid_queue(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_vap_flush_tid_queue != nullptr ? ic->ic_vap_flush_tid_queue(vap) : 0;
}

LONG_PTR wlan_check_hang(ieee80211_vap* vap) {
  // The tests run from the vap outwards, so a null vap, a vap without a radio or an empty slot all
  // read as 0.
  if (vap == nullptr || vap->iv_ic == nullptr || vap->iv_ic->ic_check_hang == nullptr) return 0;
  return vap->iv_ic->ic_check_hang(vap);
}

int wlan_send_probereq(ieee80211_vap* vap, const UCHAR* destination, const UCHAR* bssid, const UCHAR* ssid,
                       ULONG ssid_length, const UCHAR* ie, ULONG ie_length) {
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // Without a bss node nothing is sent and this code comes back. Otherwise the reference is held
  // across the send and dropped whatever the result.
  if (bss == nullptr) return 0x3FFFFFFF;
  int rc = ieee80211_send_probereq(bss, vap->iv_myaddr, destination, bssid, ssid, ssid_length, ie, ie_length);
  ieee80211_free_node(bss);
  return rc;
}

// ----- Transmit power and beacon time-out ---------------------------------------------------------------------------
namespace {
// Carries the channel to compare and the lowest limit found so far through the vap walk; the limit
// can only go down.
struct txpower_walk {
  const ieee80211_channel* chan;
  LONG limit;
};
void lower_to_running(void* arg, ieee80211_vap* v) {
  auto* w = (txpower_walk*)arg;
  // Only running vaps on the same channel number count. The vap being updated takes part too if it
  // is running.
  if (ieee80211_vap_state(v) == IEEE80211_VAP_STATE_RUN && v->iv_bsschan != nullptr &&
      v->iv_bsschan->ic_ieee == w->chan->ic_ieee && v->iv_tpc_limit < w->limit)
    w->limit = v->iv_tpc_limit;
}
}  // namespace

VOID ieee80211_update_txpower(ieee80211_vap* vap, LONG limit) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* chan = vap->iv_bsschan;
  if (chan == nullptr) return;
  if (limit > chan->ic_maxregpower)
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr,
                         "tpc limit = %d exceeds regdomain txpower = %d, chan freq = %d MHz\n", (int)limit,
                         (int)chan->ic_maxregpower, (int)chan->ic_freq);
  // Stored before the walk below, which reads this field: with the old value still there, a
  // running vap's own former limit would hold the new one down.
  vap->iv_tpc_limit = (CHAR)limit;
  // Raising the power needs the consent of the other vaps, lowering it does not. With the channel
  // at 15 and a new limit of 20, a running vap at 17 on that channel brings the result to 17; a
  // new limit of 10 applies at once.
  if (limit > chan->ic_maxpower) {
    txpower_walk w{chan, limit};
    wlan_iterate_vap_list(ic, lower_to_running, &w);
    limit = w.limit;
  }
  // Zero, or a limit equal to the present one, leaves the channel and the firmware as they are.
  if (limit == 0 || limit == chan->ic_maxpower) return;
  chan->ic_maxpower = (CHAR)limit;
  if (ic->ic_radio_caps & IEEE80211_C_TXPOW_LIMIT) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_DOTH, "%s, chann = %d, update Tx power Limit(1 dBm) to %d\n",
                      "ieee80211_update_txpower", (int)chan->ic_ieee, (int)limit);
    if (ic->ic_vap_set_param != nullptr) ic->ic_vap_set_param(vap, IEEE80211_SET_TXPOWER_LIMIT, (ULONG)limit);
  }
}

VOID ieee80211_vap_set_beacon_timeout(ieee80211_vap* vap) {
  // A time-out set by the user wins over the band defaults. Otherwise the value follows the
  // channel at the time of the call, with 5 GHz tested first, and is 0 with no channel or neither
  // band flag.
  if (vap->iv_bcn_timeout_user != 0) {
    vap->iv_bcn_timeout = vap->iv_bcn_timeout_user;
    return;
  }
  const ieee80211_channel* c = vap->iv_bsschan;
  if (c != nullptr && (c->ic_flags & IEEE80211_CHAN_5GHZ))
    vap->iv_bcn_timeout = 6000;
  else if (c != nullptr && (c->ic_flags & IEEE80211_CHAN_2GHZ))
    vap->iv_bcn_timeout = 11000;
  else
    vap->iv_bcn_timeout = 0;
}
