// WME defaults and updates; the software beacon-miss timer and its identifiers.
#include "platform/ndis/sim_ndis_device.h"
#include "tests/umac/mgmt/mgmt_stack_standin.h"
#include "tests/umac/mgmt/scanner_stub.h"
#include "umac/mgmt/swbmiss.h"
#include "umac/mgmt/wme.h"

namespace {

struct Wme : StackStandin {
  int pushes = 0;
  static Wme* me;
  void SetUp() override {
    StackStandin::SetUp();
    me = this;
    ic.ic_radio_caps = IEEE80211_C_WMM;
    ic.ic_wmm_update = [](ieee80211_radio*) {
      me->pushes++;
      return 0;
    };
    vap.iv_flags2 |= IEEE80211_FEATURE_WMM;
  }
};
Wme* Wme::me = nullptr;

TEST_F(Wme, AccessPointDefaultsBy11bAnd11g) {
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_CCK;  // 11B
  ieee80211_wme_init_params(&vap);
  EXPECT_EQ(ic.ic_wme.wme_bss_eff[WME_AC_BE].logcwmin, 5);
  EXPECT_EQ(ic.ic_wme.wme_bss_eff[WME_AC_VO].txoplimit, 102);
  EXPECT_EQ(ic.ic_wme.wme_chan_eff[WME_AC_VI].txoplimit, 188);
  EXPECT_EQ(ic.ic_wme.wme_chan_eff[WME_AC_VI].aifsn, 1);  // the access point's own channel table
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;  // 11G
  ieee80211_wme_init_params(&vap);
  EXPECT_EQ(ic.ic_wme.wme_bss_eff[WME_AC_BE].logcwmin, 4);
  EXPECT_EQ(ic.ic_wme.wme_bss_eff[WME_AC_VO].txoplimit, 47);
  EXPECT_EQ(pushes, 2);
  // The advertised element carries the BSS set.
  UCHAR frm[40];
  ieee80211_add_wme_param(frm, &vap);
  EXPECT_EQ(frm[10 + 1] & 0x0F, 4);       // BE ECWmin
  EXPECT_EQ(get16(frm + 10 + 12 + 2), 47);  // VO TXOP
}

TEST_F(Wme, AccessPointUpdatesRunSynchronisedWithTheInterrupt) {
  bss.ni_intval = 100;
  ieee80211_wme_init_params(&vap);
  EXPECT_EQ(ic.ic_wme.wme_hipri_switch_hysteresis, 10u);  // the BSS beacon interval x 10 / 100
  EXPECT_TRUE(vk::ndis::SynchronizedCalls().empty());      // no interrupt yet: called directly
  int dummy = 0;
  adapter_->InterruptHandle = &dummy;
  ieee80211_wme_updateparams(&vap);
  ieee80211_wme_updateinfo(&vap);
  auto calls = vk::ndis::SynchronizedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, (NDIS_HANDLE)&dummy);
  EXPECT_EQ(calls[0].second, 0u);
  EXPECT_EQ(pushes, 3);
  // A start resets the radio's shared parameters, which the other vaps' updates also write: under the same
  // synchronisation.
  ieee80211_wme_init_params(&vap);
  EXPECT_EQ(vk::ndis::SynchronizedCalls().size(), 3u);
  EXPECT_EQ(pushes, 4);
  vap.iv_opmode = IEEE80211_M_STA;  // stations update on the caller's thread
  ieee80211_wme_updateparams(&vap);
  ieee80211_wme_init_params(&vap);
  EXPECT_EQ(vk::ndis::SynchronizedCalls().size(), 3u);
  EXPECT_EQ(pushes, 6);
  adapter_->InterruptHandle = nullptr;
}

TEST_F(Wme, ParameterSetCountMovesModulo16) {
  ic.ic_wme.wme_bss_param_count = 0x8E;
  ieee80211_wme_updateparams(&vap);
  EXPECT_EQ(ic.ic_wme.wme_bss_param_count, 0x8F);
  ieee80211_wme_updateinfo(&vap);
  EXPECT_EQ(ic.ic_wme.wme_bss_param_count, 0x80);
  EXPECT_TRUE(vap.iv_flags & (1u << 29));
  vap.iv_opmode = IEEE80211_M_STA;
  bss.ni_flags = IEEE80211_NODE_QOS;
  ieee80211_wme_updateparams(&vap);
  EXPECT_EQ(ic.ic_wme.wme_bss_param_count, 0x80);
  EXPECT_EQ(ieee80211_wme_updateinfo(nullptr), 0);
  ic.ic_radio_caps = 0;
  int before = pushes;
  EXPECT_EQ(ieee80211_wme_updateparams(&vap), 0);
  EXPECT_EQ(pushes, before);
}

TEST_F(Wme, StationOnANonQosBssUsesAggressiveBestEffort) {
  vap.iv_opmode = IEEE80211_M_STA;
  chan.ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_OFDM;
  ieee80211_wme_init_params(&vap);
  const ieee80211_wme_ac& be = ic.ic_wme.wme_chan_eff[WME_AC_BE];
  EXPECT_EQ(be.aifsn, 2);
  EXPECT_EQ(be.logcwmin, 4);
  EXPECT_EQ(be.logcwmax, 10);
  EXPECT_EQ(be.txoplimit, 0);
  EXPECT_EQ(ic.ic_wme.wme_chan_eff[WME_AC_VI].txoplimit, 0);  // stations send video without TXOP
  // A peer flagged for it gets the aggressive table's TXOP as well.
  peer.ni_ext_flags |= IEEE80211_NODE_BE_TXOP;
  ieee80211_wme_updateparams(&vap);
  EXPECT_EQ(ic.ic_wme.wme_chan_eff[WME_AC_BE].txoplimit, 64);
  bss.ni_flags = IEEE80211_NODE_QOS;
  ieee80211_wme_updateparams(&vap);
  EXPECT_EQ(ic.ic_wme.wme_chan_eff[WME_AC_BE].aifsn, 3);
}

struct Bmiss : StackStandin {
  ScannerStub scanner;
  void SetUp() override {
    StackStandin::SetUp();
    scanner.Install(&ic);
    vap.iv_opmode = IEEE80211_M_STA;
    vap.iv_flags |= 0x80;
    mlme_sta_swbmiss_timer_attach(&vap);
  }
  void TearDown() override {
    if (vap.iv_swbmiss.timer != nullptr) mlme_sta_swbmiss_timer_detach(&vap);
    StackStandin::TearDown();
  }
  bool armed() const { return vap.iv_swbmiss.timer != nullptr && vap.iv_swbmiss.timer->Pending == 1; }
};

TEST_F(Bmiss, IdentifiersAndHolds) {
  EXPECT_EQ(vap.iv_swbmiss.period, 1536u);
  ULONG a = mlme_sta_swbmiss_timer_alloc_id(&vap, "offload-client-long-name");
  ULONG b = mlme_sta_swbmiss_timer_alloc_id(&vap, "b");
  ULONG c = mlme_sta_swbmiss_timer_alloc_id(&vap, "c");
  EXPECT_EQ(a, 0x0ABCDE01u);
  EXPECT_EQ(c, 0x0ABCDE03u);
  EXPECT_EQ(mlme_sta_swbmiss_timer_alloc_id(&vap, "d"), 0u);
  EXPECT_STREQ(vap.iv_swbmiss.names[1], "offload-client-");
  EXPECT_EQ(mlme_sta_swbmiss_timer_restart(&vap), 0u);
  EXPECT_TRUE(armed());
  // Twice by one client needs one enable; two clients need both.
  mlme_sta_swbmiss_timer_disable(&vap, a);
  EXPECT_FALSE(armed());
  mlme_sta_swbmiss_timer_disable(&vap, a);
  mlme_sta_swbmiss_timer_disable(&vap, b);
  mlme_sta_swbmiss_timer_enable(&vap, a);
  EXPECT_FALSE(armed());
  EXPECT_EQ(mlme_sta_swbmiss_timer_enable(&vap, c), 0);  // never disabled: nothing
  EXPECT_EQ(vap.iv_swbmiss.disable_bitmap, 0x4u);
  mlme_sta_swbmiss_timer_enable(&vap, b);
  EXPECT_TRUE(armed());
  EXPECT_EQ(mlme_sta_swbmiss_timer_disable(&vap, 0x0ABCDE04), (NTSTATUS)0xC000000D);
  EXPECT_EQ(note(), "ID out of range 0xabcde04 \n");
  EXPECT_EQ(mlme_sta_swbmiss_timer_enable(&vap, 0x0ABCDF01), (NTSTATUS)0xC000000D);
  EXPECT_EQ(note(), "Invalid id 0xabcdf01\n");
}

TEST_F(Bmiss, RestartConditionsScanHoldAndExpiry) {
  ic.ic_radio_state = 3;
  EXPECT_EQ(mlme_sta_swbmiss_timer_restart(&vap), 3u);
  EXPECT_FALSE(armed());
  ic.ic_radio_state = 0;
  vap.iv_flags &= ~0x80u;
  mlme_sta_swbmiss_timer_restart(&vap);
  EXPECT_FALSE(armed());
  vap.iv_flags |= 0x80u;
  mlme_sta_swbmiss_timer_restart(&vap);
  ASSERT_TRUE(armed());
  static int misses;
  misses = 0;
  mgmt_stack.vap_iter_beacon_miss = [](ieee80211_vap*) { misses++; };
  // The scan API hands the vap's scan events to the timer, registered at attach.
  ASSERT_EQ(scanner.handler, &mlme_sta_scan_event_handler);
  EXPECT_EQ(scanner.handler_arg, &vap);
  scanner.Event(&vap, IEEE80211_SCAN_RESTARTED);  // not one the timer follows
  EXPECT_TRUE(armed());
  scanner.Event(&vap, IEEE80211_SCAN_FOREIGN_CHANNEL);
  EXPECT_EQ(DebugLinesWith("scan_id 85 event 6 reason 0"), 1);
  EXPECT_FALSE(armed());
  // Off the channel for longer than the period: no beacon is missed.
  vk::kernel::AdvanceMs(3000);
  vk::kernel::Settle();
  EXPECT_EQ(misses, 0);
  static ieee80211_vap other;
  scanner.Event(&other, IEEE80211_SCAN_HOME_CHANNEL);
  EXPECT_FALSE(armed());  // another originator's scan changes nothing
  scanner.Event(&vap, IEEE80211_SCAN_HOME_CHANNEL);
  EXPECT_TRUE(armed());
  vk::kernel::AdvanceMs(1535);
  EXPECT_EQ(misses, 0);
  vk::kernel::AdvanceMs(1);  // 1500 TU
  EXPECT_EQ(misses, 1);
  EXPECT_NE(DebugLinesWith("SW Beacon miss!!"), 0);
  EXPECT_FALSE(armed());
  mlme_sta_swbmiss_timer_disable(&vap, MGMT_SWBMISS_ID_SCANNER);
  mlme_sta_swbmiss_timer_print_status(&vap);
  EXPECT_EQ(note(), "swbmiss disabled by 'SCANNER' \n");
  mlme_sta_swbmiss_timer_detach(&vap);
  EXPECT_EQ(note(), "ID 0 name (SCANNER) is still allocated \n");
  EXPECT_EQ(scanner.handler, nullptr);
}

TEST_F(Bmiss, AScanThatEndsAfterTheLinkWentLeavesNoHoldForTheNextConnection) {
  ASSERT_NE(vap.iv_flags_ext2 & IEEE80211_FEXT2_VAP_READY, 0u);
  // The scan leaves the home channel while the station runs, and the link goes before the scan ends.
  struct Case {
    const char* name;
    ULONG end;
  } cases[] = {{"completed", IEEE80211_SCAN_COMPLETED}, {"back home", IEEE80211_SCAN_HOME_CHANNEL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
    ASSERT_EQ(mlme_sta_swbmiss_timer_restart(&vap), 0u);
    scanner.Event(&vap, IEEE80211_SCAN_FOREIGN_CHANNEL);
    ASSERT_FALSE(armed());
    vap.iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY;
    mlme_sta_swbmiss_timer_stop(&vap);
    scanner.Event(&vap, c.end);
    // The next connection's join arms the timer again.
    vap.iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
    mlme_sta_swbmiss_timer_restart(&vap);
    EXPECT_EQ(vap.iv_swbmiss.disable_bitmap, 0u);
    EXPECT_TRUE(armed()) << "the ended scan still holds the timer off";
    mlme_sta_swbmiss_timer_stop(&vap);
  }
}

}  // namespace
