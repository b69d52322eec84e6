// The station's management frames of its own BSS: association and reassociation responses with their elements,
// the association and reassociation requests it builds, and the bookkeeping of the own BSS's beacons that
// completes a join and feeds beacon-miss detection.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/join.h"
#include "umac/core/rates.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/wme.h"

namespace {

constexpr ULONG kHdrLen = 24;
constexpr ULONG kAsrespFixed = 6;  // capability, status, association id
constexpr ULONG kMaxRates = 36;
constexpr ULONG kRateFlags = 39;
constexpr ULONG kHtRateFlags = 14;
constexpr UCHAR kWmeOui[3] = {0x00, 0x50, 0xF2};

bool chan_is_ht(const ieee80211_channel* c) {
  return c != nullptr && (c->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40 | IEEE80211_CHAN_VHT20 |
                                         IEEE80211_CHAN_VHT40 | IEEE80211_CHAN_VHT80)) != 0;
}
bool chan_is_vht(const ieee80211_channel* c) {
  return c != nullptr && (c->ic_flags & (IEEE80211_CHAN_VHT20 | IEEE80211_CHAN_VHT40 | IEEE80211_CHAN_VHT80)) != 0;
}

// WEP alone, or TKIP without CCMP, keeps HT and VHT rates off unless the radio permits them.
bool weak_cipher(const ieee80211_vap* vap) {
  if (!(vap->iv_flags & IEEE80211_F_PRIVACY)) return false;
  const ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
  return (uc & (1u << IEEE80211_CIPHER_WEP)) ||
         ((uc & (1u << IEEE80211_CIPHER_TKIP)) && !(uc & (1u << IEEE80211_CIPHER_AES_CCM)));
}

// The elements of an association response, each pointing at its id byte; a null slot was absent.
struct AsrespElements {
  const UCHAR* rates = nullptr;
  const UCHAR* xrates = nullptr;
  const UCHAR* htcap = nullptr;
  const UCHAR* htinfo = nullptr;
  const UCHAR* mdie = nullptr;
  const UCHAR* extcap = nullptr;
  const UCHAR* vhtcap = nullptr;
  const UCHAR* vhtop = nullptr;
  const UCHAR* wme = nullptr;
  bool wme_param = false;
};

// Every element must lie inside the body: the walk stops at the first one that does not.
void walk_elements(const UCHAR* ies, ULONG len, AsrespElements* out) {
  ULONG pos = 0;
  while (ies != nullptr && len - pos >= 2 && pos < len) {
    const UCHAR* e = ies + pos;
    const ULONG elen = e[1];
    if (len - pos - 2 < elen) break;
    switch (e[0]) {
      case IEEE80211_ELEMID_RATES: out->rates = e; break;
      case IEEE80211_ELEMID_XRATES: out->xrates = e; break;
      case IEEE80211_ELEMID_HTCAP: if (elen >= 26) out->htcap = e; break;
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
        }
        break;
      default: break;
    }
    pos += 2 + elen;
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
  if (el.extcap != nullptr) ieee80211_process_extcap_ie(ni, el.extcap);
  bool ht_allowed = chan_is_ht(vap->iv_bsschan);
  if (weak_cipher(vap)) {
    ni->ni_flags |= IEEE80211_NODE_WEPTKIP;
    if (!(ic->ic_radio_flags & IEEE80211_F_HT_WEP_TKIP)) ht_allowed = false;
    else if (!ieee80211_node_is_ht40_capable(ni)) ni->ni_flags |= IEEE80211_NODE_NOAMPDU;
  }
  ni->ni_chwidth = 0;
  ni->ni_streams = 1;
  if (el.htcap == nullptr || !ht_allowed) {
    ni->ni_htcap = 0;
    ni->ni_flags &= ~IEEE80211_NODE_HT;
  } else {
    ieee80211_parse_htcap(ni, el.htcap + 2);
    if (ieee80211_setup_ht_rates(ni, el.htcap, kHtRateFlags) == 0) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: %d, association failed (rate set mismatch)\n", __func__, 1015);
      return MGMT_STATUS_INVALID_PARAMETER;
    }
    if (el.htinfo != nullptr) ieee80211_parse_htinfo(ni, el.htinfo + 2);
  }
  if (el.mdie != nullptr) ieee80211_parse_mdie(vap, el.mdie);
  else std::memset(ic->ic_mdie, 0, sizeof(ic->ic_mdie));
  const bool vht_ok = ht_allowed && chan_is_vht(vap->iv_bsschan) && el.vhtcap != nullptr &&
                      (ni->ni_flags & IEEE80211_NODE_HT) && ic->ic_vhtcap != 0;
  if (vht_ok) {
    ieee80211_parse_vhtcap(ni, el.vhtcap);
    if (ieee80211_setup_vht_rates(ni, el.vhtcap, kHtRateFlags) == 0) {
      mgmt_note(vap, IEEE80211_MSG_MLME, "%s: association failed (vht rate set mismatch)\n", __func__);
      return MGMT_STATUS_INVALID_PARAMETER;
    }
    if (el.vhtop != nullptr) ieee80211_parse_vhtop(ni, el.vhtop);
  } else {
    ni->ni_vhtcap = 0;
    ni->ni_flags &= ~IEEE80211_NODE_VHT;
  }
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
  const ULONG len = buf->len;
  if (len < kHdrLen) return MGMT_STATUS_INVALID_PARAMETER;
  if (!mgmt_addr_eq(wh + 4, vap->iv_myaddr) || !mgmt_addr_eq(wh + 16, ni->ni_bssid)) {
    mgmt_note(vap, 27, "[assoc_resp] discard frame not for me");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  if (len - kHdrLen < kAsrespFixed) {
    mgmt_note(vap, 25, "ie too short\n");
    vap->iv_stats.is_rx_discard++;
    return MGMT_STATUS_INVALID_PARAMETER;
  }
  const UCHAR* body = wh + kHdrLen;
  const USHORT capinfo = get16(body);
  const USHORT status = get16(body + 2);
  const USHORT associd = get16(body + 4);
  const ULONG ies_len = len - kHdrLen - kAsrespFixed;
  ieee80211_mlme_recv_assoc_response(ni, subtype, capinfo, status, associd, ies_len != 0 ? body + kAsrespFixed : nullptr,
                                     ies_len, buf);
  return 0;
}

// ----- Association request ----------------------------------------------------------------------------------------

USHORT ieee80211_setup_assoc(ieee80211_node* ni, UCHAR* frame, int reassoc, const UCHAR* prev_bssid) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  ieee80211_build_mgmt_header(vap, ni, frame, reassoc ? MGMT_FC0_REASSOC_REQ : MGMT_FC0_ASSOC_REQ, vap->iv_myaddr,
                              ni->ni_macaddr, ni->ni_bssid);
  UCHAR* p = frame + kHdrLen;
  const ULONG authset = vap->iv_rsn.rsn_authmodeset;
  USHORT cap = 0;
  if (vap->iv_opmode == IEEE80211_M_STA || vap->iv_opmode == IEEE80211_M_BTAMP) cap |= 0x0001;
  if (vap->iv_opmode == IEEE80211_M_IBSS) cap |= 0x0002;
  if ((vap->iv_flags & IEEE80211_F_PRIVACY) && !(authset & (1u << IEEE80211_AUTH_WAPI))) cap |= 0x0010;
  if ((ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE) && ic->ic_curchan != nullptr &&
      (ic->ic_curchan->ic_flags & IEEE80211_CHAN_2GHZ))
    cap |= 0x0020;
  if ((ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME) && (ic->ic_radio_flags & IEEE80211_F_SHSLOT)) cap |= 0x0400;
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
  // The application's own RSN or WPA element, when usable, replaces the ones built from the vap's policy.
  const mlme_appie* app = mlme != nullptr ? &mlme->im_appie[IEEE80211_FRAME_TYPE_ASSOCREQ] : nullptr;
  UCHAR app_ie[512];
  ULONG app_len = 0;
  NdisAcquireSpinLock(&vap->iv_lock);
  if (app != nullptr && app->len != 0 && app->len <= sizeof(app_ie)) {
    std::memcpy(app_ie, app->buf, app->len);
    app_len = app->len;
  }
  NdisReleaseSpinLock(&vap->iv_lock);
  const bool build_security = app_len == 0 || ieee80211_rsn_from_app_ie(vap, app_ie, app_len) != 0;
  if (build_security && (authset & (1u << IEEE80211_AUTH_RSNA))) p = ieee80211_setup_rsn_ie(vap, p);
  if (build_security && (authset & (1u << IEEE80211_AUTH_WAPI))) p = ieee80211_setup_wapi_ie(vap, p);
  p = ieee80211_add_xrates(p, ni->ni_rates.rs_rates, nrates);
  if (ni->ni_ext_flags & IEEE80211_NODE_WMM) p = ieee80211_add_wmeinfo(p, ni, 0, nullptr, 0);
  const bool ht = (ni->ni_flags & IEEE80211_NODE_HT) && chan_is_ht(ic->ic_curchan) &&
                  (!weak_cipher(vap) || (ic->ic_radio_flags & IEEE80211_F_HT_WEP_TKIP)) && vap->iv_opmode != IEEE80211_M_IBSS;
  if (ht) {
    p = ieee80211_add_htcap(p, ni, MGMT_FC0_ASSOC_REQ);
    p = ieee80211_add_extcap(p, vap);
    if (chan_is_vht(ic->ic_curchan) && ic->ic_vhtcap != 0) p = ieee80211_add_vhtcap(p, ni, MGMT_FC0_ASSOC_REQ);
  }
  if (build_security && (authset & (1u << IEEE80211_AUTH_WPA))) p = ieee80211_setup_wpa_ie(vap, p);
  if (app_len != 0) {
    std::memcpy(p, app_ie, app_len);
    p += app_len;
  }
  return (USHORT)(p - frame);
}

NTSTATUS ieee80211_send_assoc(ieee80211_node* ni, int reassoc, const UCHAR* prev_bssid) {
  ieee80211_vap* vap = ni->ni_vap;
  mgmt_buf* buf = mgmt_buf_alloc(vap->iv_ic, MGMT_BUF_HEADROOM, MGMT_BUF_SIZE);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  buf->len = ieee80211_setup_assoc(ni, buf->data, reassoc, prev_bssid);
  mlme_deliver(vap, &ieee80211_mlme_event_table::mlme_assoc_request, buf);
  return ieee80211_send_mgmt(vap, ni, buf, 0);
}

// ----- Beacons of the own BSS ------------------------------------------------------------------------------------

int ieee80211_phymode_compatible(ieee80211_scan_entry* se, ieee80211_node* ni) {
  const ULONG entry = wlan_scan_entry_phymode(se);
  const ULONG node = ni->ni_chan != nullptr ? ieee80211_chan2mode(ni->ni_chan) : (ULONG)IEEE80211_MODE_NONE;
  if (entry == node) return 1;
  // The node modes an entry of a VHT mode may serve: its own band's HT modes and the narrower VHT ones.
  constexpr ULONG k5gVht40 = IEEE80211_MODE_BIT(7) | IEEE80211_MODE_BIT(9) | IEEE80211_MODE_BIT(10) |
                             IEEE80211_MODE_BIT(14) | IEEE80211_MODE_BIT(15) | IEEE80211_MODE_BIT(16) |
                             IEEE80211_MODE_BIT(17) | IEEE80211_MODE_BIT(18);
  constexpr ULONG k2gVht = IEEE80211_MODE_BIT(8) | IEEE80211_MODE_BIT(11) | IEEE80211_MODE_BIT(12) |
                           IEEE80211_MODE_BIT(13) | IEEE80211_MODE_BIT(20);
  ULONG allowed = 0;
  switch (entry) {
    case IEEE80211_MODE_11AC_VHT20: allowed = IEEE80211_MODE_BIT(7); break;
    case IEEE80211_MODE_11AC_VHT40PLUS:
    case IEEE80211_MODE_11AC_VHT40MINUS:
    case IEEE80211_MODE_11AC_VHT40:
    case IEEE80211_MODE_11AC_VHT80: allowed = k5gVht40; break;
    case IEEE80211_MODE_11AC_VHT20_2G:
    case IEEE80211_MODE_11AC_VHT40_2G: allowed = k2gVht; break;
    case IEEE80211_MODE_11AC_VHT80_2G: allowed = k2gVht | IEEE80211_MODE_BIT(23); break;
    default: break;
  }
  return node < IEEE80211_MODE_MAX && (allowed & IEEE80211_MODE_BIT(node)) != 0;
}

namespace {

constexpr USHORT kCapSpectrum = 0x0100;
constexpr USHORT kCapRrm = 0x1000;
constexpr USHORT kReasonQosUnsupported = 32;

bool radio_has_access_point(ieee80211_radio* ic) {
  bool found = false;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr && !found; v = v->iv_next)
    found = v->iv_opmode == IEEE80211_M_HOSTAP;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
  return found;
}

// Drops U-APSD (and with it the association) when the BSS stops offering it.
void drop_uapsd(ieee80211_node* bss) {
  bss->ni_flags &= ~IEEE80211_NODE_UAPSD_ON;
  ieee80211_mlme_recv_deauth(bss, kReasonQosUnsupported, nullptr);
}

// The overlapping-BSS scan parameters of an HT BSS on a 2.4-GHz HT channel; when a beacon no longer carries them,
// the station's overlapping-BSS scanning stops (in the firmware or on the host).
void follow_obss_parameters(ieee80211_vap* vap, ieee80211_node* bss, ieee80211_scan_entry* se) {
  if (!(bss->ni_flags & IEEE80211_NODE_HT)) return;
  ieee80211_radio* ic = vap->iv_ic;
  const ieee80211_channel* c = bss->ni_chan;
  const bool ht_2g = c != nullptr && (c->ic_flags & IEEE80211_CHAN_2GHZ) &&
                     (c->ic_flags & (IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40));
  const UCHAR* obss = ieee80211_scan_entry_ie(se, IEEE80211_SE_OBSS);
  if (ht_2g && obss != nullptr) {
    ieee80211_parse_obss_scan(bss, obss);
    return;
  }
  bss->ni_flags &= ~IEEE80211_NODE_OBSS_SCAN;
  if (!vap->iv_obss_on) return;
  if (ic->ic_cap_flags & IEEE80211_CAP_OBSS_OFFLOAD) {
    if (ic->ic_disable_obss_scan != nullptr) ic->ic_disable_obss_scan(vap);
  } else {
    ieee80211_obss_scan_handle_disable(vap);
  }
}

// What the own BSS announces in each beacon: protection and preamble, slot time, the APSD and radio-measurement
// bits, the overlapping-BSS scan parameters and its WMM parameters.
void follow_bss_beacon(ieee80211_vap* vap, ieee80211_node* bss, ieee80211_scan_entry* se) {
  ieee80211_radio* ic = vap->iv_ic;
  const UCHAR erp = wlan_scan_entry_erpinfo(se);
  if (erp != bss->ni_erp && !radio_has_access_point(ic)) {
    mgmt_note(vap, 23, "ERP change: was 0x%x, now 0x%x.\n", bss->ni_erp, erp);
    if (erp & 0x2) {
      ic->ic_radio_flags |= IEEE80211_F_USEPROT;
      if (ic->ic_get_protmode != nullptr) ic->ic_protmode = (UCHAR)ic->ic_get_protmode(ic);
    } else {
      ic->ic_radio_flags &= ~IEEE80211_F_USEPROT;
      ic->ic_protmode = 0;
    }
    NdisAcquireSpinLock(&ic->ic_vap_lock);
    for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next)
      v->iv_misc_flags |= IEEE80211_MISC_ERP_CHANGED;
    NdisReleaseSpinLock(&ic->ic_vap_lock);
    if (ic->ic_update_protmode != nullptr) ic->ic_update_protmode(vap);
    bss->ni_erp = erp;
    if (erp & 0x4) ic->ic_radio_flags |= IEEE80211_F_USEBARKER;
    else ic->ic_radio_flags &= ~IEEE80211_F_USEBARKER;
  }
  const USHORT cap = wlan_scan_entry_capinfo(se);
  const USHORT changed = (USHORT)(cap ^ bss->ni_capinfo);
  if (changed & IEEE80211_CAPINFO_SHORT_SLOTTIME) {
    mgmt_note(vap, 23, "Capabilities change: was 0x%x, now 0x%x.\n", bss->ni_capinfo, cap);
    const ieee80211_channel* bc = vap->iv_bsschan;
    const bool five = bc != nullptr && (bc->ic_flags & IEEE80211_CHAN_5GHZ);
    const bool on = (bc != nullptr && (bc->ic_flags & 0x140) == 0x140) || (five && chan_is_ht(bc)) ||
                    (cap & IEEE80211_CAPINFO_SHORT_SLOTTIME) != 0;
    ieee80211_set_short_slot(ic, on ? 1 : 0);
  }
  follow_obss_parameters(vap, bss, se);
  if (changed & 0x0800) mgmt_note(vap, 23, "APSD bit change: was 0x%x, now 0x%x.\n", bss->ni_capinfo & 0x800, cap & 0x800);
  if (changed & kCapRrm) mgmt_note(vap, 23, "RRM bit change: was 0x%x, now 0x%x.\n", bss->ni_capinfo & kCapRrm, cap & kCapRrm);
  const USHORT kept = IEEE80211_CAPINFO_SHORT_SLOTTIME | 0x0800 | kCapRrm | kCapSpectrum;
  bss->ni_capinfo = (USHORT)((bss->ni_capinfo & ~kept) | (cap & kept));
  // WMM: the element the BSS carries now, or none.
  const UCHAR* param = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEPARAM);
  const UCHAR* info = ieee80211_scan_entry_ie(se, IEEE80211_SE_WMEINFO);
  if (param == nullptr && info == nullptr) {
    bss->ni_ext_flags &= ~IEEE80211_NODE_WMM;
    if (bss->ni_flags & IEEE80211_NODE_UAPSD_ON) drop_uapsd(bss);
    return;
  }
  bss->ni_ext_flags |= IEEE80211_NODE_WMM;
  if (vap->iv_opmode == IEEE80211_M_BTAMP) return;
  UCHAR qosinfo = 0;
  const bool is_param = param != nullptr && param[1] > 5;
  const int updated = is_param ? ieee80211_parse_wmeparams(vap, param, &qosinfo, 0)
                               : ieee80211_parse_wmeinfo(vap, info != nullptr ? info : param, &qosinfo);
  if (updated > 0 && (bss->ni_flags & IEEE80211_NODE_QOS)) {
    if (is_param) ieee80211_wme_updateparams(vap);
    else ieee80211_wme_updateinfo(vap);
  }
  if ((bss->ni_flags & IEEE80211_NODE_UAPSD_ON) && !(qosinfo & 0x80)) drop_uapsd(bss);
}

}  // namespace

void ieee80211_recv_beacon_sta(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status* rs,
                               ieee80211_scan_entry* se) {
  ieee80211_vap* vap = ni->ni_vap;
  if (buf == nullptr || buf->len < kHdrLen || se == nullptr) return;
  const UCHAR* wh = buf->data;
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return;
  if (bss != ni || !mgmt_addr_eq(wh + 16, bss->ni_bssid)) {
    ieee80211_free_node(bss);
    return;
  }
  const ULONGLONG previous = vap->iv_last_beacon_ms;
  if (bss->ni_associd != 0) {
    vap->iv_last_beacon_ms = mlme_tick_ms();
    InterlockedIncrement(&vap->iv_beacon_count);
    follow_bss_beacon(vap, bss, se);
  }
  ULONG slen = 0;
  const UCHAR* ssid = wlan_scan_entry_ssid(se, &slen);
  bool counts = slen == 0 || ssid == nullptr || (slen <= bss->ni_esslen && std::memcmp(ssid, bss->ni_essid, slen) == 0);
  // With no fixed phy mode, the beacon must also come in a mode and on the channel the association uses.
  if (counts && vap->iv_des_mode == IEEE80211_MODE_AUTO)
    counts = ieee80211_phymode_compatible(se, bss) && ieee80211_scan_entry_channel(se) == bss->ni_chan;
  if (counts) {
    vap->iv_beacon_mismatch = 0;
    ieee80211_mlme_join_complete_infra(bss);
  } else {
    // A beacon of another network under the same BSSID does not prove the BSS is still there.
    vap->iv_last_beacon_ms = previous;
    vap->iv_beacon_mismatch = 1;
  }
  if (subtype == MGMT_FC0_BEACON && ieee80211_vap_state(vap) == IEEE80211_VAP_STATE_RUN &&
      vap->iv_ic->ic_beacon_received != nullptr)
    vap->iv_ic->ic_beacon_received(bss, rs != nullptr ? (LONG)rs->rs_rssi : 0);
  ieee80211_free_node(bss);
}
