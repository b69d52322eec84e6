// Words of the messages offload control builds and reads: each 32-bit word of a firmware command or event is
// copied as it stands (the target and this host are both little-endian), so that no unaligned access is made.
#pragma once

#include <cstring>

#include "platform/kernel/kernel.h"

namespace ol_wire {

// The failure status the offload layer's calls return: a word of all ones.
inline constexpr ULONG kAllOnes = 0xFFFFFFFFu;

inline void Put(UCHAR* p, ULONG v) { std::memcpy(p, &v, 4); }

inline ULONG Get(const UCHAR* p) {
  ULONG v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace ol_wire
