// Probe requests and responses: the request a station sends, the access point's answer to requests, the
// probe-response template offload control hands the firmware, and the body that probe responses share with beacons.
#include <cstring>

#include "platform/ndis/ndis.h"
#include "umac/core/channel.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/beacon_body.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_api.h"

namespace {

constexpr ULONG kProbeRespHdrLen = 24;
constexpr ULONG kTemplateSize = 2500;
constexpr ULONG kMaxSsid = 32;
constexpr ULONG kProbeRespMaxRates = 36;

// An unset channel reads as flags 0, so band and phy tests fail and callers need no null check of
// their own.
ULONG chan_flags(const ieee80211_channel* c) { return ieee80211_chan_is_real(c) ? c->ic_flags : 0; }

// True when privacy is on, WEP or TKIP is among the unicast ciphers and CCM is not. TKIP together
// with CCM gives false.
bool weak_ciphers_only(ieee80211_vap* vap) {
  const ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
  return (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) &&
         (uc & ((1u << IEEE80211_CIPHER_WEP) | (1u << IEEE80211_CIPHER_TKIP))) &&
         !(uc & (1u << IEEE80211_CIPHER_AES_CCM));
}

bool ibss_ht_refused(ieee80211_vap* vap) {
  return vap->iv_opmode == IEEE80211_M_IBSS &&
         !(vap->iv_ic->ic_radio_flags_ext2 & (IEEE80211_FEXT2_HT20_CFG | IEEE80211_FEXT2_HT40_CFG));
}

// An RSN or WPA element among the application elements of frame type `ftype` or the optional element (which then
// stands for the vap's own).
bool app_has_security(ieee80211_vap* vap, ULONG ftype) {
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  if (mlme == nullptr) return false;
  bool found = false;
  // The lock covers the whole scan because each element's pointer and length are read together. A
  // hit sets found instead of returning, which leaves a single release point.
  NdisAcquireSpinLock(&vap->iv_lock);
  for (const mlme_appie* ie : {&mlme->im_appie[ftype], &mlme->im_optie}) {
    if (!found && ie->len != 0 && ieee80211_rsn_from_app_ie(vap, ie->buf, ie->len) == 0) found = true;
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  return found;
}

// Returns the position for the next element. It does not know the end of the frame, so the caller
// must have len + 2 bytes free. With len 0 the body pointer is not read.
UCHAR* element(UCHAR* frm, UCHAR id, const UCHAR* body, UCHAR len) {
  frm[0] = id;
  frm[1] = len;
  if (len != 0) std::memcpy(frm + 2, body, len);
  return frm + 2 + len;
}

// size counts from head, so the headroom in front of data has to come off: with size 2048 and data
// 64 bytes past head, 1984 bytes remain for the frame.
ULONG frame_room(const mgmt_buf* buf) { return buf->size - (ULONG)(buf->data - buf->head); }

// Appends `len` bytes when the frame has room for them (application and caller elements are left out otherwise).
UCHAR* append(UCHAR* frm, const UCHAR* limit, const UCHAR* bytes, ULONG len) {
  // All or nothing: an element is not cut, and when it does not fit frm comes back unchanged, so a
  // shorter one after it can still go in.
  if (len == 0 || bytes == nullptr || (ULONG)(limit - frm) < len) return frm;
  std::memcpy(frm, bytes, len);
  return frm + len;
}

void refuse(ieee80211_vap* vap, ULONG* counter) {
  vap->iv_stats.is_rx_discard++;
  if (counter != nullptr) (*counter)++;
}

bool same_ssid(const ieee80211_node* bss, const UCHAR* ssid) {
  return bss != nullptr && bss->ni_esslen == ssid[1] && std::memcmp(bss->ni_essid, ssid + 2, ssid[1]) == 0;
}

// The first other access-point vap of the radio whose BSS has the SSID: a reference on its BSS node, or null.
ieee80211_node* other_bss_with_ssid(ieee80211_vap* vap, const UCHAR* ssid) {
  struct Want {
    ieee80211_vap* self;
    const UCHAR* ssid;
  } want{vap, ssid};
  auto other = [](void* arg, ieee80211_vap* v, const ieee80211_node* bss) {
    const auto* w = static_cast<const Want*>(arg);
    return v != w->self && v->iv_opmode == IEEE80211_M_HOSTAP && same_ssid(bss, w->ssid);
  };
  ieee80211_node* found = nullptr;
  wlan_find_vap_bss(vap->iv_ic, other, &want, &found);
  return found;
}

}  // namespace

bool ieee80211_node_ht_allowed(ieee80211_vap* vap) {
  if (vap->iv_cur_mode >= IEEE80211_MODE_11A && vap->iv_cur_mode <= IEEE80211_MODE_TURBO_G) return false;
  if (weak_ciphers_only(vap) && !(vap->iv_ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP)) return false;
  return !ibss_ht_refused(vap);
}

// Judges by the desired mode, where ieee80211_node_ht_allowed uses the current one, and its
// refused range also takes in modes up to 11NG_HT40MINUS. What is left passes only if the radio
// has a VHT capability, so 1 says more than that HT is allowed.
int ieee80211_vap_ht_allowed(ieee80211_vap* vap) {
  if (vap->iv_des_mode >= IEEE80211_MODE_11A && vap->iv_des_mode <= IEEE80211_MODE_11NG_HT40MINUS) return 0;
  if (weak_ciphers_only(vap) && !(vap->iv_ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP)) return 0;
  if (ibss_ht_refused(vap)) return 0;
  return vap->iv_ic->ic_vhtcap != 0 ? 1 : 0;
}

// An access point with only privacy and short slot time in force gives 0x0001 | 0x0010 | 0x0400 =
// 0x0411 in a probe response. Its beacon gives 0x0011 when iv_11b_allowed is set, so the subtype
// matters even for the same BSS.
USHORT ieee80211_mgmt_capinfo(ieee80211_vap* vap, ULONG subtype) {
  ieee80211_radio* ic = vap->iv_ic;
  USHORT cap = vap->iv_opmode == IEEE80211_M_IBSS && !ic->ic_ibss_as_ap ? 0x0002 : 0x0001;
  if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) cap |= 0x0010;
  if ((ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE) && (chan_flags(vap->iv_bsschan) & IEEE80211_CHAN_2GHZ))
    cap |= 0x0020;
  // A beacon offering the 11b rates never announces short slot time.
  if ((ic->ic_radio_flags & IEEE80211_F_SHSLOT) && !(subtype == MGMT_FC0_BEACON && vap->iv_11b_allowed))
    cap |= 0x0400;
  if (ieee80211_beacon_doth(vap)) cap |= 0x0100;
  if (vap->iv_flags2 & IEEE80211_F2_RRM) cap |= 0x1000;
  return cap;
}

// The constraint is the gap between the channel's regulatory maximum and the current limit: 30 and
// 24 give 6. When the gap is not positive, as with 20 and 20, or 0 and 20 when no channel is set,
// the result is 3.
UCHAR ieee80211_mgmt_pwrcnstr(ieee80211_vap* vap) {
  const int max = ieee80211_chan_is_real(vap->iv_bsschan) ? vap->iv_bsschan->ic_maxregpower : 0;
  const int v = max - (int)vap->iv_ic->ic_curtxpowlimit;
  return (UCHAR)(v > 0 ? v : 3);
}

// Writes from the timestamp onward at frm and returns the position after the last element; the
// caller must supply room for the full body. parts receives positions inside this frame, so they
// last only as long as its buffer. Entries of optional elements are set only when the element is
// written, while chanswitch, ecsa and cswrap mark insertion points and are set on each call.
UCHAR* ieee80211_mgmt_body_build(ieee80211_node* ni, ULONG subtype, UCHAR* frm, mgmt_body_parts* parts) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* chan = vap->iv_bsschan;
  const ULONG f = chan_flags(chan);
  const bool beacon = subtype == MGMT_FC0_BEACON;
  const bool doth = ieee80211_beacon_doth(vap) != 0;
  const ULONG ftype = beacon ? IEEE80211_FRAME_TYPE_BEACON : IEEE80211_FRAME_TYPE_PROBERESP;

  mgmt_bss_view bss;
  mgmt_bss_view_of(ni, &bss);
  std::memset(frm, 0, 8);  // the firmware stamps the time
  put16(frm + 8, bss.intval);
  parts->caps = frm + 10;
  put16(frm + 10, ieee80211_mgmt_capinfo(vap, subtype));
  frm += 12;
  // Only beacons hide the SSID, by sending it with length 0. A probe response names it, which is
  // why ieee80211_recv_probereq turns away requests with an empty SSID while hiding is on.
  const bool hidden = beacon && wlan_get_param(vap, IEEE80211_FEATURE_HIDE_SSID);
  frm = ieee80211_add_ssid(frm, bss.essid, hidden ? 0 : (bss.esslen <= kMaxSsid ? bss.esslen : kMaxSsid));
  // A copy, since clearing the basic-rate marks below must not change the node's own set. In a
  // beacon the 11b setting is tested first and wins.
  ieee80211_rateset rs = ni->ni_rates;
  if (beacon && vap->iv_11b_allowed) {
    rs = ic->ic_sup_rates[IEEE80211_MODE_11B];
  } else if (beacon && wlan_get_param(vap, 41)) {  // pure G: no basic rates announced
    ieee80211_clear_basic_rates(&rs);
  }
  const ULONG nrates = rs.rs_nrates <= IEEE80211_RATE_MAXSIZE ? rs.rs_nrates : IEEE80211_RATE_MAXSIZE;
  frm = ieee80211_add_rates(frm, rs.rs_rates, nrates);
  if ((f & IEEE80211_CHAN_FHSS) != IEEE80211_CHAN_FHSS) {
    const UCHAR num = ieee80211_chan_is_real(chan) ? chan->ic_ieee : 0;
    frm = element(frm, 3, &num, 1);
  }
  // Set in each beacon, even where no TIM follows: tim and tim_trailer bracket the area and are
  // equal only if nothing was written between them.
  if (beacon) parts->tim = frm;
  if (beacon && vap->iv_opmode == IEEE80211_M_HOSTAP) {
    const UCHAR dtim = (UCHAR)wlan_get_param(vap, IEEE80211_DTIM_INTVAL);
    const UCHAR tim[8] = {0, dtim, 0, 0, 0, 0, 0, 0};
    frm = element(frm, 5, tim, sizeof(tim));
  } else if (vap->iv_opmode == IEEE80211_M_IBSS) {
    static const UCHAR kAtim[2] = {0, 0};
    frm = element(frm, 6, kAtim, sizeof(kAtim));
  }
  if (beacon) parts->tim_trailer = frm;
  if (wlan_get_param(vap, IEEE80211_FEATURE_COUNTRY_IE)) frm = ieee80211_add_country(frm, vap);
  parts->chanswitch = frm;
  if (doth) {
    parts->pwrcnstr = frm;
    const UCHAR v = ieee80211_mgmt_pwrcnstr(vap);
    frm = element(frm, 32, &v, 1);
  }
  // There are three ways to qualify: 0xC0 has both bits of the first test, 0x480 both bits of the
  // second, and 0x10080 has 0x80 with one of the 0x70000 bits. 0x80 alone fails all three and gets
  // no ERP element.
  const bool erp_chan = (f & 0xC0u) == 0xC0u || (f & 0x480u) == 0x480u || ((f & 0x80u) && (f & 0x70000u));
  if (erp_chan) {
    parts->erp = frm;
    frm = ieee80211_add_erp(frm, ic);
  }
  // Asked once and used for both the RSN and the WPA element below. One security element from the
  // application suppresses both of the vap's own, so the frame does not carry competing
  // descriptions; the WAPI element is not affected.
  const bool app_security = app_has_security(vap, ftype);
  const ULONG authset = vap->iv_rsn.rsn_authmodeset;
  if (!app_security && (authset & (1u << IEEE80211_AUTH_RSNA))) frm = ieee80211_setup_rsn_ie(vap, frm);
  if (authset & (1u << IEEE80211_AUTH_WAPI)) frm = ieee80211_setup_wapi_ie(vap, frm);
  frm = ieee80211_add_xrates(frm, rs.rs_rates, nrates);
  parts->ecsa = frm;
  // Kept because the vendor-specific HT copies near the end must follow the same answer as the
  // standard elements.
  const bool ht = ieee80211_beacon_ht_applies(vap);
  if (ht) {
    parts->htcap = frm;
    frm = ieee80211_add_htcap(frm, ni, subtype);
    parts->htinfo = frm;
    frm = ieee80211_add_htinfo(frm, ni);
    if (!(ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE)) {
      parts->obss_scan = frm;
      frm = ieee80211_add_obss_scan(frm, vap);
    }
    parts->extcap = frm;
    frm = ieee80211_add_extcap(frm, vap);
  }
  if (ieee80211_beacon_vht_applies(vap)) {
    parts->vhtcap = frm;
    frm = ieee80211_add_vhtcap(frm, ni, subtype);
    parts->vhtop = frm;
    frm = ieee80211_add_vhtop(frm, ni);
    if (doth) {
      parts->vhttxpwr = frm;
      frm = ieee80211_add_vht_txpwr_envlp(frm, chan);
    }
    // A probe response carries the wrapper for as long as the beacons announce the switch.
    NdisAcquireSpinLock(&ic->ic_chanswitch_lock);
    // Flags, target and width are read under one hold of the lock so that they describe the same
    // switch. A stored width of 0 stands for 20.
    const bool announcing = (ic->ic_radio_flags & IEEE80211_F_CHANSWITCH) || (ic->ic_radio_flags_ext & IEEE80211_FEXT_ECSA);
    ieee80211_channel* const target = announcing ? ic->ic_chanswitch_target : nullptr;
    const ULONG width = ic->ic_chanswitch_width != 0 ? ic->ic_chanswitch_width : 20;
    NdisReleaseSpinLock(&ic->ic_chanswitch_lock);
    if (!beacon && doth && target != nullptr) frm = ieee80211_add_chan_switch_wrapper(frm, vap, target, width, 0);
  }
  parts->cswrap = frm;
  if (!app_security && (authset & (1u << IEEE80211_AUTH_WPA))) frm = ieee80211_setup_wpa_ie(vap, frm);
  if (wlan_get_param(vap, IEEE80211_PARAM_FEATURE_WMM) &&
      (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP)) {
    parts->wme = frm;
    frm = ieee80211_add_wme_param(frm, vap);
  }
  if ((ic->ic_radio_flags_ext & IEEE80211_FEXT_CFG_4000000) && ht) {
    frm = ieee80211_add_htcap_vendor_specific(frm, ni, subtype);
    parts->htinfo_vendor = frm;
    frm = ieee80211_add_htinfo_vendor_specific(frm, ni);
  }
  parts->vendor_caps = frm;
  frm = ieee80211_add_oui_advcap(frm, vap, ni->ni_maker_param, vap->iv_def_txkey);
  if (ic->ic_oui_extcap != 0) frm = ieee80211_add_oui_extcap(frm, ic->ic_oui_extcap, ic->ic_oui_extcap_param);
  return frm;
}

// ----- Probe responses ---------------------------------------------------------------------------------------------

NTSTATUS ieee80211_probe_resp_build(ieee80211_node* ni, const UCHAR* da, const UCHAR* extra, ULONG extra_len,
                                    ULONG* info, mgmt_buf* buf) {
  (void)info;
  // Lays out 24 header bytes, the shared body, the optional element, the application's elements
  // and last the caller's extra bytes. Destination, source and BSSID go to offsets 4, 10 and 16.
  // limit governs only what is appended after the shared body, so the buffer must have room for
  // header and body in any case.
  ieee80211_vap* vap = ni->ni_vap;
  UCHAR* wh = buf->data;
  std::memset(wh, 0, kProbeRespHdrLen);
  wh[0] = MGMT_FC0_PROBE_RESP;
  mgmt_addr_copy(wh + 4, da);
  mgmt_addr_copy(wh + 10, vap->iv_myaddr);
  mgmt_bss_view bss;
  mgmt_bss_view_of(ni, &bss);
  mgmt_addr_copy(wh + 16, bss.bssid);
  mgmt_body_parts parts;
  UCHAR* frm = ieee80211_mgmt_body_build(ni, MGMT_FC0_PROBE_RESP, wh + kProbeRespHdrLen, &parts);
  const UCHAR* limit = wh + frame_room(buf);
  // The body has to be finished before this lock is taken, because app_has_security acquires
  // iv_lock itself and an NDIS spin lock cannot be taken twice by its holder. Pointers, lengths
  // and bytes are all read under it.
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) {
    NdisAcquireSpinLock(&vap->iv_lock);
    frm = append(frm, limit, mlme->im_optie.buf, mlme->im_optie.len);
    const mlme_appie& app = mlme->im_appie[IEEE80211_FRAME_TYPE_PROBERESP];
    frm = append(frm, limit, app.buf, app.len);
    frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_PROBERESP, frm, limit);
    NdisReleaseSpinLock(&vap->iv_lock);
  }
  frm = append(frm, limit, extra, extra_len);
  buf->length = (ULONG)(frm - wh);
  return 0;
}

NTSTATUS ieee80211_send_proberesp(ieee80211_node* ni, const UCHAR* da, const UCHAR* extra, ULONG extra_len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // Without a BSS there is nothing to describe: no frame goes out, yet the caller sees success.
  if (bss == nullptr) return 0;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(vap->iv_ic);
  if (buf == nullptr) {
    mgmt_note(vap, 31, "Error: unable to alloc wbuf of type WBUF_TX_MGMT.\n");
    ieee80211_free_node(bss);
    return MGMT_STATUS_NO_RESOURCES;
  }
  // The body describes the vap's BSS whichever node the request came in on.
  ieee80211_probe_resp_build(bss, da, extra, extra_len, nullptr, buf);
  ieee80211_free_node(bss);
  return ieee80211_send_mgmt(vap, ni, buf, 1);
}

mgmt_buf* ieee80211_prob_resp_alloc(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = ieee80211_beacon_buf_alloc(vap->iv_ic, kTemplateSize);
  if (buf == nullptr) return nullptr;
  std::memset(buf->data, 0, kProbeRespHdrLen);
  buf->data[0] = MGMT_FC0_PROBE_RESP;
  buf->data[1] = 0x02;
  buf->length = kProbeRespHdrLen;
  UCHAR bssid[IEEE80211_ADDR_LEN];
  // Called for its effect on the node: with ic_ibss_as_ap set it makes the vap's own address the
  // node's BSSID before a template is built. The local copy is not used further.
  mgmt_bss_take_own_address(ni, bssid);
  buf->ni = ieee80211_ref_node(ni);
  mgmt_note(vap, 31, "Exit\n");
  return buf;
}

// Returns 0 when the template was rebuilt in full, and -1 with buf untouched when an argument is
// missing or beacons are suppressed.
int ieee80211_prb_template_update(ieee80211_node* ni, ULONG* info, mgmt_buf* buf) {
  ieee80211_vap* vap = ni != nullptr ? ni->ni_vap : nullptr;
  if (buf == nullptr || vap == nullptr) return -1;
  if (ieee80211_is_beacon_suppressed(vap)) {
    mgmt_note(vap, 31, "Skip Tx beacon during to suspend.\n");
    return -1;
  }
  ieee80211_radio* ic = vap->iv_ic;
  if (!vap->iv_chanswitch_flag && info != nullptr &&
      (vap->iv_opmode == IEEE80211_M_HOSTAP || vap->iv_opmode == IEEE80211_M_BTAMP) &&
      (vap->iv_bcn_update_flags & IEEE80211_BCN_UPDATE_ERP)) {
    ULONG erp = 0;
    if (ic->ic_nonerpsta != 0) erp |= 0x1;
    if (ic->ic_radio_flags & IEEE80211_F_USEPROT) erp |= 0x2;
    if (ic->ic_radio_flags & IEEE80211_F_USEBARKER) erp |= 0x4;
    // Only the low byte is replaced. With non-ERP stations present and protection on but the
    // barker flag clear, erp is 1 | 2 = 3, and an info[0] of 0x1200 becomes 0x1203.
    info[0] = (info[0] & ~0xFFu) | erp;
  }
  static const UCHAR kNoDestination[6] = {};
  return (int)ieee80211_probe_resp_build(ni, kNoDestination, nullptr, 0, info, buf);
}

void ieee80211_prb_rsp_template_update(ieee80211_node* ni) {
  ieee80211_radio* ic = ni != nullptr ? ni->ni_ic : nullptr;
  if (ic != nullptr && ic->ic_prb_rsp_template_update != nullptr) ic->ic_prb_rsp_template_update(ni);
}

// ----- The station's probe request ---------------------------------------------------------------------------------

// The SSID asked for (empty for any), the rates of the current channel's phy mode, HT and VHT capabilities where the
// channel and the ciphers allow them, then the caller's and the application's elements.
int ieee80211_send_probereq(ieee80211_node* ni, const UCHAR* sa, const UCHAR* da, const UCHAR* bssid,
                            const UCHAR* ssid, ULONG ssid_length, const UCHAR* ie, ULONG ie_length) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  mgmt_buf* buf = ieee80211_mgmt_buf_alloc(ic);
  if (buf == nullptr) return (int)MGMT_STATUS_NO_RESOURCES;
  UCHAR* wh = buf->data;
  ieee80211_build_mgmt_header(vap, ni, wh, MGMT_FC0_PROBE_REQ, sa, da, bssid);
  // A null SSID or one longer than 32 bytes turns into the empty SSID, a request for any network;
  // it is not cut to 32 as in ieee80211_mgmt_body_build.
  UCHAR* frm =
      ieee80211_add_ssid(wh + kProbeRespHdrLen, ssid, ssid != nullptr && ssid_length <= kMaxSsid ? ssid_length : 0);
  const ieee80211_channel* cur = ic->ic_curchan;
  const ULONG mode = ieee80211_chan_is_real(cur) ? ieee80211_chan2mode(cur) : (ULONG)IEEE80211_MODE_NONE;
  if (mode < IEEE80211_MODE_MAX) {
    const ieee80211_rateset& rs = vap->iv_rates[mode];
    const ULONG n = rs.rs_nrates <= IEEE80211_RATE_MAXSIZE ? rs.rs_nrates : IEEE80211_RATE_MAXSIZE;
    frm = ieee80211_add_rates(frm, rs.rs_rates, n);
    frm = ieee80211_add_xrates(frm, rs.rs_rates, n);
  }
  const ULONG f = ieee80211_chan_is_real(cur) ? cur->ic_flags : 0;
  const bool vht_chan = (f & (IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_5GHZ)) && (f & 0x00F00000u);
  // Used for both HT and VHT below, so a refusal because of weak ciphers removes the VHT element
  // too.
  const bool ht_ok = ieee80211_node_ht_allowed(vap);
  if (((f & 0x00070000u) || vht_chan) && ht_ok) {
    frm = ieee80211_add_htcap(frm, ni, MGMT_FC0_PROBE_REQ);
    if (ic->ic_radio_flags_ext & IEEE80211_FEXT_CFG_4000000)
      frm = ieee80211_add_htcap_vendor_specific(frm, ni, MGMT_FC0_PROBE_REQ);
    frm = ieee80211_add_extcap(frm, vap);
  }
  const bool ht_only_mode = vap->iv_cur_mode >= IEEE80211_MODE_11NA_HT20 && vap->iv_cur_mode <= IEEE80211_MODE_11NG_HT40MINUS;
  if (vht_chan && ht_ok && !ht_only_mode && ic->ic_vhtcap != 0) frm = ieee80211_add_vhtcap(frm, ni, MGMT_FC0_PROBE_REQ);
  const UCHAR* limit = wh + (buf->size - (ULONG)(buf->data - buf->head));
  frm = append(frm, limit, ie, ie_length);
  if (ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap)) {
    NdisAcquireSpinLock(&vap->iv_lock);
    const mlme_appie& app = mlme->im_appie[IEEE80211_FRAME_TYPE_PROBEREQ];
    frm = append(frm, limit, app.buf, app.len);
    frm = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_PROBEREQ, frm, limit);
    NdisReleaseSpinLock(&vap->iv_lock);
  }
  // A station looking for particular hotspots repeats the BSS's interworking element; a differing access network
  // type is only noted.
  const ULONG iw_len = ni->ni_interworking_len <= IEEE80211_INTERWORKING_MAX ? ni->ni_interworking_len : 0;
  // The stored element includes its id and length bytes, so 2 is the least usable length and the
  // access network type is the low four bits of byte 2. An element too short to carry the type
  // takes the wanted value and raises no note.
  if (iw_len >= 2 && wlan_get_desired_hessid_count(vap) != 0) {
    const ULONG wanted = wlan_get_param(vap, 179) & 0xFu;
    const ULONG offered = iw_len >= 3 ? ni->ni_interworking[2] & 0xFu : wanted;
    if (wanted != offered) mgmt_note(vap, 31, "HS IW ANT is different set:%d, node:%d\n", (int)wanted, (int)offered);
    frm = append(frm, limit, ni->ni_interworking, iw_len);
  }
  buf->length = (ULONG)(frm - wh);
  return (int)ieee80211_send_mgmt(vap, ni, buf, 1);
}

// ----- Probe requests to the access point -----------------------------------------------------------------------

NTSTATUS ieee80211_recv_probereq(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype) {
  (void)subtype;
  ieee80211_vap* vap = ni->ni_vap;
  // The order matters: the length must reach 24 before byte 10 is read. That byte starts the
  // source address, and its low bit marks a group address, which cannot be answered.
  if (vap->iv_opmode == IEEE80211_M_STA || !ieee80211_vap_ready_is_set(vap) || buf->length < kProbeRespHdrLen ||
      (buf->data[10] & 0x01)) {
    refuse(vap, nullptr);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* wh = buf->data;
  const ULONG len = buf->length;
  const UCHAR* ssid = nullptr;
  const UCHAR* rates = nullptr;
  ieee80211_probereq_capture* cap = vap->iv_probereq_capture;
  // Each step checks that the two header bytes lie in the frame, then that the body does. With len
  // 40 and pos 30, a length byte of 8 ends exactly at 40 and is taken; 9 ends the walk. Elements
  // found before a cut one still count.
  for (ULONG pos = kProbeRespHdrLen; pos + 2 <= len && pos + 2 + wh[pos + 1] <= len; pos += 2 + wh[pos + 1]) {
    const UCHAR* e = wh + pos;
    if (e[0] == IEEE80211_ELEMID_SSID && ssid == nullptr) ssid = e;
    if (e[0] == IEEE80211_ELEMID_RATES && rates == nullptr) rates = e;
    // Captures happen during the walk, before the checks below, so they also come from requests
    // that are then refused. A later match overwrites an earlier one, and an element longer than
    // the capture buffer is stored cut.
    if (e[0] == IEEE80211_ELEMID_VENDOR && cap != nullptr && cap->enable && e[1] >= 3 &&
        std::memcmp(e + 2, cap->oui, 3) == 0) {
      const ULONG n = 2u + e[1] <= sizeof(cap->buf) ? 2u + e[1] : sizeof(cap->buf);
      std::memcpy(cap->buf, e, n);
      cap->len = (UCHAR)n;
    }
  }
  if (rates == nullptr || ssid == nullptr) {
    mgmt_note(vap, 25, rates == nullptr ? "no rates" : "no ssid");
    refuse(vap, &vap->iv_stats.is_rx_elem_missing);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  if (rates[1] > kProbeRespMaxRates || ssid[1] > kMaxSsid) {
    if (rates[1] > kProbeRespMaxRates) {
      mgmt_note(vap, 25, "bad rates len %d", rates[1]);
    } else {
      mgmt_note(vap, 25, "bad ssid len %d", ssid[1]);
    }
    refuse(vap, &vap->iv_stats.is_rx_elem_toobig);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  ieee80211_node* answer = nullptr;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  // An empty SSID suits any BSS, while a named one must match. Without a BSS node a named SSID
  // counts as a mismatch.
  const bool mismatch = ssid[1] != 0 && !same_ssid(bss, ssid);
  const bool on_bss = ni == bss;
  ieee80211_free_node(bss);
  if (mismatch) {
    // A request that came in on a node other than the BSS node may be meant for a sibling vap of
    // this radio. If one has the SSID it answers, and answer holds a reference until after the
    // send; otherwise the request is refused.
    if (!on_bss) answer = other_bss_with_ssid(vap, ssid);
    if (answer == nullptr) {
      refuse(vap, &vap->iv_stats.is_rx_ssidmismatch);
      return MGMT_STATUS_INVALID_PARAMETER;
    }
  }
  if (ssid[1] == 0 && wlan_get_param(vap, IEEE80211_FEATURE_HIDE_SSID)) {
    mgmt_note(vap, 27, "No ssid with ssid suppression enabled.\n");
    refuse(vap, &vap->iv_stats.is_rx_ssidmismatch);
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  // The requester's address at offset 10 becomes the destination. ieee80211_send_proberesp takes
  // the vap from the node it gets, so passing answer is what makes the response describe the
  // sibling's BSS.
  ieee80211_send_proberesp(answer != nullptr ? answer : ni, wh + 10, nullptr, 0);
  if (answer != nullptr) ieee80211_free_node(answer);
  return 0;
}
