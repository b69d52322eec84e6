// The domains' radar types one by one: each row of a domain's table is loaded as the whole domain and trains from
// the pulse source find its threshold, PRI limits, width limits and RSSI minimum exactly where its values and the
// rules put them. Then the rules around the rows: fixed-pattern windows, duration margins, long-pulse bursts.
#include "offload/ol_dfs.h"
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

using vk::air::RadarPulse;

constexpr uint64_t kStart = 1000000;

constexpr int kWholeDomain = -2;

// Loads the pulse type `index` of a domain's table (or, with index -1, only the domain's long-pulse type; with
// kWholeDomain, the domain as it is) as the domain, plays the train on a fresh instance and says whether radar was
// reported.
bool TypeDetects(RadioFixture& r, ULONG domain, int index, const std::vector<RadarPulse>& train) {
  if (r.dfs() != nullptr) dfs_detach(&r.ic);
  EXPECT_EQ(dfs_attach(&r.ic), 0);
  dfs_radar_info info;
  ol_if_dfs_build_radar_info(domain, &info);
  if (index >= 0) {
    info.dr_radars += index;
    info.dr_numradars = 1;
    info.dr_numb5radars = 0;
  } else if (index != kWholeDomain) {
    info.dr_numradars = 0;
  }
  EXPECT_EQ(dfs_radar_enable(&r.ic, &info), STATUS_SUCCESS);
  ULONG off = 0;  // radar leaves the channel usable for the next train
  EXPECT_EQ(dfs_control(&r.ic, DFS_SET_USENOL, &off, 4, nullptr, nullptr), STATUS_SUCCESS);
  r.Play(train, {});
  return r.Radars() > 0;
}

std::vector<RadarPulse> Train(const std::vector<uint32_t>& pris, int pulses, int width, int rssi) {
  return vk::air::StaggeredPriTrain(kStart, pris, pulses, static_cast<uint8_t>(width), static_cast<uint8_t>(rssi));
}

struct TypeCase {
  ULONG domain;
  int index;                   // row of the domain's table
  std::vector<uint32_t> pris;  // the reference train's PRIs, taken in turn
  int width;                   // the reference train's pulse width
  int pulses;                  // pulses that report radar; one fewer do not
  int pri_lo, pri_hi;          // lowest and highest PRI that report (staggered: of the first and the second PRI)
  int width_lo, width_hi;      // narrowest and widest pulses that report (a width of 0 is analysed as 1)
  int rssi;                    // weakest pulses that report
};

// Where the limits come from: a variable-PRI type takes PRIs from its minimum to its maximum PRI (the PRF limits
// widened by the PRI variation); a fixed-PRI type from its minimum PRI to the middle of its PRI range plus twice the
// PRI margin (6) less 1; the fixed-pattern type (3003 Hz) keeps a drift of 2 us per pulse inside its widening
// windows; a type needs its threshold of pulses (the staggered 400..1200-Hz type, whose two PRI checks each count
// about half the train, needs 12 for its threshold of 7).
const TypeCase kTypes[] = {
    {DFS_DOMAIN_FCC, 0, {1428}, 1, 5, 1423, 1440, 0, 1, 18},
    {DFS_DOMAIN_FCC, 1, {2857}, 1, 5, 2851, 2868, 0, 1, 18},
    {DFS_DOMAIN_FCC, 2, {333}, 1, 5, 331, 335, 0, 1, 18},
    {DFS_DOMAIN_FCC, 3, {190}, 7, 11, 132, 248, 0, 7, 22},
    {DFS_DOMAIN_FCC, 4, {350}, 13, 8, 177, 523, 6, 13, 22},
    {DFS_DOMAIN_FCC, 5, {350}, 23, 7, 175, 525, 11, 23, 22},
    {DFS_DOMAIN_ETSI, 0, {2693, 3139}, 5, 3, 2470, 3363, 0, 5, 15},
    {DFS_DOMAIN_ETSI, 1, {1234, 2098}, 5, 12, 803, 2530, 0, 5, 15},
    {DFS_DOMAIN_ETSI, 2, {3750}, 8, 5, 2476, 5024, 0, 8, 15},
    {DFS_DOMAIN_ETSI, 3, {2083}, 8, 5, 1643, 2524, 0, 8, 15},
    {DFS_DOMAIN_ETSI, 4, {1458}, 8, 5, 1226, 1691, 0, 8, 15},
    {DFS_DOMAIN_ETSI, 5, {1125}, 8, 5, 976, 1274, 0, 8, 15},
    {DFS_DOMAIN_ETSI, 6, {2812}, 18, 8, 601, 5024, 0, 18, 24},
    {DFS_DOMAIN_ETSI, 7, {342}, 18, 10, 226, 459, 0, 18, 24},
    {DFS_DOMAIN_ETSI, 8, {375}, 33, 6, 226, 524, 19, 33, 24},
    {DFS_DOMAIN_MKK4, 0, {1388}, 1, 6, 1383, 1400, 0, 1, 18},
    {DFS_DOMAIN_MKK4, 1, {4000}, 6, 5, 3990, 4011, 0, 6, 18},
    {DFS_DOMAIN_MKK4, 2, {3846}, 6, 6, 3836, 3857, 0, 6, 18},
};

TEST_F(DfsTest, EachRadarTypeReportsExactlyInsideItsLimits) {
  RadioFixture& r = radio();
  r.SetChannel(5500);
  for (const TypeCase& c : kTypes) {
    const std::string name = std::to_string(c.domain) + "/" + std::to_string(c.index);
    auto detects = [&](const std::vector<uint32_t>& pris, int pulses, int width, int rssi) {
      return TypeDetects(r, c.domain, c.index, Train(pris, pulses, width, rssi));
    };
    const int n = c.pulses + 2;  // the limits are probed with a margin of pulses
    EXPECT_TRUE(detects(c.pris, c.pulses, c.width, 40)) << name << ": threshold";
    EXPECT_FALSE(detects(c.pris, c.pulses - 1, c.width, 40)) << name << ": one pulse short";

    std::vector<uint32_t> lo = c.pris, hi = c.pris;
    lo.front() = static_cast<uint32_t>(c.pri_lo);
    hi.back() = static_cast<uint32_t>(c.pri_hi);
    EXPECT_TRUE(detects(lo, n, c.width, 40)) << name << ": lowest PRI";
    EXPECT_TRUE(detects(hi, n, c.width, 40)) << name << ": highest PRI";
    lo.front()--;
    hi.back()++;
    EXPECT_FALSE(detects(lo, n, c.width, 40)) << name << ": PRI below";
    EXPECT_FALSE(detects(hi, n, c.width, 40)) << name << ": PRI above";

    EXPECT_TRUE(detects(c.pris, n, c.width_lo, 40)) << name << ": narrowest";
    EXPECT_TRUE(detects(c.pris, n, c.width_hi, 40)) << name << ": widest";
    if (c.width_lo > 0) EXPECT_FALSE(detects(c.pris, n, c.width_lo - 1, 40)) << name << ": narrower";
    EXPECT_FALSE(detects(c.pris, n, c.width_hi + 1, 40)) << name << ": wider";

    EXPECT_TRUE(detects(c.pris, n, c.width, c.rssi)) << name << ": weakest";
    EXPECT_FALSE(detects(c.pris, n, c.width, c.rssi - 1)) << name << ": weaker";
  }
}

// A type's RSSI threshold holds for pulses wider than 4 ticks. In the whole FCC domain intake lets pulses of RSSI 18
// and up through (the threshold of its narrow types); type 3 (PRI 190, widths up to 7, threshold 22) must still
// refuse a train 5 wide one below its threshold, while 4 wide the same train is radar.
TEST_F(DfsTest, TypeRssiThresholdAppliesAboveFourTicks) {
  const struct {
    int width, rssi;
    bool radar;
  } cases[] = {{5, 22, true}, {5, 21, false}, {7, 21, false}, {4, 21, true}};
  RadioFixture& r = radio();
  r.SetChannel(5500);
  for (const auto& c : cases) {
    EXPECT_EQ(TypeDetects(r, DFS_DOMAIN_FCC, kWholeDomain, Train({190}, 13, c.width, c.rssi)), c.radar)
        << "width " << c.width << " rssi " << c.rssi;
  }
}

// Long chirped pulses: bursts of pulses 1.5 ms apart, bursts seconds apart, widths 60 unless said otherwise.
TEST_F(DfsTest, LongPulseTypesReportExactlyInsideTheirLimits) {
  const uint64_t kBurst = 1500;
  const uint64_t kS = 1000000;
  const struct {
    const char* name;
    ULONG domain;
    std::vector<uint64_t> gaps;
    int width;
    int second_width;  // width of every second pulse (the second of each burst)
    int rssi;
    bool radar;
  } cases[] = {
      {"four bursts", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 60, 40, true},
      {"three bursts over 3 s", DFS_DOMAIN_FCC, {kBurst, 3 * kS, kBurst}, 60, 60, 40, false},
      {"four bursts over exactly 3 s", DFS_DOMAIN_FCC, {kBurst, 1498500, kBurst, 1498500}, 60, 60, 40, true},
      {"four bursts 1 ms short of 3 s", DFS_DOMAIN_FCC, {kBurst, 1498000, kBurst, 1498000}, 60, 60, 40, false},
      {"over 11.8 s, inside the window", DFS_DOMAIN_FCC, {kBurst, 5900000, kBurst, 5900000}, 60, 60, 40, true},
      {"over 12.2 s, the first burst left the window", DFS_DOMAIN_FCC, {kBurst, 6100000, kBurst, 6100000}, 60, 60,
       40, false},
      {"RSSI at threshold plus margin", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 60, 27, true},
      {"RSSI one below", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 60, 26, false},
      {"widest", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 105, 105, 40, true},
      {"wider", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 106, 106, 40, false},
      // The second pulse of a burst takes the burst's width when it qualifies itself (28 wide at least).
      {"narrowest second pulses", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 28, 40, true},
      {"narrower second pulses", DFS_DOMAIN_FCC, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 27, 40, false},
      {"MKK4 five bursts", DFS_DOMAIN_MKK4, {kBurst, 2 * kS, kBurst, 2 * kS, kBurst}, 60, 60, 40, true},
      {"MKK4 four bursts", DFS_DOMAIN_MKK4, {kBurst, 2 * kS, kBurst, 2 * kS}, 60, 60, 40, false},
  };
  RadioFixture& r = radio();
  r.SetChannel(5500);
  for (const auto& c : cases) {
    auto train = vk::air::LongPulseTrain(kStart, c.gaps, static_cast<uint8_t>(c.width), static_cast<uint8_t>(c.rssi),
                                         true);
    for (size_t i = 1; i < train.size(); i += 2) train[i].width = static_cast<uint8_t>(c.second_width);
    EXPECT_EQ(TypeDetects(r, c.domain, -1, train), c.radar) << c.name;
  }
}

// The fixed-pattern check (3003 Hz: 9 pulses, PRI 326..340, windows every 333 us, threshold 5): window k around the
// pattern's start plus k x 333 reaches k + 4 us (the margin) either way. Five pulses, the newest two at their
// windows' centres and three at the edges of windows 5..7, report radar; the oldest a microsecond outside does not.
TEST_F(DfsTest, FixedPatternWindowsWidenByOneMicrosecondPerStep) {
  const int64_t end = static_cast<int64_t>(kStart) + 10000;
  auto pattern = [&](int sign, int outside_us) {
    std::vector<RadarPulse> train;
    for (int j = 4; j >= 0; j--) {  // pulse j sits in window 9 - j
      const int reach = j < 2 ? 0 : (9 - j) + 4 + (j == 4 ? outside_us : 0);
      train.push_back({static_cast<uint64_t>(end - 333 * j + sign * reach), 1, 30, false});
    }
    return train;
  };
  RadioFixture& r = radio();
  r.SetChannel(5500);
  EXPECT_TRUE(TypeDetects(r, DFS_DOMAIN_FCC, 2, pattern(-1, 0))) << "early edges";
  EXPECT_FALSE(TypeDetects(r, DFS_DOMAIN_FCC, 2, pattern(-1, 1))) << "the oldest a microsecond early";
  EXPECT_TRUE(TypeDetects(r, DFS_DOMAIN_FCC, 2, pattern(+1, 0))) << "late edges";
  EXPECT_FALSE(TypeDetects(r, DFS_DOMAIN_FCC, 2, pattern(+1, 1))) << "the oldest a microsecond late";
}

// Widths inside a train may differ from the reference pulse's by less than the duration margin: 4 for types at
// most 10 wide, 6 for wider ones. Every second pulse differs by the margin less one, or by the margin.
TEST_F(DfsTest, DurationMarginOfThePriCheck) {
  const struct {
    ULONG domain;
    int index;
    uint32_t pri;
    int pulses;
    int width, other_width;
    bool radar;
  } cases[] = {
      {DFS_DOMAIN_FCC, 3, 190, 13, 7, 4, true},  {DFS_DOMAIN_FCC, 3, 190, 13, 7, 3, false},
      {DFS_DOMAIN_FCC, 4, 350, 10, 13, 8, true}, {DFS_DOMAIN_FCC, 4, 350, 10, 13, 7, false},
  };
  RadioFixture& r = radio();
  r.SetChannel(5500);
  for (const auto& c : cases) {
    auto train = Train({c.pri}, c.pulses, c.width, 40);
    for (size_t i = 0; i < train.size(); i += 2) train[i].width = static_cast<uint8_t>(c.other_width);
    EXPECT_EQ(TypeDetects(r, c.domain, c.index, train), c.radar) << c.index << " " << c.other_width;
  }
}

// The W53 rule on a TLV chip in MKK4 below 5500 MHz: a centre-frequency spread under 1375 kHz widens the accepted
// PRI range to 4 x the maximum PRI, 1375 kHz and more keep 2 x; at 5500 MHz the rule does not hold events back.
TEST_F(DfsTest, W53SpreadLimitAndBandEdge) {
  RadioFixture& r = radio();
  auto queue = [&](int n) {
    cvn_dfs* dfs = r.dfs();
    for (int i = 0; i < n; i++) {
      dfs_event* e = dfs_event_list_pop(&dfs->dfs_eventq);
      e->re_ts = e->re_full_ts = 2000000 + 100000u * static_cast<ULONG>(i);
      e->re_dur = 1;
      e->re_rssi = 30;
      e->re_chanindex = static_cast<UCHAR>(dfs->dfs_curchan_radindex);
      dfs_event_list_push(&dfs->dfs_radarq, e);
      dfs->dfs_phyerr_w53_counter++;
    }
  };
  const struct {
    LONG spread_khz;
    ULONG multiplier;
  } spreads[] = {{0, 4}, {1374, 4}, {1375, 2}, {5000, 2}};
  for (const auto& s : spreads) {
    r.Start(DFS_DOMAIN_MKK4, 5260);
    InterlockedOr(&r.dfs()->dfs_radar_task_pending, 1);  // the test runs the classification itself
    queue(5);
    r.dfs()->dfs_phyerr_freq_min = 5260000;
    r.dfs()->dfs_phyerr_freq_max = 5260000 + s.spread_khz;
    dfs_process_radarevent(r.dfs(), r.ic.ic_curchan);
    EXPECT_EQ(r.dfs()->dfs_pri_multiplier, s.multiplier) << s.spread_khz;
    dfs_detach(&r.ic);
  }
  r.Start(DFS_DOMAIN_MKK4, 5500);
  InterlockedOr(&r.dfs()->dfs_radar_task_pending, 1);
  queue(2);
  dfs_process_radarevent(r.dfs(), r.ic.ic_curchan);
  EXPECT_TRUE(dfs_event_list_empty(&r.dfs()->dfs_radarq));
  EXPECT_EQ(r.dfs()->pulses->pl_numelems, 2u);
}

}  // namespace
}  // namespace dfs_test
