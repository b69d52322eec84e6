// The 802.11 stack's side of radar channels: marking a channel on which radar was confirmed and clearing the mark,
// choosing another channel, moving the BSS there (at once while it still waits, announced in the beacons while it
// runs), and how long a channel-availability check lasts.
#include "umac/mgmt/dfs_channel.h"

#include <cstdarg>
#include <cstdio>

#include "dfs/dfs.h"
#include "platform/ndis/ndis.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/vap_state.h"

namespace {

constexpr ULONG kRadarFound = IEEE80211_CHAN_DISALLOWED;  // lookups and the random pick skip the entry
constexpr ULONG kKeptOut = 0x2000;                       // left out of the random pick like a radar channel
constexpr UCHAR kExtRadarMark = 0x01;                    // cleared together with the radar flag
constexpr UCHAR kExtUnusable = 0x10;
constexpr ULONG kCandidatesMax = 255;
constexpr ULONG kCacSeconds = 60;
constexpr ULONG kCacWeatherSeconds = 600;
constexpr ULONG kDomainEtsi = 2;
constexpr ULONG kTag = VK_TAG('D', 'f', 's', 'C');
constexpr ULONG kApStoppedForRadar = 1;  // the reason of the access point's stopped event: radar on its channel

bool serves_radar(const ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_IBSS;
}

void dfs_print_msg(const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "\n %s\n", msg);
}

struct MoveTo {
  ieee80211_channel* chan;
};

void move_vap(void* arg, ieee80211_vap* vap) {
  ieee80211_channel* chan = static_cast<MoveTo*>(arg)->chan;
  // Where the vap is to start from now on: its start's completion takes the desired channel.
  if (vap->iv_des_mode < IEEE80211_MODE_MAX && vap->iv_des_chan[vap->iv_des_mode] == vap->iv_bsschan)
    vap->iv_des_chan[vap->iv_des_mode] = chan;
  vap->iv_bsschan = chan;
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    bss->ni_chan = chan;
    ieee80211_free_node(bss);
  }
}

}  // namespace

void ieee80211_clear_chan_dfs_flags(ieee80211_radio* ic, ieee80211_channel* chan) {
  if (!ieee80211_chan_is_real(chan)) return;
  const USHORT freq = chan->ic_freq;
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  for (ULONG i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (c->ic_freq != freq) continue;
    c->ic_flags &= ~kRadarFound;
    c->ic_extflags &= (UCHAR)~kExtRadarMark;
  }
}

ULONG ieee80211_get_cac_timeout(ieee80211_radio* ic, ieee80211_channel* chan) {
  (void)chan;
  if (ic->ic_get_dfs_domain == nullptr || ic->ic_get_dfs_domain(ic) != kDomainEtsi) return kCacSeconds;
  // The weather-radar band needs the long check in the ETSI domain.
  ieee80211_subchannel_list subs{};
  if (ic->ic_radio_default_hook != nullptr) ic->ic_radio_default_hook(ic, &subs);
  for (ULONG i = 0; i < subs.count && i < IEEE80211_SUBCHAN_MAX; ++i) {
    const ieee80211_channel* c = subs.chans[i];
    if (c == nullptr) continue;
    if ((c->ic_freq >= 5600 && c->ic_freq <= 5650) || (c->ic_freq == 5580 && (c->ic_flags & IEEE80211_CHAN_HT40PLUS)))
      return kCacWeatherSeconds;
  }
  return kCacSeconds;
}

LONG ieee80211_random_channel(ieee80211_radio* ic) {
  auto* kept = static_cast<ULONG*>(ExAllocatePoolWithTag(NonPagedPoolNx, kCandidatesMax * sizeof(ULONG), kTag));
  if (kept == nullptr) return -1;
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  const ULONG want = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_flags & IEEE80211_CHAN_FIND_BY_IEEE_MASK : 0;
  ULONG start = 0;
  while (start < n && (ic->ic_channels[start].ic_flags & IEEE80211_CHAN_2GHZ)) ++start;
  ULONG count = 0;
  for (ULONG i = start; i < n && count < kCandidatesMax; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if ((c->ic_flags & (kRadarFound | kKeptOut)) || (c->ic_extflags & kExtUnusable)) continue;
    if ((c->ic_flags & IEEE80211_CHAN_FIND_BY_IEEE_MASK) != want) continue;
    kept[count++] = i;
  }
  LONG chosen = -1;
  if (count != 0) {
    LARGE_INTEGER ticks, now;
    KeQueryTickCount(&ticks);
    KeQuerySystemTime(&now);
    const ULONG pick = (ULONG)(((ULONGLONG)ticks.QuadPart + ((ULONGLONG)now.QuadPart & 0xFF)) % count);
    for (ULONG i = 0; i < count; ++i) {
      const ieee80211_channel* c = &ic->ic_channels[kept[i]];
      DbgPrint("%s[%d] idx %d chan %d flags 0x%08x\n", __func__, __LINE__, (int)kept[i], c->ic_ieee, c->ic_flags);
    }
    chosen = (LONG)kept[pick];
    DbgPrint("%s[%d] random %d avail_count %d rand_idx %d\n", __func__, __LINE__, (int)pick, (int)count, (int)chosen);
    DbgPrint("%s[%d] Selected chan %d flags 0x%08x chanStart %d \n", __func__, __LINE__,
             ic->ic_channels[chosen].ic_ieee, ic->ic_channels[chosen].ic_flags, (int)start);
  }
  ExFreePoolWithTag(kept, kTag);
  return chosen;
}

ieee80211_channel* ieee80211_dfs_pick_random_channel(ieee80211_radio* ic) {
  const LONG i = ieee80211_random_channel(ic);
  return i < 0 ? nullptr : &ic->ic_channels[i];
}

int ieee80211_dfs_change_channel(ieee80211_vap* vap, const UCHAR* csa) {
  ieee80211_radio* ic = vap->iv_ic;
  if (!serves_radar(vap)) return 0;
  ieee80211_channel* chan = nullptr;
  if (vap->iv_opmode == IEEE80211_M_HOSTAP)
    chan = ic->ic_dfs_usenol != nullptr && ic->ic_dfs_usenol(ic) != 0 ? ieee80211_dfs_pick_random_channel(ic)
                                                                     : vap->iv_bsschan;
  if (!ieee80211_chan_is_real(chan)) {
    dfs_print_msg("Cannot change to any channel\n");
    return 0;
  }
  if (vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_RUN) {
    // Nothing is on the air yet: the radio and every vap move at once.
    ic->ic_curchan = chan;
    if (ic->ic_set_channel != nullptr) ic->ic_set_channel(ic, chan);
    MoveTo to{chan};
    wlan_iterate_vap_list(ic, move_vap, &to);
    return 1;
  }
  dfs_print_msg("Changing to channel %d (%d MHz) \n", chan->ic_ieee, chan->ic_freq);
  // The switch state is written under the vap's lock and the radio's switch lock, which the beacon update, the
  // beacon transmit status, the extended-switch timer and the stop's cancel hold for theirs. Whether the BSS still
  // runs is decided under the same locks: a stop closes the switch under them, and radar after that arms nothing.
  NdisAcquireSpinLock(&vap->iv_lock);
  NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
  if (vap->iv_chanswitch_closed || vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_RUN) {
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    NdisReleaseSpinLock(&vap->iv_lock);
    dfs_print_msg("The BSS stops: no channel switch\n");
    return 1;
  }
  // The radar switch must be carried out: an extended switch under way (counting down or moving) gives way.
  ieee80211_chanswitch_drop_extended(ic, vap);
  ic->ic_chanswitch_chan = csa != nullptr ? csa[3] : chan->ic_ieee;
  // An announced switch under way (one asked for, or an earlier radar switch) gives way as well: its target goes,
  // so the move at the end of the countdown goes where this switch announces, and this BSS's element naming the old
  // target leaves the beacon, to be announced afresh with the new channel and count.
  ic->ic_chanswitch_target = ic->ic_chanswitch_chan == chan->ic_ieee ? chan : nullptr;
  ic->ic_chanswitch_width = 0;
  if (vap->iv_chanchange_count != 0 || (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_CHANSWITCH_IE)) {
    vap->iv_chanchange_count = 0;
    ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_CHANSWITCH_IE);
    vap->iv_bcn_reinit = 1;
  }
  ic->ic_chanswitch_count = csa != nullptr ? csa[4] : 5;
  ic->ic_radio_flags.set(IEEE80211_F_CHANSWITCH);
  // The beacons announce a switch only with the radio's channel-switch/802.11h flag; a radio without 802.11h must
  // leave the radar channel all the same, so the flag is lent for this switch and taken back when it completes.
  if (!(ic->ic_radio_flags_ext & IEEE80211_FEXT_DOTH)) {
    ic->ic_radio_flags_ext.set(IEEE80211_FEXT_DOTH);
    ic->ic_dfs_csa_doth = 1;
  }
  NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
  NdisReleaseSpinLock(&vap->iv_lock);
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_beacon_template_update(bss);
    ieee80211_prb_rsp_template_update(bss);
    ieee80211_free_node(bss);
  }
  return 1;
}

void ieee80211_mark_dfs(ieee80211_radio* ic, ieee80211_channel* chan) {
  if ((ic->ic_opmode != IEEE80211_M_HOSTAP && ic->ic_opmode != IEEE80211_M_IBSS) || !ieee80211_chan_is_real(chan))
    return;
  ieee80211_dfs_cac_cancel(ic);
  const USHORT freq = chan->ic_freq;
  const ULONG n = ic->ic_channel_count <= IEEE80211_CHAN_MAX ? ic->ic_channel_count : IEEE80211_CHAN_MAX;
  bool in_table = false;
  for (ULONG i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (c->ic_freq != freq) continue;
    c->ic_flags |= kRadarFound;
    // The radio's own entry of the channel. Not through the channel lookup: that skips entries the radar-detection
    // component has just put on its non-occupancy list, which this one usually is.
    if ((c->ic_flags & IEEE80211_CHAN_FIND_MASK) == (chan->ic_flags & IEEE80211_CHAN_FIND_MASK)) in_table = true;
  }
  if (!in_table) return;
  if (ic->ic_vap_list.tqh_first == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s,vap is NULL", __func__);
    return;
  }
  ieee80211_vap* vap = nullptr;
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr && vap == nullptr; v = v->iv_next) {
    const bool live = v->iv_state_info.iv_state == IEEE80211_VAP_STATE_RUN ||
                      v->iv_state_info.iv_state == IEEE80211_VAP_STATE_DFS_WAIT;
    if (!live || v->iv_ic != ic || !serves_radar(v)) continue;
    // A BSS that stops takes no switch: another one of the radio still on the channel must move instead.
    NdisAcquireSpinLock(&v->iv_lock);
    const bool closed = v->iv_chanswitch_closed != 0;
    NdisReleaseSpinLock(&v->iv_lock);
    if (!closed) vap = v;
  }
  if (vap == nullptr || vap->iv_opmode == IEEE80211_M_IBSS) return;
  // With nowhere to go the BSS may still not stay on a channel with radar: the access point's role is told that its
  // access point stopped for radar, stops the BSS and tells the platform.
  if (ieee80211_dfs_change_channel(vap, nullptr) == 0)
    mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_ap_stopped, kApStoppedForRadar);
}

// ----- The channel-availability check -----------------------------------------------------------------------------

namespace {

constexpr ULONG kEventRun = IEEE80211_VAP_EV_UP;
constexpr ULONG kEventDfsWait = IEEE80211_VAP_EV_DFS_WAIT;
constexpr ULONG kEventDfsClear = IEEE80211_VAP_EV_DFS_CLEAR;

ULONG uptime_seconds() { return (ULONG)(KeQueryInterruptTime() / 10000000ull); }

void radio_note(ieee80211_radio* ic, ULONG category, const char* fmt, ...) {
  if (!ieee80211_msg_enabled(ic->ic_debug, category)) return;
  char msg[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  ieee80211_ic_dprintf(ic, 1, category, "", "%s", msg);
}

bool needs_check(const ieee80211_channel* c) {
  return ieee80211_chan_is_real(c) && wlan_channel_is_dfs(c);
}

void cac_expired_for_vap(void* arg, ieee80211_vap* vap) {
  (void)arg;
  if (vap->iv_state_info.iv_state != IEEE80211_VAP_STATE_DFS_WAIT) return;
  const bool radar = ieee80211_chan_is_real(vap->iv_bsschan) && (vap->iv_bsschan->ic_flags & kRadarFound);
  ieee80211_state_event(vap, radar ? kEventRun : kEventDfsClear);
}

void cac_timeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* ic = static_cast<ieee80211_radio*>(context);
  ic->ic_radar_flags &= (UCHAR)~IEEE80211_RADAR_CAC_RUNNING;
  ieee80211_channel* chan = dfs_get_radar_detecting_channel(ic);
  if (chan != nullptr) {
    radio_note(ic, IEEE80211_MSG_DEBUG, "%s cac expired, chan %d curr time %d\n", __func__, chan->ic_freq,
               uptime_seconds());
    if (chan->ic_flags & kRadarFound) {
      ieee80211_mark_dfs(ic, chan);
      radio_note(ic, 39, "CAC timer on channel %u (%u MHz) stopped due to radar\n", chan->ic_ieee, chan->ic_freq);
    } else {
      radio_note(ic, 39, "CAC timer on channel %u (%u MHz) expired; no radar detected\n", chan->ic_ieee, chan->ic_freq);
    }
  }
  wlan_iterate_vap_list(ic, cac_expired_for_vap, nullptr);
}

void nol_timeout(PVOID, PVOID, PVOID, PVOID) {}

}  // namespace

void ieee80211_dfs_attach(ieee80211_radio* ic) {
  ic->ic_radar_flags |= IEEE80211_RADAR_ATTACHED;
  if (mgmt_radio_adapter(ic) == nullptr) return;  // no adapter to run timers on
  MpTimerInit(ic->ic_osdev, &ic->ic_cac_timer, cac_timeout, ic);
  MpTimerInit(ic->ic_osdev, &ic->ic_nol_timer, nol_timeout, ic);
}

void ieee80211_dfs_detach(ieee80211_radio* ic) {
  if (ic->ic_radar_flags & IEEE80211_RADAR_ATTACHED) {
    ic->ic_radar_flags &= (UCHAR)~IEEE80211_RADAR_ATTACHED;
    MpTimerCancel(&ic->ic_cac_timer);
  }
  MpTimerFree(&ic->ic_cac_timer);
  MpTimerFree(&ic->ic_nol_timer);
}

ULONG ieee80211_dfs_send_dfs_wait(ieee80211_radio* ic) {
  ULONG count = 0;
  const ULONG cur = ieee80211_chan_is_real(ic->ic_curchan) ? ic->ic_curchan->ic_freq : 0;
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr; vap = vap->iv_next) {
    const ULONG bss = ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_freq : 0;
    const ULONG state = vap->iv_state_info.iv_state;
    if (!serves_radar(vap)) {
      radio_note(ic, IEEE80211_MSG_DEBUG,
                 "%s[%d] NOT A HOSTAP/IBSS VAP , skip DFS (iv_opmode %d, iv_bsschan %d,  ic_freq %d)\n", __func__,
                 __LINE__, vap->iv_opmode, bss, cur);
    } else if (vap->iv_bsschan != ic->ic_curchan) {
      radio_note(ic, IEEE80211_MSG_DEBUG, "%s[%d] VAP chan mismatch vap %d ic %d\n", __func__, __LINE__, bss, cur);
    } else if (vap->iv_opmode == IEEE80211_M_IBSS && state == 2) {
      radio_note(ic, IEEE80211_MSG_DEBUG, "%s[%d] DONT send DFS_WAIT event for joining vaps\n", __func__, __LINE__);
    } else if (vap->iv_opmode == IEEE80211_M_HOSTAP && state <= 1) {
      radio_note(ic, IEEE80211_MSG_DEBUG, "%s[%d] DONT send DFS_WAIT event to vap state %d \n", __func__, __LINE__,
                 state);
    } else {
      ieee80211_state_event(vap, kEventDfsWait);
      ++count;
    }
  }
  return count;
}

int ieee80211_dfs_cac_start(ieee80211_radio* ic) {
  if (!needs_check(ic->ic_curchan)) return 1;
  if (ic->ic_radar_flags & IEEE80211_RADAR_SKIP_CAC) {
    radio_note(ic, IEEE80211_MSG_DEBUG, "%s ignore CAC by user %d \n", __func__, 1);
    return 1;
  }
  MpTimerCancel(&ic->ic_cac_timer);
  if (ieee80211_dfs_send_dfs_wait(ic) == 0) return 0;
  const ULONG seconds = ieee80211_get_cac_timeout(ic, ic->ic_curchan);
  radio_note(ic, IEEE80211_MSG_DEBUG, "cac_start chan %d timeout %d sec, curr time: %d sec\n", ic->ic_curchan->ic_freq,
             seconds, uptime_seconds());
  ic->ic_radar_flags |= IEEE80211_RADAR_CAC_RUNNING;
  MpTimerSet(&ic->ic_cac_timer, seconds * 1000);
  return 0;
}

void ieee80211_dfs_cac_stop(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ieee80211_channel* chan = dfs_get_radar_detecting_channel(ic))
    radio_note(ic, IEEE80211_MSG_DEBUG, "%s[%d] Stopping CAC Timer %d\n", __func__, __LINE__, chan->ic_freq);
  MpTimerCancel(&ic->ic_cac_timer);
  ic->ic_radar_flags &= (UCHAR)~IEEE80211_RADAR_CAC_RUNNING;
}

void ieee80211_dfs_cac_cancel(ieee80211_radio* ic) {
  for (ieee80211_vap* vap = ic->ic_vap_list.tqh_first; vap != nullptr; vap = vap->iv_next) {
    if (vap->iv_state_info.iv_state == IEEE80211_VAP_STATE_DFS_WAIT) ieee80211_dfs_cac_stop(vap);
  }
}

namespace {
// The radio's generic slots of the radar-detection component take (radio, channel record).
template <void (*Fn)(ieee80211_radio*, ieee80211_channel*)>
LONG_PTR channel_slot(void* ic, ...) {
  va_list ap;
  va_start(ap, ic);
  ieee80211_channel* chan = va_arg(ap, ieee80211_channel*);
  va_end(ap);
  Fn(static_cast<ieee80211_radio*>(ic), chan);
  return 0;
}
}  // namespace

const ieee80211_op_generic ieee80211_mark_dfs_slot = channel_slot<ieee80211_mark_dfs>;
const ieee80211_op_generic ieee80211_clear_chan_dfs_flags_slot = channel_slot<ieee80211_clear_chan_dfs_flags>;
