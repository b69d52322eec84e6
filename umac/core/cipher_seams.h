// The parts of the key, vap, node, radio and frame-buffer records that the software ciphers touch.
//
// seam: completed by the cipher framework / key API. The cipher framework (key records and cipher templates),
// the vap, node and radio records, the vap debug printers and the wbuf buffer handles are not built yet. This
// header defines each record only as far as the ciphers read or write it, with the field names those records
// will carry, so that the cipher code compiles unchanged once the real records replace these definitions.
// Everything here that belongs to another subsystem is marked "seam"; cipher_seams.cpp holds the stand-in
// routines.
#pragma once

#include "platform/kernel/kernel.h"

// The vap, node and radio records here live in their own namespace: the real records are being built beside
// the ciphers in this library, and two different records under one name in one program would be an error.
// Replacing this seam means deleting these definitions and including the real headers instead.
namespace crypto_seam {
struct ieee80211_radio;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_misc_event_table;
}  // namespace crypto_seam
using crypto_seam::ieee80211_misc_event_table;
using crypto_seam::ieee80211_node;
using crypto_seam::ieee80211_radio;
using crypto_seam::ieee80211_vap;
struct ieee80211_key;
struct cipher_buf;

// ---------------------------------------------------------------------------------------------------------------
// Cipher ids (seam: owned by the cipher framework).
#define IEEE80211_CIPHER_WEP 0
#define IEEE80211_CIPHER_TKIP 1
#define IEEE80211_CIPHER_AES_OCB 2
#define IEEE80211_CIPHER_AES_CCM 3
#define IEEE80211_CIPHER_WAPI 4
#define IEEE80211_CIPHER_CKIP 5
#define IEEE80211_CIPHER_AES_CMAC 6
#define IEEE80211_CIPHER_NONE 7
#define IEEE80211_CIPHER_MAX 8

// Key flags (`wk_flags`).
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

#define IEEE80211_KEYBUF_SIZE 16
#define IEEE80211_MICBUF_SIZE 16
#define IEEE80211_TID_SIZE 17         // 16 QoS TIDs and one slot for every other frame
#define IEEE80211_NONQOS_TID 16
#define IEEE80211_KEYIX_NONE 0xFFFF
// Packet numbers a key accepted above its receive counter without moving it (the CCMP large-jump rule), kept
// per TID so that none of them is ever accepted a second time.
#define IEEE80211_PN_UNCONFIRMED_MAX 4

#define IEEE80211_ADDR_LEN 6

// Vap operating modes (seam: vap record).
#define IEEE80211_M_IBSS 0
#define IEEE80211_M_STA 1
#define IEEE80211_M_HOSTAP 6

// Vap flag bits the ciphers read (seam: vap record).
#define IEEE80211_F_PRIVACY 0x00000010
#define IEEE80211_F_COUNTERM 0x04000000
#define IEEE80211_FEXT_WAPI_ENABLE 0x00000200  // in `iv_flags_ext2`

// Radio state flag: the target pads the 802.11 header to a multiple of 4 (seam: radio record).
#define IEEE80211_RADIO_STATE_HDR_PAD 0x00080000

// Node flag: the peer sent the vendor advanced-capability element (seam: node record).
#define IEEE80211_NODE_ADV_CAP 0x00000400

// RSN capability bits (seam: RSN parameter record).
#define RSN_CAP_MFP_REQUIRED 0x40
#define RSN_CAP_MFP_CAPABLE 0x80

// Receive status flag bits (seam: receive path record).
#define IEEE80211_RX_MIC_ERROR 0x00000002
#define IEEE80211_RX_DECRYPT_ERROR 0x00000004
#define IEEE80211_RX_SW_DECRYPT 0x00000200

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

// Vap debug categories the ciphers print under (seam: vap debug printers).
#define IEEE80211_MSG_CRYPTO 28
#define IEEE80211_MSG_ANY 63

// ---------------------------------------------------------------------------------------------------------------
// Frame buffer view. seam: completed by the wbuf glue. A frame is a chain of buffers; each buffer has a backing
// store [head, head + size) with its bytes at [data, data + len). Push takes room in front of the first buffer,
// put at the end of the last; pull and trim give bytes back. The ciphers never read or write outside
// [data, data + len) of a buffer without first taking the room with one of these calls.
struct cipher_buf {
  UCHAR* head;
  UCHAR* data;
  ULONG size;
  ULONG len;
  cipher_buf* next;
};

ULONG cipher_buf_headroom(const cipher_buf* b);
ULONG cipher_buf_tailroom(const cipher_buf* b);   // free bytes behind the data of this one buffer
ULONG cipher_buf_length(const cipher_buf* b);     // bytes of the whole chain
cipher_buf* cipher_buf_last(cipher_buf* b);
UCHAR* cipher_buf_push(cipher_buf* b, ULONG n);   // null (nothing changed) without the room
UCHAR* cipher_buf_pull(cipher_buf* b, ULONG n);   // null (nothing changed) when the first buffer is shorter
UCHAR* cipher_buf_put(cipher_buf* b, ULONG n);    // on the last buffer; returns the added bytes, null without room
BOOLEAN cipher_buf_trim(cipher_buf* b, ULONG n);  // from the end of the chain; FALSE (nothing changed) when short
// Copies up to `length` bytes starting `offset` bytes into the chain; returns the bytes copied.
ULONG cipher_buf_copy_out(const cipher_buf* b, ULONG offset, ULONG length, UCHAR* out);

// ---------------------------------------------------------------------------------------------------------------
// Cipher template and key record (seam: completed by the cipher framework; field order as the framework keeps it).
struct ieee80211_rx_status {
  ULONG rs_flags;  // seam: the receive path's status record, flag word only
};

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

struct ieee80211_key {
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
};
// The TKIP Michael keys follow the key proper in `wk_key`.
static inline UCHAR* ieee80211_key_txmic(ieee80211_key* k) { return k->wk_key + IEEE80211_KEYBUF_SIZE; }
static inline UCHAR* ieee80211_key_rxmic(ieee80211_key* k) { return k->wk_key + IEEE80211_KEYBUF_SIZE + 8; }

// Key request of the key API (seam: completed by the key API; the fields the ciphers read).
struct wlan_key_request {
  ULONG wkr_cipher;
  ULONG wkr_direction;
  ULONG wkr_flags;
  ULONG wkr_keylen;
  const UCHAR* wkr_macaddr;
  ULONGLONG wkr_rsc;
  ULONGLONG wkr_tsc;
  ULONG wkr_txmic_offset;
  ULONG wkr_rxmic_offset;
  const UCHAR* wkr_keydata;
  UCHAR wkr_keyix;
};

// Shared no-operation routine of the templates ("return 1"), in the two forms the enmic and demic slots take.
// seam: cipher framework.
int ieee80211_cipher_nop_ok(ieee80211_key* key, cipher_buf* buf, int force, int hdr_has_iv);
int ieee80211_cipher_nop_ok(ieee80211_key* key, cipher_buf* buf, int hdrlen, int force, ieee80211_rx_status* rs);

// ---------------------------------------------------------------------------------------------------------------
// Vap, node and radio (seam: only the fields the ciphers use).
struct ieee80211_crypto_stats {
  ULONG is_tx_nodefkey;        // no default transmit key
  ULONG is_tx_noheadroom;      // headroom too small for the cipher header
  ULONG is_tx_nokey;           // transmit with no key set (none cipher)
  ULONG is_crypto_nomem;       // cipher context not allocated
  ULONG is_crypto_tkip;        // software TKIP encryptions
  ULONG is_crypto_tkipenmic;   // software Michael computations
  ULONG is_crypto_tkipcm;      // frames dropped under TKIP countermeasures
  ULONG is_crypto_ccmp;        // software CCMP operations
  ULONG is_crypto_wep;         // software WEP operations
  ULONG is_crypto_setkey_cipher;
  ULONG is_crypto_setkey_nokey;
  ULONG is_crypto_delkey;
  ULONG is_crypto_badcipher;
  ULONG is_crypto_attachfail;
  ULONG is_crypto_swfallback;
  ULONG is_crypto_keyfail;
};

struct ieee80211_mic_failure {
  USHORT count;
  ULONG time;  // milliseconds of system up time of the last counted failure
};

typedef void (*ieee80211_misc_michael_failure_fn)(void* arg, const UCHAR* frame, USHORT keyix);
typedef void (*ieee80211_misc_replay_failure_fn)(void* arg, const UCHAR* frame, USHORT keyix, ULONGLONG counter);
// seam: vap event tables; only the slots up to the replay-failure routine.
struct crypto_seam::ieee80211_misc_event_table {
  void* misc_vap_pause_resume;
  void* misc_country_changed;
  void* misc_link_speed;
  ieee80211_misc_michael_failure_fn misc_michael_failure;
  ieee80211_misc_replay_failure_fn misc_replay_failure;
};
#define IEEE80211_MAX_MISC_EVENT_HANDLERS 4

struct ieee80211_rsnparms {
  USHORT rsn_caps;  // seam: RSN parameter record, capability word only
};

struct ieee80211_node_crypto_stats {
  ULONG ns_rx_noprivacy;
  ULONG ns_rx_wepfail;
  ULONG ns_rx_tkipmic;
  ULONG ns_rx_ccmpmic;
  ULONG ns_rx_wpimic;
  ULONG ns_rx_tkipicv;
};

struct crypto_seam::ieee80211_node {
  ieee80211_vap* ni_vap;
  UCHAR ni_macaddr[IEEE80211_ADDR_LEN];
  ULONG ni_flags_ext;  // seam: holds IEEE80211_NODE_ADV_CAP
  ieee80211_rsnparms ni_rsn;
  ieee80211_node_crypto_stats ni_stats;
};

#define IEEE80211_SEAM_MAX_NODES 8
struct crypto_seam::ieee80211_radio {
  ULONG ic_state_flags;  // seam: the radio flag word holding IEEE80211_RADIO_STATE_HDR_PAD
  int (*ic_crypto_offload_mode)(ieee80211_radio* ic);
  const ieee80211_cipher* ic_ciphers[IEEE80211_CIPHER_MAX];
  // seam: stands in for the node table; the ciphers only look nodes up by address to count errors on them.
  ieee80211_node* ic_seam_nodes[IEEE80211_SEAM_MAX_NODES];
};

struct crypto_seam::ieee80211_vap {
  ieee80211_radio* iv_ic;
  ULONG iv_opmode;
  ULONG iv_flags;
  ULONG iv_flags_ext2;
  ULONGLONG iv_debug;
  UCHAR iv_sw_decrypt;
  ieee80211_crypto_stats iv_crypto_stats;
  ULONGLONG iv_rx_stats[2][IEEE80211_RXS_COUNT];
  ieee80211_mic_failure iv_mic_failures[2];
  ieee80211_rsnparms iv_rsn;
  ieee80211_key iv_igtk;
  const ieee80211_misc_event_table* iv_misc_event_tables[IEEE80211_MAX_MISC_EVENT_HANDLERS];
  void* iv_misc_event_args[IEEE80211_MAX_MISC_EVENT_HANDLERS];
};

// ---------------------------------------------------------------------------------------------------------------
// Services of other Parts the ciphers call (seam; cipher_seams.cpp).

// 802.11 header length (cipher framework): 24, 30 with both DS bits, +2 for QoS data. The frame must hold 2 bytes.
int ieee80211_hdrsize(const void* frame);
// Header length the cipher header follows: hdrsize rounded up to 4 when the radio pads headers.
int ieee80211_crypto_hdrspace(const ieee80211_radio* ic, const void* frame);
// Template registration in the radio's `ic_ciphers` (cipher framework).
void ieee80211_crypto_register(ieee80211_radio* ic, const ieee80211_cipher* cip);
void ieee80211_crypto_unregister(ieee80211_radio* ic, const ieee80211_cipher* cip);
// Notifications through the vap's misc tables (cipher framework).
void ieee80211_notify_michael_failure(ieee80211_vap* vap, const UCHAR* frame, USHORT keyix);
void ieee80211_notify_replay_failure(ieee80211_vap* vap, const UCHAR* frame, const ieee80211_key* key,
                                     ULONGLONG counter);
// Allocation through the radio's allocator instance (driver core tracked memory).
void* ieee80211_crypto_alloc(ieee80211_radio* ic, SIZE_T size);
void ieee80211_crypto_free(ieee80211_radio* ic, void* p);
// Finds the node of this address in the radio's node table (a referenced node, or null) and releases it.
ieee80211_node* ieee80211_crypto_find_node(ieee80211_radio* ic, const UCHAR* mac);
void ieee80211_crypto_free_node(ieee80211_node* ni);
// Vap debug printers and the driver log call at level 0. seam: the vap debug printers (`ieee80211_vap_dprintf`,
// `ieee80211_vap_note_mac`) and the driver log call replace these; other folders' stand-ins use those names.
void crypto_seam_vap_dprintf(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const char* fmt,
                           ...);
void crypto_seam_vap_note_mac(ieee80211_vap* vap, ULONG level, ULONG category, const char* prefix, const UCHAR* mac,
                            const char* fmt, ...);
void ieee80211_crypto_log0(const char* prefix, const char* fmt, ...);
// Milliseconds of system up time.
ULONG ieee80211_crypto_uptime_ms();

// A caller tests its category before printing.
#define IEEE80211_DPRINTF(vap, cat, ...)                                    \
  do {                                                                      \
    if ((vap) != nullptr && ((vap)->iv_debug & (1ULL << (cat))) != 0)       \
      crypto_seam_vap_dprintf((vap), 1, (cat), __func__, __VA_ARGS__);        \
  } while (0)
#define IEEE80211_NOTE_MAC(vap, cat, mac, ...)                              \
  do {                                                                      \
    if ((vap) != nullptr && ((vap)->iv_debug & (1ULL << (cat))) != 0)       \
      crypto_seam_vap_note_mac((vap), 1, (cat), __func__, (mac), __VA_ARGS__); \
  } while (0)

// ---------------------------------------------------------------------------------------------------------------
// Small frame helpers shared by the ciphers (the frame's first 24 bytes are known to be present).
#define IEEE80211_FC0_TYPE_MASK 0x0C
#define IEEE80211_FC0_TYPE_MGT 0x00
#define IEEE80211_FC1_DIR_MASK 0x03
#define IEEE80211_FC1_DIR_DSTODS 0x03
#define IEEE80211_FC1_MORE_FRAG 0x04
#define IEEE80211_FC1_PROTECTED 0x40

static inline bool ieee80211_is_qos_data(const UCHAR* wh) { return (wh[0] & 0x8C) == 0x88; }
static inline bool ieee80211_is_4addr(const UCHAR* wh) { return (wh[1] & IEEE80211_FC1_DIR_MASK) == IEEE80211_FC1_DIR_DSTODS; }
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
// Receive statistics block of a frame, by the group bit of address 1.
static inline ULONGLONG* ieee80211_crypto_rx_block(ieee80211_vap* vap, const UCHAR* wh) {
  return vap->iv_rx_stats[ieee80211_is_group(ieee80211_addr1(wh)) ? IEEE80211_RXS_MULTICAST : IEEE80211_RXS_UNICAST];
}
// Counts one error on the node of address 2, when the radio knows it.
void ieee80211_crypto_count_node(ieee80211_vap* vap, const UCHAR* wh, ULONG ieee80211_node_crypto_stats::*counter);
