// AES block cipher, encrypt direction only (CCM counter mode and CMAC never decrypt a block).
#pragma once

#include "platform/kernel/kernel.h"

#define AES_BLOCK_SIZE 16
#define AES_MAX_ROUNDS 14

struct aes_context {
  INT32 rounds;                           // 10, 12 or 14; 0 after an unsupported key length
  ULONG ek[4 * (AES_MAX_ROUNDS + 1)];     // encryption key schedule, big-endian words
};

// Expands a 128-, 192- or 256-bit key. Any other length logs "Invalid key size (%d)." and leaves 0 rounds.
void aes_set_key(aes_context* ctx, const UCHAR* key, int keybits);
int aes_key_setup_enc(ULONG* schedule, const UCHAR* key, int keybits);
// One block; input and output may be the same buffer. With 0 rounds nothing is written.
void aes_encrypt(const aes_context* ctx, const UCHAR* in, UCHAR* out);
void aes_encrypt_block(const ULONG* schedule, int rounds, const UCHAR* in, UCHAR* out);
// Two independent blocks at once (the CBC-MAC and the counter stream of CCM); either pair may be in place.
void aes_encrypt_block2(const ULONG* schedule, int rounds, const UCHAR* in0, UCHAR* out0, const UCHAR* in1,
                        UCHAR* out1);
// The same on blocks held as big-endian words (bytes 4i..4i+3 of the block are word i), encrypted in place: a chained
// mode keeps its state in registers between blocks instead of storing it as bytes and loading it again.
void aes_encrypt_words(const ULONG* schedule, int rounds, ULONG w[4]);
void aes_encrypt_words2(const ULONG* schedule, int rounds, ULONG a[4], ULONG b[4]);

// Big-endian words of a block and back (bytes 4i..4i+3 are word i).
inline ULONG aes_get_be32(const UCHAR* p) {
  return ((ULONG)p[0] << 24) | ((ULONG)p[1] << 16) | ((ULONG)p[2] << 8) | (ULONG)p[3];
}
inline void aes_put_be32(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)(v >> 24);
  p[1] = (UCHAR)(v >> 16);
  p[2] = (UCHAR)(v >> 8);
  p[3] = (UCHAR)v;
}
inline void aes_load_words(ULONG w[4], const UCHAR* p) {
  for (int j = 0; j < 4; ++j) w[j] = aes_get_be32(p + 4 * j);
}
inline void aes_store_words(UCHAR* p, const ULONG w[4]) {
  for (int j = 0; j < 4; ++j) aes_put_be32(p + 4 * j, w[j]);
}
