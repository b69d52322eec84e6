// Detection end to end: generated radar reports through intake, the radar task and classification, on the
// simulated clock.
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

using vk::air::RadarPulse;
using vk::air::RadarReportFormat;
using vk::air::RadarReportOptions;

constexpr uint64_t kStart = 1000000;  // first pulse, us

struct TrainCase {
  const char* name;
  ULONG domain;
  int freq;
  ULONG caps;
  std::vector<RadarPulse> train;
  RadarReportOptions options;
  bool radar;
};

RadarReportOptions Format(RadarReportFormat f, int packets = 4) {
  RadarReportOptions o;
  o.format = f;
  o.fft_packets = packets;
  return o;
}

TEST_F(DfsTest, ReferenceTrainsAreDetectedAndNearMissesAreNot) {
  using namespace vk::air;
  const std::vector<uint64_t> bursts_2s = {1500, 2000000, 1500, 2000000};
  const std::vector<uint64_t> bursts_1_4s = {1500, 1400000, 1500, 1400000};
  const TrainCase cases[] = {
      // FCC: 700-Hz fixed PRI (18 pulses, 1 us) on a TLV chip and on the older chips.
      {"FCC 700 Hz TLV", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, FixedPriTrain(kStart, 1428, 18, 1, 30), {}, true},
      {"FCC 700 Hz Ivo", DFS_DOMAIN_FCC, 5260, 0, FixedPriTrain(kStart, 1428, 18, 1, 30), Format(RadarReportFormat::Ivo),
       true},
      {"FCC 350 Hz Sivo", DFS_DOMAIN_FCC, 5260, DFS_CAP_SIVO, FixedPriTrain(kStart, 2857, 18, 1, 30),
       Format(RadarReportFormat::Sivo), true},
      // FCC 3003-Hz fixed pattern (threshold 5): five pulses match five windows, four do not.
      {"FCC fixed pattern 5", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, FixedPriTrain(kStart, 333, 5, 1, 30), {}, true},
      {"FCC fixed pattern 4", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, FixedPriTrain(kStart, 333, 4, 1, 30), {}, false},
      // FCC variable PRI, 10-us pulses (type 5: 2000..5000 Hz).
      {"FCC variable 10 us", DFS_DOMAIN_FCC, 5300, DFS_CAP_TLV, VariablePriTrain(kStart, 300, 300, 18, 10, 40, 1), {},
       true},
      // FCC long chirped pulses: bursts 1.5 ms apart inside, 2 s between (span over 3 s) or 1.4 s (under).
      {"FCC long 2 s", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, LongPulseTrain(kStart, bursts_2s, 60, 40, true), {}, true},
      {"FCC long 1.4 s", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, LongPulseTrain(kStart, bursts_1_4s, 60, 40, true), {},
       false},
      {"FCC long unchirped", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, LongPulseTrain(kStart, bursts_2s, 60, 40, false), {},
       false},
      // The chirp test of Sivo chips: a 4-bin move makes the long pulses count; three FFT packets do not.
      {"FCC long Sivo chirp", DFS_DOMAIN_FCC, 5260, DFS_CAP_SIVO, LongPulseTrain(kStart, bursts_2s, 100, 40, true),
       Format(RadarReportFormat::Sivo, 4), true},
      {"FCC long Sivo 3 packets", DFS_DOMAIN_FCC, 5260, DFS_CAP_SIVO,
       LongPulseTrain(kStart, bursts_2s, 100, 40, true), Format(RadarReportFormat::Sivo, 3), false},
      // ETSI staggered PRI: 2500/3000 us is two PRIs; 2500/2510 is one, and four pulses are too few for the
      // variable-PRI types that such a train would otherwise fit.
      {"ETSI staggered 2500/3000", DFS_DOMAIN_ETSI, 5500, DFS_CAP_TLV, StaggeredPriTrain(kStart, {2500, 3000}, 4, 1, 30),
       {}, true},
      {"ETSI staggered 2500/2510", DFS_DOMAIN_ETSI, 5500, DFS_CAP_TLV, StaggeredPriTrain(kStart, {2500, 2510}, 4, 1, 30),
       {}, false},
      {"ETSI 15 us 1000 Hz", DFS_DOMAIN_ETSI, 5500, DFS_CAP_TLV, FixedPriTrain(kStart, 1000, 15, 15, 40), {}, true},
      // MKK4: its own 720-Hz type, outside the W53 band.
      {"MKK4 720 Hz", DFS_DOMAIN_MKK4, 5500, DFS_CAP_TLV, FixedPriTrain(kStart, 1389, 18, 1, 30), {}, true},
      {"MKK4 long", DFS_DOMAIN_MKK4, 5500, DFS_CAP_TLV,
       LongPulseTrain(kStart, {1500, 2000000, 1500, 2000000, 1500, 2000000}, 60, 40, true), {}, true},
      // Noise alone.
      {"noise", DFS_DOMAIN_FCC, 5260, DFS_CAP_TLV, NoisePulses(kStart, 2000000, 300, 30, 7), {}, false},
  };
  for (const TrainCase& c : cases) {
    vk::kernel::ClearDebugOutput();
    RadioFixture r;
    r.caps_word0 = c.caps;
    r.Start(c.domain, c.freq);
    r.Play(c.train, c.options);
    EXPECT_EQ(r.Radars(), c.radar ? 1u : 0u) << c.name;
    const std::string line =
        "Radar found on channel " + std::to_string((c.freq - 5000) / 5) + " (" + std::to_string(c.freq) + " MHz)";
    EXPECT_EQ(Logged(line), c.radar) << c.name;
    EXPECT_EQ(r.notified.size(), c.radar ? 1u : 0u) << c.name;
    EXPECT_EQ(r.dfs()->dfs_nol_count, c.radar ? 1 : 0) << c.name;
  }
}

// False alarms on dense random pulses (widths 1..30, RSSI 5..60, one second per trial). The domain tables are kept
// as they are; ETSI's staggered 300..400-Hz type (threshold 3) is the one that fires on noise, at the rates recorded
// here: the test fails if they grow or if another type starts firing.
TEST_F(DfsTest, FalseAlarmRatesOnRandomPulses) {
  const struct {
    ULONG domain;
    int pulses_per_second;
    int trials;
    int alarms_at_most;
  } cases[] = {
      {DFS_DOMAIN_ETSI, 200, 40, 2},
      {DFS_DOMAIN_ETSI, 500, 40, 14},
      {DFS_DOMAIN_FCC, 500, 40, 0},
      {DFS_DOMAIN_MKK4, 500, 40, 0},
  };
  RadioFixture& r = radio();
  for (const auto& c : cases) {
    int alarms = 0;
    int from_staggered_type = 0;
    for (int seed = 1; seed <= c.trials; seed++) {
      vk::kernel::ClearDebugOutput();
      if (r.dfs() != nullptr) dfs_detach(&r.ic);
      r.Start(c.domain, 5500);
      r.SetDebug(DFS_DEBUG_THRESH);
      // Intake and classification pulse by pulse, as the radar task runs between reports.
      InterlockedOr(&r.dfs()->dfs_radar_task_pending, 1);
      for (const RadarPulse& p : vk::air::NoisePulses(kStart, 1000000, c.pulses_per_second, 30, seed)) {
        r.Feed(vk::air::EncodeRadarReport(p, {}));
        if (dfs_process_radarevent(r.dfs(), r.ic.ic_curchan) == 0) continue;
        alarms++;
        if (Logged("Found on channel minDur = 0, filterId = 31")) from_staggered_type++;
        break;
      }
    }
    EXPECT_LE(alarms, c.alarms_at_most) << c.domain << " at " << c.pulses_per_second << "/s";
    EXPECT_EQ(from_staggered_type, alarms) << c.domain << " at " << c.pulses_per_second << "/s";
  }
}

TEST_F(DfsTest, FalseDetectReportsInsideATrainAreCountedAndIgnored) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  auto real = vk::air::FixedPriTrain(kStart, 1428, 18, 1, 30);
  auto fake = vk::air::FixedPriTrain(kStart + 700, 1428, 3, 1, 50);
  auto train = vk::air::MergeTrains(real, fake);
  vk::air::RadarPulseSource src([&](const vk::air::RadarReport& rep) { r.Feed(rep); });
  src.Play(train, [&](size_t i) {
    RadarReportOptions o;
    if (train[i].rssi == 50) {
      o.fft_report_first = true;
      o.peak_mag = 40;
    }
    return o;
  });
  EXPECT_EQ(r.dfs()->dfs_phyerr_reject_count, 3u);
  EXPECT_EQ(r.Radars(), 1u);
}

TEST_F(DfsTest, RadarPutsTheChannelOnTheNolAndLaterTrainsAreRefused) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260, IEEE80211_CHAN_HT40PLUS);
  r.Play(vk::air::FixedPriTrain(kStart, 1428, 18, 1, 30), {});
  ASSERT_EQ(r.Radars(), 1u);
  // Both 20-MHz parts are listed, one push of command 1, one notification.
  ASSERT_EQ(r.dfs()->dfs_nol_count, 2);
  ASSERT_EQ(r.clist_updates.size(), 1u);
  ASSERT_EQ(r.clist_updates[0].size(), 2u);
  EXPECT_EQ(r.clist_updates[0][0].nol_freq, 5260u);
  EXPECT_EQ(r.clist_updates[0][1].nol_freq, 5280u);
  EXPECT_EQ(r.clist_updates[0][0].nol_timeout_ms, 1800000u);
  EXPECT_EQ(r.clist_updates[0][0].nol_chwidth, 20u);
  ASSERT_EQ(r.notified.size(), 1u);
  EXPECT_EQ(r.notified[0], r.Find(5260));
  EXPECT_TRUE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  EXPECT_TRUE(r.Find(5280)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  EXPECT_TRUE(r.Find(5280)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  EXPECT_FALSE(r.Find(5300)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);

  // A second train on the flagged channel is refused at intake.
  const ULONG accepted = r.dfs()->ath_dfs_stats.owl_phy_errors;
  const ULONG seen = r.dfs()->dfs_phyerr_count;
  r.Play(vk::air::FixedPriTrain(kStart + 10000000, 1428, 18, 1, 30), {});
  EXPECT_EQ(r.dfs()->ath_dfs_stats.owl_phy_errors, accepted);
  EXPECT_EQ(r.dfs()->dfs_phyerr_count, seen + 18);
  EXPECT_EQ(r.Radars(), 1u);
  EXPECT_EQ(r.notified.size(), 1u);

  // 1800 s of simulated time later both entries are gone and the marks cleared.
  vk::kernel::AdvanceMs(1799 * 1000);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 2);
  vk::kernel::AdvanceMs(2 * 1000);
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
  EXPECT_EQ(r.clist_updates.size(), 3u);
  EXPECT_TRUE(r.clist_updates.back().empty());
  EXPECT_FALSE(r.Find(5260)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
  EXPECT_FALSE(r.Find(5280)->ic_extflags & IEEE80211_CHAN_EXT_RADAR_FOUND);
}

TEST_F(DfsTest, W53WaitsForFivePulsesAndWidensThePriWindow) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_MKK4, 5260);
  cvn_dfs* dfs = r.dfs();
  auto train = vk::air::FixedPriTrain(kStart, 5000, 5, 1, 30);
  auto count_queued = [&] {
    int n = 0;
    for (dfs_event* e = dfs->dfs_radarq.head; e != nullptr; e = e->re_next) n++;
    return n;
  };
  r.Play({train.begin(), train.begin() + 4}, {});
  EXPECT_EQ(count_queued(), 4);
  EXPECT_EQ(dfs->pulses->pl_numelems, 0u);
  r.Play({train.begin() + 4, train.end()}, {});
  EXPECT_EQ(count_queued(), 0);
  EXPECT_EQ(dfs->pulses->pl_numelems, 5u);
  EXPECT_EQ(dfs->dfs_pri_multiplier, 4u);  // every pulse at one frequency: a spread under 1375 kHz
}

TEST_F(DfsTest, ClassificationEdgeCases) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  r.dfs()->dfs_radar_detecting_chan = r.Find(5260);
  auto queue = [&](ULONG ts, ULONGLONG full, UCHAR dur) {
    dfs_event* e = dfs_event_list_pop(&dfs->dfs_eventq);
    e->re_ts = ts;
    e->re_full_ts = full;
    e->re_dur = dur;
    e->re_rssi = 30;
    e->re_chanindex = static_cast<UCHAR>(dfs->dfs_curchan_radindex);
    dfs_event_list_push(&dfs->dfs_radarq, e);
  };
  InterlockedOr(&dfs->dfs_radar_task_pending, 1);  // the test runs the classification itself

  // 150 events without radar: one run analyses 100.
  for (int i = 0; i < 150; i++) queue(100000 + i * 50000, 100000 + i * 50000, 1);
  EXPECT_EQ(dfs_process_radarevent(dfs, r.Find(5260)), 0);
  EXPECT_EQ(dfs->pulses->pl_numelems, 100u);
  int left = 0;
  for (dfs_event* e = dfs->dfs_radarq.head; e != nullptr; e = e->re_next) left++;
  EXPECT_EQ(left, 50);
  dfs_reset_radarq(dfs);
  dfs_reset_alldelaylines(dfs);

  // Two pulses 80 us apart clear the delay lines (and the pulse line) before the second is analysed.
  radar_filter* f700 = &dfs->dfs_radarf[0]->ft_filters[0];
  queue(20000000, 20000000, 1);
  queue(20001428, 20001428, 1);
  EXPECT_EQ(dfs_process_radarevent(dfs, r.Find(5260)), 0);
  EXPECT_EQ(f700->rf_dl.dl_numelems, 2u);
  queue(20001508, 20001508, 1);
  EXPECT_EQ(dfs_process_radarevent(dfs, r.Find(5260)), 0);
  EXPECT_EQ(dfs->pulses->pl_numelems, 0u);
  EXPECT_LE(f700->rf_dl.dl_numelems, 1u);
  // 99 us apart still clear them, 100 us apart do not.
  for (ULONG gap : {99u, 100u}) {
    queue(21000000 + gap * 1000, 21000000 + gap * 1000, 1);
    queue(21000000 + gap * 1001, 21000000 + gap * 1001, 1);
    dfs_process_radarevent(dfs, r.Find(5260));
    EXPECT_EQ(dfs->pulses->pl_numelems, gap < 100 ? 0u : 2u) << gap;
    dfs_reset_alldelaylines(dfs);
  }

  // Older chips: durations are scaled (72 per hundred) and the stamp moved to the pulse start, except for a
  // duration of 0, which is analysed as 1 where it stands.
  dfs->dfs_caps[0] = DFS_CAP_SIVO;
  queue(30000000, 30000000, 5);
  dfs_process_radarevent(dfs, r.Find(5260));
  EXPECT_EQ(dfs->pulses->pl_elems[dfs->pulses->pl_lastelem].p_dur, 4);
  EXPECT_EQ(dfs->pulses->pl_elems[dfs->pulses->pl_lastelem].p_time, 30000000u - 4);
  queue(31000000, 31000000, 0);
  dfs_process_radarevent(dfs, r.Find(5260));
  EXPECT_EQ(dfs->pulses->pl_elems[dfs->pulses->pl_lastelem].p_dur, 1);
  EXPECT_EQ(dfs->pulses->pl_elems[dfs->pulses->pl_lastelem].p_time, 31000000u);
  dfs->dfs_caps[0] = DFS_CAP_TLV;

  // Stamp extension: {previous raw stamp, its prefix, its full TSF} then {raw stamp, full TSF} -> extended stamp.
  const struct {
    const char* name;
    ULONG last_raw;
    ULONGLONG prefix, last_full;
    ULONG raw;
    ULONGLONG full, extended;
  } stamps[] = {
      {"70000 after 4096 keeps the prefix", 4096, 0x300000000ull, 0x300001000ull, 70000, 0x300011170ull,
       0x300011170ull},
      {"a wrap moves to the next prefix", 0xFFFFF000u, 0x300000000ull, 0x3FFFFF000ull, 100, 0x400000064ull,
       0x400000064ull},
      {"a wrap reported late", 0xFFFFF000u, 0x300000000ull, 0x3FFFFF000ull, 200, 0x4000000C8ull + 90000000,
       0x4000000C8ull},
      {"two wraps of silence", 0x10u, 0x300000000ull, 0x300000010ull, 0x20u, 0x500000020ull, 0x500000020ull},
      {"no TSF: the short way forwards", 0xFFFFFF00u, 0x300000000ull, 7, 0x100u, 7, 0x400000100ull},
      {"no TSF: the short way backwards", 0x100u, 0x300000000ull, 7, 0xFFFFFF00u, 7, 0x2FFFFFF00ull},
      {"TSF restarted", 0x500u, 0x700000000ull, 0x700000500ull, 0x300u, 0x300ull, 0x300ull},
      {"a nonsense TSF step", 0x500u, 0x700000000ull, 1, 0x900u, 0x8000000000000001ull, 0x900ull},
  };
  for (const auto& c : stamps) {
    dfs->dfs_rinfo.rn_last_ts = c.last_raw;
    dfs->dfs_rinfo.rn_ts_prefix = c.prefix;
    dfs->dfs_rinfo.rn_lastfull_ts = c.last_full;
    queue(c.raw, c.full, 1);
    dfs_process_radarevent(dfs, r.Find(5260));
    EXPECT_EQ(dfs->pulses->pl_elems[dfs->pulses->pl_lastelem].p_time, c.extended) << c.name;
  }

  // Events of an unknown channel state are skipped; a non-radar channel empties the queue.
  const ULONG before = dfs->pulses->pl_numelems;
  dfs_event* e = dfs_event_list_pop(&dfs->dfs_eventq);
  e->re_chanindex = 0xFF;
  dfs_event_list_push(&dfs->dfs_radarq, e);
  dfs_process_radarevent(dfs, r.Find(5260));
  EXPECT_EQ(dfs->pulses->pl_numelems, before);
  queue(1, 1, 1);
  EXPECT_EQ(dfs_process_radarevent(dfs, r.Find(5180)), 0);
  EXPECT_TRUE(dfs_event_list_empty(&dfs->dfs_radarq));
  InterlockedAnd(&dfs->dfs_radar_task_pending, ~1);
}

// The chip's 32-bit stamp wraps every 2^32 us (71.6 minutes). Trains that follow the wrap after any delay are
// detected like the train before it, and so is a train after the chip's TSF restarted from a small value.
TEST_F(DfsTest, DetectionGoesOnAcrossTheStampWrapAndATsfRestart) {
  constexpr uint64_t kWrap = 1ull << 32;
  constexpr uint64_t kTenMinutes = 600000000;
  const struct {
    const char* name;
    uint64_t before;  // start of the train before the event
    uint64_t after;   // start of the trains after it
  } cases[] = {
      {"1 ms after the wrap", kWrap - 40000, kWrap + 1000},
      {"30 ms after the wrap", kWrap - 40000, kWrap + 30000},
      {"100 ms after the wrap", kWrap - 40000, kWrap + 100000},
      {"10 s after the wrap", kWrap - 40000, kWrap + 10000000},
      {"10 minutes after the wrap", kWrap - 40000, kWrap + kTenMinutes},
      {"TSF restarted", 3 * kWrap + 5000000000ull, 2000000},
  };
  for (const auto& c : cases) {
    RadioFixture r;
    r.Start(DFS_DOMAIN_FCC, 5260);
    ULONG off = 0;  // keep the channel usable: every train must be detected on it
    ASSERT_EQ(dfs_control(&r.ic, DFS_SET_USENOL, &off, 4, nullptr, nullptr), STATUS_SUCCESS);
    auto detects = [&](const std::vector<RadarPulse>& train) {
      const ULONG before = r.Radars();
      r.Play(train, {});
      return r.Radars() > before;
    };
    ASSERT_TRUE(detects(vk::air::FixedPriTrain(c.before, 1428, 18, 1, 30))) << c.name;
    r.Play(vk::air::FixedPriTrain(c.before + 30000, 4000, 3, 1, 30), {});  // stray pulses stay in the histories
    // The 3003-Hz fixed pattern (read from the pulse line), the 700-Hz train, and that train ten minutes on.
    EXPECT_TRUE(detects(vk::air::FixedPriTrain(c.after, 333, 9, 1, 30))) << c.name;
    EXPECT_TRUE(detects(vk::air::FixedPriTrain(c.after + 1000000, 1428, 18, 1, 30))) << c.name;
    EXPECT_TRUE(detects(vk::air::FixedPriTrain(c.after + kTenMinutes, 1428, 18, 1, 30))) << c.name;
  }
}

// A report that arrives while the task finishes (after its last look at the queue, before it clears the pending
// bit) must still be analysed: the task arms itself again.
TEST_F(DfsTest, ReportArrivingAsTheTaskEndsIsNotLost) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  ULONG off = 0;
  ASSERT_EQ(dfs_control(&r.ic, DFS_SET_USENOL, &off, 4, nullptr, nullptr), STATUS_SUCCESS);
  bool injected = false;
  r.on_notify = [&] {
    if (injected) return;
    injected = true;
    r.Feed(vk::air::EncodeRadarReport({kStart + 900000, 1, 30, false}, {}));
    EXPECT_FALSE(dfs_event_list_empty(&r.dfs()->dfs_radarq));
  };
  r.Play(vk::air::FixedPriTrain(kStart, 1428, 5, 1, 30), {});
  ASSERT_TRUE(injected);
  vk::kernel::Settle();
  EXPECT_TRUE(dfs_event_list_empty(&r.dfs()->dfs_radarq));
  EXPECT_EQ(r.dfs()->pulses->pl_numelems, 1u);  // analysed after the reset that followed the radar
  EXPECT_EQ(r.dfs()->dfs_radar_task_pending, 0);
}

TEST_F(DfsTest, LongPulseHistoryAndQualification) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  dfs->dfs_radar_detecting_chan = r.Find(5260);
  radar_bin5_state* br = &dfs->dfs_b5radars[0];
  dfs_event re{};
  re.re_dur = 60;
  re.re_rssi = 40;
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 1000000), 1);
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 1001500), 1);
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 1006500), 0);
  // The next burst starts 300 ms after the newest pulse at the earliest.
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 1301499), 0);
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 1301500), 1);
  EXPECT_EQ(br->br_numelems, 3u);
  // More than the 12-s window behind the newest: dropped; exactly 12 s behind: kept.
  EXPECT_EQ(dfs_bin5_addpulse(dfs, br, &re, 13301500), 1);
  EXPECT_EQ(br->br_numelems, 2u);

  // A pulse whose chirp test ran and failed never qualifies; RSSI needs the threshold plus the margin.
  re.re_flags = DFS_EVENT_CHECKCHIRP;
  EXPECT_EQ(dfs_bin5_check_pulse(dfs, &re, br), 0);
  re.re_flags = DFS_EVENT_CHECKCHIRP | DFS_EVENT_HW_CHIRP;
  EXPECT_EQ(dfs_bin5_check_pulse(dfs, &re, br), 1);
  re.re_rssi = 26;
  EXPECT_EQ(dfs_bin5_check_pulse(dfs, &re, br), 0);
  re.re_rssi = 27;
  re.re_dur = 106;
  EXPECT_EQ(dfs_bin5_check_pulse(dfs, &re, br), 0);
  EXPECT_EQ(dfs_retain_bin5_burst_pattern(dfs, 1500, 70), dfs->dfs_rinfo.dfs_last_bin5_dur);
  EXPECT_EQ(dfs_retain_bin5_burst_pattern(dfs, 5000, 70), 70);
}

// The burst count over a long-pulse history (FCC: 4 bursts over at least 3 s). Two pairs of pulses 1.5 ms apart,
// the second pair `gap` after the first and a last pulse 3 s later: the pairs count when their widths differ by at
// most 4 and their RSSIs by at most 5, and the gaps count from 300 ms; each case is one burst short when its limit
// is missed.
TEST_F(DfsTest, LongPulseBurstsCountWithinTheirTolerances) {
  const struct {
    const char* name;
    ULONG width, rssi;  // of the second pulse of the second pair (the others: 60 wide, RSSI 40)
    ULONGLONG gap;
    bool radar;
  } cases[] = {
      {"alike", 60, 40, 2000000, true},
      {"width 4 apart", 64, 40, 2000000, true},
      {"width 5 apart", 65, 40, 2000000, false},
      {"RSSI 5 apart", 60, 35, 2000000, true},
      {"RSSI 6 apart", 60, 34, 2000000, false},
      {"next burst after 300 ms", 60, 40, 300000, true},
      {"next burst 1 us sooner", 60, 40, 299999, false},
  };
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  radar_bin5_state* br = &dfs->dfs_b5radars[0];
  for (const auto& c : cases) {
    const ULONGLONG t0 = 1000000;
    const bin5_elem history[] = {{t0, 40, 60},
                                 {t0 + 1500, 40, 60},
                                 {t0 + 1500 + c.gap, 40, 60},
                                 {t0 + 3000 + c.gap, c.rssi, c.width},
                                 {t0 + 3003000 + c.gap, 40, 60}};
    br->br_firstelem = 0;
    br->br_numelems = 0;
    for (const bin5_elem& e : history) br->br_elems[br->br_numelems++] = e;
    br->br_lastelem = br->br_numelems - 1;
    EXPECT_EQ(dfs_bin5_check(dfs), c.radar ? 1 : 0) << c.name;
  }
}

}  // namespace
}  // namespace dfs_test
