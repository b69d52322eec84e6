// The AES S-box, derived at compile time from GF(2^8) arithmetic; shared by AES and the TKIP key mixing.
#pragma once

#include "platform/kernel/nt_types.h"

namespace aes_tables {

constexpr UCHAR gf_mul2(UCHAR x) { return (UCHAR)((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }
constexpr UCHAR rotl8(UCHAR x, int s) { return (UCHAR)((x << s) | (x >> (8 - s))); }

struct SBox {
  UCHAR s[256];
};

// Inverses through the powers of the generator 3: inv(3^i) = 3^(255 - i); then the affine map.
constexpr SBox make_sbox() {
  UCHAR exp[256]{};
  UCHAR log[256]{};
  UCHAR x = 1;
  for (int i = 0; i < 255; ++i) {
    exp[i] = x;
    log[x] = (UCHAR)i;
    x = (UCHAR)(gf_mul2(x) ^ x);
  }
  SBox box{};
  for (int v = 0; v < 256; ++v) {
    UCHAR inv = v == 0 ? 0 : exp[(255 - log[v]) % 255];
    box.s[v] = (UCHAR)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
  }
  return box;
}

inline constexpr SBox kSBox = make_sbox();
static_assert(kSBox.s[0] == 0x63 && kSBox.s[1] == 0x7C && kSBox.s[0x53] == 0xED, "AES S-box");

}  // namespace aes_tables
