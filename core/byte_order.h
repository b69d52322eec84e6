// Fixed byte-order fields of files, records and frames read and written byte by byte, whatever the host's order
// and the field's alignment.
#pragma once

#include "platform/kernel/kernel.h"

namespace byte_order {

inline USHORT Le16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
inline ULONG Le32(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16 | (ULONG)p[3] << 24; }
inline ULONG Be16(const UCHAR* p) { return (ULONG)p[0] << 8 | p[1]; }
inline ULONG Be32(const UCHAR* p) { return (ULONG)p[0] << 24 | (ULONG)p[1] << 16 | (ULONG)p[2] << 8 | p[3]; }

inline VOID Put16(UCHAR* p, USHORT v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
}
inline VOID Put32(UCHAR* p, ULONG v) {
  for (int i = 0; i < 4; i++) p[i] = (UCHAR)(v >> (8 * i));
}

}  // namespace byte_order
