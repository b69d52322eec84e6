// Helpers the files of the simulated firmware share: little-endian words and the WMI message of an event.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "offload/wmi_ids.h"

namespace vk::firmware {

inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  if (v.size() < at + 4) v.resize(at + 4, 0);
  std::memcpy(v.data() + at, &x, 4);
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
}
inline bool SameMac(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 6) == 0; }
// An address as one number (a map key).
inline uint64_t MacKey(const uint8_t* m) {
  uint64_t k = 0;
  for (int i = 0; i < 6; i++) k = k << 8 | m[i];
  return k;
}

// The message sized once: the id word, then the TLVs.
inline std::vector<uint8_t> Message(uint32_t id, const std::vector<uint8_t>& tlvs) {
  std::vector<uint8_t> m(4 + tlvs.size());
  const uint32_t word = id & WMI_ID_MASK;
  std::memcpy(m.data(), &word, 4);
  if (!tlvs.empty()) std::memcpy(m.data() + 4, tlvs.data(), tlvs.size());
  return m;
}

}  // namespace vk::firmware
