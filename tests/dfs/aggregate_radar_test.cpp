// Aggregate-radar detection on 2.4-GHz turbo channels: pulse reconstruction and the width histogram.
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

// Pulses go straight onto dfs_arq, past intake, so a test that queues them runs
// dfs_process_ar_event itself. Start comes first: dfs is null until then.
struct ArFixture {
  RadioFixture r;
  cvn_dfs* dfs = nullptr;
  ieee80211_channel turbo{};

  void Start() {
    r.Start(DFS_DOMAIN_FCC, 5260);
    dfs = r.dfs();
    dfs_reset_ar(dfs);  // thresholds 20, so that single pulses do not decide
    turbo.ic_freq = 2437;
    turbo.ic_flags = IEEE80211_CHAN_108G;
  }
  // Width is 8 bits, so a pulse longer than 255 has to be queued as several pieces.
  void Queue(ULONG ts, UCHAR width, UCHAR rssi) {
    dfs_event* e = dfs_event_list_pop(&dfs->dfs_eventq);
    e->re_ts = ts;
    e->re_dur = width;
    e->re_rssi = rssi;
    dfs_event_list_push(&dfs->dfs_arq, e);
  }
  ULONG Hist(int w) { return dfs->dfs_ar_state.ar_phyerrcount[w]; }
};

TEST_F(DfsTest, SaturatedPiecesAreJoinedOnlyWhenTheyFollowInTime) {
  // The second piece is 10 wide: a stamp 10 later joins it to the first as 255 + 10 = 265, while
  // 11 later leaves a gap and they stay apart.
  for (ULONG gap : {10u, 11u}) {
    ArFixture f;
    f.Start();
    f.Queue(1000, 255, 20);
    f.Queue(1000 + gap, 10, 20);
    dfs_process_ar_event(f.dfs, &f.turbo);
    EXPECT_TRUE(dfs_event_list_empty(&f.dfs->dfs_arq));
    EXPECT_EQ(f.Hist(265), gap == 10 ? 2u : 0u) << gap;  // RSSI above 15 counts twice
    EXPECT_EQ(f.Hist(1), 0u);
    EXPECT_EQ(f.dfs->dfs_ar_state.ar_peaklist[0], gap == 10 ? 265u : 0u);
  }
}

TEST_F(DfsTest, LoneSaturatedPieceWithLowRssiNeverCounts) {
  ArFixture f;
  f.Start();
  f.Queue(1000, 255, 17);
  dfs_process_ar_event(f.dfs, &f.turbo);
  EXPECT_EQ(f.Hist(255), 1u);
  EXPECT_EQ(f.dfs->dfs_ar_state.ar_acksum, 0u);
  EXPECT_EQ(f.dfs->dfs_ar_state.ar_peaklist[0], 0u);
}

TEST_F(DfsTest, LongReassembledPulseCountsAsWidthThree) {
  for (UCHAR rssi : {15, 16}) {
    ArFixture f;
    f.Start();
    // Stamps 1 apart lie well within the width of 255, so the pieces join. These all have RSSI 30,
    // yet the count below changes with the last piece's RSSI alone.
    for (ULONG i = 0; i < 5; i++) f.Queue(1000 + i, 255, 30);
    f.Queue(1004 + 10, 10, rssi);  // 5 x 255 + 10 = 1285
    dfs_process_ar_event(f.dfs, &f.turbo);
    EXPECT_EQ(f.Hist(3), rssi > 15 ? 4u : 3u);
    EXPECT_EQ(f.dfs->dfs_ar_state.ar_peaklist[0], 3u);
  }
}

TEST_F(DfsTest, EnoughPulsesOfRadarWidthsMarkTheChannel) {
  ArFixture f;
  f.Start();
  // At RSSI 20 each pulse counts twice: ten give 20, which only equals the threshold, eleven give
  // 22.
  for (ULONG i = 0; i < 11; i++) f.Queue(1000 + 500 * i, 40, 20);  // the 11th passes 20 counted pulses
  dfs_process_ar_event(f.dfs, &f.turbo);
  EXPECT_TRUE(f.turbo.ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  EXPECT_EQ(f.dfs->dfs_ar_state.ar_acksum, 0u);  // cleared by the decision
}

TEST_F(DfsTest, TurboChannelReportsGoToTheArQueueOnlyWhenEnabled) {
  ArFixture f;
  f.Start();
  f.r.SetDebug(DFS_DEBUG_FILTER);
  // Only the BSS channel becomes the turbo one; ic_curchan stays at 5260.
  f.r.vap.iv_bsschan = &f.turbo;
  f.turbo.ic_flags |= IEEE80211_CHAN_DFS;
  auto rep = vk::air::EncodeRadarReport({5000, 40, 30, false}, {});
  f.r.Feed(rep);
  EXPECT_TRUE(Logged("DFS_AR_EN not enabled"));
  EXPECT_EQ(f.Hist(40), 0u);
  InterlockedOr(&f.dfs->dfs_proc_phyerr, static_cast<LONG>(DFS_AR_EN));
  // The first feed left the bin at 0, so the 2 below comes from this one, with Feed itself running
  // the AR processing.
  f.r.Feed(rep);
  EXPECT_TRUE(dfs_event_list_empty(&f.dfs->dfs_arq));
  EXPECT_TRUE(dfs_event_list_empty(&f.dfs->dfs_radarq));
  EXPECT_EQ(f.Hist(40), 2u);
}

}  // namespace
}  // namespace dfs_test
