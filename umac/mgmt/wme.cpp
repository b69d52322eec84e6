// WME parameters.
#include "core/adapter.h"
#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/wme.h"

namespace {

// One access category's settings; the two logcw fields are exponents of two, so 4 and 10 give a
// window from 15 to 1023 slots.
struct AcRow {
  UCHAR aifsn, logcwmin, logcwmax;
  USHORT txop;
};

// Mode classes: 0 for modes 0, 1, 3 and 7 to 24; 1 for 11B and FH; 2 for the turbo modes.
ULONG mode_class(ULONG mode) {
  // This test comes first because class 0 is the fallback for whatever neither test names,
  // including the 0 that vap_mode gives without a real channel.
  if (mode == IEEE80211_MODE_11B || mode == IEEE80211_MODE_FH) return 1;
  if (mode == IEEE80211_MODE_TURBO_A || mode == IEEE80211_MODE_TURBO_G) return 2;
  return 0;
}

// Indexed [access category][mode class], so the rows must keep the order of the WME_AC_* numbers.
// An access point uses these rows for its own transmissions.
const AcRow kChan[4][3] = {
    {{3, 4, 6, 0}, {3, 5, 7, 0}, {2, 3, 5, 0}},          // BE
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}},       // BK
    {{1, 3, 4, 94}, {1, 4, 5, 188}, {1, 2, 3, 94}},      // VI
    {{1, 2, 3, 47}, {1, 3, 4, 102}, {1, 2, 2, 47}},      // VO
};
// The set for the BSS, and also the own transmit set of a vap that is not an access point. Best
// effort here keeps logcwmax 10, where kChan stops at 5 to 7.
const AcRow kBss[4][3] = {
    {{3, 4, 10, 0}, {3, 5, 10, 0}, {2, 3, 10, 0}},
    {{7, 4, 10, 0}, {7, 5, 10, 0}, {7, 3, 10, 0}},
    {{2, 3, 4, 94}, {2, 4, 5, 188}, {2, 2, 3, 94}},
    {{2, 2, 3, 47}, {2, 3, 4, 102}, {1, 2, 2, 47}},
};

// The split differs from mode_class: TURBO_G has no row of its own here and takes the last one.
AcRow aggressive_be(ULONG mode) {
  if (mode == IEEE80211_MODE_11B || mode == IEEE80211_MODE_FH) return {2, 5, 10, 64};
  if (mode == IEEE80211_MODE_TURBO_A) return {1, 3, 10, 64};
  return {2, 4, 10, 64};
}

UCHAR be_cwmin(ULONG mode) { return (mode == IEEE80211_MODE_11B || mode == IEEE80211_MODE_FH) ? 4 : 3; }

// The tables have no acm column, so loading a row also clears that flag.
void set(ieee80211_wme_ac* a, const AcRow& r) {
  a->acm = 0;
  a->aifsn = r.aifsn;
  a->logcwmin = r.logcwmin;
  a->logcwmax = r.logcwmax;
  a->txoplimit = r.txop;
}

ULONG vap_mode(ieee80211_vap* vap) {
  const ieee80211_channel* c = vap->iv_bsschan;
  if (!ieee80211_chan_is_real(c)) return 0;
  return ieee80211_chan2mode(c);
}

struct NodeSearch {
  ieee80211_vap* vap;
  USHORT flag;
  bool found;
};

// The walk covers the nodes of the whole radio, so the callback compares the vap itself. It only
// ever sets found, so a later node without the flag cannot undo a match.
bool vap_has_node_with(ieee80211_vap* vap, USHORT flag) {
  NodeSearch s{vap, flag, false};
  ieee80211_iterate_node(
      vap->iv_ic,
      [](void* arg, ieee80211_node* ni) {
        auto* q = static_cast<NodeSearch*>(arg);
        if (ni->ni_vap == q->vap && (ni->ni_ext_flags & q->flag)) q->found = true;
      },
      &s);
  return s.found;
}

// An access point's updates run synchronised with the NIC's interrupt when the NIC has one.
struct Synchronized {
  ieee80211_vap* vap;
  int (*routine)(ieee80211_vap*);
  int result;
};

BOOLEAN run_synchronized(NDIS_HANDLE context) {
  auto* s = static_cast<Synchronized*>(context);
  s->result = s->routine(s->vap);
  return TRUE;
}

int run_locked(ieee80211_vap* vap, int (*routine)(ieee80211_vap*)) {
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    PADAPTER adapter = mgmt_radio_adapter(vap->iv_ic);
    NDIS_HANDLE interrupt = adapter != nullptr ? MpGetInterruptHandle(adapter) : nullptr;
    if (interrupt != nullptr) {
      // The request can live on this stack because the synchronised call returns only after
      // run_synchronized has stored the result.
      Synchronized s{vap, routine, 0};
      NdisMSynchronizeWithInterruptEx(interrupt, 0, run_synchronized, &s);
      return s.result;
    }
  }
  return routine(vap);
}

void bump_count(ieee80211_vap* vap) {
  ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
  // Keeps bit 7, clears bits 4 to 6 and counts modulo 16 in the low four bits: 0x83 becomes 0x84,
  // and 0x8F wraps to 0x80.
  w->wme_bss_param_count = (UCHAR)((w->wme_bss_param_count & 0x80) | ((w->wme_bss_param_count + 1) & 0x0F));
  ieee80211_vap_word_set(&vap->iv_flags, 1u << 29);  // the beacon carries the new element
}

int updateparams_locked(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_wme_state* w = &ic->ic_wme;
  ULONG mode = vap_mode(vap);
  // Each update starts again from the configured values, so overrides from an earlier run vanish
  // once their condition no longer holds.
  for (int ac = 0; ac < 4; ++ac) {
    w->wme_chan_eff[ac] = w->wme_chan_params[ac];
    w->wme_bss_eff[ac] = w->wme_bss_params[ac];
  }
  bool sta_like = vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_STA;
  bool non_qos_bss = false;
  if (sta_like) {
    ieee80211_node* bss = ieee80211_ref_bss_node(vap);
    // Having no BSS node counts as a BSS without QoS.
    non_qos_bss = bss == nullptr || !(bss->ni_flags & IEEE80211_NODE_QOS);
    ieee80211_free_node(bss);
  }
  if ((vap->iv_opmode == IEEE80211_M_HOSTAP && (w->wme_flags & 1)) || non_qos_bss ||
      !(vap->iv_flags2 & IEEE80211_FEATURE_WMM)) {
    // Best effort takes the aggressive row in both sets, but its txop of 64 applies only while a
    // node of this vap carries the flag; otherwise it is 0. The acm flag stays as copied.
    bool found = vap_has_node_with(vap, IEEE80211_NODE_BE_TXOP);
    if (mode < 25) {
      AcRow r = aggressive_be(mode);
      for (ieee80211_wme_ac* a : {&w->wme_chan_eff[WME_AC_BE], &w->wme_bss_eff[WME_AC_BE]}) {
        a->aifsn = r.aifsn;
        a->logcwmin = r.logcwmin;
        a->logcwmax = r.logcwmax;
        a->txoplimit = found ? r.txop : 0;
      }
    }
  }
  // Must follow the aggressive row, since it lowers that row's logcwmin: from 5 to 4 for 11B, from
  // 4 to 3 for the default row. It tests the radio's mode, not the vap's.
  if (ic->ic_opmode == IEEE80211_M_HOSTAP && ic->ic_sta_assoc < 2 && (w->wme_flags & 1) && mode < 25) {
    w->wme_chan_eff[WME_AC_BE].logcwmin = be_cwmin(mode);
    w->wme_bss_eff[WME_AC_BE].logcwmin = be_cwmin(mode);
  }
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) bump_count(vap);
  // Clears only the transmit copy; wme_bss_eff keeps its video limit. It has to precede
  // ic_wmm_update, which is called once the effective values are final.
  if (vap->iv_opmode == IEEE80211_M_STA && !(ic->ic_radio_flags & 0x10u)) w->wme_chan_eff[WME_AC_VI].txoplimit = 0;
  if (ic->ic_wmm_update != nullptr) ic->ic_wmm_update(ic);
  mgmt_note(vap, 10, "WME params updated, cap_info 0x%x\n",
            (ULONG)(vap->iv_opmode == IEEE80211_M_STA ? w->wme_qos_info : w->wme_bss_param_count));
  return 1;
}

}  // namespace

void ieee80211_wme_init_params(ieee80211_vap* vap) {
  if (!(vap->iv_ic->ic_radio_caps & IEEE80211_C_WMM)) return;
  // Modes from 25 up have no defaults here, so the radio's current parameters stay untouched.
  if (vap_mode(vap) >= 25) return;
  // The radio's parameters are shared with the updates of the other vaps (an association, a timer): they are
  // reset and derived under the same synchronisation.
  run_locked(vap, [](ieee80211_vap* v) {
    ieee80211_wme_state* w = &v->iv_ic->ic_wme;
    const ULONG cls = mode_class(vap_mode(v));
    for (int ac = 0; ac < 4; ++ac) {
      set(&w->wme_chan_params[ac], v->iv_opmode == IEEE80211_M_HOSTAP ? kChan[ac][cls] : kBss[ac][cls]);
      set(&w->wme_bss_params[ac], kBss[ac][cls]);
    }
    ieee80211_node* bss = ieee80211_ref_bss_node(v);
    // A tenth of the beacon interval, rounded down: 100 gives 10. Without a BSS node the previous
    // value stays.
    if (bss != nullptr) w->wme_hipri_switch_hysteresis = (ULONG)bss->ni_intval * 10 / 100;
    ieee80211_free_node(bss);
    return updateparams_locked(v);
  });
}

// Returns 0 when the radio lacks WMM, otherwise 1 from the update.
int ieee80211_wme_updateparams(ieee80211_vap* vap) {
  if (!(vap->iv_ic->ic_radio_caps & IEEE80211_C_WMM)) return 0;
  return run_locked(vap, updateparams_locked);
}

// Announces the current parameters again without deriving them: an access point's count advances
// and the radio's hook runs, but the effective sets stay as they are. Unlike
// ieee80211_wme_updateparams, a radio without WMM yields 1; only a null vap yields 0.
int ieee80211_wme_updateinfo(ieee80211_vap* vap) {
  if (vap == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s, vap is NULL", __func__);
    return 0;
  }
  if (!(vap->iv_ic->ic_radio_caps & IEEE80211_C_WMM)) return 1;
  return run_locked(vap, [](ieee80211_vap* v) {
    ieee80211_radio* ic = v->iv_ic;
    if (v->iv_opmode == IEEE80211_M_HOSTAP) bump_count(v);
    if (ic->ic_wmm_update != nullptr) ic->ic_wmm_update(ic);
    mgmt_note(v, 10, "WME info updated, cap_info 0x%x\n", (ULONG)ic->ic_wme.wme_bss_param_count);
    return 1;
  });
}
