// WEP: IV selection, software RC4 with the CRC-32 ICV, and the header handling of the "WEP" template.
#include "umac/core/wep.h"

#include "umac/core/cipher_common.h"
#include "umac/core/rc4.h"
#include "umac/core/tkip.h"

namespace {

// Builds and removes the WEP header and, for keys flagged for software, runs RC4 with the ICV on
// the host. On send, wep_encap picks an IV that is not weak, writes it into the frame and then
// calls wep_encrypt, which reads it back from there to form the RC4 key. On receive, wep_decap
// decrypts first and strips afterwards, since the IV and the ICV must still be in place. The
// per-key context holds the IV counter, and the template at the end links these functions to the
// crypto layer.
void wep_ask_offload(ieee80211_radio* ic) {
  if (ic != nullptr && ic->ic_crypto_offload_mode != nullptr) (void)ic->ic_crypto_offload_mode(ic);
}

// RC4 key: the 3 IV bytes, then the key proper.
ULONG wep_rc4_key(const ieee80211_key* key, const UCHAR* ivp, UCHAR out[3 + IEEE80211_KEYBUF_SIZE]) {
  // The length is capped at the size of the key buffer, so the copy behind the 3 IV bytes stays
  // within out.
  ULONG keylen = key->wk_keylen > IEEE80211_KEYBUF_SIZE ? IEEE80211_KEYBUF_SIZE : key->wk_keylen;
  out[0] = ivp[0];
  out[1] = ivp[1];
  out[2] = ivp[2];
  std::memcpy(out + 3, key->wk_key, keylen);
  return 3 + keylen;
}

}  // namespace

// The shared context helpers see a context through cipher_ctx_head, so the vap and radio pointers
// must keep these offsets in both structs.
static_assert(offsetof(wep_ctx, wc_vap) == offsetof(cipher_ctx_head, vap) &&
                  offsetof(wep_ctx, wc_ic) == offsetof(cipher_ctx_head, ic),
              "WEP context begins with vap and radio");
static_assert(offsetof(tkip_ctx, tc_vap) == offsetof(cipher_ctx_head, vap) &&
                  offsetof(tkip_ctx, tc_ic) == offsetof(cipher_ctx_head, ic),
              "TKIP context begins with vap and radio");

BOOLEAN wep_iv_is_weak(ULONG iv) {
  // b0 is the first IV byte on the air. Bits 24 to 31 of the counter are ignored.
  UCHAR b0 = (UCHAR)iv, b1 = (UCHAR)(iv >> 8), b2 = (UCHAR)(iv >> 16);
  UCHAR s = (UCHAR)(b0 + b1);
  // For example 0x00FF03 has b0 = 3 and b1 = 0xFF and is weak, as are the twelve values after it.
  if (b1 == 0xFF && b0 >= 3 && b0 <= 15) return TRUE;
  if (s == 1 && (b2 <= 10 || b2 == 0xFF)) return TRUE;
  // The byte sum is compared modulo 256: for 0xFC0101, b0 + b1 = 2 and 0xFE - 0xFC = 2, so it is
  // weak.
  if (s == (UCHAR)(0xFE - b2) && b2 >= 0xF2 && b2 <= 0xFE && b2 != 0xFD) return TRUE;
  return FALSE;
}

void* wep_attach(ieee80211_vap* vap, ieee80211_key*) { return cipher_ctx_alloc(vap, sizeof(wep_ctx), nullptr); }

// Shared by WEP and TKIP: the key's template (still the one whose context this is) tells the context's size.
void cipher_detach(ieee80211_key* key) {
  SIZE_T size = key->wk_cipher == &ieee80211_cipher_tkip ? sizeof(tkip_ctx) : sizeof(wep_ctx);
  cipher_ctx_free(key, size, nullptr, "cipher_detach");
}

int wep_setkey(ieee80211_key* key) {
  // Returns 1 for a usable length, from 5 bytes up to the key buffer's size, and 0 otherwise.
  return key->wk_keylen >= 5 && key->wk_keylen <= IEEE80211_KEYBUF_SIZE ? 1 : 0;
}

int wep_encrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen) {
  // The context is used without a null test, so the key must be attached; wep_encap checks this
  // before it calls.
  wep_ctx* ctx = (wep_ctx*)key->wk_private;
  ctx->wc_vap->iv_crypto_stats.is_crypto_wep++;
  ULONG total = cipher_buf_length(buf);
  if (buf->len < (ULONG)hdrlen + WEP_HEADER_LEN || key->wk_keylen == 0) return 0;
  UCHAR rc4key[3 + IEEE80211_KEYBUF_SIZE];
  ULONG klen = wep_rc4_key(key, buf->data + hdrlen, rc4key);
  // The IV stays in clear and encryption starts behind it. With a 24-byte header and 96 bytes in
  // total, 68 are covered. The RC4 helper reports success as 0, which is turned into 1 below.
  int rc = rc4_encrypt_icv(rc4key, klen, buf, hdrlen + WEP_HEADER_LEN, total - hdrlen - WEP_HEADER_LEN);
  RtlZeroMemory(rc4key, sizeof(rc4key));
  return rc == 0 ? 1 : 0;
}

int wep_decrypt(ieee80211_key* key, cipher_buf* buf, int hdrlen) {
  wep_ctx* ctx = (wep_ctx*)key->wk_private;
  ctx->wc_vap->iv_crypto_stats.is_crypto_wep++;
  ULONG total = cipher_buf_length(buf);
  // The IV must lie in the first buffer, while the ICV may be in a later one, so that part is
  // tested against the length of the whole chain.
  if (buf->len < (ULONG)hdrlen + WEP_HEADER_LEN || total < (ULONG)hdrlen + WEP_HEADER_LEN + WEP_TRAILER_LEN ||
      key->wk_keylen == 0)
    return 0;
  UCHAR rc4key[3 + IEEE80211_KEYBUF_SIZE];
  ULONG klen = wep_rc4_key(key, buf->data + hdrlen, rc4key);
  // The ICV is not counted as payload: 100 bytes in total with a 24-byte header leave 100 - 24 - 4
  // - 4 = 68.
  int rc = rc4_decrypt_icv(rc4key, klen, buf, hdrlen + WEP_HEADER_LEN,
                           total - hdrlen - WEP_HEADER_LEN - WEP_TRAILER_LEN);
  RtlZeroMemory(rc4key, sizeof(rc4key));
  return rc == 0 ? 1 : 0;
}

int wep_encap(ieee80211_key* key, cipher_buf* buf, UCHAR keyid) {
  wep_ctx* ctx = (wep_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 24 || buf->len < (ULONG)ieee80211_hdrsize(buf->data)) return 0;
  int hdrlen = ieee80211_crypto_hdrspace(ctx->wc_ic, buf->data);
  if (buf->len < (ULONG)hdrlen) return 0;
  bool sw = (key->wk_flags & KEY_FLAG_SW_ENCRYPT) != 0;
  // Refuse a frame that cannot take the IV (or, in software, the ICV) before the IV counter moves.
  if (cipher_buf_headroom(buf) < WEP_HEADER_LEN) return 0;
  // The ICV goes behind the last buffer of the chain, so the room is needed there, and only when
  // the host encrypts.
  if (sw && cipher_buf_tailroom(cipher_buf_last(buf)) < WEP_TRAILER_LEN) return 0;

  UCHAR* wh = cipher_open_header(buf, hdrlen, WEP_HEADER_LEN);
  ULONG iv = ctx->wc_iv;
  // Starting from 0x00FF03 the search passes 13 weak values and uses 0x00FF10. The bound ends the
  // loop after at most one round of the 24-bit space.
  for (ULONG skipped = 0; skipped < 0xFFFFFF && wep_iv_is_weak(iv); ++skipped) ++iv;
  // Storing the value after the one used makes the next frame start its search there. The counter
  // runs past 24 bits, but only the low 24 are written, so the on-air IV wraps to 0.
  ctx->wc_iv = iv + 1;
  UCHAR* ivp = wh + hdrlen;
  ivp[0] = (UCHAR)iv;
  ivp[1] = (UCHAR)(iv >> 8);
  ivp[2] = (UCHAR)(iv >> 16);
  ivp[3] = keyid;
  // This must follow the IV writes above, because wep_encrypt takes the first three bytes of its
  // RC4 key from the frame.
  if (sw && !wep_encrypt(key, buf, hdrlen)) return 0;
  if ((wh[0] & 0xFC) == 0xB0) wep_ask_offload(ctx->wc_ic);  // authentication frames: the target encrypts them
  return 1;
}

int wep_decap(ieee80211_key* key, cipher_buf* buf, int hdrlen, ieee80211_rx_status* rs) {
  wep_ctx* ctx = (wep_ctx*)key->wk_private;
  if (ctx == nullptr || buf->len < 10) return 0;
  ieee80211_vap* vap = ctx->wc_vap;
  UCHAR* wh = buf->data;
  ULONGLONG* block = ieee80211_crypto_rx_block(vap, wh);
  if (!cipher_frame_fits(buf, hdrlen, WEP_HEADER_LEN, WEP_HEADER_LEN + WEP_TRAILER_LEN)) {
    block[IEEE80211_RXS_TOO_SHORT]++;
    return 0;
  }
  // An error already reported with the frame ends it here, before any software decryption, and is
  // counted for both the vap and the node.
  if (rs != nullptr && (rs->rs_flags & IEEE80211_RX_DECRYPT_ERROR) != 0) {
    block[IEEE80211_RXS_WEP_ERRORS]++;
    ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_wepfail);
    return 0;
  }
  // Without the software flag the payload is taken as already decrypted, and only the header and
  // trailer are removed below.
  if ((key->wk_flags & KEY_FLAG_SW_DECRYPT) != 0 && !wep_decrypt(key, buf, hdrlen)) {
    IEEE80211_NOTE_MAC(vap, IEEE80211_MSG_CRYPTO, ieee80211_addr2(wh), "WEP ICV mismatch on decrypt.\n");
    block[IEEE80211_RXS_WEP_ERRORS]++;
    ieee80211_crypto_count_node(vap, wh, &ieee80211_node_crypto_stats::ns_rx_wepfail);
    return 0;
  }
  // The ICV ends the frame: it is taken from the end of the chain, not from the first buffer.
  cipher_strip(buf, hdrlen, WEP_HEADER_LEN, WEP_TRAILER_LEN);
  return 1;
}

// The detach slot is the function shared with TKIP, which picks the context size from the key's
// template.
const ieee80211_cipher ieee80211_cipher_wep = {
    "WEP", IEEE80211_CIPHER_WEP, WEP_HEADER_LEN, WEP_TRAILER_LEN, 0, wep_attach, cipher_detach, wep_setkey,
    wep_encap, wep_decap, ieee80211_cipher_nop_ok, ieee80211_cipher_nop_ok,
};

void wep_register(ieee80211_radio* ic) { ieee80211_crypto_register(ic, &ieee80211_cipher_wep); }
void wep_unregister(ieee80211_radio* ic) { ieee80211_crypto_unregister(ic, &ieee80211_cipher_wep); }
