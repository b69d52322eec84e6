// The replay check's compare functions: true when a received MPDU's packet number does not advance past the last
// accepted one. Packet numbers are 16 bytes, little-endian: a 48-bit PN in the low 6, a 128-bit PN in all of them.
#include <cstring>

#include "datapath/dp_neighbours.h"

namespace {

ULONGLONG Half(const UCHAR* pn, ULONG which) {
  ULONGLONG v;
  std::memcpy(&v, pn + which * 8, 8);
  return v;
}

constexpr ULONGLONG kPn48Mask = (1ull << 48) - 1;

}  // namespace

ULONG ol_rx_pn48_is_replay(const UCHAR* new_pn, const UCHAR* old_pn, ULONG, ULONG) {
  return (Half(new_pn, 0) & kPn48Mask) <= (Half(old_pn, 0) & kPn48Mask);
}

ULONG ol_rx_pn128_wapi_is_replay(const UCHAR* new_pn, const UCHAR* old_pn, ULONG is_unicast, ULONG opmode) {
  ULONGLONG new_hi = Half(new_pn, 1), old_hi = Half(old_pn, 1), new_lo = Half(new_pn, 0), old_lo = Half(old_pn, 0);
  if (new_hi < old_hi || (new_hi == old_hi && new_lo <= old_lo)) return 1;
  if (is_unicast) {
    // Unicast numbers are even toward an access point and odd toward any other port.
    bool odd = (new_lo & 1) != 0;
    if (opmode == wlan_op_mode_ap ? odd : !odd) return 1;
  }
  return 0;
}
