// Channel switch announcements of an access point: starting one (the beacon update writes and counts the element),
// the operating class an extended announcement carries, the move at the end of an extended countdown and the
// delivery of a switch event the station side postponed.
#include <cstdarg>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_frame.h"

namespace {

constexpr UCHAR kSwitchCount = 5;
// The channels a concurrent access point may follow a station to.
constexpr UCHAR kFollowList[22] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 36, 40, 44, 48, 149, 153, 157, 161, 165};
constexpr ULONG kUnchanged = 0xFF;

struct WidthSetting {
  ULONG width;
  ULONG offset;
};

// IEEE80211_CHWIDTH and IEEE80211_CHEXTOFFSET for a switch phy mode (kUnchanged: left as it is).
WidthSetting width_for_mode(ULONG mode) {
  switch (mode) {
    case 1: case 2: case 3: case 7: case 8: case 15: case 20: return {0, 1};
    case 9: case 11: case 16: return {1, 2};
    case 10: case 12: case 17: return {1, 3};
    case 19: case 24: return {2, kUnchanged};
    case 23: return {1, kUnchanged};
    default: return {kUnchanged, kUnchanged};
  }
}

void radio_note(ieee80211_radio* ic, const char* fmt, ULONG chan) {
  if (ieee80211_msg_enabled(ic->ic_debug, IEEE80211_MSG_DEBUG)) ieee80211_ic_dprintf(ic, 1, IEEE80211_MSG_DEBUG, "", fmt, chan);
}

void ecsa_timer_fired(PVOID, PVOID context, PVOID, PVOID) {
  ieee80211_extended_channel_switch(static_cast<ieee80211_vap*>(context));
}

void done_timer_fired(PVOID, PVOID context, PVOID, PVOID) {
  ieee80211_chanswitch_done_timeout(static_cast<ieee80211_vap*>(context));
}

}  // namespace

// Ends an extended switch the radio runs, for a switch of the radar path that takes its place (under the radio's
// switch lock; `vap`, when given, is the one whose lock is held too: its own countdown of the extended announcement
// and its due move go as well, and its next beacon is built afresh, without the extended element).
// The other vaps of the radio drop their part of the extended switch when they next look at it.
void ieee80211_chanswitch_drop_extended(ieee80211_radio* ic, ieee80211_vap* vap) {
  ++ic->ic_chanswitch_takeovers;
  if (vap != nullptr && (vap->iv_chanswitch_flag != 0 || vap->iv_chanswitch_ext != 0 ||
                         (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0)) {
    vap->iv_chanswitch_flag = 0;
    vap->iv_chanswitch_target = nullptr;
    vap->iv_chanchange_count = 0;
    vap->iv_chanswitch_ext = 0;
    ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
    vap->iv_bcn_reinit = 1;
  }
  if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) == 0) return;
  ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_ECSA);
  ic->ic_chanswitch_target = nullptr;
  ic->ic_chanswitch_mode = 0;
  ic->ic_chanswitch_state = 0;
  // The 802.11h flag the extended switch lent stays lent, now for the switch that takes over.
  if (ic->ic_ecsa_doth) {
    ic->ic_ecsa_doth = 0;
    ic->ic_dfs_csa_doth = 1;
  }
}

void ieee80211_chanswitch_note_extended(ieee80211_vap* vap) {
  vap->iv_chanswitch_ext = 1;
  vap->iv_chanswitch_ext_mark = vap->iv_ic->ic_chanswitch_takeovers;
}

bool ieee80211_chanswitch_forget_overtaken(ieee80211_vap* vap) {
  if (vap->iv_chanswitch_ext == 0) return false;
  ieee80211_radio* ic = vap->iv_ic;
  // Another vap's move (or a cancel) ended the radio's extended switch before this vap's end was marked: nothing
  // will carry this vap's part out any more, and its element would stay in the beacon for good.
  const bool ended_elsewhere = vap->iv_chanswitch_flag == 0 && !ic->ic_radio_flags_ext.test(IEEE80211_FEXT_ECSA);
  if (!ended_elsewhere && vap->iv_chanswitch_ext_mark == ic->ic_chanswitch_takeovers) return false;
  vap->iv_chanswitch_ext = 0;
  vap->iv_chanswitch_flag = 0;
  vap->iv_chanswitch_target = nullptr;
  vap->iv_chanchange_count = 0;
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
  vap->iv_bcn_reinit = 1;  // the extended element goes from the beacon
  return true;
}

bool ieee80211_chanswitch_forget_replaced(ieee80211_vap* vap) {
  if (vap->iv_chanswitch_ext != 0 || !(ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CHANSWITCH_IE) ||
      vap->iv_chanswitch_csa_mark == vap->iv_ic->ic_chanswitch_takeovers)
    return false;
  // Another switch (radar's, or one asked for) took the radio's switch state over while this BSS counted: its
  // element names the old channel and count, and the move at the end would go to the new target. The element goes
  // from the beacon, and the countdown announces the new switch from its start.
  vap->iv_chanchange_count = 0;
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
  vap->iv_bcn_reinit = 1;
  return true;
}

void ieee80211_start_csa(ieee80211_radio* ic, ULONG chan) {
  radio_note(ic, "Beginning CSA to channel %d\n", chan);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_chanswitch_drop_extended(ic, nullptr);
  ic->ic_chanswitch_chan = (UCHAR)chan;
  ic->ic_chanswitch_count = kSwitchCount;
  ic->ic_radio_flags.set(IEEE80211_F_CHANSWITCH);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
}

bool ieee80211_start_ecsa(ieee80211_radio* ic, ULONG chan, ULONG phymode) {
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  // A switch of the radar path (or another announced one) has the radio's switch state: it must be carried out.
  if (ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) {
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    radio_note(ic, "eCSA to channel %d refused: a channel switch is under way\n", chan);
    return false;
  }
  ic->ic_chanswitch_mode = phymode;
  ic->ic_chanswitch_chan = (UCHAR)chan;
  ic->ic_chanswitch_count = kSwitchCount;
  if (!(ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH)) ic->ic_ecsa_doth = 1;
  ic->ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH | IEEE80211_FEXT_ECSA);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  radio_note(ic, "Beginning eCSA to channel %d\n", chan);
  return true;
}

// The radio's generic slots: (radio, channel) and (radio, channel, phy mode).
LONG_PTR ieee80211_start_csa_slot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const ULONG chan = va_arg(ap, ULONG);
  va_end(ap);
  ieee80211_start_csa(static_cast<ieee80211_radio*>(ic), chan);
  return 0;
}

LONG_PTR ieee80211_start_ecsa_slot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  const ULONG chan = va_arg(ap, ULONG);
  const ULONG mode = va_arg(ap, ULONG);
  va_end(ap);
  return ieee80211_start_ecsa(static_cast<ieee80211_radio*>(ic), chan, mode) ? 0 : 1;
}

// Called by the beacon update that writes the element, under the radio's switch lock.
UCHAR ieee80211_beacon_get_op_class(ieee80211_radio* ic) {
  const ULONG mode = ic->ic_chanswitch_mode;
  const ULONG chan = ic->ic_chanswitch_chan;
  switch (mode) {
    // The global operating classes of the 802.11 standard's Annex E (a station reading class 0 cannot follow).
    case IEEE80211_MODE_11A:
    case IEEE80211_MODE_11NA_HT20:
      if (chan >= 36 && chan <= 48) return 115;
      if (chan >= 52 && chan <= 64) return 118;
      if (chan >= 100 && chan <= 144) return 121;
      if (chan >= 149 && chan <= 161) return 124;
      return chan >= 165 && chan <= 169 ? 125 : 0;
    case IEEE80211_MODE_11B:
    case IEEE80211_MODE_11G:
    case IEEE80211_MODE_11NG_HT20: return chan == 14 ? 82 : 81;
    case IEEE80211_MODE_11NA_HT40PLUS:
      if (chan == 36 || chan == 44) return 116;
      if (chan == 52 || chan == 60) return 119;
      if (chan >= 100 && chan <= 140 && (chan - 100) % 8 == 0) return 122;
      return chan == 149 || chan == 157 ? 126 : 0;
    case IEEE80211_MODE_11NA_HT40MINUS:
      if (chan == 40 || chan == 48) return 117;
      if (chan == 56 || chan == 64) return 120;
      if (chan >= 104 && chan <= 144 && (chan - 104) % 8 == 0) return 123;
      return chan == 153 || chan == 161 ? 127 : 0;
    case IEEE80211_MODE_11NG_HT40PLUS: return 83;
    case IEEE80211_MODE_11NG_HT40MINUS: return 84;
    case IEEE80211_MODE_11AC_VHT80: return 128;
    default: return 0;
  }
}

void ieee80211_chanswitch_attach(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  vap->iv_chanswitch_flag = 0;
  vap->iv_chanswitch_moving = 0;
  KeInitializeEvent(&vap->iv_chanswitch_moved, NotificationEvent, TRUE);
  vap->iv_sta_roaming = 0;
  for (ULONG i = 0; i < sizeof(kFollowList); ++i) ic->ic_chanswitch_list[i] = kFollowList[i];
  if (mgmt_radio_adapter(ic) == nullptr) return;  // no adapter to run timers on
  if (vap->iv_chanswitch_timer == nullptr) MpTimerInit(ic->ic_osdev, &vap->iv_chanswitch_timer, ecsa_timer_fired, vap);
  if (vap->iv_chanswitch_done_timer == nullptr)
    MpTimerInit(ic->ic_osdev, &vap->iv_chanswitch_done_timer, done_timer_fired, vap);
}

void ieee80211_chanswitch_detach(ieee80211_vap* vap) {
  for (PMP_TIMER* t : {&vap->iv_chanswitch_timer, &vap->iv_chanswitch_done_timer}) {
    MpTimerCancel(t);
    MpTimerFree(t);
  }
}

void ieee80211_chanswitch_move_begin(ieee80211_vap* vap) {
  if (vap->iv_chanswitch_moving++ == 0) KeClearEvent(&vap->iv_chanswitch_moved);
}

void ieee80211_chanswitch_move_end(ieee80211_vap* vap) {
  if (--vap->iv_chanswitch_moving == 0) KeSetEvent(&vap->iv_chanswitch_moved, 0, FALSE);
}

namespace {

constexpr ULONG kRadioMoveLog =
    sizeof(ieee80211_radio::ic_chanswitch_move_log) / sizeof(ieee80211_radio::ic_chanswitch_move_log[0]);

// Where a BSS on `ch` is after the radio's moves from number `mark` on (under the radio's switch lock): each move off
// its channel takes it along. With moves older than the log lost, so is the link from `ch` to the moves kept, and
// replaying those would leave it on a channel the radio left long ago: the radio has one channel, which every BSS of
// it shares, and it is where the last move went.
ieee80211_channel* channel_after_radio_moves(const ieee80211_radio* ic, ULONG mark, ieee80211_channel* ch) {
  const ULONG moves = ic->ic_chanswitch_moves;
  if (moves - mark > kRadioMoveLog) return ic->ic_chanswitch_move_log[(moves - 1) % kRadioMoveLog].to;
  for (; mark != moves; ++mark) {
    const auto& m = ic->ic_chanswitch_move_log[mark % kRadioMoveLog];
    if (ch == m.from) ch = m.to;
  }
  return ch;
}

}  // namespace

void ieee80211_chanswitch_log_move(ieee80211_radio* ic, ieee80211_channel* from, ieee80211_channel* to) {
  if (from == to) return;
  auto& entry = ic->ic_chanswitch_move_log[ic->ic_chanswitch_moves % kRadioMoveLog];
  entry.from = from;
  entry.to = to;
  ++ic->ic_chanswitch_moves;
}

bool ieee80211_chanswitch_follow_moves(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  const ULONG mark = vap->iv_chanswitch_move_mark;
  if (mark == ic->ic_chanswitch_moves || vap->iv_chanswitch_closed) return false;
  vap->iv_chanswitch_move_mark = ic->ic_chanswitch_moves;
  bool changed = false;
  // The radio's restart of every running vdev may have given the BSS the new channel already; its desired channel
  // still follows, or the restart would complete onto the channel left.
  if (vap->iv_des_mode < IEEE80211_MODE_MAX && ieee80211_chan_is_real(vap->iv_des_chan[vap->iv_des_mode])) {
    ieee80211_channel*& des = vap->iv_des_chan[vap->iv_des_mode];
    ieee80211_channel* const after = channel_after_radio_moves(ic, mark, des);
    changed = after != des;
    des = after;
  }
  ieee80211_channel* const after = channel_after_radio_moves(ic, mark, vap->iv_bsschan);
  changed = changed || after != vap->iv_bsschan;
  vap->iv_bsschan = after;
  return changed;
}

ieee80211_channel* ieee80211_chanswitch_desired_channel(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (vap->iv_des_mode >= IEEE80211_MODE_MAX) return nullptr;
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_channel* des = vap->iv_des_chan[vap->iv_des_mode];
  // As the BSS's own follow at its next beacon will take it, without marking the moves followed.
  if (!vap->iv_chanswitch_closed && ieee80211_chan_is_real(des))
    des = channel_after_radio_moves(ic, vap->iv_chanswitch_move_mark, des);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
  return des;
}

// Whether an extended switch of the vap is under way: announced on the radio or due (under the vap's lock and the
// radio's switch lock). A cancel, or a radar switch that takes over, clears both, so a timer that expires or ends
// its move after it finds nothing left to do.
static bool switch_under_way(const ieee80211_vap* vap) {
  return vap->iv_chanswitch_flag != 0 || (vap->iv_ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0;
}

void ieee80211_extended_channel_switch(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  mgmt_note(vap, 31, "channel switch timer expired\n");
  // The switch state is shared with the beacon update, the beacon transmit status, the radar path and the cancel,
  // under the vap's lock and the radio's switch lock. The move itself reaches the radio and the firmware, so it
  // runs outside the locks; it is claimed under them first, and a cancel that finds it claimed waits for its end,
  // so that no move lands after an AP's stop. A stopping BSS claims none.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  if (ieee80211_chanswitch_forget_overtaken(vap) || !switch_under_way(vap)) {
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    NdisReleaseSpinLock(&vap->iv_lock);  // cancelled (or taken over by radar) before this expiry ran
    return;
  }
  ieee80211_channel* target =
      vap->iv_chanswitch_flag && !vap->iv_chanswitch_closed ? vap->iv_chanswitch_target : nullptr;
  const ULONG mode = ic->ic_chanswitch_mode;
  if (target != nullptr) {
    ieee80211_chanswitch_move_begin(vap);
    // The other BSSs of the radio follow at their next beacon; this one takes its channel below.
    ieee80211_chanswitch_follow_moves(vap);
    ieee80211_chanswitch_log_move(ic, vap->iv_bsschan, target);
    vap->iv_chanswitch_move_mark = ic->ic_chanswitch_moves;
  }
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
  if (target != nullptr) {
    wlan_set_desired_phymode(vap, mode);
    if (mode < IEEE80211_MODE_MAX) vap->iv_des_chan[mode] = target;
    const WidthSetting w = width_for_mode(mode);
    if (w.width != kUnchanged) wlan_set_param(vap, IEEE80211_CHWIDTH, w.width);
    if (w.offset != kUnchanged) wlan_set_param(vap, IEEE80211_CHEXTOFFSET, w.offset);
    ieee80211_set_channel(ic, target);
  }
  MpTimerCancel(&vap->iv_chanswitch_timer);
  // Ended in one step: a beacon update sees either the whole countdown or none of it. A cancel that came during
  // the move cleared the state already, and the stopped BSS is told of no switch; a radar switch that took over
  // during the move owns what is left, and only this switch's own state goes.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  if (switch_under_way(vap)) {
    vap->iv_chanswitch_target = nullptr;
    vap->iv_chanswitch_flag = 0;
    vap->iv_chanchange_count = 0;
    vap->iv_chanswitch_ext = 0;
    ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_ECSA);
    if (ic->ic_ecsa_doth) {
      ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_DOTH);
      ic->ic_ecsa_doth = 0;
    }
    if (!(ic->ic_radio_flags & IEEE80211_F_CHANSWITCH)) {
      ic->ic_chanswitch_target = nullptr;
      ic->ic_chanswitch_state = 0;
      ic->ic_chanswitch_mode = 0;
      ic->ic_chanswitch_chan = 0;
    }
    ieee80211_vap_word_set(&vap->iv_flags_ext, IEEE80211_FEXT_SWITCH_EVENT_PENDING);
  }
  if (target != nullptr) ieee80211_chanswitch_move_end(vap);
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
}

void ieee80211_chanswitch_done_timeout(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  MpTimerCancel(&vap->iv_chanswitch_done_timer);
  vap->iv_sta_roaming = 0;
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  ieee80211_channel* const target = ic->ic_chanswitch_target;
  const ULONG mode = ic->ic_chanswitch_mode;
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; ++i) {
    const ieee80211_misc_event_table* t = vap->iv_misc_evtable[i];
    if (t != nullptr && t->misc_channel_switch != nullptr) t->misc_channel_switch(vap->iv_misc_arg[i], target, mode);
  }
}

// Whether an access point of the radio other than `vap` still runs its BSS (or waits out the radar check) with its
// switch open: the radio's switch state (a radar switch, an extended one) is that BSS's too.
static bool other_ap_runs(ieee80211_vap* vap) {
  struct Search {
    ieee80211_vap* self;
    bool found;
  } search{vap, false};
  wlan_iterate_vap_list(vap->iv_ic, [](void* arg, ieee80211_vap* v) {
    auto* s = static_cast<Search*>(arg);
    if (v == s->self || v->iv_opmode != IEEE80211_M_HOSTAP) return;
    NdisAcquireSpinLock(&v->iv_lock);
    const ULONG state = v->iv_state_info.iv_state;
    if (!v->iv_chanswitch_closed && (state == IEEE80211_VAP_STATE_RUN || state == IEEE80211_VAP_STATE_DFS_WAIT))
      s->found = true;
    NdisReleaseSpinLock(&v->iv_lock);
  }, &search);
  return search.found;
}

void ieee80211_ap_chanswitch_cancel(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // Another access point on the radio keeps the radio's switch: radar on the channel they share must still move
  // it, and an extended switch is still announced in its beacons. Only this BSS's own part goes then.
  const bool shared = other_ap_runs(vap);
  // The state goes first, under the locks: a beacon transmit status arms the timer only for a switch it finds
  // there, so none arms it again after the timer's cancel below. The switch stays closed until the BSS starts
  // again: radar that comes while the BSS stops arms no new switch, and no move starts.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  vap->iv_chanswitch_closed = 1;
  vap->iv_chanswitch_target = nullptr;
  vap->iv_chanswitch_flag = 0;
  vap->iv_chanchange_count = 0;
  vap->iv_chanswitch_ext = 0;
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
  const bool moving = vap->iv_chanswitch_moving != 0;
  if (shared) {
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    NdisReleaseSpinLock(&vap->iv_lock);
    MpTimerCancel(&vap->iv_chanswitch_timer);
    if (moving) KeWaitForSingleObject(&vap->iv_chanswitch_moved, Executive, KernelMode, FALSE, nullptr);
    return;
  }
  ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_ECSA);
  // The 802.11h flag lent for the switch, by the extended announcement or the radar path, goes back.
  if (ic->ic_ecsa_doth || ic->ic_dfs_csa_doth) {
    ic->ic_radio_flags_ext.clear(IEEE80211_FEXT_DOTH);
    ic->ic_ecsa_doth = 0;
    ic->ic_dfs_csa_doth = 0;
  }
  ic->ic_radio_flags.clear(IEEE80211_F_CHANSWITCH);
  ic->ic_chanswitch_target = nullptr;
  ic->ic_chanswitch_state = 0;
  ic->ic_chanswitch_mode = 0;
  ic->ic_chanswitch_chan = 0;
  ic->ic_chanswitch_count = 0;
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
  MpTimerCancel(&vap->iv_chanswitch_timer);
  // A move claimed before the state went (the timer's or the beacon update's) ends before the stop goes on.
  if (moving) KeWaitForSingleObject(&vap->iv_chanswitch_moved, Executive, KernelMode, FALSE, nullptr);
}

void ieee80211_ap_chanswitch_open(ieee80211_vap* vap) {
  NdisAcquireSpinLock(&vap->iv_lock);
  vap->iv_chanswitch_closed = 0;
  // Moves the radio made before this BSS started are none of its business: it starts where it is asked to.
  NdisAcquireSpinLock(&vap->iv_ic->ic_chanswitch_lock);
  vap->iv_chanswitch_move_mark = vap->iv_ic->ic_chanswitch_moves;
  NdisReleaseSpinLock(&vap->iv_ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
}
