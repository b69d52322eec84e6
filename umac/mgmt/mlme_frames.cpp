// The station's management frames of its own BSS: association and reassociation responses with their elements,
// and the association and reassociation requests it builds.
#include <cstring>

#include "core/config.h"
#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/rates.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon_body.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/wme.h"

namespace {

constexpr ULONG kFramesHdrLen = 24;
constexpr ULONG kAsrespFixed = 6;  // capability, status, association id
constexpr ULONG kMaxRates = 36;
constexpr ULONG kRateFlags = 39;
constexpr ULONG kHtRateFlags = 14;
constexpr UCHAR kWmeOui[3] = {0x00, 0x50, 0xF2};

constexpr ULONG kHtCapBodyLen = 26;
constexpr ULONG kNodeCapsQos = 2;  // the radio's capability-update selection for the peer's QoS
constexpr UCHAR kRicData = 57;
constexpr ULONG kNodeVhtFlags = 0x70000000u;  // the node's VHT flag and its two companions

// The elements of an association response, each pointing at its id byte; a null slot was absent.
struct AsrespElements {
  const UCHAR* rates = nullptr;
  const UCHAR* xrates = nullptr;
  const UCHAR* htinfo = nullptr;
  const UCHAR* mdie = nullptr;
  const UCHAR* extcap = nullptr;
  const UCHAR* vhtcap = nullptr;
  const UCHAR* vhtop = nullptr;
  const UCHAR* wme = nullptr;
  bool wme_param = false;
  const UCHAR* tspec = nullptr;      // a WMM TSPEC
  const UCHAR* ric = nullptr;        // RIC data with a WMM TSPEC right behind it
  const UCHAR* ric_tspec = nullptr;
  const UCHAR* advcap4 = nullptr;    // the maker's type-4 element
  // HT capabilities as a standard element, rebuilt from the pre-standard vendor form when no standard one came.
  UCHAR htcap[2 + kHtCapBodyLen] = {};
  bool have_htcap = false;
  bool std_htcap = false;
};

bool vendor_is(const UCHAR* e, UCHAR o0, UCHAR o1, UCHAR o2, UCHAR type) {
  return e[1] >= 4 && e[2] == o0 && e[3] == o1 && e[4] == o2 && e[5] == type;
}
bool wmm_tspec(const UCHAR* e) { return vendor_is(e, 0x00, 0x50, 0xF2, 2) && e[1] >= 5 && e[6] == 2; }

void take_htcap(AsrespElements* out, const UCHAR* body, ULONG len, bool standard) {
  if (len < kHtCapBodyLen) return;  // too short to hold what the parsers read: no HT capability at all
  out->htcap[0] = IEEE80211_ELEMID_HTCAP;
  out->htcap[1] = (UCHAR)kHtCapBodyLen;
  std::memcpy(out->htcap + 2, body, kHtCapBodyLen);
  out->have_htcap = true;
  out->std_htcap = standard;
}

// Every element must lie inside the body: the walk stops at the first one that does not.
void walk_elements(const UCHAR* ies, ULONG len, AsrespElements* out) {
  ULONG pos = 0;
  const UCHAR* prev = nullptr;
  while (ies != nullptr && len - pos >= 2 && pos < len) {
    const UCHAR* e = ies + pos;
    const ULONG elen = e[1];
    if (len - pos - 2 < elen) break;
    switch (e[0]) {
      case IEEE80211_ELEMID_RATES: out->rates = e; break;
      case IEEE80211_ELEMID_XRATES: out->xrates = e; break;
      case IEEE80211_ELEMID_HTCAP: take_htcap(out, e + 2, elen, true); break;
      case IEEE80211_ELEMID_HTINFO: if (elen >= 22) out->htinfo = e; break;
      case IEEE80211_ELEMID_MOBILITY_DOMAIN: out->mdie = e; break;
      case IEEE80211_ELEMID_EXTCAP: out->extcap = e; break;
      case IEEE80211_ELEMID_VHTCAP: if (out->vhtcap == nullptr && elen >= 12) out->vhtcap = e; break;
      case IEEE80211_ELEMID_VHTOP: if (out->vhtop == nullptr && elen >= 5) out->vhtop = e; break;
      case IEEE80211_ELEMID_VENDOR:
        // WMM parameter (subtype 1) or information (subtype 0): OUI, type 2.
        if (elen >= 6 && std::memcmp(e + 2, kWmeOui, 3) == 0 && e[5] == 2 && e[6] <= 1) {
          out->wme = e;
          out->wme_param = e[6] == 1;
        } else if (wmm_tspec(e)) {
          out->tspec = e;
          if (prev != nullptr && prev[0] == kRicData) {
            out->ric = prev;
            out->ric_tspec = e;
          }
        } else if (vendor_is(e, 0x00, 0x90, 0x4C, 0x33)) {
          if (!out->std_htcap) take_htcap(out, e + 6, elen - 4, false);
        } else if (vendor_is(e, MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 4)) {
          out->advcap4 = e;
        }
        break;
      default: break;
    }
    prev = e;
    pos += 2 + elen;
  }
}

// The node's phy mode: the BSS channel's, as far as the node's own HT and VHT capabilities and rates reach.
ULONG asresp_node_phymode(const ieee80211_node* ni, const ieee80211_channel* bss) {
  if (bss == nullptr) return ni->ni_phymode;
  ULONG mode = ieee80211_chan2mode(bss);
  if (mode >= IEEE80211_MODE_11AC_VHT20 && !(ni->ni_flags & IEEE80211_NODE_VHT)) {
    static const ULONG kHtOf[10] = {IEEE80211_MODE_11NA_HT20,      IEEE80211_MODE_11NA_HT40PLUS,
                                    IEEE80211_MODE_11NA_HT40MINUS, IEEE80211_MODE_11NA_HT40,
                                    IEEE80211_MODE_11NA_HT40,      IEEE80211_MODE_11NG_HT20,
                                    IEEE80211_MODE_11NG_HT40PLUS,  IEEE80211_MODE_11NG_HT40MINUS,
                                    IEEE80211_MODE_11NG_HT40,      IEEE80211_MODE_11NG_HT40};
    mode = kHtOf[mode - IEEE80211_MODE_11AC_VHT20];
  }
  if (mode >= IEEE80211_MODE_11NA_HT20 && mode <= IEEE80211_MODE_11NA_HT40 && !(ni->ni_flags & IEEE80211_NODE_HT)) {
    if (bss->ic_flags & IEEE80211_CHAN_5GHZ) return IEEE80211_MODE_11A;
    // 2.4 GHz: OFDM rates make it 11g, CCK rates alone 11b.
    for (ULONG i = 0; i < ni->ni_rates.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
      const UCHAR r = ni->ni_rates.rs_rates[i] & IEEE80211_RATE_VAL;
      if (r != 2 && r != 4 && r != 11 && r != 22) return IEEE80211_MODE_11G;
    }
    return IEEE80211_MODE_11B;
  }
  return mode;
}

// An extended-station vap: a station that is no P2P device or client.
bool ext_station_vap(const ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_STA &&
         (vap->iv_create_flags & (IEEE80211_P2PDEV_VAP | IEEE80211_P2PCLI_VAP)) == 0;
}

// The node's channel width from the vap's desired phy mode; other modes leave it.
void width_from_desired_mode(ieee80211_node* ni, ULONG mode) {
  switch (mode) {
    case 1: case 2: case 3: case 7: case 8: case 15: case 20: ni->ni_chwidth = 0; break;
    case 9: case 10: case 11: case 12: case 16: case 17: case 21: case 22: ni->ni_chwidth = 1; break;
    case 19: case 24: ni->ni_chwidth = 2; break;
    default: break;
  }
}

}  // namespace

NTSTATUS mlme_process_asresp_elements(ieee80211_node* ni, const UCHAR* ies, ULONG len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = ni->ni_ic;
  if (ic == nullptr) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s, ic is NULL.", __func__);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  AsrespElements el;
  walk_elements(ies, len, &el);
  if (el.ric != nullptr) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s, ft assoc response includes ric data.", __func__);
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s, ft assoc response includes tspec.", __func__);
  }
  if (el.rates == nullptr || el.rates[1] > kMaxRates) return MGMT_STATUS_INVALID_PARAMETER;
  if (ieee80211_setup_rates(ni, el.rates, el.xrates, kRateFlags) == 0) {
    mgmt_note(vap, IEEE80211_MSG_MLME, "%s: association failed (rate set mismatch)\n", __func__);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  UCHAR qosinfo = 0;
  if (el.wme == nullptr) {
    ni->ni_flags &= ~(IEEE80211_NODE_QOS | IEEE80211_NODE_UAPSD_ON);
  } else if (!el.wme_param || el.wme[1] < 24) {
    ni->ni_flags &= ~IEEE80211_NODE_QOS;
    ieee80211_parse_wmeinfo(vap, el.wme, &qosinfo);
    if (qosinfo & 0x80) ni->ni_flags |= IEEE80211_NODE_UAPSD_ON;
    else ni->ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
    ieee80211_wme_updateinfo(vap);
  } else {
    ni->ni_flags |= IEEE80211_NODE_QOS;
    if (vap->iv_opmode != IEEE80211_M_BTAMP) ieee80211_parse_wmeparams(vap, el.wme, &qosinfo, 1);
    if (qosinfo & 0x80) ni->ni_flags |= IEEE80211_NODE_UAPSD_ON;
    else ni->ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
    ieee80211_wme_updateparams(vap);
  }
  // The data path's peer learns whether the BSS does QoS.
  if (ic->ic_node_update_caps != nullptr) ic->ic_node_update_caps(ni, kNodeCapsQos);
  if (el.tspec != nullptr) ieee80211_save_tspec(vap, el.tspec);
  if (el.advcap4 != nullptr) ieee80211_parse_oui_advcap(ni, el.advcap4);
  if (el.extcap != nullptr) ieee80211_process_extcap_ie(ni, el.extcap);
  bool ht_allowed = mlme_chan_is_ht(vap->iv_bsschan);
  if (mlme_weak_cipher(vap)) {
    ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
    if (!(ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP)) ht_allowed = false;
    else if (!ieee80211_node_is_ht40_capable(ni)) ni->ni_flags |= IEEE80211_NODE_NOAMPDU;
  }
  ni->ni_chwidth = 0;
  ni->ni_streams = 1;
  if (!el.have_htcap || !ht_allowed) {
    ni->ni_htcap = 0;
    ni->ni_flags &= ~IEEE80211_NODE_HT;
  } else {
    ieee80211_parse_htcap(ni, el.htcap + 2);
    if (ieee80211_setup_ht_rates(ni, el.htcap, kHtRateFlags) == 0) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: %d, association failed (rate set mismatch)\n", __func__, 1015);
      return MGMT_STATUS_INVALID_PARAMETER;
    }
    if (el.htinfo != nullptr) ieee80211_parse_htinfo(ni, el.htinfo + 2);
    if (ic->ic_amsdu_peer_check) wlan_txrx_check_specail_flag(vap, ni);
  }
  if (el.mdie != nullptr) ieee80211_parse_mdie(vap, el.mdie);
  else std::memset(ic->ic_mdie, 0, sizeof(ic->ic_mdie));
  if (el.ric_tspec != nullptr) {
    const USHORT ric_status = el.ric[1] >= 4 ? get16(el.ric + 4) : 0;
    if (ric_status != 0)
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: ft, ric request failed, status code:%d\n", __func__, (int)ric_status);
    else
      ieee80211_process_tspec_ie(ni, el.ric_tspec);
  }
  // VHT: on an HT channel in a phy mode that is not legacy, not with a weak cipher the radio does not permit, not in
  // an HT phy mode, in an IBSS only where the radio allows it, and only with a VHT-capable radio.
  const ULONG cur = vap->iv_cur_mode;
  const bool weak_refused = mlme_weak_cipher(vap) && !(ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP);
  const bool ibss_ok = vap->iv_opmode != IEEE80211_M_IBSS ||
                       (ic->ic_radio_flags_ext2 & (IEEE80211_FEXT2_HT20_CFG | IEEE80211_FEXT2_HT40_CFG)) != 0;
  const bool vht_ok = mlme_chan_is_ht(vap->iv_bsschan) && !(cur >= 1 && cur <= 6) && !weak_refused && ibss_ok &&
                      !(cur >= 7 && cur <= 12) && ic->ic_vhtcap != 0 && el.vhtcap != nullptr;
  if (vht_ok) {
    ieee80211_parse_vhtcap(ni, el.vhtcap);
    if (ieee80211_setup_vht_rates(ni, el.vhtcap, kHtRateFlags) == 0) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: association failed (vht rate set mismatch)\n", __func__);
      return MGMT_STATUS_INVALID_PARAMETER;
    }
    if (el.vhtop != nullptr) ieee80211_parse_vhtop(ni, el.vhtop);
  } else {
    ni->ni_vhtcap = 0;
    ni->ni_flags &= ~kNodeVhtFlags;
  }
  ni->ni_phymode = asresp_node_phymode(ni, vap->iv_bsschan);
  mgmt_note(vap, IEEE80211_MSG_MLME, "%s: PHY_MODE_DBG ni_phymode=%d\n", __func__, (int)ni->ni_phymode);
  // Without the radio's per-peer A-MSDU check, an HT BSS of an extended station takes single MSDUs only.
  if ((ni->ni_flags & IEEE80211_NODE_HT) && !ic->ic_amsdu_peer_check && ext_station_vap(vap))
    wlan_txrx_set_vdev_param(vap, 1);
  if (vap->iv_des_mode != IEEE80211_MODE_AUTO) width_from_desired_mode(ni, ni->ni_phymode);
  mgmt_note(vap, IEEE80211_MSG_MLME, "ni_phymode:0x%x, ni_chwidth:0x%x, ni_flags:0x%x, iv_des_mode:%x, chan2mode:0x%x \n",
            ni->ni_phymode, ni->ni_chwidth, ni->ni_flags, vap->iv_des_mode,
            vap->iv_bsschan != nullptr ? ieee80211_chan2mode(vap->iv_bsschan) : 0u);
  return 0;
}

// ----- Association response -------------------------------------------------------------------------------------

NTSTATUS ieee80211_recv_asresp(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status*) {
  ieee80211_vap* vap = ni->ni_vap;
  if (vap->iv_opmode != IEEE80211_M_STA && vap->iv_opmode != IEEE80211_M_BTAMP) {
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* wh = buf->data;
  const ULONG len = buf->length;
  if (len < kFramesHdrLen) return MGMT_STATUS_INVALID_PARAMETER;
  if (!mgmt_addr_eq(wh + 4, vap->iv_myaddr) || !mgmt_addr_eq(wh + 16, ni->ni_bssid)) {
    mgmt_note(vap, 27, "[assoc_resp] discard frame not for me");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  if (len - kFramesHdrLen < kAsrespFixed) {
    mgmt_note(vap, 25, "ie too short\n");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* body = wh + kFramesHdrLen;
  const USHORT capinfo = get16(body);
  const USHORT status = get16(body + 2);
  const USHORT associd = get16(body + 4);
  const ULONG ies_len = len - kFramesHdrLen - kAsrespFixed;
  ieee80211_mlme_recv_assoc_response(ni, subtype, capinfo, status, associd, ies_len != 0 ? body + kAsrespFixed : nullptr,
                                     ies_len, buf);
  return 0;
}

// ----- Association request ----------------------------------------------------------------------------------------

namespace {

constexpr ULONG kRadioPrestandardHt = 1u << 26;  // second radio flag word: sends pre-standard HT elements too
constexpr UCHAR kWmmTspecLen = 61;              // the WMM TSPEC element's length byte

// The application elements of the association request, read under the vap's lock: the second general set, then
// the request's own; an element set too large for the frame is left out.
struct AssocAppElements {
  UCHAR opt[512];
  ULONG opt_len = 0;
  UCHAR req[512];
  ULONG req_len = 0;
};
void copy_app_elements(ieee80211_vap* vap, ieee80211_mlme_priv* mlme, AssocAppElements* out) {
  if (mlme == nullptr) return;
  NdisAcquireSpinLock(&vap->iv_lock);
  const mlme_appie& opt = mlme->im_optie;
  const mlme_appie& req = mlme->im_appie[IEEE80211_FRAME_TYPE_ASSOCREQ];
  if (opt.buf != nullptr && opt.len <= sizeof(out->opt)) {
    std::memcpy(out->opt, opt.buf, opt.len);
    out->opt_len = opt.len;
  }
  if (req.buf != nullptr && req.len <= sizeof(out->req)) {
    std::memcpy(out->req, req.buf, req.len);
    out->req_len = req.len;
  }
  NdisReleaseSpinLock(&vap->iv_lock);
}

// Whether whole elements in `ies` include an RSN element.
bool carries_rsn(const UCHAR* ies, ULONG len) {
  for (ULONG at = 0; at + 2 <= len && ies[at + 1] <= len - at - 2; at += 2u + ies[at + 1])
    if (ies[at] == IEEE80211_ELEMID_RSN) return true;
  return false;
}

// HT (and, with `vht`, VHT) rates may be offered: not in a legacy phy mode, and not with a weak cipher unless the
// radio permits it.
bool assoc_ht_allowed(const ieee80211_vap* vap, bool vht) {
  const ULONG mode = vap->iv_cur_mode;
  if (mode >= 1 && mode <= (vht ? 12u : 6u)) return false;
  return (vap->iv_ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP) || !mlme_weak_cipher(vap);
}

// The maker's capability bits offered to a BSS that announced the maker's capabilities.
UCHAR* add_maker_capabilities(UCHAR* p, ieee80211_node* ni, ieee80211_radio* ic) {
  USHORT bits = 0;
  UCHAR param = 0;
  if ((ic->ic_oui_extcap & 0x2) && ieee80211_node_is_ht40_capable(ni)) {
    bits |= 0x2;
    param = ic->ic_oui_extcap_param;
  }
  if ((ic->ic_oui_extcap & 0x1) && (ni->ni_flags & IEEE80211_NODE_MAKER_AGGR)) bits |= 0x1;
  bits |= (USHORT)(ic->ic_oui_extcap & 0x4);
  return ieee80211_add_oui_extcap(p, bits, param);
}

int apply_power_constraint_cb(PVOID arg, ieee80211_scan_entry* se) {
  return ieee80211_apply_power_constraint(static_cast<ieee80211_vap*>(arg), se);
}

}  // namespace

USHORT ieee80211_setup_assoc(ieee80211_node* ni, UCHAR* frame, int reassoc, const UCHAR* prev_bssid) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  ieee80211_build_mgmt_header(vap, ni, frame, reassoc ? MGMT_FC0_REASSOC_REQ : MGMT_FC0_ASSOC_REQ, vap->iv_myaddr,
                              ni->ni_macaddr, ni->ni_bssid);
  UCHAR* p = frame + kFramesHdrLen;
  const ULONG authset = vap->iv_rsn.rsn_authmodeset;
  const bool doth = ieee80211_beacon_doth(vap) != 0;
  USHORT cap = 0;
  if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_BTAMP) cap |= 0x0001;
  if (vap->iv_opmode == IEEE80211_M_IBSS) cap |= 0x0002;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) && !(authset & (1u << IEEE80211_AUTH_WAPI)))
    cap |= 0x0010;
  if ((ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE) && ic->ic_curchan != nullptr &&
      (ic->ic_curchan->ic_flags & IEEE80211_CHAN_2GHZ))
    cap |= 0x0020;
  if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) && (ic->ic_radio_flags & IEEE80211_F_SHSLOT)) cap |= 0x0400;
  if (doth) cap |= 0x0100;
  if ((vap->iv_flags2 & IEEE80211_F2_RRM) && (ni->ni_capinfo & 0x1000)) {
    cap |= 0x1000;
    mgmt_note(vap, 23, "RRM bit is set.\n");
  }
  if (ni->ni_capinfo & 0x0800) cap |= 0x0800;
  put16(p, cap);
  put16(p + 2, ic->ic_lintval);
  p += 4;
  if (reassoc) {
    static const UCHAR kZero[6] = {};
    mgmt_addr_copy(p, prev_bssid != nullptr ? prev_bssid : kZero);
    p += 6;
  }
  p = ieee80211_add_ssid(p, ni->ni_essid, ni->ni_esslen);
  const ULONG nrates = ni->ni_rates.rs_nrates <= IEEE80211_RATE_MAXSIZE ? ni->ni_rates.rs_nrates : IEEE80211_RATE_MAXSIZE;
  p = ieee80211_add_rates(p, ni->ni_rates.rs_rates, nrates);
  if (doth) {
    const ieee80211_channel* bc = vap->iv_bsschan;
    if (bc != nullptr)
      mgmt_note(vap, 8, "ic_maxpower = 0n%d, ic_minpower = 0n%d\n", (int)bc->ic_maxpower, (int)bc->ic_minpower);
    p = ieee80211_add_supported_channels(p, ic);
  }
  // The application's own RSN or WPA element, when usable, replaces the ones built from the vap's policy.
  AssocAppElements app;
  copy_app_elements(vap, mlme, &app);
  // The handles' elements may carry their own as well.
  NdisAcquireSpinLock(&vap->iv_lock);
  const bool handle_security = ieee80211_mlme_app_ie_rsn(vap) == 0;
  NdisReleaseSpinLock(&vap->iv_lock);
  // An RSN element among the application elements stands alone, even one this stack cannot read (a cipher or key
  // management it does not know): a request with two RSN elements is ambiguous, and an AP may refuse it or take
  // the wrong one (a fast transition's RSN names PMKR1Name, the stack's would not).
  const bool app_rsn = carries_rsn(app.opt, app.opt_len) || carries_rsn(app.req, app.req_len);
  const bool build_security = !handle_security &&
                              (app.opt_len == 0 || ieee80211_rsn_from_app_ie(vap, app.opt, app.opt_len) != 0) &&
                              (app.req_len == 0 || ieee80211_rsn_from_app_ie(vap, app.req, app.req_len) != 0) &&
                              !app_rsn;
  if (build_security && (authset & (1u << IEEE80211_AUTH_RSNA))) p = ieee80211_setup_rsn_ie(vap, p);
  if (build_security && (authset & (1u << IEEE80211_AUTH_WAPI))) p = ieee80211_setup_wapi_ie(vap, p);
  p = ieee80211_add_xrates(p, ni->ni_rates.rs_rates, nrates);
  if ((vap->iv_flags2 & IEEE80211_FEATURE_WMM) && (ni->ni_ext_flags & IEEE80211_NODE_WMM)) {
    p = ieee80211_add_wmeinfo(p, ni, 0, nullptr, 0);
    // The traffic streams admitted before (kept across a reassociation) are asked for again.
    for (const UCHAR* ts : ic->ic_tspec) {
      const bool wmm_tspec = ts[0] == IEEE80211_ELEMID_VENDOR && ts[1] > 5 && ts[1] <= kWmmTspecLen &&
                             std::memcmp(ts + 2, kWmeOui, 3) == 0 && ts[5] == 2 && ts[6] == 2;
      if (wmm_tspec) {
        std::memcpy(p, ts, 2u + ts[1]);
        p += 2u + ts[1];
      }
    }
  }
  const bool ibss_ok = vap->iv_opmode != IEEE80211_M_IBSS ||
                       (ic->ic_radio_flags_ext2 & (IEEE80211_FEXT2_HT20_CFG | IEEE80211_FEXT2_HT40_CFG)) != 0;
  const bool ht = (ni->ni_flags & IEEE80211_NODE_HT) && mlme_chan_is_ht(ic->ic_curchan) && ibss_ok &&
                  assoc_ht_allowed(vap, false);
  if (ht) {
    p = ieee80211_add_htcap(p, ni, MGMT_FC0_ASSOC_REQ);
    if (ic->ic_radio_flags_ext & kRadioPrestandardHt) p = ieee80211_add_htcap_vendor_specific(p, ni, MGMT_FC0_ASSOC_REQ);
    p = ieee80211_add_extcap(p, vap);
    if (mlme_chan_is_vht(ic->ic_curchan) && ic->ic_vhtcap != 0 && assoc_ht_allowed(vap, true))
      p = ieee80211_add_vhtcap(p, ni, MGMT_FC0_ASSOC_REQ);
  }
  if ((ni->ni_flags & IEEE80211_NODE_MAKER_CAP) && ic->ic_oui_extcap != 0) p = add_maker_capabilities(p, ni, ic);
  if (build_security && (authset & (1u << IEEE80211_AUTH_WPA))) p = ieee80211_setup_wpa_ie(vap, p);
  // CCKM follows the BSS: RSN where it announced RSN, else WPA where it announced WPA.
  if (build_security && (authset & (1u << IEEE80211_AUTH_CCKM))) {
    if (ni->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA)) p = ieee80211_setup_rsn_ie(vap, p);
    else if (ni->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_WPA)) p = ieee80211_setup_wpa_ie(vap, p);
  }
  std::memcpy(p, app.opt, app.opt_len);
  p += app.opt_len;
  std::memcpy(p, app.req, app.req_len);
  p += app.req_len;
  NdisAcquireSpinLock(&vap->iv_lock);
  p = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_ASSOCREQ, p, frame + MGMT_BUF_SIZE);
  NdisReleaseSpinLock(&vap->iv_lock);
  // A fresh association starts with no admitted traffic streams; a reassociation under WMM admission keeps them.
  const MpConfigGroup3* settings = mlme_radio_settings(ic);
  if (!(settings != nullptr && settings->wmmacEnable != 0 && reassoc)) {
    ic->ic_action_flag = 0;
    std::memset(ic->ic_tid_up, 0xFF, sizeof(ic->ic_tid_up));
  }
  return (USHORT)(p - frame);
}

NTSTATUS ieee80211_send_assoc(ieee80211_node* ni, int reassoc, const UCHAR* prev_bssid) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(vap->iv_ic);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  // The power the BSS allows is applied before the request says what this station will use.
  if (ieee80211_beacon_doth(vap)) wlan_scan_macaddr_iterate(vap, ni->ni_bssid, apply_power_constraint_cb, vap);
  buf->length = ieee80211_setup_assoc(ni, buf->data, reassoc, prev_bssid);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_request, buf);
  return ieee80211_send_mgmt(vap, ni, buf, 0);
}

