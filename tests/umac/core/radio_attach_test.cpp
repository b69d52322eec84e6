// Radio attach and detach, radio-level vap event tables, vap counters and the multi-channel quota.
#include "tests/umac/core/core80211_fixture.h"
#include "umac/mgmt/mlme_api.h"

namespace core80211_test {
namespace {

using RadioAttach = Core80211Test;

ULONG Bits(std::initializer_list<ULONG> modes) {
  ULONG b = 0;
  for (ULONG m : modes) b |= IEEE80211_MODE_BIT(m);
  return b;
}

TEST_F(RadioAttach, AttachesWithCapabilitiesOfTheTableAndCallsModuleSlotsInOrder) {
  ic->ic_curmode = IEEE80211_MODE_11AC_VHT80;
  Attach();
  EXPECT_EQ(ic->ic_attached, 1u);
  EXPECT_EQ(ic->ic_curchan, &ic->ic_channels[0]);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_11AC_VHT80);
  // Every mode the synthetic table holds, HT40 on both bands included; no turbo, FH or 2.4-GHz VHT.
  EXPECT_EQ(ic->ic_phymode_caps, Bits({0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  const std::vector<std::string> order = {"scanner_create", "resmgr_create", "scan_start"};
  std::vector<std::string> seen;
  for (const auto& c : offload().calls)
    if (c.rfind("scan", 0) == 0 || c.rfind("resmgr", 0) == 0) seen.push_back(c);
  EXPECT_EQ(seen, order);
  EXPECT_NE(ic->ic_scanner, nullptr);
  EXPECT_NE(ic->ic_resmgr, nullptr);
  EXPECT_EQ(ic->ic_radio_default_hook, &ieee80211_radio_default_hook);
  EXPECT_TRUE(ic->ic_chanman.cm_flags & IEEE80211_CHANMAN_ENABLED);
  EXPECT_EQ(ic->ic_lintval, 3);
  EXPECT_EQ(ic->ic_intval, 100);
  EXPECT_EQ(ic->ic_inact_time, 1500);
  EXPECT_EQ(ic->ic_radio_flags_ext & 0x00800082u, 0x00800082u);
  EXPECT_TRUE(ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_SCANNER);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ic->ic_broadcast[i], 0xFF);
}

TEST_F(RadioAttach, NoHt40CapabilityOn24GhzWhenNotAllowed) {
  ic->ic_radio_config.ht40_2g_allowed = 0;
  ic->ic_radio_config.set_ext2_40 = 1;
  Attach();
  EXPECT_EQ(ic->ic_phymode_caps & Bits({11, 12, 13}), 0u);
  EXPECT_EQ(ic->ic_phymode_caps & Bits({9, 10, 14}), Bits({9, 10, 14}));
  // The 5-GHz HT40 modes still enable the HT40 configuration flag.
  EXPECT_TRUE(ic->ic_radio_flags_ext2 & IEEE80211_FEXT2_HT40_CFG);
}

TEST_F(RadioAttach, UnsupportedModeBecomesAutoAndZeroListenIntervalBecomesOne) {
  ic->ic_curmode = IEEE80211_MODE_11AC_VHT80_2G;
  Attach(0);
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_AUTO);
  EXPECT_EQ(ic->ic_lintval, 1);
  EXPECT_EQ(ic->ic_lintval_assoc, 1);
  ieee80211_ifdetach(ic);
  ic->ic_curmode = 40;  // no such mode
  Attach();
  EXPECT_EQ(ic->ic_curmode, IEEE80211_MODE_AUTO);
}

TEST_F(RadioAttach, ProtectionModeDefaultGoesToItsSetter) {
  ic->ic_radio_config.power_cfg[2] = 2;
  Attach();
  EXPECT_EQ(LinesWith("P2P is disabled"), 0);
  bool seen = false;
  for (const auto& c : offload().calls) seen |= c == "set_protmode:2";
  EXPECT_TRUE(seen);
}

TEST_F(RadioAttach, PlatformModeTwoDisablesP2pAndLogsAtAttachAndDetach) {
  ic->ic_radio_config.platform_mode = 2;
  Attach();
  EXPECT_EQ(LinesWith("ieee80211_ifattach: P2P is disabled in windows platform."), 1);
  ieee80211_ifdetach(ic);
  EXPECT_EQ(LinesWith("ieee80211_ifdetach: P2P is disabled in windows platform."), 1);
}

TEST_F(RadioAttach, DetachUndoesOnceAndNeverAttachedDoesNothing) {
  ieee80211_ifdetach(ic);  // never attached
  EXPECT_TRUE(offload().calls.empty());
  Attach();
  offload().ClearCalls();
  ieee80211_ifdetach(ic);
  EXPECT_EQ(ic->ic_attached, 0u);
  EXPECT_EQ(offload().calls, (std::vector<std::string>{"scan_stop", "resmgr_delete", "scan_destroy"}));
  EXPECT_EQ(ic->ic_scanner, nullptr);
  offload().ClearCalls();
  ieee80211_ifdetach(ic);
  EXPECT_TRUE(offload().calls.empty());
}

void TableEvent(PVOID, ieee80211_radio*, PVOID, ULONG) {}
void OtherTableEvent(PVOID, ieee80211_radio*, PVOID, ULONG) {}

TEST_F(RadioAttach, DeviceEventTablesHoldFourPairs) {
  static const ieee80211_vap_event_table t1 = {TableEvent}, t2 = {OtherTableEvent};
  int a[5];
  for (int i = 0; i < 4; ++i) ASSERT_EQ(wlan_device_register_event_table(ic, &a[i], &t1), STATUS_SUCCESS);
  EXPECT_EQ(wlan_device_register_event_table(ic, &a[4], &t1), (NTSTATUS)0xC000009A);
  // The same pair again takes its own slot back rather than a second one.
  EXPECT_EQ(wlan_device_register_event_table(ic, &a[2], &t1), STATUS_SUCCESS);
  EXPECT_EQ(wlan_device_unregister_event_table(ic, &a[2], &t2), (NTSTATUS)0xC001001D);
  EXPECT_EQ(wlan_device_unregister_event_table(ic, &a[2], &t1), STATUS_SUCCESS);
  EXPECT_EQ(wlan_device_unregister_event_table(ic, &a[2], &t1), (NTSTATUS)0xC001001D);
  EXPECT_EQ(wlan_device_register_event_table(ic, &a[4], &t2), STATUS_SUCCESS);
  // The other layers' names reach the same routines.
  EXPECT_EQ(wlan_get_txpower_config(ic, &a[4], &t2), STATUS_SUCCESS);
}

TEST_F(RadioAttach, VapCountersAndOpmodeCensus) {
  Attach();
  ieee80211_vap* sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ieee80211_vap* go = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 1, IEEE80211_P2PGO_VAP, nullptr, nullptr);
  ieee80211_vap* odd = wlan_vap_create(ic, 5, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(sta && ap && go && odd);
  for (ieee80211_vap* v : {sta, ap, go}) {
    v->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
    v->iv_state_info.iv_state = IEEE80211_VAP_STATE_RUN;
  }
  sta->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_CONNECTED;
  for (ieee80211_vap* v : {ap, go}) wlan_mlme_connection_up(v);
  ap->iv_activity_stamp = 700;
  go->iv_activity_stamp = 900;

  EXPECT_EQ(wlan_get_active_vap_count(ic), 1u);  // the group owner does not count
  EXPECT_EQ(wlan_get_connected_vap_count(ic), 1u);
  EXPECT_EQ(wlan_get_vap_count_by_opmode(ic, IEEE80211_M_STA), 1u);
  EXPECT_EQ(wlan_get_vap_count_by_opmode(ic, IEEE80211_M_BTAMP), 2u);
  EXPECT_EQ(wlan_get_vap_count_by_opmode(ic, IEEE80211_M_MONITOR), 0u);
  EXPECT_EQ(wlan_get_sta_vap_count(ic), 0u);
  sta->iv_streaming_on = 1;
  EXPECT_EQ(wlan_get_sta_vap_count(ic), 1u);
  EXPECT_EQ(wlan_get_latest_vap_activity(ic), 900u);

  ULONG counts[9];
  wlan_iterate_vap_opmode(ic, counts);
  const ULONG expected[9] = {4, 0, 1, 0, 0, 2, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(counts[i], expected[i]) << i;
  EXPECT_EQ(LinesWith("unknown opmode=5"), 1);
}

TEST_F(RadioAttach, MultiChannelQuota) {
  Attach();
  ieee80211_vap* a = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* b = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  a->iv_state_info.iv_state = 5;
  b->iv_state_info.iv_state = 3;
  a->iv_bsschan = offload().Find(36, IEEE80211_CHAN_A);
  b->iv_bsschan = offload().Find(36, IEEE80211_CHAN_A);
  ieee80211_mcc_quota q;
  wlan_compute_mcc_quota(ic, &q);
  EXPECT_EQ(q.valid, 0u);  // two vaps, one frequency

  b->iv_bsschan = offload().Find(6, IEEE80211_CHAN_B);
  wlan_compute_mcc_quota(ic, &q);
  EXPECT_EQ(q.valid, 1u);
  EXPECT_EQ(q.freq1, 5180);
  EXPECT_EQ(q.freq2, 2437);
  EXPECT_EQ(q.quota1, 50u);
  EXPECT_EQ(q.quota2, 50u);

  // Streaming on the second channel gives it the larger weight and its quota.
  b->iv_streaming_on = 1;
  b->iv_max_offchan_time = 30;
  wlan_compute_mcc_quota(ic, &q);
  EXPECT_EQ(q.quota2, 70u);
  EXPECT_EQ(q.quota1, 30u);
  EXPECT_EQ(LinesWith("final mcc quota1 30, quota2 70"), 1);

  // Without streaming, the busier channel is not starved: the channels share in proportion to their weights.
  b->iv_streaming_on = 0;
  ieee80211_vap* c = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* d = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(c && d);
  struct {
    ULONG c_chan, d_chan, quota1, quota2;
  } cases[] = {{6, 6, 25, 75}, {36, 36, 75, 25}, {36, 6, 50, 50}};
  for (const auto& k : cases) {
    for (auto [v, chan] : {std::pair{c, k.c_chan}, std::pair{d, k.d_chan}}) {
      v->iv_state_info.iv_state = 2;
      v->iv_bsschan = offload().Find(chan, chan == 6 ? IEEE80211_CHAN_B : IEEE80211_CHAN_A);
    }
    wlan_compute_mcc_quota(ic, &q);
    EXPECT_EQ(q.valid, 1u);
    EXPECT_EQ(q.quota1, k.quota1) << k.c_chan << "/" << k.d_chan;
    EXPECT_EQ(q.quota2, k.quota2) << k.c_chan << "/" << k.d_chan;
  }
}

TEST_F(RadioAttach, InactivityTimeoutVisitsVapsAndTxIdleFollowsPendingSends) {
  Attach();
  ieee80211_inact_timeout(nullptr, ic, nullptr, nullptr);  // no adapter: the timer was not created, no re-arm
  EXPECT_EQ(ic->ic_inact_timer, nullptr);
  EXPECT_EQ(ieee80211_is_tx_idle(ic), 1);
  EXPECT_EQ(ieee80211_is_radio_idle(ic), 1);  // the busy slot is the stub 0
}

}  // namespace
}  // namespace core80211_test

namespace core80211_test {
namespace {

// The radio on a device whose adapter is on the adapter list with its service threads, so that its timers run.
class RadioWithAdapter : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    adapter_ = (PADAPTER)ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(ADAPTER), VK_TAG('T', 'A', 'd', 'p'));
    ASSERT_NE(adapter_, nullptr);
    adapter_->MiniportAdapterHandle = &handle_;
    MpAdapterListAdd(adapter_);
    ASSERT_EQ(MpWorkItemThreadStart(adapter_), STATUS_SUCCESS);
    ASSERT_EQ(MpDeferThreadStart(adapter_), STATUS_SUCCESS);
    offload().osdev()->NdisHandle = &handle_;
    offload().osdev()->Adapter = adapter_;
  }
  void TearDown() override {
    ieee80211_ifdetach(ic);
    MpDeferThreadStop(adapter_);
    MpWorkItemThreadStop(adapter_);
    MpAdapterListRemove(adapter_);
    MpTimerFreeAll();
    ExFreePool(adapter_);
    Core80211Test::TearDown();
  }
  PADAPTER adapter_ = nullptr;
  UCHAR handle_ = 0;
};

// The timer runs while the radio has a vap: the first vap arms it, each run arms the next, the last vap to go
// cancels it (a radio without vaps leaves no work pending for the close to wait for), and the teardown's cleanup
// hook cancels it too.
TEST_F(RadioWithAdapter, InactivityTimerRunsWhileTheRadioHasAVap) {
  Attach();
  ASSERT_NE(ic->ic_inact_timer, nullptr);
  auto pending = [&] { return ReadAcquire(&ic->ic_inact_timer->Pending); };
  auto remove = [](ieee80211_vap* v) {  // before the fixture frees the adapter's timers
    wlan_vap_delete(v);
    ieee80211_vap_detach(v);
  };
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(ReadAcquire(&adapter_->OutstandingWork), 0);
  ieee80211_vap* a = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ieee80211_vap* b = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(pending(), 1);
  ieee80211_inact_timeout(nullptr, ic, nullptr, nullptr);  // each run arms the next
  EXPECT_EQ(pending(), 1);
  remove(a);
  EXPECT_EQ(pending(), 1);
  remove(b);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(ReadAcquire(&adapter_->OutstandingWork), 0);
  ieee80211_inact_timeout(nullptr, ic, nullptr, nullptr);  // a run that finds no vap arms nothing
  EXPECT_EQ(pending(), 0);
  ieee80211_vap* c = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pending(), 1);
  wlan_radio_cleanup_hook(ic);
  EXPECT_EQ(pending(), 0);
  remove(c);

  adapter_->PendingSends = 2;
  EXPECT_EQ(ieee80211_is_tx_idle(ic), 0);
  adapter_->PendingSends = 0;
  EXPECT_EQ(ieee80211_is_tx_idle(ic), 1);
}

}  // namespace
}  // namespace core80211_test
