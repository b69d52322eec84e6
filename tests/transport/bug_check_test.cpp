// The bug-check policy: what each code decides under the settings, the firmware-stall indication that replaces a
// bug check under LE hang detection, the host dumps, the first chosen code winning, and the five records.
#include <atomic>
#include <thread>

#include "platform/ndis/sim_ndis_oid.h"
#include "tests/transport/sim_chip_fixture.h"
#include "transport/pcie.h"

namespace {

class BugCheckTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    vk::ndis::ResetOid();
    config_->Group0.BugCheckOnTargetFailure = 0x122;
    config_->Group0.BugCheckOnTargetLost = 1;
    config_->Group0.Enable1D3PLDR = 1;
  }
  struct Outcome {
    bool bugcheck, stall, dumped;
  };
  // The policy for one code, from a fresh adapter.
  Outcome Run(ULONG code) {
    InterlockedExchange(&adapter_->AdapterStatus, 0);
    MpBugCheckRecordsSinceLoad = 0;
    size_t checks = vk::kernel::BugChecks().size();
    size_t stalls = vk::ndis::StatusIndications().size();
    bool thrown = false;
    try {
      cvn_pcie_bug_check(sc(), code, 1, 2, 3, 4);
    } catch (const vk::kernel::KeBugCheckException& e) {
      thrown = true;
      EXPECT_EQ(e.bugcheck.code, code);
      EXPECT_EQ(e.bugcheck.p4, 4u);
    }
    Outcome o{vk::kernel::BugChecks().size() > checks, vk::ndis::StatusIndications().size() > stalls,
              Dumped()};
    EXPECT_EQ(thrown, o.bugcheck) << std::hex << code;
    EXPECT_EQ(adapter_->BugCheckRecords[0].Code, code);
    return o;
  }
  // The policy wrote the host dumps (it marks the adapter dumped when it did).
  bool Dumped() { return MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_DUMPED); }
  static bool Stalled(size_t before) { return vk::ndis::StatusIndications().size() > before; }
};

TEST_F(BugCheckTest, EachCodeDecidesDumpsAndResetsAsItsRowSays) {
  struct Row {
    ULONG code;
    bool chosen_default;  // with BugCheckOnTargetFailure 0x122
    bool chosen_all;      // with 0xFF
    bool host_dumps, platform_reset;
  } rows[] = {
      {0x1D2, false, true, false, true},  {0x1D3, true, true, false, true},   {0x1D4, true, true, true, true},
      {0x1D5, true, true, true, false},   {0x1D8, false, true, true, true},   {0x1D9, true, true, true, false},
      {0x1DA, true, true, false, true},   {0x1DB, true, true, false, true},   {0x1DE, true, true, true, true},
      {0x1DF, true, true, false, true},   {0x2D1, true, true, true, false},   {0x2D5, false, true, true, false},
      {0x2D6, true, true, false, false},  {0x3D2, false, true, false, false}, {0x3D3, false, true, true, false},
      {0x3D6, false, true, true, false},  {0x3D7, false, true, true, true},   {0x3DC, false, false, false, false},
      {0x2D8, false, false, false, false},
  };
  for (ULONG failure : {0x122u, 0xFFu}) {
    config_->Group0.BugCheckOnTargetFailure = failure;
    for (ULONG le_hang : {0u, 1u}) {
      adapter_->LeHangDetectionRR = le_hang;
      for (const Row& r : rows) {
        bool chosen = failure == 0x122 ? r.chosen_default : r.chosen_all;
        // A firmware assert asks the platform for a reset only when it chose no bug check.
        bool reset = r.code == 0x1D2 ? !chosen : r.platform_reset;
        bool stall = le_hang == 1 && reset;
        Outcome o = Run(r.code);
        SCOPED_TRACE(::testing::Message() << std::hex << "code " << r.code << " failure " << failure << " le " << le_hang);
        EXPECT_EQ(o.stall, stall);
        EXPECT_EQ(o.bugcheck, chosen && !stall);
        EXPECT_EQ(o.dumped, r.host_dumps);
        EXPECT_EQ(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_BUGCHECK_HIT), chosen ? TRUE : FALSE);
      }
    }
  }
  // A lost target (0x1D3, 0x1D4) is left alone when BugCheckOnTargetLost is 0; 0x1D3 asks for no reset without
  // Enable1D3PLDR.
  config_->Group0.BugCheckOnTargetLost = 0;
  config_->Group0.Enable1D3PLDR = 0;
  adapter_->LeHangDetectionRR = 1;
  Outcome lost = Run(0x1D3);
  EXPECT_FALSE(lost.bugcheck);
  EXPECT_FALSE(lost.stall);
  EXPECT_TRUE(Logged("WARNING: No bug check or PLDR enabled."));
  EXPECT_TRUE(Run(0x1D4).stall);
}

TEST_F(BugCheckTest, TheFirstChosenCodeActsLaterCodesOnlyLogAndFiveAreRecorded) {
  adapter_->LeHangDetectionRR = 1;
  size_t stalls = vk::ndis::StatusIndications().size();
  cvn_pcie_bug_check(sc(), 0x1D2, 0, 0, 0, 0);  // firmware assert: the platform resets the device
  EXPECT_TRUE(Stalled(stalls));
  EXPECT_TRUE(Logged("LE Hang Detection, Bug check: 0x1d2"));
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
  EXPECT_FALSE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_BUGCHECK_HIT));

  EXPECT_THROW(cvn_pcie_bug_check(sc(), 0x1D9, 0xA, 0xB, 0xC, 0xD), vk::kernel::KeBugCheckException);
  EXPECT_TRUE(MpAdapterTestStatus(adapter_.get(), MP_ADAPTER_BUGCHECK_HIT));
  ASSERT_EQ(vk::kernel::BugChecks().size(), 1u);
  EXPECT_EQ(vk::kernel::BugChecks()[0].code, 0x1D9u);
  EXPECT_EQ(vk::kernel::BugChecks()[0].p1, 0xAu);

  stalls = vk::ndis::StatusIndications().size();
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_DUMPED);
  for (ULONG code : {0x1D5u, 0x1D4u, 0x1DEu, 0x1DAu}) cvn_pcie_bug_check(sc(), code, 0, 0, 0, 0);
  EXPECT_TRUE(Logged("cvn_pcie_bug_check:skip this bugcheck 1d5 as there's already 1 bugcheck hit"));
  EXPECT_EQ(vk::kernel::BugChecks().size(), 1u);
  EXPECT_FALSE(Stalled(stalls));
  EXPECT_FALSE(Dumped());
  // The first five codes are kept; the sixth is not.
  ASSERT_EQ(MpBugCheckRecordsSinceLoad, 5);
  const ULONG kept[] = {0x1D2, 0x1D9, 0x1D5, 0x1D4, 0x1DE};
  for (int i = 0; i < 5; i++) EXPECT_EQ(adapter_->BugCheckRecords[i].Code, kept[i]) << i;
}

TEST_F(BugCheckTest, TestModeNeverBugChecksAnAssertAndShutdownStopsEverything) {
  config_->Group0.BugCheckOnTargetFailure = 0x123;  // bit 0: an assert would bug check
  adapter_->DriverMode = 1;
  adapter_->LeHangDetectionRR = 1;
  size_t stalls = vk::ndis::StatusIndications().size();
  cvn_pcie_bug_check(sc(), 0x1D2, 0, 0, 0, 0);
  EXPECT_TRUE(vk::kernel::BugChecks().empty());
  EXPECT_TRUE(Stalled(stalls));
  // In test mode no host dump is written, even for a code that has them.
  EXPECT_THROW(cvn_pcie_bug_check(sc(), 0x1D9, 0, 0, 0, 0), vk::kernel::KeBugCheckException);
  EXPECT_FALSE(Dumped());

  adapter_->DriverMode = 0;
  InterlockedExchange(&adapter_->AdapterStatus, (LONG)MP_ADAPTER_SHUTDOWN);
  stalls = vk::ndis::StatusIndications().size();
  cvn_pcie_bug_check(sc(), 0x1DE, 0, 0, 0, 0);
  EXPECT_TRUE(Logged("cvn_pcie_bug_check:skip this bugcheck 1de as shutdown is in progress"));
  EXPECT_FALSE(Stalled(stalls));
  EXPECT_EQ(vk::kernel::BugChecks().size(), 1u);
  EXPECT_EQ(adapter_->BugCheckRecords[2].Code, 0x1DEu);  // still recorded
}

// Two threads hand the policy a code at the same moment: only one goes on to the target dump and the bug check.
TEST_F(BugCheckTest, TwoCallersAtOnceDumpTheTargetOnceAndBugCheckOnce) {
  adapter_->LeHangDetectionRR = 0;
  int twice = 0;
  for (int trial = 0; trial < 200; trial++) {
    InterlockedExchange(&adapter_->AdapterStatus, 0);
    MpBugCheckRecordsSinceLoad = 0;
    vk::kernel::ClearBugChecks();
    std::atomic<int> ready{0};
    auto call = [&](ULONG code) {
      ready++;
      while (ready.load() < 2) {
      }
      try {
        cvn_pcie_bug_check(sc(), code, 0, 0, 0, 0);
      } catch (const vk::kernel::KeBugCheckException&) {
      }
    };
    {
      vk::kernel::ExternalWaitScope joining;
      vk::kernel::Thread first(call, 0x1DEu), second(call, 0x1D4u);
      first.join();
      second.join();
    }
    // The dump is claimed through the adapter's dump bits: the one caller that went on marked it dumped.
    twice += vk::kernel::BugChecks().size() != 1 || !Dumped();
  }
  EXPECT_EQ(twice, 0);
}

}  // namespace
