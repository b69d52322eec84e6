// Little-endian field helpers and the BIP MIC shared by the element builders and the frame checks.
#pragma once

#include "umac/mgmt/mgmt_base.h"

inline void put16(UCHAR* p, ULONG v) {
  p[0] = (UCHAR)v;
  p[1] = (UCHAR)(v >> 8);
}
inline void put32(UCHAR* p, ULONG v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
inline USHORT get16(const UCHAR* p) { return (USHORT)(p[0] | (p[1] << 8)); }
inline ULONG get32(const UCHAR* p) { return (ULONG)get16(p) | ((ULONG)get16(p + 2) << 16); }
inline bool mgmt_addr_eq(const UCHAR* a, const UCHAR* b) {
  for (int i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
inline bool mgmt_is_bcast(const UCHAR* a) {
  for (int i = 0; i < 6; ++i) {
    if (a[i] != 0xFF) return false;
  }
  return true;
}
inline bool mgmt_is_group(const UCHAR* a) { return (a[0] & 1) != 0; }
inline void mgmt_addr_copy(UCHAR* d, const UCHAR* s) {
  for (int i = 0; i < 6; ++i) d[i] = s[i];
}


// MIC of a frame whose last 18 bytes are the MMIE, under the vap's integrity group key: CMAC over the additional
// data (frame control with Retry, Power Management and More Data cleared, addresses 1 to 3) and the body from
// offset 24 with the MIC field counted as zero; the first 8 bytes. `total` counts the header and the element.
// 1, or 0 (with a zero MIC) when the key has no schedule.
int mgmt_bip_mic(const ieee80211_key* key, const UCHAR* frame, ULONG total, UCHAR mic[8]);
// The management MIC element's packet number is 48 bits wide.
#define MGMT_IPN_MASK 0xFFFFFFFFFFFFull
