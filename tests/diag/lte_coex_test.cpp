// The LTE coexistence client: the report's bands, the thermal mapping, and the client against the simulated
// coexistence driver (arrival, version, reads, the best channels, removal and stop); its effect on real ports is in
// port_layer_test.cpp.
#include "diag/lte_coex.h"
#include "platform/wdf/sim_wdf_io.h"
#include "platform/wdf/wdf_miniport.h"
#include "sim/peers/oxbr_peer.h"
#include "tests/diag/diag_world.h"

namespace {

using vk::sim::OxbrPeer;
using vk::sim::OxbrReport;

OXBR_STATE_INFO Info(std::vector<OXBR_STATE_ENTRY> entries) {
  OXBR_STATE_INFO info = {};
  info.count = (ULONG)entries.size();
  for (size_t i = 0; i < entries.size(); i++) info.entries[i] = entries[i];
  return info;
}

TEST(CoexReport, CellularBands) {
  struct Case {
    const char* name;
    std::vector<OXBR_STATE_ENTRY> lte;
    ULONG band, subband;
  };
  const Case cases[] = {
      {"2350 MHz uplink: band 40, sub-band 2", {{2350, 20, 1}}, 40, 2},
      {"2320 MHz: sub-band 0", {{2380, 20, 1}, {2320, 20, 2}}, 40, 0},
      {"2360 MHz: sub-band 1", {{2360, 20, 1}}, 40, 1},
      {"downlink only is not band 40", {{2350, 20, 2}}, 0, 0},
      {"2580 MHz 40 wide: band 41", {{2580, 40, 1}}, 41, 0},
      {"2580 MHz 10 wide: no band", {{2580, 10, 1}}, 0, 0},
      {"2550 MHz downlink in the first slot: band 7", {{2550, 20, 2}}, 7, 0},
      {"band 7 only from the first two slots", {{0, 0, 0}, {0, 0, 0}, {2550, 20, 2}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OXBR_STATE_INFO lte = Info(c.lte);
    ULONG sub = 99;
    EXPECT_EQ(WlanLteCoexBand(&lte, &sub), c.band);
    if (c.band != 0) EXPECT_EQ(sub, c.subband);
  }
  OXBR_STATE_INFO tds = Info({{1910, 1, 2}, {1916, 1, 1}});
  EXPECT_EQ(WlanTdsCdmaBand(&tds), 3u);
  OXBR_STATE_INFO gsm = Info({{1750, 1, 1}, {830, 1, 1}});
  EXPECT_EQ(WlanGsmBand(&gsm), 1u);  // the first band in order that any entry falls in
  OXBR_STATE_INFO none = Info({{700, 1, 1}});
  EXPECT_EQ(WlanGsmBand(&none), 0u);
}

TEST(CoexReport, ThrottleLevelsOfTheDefaultMap) {
  MpStaticConfiguration config = {};
  diagtest::FillDefaults(&config);
  const std::pair<ULONG, ULONG> cases[] = {{0, 4}, {5, 3}, {29, 3}, {30, 2}, {55, 2}, {60, 1}, {99, 1}, {100, 0}, {250, 0}};
  for (auto [perf, level] : cases) EXPECT_EQ(WlanThrottleLevel(&config.Group0, perf), level) << perf;
}

class CoexClient : public diagtest::DiagWorld {
 protected:
  void SetUp() override {
    vk::wdf::ResetIo();
    DiagWorld::SetUp();
    WDF_DRIVER_CONFIG dc;
    WDF_DRIVER_CONFIG_INIT(&dc, nullptr);
    ASSERT_EQ(WdfDriverCreate(&driverObject_, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &dc, &driver_), STATUS_SUCCESS);
    ASSERT_EQ(WdfDeviceMiniportCreate(driver_, WDF_NO_OBJECT_ATTRIBUTES, &fdo_, &next_, &pdo_, &device_),
              STATUS_SUCCESS);
    adapter_->WdfDevice = device_;
    adapter_->CoexWorkItem = MpWorkItemAlloc(&handle_);
    scn_->radio.ic_thermal_supported = 1;
    // A radio with the 2.4-GHz channels in HT20.
    ieee80211_radio& ic = scn_->radio;
    ic.ic_phymode_caps = 0xFFFFFF;
    ic.ic_channel_count = 13;
    for (ULONG c = 1; c <= 13; c++) {
      ic.ic_channels[c - 1].ic_freq = (USHORT)(2407 + 5 * c);
      ic.ic_channels[c - 1].ic_ieee = (UCHAR)c;
      ic.ic_channels[c - 1].ic_flags = IEEE80211_CHAN_2GHZ | IEEE80211_CHAN_HT20;
    }
    InterlockedExchange(&adapter_->bWfdDeviceInitialized, 1);
    // The data path's duty-cycle throttle, which the client configures.
    std::memcpy(saved_table_, ol_tx_duty_cycle_table, sizeof(saved_table_));
    pdev_->duty_cycle = &duty_;
  }
  void TearDown() override {
    if (adapter_->pAdapterOxbrContext != nullptr) EXPECT_EQ(lte_coex_Deinit(adapter_.get()), 0);
    peer_.reset();
    MpWorkItemFree(adapter_->CoexWorkItem);
    WdfObjectDelete((WDFOBJECT)device_);
    WdfObjectDelete((WDFOBJECT)driver_);
    pdev_->duty_cycle = nullptr;
    std::memcpy(ol_tx_duty_cycle_table, saved_table_, sizeof(saved_table_));
    DiagWorld::TearDown();
    vk::wdf::ResetIo();
  }

  PWLAN_OXBR_INTERAFCE_CONTEXT Ctx() { return (PWLAN_OXBR_INTERAFCE_CONTEXT)adapter_->pAdapterOxbrContext; }
  // Starts the client with the coexistence driver present; waits for its first read.
  void Start(std::u16string link = u"\\??\\OXBR#COEX#WLAN") {
    peer_ = std::make_unique<OxbrPeer>(link);
    peer_->Arrive();
    ASSERT_EQ(lte_coex_init(&nic_, &adapter_->pAdapterOxbrContext, driver_, adapter_.get()), 0);
    Settle();
  }
  void Settle() { vk::kernel::Settle(); }
  // Delivers a report and lets the client process it: processing ends with the next read, which may take seconds
  // of (simulated) time when an access point is moved.
  void Report(const OxbrReport& r) {
    ASSERT_TRUE(peer_->DeliverReport(r.Bytes()));
    for (int i = 0; i < 200 && peer_->held_reads() == 0; i++) {
      LARGE_INTEGER step;
      step.QuadPart = -100 * 10000LL;
      KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    Settle();
  }

  DRIVER_OBJECT driverObject_ = {};
  DEVICE_OBJECT fdo_ = {}, next_ = {}, pdo_ = {};
  WDFDRIVER driver_ = nullptr;
  WDFDEVICE device_ = nullptr;
  std::unique_ptr<OxbrPeer> peer_;
  ol_tx_duty_cycle duty_ = {};
  ULONG saved_table_[OL_TX_DUTY_CYCLE_LEVELS][OL_TX_DUTY_CYCLE_SLOTS] = {};
};

TEST_F(CoexClient, ConnectsWithItsVersionAndKeepsOneReadOutstanding) {
  Start();
  EXPECT_EQ(peer_->opens(), 1u);
  EXPECT_EQ(peer_->last_access(), (ACCESS_MASK)OXBR_OPEN_ACCESS);
  EXPECT_EQ(peer_->versions(), std::vector<ULONG>{10062});
  EXPECT_EQ(peer_->held_reads(), 1u);
  // The throttle's duty cycle was programmed at start: window width, window count, each level's pause pattern.
  EXPECT_EQ(duty_.window_ms, 20u);
  EXPECT_EQ(duty_.num_slots, 10u);
  for (ULONG slot = 0; slot < OL_TX_DUTY_CYCLE_SLOTS; slot++) {
    EXPECT_EQ(ol_tx_duty_cycle_table[3][slot], (682u >> slot) & 1) << slot;
  }
  // Each processed report issues the next read.
  OxbrReport r;
  r.wwan_valid = 0;
  Report(r);
  EXPECT_EQ(peer_->reads(), 2u);
  EXPECT_EQ(peer_->held_reads(), 1u);
}

// The interface announced again while it is open and read (a second arrival notification) changes nothing: one
// read stays outstanding, and the reports that follow are read from its buffer and applied.
TEST_F(CoexClient, ASecondArrivalOfTheOpenInterfaceKeepsOneRead) {
  Start();
  ASSERT_EQ(peer_->held_reads(), 1u);
  UNICODE_STRING link = {};
  RtlInitUnicodeString(&link, (PCWSTR)u"\\??\\OXBR#COEX#WLAN");
  DEVICE_INTERFACE_CHANGE_NOTIFICATION n = {1, sizeof(n), GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_OXBR, &link};
  EXPECT_EQ(WlanOxbrPlugPlayCallback(&n, Ctx()), STATUS_SUCCESS);
  Settle();
  EXPECT_EQ(peer_->held_reads(), 1u);
  EXPECT_EQ(peer_->opens(), 1u);
  EXPECT_EQ(peer_->versions().size(), 1u);
  for (ULONG perf : {55u, 0u, 100u, 55u}) {
    OxbrReport r;
    r.wwan_valid = 0;
    r.perf_valid = 1;
    r.perf = perf;
    Report(r);
    EXPECT_EQ(Ctx()->lastPerformance, perf);
    EXPECT_EQ(peer_->held_reads(), 1u);
  }
}

TEST_F(CoexClient, ThermalFiguresThrottleAndMitigate) {
  Start();
  struct Case {
    ULONG perf;
    ULONG applied;
  };
  for (Case c : {Case{0, 3}, Case{55, 2}, Case{100, 0}}) {
    OxbrReport r;
    r.wwan_valid = 0;
    r.perf_valid = 1;
    r.perf = c.perf;
    Report(r);
    // Offload control keeps the level and hands it to the data path's throttle.
    EXPECT_EQ(scn_->thermal.level, c.applied) << c.perf;
    EXPECT_EQ(pdev_->tx_throttle.current_throttle_level, c.applied) << c.perf;
  }
  // Cx mitigation at the threshold, left above it; a figure above 100 is refused.
  OxbrReport cx;
  cx.wwan_valid = 0;
  cx.cx_valid = 1;
  cx.cx = 30;
  Report(cx);
  EXPECT_TRUE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_THERMAL_RADIO_OFF));
  cx.cx = 31;
  Report(cx);
  EXPECT_FALSE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_THERMAL_RADIO_OFF));
  cx.cx = 101;
  Report(cx);
  EXPECT_TRUE(diagtest::Logged("LCOEX: wrong cx thermal info\n"));
  EXPECT_FALSE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_THERMAL_RADIO_OFF));
}

TEST_F(CoexClient, GsmWithAnEmptyListOffersChannel36) {
  Start();
  OxbrReport r;
  r.lte_count = 5;  // not active
  r.gsm_count = 1;
  r.gsm[0] = {900, 1, 1};
  Report(r);
  EXPECT_EQ(Ctx()->bestChannel[2], 36);
  // With a list (and no Wi-Fi Direct device port), the first preferred channel outside it.
  adapter_->CoexChannelData.Gsm[1] = {3, {36, 40, 6}};
  Report(r);
  EXPECT_EQ(Ctx()->bestChannel[2], 44);
}

TEST_F(CoexClient, RefusedInterfacesAndAFailedVersionLeaveNoReads) {
  peer_ = std::make_unique<OxbrPeer>(u"\\??\\OXBR#COEX#BT");
  peer_->Arrive();
  ASSERT_EQ(lte_coex_init(&nic_, &adapter_->pAdapterOxbrContext, driver_, adapter_.get()), 0);
  Settle();
  EXPECT_EQ(peer_->opens(), 0u);
  EXPECT_TRUE(diagtest::Logged("not supported"));
  UNICODE_STRING bt = {};
  RtlInitUnicodeString(&bt, (PCWSTR)u"\\??\\X#BT");
  DEVICE_INTERFACE_CHANGE_NOTIFICATION n = {1, sizeof(n), GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVINTERFACE_OXBR, &bt};
  EXPECT_EQ(WlanOxbrPlugPlayCallback(&n, Ctx()), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(WlanOxbrPlugPlayCallback(nullptr, Ctx()), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(lte_coex_Deinit(adapter_.get()), 0);

  for (auto answer : {OxbrPeer::VersionAnswer::Failure, OxbrPeer::VersionAnswer::Never}) {
    peer_.reset();
    peer_ = std::make_unique<OxbrPeer>();
    peer_->version_answer = answer;
    peer_->Arrive();
    uint64_t before = vk::kernel::Now100ns();
    ASSERT_EQ(lte_coex_init(&nic_, &adapter_->pAdapterOxbrContext, driver_, adapter_.get()), 0);
    Settle();
    EXPECT_EQ(peer_->reads(), 0u);
    if (answer == OxbrPeer::VersionAnswer::Never) {
      EXPECT_EQ(vk::kernel::Now100ns() - before, 5000u * 10000);
      EXPECT_TRUE(diagtest::Logged("wait for version ioctl callback time out"));
    }
    EXPECT_EQ(lte_coex_Deinit(adapter_.get()), 0);
  }
}

// Failed reads are followed by the next read, later each time up to a ceiling; reading never stops, and a report
// after them is applied (the wait starts over).
TEST_F(CoexClient, FailingReadsAreFollowedByTheNextRead) {
  Start();
  const ULONG failures = 8;
  for (ULONG i = 0; i < failures; i++) {
    const uint64_t before = vk::kernel::Now100ns();
    ASSERT_TRUE(peer_->FailRead(STATUS_UNSUCCESSFUL)) << i;
    for (int k = 0; k < 50 && peer_->held_reads() == 0; k++) {
      LARGE_INTEGER step;
      step.QuadPart = -100 * 10000LL;
      KeDelayExecutionThread(KernelMode, FALSE, &step);
    }
    Settle();
    ASSERT_EQ(peer_->held_reads(), 1u) << i;
    const ULONG waited = (ULONG)((vk::kernel::Now100ns() - before) / 10000);
    EXPECT_LE(waited, OXBR_READ_RETRY_MAX_MS + 100) << i;
    EXPECT_GE(waited, i < 5 ? OXBR_READ_RETRY_MS << i : OXBR_READ_RETRY_MAX_MS) << i;
  }
  EXPECT_EQ(peer_->reads(), failures + 1);
  OxbrReport r;
  r.wwan_valid = 0;
  r.perf_valid = 1;
  r.perf = 55;
  Report(r);
  EXPECT_EQ(Ctx()->lastPerformance, 55u);
  EXPECT_EQ(peer_->held_reads(), 1u);
  EXPECT_EQ(ReadAcquire(&Ctx()->failedReads), 0);
}

TEST_F(CoexClient, TheInterfaceVanishingMidReadEndsReadingUntilItReturns) {
  Start();
  ASSERT_EQ(peer_->held_reads(), 1u);
  peer_->Remove();
  Settle();
  EXPECT_EQ(peer_->held_reads(), 0u);
  peer_->Arrive();
  Settle();
  EXPECT_EQ(peer_->held_reads(), 1u);
}

}  // namespace
