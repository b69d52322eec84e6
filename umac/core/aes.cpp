// AES encryption in the word-oriented form: four 32-bit round tables combining the S-box with MixColumns, the
// S-box word table for the last round and key expansion, and the round constants. The tables are derived at
// compile time from the field arithmetic of GF(2^8) with the polynomial x^8 + x^4 + x^3 + x + 1.
#include "umac/core/aes.h"

#include <atomic>

#include "umac/core/aes_sbox.h"
#include "umac/core/crypto.h"

namespace {

using aes_tables::gf_mul2;
constexpr const aes_tables::SBox& kSBox = aes_tables::kSBox;

// s must lie in 1..31, since s = 0 would shift left by 32, which is undefined; the table builder
// passes 8, 16 and 24.
constexpr ULONG rotr32(ULONG x, int s) { return (x >> s) | (x << (32 - s)); }

// te[k][x] is what state byte x in row k adds to a whole output column after S-box and MixColumns,
// so a round needs just four lookups and XORs per word.
struct Tables {
  ULONG te[4][256];
  ULONG te4[256];
};

constexpr Tables make_tables() {
  Tables t{};
  for (int x = 0; x < 256; ++x) {
    UCHAR s = kSBox.s[x];
    // The bytes are 2s, s, s, 3s from the top: x = 0 gives s = 0x63, doubled 0xC6, and w =
    // 0xC66363A5. The other three tables are byte rotations of this word.
    ULONG w = ((ULONG)gf_mul2(s) << 24) | ((ULONG)s << 16) | ((ULONG)s << 8) | (ULONG)(UCHAR)(gf_mul2(s) ^ s);
    t.te[0][x] = w;
    t.te[1][x] = rotr32(w, 8);
    t.te[2][x] = rotr32(w, 16);
    t.te[3][x] = rotr32(w, 24);
    // The S-box byte fills all four positions, so users mask out the position they need instead of
    // shifting.
    t.te4[x] = (ULONG)s * 0x01010101u;
  }
  return t;
}

alignas(64) constexpr Tables kTables = make_tables();
#define Te0 kTables.te[0]
#define Te1 kTables.te[1]
#define Te2 kTables.te[2]
#define Te3 kTables.te[3]
#define Te4 kTables.te4

// Powers of 2 in GF(2^8), held in the top byte; doubling 0x80 wraps to 0x1B. Ten are enough: a
// 128-bit key goes furthest, with i = 40 using index 40 / 4 - 1 = 9.
constexpr ULONG kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                             0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline ULONG sub_word(ULONG w) {
  return (Te4[(w >> 24) & 0xFF] & 0xFF000000) ^ (Te4[(w >> 16) & 0xFF] & 0x00FF0000) ^
         (Te4[(w >> 8) & 0xFF] & 0x0000FF00) ^ (Te4[w & 0xFF] & 0x000000FF);
}

}  // namespace

// rk must have room for 44, 52 or 60 words by key size. A refused size returns 0 before rk is
// touched.
int aes_key_setup_enc(ULONG* rk, const UCHAR* key, int keybits) {
  int nk;
  switch (keybits) {
    case 128: nk = 4; break;
    case 192: nk = 6; break;
    case 256: nk = 8; break;
    default:
      ieee80211_crypto_log0("aes_key_setup_enc", "Invalid key size (%d).", keybits);
      return 0;
  }
  int rounds = nk + 6;
  int total = 4 * (rounds + 1);
  for (int i = 0; i < nk; ++i) rk[i] = aes_get_be32(key + 4 * i);
  for (int i = nk; i < total; ++i) {
    ULONG temp = rk[i - 1];
    // The first word of each nk-word group is rotated by a byte, substituted and given a round
    // constant. A 256-bit key also substitutes the middle word of each group (i = 12, 20, ...),
    // without rotation or constant.
    if (i % nk == 0)
      temp = sub_word((temp << 8) | (temp >> 24)) ^ kRcon[i / nk - 1];
    else if (nk > 6 && i % nk == 4)
      temp = sub_word(temp);
    rk[i] = rk[i - nk] ^ temp;
  }
  return rounds;
}

void aes_set_key(aes_context* ctx, const UCHAR* key, int keybits) {
  ctx->rounds = aes_key_setup_enc(ctx->ek, key, keybits);
}

// Taking each lower byte from the next source word performs ShiftRows. The destinations must not
// be the sources, because all four statements read every source word.
#define AES_ROUND(d0, d1, d2, d3, s0, s1, s2, s3, k)                                                    \
  d0 = Te0[(s0) >> 24] ^ Te1[((s1) >> 16) & 0xFF] ^ Te2[((s2) >> 8) & 0xFF] ^ Te3[(s3) & 0xFF] ^ (k)[0]; \
  d1 = Te0[(s1) >> 24] ^ Te1[((s2) >> 16) & 0xFF] ^ Te2[((s3) >> 8) & 0xFF] ^ Te3[(s0) & 0xFF] ^ (k)[1]; \
  d2 = Te0[(s2) >> 24] ^ Te1[((s3) >> 16) & 0xFF] ^ Te2[((s0) >> 8) & 0xFF] ^ Te3[(s1) & 0xFF] ^ (k)[2]; \
  d3 = Te0[(s3) >> 24] ^ Te1[((s0) >> 16) & 0xFF] ^ Te2[((s1) >> 8) & 0xFF] ^ Te3[(s2) & 0xFF] ^ (k)[3]

// The last round has no MixColumns, so plain S-box bytes are masked into place.
#define AES_LAST(s0, s1, s2, s3, k)                                                                   \
  ((Te4[(s0) >> 24] & 0xFF000000) ^ (Te4[((s1) >> 16) & 0xFF] & 0x00FF0000) ^                          \
   (Te4[((s2) >> 8) & 0xFF] & 0x0000FF00) ^ (Te4[(s3) & 0xFF] & 0x000000FF) ^ (k))

void aes_encrypt_words(const ULONG* rk, int rounds, ULONG w[4]) {
  // Without this return, a count of 0 would be decremented below zero and the loop would run past
  // the key schedule.
  if (rounds <= 0) return;
  ULONG s0 = w[0] ^ rk[0], s1 = w[1] ^ rk[1], s2 = w[2] ^ rk[2], s3 = w[3] ^ rk[3];
  ULONG t0, t1, t2, t3;
  // Two full rounds per pass; the pass that would reach the last round stops after its first half.
  for (int r = rounds >> 1;;) {
    AES_ROUND(t0, t1, t2, t3, s0, s1, s2, s3, rk + 4);
    // rk now points at the key for the second half or, on exit, for the last round. With 10 rounds
    // r starts at 5: five first halves and four second halves make nine full rounds, leaving rk at
    // word 40. The round count must be even.
    rk += 8;
    if (--r == 0) break;
    AES_ROUND(s0, s1, s2, s3, t0, t1, t2, t3, rk);
  }
  w[0] = AES_LAST(t0, t1, t2, t3, rk[0]);
  w[1] = AES_LAST(t1, t2, t3, t0, rk[1]);
  w[2] = AES_LAST(t2, t3, t0, t1, rk[2]);
  w[3] = AES_LAST(t3, t0, t1, t2, rk[3]);
}

namespace {

// Runs the steps of aes_encrypt_words on two blocks in lockstep under one key schedule; its
// signature lets g_pair_fn hold it.
void portable_encrypt_words2(const ULONG* rk, int rounds, ULONG a[4], ULONG b[4]) {
  if (rounds <= 0) return;
  ULONG a0 = a[0] ^ rk[0], a1 = a[1] ^ rk[1], a2 = a[2] ^ rk[2], a3 = a[3] ^ rk[3];
  ULONG b0 = b[0] ^ rk[0], b1 = b[1] ^ rk[1], b2 = b[2] ^ rk[2], b3 = b[3] ^ rk[3];
  ULONG c0, c1, c2, c3, d0, d1, d2, d3;
  for (int r = rounds >> 1;;) {
    AES_ROUND(c0, c1, c2, c3, a0, a1, a2, a3, rk + 4);
    AES_ROUND(d0, d1, d2, d3, b0, b1, b2, b3, rk + 4);
    rk += 8;
    if (--r == 0) break;
    AES_ROUND(a0, a1, a2, a3, c0, c1, c2, c3, rk);
    AES_ROUND(b0, b1, b2, b3, d0, d1, d2, d3, rk);
  }
  a[0] = AES_LAST(c0, c1, c2, c3, rk[0]);
  a[1] = AES_LAST(c1, c2, c3, c0, rk[1]);
  a[2] = AES_LAST(c2, c3, c0, c1, rk[2]);
  a[3] = AES_LAST(c3, c0, c1, c2, rk[3]);
  b[0] = AES_LAST(d0, d1, d2, d3, rk[0]);
  b[1] = AES_LAST(d1, d2, d3, d0, rk[1]);
  b[2] = AES_LAST(d2, d3, d0, d1, rk[2]);
  b[3] = AES_LAST(d3, d0, d1, d2, rk[3]);
}

// Null until the first pair (or a test) picks the implementation.
std::atomic<aes_pair_fn> g_pair_fn{nullptr};

aes_pair_fn pair_fn_of(aes_pair_impl impl) {
  return impl == AES_PAIR_VECTOR ? aes_vector_pair_fn() : portable_encrypt_words2;
}

}  // namespace

bool aes_pair_impl_available(aes_pair_impl impl) { return pair_fn_of(impl) != nullptr; }

bool aes_pair_impl_select(aes_pair_impl impl) {
  aes_pair_fn fn = pair_fn_of(impl);
  if (fn == nullptr) return false;
  // Relaxed order is enough because the pointer is the only thing published; no other data has to
  // become visible with it.
  g_pair_fn.store(fn, std::memory_order_relaxed);
  return true;
}

namespace {

// Threads that both find null reach the same choice, as it depends only on the processor, so no
// lock is needed.
aes_pair_fn current_pair_fn() {
  aes_pair_fn fn = g_pair_fn.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = aes_vector_pair_fn();
    if (fn == nullptr) fn = portable_encrypt_words2;
    g_pair_fn.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

// Selecting the portable form therefore also turns off the bulk CCM routines below.
bool vector_selected() { return current_pair_fn() != portable_encrypt_words2; }

}  // namespace

void aes_encrypt_words2(const ULONG* rk, int rounds, ULONG a[4], ULONG b[4]) { current_pair_fn()(rk, rounds, a, b); }

bool aes_ccm_encrypt_blocks(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first, UCHAR* p,
                            ULONG blocks) {
  // The vector routine checks neither the round count nor the processor, so this test must come
  // first. On false the caller still has to process the blocks itself.
  if (rounds <= 0 || !vector_selected()) return false;
  aes_vector_ccm_encrypt(rk, rounds, mac, ctr0, first, p, blocks);
  return true;
}

bool aes_ccm_decrypt_blocks(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first, UCHAR* p,
                            ULONG blocks, ULONG next_keystream[4]) {
  // On false next_keystream is not written, so the caller must compute its first keystream block
  // before decrypting.
  if (rounds <= 0 || !vector_selected()) return false;
  aes_vector_ccm_decrypt(rk, rounds, mac, ctr0, first, p, blocks, next_keystream);
  return true;
}

void aes_encrypt_block(const ULONG* rk, int rounds, const UCHAR* in, UCHAR* out) {
  if (rounds <= 0) return;
  ULONG w[4];
  aes_load_words(w, in);
  aes_encrypt_words(rk, rounds, w);
  aes_store_words(out, w);
}

void aes_encrypt_block2(const ULONG* rk, int rounds, const UCHAR* in0, UCHAR* out0, const UCHAR* in1,
                        UCHAR* out1) {
  if (rounds <= 0) return;
  ULONG a[4], b[4];
  aes_load_words(a, in0);
  aes_load_words(b, in1);
  // Both inputs are already loaded, so storing out0 cannot disturb in1 even if they overlap.
  aes_encrypt_words2(rk, rounds, a, b);
  aes_store_words(out0, a);
  aes_store_words(out1, b);
}

void aes_encrypt(const aes_context* ctx, const UCHAR* in, UCHAR* out) {
  aes_encrypt_block(ctx->ek, ctx->rounds, in, out);
}
