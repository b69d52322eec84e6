// Firmware crash and recovery against the simulated world: the running firmware asserts, the interrupt reaches HTC,
// the failure work item writes the assertion log, the CPU context, the target's memory and registers and the command
// history, and then either recovers (the firmware is downloaded again and answers) or hands the failure to the
// bug-check policy. Repeats of one assertion in quick succession stop the recovery.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/adapter.h"
#include "core/adapter_lifecycle.h"
#include "core/miniport_handlers.h"
#include "offload/ol_softc.h"
#include "offload/target_dump.h"
#include "offload/target_failure.h"
#include "offload/wmi_pdev.h"
#include "offload/wmi_history.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/port_services.h"
#include "sim/host/platform_peer.h"
#include "transport/htc.h"
#include "transport/pcie.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

const std::u16string kDir = u"\\SystemRoot\\System32\\drivers\\";

bool Logged(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return kernel::DebugOutputContains(fragment);
}

size_t CountLogged(PlatformPeer& peer, const std::string& fragment) {
  size_t n = 0;
  for (const auto& l : peer.TraceLines()) n += l.find(fragment) != std::string::npos;
  return n;
}

std::vector<uint8_t> File(const std::u16string& name) {
  std::vector<uint8_t> content;
  kernel::FileGet(kDir + name, &content);
  return content;
}

// Bytes of PCI configuration space the simulated chip answers (a suite may shorten it for its own peer).
uint32_t g_configSpaceLength = 256;

vk::host::PeerOptions Options() {
  vk::host::PeerOptions o;
  o.echoDebugger = getenv("VK_ECHO") != nullptr;
  o.world.chip.config_space_length = g_configSpaceLength;
  return o;
}

// A firmware context whose word 2 names the assertion.
std::vector<uint32_t> Context(uint32_t word2) {
  std::vector<uint32_t> c(60);
  for (uint32_t i = 0; i < 60; i++) c[i] = 0xC0DE0000u + i;
  c[2] = word2;
  return c;
}

// Lets the interrupt, the failure work item and a recovery run to their end.
void Settle(PlatformPeer& peer) {
  for (int i = 0; i < 4; i++) {
    peer.world().chip().Flush();
    kernel::Settle();
  }
}

struct RecoveryRoad : ::testing::Test {
  void SetUp() override {
    ol_target_failure_forget();
    mapped = vk::dma::MappedRanges();
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  }
  void Open(uint32_t recovery, uint32_t le_hang) {
    kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"TargetRecoveryEnabled", recovery);
    kernel::RegistrySetDword(PlatformPeer::kServiceKey + u"\\Parameters", u"LeHangDetectionRR", le_hang);
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    Settle(peer);
    adapter = (PADAPTER)peer.AdapterContext();
    ASSERT_EQ(adapter->LeHangDetectionRR, le_hang);
  }
  void TearDown() override {
    if (peer.AdapterContext()) {
      peer.CloseAdapter();
      peer.FreeAdapter();
    }
    peer.Unload();
    EXPECT_FALSE(Logged(peer, "LEAK"));
    EXPECT_EQ(vk::dma::MappedRanges(), mapped);
  }
  PlatformPeer peer{Options()};
  PADAPTER adapter = nullptr;
  size_t mapped = 0;
};

TEST_F(RecoveryRoad, AnAssertionIsLoggedAndDumpedWithTheNamesAndSizesOfItsRegions) {
  Open(0, 0);
  auto& world = peer.world();
  ASSERT_EQ(world.boots(), 1u);

  world.AssertFirmware(Context(0x1234));
  Settle(peer);

  EXPECT_TRUE(Logged(peer, "***************** Firmware Target Failure *****************"));
  EXPECT_TRUE(Logged(peer, "Target Register Dump Location 0x004A7000"));
  // The assertion log: number, time and the 60 registers the firmware left.
  std::vector<uint8_t> log = File(u"firmware_assert.log");
  std::string text(log.begin(), log.end());
  EXPECT_EQ(text.rfind("\nFirmware Assertion #001\nTimestamp: ", 0), 0u) << text.substr(0, 60);
  EXPECT_NE(text.find("CPU Context Register Dump:\n 00 : 0xC0DE0000\n 01 : 0xC0DE0001\n 02 : 0x00001234\n"),
            std::string::npos);
  EXPECT_NE(text.find(" 59 : 0xC0DE003B\n"), std::string::npos);
  EXPECT_EQ(adapter->AssertCounter, 1u);
  EXPECT_EQ(adapter->AssertRecords[0].Number, 1u);
  EXPECT_EQ(adapter->AssertRecords[0].Registers[2], 0x1234u);
  // The binary context and the regions of version 0x5020000, each file as long as its region.
  std::vector<uint8_t> ctx = File(u"fwdump_cpu_ctx.log");
  ASSERT_EQ(ctx.size(), 240u);
  EXPECT_EQ(ctx[8], 0x34);
  EXPECT_EQ(File(u"fwdump_vr2300v3_dram.log").size(), 0xA8000u);
  EXPECT_EQ(File(u"fwdump_vr2300v3_reg.log").size(), 0x7F820u);
  EXPECT_EQ(File(u"fwdump_vr2300v3_axi1.log").size(), 0x18000u);
  // The DRAM dump holds what the firmware wrote to its dump area.
  std::vector<uint8_t> dram = File(u"fwdump_vr2300v3_dram.log");
  ASSERT_GE(dram.size(), 0xA7000u + 12u);
  EXPECT_EQ(dram[0xA7000 + 8], 0x34);
  // The command history lists the commands the firmware was sent, newest first.
  std::vector<uint8_t> history = File(u"dump_cmd_history.log");
  std::string h(history.begin(), history.end());
  EXPECT_EQ(h.rfind("\nCMD History: total ", 0), 0u);
  EXPECT_TRUE(File(u"dump_event_history.log").empty());  // EventHistoryLog is off by default
  // Without recovery or LE hang detection the failure goes to the bug-check policy, whose default chooses none.
  EXPECT_TRUE(Logged(peer, "Firmware Target Failure, Not using LE Hang Detection"));
  EXPECT_EQ(world.boots(), 1u);
  EXPECT_TRUE(peer.BugChecks().empty());
}

// The recovery's suspend masks the line interrupt and the cold reset brings the chip back to its bootloader: the
// re-attach must unmask it before it asks the bootloader anything, or nothing is downloaded again.
TEST_F(RecoveryRoad, TheRecoveryDownloadsTheFirmwareAgainAndItAnswers) {
  Open(1, 0);
  auto& world = peer.world();
  size_t inits = world.wmi().CommandIds().size();
  const auto pool = kernel::PoolOutstandingByTag();
  const size_t ranges = vk::dma::MappedRanges();
  world.AssertFirmware(Context(0x1234));
  Settle(peer);
  // Nothing leaks across the recovery: the pool and the bus mappings hold what they held with the first firmware.
  EXPECT_EQ(vk::dma::MappedRanges(), ranges);
  const auto after = kernel::PoolOutstandingByTag();
  for (const auto& [tag, count] : after) {
    auto it = pool.find(tag);
    EXPECT_EQ(count, it != pool.end() ? it->second : 0u) << std::hex << "tag 0x" << tag;
  }
  for (const auto& [tag, count] : pool) EXPECT_TRUE(after.count(tag) != 0 || count == 0) << std::hex << tag;
  // Recovery: the NIC was suspended and resumed, the firmware downloaded and started again, the bring-up ran again.
  EXPECT_TRUE(Logged(peer, "Firmware Target Failure, Not using LE Hang Detection"));
  EXPECT_TRUE(Logged(peer, "Hw11ResetNic: start recovery"));
  EXPECT_EQ(world.boots(), 2u);
  EXPECT_GT(world.wmi().CommandIds().size(), inits);
  EXPECT_EQ(world.wmi().ready_sent(), 2u);  // the attach waited for it: the new firmware's events reach the driver
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  ASSERT_NE(scn, nullptr);
  EXPECT_EQ((ULONG)ReadAcquire(&scn->target_status), OL_TARGET_STATUS_UP);
  EXPECT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY | MP_ADAPTER_RESET_IN_PROGRESS |
                                                MP_ADAPTER_DUMP_RUNNING | MP_ADAPTER_DUMPED));
  EXPECT_TRUE(peer.BugChecks().empty());
}

// A running station port: the recovery suspends it (its vap and the firmware's vdev go with the old firmware) and
// restores it on the new firmware, which then holds the port's vdev again under the port's address.
TEST_F(RecoveryRoad, ARunningStationPortComesBackOnTheNewFirmware) {
  Open(1, 0);
  auto& world = peer.world();
  PMP_PORT port = vk::ports_test::AddPort(adapter, 0);
  ASSERT_NE(port, nullptr);
  Settle(peer);
  auto before = world.wmi().Vdevs();
  ASSERT_EQ(before.size(), 1u);
  ieee80211_vap* first = port->Vap;
  world.AssertFirmware(Context(0x1234));
  for (int i = 0; i < 10; i++) {
    kernel::AdvanceMs(1000);
    Settle(peer);
  }
  EXPECT_EQ(world.boots(), 2u);
  ASSERT_NE(port->Vap, nullptr);
  EXPECT_NE(port->Vap, first);  // a new vap on the new firmware
  auto after = world.wmi().Vdevs();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::memcmp(after.begin()->second.mac, port->AllocatedMacAddress, 6), 0);
  EXPECT_EQ(after.begin()->second.type, before.begin()->second.type);
  EXPECT_TRUE(peer.BugChecks().empty());
}

// The same assertion again within 3 s each time: six recoveries, then the seventh is refused. After that the
// adapter still closes cleanly.
TEST_F(RecoveryRoad, SevenQuickRepeatsOfOneAssertionStopTheRecovery) {
  // Without the platform's crash-dump area: seven copies of the target's memory would add nothing here.
  kernel::RegistrySetDword(PlatformPeer::kServiceKey, u"wlanCrashDumpToUefiArea", 0);
  Open(1, 0);
  auto& world = peer.world();
  for (uint32_t i = 1; i <= 7; i++) {
    SCOPED_TRACE(i);
    kernel::AdvanceMs(1000);
    world.AssertFirmware(Context(0xBAD));
    Settle(peer);
    EXPECT_EQ(adapter->AssertCounter, i);
    EXPECT_EQ(world.boots(), i < 7 ? i + 1 : 7u);
  }
  EXPECT_EQ(CountLogged(peer, "Can't recover. Stop recovery procedure..."), 1u);
  // The ring of three keeps the last three numbers: the seventh went to slot 0.
  EXPECT_EQ(adapter->AssertRecords[0].Number, 7u);
  EXPECT_EQ(adapter->AssertRecords[1].Number, 5u);
  EXPECT_EQ(adapter->AssertRecords[2].Number, 6u);
}

// Without recovery the failure goes to the bug-check policy with code 0x1D2 (LE hang detection or the default
// bug check on assert); nothing is downloaded again.
TEST_F(RecoveryRoad, WithoutRecoveryTheFailureGoesToTheBugCheckPolicy) {
  Open(0, 1);
  peer.world().AssertFirmware(Context(7));
  Settle(peer);
  EXPECT_TRUE(Logged(peer, "Firmware Target Failure, LE Hang Detection"));
  EXPECT_EQ(peer.world().boots(), 1u);
  bool recorded = false;
  for (const auto& r : adapter->BugCheckRecords) recorded |= r.Code == 0x1D2;
  EXPECT_TRUE(recorded);
  // A second report of the dumped failure is dropped.
  peer.world().chip().RaiseFirmwareEvent();
  Settle(peer);
  EXPECT_EQ(adapter->AssertCounter, 1u);
}

// The NIC's suspend (which frees the host interface) arriving while the bug-check policy works on the assertion: the
// policy works on a host interface that stays attached until it is done, and the suspend goes on afterwards. The
// suspend starts from inside the policy's stall indication, and the policy then waits there long enough on the
// simulated clock for an unsynchronised suspend to have freed everything. `trigger` hands the policy its failure.
void SuspendDuringTheBugCheckPolicy(RecoveryRoad& t, const std::function<void(ol_cvn_softc*)>& trigger) {
  t.Open(0, 1);
  if (::testing::Test::HasFatalFailure()) return;
  ol_cvn_softc* scn = ol_cvn_softc_of(t.adapter);
  ASSERT_NE(scn, nullptr);
  kernel::Thread suspender;
  std::atomic<int> attached_after_wait{-1};
  vk::ndis::SetStatusIndicationListener([&](const vk::ndis::StatusIndication& s) {
    if (s.code != (NDIS_STATUS)NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED || suspender.joinable()) return;
    suspender = kernel::Thread([&t] { Hw11SuspendNic((PNIC)t.adapter->pNic); });
    LARGE_INTEGER wait;
    wait.QuadPart = -50000000LL;  // 5 s
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    attached_after_wait = (int)__atomic_load_n(&scn->device_attached, __ATOMIC_SEQ_CST);
  });
  trigger(scn);
  Settle(t.peer);
  LARGE_INTEGER beyond;
  beyond.QuadPart = -100000000LL;  // 10 s: past the policy's wait and the suspend
  KeDelayExecutionThread(KernelMode, FALSE, &beyond);
  Settle(t.peer);
  vk::ndis::SetStatusIndicationListener(nullptr);
  ASSERT_TRUE(suspender.joinable()) << "the policy indicated no stall";
  {
    kernel::ExternalWaitScope joining;
    suspender.join();
  }
  EXPECT_EQ(attached_after_wait.load(), 1);
  EXPECT_EQ(scn->device_attached, 0u);
  EXPECT_EQ(scn->hif_device, nullptr);
}

// The failure's work item hands the firmware's assertion to the policy.
TEST_F(RecoveryRoad, ASuspendDuringTheBugCheckPolicyWaitsForItsUseOfTheHostInterface) {
  SuspendDuringTheBugCheckPolicy(*this, [this](ol_cvn_softc*) { peer.world().AssertFirmware(Context(7)); });
}

// The policy asked for above passive level is carried out later by a work item.
TEST_F(RecoveryRoad, ASuspendDuringTheDeferredBugCheckPolicyWaitsForItsUseOfTheHostInterface) {
  SuspendDuringTheBugCheckPolicy(*this, [](ol_cvn_softc* scn) {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    cvn_pcie_bug_check(scn->hif_sc, 0x1D2, 1, 2, 3, 4);
    KeLowerIrql(old);
  });
}

// A recovery whose bootloader never answers: every attach round of the resume fails, the platform's announced
// shutdown spares the bug check, and the adapter still closes with nothing left behind.
TEST_F(RecoveryRoad, ARecoveryThatCannotAttachDuringShutdownEndsWithoutABugCheckAndClosesCleanly) {
  Open(1, 0);
  auto& world = peer.world();
  MpAdapterSetPowerFlags(adapter, MP_ADAPTER_PS_PLATFORM_SHUTDOWN);
  world.chip().WithholdResponses(true);
  world.AssertFirmware(Context(0x1234));
  for (int i = 0; i < 40; i++) {  // each round's bootloader exchange ends by its own time-out
    kernel::AdvanceMs(1000);
    Settle(peer);
  }
  EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(0)."));
  EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter after resume."));
  EXPECT_TRUE(Logged(peer, "Failed to resume NIC successfully."));
  EXPECT_EQ(adapter->AttachRoundsLeft, 0u);
  EXPECT_EQ(world.boots(), 1u);
  EXPECT_TRUE(peer.BugChecks().empty());
  world.chip().WithholdResponses(false);
}

// The first attach round of a recovery fails after the new firmware started (its HTT connect goes unanswered): the
// round gives its interrupt back, and the next round registers one again, hears the bootloader and recovers.
TEST_F(RecoveryRoad, ARecoveryWhoseFirstAttachRoundFailsRecoversInTheNext) {
  Open(1, 0);
  auto& world = peer.world();
  world.htc().WithholdConnectResponse(HTT_DATA_MSG_SVC, true);
  world.AssertFirmware(Context(0x1234));
  for (int i = 0; i < 10; i++) {
    kernel::AdvanceMs(1000);
    Settle(peer);
  }
  EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(2)."));
  EXPECT_EQ(world.boots(), 3u);
  EXPECT_EQ(adapter->AttachRoundsLeft, 1u);
  EXPECT_EQ((ULONG)ReadAcquire(&ol_cvn_softc_of(adapter)->target_status), (ULONG)OL_TARGET_STATUS_UP);
  EXPECT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_TARGET_RECOVERY | MP_ADAPTER_RESET_IN_PROGRESS));
  EXPECT_TRUE(vk::ndis::RegisteredInterrupt(peer.AdapterHandle()).registered);
  EXPECT_TRUE(peer.BugChecks().empty());
  EXPECT_EQ(ReadAcquire(&MpBugCheckRecordsSinceLoad), 0);
}

// The device is pulled out while a recovery waits for its bootloader: the recovery stops without asking the
// bug-check policy about a device that is gone, and the adapter closes cleanly.
TEST_F(RecoveryRoad, ASurpriseRemovalDuringARecoveryEndsItWithoutABugCheck) {
  Open(1, 0);
  auto& world = peer.world();
  world.chip().WithholdResponses(true);
  world.AssertFirmware(Context(0x1234));
  for (int i = 0; i < 3; i++) {
    kernel::AdvanceMs(1000);
    Settle(peer);
  }
  ASSERT_TRUE(Logged(peer, "Hw11ResetNic: start recovery"));
  world.chip().SetGone(true);
  peer.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  for (int i = 0; i < 40; i++) {
    kernel::AdvanceMs(1000);
    Settle(peer);
  }
  EXPECT_EQ(ReadAcquire(&MpBugCheckRecordsSinceLoad), 0);
  EXPECT_TRUE(peer.BugChecks().empty());
  world.chip().WithholdResponses(false);
}

// A failure reported while the work-item dispatcher stops: its item is dropped, and the request and the item go
// back to the pool.
TEST_F(RecoveryRoad, AFailureWhoseItemTheStoppingDispatcherDropsLeavesNothingBehind) {
  Open(1, 0);
  const uint64_t items = kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG);
  MpWorkItemHold(adapter);
  peer.world().AssertFirmware(Context(0x55));
  Settle(peer);
  ASSERT_TRUE(Logged(peer, "targetFailureWorkItem queued"));
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items + 1);
  MpWorkItemThreadStop(adapter);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(MP_WORK_ITEM_TAG), items);
  EXPECT_EQ(kernel::PoolOutstandingWithTag(0x6C696146), 0u);  // the failure request
  EXPECT_EQ(adapter->AssertCounter, 0u);
  MpWorkItemResume(adapter);
}

// The firmware a recovery has just brought back asserts before that recovery has ended (its work item still holds
// the recovery mutex and the dumped flag): the second failure is handled once the first recovery ends, instead of
// being dropped and leaving the target failed for good.
TEST_F(RecoveryRoad, AFailureOfTheRecoveredFirmwareDuringItsRecoveryIsHandledWhenTheRecoveryEnds) {
  Open(1, 0);
  auto& world = peer.world();
  world.AssertFirmware(Context(0x100));
  Settle(peer);
  ASSERT_EQ(world.boots(), 2u);
  ASSERT_EQ(adapter->AssertCounter, 1u);
  // Where the first recovery stands when the new firmware answers: mutex held, dump flag still set.
  KeWaitForSingleObject(&adapter->PowerRecoveryMutex, Executive, KernelMode, FALSE, nullptr);
  MpAdapterSetStatus(adapter, MP_ADAPTER_DUMPED);
  kernel::AdvanceMs(5000);
  world.AssertFirmware(Context(0x200));
  Settle(peer);
  EXPECT_EQ(adapter->AssertCounter, 1u);
  MpAdapterClearStatus(adapter, MP_ADAPTER_DUMPED);
  KeReleaseMutex(&adapter->PowerRecoveryMutex, FALSE);
  Settle(peer);
  EXPECT_EQ(adapter->AssertCounter, 2u);
  EXPECT_EQ(world.boots(), 3u);
  EXPECT_EQ((ULONG)ReadAcquire(&ol_cvn_softc_of(adapter)->target_status), (ULONG)OL_TARGET_STATUS_UP);
}

// ----- Hang diagnosis --------------------------------------------------------------------------------------------------

constexpr uint32_t kMinidumpItem = 0x400800 + 0x118;  // the host-interest area of the simulated target type

struct HangDiagnosis : RecoveryRoad {
  void SetUp() override {
    RecoveryRoad::SetUp();
    vk::ndis::ResetOid();
  }
  // Diagnoses at `level` into a buffer of `size` bytes (its first word preset); answers the status.
  NDIS_STATUS Diagnose(ULONG level, ULONG size) {
    buffer.assign(size, 0);
    buffer[0] = 0x01;  // the first word is ORed into, not cleared
    out = size;
    return MPWdiAdapterHangDiagnose(adapter, level, &out, buffer.data());
  }
  uint32_t Word(size_t at) const {
    uint32_t w = 0;
    std::memcpy(&w, buffer.data() + at, 4);
    return w;
  }
  std::vector<uint8_t> buffer;
  ULONG out = 0;
};

TEST_F(HangDiagnosis, WithoutAFirmwareMinidumpOnlyTheHostDumpIsWrittenAndTheAdapterIsRemoved) {
  Open(1, 0);
  peer.world().chip().WriteTarget32(kMinidumpItem, 0xDEADBEEF);
  ASSERT_EQ(Diagnose(2, 64), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out, 12u);
  EXPECT_EQ(Word(0), 0x01u | 0x4FEu | (1u << 8));
  EXPECT_EQ(Word(4), 1u | (9u << 16));
  EXPECT_EQ(Word(8), 0u);
  EXPECT_TRUE(Logged(peer, "MPWdiAdapterHangDiagnose: skip fwdump hi_minidump_addr: DEADBEEF"));
  EXPECT_TRUE(MpAdapterTestStatus(adapter, MP_ADAPTER_DUMPED));
  EXPECT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_DUMP_RUNNING));
  EXPECT_EQ(File(u"fwdump_vr2300v3_dram.log").size(), 0xA8000u);
  EXPECT_TRUE(MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED | MP_ADAPTER_PLR_PENDING));
  EXPECT_TRUE(Logged(peer, "exit MPWdiAdapterHangDiagnose pOutputSize:12"));
  // A second diagnosis writes no dump again.
  ASSERT_EQ(Diagnose(2, 64), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer, "MPWdiAdapterHangDiagnose: Already dumped"));
}

TEST_F(HangDiagnosis, AFirmwareMinidumpIsCopiedWithinThePlatformsBuffer) {
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"RetrieveFWDumpInDiagLevel1", 0);
  Open(1, 0);
  // A 64-byte minidump at 0x420000; the buffer holds 32 bytes of it after the header.
  std::vector<uint32_t> dump(16);
  for (uint32_t i = 0; i < 16; i++) dump[i] = 0xD0D00000u + i;
  peer.world().chip().WriteTarget32(kMinidumpItem, 0x420000);
  peer.world().chip().WriteTarget32(0x420000, 64);
  peer.world().chip().WriteTarget(0x420004, dump.data(), 64);
  ASSERT_EQ(Diagnose(1, 12 + 32 + 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Word(0) & 0xF00u, 0x400u | (2u << 8));
  EXPECT_EQ(Word(8), 36u);
  EXPECT_EQ(out, 48u);
  EXPECT_EQ(std::memcmp(buffer.data() + 12, dump.data(), 36), 0);
  EXPECT_TRUE(Logged(peer, "MPWdiAdapterHangDiagnose: fw_minidump_len: 0x40"));
  // Level 1 without the setting: no host dump, still removed.
  EXPECT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_DUMPED));
  EXPECT_TRUE(File(u"fwdump_vr2300v3_dram.log").empty());
  EXPECT_TRUE(MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED));
}

TEST_F(HangDiagnosis, AMinidumpAddressOutsideTheWindowIsNotRead) {
  Open(1, 0);
  peer.world().chip().WriteTarget32(kMinidumpItem, 0x100);
  ASSERT_EQ(Diagnose(3, 64), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(out, 12u);
  EXPECT_EQ(Word(0) & 0xF00u, 0x400u | (1u << 8));
}

TEST_F(HangDiagnosis, HangingCommandsAreMovedAsideAndCompletedOnRemoval) {
  Open(1, 0);
  PWDI_ADAPTER_STATE state = MpWdiState(adapter);
  // Both slots empty: nothing moves and nothing is completed later.
  ASSERT_EQ(Diagnose(0, 64), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(state->HangingTaskCmd.RowIndex, 0u);
  MPWdiCompleteHangingCommand(adapter);
  EXPECT_TRUE(vk::ndis::StatusIndications().empty());
  // A scan task whose handler returned and whose completion never came.
  state->PendingTaskCmd.RowIndex = 4;
  state->PendingTaskCmd.Oid = OID_WDI_TASK_SCAN;
  state->PendingTaskCmd.Header.TransactionId = 0x55;
  InterlockedOr(&state->PendingTaskCmd.Progress, WDI_PROGRESS_HANDLER_RETURNED);
  ASSERT_EQ(Diagnose(0, 64), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(Logged(peer, "MPWdiAdapterHangDiagnose:task cmd hang index:4"));
  EXPECT_EQ(state->HangingTaskCmd.Oid, OID_WDI_TASK_SCAN);
  EXPECT_EQ(state->PendingTaskCmd.MovedToHanging, 1u);
  // Level 0 marks the reset pending but leaves the adapter running.
  EXPECT_TRUE(MpAdapterTestStatus(adapter, MP_ADAPTER_PLR_PENDING));
  EXPECT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED));
  MPWdiCompleteHangingCommand(adapter);
  auto indications = vk::ndis::StatusIndications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ((ULONG)indications[0].code, 0x4005003Cu);
  WDI_MESSAGE_HEADER h;
  ASSERT_GE(indications[0].buffer.size(), sizeof(h));
  std::memcpy(&h, indications[0].buffer.data(), sizeof(h));
  EXPECT_EQ(h.Status, 0xC0000001u);
  EXPECT_EQ(h.TransactionId, 0x55u);
  RtlZeroMemory(&state->PendingTaskCmd, sizeof(state->PendingTaskCmd));
  RtlZeroMemory(&state->HangingTaskCmd, sizeof(state->HangingTaskCmd));
  MpAdapterClearStatus(adapter, MP_ADAPTER_PLR_PENDING);
}

}  // namespace

// ----- Dumps of the running target --------------------------------------------------------------------------------

using TargetDumps = RecoveryRoad;

uint32_t AreaWord(PADAPTER a, size_t at) {
  uint32_t w = 0;
  std::memcpy(&w, (const uint8_t*)a->DumpAreaAddress + at, 4);
  return w;
}

// DRAM, AXI and the register map land back to back in the crash-dump area (the registers at their address - 0x800),
// each region also in its file; registers outside the map are not read; a second request after the firmware was
// dumped copies nothing.
TEST_F(TargetDumps, TheMemoryMappedDumpCopiesTheRegionsBackToBackIntoTheCrashDumpArea) {
  Open(0, 0);
  auto& chip = peer.world().chip();
  chip.WriteTarget32(0x400000 + 0x10, 0xD0A0D0A0);   // DRAM word 4
  chip.WriteTarget32(0x400000 + 0xA7FFC, 0xD0A0FFFC);  // the last DRAM word
  chip.SetRegister(0xA0000 + 0x20, 0xA1A1A1A1);       // AXI
  chip.SetRegister(0x3A000 + 0x80, 0x50C0C0E0);       // soc_core_reg
  chip.SetRegister(0x403FC, 0xC0E7C0E7);              // the last word of wlan_cxm, the map's last section
  chip.SetRegister(0x30000, 0xBADBAD00);              // between sections: not in the map
  ASSERT_NE(adapter->DumpAreaAddress, nullptr);
  ASSERT_FALSE(MpAdapterTestStatus(adapter, MP_ADAPTER_DUMPED));

  ol_cvn_dump_target_mmio(adapter, 1);

  constexpr size_t kAxi = 0xA8000, kReg = 0xA8000 + 0x18000;
  EXPECT_EQ(AreaWord(adapter, 0x10), 0xD0A0D0A0u);
  EXPECT_EQ(AreaWord(adapter, 0xA7FFC), 0xD0A0FFFCu);
  EXPECT_EQ(AreaWord(adapter, kAxi + 0x20), 0xA1A1A1A1u);
  EXPECT_EQ(AreaWord(adapter, kReg + 0x3A080 - 0x800), 0x50C0C0E0u);
  EXPECT_EQ(AreaWord(adapter, kReg + 0x403FC - 0x800), 0xC0E7C0E7u);
  EXPECT_EQ(AreaWord(adapter, kReg + 0x30000 - 0x800), 0u);
  EXPECT_EQ(chip.Register(0x102C), 3u);  // the system-sleep register the dump writes first
  EXPECT_TRUE(Logged(peer, "ol_cvn_dump_target_mmio: Target is awake"));
  EXPECT_TRUE(Logged(peer, "ol_cvn_dump_target_mmio: soc_core_reg, start_addr:0x3a000, end_addr 0x3afff"));
  // Each file holds its region as it lies in the area.
  const uint8_t* area = (const uint8_t*)adapter->DumpAreaAddress;
  struct File_ {
    const char16_t* name;
    size_t at, length;
  } files[] = {{u"fwdump_vr2300v3_dram.log", 0, 0xA8000},
               {u"fwdump_vr2300v3_axi1.log", kAxi, 0x18000},
               {u"fwdump_vr2300v3_reg.log", kReg, 0x7F820}};
  for (const auto& f : files) {
    std::vector<uint8_t> content = File(f.name);
    ASSERT_EQ(content.size(), f.length);
    EXPECT_EQ(std::memcmp(content.data(), area + f.at, f.length), 0);
  }
  // Once the firmware is dumped the area keeps what it holds.
  chip.WriteTarget32(0x400000 + 0x10, 0x11111111);
  MpAdapterSetStatus(adapter, MP_ADAPTER_DUMPED);
  ol_cvn_dump_target_mmio(adapter, 1);
  EXPECT_TRUE(Logged(peer, "ol_cvn_dump_target_mmio: FW already dumped"));
  EXPECT_EQ(AreaWord(adapter, 0x10), 0xD0A0D0A0u);
  MpAdapterClearStatus(adapter, MP_ADAPTER_DUMPED);
}

// A platform that mapped a shorter register window than the regions span: the words past its end are not read
// (they stay as an unreadable register reads, all ones), the ones inside it are copied.
TEST_F(TargetDumps, TheMemoryMappedDumpReadsNothingPastTheMappedWindow) {
  Open(0, 0);
  auto& chip = peer.world().chip();
  NIC_DEV* nic = ol_cvn_softc_of(adapter)->sc_osdev;
  const ULONG mapped = nic->RegisterLength;
  nic->RegisterLength = 0x100000 + 0x1000;  // DRAM's first page only
  chip.WriteTarget32(0x400000 + 0xFFC, 0x1A511A51);   // the last DRAM word inside the window
  chip.WriteTarget32(0x400000 + 0x1000, 0x0BAD0BAD);  // the first one past it
  ol_cvn_dump_target_mmio(adapter, 0);
  nic->RegisterLength = mapped;
  EXPECT_EQ(AreaWord(adapter, 0xFFC), 0x1A511A51u);
  EXPECT_EQ(AreaWord(adapter, 0x1000), 0xFFFFFFFFu);
  EXPECT_EQ(AreaWord(adapter, 0xA7FFC), 0xFFFFFFFFu);
}

// The copy-engine debug dump: the debug selects it programs, the 20-bit output it reads and the text it writes.
TEST_F(TargetDumps, TheCopyEngineRegisterDumpProgramsTheDebugSelectsAndWritesItsText) {
  Open(0, 0);
  auto& chip = peer.world().chip();
  constexpr uint32_t kGpio = 0x5000;  // the dump's base for this chip
  chip.SetRegister(kGpio + 0x10C, 0xF0);       // input select: the low 4 bits are replaced
  chip.SetRegister(kGpio + 0x110, 0xABCDEF12);  // the AM debug output
  chip.SetRegister(0x34400 + 3 * 0x400 + 0x58, 0x3D3D);  // engine 3's debug word

  ol_cvn_dump_ce_reg(adapter, TRUE);

  EXPECT_EQ(chip.Register(kGpio + 0x10C), 0xF6u);
  EXPECT_EQ(chip.Register(kGpio + 0x108) & 1u, 1u);
  EXPECT_EQ(chip.Register(kGpio + 0x11C), 28u | (8u << 8));      // the PCIe block, last selection 8
  EXPECT_EQ(chip.Register(0x34000 + 0x8) & 0x3Fu, 9u);           // the last wrapper selection
  EXPECT_EQ(chip.Register(0x34400 + 7 * 0x400 + 0x54) & 0x3Fu, 5u);  // engine 7, last module
  std::vector<uint8_t> bytes = File(u"fwdump_ce_reg.log");
  std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind(" debug: inputsel: f6 dbgctrl: 1    \n Dump CE Register:    \nCE wrapper: 1 amdbg: abcdef12", 0),
            0u) << text.substr(0, 120);
  EXPECT_NE(text.find("CE wrapper: 3 amdbg: abcdef12 cewdbg: 0\n    module0: cedbg: 3d3d out: def12\n"),
            std::string::npos);
  EXPECT_NE(text.find("CE wrapper: 9 amdbg: abcdef12 cewdbg: 0\n     out: def12\n debug PCIe: \n"), std::string::npos);
  EXPECT_NE(text.find(" amdbg: 81c out: def12 0 \n"), std::string::npos);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count("    module"), 7u * 6u);
  EXPECT_EQ(count("\n amdbg: "), 9u);
}

TEST_F(TargetDumps, TheCopyEngineRegisterDumpWritesNoFileWithoutFileWritingOrInD3) {
  Open(0, 0);
  ol_cvn_dump_ce_reg(adapter, FALSE);
  adapter->DevicePowerState = MP_DEVICE_POWER_D3;
  ol_cvn_dump_ce_reg(adapter, TRUE);
  adapter->DevicePowerState = MP_DEVICE_POWER_D0;
  EXPECT_EQ(CountLogged(peer, "CE wrapper: 9 amdbg: "), 2u);
  EXPECT_TRUE(File(u"fwdump_ce_reg.log").empty());
}

// The PCI configuration space goes to the log word by word; bytes short of a word are reported as such.
struct ShortPciSpace : RecoveryRoad {
  static void SetUpTestSuite() { g_configSpaceLength = 254; }
  static void TearDownTestSuite() { g_configSpaceLength = 256; }
};

TEST_F(TargetDumps, ThePciSpaceIsLoggedAndNotReadFromADeviceThatIsGone) {
  Open(0, 0);
  ol_cvn_dump_PCI_space(adapter, 0);
  EXPECT_TRUE(Logged(peer, "the pci_size 256"));
  EXPECT_TRUE(Logged(peer, "0x003e7731 "));  // device and vendor id
  EXPECT_EQ(CountLogged(peer, "Pci_Payload error"), 0u);
  // Nothing is read from a device that is gone.
  MpAdapterSetStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED);
  ol_cvn_dump_PCI_space(adapter, 0);
  MpAdapterClearStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED);
  EXPECT_EQ(CountLogged(peer, "the pci_size"), 1u);
}

TEST_F(ShortPciSpace, AShortReadIsReportedWithItsLastBytes) {
  Open(0, 0);
  ol_cvn_dump_PCI_space(adapter, 0);
  EXPECT_TRUE(Logged(peer, "Pci_Payload error pci_size 254"));
  EXPECT_TRUE(Logged(peer, "the pci_size 254"));
  EXPECT_EQ(CountLogged(peer, "Pci_Payload error: last value 0x0000"), 1u);
}

// The diagnostic device and the failure handling may ask for a dump at the same moment: the host copies of the
// regions are one set, so the second dump waits for the first instead of freeing or replacing its buffers.
TEST_F(TargetDumps, TwoDumpsAtOnceShareTheHostCopiesOneAfterTheOther) {
  Open(0, 0);
  peer.world().chip().WriteTarget32(0x400000 + 0x40, 0xD0D0CAFE);
  vk::kernel::Thread other([&] { ol_cvn_dump_target_ext(adapter, 0, FALSE); });
  ol_cvn_dump_target_ext(adapter, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    other.join();
  }
  ULONG count = 0;
  ol_dump_region* table = ol_cvn_dump_region_table(ol_cvn_softc_of(adapter)->target_version, &count, 0, nullptr);
  ASSERT_EQ(count, 3u);
  for (ULONG i = 0; i < count; i++) {
    if (table[i].type != OL_DUMP_REGION_DRAM) continue;
    ASSERT_NE(table[i].buffer, nullptr);
    uint32_t word = 0;
    std::memcpy(&word, table[i].buffer + 0x40, 4);
    EXPECT_EQ(word, 0xD0D0CAFEu);
  }
  EXPECT_EQ(CountLogged(peer, "Dump target DRAM finished"), 2u);
}

// A device that is gone answers no read: the host copies hold zeros, never what the pool held before.
TEST_F(TargetDumps, RegionsThatCannotBeReadAreKeptAsZerosNotAsOldHostMemory) {
  Open(0, 0);
  MpAdapterSetStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED);
  ol_cvn_dump_target_ext(adapter, 0, FALSE);
  MpAdapterClearStatus(adapter, MP_ADAPTER_SURPRISE_REMOVED);
  EXPECT_TRUE(Logged(peer, "axi error,read IO mapping memory directly to dump DRAM"));
  ULONG count = 0;
  ol_dump_region* table = ol_cvn_dump_region_table(ol_cvn_softc_of(adapter)->target_version, &count, 0, nullptr);
  for (ULONG i = 0; i < count; i++) {
    if (table[i].type == OL_DUMP_REGION_REG) continue;
    SCOPED_TRACE(table[i].name);
    ASSERT_NE(table[i].buffer, nullptr);
    const std::vector<uint8_t> zeros(table[i].length, 0);
    EXPECT_EQ(std::memcmp(table[i].buffer, zeros.data(), zeros.size()), 0);
  }
}

TEST_F(TargetDumps, TheLowFrequencyTimerIsReadFromTheRtcBlock) {
  Open(0, 0);
  peer.world().chip().SetRegister(0x800 + 0x4C, 0x0012D687);
  ol_cvn_softc* scn = ol_cvn_softc_of(adapter);
  ASSERT_NE(scn, nullptr);
  EXPECT_EQ(OlGetLFTimer(scn->wmi_handle), 0x0012D687u);
  EXPECT_EQ(OlGetLFTimer(nullptr), 0u);
  EXPECT_TRUE(Logged(peer, "OlGetLFTimer failed! wmi handle is null"));
  // A command sent now carries the time in its history entry.
  wmi_history* ring = wmi_command_log_buffer;
  ASSERT_NE(ring, nullptr);
  ASSERT_EQ(wmi_unified_pdev_set_param(scn->wmi_handle, 1, 1), 0u);
  const wmi_history_entry& last = ring->entries[(ring->next + WMI_HISTORY_ENTRIES - 1) % WMI_HISTORY_ENTRIES];
  EXPECT_EQ(last.time, 0x0012D687u);
}
