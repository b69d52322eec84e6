// Filter build from the domain tables, the radar table, delay lines and the pulse-train checks on hand-made lines.
#include <cstring>

#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

radar_pulse_type PulseType(LONG numpulses, LONG dur, LONG minprf, LONG maxprf, LONG pattern, LONG var, LONG thresh,
                           LONG mindur, LONG maxdur, LONG window = 0, LONG id = 0) {
  return {numpulses, dur, minprf, maxprf, pattern, var, thresh, mindur, maxdur, 18, 0, 3, window, id};
}

TEST_F(DfsTest, FccTablesGiveThePulseLimitsAndSharedFilterTypes) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  EXPECT_EQ(dfs->dfs_rinfo.rn_minrssithresh, 18u);
  EXPECT_EQ(dfs->dfs_rinfo.rn_maxpulsedur, 151u);
  EXPECT_EQ(dfs->dfs_rinfo.rn_numbin5radars, 1u);
  // Types 1 and 2 (18 pulses, duration 1, 0..1) share one filter type; the 3003-Hz type has its own.
  EXPECT_EQ(dfs->dfs_rinfo.rn_numradars, 5u);
  radar_filter_type* ft = dfs->dfs_radarf[0];
  ASSERT_EQ(ft->ft_numfilters, 2u);
  const radar_filter& f700 = ft->ft_filters[0];
  EXPECT_EQ(f700.rf_minpri, 1423u);
  EXPECT_EQ(f700.rf_maxpri, 1435u);
  EXPECT_EQ(f700.rf_fixed_pri_radar_pulse, 1u);
  EXPECT_EQ(f700.rf_filterlen, 1435u * 18);
  EXPECT_EQ(f700.rf_dl.dl_lastelem, 63u);
  EXPECT_EQ(ft->ft_minpri, 1423u);
  // Duration 1 lists the shared type once, then the 3003-Hz type and the 0..7 type.
  const UCHAR* row = dfs->dfs_radartable[1];
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 1);
  EXPECT_EQ(row[2], 2);
  EXPECT_EQ(row[3], 0xFF);
  EXPECT_EQ(dfs->dfs_radarf[1]->ft_filters[0].rf_minpri, 326u);
  EXPECT_EQ(dfs->dfs_radarf[1]->ft_filters[0].rf_maxpri, 340u);
  EXPECT_EQ(dfs->dfs_b5radars[0].br_timewindow, 12000000u);
  EXPECT_EQ(dfs->dfs_curchan_radindex, 0u);  // enable found the first state
}

TEST_F(DfsTest, FilterBuildRefusesTooManyTypesAndTooManyFiltersPerType) {
  RadioFixture& r = radio();
  r.SetChannel(5260);
  ASSERT_EQ(dfs_attach(&r.ic), 0);
  r.SetDebug(DFS_DEBUG_INIT);

  // 33 distinct types (each on its own duration): the 33rd fails.
  std::vector<radar_pulse_type> types;
  for (int i = 0; i < 33; i++) types.push_back(PulseType(10, 100 + i, 700, 700, 0, 6, 5, 100 + i, 100 + i));
  dfs_radar_info info{};
  info.dr_domain = DFS_DOMAIN_FCC;
  info.dr_numradars = 32;
  info.dr_radars = types.data();
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 0);
  EXPECT_FALSE(Logged("Too many filter types"));
  info.dr_numradars = 33;
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 1);
  EXPECT_TRUE(Logged("Too many filter types"));

  // Eleven pulse types of one shape would need eleven filters in one type: refused, nothing written past ten.
  std::vector<radar_pulse_type> same(11, PulseType(18, 1, 700, 700, 0, 6, 5, 0, 1));
  info.dr_numradars = 10;
  info.dr_radars = same.data();
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 0);
  EXPECT_EQ(r.dfs()->dfs_radarf[0]->ft_numfilters, 10u);
  info.dr_numradars = 11;
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 1);
  EXPECT_TRUE(Logged("Too many filters in one filter type"));
  EXPECT_EQ(r.dfs()->dfs_radarf[0]->ft_numfilters, 10u);

  // Seventeen types overlapping one duration overflow the radar-table row.
  std::vector<radar_pulse_type> overlap;
  for (int i = 0; i < 17; i++) overlap.push_back(PulseType(10 + i, 3, 700, 700, 0, 6, 5, 3, 3));
  info.dr_numradars = 17;
  info.dr_radars = overlap.data();
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 1);
  EXPECT_TRUE(Logged("Too many overlapping radar filters"));

  // No domain: detection is switched off and nothing else changes.
  info.dr_domain = DFS_DOMAIN_NONE;
  r.dfs()->dfs_proc_phyerr = static_cast<LONG>(DFS_RADAR_EN);
  EXPECT_EQ(dfs_init_radar_filters(&r.ic, &info), 0);
  EXPECT_EQ(r.dfs()->dfs_proc_phyerr, 0);
}

TEST_F(DfsTest, HundredthsRoundHalfUpAndNegativesToZero) {
  const struct {
    LONG in;
    ULONG out;
  } cases[] = {{-5, 0}, {0, 0}, {49, 0}, {50, 1}, {149, 1}, {150, 2}, {142257, 1423}, {143457, 1435}};
  for (auto c : cases) EXPECT_EQ(dfs_hundredths_to_int(c.in), c.out) << c.in;
}

// A filter with the given limits, standing alone.
radar_filter MakeFilter(ULONG numpulses, ULONG minpri, ULONG maxpri, ULONG thresh, ULONG pattern, ULONG window,
                        ULONG maxdur = 5) {
  radar_filter rf{};
  rf.rf_dl.dl_lastelem = DFS_MAX_DL_MASK;
  rf.rf_numpulses = numpulses;
  rf.rf_minpri = minpri;
  rf.rf_maxpri = maxpri;
  rf.rf_threshold = thresh;
  rf.rf_patterntype = pattern;
  rf.rf_ignore_pri_window = window;
  rf.rf_maxdur = maxdur;
  rf.rf_filterlen = maxpri * numpulses;
  return rf;
}

// Appends pulses with the given PRIs (the first at `t`).
void AddPulses(cvn_dfs* dfs, radar_filter* rf, ULONGLONG t, const std::vector<ULONG>& pris, UCHAR dur = 1) {
  dfs_event re{};
  re.re_dur = dur;
  re.re_rssi = 30;
  for (ULONG pri : pris) {
    t += pri;
    dfs_add_pulse(dfs, rf, &re, pri, t);
  }
}

TEST_F(DfsTest, AddPulseCutsTheLineAtTheFirstPulseOlderThanTheFilter) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  radar_filter rf = MakeFilter(4, 100, 1000, 3, 0, 0);  // filter length 4000 us
  AddPulses(r.dfs(), &rf, 1000000, {500, 500, 500});
  EXPECT_EQ(rf.rf_dl.dl_numelems, 3u);
  AddPulses(r.dfs(), &rf, 1001500, {3000});  // the first pulse is now 4000 us old: kept
  EXPECT_EQ(rf.rf_dl.dl_numelems, 4u);
  AddPulses(r.dfs(), &rf, 1004500, {200});  // 4200 us behind: the line starts after it
  EXPECT_EQ(rf.rf_dl.dl_numelems, 4u);
  EXPECT_EQ(rf.rf_dl.dl_elems[rf.rf_dl.dl_firstelem].de_time, 500u);
  AddPulses(r.dfs(), &rf, 1004700, {5000});  // everything else is too old
  EXPECT_EQ(rf.rf_dl.dl_numelems, 1u);
  EXPECT_EQ(rf.rf_dl.dl_elems[rf.rf_dl.dl_firstelem].de_time, 5000u);
}

TEST_F(DfsTest, BinCheckNeedsEnoughPulsesAndUsesTheLowestPriWhenScoresAreLow) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  radar_filter rf = MakeFilter(18, 1000, 2000, 5, 0, 0);
  AddPulses(dfs, &rf, 1000000, {1500, 1500});
  EXPECT_EQ(dfs_bin_check(dfs, &rf, 1500, 1, 0), 0);  // 2 elements, threshold 5

  // A regular train reaches the threshold.
  radar_filter ok = MakeFilter(18, 1000, 2000, 5, 0, 0);
  AddPulses(dfs, &ok, 1000000, {1500, 1500, 1500, 1500, 1500});
  EXPECT_EQ(dfs_bin_check(dfs, &ok, 1500, 1, 0), 1);

  // Every PRI scores 1 or 2 (below 3 with the window rule 0): the lowest PRI becomes the reference; a score of 3
  // makes its element the reference.
  radar_filter low = MakeFilter(18, 1000, 2000, 5, 0, 0);
  AddPulses(dfs, &low, 1000000, {1900, 1700, 1300, 1600, 1300});
  r.SetDebug(DFS_DEBUG_FILTER);
  dfs_bin_check(dfs, &low, 1300, 1, 0);
  EXPECT_TRUE(Logged("refpri = 1300 high score = 2"));
  radar_filter three = MakeFilter(18, 1000, 2000, 5, 0, 0);
  AddPulses(dfs, &three, 1000000, {1900, 1500, 1500, 1500, 1300});
  dfs_bin_check(dfs, &three, 1300, 1, 0);
  EXPECT_TRUE(Logged("refpri = 1500 high score = 3"));
  r.SetDebug(0);

  // The reference decides: with the lowest PRI (1000) every later interval is a whole multiple of it and the train
  // is radar; the best score here is 2 (the two 2000s), too low to make 2000 the reference, under which only the
  // second 2000 and the 4000 would fit.
  radar_filter multiples = MakeFilter(18, 500, 5000, 5, 0, 0);
  AddPulses(dfs, &multiples, 1000000, {2000, 2000, 1000, 3000, 4000});
  EXPECT_EQ(dfs_bin_check(dfs, &multiples, 4000, 1, 0), 1);
}

TEST_F(DfsTest, ZeroPriTakesTheReferenceAndShortensItsSuccessor) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  radar_filter rf = MakeFilter(18, 1000, 2000, 5, 0, 0);
  AddPulses(r.dfs(), &rf, 1000000, {1500, 0, 3000, 1500});
  dfs_bin_pri_check(r.dfs(), &rf, &rf.rf_dl, 1, 1500, 1, 0, 1500);
  const radar_delayline& dl = rf.rf_dl;
  EXPECT_EQ(dl.dl_elems[(dl.dl_firstelem + 2) & DFS_MAX_DL_MASK].de_time, 1500u);
}

TEST_F(DfsTest, BusyExtensionChannelNarrowsTheMarginAndRaisesTheThreshold) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260, IEEE80211_CHAN_HT40PLUS);
  radar_filter rf = MakeFilter(18, 1000, 2000, 10, 0, 0);
  EXPECT_EQ(dfs_get_pri_margin(r.dfs(), 0, 0), 6);
  EXPECT_EQ(dfs_get_filter_threshold(r.dfs(), &rf, 0), 10u);
  // {busy %, variable and fixed margin, threshold 10 and 100}: each shrinks by (busy - 30)% of itself, rounded down.
  const struct {
    int busy, margin, fixed_margin;
    ULONG thresh10, thresh100;
  } busy[] = {{30, 6, 4, 10, 100}, {46, 6, 4, 11, 116}, {47, 5, 4, 11, 117}, {55, 5, 3, 12, 125}, {80, 3, 2, 15, 150}};
  radar_filter rf100 = MakeFilter(18, 1000, 2000, 100, 0, 0);
  for (const auto& b : busy) {
    r.ext_busy = b.busy;
    EXPECT_EQ(dfs_get_pri_margin(r.dfs(), 0, 0), b.margin) << b.busy;
    EXPECT_EQ(dfs_get_pri_margin(r.dfs(), 0, 1), b.fixed_margin) << b.busy;
    EXPECT_EQ(dfs_get_filter_threshold(r.dfs(), &rf, 0), b.thresh10) << b.busy;
    EXPECT_EQ(dfs_get_filter_threshold(r.dfs(), &rf100, 0), b.thresh100) << b.busy;
  }
  // Unavailable: the cached 80 % holds while no newer pulse was seen.
  r.ext_busy = -1;
  r.dfs()->dfs_rinfo.ext_chan_busy_ts = 10;
  r.dfs()->dfs_rinfo.rn_lastfull_ts = 5;
  EXPECT_EQ(dfs_get_pri_margin(r.dfs(), 0, 0), 3);
  r.dfs()->dfs_rinfo.rn_lastfull_ts = 20;
  EXPECT_EQ(dfs_get_pri_margin(r.dfs(), 0, 0), 6);
}

// The fixed-pattern check over the pulse line: 9 pulses, PRI 326..340 (333), threshold 5. A line pulse matches a
// window when it is 1 wide or, for a checked pulse wider than 1, at most 2 wider or narrower than it.
TEST_F(DfsTest, FixedPatternNeedsFiveMatchingWindowsOfTen) {
  const struct {
    int matching;  // windows with a pulse, the last ones of the ten
    UCHAR line_dur, dur;
    int radar;
  } cases[] = {{4, 1, 1, 0}, {5, 1, 1, 1}, {5, 1, 7, 1}, {5, 5, 7, 1}, {5, 9, 7, 1}, {5, 4, 7, 0}, {5, 3, 1, 0}};
  for (const auto& c : cases) {
    RadioFixture r;
    r.Start(DFS_DOMAIN_FCC, 5260);
    cvn_dfs* dfs = r.dfs();
    radar_filter rf = MakeFilter(9, 326, 340, 5, 1, 1, 9);
    radar_pulseline* pl = dfs->pulses;
    // Pulses in the last `matching` of the ten windows, the newest at the end of the pattern.
    const ULONGLONG end = 5000000;
    for (int k = 10 - c.matching; k <= 9; k++) {
      pl->pl_lastelem = (pl->pl_lastelem + 1) & DFS_MAX_PULSE_BUFFER_MASK;
      pl->pl_numelems++;
      pl->pl_elems[pl->pl_lastelem] = {end - static_cast<ULONGLONG>(9 - k) * 333, k == 9 ? c.dur : c.line_dur, 30};
    }
    AddPulses(dfs, &rf, 4000000, {333, 333, 333, 333}, c.dur);
    EXPECT_EQ(dfs_bin_check(dfs, &rf, 333, c.dur, 0), c.radar) << c.matching << " " << int{c.line_dur} << " "
                                                                 << int{c.dur};
    EXPECT_EQ(rf.rf_dl.dl_numelems, c.radar ? 0u : 4u);
  }
}

TEST_F(DfsTest, StaggeredCheckNeedsTwoDistinctPris) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_ETSI, 5500);
  cvn_dfs* dfs = r.dfs();
  EXPECT_EQ(dfs_is_distinct_pri(2500, 0, 0, 2510), 0);
  EXPECT_EQ(dfs_is_distinct_pri(2500, 0, 0, 2519), 0);
  EXPECT_EQ(dfs_is_distinct_pri(2500, 0, 0, 2520), 1);
  EXPECT_EQ(dfs_is_distinct_pri(2500, 3000, 0, 2981), 0);
  EXPECT_EQ(dfs_is_distinct_pri(0, 0, 0, 19), 0);

  radar_filter near = MakeFilter(30, 2470, 3363, 3, 2, 1);
  AddPulses(dfs, &near, 1000000, {2500, 2510, 2500, 2510, 2500, 2510});
  EXPECT_EQ(dfs_staggered_check(dfs, &near, 2510, 1), 0);

  radar_filter stag = MakeFilter(30, 2470, 3363, 3, 2, 1);
  AddPulses(dfs, &stag, 1000000, {2500, 3000, 2500, 3000, 2500, 3000});
  EXPECT_EQ(dfs_staggered_check(dfs, &stag, 3000, 1), 1);

  // A PRI's score counts the PRIs less than 6 us from it.
  radar_filter jitter = MakeFilter(30, 2470, 3363, 3, 2, 1);
  AddPulses(dfs, &jitter, 1000000, {2500, 2505, 2506, 3000});
  r.SetDebug(DFS_DEBUG_FILTER);
  dfs_staggered_check(dfs, &jitter, 3000, 1);
  EXPECT_TRUE(Logged("score[0]=2 pri=2500"));
  EXPECT_TRUE(Logged("score[1]=3 pri=2505"));
  r.SetDebug(0);

  // Too few elements for the threshold.
  radar_filter few = MakeFilter(30, 2470, 3363, 7, 2, 0);
  AddPulses(dfs, &few, 1000000, {2500, 3000});
  EXPECT_EQ(dfs_staggered_check(dfs, &few, 3000, 1), 0);
}

}  // namespace
}  // namespace dfs_test

namespace dfs_test {
namespace {

TEST_F(DfsTest, DomainTablesAsOffloadControlHandsThemIn) {
  dfs_radar_info fcc, etsi, mkk4, other;
  ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &fcc);
  ol_if_dfs_build_radar_info(DFS_DOMAIN_ETSI, &etsi);
  ol_if_dfs_build_radar_info(DFS_DOMAIN_MKK4, &mkk4);
  ol_if_dfs_build_radar_info(7, &other);
  EXPECT_EQ(fcc.dr_numradars, 6u);
  EXPECT_EQ(fcc.dr_numb5radars, 1u);
  EXPECT_EQ(fcc.dr_b5radars[0].rb_numpulses, 4);
  EXPECT_EQ(etsi.dr_numradars, 9u);
  EXPECT_EQ(etsi.dr_numb5radars, 0u);
  ASSERT_EQ(mkk4.dr_numradars, 9u);
  EXPECT_EQ(mkk4.dr_b5radars[0].rb_numpulses, 5);
  EXPECT_EQ(std::memcmp(mkk4.dr_radars + 3, fcc.dr_radars, 6 * sizeof(radar_pulse_type)), 0);
  EXPECT_EQ(mkk4.dr_radars[0].rp_pulseid, 17);
  EXPECT_EQ(other.dr_domain, DFS_DOMAIN_NONE);
  EXPECT_EQ(other.dr_numradars, 0u);
  EXPECT_EQ(other.dr_radars, nullptr);
  for (ULONG t : other.dr_defaultthresholds) EXPECT_EQ(t, 0u);
}

}  // namespace
}  // namespace dfs_test
