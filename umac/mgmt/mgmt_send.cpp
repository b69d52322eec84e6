// Management frame send: allocation and header, the common send, and the senders with fixed bodies.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "core/driver_entry.h"
#include "umac/core/debug_print.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_api.h"

namespace {

const UCHAR kSendBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr ULONG kSendVapActive = IEEE80211_FEXT2_VAP_CONNECTED;  // in the vap state flags: active
constexpr ULONG kSendHdrLen = 24;

ULONGLONG now_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONGLONG)t.QuadPart;
}

// A frame that is not handed on still completes, once, with a failure status: its completion handler learns of
// the drop, and the completion releases the buffer with the node reference it holds (taken here when the frame
// has none yet).
void complete_unsent(ieee80211_node* ni, mgmt_buf* buf) {
  if (buf->ni == nullptr && ni != nullptr) buf->ni = ieee80211_ref_node(ni);
  mgmt_tx_status ts = {1, 0};
  ieee80211_complete_wbuf(buf, &ts);
}

}  // namespace

void mgmt_buf_set_complete_handler(mgmt_buf* buf, mgmt_complete_fn handler, void* arg) {
  buf->complete = handler;
  buf->complete_arg = arg;
}

void ieee80211_build_mgmt_header(ieee80211_vap* vap, ieee80211_node* ni, UCHAR* wh, UCHAR fc0, const UCHAR* sa,
                                 const UCHAR* da, const UCHAR* bssid) {
  wh[0] = fc0;
  if ((fc0 & 0x0C) == 0x08 && vap->iv_opmode != IEEE80211_M_IBSS) {
    switch (vap->iv_opmode) {
      case IEEE80211_M_STA:
        wh[1] = 0x01;
        mgmt_addr_copy(wh + 4, bssid);
        mgmt_addr_copy(wh + 10, sa);
        mgmt_addr_copy(wh + 16, da);
        break;
      case IEEE80211_M_WDS:
        wh[1] = 0x03;
        mgmt_addr_copy(wh + 4, bssid);
        mgmt_addr_copy(wh + 10, vap->iv_myaddr);
        mgmt_addr_copy(wh + 16, da);
        mgmt_addr_copy(wh + 24, sa);
        break;
      case IEEE80211_M_AHDEMO:
        wh[1] = 0x00;
        mgmt_addr_copy(wh + 4, da);
        mgmt_addr_copy(wh + 10, sa);
        mgmt_addr_copy(wh + 16, bssid);
        break;
      case IEEE80211_M_HOSTAP:
        wh[1] = 0x02;
        mgmt_addr_copy(wh + 4, da);
        mgmt_addr_copy(wh + 10, bssid);
        mgmt_addr_copy(wh + 16, sa);
        break;
      default:
        break;
    }
  } else {
    wh[1] = 0;
    mgmt_addr_copy(wh + 4, da);
    mgmt_addr_copy(wh + 10, sa);
    mgmt_addr_copy(wh + 16, bssid);
  }
  put16(wh + 2, 0);
  if ((ni->ni_txseq & 0x0FFF) < 256) ni->ni_txseq = 256;
  put16(wh + 22, (ULONG)(ni->ni_txseq & 0x0FFF) << 4);
  ni->ni_txseq = (USHORT)(ni->ni_txseq + 1);
}

mgmt_buf* ieee80211_alloc_mgmt_frame(ieee80211_node* ni, UCHAR subtype, UCHAR** body, int bcast_action) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(vap->iv_ic);
  if (buf == nullptr) return nullptr;
  const UCHAR* da = ni->ni_macaddr;
  if (bcast_action) {
    subtype = MGMT_FC0_ACTION;
    da = kSendBroadcast;
  }
  ieee80211_build_mgmt_header(vap, ni, buf->data, subtype, vap->iv_myaddr, da, ni->ni_bssid);
  buf->length = kSendHdrLen;
  if (body != nullptr) *body = buf->data + kSendHdrLen;
  return buf;
}

NTSTATUS ieee80211_send_mgmt(ieee80211_vap* vap, ieee80211_node* ni, mgmt_buf* buf, int force) {
  ieee80211_radio* ic = vap->iv_ic;
  buf->ni = ni != nullptr ? ieee80211_ref_node(ni) : nullptr;
  if (vap->iv_output_filter != nullptr && vap->iv_output_filter(vap, buf) != 0) {
    mgmt_note(vap, 18, "Frame filtered out; do not send\n");
    complete_unsent(ni, buf);
    return 0;
  }
  vap->iv_last_mgmt_tx = now_ms();
  if (!force && ni != nullptr && (ni->ni_ps_flags & IEEE80211_NODE_PS_PAUSED) &&
      !(ni->ni_ps_flags & IEEE80211_NODE_PS_EXEMPT)) {
    NdisAcquireSpinLock(&ni->ni_lock);
    ni->ni_ps_pause++;
    if (--ni->ni_ps_pause == 0) ni->ni_ps_flags &= ~IEEE80211_NODE_PS_PAUSED;
    NdisReleaseSpinLock(&ni->ni_lock);
    complete_unsent(ni, buf);
    return 0;
  }
  if ((ieee80211_vap_flags_ext2(vap) & kSendVapActive) && !vap->iv_target_failure && ic->ic_mgtstart != nullptr) {
    int r = ic->ic_mgtstart(ic, buf);
    if (r != 0) mgmt_note(vap, 63, "ic_mgtstart :%d.\n", r);
    // The caller hears of a frame once: through its completion when the result is 0, through the result alone
    // otherwise (callers report a refused send themselves). 2: the radio has completed the frame with a failure,
    // or will complete it; that completion is its report.
    if (r == 0 || r == 2) return 0;
    // Any other refusal leaves the frame with us: released without its completion.
    buf->ni = nullptr;
    ieee80211_free_node(ni);
    mgmt_buf_free(buf);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  complete_unsent(ni, buf);
  return 0;
}

namespace {

// Deauthentication and disassociation: the reason code, and for every station under management frame protection
// the MMIE (the frame goes without it when it cannot be built).
mgmt_buf* build_leave_frame(ieee80211_node* ni, UCHAR fc0, USHORT reason) {
  ieee80211_vap* vap = ni->ni_vap;
  const UCHAR* da = mgmt_addr_eq(ni->ni_macaddr, vap->iv_myaddr) ? kSendBroadcast : ni->ni_macaddr;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(vap->iv_ic);
  if (buf == nullptr) return nullptr;
  if (vap->iv_opmode == IEEE80211_M_STA) ieee80211_vap_word_clear(&vap->iv_flags, 0x200u);
  UCHAR* wh = buf->data;
  ieee80211_build_mgmt_header(vap, ni, wh, fc0, vap->iv_myaddr, da, ni->ni_bssid);
  put16(wh + kSendHdrLen, reason);
  buf->length = kSendHdrLen + 2;
  if (mgmt_is_group(da) && (vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE)) {
    if (ieee80211_add_mmie(vap, wh, buf->length) != nullptr) buf->length += 18;
  }
  char bssid[18];
  mgmt_note(vap, 22,
            fc0 == MGMT_FC0_DEAUTH ? "Send 802.11 DeAuth: vap=%p ni=%p BSSID=%s reason=%u\n"
                                   : "Send 802.11 DisAssoc: vap=%p ni=%p BSSID=%s reason=%u \n",
            (void*)vap, (void*)ni, ieee80211_mac_text(ni->ni_bssid, bssid), (ULONG)reason);
  mgmt_trace_frame(fc0 == MGMT_FC0_DEAUTH ? &MpEtwEventDeauthSent : &MpEtwEventDisassocSent, vap, ni, da, ni->ni_bssid,
                   &reason, 1);
  return buf;
}

}  // namespace

NTSTATUS ieee80211_send_deauth(ieee80211_node* ni, USHORT reason) {
  mgmt_buf* buf = build_leave_frame(ni, MGMT_FC0_DEAUTH, reason);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  return ieee80211_send_mgmt(ni->ni_vap, ni, buf, 0);
}

NTSTATUS ieee80211_send_disassoc(ieee80211_node* ni, USHORT reason) {
  return ieee80211_send_disassoc_with_callback(ni, reason, nullptr, nullptr);
}

NTSTATUS ieee80211_send_disassoc_with_callback(ieee80211_node* ni, USHORT reason, mgmt_complete_fn handler, void* arg) {
  mgmt_note(ni->ni_vap, 63, "==> %s \n", __func__);
  mgmt_buf* buf = build_leave_frame(ni, MGMT_FC0_DISASSOC, reason);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  if (handler != nullptr) mgmt_buf_set_complete_handler(buf, handler, arg);
  mgmt_note(ni->ni_vap, 63, "==> ieee80211_send_mgmt\n");
  return ieee80211_send_mgmt(ni->ni_vap, ni, buf, 0);
}

int ieee80211_rsn_from_app_ie(ieee80211_vap* vap, const UCHAR* ies, ULONG len) {
  static const UCHAR kWpa[4] = {0x00, 0x50, 0xF2, 0x01};
  ULONG pos = 0;
  while (ies != nullptr && pos < len && len - pos >= 2) {
    const UCHAR* e = ies + pos;
    ieee80211_rsnparms scratch;
    int rc = -1;
    if (e[0] == IEEE80211_ELEMID_RSN) {
      rc = ieee80211_parse_rsn(vap, e, len - pos, &scratch);
    } else if (e[0] == IEEE80211_ELEMID_VENDOR && e[1] > 3 && len - pos >= 6 && std::memcmp(e + 2, kWpa, 4) == 0) {
      rc = ieee80211_parse_wpa(vap, e, len - pos, &scratch);
    }
    if (rc == 0) {
      ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
      if (uc == 0 || (uc & (1u << IEEE80211_CIPHER_NONE))) vap->iv_rsn = scratch;
      return 0;
    }
    pos += 2 + (ULONG)e[1];
  }
  return 1;
}

NTSTATUS ieee80211_send_auth(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge, ULONG challenge_len,
                             const UCHAR* extra, ULONG extra_len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  if (mgmt_addr_eq(ni->ni_macaddr, vap->iv_myaddr)) {
    mgmt_note(vap, 63, "[%s] duplicated mac addr device! ERROR\n", __func__);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  mgmt_note(vap, 22, "[%s] send auth frame \n ", __func__);
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  UCHAR* wh = buf->data;
  ieee80211_build_mgmt_header(vap, ni, wh, MGMT_FC0_AUTH, vap->iv_myaddr, ni->ni_macaddr, ni->ni_bssid);
  UCHAR* p = wh + kSendHdrLen;
  USHORT algo;
  if ((vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_SHARED)) &&
      (ni->ni_authmode == 2 || ieee80211_is_bss_node(vap, ni))) {
    algo = 1;
  } else if (ic->ic_roam_flag) {
    algo = 2;
  } else {
    algo = ni->ni_authalg;
  }
  put16(p, algo);
  put16(p + 2, seq);
  put16(p + 4, status);
  p += 6;
  // Room left for elements: everything behind the header in the buffer.
  UCHAR* limit = wh + MGMT_BUF_SIZE;
  if (challenge != nullptr && challenge_len != 0) {
    if (challenge_len > 255) challenge_len = 255;  // what the element's length byte can carry
    p[0] = IEEE80211_ELEMID_CHALLENGE;
    p[1] = (UCHAR)challenge_len;
    std::memcpy(p + 2, challenge, challenge_len);
    p += 2 + challenge_len;
    if (seq == 3) wh[1] |= MGMT_FC1_PROTECTED;
  }
  // The application elements for authentication frames (the platform's FT elements of a fast transition, set
  // through the MLME) are copied under the vap's lock straight into the frame, and only when they fit the room
  // left. The RSN element is built after the lock is released (it reads the bss node under the node table's lock)
  // and goes in front of them.
  ULONG app = 0;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  NdisAcquireSpinLock(&vap->iv_lock);
  if (mlme != nullptr) {
    const mlme_appie& ies = mlme->im_appie[IEEE80211_FRAME_TYPE_AUTH];
    if (ies.buf != nullptr && ies.len != 0 && ies.len <= (ULONG)(limit - p)) {
      std::memcpy(p, ies.buf, ies.len);
      app = ies.len;
    }
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  if (ic->ic_roam_flag && app != 0 && ieee80211_rsn_from_app_ie(vap, p, app) != 0 && (ni->ni_flags & 0x40u)) {
    mgmt_note(vap, 22, "setting up RSN IE for FT auth frame \n ");
    UCHAR rsn[2 + 255];
    const ULONG rsn_len = (ULONG)(ieee80211_setup_rsn_ie(vap, rsn) - rsn);
    if (rsn_len <= sizeof(rsn) && app + rsn_len <= (ULONG)(limit - p)) {
      std::memmove(p + rsn_len, p, app);
      std::memcpy(p, rsn, rsn_len);
      p += rsn_len;
    }
  }
  p += app;
  if (extra != nullptr && extra_len != 0 && (ULONG)(limit - p) >= extra_len) {
    std::memcpy(p, extra, extra_len);
    p += extra_len;
  }
  buf->length = (ULONG)(p - wh);
  const USHORT fields[3] = {algo, seq, status};
  mgmt_trace_frame(&MpEtwEventAuthSent, vap, ni, ni->ni_macaddr, ni->ni_bssid, fields, 3);
  mgmt_deliver_auth_request(vap, buf);
  return ieee80211_send_mgmt(vap, ni, buf, 0);
}

namespace {

// A null data frame to the node; `force` sends it past the node's power-save pause.
NTSTATUS send_null_frame(ieee80211_node* ni, int pwrsave, bool force) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* home = vap->iv_bsschan;
  const ieee80211_channel* cur = ic->ic_curchan;
  UCHAR home_n = home == IEEE80211_CHAN_ANY ? 255 : (home != nullptr ? home->ic_ieee : 0);
  UCHAR cur_n = cur == IEEE80211_CHAN_ANY ? 255 : (cur != nullptr ? cur->ic_ieee : 0);
  if (home_n != cur_n) {
    mgmt_note(vap, 63, "cur_chan=%d flags=0x%x is not same as home_chan=%d flags=0x%x.\n", (int)cur_n,
              ieee80211_chan_is_real(cur) ? cur->ic_flags : 0u, (int)home_n,
              ieee80211_chan_is_real(home) ? home->ic_flags : 0u);
    return 0;
  }
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  UCHAR* wh = buf->data;
  ieee80211_build_mgmt_header(vap, ni, wh, 0x48, vap->iv_myaddr, ni->ni_macaddr, ni->ni_bssid);
  bool sta_like = vap->iv_opmode == IEEE80211_M_IBSS || vap->iv_opmode == IEEE80211_M_STA;
  if (pwrsave && sta_like) {
    wh[1] |= 0x10;
    buf->flags |= MGMT_BUF_F_PWRMGT;
  }
  mgmt_note(vap, 31, "[%s] send null data frame on channel %u, pwr mgt %s\n", __func__, (ULONG)cur_n,
            pwrsave ? "ena" : "dis");
  buf->length = kSendHdrLen;
  buf->ac = 3;
  buf->tid = 6;
  vap->iv_last_mgmt_tx = now_ms();
  if (vap->iv_forced_pause) {
    mgmt_note(vap, 18, "Queue null data frame the vap is in forced pause state.\n");
    complete_unsent(ni, buf);
    return 0;
  }
  return ieee80211_send_mgmt(vap, ni, buf, (sta_like || force) ? 1 : 0);
}

}  // namespace

NTSTATUS ieee80211_send_nulldata(ieee80211_node* ni, int pwrsave) { return send_null_frame(ni, pwrsave, false); }

// The answer to a dozing station's PS-Poll: the station stays awake for it, so the pause that keeps frames from a
// dozing station must not swallow it.
NTSTATUS ieee80211_send_pspoll_answer(ieee80211_node* ni) { return send_null_frame(ni, 0, true); }

NTSTATUS ieee80211_vap_send_action_frame(ieee80211_vap* vap, const UCHAR* da, const UCHAR* sa, const UCHAR* bssid,
                                         const UCHAR* body, ULONG body_len, mgmt_complete_fn handler, void* arg) {
  if (body_len >= MGMT_BUF_SIZE - kSendHdrLen) return MGMT_STATUS_NO_RESOURCES;
  if (!(ieee80211_vap_flags_ext2(vap) & kSendVapActive)) {
    mgmt_note(vap, 63, "Error: vap is not set\n");
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(vap->iv_ic);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  ieee80211_node* ni = ieee80211_find_txnode(vap, da);
  if (ni == nullptr) ni = ieee80211_ref_bss_node(vap);
  if (ni == nullptr) {
    mgmt_buf_free(buf);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  UCHAR* wh = buf->data;
  ieee80211_build_mgmt_header(vap, ni, wh, MGMT_FC0_ACTION, sa, da, bssid != nullptr ? bssid : ni->ni_bssid);
  if (body_len != 0) std::memcpy(wh + kSendHdrLen, body, body_len);
  buf->length = body_len + kSendHdrLen;
  if (handler != nullptr) mgmt_buf_set_complete_handler(buf, handler, arg);
  NTSTATUS rc = 0;
  if (!vap->iv_forced_pause) {
    rc = ieee80211_send_mgmt(vap, ni, buf, 0);
    if (rc != 0) mgmt_note(vap, 20, "Failed to send management frame.\n");
  } else {
    mgmt_note(vap, 18, "Queue action management frame, the vap is in forced pause state.\n");
    complete_unsent(ni, buf);
  }
  ieee80211_free_node(ni);
  return rc;
}

NTSTATUS wlan_vap_send_action_frame(ieee80211_vap* vap, ULONG freq, mgmt_complete_fn handler, void* arg,
                                    const UCHAR* da, const UCHAR* sa, const UCHAR* bssid, const UCHAR* body,
                                    ULONG body_len) {
  const ieee80211_channel* cur = vap->iv_ic->ic_curchan;
  ULONG cur_freq = ieee80211_chan_is_real(cur) ? cur->ic_freq : 0;
  if (freq != 0 && freq != cur_freq) {
    mgmt_note(vap, 63, "Error: frequency does not match. req=%d, curr=%d\n", (int)freq, (int)cur_freq);
  }
  return ieee80211_vap_send_action_frame(vap, da, sa, bssid, body, body_len, handler, arg);
}
