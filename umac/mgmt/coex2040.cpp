// 20/40 MHz BSS coexistence of an access point on a 2.4-GHz HT40 channel: the stations' coexistence reports, the
// switch of the BSS between HT20 and HT40 and the width change of its peers, the 20-to-40 timer that widens the BSS
// again after a quiet period; beside it the node's phy mode by width and the radio's ERP flags.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"

namespace {

constexpr ULONG kChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40;
constexpr ULONG kChanVhtAny = 0x00F00000u;
constexpr USHORT kHtCap40 = 0x0002;

ULONG vap_width(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (vap->iv_chwidth != 255) return vap->iv_chwidth;
  return ic->ic_get_chan_width != nullptr && vap->iv_bsschan != nullptr ? (ULONG)ic->ic_get_chan_width(vap->iv_bsschan)
                                                                       : 0;
}

void arm_timer(ieee80211_vap* vap) {
  if (vap->iv_ht40_timer != nullptr) MpTimerSet(&vap->iv_ht40_timer, IEEE80211_HT20_TO_40_MS);
  vap->iv_ht40_timer_armed = 1;
}

struct IntolCount {
  ULONG count;
};

void ieee80211_count_ht40_intol_iter(void* arg, ieee80211_node* ni) {
  auto* c = static_cast<IntolCount*>(arg);
  if (ni->ni_associd != 0 && (ni->ni_flags & IEEE80211_NODE_HT) &&
      (ni->ni_flags & (IEEE80211_NODE_40_INTOLERANT | IEEE80211_NODE_COEX_40INTOL)))
    c->count++;
}

// The coexistence mark changes with an atomic operation: other bits of the word change on other threads.
void set_coex_mark(ieee80211_node* ni, bool on) {
  if (on)
    __atomic_fetch_or(&ni->ni_flags, IEEE80211_NODE_COEX_40INTOL, __ATOMIC_RELAXED);
  else
    __atomic_fetch_and(&ni->ni_flags, ~IEEE80211_NODE_COEX_40INTOL, __ATOMIC_RELAXED);
}

void ieee80211_node_clear_40intol_iter(void*, ieee80211_node* ni) { set_coex_mark(ni, false); }

// The vap's 20/40 state (the stations' coexistence marks, the BSS width and the 20-to-40 timer's armed word) moves
// under the vap's second spin lock, which nothing else takes: a coexistence report, the timer's widening and the
// join of an intolerant station each count the marks and switch the BSS as one step. Without it the timer could
// clear a mark that a report had just set and widen the BSS after the report's switch found nothing to narrow.
// The lock is the outermost one on these paths: the switch takes the node table's and the beacon's locks inside.
class CoexLock {
 public:
  explicit CoexLock(ieee80211_vap* vap) : vap_(vap) { NdisAcquireSpinLock(&vap_->iv_lock2); }
  ~CoexLock() { NdisReleaseSpinLock(&vap_->iv_lock2); }
  CoexLock(const CoexLock&) = delete;
  CoexLock& operator=(const CoexLock&) = delete;

 private:
  ieee80211_vap* vap_;
};

void change_cw_locked(ieee80211_vap* vap);

void peer_channel_width_change(void* arg, ieee80211_node* ni) {
  auto* vap = static_cast<ieee80211_vap*>(arg);
  const ULONG width = vap->iv_chwidth;
  if (ni->ni_associd == 0 || ni->ni_chwidth == width) return;
  mgmt_note(vap, 31, "try to change node channel width from %d to %d.\n", (int)ni->ni_chwidth, (int)width);
  if (!ieee80211_node_supports_chwidth(ni, width)) {
    mgmt_note(vap, 31, "ingore the operation because current node phymode %d can not support.\n", (int)ni->ni_phymode);
    return;
  }
  ieee80211_action_mgt_args args{IEEE80211_ACTION_CAT_HT, IEEE80211_ACTION_HT_TXCHWIDTH, 0, 0, 0};
  ieee80211_send_action(ni, &args, nullptr);
  ni->ni_chwidth = width;
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_chwidth_change != nullptr) ic->ic_chwidth_change(ni);
}

}  // namespace

namespace {

constexpr ULONG kAffectedRangeMhz = 25;  // either side of the 40-MHz channel's centre

// The centre frequency of the BSS's 40-MHz channel (the one it runs on, or the one it would widen to); 0 without.
ULONG bss_40mhz_centre(ieee80211_vap* vap, ULONG number) {
  const ieee80211_channel* c = vap->iv_bsschan;
  if (!ieee80211_chan_is_real(c) || !(c->ic_flags & IEEE80211_CHAN_HT40)) c = vap->iv_obsschan;
  if (!ieee80211_chan_is_real(c) || !(c->ic_flags & IEEE80211_CHAN_HT40))
    c = ieee80211_find_dot11_channel(vap->iv_ic, number, IEEE80211_MODE_11NG_HT40);
  if (!ieee80211_chan_is_real(c) || !(c->ic_flags & IEEE80211_CHAN_HT40)) return 0;
  return (c->ic_flags & IEEE80211_CHAN_HT40PLUS) ? c->ic_freq + 10u : c->ic_freq - 10u;
}

}  // namespace

int bss_intol_channel_check(ieee80211_node* ni, const UCHAR* ie, ULONG avail) {
  if (ie == nullptr || avail < 2 || ie[1] < 2) return 0;
  // The report's own length may claim more than the frame holds: only channels that are there count.
  ULONG count = (ULONG)ie[1] - 1;
  if (avail < 3) return 0;
  if (count > avail - 3) count = avail - 3;
  ieee80211_radio* ic = ni->ni_ic != nullptr ? ni->ni_ic : ni->ni_vap->iv_ic;
  const ULONG own = ni->ni_chan != nullptr ? ni->ni_chan->ic_ieee : 0;
  const bool own_5g = own > 15;
  // On 2.4 GHz a 20-MHz BSS matters only inside the 40-MHz affected range of the BSS; without a 40-MHz channel
  // there is no such range.
  const ULONG centre = own_5g ? 0 : bss_40mhz_centre(ni->ni_vap, own);
  if (!own_5g && centre == 0) return 0;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG c = ie[3 + i];
    if ((c > 15) != own_5g || c == own) continue;
    if (!own_5g) {
      const ULONG freq = ieee80211_ieee2mhz(c, IEEE80211_CHAN_2GHZ);
      if (freq + kAffectedRangeMhz < centre || freq > centre + kAffectedRangeMhz) continue;
    }
    for (ULONG k = 0; k < ic->ic_channel_count && k < IEEE80211_CHAN_MAX; ++k) {
      if (ic->ic_channels[k].ic_ieee == c) {
        mgmt_note(ni->ni_vap, 5, "Found intolerant channel %d, ni_chan %d\n", (int)c, (int)own);
        return 1;
      }
    }
  }
  return 0;
}

void ieee80211_recv_2040_coex(ieee80211_node* ni, const UCHAR* body, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap->iv_opmode != IEEE80211_M_HOSTAP || !(ni->ni_flags & IEEE80211_NODE_HT)) return;
  const UCHAR info = len > 4 ? body[4] : 0;
  mgmt_note(vap, 5,
            "Element 0\ninf request = %d\t40 intolerant = %d\t20 width req = %d\tobss exempt req = %d\tobss exempt grant = "
            "%d\n",
            info & 1, (info >> 1) & 1, (info >> 2) & 1, (info >> 3) & 1, (info >> 4) & 1);
  const bool asks = (len >= 9 && bss_intol_channel_check(ni, body + 5, len - 5)) || (info & 0x06) != 0;
  CoexLock lock(vap);
  if (asks) {
    mgmt_note(vap, 31, "2040 coex action request ht20\n");
    set_coex_mark(ni, true);
    if (vap->iv_ht40_timer != nullptr) MpTimerCancel(&vap->iv_ht40_timer);
    change_cw_locked(vap);
    arm_timer(vap);
    return;
  }
  mgmt_note(vap, 31, "2040 coex action not request ht20\n");
  set_coex_mark(ni, false);
  if (vap_width(vap) == 0 && !vap->iv_ht40_timer_armed) arm_timer(vap);
}

void ieee80211_2ght20to40_timeout(PVOID, PVOID context, PVOID, PVOID) {
  auto* vap = static_cast<ieee80211_vap*>(context);
  mgmt_note(vap, 31, "2ght20to40 timer callback\n");
  CoexLock lock(vap);
  // With stations left or not: the switch widens the BSS only when no intolerant station remains. Nothing else
  // would widen it later, so a BSS whose last intolerant station (or last station asking for 20 MHz) has gone
  // would otherwise stay narrow until it restarts.
  mgmt_note(vap, 31, "try to switch to ht40\n");
  ieee80211_iterate_station_list(vap, 1, ieee80211_node_clear_40intol_iter, vap);
  change_cw_locked(vap);
  vap->iv_ht40_timer_armed = 0;
}

void ieee80211_ht40_intolerant_joined(ieee80211_vap* vap) {
  CoexLock lock(vap);
  if (vap->iv_ht40_timer != nullptr) MpTimerCancel(&vap->iv_ht40_timer);
  vap->iv_ht40_timer_armed = 0;
  change_cw_locked(vap);
}

void ieee80211_ht40_intolerant_left(ieee80211_vap* vap) {
  CoexLock lock(vap);
  if (!vap->iv_ht40_timer_armed) arm_timer(vap);
}

void ieee80211_change_cw(ieee80211_vap* vap) {
  if (vap == nullptr || vap->iv_ic == nullptr) return;
  CoexLock lock(vap);
  change_cw_locked(vap);
}

namespace {

void change_cw_locked(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  if (ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE) return;
  const ULONG width = vap_width(vap);
  IntolCount intol{0};
  ieee80211_iterate_node(ic, ieee80211_count_ht40_intol_iter, &intol);
  const bool ap = vap->iv_opmode == IEEE80211_M_HOSTAP;
  if (!ap || vap->iv_bsschan == nullptr) return;
  const ULONG number = vap->iv_bsschan->ic_ieee;
  const char* done = nullptr;
  if (width == 1 && intol.count != 0) {
    ieee80211_channel* c = ieee80211_find_dot11_channel(ic, number, IEEE80211_MODE_11NG_HT20);
    if (c == nullptr) return;
    wlan_set_desired_phymode(vap, IEEE80211_MODE_11NG_HT20);
    vap->iv_des_chan[IEEE80211_MODE_11NG_HT20] = c;
    ieee80211_set_channel(ic, c);
    vap->iv_bsschan = c;
    vap->iv_chwidth = 0;
    vap->iv_sec_chan = 1;
    done = "switch to ht20 bss\n";
  } else if (width == 0 && intol.count == 0 && ic->ic_ht40_2g_allowed) {
    // Only where the radio allows 40 MHz on 2.4 GHz: elsewhere the BSS was never 40 MHz wide, and the HT40 form of
    // its channel, which the radio's table still lists, is not one it may use.
    // Back to the 40-MHz channel the BSS was started on (or started for) when it has one: its secondary channel is
    // the one the start checked, where any HT40 channel of the number might lie on the other side.
    ieee80211_channel* c = vap->iv_obsschan;
    if (!ieee80211_chan_is_real(c) || !(c->ic_flags & IEEE80211_CHAN_HT40) || c->ic_ieee != number)
      c = ieee80211_find_dot11_channel(ic, number, IEEE80211_MODE_11NG_HT40);
    if (c == nullptr) return;
    const ULONG mode = ieee80211_chan2mode(c);
    wlan_set_desired_phymode(vap, mode);
    if (mode < IEEE80211_MODE_MAX) vap->iv_des_chan[mode] = c;
    ieee80211_set_channel(ic, c);
    vap->iv_chwidth = 1;
    vap->iv_bsschan = c;
    if (c->ic_flags & IEEE80211_CHAN_HT40PLUS)
      vap->iv_sec_chan = 2;
    else if (c->ic_flags & IEEE80211_CHAN_HT40MINUS)
      vap->iv_sec_chan = 3;
    done = "switch to ht40 bss\n";
  } else {
    return;
  }
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_beacon_template_update(bss);
    ieee80211_prb_rsp_template_update(bss);
    ieee80211_free_node(bss);
  }
  ieee80211_iterate_station_list(vap, 1, peer_channel_width_change, vap);
  mgmt_note(vap, 31, "%s", done);
}

}  // namespace

int ieee80211_node_supports_chwidth(ieee80211_node* ni, ULONG width) {
  const ULONG mode = ni->ni_phymode;
  if (ni->ni_flags & IEEE80211_NODE_VHT) {
    if (mode == IEEE80211_MODE_11AC_VHT20 || mode == IEEE80211_MODE_11AC_VHT20_2G) return width == 0;
    if (mode == IEEE80211_MODE_11AC_VHT40 || mode == IEEE80211_MODE_11AC_VHT40_2G) return width <= 1;
    if (mode == IEEE80211_MODE_11AC_VHT80 || mode == IEEE80211_MODE_11AC_VHT80_2G) return width <= 2;
    return 0;
  }
  if (!(ni->ni_flags & IEEE80211_NODE_HT)) return width == 0;
  if (mode == IEEE80211_MODE_11NA_HT20 || mode == IEEE80211_MODE_11NG_HT20) return width == 0;
  if (mode == IEEE80211_MODE_11NG_HT40 || mode == IEEE80211_MODE_11NA_HT40) return width <= 1;
  return 0;
}

void ieee80211_update_ht_vht_phymode(ieee80211_radio* ic, ieee80211_node* ni) {
  const ieee80211_channel* cur = ic->ic_curchan;
  const ULONG flags = cur != nullptr ? cur->ic_flags : 0;
  const bool vht = (ni->ni_flags & IEEE80211_NODE_VHT) != 0;
  const bool ht = (ni->ni_flags & IEEE80211_NODE_HT) != 0;
  const ULONG w = ni->ni_chwidth;
  if (flags & IEEE80211_CHAN_5GHZ) {
    static const ULONG kVht[3] = {IEEE80211_MODE_11AC_VHT20, IEEE80211_MODE_11AC_VHT40, IEEE80211_MODE_11AC_VHT80};
    if (vht) {
      if (w <= 2) ni->ni_phymode = kVht[w];
    } else if (ht) {
      if (w <= 1) ni->ni_phymode = w == 0 ? IEEE80211_MODE_11NA_HT20 : IEEE80211_MODE_11NA_HT40;
    } else {
      ni->ni_chwidth = 0;
    }
    return;
  }
  if (ht) {
    if (w == 1) {
      ni->ni_phymode = IEEE80211_MODE_11NG_HT40;
    } else if (w == 0) {
      ieee80211_vap* vap = ni->ni_vap;
      const ieee80211_channel* obss = vap != nullptr ? vap->iv_obsschan : nullptr;
      if (obss != nullptr && (obss->ic_flags & IEEE80211_CHAN_HT40) && (ni->ni_htcap & kHtCap40)) {
        mgmt_note(vap, 63,
                  "node has the capability of ht40, upgrade the phymode to ht40 for supporting ht20 to ht40.\n");
        ni->ni_phymode = IEEE80211_MODE_11NG_HT40;
      } else {
        ni->ni_phymode = IEEE80211_MODE_11NG_HT20;
      }
    }
    return;
  }
  if (vht) {
    static const ULONG kVht2g[3] = {IEEE80211_MODE_11AC_VHT20_2G, IEEE80211_MODE_11AC_VHT40_2G,
                                    IEEE80211_MODE_11AC_VHT80_2G};
    if (w <= 2) ni->ni_phymode = kVht2g[w];
    return;
  }
  ni->ni_chwidth = 0;
}

void ieee80211_set_short_slot(ieee80211_radio* ic, int on) {
  if (on)
    ic->ic_radio_flags.set(IEEE80211_F_SHSLOT);
  else
    ic->ic_radio_flags.clear(IEEE80211_F_SHSLOT);
  if (ic->ic_set_slot_time != nullptr) ic->ic_set_slot_time(ic);
}

void ieee80211_reset_erp_flags(ieee80211_radio* ic, ULONG mode, ULONG opmode) {
  ic->ic_radio_flags.clear(IEEE80211_F_USEPROT);
  auto is_g = [](ULONG m) { return m == IEEE80211_MODE_11G || m == IEEE80211_MODE_TURBO_G; };
  if (is_g(mode) != is_g(ic->ic_curmode)) {
    ic->ic_nonerpsta = 0;
    ic->ic_longslotsta = 0;
  }
  const ULONG f = ic->ic_curchan != nullptr ? ic->ic_curchan->ic_flags : 0;
  auto all = [f](ULONG bits) { return (f & bits) == bits; };
  const bool a_ofdm = all(IEEE80211_CHAN_A);
  const bool a_ht = (f & IEEE80211_CHAN_5GHZ) && (f & kChanHtAny);
  bool slot = false;
  if (opmode != IEEE80211_M_IBSS) {
    if (a_ofdm || a_ht || (f & kChanVhtAny)) {
      slot = true;
    } else {
      const bool g = all(IEEE80211_CHAN_PUREG) || all(IEEE80211_CHAN_G) || ((f & IEEE80211_CHAN_2GHZ) && (f & kChanHtAny));
      slot = g && (opmode == IEEE80211_M_HOSTAP || opmode == IEEE80211_M_BTAMP) && (ic->ic_cap_flags & IEEE80211_CAP_SHSLOT);
    }
  }
  if (slot)
    ic->ic_radio_flags.set(IEEE80211_F_SHSLOT);
  else
    ic->ic_radio_flags.clear(IEEE80211_F_SHSLOT);
  if (ic->ic_set_slot_time != nullptr) ic->ic_set_slot_time(ic);
  if (a_ofdm || a_ht || (ic->ic_cap_flags & IEEE80211_CAP_SHPREAMBLE))
    ic->ic_radio_flags.change(IEEE80211_F_SHPREAMBLE, IEEE80211_F_USEBARKER);
  else
    ic->ic_radio_flags.change(IEEE80211_F_USEBARKER, IEEE80211_F_SHPREAMBLE);
}

// The radio's phy-mode setter and the BSS creation know this routine by its shorter name.
void ieee80211_reset_erp(ieee80211_radio* ic, ULONG mode, ULONG opmode) { ieee80211_reset_erp_flags(ic, mode, opmode); }
