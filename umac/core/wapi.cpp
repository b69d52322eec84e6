// WAPI packet numbers and WPI header handling.
#include "umac/core/wapi.h"

#include "umac/core/cipher_common.h"

namespace {

// Keeps the 128-bit WAPI packet numbers and writes, checks and strips the 18-byte WPI header.
// wlan_wapi_set_key_pn gives both directions of a key their starting number, encap advances the
// send number and writes it into the frame, and decap compares the received number with the last
// one accepted. The lowest bit tells the sender's side: an access point starts odd, other modes
// start even, and steps of 2 preserve that. The crypto layer reaches these functions through the
// template registered at the end.
LONG g_wpi_attached = 0;

void wapi_initial_pn(const ieee80211_vap* vap, UCHAR pn[WPI_PN_LEN]) {
  for (int i = 0; i < WPI_PN_LEN; i += 2) {
    pn[i] = 0x5C;
    pn[i + 1] = 0x36;
  }
  // The last byte is the least significant: 0x37 makes an access point's number odd, while the
  // 0x36 left for other modes is even.
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) pn[WPI_PN_LEN - 1] = 0x37;
}

}  // namespace

LONG wpi_sms4_attach_count() { return ReadAcquire(&g_wpi_attached); }

void* wpi_sms4_attach(ieee80211_vap* vap, ieee80211_key*) {
  return cipher_ctx_alloc(vap, sizeof(wpi_ctx), &g_wpi_attached);
}

void wpi_sms4_detach(ieee80211_key* key) { cipher_ctx_free(key, sizeof(wpi_ctx), &g_wpi_attached, "wpi_sms4_detach"); }

int wpi_sms4_setkey(ieee80211_key* key) {
  wpi_ctx* ctx = (wpi_ctx*)key->wk_private;
  // Returns 0 for a key that is not 16 bytes long. The context may still be null here, so the
  // trace tolerates it.
  if (key->wk_keylen != 16) {
    IEEE80211_DPRINTF(ctx ? ctx->wpc_vap : nullptr, IEEE80211_MSG_CRYPTO, "Invalid key length %u, expecting %u.\n",
                      (ULONG)key->wk_keylen, 16u);
    return 0;
  }
  key->wk_keytsc = 1;
  return 1;
}

void wlan_wapi_set_key_pn(ieee80211_vap* vap, ieee80211_key* key) {
  UCHAR pn[WPI_PN_LEN];
  wapi_initial_pn(vap, pn);
  std::memcpy(key->wk_wapi_rxpn, pn, WPI_PN_LEN);
  // Each word takes four bytes with the most significant first, and word 3 is the lowest. Bytes 12
  // to 15 give 0x5C365C36, or 0x5C365C37 on an access point.
  for (int w = 0; w < 4; ++w)
    key->wk_wapi_txpn[w] = ((ULONG)pn[4 * w] << 24) | ((ULONG)pn[4 * w + 1] << 16) | ((ULONG)pn[4 * w + 2] << 8) |
                           (ULONG)pn[4 * w + 3];
}

void wlan_wapi_pn_add(ULONG* words, ULONG addend, int count) {
  ULONG carry = 0;
  for (int i = count - 1; i >= 0; --i) {
    // The 64-bit sum keeps the carry: 0xFFFFFFFF plus 2 leaves 1 in the last word and carries 1
    // into the word before it. A carry out of word 0 is dropped.
    ULONGLONG sum = (ULONGLONG)words[i] + (i == count - 1 ? addend : 0) + carry;
    words[i] = (ULONG)sum;
    carry = (ULONG)(sum >> 32);
  }
}

int wpi_sms4_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid) {
  wpi_ctx* ctx = (wpi_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(buf->data)) return 0;
  int hdrlen = ieee80211_crypto_hdrspace(ctx->wpc_ic, buf->data);
  // A frame that cannot take the WPI header is refused before its packet number is spent.
  if (buf->len < (ULONG)hdrlen || cipher_buf_headroom(buf) < WPI_HEADER_LEN) return 0;
  // Unicast steps by 2 to keep the sender's parity; group frames step by 1, and decap does not
  // check parity on those at a station.
  wlan_wapi_pn_add(key->wk_wapi_txpn, ieee80211_is_group(ieee80211_addr1(buf->data)) ? 1 : 2, 4);
  UCHAR* wh = cipher_open_header(buf, hdrlen, WPI_HEADER_LEN);
  UCHAR* hp = wh + hdrlen;
  // The key index sits in the top two bits of keyid, so 0x40 is written as 1.
  hp[0] = (UCHAR)(keyid >> 6);
  hp[1] = 0;
  for (int i = 0; i < WPI_PN_LEN; ++i) {
    int w = 3 - i / 4;  // least significant word last in the array, least significant byte first on the air
    hp[2 + i] = (UCHAR)(key->wk_wapi_txpn[w] >> (8 * (i % 4)));
  }
  key->wk_keytsc++;
  return 1;
}

int wpi_sms4_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs) {
  wpi_ctx* ctx = (wpi_ctx*)key->wk_private;
  // Ten bytes reach to the end of the first address, which the code below reads.
  if (ctx == nullptr || buf->len < 10) return 0;
  ieee80211_vap* vap = ctx->wpc_vap;
  UCHAR* wh = buf->data;
  ULONGLONG* block = ieee80211_crypto_rx_block(vap, wh);
  if (!cipher_frame_fits(buf, hdrlen, WPI_HEADER_LEN, WPI_HEADER_LEN + WPI_MIC_LEN)) {
    block[IEEE80211_RXS_TOO_SHORT]++;
    return 0;
  }
  if (rs != nullptr && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR) != 0) {
    block[IEEE80211_RXS_WAPI_MIC]++;
    ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_wpimic);
    return 0;
  }
  const UCHAR* hp = wh + hdrlen;
  UCHAR pn[WPI_PN_LEN];  // most significant byte first
  // Reversing the on-air order puts the most significant byte first, so memcmp orders the numbers
  // by value. hp[2] becomes pn[15].
  for (int i = 0; i < WPI_PN_LEN; ++i) pn[i] = hp[2 + WPI_PN_LEN - 1 - i];
  // An equal number is refused as well; the received number must be strictly greater than the last
  // one accepted.
  if (std::memcmp(pn, key->wk_wapi_rxpn, WPI_PN_LEN) <= 0) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr1(wh), "WAPI IV replay attack.\n");
    block[IEEE80211_RXS_WAPI_REPLAYS]++;
    return 0;
  }
  bool odd = (pn[WPI_PN_LEN - 1] & 1) != 0;
  // An access point takes even numbers only, and a station needs odd ones on unicast. A frame
  // carrying the receiver's own parity is therefore refused.
  if (vap->iv_opmode == IEEE80211_M_HOSTAP) {
    if (odd) {
      IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "AP WAPI IV is even.\n");
      return 0;
    }
  } else if (!ieee80211_is_group(ieee80211_addr1(wh)) && !odd) {
    IEEE80211_DPRINTF(vap, IEEE80211_MSG_CRYPTO, "STA WAPI IV is odd.\n");
    return 0;
  }
  // The stored number moves only after every check has passed, so a refused frame cannot push it
  // forward.
  std::memcpy(key->wk_wapi_rxpn, pn, WPI_PN_LEN);
  int tid = ieee80211_crypto_tid(wh);
  cipher_strip(buf, hdrlen, WPI_HEADER_LEN, WPI_MIC_LEN);
  key->wk_keyrsc[tid]++;
  return 1;
}

const ieee80211_cipher ieee80211_cipher_wpi_sms4 = {
    "WPI_SMS4", IEEE80211_CIPHER_WAPI, WPI_HEADER_LEN, WPI_MIC_LEN, 0, wpi_sms4_attach, wpi_sms4_detach,
    wpi_sms4_setkey, wpi_sms4_encap, wpi_sms4_decap, ieee80211_cipher_nop_ok, ieee80211_cipher_nop_ok,
};

void wpi_sms4_register(ieee80211_radio* ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_wpi_sms4); }
void wpi_sms4_unregister(ieee80211_radio* ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_wpi_sms4); }
