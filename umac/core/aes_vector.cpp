// Table-free AES rounds on x86-64 processors with AVX2: two independent blocks, one in each 128-bit lane of a
// 256-bit register (CCM's MIC block and counter block of the same step). Every table is sixteen bytes, looked up by
// a nibble with a byte shuffle that works on each lane on its own; the S-box inverts through a tower of GF(16)
// extensions (see below). No memory access depends on the data, so the rounds also run in constant time. The
// portable word-table cipher in aes.cpp stays the reference and runs wherever these instructions do not.
#include "umac/core/aes.h"

#include "umac/core/aes_sbox.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace {

// The state in a register is the block held as four native 32-bit words, as the word-table code keeps it: byte
// (row r, column c) of the AES state sits at register byte 4c + 3 - r.
constexpr int vec_state_byte(int row, int col) { return 4 * (col & 3) + 3 - (row & 3); }

// The S-box inverts in GF(2^8) seen as GF(16)[Y]/(Y^2 + Y + lambda), GF(16) = GF(2)[z]/(z^4 + z + 1). A byte maps
// linearly to a*Y + b (a, b nibbles); its inverse is (a*Y + (a ^ b)) * t with t = 1 / (a^2*lambda ^ a*b ^ b^2).
// Every step is a function of one nibble (a sixteen-entry byte shuffle) except the three products, which add
// logarithms and look the sum up modulo 15.
constexpr UCHAR gf16_mul(UCHAR a, UCHAR b) {
  UCHAR r = 0;
  for (int i = 0; i < 4; ++i) {
    if (b & (1 << i)) r ^= a;
    a = (UCHAR)(a << 1);
    if (a & 0x10) a ^= 0x13;
  }
  return r;
}

// The smallest lambda for which Y^2 + Y + lambda has no root in GF(16).
constexpr UCHAR tower_lambda() {
  for (int l = 1; l < 16; ++l) {
    bool root = false;
    for (int y = 0; y < 16; ++y) root = root || ((gf16_mul((UCHAR)y, (UCHAR)y) ^ y) == l);
    if (!root) return (UCHAR)l;
  }
  return 0;
}
constexpr UCHAR kLambda = tower_lambda();

// Tower elements as bytes a << 4 | b.
constexpr UCHAR tower_mul(UCHAR x, UCHAR y) {
  UCHAR a1 = x >> 4, b1 = x & 15, a2 = y >> 4, b2 = y & 15;
  UCHAR aa = gf16_mul(a1, a2);
  UCHAR hi = (UCHAR)(aa ^ gf16_mul(a1, b2) ^ gf16_mul(a2, b1));
  UCHAR lo = (UCHAR)(gf16_mul(aa, kLambda) ^ gf16_mul(b1, b2));
  return (UCHAR)(hi << 4 | lo);
}

struct TowerMap {
  UCHAR to[256];    // AES field element -> tower element
  UCHAR from[256];  // and back
};

// x (the AES generator of GF(2^8)) goes to a root beta of x^8 + x^4 + x^3 + x + 1 in the tower; extended linearly
// this is a field isomorphism.
constexpr TowerMap make_tower_map() {
  TowerMap m{};
  for (int beta = 2; beta < 256; ++beta) {
    UCHAR pw[9]{};
    pw[0] = 1;
    for (int i = 1; i < 9; ++i) pw[i] = tower_mul(pw[i - 1], (UCHAR)beta);
    if ((pw[8] ^ pw[4] ^ pw[3] ^ pw[1] ^ pw[0]) != 0) continue;
    for (int v = 0; v < 256; ++v) {
      UCHAR t = 0;
      for (int i = 0; i < 8; ++i)
        if (v & (1 << i)) t ^= pw[i];
      m.to[v] = t;
      m.from[t] = (UCHAR)v;
    }
    return m;
  }
  return m;
}
constexpr TowerMap kTower = make_tower_map();

constexpr UCHAR kNoLog = 0xF0;  // log of 0: any sum with it stays at or above 0xE1, which a shuffle turns into 0

constexpr UCHAR gf16_log(UCHAR v) {
  UCHAR p = 1;
  for (int i = 0; i < 15; ++i, p = gf16_mul(p, 2))
    if (p == v) return (UCHAR)i;
  return kNoLog;
}

constexpr UCHAR affine_linear(UCHAR v) {
  return (UCHAR)(v ^ aes_tables::rotl8(v, 1) ^ aes_tables::rotl8(v, 2) ^ aes_tables::rotl8(v, 3) ^
                 aes_tables::rotl8(v, 4));
}

// Sixteen-entry tables, each repeated in both lanes.
enum VecTable {
  kALo, kAHi, kBLo, kBHi,  // a and b of the tower image from the byte's low and high nibble
  kLog, kExp,              // logarithms to base z (0xF0 for 0), z^i for i < 15
  kA2Lambda, kBSquare,     // a^2 * lambda, b^2
  kLogInv,                 // log(1 / d)
  kOutA, kOutB,            // affine S-box output of the inverse's a (with the constant 0x63) and b
  kLowNibble, kFifteen,    // 0x0F, 15 in every byte
  kPerm0, kPerm1, kPerm2, kPerm3,  // ShiftRows, then row r + k of the column into row r
  kVecTableCount
};

struct VecTables {
  alignas(32) UCHAR v[kVecTableCount][32];
};

constexpr VecTables make_vec_tables() {
  VecTables t{};
  auto set = [&t](int table, int i, UCHAR value) {
    t.v[table][i] = value;
    t.v[table][16 + i] = value;
  };
  for (int n = 0; n < 16; ++n) {
    UCHAR lo = kTower.to[n], hi = kTower.to[n << 4];
    set(kALo, n, (UCHAR)(lo >> 4));
    set(kAHi, n, (UCHAR)(hi >> 4));
    set(kBLo, n, (UCHAR)(lo & 15));
    set(kBHi, n, (UCHAR)(hi & 15));
    set(kLog, n, gf16_log((UCHAR)n));
    UCHAR e = 1;
    for (int i = 0; i < n; ++i) e = gf16_mul(e, 2);
    set(kExp, n, n < 15 ? e : 0);
    set(kA2Lambda, n, gf16_mul(gf16_mul((UCHAR)n, (UCHAR)n), kLambda));
    set(kBSquare, n, gf16_mul((UCHAR)n, (UCHAR)n));
    UCHAR lg = gf16_log((UCHAR)n);
    set(kLogInv, n, lg == kNoLog ? kNoLog : (UCHAR)((15 - lg) % 15));
    set(kOutA, n, (UCHAR)(affine_linear(kTower.from[n << 4]) ^ 0x63));
    set(kOutB, n, affine_linear(kTower.from[n]));
    set(kLowNibble, n, 0x0F);
    set(kFifteen, n, 15);
  }
  for (int k = 0; k < 4; ++k)
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) set(kPerm0 + k, vec_state_byte(r, c), (UCHAR)vec_state_byte(r + k, c + r + k));
  return t;
}

alignas(32) constexpr VecTables kVec = make_vec_tables();

#define VK_AES_AVX2 __attribute__((target("avx2")))

VK_AES_AVX2 inline __m256i vec_load(const UCHAR* p) { return _mm256_load_si256((const __m256i*)p); }

VK_AES_AVX2 __attribute__((always_inline)) inline __m256i vec_shuf(const VecTables* t, int table, __m256i idx) {
  return _mm256_shuffle_epi8(vec_load(t->v[table]), idx);
}

// Product of two GF(16) elements given as logarithms (kNoLog for 0).
VK_AES_AVX2 __attribute__((always_inline)) inline __m256i vec_mul_logs(const VecTables* t, __m256i la, __m256i lb) {
  const __m256i s = _mm256_adds_epu8(la, lb);  // 0..28, or >= 0xF0 with a zero factor
  // s mod 15: s - 15 wraps above s when s < 15.
  const __m256i m = _mm256_min_epu8(s, _mm256_sub_epi8(s, vec_load(t->v[kFifteen])));
  return vec_shuf(t, kExp, m);
}

VK_AES_AVX2 __attribute__((always_inline)) inline __m256i vec_sub_bytes(__m256i x) {
  // The tables are read where they are used: held across the rounds they would not fit the sixteen registers.
  const VecTables* t = &kVec;
  __asm__("" : "+r"(t));
  const __m256i mask = vec_load(t->v[kLowNibble]);
  const __m256i lo = _mm256_and_si256(x, mask);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
  const __m256i a = _mm256_xor_si256(vec_shuf(t, kALo, lo), vec_shuf(t, kAHi, hi));
  const __m256i b = _mm256_xor_si256(vec_shuf(t, kBLo, lo), vec_shuf(t, kBHi, hi));
  const __m256i la = vec_shuf(t, kLog, a);
  const __m256i ab = vec_mul_logs(t, la, vec_shuf(t, kLog, b));
  const __m256i d = _mm256_xor_si256(_mm256_xor_si256(vec_shuf(t, kA2Lambda, a), vec_shuf(t, kBSquare, b)), ab);
  const __m256i lt = vec_shuf(t, kLogInv, d);
  const __m256i c = vec_mul_logs(t, la, lt);
  const __m256i e = vec_mul_logs(t, vec_shuf(t, kLog, _mm256_xor_si256(a, b)), lt);
  return _mm256_xor_si256(vec_shuf(t, kOutA, c), vec_shuf(t, kOutB, e));
}

// Multiplication by x in GF(2^8) on every byte.
VK_AES_AVX2 inline __m256i vec_xtime(__m256i x) {
  const __m256i carry = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
  return _mm256_xor_si256(_mm256_add_epi8(x, x), _mm256_and_si256(carry, _mm256_set1_epi8(0x1B)));
}

VK_AES_AVX2 inline __m256i vec_round_key(const ULONG* rk) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)rk));
}

// Both lanes through all rounds; the state is two blocks as native words (see vec_state_byte).
VK_AES_AVX2 __attribute__((always_inline)) inline __m256i vec_encrypt_state(const ULONG* rk, int rounds, __m256i s) {
  s = _mm256_xor_si256(s, vec_round_key(rk));
  const __m256i p0 = vec_load(kVec.v[kPerm0]), p1 = vec_load(kVec.v[kPerm1]);
  const __m256i p2 = vec_load(kVec.v[kPerm2]), p3 = vec_load(kVec.v[kPerm3]);
  for (int r = 1; r < rounds; ++r) {
    const __m256i t = vec_sub_bytes(s);
    const __m256i r0 = _mm256_shuffle_epi8(t, p0), r1 = _mm256_shuffle_epi8(t, p1);
    const __m256i r2 = _mm256_shuffle_epi8(t, p2), r3 = _mm256_shuffle_epi8(t, p3);
    // MixColumns: 2*a0 ^ 3*a1 ^ a2 ^ a3 = 2*(a0 ^ a1) ^ a1 ^ a2 ^ a3.
    const __m256i rest = _mm256_xor_si256(_mm256_xor_si256(r2, r3), _mm256_xor_si256(r1, vec_round_key(rk + 4 * r)));
    s = _mm256_xor_si256(vec_xtime(_mm256_xor_si256(r0, r1)), rest);
  }
  return _mm256_xor_si256(_mm256_shuffle_epi8(vec_sub_bytes(s), p0), vec_round_key(rk + 4 * rounds));
}

VK_AES_AVX2 void vec_encrypt_words2(const ULONG* rk, int rounds, ULONG a[4], ULONG b[4]) {
  if (rounds <= 0) return;
  __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128((const __m128i*)a)),
                                      _mm_loadu_si128((const __m128i*)b), 1);
  s = vec_encrypt_state(rk, rounds, s);
  _mm_storeu_si128((__m128i*)a, _mm256_castsi256_si128(s));
  _mm_storeu_si128((__m128i*)b, _mm256_extracti128_si256(s, 1));
}

// Block bytes to native words and back: bytes 4j..4j+3 are word j, most significant first.
VK_AES_AVX2 inline __m128i vec_bswap32(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
}

// The counter block of counter i: the template with counter 0 carries it in the low half of word 3.
VK_AES_AVX2 inline __m128i vec_counter(__m128i ctr0, ULONG i) { return _mm_insert_epi16(ctr0, (int)(i & 0xFFFF), 6); }

VK_AES_AVX2 inline __m256i vec_pair(__m128i lo, __m128i hi) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

VK_AES_AVX2 void vec_ccm_encrypt(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                                 UCHAR* p, ULONG blocks) {
  __m128i m = _mm_loadu_si128((const __m128i*)mac);
  const __m128i c0 = _mm_loadu_si128((const __m128i*)ctr0);
  for (ULONG j = 0; j < blocks; ++j, p += 16) {
    const __m128i plain = _mm_loadu_si128((const __m128i*)p);
    const __m256i s = vec_encrypt_state(
        rk, rounds, vec_pair(_mm_xor_si128(m, vec_bswap32(plain)), vec_counter(c0, first + j)));
    m = _mm256_castsi256_si128(s);
    _mm_storeu_si128((__m128i*)p, _mm_xor_si128(plain, vec_bswap32(_mm256_extracti128_si256(s, 1))));
  }
  _mm_storeu_si128((__m128i*)mac, m);
}

VK_AES_AVX2 void vec_ccm_decrypt(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first,
                                 UCHAR* p, ULONG blocks, ULONG next_keystream[4]) {
  __m128i m = _mm_loadu_si128((const __m128i*)mac);
  const __m128i c0 = _mm_loadu_si128((const __m128i*)ctr0);
  // The first keystream block rides with a copy of the MIC state whose result is not used.
  __m128i ks = _mm256_extracti128_si256(vec_encrypt_state(rk, rounds, vec_pair(m, vec_counter(c0, first))), 1);
  for (ULONG j = 0; j < blocks; ++j, p += 16) {
    const __m128i plain = _mm_xor_si128(_mm_loadu_si128((const __m128i*)p), vec_bswap32(ks));
    _mm_storeu_si128((__m128i*)p, plain);
    const __m256i s = vec_encrypt_state(
        rk, rounds, vec_pair(_mm_xor_si128(m, vec_bswap32(plain)), vec_counter(c0, first + j + 1)));
    m = _mm256_castsi256_si128(s);
    ks = _mm256_extracti128_si256(s, 1);
  }
  _mm_storeu_si128((__m128i*)mac, m);
  _mm_storeu_si128((__m128i*)next_keystream, ks);
}

VK_AES_AVX2 void vec_sub_bytes32(const UCHAR in[32], UCHAR out[32]) {
  _mm256_storeu_si256((__m256i*)out, vec_sub_bytes(_mm256_loadu_si256((const __m256i*)in)));
}

bool vec_supported() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported;
}

}  // namespace

#undef VK_AES_AVX2  // files compiled after this one in the same batch do not get the attribute

aes_pair_fn aes_vector_pair_fn() { return vec_supported() ? vec_encrypt_words2 : nullptr; }

void aes_vector_ccm_encrypt(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first, UCHAR* p,
                            ULONG blocks) {
  vec_ccm_encrypt(rk, rounds, mac, ctr0, first, p, blocks);
}

void aes_vector_ccm_decrypt(const ULONG* rk, int rounds, ULONG mac[4], const ULONG ctr0[4], ULONG first, UCHAR* p,
                            ULONG blocks, ULONG next_keystream[4]) {
  vec_ccm_decrypt(rk, rounds, mac, ctr0, first, p, blocks, next_keystream);
}

bool aes_vector_sub_bytes(const UCHAR in[32], UCHAR out[32]) {
  if (!vec_supported()) return false;
  vec_sub_bytes32(in, out);
  return true;
}

#else

aes_pair_fn aes_vector_pair_fn() { return nullptr; }
void aes_vector_ccm_encrypt(const ULONG*, int, ULONG*, const ULONG*, ULONG, UCHAR*, ULONG) {}
void aes_vector_ccm_decrypt(const ULONG*, int, ULONG*, const ULONG*, ULONG, UCHAR*, ULONG, ULONG*) {}
bool aes_vector_sub_bytes(const UCHAR*, UCHAR*) { return false; }

#endif
