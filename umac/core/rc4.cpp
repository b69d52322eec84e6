// RC4 stream cipher and CRC-32 over buffer chains.
#include "umac/core/rc4.h"

#include "umac/core/cipher_chain.h"

namespace {

// Encrypts and decrypts a byte range of a buffer chain in place with RC4 while running a CRC-32
// over the plaintext. Both chain calls set up one cipher state from the key, then walk the range
// span by span with that state and a running CRC, so neither restarts at a buffer boundary. The
// four ICV bytes use the keystream that follows the data, which is why they are handled last.
struct Crc32Table {
  ULONG t[256];
};

constexpr Crc32Table make_crc32_table() {
  Crc32Table tab{};
  for (ULONG n = 0; n < 256; ++n) {
    ULONG c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    tab.t[n] = c;
  }
  return tab;
}

constexpr Crc32Table kCrc32 = make_crc32_table();
static_assert(kCrc32.t[1] == 0x77073096u, "CRC-32 table");

}  // namespace

void rc4_init(rc4_state* st, const UCHAR* key, ULONG keylen) {
  for (int n = 0; n < 256; ++n) st->s[n] = (UCHAR)n;
  UCHAR j = 0;
  for (int n = 0; n < 256; ++n) {
    // The key repeats through the modulo, so keylen must not be 0; both chain calls test that
    // first. The UCHAR j wraps at 256, which keeps it a valid table index.
    j = (UCHAR)(j + st->s[n] + key[n % keylen]);
    UCHAR t = st->s[n];
    st->s[n] = st->s[j];
    st->s[j] = t;
  }
  st->i = 0;
  st->j = 0;
}

void rc4_crypt(rc4_state* st, UCHAR* data, ULONG len) {
  UCHAR i = st->i, j = st->j;
  UCHAR* s = st->s;
  for (ULONG n = 0; n < len; ++n) {
    i = (UCHAR)(i + 1);
    UCHAR si = s[i];
    j = (UCHAR)(j + si);
    UCHAR sj = s[j];
    s[i] = sj;
    s[j] = si;
    data[n] ^= s[(UCHAR)(si + sj)];
  }
  st->i = i;
  st->j = j;
}

ULONG crc32_update(ULONG crc, const UCHAR* data, ULONG len) {
  for (ULONG n = 0; n < len; ++n) crc = kCrc32.t[(crc ^ data[n]) & 0xFF] ^ (crc >> 8);
  return crc;
}

int rc4_encrypt_icv(const UCHAR* key, ULONG keylen, cipher_buf* buf, ULONG offset, ULONG length) {
  if (keylen == 0 || cipher_buf_length(buf) != offset + length ||
      cipher_buf_tailroom(cipher_buf_last(buf)) < WEP_ICV_LEN) {
    ieee80211_crypto_log0("rc4_encrypt_icv", "missing data, data_len %u", length);
    return -1;
  }
  rc4_state st;
  rc4_init(&st, key, keylen);
  ULONG crc = 0xFFFFFFFFu;
  cipher_chain_for_each_span(buf, offset, length, [&](UCHAR* p, ULONG n) {
    // The CRC covers the plaintext, so it must run before the in-place cipher; decryption needs
    // the reverse order.
    crc = crc32_update(crc, p, n);
    rc4_crypt(&st, p, n);
  });
  crc = ~crc;
  // The data run to the end of the chain, so the ICV goes right behind them.
  UCHAR* icv = cipher_buf_put(buf, WEP_ICV_LEN);
  icv[0] = (UCHAR)crc;
  icv[1] = (UCHAR)(crc >> 8);
  icv[2] = (UCHAR)(crc >> 16);
  icv[3] = (UCHAR)(crc >> 24);
  rc4_crypt(&st, icv, WEP_ICV_LEN);
  RtlZeroMemory(&st, sizeof(st));
  return 0;
}

int rc4_decrypt_icv(const UCHAR* key, ULONG keylen, cipher_buf* buf, ULONG offset, ULONG length) {
  if (keylen == 0 || cipher_buf_length(buf) < offset + length + WEP_ICV_LEN) return -1;
  rc4_state st;
  rc4_init(&st, key, keylen);
  ULONG crc = 0xFFFFFFFFu;
  cipher_chain_for_each_span(buf, offset, length, [&](UCHAR* p, ULONG n) {
    rc4_crypt(&st, p, n);
    crc = crc32_update(crc, p, n);
  });
  crc = ~crc;
  UCHAR icv[WEP_ICV_LEN];
  // The ICV is gathered into a local array and decrypted there, so the chain keeps its encrypted
  // bytes.
  cipher_buf_copy_out(buf, offset + length, WEP_ICV_LEN, icv);
  rc4_crypt(&st, icv, WEP_ICV_LEN);
  RtlZeroMemory(&st, sizeof(st));
  ULONG rx = (ULONG)icv[0] | ((ULONG)icv[1] << 8) | ((ULONG)icv[2] << 16) | ((ULONG)icv[3] << 24);
  return rx == crc ? 0 : -1;
}
