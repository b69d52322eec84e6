// Protocol scan requests: channels and timing per scan kind, media streaming, cancel and the end of a cancelled
// scan.
#include "p2p_device_fixture.h"
#include "umac/p2p/p2p_prot_scan.h"

namespace p2pdev {
namespace {

// Each test starts from ten channels numbered 1 to 10, so list index i holds channel i + 1, with
// listen channel 6. Requests go through the shared info record, and the resulting scan starts are
// read back from Scan().
class P2pProtScanTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    ASSERT_NE(Create(), nullptr);
    p2p_prot_scan_init(&info, p2p->vap, 0xA020);
    for (uint8_t i = 0; i < 10; i++) info.chans[i] = static_cast<uint16_t>(i + 1);
    info.num_chans = 10;
    ic->ic_p2p_listen_chan = 6;
  }
  // Needs at least one recorded start. A request that starts no scan, such as the listen kind,
  // leaves the previous entry here.
  const ScanStart& Last() { return Scan().starts.back(); }

  p2p_prot_scan_info info{};
};

TEST_F(P2pProtScanTest, TimingAndChannelsPerKind) {
  struct Case {
    const char* what;
    uint32_t kind;
    uint32_t short_dwell, active, passive, start;
    std::vector<uint16_t> chans;
    // The partial and social bursts are channel count times dwell: 3 x 110 = 330 for {9, 10, 6}, 3
    // x 30 = 90 for the social channels. The full scan's ten channels still get 880, which is
    // eight dwells of 110.
    ULONG min_a, max_a, min_p, max_p, burst, repeat;
    USHORT flags;
  } cases[] = {
      {"partial from 8", P2P_PROT_SCAN_TYPE_PARTIAL, 0, 0, 0, 8, {9, 10, 6}, 110, 110, 110, 110, 330, 20, 0x22E},
      {"partial from 12 restarts", P2P_PROT_SCAN_TYPE_PARTIAL, 0, 0, 0, 12, {1, 2, 3, 4, 5, 6, 7, 6},
       110, 110, 110, 110, 880, 20, 0x22E},
      {"find dev defaults", P2P_PROT_SCAN_TYPE_FIND_DEV, 0, 0, 0, 0, {11}, 90, 90, 110, 110, 110, 30, 0x22E},
      {"social short dwell", P2P_PROT_SCAN_TYPE_SOCIAL, 1, 0, 0, 0, {1, 6, 11}, 30, 30, 30, 30, 90, 20, 0x22E},
      {"full", P2P_PROT_SCAN_TYPE_FULL, 0, 0, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 110, 110, 110, 110, 880, 20,
       0x22E},
      {"channels from the list", P2P_PROT_SCAN_TYPE_CHANNELS, 1, 40, 60, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 30, 40,
       110, 60, 400, 20, 0x22E},
  };
  for (const Case& c : cases) {
    info.short_dwell = c.short_dwell;
    // Zero leaves the choice to the scan kind: 110 for partial, 90 for find dev, 30 with a short
    // dwell. The last row's 40 is taken as given.
    info.max_active_dwell = c.active;
    info.max_passive_dwell = c.passive;
    // Set again for each row because a partial request moves this index. Start 8 yields channels 9
    // and 10; start 12 lies past the ten entries, so the walk restarts at channel 1 and takes
    // seven. Listen channel 6 is then appended even when it is already in the list.
    info.partial_start = c.start;
    info.find_dev_chan = 11;
    // No scan end is delivered in this loop, so the pending mark is cleared by hand before the
    // next row.
    info.scan_requested = 0;
    ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, c.kind, nullptr), STATUS_SUCCESS) << c.what;
    const ScanStart& s = Last();
    EXPECT_EQ(s.chans, c.chans) << c.what;
    EXPECT_EQ(s.params.min_dwell_time_active, c.min_a) << c.what;
    EXPECT_EQ(s.params.max_dwell_time_active, c.max_a) << c.what;
    EXPECT_EQ(s.params.min_dwell_time_passive, c.min_p) << c.what;
    EXPECT_EQ(s.params.max_dwell_time_passive, c.max_p) << c.what;
    EXPECT_EQ(s.params.burst_duration, c.burst) << c.what;
    EXPECT_EQ(s.params.repeat_probe_time, c.repeat) << c.what;
    EXPECT_EQ(s.params.flags, c.flags) << c.what;
    EXPECT_EQ(s.params.idle_time, 10u) << c.what;
    EXPECT_EQ(s.priority, 2u) << c.what;
    EXPECT_EQ(s.requestor, 0xA020u) << c.what;
  }
}

TEST_F(P2pProtScanTest, PartialIndexAdvancesAndBroadcastProbeFlag) {
  info.partial_start = 8;
  info.bcast_probe = 1;
  ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_PARTIAL, nullptr), STATUS_SUCCESS);
  // Indices 8 and 9 were used, which leaves the index at the end of the list.
  EXPECT_EQ(info.partial_start, 10u);
  // The usual 0x22E plus bit 0x80 for the broadcast probe.
  EXPECT_EQ(Last().params.flags, 0x2AE);
  // Without this the listen channel could still be added, and the list would not be empty.
  info.no_listen_chan = 1;
  info.num_chans = 0;
  info.max_passive_dwell = 110;
  info.scan_requested = 0;
  ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_CHANNELS, nullptr), STATUS_SUCCESS);
  EXPECT_TRUE(Last().chans.empty());
  EXPECT_EQ(Last().params.burst_duration, 7u * 110) << "an empty list counts as seven channels";
  EXPECT_EQ(ieee80211_p2p_prot_request_scan(&info, 9, nullptr), STATUS_UNSUCCESSFUL);
  const size_t starts = Scan().starts.size();
  EXPECT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_LISTEN, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(Scan().starts.size(), starts);
}

TEST_F(P2pProtScanTest, MediaStreamingShortensTheBurst) {
  p2p->vap->iv_streaming_on = 1;
  const ULONG state = p2p->vap->iv_state_info.iv_state;
  p2p->vap->iv_state_info.iv_state = 2;  // the streaming vap operates
  info.short_dwell = 1;
  ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr), STATUS_SUCCESS);
  // The same request without streaming gets a burst of 90 and dwells of 30.
  EXPECT_EQ(Last().params.burst_duration, 15u);
  EXPECT_EQ(Last().params.max_dwell_time_active, 15u);
  p2p->vap->iv_streaming_on = 0;
  p2p->vap->iv_state_info.iv_state = state;
}

TEST_F(P2pProtScanTest, CancelAndTheCancelledScansEnd) {
  EXPECT_EQ(ieee80211_p2p_prot_cancel_scan(&info), 0);
  EXPECT_TRUE(Scan().cancels.empty()) << "nothing requested: nothing to cancel";
  ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr), STATUS_SUCCESS);
  // Kept because the second request replaces cur_scan_id.
  const ULONG first = info.cur_scan_id;
  ieee80211_p2p_prot_cancel_scan(&info);
  ASSERT_EQ(Scan().cancels.size(), 1u);
  EXPECT_EQ(Scan().cancels[0].scan_id, first);
  EXPECT_EQ(ieee80211_p2p_prot_cancel_scan(&info), 0);
  EXPECT_EQ(Scan().cancels.size(), 1u);
  // The first scan's end has not been reported yet, so the cancel that follows finds one still
  // awaited and logs the warning.
  ASSERT_EQ(ieee80211_p2p_prot_request_scan(&info, P2P_PROT_SCAN_TYPE_SOCIAL, nullptr), STATUS_SUCCESS);
  ieee80211_p2p_prot_cancel_scan(&info);
  EXPECT_GE(LinesWith("Warning: cancel_scan_requested is already true"), 1);
  EXPECT_EQ(event_scan_end_from_cancel_scan(&info, first), 0) << "the newer cancel is awaited";
  EXPECT_EQ(event_scan_end_from_cancel_scan(&info, info.cur_scan_id), 1);
  // The matching end was consumed by the call before, so the same id no longer counts as a
  // cancelled scan's end.
  EXPECT_EQ(event_scan_end_from_cancel_scan(&info, info.cur_scan_id), 0);
}

}  // namespace
}  // namespace p2pdev
