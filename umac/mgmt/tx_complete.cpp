// Transmit classification (user priority to access category with the admission-control downgrade) and the
// completion of transmitted management frames (statistics, station supervision, callbacks, release).
#include <type_traits>

#include "platform/ndis/ndis.h"
#include "umac/core/debug_print.h"
#include "umac/core/radio.h"
#include "umac/mgmt/wbuf_header.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/rx_input.h"

namespace {

constexpr UCHAR kAcBe = 0, kAcBk = 1, kAcVi = 2, kAcVo = 3;

void release_wbuf_internal(ieee80211_node* ni, mgmt_buf* buf, mgmt_tx_status* ts) {
  ieee80211_vap* vap = ni->ni_vap;
  if (ts->ts_flags == 0) ni->ni_inact = ni->ni_inact_reload;
  // Nobody above hears of frames of a vap being deleted. During a reset of the adapter the vap's state machines
  // hear nothing of the frame either; its owner still does (below), since the vap keeps running through the reset
  // and the owner's request would otherwise stay open until the vap went.
  const bool deleted = vap == nullptr || (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_DELETED);
  const bool in_reset = !deleted && mgmt_adapter_in_dot11_reset(vap->iv_ic);
  if (deleted || in_reset) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "%s vap is null node ni 0x%p\n", __func__, (void*)ni);
  }
  if (!deleted && buf->length >= 24) {
    const UCHAR* wh = wbuf_header(buf);
    if (!in_reset) {
      if (wh[0] != MGMT_FC0_BEACON) {
        if ((vap->iv_input_events & MGMT_INPUT_EVENT_TX_PWRMGT) && (buf->flags & MGMT_BUF_F_PWRMGT)) {
          ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_TX_PWRMGT, wh, ni, ts->ts_flags);
        } else if (vap->iv_input_events & MGMT_INPUT_EVENT_TX) {
          ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_TX, wh, ni, ts->ts_flags);
        }
        if (buf->flags & MGMT_BUF_F_EVENT_800) {
          ieee80211_vap_deliver_input_event(vap, MGMT_INPUT_EVENT_TX_800, wh, ni, ts->ts_flags);
        }
      }
      ieee80211_tx_update_stats(vap, buf, wh, wh[0] & 0x0C, wh[0] & 0xF0, ts);
    }
    // The frame's owner hears of it under a hold of the vap's owner link: once the owner let go of the vap it has
    // ended its outstanding frames itself (and may be gone), and a let-go waits for a telling under way.
    ieee80211_os_hold hold;
    ieee80211_vap_os_hold(vap, &hold, false);
    if (!hold.let_go) {
      mgmt_os_release_wbuf(vap, buf, ts);
      if (buf->complete != nullptr) buf->complete(vap, buf, buf->complete_arg, wh + 4, wh + 10, wh + 16, ts->ts_flags);
    }
    ieee80211_vap_os_unhold(vap->iv_ic, &hold);
  }
  buf->failed = ts->ts_flags != 0;
  mgmt_buf_free(buf);
}

}  // namespace

// Transmit completions of several vaps and radios arrive on several threads: the counters add atomically.
template <typename T>
inline void Count(T& counter, std::type_identity_t<T> amount = 1) {
  __atomic_fetch_add(&counter, amount, __ATOMIC_RELAXED);
}

void ieee80211_tx_update_stats(ieee80211_vap* vap, mgmt_buf* buf, const UCHAR* wh, ULONG type, ULONG subtype,
                               mgmt_tx_status* ts) {
  ieee80211_tx_update_stats_len(vap, buf->length, buf->ac, wh, type, subtype, ts);
}

void ieee80211_tx_update_stats_len(ieee80211_vap* vap, ULONG length, ULONG ac, const UCHAR* wh, ULONG type,
                                   ULONG subtype, mgmt_tx_status* ts) {
  ieee80211_radio* ic = vap->iv_ic;
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  int mc = mgmt_is_group(wh + 4) ? 1 : 0;
  if (ts->ts_flags == 0) {
    Count(vap->iv_stats.is_tx_frames[mc]);
    Count(vap->iv_stats.is_tx_bytes[mc], length);
    if (type == 0x08 && ic->ic_radio_state == 0 && subtype != 0x40 && subtype != 0xC0) {
      vap->iv_stats.iv_last_traffic = (ULONGLONG)t.QuadPart;
    }
  }
  if (const USHORT mode = ic->ic_curmode; mode < 25) {
    auto& ps = ic->ic_phy_stats[mode];
    if (ts->ts_flags != 0) {
      if (ts->ts_flags & MGMT_TX_FAILED_RETRIES) Count(ps.excessive_retries);
      else Count(ps.tx_errors);
      Count(ps.tx_failed);
    } else {
      Count(ps.tx_frames);
      if (mc) Count(ps.tx_mcast);
      if (ts->ts_retries >= 1) Count(ps.tx_retried);
      if (ts->ts_retries > 1) Count(ps.tx_multi_retried);
      if (ac == 2 || ac == 3) Count(ic->ic_tx_vi_vo);
    }
  }
  if (ic->ic_radio_state == 0 && (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS)) {
    // The bss is only compared, under the node table's lock that keeps it: no reference taken and dropped per frame.
    auto to_bss = [](void* arg, ieee80211_vap*, const ieee80211_node* bss) {
      return mgmt_addr_eq((const UCHAR*)arg, bss->ni_bssid);
    };
    if (ieee80211_bss_node_pick(vap, to_bss, (void*)(wh + 4), nullptr)) {
      vap->iv_stats.iv_last_ap_frame = (ULONGLONG)t.QuadPart;
      if (!mgmt_is_bcast(wh + 16)) vap->iv_stats.iv_last_unicast_ap_frame = (ULONGLONG)t.QuadPart;
    }
  }
}

namespace {
// The WMM power-save test arrangement of a station vap: its flag 0x20000000 with option 0x2000.
bool wmmps_test_arrangement(const ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_STA && (ieee80211_vap_word(&vap->iv_flags) & 0x20000000u) &&
         (vap->iv_options & 0x2000u);
}
}  // namespace

int ieee80211_classify_tx_ac(ieee80211_node* ni, mgmt_buf* buf, int wmmps_test) {
  ieee80211_vap* vap = ni->ni_vap;
  if (buf->flags & MGMT_BUF_F_VOICE) {
    buf->tid = 7;
    buf->ac = kAcVo;
    return 0;
  }
  UCHAR up = buf->user_priority & 7;
  UCHAR ac;
  switch (up) {
    case 1:
    case 2:
      ac = kAcBk;
      if (wmmps_test) {
        mgmt_note(vap, 10, "for wmmps certificate test, need restore BK userpriorty %d as 1\n", (int)up);
        up = 1;
      }
      break;
    case 4:
    case 5: ac = kAcVi; break;
    case 6:
    case 7: ac = kAcVo; break;
    default: ac = kAcBe; break;
  }
  if (!(ni->ni_flags & IEEE80211_NODE_QOS)) {
    buf->ac = 0;
    buf->tid = 0;
    return 0;
  }
  // Under the test arrangement, untagged best-effort traffic goes as background.
  if (wmmps_test_arrangement(vap) && ac == kAcBe && up == 0) {
    ac = kAcBk;
    up = 1;
  }
  if (vap->iv_opmode == IEEE80211_M_STA && ac != kAcBk) {
    const ieee80211_wme_state* w = &vap->iv_ic->ic_wme;
    UCHAR orig = ac;
    while (w->wme_bss_params[ac].acm && !vap->iv_ic->ic_admit_override) {
      if (ac == kAcVi) {
        ac = kAcBe;
      } else if (ac == kAcBe) {
        ac = kAcBk;
        break;
      } else if (ac == kAcVo) {
        ac = kAcVi;
      } else {
        break;
      }
    }
    if (ac != orig) {
      static const UCHAR kUp[4] = {0, 1, 5, 6};
      up = kUp[ac];
    }
  }
  buf->ac = ac;
  buf->tid = up;
  return 0;
}

namespace {

// A deauthentication (the previous authentication is no longer valid) to the address, sent for a temporary node so
// that it does not hold the station's own node.
void send_deauth_to(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_node* tmp = ieee80211_dup_bss(vap, mac);
  if (tmp == nullptr) return;
  ieee80211_send_deauth(tmp, 2);
  ieee80211_free_node(tmp);
}

}  // namespace

void ieee80211_kick_node(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_note(vap, 11, "Station kicked out due to excessive retries (refcnt %u) associd %d\n", (ULONG)ni->ni_refcnt,
            (int)ni->ni_associd);
  ieee80211_ref_node(ni);
  if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_IBSS) {
    if (ni->ni_associd != 0) ni->ni_deauth_on_release = 1;
    mgmt_deliver_deauth_indication(vap, ni->ni_macaddr, 1);
  } else {
    // A station of an access point is told it was dropped now: a transmit completion that would tell it later may
    // never come. Then it leaves its association, so that the counts it raised come down.
    if (ni->ni_associd != 0) send_deauth_to(vap, ni->ni_macaddr);
    if (_ieee80211_node_leave(ni)) mgmt_deliver_deauth_indication(vap, ni->ni_macaddr, 1);
  }
  ieee80211_free_node(ni);
}

void ieee80211_complete_wbuf(mgmt_buf* buf, mgmt_tx_status* ts) {
  ieee80211_node* ni = buf->ni;
  if (ni == nullptr) {
    // No node to account it to: the frame is released all the same so that nothing leaks.
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "ni can not be null");
    mgmt_buf_free(buf);
    return;
  }
  ieee80211_vap* vap = ni->ni_vap;
  if (vap == nullptr) {
    ieee80211_dprintf_nv(0, IEEE80211_MSG_ANY, nullptr, "vap can not be null");
    mgmt_buf_free(buf);
    ieee80211_free_node(ni);
    return;
  }
  mgmt_note(vap, 63, "==> %s \n", __func__);
  // Under the test arrangement the trailer held back at send is taken back into the frame.
  if (wmmps_test_arrangement(vap) && (buf->flags & MGMT_BUF_F_TRAILER)) {
    buf->length += 4;
    buf->flags &= ~MGMT_BUF_F_TRAILER;
  }
  release_wbuf_internal(ni, buf, ts);
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && !ieee80211_is_bss_node(vap, ni)) {
    if (ts->ts_flags & MGMT_TX_FAILED_RETRIES) {
      ni->ni_consecutive_fail++;
      if (!(ni->ni_flags & IEEE80211_NODE_TEMP)) {
        if (vap->iv_kick_threshold != 0 && ni->ni_consecutive_fail >= vap->iv_kick_threshold && !vap->iv_no_kick) {
          ni->ni_consecutive_fail = 0;
          ieee80211_kick_node(ni);
        }
      } else if (ni->ni_consecutive_fail >= 5) {
        ni->ni_inact = 1;
      }
    } else if (!(ts->ts_flags & 0x1)) {
      ni->ni_consecutive_fail = 0;
    }
  }
  if (ni->ni_deauth_on_release && ni->ni_refcnt == 1) {
    ni->ni_deauth_on_release = 0;
    send_deauth_to(vap, ni->ni_macaddr);
  }
  mgmt_note(vap, 63, "<== %s \n", __func__);
  ieee80211_free_node(ni);
}
