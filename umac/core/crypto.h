// The cipher framework: key records, cipher templates, the radio's template table, the key life cycle (new, set,
// delete, reset) with its software fall-back, and the two frame paths (protect a management frame the host sends,
// check a protected frame the host receives). The software ciphers plug in through `ieee80211_cipher`.
#pragma once

#include "platform/kernel/kernel.h"
#include "umac/core/cipher_buf.h"

struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_key;

// ----- Cipher ids --------------------------------------------------------------------------------------------
#define IEEE80211_CIPHER_WEP 0
#define IEEE80211_CIPHER_TKIP 1
#define IEEE80211_CIPHER_AES_OCB 2
#define IEEE80211_CIPHER_AES_CCM 3
#define IEEE80211_CIPHER_WAPI 4
#define IEEE80211_CIPHER_CKIP 5
#define IEEE80211_CIPHER_AES_CMAC 6
#define IEEE80211_CIPHER_NONE 7
#define IEEE80211_CIPHER_MAX 8

// Cipher capability bits of the vap's capability word `iv_caps`.
#define IEEE80211_C_WEP 0x00000001u
#define IEEE80211_C_TKIP 0x00000002u
#define IEEE80211_C_AES 0x00000004u
#define IEEE80211_C_AES_CCM 0x00000008u
#define IEEE80211_C_CKIP 0x00000020u
#define IEEE80211_C_TKIPMIC 0x00020000u
#define IEEE80211_C_WAPI 0x00040000u
#define IEEE80211_C_WME_TKIPMIC 0x10000000u

// ----- Key flags (`wk_flags`) ----------------------------------------------------------------------------------
#define KEY_FLAG_TX 0x0001
#define KEY_FLAG_RX 0x0002
#define KEY_FLAG_GROUP 0x0004
#define KEY_FLAG_MGMT 0x0008
#define KEY_FLAG_SW_ENCRYPT 0x0010
#define KEY_FLAG_SW_ADD_MIC 0x0020
#define KEY_FLAG_PERSIST 0x0040
#define KEY_FLAG_SW_PERSTA 0x0080
#define KEY_FLAG_SW_DECRYPT 0x0100
#define KEY_FLAG_SW_CHECK_MIC 0x0200
#define KEY_FLAG_SW_CRYPT (KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_DECRYPT)  // 0x0110
#define KEY_FLAG_SW_MIC (KEY_FLAG_SW_ADD_MIC | KEY_FLAG_SW_CHECK_MIC)  // 0x0220
#define KEY_FLAG_DEFAULT (KEY_FLAG_TX | KEY_FLAG_RX)                   // a reset key

#define IEEE80211_KEYBUF_SIZE 16
#define IEEE80211_MICBUF_SIZE 16
#define IEEE80211_TID_SIZE 17  // 16 QoS TIDs and one slot for every other frame
#define IEEE80211_NONQOS_TID 16
#define IEEE80211_KEYIX_NONE 0xFFFF
#define IEEE80211_WEP_NKID 4  // default keys per vap
// Packet numbers a key accepted above its receive counter without moving it (the CCMP large-jump rule), kept
// per TID so that none of them is ever accepted a second time.
#define IEEE80211_PN_UNCONFIRMED_MAX 4

#ifndef IEEE80211_ADDR_LEN
#define IEEE80211_ADDR_LEN 6
#endif

// Vap flag bits of protection.
#define IEEE80211_F_DROPUNENC 0x02000000u
#define IEEE80211_F_COUNTERM 0x04000000u
#define IEEE80211_F_WAPI_BITS 0x01800000u     // bits 23 and 24, cleared by WAPI set-up
#define IEEE80211_FEXT_WAPI_ENABLE 0x00000200u  // in `iv_flags_ext2`

// Radio state flag: the target pads the 802.11 header to a multiple of 4.
#define IEEE80211_RADIO_STATE_HDR_PAD 0x00080000u

// Node flag word `ni_flags_ext`: the peer sent the vendor advanced-capability element.
#define IEEE80211_NODE_ADV_CAP 0x00000400u

// ----- RSN parameter record (vap `iv_rsn`, node `ni_rsn`) -------------------------------------------------------
#define RSN_CAP_MFP_REQUIRED 0x40
#define RSN_CAP_MFP_CAPABLE 0x80
#define RSN_CAP_REPLAY_COUNTERS 0x3C

enum ieee80211_auth_mode {
  IEEE80211_AUTH_OPEN = 1,
  IEEE80211_AUTH_SHARED = 2,
  IEEE80211_AUTH_8021X = 3,
  IEEE80211_AUTH_AUTO = 4,
  IEEE80211_AUTH_WPA = 5,
  IEEE80211_AUTH_RSNA = 6,
  IEEE80211_AUTH_CCKM = 7,
  IEEE80211_AUTH_WAPI = 8,
};

typedef struct ieee80211_rsnparms {
  ULONG rsn_authmodeset;
  ULONG rsn_ucastcipherset;
  ULONG rsn_mcastcipherset;
  ULONG rsn_mcastmgmtcipherset;
  UCHAR rsn_ucastkeylen;
  UCHAR rsn_mcastkeylen;
  USHORT rsn_keymgmtset;
  UCHAR rsn_param2;
  USHORT rsn_caps;
} ieee80211_rsnparms;
static_assert(sizeof(ieee80211_rsnparms) == 24, "RSN parameter record");

// ----- Receive status and statistics ---------------------------------------------------------------------------
#define IEEE80211_RX_MIC_ERROR 0x00000002
#define IEEE80211_RX_DECRYPT_ERROR 0x00000004
#define IEEE80211_RX_SW_DECRYPT 0x00000200

struct ieee80211_rx_status {
  ULONG rs_flags;  // the receive path's status flags; the ciphers read the bits above
};

// Positions in each block of the vap's receive statistics `iv_rx_stats`.
enum ieee80211_rx_stat {
  IEEE80211_RXS_DECRYPTED = 12,
  IEEE80211_RXS_DECAP_DROPPED = 13,
  IEEE80211_RXS_WEP_ERRORS = 14,
  IEEE80211_RXS_TKIP_REPLAYS = 15,
  IEEE80211_RXS_TKIP_FORMAT = 16,
  IEEE80211_RXS_TKIP_MIC = 17,
  IEEE80211_RXS_TKIP_DECRYPT = 18,
  IEEE80211_RXS_CCMP_REPLAYS = 19,
  IEEE80211_RXS_CCMP_FORMAT = 20,
  IEEE80211_RXS_CCMP_DECRYPT = 21,
  IEEE80211_RXS_WAPI_REPLAYS = 22,
  IEEE80211_RXS_WAPI_MIC = 23,
  IEEE80211_RXS_TOO_SHORT = 25,
  IEEE80211_RXS_TKIP_COUNTERMEASURES = 26,
  IEEE80211_RXS_COUNT = 27,
};
#define IEEE80211_RXS_UNICAST 0
#define IEEE80211_RXS_MULTICAST 1

typedef struct ieee80211_crypto_stats {
  ULONG is_tx_nodefkey;        // no default transmit key
  ULONG is_tx_noheadroom;      // headroom too small for the cipher header
  ULONG is_tx_nokey;           // transmit with no key set (none cipher)
  ULONG is_crypto_nomem;       // cipher context not allocated
  ULONG is_crypto_tkip;        // software TKIP encryptions
  ULONG is_crypto_tkipenmic;   // software Michael computations
  ULONG is_crypto_tkipcm;      // frames dropped under TKIP countermeasures
  ULONG is_crypto_ccmp;        // software CCMP operations
  ULONG is_crypto_wep;         // software WEP operations
  ULONG is_crypto_setkey_cipher;  // key rejected by its cipher
  ULONG is_crypto_setkey_nokey;   // key without index at set
  ULONG is_crypto_delkey;         // target did not delete a key
  ULONG is_crypto_badcipher;      // invalid cipher at new key
  ULONG is_crypto_attachfail;     // cipher attach failed
  ULONG is_crypto_swfallback;     // no target key index, fall-back to software
  ULONG is_crypto_keyfail;        // cipher set-up failed
} ieee80211_crypto_stats;

typedef struct ieee80211_node_crypto_stats {
  ULONG ns_rx_noprivacy;
  ULONG ns_rx_wepfail;
  ULONG ns_rx_tkipmic;
  ULONG ns_rx_ccmpmic;
  ULONG ns_rx_wpimic;
  ULONG ns_rx_tkipicv;
} ieee80211_node_crypto_stats;

typedef struct ieee80211_mic_failure {
  USHORT count;
  ULONG time;  // milliseconds of system up time of the last counted failure
} ieee80211_mic_failure;

// ----- Template and key record ---------------------------------------------------------------------------------
struct ieee80211_cipher {
  const char* cip_name;
  ULONG cip_cipher;
  ULONG cip_header;
  ULONG cip_trailer;
  ULONG cip_miclen;
  void* (*cip_attach)(ieee80211_vap* vap, ieee80211_key* key);
  void (*cip_detach)(ieee80211_key* key);
  int (*cip_setkey)(ieee80211_key* key);
  int (*cip_encap)(ieee80211_key* key, cipher_buf* buf, UCHAR keyid);
  int (*cip_decap)(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);
  int (*cip_enmic)(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv);
  int (*cip_demic)(ieee80211_key* key, cipher_buf* buf, int hdrlen, int force, ieee80211_rx_status* rs);
};

typedef struct ieee80211_key {
  UCHAR wk_keylen;
  USHORT wk_flags;
  ULONG wk_valid;
  USHORT wk_keyix;
  UCHAR wk_key[IEEE80211_KEYBUF_SIZE + IEEE80211_MICBUF_SIZE];
  UCHAR wk_wapi_rxpn[16];
  ULONG wk_wapi_txpn[4];
  ULONGLONG wk_keyrsc[IEEE80211_TID_SIZE];
  ULONGLONG wk_pn_candidate[IEEE80211_TID_SIZE];
  ULONGLONG wk_last_pn;
  ULONGLONG wk_keytsc;
  const ieee80211_cipher* wk_cipher;
  void* wk_private;
  USHORT wk_keyid;
  // Packet numbers accepted without moving `wk_keyrsc` (0 = free slot); the key API clears them with the
  // receive counters whenever it installs key material.
  ULONGLONG wk_pn_unconfirmed[IEEE80211_TID_SIZE][IEEE80211_PN_UNCONFIRMED_MAX];
  // Whether the key as it stands was handed to the device below and the device still holds it (1), so a request
  // to install the same key again may be answered without sending it. Cleared whenever the device drops it: the
  // key's record is deleted, or the peer or vdev that held it in the device goes.
  LONG wk_installed;
} ieee80211_key;
// The TKIP Michael keys follow the key proper in `wk_key`.
static inline UCHAR* ieee80211_key_txmic(ieee80211_key* k) { return k->wk_key + IEEE80211_KEYBUF_SIZE; }
static inline UCHAR* ieee80211_key_rxmic(ieee80211_key* k) { return k->wk_key + IEEE80211_KEYBUF_SIZE + 8; }

// Shared no-operation routine of the templates ("return 1"), in the two forms the enmic and demic slots take.
int ieee80211_cipher_nop_ok(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv);
int ieee80211_cipher_nop_ok(ieee80211_key* key, cipher_buf* buf, int hdrlen, int force, ieee80211_rx_status* rs);

// ----- Registration --------------------------------------------------------------------------------------------
void ieee80211_crypto_register(ieee80211_radio* ic, const ieee80211_cipher* cip);
void ieee80211_crypto_unregister(ieee80211_radio* ic, const ieee80211_cipher* cip);
void ieee80211_crypto_register_all(ieee80211_radio* ic);
void ieee80211_crypto_unregister_all(ieee80211_radio* ic);
int ieee80211_crypto_cipher_supported(const ieee80211_radio* ic, ULONG cipher);
ULONG ieee80211_cipher_to_capability(ULONG cipher);
const char* ieee80211_cipher_name(ULONG cipher);  // print name; "" for ids without one
extern const ieee80211_cipher ieee80211_cipher_none;

// ----- Vap attach and the key life cycle ------------------------------------------------------------------------
void ieee80211_crypto_vattach(ieee80211_vap* vap);
void ieee80211_crypto_vdetach(ieee80211_vap* vap);
void ieee80211_crypto_clear_vap_keys(ieee80211_vap* vap);
// The device dropped the vap's default keys (the peer or vdev that held them went): the host's records stay, and
// the next install of the same key goes down again.
void ieee80211_crypto_vap_keys_dropped(ieee80211_vap* vap);
int _ieee80211_crypto_newkey(ieee80211_vap* vap, ULONG cipher, ULONG flags, ieee80211_key* key);
int _ieee80211_crypto_setkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni);
int _ieee80211_crypto_delkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
int ieee80211_crypto_newkey(ieee80211_vap* vap, ULONG cipher, ULONG flags, ieee80211_key* key);
int ieee80211_crypto_setkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni);
int ieee80211_crypto_delkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
void ieee80211_crypto_resetkey(ieee80211_vap* vap, ieee80211_key* key);

// ----- Frame paths ---------------------------------------------------------------------------------------------
ieee80211_key* ieee80211_crypto_encap(ieee80211_node* ni, cipher_buf* buf);
ieee80211_key* ieee80211_crypto_decap(ieee80211_node* ni, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs);

// ----- Notifications through the vap's misc tables ----------------------------------------------------------------
void ieee80211_notify_michael_failure(ieee80211_vap* vap, const UCHAR* frame, USHORT keyix);
void ieee80211_notify_replay_failure(ieee80211_vap* vap, const UCHAR* frame, const ieee80211_key* key,
                                     ULONGLONG counter);

// ----- Small services ------------------------------------------------------------------------------------------
// 802.11 header length: 24, 30 with both DS bits, +2 for QoS data. The frame must hold 2 bytes.
int ieee80211_hdrsize(const void* frame);
// Header length the cipher header follows: hdrsize rounded up to 4 when the radio pads headers.
int ieee80211_crypto_hdrspace(const ieee80211_radio* ic, const void* frame);
void wlan_get_default_key_lengths(ieee80211_vap* vap, ULONG* group, ULONG* unicast);
int wlan_set_pdev_crypto_param(ieee80211_vap* vap, ULONG value);

// Allocation through the radio's allocator instance.
void* ieee80211_crypto_alloc(ieee80211_radio* ic, SIZE_T size);
void ieee80211_crypto_free(ieee80211_radio* ic, void* p);
// Driver log call at level 0 for the framework's and ciphers' error lines.
void ieee80211_crypto_log0(const char* prefix, const char* fmt, ...);
// Milliseconds of system up time.
ULONG ieee80211_crypto_uptime_ms();

// The debug-print call sites (IEEE80211_DPRINTF) come from debug_print.h.
#define IEEE80211_NOTE_MAC(vap, cat, mac, ...)                                  \
  do {                                                                          \
    if ((vap) != nullptr && ((vap)->iv_debug & (1ULL << (cat))) != 0)           \
      ieee80211_vap_note_mac((vap), 1, (cat), __func__, (mac), __VA_ARGS__);    \
  } while (0)

// ----- Small frame helpers shared by the ciphers (the frame's first 24 bytes are known to be present) ----------
#define IEEE80211_FC0_TYPE_MASK 0x0C
#define IEEE80211_FC0_TYPE_MGT 0x00
#define IEEE80211_FC0_TYPE_CTL 0x04
#define IEEE80211_FC1_DIR_MASK 0x03
#define IEEE80211_FC1_DIR_DSTODS 0x03
#define IEEE80211_FC1_MORE_FRAG 0x04
#define IEEE80211_FC1_PROTECTED 0x40

static inline bool ieee80211_is_qos_data(const UCHAR* wh) { return (wh[0] & 0x8C) == 0x88; }
static inline bool ieee80211_is_4addr(const UCHAR* wh) {
  return (wh[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS;
}
static inline bool ieee80211_is_group(const UCHAR* addr) { return (addr[0] & 0x01) != 0; }
static inline const UCHAR* ieee80211_addr1(const UCHAR* wh) { return wh + 4; }
static inline const UCHAR* ieee80211_addr2(const UCHAR* wh) { return wh + 10; }
static inline const UCHAR* ieee80211_addr3(const UCHAR* wh) { return wh + 16; }
// A protected disassociation, deauthentication or action frame.
static inline bool ieee80211_is_robust_mgmt(const UCHAR* wh) {
  if ((wh[0] & IEEE80211_FC0_TYPE_MASK) != IEEE80211_FC0_TYPE_MGT || (wh[1] & IEEE80211_FC1_PROTECTED) == 0)
    return false;
  UCHAR subtype = wh[0] & 0xF0;
  return subtype == 0xA0 || subtype == 0xC0 || subtype == 0xD0;
}
// TID index of a received frame: the QoS TID of a QoS data frame, IEEE80211_NONQOS_TID otherwise. The header
// (ieee80211_hdrsize bytes) must be present.
static inline int ieee80211_crypto_tid(const UCHAR* wh) {
  if (!ieee80211_is_qos_data(wh)) return IEEE80211_NONQOS_TID;
  return wh[ieee80211_is_4addr(wh) ? 30 : 24] & 0x0F;
}
