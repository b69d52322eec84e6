// The access point's admission of (re)association requests and the association response it answers with.
#include <cstring>

#include "umac/core/channel.h"
#include "umac/core/debug_print.h"
#include "umac/core/join.h"
#include "umac/core/node.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/mgmt/action.h"
#include "umac/mgmt/beacon.h"
#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"
#include "umac/mgmt/mgmt_frame.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_app_ie.h"
#include "umac/mgmt/mlme_internal.h"
#include "umac/mgmt/scan_table.h"

namespace {

// Length of the 802.11 management header. The request's fixed fields start right after it: 4 bytes
// for an association (capabilities, listen interval), 10 for a reassociation, which adds the
// 6-byte address of the current access point. The response body starts at the same offset.
constexpr ULONG kApAssocHdrLen = 24;
constexpr ULONG kApAssocHtCapBodyLen = 26;
constexpr ULONG kApAssocRateFlags = 0xF;
constexpr ULONG kApAssocHtRateFlags = 0xE;
// The end the response builder measures its last, variable parts against. The elements before them
// are written without a check, so what they add up to has to stay well below this.
constexpr ULONG kFrameSize = 2500;
constexpr ULONG kRadioVendorHt = 0x04000000u;  // the radio also sends the vendor-specific HT elements
// Selections of the radio's node-capability slot.
constexpr ULONG kCapsQos = 2;
constexpr ULONG kCapsSecurity = 4;

// HT is read from two flag groups: bits 0xF00000, the ones the VHT test below uses, count only
// together with a band flag, while bits 0x70000 are enough on their own. A null channel is not HT,
// so callers may pass an unset BSS channel.
bool bss_chan_ht(const ieee80211_channel* c) {
  if (c == nullptr) return false;
  const bool band = (c->ic_flags & (IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_2GHZ)) != 0;
  return (band && (c->ic_flags & 0xF00000u) != 0) || (c->ic_flags & 0x70000u) != 0;
}
bool bss_chan_vht(const ieee80211_channel* c) { return c != nullptr && (c->ic_flags & 0xF00000u) != 0; }
// Desired modes 7 to 12 are HT-only: no VHT there.
bool vht_mode_ok(const ieee80211_vap* vap) { return vap->iv_des_mode < 7 || vap->iv_des_mode > 12; }

const char* kind(int reassoc) { return reassoc ? "reassoc" : "assoc"; }

// Only writes the note. The caller counts the drop and returns, so the station gets no answer on
// these paths.
void discard(ieee80211_vap* vap, ULONG subtype, const char* why) {
  mgmt_note(vap, IEEE80211_MSG_ELEMID, "[%s] discard %s", subtype == MGMT_FC0_REASSOC_REQ ? "reassoc_req" : "assoc_req",
            why);
}

// Tests the three OUI bytes and the type byte. The length test comes first because ie[5] lies
// inside the element only when its body has at least 4 bytes; the caller must already know that
// the whole element lies inside the frame.
bool ap_assoc_vendor_is(const UCHAR* ie, UCHAR o0, UCHAR o1, UCHAR o2, UCHAR type) {
  return ie[1] >= 4 && ie[2] == o0 && ie[3] == o1 && ie[4] == o2 && ie[5] == type;
}

constexpr USHORT kStatusInvalidElement = 40;  // an element of the request is not valid
constexpr USHORT kStatusInvalidGroupCipher = 41;
constexpr USHORT kStatusInvalidPairwiseCipher = 42;
constexpr USHORT kStatusInvalidAkmp = 43;
constexpr USHORT kStatusUnsupportedRsnVersion = 44;
constexpr USHORT kStatusInvalidRsne = 72;

// What a station asks for in its RSN or WPA element must be what the BSS offers: its group cipher, pairwise ciphers
// and key managements among the BSS's. 0 when so, else the 802.11 status that names what is not.
USHORT security_mismatch(ieee80211_vap* vap, const ieee80211_rsnparms& sta) {
  const ieee80211_rsnparms& bss = vap->iv_rsn;
  const ULONG group = mgmt_bss_mcast_cipher(vap);
  // The station's group set has to hold exactly the BSS's one cipher: for cipher number 3 it must
  // equal 0x8, and 0x8 with another bit beside it is refused too. A BSS without a group cipher
  // skips the test.
  if (group != IEEE80211_CIPHER_NONE && sta.rsn_mcastcipherset != (1u << group)) return kStatusInvalidGroupCipher;
  if ((sta.rsn_ucastcipherset & ~bss.rsn_ucastcipherset) != 0) return kStatusInvalidPairwiseCipher;
  // The empty set is refused by name, because the subset test alone would let zero through.
  if (sta.rsn_keymgmtset == 0 || (sta.rsn_keymgmtset & ~bss.rsn_keymgmtset) != 0) return kStatusInvalidAkmp;
  return 0;
}

// What the request's elements offered: whole elements (id, length, body) or null.
struct AsreqElements {
  // The pointers in this struct lead into the received frame and own nothing. Whatever must
  // outlive the frame has to be copied out, as the admission does for the elements it keeps on the
  // node.
  const UCHAR* ssid = nullptr;
  const UCHAR* rates = nullptr;
  const UCHAR* xrates = nullptr;
  const UCHAR* security = nullptr;
  ULONG security_count = 0;         // security elements offered (RSN, WAPI, WPA on a WPA BSS)
  const UCHAR* extcap = nullptr;
  const UCHAR* vhtcap = nullptr;
  const UCHAR* opmode = nullptr;
  const UCHAR* wme = nullptr;
  const UCHAR* advcap = nullptr;     // the chip vendor's type 1
  const UCHAR* advcap4 = nullptr;    // the chip vendor's type 4
  const UCHAR* wps = nullptr;
  // The last vendor element that is neither WPA nor WMM information; the admission hands it on
  // with the request.
  const UCHAR* last_vendor = nullptr;
  UCHAR htcap[2 + kApAssocHtCapBodyLen] = {};  // an HT capability element rebuilt from whichever element supplied it
  bool have_htcap = false;
  const UCHAR* area = nullptr;       // the whole element area, to the frame end
  ULONG area_len = 0;
};

// Rewrites the id and length, so that later parsers see a standard HT capability element whichever
// element the body came from. A longer body is cut to the 26 bytes, and a short one leaves an
// earlier result as it was.
void take_htcap(AsreqElements* el, const UCHAR* body, ULONG len) {
  // A body too short to hold the fields the parsers read is no HT capability at all.
  if (len < kApAssocHtCapBodyLen) return;
  el->htcap[0] = IEEE80211_ELEMID_HTCAP;
  el->htcap[1] = (UCHAR)kApAssocHtCapBodyLen;
  std::memcpy(el->htcap + 2, body, kApAssocHtCapBodyLen);
  el->have_htcap = true;
}

// Sorts the request's elements into the struct without judging them. For a repeated SSID or rate
// element the last one wins, while VHT capabilities and the operating mode keep the first. An
// element that runs past the frame ends the walk but does not fail the request, and the saved area
// still covers those trailing bytes.
void walk_elements(ieee80211_vap* vap, ieee80211_node* bss, const UCHAR* frm, const UCHAR* end, AsreqElements* el) {
  if (end - frm >= 2) {
    el->area = frm;
    el->area_len = (ULONG)(end - frm);
  }
  // A WPA element counts as a security element only if the BSS itself runs WPA. Otherwise a
  // station sending both WPA and RSN to an RSN-only BSS would be turned away for offering two.
  const bool bss_wpa = bss != nullptr && (bss->ni_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_WPA)) != 0;
  bool seen_ht = false;
  while (end - frm >= 2) {
    const ULONG len = frm[1];
    // Body and 2-byte header must both fit: with 10 bytes left, a length of 9 needs 11 and stops
    // the walk.
    if ((ULONG)(end - frm) < len + 2) break;
    switch (frm[0]) {
      case IEEE80211_ELEMID_SSID: el->ssid = frm; break;
      case IEEE80211_ELEMID_RATES: el->rates = frm; break;
      case IEEE80211_ELEMID_XRATES: el->xrates = frm; break;
      case IEEE80211_ELEMID_HTCAP:
        take_htcap(el, frm + 2, len);
        // Set even when the element was too short to be taken, so a vendor copy that follows is
        // not used in its place.
        seen_ht = true;
        break;
      case IEEE80211_ELEMID_RSN:
      case IEEE80211_ELEMID_WAPI:
        el->security = frm;
        el->security_count++;
        break;
      case IEEE80211_ELEMID_EXTCAP: el->extcap = frm; break;
      case IEEE80211_ELEMID_VHTCAP:
        if (el->vhtcap == nullptr) el->vhtcap = frm;
        break;
      case 199:
        if (el->opmode == nullptr) el->opmode = frm;
        break;
      case IEEE80211_ELEMID_VENDOR: {
        const bool wpa = ap_assoc_vendor_is(frm, 0x00, 0x50, 0xF2, 0x01);
        // The subtype is at frm[6], the fifth body byte, hence the length of at least 5 before it
        // is read. An information element of exactly 5 bytes is not kept as WMM, yet is not passed
        // on as an unknown vendor element either.
        const bool wme_info = ap_assoc_vendor_is(frm, 0x00, 0x50, 0xF2, 0x02) && len >= 5 && frm[6] == 0;
        if (wpa && bss_wpa) {
          el->security = frm;
          el->security_count++;
        }
        if (wme_info && len >= 6) el->wme = frm;
        if (ap_assoc_vendor_is(frm, MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 1)) el->advcap = frm;
        if (ap_assoc_vendor_is(frm, MGMT_MAKER_OUI0, MGMT_MAKER_OUI1, MGMT_MAKER_OUI2, 4)) el->advcap4 = frm;
        // The HT body follows the OUI and type, so it starts at frm + 6 and is 4 bytes shorter
        // than the element: a length of 30 leaves the 26 needed. The vendor test has already
        // ensured len is at least 4. A complete standard element wins in either order, since it
        // overwrites an earlier vendor copy and blocks a later one.
        if (ap_assoc_vendor_is(frm, 0x00, 0x90, 0x4C, 0x33) && !seen_ht) take_htcap(el, frm + 6, len - 4);
        if (ap_assoc_vendor_is(frm, 0x00, 0x50, 0xF2, 0x04)) el->wps = frm;
        if (!wpa && !wme_info) el->last_vendor = frm;
        break;
      }
      default: break;
    }
    frm += len + 2;
  }
}

// Refuses the request: a response with the status (reassociation as received), and the node leaves.
void refuse(ieee80211_node* ni, int reassoc, USHORT status, ULONG* counter) {
  // The response goes first because it is built from the node, which the leave then takes out of
  // the BSS. Callers return straight after this and do no more with the node; a null counter means
  // the refusal has no statistic of its own.
  ieee80211_send_assocresp(ni, reassoc, status, nullptr, 0);
  _ieee80211_node_leave(ni);
  if (counter != nullptr) ++*counter;
}

// For the cases that end without an association response: a missing security element and a failed
// allocation. The frame is again sent before the node leaves.
void deauth_and_leave(ieee80211_node* ni, USHORT reason) {
  ieee80211_send_deauth(ni, reason);
  _ieee80211_node_leave(ni);
}

// Highest rate of the set in units of 500 kb/s, with the basic-rate mark masked off so that a
// basic rate does not compare as a larger one. An empty set gives 0.
UCHAR best_rate(const ieee80211_rateset& rs) {
  UCHAR best = 0;
  for (ULONG i = 0; i < rs.rs_nrates && i < IEEE80211_RATE_MAXSIZE; ++i) {
    const UCHAR r = rs.rs_rates[i] & IEEE80211_RATE_VAL;
    if (r > best) best = r;
  }
  return best;
}

void keep_copy(UCHAR** place, const UCHAR* ie) { ieee80211_save_ie_copy(place, ie); }

// The admission's HT-allowed test: a desired mode beyond the legacy ones, no WEP-or-TKIP-only privacy unless the
// radio allows HT with it, and for IBSS the radio's IBSS HT setting.
bool ht_usable(ieee80211_vap* vap) {
  if (vap->iv_des_mode >= 1 && vap->iv_des_mode <= 6) return false;
  const ULONG uc = vap->iv_rsn.rsn_ucastcipherset;
  // WEP among the pairwise ciphers counts as weak whatever stands beside it, but TKIP only when
  // AES-CCM is absent: TKIP with CCM keeps HT, WEP with CCM does not.
  const bool weak = (uc & (1u << IEEE80211_CIPHER_WEP)) ||
                    ((uc & (1u << IEEE80211_CIPHER_TKIP)) && !(uc & (1u << IEEE80211_CIPHER_AES_CCM)));
  if (!(vap->iv_ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP) &&
      (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) && weak)
    return false;
  return !(vap->iv_opmode == IEEE80211_M_IBSS &&
           (vap->iv_ic->ic_radio_flags_ext2 & (IEEE80211_FEXT2_HT20_CFG | IEEE80211_FEXT2_HT40_CFG)) == 0);
}

// The maker's extended capabilities offered to a station that announced the maker's capabilities: HT40 (with the
// radio's HT40 value) to an HT40-capable station, aggregation where both offer it, and the radio's third
// capability; no element when none applies.
UCHAR* add_maker_extcap(UCHAR* p, ieee80211_node* ni, const ieee80211_radio* ic) {
  // Example: an HT40-capable station with aggregation, on a radio whose ic_oui_extcap is 0x5, gets
  // 0x2 | 0x1 | 0x4 = 0x7 and the radio's HT40 value. Without HT40 the value stays 0.
  USHORT bits = 0;
  UCHAR param = 0;
  if (ieee80211_node_is_ht40_capable(ni)) {
    bits |= 0x2;
    param = ic->ic_oui_extcap_param;
  }
  if ((ni->ni_flags & IEEE80211_NODE_MAKER_AGGR) && (ic->ic_oui_extcap & 0x1)) bits |= 0x1;
  bits |= (USHORT)(ic->ic_oui_extcap & 0x4);
  return bits != 0 ? ieee80211_add_oui_extcap(p, bits, param) : p;
}

}  // namespace

// Replaces the element copy that *place owns. A null element frees it, and an element of the same
// length is written into the existing allocation. Otherwise the old copy is freed before the new
// one is allocated, so a failed allocation leaves *place null, and readers must take that as no
// element.
void ieee80211_save_ie_copy(UCHAR** place, const UCHAR* ie) {
  if (ie == nullptr) {
    if (*place != nullptr) ExFreePoolWithTag(*place, IEEE80211_AP_STATE_TAG);
    *place = nullptr;
    return;
  }
  const ULONG total = (ULONG)ie[1] + 2;
  if (*place != nullptr && (*place)[1] == ie[1]) {
    std::memcpy(*place, ie, total);
    return;
  }
  if (*place != nullptr) ExFreePoolWithTag(*place, IEEE80211_AP_STATE_TAG);
  *place = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, total, IEEE80211_AP_STATE_TAG));
  if (*place != nullptr) std::memcpy(*place, ie, total);
}

// Passes the changes collected in ni_rate_update to the radio in one call and then clears them, so
// a second call without new bits does nothing. The bits are cleared even if the radio has no
// callback.
void ieee80211_update_noderates(ieee80211_node* ni) {
  const UCHAR bits = ni->ni_rate_update;
  if (bits == 0) return;
  const ULONG smen = (bits & IEEE80211_NODE_RATEUPD_SMPS) ? 1 : 0;
  // The two power-save states exclude each other: with both bits set the radio is told smen 1 and
  // dyn 0.
  const ULONG dyn = (bits & IEEE80211_NODE_RATEUPD_DYN_SMPS) && !smen ? 1 : 0;
  const ULONG ratechg = (bits & IEEE80211_NODE_RATEUPD_RATES) ? 1 : 0;
  mgmt_note(ni->ni_vap, IEEE80211_MSG_ASSOC, "Updating rates: smen %d dyn %d ratechg %d \n", (int)smen, (int)dyn,
            (int)ratechg);
  ieee80211_radio* ic = ni->ni_ic != nullptr ? ni->ni_ic : ni->ni_vap->iv_ic;
  // One state, told at once: the firmware keeps the last SM power-save value it heard.
  if (ic->ic_node_set_param != nullptr) ic->ic_node_set_param(ni, smen, dyn, ratechg);
  ni->ni_rate_update = 0;
}

// Admits a station in stages. Malformed or misdirected requests are dropped with only a counter,
// later failures are mostly refused with a status and make the node leave, and what passes is
// stored on the node step by step. The last call hands the request on; no successful response is
// sent from here. A new check belongs before the node fields it protects are written.
void ieee80211_recv_asreq(ieee80211_node* ni, mgmt_buf* buf, ULONG subtype, mgmt_rx_status*) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  ieee80211_ap_admission_stats& st = vap->iv_ap_stats;
  const int reassoc = subtype == MGMT_FC0_REASSOC_REQ;
  const ULONG mode = vap->iv_opmode;
  if (!(mode == IEEE80211_M_IBSS || mode == IEEE80211_M_HOSTAP || mode == IEEE80211_M_BTAMP) ||
      (mode == IEEE80211_M_IBSS && !ic->ic_ibss_as_ap)) {
    st.wrong_mode++;
    return;
  }
  // While an earlier request is still pending, a repeated one is dropped before it can replace the
  // elements and capabilities stored on the node.
  if (ni->ni_table == nullptr || (ni->ni_flags & IEEE80211_NODE_ASSOC_PENDING)) {
    st.wrong_mode++;
    return;
  }
  // The header length is tested first because the subtraction is unsigned and would wrap for a
  // shorter frame. An association request needs at least 28 bytes, a reassociation request 34.
  if (buf->length < kApAssocHdrLen || buf->length - kApAssocHdrLen < (reassoc ? 10u : 4u)) {
    discard(vap, subtype, "ie too short\n");
    st.too_short++;
    return;
  }
  const UCHAR* wh = buf->data;
  const UCHAR* end = wh + buf->length;
  // Takes a reference that each path below must give back. What is needed from the BSS node later,
  // its authentication modes and the SSID verdict, is worked out before the release.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr || !mgmt_addr_eq(wh + 16, bss->ni_bssid)) {
    discard(vap, subtype, "wrong bssid");
    st.wrong_bss++;
    if (bss != nullptr) ieee80211_free_node(bss);
    return;
  }
  const UCHAR* body = wh + kApAssocHdrLen;
  USHORT capinfo = get16(body);
  USHORT lintval = get16(body + 2);
  AsreqElements el;
  walk_elements(vap, bss, body + (reassoc ? 10 : 4), end, &el);
  const ULONG bss_auth = bss->ni_rsn.rsn_authmodeset;
  // A missing SSID passes here and is dropped further down with its own note; a zero-length one
  // counts as a match. The lengths are compared before the bytes, so memcmp stays inside both.
  const bool ssid_ok = el.ssid == nullptr || el.ssid[1] == 0 ||
                       (el.ssid[1] == bss->ni_esslen && std::memcmp(el.ssid + 2, bss->ni_essid, el.ssid[1]) == 0);
  ieee80211_free_node(bss);
  if (el.rates == nullptr) {
    discard(vap, subtype, "no rates");
    st.no_rates_or_ssid++;
    return;
  }
  if (el.rates[1] > 36) {
    mgmt_note(vap, IEEE80211_MSG_ELEMID, "[%s] discard bad rates len %d", kind(reassoc), (int)el.rates[1]);
    st.bad_rates_len++;
    return;
  }
  if (el.ssid == nullptr) {
    discard(vap, subtype, "no ssid");
    st.no_rates_or_ssid++;
    return;
  }
  if (el.ssid[1] > IEEE80211_NWID_LEN) {
    mgmt_note(vap, IEEE80211_MSG_ELEMID, "[%s] discard bad ssid len %d", kind(reassoc), (int)el.ssid[1]);
    st.no_rates_or_ssid++;
    return;
  }
  if (!ssid_ok) {
    st.ssid_mismatch++;
    return;
  }
  // A sender without a node of its own arrives here on the BSS node. The deauthentication needs a
  // node carrying the sender's address (wh + 10), so a temporary one is made and released right
  // after; if that fails, the request is only counted.
  if (ieee80211_is_bss_node(vap, ni)) {
    char sta[18];
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, sta %s not authenticated\n", kind(reassoc),
              ieee80211_mac_text(wh + 10, sta));
    ieee80211_node* tmp = ieee80211_dup_bss(vap, wh + 10);
    if (tmp != nullptr) {
      ieee80211_send_deauth(tmp, IEEE80211_REASON_NOT_AUTHED);
      ieee80211_free_node(tmp);
    }
    st.not_authenticated++;
    return;
  }
  // The checks work on a local copy. The node's own security parameters are replaced only once the
  // security, capability and rate checks have passed.
  ieee80211_rsnparms rsn = ni->ni_rsn;
  if (el.security == nullptr && (bss_auth & ((1u << IEEE80211_AUTH_WPA) | (1u << IEEE80211_AUTH_RSNA)))) {
    if (vap->iv_wps_mode) {
      // A station without WPA or RSN may still run the WPS exchange over EAPOL: admitted as open.
      rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_OPEN;
      const ULONG cipher = (capinfo & IEEE80211_CAPINFO_PRIVACY) ? 1u : 0x80u;
      rsn.rsn_ucastcipherset = cipher;
      rsn.rsn_mcastcipherset = cipher;
      mgmt_note(vap, IEEE80211_MSG_WPA,
                "WPS: allow STA with no WPA/RSN IE on in order to do WPS EAPOL, caps 0x%x.\n", (unsigned)capinfo);
    } else {
      mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, no WPA/RSN ie.\n", kind(reassoc));
      deauth_and_leave(ni, IEEE80211_REASON_NO_SECURITY_IE);
      st.no_security_ie++;
      return;
    }
  }
  if (el.security_count > 1) {
    // The platform's authenticator reads the request's elements itself: with two security elements it could settle
    // on another one than the one checked here, so such a request is refused as malformed.
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, %u security elements.\n", kind(reassoc),
              (unsigned)el.security_count);
    refuse(ni, reassoc, kStatusInvalidElement, nullptr);
    return;
  }
  if (el.security != nullptr) {
    // A security element implies privacy, whatever the station's capability field said; the
    // corrected value is what the node keeps.
    capinfo |= IEEE80211_CAPINFO_PRIVACY;
    const ULONG space = (ULONG)el.security[1] + 2;
    int status;
    const bool wapi = el.security[0] == IEEE80211_ELEMID_WAPI;
    const bool rsne = el.security[0] == IEEE80211_ELEMID_RSN;
    if (wapi) status = ieee80211_parse_wapi(vap, el.security, space, &rsn);
    else if (rsne) status = ieee80211_parse_rsn(vap, el.security, space, &rsn);
    else status = ieee80211_parse_wpa(vap, el.security, space, &rsn);
    if (status != 0 && rsne) {
      // The RSNE's own statuses: a version this access point does not speak, or an element it cannot read.
      const bool other_version = el.security[1] >= 2 && (el.security[2] | (el.security[3] << 8)) != 1;
      status = other_version ? kStatusUnsupportedRsnVersion : kStatusInvalidRsne;
    }
    if (status != 0) {
      refuse(ni, reassoc, (USHORT)status, nullptr);
      return;
    }
    if (!wapi) {
      const bool vap_requires = (vap->iv_rsn.rsn_caps & MGMT_RSNCAP_MFP_REQUIRED) != 0;
      const bool capable = (rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE) != 0;
      const bool required = (rsn.rsn_caps & MGMT_RSNCAP_MFP_REQUIRED) != 0;
      // Without the capable bit, a station fails if either side requires protected management
      // frames. One that requires them without being capable contradicts itself and is refused
      // even where the BSS does not insist.
      if ((vap_requires && !capable) || (required && !capable)) {
        refuse(ni, reassoc, IEEE80211_STATUS_MFP_POLICY, nullptr);
        return;
      }
      if (const USHORT mismatch = security_mismatch(vap, rsn)) {
        mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, security the BSS does not offer (%d).\n",
                  kind(reassoc), (int)mismatch);
        refuse(ni, reassoc, mismatch, nullptr);
        return;
      }
    }
    mgmt_note(vap, IEEE80211_MSG_WPA, "%s ie: mc %u/%u uc %u/%u key %u caps 0x%x\n", wapi ? "WAPI" : "WPA or RSN",
              (unsigned)rsn.rsn_mcastcipherset, (unsigned)rsn.rsn_mcastkeylen, (unsigned)rsn.rsn_ucastcipherset,
              (unsigned)rsn.rsn_ucastkeylen, (unsigned)rsn.rsn_keymgmtset, (unsigned)rsn.rsn_caps);
  }
  // The whole element area, kept for the platform's association indication.
  if (ni->ni_assoc_ies != nullptr) ExFreePoolWithTag(ni->ni_assoc_ies, IEEE80211_AP_STATE_TAG);
  // Cleared before the new allocation, so that a failure leaves no pointer to the freed area for
  // the node's leave to find.
  ni->ni_assoc_ies = nullptr;
  ni->ni_assoc_ies_len = 0;
  if (el.area_len != 0) {
    ni->ni_assoc_ies = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, el.area_len, IEEE80211_AP_STATE_TAG));
    if (ni->ni_assoc_ies == nullptr) {
      deauth_and_leave(ni, IEEE80211_REASON_UNSPECIFIED);
      return;
    }
    std::memcpy(ni->ni_assoc_ies, el.area, el.area_len);
    ni->ni_assoc_ies_len = el.area_len;
  }
  ieee80211_save_ie_copy(&ni->ni_challenge, nullptr);
  // The ESS bit: a station joining an access point must set it, and the response sets it as well.
  if (!(capinfo & 0x0001)) {
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, capability mismatch 0x%x.\n", kind(reassoc),
              (unsigned)capinfo);
    refuse(ni, reassoc, IEEE80211_STATUS_CAPINFO, &st.cap_mismatch);
    return;
  }
  const bool pureg = (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PUREG) != 0;
  // The order matters: setup_rates fills ni_rates, and best_rate then judges that negotiated set.
  // In pure-g mode 48 stands for 24 Mb/s, so a station whose best rate is 11 Mb/s (22) is refused.
  if (ieee80211_setup_rates(ni, el.rates, el.xrates, kApAssocRateFlags) == 0 ||
      (pureg && best_rate(ni->ni_rates) < 48)) {
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, rate set mismatch.\n", kind(reassoc));
    refuse(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st.rate_mismatch);
    return;
  }
  const ieee80211_channel* bsschan = vap->iv_bsschan;
  const bool g_chan = bsschan != nullptr && ((bsschan->ic_flags & 0xC0u) == 0xC0u || (bsschan->ic_flags & 0x480u) == 0x480u);
  // Compares with the capabilities kept from the node's earlier association, so it has to run
  // before ni_capinfo is overwritten below. It applies only to a node that already has an
  // association id.
  if (ni->ni_associd != 0 && g_chan && ((capinfo ^ ni->ni_capinfo) & IEEE80211_CAPINFO_SHORT_SLOTTIME)) {
    mgmt_note(vap, IEEE80211_MSG_ASSOC,
              "Deny %s request, short slot time                capability mismatch 0x%x.\n", kind(reassoc),
              (unsigned)capinfo);
    refuse(ni, reassoc, IEEE80211_STATUS_CAPINFO, &st.cap_mismatch);
    return;
  }
  ni->ni_lintval = lintval > IEEE80211_BINTVAL_MAX ? (USHORT)IEEE80211_BINTVAL_MAX : lintval;
  ni->ni_capinfo = capinfo;
  // The node takes its channel from ic_curchan just below, and its PHY type is derived from that,
  // so the radio's record is first brought in line with the BSS channel.
  if (ic->ic_curchan != vap->iv_bsschan && vap->iv_bsschan != nullptr) {
    mgmt_note(vap, IEEE80211_MSG_ASSOC,
              "ic_curchan=%d flags=0x%x is not same as iv_bsschan=%d flags=0x%x. Force to update to the same.\n",
              ic->ic_curchan != nullptr ? (int)ic->ic_curchan->ic_ieee : 0,
              ic->ic_curchan != nullptr ? (unsigned)ic->ic_curchan->ic_flags : 0u, (int)vap->iv_bsschan->ic_ieee,
              (unsigned)vap->iv_bsschan->ic_flags);
    ic->ic_prevchan = ic->ic_curchan;
    ic->ic_curchan = vap->iv_bsschan;
  }
  ni->ni_chan = ic->ic_curchan;
  ni->ni_rsn = rsn;
  // An element absent from this request frees the copy of an earlier one, so a reassociating
  // station does not keep stale elements.
  keep_copy(&ni->ni_wpa_ie, el.security);
  keep_copy(&ni->ni_wps_ie, el.wps);
  keep_copy(&ni->ni_advcap_ie, el.advcap);
  keep_copy(&ni->ni_wme_ie, el.wme);
  if (el.wme != nullptr && ieee80211_parse_wmeie(el.wme, ni) > 0) ni->ni_flags |= IEEE80211_NODE_QOS;
  else ni->ni_flags &= ~IEEE80211_NODE_QOS;
  // Comes after the QoS flag and ni_rsn are set.
  if (ic->ic_node_update_caps != nullptr) {
    // The data path's peer learns whether the station does QoS and which cipher protects its frames.
    ic->ic_node_update_caps(ni, kCapsQos);
    ic->ic_node_update_caps(ni, kCapsSecurity);
  }
  if ((ieee80211_vap_word(&vap->iv_flags_ext) & IEEE80211_FEXT_PURE11N) && !el.have_htcap) {
    mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, no ht caps in pure 802.11n mode.\n", kind(reassoc));
    refuse(ni, reassoc, IEEE80211_STATUS_NO_HT, nullptr);
    return;
  }
  ni->ni_phytype = (USHORT)ieee80211_get_phy_type(ic, el.rates, el.xrates, el.have_htcap ? el.htcap : nullptr, nullptr,
                                          el.vhtcap, nullptr, ni->ni_chan);
  // Reset to the lowest values before the capability parsers run, so that a reassociation does not
  // inherit width or streams.
  ni->ni_chwidth = 0;
  ni->ni_streams = 1;
  const bool ht_allowed = ht_usable(vap);
  if (bss_chan_ht(bsschan) && ht_allowed) {
    const bool tkip = (ni->ni_rsn.rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) != 0;
    // A TKIP station on an HT BSS is not refused for it: unless the radio allows HT with TKIP, its
    // HT state is cleared and it goes on as a legacy station.
    const bool use_ht = el.have_htcap && ((ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT_WEP_TKIP) || !tkip);
    if (!use_ht) {
      ni->ni_htcap = 0;
      ni->ni_flags &= ~IEEE80211_NODE_HT;
    } else {
      ieee80211_parse_htcap(ni, el.htcap + 2);
      ni->ni_flags |= IEEE80211_NODE_HT;
    }
    if (ieee80211_setup_ht_rates(ni, use_ht ? el.htcap : nullptr, kApAssocHtRateFlags) == 0) {
      mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, ht rate set mismatch.\n", kind(reassoc));
      refuse(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st.rate_mismatch);
      return;
    }
  }
  if (bss_chan_vht(bsschan) && ht_allowed && vht_mode_ok(vap) && ic->ic_vhtcap != 0) {
    if (el.vhtcap == nullptr) {
      ni->ni_vhtcap = 0;
      ni->ni_flags &= ~IEEE80211_NODE_VHT;
    } else if (ni->ni_rsn.rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) {
      // Unlike HT above, VHT does not fall back: a station offering VHT with TKIP is refused, even
      // if the radio allows HT with TKIP.
      mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, vht rates cannot be supported.\n", kind(reassoc));
      refuse(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st.rate_mismatch);
      return;
    } else {
      ieee80211_parse_vhtcap(ni, el.vhtcap);
      ni->ni_flags |= IEEE80211_NODE_VHT;
      if (ieee80211_setup_vht_rates(ni, el.vhtcap, kApAssocHtRateFlags) == 0) {
        mgmt_note(vap, IEEE80211_MSG_ASSOC, "Deny %s request, vht rate set mismatch.\n", kind(reassoc));
        refuse(ni, reassoc, IEEE80211_STATUS_BASIC_RATE, &st.rate_mismatch);
        return;
      }
    }
    // Runs after the capabilities are parsed, because the operating mode narrows or changes what
    // they announced.
    if (el.opmode != nullptr && (ni->ni_flags & IEEE80211_NODE_VHT)) ieee80211_parse_opmode_notify(ni, el.opmode, subtype);
  }
  ni->ni_tx_nrates = (UCHAR)ni->ni_rates.rs_nrates;
  ni->ni_tx_nhtrates = (UCHAR)ni->ni_htrates.rs_nrates;
  // The peer is set up in the mode its own capabilities and width allow, not in the BSS's.
  ieee80211_update_ht_vht_phymode(ic, ni);
  if (el.advcap4 != nullptr) ieee80211_parse_oui_advcap(ni, el.advcap4);
  if (el.extcap != nullptr) ieee80211_process_extcap_ie(ni, el.extcap);
  ieee80211_mlme_recv_assoc_request(ni, reassoc, el.last_vendor, buf);
}

// Builds the response in the given buffer, or in one of its own when buf is null, and returns it
// with its length set; the caller then owns it. Null means that no buffer could be had or that the
// platform's elements do not fit.
mgmt_buf* ieee80211_setup_assocresp(ieee80211_node* ni, mgmt_buf* buf, int reassoc, USHORT status, const UCHAR* extra,
                                    ULONG extra_len) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  const bool own = buf == nullptr;
  if (own) buf = ieee80211_mgmt_buf_alloc(ic);
  if (buf == nullptr) return nullptr;
  UCHAR* const frame = buf->data;
  UCHAR* const limit = frame + kFrameSize;
  ieee80211_build_mgmt_header(vap, ni, frame, reassoc ? MGMT_FC0_REASSOC_RESP : MGMT_FC0_ASSOC_RESP, vap->iv_myaddr,
                              ni->ni_macaddr, ni->ni_bssid);
  UCHAR* p = frame + kApAssocHdrLen;
  USHORT cap = 0x0001;
  if (ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) cap |= IEEE80211_CAPINFO_PRIVACY;
  if ((ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE) && vap->iv_bsschan != nullptr &&
      (vap->iv_bsschan->ic_flags & IEEE80211_CHAN_2GHZ))
    cap |= IEEE80211_CAPINFO_SHORT_PREAMBLE;
  if (ic->ic_radio_flags & IEEE80211_F_SHSLOT) cap |= IEEE80211_CAPINFO_SHORT_SLOTTIME;
  if (vap->iv_flags2 & IEEE80211_F2_RRM) cap |= 0x1000;
  put16(p, cap);
  put16(p + 2, status);
  if (status == 0) {
    // The association id must be on the node before a successful response is built; a refusal
    // carries 0.
    put16(p + 4, ni->ni_associd);
    vap->iv_ap_stats.assocresp_ok++;
  } else {
    put16(p + 4, 0);
    vap->iv_ap_stats.assocresp_refused++;
  }
  p += 6;
  // A refusal offers the BSS's own rates; an acceptance the ones negotiated.
  ieee80211_rateset rates{};
  if (status == 0) {
    rates = ni->ni_rates;
  } else if (ieee80211_node* bss = ieee80211_ref_bss_node(vap)) {
    rates = bss->ni_rates;
    ieee80211_free_node(bss);
  }
  const ULONG nrates = rates.rs_nrates <= IEEE80211_RATE_MAXSIZE ? rates.rs_nrates : IEEE80211_RATE_MAXSIZE;
  p = ieee80211_add_rates(p, rates.rs_rates, nrates);
  p = ieee80211_add_xrates(p, rates.rs_rates, nrates);
  const bool ht_allowed = ht_usable(vap);
  // Shared by the standard and the vendor HT elements, so that a station gets both or neither on
  // account of its own state.
  const bool node_ht = (ni->ni_flags & IEEE80211_NODE_HT) != 0 && ht_allowed;
  if (bss_chan_ht(vap->iv_bsschan) && node_ht) {
    p = ieee80211_add_htcap(p, ni, MGMT_FC0_ASSOC_RESP);
    p = ieee80211_add_htinfo(p, ni);
    if (!(ic->ic_radio_flags & IEEE80211_F_COEXT_DISABLE)) p = ieee80211_add_obss_scan(p, vap);
    p = ieee80211_add_extcap(p, vap);
  }
  if ((ni->ni_flags & IEEE80211_NODE_VHT) && bss_chan_vht(vap->iv_bsschan) && ht_allowed && vht_mode_ok(vap) &&
      ic->ic_vhtcap != 0) {
    p = ieee80211_add_vhtcap(p, ni, MGMT_FC0_ASSOC_RESP);
    p = ieee80211_add_vhtop(p, ni);
  }
  if ((vap->iv_flags2 & IEEE80211_FEATURE_WMM) && (ni->ni_flags & IEEE80211_NODE_QOS)) p = ieee80211_add_wme_param(p, vap);
  if (bss_chan_ht(vap->iv_bsschan) && (ic->ic_radio_flags & kRadioVendorHt) && node_ht) {
    p = ieee80211_add_htcap_vendor_specific(p, ni, MGMT_FC0_ASSOC_RESP);
    p = ieee80211_add_htinfo_vendor_specific(p, ni);
  }
  if (!node_ht) {
    // The BSS now has a member without HT: its beacon and probe response say so.
    ieee80211_beacon_template_update(ni);
    ieee80211_prb_rsp_template_update(ni);
  }
  if ((ni->ni_flags & IEEE80211_NODE_MAKER_CAP) && ic->ic_oui_extcap != 0) p = add_maker_extcap(p, ni, ic);
  // The application's and the platform's elements: each only when it still fits in the frame.
  ieee80211_mlme_priv* mlme = ieee80211_mlme_of(vap);
  // The lock covers both the length test and the copy, so the application's elements cannot be
  // replaced in between by a holder of the same lock. It stays held across the append call. An
  // element that does not fit is left out whole, and the response still goes out.
  NdisAcquireSpinLock(&vap->iv_lock);
  if (mlme != nullptr) {
    const mlme_appie& app = mlme->im_appie[IEEE80211_FRAME_TYPE_ASSOCRESP];
    if (app.len != 0 && app.buf != nullptr && app.len <= (ULONG)(limit - p)) {
      std::memcpy(p, app.buf, app.len);
      p += app.len;
    }
  }
  p = ieee80211_mlme_app_ie_append(vap, IEEE80211_FRAME_TYPE_ASSOCRESP, p, limit);
  NdisReleaseSpinLock(&vap->iv_lock);
  if (extra != nullptr && extra_len != 0) {
    // The platform's elements are part of its decision: a response without them would not be the one it gave.
    if (extra_len > (ULONG)(limit - p)) {
      mgmt_note(vap, IEEE80211_MSG_ASSOC, "The platform's %u bytes of response elements do not fit: no response\n",
                (unsigned)extra_len);
      // Only a buffer allocated here is freed; one passed in stays with the caller.
      if (own) mgmt_buf_free(buf);
      return nullptr;
    }
    std::memcpy(p, extra, extra_len);
    p += extra_len;
  }
  buf->length = (ULONG)(p - frame);
  return buf;
}

// Builds and sends in one step. A failed build is reported as lack of resources, also when the
// cause was platform elements too long for the frame.
NTSTATUS ieee80211_send_assocresp(ieee80211_node* ni, int reassoc, USHORT status, const UCHAR* extra,
                                  ULONG extra_len) {
  mgmt_buf* buf = ieee80211_setup_assocresp(ni, nullptr, reassoc, status, extra, extra_len);
  if (buf == nullptr) return MGMT_STATUS_NO_RESOURCES;
  return ieee80211_send_mgmt(ni->ni_vap, ni, buf, 0);
}
