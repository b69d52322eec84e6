// The beacon template of access-point and IBSS vaps and its per-beacon update, and the body the probe responses
// share with it. The template records where the changing parts sit; the update rewrites them in place and opens
// room for the channel-switch elements while an announcement runs. Every position behind an insertion moves with
// it, and the trailer lengths are always the bytes from their start to the frame's end.
#include <atomic>
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/channel.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/beacon_body.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_api.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/p2p/p2p_go.h"

namespace {

constexpr ULONG kBeaconSize = 2500;
constexpr ULONG kHdrLen = 24;
constexpr ULONG kRefreshMs = 30000;
// Room kept free behind the template for what the update may still insert: the TIM growing to its largest bitmap,
// a channel-switch element, an extended one and a wrapper.
constexpr ULONG kGrowthReserve = (251 - 5) + 5 + 6 + 2 + 255;

// Up-time of the last forced refresh, shared by every vap: the stored copy is refreshed at least this often.
std::atomic<ULONG> g_last_refresh_ms{0};

ULONG chan_flags(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_flags : 0; }

ieee80211_mlme_priv* Mlme(ieee80211_vap* vap) { return static_cast<ieee80211_mlme_priv*>(vap->iv_mlme); }

void sync_trailers(ieee80211_beacon_offsets* bo, const UCHAR* end) {
  auto from = [end](const UCHAR* p) -> ULONG { return p != nullptr && p <= end ? (ULONG)(end - p) : 0; };
  bo->bo_tim_trailerlen = from(bo->bo_tim_trailer);
  bo->bo_chanswitch_trailerlen = from(bo->bo_chanswitch);
  bo->bo_ecsa_trailerlen = (USHORT)from(bo->bo_ecsa);
  bo->bo_cswrap_trailerlen = from(bo->bo_cswrap);
}

ULONG frame_room(const mgmt_buf* buf) { return buf->size - (ULONG)(buf->data - buf->head); }

// The record's positions in the order of the frame: where several share one address (elements left out), the order
// tells which of them lie in front of an insertion made there.
template <typename Fn>
void for_each_position(ieee80211_beacon_offsets* bo, Fn fn) {
  UCHAR** const ordered[] = {
      &bo->bo_caps,   &bo->bo_tim,        &bo->bo_tim_trailer, &bo->bo_chanswitch,    &bo->bo_pwrcnstr,
      &bo->bo_erp,    &bo->bo_ecsa,       &bo->bo_htcap,       &bo->bo_htinfo,        &bo->bo_obss_scan,
      &bo->bo_extcap, &bo->bo_vhtcap,     &bo->bo_vhtop,       &bo->bo_vhttxpwr,      &bo->bo_cswrap,
      &bo->bo_wme,    &bo->bo_reserved_a, &bo->bo_reserved_b,  &bo->bo_htinfo_vendor, &bo->bo_reserved_c,
      &bo->bo_vendor_caps, &bo->bo_appie_start, &bo->bo_appie,
  };
  for (UCHAR** p : ordered) fn(p);
}

// Inserts `n` bytes at the insertion point `*point`: the bytes behind it move back, and so does every position
// behind it (those at its address that come after it in the frame's order too). False when the frame has no room.
bool insert_at(mgmt_buf* buf, ieee80211_beacon_offsets* bo, UCHAR** point, const UCHAR* bytes, ULONG n) {
  UCHAR* const at = *point;
  UCHAR* end = buf->data + buf->length;
  if (at == nullptr || at < buf->data || at > end || buf->length + n > frame_room(buf)) return false;
  std::memmove(at + n, at, (size_t)(end - at));
  bool behind_point = false;
  for_each_position(bo, [&](UCHAR** p) {
    if (p == point) {
      behind_point = true;
      return;
    }
    if (*p != nullptr && (*p > at || (*p == at && behind_point))) *p += n;
  });
  std::memcpy(at, bytes, n);
  buf->length += n;
  sync_trailers(bo, buf->data + buf->length);
  return true;
}

// Rebuilds an element in place when the fresh one has the same size as the one in the frame (a change of size
// would need the frame to move; the builders of these elements always write the same size).
template <typename Build>
void rewrite(UCHAR* at, Build build) {
  if (at == nullptr) return;
  UCHAR scratch[300];
  const UCHAR* end = build(scratch);
  if (end - scratch == 2 + at[1] && scratch[0] == at[0]) std::memcpy(at, scratch, (size_t)(end - scratch));
}

void rebuild(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf) {
  UCHAR* end = ieee80211_beacon_init(ni, bo, buf->data + kHdrLen);
  buf->length = (ULONG)(end - buf->data);
}

// Writes the optional element, the beacon application buffer and the app-IE handles' beacon elements at `at`
// (the caller holds the vap's lock); the frame ends behind them. Elements that would crowd out the room the update
// keeps for insertions are left out. Returns the end; *app_len gets the length of the application part (without
// the optional element).
UCHAR* write_app_elements(ieee80211_vap* vap, UCHAR* at, const UCHAR* frame, ULONG* app_len) {
  *app_len = 0;
  ieee80211_mlme_priv* mlme = Mlme(vap);
  if (mlme == nullptr) return at;
  const ULONG used = (ULONG)(at - frame);
  const ULONG room = used + kGrowthReserve < kBeaconSize ? kBeaconSize - kGrowthReserve - used : 0;
  const UCHAR* const limit = at + room;
  const mlme_appie& opt = mlme->im_optie;
  const mlme_appie& app = mlme->im_appie[IEEE80211_FRAME_TYPE_BEACON];
  if (opt.len + app.len <= room) {
    if (opt.len != 0) std::memcpy(at, opt.buf, opt.len);
    at += opt.len;
    if (app.len != 0) std::memcpy(at, app.buf, app.len);
  } else {
    mgmt_note(vap, 31, "application elements of %u bytes left out of the beacon\n", opt.len + app.len);
  }
  UCHAR* const app_start = at;
  if (opt.len + app.len <= room) at += app.len;
  at = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_BEACON, at, limit);
  *app_len = (ULONG)(at - app_start);
  return at;
}

// Writes a channel-switch element (CSA or eCSA) at its insertion point, then the wrapper for a VHT BSS.
void announce(ieee80211_vap* vap, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int extended) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_vap_word_set(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
  if (extended) {
    const UCHAR ecsa[6] = {IEEE80211_ELEMID_ECSA, 4, 1, ieee80211_beacon_get_op_class(ic), ic->ic_chanswitch_chan,
                           ic->ic_chanswitch_count};
    insert_at(buf, bo, &bo->bo_ecsa, ecsa, sizeof(ecsa));
  } else {
    const UCHAR mode = ic->ic_chanswitch_target != nullptr && ic->ic_curchan == ic->ic_chanswitch_target ? 0 : 1;
    const UCHAR csa[5] = {IEEE80211_ELEMID_CSA, 3, mode, ic->ic_chanswitch_chan, ic->ic_chanswitch_count};
    insert_at(buf, bo, &bo->bo_chanswitch, csa, sizeof(csa));
  }
  if (!ieee80211_beacon_vht_applies(vap) || ic->ic_chanswitch_target == nullptr) return;
  UCHAR wrap[2 + 255 + 64];
  const ULONG width = ic->ic_chanswitch_width != 0 ? ic->ic_chanswitch_width : 20;
  const UCHAR* end = ieee80211_add_chan_switch_wrapper(wrap, vap, ic->ic_chanswitch_target, width, extended);
  if (end != wrap) insert_at(buf, bo, &bo->bo_cswrap, wrap, (ULONG)(end - wrap));
}

// The countdown byte of the element at `elem` (offset `at`), while there is one to count.
void count_down(UCHAR* elem, UCHAR id, ULONG at) {
  if (elem != nullptr && elem[0] == id && elem[at] != 0) elem[at]--;
}

// The beacons a CSA countdown of `count` runs for before the move. A count of 0 means the switch happens any time
// after the element is sent: one beacon carries it, and the next update moves the BSS (the count byte never counts
// down to match a wrapped beacon count).
UCHAR csa_beacons(UCHAR count) { return count != 0 ? count : 1; }

// The BSS takes `target` as its channel, and as its desired one when it was there on the channel left: the vdev's
// restart on the new channel completes onto the desired channel, and must not take the BSS back to where it came
// from (a radar channel, for one).
void take_channel(ieee80211_vap* vap, ieee80211_channel* target) {
  if (vap->iv_des_mode < IEEE80211_MODE_MAX && vap->iv_des_chan[vap->iv_des_mode] == vap->iv_bsschan)
    vap->iv_des_chan[vap->iv_des_mode] = target;
  vap->iv_bsschan = target;
}

// The end of a CSA countdown, under the vap's lock and the radio's switch lock: the BSS takes the announced channel and the switch state is
// cleared, and the move to it is claimed. Null: no target (the announcement stays and the next update tries again).
ieee80211_channel* take_csa_target(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_channel* target = ic->ic_chanswitch_target;
  if (target == nullptr) target = ieee80211_find_channel_by_ieee(vap, ic->ic_chanswitch_chan);
  if (target == nullptr) return nullptr;
  // The count goes back only once the move happens: cleared before, the next update would take the element still in
  // the frame for a fresh announcement and insert a second one.
  vap->iv_chanchange_count = 0;
  // Another BSS of the radio may have ended this switch (and others) already: this one follows those moves first.
  ieee80211_chanswitch_follow_moves(vap);
  ieee80211_chanswitch_log_move(ic, vap->iv_bsschan, target);
  vap->iv_chanswitch_move_mark = ic->ic_chanswitch_moves;
  take_channel(vap, target);
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
  ic->ic_radio_flags.clear(IEEE80211_F_CHANSWITCH);
  ic->ic_chanswitch_target = nullptr;
  ic->ic_chanswitch_state = 0;
  ieee80211_chanswitch_move_begin(vap);
  return target;
}

// A BSS that sent no beacon since other BSSs of the radio moved it (it was behind, or sent no element of the
// switch), under the vap's lock and the radio's switch lock: the radio's switch state is gone, so it would never
// announce or follow; it replays the moves it missed now and claims the rebuild. False: nothing to follow.
bool take_missed_moves(ieee80211_vap* vap) {
  if (vap->iv_chanswitch_ext != 0 || (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CHANSWITCH_IE)) return false;
  if (!ieee80211_chanswitch_follow_moves(vap)) return false;
  ieee80211_chanswitch_move_begin(vap);
  return true;
}

// The move itself, outside the lock (it reaches the radio and the firmware): a new template and the channel.
void complete_csa(ieee80211_vap* vap, ieee80211_channel* target, ieee80211_node* ni, ieee80211_beacon_offsets* bo,
                  mgmt_buf* buf) {
  ieee80211_radio* ic = vap->iv_ic;
  rebuild(ni, bo, buf);
  if (ic->ic_curchan != target) ieee80211_set_channel(ic, target);
  if (ic->ic_dfs_usenol != nullptr && ic->ic_dfs_usenol(ic) == 0 && ic->ic_dfs_clear_chan_flags != nullptr)
    ic->ic_dfs_clear_chan_flags(ic, (ieee80211_channel*)ic->ic_curchan);
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  // The 802.11h flag the radar path lent for its switch goes back once the new template is built, unless radar
  // started another switch during the move: that one needs it to be announced and carried out.
  if (ic->ic_dfs_csa_doth && (ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) == 0) {
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_DOTH);
    ic->ic_dfs_csa_doth = 0;
  }
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_chanswitch_move_end(vap);
  NdisReleaseSpinLock(&vap->iv_lock);
}

}  // namespace

bool ieee80211_beacon_ht_applies(ieee80211_vap* vap) {
  const ULONG f = chan_flags(vap->iv_bsschan);
  const bool ht_chan = ((f & (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_2GHZ)) && (f & 0x00F00000u)) || (f & 0x00070000u);
  return ht_chan && ieee80211_node_ht_allowed(vap);
}

bool ieee80211_beacon_vht_applies(ieee80211_vap* vap) {
  const ULONG f = chan_flags(vap->iv_bsschan);
  return (f & (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_2GHZ)) && (f & 0x00F00000u) && ieee80211_vap_ht_allowed(vap);
}

int ieee80211_beacon_doth(ieee80211_vap* vap) {
  return (vap->iv_ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH) && wlan_get_param(vap, IEEE80211_FEATURE_DOTH) ? 1 : 0;
}

void ieee80211_beacon_move_positions(ieee80211_beacon_offsets* bo, const UCHAR* at, LONG delta) {
  for_each_position(bo, [at, delta](UCHAR** p) {
    if (*p != nullptr && *p >= at) *p += delta;
  });
}

mgmt_buf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  mgmt_buf* buf = ieee80211_beacon_buf_alloc(ic, kBeaconSize);
  if (buf == nullptr) return nullptr;
  UCHAR* wh = buf->data;
  std::memset(wh, 0, kHdrLen);
  wh[0] = MGMT_FC0_BEACON;
  mgmt_addr_copy(wh + 4, ic->ic_broadcast);
  mgmt_addr_copy(wh + 10, vap->iv_myaddr);
  mgmt_bss_take_own_address(ni, wh + 16);
  rebuild(ni, bo, buf);
  if (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_COPY_BEACON) store_beacon_frame(vap, buf->data, buf->length);
  buf->ni = ieee80211_ref_node(ni);
  mgmt_note(vap, 31, "Exit\n");
  return buf;
}

UCHAR* ieee80211_beacon_init(ieee80211_node* ni, ieee80211_beacon_offsets* bo, UCHAR* frm) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* const frame = frm - kHdrLen;
  if (!ieee80211_chan_is_real(vap->iv_bsschan)) mgmt_note(vap, 31, "no bss chan");
  std::memset(bo, 0, sizeof(*bo));
  mgmt_body_parts parts;
  frm = ieee80211_mgmt_body_build(ni, MGMT_FC0_BEACON, frm, &parts);
  bo->bo_caps = parts.caps;
  bo->bo_tim = parts.tim;
  bo->bo_tim_len = vap->iv_opmode == IEEE80211_M_HOSTAP ? 5 : 0;
  bo->bo_tim_trailer = parts.tim_trailer;
  bo->bo_chanswitch = parts.chanswitch;
  bo->bo_pwrcnstr = parts.pwrcnstr;
  bo->bo_erp = parts.erp;
  bo->bo_ecsa = parts.ecsa;
  bo->bo_htcap = parts.htcap;
  bo->bo_htinfo = parts.htinfo;
  bo->bo_obss_scan = parts.obss_scan;
  bo->bo_extcap = parts.extcap;
  bo->bo_vhtcap = parts.vhtcap;
  bo->bo_vhtop = parts.vhtop;
  bo->bo_vhttxpwr = parts.vhttxpwr;
  bo->bo_cswrap = parts.cswrap;
  bo->bo_wme = parts.wme;
  bo->bo_htinfo_vendor = parts.htinfo_vendor;
  bo->bo_vendor_caps = parts.vendor_caps;
  bo->bo_appie_start = frm;
  bo->bo_appie = frm;
  vap->iv_wme_param_changed = 0;
  NdisAcquireSpinLock(&vap->iv_lock);
  UCHAR* end = write_app_elements(vap, frm, frame, &bo->bo_appie_len);
  NdisReleaseSpinLock(&vap->iv_lock);
  sync_trailers(bo, end);
  return end;
}

namespace {

int beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast, bool beacon_sent) {
  if (buf == nullptr) return -1;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  bool changed = false;
  const ULONG now = mlme_tick_ms();
  ULONG last = g_last_refresh_ms.load(std::memory_order_relaxed);
  if (now - last >= kRefreshMs && g_last_refresh_ms.compare_exchange_strong(last, now)) changed = true;
  if (ieee80211_is_beacon_suppressed(vap)) {
    mgmt_note(vap, 31, "Skip Tx beacon during to suspend.\n");
    return -1;
  }
  if (vap->iv_bcn_off) return -1;

  // Beacons use sequence numbers 256..4095.
  if ((ni->ni_txseq & 0x0FFF) < 256) ni->ni_txseq = 256;
  put16(buf->data + 22, (ULONG)(ni->ni_txseq & 0x0FFF) << 4);
  ni->ni_txseq++;

  int result = 0;
  // Radar that took the radio's switch over since this BSS counted an extended switch ends its part of it too: the
  // beacon is rebuilt without the extended element, and the radar switch is announced afresh below.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_chanswitch_forget_overtaken(vap);
  ieee80211_chanswitch_forget_replaced(vap);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  // The rebuild request is made under the vap's lock (radar taking a switch over, an outdated countdown dropped):
  // it is taken under it too, before the rebuild, so one made during the rebuild is served by the next update.
  const bool reinit = vap->iv_bcn_reinit != 0;
  vap->iv_bcn_reinit = 0;
  NdisReleaseSpinLock(&vap->iv_lock);
  if (reinit) {
    mgmt_note(vap, 31, "Reinit beacon.\n");
    rebuild(ni, bo, buf);
    changed = true;
    result = 1;
  }
  if (vap->iv_bcn_intvl_changed) {
    mgmt_bss_view bss;
    mgmt_bss_view_of(ni, &bss);
    put16(buf->data + kHdrLen + 8, bss.intval);
    vap->iv_bcn_intvl_changed = 0;
    changed = true;
  }
  // The switch state (the radio's switch flags and fields, the vap's count and element flag) is shared with the
  // extended-switch timer, the beacon transmit status, the radar path and the cancel; all of them read and write it
  // under the vap's lock and the radio's switch lock. A stopping BSS makes no move.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  bool doth = (ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH) != 0;
  bool ecsa = (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0;
  // A BSS whose beacons announced the switch carries it out at the end of its countdown (at the update after a
  // beacon went out, never at a refresh between beacons, before the last count is on the air) even when the 802.11h
  // flag is gone by then: another BSS of the radio that ended its countdown first gives back the flag the radar path
  // lent.
  // A BSS behind in the countdown (it missed beacons, or started during it) that finds the switch ended by another
  // BSS follows at once: the radio has left, and nothing else would end its announcement. An element of an extended
  // switch is never taken for this one.
  const bool csa_end = (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CHANSWITCH_IE) && vap->iv_chanswitch_ext == 0 &&
                       ((beacon_sent && vap->iv_chanchange_count == csa_beacons(ic->ic_chanswitch_count)) ||
                        !ic->ic_radio_flags.test(IEEE80211_F_CHANSWITCH)) &&
                       !ecsa && !vap->iv_chanswitch_closed;
  ieee80211_channel* const csa_target = csa_end ? take_csa_target(vap) : nullptr;
  const bool missed_moves = !csa_end && take_missed_moves(vap);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
  if (missed_moves) {
    // The BSS that ended the switch moved the radio: only this BSS's template changes.
    mgmt_note(vap, 31, "Reinit beacon.\n");
    rebuild(ni, bo, buf);
    NdisAcquireSpinLock(&vap->iv_lock);
    ieee80211_chanswitch_move_end(vap);
    NdisReleaseSpinLock(&vap->iv_lock);
    changed = true;
    result = 1;
  }
  if (csa_end) {
    mgmt_note(vap, 31, "Reinit beacon.\n");
    if (csa_target == nullptr) {
      mgmt_note(vap, 31, "Find channel failure.\n");
      return 0;
    }
    complete_csa(vap, csa_target, ni, bo, buf);
    changed = true;
    result = 1;
  }

  if (bo->bo_caps != nullptr) put16(bo->bo_caps, ieee80211_mgmt_capinfo(vap, MGMT_FC0_BEACON));
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && wlan_get_param(vap, IEEE80211_PARAM_FEATURE_WMM) &&
      vap->iv_wme_param_changed && bo->bo_wme != nullptr) {
    rewrite(bo->bo_wme, [vap](UCHAR* f) { return ieee80211_add_wme_param(f, vap); });
    vap->iv_wme_param_changed = 0;
    changed = true;
  }
  if (bo->bo_pwrcnstr != nullptr && doth) bo->bo_pwrcnstr[2] = ieee80211_mgmt_pwrcnstr(vap);
  if (ieee80211_beacon_ht_applies(vap)) {
    if (bo->bo_htinfo != nullptr && bo->bo_htinfo[1] >= 22) ieee80211_update_htinfo_cmn(vap, bo->bo_htinfo + 2);
    rewrite(bo->bo_htcap, [ni](UCHAR* f) { return ieee80211_add_htcap(f, ni, MGMT_FC0_BEACON); });
    if (!(ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE)) ieee80211_update_obss_scan_ie(vap, bo->bo_obss_scan);
    if (bo->bo_htinfo_vendor != nullptr && bo->bo_htinfo_vendor[1] >= 26)
      ieee80211_update_htinfo_cmn(vap, bo->bo_htinfo_vendor + 6);
  }
  if (ieee80211_beacon_vht_applies(vap)) {
    rewrite(bo->bo_vhtcap, [ni](UCHAR* f) { return ieee80211_add_vhtcap(f, ni, MGMT_FC0_BEACON); });
    rewrite(bo->bo_vhtop, [ni](UCHAR* f) { return ieee80211_add_vhtop(f, ni); });
    if (ieee80211_beacon_doth(vap))
      rewrite(bo->bo_vhttxpwr, [vap](UCHAR* f) { return ieee80211_add_vht_txpwr_envlp(f, vap->iv_bsschan); });
  }

  const int tim = ieee80211_beacon_update_tim(vap, bo, buf, mcast, beacon_sent ? 1 : 0);
  if (tim < 0) return -1;
  if (tim > 0) {
    sync_trailers(bo, buf->data + buf->length);
    result = 1;
  }

  // The countdown reads the flags again under the lock: an extended switch the timer ended after the reads above
  // must not be announced afresh (or counted) into the beacon.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  doth = (ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH) != 0;
  ecsa = (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0;
  if (doth && (ic->ic_radio_flags & IEEE80211_F_CHANSWITCH)) {
    if (vap->iv_chanchange_count == 0) {
      announce(vap, bo, buf, 0);
      vap->iv_chanswitch_ext = 0;
      vap->iv_chanswitch_csa_mark = ic->ic_chanswitch_takeovers;
      result = 1;
      vap->iv_chanchange_count++;
    } else if (beacon_sent) {
      count_down(bo->bo_chanswitch, IEEE80211_ELEMID_CSA, 4);
      vap->iv_chanchange_count++;
    }
    mgmt_note(vap, 31, "CHANSWITCH IE, change in %d\n", bo->bo_chanswitch != nullptr ? bo->bo_chanswitch[4] : 0);
  }

  const ULONG f = chan_flags(vap->iv_bsschan);
  const bool erp_chan = (f & 0xC0u) == 0xC0u || (f & 0x480u) == 0x480u || ((f & 0x80u) && (f & 0x70000u));
  if (((vap->iv_opmode == IEEE80211_M_HOSTAP && erp_chan) || vap->iv_opmode == IEEE80211_M_BTAMP) &&
      (vap->iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP) && bo->bo_erp != nullptr) {
    ieee80211_add_erp(bo->bo_erp, ic);
    vap->iv_bcn_update_flags &= ~IEEE80211_BCN_UPDATE_ERP;
  }

  if (doth && ecsa) {
    if (vap->iv_chanchange_count == 0) {
      mgmt_note(vap, 31, "%s: eCSA IE is added\n", __func__);
      announce(vap, bo, buf, 1);
      result = 1;
      vap->iv_chanchange_count++;
    } else if (beacon_sent) {
      count_down(bo->bo_ecsa, IEEE80211_ELEMID_ECSA, 5);
      vap->iv_chanchange_count++;
    }
    ieee80211_chanswitch_note_extended(vap);
    mgmt_note(vap, 31, "%s: ecsa vap->iv_chanchange_count = %d\n", __func__, vap->iv_chanchange_count);
    mgmt_note(vap, 31, "EXT CHANSWITCH IE, change in %d\n", bo->bo_ecsa != nullptr ? bo->bo_ecsa[5] : 0);
  }
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);

  // The application buffer and the app-IE handles both raise the vap's changed flag; it is read and cleared
  // under the lock that guards the elements.
  if (Mlme(vap) != nullptr && bo->bo_appie != nullptr) {
    ULONG len = 0;
    UCHAR* end = nullptr;
    NdisAcquireSpinLock(&vap->iv_lock);
    if (vap->iv_app_ie_changed) {
      end = write_app_elements(vap, bo->bo_appie, buf->data, &len);
      vap->iv_app_ie_changed = 0;
    }
    NdisReleaseSpinLock(&vap->iv_lock);
    if (end != nullptr) {
      buf->length = (ULONG)(end - buf->data);
      sync_trailers(bo, buf->data + buf->length);
      if (len != bo->bo_appie_len) result = 1;
      bo->bo_appie_len = len;
      changed = true;
    }
  }
  if ((changed || result > 0) && (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_COPY_BEACON))
    store_beacon_frame(vap, buf->data, buf->length);
  return result;
}

}  // namespace

int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast) {
  return beacon_update(ni, bo, buf, mcast, true);
}

int ieee80211_beacon_refresh(ieee80211_node* ni, ieee80211_beacon_offsets* bo, mgmt_buf* buf, int mcast) {
  return beacon_update(ni, bo, buf, mcast, false);
}

// A group owner's beacon P2P element goes to the firmware apart from the template; the template sender counts its
// length against the target's template room.
void ieee80211_beacon_template_update(ieee80211_node* ni) {
  ieee80211_radio* ic = ni != nullptr ? ni->ni_ic : nullptr;
  if (ic == nullptr || ic->ic_beacon_template_update == nullptr) return;
  ieee80211_p2p_go_use go;
  const uint64_t p2p = wlan_p2p_get_bcn_param(go.open(ni->ni_vap));
  go.close();
  ic->ic_beacon_template_update(ni, static_cast<ULONG>(p2p & 0xFFFF));
}

int wlan_vap_set_beacon_filter(ieee80211_vap* vap, ULONG flags) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_set_beacon_filter == nullptr) return 0;
  ULONG map[8] = {};
  map[1] = flags;
  return ic->ic_set_beacon_filter(vap, map);
}

int wlan_vap_remove_beacon_filter(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_remove_beacon_filter != nullptr ? ic->ic_remove_beacon_filter(vap) : 0;
}
