// Overlapping-BSS scanning of a station associated with a 2.4-GHz 20/40 MHz BSS that sends the scan parameters: a
// scan every trigger interval under requestor 0x400, and a coexistence report when something was heard.
#include <cstring>

#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "tests/umac/mgmt/scanner_stub.h"
#include "umac/mgmt/obss_scan.h"
#include "umac/mgmt/scan_table.h"
#include "umac/mgmt/vap_state.h"

namespace {

struct ObssScan : StackStandin {
  ScannerStub scanner;

  void SetUp() override {
    StackStandin::SetUp();
    scanner.Install(&ic);
    vap.iv_opmode = IEEE80211_M_STA;
    ic.ic_ht40_2g_allowed = 1;
    // The radio knows channels 1, 6 and 11.
    ic.ic_channel_count = 3;
    const UCHAR numbers[3] = {1, 6, 11};
    for (int i = 0; i < 3; ++i) {
      ic.ic_channels[i] = chan;
      ic.ic_channels[i].ic_ieee = numbers[i];
      ic.ic_channels[i].ic_freq = (USHORT)(2407 + 5 * numbers[i]);
    }
    // The bss node: an HT association on channel 6 whose beacons gave the scan parameters (trigger interval 10 s,
    // active total 20 ms per channel).
    bss.ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_OBSS_SCAN;
    bss.ni_chan = &chan;
    const USHORT params[7] = {20, 10, 10, 200, 20, 5, 25};
    std::memcpy(bss.ni_obss, params, sizeof(params));
    ieee80211_obss_scan_vattach(&vap);
  }
  void TearDown() override {
    ieee80211_obss_scan_vdetach(&vap);
    EXPECT_EQ(vap.iv_obss_ctx, nullptr);
    StackStandin::TearDown();
  }
  void VapEvent(ULONG type) {
    ieee80211_vap_event ev{type};
    ieee80211_vap_deliver_event(&vap, &ev);
  }
  void Wait(ULONG ms) {
    vk::kernel::AdvanceMs(ms);
    vk::kernel::Settle();
  }
  // A beacon on channel 6 of another BSS (02:..:0C:last), with an HT Capabilities element when asked.
  void Hear(UCHAR last, bool ht, bool intolerant) {
    Bytes f(36, 0);
    f[0] = 0x80;
    const UCHAR ta[6] = {0x02, 0, 0, 0, 0x0C, last};
    std::memcpy(f.data() + 10, ta, 6);
    std::memcpy(f.data() + 16, ta, 6);
    f[32] = 100;
    const Bytes ies = hex("0003 616263 0104 82848b96 030106");
    f.insert(f.end(), ies.begin(), ies.end());
    if (ht) {
      Bytes htcap(28, 0);
      htcap[0] = 45;
      htcap[1] = 26;
      htcap[3] = intolerant ? 0x40 : 0x00;  // HT Capability Information bit 14
      f.insert(f.end(), htcap.begin(), htcap.end());
    }
    ieee80211_scan_table_update(&vap, f.data(), (ULONG)f.size(), 0x80, 40, &chan);
  }
};

TEST_F(ObssScan, ScansEveryTriggerIntervalAndReportsWhatItHeard) {
  VapEvent(IEEE80211_VAP_UP);
  ASSERT_NE(vap.iv_obss_ctx, nullptr);
  EXPECT_EQ(vap.iv_obss_on, 1);
  Wait(9999);
  EXPECT_TRUE(scanner.starts.empty());
  Wait(1);
  ASSERT_EQ(scanner.starts.size(), 1u);
  EXPECT_EQ(scanner.start_requestors[0], IEEE80211_OBSS_REQUESTOR);
  EXPECT_EQ(scanner.starts[0].flags, 0x22);
  EXPECT_EQ(scanner.starts[0].min_dwell_time_active, 20u);
  EXPECT_EQ(scanner.starts[0].repeat_probe_time, 10u);
  EXPECT_EQ(scanner.start_channels[0], (std::vector<USHORT>{1, 6, 11}));
  // Nothing heard: no report; the next scan comes one interval after this one ended.
  scanner.Event(&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, IEEE80211_OBSS_REQUESTOR);
  EXPECT_TRUE(sent.empty());
  // Another requestor's events are not ours.
  scanner.Event(&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, 0xA007);
  Wait(10000);
  ASSERT_EQ(scanner.starts.size(), 2u);
  // An HT BSS without the intolerant bit adds nothing; an intolerant one asks for 20 MHz; two legacy BSSs on one
  // channel give that channel once.
  Hear(1, true, false);
  Hear(2, true, true);
  Hear(3, false, false);
  Hear(4, false, false);
  scanner.last_full_scan_ms = 0;
  scanner.Event(&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_COMPLETED, IEEE80211_OBSS_REQUESTOR);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].begin() + 24, sent[0].end()), hex("0400 480104 4902 00 06"));
  EXPECT_EQ(span(sent[0].data() + 4, sent[0].data() + 10), span(bss.ni_bssid, bss.ni_bssid + 6));
  // Leaving RUN ends the scanning.
  VapEvent(IEEE80211_VAP_LEFT_RUN);
  EXPECT_EQ(vap.iv_obss_ctx, nullptr);
  EXPECT_EQ(vap.iv_obss_on, 0);
  Wait(20000);
  EXPECT_EQ(scanner.starts.size(), 2u);
}

TEST_F(ObssScan, DisablingDuringAScanCancelsItAndStopsTheScanning) {
  VapEvent(IEEE80211_VAP_UP);
  Wait(10000);
  ASSERT_EQ(scanner.starts.size(), 1u);
  // The access point's parameters change while the scan runs: a shorter interval takes over at the scan's end.
  const USHORT shorter[7] = {20, 10, 5, 200, 20, 5, 25};
  std::memcpy(bss.ni_obss, shorter, sizeof(shorter));
  EXPECT_EQ(ieee80211_obss_scan_handle_enable_or_update(&vap, 1), 0);
  scanner.Event(&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, IEEE80211_OBSS_REQUESTOR);
  Wait(5000);
  ASSERT_EQ(scanner.starts.size(), 2u);
  // A beacon without the element disables the scanning: the running scan is cancelled and none follows.
  EXPECT_EQ(ieee80211_obss_scan_handle_disable(&vap), 0);
  EXPECT_EQ(scanner.cancels, 1);
  EXPECT_EQ(ieee80211_obss_scan_handle_disable(&vap), 1);
  scanner.Event(&vap, IEEE80211_SCAN_COMPLETED, IEEE80211_REASON_CANCELLED, IEEE80211_OBSS_REQUESTOR);
  Wait(20000);
  EXPECT_EQ(scanner.starts.size(), 2u);
  EXPECT_TRUE(sent.empty());
}

TEST_F(ObssScan, ARefusedScanIsTriedAgainOnePeriodLater) {
  scanner.start_result = 0x3FFEFFE3;
  VapEvent(IEEE80211_VAP_UP);
  Wait(10000);
  ASSERT_EQ(scanner.starts.size(), 1u);
  scanner.start_result = 0;
  Wait(10000);
  ASSERT_EQ(scanner.starts.size(), 2u);
}

TEST_F(ObssScan, NoScanningWithoutTheParametersOrWhenTheFirmwareScans) {
  bss.ni_flags &= ~IEEE80211_NODE_OBSS_SCAN;
  VapEvent(IEEE80211_VAP_UP);
  EXPECT_EQ(vap.iv_obss_ctx, nullptr);
  Wait(20000);
  EXPECT_TRUE(scanner.starts.empty());
  ic.ic_cap_flags |= IEEE80211_CAP_OBSS_OFFLOAD;
  EXPECT_EQ(is_need_enable_obss(&vap), 0);
  ic.ic_cap_flags &= ~IEEE80211_CAP_OBSS_OFFLOAD;
}

}  // namespace

namespace {

// Connected standby pauses the scan timer and keeps its armed mark; the resume arms it for a whole period again.
// Without scanning there is nothing to pause or resume.
TEST_F(ObssScan, APauseHoldsTheTimerAndTheResumeArmsAWholePeriod) {
  ieee80211_obss_scan_timer_pause(&vap);
  EXPECT_EQ(ieee80211_obss_scan_timer_resume(&vap), 0);
  VapEvent(IEEE80211_VAP_UP);
  ASSERT_NE(vap.iv_obss_ctx, nullptr);
  Wait(5000);
  ieee80211_obss_scan_timer_pause(&vap);
  Wait(20000);
  EXPECT_TRUE(scanner.starts.empty()) << "no scan while paused";
  EXPECT_EQ(ieee80211_obss_scan_timer_resume(&vap), 1);
  Wait(9999);
  EXPECT_TRUE(scanner.starts.empty());
  Wait(1);
  EXPECT_EQ(scanner.starts.size(), 1u);
  VapEvent(IEEE80211_VAP_LEFT_RUN);
}

}  // namespace
