// Common set-up of the P2P parser fuzz targets: a default allocator instance over malloc and a vap whose prints
// are on or off as the input's first octet says (so the formatting of logged values is fuzzed too).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/kernel/sim_control.h"
#include "umac/p2p/p2p_ie.h"

namespace p2pfuzz {

inline PVOID Alloc(PVOID, ULONG size) { return malloc(size == 0 ? 1 : size); }
inline VOID Free(PVOID block) { free(block); }

inline void Init() {
  static bool done = false;
  if (!done) {
    vk::kernel::Reset(vk::kernel::ClockMode::Simulated);
    yvs_amem_setup(Alloc, Free, nullptr, nullptr, nullptr, nullptr);
    done = true;
  }
}

inline ieee80211_vap Vap(uint8_t selector) {
  ieee80211_vap vap{};
  vap.iv_debug = (selector & 1) ? ~0ull : 0;
  return vap;
}

// The octets as the payload of a concatenation buffer (freed with free()).
inline ie_concat_buf* ConcatBuf(const uint8_t* data, size_t n) {
  auto* buf = static_cast<ie_concat_buf*>(malloc(sizeof(ie_concat_buf) + n));
  buf->size = n;
  buf->used = n;
  if (n != 0) memcpy(buf->data, data, n);
  return buf;
}

}  // namespace p2pfuzz
