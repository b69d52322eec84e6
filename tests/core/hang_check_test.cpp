// The hang check and the internal reset on an open adapter, period by period on the simulated clock: sends that
// stall while a vap runs ask for three internal resets and then report a hang (and, when configured, the bug check
// of a stalled send); progress ends the episode; what leaves the check alone; the reset requests that start
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/adapter_lifecycle.h"
#include "core/hang_check.h"
#include "core/log.h"
#include "core/seam_recorder.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"
#include "tests/ports/port_fixture.h"
#include "platform/kernel/sim_control.h"
#include "sim/host/platform_peer.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::PlatformPeer;
namespace kernel = vk::kernel;
namespace seams = vk::seams;

bool Logged(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

class HangCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    components_ = MPGlobalDebugComponents;
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  }
  // An open adapter with the hang check on, whose port 0 runs a ready vap with sends pending.
  void Open(uint32_t bug_check_on_failure = 0x122) {
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"DisableCheckForhang", 0);
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"BugCheckOnTargetFailure", bug_check_on_failure);
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    Settle();
    a = (PADAPTER)peer.AdapterContext();
    // Running: the internal reset's drain starts from an adapter nothing else holds paused.
    MPRestartRoutine(a);
    ASSERT_EQ(ReadAcquire(&a->PauseCount), 0);
    port = vk::ports_test::AddPort(a, 0);
    ASSERT_NE(port, nullptr);
    ASSERT_NE(port->Vap, nullptr);
    vap = port->Vap;
    vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY;
    InterlockedExchange(&a->PendingSends, 5);
    seams::Reset();
  }
  void TearDown() override {
    if (a != nullptr) {
      peer.CloseAdapter();
      peer.FreeAdapter();
    }
    peer.Unload();
    seams::Reset();
    MPGlobalDebugComponents = components_;
    EXPECT_FALSE(Logged(peer, "LEAK"));
  }
  void Settle() {
    for (int i = 0; i < 3; i++) {
      peer.world().chip().Flush();
      kernel::Settle();
    }
  }
  // One period of the data path's one-second timer (its platform side is not started here, so the test calls the
  // check as the timer does): the check's work item and any reset it asked for run to their end.
  void Tick() {
    kernel::AdvanceMs(1000);
    EXPECT_EQ(MPProcessCheckForHang(a, 0), NDIS_STATUS_SUCCESS);
    Settle();
  }

  PlatformPeer peer;
  PADAPTER a = nullptr;
  PMP_PORT port = nullptr;
  ieee80211_vap* vap = nullptr;
  ULONG components_ = 0;
};

TEST_F(HangCheckTest, StalledSendsAskForThreeInternalResetsThenReportAHangUntilTransmitsMove) {
  Open();
  const ULONG components = MpDebugComponents();
  for (ULONG period = 1; period <= 4; period++) {
    SCOPED_TRACE(period);
    Tick();
    EXPECT_EQ(a->StallPeriods, period);
    EXPECT_EQ(a->HangResetCount, period < 3 ? period : 3u);
    // Each reset ran in its work item, which cancels the port's scans first.
    EXPECT_EQ(seams::Count("Port11CancelScan"), period < 3 ? period : 3u);
    EXPECT_EQ(a->NdisResetRequests, period < 3 ? 0u : period - 2);
    EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED));
    EXPECT_EQ(ReadAcquire(&a->PauseCount), 0);
    // The episode logs the hang check and its escalation.
    EXPECT_EQ(MpDebugComponents(), components | 0x11u);
  }
  EXPECT_TRUE(Logged(peer, "MPCheckForHang: 0 sample periods of total transmits have occured"));
  EXPECT_TRUE(Logged(peer, "MPCheckForHang: If one more CheckForHang detects stalled sends, we will reset!"));
  EXPECT_TRUE(Logged(peer, "MPCheckForHang: ***Do internal reset count=3"));
  EXPECT_FALSE(Logged(peer, "***Do internal reset count=4"));
  EXPECT_TRUE(Logged(peer, "Send Engine seems to be stalled. Requesting reset"));
  EXPECT_TRUE(Logged(peer, "MPCheckForHang status :0x1."));
  EXPECT_TRUE(Logged(peer, " pAdapter->PendingSends: 5"));
  EXPECT_TRUE(peer.BugChecks().empty());

  // Transmits move: the episode ends, the counts and the component mask return.
  InterlockedExchangeAdd64(&a->TotalTransmits, 10);
  Tick();
  EXPECT_TRUE(Logged(peer, "MPCheckForHang: Transmissions are working properly."));
  EXPECT_EQ(a->StallPeriods, 0u);
  EXPECT_EQ(a->HangResetCount, 0u);
  EXPECT_EQ(a->LastTotalTransmits, 10u);
  EXPECT_EQ(MpDebugComponents(), components);
  EXPECT_EQ(MpHangCheckSavedComponents(), 0u);
  // A new stall gets its three resets again.
  Tick();
  EXPECT_EQ(seams::Count("Port11CancelScan"), 4u);
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
}

TEST_F(HangCheckTest, AStalledSendBugChecksWhenConfigured) {
  Open(0x122 | 0x8);
  for (int i = 0; i < 3; i++) Tick();
  bool recorded = false;
  for (const auto& r : a->BugCheckRecords) recorded |= r.Code == 0x1D8;
  EXPECT_TRUE(recorded);
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
}

TEST_F(HangCheckTest, WhatLeavesAStalledSendAlone) {
  Open();
  struct Case {
    const char* what;
    std::function<void()> set, undo;
  };
  const Case cases[] = {
      {"a port with U-APSD", [&] { InterlockedExchange(&a->UapsdPortCount, 1); },
       [&] { InterlockedExchange(&a->UapsdPortCount, 0); }},
      {"the port waits for vap event 3", [&] { InterlockedExchange(&port->VapEventKind, 3); },
       [&] { InterlockedExchange(&port->VapEventKind, MP_VAP_EVENT_NONE); }},
      {"the vap is not ready", [&] { vap->iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_READY; },
       [&] { vap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_READY; }},
      {"a reset runs", [&] { MpAdapterSetStatus(a, MP_ADAPTER_RESET_IN_PROGRESS); },
       [&] { MpAdapterClearStatus(a, MP_ADAPTER_RESET_IN_PROGRESS); }},
      {"nothing is pending", [&] { InterlockedExchange(&a->PendingSends, 0); },
       [&] { InterlockedExchange(&a->PendingSends, 5); }},
  };
  for (const Case& c : cases) {
    c.set();
    EXPECT_FALSE(MPCheckForHang(a)) << c.what;
    EXPECT_EQ(a->StallPeriods, 0u) << c.what;
    c.undo();
  }
  // With the setting at its default the check returns at once.
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(a, MP_REG_GROUP_GLOBAL);
  g0->DisableCheckForhang = 1;
  EXPECT_FALSE(MPCheckForHang(a));
  EXPECT_EQ(a->StallPeriods, 0u);
  EXPECT_EQ(seams::Count("Port11CancelScan"), 0u);
}

TEST_F(HangCheckTest, TheCheckIsNotScheduledWhileThePowerStateChangesOrTheTargetIsDown) {
  Open();
  a->DevicePowerState = MP_DEVICE_POWER_D3;
  EXPECT_EQ(MPProcessCheckForHang(a, 0), MP_HANG_CHECK_NOT_NOW);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  // A power-state property waiting for its completion.
  NDIS_OID_REQUEST request = {};
  WDI_PENDING_CMD& pending = a->pWdiState->PendingPropertyCmd;
  pending.Request = &request;
  pending.Oid = OID_WDI_SET_POWER_STATE;
  EXPECT_EQ(MPProcessCheckForHang(a, 0), MP_HANG_CHECK_NOT_NOW);
  pending.Request = nullptr;
  pending.Oid = 0;
  // A failed target: nothing is queued.
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  InterlockedExchange(&scn->target_status, OL_TARGET_STATUS_FAILED);
  Tick();
  EXPECT_EQ(a->StallPeriods, 0u);
  InterlockedExchange(&scn->target_status, OL_TARGET_STATUS_UP);
  EXPECT_EQ(MPProcessCheckForHang(nullptr, 0), MP_HANG_CHECK_NOT_NOW);
}

TEST_F(HangCheckTest, AResetRequestDuringADot11ResetARunningResetOrAStopStartsNothing) {
  Open();
  const ULONG cases[] = {
      MP_ADAPTER_DOT11_RESET,
      MP_ADAPTER_DOT11_RESET | MP_ADAPTER_RESET_REQUESTED,
      MP_ADAPTER_HALT_IN_PROGRESS,
      MP_ADAPTER_RESET_IN_PROGRESS,
      MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED,
  };
  const ULONG others = (ULONG)ReadAcquire(&a->AdapterStatus);
  for (ULONG bits : cases) {
    MpAdapterSetStatus(a, bits);
    Mp11InternalReset(a);
    Settle();
    EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others | bits) << std::hex << bits;
    MpAdapterClearStatus(a, bits);
  }
  EXPECT_EQ(seams::Count("Port11CancelScan"), 0u);
  // Otherwise the reset runs once in its work item and clears its bits.
  Mp11InternalReset(a);
  Settle();
  EXPECT_EQ(seams::Count("Port11CancelScan"), 1u);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others);
  EXPECT_TRUE(Logged(peer, "****  INTERNAL RESET IN PROGRESS ****"));
}

}  // namespace
