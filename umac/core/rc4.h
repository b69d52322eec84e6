// RC4 and the CRC-32 integrity check value shared by WEP and TKIP. The RC4 state lives on the caller's stack.
#pragma once

#include "umac/core/crypto.h"

struct rc4_state {
  UCHAR s[256];
  UCHAR i;
  UCHAR j;
};

void rc4_init(rc4_state* st, const UCHAR* key, ULONG keylen);
void rc4_crypt(rc4_state* st, UCHAR* data, ULONG len);  // in place
// CRC-32 (IEEE 802.3, reflected): pass 0xFFFFFFFF first and complement the final value.
ULONG crc32_update(ULONG crc, const UCHAR* data, ULONG len);

#define WEP_ICV_LEN 4

// Encrypts `length` bytes at `offset` of the chain and appends the encrypted ICV of the plaintext at the end of
// the last buffer. 0, or -1 (nothing appended) when the chain is shorter or the last buffer has no 4 free bytes.
int rc4_encrypt_icv(const UCHAR* key, ULONG keylen, cipher_buf* buf, ULONG offset, ULONG length);
// Decrypts `length` bytes at `offset` and the 4 ICV bytes behind them; 0 when the ICV matches, else -1.
int rc4_decrypt_icv(const UCHAR* key, ULONG keylen, cipher_buf* buf, ULONG offset, ULONG length);
