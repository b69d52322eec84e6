// AES-128-CMAC and the vap's integrity group key.
#include "umac/core/cmac.h"

#include "umac/core/vap.h"

namespace {

// Doubling in GF(2^128): shift left one bit, fold the carry back with 0x87.
void cmac_double(const UCHAR in[AES_BLOCK_SIZE], UCHAR out[AES_BLOCK_SIZE]) {
  UCHAR carry = (UCHAR)(in[0] & 0x80);
  for (int i = 0; i < AES_BLOCK_SIZE - 1; ++i) out[i] = (UCHAR)((in[i] << 1) | (in[i + 1] >> 7));
  out[AES_BLOCK_SIZE - 1] = (UCHAR)(in[AES_BLOCK_SIZE - 1] << 1);
  if (carry) out[AES_BLOCK_SIZE - 1] ^= 0x87;
}

void cmac_block(aes_cmac_state* st, const UCHAR* block) {
  for (int i = 0; i < AES_BLOCK_SIZE; ++i) st->x[i] ^= block[i];
  aes_encrypt(st->ctx, st->x, st->x);
}

}  // namespace

void aes_cmac_init(aes_cmac_state* st, const aes_context* ctx) {
  std::memset(st, 0, sizeof(*st));
  st->ctx = ctx;
  UCHAR l[AES_BLOCK_SIZE] = {};
  aes_encrypt(ctx, l, l);
  cmac_double(l, st->k1);
  cmac_double(st->k1, st->k2);
  RtlZeroMemory(l, sizeof(l));
}

void aes_cmac_update(aes_cmac_state* st, const UCHAR* data, SIZE_T len) {
  while (len > 0) {
    // A full buffer is processed only once more data follows: the last block takes a subkey.
    if (st->buflen == AES_BLOCK_SIZE) {
      cmac_block(st, st->buf);
      st->buflen = 0;
    }
    SIZE_T take = AES_BLOCK_SIZE - st->buflen;
    if (take > len) take = len;
    std::memcpy(st->buf + st->buflen, data, take);
    st->buflen += (ULONG)take;
    data += take;
    len -= take;
  }
}

void aes_cmac_final(aes_cmac_state* st, UCHAR tag[AES_BLOCK_SIZE]) {
  UCHAR last[AES_BLOCK_SIZE];
  if (st->buflen == AES_BLOCK_SIZE) {
    for (int i = 0; i < AES_BLOCK_SIZE; ++i) last[i] = (UCHAR)(st->buf[i] ^ st->k1[i]);
  } else {
    std::memset(last, 0, sizeof(last));
    std::memcpy(last, st->buf, st->buflen);
    last[st->buflen] = 0x80;
    for (int i = 0; i < AES_BLOCK_SIZE; ++i) last[i] ^= st->k2[i];
  }
  cmac_block(st, last);
  std::memcpy(tag, st->x, AES_BLOCK_SIZE);
  RtlZeroMemory(st, sizeof(*st));
}

void aes_cmac(const aes_context* ctx, const UCHAR* msg, SIZE_T len, UCHAR tag[AES_BLOCK_SIZE]) {
  aes_cmac_state st;
  aes_cmac_init(&st, ctx);
  aes_cmac_update(&st, msg, len);
  aes_cmac_final(&st, tag);
}

int ieee80211_cmac_calc_mic(const ieee80211_key* key, const UCHAR* aad, const UCHAR* body, ULONG length,
                            UCHAR mic[8]) {
  const aes_context* ctx = (const aes_context*)key->wk_private;
  if (ctx == nullptr || ctx->rounds == 0 || length < 8) {
    std::memset(mic, 0, 8);
    return 0;
  }
  static const UCHAR kZeroMic[8] = {};
  aes_cmac_state st;
  aes_cmac_init(&st, ctx);
  aes_cmac_update(&st, aad, 20);
  aes_cmac_update(&st, body, length - 8);
  aes_cmac_update(&st, kZeroMic, sizeof(kZeroMic));
  UCHAR tag[AES_BLOCK_SIZE];
  aes_cmac_final(&st, tag);
  std::memcpy(mic, tag, 8);
  return 1;
}

namespace {

constexpr ULONG kIgtkLength = 16;

NTSTATUS store_igtk(ieee80211_vap* vap, USHORT keyid, ULONG keylen, ULONGLONG rx_ipn, ULONGLONG tx_ipn,
                    const UCHAR* keydata, bool from_key_api) {
  // BIP is AES-128-CMAC under key id 4 or 5: anything else would check frames under a key schedule that is not
  // the cipher's (a short key gives no rounds at all).
  if ((keyid != 4 && keyid != 5) || keylen != kIgtkLength || keydata == nullptr) return STATUS_INVALID_PARAMETER;
  ieee80211_key* k = &vap->iv_igtk;
  // The key in use installed again (a replayed group-key message makes the supplicant ask for that) keeps its
  // packet numbers: starting them over would take protected frames heard before once more. The firmware's report
  // after a sleep carries the counter it kept, which stands.
  if (from_key_api && k->wk_valid && k->wk_keyix == keyid && k->wk_keylen == keylen &&
      std::memcmp(k->wk_key, keydata, keylen) == 0) {
    k->wk_flags |= KEY_FLAG_GROUP | KEY_FLAG_MGMT;
    return STATUS_SUCCESS;
  }
  k->wk_valid = 0;
  k->wk_keylen = (UCHAR)keylen;
  k->wk_keyix = keyid;
  RtlZeroMemory(k->wk_key, sizeof(k->wk_key));
  if (keylen > 0) std::memcpy(k->wk_key, keydata, keylen);
  k->wk_keyrsc[0] = rx_ipn;
  k->wk_keytsc = tx_ipn;
  if (from_key_api) k->wk_flags |= KEY_FLAG_GROUP | KEY_FLAG_MGMT;
  if (k->wk_private == nullptr) {
    k->wk_private = ieee80211_crypto_alloc(vap->iv_ic, sizeof(aes_context));
    if (k->wk_private == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  }
  aes_set_key((aes_context*)k->wk_private, k->wk_key, (int)(keylen * 8));
  k->wk_valid = 1;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS ieee80211_set_igtk(ieee80211_vap* vap, USHORT keyid, const wlan_key_request* req) {
  return store_igtk(vap, keyid, req->wkr_keylen, req->wkr_rsc, req->wkr_tsc, req->wkr_keydata, true);
}

NTSTATUS ieee80211_set_igtk_from_fw(ieee80211_vap* vap, USHORT keyid, ULONG keylen, ULONGLONG rx_ipn,
                                    ULONGLONG tx_ipn, const UCHAR* keydata) {
  return store_igtk(vap, keyid, keylen, rx_ipn, tx_ipn, keydata, false);
}

void ieee80211_clear_igtk(ieee80211_vap* vap) {
  ieee80211_key* k = &vap->iv_igtk;
  if (k->wk_private != nullptr) {
    RtlZeroMemory(k->wk_private, sizeof(aes_context));
    ieee80211_crypto_free(vap->iv_ic, k->wk_private);
    k->wk_private = nullptr;
  }
  k->wk_valid = 0;
}
