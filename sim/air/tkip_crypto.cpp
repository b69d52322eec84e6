/*
 * Builds and opens TKIP-protected frames from tables and arithmetic worked out here, with only RC4
 * taken from libcrypto. Sealing runs the Michael MIC over addresses, priority and body, appends
 * it, adds a CRC-32, and encrypts the whole under a key mixed for that one frame from the temporal
 * key, the transmitter address and the sequence counter. Opening reads the counter back from the
 * IV, mixes the same key and checks the CRC before the MIC. The only state kept between calls is a
 * constant S-box table; counters belong to the caller, and TkipDecrypt returns the received one
 * without comparing it to earlier ones.
 */
#include "sim/air/tkip_crypto.h"

// RC4 is kept by libcrypto only behind its deprecated interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/rc4.h>

#include <array>

namespace vk::air {

namespace {

constexpr size_t kIvLen = 8, kMicLen = 8, kIcvLen = 4;

// Doubling in GF(2^8): a bit shifted out at the top is folded back as 0x1B, so 0x80 becomes 0x1B
// and not 0.
uint8_t Mul2(uint8_t v) { return (uint8_t)(v << 1 ^ (v & 0x80 ? 0x1B : 0)); }

// The AES S-box, computed: the multiplicative inverse in GF(2^8) followed by the affine map.
std::array<uint8_t, 256> AesSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; x++) {
    uint8_t inv = 0;
    // The inverse is found by trying each y until x times y is 1. Zero has none and keeps inv at
    // 0, which the affine step turns into 0x63.
    for (int y = 1; y < 256 && x != 0; y++) {
      uint8_t a = (uint8_t)x, b = (uint8_t)y, p = 0;
      for (int i = 0; i < 8; i++, a = Mul2(a), b >>= 1) p ^= (b & 1) ? a : 0;
      if (p == 1) {
        inv = (uint8_t)y;
        break;
      }
    }
    uint8_t r = inv;
    // The affine map is the inverse XORed with its left rotations by 1 to 4, then with 0x63. For x
    // = 1 the rotations combine to 0x1F and the entry is 0x7C.
    for (int k = 1; k <= 4; k++) r ^= (uint8_t)(inv << k | inv >> (8 - k));
    s[x] = r ^ 0x63;
  }
  return s;
}

// The key mixing's 16-bit S-box: each entry the AES S-box value times 2 (high octet) and times 3 (low octet).
const std::array<uint16_t, 256>& MixSbox() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    std::array<uint8_t, 256> s = AesSbox();
    // Entry 0, for example: the S-box gives 0x63, doubled 0xC6, tripled 0xA5, so the table holds
    // 0xC6A5.
    for (int i = 0; i < 256; i++) t[i] = (uint16_t)(Mul2(s[i]) << 8 | (uint8_t)(Mul2(s[i]) ^ s[i]));
    return t;
  }();
  return table;
}

// One table serves both octets: the high octet's entry is byte-swapped before the XOR. S(0) is
// 0xC6A5 ^ 0xA5C6 = 0x6363.
uint16_t S(uint16_t v) {
  const auto& t = MixSbox();
  uint16_t hi = t[v >> 8];
  return (uint16_t)(t[v & 0xFF] ^ (uint16_t)(hi << 8 | hi >> 8));
}
uint16_t Mk16(uint8_t hi, uint8_t lo) { return (uint16_t)(hi << 8 | lo); }
uint16_t RotR1(uint16_t v) { return (uint16_t)(v >> 1 | v << 15); }

}  // namespace

uint32_t Crc32(const uint8_t* p, size_t len) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; i++) {
    c ^= p[i];
    // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}

namespace {

// n must stay within 1 to 31, as a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return v << n | v >> (32 - n); }
uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The Michael header of a data frame: destination and source by its DS bits, the priority, three zero octets.
Bytes MichaelInput(const FrameView& f, const uint8_t* msdu, size_t len) {
  const Mac& da = f.to_ds() ? f.a3 : f.a1;
  const Mac& sa = f.from_ds() ? (f.to_ds() ? f.a4 : f.a3) : f.a2;
  Bytes in(16 + len, 0);
  std::copy(da.begin(), da.end(), in.begin());
  std::copy(sa.begin(), sa.end(), in.begin() + 6);
  in[12] = f.tid();
  std::copy(msdu, msdu + len, in.begin() + 16);
  return in;
}

const uint8_t* MichaelKey(const Bytes& tk, const FrameView& f) { return tk.data() + (f.to_ds() ? 24 : 16); }

// Both tests are needed: the first fragment has number 0 but More Fragments set, the last has the
// flag clear but a number above 0.
bool IsFragment(const FrameView& f) { return (f.fc & kFcMoreFragments) != 0 || (f.seq_ctrl & 0x0F) != 0; }

}  // namespace

Bytes TkipPacketKey(const uint8_t tk[16], const Mac& ta, uint64_t tsc) {
  // A counter of 0x12345 splits into iv32 = 1 and iv16 = 0x2345. Phase 1 uses only iv32, so its
  // result stays the same for 65536 consecutive counters.
  const uint32_t iv32 = (uint32_t)(tsc >> 16);
  const uint16_t iv16 = (uint16_t)tsc;
  // Phase 1: the transmitter's address and the high 32 bits of the counter.
  uint16_t p1[5] = {(uint16_t)iv32, (uint16_t)(iv32 >> 16), Mk16(ta[1], ta[0]), Mk16(ta[3], ta[2]),
                    Mk16(ta[5], ta[4])};
  for (int i = 0; i < 8; i++) {
    // j alternates between 0 and 2, so even rounds take key words at octets 0, 4, 8 and 12 and odd
    // rounds those at 2, 6, 10 and 14.
    const int j = 2 * (i & 1);
    p1[0] = (uint16_t)(p1[0] + S(p1[4] ^ Mk16(tk[1 + j], tk[0 + j])));
    p1[1] = (uint16_t)(p1[1] + S(p1[0] ^ Mk16(tk[5 + j], tk[4 + j])));
    p1[2] = (uint16_t)(p1[2] + S(p1[1] ^ Mk16(tk[9 + j], tk[8 + j])));
    p1[3] = (uint16_t)(p1[3] + S(p1[2] ^ Mk16(tk[13 + j], tk[12 + j])));
    p1[4] = (uint16_t)(p1[4] + S(p1[3] ^ Mk16(tk[1 + j], tk[0 + j])) + i);
  }
  // Phase 2: the low 16 bits.
  uint16_t k[6] = {p1[0], p1[1], p1[2], p1[3], p1[4], (uint16_t)(p1[4] + iv16)};
  // The chain is sequential: k[0] mixes in the still unmixed k[5], and each later word uses the
  // one just updated before it.
  for (int i = 0; i < 6; i++) k[i] = (uint16_t)(k[i] + S(k[(i + 5) % 6] ^ Mk16(tk[2 * i + 1], tk[2 * i])));
  k[0] = (uint16_t)(k[0] + RotR1(k[5] ^ Mk16(tk[13], tk[12])));
  k[1] = (uint16_t)(k[1] + RotR1(k[0] ^ Mk16(tk[15], tk[14])));
  for (int i = 2; i < 6; i++) k[i] = (uint16_t)(k[i] + RotR1(k[i - 1]));
  // The first three key octets are the ones sent in clear at the start of the IV; they must match
  // what TkipEncrypt writes there.
  Bytes key(16);
  key[0] = (uint8_t)(iv16 >> 8);
  key[1] = (uint8_t)(((iv16 >> 8) | 0x20) & 0x7F);
  key[2] = (uint8_t)iv16;
  key[3] = (uint8_t)((k[5] ^ Mk16(tk[1], tk[0])) >> 1);
  for (int i = 0; i < 6; i++) {
    key[4 + 2 * i] = (uint8_t)k[i];
    key[5 + 2 * i] = (uint8_t)(k[i] >> 8);
  }
  return key;
}

Bytes Michael(const uint8_t key[8], const uint8_t* data, size_t len) {
  uint32_t l = Le32(key), r = Le32(key + 4);
  // The message, 0x5A, then zeros up to a whole word with at least four of them.
  Bytes m(data, data + len);
  m.push_back(0x5A);
  // With 0x5A already in place, 4 to 7 zeros follow: a 3-octet message grows to 8 octets, and so
  // does an empty one.
  m.resize((m.size() + 4 + 3) / 4 * 4, 0);
  for (size_t i = 0; i < m.size(); i += 4) {
    l ^= Le32(&m[i]);
    r ^= Rotl(l, 17);
    l += r;
    // Swaps the two octets within each 16-bit half of l.
    r ^= (l & 0xFF00FF00u) >> 8 | (l & 0x00FF00FFu) << 8;
    l += r;
    r ^= Rotl(l, 3);
    l += r;
    r ^= Rotl(l, 30);
    l += r;
  }
  Bytes mic(8);
  for (int i = 0; i < 4; i++) {
    mic[i] = (uint8_t)(l >> (8 * i));
    mic[4 + i] = (uint8_t)(r >> (8 * i));
  }
  return mic;
}

Bytes Rc4WithIcv(const Bytes& key, const uint8_t* data, size_t len) {
  Bytes in(data, data + len);
  const uint32_t crc = Crc32(data, len);
  for (int i = 0; i < 4; i++) in.push_back((uint8_t)(crc >> (8 * i)));
  RC4_KEY rc4;
  RC4_set_key(&rc4, (int)key.size(), key.data());
  Bytes out(in.size());
  RC4(&rc4, in.size(), in.data(), out.data());
  return out;
}

Bytes TkipMic(const Bytes& tk, const uint8_t* mpdu, size_t len) {
  auto f = ParseFrame(mpdu, len);
  if (!f || tk.size() < 32) return {};
  return Michael(MichaelKey(tk, *f), MichaelInput(*f, f->body, f->body_len).data(), 16 + f->body_len);
}

Bytes TkipEncrypt(const Bytes& tk, const uint8_t* mpdu, size_t len, uint64_t tsc, uint8_t key_id) {
  auto f = ParseFrame(mpdu, len);
  if (!f || tk.size() < 32) return Bytes(mpdu, mpdu + len);
  Bytes plain(f->body, f->body + f->body_len);
  // A fragment already carries its share of the MIC from before the split, so adding another here
  // would corrupt the reassembled MSDU.
  if (!IsFragment(*f)) {
    Bytes mic = TkipMic(tk, mpdu, len);
    plain.insert(plain.end(), mic.begin(), mic.end());
  }
  Bytes sealed = Rc4WithIcv(TkipPacketKey(tk.data(), f->a2, tsc), plain.data(), plain.size());
  Bytes out(mpdu, mpdu + f->header_len);
  out[1] |= kFcProtected >> 8;
  // The low two counter octets go in high first with a derived octet between them: counter 0x0102
  // starts the IV with 01 21 02. Bit 0x20 of the fourth octet marks the extended IV, so key 1
  // gives 0x60.
  const uint8_t iv[kIvLen] = {(uint8_t)(tsc >> 8),         (uint8_t)(((tsc >> 8) | 0x20) & 0x7F),
                              (uint8_t)tsc,                (uint8_t)(key_id << 6 | 0x20),
                              (uint8_t)(tsc >> 16),        (uint8_t)(tsc >> 24),
                              (uint8_t)(tsc >> 32),        (uint8_t)(tsc >> 40)};
  out.insert(out.end(), iv, iv + kIvLen);
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

std::optional<TkipPlain> TkipDecrypt(const Bytes& tk, const uint8_t* mpdu, size_t len) {
  auto f = ParseFrame(mpdu, len);
  if (!f || f->type != kData || !f->is_protected() || tk.size() < 32 || f->body_len < kIvLen + kIcvLen ||
      !(f->body[3] & 0x20)) {
    return std::nullopt;
  }
  // A fragment carries a piece of the MSDU and its MIC: Michael is checked once the MSDU is whole again, and the
  // last piece may be shorter than the MIC.
  const bool fragment = IsFragment(*f);
  if (!fragment && f->body_len < kIvLen + kMicLen + kIcvLen) return std::nullopt;
  const uint8_t* iv = f->body;
  TkipPlain p;
  p.key_id = iv[3] >> 6;
  // iv[1] is skipped because it is derived from iv[0] and carries no counter bits of its own.
  p.tsc = (uint64_t)iv[2] | (uint64_t)iv[0] << 8 | (uint64_t)iv[4] << 16 | (uint64_t)iv[5] << 24 |
          (uint64_t)iv[6] << 32 | (uint64_t)iv[7] << 40;
  // The keystream over the ciphertext gives the plaintext, its Michael MIC and its ICV.
  const size_t clen = f->body_len - kIvLen;
  Bytes key = TkipPacketKey(tk.data(), f->a2, p.tsc);
  RC4_KEY rc4;
  RC4_set_key(&rc4, (int)key.size(), key.data());
  Bytes dec(clen);
  RC4(&rc4, clen, iv + kIvLen, dec.data());
  // The length checks above keep this and the MIC subtraction below from wrapping around.
  const size_t plen = clen - kIcvLen;
  const uint32_t crc = Crc32(dec.data(), plen);
  if (Le32(&dec[plen]) != crc) return std::nullopt;
  const size_t msdu = fragment ? plen : plen - kMicLen;
  if (fragment) {
    // For a fragment this only means that nothing was checked here; the caller has to verify the
    // MIC after reassembly.
    p.mic_ok = true;
  } else {
    Bytes mic = Michael(MichaelKey(tk, *f), MichaelInput(*f, dec.data(), msdu).data(), 16 + msdu);
    // A wrong MIC still returns the plaintext, with mic_ok false, so the caller can tell it from a
    // failed ICV and must look at the flag before using the frame.
    p.mic_ok = std::equal(mic.begin(), mic.end(), dec.begin() + (ptrdiff_t)msdu);
  }
  p.mpdu.assign(mpdu, mpdu + f->header_len);
  p.mpdu[1] &= (uint8_t)~(kFcProtected >> 8);
  p.mpdu.insert(p.mpdu.end(), dec.begin(), dec.begin() + (ptrdiff_t)msdu);
  return p;
}

}  // namespace vk::air
