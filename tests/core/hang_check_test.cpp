// The hang check and the internal reset on an open adapter, period by period on the simulated clock: sends that
// stall while a vap runs ask for three internal resets and then report a hang (and, when configured, the bug check
// of a stalled send); progress ends the episode; what leaves the check alone; the reset requests that start
// nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/adapter_lifecycle.h"
#include "core/hang_check.h"
#include "core/internal_reset.h"
#include "core/log.h"
#include "offload/ol_softc.h"
#include "offload/ol_vap.h"
#include "umac/core/vap_accessors.h"
#include "ports/port_roles.h"
#include "ports/station.h"
#include "tests/ports/port_fixture.h"
#include "platform/kernel/sim_control.h"
#include "sim/air/access_point.h"
#include "sim/host/platform_peer.h"
#include "sim/host/station_road.h"
#include "sim/host/wdi_peer.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "wdi/wdi_control.h"
#include "wdi/wdi_services.h"

namespace {

using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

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
  }
  void TearDown() override {
    if (a != nullptr) {
      peer.CloseAdapter();
      peer.FreeAdapter();
    }
    peer.Unload();
    MpSetDebugComponents(components_);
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
  // The port's scan cancels so far (each logs its start).
  size_t ScanCancels() { return vk::ports_test::TimesLogged(peer, "Port11CancelScan: Port=0 bStopInternalScan=0"); }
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
    EXPECT_EQ(ScanCancels(), period < 3 ? period : 3u);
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
  EXPECT_EQ(ScanCancels(), 4u);
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
}

// The reset the hang check asks for after three stalled periods reaches the platform: its firmware-stall indication,
// after which the platform resets the device. Once per stall episode, not once per period.
TEST_F(HangCheckTest, AStallThatOutlastsTheInternalResetsAsksThePlatformForItsResetOnce) {
  Open();
  vk::ndis::ResetOid();
  auto stalls = [] {
    size_t n = 0;
    for (const auto& i : vk::ndis::StatusIndications()) {
      n += (ULONG)i.code == NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED;
    }
    return n;
  };
  for (ULONG period = 1; period <= 5; period++) {
    SCOPED_TRACE(period);
    Tick();
    EXPECT_EQ(stalls(), period < 3 ? 0u : 1u);
  }
  EXPECT_EQ(a->NdisResetRequests, 3u);
  // Transmits move: a later stall is a new episode that may ask again.
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
  for (int i = 0; i < 3; i++) Tick();
  EXPECT_EQ(stalls(), 2u);
  InterlockedExchangeAdd64(&a->TotalTransmits, 1);
  Tick();
  vk::ndis::ResetOid();
}

// The platform answers the firmware-stall indication with its reset, on its own work item: the driver's diagnosis,
// the surprise-removal notice that completes the task the diagnosis moved aside, the close and a fresh open. The
// fresh adapter runs the firmware again and scans.
TEST_F(HangCheckTest, ThePlatformResetsAStalledDeviceAndTheFreshAdapterScans) {
  Open();
  peer.AnswerFirmwareStalls(true);
  vk::ndis::ResetOid();
  const uint32_t boots = peer.world().boots();
  // A scan task whose handler returned and whose completion never came.
  PWDI_ADAPTER_STATE state = MpWdiState(a);
  ASSERT_NE(state, nullptr);
  state->PendingTaskCmd.RowIndex = 4;
  state->PendingTaskCmd.Oid = OID_WDI_TASK_SCAN;
  state->PendingTaskCmd.Header.TransactionId = 0x55;
  InterlockedOr(&state->PendingTaskCmd.Progress, WDI_PROGRESS_HANDLER_RETURNED);
  for (int i = 0; i < 2; i++) Tick();
  EXPECT_EQ(peer.PlatformResets(), 0u);
  Tick();  // the third stalled period asks for the platform's reset
  a = nullptr;  // the stalled adapter is gone
  // The reset runs on the clock: the diagnosis sleeps, the close waits for the firmware, the open boots it again.
  for (int ms = 0; ms < 10000 && peer.PlatformResets() == 0; ms += 20) vk::host::RunWorld(peer, 20, 20);
  ASSERT_EQ(peer.PlatformResets(), 1u);
  EXPECT_TRUE(Logged(peer, "MPWdiAdapterHangDiagnose: DiagnoseLevel:1"));
  const auto diagnosis = peer.LastDiagnosis();
  ASSERT_GE(diagnosis.size(), 12u);
  uint32_t word0 = 0;
  std::memcpy(&word0, diagnosis.data(), 4);
  EXPECT_EQ(word0 & 0x4FEu, 0x4FEu);
  // The task moved aside completed, failed, with its own transaction id.
  size_t scanEnds = 0;
  for (const auto& i : vk::ndis::StatusIndications()) {
    if ((ULONG)i.code != NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) continue;
    scanEnds++;
    WDI_MESSAGE_HEADER h;
    ASSERT_GE(i.buffer.size(), sizeof(h));
    std::memcpy(&h, i.buffer.data(), sizeof(h));
    EXPECT_EQ(h.Status, 0xC0000001u);
    EXPECT_EQ(h.TransactionId, 0x55u);
  }
  EXPECT_EQ(scanEnds, 1u);
  EXPECT_EQ(peer.CloseCompletions().size(), 1u);

  // The fresh adapter: open, not removed, running the firmware it booted again.
  ASSERT_TRUE(peer.AdapterOpen());
  a = (PADAPTER)peer.AdapterContext();
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_PLR_PENDING));
  EXPECT_EQ(peer.world().boots(), boots + 1);
  EXPECT_TRUE(peer.BugChecks().empty());

  // It scans: the platform's port and scan task on it, and the access point in the air comes back.
  vk::air::ApConfig c;
  c.ssid = "vk-open";
  c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
  c.channel = vk::air::Channel::Of(1);
  c.security = vk::air::Security::Open;
  vk::air::AccessPoint ap(peer.world().air(), c);
  peer.world().air().SetPathLoss(&ap, peer.world().wmi().radio(), 40);
  // What the capability builders leave: the default station, device and interface addresses.
  PNIC nic = (PNIC)a->pNic;
  for (UCHAR* address : {a->DefaultStationMacAddress, a->DeviceMacAddress, a->InterfaceMacAddress[0],
                         a->InterfaceMacAddress[1]}) {
    ASSERT_EQ(Hw11AllocateMacAddr(nic, address), NDIS_STATUS_SUCCESS);
  }
  auto reg = vk::ndis::CurrentRegistration();
  vk::host::WdiPeer wdi(peer.AdapterContext(), reg->miniport.OidRequestHandler, reg->miniport.DirectOidRequestHandler);
  WDI_CREATE_PORT_PARAMETERS create{};
  create.OperationModeMask = 0x1;
  ASSERT_EQ(wdi.SendMessage(OID_WDI_TASK_CREATE_PORT, 0xFFFF, &create).status, NDIS_STATUS_SUCCESS);
  std::vector<ULONG> channels{1};
  WDI_SCAN_PARAMETERS scan = vk::host::ScanParameters(channels);
  ASSERT_EQ(wdi.SendMessage(OID_WDI_TASK_SCAN, 0, &scan).status, NDIS_STATUS_SUCCESS);
  vk::host::RunUntilIndication(peer, wdi, NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE, 4000);
  bool completed = false;
  for (const auto& i : wdi.Indications()) {
    if (i.code == NDIS_STATUS_WDI_INDICATION_SCAN_COMPLETE) completed = i.header.Status == 0;
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(vk::host::CountIndications(wdi, NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST), 1u);
  WDI_DELETE_PORT_PARAMETERS del{0, 0};
  EXPECT_EQ(wdi.SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del).status, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(wdi.Problems().empty());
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
  EXPECT_EQ(ScanCancels(), 0u);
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
  EXPECT_EQ(ScanCancels(), 0u);
  // Otherwise the reset runs once in its work item and clears its bits.
  Mp11InternalReset(a);
  Settle();
  EXPECT_EQ(ScanCancels(), 1u);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others);
  EXPECT_TRUE(Logged(peer, "****  INTERNAL RESET IN PROGRESS ****"));
}

TEST_F(HangCheckTest, ResettingAPortsStateTakesTheVapsAddressAndClearsThePerResetFields) {
  Open();
  std::memset(port->CurrentMacAddress, 0xEE, 6);
  std::memset(port->ZeroRecords, 0x5A, sizeof(port->ZeroRecords));
  InterlockedExchange(&port->ClearedCounters[0], 7);
  InterlockedExchange(&port->ClearedCounters[1], 9);
  const MP_DOT11_RESET_REQUEST kept = port->ResetRequest;
  MpResetPortState(port);
  EXPECT_EQ(std::memcmp(port->CurrentMacAddress, wlan_vap_get_macaddr(vap), 6), 0);
  EXPECT_NE(port->CurrentMacAddress[0], 0xEE);
  const UCHAR zero[sizeof(port->ZeroRecords)] = {};
  EXPECT_EQ(std::memcmp(port->ZeroRecords, zero, sizeof(zero)), 0);
  EXPECT_EQ(ReadAcquire(&port->ClearedCounters[0]), 0);
  EXPECT_EQ(ReadAcquire(&port->ClearedCounters[1]), 0);
  // The reset request the dot11 reset works from stays.
  EXPECT_EQ(std::memcmp(&port->ResetRequest, &kept, sizeof(kept)), 0);
}

TEST_F(HangCheckTest, ADot11ResetResetsThePortAndAnswersItsTask) {
  Open();
  InterlockedExchange(&a->PendingSends, 0);
  vk::ndis::ResetOid();
  const LONG pause = ReadAcquire(&a->PauseCount);
  // Reset types with and without the defaults: only types 2 and 3 with the flag set the port's defaults again
  // (and clear a station's association parameters).
  struct Case {
    ULONG type;
    UCHAR defaults;
    bool reset_state;
  };
  const Case cases[] = {{1, 1, false}, {3, 0, false}, {3, 1, true}, {2, 1, true}};
  size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    port->ResetRequest = {};
    port->ResetRequest.ResetType = c.type;
    port->ResetRequest.SetDefaultMib = c.defaults;
    // The new address is the current one: the port is not created anew.
    std::memcpy(port->ResetRequest.MacAddress, port->CurrentMacAddress, 6);
    port->ResetHeader.TransactionId = 0x40 + c.type;
    port->ConnectionState = 2;
    InterlockedExchange(&port->ClearedCounters[0], 7);
    static const UCHAR kIe[] = {0xDD, 1, 0};
    ASSERT_EQ(Sta11SetGlobalAssocParams(port, (PVOID)kIe, sizeof(kIe)), NDIS_STATUS_SUCCESS);
    MpDot11ResetWorkItem(port, nullptr);
    Settle();
    EXPECT_EQ(ReadAcquire(&port->ClearedCounters[0]), c.reset_state ? 0 : 7);
    EXPECT_EQ(StaFromPort(port)->GlobalAssocIes.Data == nullptr, c.reset_state) << "the association elements";
    Sta11ResetAssocParams(port);
    EXPECT_EQ(port->ConnectionState, 1u);
    EXPECT_FALSE(MpAdapterTestStatus(a, MP_ADAPTER_DOT11_RESET));
    EXPECT_EQ(ReadAcquire(&a->PauseCount), pause);
    EXPECT_EQ(MpAdapterPort(a, 0), port);
    std::vector<vk::ndis::StatusIndication> done;
    for (auto& i : vk::ndis::StatusIndications()) {
      if ((ULONG)i.code == NDIS_STATUS_WDI_INDICATION_DOT11_RESET_COMPLETE) done.push_back(i);
    }
    ASSERT_EQ(done.size(), ++answered);
    WDI_MESSAGE_HEADER h;
    ASSERT_GE(done.back().buffer.size(), sizeof(h));
    std::memcpy(&h, done.back().buffer.data(), sizeof(h));
    EXPECT_EQ(h.TransactionId, 0x40 + c.type);
  }
  EXPECT_FALSE(Logged(peer, "change to new mac"));
  EXPECT_TRUE(Logged(peer, "MpDot11ResetWorkItem: Port=0 Reset completed asynchronously with status 0"));
}

// A reset or hang check whose item the dispatcher drops (queued before it stops, or after) frees what it allocated
// and leaves no reset pending.
TEST_F(HangCheckTest, RequestsTheStoppingDispatcherDropsFreeTheirItemsAndClearTheResetBits) {
  Open();
  const ULONG others = (ULONG)ReadAcquire(&a->AdapterStatus);
  const uint64_t items = kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG);
  MpWorkItemHold(a);
  Mp11InternalReset(a);
  EXPECT_EQ(MPProcessCheckForHang(a, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items + 2);
  MpWorkItemThreadStop(a);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items);
  Mp11InternalReset(a);
  EXPECT_EQ(MPProcessCheckForHang(a, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items);
  EXPECT_EQ(ScanCancels(), 0u);
  MpWorkItemResume(a);
}

// A reset requested before a target recovery reached its pause runs into the middle of that recovery: it leaves the
// ports to the recovery (which resets them itself on the new firmware) and the reset bits to the recovery's end,
// instead of resetting the vap under the firmware being replaced and clearing the bits that keep connect and scan
// requests out while the recovery still runs.
TEST_F(HangCheckTest, AResetThatRunsDuringATargetRecoveryLeavesThePortsAndTheResetBitsToIt) {
  Open();
  const ULONG reset = MP_ADAPTER_RESET_IN_PROGRESS | MP_ADAPTER_RESET_REQUESTED;
  const ULONG others = (ULONG)ReadAcquire(&a->AdapterStatus);
  const uint64_t items = kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG);
  MpAdapterSetStatus(a, MP_ADAPTER_TARGET_RECOVERY);
  Mp11InternalReset(a);
  Settle();
  EXPECT_EQ(ScanCancels(), 0u);
  EXPECT_EQ((ULONG)ReadAcquire(&a->AdapterStatus), others | reset | MP_ADAPTER_TARGET_RECOVERY);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items);
  MpAdapterClearStatus(a, reset | MP_ADAPTER_TARGET_RECOVERY);  // as the recovery's end does
}

// The check reads whether a power-state property is pending while the WDI dispatcher fills and clears that slot on
// another thread (under the slot's lock, as a property request arriving and completing does): ThreadSanitizer sees
// no race.
TEST_F(HangCheckTest, ThePendingPowerStatePropertyIsReadUnderItsSlotLock) {
  Open();
  PWDI_ADAPTER_STATE w = a->pWdiState;
  ASSERT_NE(w, nullptr);
  NDIS_OID_REQUEST request = {};
  kernel::Thread dispatcher([&] {
    for (int i = 0; i < 200; i++) {
      NdisAcquireSpinLock(&w->PendingPropertyLock);
      w->PendingPropertyCmd.Oid = OID_WDI_SET_POWER_STATE;
      w->PendingPropertyCmd.Request = (i & 1) ? &request : nullptr;
      NdisReleaseSpinLock(&w->PendingPropertyLock);
    }
  });
  // With the target down nothing is scheduled: only the pending-property test runs.
  ol_cvn_softc* scn = ol_cvn_softc_of(a);
  ASSERT_NE(scn, nullptr);
  const LONG status = InterlockedExchange(&scn->target_status, OL_TARGET_STATUS_FAILED);
  for (int i = 0; i < 200; i++) {
    const NDIS_STATUS result = MPProcessCheckForHang(a, 0);
    EXPECT_TRUE(result == NDIS_STATUS_SUCCESS || result == MP_HANG_CHECK_NOT_NOW);
  }
  {
    kernel::ExternalWaitScope joining;
    dispatcher.join();
  }
  NdisAcquireSpinLock(&w->PendingPropertyLock);
  w->PendingPropertyCmd.Request = nullptr;
  w->PendingPropertyCmd.Oid = 0;
  NdisReleaseSpinLock(&w->PendingPropertyLock);
  InterlockedExchange(&scn->target_status, status);
}

// Checks queued while the adapter's work was held are handed to the system together when it resumes, and its worker
// threads would run them at once: one check runs at a time (the others find it in flight and end), so the episode's
// counters see no race under ThreadSanitizer and each stalled period is counted by one check.
TEST_F(HangCheckTest, ChecksHandedOutTogetherRunOneAtATime) {
  Open();
  MpWorkItemHold(a);
  for (int i = 0; i < 8; i++) EXPECT_EQ(MPProcessCheckForHang(a, 0), NDIS_STATUS_SUCCESS);
  MpWorkItemResume(a);
  Settle();
  EXPECT_GE(a->StallPeriods, 1u);
  EXPECT_LE(a->StallPeriods, 8u);
  EXPECT_EQ(ReadAcquire(&a->HangCheckInFlight), 0);
}

}  // namespace

namespace {
// The driver's firmware-stall indication, as it reaches the platform.
void IndicateFirmwareStall(PlatformPeer& p) {
  NDIS_STATUS_INDICATION s{};
  s.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
  s.Header.Revision = 1;
  s.Header.Size = sizeof(s);
  s.SourceHandle = p.AdapterHandle();
  s.StatusCode = (NDIS_STATUS)0x40050079L;
  NdisMIndicateStatusEx(p.AdapterHandle(), &s);
}
}  // namespace

// A close and free asked for while the platform's reset is still queued wait for it and then act on the adapter
// it opened, instead of closing the stalled adapter a second time alongside the reset.
TEST_F(HangCheckTest, ACloseWhileThePlatformResetIsQueuedWaitsForItAndClosesTheFreshAdapter) {
  Open();
  peer.AnswerFirmwareStalls(true);
  IndicateFirmwareStall(peer);
  a = nullptr;  // the fixture's teardown closes nothing more
  EXPECT_EQ(peer.CloseAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.PlatformResets(), 1u);
  EXPECT_FALSE(peer.AdapterOpen());
  peer.FreeAdapter();
  EXPECT_EQ(peer.AdapterContext(), nullptr);
  EXPECT_EQ(peer.CloseCompletions().size(), 2u);
  EXPECT_TRUE(peer.BugChecks().empty());
}
