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
    vap = std::make_unique<cvn_vap>();
    vap->iv.iv_ic = (ieee80211_radio*)ol_cvn_softc_of(a);
    vap->iv.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY;
    a->PortList[0] = (struct _MP_PORT*)&fake_port;
    InterlockedExchange(&a->PendingSends, 5);
    seams::Reset();
    seams::SetPointer("Port11GetVap", &vap->iv);
  }
  void TearDown() override {
    if (a != nullptr) {
      a->PortList[0] = nullptr;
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
  // One tick of the one-second timer: the check's work item and any reset it asked for run to their end.
  NDIS_STATUS Tick() {
    kernel::AdvanceMs(1000);
    NDIS_STATUS status = MPProcessCheckForHang(a);
    Settle();
    return status;
  }

  PlatformPeer peer;
  PADAPTER a = nullptr;
  std::unique_ptr<cvn_vap> vap;
  uint64_t fake_port[8] = {};
  ULONG components_ = 0;
};

TEST_F(HangCheckTest, StalledSendsAskForThreeInternalResetsThenReportAHangUntilTransmitsMove) {
  Open();
  const ULONG components = MpDebugComponents();
  for (ULONG period = 1; period <= 4; period++) {
    SCOPED_TRACE(period);
    ASSERT_EQ(Tick(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a->StallPeriods, period);
    EXPECT_EQ(a->HangResetCount, period < 3 ? period : 3u);
    // Each reset ran in its work item: scans cancelled, the port's reset notifications around the stack's reset.
    EXPECT_EQ(seams::Count("Port11ResetStart"), period < 3 ? period : 3u);
    EXPECT_EQ(seams::Count("Port11ResetEnd"), period < 3 ? period : 3u);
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
  EXPECT_EQ(seams::Count("TalTxRxResetEvent"), 0u);  // bit 3 of BugCheckOnTargetFailure is off by default
  EXPECT_TRUE(peer.BugChecks().empty());

  // Transmits move: the episode ends, the counts and the component mask return.
  InterlockedExchangeAdd64(&a->TotalTransmits, 10);
  ASSERT_EQ(Tick(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer, "MPCheckForHang: Transmissions are working properly."));
  EXPECT_EQ(a->StallPeriods, 0u);
  EXPECT_EQ(a->HangResetCount, 0u);
  EXPECT_EQ(a->LastTotalTransmits, 10u);
  EXPECT_EQ(MpDebugComponents(), components);
  EXPECT_EQ(MpHangCheckSavedComponents(), 0u);
  // A new stall gets its three resets again.
  ASSERT_EQ(Tick(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(seams::Count("Port11ResetStart"), 4u);
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
}

TEST_F(HangCheckTest, AStalledSendBugChecksWhenConfigured) {
  Open(0x122 | 0x8);
  for (int i = 0; i < 3; i++) Tick();
  EXPECT_EQ(seams::Count("TalTxRxResetEvent"), 1u);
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
      {"the port waits for its vap's stop", [&] { seams::SetResult("Port11WaitsForVapEvent", 1); },
       [&] { seams::ClearResult("Port11WaitsForVapEvent"); }},
      {"the vap is not ready", [&] { vap->iv.iv_flags_ext2 = 0; },
       [&] { vap->iv.iv_flags_ext2 = IEEE80211_FEXT2_VAP_READY; }},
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
  EXPECT_EQ(seams::Count("Port11ResetStart"), 0u);
}

TEST_F(HangCheckTest, TheCheckIsNotScheduledWhileThePowerStateChangesOrTheTargetIsDown) {
  Open();
  a->DevicePowerState = MP_DEVICE_POWER_D3;
  EXPECT_EQ(MPProcessCheckForHang(a), MP_HANG_CHECK_NOT_NOW);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  // A power-state property waiting for its completion.
  NDIS_OID_REQUEST request = {};
  WDI_PENDING_CMD& pending = a->pWdiState->PendingPropertyCmd;
  pending.Request = &request;
  pending.Oid = OID_WDI_SET_POWER_STATE;
  EXPECT_EQ(MPProcessCheckForHang(a), MP_HANG_CHECK_NOT_NOW);
  pending.Request = nullptr;
  pending.Oid = 0;
  // A failed target: nothing is queued.
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  InterlockedExchange(&scn->target_status, OL_TARGET_STATUS_FAILED);
  EXPECT_EQ(Tick(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a->StallPeriods, 0u);
  InterlockedExchange(&scn->target_status, OL_TARGET_STATUS_UP);
  EXPECT_EQ(MPProcessCheckForHang(nullptr), MP_HANG_CHECK_NOT_NOW);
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
  EXPECT_EQ(seams::Count("Port11ResetStart"), 0u);
  // Otherwise the reset runs once in its work item and clears its bits.
  Mp11InternalReset(a);
  Settle();
  EXPECT_EQ(seams::Count("Port11ResetStart"), 1u);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others);
  EXPECT_TRUE(Logged(peer, "****  INTERNAL RESET IN PROGRESS ****"));
}

}  // namespace
