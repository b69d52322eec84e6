// The access point's MLME: BSS creation, authentication (open and shared key), the hand-over of an admitted
// association request to the role, and the power-save station count.
#include <cstring>
#include <utility>

#include "platform/kernel/bcrypt.h"
#include "umac/core/acl.h"
#include "umac/core/acs.h"
#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/none_cipher.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/ap_protection.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/dfs_channel.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_api.h"
#include "umac/mgmt/vap_state.h"
#include "umac/mgmt/wme.h"

namespace {

constexpr USHORT kAlgOpen = 0;
constexpr USHORT kAlgShared = 1;
// A fast-transition request has no branch of its own in mlme_recv_auth_ap. The constant only keeps
// it out of the unsupported-algorithm branch, so it passes with status 0 once the common checks
// let it through.
constexpr USHORT kAlgFt = 2;

// Gate for received authentication and association frames. Both marks are needed: im_bss_started
// is set in ieee80211_mlme_create_infra_continue before the vap is brought up, so on its own it
// would let frames in too early.
bool bss_started(ieee80211_vap* vap) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  return mlme != nullptr && ReadAcquire(&mlme->im_bss_started) != 0 &&
         (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT2_VAP_READY) != 0;
}

// The event carries the counts as they stand at the call, so a caller that wants handlers to see a
// changed count must change it first, as ieee80211_mlme_node_pwrsave_ap does with iv_ps_sta.
void deliver_event(ieee80211_vap* vap, ieee80211_node* ni, ULONG type) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return;
  ieee80211_mlme_event ev{};
  ev.type = type;
  ev.ni = ni;
  ev.sta_assoc = vap->iv_sta_assoc;
  ev.ps_sta = vap->iv_ps_sta;
  ieee80211_mlme_deliver_event(mlme, &ev);
}

void indicate_auth(ieee80211_vap* vap, const UCHAR* mac, USHORT status) {
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_auth_indication, mac, (ULONG)status);
}

const char* mac_text(const UCHAR* mac, char out[18]) { return ieee80211_mac_text(mac, out); }

// The first (longest-standing) node of the vap whose station authenticated and never went on to associate; it holds
// a reference for the caller. Runs under the node table's lock, which also guards the vap's BSS node pointer.
void pick_unassociated(void* arg, ieee80211_node* ni) {
  // The pair is the iterator's in and out argument: first is the vap to search, second the node
  // found, null until then.
  auto* pick = static_cast<std::pair<ieee80211_vap*, ieee80211_node*>*>(arg);
  // The node table belongs to the radio, so nodes of other vaps turn up here too. Once a node is
  // picked the rest are passed over, which also keeps the walk from taking a second reference that
  // nobody would drop.
  if (pick->second != nullptr || ni->ni_vap != pick->first || ni == pick->first->iv_bss) return;
  // An association id, a request awaiting the role's decision or an authorised state each protect
  // a node from eviction.
  if (ni->ni_associd != 0 || ni->ni_assoc_pending != 0 || (ni->ni_flags & IEEE80211_NODE_AUTH) != 0) return;
  pick->second = ieee80211_ref_node(ni);
}

// When the firmware holds no peer for another node, a stranger's authentication takes the place of a station that
// only authenticated: such a place is the cheapest to give back (that station merely starts over), and without it a
// flood of forged authentications would keep every real station out. False when there is none to give back.
bool evict_unassociated(ieee80211_vap* vap) {
  std::pair<ieee80211_vap*, ieee80211_node*> pick{vap, nullptr};
  ieee80211_iterate_node(vap->iv_ic, pick_unassociated, &pick);
  if (pick.second == nullptr) return false;
  char text[18];
  mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] auth: no room, a station that never associated gives its place\n",
            mac_text(pick.second->ni_macaddr, text));
  // The reference taken by the pick keeps the node valid through the leave, so it is dropped last.
  _ieee80211_node_leave(pick.second);
  ieee80211_free_node(pick.second);
  return true;
}

}  // namespace

// ----- BSS creation ------------------------------------------------------------------------------------------------

int wlan_mlme_start_bss(ieee80211_vap* vap) {
  const ULONG mode = vap->iv_opmode;
  // Other operating modes have no infrastructure BSS to create. They get 0, the same value as a
  // successful start.
  if (mode != IEEE80211_M_HOSTAP && mode != IEEE80211_M_MONITOR && mode != IEEE80211_M_BTAMP) return 0;
  mgmt_note(vap, IEEE80211_MSG_MLME, "Create infrastructure(AP) bss\n");
  ieee80211_ap_chanswitch_open(vap);
  return mlme_create_infra_bss(vap);
}

// Returns 0 when the BSS is started. MLME_RESMGR_ASYNC also comes back as a non-zero value, but it
// means the start is still under way and ends in ieee80211_mlme_create_infra_continue_async.
int mlme_create_infra_bss(ieee80211_vap* vap) {
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_ssid_entry* ssid = nullptr;
  if (wlan_get_desired_ssid(vap, 0, &ssid) != 0 || ssid == nullptr) return (int)MGMT_STATUS_INVALID_PARAMETER;
  // With a scan table shared by the radio, a running scan blocks the start, unless automatic
  // channel selection is in progress or the vap is flagged to start during a scan.
  if (!ieee80211_ic_per_vap_scan_table(ic) && wlan_scan_in_progress(vap) && !ieee80211_acs_in_progress(vap) &&
      !(vap->iv_flags3 & IEEE80211_F3_START_DURING_SCAN))
    return (int)0xC0010011;
  NTSTATUS st = ieee80211_create_ibss_node(vap, ssid->ssid, ssid->len);
  if (st != 0) return (int)st;
  // The bound check keeps an out-of-range desired mode from indexing past iv_des_chan. Such a mode
  // yields null and is refused like a missing channel.
  ieee80211_channel* chan = vap->iv_des_mode < IEEE80211_MODE_MAX ? vap->iv_des_chan[vap->iv_des_mode] : nullptr;
  if (!ieee80211_chan_is_real(chan) || (chan->ic_extflags & 0x80u) != 0)
    return (int)MGMT_STATUS_INVALID_PARAMETER;
  if (chan->ic_flags & IEEE80211_CHAN_2GHZ) vap->iv_flags2 &= ~IEEE80211_F2_DOTH;
  // Cleared on each start, because a channel left from an earlier one would otherwise be handed to
  // vap_start below.
  vap->iv_obsschan = nullptr;
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && ic->ic_ht40_2g_allowed) {
    if (vap->iv_des_mode == IEEE80211_MODE_11NG_HT20) {
      // The HT40 channel must have the same primary number. For a desired HT20 channel 6, an HT40
      // channel 6 is looked up and given to the resource manager, while iv_bsschan stays the HT20
      // one.
      ieee80211_channel* ht40 = ieee80211_find_dot11_channel(ic, chan->ic_ieee, IEEE80211_MODE_11NG_HT40);
      if (ieee80211_chan_is_real(ht40)) {
        vap->iv_obsschan = ht40;
        mgmt_note(vap, IEEE80211_MSG_MLME,
                  "Try to force start vdev using HT40 channel for supporting HT20 to HT40: iv_obsschan->ic_ieee=%d, "
                  "iv_obsschan->ic_flags=0x%X",
                  (int)ht40->ic_ieee, (unsigned)ht40->ic_flags);
      } else {
        mgmt_note(vap, IEEE80211_MSG_MLME,
                  "Unable to find a HT40 channel for supporting HT20 to HT40, using current HT20 channel: "
                  "chan->ic_ieee=%d, chan->ic_flags=0x%X",
                  (int)chan->ic_ieee, (unsigned)chan->ic_flags);
      }
    } else if (vap->iv_des_mode >= 11 && vap->iv_des_mode <= 13) {
      // vap_start gets the same channel as it would with a null iv_obsschan; only the recorded
      // field differs.
      vap->iv_obsschan = chan;
    }
  }
  vap->iv_bsschan = chan;
  ieee80211_resmgr* rm = ic->ic_resmgr;
  if (rm != nullptr && rm->ops != nullptr && rm->ops->vap_start != nullptr) {
    // The resource manager's notification completes a start only while one is marked pending.
    InterlockedExchange(&vap->iv_start_pending, 1);
    st = rm->ops->vap_start(rm, vap, vap->iv_obsschan != nullptr ? vap->iv_obsschan : chan);
    // A synchronous answer, good or bad, takes the mark back, since no notification will follow.
    // Only the asynchronous answer leaves it set.
    if (st != MLME_RESMGR_ASYNC) InterlockedExchange(&vap->iv_start_pending, 0);
    // MLME_RESMGR_ASYNC leaves here too, so the join and channel set-up below run only after a
    // synchronous success.
    if (st != 0) return (int)st;
  }
  // Read before ieee80211_vap_join acts on this vap, so the count describes the radio as the other
  // vaps use it. It decides who chooses the channel.
  const ULONG connected = wlan_get_connected_vap_count(ic);
  ieee80211_vap_join(vap);
  if (connected == 0) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Setting channel number %d\n", (int)chan->ic_ieee);
    ieee80211_set_channel(ic, chan);
    // Read back from the radio, so the BSS records the channel actually in use and not merely the
    // one asked for.
    vap->iv_bsschan = ic->ic_curchan;
    ieee80211_reset_erp(ic, ic->ic_curmode, vap->iv_opmode);
    ieee80211_wme_init_params(vap);
  } else {
    // Another connected vap already holds the radio on a channel. This BSS follows it, even if its
    // own desired channel differs, because retuning would pull the channel from under the other
    // vap.
    vap->iv_bsschan = ic->ic_curchan;
  }
  ieee80211_mlme_create_infra_continue(vap);
  return 0;
}

// Last stage of a start, shared by the synchronous path and the resource manager's later answer.
// Without a BSS node or channel the node's channel and the current mode stay as they were.
void ieee80211_mlme_create_infra_continue(ieee80211_vap* vap) {
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr && vap->iv_bsschan != nullptr) {
    bss->ni_chan = vap->iv_bsschan;
    ieee80211_node_set_chan(bss);
    // The mode normally follows from the channel. A BTAMP vap on a channel with any of the 0x70000
    // flags keeps its desired mode instead.
    const ULONG mode = !(vap->iv_opmode == IEEE80211_M_BTAMP && (vap->iv_bsschan->ic_flags & 0x70000u))
                           ? ieee80211_chan2mode(vap->iv_bsschan)
                           : vap->iv_des_mode;
    // Under the 20/40 lock: a restart's answer arrives while that machine's timer may be rebuilding the beacon
    // from the mode.
    NdisAcquireSpinLock(&vap->iv_lock2);
    vap->iv_cur_mode = mode;
    NdisReleaseSpinLock(&vap->iv_lock2);
  }
  if (bss != nullptr) ieee80211_free_node(bss);
  mgmt_note(vap, IEEE80211_MSG_MLME, "Entry\n");
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) InterlockedExchange(&mlme->im_bss_started, 1);
  // The vap comes up here only on a non-zero answer. With 0 the BSS is marked started but the vap
  // is not brought up by this function.
  if (ieee80211_dfs_cac_start(vap->iv_ic) != 0) ieee80211_vap_up(vap);
}

void ieee80211_mlme_create_infra_continue_async(ieee80211_vap* vap, ULONG status) {
  mgmt_note(vap, IEEE80211_MSG_MLME, "Status=%d\n", (int)status);
  // The start is finished before the role hears of it, so its callback finds the BSS marked
  // started. Any failure is reported as 37; the real code appears only in the note above.
  if (status == 0) ieee80211_mlme_create_infra_continue(vap);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_join_complete_infra, status == 0 ? 0u : 37u);
}

// ----- Authentication --------------------------------------------------------------------------------------------

USHORT mlme_auth_shared(ieee80211_node* ni, USHORT seq, USHORT, const UCHAR* challenge, ULONG challenge_len) {
  // Each path out of this function sends its own answer frame and returns the status it carried.
  // The caller therefore must not send another.
  ieee80211_vap* vap = ni->ni_vap;
  auto answer = [&](USHORT status, const UCHAR* text, ULONG len) {
    // The answer takes the next transaction number: a request with 1 is answered with 2, the
    // challenge response 3 with 4.
    ieee80211_send_auth(ni, (USHORT)(seq + 1), status, text, len, nullptr, 0);
    return status;
  };
  if (!(ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY)) {
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] PRIVACY is disabled.\n", "shared key auth");
    return answer(IEEE80211_STATUS_ALG, nullptr, 0);
  }
  // These checks must precede the comparison for sequence 3, which reads IEEE80211_CHALLENGE_LEN
  // bytes from the received text. A well-formed sequence 2 passes them and is then refused as a
  // bad sequence.
  if (seq == 2 || seq == 3) {
    if (challenge == nullptr) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Shared key auth no challenge.", "shared key auth");
      vap->iv_ap_stats.auth_refused++;
      return answer(IEEE80211_STATUS_CHALLENGE, nullptr, 0);
    }
    if (challenge_len != IEEE80211_CHALLENGE_LEN) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Shared key auth bad challenge len %d.\n", "shared key auth",
                (int)challenge_len);
      vap->iv_ap_stats.auth_refused++;
      return answer(IEEE80211_STATUS_CHALLENGE, nullptr, 0);
    }
  }
  if (seq == 1) {
    // The buffer stays with the node and is reused. A repeated first frame overwrites the text, so
    // a response to the earlier challenge no longer matches.
    if (ni->ni_challenge == nullptr)
      ni->ni_challenge = static_cast<UCHAR*>(
          ExAllocatePool2(POOL_FLAG_NON_PAGED, IEEE80211_CHALLENGE_LEN, IEEE80211_AP_STATE_TAG));
    // Without a random text anyone could answer the challenge: no text, no exchange.
    if (ni->ni_challenge == nullptr ||
        BCryptGenRandom(nullptr, ni->ni_challenge, IEEE80211_CHALLENGE_LEN, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Shared key challenge alloc failed.\n", "shared key auth");
      return answer(IEEE80211_STATUS_UNSPECIFIED, nullptr, 0);
    }
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Shared key auth request.\n", "shared key auth");
    // Success here means only that the challenge went out. The station is not authenticated until
    // its sequence 3 matches.
    return answer(IEEE80211_STATUS_SUCCESS, ni->ni_challenge, IEEE80211_CHALLENGE_LEN);
  }
  if (seq == 3) {
    // A station that sends sequence 3 without having asked for a challenge has nothing to be
    // compared with.
    if (ni->ni_challenge == nullptr) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] No challenge recorded.\n", "shared key auth");
      vap->iv_ap_stats.auth_refused++;
      return answer(IEEE80211_STATUS_CHALLENGE, nullptr, 0);
    }
    if (std::memcmp(ni->ni_challenge, challenge, IEEE80211_CHALLENGE_LEN) == 0) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "Station authenticated (%s).\n", "shared key");
      ieee80211_node_authorize(ni);
      return answer(IEEE80211_STATUS_SUCCESS, nullptr, 0);
    }
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Challenge mismatch.\n", "shared key auth");
    vap->iv_ap_stats.auth_refused++;
    return answer(IEEE80211_STATUS_CHALLENGE, nullptr, 0);
  }
  mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] Bad seq %d.\n", "shared key auth", (int)seq);
  vap->iv_ap_stats.auth_refused++;
  return answer(IEEE80211_STATUS_SEQUENCE, nullptr, 0);
}

void mlme_recv_auth_ap(ieee80211_node* ni, USHORT algo, USHORT seq, USHORT status, const UCHAR* challenge,
                       ULONG challenge_len, mgmt_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  if (!bss_started(vap)) return;
  mgmt_note(vap, IEEE80211_MSG_AUTH, "Recv auth frame with algorithm %d seq %d.\n", (int)algo, (int)seq);
  const UCHAR* wh = buf->data;
  // Offsets follow the 802.11 management header: the transmitter's address at 10, sequence control
  // at 22, and the retry bit as 0x08 of the second octet.
  const UCHAR* sa = wh + 10;
  char text[18];
  // Stays null for a station that must start from a new node: one that is unknown, or one whose
  // old association is ended below. When set, it holds a reference of its own, dropped at the end.
  ieee80211_node* node = nullptr;
  if (!ieee80211_is_bss_node(vap, ni)) {
    const bool retry = (wh[1] & 0x08) != 0;
    // A frame is a duplicate only if it is marked as a retry and repeats the recorded sequence
    // control. The record is made for open authentication with sequence 1; answering the copy
    // would tear down the node the first one set up.
    if (retry && ni->ni_auth_seqctl_valid && std::memcmp(ni->ni_auth_seqctl, wh + 22, 2) == 0) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "%s received auth with same seq number. Ignoring the frame, retry:%d \n",
                mac_text(sa, text), 1);
      return;
    }
    if (seq == 1) {
      // Done before any leave, so the power-save count is given back and the pause released while
      // the node is still in place.
      if (ni->ni_pwrsave) ieee80211_mlme_node_pwrsave_ap(ni, 0);
      // With management frame protection the existing node is kept, since an authentication frame
      // is itself unprotected and anyone could forge one to end an association. Deferred
      // authentication keeps it as well.
      if (!ieee80211_is_pmf_enabled(vap, ni) && !(vap->iv_flags3 & IEEE80211_F3_DEFERRED_AUTH)) {
        // A fresh authentication ends the old association: the station starts over as an unknown one.
        ieee80211_ref_node(ni);
        // Read before the leave, which ends the association; the role is told of a disassociation
        // only if there was one.
        const bool was_associated = ni->ni_associd != 0;
        _ieee80211_node_leave(ni);
        if (was_associated)
          mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_disassoc_indication, (const UCHAR*)ni->ni_macaddr, 8u,
                       (void*)nullptr);
        ieee80211_free_node(ni);
      } else {
        node = ieee80211_ref_node(ni);
      }
    } else {
      node = ieee80211_ref_node(ni);
    }
  }
  if (node == nullptr) {
    ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
    // A paused vap takes no new stations and drops the frame without an answer. Stations whose
    // node was kept above do not pass this check.
    if (mlme != nullptr && ReadAcquire(&mlme->im_pause_flags) != 0) {
      mgmt_note(vap, IEEE80211_MSG_AUTH, "Reject this Auth since VAP is in pause or forced paused.\n");
      return;
    }
    node = ieee80211_tmp_node(vap, sa);
    // The second attempt is made only when the eviction really gave a place back. If that fails
    // too, the frame is dropped unanswered.
    if (node == nullptr && evict_unassociated(vap)) node = ieee80211_tmp_node(vap, sa);
    if (node == nullptr) return;
    if (algo == kAlgShared) node->ni_authmode = 2;
  }
  node->ni_authalg = (UCHAR)algo;
  const ULONG authset = vap->iv_rsn.rsn_authmodeset;
  const bool shared_ok = (authset & (1u << IEEE80211_AUTH_SHARED)) != 0;
  const bool open_ok = (authset & (1u << IEEE80211_AUTH_OPEN)) != 0;
  // The status sent to the station and the one reported to the role are kept apart, because they
  // differ under TKIP countermeasures: the station gets 14, the role 37.
  USHORT answer = IEEE80211_STATUS_SUCCESS;
  USHORT indicated = IEEE80211_STATUS_SUCCESS;
  bool indicate = true;
  bool sent = false;
  // The first failing test decides the status. A station barred by the access list gets 37 even
  // when the BSS is also full, which alone would give 17.
  if (algo == kAlgShared && !shared_ok) {
    answer = indicated = IEEE80211_STATUS_ALG;
  } else if (algo == kAlgOpen && shared_ok && !open_ok) {
    // Open authentication is refused only where shared key is enabled and open is not. With
    // neither bit set, as when the set holds only other modes, it is let through.
    answer = indicated = IEEE80211_STATUS_ALG;
  } else if (!ieee80211_acl_check(vap, sa)) {
    mgmt_note(vap, IEEE80211_MSG_ACL, "[%s] auth: disallowed by ACL \n", mac_text(sa, text));
    vap->iv_ap_stats.auth_refused++;
    answer = indicated = IEEE80211_STATUS_REFUSED;
  } else if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_COUNTERM) {
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] auth: TKIP countermeasures enabled \n", mac_text(sa, text));
    vap->iv_ap_stats.auth_refused++;
    answer = IEEE80211_STATUS_SEQUENCE;
    indicated = IEEE80211_STATUS_REFUSED;
  } else if (vap->iv_sta_assoc >= vap->iv_max_sta) {
    // The limit counts associated stations, not authenticated ones. With iv_max_sta at 32, a
    // request arriving while 32 are associated is refused, and one arriving at 31 passes.
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] num auth'd STAs is %d, max is %d, rejecting new auth\n",
              mac_text(sa, text), (int)vap->iv_sta_assoc, (int)vap->iv_max_sta);
    answer = indicated = IEEE80211_STATUS_TOOMANY;
  } else if (algo == kAlgOpen) {
    if (seq == 1) {
      // Kept for the duplicate check at the top, which compares the two raw octets of a later
      // retry with these.
      node->ni_auth_seqctl[0] = wh[22];
      node->ni_auth_seqctl[1] = wh[23];
      node->ni_auth_seqctl_valid = 1;
    } else {
      answer = indicated = IEEE80211_STATUS_SEQUENCE;
    }
  } else if (algo == kAlgShared) {
    indicated = mlme_auth_shared(node, seq, status, challenge, challenge_len);
    answer = indicated;
    sent = true;
    // The first step only handed out a challenge, so the role is not told of an authentication
    // yet.
    if (seq == 1 && indicated == IEEE80211_STATUS_SUCCESS) indicate = false;
  } else if (algo != kAlgFt) {
    mgmt_note(vap, IEEE80211_MSG_AUTH, "[%s] auth: unsupported algorithm %d \n", mac_text(sa, text), (int)algo);
    vap->iv_ap_stats.auth_refused++;
    answer = indicated = IEEE80211_STATUS_ALG;
  }
  // Indicated before a refused node is made to leave, while the node and its address are still in
  // place.
  if (indicate) indicate_auth(vap, node->ni_macaddr, indicated);
  if (vap->iv_flags3 & IEEE80211_F3_DEFERRED_AUTH) {
    // Under deferred authentication the verdict is stored in the node and no answer goes out from
    // here. A refused node also stays, as the stored status lives in it.
    node->ni_deferred_auth_alg = (UCHAR)algo;
    node->ni_deferred_auth_status = answer;
  } else {
    if (!sent) ieee80211_send_auth(node, (USHORT)(seq + 1), answer, nullptr, 0, nullptr, 0);
    if (indicated != IEEE80211_STATUS_SUCCESS) _ieee80211_node_leave(node);
  }
  ieee80211_free_node(node);
}

// ----- Association requests ------------------------------------------------------------------------------------------

void ieee80211_mlme_recv_assoc_request(ieee80211_node* ni, int reassoc, const UCHAR*, mgmt_buf* request) {
  ieee80211_vap* vap = ni->ni_vap;
  if (!bss_started(vap)) return;
  mgmt_note(vap, IEEE80211_MSG_MLME, "Entry\n");
  USHORT status = IEEE80211_STATUS_SUCCESS;
  // ieee80211_node_join returns 0 on success. A failed join still goes on to the role, with status
  // 5, but without a join event.
  if (ieee80211_node_join(ni) == 0) deliver_event(vap, ni, MLME_EVENT_NODE_JOIN);
  else status = IEEE80211_STATUS_TOOMANY_JOIN;
  // Marks a request awaiting the role's decision. wlan_mlme_assoc_resp refuses an acceptance for a
  // station with neither this mark nor an association id, and the mark also keeps the node from
  // being evicted.
  ni->ni_assoc_pending = (vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_ic->ic_ibss_as_ap) ? 0 : 1;
  mgmt_buf* resp = ieee80211_setup_assocresp(ni, nullptr, reassoc, status, nullptr, 0);
  // When no response could be built the role gets status 1 and a null frame, even if the node
  // joined.
  const ULONG passed = resp != nullptr ? (ULONG)status : (ULONG)IEEE80211_STATUS_UNSPECIFIED;
  const UCHAR* mac = ni->ni_macaddr;
  if (reassoc) {
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_reassoc_indication, mac, passed, request, resp);
  } else if (!(ni->ni_flags & IEEE80211_NODE_AUTH)) {
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_indication, mac, passed, request, resp);
  } else if (ni->ni_prev_assocresp_failed) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "Previous assoc resp fail, allow peer to assoc again.\n");
    mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_indication, mac, passed, request, resp);
  } else {
    // An authorised station whose last response was not a refusal is taken to be repeating itself,
    // so the role is not asked twice. A reassociation does not reach this branch.
    mgmt_note(vap, IEEE80211_MSG_MLME, "Just ignore assoc req.\n");
  }
  // The prepared response stays this function's own: it is shown to the role for the length of the
  // callback and is not the frame that goes on the air.
  if (resp != nullptr) mgmt_buf_free(resp);
}

NTSTATUS wlan_mlme_assoc_resp(ieee80211_vap* vap, const UCHAR* mac, USHORT status, int reassoc, UCHAR p2p_status,
                              const UCHAR* ies, ULONG ies_len, mgmt_complete_fn handler, void* arg) {
  mgmt_note(vap, IEEE80211_MSG_MLME, "reason=%d reassoc=%d p2passocstatus=%d\n", (int)status, reassoc, (int)p2p_status);
  ieee80211_radio* ic = vap->iv_ic;
  // The lookup's reference is released on each way out below.
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  if (ni == nullptr) return STATUS_UNSUCCESSFUL;
  if (ni->ni_vap != vap) {
    // The node table is the radio's: the station asked another vap (an answer on the wrong port), whose decision
    // this is not.
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "The station asked another vap: nothing sent\n");
    ieee80211_free_node(ni);
    return STATUS_UNSUCCESSFUL;
  }
  // Taken before the join attempt below. A non-zero id can come from the join made when the
  // request arrived, in which case neither of the next two checks applies.
  const bool was_associated = ni->ni_associd != 0;
  if (status == 0 && !was_associated && !ni->ni_assoc_pending) {
    // No request of this node is outstanding (it left and started over since it asked): an acceptance now would
    // admit a station that did not ask, and its own request would then be ignored as a known station's.
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "No association request outstanding: nothing sent\n");
    ieee80211_free_node(ni);
    return STATUS_UNSUCCESSFUL;
  }
  if (status == 0 && !was_associated && ieee80211_node_join(ni) != 0) {
    // The node could not join when it asked (the BSS was full): accepted now it would hold id 0 past the limit.
    // It is refused as a full BSS refuses.
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "No association id for the accepted station: refused\n");
    // Changing the status here, before the response is built, turns the acceptance into a refusal
    // throughout: the frame carries 17 and the node leaves.
    status = IEEE80211_STATUS_TOOMANY;
  }
  wlan_node_set_assoc_status(vap, mac, status, p2p_status);
  mgmt_buf* buf = ieee80211_setup_assocresp(ni, nullptr, reassoc, status, ies, ies_len);
  if (buf == nullptr) {
    ieee80211_free_node(ni);
    return STATUS_UNSUCCESSFUL;
  }
  // Attached before the send, since the frame may complete before the send returns. The error
  // returns above come earlier, so the handler does not run for them.
  mgmt_buf_set_complete_handler(buf, handler, arg);
  NTSTATUS rc;
  if (status != 0) {
    rc = ieee80211_send_mgmt(vap, ni, buf, 0);
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Assoc failed with status %d\n", (int)status);
    // Lets the station's next request through to the role in ieee80211_mlme_recv_assoc_request,
    // even if the node is still authorised. An acceptance clears it again.
    ni->ni_prev_assocresp_failed = 1;
    // The leave follows the send, which still needs the node as the frame's destination.
    _ieee80211_node_leave(ni);
  } else {
    ni->ni_assoc_uptime = mlme_tick_ms();
    const ULONG flags = ic->ic_radio_flags;
    mgmt_note(vap, IEEE80211_MSG_ASSOC,
              "Station %sassociated at aid %d: %s preamble, %s slot time%s%s%s%s cap 0x%x\n", reassoc ? "re" : "",
              (int)IEEE80211_AID(ni->ni_associd), (flags & IEEE80211_F_SHPREAMBLE) ? "short" : "long",
              (flags & IEEE80211_F_SHSLOT) ? "short" : "long", (flags & IEEE80211_F_USEPROT) ? ", protection" : "",
              (ni->ni_flags & IEEE80211_NODE_QOS) ? ", QoS" : "",
              (ni->ni_flags & IEEE80211_NODE_VHT) ? "VHT" : (ni->ni_flags & IEEE80211_NODE_HT) ? ", HT" : "",
              (ni->ni_flags & (IEEE80211_NODE_HT | IEEE80211_NODE_VHT)) ? (ni->ni_chwidth != 0 ? "40" : "20") : "",
              (unsigned)ni->ni_capinfo);
    // The driver's hook runs before the response is sent, so what it prepares for the station is
    // begun before the station learns that it was admitted.
    if (ic->ic_newassoc != nullptr) ic->ic_newassoc(ni, was_associated ? 0 : 1);
    rc = ieee80211_send_mgmt(vap, ni, buf, 0);
    const bool shared = (vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_SHARED)) != 0;
    // Shared-key authentication already authorises the node when the challenge matches, so on such
    // a vap state 2 is enough to skip a second authorisation.
    if (!(ni->ni_state == 3 || (ni->ni_state == 2 && shared))) ieee80211_node_authorize(ni);
    ni->ni_prev_assocresp_failed = 0;
    ieee80211_update_noderates(ni);
  }
  ieee80211_free_node(ni);
  return rc;
}

// ----- Power save and departure --------------------------------------------------------------------------------------

void ieee80211_mlme_node_pwrsave_ap(ieee80211_node* ni, int enter) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR on = enter ? 1 : 0;
  // Only a real change goes on. Repeated reports of the same state would otherwise count one
  // station several times in iv_ps_sta.
  if (ni->ni_pwrsave == on) return;
  if (on) {
    vap->iv_ps_sta++;
    ni->ni_pwrsave = 1;
    mgmt_note(vap, IEEE80211_MSG_POWER, "power save mode on, %u sta's in ps mode\n", (unsigned)vap->iv_ps_sta);
    NdisAcquireSpinLock(&ni->ni_lock);
    // The pause is counted because it can have several holders. If the count is already 1,
    // entering makes it 2 and leaving brings it back to 1, so the node stays paused until the
    // other holder lets go.
    ni->ni_ps_refcnt++;
    ni->ni_ps_flags |= IEEE80211_NODE_PS_PAUSED;
    NdisReleaseSpinLock(&ni->ni_lock);
  } else {
    if (vap->iv_ps_sta != 0) vap->iv_ps_sta--;
    ni->ni_pwrsave = 0;
    NdisAcquireSpinLock(&ni->ni_lock);
    if (ni->ni_ps_refcnt != 0) ni->ni_ps_refcnt--;
    if (ni->ni_ps_refcnt == 0) ni->ni_ps_flags &= ~IEEE80211_NODE_PS_PAUSED;
    NdisReleaseSpinLock(&ni->ni_lock);
    mgmt_note(vap, IEEE80211_MSG_POWER, "Power save mode off, %u sta's in ps mode.\n", (unsigned)vap->iv_ps_sta);
  }
  // Sent after the node's lock is released, so handlers do not run under it, and with the count
  // already updated.
  deliver_event(vap, ni, on ? MLME_EVENT_NODE_PS_ENTER : MLME_EVENT_NODE_PS_LEAVE);
}

void ieee80211_mlme_node_pwrsave(ieee80211_node* ni, int enter) {
  if (ni->ni_vap != nullptr && mlme_vap_is_ap(ni->ni_vap)) ieee80211_mlme_node_pwrsave_ap(ni, enter);
}

// Station vaps get the keep-alive, and only while connected; access-point vaps refresh their ERP
// information. Other modes have no periodic work here.
void ieee80211_mlme_vap_periodic(ieee80211_vap* vap) {
  if (vap->iv_opmode == IEEE80211_M_STA) {
    if (wlan_mlme_is_connection_up(vap)) mlme_sta_keepalive(vap);
  } else if (mlme_vap_is_ap(vap)) {
    ieee80211_update_erp_info(vap);
  }
}

void ieee80211_mlme_node_leave_ap(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  // The leave event goes out while iv_ps_sta still includes a sleeping station. The power-save
  // event that follows carries the lowered count.
  deliver_event(vap, ni, MLME_EVENT_NODE_LEAVE);
  if (ni->ni_pwrsave) {
    if (vap->iv_ps_sta != 0) vap->iv_ps_sta--;
    ni->ni_pwrsave = 0;
    deliver_event(vap, ni, MLME_EVENT_NODE_PS_LEAVE);
  }
}

ULONG mlme_get_max_phy_rate(ieee80211_radio* ic) {
  // Each spatial stream adds 150 Mbit/s, the 802.11n rate at 40 MHz with the short guard interval.
  // Three streams give 450000000; one stream, or a count not listed, gives 150000000.
  switch (ieee80211_get_nss_for_mode(ic, ic->ic_curmode)) {
    case 2: return 300000000;
    case 3: return 450000000;
    case 4: return 600000000;
    default: return 150000000;
  }
}

void mlme_sta_keepalive(ieee80211_vap* vap) {
  constexpr ULONGLONG kActiveMs = 15000;  // data within this long counts as activity
  constexpr USHORT kTickSeconds = 15;     // the periodic tick's period
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  // Recent data rearms the countdown, with the interval rounded up to whole ticks: 40 s gives (40
  // + 14) / 15 = 3. The same tick then takes one off, leaving 2. An interval of 0 gives 0, which
  // turns the keep-alive off.
  if ((ULONGLONG)now.QuadPart - vap->iv_stats.iv_last_data < kActiveMs)
    vap->iv_keepalive_countdown = (USHORT)((vap->iv_keepalive_interval + kTickSeconds - 1) / kTickSeconds);
  if (vap->iv_keepalive_countdown == 0) return;
  // The decrement comes first, so the countdown runs down even without a target. In that case it
  // stays at 0 until data activity rearms it.
  if (--vap->iv_keepalive_countdown != 0 || !vap->iv_keepalive_target) return;
  if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    ieee80211_send_nulldata(bss, 0);
    ieee80211_free_node(bss);
  }
  // Rearmed even when no BSS node was there to send to. On an idle link with a 40 s interval, a
  // null frame is thus due on every third tick, about 45 s apart.
  if (vap->iv_keepalive_interval != 0)
    vap->iv_keepalive_countdown = (USHORT)((vap->iv_keepalive_interval + kTickSeconds - 1) / kTickSeconds);
}
