// A station's keep-alive on the MLME's periodic tick: null data frames to the access point only while no data
// moves.
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/mlme_ap.h"

namespace {

using Keepalive = StackStandin;

TEST_F(Keepalive, AnIdleLinkSendsANullFrameEveryIntervalAndTrafficHoldsItBack) {
  vap.iv_opmode = IEEE80211_M_STA;
  vap.iv_keepalive_interval = 30;  // two ticks of 15 s
  vap.iv_keepalive_target = 1;
  vk::kernel::AdvanceMs(60000);
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  auto tick = [&](bool traffic) {
    vk::kernel::AdvanceMs(15000);
    if (traffic) {
      NdisGetSystemUpTimeEx(&now);
      vap.iv_stats.iv_last_data = (ULONGLONG)now.QuadPart - 1000;
    }
    mlme_sta_keepalive(&vap);
  };
  // Data a second ago: the countdown starts over at every tick, nothing is sent.
  for (int i = 0; i < 4; ++i) tick(true);
  EXPECT_TRUE(sent.empty());
  // Idle: a null frame every second tick, without the power-management bit, to the access point.
  std::vector<size_t> after;
  for (int i = 0; i < 6; ++i) {
    tick(false);
    after.push_back(sent.size());
  }
  // The traffic ticks left the countdown at 1: the first idle tick ends it.
  EXPECT_EQ(after, (std::vector<size_t>{1, 1, 2, 2, 3, 3}));
  for (const Bytes& f : sent) {
    EXPECT_EQ(f[0], 0x48);
    EXPECT_EQ(f[1] & 0x10, 0);
    EXPECT_EQ(Bytes(f.begin() + 4, f.begin() + 10), Bytes(bss.ni_macaddr, bss.ni_macaddr + 6));
  }
  // Without a target nothing goes out.
  sent.clear();
  vap.iv_keepalive_target = 0;
  for (int i = 0; i < 4; ++i) tick(false);
  EXPECT_TRUE(sent.empty());
}

}  // namespace
