// RSN parameters of a vap: defaults derived from the radio's ciphers, authentication modes, cipher sets, the
// match against a peer's record, the privacy-exemption and PMKID lists, WAPI set-up and node authorisation.
#include "umac/core/rsn.h"

#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/mgmt/aplist.h"

namespace {

// Keeps a vap's security parameters, held in iv_rsn mainly as bit sets of authentication modes,
// ciphers and key management, and compares them with a peer's. A reset picks a default mode from
// the ciphers available to the vap and derives the cipher sets from it; the setters then replace
// them. Authentication modes have to be set before ciphers, because a mode change rebuilds the
// cipher sets and the cipher setters test each id against the current modes. The remaining calls
// fill the exemption and PMKID lists, set up WAPI and authorise nodes.
constexpr ULONG bit(ULONG n) { return 1u << n; }

bool is_adhoc(const ieee80211_vap* vap) { return vap->iv_opmode == IEEE80211_M_IBSS; }

bool mode_on(const ieee80211_vap* vap, ULONG mode) { return (vap->iv_rsn.rsn_authmodeset & bit(mode)) != 0; }

// Whether a cipher id fits the vap's current mode set.
bool cipher_fits_mode(const ieee80211_vap* vap, ULONG id, bool multicast) {
  // The tests run in order and the first mode found on decides. With open and shared both on, as
  // IEEE80211_AUTH_AUTO leaves them, the open rule applies and IEEE80211_CIPHER_NONE is accepted.
  if (mode_on(vap, IEEE80211_AUTH_OPEN)) return id == IEEE80211_CIPHER_WEP || id == IEEE80211_CIPHER_NONE;
  if (mode_on(vap, IEEE80211_AUTH_SHARED)) return id == IEEE80211_CIPHER_WEP;
  if (mode_on(vap, IEEE80211_AUTH_WPA) || mode_on(vap, IEEE80211_AUTH_RSNA)) {
    if (id == IEEE80211_CIPHER_TKIP || id == IEEE80211_CIPHER_AES_CCM) return true;
    // Under WPA or RSNA, WEP passes only as a group cipher, never as a pairwise one.
    return multicast && id == IEEE80211_CIPHER_WEP;
  }
  if (mode_on(vap, IEEE80211_AUTH_CCKM))
    return id == IEEE80211_CIPHER_WEP || id == IEEE80211_CIPHER_TKIP || id == IEEE80211_CIPHER_AES_CCM;
  if (mode_on(vap, IEEE80211_AUTH_WAPI)) return id == IEEE80211_CIPHER_WAPI;
  return false;
}

ULONG lowest_cipher(ULONG set) {
  for (ULONG i = 0; i < 8; ++i)
    if ((set & bit(i)) != 0) return i;
  return IEEE80211_CIPHER_NONE;
}

// Clearing the lowest set bit leaves a remainder only if another bit was set: 6 & 5 is 4, but 8 &
// 7 is 0. An empty set also gives 0 and so is not reported here.
bool more_than_one_bit(ULONG v) { return (v & (v - 1)) != 0; }

}  // namespace

// Two conditions must hold: the vap's capability word has the cipher's bit, and the radio's crypto
// layer supports the cipher.
int ieee80211_cipher_available(ieee80211_vap* vap, ULONG cipher) {
  return (vap->iv_caps & ieee80211_cipher_to_capability(cipher)) != 0 &&
                 ieee80211_crypto_cipher_supported(vap->iv_ic, cipher)
             ? 1
             : 0;
}

void ieee80211_rsn_vattach(ieee80211_vap* vap) {
  RtlZeroMemory(&vap->iv_rsn, sizeof(vap->iv_rsn));
  ieee80211_rsn_reset(vap);
  vap->iv_rsn.rsn_ucastkeylen = 13;
  vap->iv_rsn.rsn_mcastkeylen = 16;
  // Has to follow the reset, which fills both sets. For a station with CCMP, TKIP and WEP
  // available the reset leaves a group set of 0xB, and this narrows it to the pairwise 0x8.
  vap->iv_rsn.rsn_mcastcipherset = vap->iv_rsn.rsn_ucastcipherset;
  if (vap->iv_opmode == IEEE80211_M_STA) vap->iv_rsn.rsn_caps |= RSN_CAP_REPLAY_COUNTERS;
}

void ieee80211_rsn_reset(ieee80211_vap* vap) {
  ieee80211_crypto_clear_vap_keys(vap);
  vap->iv_def_txkey = 0;
  const bool tkip = ieee80211_cipher_available(vap, IEEE80211_CIPHER_TKIP) != 0;
  const bool ccmp = ieee80211_cipher_available(vap, IEEE80211_CIPHER_AES_CCM) != 0;
  const bool wapi = ieee80211_cipher_available(vap, IEEE80211_CIPHER_WAPI) != 0;
  ULONG mode = IEEE80211_AUTH_OPEN;
  USHORT keymgmt = 0;
  if (ccmp || tkip) {
    // An ad hoc vap needs CCMP for RSNA. With TKIP alone it stays in open mode with no key
    // management, and WAPI is not tried because the outer branch is already taken.
    if (!is_adhoc(vap) || ccmp) {
      mode = IEEE80211_AUTH_RSNA;
      keymgmt = is_adhoc(vap) ? 0x2 : 0x1;
    }
  } else if (wapi) {
    mode = IEEE80211_AUTH_WAPI;
    keymgmt = 0x3;
  }
  vap->iv_rsn.rsn_keymgmtset = keymgmt;
  vap->iv_rsn.rsn_authmodeset = bit(mode);
  // Derives the cipher sets from the mode just chosen, so no earlier cipher choice survives a
  // reset.
  wlan_update_rsn_caps(vap, mode);
  RtlZeroMemory(vap->iv_exemptions, sizeof(vap->iv_exemptions));
  vap->iv_exemption_count = 0;
  RtlZeroMemory(vap->iv_pmkid_list, sizeof(vap->iv_pmkid_list));
  vap->iv_pmkid_count = 0;
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_DROPUNENC);
}

// Rebuilds the three cipher sets from scratch for one mode and leaves key lengths, key management
// and capabilities alone. A mode outside the switch ends with all three sets empty.
void wlan_update_rsn_caps(ieee80211_vap* vap, ULONG mode) {
  ieee80211_rsnparms* rsn = &vap->iv_rsn;
  rsn->rsn_ucastcipherset = 0;
  rsn->rsn_mcastcipherset = 0;
  rsn->rsn_mcastmgmtcipherset = 0;
  const bool wep = ieee80211_cipher_available(vap, IEEE80211_CIPHER_WEP) != 0;
  switch (mode) {
    case 1:
    case 3:
      rsn->rsn_ucastcipherset = wep ? 0x1 : 0x80;
      rsn->rsn_mcastcipherset = wep ? 0x81 : 0x80;
      rsn->rsn_mcastmgmtcipherset = 0x80;
      break;
    case 2:
    case 4:
      rsn->rsn_ucastcipherset = 0x1;
      rsn->rsn_mcastcipherset = 0x1;
      rsn->rsn_mcastmgmtcipherset = 0x80;
      break;
    case 5:
    case 6:
    case 7:
      // With CCMP the pairwise set is CCMP alone, while the group set is widened below. A station
      // that also has TKIP and WEP ends with pairwise 0x8 and group 0x8 | 0x2 | 0x1 = 0xB, so it
      // can join a network whose group cipher is older than its pairwise one.
      if (ieee80211_cipher_available(vap, IEEE80211_CIPHER_AES_CCM)) {
        rsn->rsn_ucastcipherset = 0x8;
        rsn->rsn_mcastcipherset = 0x8;
        rsn->rsn_mcastmgmtcipherset = 0x40;
      } else {
        if (!is_adhoc(vap)) rsn->rsn_ucastcipherset = 0x2;
        rsn->rsn_mcastmgmtcipherset = 0x80;
      }
      if (ieee80211_cipher_available(vap, IEEE80211_CIPHER_TKIP) && !is_adhoc(vap)) rsn->rsn_mcastcipherset |= 0x2;
      if (vap->iv_opmode == IEEE80211_M_STA && wep) rsn->rsn_mcastcipherset |= 0x1;
      break;
    case 8:
      rsn->rsn_ucastcipherset = 0x10;
      rsn->rsn_mcastcipherset = 0x10;
      break;
    default:
      break;
  }
}

NTSTATUS wlan_set_authmodes(ieee80211_vap* vap, const ULONG* modes, ULONG count) {
  // Stations and ad hoc vaps may hold just one entry; this is tested before the old set is
  // cleared, so the refusal changes nothing.
  if (count > 1 && (is_adhoc(vap) || vap->iv_opmode == IEEE80211_M_STA)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid authentcation type\n", "wlan_set_authmodes");
    return STATUS_INVALID_PARAMETER;
  }
  vap->iv_rsn.rsn_authmodeset = 0;
  for (ULONG i = 0; i < count; ++i) {
    ULONG m = modes[i];
    if (m == 0) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid authentcation type\n", "wlan_set_authmodes");
      return STATUS_INVALID_PARAMETER;
    }
    // Auto turns on two modes and ends the call, so entries after it in the list are not looked
    // at.
    if (m == IEEE80211_AUTH_AUTO) {
      vap->iv_rsn.rsn_authmodeset |= bit(IEEE80211_AUTH_OPEN) | bit(IEEE80211_AUTH_SHARED);
      wlan_update_rsn_caps(vap, m);
      return STATUS_SUCCESS;
    }
    // The bound keeps the shift within the 32-bit set; shifting by 32 or more is undefined.
    if (m < 32) vap->iv_rsn.rsn_authmodeset |= bit(m);
    // Each pass rebuilds the cipher sets, so the last mode in the list decides them: modes 1 and 6
    // give a mode set of 0x42 with the ciphers of mode 6.
    wlan_update_rsn_caps(vap, m);
  }
  return STATUS_SUCCESS;
}

// Lists the modes in ascending order and returns how many there are; 0x42 gives 1 and 6 and
// returns 2. If they do not fit, the result is a status code, which is negative as a LONG, and
// `out` may already be partly written.
LONG wlan_get_authmodes(ieee80211_vap* vap, ULONG* out, ULONG capacity) {
  ULONG n = 0;
  for (ULONG m = 1; m <= 8; ++m) {
    if (!mode_on(vap, m)) continue;
    if (n >= capacity) return (LONG)STATUS_INVALID_PARAMETER;
    out[n++] = m;
  }
  return (LONG)n;
}

NTSTATUS wlan_set_ucast_ciphers(ieee80211_vap* vap, const ULONG* ids, ULONG count) {
  vap->iv_rsn.rsn_ucastcipherset = 0;
  for (ULONG i = 0; i < count; ++i) {
    ULONG id = ids[i];
    if (!cipher_fits_mode(vap, id, false)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: cipher doesn't match auth mode\n", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    // The none cipher turns privacy off and ends the call; it adds no bit to the set, and later
    // entries are ignored.
    if (id == IEEE80211_CIPHER_NONE) {
      ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_PRIVACY);
      return STATUS_SUCCESS;
    }
    if (!ieee80211_cipher_available(vap, id)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid cipher type\n", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    vap->iv_rsn.rsn_ucastcipherset |= bit(id);
  }
  // Reached only when the whole list was accepted, so a refused list does not turn privacy on.
  ieee80211_vap_word_set(&vap->iv_flags, IEEE80211_F_PRIVACY);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_set_mcast_ciphers(ieee80211_vap* vap, const ULONG* ids, ULONG count) {
  // A longer list clears the old set up front, while a single cipher replaces it only after
  // passing its checks. A refused single cipher therefore leaves the old set in place, and an
  // empty list changes nothing.
  if (count > 1) vap->iv_rsn.rsn_mcastcipherset = 0;
  for (ULONG i = 0; i < count; ++i) {
    ULONG id = ids[i];
    if (!cipher_fits_mode(vap, id, true)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: cipher doesn't match auth mode\n", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    // The none cipher skips the availability test but, unlike in the pairwise setter, is stored as
    // a bit.
    if (id != IEEE80211_CIPHER_NONE && !ieee80211_cipher_available(vap, id)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid cipher type\n", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    if (count == 1) vap->iv_rsn.rsn_mcastcipherset = 0;
    vap->iv_rsn.rsn_mcastcipherset |= bit(id);
  }
  return STATUS_SUCCESS;
}

LONG wlan_get_ucast_ciphers(ieee80211_vap* vap, ULONG* out, ULONG capacity) {
  ULONG n = 0;
  for (ULONG id = 0; id < 8; ++id) {
    if ((vap->iv_rsn.rsn_ucastcipherset & bit(id)) == 0) continue;
    if (n >= capacity) return (LONG)STATUS_INVALID_PARAMETER;
    out[n++] = id;
  }
  return (LONG)n;
}

namespace {
// The lowest cipher id of one cipher set of the vap's bss node; the none cipher without a bss node.
ULONG bss_lowest_cipher(ieee80211_vap* vap, ULONG ieee80211_rsnparms::*set) {
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss == nullptr) return IEEE80211_CIPHER_NONE;
  // Read while the reference taken above is still held; the node must not be touched after it is
  // released.
  ULONG id = lowest_cipher(bss->ni_rsn.*set);
  ieee80211_free_node(bss);
  return id;
}
}  // namespace

ULONG wlan_get_bss_mcast_cipher(ieee80211_vap* vap) {
  return bss_lowest_cipher(vap, &ieee80211_rsnparms::rsn_mcastcipherset);
}

ULONG wlan_get_ucast_cipher(ieee80211_vap* vap) { return wlan_get_bss_mcast_cipher(vap); }

ULONG wlan_get_mcast_cipher(ieee80211_vap* vap) {
  return bss_lowest_cipher(vap, &ieee80211_rsnparms::rsn_mcastmgmtcipherset);
}

NTSTATUS wlan_set_rsn_cipher_param(ieee80211_vap* vap, ULONG param, USHORT value) {
  switch (param) {
    // Key lengths are cut to one byte, so 0x0110 would be stored as 0x10; key management and
    // capabilities take all 16 bits.
    case 0: vap->iv_rsn.rsn_ucastkeylen = (UCHAR)value; return STATUS_SUCCESS;
    case 1: vap->iv_rsn.rsn_mcastkeylen = (UCHAR)value; return STATUS_SUCCESS;
    case 2: vap->iv_rsn.rsn_param2 = (UCHAR)value; return STATUS_SUCCESS;
    case 3: vap->iv_rsn.rsn_keymgmtset = value; return STATUS_SUCCESS;
    case 4: vap->iv_rsn.rsn_caps = value; return STATUS_SUCCESS;
    default:
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: unsupported rsn parameter\n", "wlan_set_rsn_cipher_param");
      return STATUS_INVALID_PARAMETER;
  }
}

ULONG wlan_get_rsn_cipher_param(ieee80211_vap* vap, ULONG param) {
  switch (param) {
    case 0: return vap->iv_rsn.rsn_ucastkeylen;
    case 1: return vap->iv_rsn.rsn_mcastkeylen;
    case 3: return vap->iv_rsn.rsn_keymgmtset;
    case 4: return vap->iv_rsn.rsn_caps;
    default:
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: unsupported rsn parameter\n", "wlan_get_rsn_cipher_param");
      // The status shares the return type with real values, so a caller must compare against it
      // before using the result.
      return (ULONG)STATUS_INVALID_PARAMETER;
  }
}

// Returns 1 when the two records share at least one bit in each of the four sets, otherwise 0 with
// the reason logged. A group set of 0xB here matches a peer's 0x2, since 0xB & 0x2 is not 0.
int ieee80211_match_rsn_info(ieee80211_vap* vap, const ieee80211_rsnparms* peer) {
  const ieee80211_rsnparms* my = &vap->iv_rsn;
  // In an ad hoc network the peer's record must name a single pairwise cipher and a single mode.
  // An empty set passes these tests but fails the overlap tests below.
  if (is_adhoc(vap)) {
    if (more_than_one_bit(peer->rsn_ucastcipherset)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC,
                        " - Reject (AdHoc network does not specify exactly one pairwise cipher)\n");
      return 0;
    }
    if (more_than_one_bit(peer->rsn_authmodeset)) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, " - Reject (AdHoc network does not specify exactly one AKM)\n");
      return 0;
    }
  }
  if ((peer->rsn_authmodeset & my->rsn_authmodeset) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, " - Reject (no matching AKM suite) 0x%x 0x%x \n",
                      peer->rsn_authmodeset, my->rsn_authmodeset);
    return 0;
  }
  if ((peer->rsn_ucastcipherset & my->rsn_ucastcipherset) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, " - Reject (no matching pairwise cipher) 0x%x 0x%x\n",
                      peer->rsn_ucastcipherset, my->rsn_ucastcipherset);
    return 0;
  }
  if ((peer->rsn_mcastcipherset & my->rsn_mcastcipherset) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, " - Reject (no matching group cipher)  0x%x 0x%x \n",
                      peer->rsn_mcastcipherset, my->rsn_mcastcipherset);
    return 0;
  }
  // Key management alone may be empty, and then on both sides: 0 against 0 matches, 0 against 0x1
  // does not.
  if ((peer->rsn_keymgmtset & my->rsn_keymgmtset) != 0 || (peer->rsn_keymgmtset == 0 && my->rsn_keymgmtset == 0))
    return 1;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ASSOC, " - Reject (no matching key mgtset) 0x%x 0x%x\n",
                    (ULONG)peer->rsn_keymgmtset, (ULONG)my->rsn_keymgmtset);
  return 0;
}

int wlan_vap_needs_rsn_4way(ieee80211_vap* vap) {
  if (vap->iv_wps_mode != 0) return 1;
  // Stays 1 when no mode is on, so an empty set needs no handshake. The lowest mode decides: 0x42
  // has lowest mode 1 and gives 0, while 0x40 has 6 and gives 1.
  ULONG lowest = 1;
  for (ULONG m = 0; m < 32; ++m)
    if (mode_on(vap, m)) {
      lowest = m;
      break;
    }
  return lowest > 2 ? 1 : 0;
}

NTSTATUS wlan_set_privacy_exemption_list(ieee80211_vap* vap, const UCHAR* entries, ULONG count) {
  // Tested before anything is cleared, so a list that is too long leaves the old one in force.
  if (count > IEEE80211_EXEMPT_MAX) return STATUS_BUFFER_OVERFLOW;
  RtlZeroMemory(vap->iv_exemptions, sizeof(vap->iv_exemptions));
  if (count > 0) std::memcpy(vap->iv_exemptions, entries, (SIZE_T)count * IEEE80211_EXEMPT_SIZE);
  vap->iv_exemption_count = count;
  ieee80211_radio* ic = vap->iv_ic;
  // The slot receives only the vap, so the entries and their count must be stored before this
  // call.
  if (ic != nullptr && ic->ic_set_privacy_filters != nullptr) ic->ic_set_privacy_filters(vap);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_get_privacy_exemption_list(ieee80211_vap* vap, UCHAR* entries, ULONG* count, ULONG capacity) {
  const ULONG stored = vap->iv_exemption_count;
  *count = stored;
  if (stored == 0) return STATUS_SUCCESS;
  // The count has already been handed out, so a caller refused here knows how much room to bring.
  if (capacity < stored) return STATUS_BUFFER_OVERFLOW;
  std::memcpy(entries, vap->iv_exemptions, (SIZE_T)stored * IEEE80211_EXEMPT_SIZE);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_set_pmkid_list(ieee80211_vap* vap, const UCHAR* entries, ULONG count) {
  // An empty list is refused like an oversized one and the stored list is kept;
  // ieee80211_rsn_reset is what empties it.
  if (count == 0 || count > IEEE80211_PMKID_MAX) return STATUS_BUFFER_OVERFLOW;
  RtlZeroMemory(vap->iv_pmkid_list, sizeof(vap->iv_pmkid_list));
  const bool any = ieee80211_aplist_get_accept_any_bssid(vap) != 0;
  USHORT kept = 0;
  for (ULONG i = 0; i < count; ++i) {
    const UCHAR* e = entries + (SIZE_T)i * sizeof(ieee80211_pmkid_entry);
    // The entry's first bytes are passed as the BSSID, so ieee80211_pmkid_entry must keep the
    // BSSID at its start.
    if (!any && !ieee80211_aplist_is_desired_bssid(vap, e)) continue;
    // Kept entries are packed without gaps: if the second of three is filtered out, the others
    // land at 0 and 1 and the count is 2.
    std::memcpy(&vap->iv_pmkid_list[kept++], e, sizeof(ieee80211_pmkid_entry));
  }
  vap->iv_pmkid_count = kept;
  return STATUS_SUCCESS;
}

NTSTATUS wlan_node_set_authorize_state(ieee80211_vap* vap, int authorize, const UCHAR* mac) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  if (ni == nullptr) return STATUS_INVALID_PARAMETER;
  if (authorize)
    ieee80211_node_authorize(ni);
  else
    ieee80211_node_unauthorize(ni);
  // Gives back the node obtained from the lookup, on both the authorise and the unauthorise path.
  ieee80211_free_node(ni);
  return STATUS_SUCCESS;
}

NTSTATUS wlan_setup_wapi(ieee80211_vap* vap, ULONG mode_bits) {
  RtlZeroMemory(&vap->iv_rsn, sizeof(vap->iv_rsn));
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "set IEEE80211_FEXT_WAPI_ENABLE = %d\n", (int)mode_bits);
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (mode_bits == 0) {
    ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_PRIVACY);
    if (bss != nullptr) bss->ni_authmode = IEEE80211_AUTH_OPEN;
    ieee80211_free_node(bss);
    return STATUS_SUCCESS;
  }
  ieee80211_vap_word_set(&vap->iv_flags, IEEE80211_F_PRIVACY);
  if (bss != nullptr) bss->ni_authmode = IEEE80211_AUTH_WAPI;
  ieee80211_free_node(bss);
  // Both low bits are required, plus at least one of 0x4 and 0x8 to select key management. So 0x7
  // passes and stores 0x2, 0xB stores 0x1 and 0xF stores 0x3, while 0x3 is refused.
  if ((mode_bits & 0x3) != 0x3 || (mode_bits & 0xC) == 0) return STATUS_INVALID_PARAMETER;
  ieee80211_rsnparms* rsn = &vap->iv_rsn;
  rsn->rsn_ucastcipherset |= 0x10;
  rsn->rsn_mcastcipherset |= 0x10;
  rsn->rsn_ucastkeylen = 16;
  rsn->rsn_mcastkeylen = 16;
  if ((mode_bits & 0x4) != 0) rsn->rsn_keymgmtset = 0x2;
  if ((mode_bits & 0x8) != 0) rsn->rsn_keymgmtset |= 0x1;
  if ((mode_bits & 0x10) != 0) rsn->rsn_caps = 1;
  const ULONG wapi_mode = IEEE80211_AUTH_WAPI;
  // This rewrites the mode set and the cipher sets only, so the key lengths, key management and
  // capabilities stored above remain.
  wlan_set_authmodes(vap, &wapi_mode, 1);
  ieee80211_vap_word_clear(&vap->iv_flags, IEEE80211_F_WAPI_BITS);
  // The atomic OR keeps bits that others change in the same word, and it comes after the
  // parameters are filled in.
  InterlockedOr((LONG volatile*)&vap->iv_flags_ext2, (LONG)IEEE80211_FEXT_WAPI_ENABLE);  // read by the data path
  return STATUS_SUCCESS;
}
