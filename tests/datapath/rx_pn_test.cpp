// The replay check's compare functions.
#include <gtest/gtest.h>

#include <cstring>

#include "datapath/ol_txrx.h"

namespace {

struct Pn {
  UCHAR b[16] = {};
  Pn(ULONGLONG lo, ULONGLONG hi = 0) {
    std::memcpy(b, &lo, 8);
    std::memcpy(b + 8, &hi, 8);
  }
};

TEST(RxReplay, A48BitPnMustAdvanceInItsLow48Bits) {
  struct Case {
    ULONGLONG last, now;
    ULONG replay;
  };
  const Case cases[] = {
      {5, 6, 0},
      {5, 5, 1},
      {5, 4, 1},
      {5, 5 + (1ull << 48), 1},          // only the low 48 bits count
      {0xFFFFFFFFFFFEull, 0xFFFFFFFFFFFFull, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ol_rx_pn48_is_replay(Pn(c.now).b, Pn(c.last).b, 1, wlan_op_mode_sta), c.replay) << c.last << " " << c.now;
  }
}

TEST(RxReplay, AWapiPnMustAdvanceAndHaveTheParityOfItsDirection) {
  struct Case {
    Pn last, now;
    ULONG unicast, opmode, replay;
  };
  const Case cases[] = {
      {Pn(4), Pn(5), 1, wlan_op_mode_sta, 0},
      {Pn(4), Pn(6), 1, wlan_op_mode_sta, 1},   // a station takes only odd unicast numbers
      {Pn(4), Pn(6), 1, wlan_op_mode_ap, 0},
      {Pn(4), Pn(5), 1, wlan_op_mode_ap, 1},    // an access point only even ones
      {Pn(4), Pn(6), 0, wlan_op_mode_sta, 0},   // group frames have no parity
      {Pn(8, 1), Pn(3, 2), 1, wlan_op_mode_sta, 0},
      {Pn(3, 2), Pn(9, 1), 1, wlan_op_mode_sta, 1},  // the high half decides first
      {Pn(7, 1), Pn(7, 1), 0, wlan_op_mode_sta, 1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case& c = cases[i];
    EXPECT_EQ(ol_rx_pn128_wapi_is_replay(c.now.b, c.last.b, c.unicast, c.opmode), c.replay) << i;
  }
}

}  // namespace
