// The station's MLME: join (start the vap on the BSS's channel, wait for its first beacon), authentication,
// association with the firmware's peer-association result before the outcome is told, and link supervision
// (beacon loss, better-AP and beacon-RSSI events, link rates).
#include <cstring>

#include "core/os_services.h"
#include "platform/ndis/ndis.h"
#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/osdev.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/swbmiss.h"
#include "umac/mgmt/vap_state.h"
#include "umac/mgmt/wme.h"

namespace {

constexpr ULONG kMaxAid = 2007;
constexpr USHORT kCapApsd = 0x0800;
constexpr USHORT kStatusRefusedTemporarily = 30;
constexpr UCHAR kElemTimeoutInterval = 56;
constexpr ULONG kBmissQuietMs = 500;
constexpr ULONG kStartAnswerMs = 2000;  // a join without a time-out of its own waits this long for the vdev start

// The join/reset interlock of the vap: bit 0 a join being set up, bit 1 a reset in progress.
constexpr LONG kInterlockJoin = 0x1;
constexpr LONG kInterlockReset = 0x2;

bool running_station(ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_STA && ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_RUN;
}

void finish_join(ieee80211_vap* vap, ULONG status) {
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_join_complete_infra, status);
}

// Moves the waiting association result out of its slot (the slot is left empty).
mlme_assoc_result take_assoc_result(mlme_assoc_result* r) {
  mlme_assoc_result out = *r;
  r->resp = nullptr;
  r->vap = nullptr;
  return out;
}

void deliver_assoc_complete(ieee80211_vap* vap, ULONG request, ULONG status, ULONG associd, mgmt_buf* resp) {
  mlme_deliver(vap,
               request == MLME_REQ_REASSOC ? &ieee80211_mlme_event_table::mlme_reassoc_complete
                                           : &ieee80211_mlme_event_table::mlme_assoc_complete,
               status, associd, resp);
}

void report_link_speed(ieee80211_vap* vap, ieee80211_node* ni) {
  ULONG rx = 0, tx = 0;
  mlme_get_linkrate(ni, &rx, &tx);
  mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_link_speed, rx, tx);
}

mgmt_buf* clone_frame(ieee80211_radio* ic, const mgmt_buf* buf) {
  if (buf == nullptr) return nullptr;
  return ieee80211_mgmt_rx_buf_alloc(ic, buf->data, buf->length);
}

}  // namespace

// ----- Join ----------------------------------------------------------------------------------------------------------

namespace {

constexpr ULONG kHt40BandMask = IEEE80211_CHAN_HT40 | IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ;
constexpr ULONG kChanCckOfdm = IEEE80211_CHAN_CCK | IEEE80211_CHAN_OFDM;
constexpr ULONG kChanDynCckOfdm = IEEE80211_CHAN_DYN | IEEE80211_CHAN_2GHZ;
constexpr ULONG kChan2gHt20 = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_2GHZ;

// HT40 above becomes below and the other way, on a 2.4- or 5-GHz channel; other flags are left.
ULONG swap_ht40_direction(ULONG flags) {
  ULONG swapped;
  switch (flags & kHt40BandMask) {
    case 0x20080: swapped = 0x40080; break;
    case 0x40080: swapped = 0x20080; break;
    case 0x20100: swapped = 0x40100; break;
    case 0x40100: swapped = 0x20100; break;
    default: return flags;
  }
  return (flags & ~kHt40BandMask) | swapped;
}

bool chan_is_ht(ULONG flags) { return (flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40)) != 0; }

}  // namespace

void ieee80211_vap_iter_get_chan(void* arg, ieee80211_vap* vap) {
  auto* copy = static_cast<ieee80211_channel*>(arg);
  if (vap->iv_opmode != IEEE80211_M_HOSTAP || vap->iv_des_mode >= IEEE80211_MODE_MAX) return;
  const ieee80211_channel* des = vap->iv_des_chan[vap->iv_des_mode];
  mgmt_note(vap, IEEE80211_MSG_MLME, "Desired mode %d vap_des_chan %p", (int)vap->iv_des_mode, (const void*)des);
  if (des == nullptr) return;
  const ULONG cf = copy->ic_flags, af = des->ic_flags;
  const bool copy2g = (cf & IEEE80211_CHAN_2GHZ) != 0, copy5g = (cf & IEEE80211_CHAN_5GHZ) != 0;
  const bool ap2g = (af & IEEE80211_CHAN_2GHZ) != 0, ap5g = (af & IEEE80211_CHAN_5GHZ) != 0;
  // An HT BSS on 2.4 GHz keeps its channel beside an HT40 access point; neither band is changed for the other.
  if (copy2g && chan_is_ht(cf) && (af & IEEE80211_CHAN_HT40) != 0) return;
  if (copy5g && !ap5g && !(copy2g && ap2g)) return;
  if (copy2g && !ap2g) return;
  mgmt_note(vap, IEEE80211_MSG_MLME, "Old chmode %s\n", ieee80211_phymode_name(ieee80211_chan2mode(copy)));
  if ((cf & kChanCckOfdm) == kChanCckOfdm || (cf & kChanDynCckOfdm) == kChanDynCckOfdm)
    copy->ic_flags = kChan2gHt20;
  else if (ieee80211_chan2mode(des) > ieee80211_chan2mode(copy))
    copy->ic_flags = af;
  mgmt_note(vap, IEEE80211_MSG_MLME, "New chmode %s\n", ieee80211_phymode_name(ieee80211_chan2mode(copy)));
}

NTSTATUS wlan_mlme_join_infra(ieee80211_vap* vap, ieee80211_scan_entry* entry, ULONG timeout_ms) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  mlme_set_request(mlme, MLME_REQ_JOIN_INFRA);
  InterlockedExchange(&mlme->im_join_state, MLME_JOIN_STARTED);
  mlme->im_connection_up = 0;
  NTSTATUS st = vap->iv_ic != nullptr ? ieee80211_sta_join(vap, entry) : (NTSTATUS)MLME_STATUS_VAP_START_FAILED;
  if (st != 0) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Error %d (0x%08X) in ieee80211_sta_join\n", (int)st, (unsigned)st);
    mlme_set_request(mlme, MLME_REQ_NONE);
    InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    return st;
  }
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) {
    mlme_set_request(mlme, MLME_REQ_NONE);
    InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  bss->ni_assoc_uptime = mlme_tick_ms();
  if (vap->iv_ic->ic_amsdu_peer_check) wlan_txrx_check_specail_flag(vap, bss);
  mlme->im_join_timeout = timeout_ms;
  ieee80211_channel* chan = bss->ni_chan;
  ieee80211_free_node(bss);
  ieee80211_radio* ic = vap->iv_ic;
  st = 0;
  // The start is pending before the firmware can answer it: its notification (on the firmware's thread, perhaps
  // before vap_start returns) then continues the join, and the start timer fails a join it never answers.
  InterlockedExchange(&vap->iv_start_pending, 1);
  if (ic->ic_resmgr != nullptr && ic->ic_resmgr->ops != nullptr && ic->ic_resmgr->ops->vap_start != nullptr)
    st = ic->ic_resmgr->ops->vap_start(ic->ic_resmgr, vap, chan);
  if (st != MLME_RESMGR_ASYNC) InterlockedCompareExchange(&vap->iv_start_pending, 0, 1);
  if (st == 0) {
    // A copy of the BSS's channel that the radio's access-point vaps may adapt, then the radio's own record of it,
    // in the other HT40 direction as a second try.
    ieee80211_channel* found = nullptr;
    if (chan != nullptr) {
      ieee80211_channel copy{};
      copy.ic_freq = chan->ic_freq;
      copy.ic_flags = chan->ic_flags;
      copy.ic_ieee = chan->ic_ieee;
      wlan_iterate_vap_list(ic, ieee80211_vap_iter_get_chan, &copy);
      found = ieee80211_find_channel(ic, copy.ic_freq, copy.ic_flags);
      if (found == nullptr) {
        copy.ic_flags = swap_ht40_direction(copy.ic_flags);
        mgmt_note(vap, IEEE80211_MSG_MLME, "Finding channel with channel %d new mode %s\n", (int)copy.ic_ieee,
                  ieee80211_phymode_name(ieee80211_chan2mode(&copy)));
        found = ieee80211_find_channel(ic, copy.ic_freq, copy.ic_flags);
      }
    }
    if (found == nullptr) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "Failed to get the channel!\n");
      found = chan;
    }
    if (found != nullptr) {
      vap->iv_bsschan = found;
      mgmt_note(vap, IEEE80211_MSG_MLME, "Setting channel number %d, phymode=%d\n", (int)found->ic_ieee,
                (int)vap->iv_cur_mode);
      ieee80211_set_channel(ic, found);
    }
    ieee80211_wme_init_params(vap);
    ieee80211_mlme_join_infra_continue(vap, 0);
  } else if (st == MLME_RESMGR_ASYNC) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s: Resmgr is handling the request asynchronously.\n", __func__);
    if (vap->iv_start_timer != nullptr && ReadAcquire(&vap->iv_start_pending) != 0)
      MpTimerSet(&vap->iv_start_timer, timeout_ms != 0 ? timeout_ms : kStartAnswerMs);
  } else if ((ULONG)st == MLME_STATUS_VAP_START_FAILED) {
    InterlockedExchange(&vap->iv_start_pending, 1);
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s: Fake timeout to trigger the SM move.\n", __func__);
    if (vap->iv_start_timer != nullptr) MpTimerSet(&vap->iv_start_timer, 10);
  } else {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Error %d (0x%08X) in ieee80211_resmgr_vap_start\n", (int)st, (unsigned)st);
    // The caller hears of this failure from the return: no cancel may end the join a second time.
    mlme_set_request(mlme, MLME_REQ_NONE);
    InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    return st;
  }
  return 0;
}

void ieee80211_mlme_join_infra_continue(ieee80211_vap* vap, ULONG status) {
  if (vap == nullptr) return;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  if (mlme_request(mlme) != MLME_REQ_JOIN_INFRA) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "im_request_type != JOIN_INFRA\n");
    if (InterlockedExchange(&vap->iv_join_pending, 0) != 0) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s : put into join state as cancel is already happened.\n", __func__);
      ieee80211_vap_join(vap);
    }
    return;
  }
  InterlockedExchange(&vap->iv_join_pending, 0);
  ieee80211_radio* ic = vap->iv_ic;
  if (status != 0) {
    // A cancel that took the join meanwhile has ended it already.
    if (!mlme_claim_request(mlme, MLME_REQ_JOIN_INFRA)) return;
    InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s timeout\n", __func__);
    ieee80211_vap_join(vap);
    if (ic->ic_resmgr != nullptr && ic->ic_resmgr->ops != nullptr && ic->ic_resmgr->ops->vap_start_status != nullptr)
      ic->ic_resmgr->ops->vap_start_status(ic->ic_resmgr, vap, MLME_STATUS_VAP_START_FAILED);
    finish_join(vap, MLME_STATUS_FAILED);
    return;
  }
  if (vap->iv_sa_query_timer != nullptr) MpTimerCancel(&vap->iv_sa_query_timer);
  vap->iv_sa_query_count = 0;
  InterlockedExchange(&vap->iv_sa_query_state, 0);
  if (InterlockedOr(&vap->iv_join_interlock, kInterlockJoin) & kInterlockReset) {
    const bool mine = mlme_claim_request(mlme, MLME_REQ_JOIN_INFRA);
    if (mine) InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    InterlockedAnd(&vap->iv_join_interlock, ~kInterlockJoin);
    if (mine) finish_join(vap, MLME_STATUS_TIMEOUT);
    mgmt_note(vap, IEEE80211_MSG_MLME, "Reset is in progress, can't join now!\n");
    return;
  }
  ieee80211_node* ni = ieee80211_ref_bss_node(vap);
  if (ni == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s : BSS node is NULL!\n", __func__);
    InterlockedAnd(&vap->iv_join_interlock, ~kInterlockJoin);
    return;
  }
  mgmt_note(vap, IEEE80211_MSG_MLME, "ni=%02X:%02X:%02X:%02X:%02X:%02X\n", ni->ni_macaddr[0], ni->ni_macaddr[1],
            ni->ni_macaddr[2], ni->ni_macaddr[3], ni->ni_macaddr[4], ni->ni_macaddr[5]);
  // Protection, preamble and slot time as the BSS announces them; the firmware learns the protection mode.
  if (ni->ni_erp & 0x2) {
    ic->ic_radio_flags.set(IEEE80211_F_USEPROT);
    ic->ic_protmode = ic->ic_get_protmode != nullptr ? (UCHAR)ic->ic_get_protmode(ic) : 0;
  } else {
    ic->ic_radio_flags.clear(IEEE80211_F_USEPROT);
    ic->ic_protmode = 0;
  }
  if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
  if (ni->ni_erp & 0x4) ic->ic_radio_flags.set(IEEE80211_F_USEBARKER);
  else ic->ic_radio_flags.clear(IEEE80211_F_USEBARKER);
  // Short slot: always on a 5-GHz OFDM channel and on a 2.4-GHz HT one, else as the BSS's capability says.
  const ieee80211_channel* bc = vap->iv_bsschan;
  const bool five_ofdm = bc != nullptr && (bc->ic_flags & 0x140) == 0x140;
  const bool two_ht = bc != nullptr && (bc->ic_flags & IEEE80211_CHAN_2GHZ) != 0 && mlme_chan_is_ht(bc);
  ieee80211_set_short_slot(ic, five_ofdm || two_ht || (ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) != 0);
  ieee80211_vap_join(vap);
  ieee80211_send_probereq(ni, vap->iv_myaddr, ni->ni_bssid, ni->ni_bssid, ni->ni_essid, ni->ni_esslen,
                          mlme->im_optie.buf, mlme->im_optie.len);
  mgmt_note(vap, IEEE80211_MSG_MLME, "Setting Join Timeout timer for %d ms\n", (int)mlme->im_join_timeout);
  ieee80211_free_node(ni);
  mlme_arm_request_timer(mlme, mlme->im_join_timeout);
  InterlockedExchange(&mlme->im_join_state, MLME_JOIN_CONTINUED);
  InterlockedAnd(&vap->iv_join_interlock, ~kInterlockJoin);
}

void ieee80211_mlme_join_complete_infra(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  // The join is taken before its state is touched: a time-out or cancel that took it first reads the state and
  // ends the join itself.
  if (ReadAcquire(&mlme->im_join_state) == MLME_JOIN_CONTINUED && mlme_claim_request(mlme, MLME_REQ_JOIN_INFRA)) {
    InterlockedExchange(&mlme->im_join_state, MLME_JOIN_IDLE);
    mgmt_note(vap, IEEE80211_MSG_MLME, "Entry\n");
    mlme_cancel_request_timer(mlme);
    finish_join(vap, 0);
  } else if (mlme_request(mlme) != MLME_REQ_NONE) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Failed: im_request_type=%d\n", (int)mlme_request(mlme));
  }
  mlme_sta_swbmiss_timer_restart(vap);
}

// ----- Authentication ------------------------------------------------------------------------------------------------

NTSTATUS wlan_mlme_auth_request(ieee80211_vap* vap, ULONG timeout_ms) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  ieee80211_node* ni = ieee80211_ref_bss_node(vap);
  if (ni == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  mlme_set_request(mlme, MLME_REQ_AUTH);
  mlme->im_expected_auth_seq = 2;
  mlme_arm_request_timer(mlme, timeout_ms);
  NTSTATUS st = ieee80211_send_auth(ni, 1, 0, nullptr, 0, nullptr, 0);
  ieee80211_free_node(ni);
  if (st != 0) {
    mlme_set_request(mlme, MLME_REQ_NONE);
    mlme_cancel_request_timer(mlme);
  }
  return st;
}

void mlme_recv_auth_sta(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                        ULONG challenge_len, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  const ULONG type = mlme_request(mlme);
  if (type != MLME_REQ_AUTH) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Invalid request type: 0x%x.\n", type);
    return;
  }
  const bool shared_allowed = (vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_SHARED)) != 0;
  if (algo == 1) {
    if (shared_allowed) ni->ni_authmode = IEEE80211_AUTH_SHARED;
    else mgmt_note(vap, IEEE80211_MSG_MLME, "Received a shared auth response in open mode.\n");
  }
  if (seq != mlme->im_expected_auth_seq) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Invalid seq %d,%d\n", (int)seq, (int)mlme->im_expected_auth_seq);
    return;
  }
  if (shared_allowed && seq == 2 && status == 0 && algo == 1) {
    mlme->im_expected_auth_seq = 4;
    ieee80211_send_auth(ni, 3, 0, challenge, challenge_len, nullptr, 0);
    return;
  }
  if (algo == 2) {
    ieee80211_radio* ic = vap->iv_ic;
    ULONG mdlen = 0;
    const UCHAR* md = nullptr;
    const bool found = ies != nullptr && ieee80211_find_subie(ies, ies_len, IEEE80211_ELEMID_MOBILITY_DOMAIN, &mdlen,
                                                              &md) == 0 && md != nullptr;
    if (found) ieee80211_parse_mdie(vap, md - 2);
    else std::memset(ic->ic_mdie, 0, sizeof(ic->ic_mdie));
  }
  if (!mlme_cancel_request_timer(mlme)) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Timed-out already\n");
    return;
  }
  mgmt_note(vap, IEEE80211_MSG_MLME, "mlme_auth_complete\n");
  // A cancel finds the timer gone too and ends the request itself when it takes it first.
  if (mlme_claim_request(mlme, MLME_REQ_AUTH))
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_auth_complete, (ULONG)status, buf);
}

// ----- Association -------------------------------------------------------------------------------------------------

namespace {
NTSTATUS assoc_reassoc_request(ieee80211_vap* vap, int reassoc, const UCHAR* prev_bssid, ULONG timeout_ms) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  // No request goes out, so no completion will come: the caller must not wait for one.
  if (vap == nullptr || mlme == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  ieee80211_node* ni = ieee80211_ref_bss_node(vap);
  if (ni == nullptr) return MGMT_STATUS_INVALID_PARAMETER;
  mlme_set_request(mlme, reassoc ? MLME_REQ_REASSOC : MLME_REQ_ASSOC);
  mlme_arm_request_timer(mlme, timeout_ms);
  NTSTATUS st = ieee80211_send_assoc(ni, reassoc, prev_bssid);
  ieee80211_free_node(ni);
  if (st != 0) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "ieee80211_send_assoc error %d (0x%08X)\n", (int)st, (unsigned)st);
    mlme_set_request(mlme, MLME_REQ_NONE);
    mlme_cancel_request_timer(mlme);
  }
  return st;
}
}  // namespace

NTSTATUS wlan_mlme_assoc_request(ieee80211_vap* vap, ULONG timeout_ms) {
  return assoc_reassoc_request(vap, 0, nullptr, timeout_ms);
}

NTSTATUS wlan_mlme_reassoc_request(ieee80211_vap* vap, const UCHAR* prev_bssid, ULONG timeout_ms) {
  return assoc_reassoc_request(vap, 1, prev_bssid, timeout_ms);
}

void ieee80211_mlme_recv_assoc_response(ieee80211_node* ni, ULONG subtype, USHORT capinfo, USHORT status,
                                        USHORT associd, const UCHAR* ies, ULONG ies_len, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr || !mlme->im_sta_attached) return;  // only a station keeps an association result
  const ULONG type = mlme_request(mlme);
  mgmt_note(vap, IEEE80211_MSG_MLME, "im_request_type=%d status=%d (0x%08X)\n", (int)type, (int)status,
            (unsigned)status);
  if (type == MLME_REQ_ASSOC || type == MLME_REQ_REASSOC) {
    const ULONG want = type == MLME_REQ_ASSOC ? MGMT_FC0_ASSOC_RESP : MGMT_FC0_REASSOC_RESP;
    if (subtype != want) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: mlme_assoc_complete status type mismatched %d\n", __func__,
                (int)status);
      return;
    }
  } else {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Incorrect request type %d\n", (int)type);
    return;
  }
  if (!mlme_cancel_request_timer(mlme)) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Timed-out already\n");
    return;
  }
  ULONG st = status;
  const ULONG aid = IEEE80211_AID(associd);
  if (st == 0) {
    if (aid < 1 || aid > kMaxAid) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "Association response contains invalid AID=%d\n", (int)aid);
      st = MLME_STATUS_FAILED;
    } else {
      if ((ni->ni_capinfo ^ capinfo) & kCapApsd) {
        mgmt_note(vap, IEEE80211_MSG_MLME, "APSD bit change: was 0x%x, now 0x%x.\n", ni->ni_capinfo & kCapApsd,
                  capinfo & kCapApsd);
        ni->ni_capinfo = (USHORT)((ni->ni_capinfo & ~kCapApsd) | (capinfo & kCapApsd));
      }
      if (mlme_process_asresp_elements(ni, ies, ies_len) != 0) {
        mgmt_note(vap, IEEE80211_MSG_MLME, "mlme_process_asresp_elements failed\n");
        st = MLME_STATUS_FAILED;
      }
    }
  }
  // A cancel that found the timer gone may have ended the request while the response was read.
  if (!mlme_claim_request(mlme, type)) return;
  NdisAcquireSpinLock(&mlme->im_sta_lock);
  if (st == 0) {
    ni->ni_associd = associd;
    ni->ni_assoc_uptime = mlme_tick_ms() - ni->ni_assoc_uptime;
    // The vap's state machine brings the firmware vdev up and describes the peer to it (which restarts the peer
    // association's result): its slots talk to the firmware and are never called under a spin lock. A result
    // the firmware gives meanwhile finds no deferred outcome and is read below.
    NdisReleaseSpinLock(&mlme->im_sta_lock);
    ieee80211_vap_up(vap);
    NdisAcquireSpinLock(&mlme->im_sta_lock);
  } else if (st == kStatusRefusedTemporarily && ies != nullptr) {
    ULONG tlen = 0;
    const UCHAR* ti = nullptr;
    if (ieee80211_find_subie(ies, ies_len, kElemTimeoutInterval, &tlen, &ti) == 0 && ti != nullptr)
      ieee80211_parse_timeout_interval(vap, ti - 2);
  }
  report_link_speed(vap, ni);
  const UCHAR peer = ieee80211_vap_peer_assoc_status(vap);
  if (st != 0 || peer == MLME_PEER_ASSOC_OK) {
    // The port's completion may wait (it stops the BSS on a failure): never call it under the lock.
    NdisReleaseSpinLock(&mlme->im_sta_lock);
    deliver_assoc_complete(vap, type, st, aid, buf);
    return;
  }
  // Accepted: the outcome waits for the firmware's peer-association result.
  mlme_assoc_result* r = &mlme->im_assoc_result;
  r->vap = vap;
  r->request = type;
  r->status = 0;
  r->associd = aid;
  if (peer != MLME_PEER_ASSOC_FAILED) {
    if (r->resp != nullptr) mgmt_buf_free(r->resp);
    r->resp = clone_frame(vap->iv_ic, buf);
    mgmt_note(vap, IEEE80211_MSG_MLME, r->resp != nullptr ? "success clone assoc resp\n" : "failed clone assoc resp\n");
    NdisReleaseSpinLock(&mlme->im_sta_lock);
    return;
  }
  mlme_assoc_result ready = take_assoc_result(r);
  NdisReleaseSpinLock(&mlme->im_sta_lock);
  mlme_sync_callback(vap, &ready);
}

void mlme_sync_callback(ieee80211_vap* vap, mlme_assoc_result* r) {
  const UCHAR peer = ieee80211_vap_peer_assoc_status(vap);
  mgmt_note(vap, IEEE80211_MSG_MLME, "peer assoc = %d\n", (int)peer);
  if (r->vap == nullptr) return;  // no association result waits
  if (peer == MLME_PEER_ASSOC_PENDING) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "status_code=0x%x\n", r->status);
    return;
  }
  const ULONG status = (r->resp != nullptr && peer == MLME_PEER_ASSOC_OK) ? 0u : 0xFFFFFFFFu;
  mgmt_buf* resp = r->resp;
  deliver_assoc_complete(vap, r->request, status, r->associd, resp);
  if (resp != nullptr) mgmt_buf_free(resp);
  r->resp = nullptr;
  r->vap = nullptr;
}

// The station vap's peer-association slot (iv_mlme_sync): the firmware took or refused the peer.
void ieee80211_mlme_sync_complete(ieee80211_vap* vap, ULONG, ULONG) { mlme_sync_callback_locked(vap); }

namespace {

// A deferred association result on its way to the port at passive level; the record holds the vap.
struct sync_delivery {
  ieee80211_vap* vap;
  mlme_assoc_result ready;
};

VOID deliver_sync(PVOID context, struct _MP_WORK_ITEM* item) {
  auto* d = (sync_delivery*)context;
  ieee80211_vap* vap = d->vap;
  mlme_sync_callback(vap, &d->ready);
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, d);
  MpWorkItemFree(item);
  ieee80211_vap_release(vap);
}

}  // namespace

void mlme_sync_callback_locked(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr || !mlme->im_sta_attached) return;
  // The result is taken under the lock and delivered after it: the port's completion may wait.
  NdisAcquireSpinLock(&mlme->im_sta_lock);
  mlme_assoc_result ready{};
  if (ieee80211_vap_peer_assoc_status(vap) != MLME_PEER_ASSOC_PENDING)
    ready = take_assoc_result(&mlme->im_assoc_result);
  NdisReleaseSpinLock(&mlme->im_sta_lock);
  if (ready.vap == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "peer assoc = %d\n", (int)ieee80211_vap_peer_assoc_status(vap));
    return;
  }
  // The firmware's answer comes on the thread that carries every firmware event, and the port's completion of a
  // failed association waits for one (the vdev stop): it runs on a work item instead.
  NIC_DEV* osdev = vap->iv_ic->ic_osdev;
  auto* d = (sync_delivery*)ieee80211_osdev_zalloc(osdev, sizeof(sync_delivery));
  PMP_WORK_ITEM item = d != nullptr && osdev != nullptr ? MpWorkItemAlloc(osdev->NdisHandle) : nullptr;
  if (item == nullptr) {
    ieee80211_osdev_free(osdev, d);
    mlme_sync_callback(vap, &ready);
    return;
  }
  d->vap = vap;
  d->ready = ready;
  ieee80211_vap_hold(vap);
  MpWorkItemSetDropRoutine(item, deliver_sync);  // a stopping dispatcher still delivers it
  if (!MpWorkItemQueue(item, deliver_sync, d, 0, 0, 0)) deliver_sync(d, item);
}

// ----- Link supervision ------------------------------------------------------------------------------------------

void ieee80211_vap_iter_beacon_miss(PVOID sw, ieee80211_vap* vap) {
  const bool software = sw != nullptr;
  if (!running_station(vap)) {
    mlme_sta_swbmiss_timer_print_status(vap);
    return;
  }
  const ULONG radio_state = wlan_query_radio_state(vap);
  if ((software && radio_state != 0) || (!software && radio_state == 0 && vap->iv_swbmiss.period != 0)) return;
  ieee80211_radio* ic = vap->iv_ic;
  const ULONGLONG now = mlme_tick_ms();
  ULONGLONG last = vap->iv_last_beacon_ms > vap->iv_bmiss_stamp ? vap->iv_last_beacon_ms : vap->iv_bmiss_stamp;
  if (ic->ic_bmiss_processing == 0 || now - last < kBmissQuietMs) {
    mlme_sta_swbmiss_timer_restart(vap);
    return;
  }
  vap->iv_bmiss_count++;
  ieee80211_mlme_event ev{MLME_EVENT_BEACON_MISS, vap->iv_bmiss_count, vap->iv_bmiss_count_for_reset};
  ieee80211_mlme_deliver_event(ieee80211_mlme_of(vap), &ev);
  if (vap->iv_bmiss_count >= vap->iv_bmiss_count_for_reset) {
    vap->iv_bmiss_count = 0;
    mgmt_note(vap, IEEE80211_MSG_MLME, "Beacon miss, will indicate to OS!!\n");
    mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_beacon_miss);
    return;
  }
  mgmt_note(vap, IEEE80211_MSG_MLME, "Beacon miss, do internal reset!!\n");
  mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_device_error);
  mlme_sta_swbmiss_timer_restart(vap);
}

void mlme_sta_bmiss_ind(ieee80211_vap* vap) {
  ieee80211_mlme_event ev{MLME_EVENT_BEACON_MISS, vap->iv_bmiss_count, vap->iv_bmiss_count_for_reset};
  ieee80211_mlme_deliver_event(ieee80211_mlme_of(vap), &ev);
  mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_beacon_miss);
}

void mlme_sta_reset_bmiss(ieee80211_vap* vap) {
  vap->iv_bmiss_count = 0;
  ieee80211_mlme_event ev{MLME_EVENT_BEACON_MISS_CLEAR, 0, 0};
  ieee80211_mlme_deliver_event(ieee80211_mlme_of(vap), &ev);
}

void ieee80211_mlme_sta_bmiss_ind(ieee80211_vap* vap) { mlme_sta_bmiss_ind(vap); }
void ieee80211_mlme_sta_reset_bmiss(ieee80211_vap* vap) { mlme_sta_reset_bmiss(vap); }

void ieee80211_mlme_sta_notify_better_ap(ieee80211_vap* vap) {
  if (wlan_query_radio_state(vap) == 0 || !running_station(vap)) return;
  mgmt_note(vap, IEEE80211_MSG_MLME, "Better AP notification!!\n");
  mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_better_ap);
}

void ieee80211_mlme_sta_notify_beacon_rssi(ieee80211_vap* vap) {
  if (wlan_query_radio_state(vap) == 0 || !running_station(vap)) return;
  mgmt_note(vap, IEEE80211_MSG_MLME, "Beacon RSSI notification, will indicate to OS!!\n");
  mlme_deliver_misc(vap, &ieee80211_misc_event_table::misc_beacon_rssi);
}

void mlme_compute_link_rates(ieee80211_node* ni, ULONG* rx, ULONG* tx) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = ni->ni_ic;
  // The firmware's maximum PHY rate for the node, in kbit/s; none known gives the radio's maximum both ways.
  const ULONG fw = ic->ic_node_get_maxphyrate != nullptr ? (ULONG)ic->ic_node_get_maxphyrate(ic, ni) : 0;
  if (fw == 0) {
    *rx = *tx = mlme_get_max_phy_rate(ic);
    return;
  }
  const ULONG txs = mgmt_get_txstreams(vap), rxs = mgmt_get_rxstreams(vap);
  *tx = fw * 1000u;
  // Receive scales by the stream ratio; a one-by-one link reports twice the transmit rate.
  if (txs == 1 && rxs == 1) *rx = *tx * 2;
  else *rx = txs != 0 ? (ULONG)((ULONGLONG)*tx * rxs / txs) : *tx;
  if (ic->ic_linkrate_tx_as_rx) *tx = *rx;
}

void mlme_get_linkrate(ieee80211_node* ni, ULONG* rx, ULONG* tx) {
  *rx = 0;
  *tx = 0;
  if (ni == nullptr) return;
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = ni->ni_ic;
  const auto highest = [](const ieee80211_rateset& rs) {
    ULONG best = 0;
    for (ULONG i = 0; i < rs.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i)
      if ((ULONG)(rs.rs_rates[i] & IEEE80211_RATE_VAL) > best) best = rs.rs_rates[i] & IEEE80211_RATE_VAL;
    return best;
  };
  if (ni->ni_htrates.rs_nrates == 0 && ni->ni_rates.rs_nrates == 0) {
    // Nothing negotiated yet: what the vap offers in the radio's current mode, or the radio's maximum by streams.
    const ULONG mode = (USHORT)ic->ic_curmode;
    if (ic->ic_radio_hwcaps & IEEE80211_HWCAP_LINKRATE_BY_STREAMS)
      *rx = *tx = mlme_get_max_phy_rate(ic);
    else
      *rx = *tx = mode < IEEE80211_MODE_MAX ? ieee80211_rate500k_to_bps(highest(vap->iv_rates[mode])) : 0;
  } else {
    // HT rates count on an HT or VHT channel in a phy mode that is not legacy, without a weak cipher the radio does
    // not permit, and in an IBSS only where the radio allows HT there.
    const ieee80211_channel* chan = vap->iv_bsschan;
    const ULONG permits = ic->ic_radio_flags_ext2;
    const bool ht_computation =
        mlme_chan_is_ht(chan) && !(vap->iv_cur_mode >= 1 && vap->iv_cur_mode <= 6) &&
        (!mlme_weak_cipher(vap) || (permits & IEEE80211_FEXT2_HT_WEP_TKIP) != 0) &&
        (vap->iv_opmode != IEEE80211_M_IBSS || (permits & (IEEE80211_FEXT2_HT20_CFG | IEEE80211_FEXT2_HT40_CFG)) != 0);
    if (ni->ni_htrates.rs_nrates != 0 && ht_computation) mlme_compute_link_rates(ni, rx, tx);
    else *rx = *tx = ieee80211_rate500k_to_bps(highest(ni->ni_rates));
  }
  mgmt_note(vap, IEEE80211_MSG_MLME, "%s: Rx Link speed Data rate: %d, Tx Link speed Data rate: %d\n", __func__,
            (int)*rx, (int)*tx);
}
