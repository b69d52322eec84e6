// The security elements RSN (48), WPA (vendor 00-50-F2 type 1) and WAPI (68): parsers into the parameter record
// and the builders of the vap's own element.
#include <cstdio>
#include <cstring>

#include "umac/mgmt/ie_util.h"
#include "umac/mgmt/ieee80211_ie.h"

namespace {

const UCHAR kRsnOui[3] = {0x00, 0x0F, 0xAC};
const UCHAR kWpaOui[3] = {0x00, 0x50, 0xF2};
const UCHAR kCckmOui[3] = {0x00, 0x40, 0x96};
const UCHAR kWapiOui[3] = {0x00, 0x14, 0x72};

bool oui_is(const UCHAR* sel, const UCHAR* oui) { return sel[0] == oui[0] && sel[1] == oui[1] && sel[2] == oui[2]; }

// Cipher index of a suite, or -1 when unrecognised; *keylen is written only where the suite gives one.
int rsn_cipher(const UCHAR* sel, UCHAR* keylen) {
  if (!oui_is(sel, kRsnOui)) return -1;
  switch (sel[3]) {
    case 0: return IEEE80211_CIPHER_NONE;
    // Types 1 and 5 are both WEP, so the key length is what tells them apart; the RSN and WPA
    // builders turn it back into a type with the test for 13 or more.
    case 1: *keylen = 5; return IEEE80211_CIPHER_WEP;
    case 2: return IEEE80211_CIPHER_TKIP;
    case 3: return IEEE80211_CIPHER_AES_OCB;
    case 4: return IEEE80211_CIPHER_AES_CCM;
    case 5: *keylen = 13; return IEEE80211_CIPHER_WEP;
    case 6: return IEEE80211_CIPHER_AES_CMAC;
    default: return -1;
  }
}

int wpa_cipher(const UCHAR* sel, UCHAR* keylen) {
  if (!oui_is(sel, kWpaOui)) return -1;
  switch (sel[3]) {
    case 0: return IEEE80211_CIPHER_NONE;
    case 1: *keylen = 5; return IEEE80211_CIPHER_WEP;
    case 2: return IEEE80211_CIPHER_TKIP;
    case 4: return IEEE80211_CIPHER_AES_CCM;
    case 5: *keylen = 13; return IEEE80211_CIPHER_WEP;
    default: return -1;
  }
}

int wapi_cipher(const UCHAR* sel, UCHAR* keylen) {
  if (!oui_is(sel, kWapiOui)) return -1;
  if (sel[3] == 0) return IEEE80211_CIPHER_NONE;
  if (sel[3] == 1) {
    *keylen = 16;
    return IEEE80211_CIPHER_WAPI;
  }
  return -1;
}

// Key-management bits of an AKM suite; CCKM also marks the auth-mode set.
ULONG rsn_keymgmt(const UCHAR* sel, ieee80211_rsnparms* rsn) {
  if (oui_is(sel, kCckmOui) && sel[3] == 0) {
    rsn->rsn_authmodeset |= 1u << IEEE80211_AUTH_CCKM;
    return MGMT_KEYMGMT_CCKM;
  }
  if (!oui_is(sel, kRsnOui)) return 0;
  // The index is the suite type: 1 gives 1, 4 gives 64, 6 gives 256. The values have to stay equal
  // to the MGMT_KEYMGMT_ bits that put_pairwise_and_akm tests. Unknown types give 0, which the
  // caller can OR in without effect.
  static const USHORT kMap[7] = {0, 1, 2, 32, 64, 128, 256};
  return sel[3] <= 6 ? kMap[sel[3]] : 0;
}

ULONG wpa_keymgmt(const UCHAR* sel, ieee80211_rsnparms* rsn) {
  if (oui_is(sel, kCckmOui) && sel[3] == 0) {
    rsn->rsn_authmodeset |= 1u << IEEE80211_AUTH_CCKM;
    return MGMT_KEYMGMT_CCKM;
  }
  if (oui_is(sel, kWpaOui) && (sel[3] == 1 || sel[3] == 2)) return sel[3];
  return 0;
}

// Returns the same reason code each time, so a parser can refuse in one statement. A null vap only
// silences the note.
int refuse(ieee80211_vap* vap, const char* name, const char* fmt, ULONG a = 0, ULONG b = 0) {
  if (vap != nullptr) {
    char text[120];
    std::snprintf(text, sizeof(text), fmt, a, b);
    mgmt_note(vap, 25, "[%s] %s", name, text);
  }
  return IEEE80211_REASON_IE_INVALID;
}

// The element must lie within the readable space.
bool element_fits(const UCHAR* ie, ULONG space) { return ie != nullptr && space >= 2 && (ULONG)ie[1] + 2 <= space; }

UCHAR* put_suite(UCHAR* p, const UCHAR* oui, UCHAR type) {
  p[0] = oui[0];
  p[1] = oui[1];
  p[2] = oui[2];
  p[3] = type;
  return p + 4;
}

// Pairwise suites (CCMP, then TKIP) and AKM suites (CCKM alone, or 802.1X, PSK and, for RSN, the two FT
// suites), each list behind its count. *akm_count gets the number of AKM suites written.
UCHAR* put_pairwise_and_akm(UCHAR* p, const ieee80211_rsnparms* r, const UCHAR* oui, bool with_ft, ULONG* akm_count) {
  // Each count is filled in after its list, since the number of suites is known only then. CCMP
  // and TKIP together give a count of 2 and take 2 + 8 = 10 bytes; an empty list still takes the
  // two bytes of its count.
  UCHAR* count = p;
  p += 2;
  ULONG n = 0;
  if (r->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_AES_CCM)) p = put_suite(p, oui, 4), n++;
  if (r->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_TKIP)) p = put_suite(p, oui, 2), n++;
  put16(count, n);
  count = p;
  p += 2;
  n = 0;
  if (r->rsn_authmodeset & (1u << IEEE80211_AUTH_CCKM)) {
    p = put_suite(p, kCckmOui, 0), n++;
  } else {
    if (r->rsn_keymgmtset & MGMT_KEYMGMT_8021X) p = put_suite(p, oui, 1), n++;
    if (r->rsn_keymgmtset & MGMT_KEYMGMT_PSK) p = put_suite(p, oui, 2), n++;
    if (with_ft && (r->rsn_keymgmtset & MGMT_KEYMGMT_FT_8021X)) p = put_suite(p, oui, 3), n++;
    if (with_ft && (r->rsn_keymgmtset & MGMT_KEYMGMT_FT_PSK)) p = put_suite(p, oui, 4), n++;
    // Key management with SHA-256 key derivation alone (an access point configured for it): its own suites, since
    // an element without any AKM suite would advertise 802.1X by default.
    if (n == 0 && with_ft && (r->rsn_keymgmtset & MGMT_KEYMGMT_8021X_SHA256)) p = put_suite(p, oui, 5), n++;
    if (n == 0 && with_ft && (r->rsn_keymgmtset & MGMT_KEYMGMT_PSK_SHA256)) p = put_suite(p, oui, 6), n++;
  }
  put16(count, n);
  *akm_count = n;
  return p;
}

}  // namespace

// ie points at the element id, and space is the number of readable bytes from there. The result is
// 0 or a reason code. The record is cleared first and filled as parsing goes on, so it is complete
// only after a 0. The WPA and WAPI parsers work the same way.
int ieee80211_parse_rsn(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn) {
  std::memset(rsn, 0, sizeof(*rsn));
  rsn->rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  if (!element_fits(ie, space)) return refuse(vap, "RSN", "too short, len %u\n", space);
  ULONG len = ie[1];
  // Ten body bytes are version 2, group suite 4, pairwise count 2 and AKM count 2, so the reads up
  // to the pairwise count need no further check.
  if (len < 10) return refuse(vap, "RSN", "too short, len %u\n", len);
  ULONG ver = get16(ie + 2);
  if (ver != 1) return refuse(vap, "RSN", "bad version %u\n", ver);
  int c = rsn_cipher(ie + 4, &rsn->rsn_mcastkeylen);
  if (c >= 0) rsn->rsn_mcastcipherset = 1u << c;
  ULONG n = get16(ie + 8);
  // len - 8 is what follows the pairwise count, and the extra 2 reserves the AKM count read after
  // the loop. With len 20, one suite needs 6 of 12 bytes and passes; three would need 14 and are
  // refused. The subtraction cannot wrap, as len is at least 10.
  if (len - 8 < 4 * n + 2) return refuse(vap, "RSN", "ucast cipher data too short; len %u, n %u\n", len, n);
  const UCHAR* p = ie + 10;
  for (ULONG i = 0; i < n; ++i, p += 4) {
    c = rsn_cipher(p, &rsn->rsn_ucastkeylen);
    if (c >= 0) rsn->rsn_ucastcipherset |= 1u << c;
  }
  if (rsn->rsn_ucastcipherset == 0) return refuse(vap, "RSN", "ucast cipher set empty\n");
  ULONG m = get16(p);
  p += 2;
  // With len 20 and one suite in each list, left is 6 here, 2 after the AKM suite and 0 once the
  // capabilities are read.
  ULONG left = len - 8 - 4 * n - 2;
  if (left < 4 * m) return refuse(vap, "RSN", "key mgmt alg data too short; len %u, n %u\n", len, m);
  for (ULONG i = 0; i < m; ++i, p += 4) {
    ULONG k = rsn_keymgmt(p, rsn);
    if (vap != nullptr) mgmt_note(vap, 25, "Loop keymgmtset = %d rsn->rsn_keymgmtset=%d\n", k, rsn->rsn_keymgmtset);
    rsn->rsn_keymgmtset = (USHORT)(rsn->rsn_keymgmtset | k);
  }
  left -= 4 * m;
  if (left >= 2) {
    rsn->rsn_caps = get16(p);
    p += 2;
    left -= 2;
    // Management frame protection without a named group management cipher is taken to mean CMAC. A
    // suite found further down replaces this default.
    if (rsn->rsn_caps & (MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE)) {
      rsn->rsn_mcastmgmtcipherset = 1u << IEEE80211_CIPHER_AES_CMAC;
    }
    if (left >= 2) {
      ULONG k = get16(p);
      p += 2;
      left -= 2;
      if (left < 16 * k) return refuse(vap, "RSN", "key mgmt OMKID data too short; len %u, n %u\n", len, k);
      p += 16 * k;
      left -= 16 * k;
    }
  }
  // Without room for a full suite the element is accepted as it stands. Once a suite is present it
  // must be CMAC, and anything else refuses the element; an unrecognised suite is reported as 255.
  if (left < 4) return 0;
  rsn->rsn_mcastmgmtcipherset = 0;
  c = rsn_cipher(p, &rsn->rsn_param2);
  if (c == IEEE80211_CIPHER_AES_CMAC) {
    rsn->rsn_mcastmgmtcipherset = 1u << IEEE80211_CIPHER_AES_CMAC;
    return 0;
  }
  return refuse(vap, "RSN", "invalid multicast/group management frame cipher; len %u, n %u\n", len,
                (ULONG)(c < 0 ? 255 : c));
}

// The OUI and type of this vendor element fill bytes 2 to 5, so each field lies four bytes further
// on than in RSN: version at 6, group suite at 8, pairwise count at 12. Those four bytes are not
// looked at here, so the caller must have identified the element.
int ieee80211_parse_wpa(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn) {
  std::memset(rsn, 0, sizeof(*rsn));
  rsn->rsn_authmodeset = 1u << IEEE80211_AUTH_WPA;
  if (!element_fits(ie, space)) return refuse(vap, "WPA", "too short, len %u\n", space);
  ULONG len = ie[1];
  if (len < 14) return refuse(vap, "WPA", "too short, len %u\n", len);
  ULONG ver = get16(ie + 6);
  if (ver != 1) return refuse(vap, "WPA", "bad version %u\n", ver);
  int c = wpa_cipher(ie + 8, &rsn->rsn_mcastkeylen);
  if (c >= 0) rsn->rsn_mcastcipherset = 1u << c;
  ULONG n = get16(ie + 12);
  // Twelve body bytes precede the pairwise list: OUI and type 4, version 2, group suite 4, count
  // 2. For len 22 with one suite in each list, left goes 10, 4, 0 and there are no capabilities.
  // The mask changes nothing, since len is 14 to 255 here.
  ULONG left = (len - 12) & 0xFF;
  if (left < 4 * n + 2) return refuse(vap, "WPA", "ucast cipher data too short; len %u, n %u\n", len, n);
  const UCHAR* p = ie + 14;
  for (ULONG i = 0; i < n; ++i, p += 4) {
    c = wpa_cipher(p, &rsn->rsn_ucastkeylen);
    if (c >= 0) rsn->rsn_ucastcipherset |= 1u << c;
  }
  if (rsn->rsn_ucastcipherset == 0) return refuse(vap, "WPA", "ucast cipher set empty\n");
  ULONG m = get16(p);
  p += 2;
  left -= 4 * n + 2;
  if (left < 4 * m) return refuse(vap, "WPA", "key mgmt alg data too short; len %u, n %u\n", len, m);
  for (ULONG i = 0; i < m; ++i, p += 4) rsn->rsn_keymgmtset = (USHORT)(rsn->rsn_keymgmtset | wpa_keymgmt(p, rsn));
  left -= 4 * m;
  if (left >= 2) rsn->rsn_caps = get16(p);
  return 0;
}

int ieee80211_parse_wapi(ieee80211_vap* vap, const UCHAR* ie, ULONG space, ieee80211_rsnparms* rsn) {
  std::memset(rsn, 0, sizeof(*rsn));
  rsn->rsn_authmodeset = 1u << IEEE80211_AUTH_WAPI;
  if (!element_fits(ie, space)) return refuse(vap, "WAPI", "too short, len %u\n", space);
  ULONG len = ie[1];
  // Twenty bytes hold one suite of each kind: version 2, AKM count 2 and suite 4, unicast count 2
  // and suite 4, multicast suite 4, capabilities 2. The AKM list comes before the ciphers here,
  // the reverse of RSN.
  if (len < 20) return refuse(vap, "WAPI", "too short, len %u\n", len);
  ULONG ver = get16(ie + 2);
  if (ver != 1) return refuse(vap, "WAPI", "bad version %u\n", ver);
  ULONG m = get16(ie + 4);
  ULONG left = len - 4;
  if (left < 4 * m) return refuse(vap, "WAPI", "key mgmt alg data too short; len %u, n %u\n", len, m);
  const UCHAR* p = ie + 6;
  for (ULONG i = 0; i < m; ++i, p += 4) {
    if (oui_is(p, kWapiOui) && (p[3] == 1 || p[3] == 2)) rsn->rsn_keymgmtset = (USHORT)(rsn->rsn_keymgmtset | p[3]);
  }
  if (rsn->rsn_keymgmtset == 0) return refuse(vap, "WAPI", "no acceptable key mgmt alg\n");
  left -= 4 * m;
  // The unicast count must lie inside the element too (an AKM list that fills it leaves no room for it).
  if (left < 2) return refuse(vap, "WAPI", "ucast cipher data too short; len %u, n %u\n", len, 0);
  ULONG n = get16(p);
  p += 2;
  left -= 2;
  if (left < 4 * n + 2) return refuse(vap, "WAPI", "ucast cipher data too short; len %u, n %u\n", len, n);
  bool known = false;
  for (ULONG i = 0; i < n; ++i, p += 4) {
    UCHAR kl = 0;
    if (wapi_cipher(p, &kl) >= 0) known = true;
  }
  if (n == 0 || !known) return refuse(vap, "WAPI", "ucast cipher set empty\n");
  rsn->rsn_ucastcipherset = 1u << IEEE80211_CIPHER_WAPI;
  rsn->rsn_ucastkeylen = 16;
  left -= 4 * n;
  // The multicast suite needs four bytes; the unicast check above only guarantees two of them.
  if (left < 4) return refuse(vap, "WAPI", "mcast cipher mismatch; got %u, expected %u\n", 255, IEEE80211_CIPHER_WAPI);
  int c = wapi_cipher(p, &rsn->rsn_mcastkeylen);
  if (c >= 0) rsn->rsn_mcastcipherset = 1u << c;
  // The group cipher must be WAPI, so type 0 or an unknown suite is refused here, whereas the RSN
  // and WPA parsers go on with an empty group set when the suite is unknown.
  if (!(rsn->rsn_mcastcipherset & (1u << IEEE80211_CIPHER_WAPI))) {
    return refuse(vap, "WAPI", "mcast cipher mismatch; got %u, expected %u\n", (ULONG)(c < 0 ? 255 : c),
                  IEEE80211_CIPHER_WAPI);
  }
  p += 4;
  left -= 4;
  if (left >= 2) rsn->rsn_caps = get16(p);
  return 0;
}

// Copies the fields under ic_vap_lock so that they belong to one moment, which lets callers drop
// their node reference and go on with the copy. The lock must not be held on entry. esslen is
// copied as stored, and ieee80211_mgmt_body_build bounds it itself.
void mgmt_bss_view_of(ieee80211_node* ni, mgmt_bss_view* out) {
  ieee80211_radio* ic = ni->ni_vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  std::memcpy(out->bssid, ni->ni_bssid, sizeof(out->bssid));
  out->esslen = ni->ni_esslen;
  std::memcpy(out->essid, ni->ni_essid, sizeof(out->essid));
  out->intval = ni->ni_intval;
  out->rsn = ni->ni_rsn;
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

void mgmt_bss_take_own_address(ieee80211_node* ni, UCHAR* bssid) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_radio* ic = vap->iv_ic;
  NdisAcquireSpinLock(&ic->ic_vap_lock);
  // With ic_ibss_as_ap set the node's BSSID is changed first, so this is not a plain read. The
  // lock is the one mgmt_bss_view_of takes, so a view does not catch the address half written.
  if (ic->ic_ibss_as_ap) mgmt_addr_copy(ni->ni_bssid, vap->iv_myaddr);
  mgmt_addr_copy(bssid, ni->ni_bssid);
  NdisReleaseSpinLock(&ic->ic_vap_lock);
}

namespace {
ULONG lowest_mcast_cipher(const ieee80211_rsnparms& rsn) {
  // Scans from bit 0 up, so with several bits set the smallest cipher index wins: 0x0C gives 2. An
  // empty set gives IEEE80211_CIPHER_NONE.
  for (ULONG i = 0; i < 8; ++i) {
    if (rsn.rsn_mcastcipherset & (1u << i)) return i;
  }
  return IEEE80211_CIPHER_NONE;
}
}  // namespace

ULONG mgmt_bss_mcast_cipher(ieee80211_vap* vap) {
  ieee80211_node* bss = vap != nullptr ? ieee80211_ref_bss_node(vap) : nullptr;
  if (bss == nullptr) return IEEE80211_CIPHER_NONE;
  mgmt_bss_view view;
  mgmt_bss_view_of(bss, &view);
  ieee80211_free_node(bss);
  return lowest_mcast_cipher(view.rsn);
}

// The group cipher comes from the BSS, the pairwise and AKM lists from the vap's own parameters.
// Without a BSS node the group suite is written as type 0. The caller provides the space at frm
// and gets back the position behind the element.
UCHAR* ieee80211_setup_rsn_ie(ieee80211_vap* vap, UCHAR* frm) {
  const ieee80211_rsnparms* r = &vap->iv_rsn;
  mgmt_bss_view view{};
  const mgmt_bss_view* bss = nullptr;
  if (ieee80211_node* bss_node = ieee80211_ref_bss_node(vap)) {
    mgmt_bss_view_of(bss_node, &view);
    ieee80211_free_node(bss_node);
    bss = &view;
  }
  UCHAR* p = frm + 2;
  frm[0] = IEEE80211_ELEMID_RSN;
  put16(p, 1);
  p += 2;
  switch (bss != nullptr ? lowest_mcast_cipher(bss->rsn) : (ULONG)IEEE80211_CIPHER_NONE) {
    case IEEE80211_CIPHER_WEP: p = put_suite(p, kRsnOui, r->rsn_mcastkeylen >= 13 ? 5 : 1); break;
    case IEEE80211_CIPHER_TKIP: p = put_suite(p, kRsnOui, 2); break;
    case IEEE80211_CIPHER_AES_OCB: p = put_suite(p, kRsnOui, 3); break;
    case IEEE80211_CIPHER_AES_CCM:
    case IEEE80211_CIPHER_WAPI: p = put_suite(p, kRsnOui, 4); break;
    case IEEE80211_CIPHER_CKIP: p = put_suite(p, kCckmOui, 0); break;
    case IEEE80211_CIPHER_AES_CMAC: p = put_suite(p, kRsnOui, 6); break;
    default: p = put_suite(p, kRsnOui, 0); break;
  }
  ULONG n = 0;
  p = put_pairwise_and_akm(p, r, kRsnOui, true, &n);
  // p[-1] is the type byte of the last suite. With n at 0 it would be part of the count, and CCKM
  // is excluded because its suite has another OUI. If the vap has 802.1X and both sides have its
  // SHA-256 form, with a BSS capable of frame protection, type 1 becomes 5. The PSK test runs
  // second and wins if both hold.
  if (!(r->rsn_authmodeset & (1u << IEEE80211_AUTH_CCKM)) && n != 0 && bss != nullptr) {
    // The last AKM suite written becomes its SHA-256 form when both sides have it.
    if ((bss->rsn.rsn_keymgmtset & MGMT_KEYMGMT_8021X_SHA256) && (bss->rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE) &&
        (r->rsn_keymgmtset & MGMT_KEYMGMT_8021X_SHA256)) {
      p[-1] = 5;
    }
    if ((bss->rsn.rsn_keymgmtset & MGMT_KEYMGMT_PSK_SHA256) && (r->rsn_keymgmtset & MGMT_KEYMGMT_PSK_SHA256)) {
      p[-1] = 6;
    }
  }
  USHORT caps = r->rsn_caps;
  if (bss != nullptr && !(bss->rsn.rsn_caps & MGMT_RSNCAP_MFP_CAPABLE)) {
    caps &= (USHORT)~(MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE);
  }
  // Runs after the clearing above, so a radio with ic_mfp set announces both protection bits
  // whatever the BSS says.
  if (vap->iv_ic->ic_mfp) caps |= MGMT_RSNCAP_MFP_REQUIRED | MGMT_RSNCAP_MFP_CAPABLE;
  put16(p, caps);
  p += 2;
  bool pmkid_written = false;
  if (vap->iv_opmode == IEEE80211_M_STA && bss != nullptr) {
    ULONG cnt = vap->iv_pmkid_count < IEEE80211_PMKID_MAX ? vap->iv_pmkid_count : IEEE80211_PMKID_MAX;
    for (ULONG i = 0; i < cnt; ++i) {
      // Only the first cached PMKID for this BSS is sent: a count of 1 and 16 bytes, 18 in all.
      // Without a match the field is left out.
      if (mgmt_addr_eq(vap->iv_pmkid_list[i].bssid, bss->bssid)) {
        put16(p, 1);
        std::memcpy(p + 2, vap->iv_pmkid_list[i].pmkid, 16);
        p += 18;
        pmkid_written = true;
        break;
      }
    }
  }
  if (vap->iv_opmode == IEEE80211_M_HOSTAP && (caps & MGMT_RSNCAP_MFP_CAPABLE)) {
    // The management suite sits behind the PMKID field, so an empty count has to be written to
    // keep it in place; ieee80211_parse_rsn reads them in this order. Together they add 2 + 4 = 6
    // bytes.
    if (!pmkid_written) {
      put16(p, 0);
      p += 2;
    }
    p = put_suite(p, kRsnOui, 6);
  }
  ULONG len = (ULONG)(p - frm - 2);
  frm[1] = (UCHAR)len;
  if (len + 2 > IEEE80211_RSN_IE_MAX)
    mgmt_note(vap, 25, "RSN IE too big, %u > %zu", len + 2, (size_t)IEEE80211_RSN_IE_MAX);
  return p;
}

UCHAR* ieee80211_setup_wpa_ie(ieee80211_vap* vap, UCHAR* frm) {
  const ieee80211_rsnparms* r = &vap->iv_rsn;
  UCHAR* p = frm + 2;
  frm[0] = IEEE80211_ELEMID_VENDOR;
  p = put_suite(p, kWpaOui, 1);
  put16(p, 1);
  p += 2;
  switch (mgmt_bss_mcast_cipher(vap)) {
    case IEEE80211_CIPHER_WEP: p = put_suite(p, kWpaOui, r->rsn_mcastkeylen >= 13 ? 5 : 1); break;
    case IEEE80211_CIPHER_TKIP: p = put_suite(p, kWpaOui, 2); break;
    case IEEE80211_CIPHER_AES_CCM: p = put_suite(p, kWpaOui, 4); break;
    case IEEE80211_CIPHER_CKIP: p = put_suite(p, kWpaOui, 0); break;
    default:
      std::memset(p, 0, 4);
      p += 4;
      break;
  }
  ULONG n = 0;
  p = put_pairwise_and_akm(p, r, kWpaOui, false, &n);
  // Capabilities are optional at the end of this element, and ieee80211_parse_wpa accepts it
  // without them. Values 0 and 1 are left out.
  if (r->rsn_caps >= 2) {
    put16(p, r->rsn_caps);
    p += 2;
  }
  ULONG len = (ULONG)(p - frm - 2);
  frm[1] = (UCHAR)len;
  if (len + 2 > IEEE80211_RSN_IE_MAX)
    mgmt_note(vap, 25, "WPA IE too big, %u > %zu", len + 2, (size_t)IEEE80211_RSN_IE_MAX);
  return p;
}

UCHAR* ieee80211_setup_wapi_ie(ieee80211_vap* vap, UCHAR* frm) {
  const ieee80211_rsnparms* r = &vap->iv_rsn;
  UCHAR* p = frm + 2;
  frm[0] = IEEE80211_ELEMID_WAPI;
  put16(p, 1);
  p += 2;
  UCHAR* count = p;
  p += 2;
  ULONG n = 0;
  if (r->rsn_keymgmtset & 0x1) p = put_suite(p, kWapiOui, 1), n++;
  if (r->rsn_keymgmtset & 0x2) p = put_suite(p, kWapiOui, 2), n++;
  put16(count, n);
  count = p;
  p += 2;
  n = 0;
  if (r->rsn_ucastcipherset & (1u << IEEE80211_CIPHER_WAPI)) p = put_suite(p, kWapiOui, 1), n++;
  put16(count, n);
  p = put_suite(p, kWapiOui, 1);
  put16(p, 0);
  p += 2;
  // A station adds one more empty 16-bit field. With one AKM and one unicast suite the body is 20
  // bytes for an access point, the least ieee80211_parse_wapi accepts, and 22 for a station.
  if (vap->iv_opmode == IEEE80211_M_STA) {
    put16(p, 0);
    p += 2;
  }
  ULONG len = (ULONG)(p - frm - 2);
  frm[1] = (UCHAR)len;
  if (len + 2 > IEEE80211_RSN_IE_MAX)
    mgmt_note(vap, 25, "RSN IE too big, %u > %zu", len + 2, (size_t)IEEE80211_RSN_IE_MAX);
  return p;
}

// buf is both input and output: on entry buf[0] must be the RSN id and buf[1] the space behind the
// two header bytes. A null buffer or another id returns 0 with nothing written, so 0 alone does
// not prove that an element was delivered.
NTSTATUS wlan_get_rsn_ie(ieee80211_vap* vap, UCHAR* buf) {
  if (buf == nullptr || buf[0] != IEEE80211_ELEMID_RSN) return 0;
  ULONG space = buf[1];
  if (space + 2 < 22) return (NTSTATUS)0x80000005;
  // Built aside first: an element with a PMKID or a management suite can be longer than the caller's space.
  UCHAR scratch[260];
  UCHAR* end = ieee80211_setup_rsn_ie(vap, scratch);
  ULONG total = (ULONG)(end - scratch);
  // Nothing is copied unless the whole element fits. With space 20 a 22-byte element passes; six
  // more bytes for an empty PMKID count and a management suite make 28 and give the status
  // instead.
  if (total > space + 2) return (NTSTATUS)0x80000005;
  std::memcpy(buf, scratch, total);
  return 0;
}
