// The radar-detection instance: attach and detach, radar enable, control requests and getters.
#include <cstring>

#include "offload/ol_dfs.h"
#include "tests/dfs/dfs_fixture.h"

namespace dfs_test {
namespace {

TEST_F(DfsTest, AttachBuildsAnIdleInstanceAndDetachFreesEverything) {
  RadioFixture& r = radio();
  r.SetChannel(5260);
  // The count is taken before attach, so later checks compare against a baseline and measure just
  // what the instance adds under this tag.
  const uint64_t from_radio_allocator = vk::kernel::PoolOutstandingWithTag(DFS_TEST_POOL_TAG);
  ASSERT_EQ(dfs_attach(&r.ic), 0);
  // Instance, events, pulse line, filter types and the radar table come from the radio's allocator instance.
  EXPECT_GE(vk::kernel::PoolOutstandingWithTag(DFS_TEST_POOL_TAG), from_radio_allocator + 3 + 32 + 1 + 256);
  cvn_dfs* dfs = r.dfs();
  ASSERT_NE(dfs, nullptr);
  EXPECT_EQ(r.attach_calls, 1);
  EXPECT_EQ(dfs->dfs_caps[0], DFS_CAP_TLV);
  // Attach leaves detection off: the enable bit is set later by dfs_radar_enable, when the radio's
  // mode and channel allow it.
  EXPECT_EQ(dfs->dfs_proc_phyerr & static_cast<LONG>(DFS_RADAR_EN), 0);
  EXPECT_EQ(dfs->dfs_rinfo_rn_use_nol, 1u);
  EXPECT_EQ(dfs->dfs_nol_timeout, 1800u);
  EXPECT_EQ(dfs->dfs_phyerr_false_rssi_thres, 50u);
  EXPECT_EQ(dfs->dfs_phyerr_false_peak_mag, 40u);
  EXPECT_EQ(dfs->dfs_pri_multiplier, 2u);
  EXPECT_EQ(dfs->dfs_rinfo.dfs_last_bin5_dur, 145);
  ASSERT_NE(r.ic.ic_dfs_cac_state, nullptr);
  // After attach the records sit on the free queue, linked through re_next, so walking the chain
  // counts them. A shorter chain would mean that records were lost while the list was built.
  int free_records = 0;
  for (dfs_event* e = dfs->dfs_eventq.head; e != nullptr; e = e->re_next) free_records++;
  EXPECT_EQ(free_records, DFS_MAX_EVENTS);

  // A second attach changes nothing.
  EXPECT_EQ(dfs_attach(&r.ic), 1);
  // The return value 1 is also what a failed allocation gives. What sets this case apart is that
  // the old instance pointer stays and the radio's attach slot is not called again.
  EXPECT_EQ(r.dfs(), dfs);
  EXPECT_EQ(r.attach_calls, 1);

  // Detach with work in flight (a domain, queued pulses, NOL entries with running timers) leaves nothing behind.
  dfs_radar_info info;
  ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &info);
  // The filters have to exist and detection has to be on before the fake radar, so that detach
  // meets an instance in real use and not an idle one.
  ASSERT_EQ(dfs_radar_enable(&r.ic, &info), STATUS_SUCCESS);
  ASSERT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_nol_count, 1);
  dfs_detach(&r.ic);
  EXPECT_EQ(r.ic.ic_dfs, nullptr);
  // The total must come back exactly to the baseline, so a single block that detach forgets shows
  // up here, whichever part of the instance it belonged to.
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(DFS_TEST_POOL_TAG), from_radio_allocator);
  // 2000 seconds is past the default timeout of 1800, so a NOL timer that survived detach would
  // fire during this step and touch freed memory.
  vk::kernel::AdvanceMs(2000 * 1000);  // the NOL timer is gone with the instance
}

TEST_F(DfsTest, AttachFailureAtAnyAllocationLeavesNoInstanceAndNoMemory) {
  RadioFixture& r = radio();
  // Instance, task timer, events, pulse line, 32 filter types, table row array, 256 rows.
  for (uint32_t skip : {0u, 1u, 2u, 3u, 4u, 20u, 36u, 37u, 100u, 292u}) {
    vk::kernel::FailPoolAllocations(1, 0, skip);
    EXPECT_EQ(dfs_attach(&r.ic), 1) << "skip " << skip;
    EXPECT_EQ(r.ic.ic_dfs, nullptr);
    vk::kernel::ClearPoolFailures();
    // The whole pool is compared here and not one tag, because the task timer does not come from
    // the radio's allocator and would be missed by a count for that tag.
    EXPECT_EQ(vk::kernel::GetPoolStats().outstanding, pool_with_radio_) << "skip " << skip;
  }
  // The log is not cleared between rounds, so messages from different failure points can be looked
  // for together after the loop.
  EXPECT_TRUE(Logged("cvn_dfs allocation failed"));
  EXPECT_TRUE(Logged("events allocation failed"));
  EXPECT_TRUE(Logged("cannot allocate memory for radar table entry"));
}

// One radio set-up and whether dfs_radar_enable should turn detection on for it.
struct EnableCase {
  ULONG opmode;
  int freq;
  ULONG dfs_flag;  // the channel's radar-detection flag
  UCHAR ext;       // its extended flags
  bool enabled;
};

TEST_F(DfsTest, RadarDetectionIsEnabledOnlyOnAnAccessPointOrAdHocRadioOnARadarChannel) {
  const EnableCase cases[] = {
      {IEEE80211_M_HOSTAP, 5260, IEEE80211_CHAN_DFS, 0, true},
      {IEEE80211_M_IBSS, 5500, IEEE80211_CHAN_DFS, 0, true},
      {IEEE80211_M_STA, 5260, IEEE80211_CHAN_DFS, 0, false},
      {IEEE80211_M_HOSTAP, 5180, 0, 0, false},
      // Only the radar-detection flag counts: a passive channel without it is not watched, and a lifted passive
      // restriction does not exclude a radar channel.
      {IEEE80211_M_HOSTAP, 5260, 0, IEEE80211_CHAN_EXT_PASSIVE, false},
      {IEEE80211_M_HOSTAP, 5260, IEEE80211_CHAN_DFS, IEEE80211_CHAN_EXT_PASSIVE | IEEE80211_CHAN_EXT_PASSIVE_LIFTED,
       true},
  };
  for (const EnableCase& c : cases) {
    // The log has to be empty at the start of each case, because the disabled cases check that a
    // line is absent and several cases share channel 5260.
    vk::kernel::ClearDebugOutput();
    // A new radio for each case starts the slot call counts at zero and has no channel states left
    // over from the case before.
    RadioFixture r;
    r.ic.ic_opmode = c.opmode;
    r.SetChannel(c.freq);
    // The radar flag is replaced and not just added, since the channel record may carry it
    // already; the other flags stay as SetChannel left them.
    r.ic.ic_curchan->ic_flags = (r.ic.ic_curchan->ic_flags & ~IEEE80211_CHAN_DFS) | c.dfs_flag;
    r.ic.ic_curchan->ic_extflags = c.ext;
    ASSERT_EQ(dfs_attach(&r.ic), 0);
    r.SetDebug(DFS_DEBUG_INIT);
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(DFS_DOMAIN_ETSI, &info);
    EXPECT_EQ(dfs_radar_enable(&r.ic, &info), STATUS_SUCCESS);
    // The filters are built in every case.
    EXPECT_EQ(r.dfs()->dfsdomain, DFS_DOMAIN_ETSI);
    // The disable slot runs once even where detection then stays off, while the enable slot runs
    // just for the cases that turn it on.
    EXPECT_EQ(r.disable_calls, 1);
    EXPECT_EQ((r.dfs()->dfs_proc_phyerr & static_cast<LONG>(DFS_RADAR_EN)) != 0, c.enabled) << c.freq;
    EXPECT_EQ(r.enable_calls, c.enabled ? 1 : 0);
    const std::string line = "Enabled radar detection on channel " + std::to_string(c.freq);
    EXPECT_EQ(Logged(line), c.enabled);
    if (c.enabled) {
      EXPECT_EQ(r.dfs()->dur_multiplier, 72u);  // the enable slot reports a fast clock
      // There are 64 channel states, so an index below 64 shows that one was really assigned to
      // this channel.
      EXPECT_LT(r.dfs()->dfs_curchan_radindex, 64u);
    }
  }
  // The fixture's own radio has no instance here, and no radar description is passed either; the
  // call must refuse and not follow a null pointer.
  EXPECT_EQ(dfs_radar_enable(&radio().ic, nullptr), STATUS_UNSUCCESSFUL);
}

TEST_F(DfsTest, ChannelRadarStatesRunOutAtTheSixtyFifthChannel) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.SetDebug(DFS_DEBUG_INIT);
  // The first state is the start channel's; 63 more distinct channels (keyed by frequency and flag word) fill them.
  for (int i = 0; i < 63; i++) {
    // The frequency stays at 5260 and the flag word alone makes each channel new: i runs from 0 to
    // 62 and lands in bits 24 to 29. Together with the start channel that makes 64 states.
    r.ic.ic_curchan->ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_DFS | static_cast<ULONG>(i) << 24;
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &info);
    dfs_radar_enable(&r.ic, &info);
  }
  // The count is kept so that the next call can be shown to stop before it reaches the radio's
  // enable slot.
  const int calls = r.enable_calls;
  EXPECT_FALSE(Logged("No more radar states left"));
  // Bit 14 was not used by the loop, so this flag word matches no stored state and asks for a
  // 65th.
  r.ic.ic_curchan->ic_flags = IEEE80211_CHAN_5GHZ | IEEE80211_CHAN_DFS | 0x1u << 14;
  dfs_radar_info info;
  ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &info);
  dfs_radar_enable(&r.ic, &info);
  EXPECT_TRUE(Logged("No more radar states left"));
  EXPECT_EQ(r.enable_calls, calls);
}

TEST_F(DfsTest, GroupOwnerNeverYieldsARadarDetectingChannel) {
  RadioFixture& r = radio();
  r.SetChannel(5260);
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), r.Find(5260));
  r.vap.iv_create_flags = IEEE80211_P2PGO_VAP;
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), nullptr);
  EXPECT_TRUE(Logged("Do not create P2P GO in the DFS channel"));
  // Each condition is put back before the next one is tried, so every null result has a single
  // cause. The two checks that find 5260 again prove that the radio itself was still fine.
  r.vap.iv_create_flags = 0;
  r.vap.iv_flags_ext2 = 0;  // not ready
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), nullptr);
  r.vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), r.Find(5260));
  r.vap.iv_opmode = IEEE80211_M_STA;
  EXPECT_EQ(dfs_get_radar_detecting_channel(&r.ic), nullptr);
}

// One request and its expected outcome. A size of 0 also means that a null pointer is passed for
// that buffer.
struct ControlCase {
  ULONG id;
  ULONG insize;   // input buffer size (0: no input)
  ULONG outsize;  // output buffer size (0: no output)
  NTSTATUS status;
  ULONG written;  // outsize after the call on success
};

TEST_F(DfsTest, ControlRequestsCheckIdsAndBufferSizes) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  // Sizes are tried on both sides of the limit: 31 and 32 bytes for the thresholds, which are
  // eight ULONGs, and 3051 and 3052 for the NOL. A larger output buffer is accepted and the size
  // comes back as the bytes written, so 8 becomes 4 for DFS_GET_USENOL.
  const ControlCase cases[] = {
      {0, 4, 4, STATUS_INVALID_PARAMETER, 4},
      {20, 4, 4, STATUS_INVALID_PARAMETER, 4},
      {22, 4, 4, STATUS_INVALID_PARAMETER, 4},
      {1000, 4, 4, STATUS_INVALID_PARAMETER, 4},
      {DFS_MUTE_TIME, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_MUTE_TIME, 4, 0, STATUS_SUCCESS, 0},
      {DFS_SET_THRESH, 31, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_SET_THRESH, 32, 0, STATUS_SUCCESS, 0},
      {DFS_GET_THRESH, 0, 31, STATUS_INVALID_PARAMETER, 31},
      {DFS_GET_THRESH, 0, 32, STATUS_SUCCESS, 32},
      {DFS_GET_USENOL, 0, 3, STATUS_INVALID_PARAMETER, 3},
      {DFS_GET_USENOL, 0, 8, STATUS_SUCCESS, 4},
      {DFS_RADARDETECTS, 0, 4, STATUS_SUCCESS, 4},
      {DFS_SET_DEBUG_LEVEL, 2, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_GET_NOL, 0, 3051, STATUS_INVALID_PARAMETER, 3051},
      {DFS_GET_NOL, 0, 3052, STATUS_SUCCESS, 3052},
      {DFS_SET_NOL, 3051, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_SET_NOL, 3052, 0, STATUS_SUCCESS, 0},
      {DFS_SET_FALSE_RSSI_THRES, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_SET_PEAK_MAG, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_IGNORE_CAC, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_SET_NOL_TIMEOUT, 3, 0, STATUS_INVALID_PARAMETER, 0},
      {DFS_DISABLE_FFT, 0, 0, STATUS_SUCCESS, 0},
  };
  for (const ControlCase& c : cases) {
    // The output has one byte more than the request is told about. It keeps the 0xAB pattern
    // unless something writes past the end, and it gives even a request without output a byte to
    // check.
    std::vector<UCHAR> in(c.insize, 0), out(c.outsize + 1, 0xAB);
    ULONG outsize = c.outsize;
    NTSTATUS st = dfs_control(&r.ic, c.id, c.insize ? in.data() : nullptr, c.insize,
                              c.outsize ? out.data() : nullptr, c.outsize ? &outsize : nullptr);
    EXPECT_EQ(st, c.status) << "id " << c.id << " in " << c.insize << " out " << c.outsize;
    // On refusal the size must stay as the caller set it, which is why the refused rows repeat
    // their outsize in the last column.
    EXPECT_EQ(outsize, c.written) << "id " << c.id;
    if (st != STATUS_SUCCESS) {
      // A refused request writes nothing.
      for (UCHAR b : out) EXPECT_EQ(b, 0xAB) << "id " << c.id;
    }
    EXPECT_EQ(out[c.outsize], 0xAB) << "id " << c.id << " wrote past the buffer";
  }

  // Without an instance every request is refused and logged.
  dfs_detach(&r.ic);
  // The buffer and its size match the DFS_RADARDETECTS row accepted above, so the missing instance
  // is what causes the refusal.
  ULONG v = 1, size = 4;
  EXPECT_EQ(dfs_control(&r.ic, DFS_RADARDETECTS, nullptr, 0, &v, &size), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(Logged("dfs_control DFS is null"));
}

TEST_F(DfsTest, ControlRequestsChangeTheirSettings) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  cvn_dfs* dfs = r.dfs();
  auto set = [&](ULONG id, ULONG value) {
    return dfs_control(&r.ic, id, &value, sizeof(value), nullptr, nullptr);
  };
  // A timeout of 0 leaves the 1800 seconds that attach set in force, while 60 is taken as given.
  EXPECT_EQ(set(DFS_SET_NOL_TIMEOUT, 0), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_nol_timeout, 1800u);
  EXPECT_EQ(set(DFS_SET_NOL_TIMEOUT, 60), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_nol_timeout, 60u);
  EXPECT_TRUE(Logged("nol timeout = 60 sec"));
  // The request value is multiplied by 1000 before it is stored, so 7 becomes 7000.
  EXPECT_EQ(set(DFS_MUTE_TIME, 7), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_mute_time, 7000u);
  EXPECT_EQ(set(DFS_SET_USENOL, 0), STATUS_SUCCESS);
  EXPECT_EQ(dfs_get_usenol(&r.ic), 0u);
  // Choosing this debug level also switches the event log on, a side effect the statistics test
  // depends on.
  EXPECT_EQ(set(DFS_SET_DEBUG_LEVEL, DFS_DEBUG_THRESH), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_event_log_on, 1u);
  // The value acts as a switch here: 5 simply sets the skip flag on the radio.
  EXPECT_EQ(set(DFS_IGNORE_CAC, 5), STATUS_SUCCESS);
  EXPECT_EQ(r.ic.ic_radar_flags & IEEE80211_RADAR_SKIP_CAC, IEEE80211_RADAR_SKIP_CAC);
  EXPECT_EQ(set(DFS_SET_FALSE_RSSI_THRES, 44), STATUS_SUCCESS);
  EXPECT_EQ(set(DFS_SET_PEAK_MAG, 33), STATUS_SUCCESS);
  EXPECT_EQ(dfs->dfs_phyerr_false_rssi_thres, 44u);
  EXPECT_EQ(dfs->dfs_phyerr_false_peak_mag, 33u);

  // Disabling changes two places, the enable bit in the instance and the ignore flag on the radio,
  // and enabling must undo both. If one were left behind, the two would disagree on whether radar
  // is being watched.
  EXPECT_EQ(dfs_control(&r.ic, DFS_DISABLE_DETECT, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(dfs_get_cac_state(&r.ic, nullptr, nullptr) & DFS_RADAR_EN, 0u);
  EXPECT_EQ(r.ic.ic_radar_flags & IEEE80211_RADAR_IGNORE, IEEE80211_RADAR_IGNORE);
  EXPECT_EQ(dfs_control(&r.ic, DFS_ENABLE_DETECT, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  ULONG cac = 0;
  // Through the radio's CAC-stop slot, as the channel-availability check reads it.
  EXPECT_EQ(r.ic.ic_dfs_cac_state(&r.ic, nullptr, &cac), static_cast<LONG_PTR>(DFS_RADAR_EN));
  // The slot hands back the same state twice, as its return value and through the pointer.
  EXPECT_EQ(cac, DFS_RADAR_EN);
  EXPECT_EQ(r.ic.ic_radar_flags & IEEE80211_RADAR_IGNORE, 0u);

  // Thresholds go to the primary channel state and to the radio with every other field unchanged.
  ULONG th[8] = {1, 2, 3, 4, 5, 7, 8, 9};
  EXPECT_EQ(dfs_control(&r.ic, DFS_SET_THRESH, th, sizeof(th), nullptr, nullptr), STATUS_SUCCESS);
  const radar_thresholds& st = dfs->dfs_radar[dfs->dfs_curchan_radindex].rs_thresholds.rs_param;
  EXPECT_EQ(st.firpwr, 1u);
  EXPECT_EQ(st.maxlen, 9u);
  // The first word is firpwr and the eighth maxlen. The channel state holds both, but the last
  // call to the radio carries maxlen = 9 with firpwr marked unchanged, so the radio must not read
  // that field as a new value.
  EXPECT_EQ(r.last_thresholds.maxlen, 9u);
  EXPECT_EQ(r.last_thresholds.firpwr, DFS_THRESH_UNCHANGED);
}

TEST_F(DfsTest, FakeRadarWithoutAnAccessPointLogsAndSucceeds) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  // With the vap not ready there is no radar-detecting channel, so the request has nothing to put
  // on the NOL and still reports success.
  r.vap.iv_flags_ext2 = 0;
  EXPECT_EQ(dfs_control(&r.ic, DFS_FAKE_RADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(Logged("dfs_fake_radar: NULL channel"));
  EXPECT_TRUE(r.notified.empty());
  EXPECT_EQ(r.dfs()->dfs_nol_count, 0);
}

TEST_F(DfsTest, TestRadarIsReportedByTheNextTaskRunWithAnEmptyQueue) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  // This test feeds no pulse, so the channel to report on is set by hand.
  r.dfs()->dfs_radar_detecting_chan = r.Find(5260);
  EXPECT_EQ(dfs_control(&r.ic, DFS_BANGRADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
  // The request just leaves work for the radar task. The checks below hold once Settle has let it
  // run.
  vk::kernel::Settle();
  EXPECT_EQ(r.Radars(), 1u);
  EXPECT_TRUE(Logged("Radar found on channel 52 (5260 MHz)"));
  ASSERT_EQ(r.notified.size(), 1u);
  EXPECT_EQ(r.notified[0], r.Find(5260));
  EXPECT_EQ(r.dfs()->dfs_nol_count, 1);
  // The pending bit has to be clear again, because while it is set no new task run is started and
  // later pulses would stay in the queue.
  EXPECT_EQ(r.dfs()->dfs_radar_task_pending, 0);
  ULONG n = 0, size = 4;
  EXPECT_EQ(dfs_control(&r.ic, DFS_RADARDETECTS, nullptr, 0, &n, &size), STATUS_SUCCESS);
  EXPECT_EQ(n, 1u);
}

// A test radar asked for while no channel watches for radar is dropped by the task run that finds no channel; it
// is not reported later on whatever channel the radio moves to.
TEST_F(DfsTest, TestRadarWithoutARadarChannelIsDropped) {
  const struct {
    const char* name;
    bool vap_up;
    int freq;
  } cases[] = {{"no access point up", false, 5260}, {"a channel without radar detection", true, 5180}};
  for (const auto& c : cases) {
    vk::kernel::ClearDebugOutput();
    RadioFixture r;
    r.Start(DFS_DOMAIN_FCC, c.freq);
    // Start leaves the vap ready, so the flag is taken away afterwards to get a radio that has a
    // domain but no access point.
    if (!c.vap_up) r.vap.iv_flags_ext2 = 0;
    ASSERT_EQ(dfs_control(&r.ic, DFS_BANGRADAR, nullptr, 0, nullptr, nullptr), STATUS_SUCCESS);
    vk::kernel::Settle();
    EXPECT_EQ(r.Radars(), 0u) << c.name;
    // Later the radio is an access point on a radar channel and one ordinary pulse arrives.
    r.vap.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
    r.SetChannel(5300);
    dfs_radar_info info;
    ol_if_dfs_build_radar_info(DFS_DOMAIN_FCC, &info);
    ASSERT_EQ(dfs_radar_enable(&r.ic, &info), STATUS_SUCCESS);
    // One pulse of duration 1 and RSSI 30 is far too little for a pulse train. It makes the task
    // run again, so a radar counted now could come just from the earlier request.
    r.Feed(vk::air::EncodeRadarReport({5000000, 1, 30, false}, {}));
    vk::kernel::Settle();
    EXPECT_EQ(r.Radars(), 0u) << c.name;
    EXPECT_TRUE(r.notified.empty()) << c.name;
    EXPECT_EQ(r.dfs()->dfs_radar_task_pending, 0) << c.name;
  }
}

}  // namespace
}  // namespace dfs_test

namespace dfs_test {
namespace {

TEST_F(DfsTest, StatisticsRequestPrintsTheEventLogAndClearsTheCounters) {
  RadioFixture& r = radio();
  r.Start(DFS_DOMAIN_FCC, 5260);
  r.SetDebug(DFS_DEBUG_THRESH);  // also turns the event log on
  // Three pulses 5000 apart arrive at 1000000, 1005000 and 1010000, with duration 2 and RSSI 33.
  // The second gives the log line checked below, with a difference of 5000 to the one before.
  r.Play(vk::air::FixedPriTrain(1000000, 5000, 3, 2, 33), {});
  cvn_dfs* dfs = r.dfs();
  EXPECT_EQ(dfs->dfs_phyerr_count, 3u);
  EXPECT_EQ(dfs->dfs_phyerr_queued_count, 3u);
  EXPECT_EQ(dfs->dfs_event_log_count, 3u);
  ULONG usenol = 0, size = 4;
  // Reading this setting is also what prints the statistics and resets them, so the counters have
  // to be checked before this call.
  ASSERT_EQ(dfs_control(&r.ic, DFS_GET_USENOL, nullptr, 0, &usenol, &size), STATUS_SUCCESS);
  EXPECT_EQ(usenol, 1u);
  EXPECT_TRUE(Logged("#Phyerr=3, #false detect=0, #queued=3"));
  EXPECT_TRUE(Logged("ts=1005000 diff_ts=5000 rssi=33 dur=2"));
  EXPECT_EQ(dfs->dfs_phyerr_count, 0u);
  EXPECT_EQ(dfs->dfs_phyerr_queued_count, 0u);
  EXPECT_EQ(dfs->dfs_event_log_count, 0u);
  // The minimum goes back to the largest value, so that the next frequency seen is sure to replace
  // it.
  EXPECT_EQ(dfs->dfs_phyerr_freq_min, 0x7FFFFFFF);
}

}  // namespace
}  // namespace dfs_test
