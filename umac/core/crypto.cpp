// The cipher framework: template registration, the key life cycle with its software fall-back, and the transmit
// and receive frame paths.
#include "umac/core/crypto.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "umac/core/ccmp.h"
#include "umac/core/cipher_common.h"
#include "umac/core/cmac.h"
#include "umac/core/debug_print.h"
#include "umac/core/node.h"
#include "umac/core/none_cipher.h"
#include "umac/core/rsn.h"
#include "umac/core/tkip.h"
#include "umac/core/vap.h"
#include "umac/core/wapi.h"
#include "umac/core/wep.h"

namespace {

// Binds cipher templates to key records, carries the records through new, set, delete and reset,
// and uses them to protect and check frames. Registration must fill the radio's table, indexed by
// cipher id, before a new key can be bound. New key chooses the software flags, attaches the
// template and obtains an index; set key then hands the material to the template and the device
// and marks the key valid, which both frame paths test first. Delete removes that mark but keeps
// template and material, whereas reset detaches the template and wipes the record.
constexpr ULONG kCryptoTag = VK_TAG('C', 'r', 'y', 'p');

const char* const kCipherNames[IEEE80211_CIPHER_MAX] = {"WEP", "TKIP", "AES_OCB", "AES_CCM", "SMS4", "CKIP", "CLEAR",
                                                        ""};
// Indexed by cipher id like the names above. A zero entry matches no bit of the vap's
// capabilities, so new key treats such a cipher as having no hardware support.
const ULONG kCipherCaps[IEEE80211_CIPHER_MAX] = {IEEE80211_C_WEP, IEEE80211_C_TKIP, IEEE80211_C_AES,
                                                 IEEE80211_C_AES_CCM, IEEE80211_C_WAPI, IEEE80211_C_CKIP, 0, 0};

// Placeholder until a real allocator is put in the vap. It yields no index, so new key fails even
// after its software fall-back unless the key already has an index.
USHORT default_key_alloc(ieee80211_vap*, ieee80211_key*) { return IEEE80211_KEYIX_NONE; }
int default_key_delete(ieee80211_vap*, ieee80211_key*, ieee80211_node*) { return 1; }
int default_key_set(ieee80211_vap*, ieee80211_key*, const UCHAR*) { return 1; }

// Checks a template before (un)registering it; 0 when it must not touch the table.
bool template_usable(ieee80211_radio* ic, const ieee80211_cipher* cip) {
  if (cip == nullptr) {
    ieee80211_ic_dprintf(ic, 1, IEEE80211_MSG_ANY, __func__, "cip is NULL.\n");
    return false;
  }
  if (cip->cip_cipher >= IEEE80211_CIPHER_MAX) {
    ieee80211_ic_dprintf(ic, 1, IEEE80211_MSG_ANY, __func__, "Cipher %s has an invalid cipher index %u.\n",
                         cip->cip_name, cip->cip_cipher);
    return false;
  }
  const ieee80211_cipher* cur = ic->ic_ciphers[cip->cip_cipher];
  // An empty slot or the same template passes, so registering twice changes nothing and
  // unregistering cannot remove another template from the slot.
  if (cur != nullptr && cur != cip) {
    ieee80211_ic_dprintf(ic, 1, IEEE80211_MSG_ANY, __func__, "Cipher %s registered with a different template.\n",
                         cip->cip_name);
    return false;
  }
  return true;
}

// Binds `cip` with `flags` to the key (step 7 of new key). On failure the key keeps its template and `kept` flags.
bool bind_template(ieee80211_vap* vap, ieee80211_key* key, const ieee80211_cipher* cip, USHORT flags, USHORT kept) {
  // The same template with the same flags keeps its context, so a repeated new key does not attach
  // again.
  if (key->wk_cipher == cip && key->wk_flags == flags) return true;
  // Attach receives the key, so the new flags must be in place before it runs; a failed attach
  // puts the old ones back.
  key->wk_flags = flags;
  void* ctx = cip->cip_attach(vap, key);
  if (ctx == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Unable to attach cipher %s.\n", cip->cip_name);
    key->wk_flags = kept;
    vap->iv_crypto_stats.is_crypto_attachfail++;
    return false;
  }
  // The old template is detached after the new attach has succeeded, so a failure leaves the key
  // with its former context. It must also come before wk_private is overwritten, while the key
  // still points to the context being given up.
  if (key->wk_cipher != nullptr) key->wk_cipher->cip_detach(key);
  key->wk_cipher = cip;
  key->wk_private = ctx;
  return true;
}

}  // namespace

int ieee80211_cipher_nop_ok(ieee80211_key*, cipher_buf*, int, int) { return 1; }
int ieee80211_cipher_nop_ok(ieee80211_key*, cipher_buf*, int, int, ieee80211_rx_status*) { return 1; }

// ----- Registration --------------------------------------------------------------------------------------------
void ieee80211_crypto_register(ieee80211_radio* ic, const ieee80211_cipher* cip) {
  if (template_usable(ic, cip)) ic->ic_ciphers[cip->cip_cipher] = cip;
}

void ieee80211_crypto_unregister(ieee80211_radio* ic, const ieee80211_cipher* cip) {
  if (template_usable(ic, cip)) ic->ic_ciphers[cip->cip_cipher] = nullptr;
}

void ieee80211_crypto_register_all(ieee80211_radio* ic) {
  ieee80211_crypto_register(ic, &ieee80211_cipher_none);
  wep_register(ic);
  tkip_register(ic);
  ccmp_register(ic);
  wpi_sms4_register(ic);
}

void ieee80211_crypto_unregister_all(ieee80211_radio* ic) {
  ieee80211_crypto_unregister(ic, &ieee80211_cipher_none);
  wep_unregister(ic);
  tkip_unregister(ic);
  ccmp_unregister(ic);
  wpi_sms4_unregister(ic);
}

int ieee80211_crypto_cipher_supported(const ieee80211_radio* ic, ULONG cipher) {
  return cipher < IEEE80211_CIPHER_MAX && ic->ic_ciphers[cipher] != nullptr ? 1 : 0;
}

ULONG ieee80211_cipher_to_capability(ULONG cipher) {
  return cipher < IEEE80211_CIPHER_MAX ? kCipherCaps[cipher] : 0;
}

const char* ieee80211_cipher_name(ULONG cipher) { return cipher < IEEE80211_CIPHER_MAX ? kCipherNames[cipher] : ""; }

// ----- Vap attach --------------------------------------------------------------------------------------------------
void ieee80211_crypto_vattach(ieee80211_vap* vap) {
  // Puts the default keys in the empty state: none cipher, no index, not valid. The records are
  // overwritten without a detach, so this belongs to set-up, before a key is bound to another
  // template.
  vap->iv_def_txkey = 0;
  for (ieee80211_key& k : vap->iv_default_keys) {
    k.wk_cipher = &ieee80211_cipher_none;
    k.wk_private = vap;
    k.wk_keyix = IEEE80211_KEYIX_NONE;
    k.wk_valid = 0;
    k.wk_flags = KEY_FLAG_DEFAULT;
  }
  vap->iv_key_alloc = default_key_alloc;
  vap->iv_key_delete = default_key_delete;
  vap->iv_key_set = default_key_set;
  ieee80211_rsn_vattach(vap);
}

void ieee80211_crypto_clear_vap_keys(ieee80211_vap* vap) {
  // Deleting leaves each record's template and material in place; reset is what releases and wipes
  // them.
  for (ieee80211_key& k : vap->iv_default_keys) _ieee80211_crypto_delkey(vap, &k, nullptr);
  ieee80211_clear_igtk(vap);
}

void ieee80211_crypto_vap_keys_dropped(ieee80211_vap* vap) {
  for (ieee80211_key& k : vap->iv_default_keys) InterlockedExchange(&k.wk_installed, 0);
}

void ieee80211_crypto_vdetach(ieee80211_vap* vap) { ieee80211_crypto_clear_vap_keys(vap); }

// ----- Key life cycle ----------------------------------------------------------------------------------------
int _ieee80211_crypto_newkey(ieee80211_vap* vap, ULONG cipher, ULONG flags, ieee80211_key* key) {
  if (cipher >= IEEE80211_CIPHER_MAX) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Invalid cipher %u.\n", cipher);
    vap->iv_crypto_stats.is_crypto_badcipher++;
    return 0;
  }
  // Accepted without a template and with the key record untouched; the integrity group key has its
  // own store in cmac.h.
  if (cipher == IEEE80211_CIPHER_AES_CMAC) return 1;
  const ieee80211_cipher* cip = vap->iv_ic->ic_ciphers[cipher];
  if (cip == nullptr) {
    ieee80211_crypto_log0(__func__, "No cipher list\n");
    return 0;
  }
  const USHORT kept = key->wk_flags;
  // The mask keeps the transmit, receive, group, management, persist and per-station bits. The
  // four software encrypt, decrypt and MIC bits are dropped from the request, because the code
  // below decides them from the vap's capabilities.
  USHORT nflags = (USHORT)(flags & 0xCF);
  if ((vap->iv_caps & ieee80211_cipher_to_capability(cipher)) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No h/w support for cipher %s, falling back to s/w\n", cip->cip_name);
    nflags |= KEY_FLAG_SW_CRYPT;
  }
  // TKIP needs the software MIC when the device has no Michael support, or when WMM is on and the
  // device cannot do Michael for WMM frames.
  if (cipher == IEEE80211_CIPHER_TKIP &&
      ((vap->iv_caps & IEEE80211_C_TKIPMIC) == 0 ||
       ((vap->iv_caps & IEEE80211_C_WME_TKIPMIC) == 0 && (vap->iv_flags2 & IEEE80211_FEATURE_WMM) != 0))) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Using sw mic.\n");
    nflags |= KEY_FLAG_SW_MIC;
  }
  if (!bind_template(vap, key, cip, nflags, kept)) return 0;
  // Runs at most twice. If the first pass gets no index, the software bits are added and the
  // template is bound again; a pass that already has the decrypt and encrypt bits ends in success
  // or failure. Flags 0x0003 become 0x0113 for the second pass, or 0x0333 for TKIP.
  for (;;) {
    key->wk_flags = nflags;
    // A key that already has an index keeps it, so renewing a key does not allocate a second one.
    if (key->wk_keyix < IEEE80211_KEYIX_NONE) return 1;
    key->wk_keyix = vap->iv_key_alloc != nullptr ? vap->iv_key_alloc(vap, key) : IEEE80211_KEYIX_NONE;
    if (key->wk_keyix < IEEE80211_KEYIX_NONE) return 1;
    if ((nflags & KEY_FLAG_SW_CRYPT) != 0) {
      vap->iv_crypto_stats.is_crypto_keyfail++;
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Unable to setup cipher %s.\n", cip->cip_name);
      return 0;
    }
    vap->iv_crypto_stats.is_crypto_swfallback++;
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No h/w resources for cipher %s, falling back to s/w.\n",
                      cip->cip_name);
    // The flags change, so the template attaches again with the software flags.
    const USHORT kept2 = key->wk_flags;
    nflags |= KEY_FLAG_SW_CRYPT;
    if (cipher == IEEE80211_CIPHER_TKIP) nflags |= KEY_FLAG_SW_MIC;
    if (!bind_template(vap, key, cip, nflags, kept2)) return 0;
  }
}

// Returns 0 on failure, a positive value when the key is set, and a negative one when the device
// call reported an error. In that last case the key is still valid on the host, but wk_installed
// stays 0 so that the same key can be sent again.
int _ieee80211_crypto_setkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node*) {
  const ieee80211_cipher* cip = key->wk_cipher;
  if (cip == nullptr) {
    ieee80211_crypto_log0(__func__, "No cipher!");
    return 0;
  }
  char text[18];
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Cipher %s keyix %u flags 0x%x mac %s  tsc %llu len %u.\n",
                    cip->cip_name, (ULONG)key->wk_keyix, (ULONG)key->wk_flags, ieee80211_mac_text(mac, text),
                    key->wk_keytsc, (ULONG)key->wk_keylen);
  // The template checks the material first, so a key it rejects does not reach the device.
  if (!cip->cip_setkey(key)) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Cipher %s rejected key index %u len %u flags 0x%x.\n",
                      cip->cip_name, (ULONG)key->wk_keyix, (ULONG)key->wk_keylen, (ULONG)key->wk_flags);
    vap->iv_crypto_stats.is_crypto_setkey_cipher++;
    return 0;
  }
  if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No key index; should not happen!\n");
    vap->iv_crypto_stats.is_crypto_setkey_nokey++;
    return 0;
  }
  int rc = 1;
  // Cleared before the device call, so a failed set cannot leave the mark of an earlier install.
  InterlockedExchange(&key->wk_installed, 0);
  // A per-station software key with index 4 or above skips the device call and counts as set;
  // indexes 0 to 3 still go down.
  if (!((key->wk_flags & KEY_FLAG_SW_PERSTA) != 0 && key->wk_keyix >= IEEE80211_WEP_NKID)) {
    rc = vap->iv_key_set != nullptr ? vap->iv_key_set(vap, key, mac) : 1;
    if (rc == 0) return 0;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "key is valid\n");
  key->wk_valid = 1;
  // A key the device could not be given (the set returned an error) is not held there.
  InterlockedExchange(&key->wk_installed, rc > 0 ? 1 : 0);
  return rc;
}

int _ieee80211_crypto_delkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  const ieee80211_cipher* cip = key->wk_cipher;
  if (cip == nullptr) {
    ieee80211_crypto_log0(__func__, "No cipher!");
    return 0;
  }
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Cipher %s keyix %u flags 0x%x tsc %llu len %u.\n", cip->cip_name,
                    (ULONG)key->wk_keyix, (ULONG)key->wk_flags, key->wk_keytsc, (ULONG)key->wk_keylen);
  if (!key->wk_valid) return 1;
  if ((key->wk_flags & KEY_FLAG_SW_PERSTA) != 0 && key->wk_keyix >= IEEE80211_WEP_NKID) return 1;
  // The marks go before the driver is called, so the frame paths stop choosing the key while it is
  // being removed.
  key->wk_valid = 0;
  InterlockedExchange(&key->wk_installed, 0);
  // A refusal by the driver is counted and logged, but the host still drops the key and the result
  // is 1.
  if (vap->iv_key_delete != nullptr && vap->iv_key_delete(vap, key, ni) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Driver did not delete key index %u.\n", (ULONG)key->wk_keyix);
    vap->iv_crypto_stats.is_crypto_delkey++;
  }
  // The index is released last because the driver is passed the key and the log line prints the
  // index.
  key->wk_keyix = IEEE80211_KEYIX_NONE;
  return 1;
}

int ieee80211_crypto_newkey(ieee80211_vap* vap, ULONG cipher, ULONG flags, ieee80211_key* key) {
  return _ieee80211_crypto_newkey(vap, cipher, flags, key);
}
int ieee80211_crypto_setkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  return _ieee80211_crypto_setkey(vap, key, mac, ni);
}
int ieee80211_crypto_delkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  return _ieee80211_crypto_delkey(vap, key, ni);
}

// Returns a record to the empty state without telling the device; a key the device holds has to go
// through delete first.
void ieee80211_crypto_resetkey(ieee80211_vap* vap, ieee80211_key* key) {
  if (vap == nullptr || key == nullptr) return;
  // Detach must precede the wipe, which would erase the context pointer. The wipe also clears
  // wk_cipher, and set and delete refuse a null template, so the none cipher is put back below.
  if (key->wk_cipher != nullptr) key->wk_cipher->cip_detach(key);
  // The whole record is wiped, key material and counters included.
  RtlSecureZeroMemory(key, sizeof(*key));
  key->wk_cipher = &ieee80211_cipher_none;
  key->wk_private = vap;
  key->wk_valid = 0;
  key->wk_keyix = IEEE80211_KEYIX_NONE;
  key->wk_flags = KEY_FLAG_DEFAULT;
}

// ----- Frame paths ---------------------------------------------------------------------------------------------
ieee80211_key* ieee80211_crypto_encap(ieee80211_node* ni, cipher_buf* buf) {
  ieee80211_vap* vap = ni->ni_vap;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) == 0) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Privacy not enabled on vap.\n");
    return nullptr;
  }
  if (buf == nullptr || buf->len < 24) return nullptr;
  const UCHAR* wh = buf->data;
  ieee80211_key* key;
  UCHAR keyid;
  // Group frames use the vap's default transmit key, and so do unicast frames to a node whose own
  // key still has the none cipher.
  if (ieee80211_is_group(ieee80211_addr1(wh)) || ni->ni_ucastkey.wk_cipher == &ieee80211_cipher_none) {
    if (vap->iv_def_txkey >= IEEE80211_KEYIX_NONE) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "No default transmit key, deftxkey=%u\n",
                        (ULONG)IEEE80211_KEYIX_NONE);
      vap->iv_crypto_stats.is_tx_nodefkey++;
      return nullptr;
    }
    // Values from 4 to 0xFFFE would index past the four default keys.
    if (vap->iv_def_txkey >= IEEE80211_WEP_NKID) return nullptr;  // no such default key
    key = &vap->iv_default_keys[vap->iv_def_txkey];
    keyid = (UCHAR)vap->iv_def_txkey;
  } else {
    key = &ni->ni_ucastkey;
    keyid = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT_WAPI_ENABLE) != 0 ? ni->ni_ucast_keyid : 0;
  }
  if (!key->wk_valid) return nullptr;
  const ieee80211_cipher* cip = key->wk_cipher;
  // The cipher header goes in front of the frame data, so its room must exist before encap runs.
  if (cipher_buf_headroom(buf) < cip->cip_header) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "Malformed packet for cipher %s; headroom %u\n", cip->cip_name,
                      cipher_buf_headroom(buf));
    vap->iv_crypto_stats.is_tx_noheadroom++;
    return nullptr;
  }
  // The key id travels in the top two bits of its byte: id 2 becomes 0x80. The key is returned
  // when the template succeeds, null otherwise.
  return cip->cip_encap(key, buf, (UCHAR)((keyid << 6) & 0xFF)) ? key : nullptr;
}

namespace {
void count_too_short(ieee80211_vap* vap, const cipher_buf* buf, ULONG len) {
  // Address 1 occupies bytes 4 to 9, so a buffer under 10 bytes cannot be classified and is
  // counted as unicast.
  int block = buf->len >= 10 && ieee80211_is_group(ieee80211_addr1(buf->data)) ? IEEE80211_RXS_MULTICAST
                                                                                : IEEE80211_RXS_UNICAST;
  IEEE80211_DPRINTF(vap, IEEE80211_MSG_ANY, "WEP data frame too short, len=%u.\n", len);
  vap->iv_rx_stats[block][IEEE80211_RXS_TOO_SHORT]++;
}
}  // namespace

ieee80211_key* ieee80211_crypto_decap(ieee80211_node* ni, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs) {
  ieee80211_vap* vap = ni->ni_vap;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) == 0) {
    vap->iv_rx_noprivacy++;
    ni->ni_stats.ns_rx_noprivacy++;
    return nullptr;
  }
  if (buf == nullptr) return nullptr;
  const ULONG len = cipher_buf_length(buf);
  const bool wapi = (ieee80211_vap_flags_ext2(vap) & IEEE80211_FEXT_WAPI_ENABLE) != 0;
  // Frames from the air: the header, the key-id byte and the cipher header must all be in the first buffer
  // before any of them is read, whatever the caller's header length says.
  const ULONG keyid_at = (ULONG)hdrlen + (wapi ? 0 : 3);
  // The order matters: the header-length range is tested before the sum is relied on, and hdrsize
  // reads the frame after the buffer is known to be long enough. For a 26-byte header outside WAPI
  // the key-id byte is at 29, so the first buffer needs 30 bytes.
  if (hdrlen < 24 || hdrlen > 64 || buf->len < keyid_at + 1 || buf->len < (ULONG)ieee80211_hdrsize(buf->data) ||
      len < 32) {
    count_too_short(vap, buf, len);
    return nullptr;
  }
  const UCHAR* wh = buf->data;
  const UCHAR keyid_byte = wh[keyid_at];
  const bool group = ieee80211_is_group(ieee80211_addr1(wh));
  // WAPI selects between two keys by the lowest bit; the other ciphers use the top two bits, so
  // 0x80 selects key 2. Both stay within the four default keys.
  ieee80211_key* def = wapi ? &vap->iv_default_keys[keyid_byte & 0x1] : &vap->iv_default_keys[keyid_byte >> 6];
  ieee80211_key* key;
  // In an ad hoc RSN network each peer sends group frames under its own group key, so the key
  // comes from the sender's node and not from the vap.
  if (vap->iv_opmode == IEEE80211_M_IBSS && (vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_RSNA)) != 0 &&
      group) {
    key = &ni->ni_persta_keys[keyid_byte >> 6];
  } else if (!group && ni->ni_ucastkey.wk_valid) {
    // A unicast frame without a valid key for the node falls back to the default key its key id
    // names.
    key = &ni->ni_ucastkey;
  } else {
    key = def;
  }
  if (!key->wk_valid || key->wk_cipher == nullptr) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "WEP data frame no valid key, len=%u, mcast=%d\n", len,
                      group ? 1 : 0);
    return nullptr;
  }
  const ieee80211_cipher* cip = key->wk_cipher;
  // Checked again with the chosen cipher's sizes. The cipher header must lie in the first buffer,
  // while the trailer may follow in a later one and is checked against the total length. With a
  // 26-byte header and 8 bytes each for cipher header and trailer, that means 34 and 42 bytes.
  if (buf->len < (ULONG)hdrlen + cip->cip_header || len < (ULONG)hdrlen + cip->cip_header + cip->cip_trailer) {
    count_too_short(vap, buf, len);
    return nullptr;
  }
  return cip->cip_decap(key, buf, hdrlen, rs) ? key : nullptr;
}

// ----- Notifications -------------------------------------------------------------------------------------------
namespace {
// Carries the arguments of a notification through the visitor's single context pointer. It lives
// on the notifier's stack and borrows the frame, so a handler must not keep either pointer.
struct failure_notice {
  const UCHAR* frame;
  USHORT keyix;
  ULONGLONG counter;
};
}  // namespace

void ieee80211_notify_michael_failure(ieee80211_vap* vap, const UCHAR* frame, USHORT keyix) {
  // The counter is unused for a Michael failure and stays 0.
  failure_notice notice{frame, keyix, 0};
  ieee80211_vap_visit_misc_tables(
      vap,
      [](const ieee80211_misc_event_table* t, void* arg, void* context) {
        const auto* n = (const failure_notice*)context;
        if (t->misc_michael_failure != nullptr) t->misc_michael_failure(arg, n->frame, n->keyix);
      },
      &notice);
}

void ieee80211_notify_replay_failure(ieee80211_vap* vap, const UCHAR* frame, const ieee80211_key* key,
                                     ULONGLONG counter) {
  failure_notice notice{frame, key->wk_keyix, counter};
  ieee80211_vap_visit_misc_tables(
      vap,
      [](const ieee80211_misc_event_table* t, void* arg, void* context) {
        const auto* n = (const failure_notice*)context;
        if (t->misc_replay_failure != nullptr) t->misc_replay_failure(arg, n->frame, n->keyix, n->counter);
      },
      &notice);
}

// ----- Small services ------------------------------------------------------------------------------------------
int ieee80211_hdrsize(const void* frame) {
  const UCHAR* wh = (const UCHAR*)frame;
  // A control frame is logged but still sized by the data rules below, so the result is not its
  // real header length.
  if ((wh[0] & IEEE80211_FC0_TYPE_MASK) == IEEE80211_FC0_TYPE_CTL)
    MpLogPrint(0, "MP", nullptr, "%s: control frame", "ieee80211_hdrsize");
  int size = ieee80211_is_4addr(wh) ? 30 : 24;
  if (ieee80211_is_qos_data(wh)) size += 2;
  return size;
}

int ieee80211_crypto_hdrspace(const ieee80211_radio* ic, const void* frame) {
  int size = ieee80211_hdrsize(frame);
  // Rounds up to a multiple of 4: 24 stays 24, 26 becomes 28 and 30 becomes 32.
  if (ic != nullptr && (ic->ic_state_flags & IEEE80211_RADIO_STATE_HDR_PAD) != 0) size = (size + 3) & ~3;
  return size;
}

// Despite the name, the results are cipher header lengths in bytes, not key lengths. Both stay 0
// when privacy is off or no valid key is found.
void wlan_get_default_key_lengths(ieee80211_vap* vap, ULONG* group, ULONG* unicast) {
  *group = 0;
  *unicast = 0;
  if ((ieee80211_vap_word(&vap->iv_flags) & IEEE80211_F_PRIVACY) == 0) return;
  auto header_len = [](const ieee80211_key* k) -> ULONG {
    ULONG id = k->wk_cipher != nullptr ? k->wk_cipher->cip_cipher : IEEE80211_CIPHER_NONE;
    // TKIP and the two AES ciphers give 8; other ids, and a key without a template, give 4.
    return id == 1 || id == 2 || id == 3 ? 8 : 4;
  };
  // The first valid default key decides the group value, whichever index is used for transmit.
  for (const ieee80211_key& k : vap->iv_default_keys)
    if (k.wk_valid) {
      *group = header_len(&k);
      break;
    }
  // The reference taken here must be given back on the path where a node was found.
  ieee80211_node* bss = ieee80211_ref_bss_node(vap);
  if (bss != nullptr) {
    if (bss->ni_ucastkey.wk_valid) *unicast = header_len(&bss->ni_ucastkey);
    ieee80211_free_node(bss);
  }
}

int wlan_set_pdev_crypto_param(ieee80211_vap* vap, ULONG value) {
  ieee80211_radio* ic = vap->iv_ic;
  return ic->ic_set_crypto_param != nullptr ? ic->ic_set_crypto_param(ic, value) : 0;
}

// The member pointer names the counter to raise. The sender is looked up by address 2, and a frame
// from an unknown station is not counted.
void ieee80211_crypto_count_node(ieee80211_vap* vap, const UCHAR* wh, ULONG ieee80211_node_crypto_stats::*counter) {
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, ieee80211_addr2(wh));
  if (ni == nullptr) return;
  ++(ni->ni_stats.*counter);
  ieee80211_free_node(ni);
}

// Memory comes from the radio's allocator when it has one, otherwise from the tagged nonpaged
// pool. The free routine repeats this test, so it must be given the same radio, with its allocator
// unchanged, or the block goes back to the wrong place.
void* ieee80211_crypto_alloc(ieee80211_radio* ic, SIZE_T size) {
  if (ic != nullptr && ic->ic_osdev != nullptr) return ieee80211_osdev_zalloc(ic->ic_osdev, (ULONG)size);
  return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, kCryptoTag);
}

void ieee80211_crypto_free(ieee80211_radio* ic, void* p) {
  if (p == nullptr) return;
  if (ic != nullptr && ic->ic_osdev != nullptr)
    ieee80211_osdev_free(ic->ic_osdev, p);
  else
    ExFreePoolWithTag(p, kCryptoTag);
}

void ieee80211_crypto_log0(const char* prefix, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  VkVsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  // The finished text is passed as an argument, so percent signs in it are not read as a format
  // again.
  MpLogPrint(0, "MP", prefix, "%s", line);
}

ULONG ieee80211_crypto_uptime_ms() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  // Cut to 32 bits, the value wraps after about 49.7 days, so intervals should be taken by
  // unsigned subtraction and not by comparing two times.
  return (ULONG)t.QuadPart;
}
