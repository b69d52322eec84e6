// Key installation and deletion: a key request becomes the right key record, is checked against the vap's cipher
// sets, gets its counters, is bound to its cipher and handed to the target. Key material is never printed.
#include "umac/core/key_api.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "umac/core/cmac.h"
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/wapi.h"

namespace {

bool is_zero_mac(const UCHAR* mac) {
  if (mac == nullptr) return true;
  for (int i = 0; i < IEEE80211_ADDR_LEN; ++i)
    if (mac[i] != 0) return false;
  return true;
}

bool is_group_mac(const UCHAR* mac) { return mac != nullptr && ieee80211_is_group(mac); }

// A request without an address prints as the zero address.
const char* mac_text(const UCHAR* mac, char out[18]) {
  static const UCHAR zero[IEEE80211_ADDR_LEN] = {};
  return ieee80211_mac_text(mac != nullptr ? mac : zero, out);
}

ieee80211_node_table* table_of(ieee80211_vap* vap) { return &vap->iv_ic->ic_sta; }

// Whether the request installs again the key this record holds in use: the same cipher, role and bytes (the MIC
// keys included) and, for WAPI, the same index, while the target still holds it. Such a reinstall (a replayed
// handshake message makes the supplicant ask for one) must leave the key's replay state where it is, here and in
// the target: starting it over would take frames heard before once more. A target that lost the key (its peer or
// vdev went, as on a reassociation or a restart) must be given it again, or no frame under it would pass.
bool is_reinstall(ieee80211_key* key, ULONG flags, const wlan_key_request* req) {
  constexpr ULONG kRole = KEY_FLAG_TX | KEY_FLAG_RX | KEY_FLAG_GROUP | KEY_FLAG_MGMT;
  if (!key->wk_valid || ReadAcquire(&key->wk_installed) == 0) return false;
  if (key->wk_cipher == nullptr || key->wk_cipher->cip_cipher != req->wkr_cipher) return false;
  if ((key->wk_flags & kRole) != (flags & kRole)) return false;
  if (req->wkr_keylen > IEEE80211_KEYBUF_SIZE || key->wk_keylen != req->wkr_keylen) return false;
  if (req->wkr_keylen > 0 &&
      (req->wkr_keydata == nullptr || std::memcmp(key->wk_key, req->wkr_keydata, req->wkr_keylen) != 0))
    return false;
  if (req->wkr_cipher == IEEE80211_CIPHER_TKIP || req->wkr_cipher == IEEE80211_CIPHER_WAPI) {
    if (req->wkr_keydata == nullptr || req->wkr_txmic_offset > 0xFFFF || req->wkr_rxmic_offset > 0xFFFF) return false;
    if (std::memcmp(ieee80211_key_rxmic(key), req->wkr_keydata + req->wkr_rxmic_offset, 8) != 0 ||
        std::memcmp(ieee80211_key_txmic(key), req->wkr_keydata + req->wkr_txmic_offset, 8) != 0)
      return false;
  }
  return req->wkr_cipher != IEEE80211_CIPHER_WAPI || key->wk_keyix == req->wkr_keyix;
}

// Logs a reinstall left alone (never the key's bytes).
NTSTATUS keep_key_in_use(ieee80211_vap* vap, const ieee80211_key* key) {
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: key index %u installed again: kept, counters untouched\n",
                    __func__, (ULONG)key->wk_keyix);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS wlan_set_key(ieee80211_vap* vap, ULONG keyix, const wlan_key_request* req) {
  if (keyix == IEEE80211_KEYIX_NONE) return ieee80211_set_keymapping_key(vap, req);
  return ieee80211_set_default_key(vap, keyix, req);
}

NTSTATUS ieee80211_set_default_key(ieee80211_vap* vap, ULONG keyix, const wlan_key_request* req) {
  if ((keyix >= IEEE80211_WEP_NKID && req->wkr_cipher != IEEE80211_CIPHER_AES_CMAC) || keyix >= 0x10000) {
    MpLogPrint(0, "MP", nullptr, "%s: invalid key index %d\n", __func__, (int)keyix);
    return STATUS_INVALID_PARAMETER;
  }
  char text[18];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: Default keyID %d, persist %d, algoId %s, keyLen %d, mac = %s\n",
                    __func__, (int)keyix, (int)(req->wkr_flags & WLAN_KEY_FLAG_PERSIST),
                    ieee80211_cipher_name(req->wkr_cipher), (int)req->wkr_keylen, mac_text(req->wkr_macaddr, text));
  const bool adhoc = vap->iv_opmode == IEEE80211_M_IBSS;
  if (adhoc && !is_zero_mac(req->wkr_macaddr)) return ieee80211_set_persta_default_key(vap, keyix, req);
  ULONG flags = KEY_FLAG_GROUP | ((req->wkr_flags & WLAN_KEY_FLAG_PERSIST) != 0 ? KEY_FLAG_PERSIST : 0);
  if (adhoc) {
    flags |= req->wkr_cipher == IEEE80211_CIPHER_WEP ? KEY_FLAG_RX : KEY_FLAG_TX;
  } else if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    flags |= req->wkr_direction == WLAN_KEY_DIR_TX     ? KEY_FLAG_TX
             : req->wkr_direction == WLAN_KEY_DIR_BOTH ? (KEY_FLAG_TX | KEY_FLAG_RX)
                                                       : KEY_FLAG_RX;
  } else {
    flags |= KEY_FLAG_RX;
  }
  if (adhoc && vap->iv_keep_keyid) {
    keyix = 1;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: install default keyID change, new id = %d\n", __func__,
                      (int)keyix);
  }
  if (req->wkr_cipher == IEEE80211_CIPHER_AES_CMAC) return ieee80211_set_igtk(vap, (USHORT)keyix, req);
  ieee80211_key* key = &vap->iv_default_keys[keyix];
  if (is_reinstall(key, flags, req)) return keep_key_in_use(vap, key);
  if (!_ieee80211_crypto_newkey(vap, req->wkr_cipher, flags, key)) return STATUS_UNSUCCESSFUL;
  return ieee80211_set_key(vap, key, req);
}

NTSTATUS ieee80211_set_keymapping_key(ieee80211_vap* vap, const wlan_key_request* req) {
  if (req->wkr_direction != WLAN_KEY_DIR_BOTH) return STATUS_INVALID_PARAMETER;
  char text[18];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: Keymapping persist %d, algoId %s, keyLen %d, mac = %s\n",
                    __func__, (int)(req->wkr_flags & WLAN_KEY_FLAG_PERSIST), ieee80211_cipher_name(req->wkr_cipher),
                    (int)req->wkr_keylen, mac_text(req->wkr_macaddr, text));
  if (req->wkr_macaddr == nullptr) return STATUS_INVALID_PARAMETER;
  ieee80211_node* ni = ieee80211_find_node(table_of(vap), req->wkr_macaddr);
  if (ni == nullptr) {
    // A station's only peer is its BSS node, found above when it exists: a stranger is never entered for it.
    if (req->wkr_cipher != IEEE80211_CIPHER_WEP || vap->iv_opmode == IEEE80211_M_STA) return STATUS_INVALID_PARAMETER;
    ni = ieee80211_alloc_node(table_of(vap), vap, req->wkr_macaddr);
    if (ni == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  if (vap->iv_opmode == IEEE80211_M_STA && !ieee80211_is_bss_node(vap, ni)) {
    ieee80211_free_node(ni);
    return STATUS_INVALID_PARAMETER;
  }
  ni->ni_ucast_keyid = req->wkr_keyix;
  ieee80211_key* key = &ni->ni_ucastkey;
  if (!key->wk_valid) {
    if (key->wk_cipher != &ieee80211_cipher_none)
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "cipher non-empty\n");
    if (key->wk_keyix < IEEE80211_KEYIX_NONE) IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Key index incorrect\n");
  }
  ULONG flags = KEY_FLAG_TX | KEY_FLAG_RX | ((req->wkr_flags & WLAN_KEY_FLAG_MGMT) != 0 ? KEY_FLAG_MGMT : 0) |
                ((req->wkr_flags & WLAN_KEY_FLAG_PERSIST) != 0 ? KEY_FLAG_PERSIST : 0);
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (is_reinstall(key, flags, req)) {
    status = keep_key_in_use(vap, key);
  } else if (_ieee80211_crypto_newkey(vap, req->wkr_cipher, flags, key)) {
    status = ieee80211_set_key(vap, key, req);
  }
  ieee80211_free_node(ni);
  return status;
}

NTSTATUS ieee80211_set_persta_default_key(ieee80211_vap* vap, ULONG keyid, const wlan_key_request* req) {
  // A node keeps four per-station keys: an integrity key (id 4 or 5) has no place among them.
  if (keyid >= IEEE80211_WEP_NKID) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid key index %d\n", __func__, (int)keyid);
    return STATUS_INVALID_PARAMETER;
  }
  if ((vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA)) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: per-station key is only supported in RSNA", __func__);
    return STATUS_INVALID_PARAMETER;
  }
  if ((vap->iv_rsn.rsn_ucastcipherset & 0x8) == 0 || (vap->iv_rsn.rsn_mcastcipherset & 0x8) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: per-station key is only supported for AES\n", __func__);
    return STATUS_INVALID_PARAMETER;
  }
  ieee80211_node* ni = ieee80211_find_node(table_of(vap), req->wkr_macaddr);
  if (ni == nullptr) return STATUS_UNSUCCESSFUL;
  if (vap->iv_keep_keyid) {
    keyid = 1;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: Keep the key id with the default group key, new id = %d\n",
                      __func__, (int)keyid);
  }
  if (ni->ni_persta_keys[1].wk_valid) keyid = 1;
  ieee80211_key* key = &ni->ni_persta_keys[keyid];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: install perSTA swkey keyID %d, keyLen %d\n", __func__, (int)keyid,
                    (int)req->wkr_keylen);
  if (key->wk_keyix < IEEE80211_WEP_NKID) {
    key->wk_keyix = (USHORT)keyid;
    key->wk_keyix = IEEE80211_KEYIX_NONE;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: wk_keyix = %d\n", __func__, (int)key->wk_keyix);
  key->wk_keyid = (USHORT)keyid;
  const ULONG flags = (0x86 | (req->wkr_flags << 6)) & 0xFF;
  if (is_reinstall(key, flags, req)) {
    ieee80211_free_node(ni);
    return keep_key_in_use(vap, key);
  }
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (_ieee80211_crypto_newkey(vap, req->wkr_cipher, flags, key)) {
    status = ieee80211_set_key(vap, key, req);
    if (status == STATUS_SUCCESS && key->wk_keyix >= IEEE80211_WEP_NKID && !ni->ni_persta_hwkey.wk_valid) {
      ieee80211_key* hw = &ni->ni_persta_hwkey;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: install perSTA hwkey keyID %d, keyLen %d\n", __func__,
                        (int)keyid, (int)req->wkr_keylen);
      if (!_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_NONE, flags, hw)) {
        status = STATUS_UNSUCCESSFUL;
      } else {
        RtlZeroMemory(hw->wk_key, sizeof(hw->wk_key));
        hw->wk_keylen = 16;
        if (!_ieee80211_crypto_setkey(vap, hw, req->wkr_macaddr, ni)) status = STATUS_UNSUCCESSFUL;
      }
    }
  }
  ieee80211_free_node(ni);
  return status;
}

NTSTATUS ieee80211_set_key(ieee80211_vap* vap, ieee80211_key* key, const wlan_key_request* req) {
  if (req->wkr_keylen > IEEE80211_KEYBUF_SIZE) return STATUS_INVALID_PARAMETER;
  if (req->wkr_cipher >= IEEE80211_CIPHER_MAX) return STATUS_INVALID_PARAMETER;
  const ULONG cbit = 1u << req->wkr_cipher;
  const bool group_mac = is_group_mac(req->wkr_macaddr);
  const ieee80211_rsnparms* rsn = &vap->iv_rsn;
  if ((key->wk_flags & KEY_FLAG_GROUP) == 0 && !group_mac && (rsn->rsn_ucastcipherset & cbit) == 0)
    return STATUS_INVALID_PARAMETER;
  if (((key->wk_flags & KEY_FLAG_SW_PERSTA) != 0 || group_mac) && (rsn->rsn_mcastcipherset & cbit) == 0)
    return STATUS_INVALID_PARAMETER;
  if (((rsn->rsn_ucastcipherset | rsn->rsn_mcastcipherset) & cbit) == 0) return STATUS_INVALID_PARAMETER;
  // The MIC keys are read from the material at the offsets the request gives: they must lie inside it.
  const bool with_mic = req->wkr_cipher == IEEE80211_CIPHER_TKIP || req->wkr_cipher == IEEE80211_CIPHER_WAPI;
  if (with_mic && (req->wkr_keydata == nullptr || req->wkr_txmic_offset > 0xFFFF || req->wkr_rxmic_offset > 0xFFFF))
    return STATUS_INVALID_PARAMETER;
  if (req->wkr_keylen > 0 && req->wkr_keydata == nullptr) return STATUS_INVALID_PARAMETER;

  // Fragments received before the new material are not joined to later ones: the count moves before the material
  // does, so that a fragment decrypted with the new material never carries the count of the old.
  InterlockedIncrement(&vap->iv_rx_keygen);
  key->wk_keylen = (UCHAR)req->wkr_keylen;
  RtlSecureZeroMemory(key->wk_key, sizeof(key->wk_key));
  if (req->wkr_keylen > 0) std::memcpy(key->wk_key, req->wkr_keydata, req->wkr_keylen);
  // New material starts a new replay window.
  key->wk_last_pn = 0;
  RtlZeroMemory(key->wk_pn_unconfirmed, sizeof(key->wk_pn_unconfirmed));
  RtlZeroMemory(key->wk_pn_candidate, sizeof(key->wk_pn_candidate));
  switch (req->wkr_cipher) {
    case IEEE80211_CIPHER_WEP:
    case IEEE80211_CIPHER_CKIP:
    case IEEE80211_CIPHER_NONE:
      break;
    case IEEE80211_CIPHER_TKIP:
    case IEEE80211_CIPHER_WAPI:
      for (ULONGLONG& rsc : key->wk_keyrsc) rsc = req->wkr_rsc;
      key->wk_keytsc = req->wkr_tsc;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: init. TKIP PN to 0x%x%x, tsc=0x%x%x.\n", __func__,
                        (ULONG)(req->wkr_rsc >> 32), (ULONG)req->wkr_rsc, (ULONG)(req->wkr_tsc >> 32),
                        (ULONG)req->wkr_tsc);
      std::memcpy(ieee80211_key_rxmic(key), req->wkr_keydata + req->wkr_rxmic_offset, 8);
      std::memcpy(ieee80211_key_txmic(key), req->wkr_keydata + req->wkr_txmic_offset, 8);
      break;
    default:
      for (ULONGLONG& rsc : key->wk_keyrsc) rsc = req->wkr_rsc;
      key->wk_keytsc = req->wkr_tsc;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: init. AES PN to 0x%x%x, tsc=0x%x%x.\n", __func__,
                        (ULONG)(req->wkr_rsc >> 32), (ULONG)req->wkr_rsc, (ULONG)(req->wkr_tsc >> 32),
                        (ULONG)req->wkr_tsc);
      break;
  }
  if (req->wkr_cipher == IEEE80211_CIPHER_WAPI) {
    key->wk_keyix = req->wkr_keyix;
    wlan_wapi_set_key_pn(vap, key);
  } else {
    // Atomically: the receive path reads this word on the data path's thread.
    InterlockedAnd((LONG volatile*)&vap->iv_flags_ext2, ~(LONG)IEEE80211_FEXT_WAPI_ENABLE);
  }
  if (!_ieee80211_crypto_setkey(vap, key, req->wkr_macaddr, nullptr)) return STATUS_INVALID_PARAMETER;
  // Only the pairwise key completes a connection: a group key (group flag, no address or a group address) never.
  const bool pairwise = (key->wk_flags & KEY_FLAG_GROUP) == 0 && !is_zero_mac(req->wkr_macaddr) && !group_mac;
  if (pairwise && vap->iv_opmode == IEEE80211_M_STA && wlan_vap_needs_rsn_4way(vap)) {
    ieee80211_vap_event ev{};
    ev.type = IEEE80211_VAP_EVENT_CONNECTION_UP;
    ieee80211_vap_deliver_event(vap, &ev);
  }
  return STATUS_SUCCESS;
}

NTSTATUS wlan_del_key(ieee80211_vap* vap, ULONG keyix, const UCHAR* mac) {
  ieee80211_node* ni = nullptr;
  ieee80211_key* key;
  bool persta = false;
  if (keyix == IEEE80211_KEYIX_NONE) {
    ni = mac != nullptr ? ieee80211_find_node(table_of(vap), mac) : nullptr;
    if (ni == nullptr) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: can't find matching node", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    key = &ni->ni_ucastkey;
  } else if (keyix >= IEEE80211_WEP_NKID) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid key index = %d", __func__, (int)keyix);
    return STATUS_INVALID_PARAMETER;
  } else if (vap->iv_opmode == IEEE80211_M_IBSS && !is_zero_mac(mac)) {
    ni = ieee80211_find_node(table_of(vap), mac);
    if (ni == nullptr) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: can't find matching node", __func__);
      return STATUS_INVALID_PARAMETER;
    }
    key = &ni->ni_persta_keys[keyix];
    persta = true;
  } else {
    key = &vap->iv_default_keys[keyix];
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (!key->wk_valid) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: invalid key", __func__);
    status = STATUS_INVALID_PARAMETER;
  } else if (!_ieee80211_crypto_delkey(vap, key, ni)) {
    status = STATUS_INVALID_PARAMETER;
  } else if (persta) {
    bool any = false;
    for (const ieee80211_key& k : ni->ni_persta_keys) any = any || k.wk_valid != 0;
    if (!any) _ieee80211_crypto_delkey(vap, &ni->ni_persta_hwkey, ni);
  }
  ieee80211_free_node(ni);
  return status;
}

NTSTATUS wlan_set_default_keyid(ieee80211_vap* vap, ULONG keyid) {
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: Default keyID = %d\n", __func__, (int)keyid);
  if (vap->iv_opmode == IEEE80211_M_IBSS && vap->iv_keep_keyid) {
    keyid = 1;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "%s: Change default keyID to %d\n", __func__, (int)keyid);
  }
  vap->iv_def_txkey = (USHORT)keyid;
  for (ULONG i = 0; i < IEEE80211_WEP_NKID; ++i) {
    ieee80211_key* k = &vap->iv_default_keys[i];
    if (!k->wk_valid) continue;
    if (i == keyid)
      k->wk_flags |= KEY_FLAG_TX;
    else
      k->wk_flags &= ~KEY_FLAG_TX;
  }
  (void)wlan_set_param(vap, IEEE80211_DEFAULT_KEYID, keyid);
  return STATUS_SUCCESS;
}
