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

// Implementations of the two-block form. The portable word tables run everywhere; on x86-64 processors with AVX2 a
// table-free byte-shuffle form takes both blocks in one 256-bit register and is chosen once, at the first pair.
enum aes_pair_impl { AES_PAIR_PORTABLE, AES_PAIR_VECTOR };
using aes_pair_fn = void (*)(const ULONG* schedule, int rounds, ULONG a[4], ULONG b[4]);
// The vector form when this processor runs it, else null.
aes_pair_fn aes_vector_pair_fn();
bool aes_pair_impl_available(aes_pair_impl impl);
// Makes impl the one aes_encrypt_words2 runs; FALSE (and nothing changed) when this processor lacks it.
bool aes_pair_impl_select(aes_pair_impl impl);
// The vector form's S-box on 32 bytes at once; FALSE when the processor lacks it.
bool aes_vector_sub_bytes(const UCHAR in[32], UCHAR out[32]);

// CCM over `blocks` whole blocks at p, in place, with the MIC state and the counter-0 block held as words, counters
// numbered from `first`: encryption absorbs each plaintext block into the MIC (mac = E(mac ^ P)) and XORs in
// E(counter); decryption does the reverse and leaves the keystream of counter first + blocks in next_keystream.
// Done in registers when the vector form is the selected pair implementation; FALSE (nothing done) otherwise.
bool aes_ccm_encrypt_blocks(const ULONG* schedule, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                            UCHAR* p, ULONG blocks);
bool aes_ccm_decrypt_blocks(const ULONG* schedule, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                            UCHAR* p, ULONG blocks, ULONG next_keystream[4]);
void aes_vector_ccm_encrypt(const ULONG* schedule, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                            UCHAR* p, ULONG blocks);
void aes_vector_ccm_decrypt(const ULONG* schedule, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                            UCHAR* p, ULONG blocks, ULONG next_keystream[4]);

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
