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

void ieee80211_start_csa(ieee80211_radio* ic, ULONG chan) {
  radio_note(ic, "Beginning CSA to channel %d\n", chan);
  ic->ic_chanswitch_chan = (UCHAR)chan;
  ic->ic_chanswitch_count = kSwitchCount;
  ic->ic_radio_flags |= IEEE80211_F_CHANSWITCH;
}

void ieee80211_start_ecsa(ieee80211_radio* ic, ULONG chan, ULONG phymode) {
  radio_note(ic, "Beginning eCSA to channel %d\n", chan);
  ic->ic_chanswitch_mode = phymode;
  ic->ic_chanswitch_chan = (UCHAR)chan;
  ic->ic_chanswitch_count = kSwitchCount;
  ic->ic_radio_flags_ext |= IEEE80211_FEXT_DOTH | IEEE80211_FEXT_ECSA;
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
  ieee80211_start_ecsa(static_cast<ieee80211_radio*>(ic), chan, mode);
  return 0;
}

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

// Whether an extended switch of the vap is under way: announced on the radio or due (under the vap's lock). A
// cancel clears both, so a timer that expires or ends its move after it finds nothing left to do.
static bool switch_under_way(const ieee80211_vap* vap) {
  return vap->iv_chanswitch_flag != 0 || (vap->iv_ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) != 0;
}

void ieee80211_extended_channel_switch(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  mgmt_note(vap, 31, "channel switch timer expired\n");
  // The switch state is shared with the beacon update, the beacon transmit status and the cancel, under the vap's
  // lock. The move itself reaches the radio and the firmware, so it runs outside the lock; it is claimed under the
  // lock first, and a cancel that finds it claimed waits for its end, so that no move lands after an AP's stop.
  NdisAcquireSpinLock(&vap->iv_lock);
  if (!switch_under_way(vap)) {
    NdisReleaseSpinLock(&vap->iv_lock);  // cancelled before this expiry ran
    return;
  }
  ieee80211_channel* target = vap->iv_chanswitch_flag ? vap->iv_chanswitch_target : nullptr;
  const ULONG mode = ic->ic_chanswitch_mode;
  if (target != nullptr) ieee80211_chanswitch_move_begin(vap);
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
  // the move cleared the state already, and the stopped BSS is told of no switch.
  NdisAcquireSpinLock(&vap->iv_lock);
  if (switch_under_way(vap)) {
    vap->iv_chanswitch_target = nullptr;
    vap->iv_chanswitch_flag = 0;
    ic->ic_chanswitch_target = nullptr;
    ic->ic_chanswitch_state = 0;
    ic->ic_chanswitch_mode = 0;
    ic->ic_chanswitch_chan = 0;
    vap->iv_chanchange_count = 0;
    vap->iv_flags &= ~IEEE80211_F_CHANSWITCH_IE;
    ic->ic_radio_flags_ext &= ~(IEEE80211_FEXT_DOTH | IEEE80211_FEXT_ECSA);
    vap->iv_flags_ext |= IEEE80211_FEXT_SWITCH_EVENT_PENDING;
  }
  if (target != nullptr) ieee80211_chanswitch_move_end(vap);
  NdisReleaseSpinLock(&vap->iv_lock);
}

void ieee80211_chanswitch_done_timeout(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  MpTimerCancel(&vap->iv_chanswitch_done_timer);
  vap->iv_sta_roaming = 0;
  for (ULONG i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; ++i) {
    const ieee80211_misc_event_table* t = vap->iv_misc_evtable[i];
    if (t != nullptr && t->misc_channel_switch != nullptr)
      t->misc_channel_switch(vap->iv_misc_arg[i], ic->ic_chanswitch_target, (ULONG)ic->ic_chanswitch_mode);
  }
}

void ieee80211_ap_chanswitch_cancel(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  // The state goes first, under the lock: a beacon transmit status arms the timer only for a switch it finds there,
  // so none arms it again after the timer's cancel below.
  NdisAcquireSpinLock(&vap->iv_lock);
  vap->iv_chanswitch_target = nullptr;
  vap->iv_chanswitch_flag = 0;
  vap->iv_chanchange_count = 0;
  vap->iv_flags &= ~IEEE80211_F_CHANSWITCH_IE;
  // An extended announcement set the 802.11h flag together with its own; the radar path lends it for its switch.
  if (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA) ic->ic_radio_flags_ext &= ~(IEEE80211_FEXT_DOTH | IEEE80211_FEXT_ECSA);
  if (ic->ic_dfs_csa_doth) {
    ic->ic_radio_flags_ext &= ~IEEE80211_FEXT_DOTH;
    ic->ic_dfs_csa_doth = 0;
  }
  ic->ic_radio_flags &= ~IEEE80211_F_CHANSWITCH;
  ic->ic_chanswitch_target = nullptr;
  ic->ic_chanswitch_state = 0;
  ic->ic_chanswitch_mode = 0;
  ic->ic_chanswitch_chan = 0;
  ic->ic_chanswitch_count = 0;
  const bool moving = vap->iv_chanswitch_moving != 0;
  NdisReleaseSpinLock(&vap->iv_lock);
  MpTimerCancel(&vap->iv_chanswitch_timer);
  // A move claimed before the state went (the timer's or the beacon update's) ends before the stop goes on.
  if (moving) KeWaitForSingleObject(&vap->iv_chanswitch_moved, Executive, KernelMode, FALSE, nullptr);
}
