// Association accounting of nodes joining and leaving a vap, the vap's own bss node and nodes outside the table.
#include "umac/core/join.h"

#include "core/log.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/beacon.h"

namespace {

// Takes ic_vap_lock itself, so the join and leave paths call it only after dropping the node and
// association locks. Code running under those locks reports the need through a bool instead.
void mark_all_vaps(ieee80211_radio* ic, ULONG bits) {
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) v->iv_misc_flags.set(bits);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

bool node_is_ht(const ieee80211_node* ni) { return (ni->ni_flags & IEEE80211_NODE_HT) != 0; }

bool ht40_intolerant(const ieee80211_node* ni) {
  return node_is_ht(ni) && (ni->ni_flags & IEEE80211_NODE_40_INTOLERANT) != 0;
}

// The two log-only checks of the 11g accounting: a BSS channel that is not 2.4 GHz OFDM, a mode without 11g
// stations of its own.
void check_11g(ieee80211_vap* vap, const char* who, const char* opmode_line) {
  // The BSS channel may be null or the any-channel marker, which is the address 0xFF and not a
  // record, so each field read in the log line below is guarded and prints 0 instead.
  const ieee80211_channel* c = vap->iv_bsschan;
  if (!ieee80211_chan_is_2g_ofdm(c))
    MpLogPrint(0, "MP", who, "not in 11g, bss %u:0x%x, curmode %u", ieee80211_chan_is_real(c) ? (ULONG)c->ic_freq : 0u,
               ieee80211_chan_is_real(c) ? c->ic_flags : 0u, (ULONG)vap->iv_ic->ic_curmode);
  if (vap->iv_opmode != IEEE80211_M_IBSS && vap->iv_opmode != IEEE80211_M_HOSTAP &&
      vap->iv_opmode != IEEE80211_M_BTAMP)
    MpLogPrint(0, "MP", who, opmode_line);
}

// The association id bitmap is handled as 32-bit words: id 37 is word 1 (37 >> 5), bit 5 (37 &
// 31). There is no null check here, so ieee80211_node_join refuses a vap without a bitmap before
// it comes this far.
ULONG* aid_words(ieee80211_vap* vap) { return (ULONG*)vap->iv_aid_bitmap; }
bool aid_taken(ieee80211_vap* vap, ULONG aid) { return (aid_words(vap)[aid >> 5] & (1u << (aid & 31))) != 0; }

}  // namespace

// Three flag patterns count: 2.4 GHz with OFDM (0xC0), 2.4 GHz with dynamic CCK-OFDM (0x480), or
// 2.4 GHz with any of the HT20, HT40PLUS and HT40MINUS bits (0x70000). A pure CCK channel, 0xA0,
// matches none and gives 0, as do null and the any-channel marker.
int ieee80211_chan_is_2g_ofdm(const ieee80211_channel* chan) {
  if (!ieee80211_chan_is_real(chan)) return 0;
  ULONG f = chan->ic_flags;
  bool g = (f & 0xC0) == 0xC0 || (f & 0x480) == 0x480 || ((f & 0x80) != 0 && (f & 0x70000) != 0);
  return g ? 1 : 0;
}

// Returns 1 only if all seven rates are present: 1, 2, 5.5, 11, 6, 12 and 24 Mbps, written in
// units of 500 kbps. The count is clamped to the array size first, and a set with fewer than seven
// entries cannot hold them all.
int ieee80211_is_erp_rateset(const ieee80211_rateset* rs) {
  static const UCHAR kErp[] = {2, 4, 11, 22, 12, 24, 48};
  ULONG n = rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
  if (n < 7) return 0;
  for (UCHAR want : kErp) {
    bool found = false;
    for (ULONG i = 0; i < n; ++i) {
      UCHAR v = rs->rs_rates[i] & IEEE80211_RATE_VAL;
      if (v == want) {
        found = true;
        break;
      }
      // The early exit relies on ascending rates: once a larger one is seen, the wanted one cannot
      // follow. A set stored as 2, 4, 11, 22, 12, 24, 48 is therefore rejected while looking for
      // 12, because 22 comes first.
      if (v > want) return 0;
    }
    if (!found) return 0;
  }
  return 1;
}

// Called with ic_assoc_lock held.
void ieee80211_node_join_11g(ieee80211_node* ni, bool* mark_vaps) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  check_11g(vap, __func__, " node join in invalid opmode ");
  // The slot-time count is separate from the non-ERP count below, so one station can add to both.
  if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) == 0) {
    ic->ic_longslotsta++;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Station needs long slot time, count %d.\n", (int)ic->ic_longslotsta);
    // 0xD0 is 2.4 GHz, OFDM and turbo together. Only a BSS channel with all three bits keeps short
    // slot on; a dynamic channel 0x480 leaves 0x80 after the mask, so short slot is switched off.
    if (!ieee80211_chan_is_real(vap->iv_bsschan) || (vap->iv_bsschan->ic_flags & 0xD0) != 0xD0)
      ieee80211_set_short_slot(ic, 0);
  }
  // A station is counted as non-ERP only while 11b stations are allowed and ERP protection is on.
  // In all other cases it gets the ERP node flag, whatever its rates are.
  if (vap->iv_11b_allowed != 0 && ic->ic_erp_protection != 0 && !ieee80211_is_erp_rateset(&ni->ni_rates)) {
    ic->ic_nonerpsta++;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Station is !ERP, %d non-ERP stations associated.\n",
                      (int)ic->ic_nonerpsta);
    if (ic->ic_protmode != 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Enable use of protection.\n");
      ic->ic_radio_flags.set(IEEE80211_F_USEPROT);
      // The hook may replace ic_protmode, so the test above uses the mode from before the call,
      // and ic_update_protmode runs after the new value is stored.
      if (ic->ic_get_protmode != nullptr) ic->ic_protmode = (UCHAR)ic->ic_get_protmode(ic);
      if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
    }
    if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_PREAMBLE) == 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Station needs long preamble.\n");
      ic->ic_radio_flags.change(IEEE80211_F_USEBARKER, IEEE80211_F_SHPREAMBLE);
    }
    // Only the step from 0 to 1 changes what the vaps have to announce; a second non-ERP station
    // finds them already marked.
    if (ic->ic_nonerpsta == 1) *mark_vaps = true;
  } else {
    // ieee80211_node_leave_11g decides by this flag, not by the rates, whether to lower
    // ic_nonerpsta. Without it, a station that was never counted would be subtracted on leaving.
    ni->ni_flags |= IEEE80211_NODE_ERP;
  }
}

// Called with ic_assoc_lock held; returns what ieee80211_update_erp_info_after does once it is released.
ULONG ieee80211_node_leave_11g(ieee80211_node* ni, bool* mark_vaps) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  check_11g(vap, __func__, " node leave in invalid opmode ");
  ULONG erp_after = 0;
  if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) == 0) {
    if (ic->ic_longslotsta != 0) {
      ic->ic_longslotsta--;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Long slot time station leaves, count now %d\n",
                        (int)ic->ic_longslotsta);
    } else {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "bogus long slot station count %d", (int)ic->ic_longslotsta);
    }
    // Short slot returns only when no long-slot station is left and the radio supports it. With
    // two such stations, the first departure leaves a count of 1 and changes nothing.
    if (ic->ic_longslotsta == 0 && (ic->ic_radio_caps & IEEE80211_C_SHSLOT) != 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Re-enable use of short slot time\n");
      ieee80211_set_short_slot(ic, 1);
    }
  }
  // Unlike the join, which marks the vaps only for the first non-ERP station, every counted
  // departure marks them. Short preamble and the ERP update wait until the count reaches 0.
  if ((ni->ni_flags & IEEE80211_NODE_ERP) == 0 && ic->ic_nonerpsta != 0) {
    ic->ic_nonerpsta--;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Non-ERP station leaves, count now %d.\n", (int)ic->ic_nonerpsta);
    if (ic->ic_nonerpsta == 0) {
      erp_after = ieee80211_update_erp_info_locked(vap);
      if ((ic->ic_radio_caps & IEEE80211_C_SHPREAMBLE) != 0) {
        IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "Re-enable use of short preamble\n");
        ic->ic_radio_flags.change(IEEE80211_F_SHPREAMBLE, IEEE80211_F_USEBARKER);
      }
    }
    *mark_vaps = true;
  }
  return erp_after;
}

int ieee80211_node_join(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  bool rebuild = false;
  bool narrow = false;
  bool mark_vaps = false;
  // The node's lock is taken before the association lock here, in ieee80211_node_drop_counts and
  // in _ieee80211_node_leave. Taking them in the opposite order anywhere could deadlock.
  NdisAcquireSpinLock(&ni->ni_lock);
  NdisAcquireSpinLock(&ic->ic_assoc_lock);
  // Only a node without an association id is admitted and counted. One that already has an id
  // skips the block, so it is not counted twice, but its inactivity timer is still reloaded and
  // the call succeeds.
  if (ni->ni_associd == 0) {
    if (vap->iv_sta_assoc >= vap->iv_max_sta || vap->iv_aid_bitmap == nullptr) {
      NdisReleaseSpinLock(&ic->ic_assoc_lock);
      NdisReleaseSpinLock(&ni->ni_lock);
      return -1;
    }
    // The starting value is the "none free" answer: it stays at or above iv_max_aid unless the
    // search finds a clear bit. With ids 1 and 2 taken and a maximum of 128 the result is 3; with
    // 1 to 127 taken it stays 128 and the join fails. Id 0 is not handed out, since zero means not
    // associated.
    ULONG aid = vap->iv_max_aid < 2 ? 1 : vap->iv_max_aid;
    for (ULONG a = 1; a < vap->iv_max_aid; ++a)
      if (!aid_taken(vap, a)) {
        aid = a;
        break;
      }
    if (aid >= vap->iv_max_aid) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "aid (%d) greater than max aid (%d)\n", (int)aid,
                        (int)vap->iv_max_aid);
      // Both locks must be dropped first, because _ieee80211_node_leave takes them again and NDIS
      // spin locks are not recursive. The node still has id 0 here, so that call changes no
      // association counts.
      NdisReleaseSpinLock(&ic->ic_assoc_lock);
      NdisReleaseSpinLock(&ni->ni_lock);
      _ieee80211_node_leave(ni);
      return -1;
    }
    // The node keeps the id with the flag bits added, while the bitmap is indexed by the bare id.
    ni->ni_associd = (USHORT)(aid | IEEE80211_AID_FLAGS);
    aid_words(vap)[aid >> 5] |= 1u << (aid & 31);
    // Clearing this arms leave_counts_locked, which undoes the counts below once and then sets it
    // again.
    ni->ni_associd_removed = 0;
    vap->iv_sta_assoc++;
    if (vap->iv_sta_assoc >= vap->iv_max_sta) vap->iv_sta_full = 1;
    ic->ic_sta_assoc++;
    vap->iv_misc_flags.set(IEEE80211_MISC_ASSOC_CHANGED);
    if (ht40_intolerant(ni)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "ht40 intolerant station\n");
      // Only noted here; the call that acts on it is made after the locks are released.
      narrow = vap->iv_opmode == IEEE80211_M_HOSTAP;
    }
    if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_AMPDU) != 0)
      ni->ni_flags &= ~IEEE80211_NODE_NOAMPDU;
    else
      ni->ni_flags |= IEEE80211_NODE_NOAMPDU;
    if (node_is_ht(ni)) {
      ic->ic_ht_sta_assoc++;
      if ((ni->ni_htcap & IEEE80211_HTCAP_GREENFIELD) != 0) ic->ic_ht_gf_sta_assoc++;
    }
    // leave_counts_locked repeats this test, like the HT and greenfield ones above, on the node's
    // values at that time. Changing those fields while the station is associated would unbalance
    // the counters.
    if (ni->ni_chwidth == 1 || ni->ni_chwidth == 2) ic->ic_ht40_sta_assoc++;
    if (ieee80211_chan_is_2g_ofdm(vap->iv_bsschan)) ieee80211_node_join_11g(ni, &mark_vaps);
  }
  ni->ni_inact = ni->ni_inact_reload = vap->iv_inact_auth;
  // True when the HT stations outnumber those counted as 40 MHz: 3 against 2 rebuilds the
  // templates, 2 against 2 does not. It is read under the lock that guards both counters, and the
  // rebuild itself runs afterwards.
  rebuild = ic->ic_ht_sta_assoc > ic->ic_ht40_sta_assoc;
  NdisReleaseSpinLock(&ic->ic_assoc_lock);
  NdisReleaseSpinLock(&ni->ni_lock);
  if (mark_vaps) mark_all_vaps(ic, IEEE80211_MISC_ERP_CHANGED);
  if (narrow) ieee80211_ht40_intolerant_joined(vap);
  if (rebuild) {
    ieee80211_prb_rsp_template_update(ni);
    ieee80211_beacon_template_update(ni);
  }
  return 0;
}

namespace {

// The station stops counting as associated (once), under the node's lock and the association lock; returns what
// ieee80211_update_erp_info_after does once they are released, and whether every vap's ERP change is to be marked.
ULONG leave_counts_locked(ieee80211_node* ni, bool* mark_vaps) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ULONG erp_after = 0;
  // An id of 0 means the station was never counted, and a set ni_associd_removed means it was
  // already subtracted. This lets both _ieee80211_node_leave and ieee80211_node_drop_counts run
  // for the same node.
  if (ni->ni_associd != 0 && ni->ni_associd_removed == 0) {
    // The counters stop at zero rather than wrapping around.
    if (vap->iv_sta_assoc != 0) vap->iv_sta_assoc--;
    if (vap->iv_sta_assoc < vap->iv_max_sta) vap->iv_sta_full = 0;
    if (ic->ic_sta_assoc != 0) ic->ic_sta_assoc--;
    vap->iv_misc_flags.set(IEEE80211_MISC_ASSOC_CHANGED);
    if (node_is_ht(ni)) {
      if (ic->ic_ht_sta_assoc != 0) ic->ic_ht_sta_assoc--;
      if ((ni->ni_htcap & IEEE80211_HTCAP_GREENFIELD) != 0 && ic->ic_ht_gf_sta_assoc != 0) ic->ic_ht_gf_sta_assoc--;
    }
    if ((ni->ni_chwidth == 1 || ni->ni_chwidth == 2) && ic->ic_ht40_sta_assoc != 0) ic->ic_ht40_sta_assoc--;
    if (ieee80211_chan_is_2g_ofdm(vap->iv_bsschan)) erp_after = ieee80211_node_leave_11g(ni, mark_vaps);
    // Only the counting ends here: the node keeps its ni_associd, and its bit in the vap's bitmap
    // stays set.
    ni->ni_associd_removed = 1;
  }
  return erp_after;
}

}  // namespace

// The counting half of a leave: it corrects the counters and ERP state but does not call
// ieee80211_sta_leave or rebuild the beacon and probe response templates. A node without a vap is
// ignored.
void ieee80211_node_drop_counts(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr || (vap->iv_opmode != IEEE80211_M_IBSS && vap->iv_opmode != IEEE80211_M_WDS &&
                         vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_BTAMP))
    return;  // a station vap's node holds the id its access point gave, which counts nothing here
  ieee80211_radio* ic = vap->iv_ic;
  bool mark_vaps = false;
  NdisAcquireSpinLock(&ni->ni_lock);
  NdisAcquireSpinLock(&ic->ic_assoc_lock);
  const ULONG erp_after = leave_counts_locked(ni, &mark_vaps);
  NdisReleaseSpinLock(&ic->ic_assoc_lock);
  NdisReleaseSpinLock(&ni->ni_lock);
  if (mark_vaps) mark_all_vaps(ic, IEEE80211_MISC_ERP_CHANGED);
  ieee80211_update_erp_info_after(vap, erp_after);
}

int _ieee80211_node_leave(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  // An unexpected mode is only logged; the leave carries on.
  if (vap->iv_opmode != IEEE80211_M_IBSS && vap->iv_opmode != IEEE80211_M_WDS &&
      vap->iv_opmode != IEEE80211_M_HOSTAP && vap->iv_opmode != IEEE80211_M_BTAMP)
    MpLogPrint(0, "MP", __func__, "unexpected operating mode %u", vap->iv_opmode);
  NdisAcquireSpinLock(&ni->ni_lock);
  NdisAcquireSpinLock(&ic->ic_assoc_lock);
  // The counters are read under the lock that guards them, for the log line too.
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_MLME,
                    "+ ni 0x%p Station with aid %d ni_associd_removed %d leaves (refcnt %ld) iv_sta_assoc %d\n", ni,
                    (int)IEEE80211_AID(ni->ni_associd), (int)ni->ni_associd_removed, ReadAcquire(&ni->ni_refcnt),
                    (int)vap->iv_sta_assoc);
  bool mark_vaps = false;
  const ULONG erp_after = leave_counts_locked(ni, &mark_vaps);
  // Copied under the lock so that the closing log line need not read the counter after its
  // release.
  const int sta_assoc = vap->iv_sta_assoc;
  NdisReleaseSpinLock(&ic->ic_assoc_lock);
  NdisReleaseSpinLock(&ni->ni_lock);
  if (mark_vaps) mark_all_vaps(ic, IEEE80211_MISC_ERP_CHANGED);
  ieee80211_update_erp_info_after(vap, erp_after);
  // The node is still read after this call, so the caller needs a reference that lasts until the
  // function returns.
  int rc = ieee80211_sta_leave(ni);
  if (ht40_intolerant(ni)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "ht40 intolerant station\n");
    if (vap->iv_opmode == IEEE80211_M_HOSTAP) ieee80211_ht40_intolerant_left(vap);
  }
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    ieee80211_beacon_template_update(ni);
    ieee80211_prb_rsp_template_update(ni);
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, "- ni 0x%p iv_sta_assoc %d\n", ni, sta_assoc);
  return rc;
}

NTSTATUS ieee80211_create_ibss_node(ieee80211_vap* vap, const UCHAR* ssid, ULONG len) {
  ieee80211_radio* ic = vap->iv_ic;
  // The bss node of an earlier own BSS already sits in the table under the vap's address: it is made the new BSS's
  // in place. A second node under that address would make the target refuse its peer, and dropping the old one
  // first races its peer's deletion against the new one's creation on the target.
  ieee80211_node* old = ieee80211_ref_bss_node(vap);
  // Reuse needs a node that is in the table and has the vap's own address. A temporary node has no
  // table, and a bss node under another address belongs to a different BSS.
  const bool reuse =
      old != nullptr && old->ni_table != nullptr && std::memcmp(old->ni_macaddr, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0;
  ieee80211_node* ni = reuse ? old : ieee80211_alloc_node(&ic->ic_sta, vap, vap->iv_myaddr);
  if (ni == nullptr) {
    if (old != nullptr) ieee80211_free_node(old);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Clamped before the length is narrowed to a byte and used as the copy size, so an overlong SSID
  // is cut to fit ni_essid.
  if (len > IEEE80211_NWID_LEN) len = IEEE80211_NWID_LEN;
  const bool privacy = (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) != 0;
  // Without privacy the security parameters are all zero, so a reused node does not carry over
  // those of its earlier BSS.
  const ieee80211_rsnparms rsn = privacy ? vap->iv_rsn : ieee80211_rsnparms{};
  // A reused node stays reachable (through the vap) while its identity and security are rewritten: readers of them
  // (the scan intake's home check, the probe answer's SSID match, a temporary node's copy) hold the radio's vap lock.
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  std::memcpy(ni->ni_bssid, vap->iv_myaddr, IEEE80211_ADDR_LEN);
  ni->ni_esslen = (UCHAR)len;
  // The whole buffer is cleared first, so a 3-byte SSID leaves no tail of an earlier 6-byte one in
  // a reused node.
  std::memset(ni->ni_essid, 0, sizeof(ni->ni_essid));
  if (len > 0 && ssid != nullptr) std::memcpy(ni->ni_essid, ssid, len);
  ni->ni_intval = ic->ic_intval;
  ni->ni_capinfo = privacy ? IEEE80211_CAPINFO_PRIVACY : 0;
  ni->ni_rsn = rsn;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  ni->ni_htcap = (USHORT)ic->ic_htcap;
  // The vap already points at this node, so there is nothing to install; only the reference taken
  // at the top is given back.
  if (reuse) {
    ieee80211_free_node(old);
    return STATUS_SUCCESS;
  }
  if (old != nullptr) {
    ni->ni_erp = old->ni_erp;
    ni->ni_ext_flags = old->ni_ext_flags;
  }
  // The allocation's reference becomes the vap's; the node stays in the table.
  ieee80211_node_set_bss(vap, ni);
  // This returns the reference taken at the top of the function. It comes last because the ERP
  // fields are copied from the old node above.
  if (old != nullptr) ieee80211_free_node(old);
  return STATUS_SUCCESS;
}

// Builds a temporary node for the given address that copies the vap's BSSID but is not entered in
// the node table. The single reference it starts with goes to the caller. Null is returned for a
// vap marked deleted and when allocation fails, and only the latter is counted in the statistics.
ieee80211_node* ieee80211_dup_bss(ieee80211_vap* vap, const UCHAR* mac) {
  if ((ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED) != 0) return nullptr;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_node* ni = ic->ic_node_alloc != nullptr ? ic->ic_node_alloc(vap, mac, 1) : nullptr;
  if (ni == nullptr) {
    vap->iv_stats.is_node_alloc_fail++;
    return nullptr;
  }
  ni->ni_flags = IEEE80211_NODE_TEMP;
  ni->ni_refcnt = 1;
  NdisAcquireSpinLock(&vap->iv_lock);
  vap->iv_node_count++;
  NdisReleaseSpinLock(&vap->iv_lock);
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // The reference on the bss node is not released here; the temporary node keeps it through this
  // field, which may be null.
  ni->ni_bss_node = bss;
  ni->ni_vap = vap;
  ieee80211_vap_hold(vap);
  ni->ni_ic = ic;
  ni->ni_table = nullptr;
  std::memcpy(ni->ni_macaddr, mac, IEEE80211_ADDR_LEN);
  ni->ni_intval = ic->ic_intval;
  NdisAllocateSpinLock(&ni->ni_lock);
  ieee80211_crypto_resetkey(vap, &ni->ni_ucastkey);
  ieee80211_crypto_resetkey(vap, &ni->ni_persta_hwkey);
  for (ieee80211_key& k : ni->ni_persta_keys) ieee80211_crypto_resetkey(vap, &k);
  ni->ni_state = 1;
  // Zero is a valid sequence value, so an entry left at 0 would look like a frame already
  // received.
  for (int i = 0; i < IEEE80211_TID_SEQ_COUNT; ++i) ni->ni_rxseqs[i] = ni->ni_rxfragseqs[i] = 0xFFFF;
  ieee80211_node_set_chan(ni);
  if (ic->ic_get_chan_width != nullptr && ieee80211_chan_is_real(vap->iv_bsschan))
    ni->ni_chwidth = (ULONG)ic->ic_get_chan_width(vap->iv_bsschan);
  // Without a bss node there is no BSSID to copy; the node keeps a zero BSSID.
  if (bss != nullptr) {
    // ieee80211_create_ibss_node can rewrite the BSSID of a live bss node under this lock, so
    // holding it keeps the copy from mixing old and new bytes.
    NdisAcquireSpinLock(&ic->ic_vap_lock);
    std::memcpy(ni->ni_bssid, bss->ni_bssid, IEEE80211_ADDR_LEN);
    NdisReleaseSpinLock(&ic->ic_vap_lock);
  }
  return ni;
}
