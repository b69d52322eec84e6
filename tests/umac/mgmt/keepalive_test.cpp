// A station's keep-alive on the MLME's periodic tick: null data frames to the access point only while no data
// moves.
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "umac/mgmt/mlme_ap.h"
#include "umac/mgmt/mlme_api.h"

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

// The MLME's periodic work of a vap: a station keeps its link alive only while connected; an access point drops
// protection that its neighbours no longer need.
TEST_F(Keepalive, PeriodicWorkKeepsAConnectedStationAliveAndRefreshesAnAccessPointsProtection) {
  vap.iv_keepalive_interval = 30;  // two ticks of 15 s
  vap.iv_keepalive_target = 1;
  vk::kernel::AdvanceMs(60000);
  struct Case {
    ULONG opmode;
    UCHAR connected;
    size_t frames;     // null data frames after a busy tick and an idle one
    bool protecting;   // protection still on afterwards
  };
  const Case cases[] = {
      {IEEE80211_M_STA, 1, 1, true},
      {IEEE80211_M_STA, 0, 0, true},
      {IEEE80211_M_HOSTAP, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opmode * 10 + c.connected);
    sent.clear();
    vap.iv_opmode = c.opmode;
    vap.iv_keepalive_countdown = 0;
    ieee80211_mlme_of(&vap)->im_connection_up = c.connected;
    ic.ic_radio_flags.set(IEEE80211_F_USEPROT);  // from a neighbour's beacon long ago
    ic.ic_last_erp_beacon_ms = 0;
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    vap.iv_stats.iv_last_data = (ULONGLONG)now.QuadPart - 1000;
    ieee80211_mlme_vap_periodic(&vap);
    vk::kernel::AdvanceMs(15000);
    ieee80211_mlme_vap_periodic(&vap);
    EXPECT_EQ(sent.size(), c.frames);
    EXPECT_EQ((ic.ic_radio_flags & IEEE80211_F_USEPROT) != 0, c.protecting);
  }
}

}  // namespace
