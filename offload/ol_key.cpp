// Key offload: key indexes, the install-key command, the cipher map, a station's wait for the install completion
// and the static WEP keys of a new peer. Key bytes are never logged.
#include <cstring>

#include "core/log.h"
#include "offload/ol_log.h"
#include "offload/ol_vap.h"
#include "offload/ol_wire.h"
#include "offload/wmi_unified.h"

namespace {

// Driver-side index of a pairwise key. It does not reach the firmware as 5:
// ol_cvn_ieee_key_wmi_key passes only pairwise indexes below 5 and sends 0 for the rest.
constexpr ULONG kUnicastKeyIx = 5;
constexpr ULONG kFeaturePrivacyOn = IEEE80211_F_PRIVACY;
constexpr ULONG kFwCipherNone = 0;
constexpr ULONG kFwCipherTkip = 2;
constexpr ULONG kFwCipherWapi = 5;
constexpr ULONG kFwCipherIgtk = 7;
const UCHAR kBroadcast[IEEE80211_ADDR_LEN] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const UCHAR kZeroMac[IEEE80211_ADDR_LEN] = {};

using namespace ol_wire;

// Both bits must be set; the group bit alone marks an ordinary group key.
bool IsIgtk(const ieee80211_key* key) {
  return (key->wk_flags & (KEY_FLAG_GROUP | KEY_FLAG_MGMT)) == (KEY_FLAG_GROUP | KEY_FLAG_MGMT);
}

// The firmware's cipher map by the core's cipher id.
const UCHAR kFwCipher[IEEE80211_CIPHER_MAX] = {1, 2, 3, 4, 5, 6, 7, 0};

// WAPI (5) is left out because its 16-byte counters are written separately, in reversed order.
bool CarriesCounters(ULONG fw_cipher) { return fw_cipher >= 2 && fw_cipher <= 4; }

// Runs from ol_cvn_key_install_notify with the listener lock held, so it must neither block nor
// take that lock again.
void KeyInstalledSync(cvn_vap* vap, const UCHAR* vap_mac, const UCHAR* peer, ULONG key_ix, ULONG key_flags) {
  // Only the first listener of the vap is compared: a second waiter ends by its time-out.
  ol_key_listener* l = vap->key_listeners;
  if (l == nullptr || l->event == nullptr || l->vap_mac == nullptr || l->peer_mac == nullptr) return;
  // The flags are compared too, including the default-key bit, so a waiter must compute them with
  // the same def_keyid as the command it sent.
  if (std::memcmp(l->vap_mac, vap_mac, IEEE80211_ADDR_LEN) != 0 ||
      std::memcmp(l->peer_mac, peer, IEEE80211_ADDR_LEN) != 0 || l->key_ix != key_ix || l->key_flags != key_flags)
    return;
  NdisSetEvent(l->event);
  OL_LOG("%s : key_ix = %d, key_flags = %d, release the Mutex.\n", "ol_cvn_vap_key_installed_sync", key_ix, key_flags);
}

}  // namespace

// Returns the index for the key. Only a pairwise key has it stored in wk_keyix here; for a group
// key the caller gets the number and the record stays unchanged.
USHORT ol_cvn_key_alloc(ieee80211_vap* vap, ieee80211_key* key) {
  if (vap->iv_ic == nullptr) return IEEE80211_KEYIX_NONE;
  if (key->wk_flags & KEY_FLAG_GROUP) {
    USHORT ix;
    if (vap->iv_opmode == IEEE80211_M_IBSS && (key->wk_flags & KEY_FLAG_SW_PERSTA) != 0)
      ix = key->wk_keyid;
    else if (key >= &vap->iv_default_keys[0] && key < &vap->iv_default_keys[IEEE80211_WEP_NKID])
      ix = (USHORT)(key - &vap->iv_default_keys[0]);
    else
      ix = key->wk_keyid;  // the integrity group key carries its own id
    OL_LOG(" Group Keyidx set=%d \n ", ix);
    return ix;
  }
  // A pairwise key that already has an index is refused with the same value as a failure, and
  // keeps the index it had.
  if (key->wk_keyix != IEEE80211_KEYIX_NONE) return IEEE80211_KEYIX_NONE;
  key->wk_keyix = kUnicastKeyIx;
  OL_LOG(" Unicast Keyidx set=%d \n ", kUnicastKeyIx);
  return kUnicastKeyIx;
}

// Flags are ORed in and the index is written only for a group, transmit or receive key, so callers
// must zero both outputs first. The install command and the waiting listener both use this method,
// which keeps their values comparable.
VOID ol_cvn_ieee_key_wmi_key(const ieee80211_key* key, ULONG def_keyid, ULONG* key_ix, ULONG* key_flags) {
  const char* fn = "ol_cvn_ieee_key_wmi_key";
  if (key == nullptr) return (void)OL_LOG("%s, ieee_key is NULL", fn);
  if (key_ix == nullptr) return (void)OL_LOG("%s, key_ix is NULL", fn);
  if (key_flags == nullptr) return (void)OL_LOG("%s, key_flags is NULL", fn);
  if (key->wk_flags & KEY_FLAG_GROUP) {
    *key_flags |= 0x1u;
    *key_ix = key->wk_keyix;
  } else if (key->wk_flags & (KEY_FLAG_TX | KEY_FLAG_RX)) {
    *key_ix = key->wk_keyix < kUnicastKeyIx ? key->wk_keyix : 0;
  }
  if (def_keyid == 1) *key_flags |= 0x2u;
}

// The order of the tests decides: a delete always sends cipher 0, the integrity group key is
// recognised before its cipher record is needed, and software encryption or decryption hides the
// real cipher from the firmware.
ULONG wmi_key_fw_cipher(const ieee80211_key* key, BOOLEAN del) {
  if (del) return kFwCipherNone;
  if (IsIgtk(key)) return kFwCipherIgtk;
  if (key->wk_flags & (KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_DECRYPT)) return kFwCipherNone;
  const ULONG id = key->wk_cipher != nullptr ? key->wk_cipher->cip_cipher : IEEE80211_CIPHER_NONE;
  if (id >= IEEE80211_CIPHER_MAX) {
    OL_LOG("invalid cipher type %u", id);
    return WMI_SEND_BAD_CIPHER;
  }
  return kFwCipher[id];
}

// Builds one command: a fixed part up to offset 96, an array header there and the key bytes from
// offset 100. Returns 0 when sent; a bad cipher or a missing buffer ends it before anything goes
// out.
ULONG wmi_unified_vdev_install_key_send(wmi_handle* wmi, ULONG vdev_id, ieee80211_key* key, const UCHAR* peer,
                                       ULONG def_keyid, ULONG del) {
  const char* fn = "wmi_unified_vdev_install_key_send";
  const ULONG cipher = wmi_key_fw_cipher(key, del != 0);
  if (cipher == WMI_SEND_BAD_CIPHER) return WMI_SEND_BAD_CIPHER;
  const bool mic = cipher == kFwCipherTkip || cipher == kFwCipherWapi;
  // The key record holds at most the key and 16 bytes of MIC keys.
  const ULONG key_len = key->wk_keylen <= IEEE80211_KEYBUF_SIZE ? key->wk_keylen : IEEE80211_KEYBUF_SIZE;
  const ULONG wire_len = key_len + (mic ? 16 : 0);
  // The byte array is padded to whole words: a 13-byte key without MIC takes 16 bytes and a
  // 116-byte command; a 16-byte TKIP key plus 16 MIC bytes takes 32 and 132.
  const ULONG room = (wire_len + 3) & ~3u;
  const ULONG len = 100 + room;
  wmi_buf_t buf = wmi_buf_alloc(wmi, len);
  if (buf == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", fn);
    return WMI_SEND_NO_BUFFER;
  }
  UCHAR* b = buf->data;
  Put(b, WMITLV_SET_HDR(0x60, 92));
  Put(b + 4, vdev_id);
  ULONG mac[2];
  wmi_mac_to_words(peer, mac);
  Put(b + 8, mac[0]);
  Put(b + 12, mac[1]);
  ULONG key_ix = 0, key_flags = 0;
  ol_cvn_ieee_key_wmi_key(key, def_keyid, &key_ix, &key_flags);
  Put(b + 16, key_ix);
  Put(b + 20, key_flags);
  Put(b + 24, cipher);
  if (CarriesCounters(cipher)) {
    std::memcpy(b + 28, &key->wk_keyrsc[0], 8);
    std::memcpy(b + 44, &key->wk_keytsc, 8);
  }
  if (cipher == kFwCipherWapi) {
    // WAPI counters go out back to front: the receive counter byte by byte, the transmit counter
    // word by word with the bytes inside each word kept.
    for (int i = 0; i < 16; i++) b[52 + i] = key->wk_wapi_rxpn[15 - i];
    for (int i = 0; i < 4; i++) Put(b + 68 + 4 * i, key->wk_wapi_txpn[3 - i]);
    char line[16 * 5 + 8] = "RSC:";
    for (int i = 0; i < 16; i++) VkSnprintf(line + 4 + 5 * i, 6, "0x%x ", b[52 + i]);
    OL_LOG("%s\n", line);
    char tsc[16 * 5 + 8] = "TSC:";
    for (int i = 0; i < 16; i++) VkSnprintf(tsc + 4 + 5 * i, 6, "0x%x ", b[68 + i]);
    OL_LOG("%s\n", tsc);
  }
  // The exact length goes here, while the array header below carries the padded one.
  Put(b + 84, wire_len);
  Put(b + 88, mic ? 8 : 0);
  Put(b + 92, mic ? 8 : 0);
  Put(b + 96, WMITLV_SET_HDR(WMITLV_TAG_ARRAY_BYTE, room));
  // One copy covers key and MIC, so the MIC keys must follow directly after the first key_len
  // bytes of wk_key.
  std::memcpy(b + 100, key->wk_key, wire_len);
  OL_LOG("%s Setting Key for Macaddress:%02x:%02x:%02x:%02x:%02x:%02x \n", fn, peer[0], peer[1], peer[2], peer[3],
         peer[4], peer[5]);
  OL_LOG("key index %d, key length %d, key flags 0x%x, cipher %d\n", key_ix, wire_len, key_flags, cipher);
  return wmi_unified_cmd_send(wmi, buf, len, WMI_VDEV_INSTALL_KEY_CMDID);
}

// The listener is linked in place, not copied, so its storage must stay valid until
// ol_cvn_key_listener_remove. Appending at the tail keeps the earliest waiter first.
VOID ol_cvn_key_listener_add(cvn_vap* vap, ol_key_listener* listener) {
  listener->next = nullptr;
  NdisAcquireSpinLock(&vap->key_listener_lock);
  ol_key_listener** at = &vap->key_listeners;
  while (*at != nullptr) at = &(*at)->next;
  *at = listener;
  NdisReleaseSpinLock(&vap->key_listener_lock);
}

// Because callbacks run under the same lock, none can still be using the listener once this
// returns, and its storage may then go. A listener that is not on the list is harmless.
VOID ol_cvn_key_listener_remove(cvn_vap* vap, ol_key_listener* listener) {
  if (listener == nullptr) return;
  NdisAcquireSpinLock(&vap->key_listener_lock);
  for (ol_key_listener** at = &vap->key_listeners; *at != nullptr; at = &(*at)->next) {
    if (*at == listener) {
      *at = listener->next;
      break;
    }
  }
  listener->next = nullptr;
  NdisReleaseSpinLock(&vap->key_listener_lock);
}

// Calls the listeners with the spin lock held, so a callback that adds or removes a listener would
// deadlock.
VOID ol_cvn_key_install_notify(cvn_vap* vap, const UCHAR* peer, ULONG key_ix, ULONG key_flags) {
  NdisAcquireSpinLock(&vap->key_listener_lock);
  if (vap->key_listeners != nullptr && peer != nullptr) {
    for (ol_key_listener* l = vap->key_listeners; l != nullptr; l = l->next)
      if (l->callback != nullptr) l->callback(vap, vap->iv.iv_myaddr, peer, key_ix, key_flags);
  }
  NdisReleaseSpinLock(&vap->key_listener_lock);
}

// Returns 1 when the key was sent or needs no sending, 0 when there is no cipher or index to
// install, and all ones when the send fails. It may block, so callers must be at PASSIVE_LEVEL.
int ol_cvn_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac) {
  const char* fn = "ol_cvn_key_set";
  cvn_vap* cv = ol_cvn_vap(vap);
  ol_cvn_softc* scn = ol_vap_scn(vap);
  if (IsIgtk(key))
    OL_LOG("%s Setting iGTK keyix %d flags 0x%x\n", fn, key->wk_keyix, key->wk_flags);
  else if (key->wk_cipher == nullptr)
    return 0;
  if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
    OL_LOG("%s Not setting Key, keyidx=%u \n", fn, key->wk_keyix);
    return 0;
  }
  if (mac == nullptr) mac = kZeroMac;  // a group key may come without an address
  UCHAR peer[IEEE80211_ADDR_LEN];
  std::memcpy(peer, mac, IEEE80211_ADDR_LEN);
  // Only the copy in peer is rewritten for the firmware; mac keeps the caller's address for the
  // own-address test and the node lookup below. An access point always uses its own address for
  // group keys.
  if (key->wk_flags & KEY_FLAG_GROUP) {
    if (vap->iv_opmode == IEEE80211_M_IBSS && std::memcmp(mac, kZeroMac, IEEE80211_ADDR_LEN) == 0)
      std::memcpy(peer, vap->iv_myaddr, IEEE80211_ADDR_LEN);
    else if (vap->iv_opmode == IEEE80211_M_STA && std::memcmp(mac, kBroadcast, IEEE80211_ADDR_LEN) == 0 &&
             vap->iv_bss != nullptr)
      std::memcpy(peer, vap->iv_bss->ni_macaddr, IEEE80211_ADDR_LEN);
    else if (vap->iv_opmode == IEEE80211_M_HOSTAP)
      std::memcpy(peer, vap->iv_myaddr, IEEE80211_ADDR_LEN);
  }
  const bool wep = key->wk_cipher != nullptr && key->wk_cipher->cip_cipher == IEEE80211_CIPHER_WEP;
  // Only WEP can set the default-key flag: for the vap's transmit key, or for any WEP key while
  // the privacy flag is off.
  const ULONG def_keyid =
      wep && (key->wk_keyix == vap->iv_def_txkey || (ieee80211_vap_word(&vap->iv_flags) & kFeaturePrivacyOn) == 0);
  if (vap->iv_opmode == IEEE80211_M_STA && std::memcmp(mac, vap->iv_myaddr, IEEE80211_ADDR_LEN) == 0) return 1;

  // The node found here is held until ieee80211_free_node, so each exit below must release it.
  ieee80211_node* ni = ieee80211_find_node(&vap->iv_ic->ic_sta, mac);
  NDIS_EVENT installed;
  ol_key_listener listener = {};
  bool wait = false;
  if (ni != nullptr && vap->iv_opmode == IEEE80211_M_STA) {
    // The lock covers finding the peer and reading its state; it is dropped before the wait, which
    // must not happen under a spin lock.
    NdisAcquireSpinLock(&scn->peer_lock);
    ol_txrx_peer* peer_record = ol_cvn_node_peer_locked(ni);
    const ULONG state = peer_record != nullptr ? ol_txrx_peer_get_state(peer_record) : 0;
    NdisReleaseSpinLock(&scn->peer_lock);
    wait = state == OL_TXRX_PEER_STATE_CONN || state == OL_TXRX_PEER_STATE_AUTH;
  }
  if (wait) {
    // The listener is registered before the command is sent; otherwise a quick completion could
    // arrive with nobody listening and the wait would run to its time-out.
    NdisInitializeEvent(&installed);
    listener.vap_mac = vap->iv_myaddr;
    listener.peer_mac = peer;
    listener.event = &installed;
    ol_cvn_ieee_key_wmi_key(key, def_keyid, &listener.key_ix, &listener.key_flags);
    listener.callback = KeyInstalledSync;
    ol_cvn_key_listener_add(cv, &listener);
  }
  if (wmi_unified_vdev_install_key_send(scn->wmi_handle, cv->vdev_id, key, peer, def_keyid, 0) != 0) {
    OL_LOG("Unable to send the key to target \n");
    if (wait) {
      // The listener and its event live on this stack frame, so they must leave the list before
      // the return.
      ol_cvn_key_listener_remove(cv, &listener);
      OL_LOG("%s :Stop to wait for the key tx complete.\n", fn);
    }
    if (ni != nullptr) ieee80211_free_node(ni);
    return (int)0xFFFFFFFF;
  }
  if (wait) {
    OL_LOG("%s :Start to wait for the key tx complete.\n", fn);
    // A time-out is only logged: the method goes on, marks the peer's key as installed and returns
    // 1.
    if (!NdisWaitEvent(&installed, OL_KEY_WAIT_MS))
      OL_LOG("%s :time out to wait the key installed Complete.\n", fn);
    ol_cvn_key_listener_remove(cv, &listener);
    OL_LOG("%s :Stop to wait for the key tx complete.\n", fn);
  }
  if (ni != nullptr) {
    // The node's peer as it is now: the node may have left while the key set waited, and its peer with it.
    NdisAcquireSpinLock(&scn->peer_lock);
    if (ol_txrx_peer* peer_record = ol_cvn_node_peer_locked(ni)) ol_txrx_peer_keyinstalled_state_update(peer_record, 1);
    NdisReleaseSpinLock(&scn->peer_lock);
    ieee80211_free_node(ni);
  }
  return 1;
}

// Sends the install command with del set, which forces cipher 0, and does not wait for a
// completion. Returns 1 when sent, 0 without an index or node, all ones on failure.
int ol_cvn_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  if (key->wk_keyix == IEEE80211_KEYIX_NONE) {
    OL_LOG("%s: Not deleting key, keyidx=%u \n", "ol_cvn_key_delete", key->wk_keyix);
    return 0;
  }
  if (ni == nullptr) return 0;
  // Only the key's description goes out: the key bytes of a delete are zero.
  ieee80211_key gone = {};
  // The length is kept although the bytes are zero: a 16-byte TKIP key is deleted with 16 zero
  // bytes, as cipher 0 adds no MIC.
  gone.wk_keylen = key->wk_keylen;
  gone.wk_flags = key->wk_flags;
  gone.wk_valid = key->wk_valid;
  gone.wk_keyix = key->wk_keyix;
  gone.wk_cipher = key->wk_cipher;
  gone.wk_private = key->wk_private;
  gone.wk_keyid = key->wk_keyid;
  if (wmi_unified_vdev_install_key_send(ol_vap_scn(vap)->wmi_handle, ol_cvn_vap(vap)->vdev_id, &gone, ni->ni_macaddr,
                                        0, 1) != 0) {
    OL_LOG("Unable to send the key to target\n");
    return (int)0xFFFFFFFF;
  }
  return 1;
}

// Reads vdev id, peer address, index and flags at offsets 4, 8, 16 and 20, the same places the
// install command uses, and passes them to the vap's listeners. Returns 0 in each case.
int wmi_unified_install_key_complete_event_handler(ol_cvn_softc* scn, wmitlv_param_entry* params, ULONG, PVOID) {
  const char* fn = "wmi_unified_install_key_complete_event_handler";
  const UCHAR* ev = params != nullptr ? (const UCHAR*)params[0].data : nullptr;
  if (ev == nullptr) {
    OL_LOG("%s: NULL pevent.", fn);
    return 0;
  }
  ULONG vdev_id, key_ix, key_flags;
  std::memcpy(&vdev_id, ev + 4, 4);
  std::memcpy(&key_ix, ev + 16, 4);
  std::memcpy(&key_flags, ev + 20, 4);
  OL_LOG("%s: pevent->key_ix:%d, pevent->key_flags:0x%x", fn, key_ix, key_flags);
  ol_vap_ref ref(scn, vdev_id);
  if (ref.cv != nullptr) ol_cvn_key_install_notify(ref.cv, ev + 8, key_ix, key_flags);
  return 0;
}

// Works on a heap copy of each default key, so the flag changes below never reach the vap's own
// keys. With 802.1X among the authentication modes nothing is installed.
VOID set_node_wep_keys(ieee80211_vap* vap, const UCHAR* peer) {
  auto* k = (ieee80211_key*)ieee80211_osdev_zalloc(vap->iv_ic->ic_osdev, sizeof(ieee80211_key));
  if (k == nullptr) {
    OL_LOG("%s:wmi_buf_alloc failed\n", "set_node_wep_keys");
    return;
  }
  if ((vap->iv_rsn.rsn_authmodeset & (1u << IEEE80211_AUTH_8021X)) == 0) {
    for (int i = 0; i < IEEE80211_WEP_NKID; i++) {
      // A fresh copy per pass also discards the flags changed for the previous key.
      std::memcpy(k, &vap->iv_default_keys[i], sizeof(*k));
      if (!k->wk_valid || k->wk_cipher == nullptr || k->wk_cipher->cip_cipher != IEEE80211_CIPHER_WEP) continue;
      // A station installs each WEP key twice for the peer, first as a group key and then, with
      // the group flag cleared below, as a pairwise key.
      if (vap->iv_opmode == IEEE80211_M_STA) {
        k->wk_flags |= KEY_FLAG_GROUP;
        vap->iv_key_set(vap, k, peer);
      }
      if (vap->iv_opmode == IEEE80211_M_IBSS) {
        // The per-station flag is set for this call only; the pairwise install that follows must
        // not carry it.
        k->wk_flags |= KEY_FLAG_SW_PERSTA;
        vap->iv_key_set(vap, k, peer);
        k->wk_flags &= ~KEY_FLAG_SW_PERSTA;
      }
      k->wk_flags &= ~KEY_FLAG_GROUP;
      vap->iv_key_set(vap, k, peer);
    }
  }
  ieee80211_osdev_free(vap->iv_ic->ic_osdev, k);
}
