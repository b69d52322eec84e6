// Firmware crash and recovery against the simulated world: the running firmware asserts, the interrupt reaches HTC,
// the failure work item writes the assertion log, the CPU context, the target's memory and registers and the command
// history, and then either recovers (the firmware is downloaded again and answers) or hands the failure to the
// bug-check policy. Repeats of one assertion in quick succession stop the recovery.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "offload/ol_softc.h"
#include "offload/target_failure.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "sim/host/platform_peer.h"
#include "tests/ports/port_fixture.h"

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

vk::host::PeerOptions Options() {
  vk::host::PeerOptions o;
  o.echoDebugger = getenv("VK_ECHO") != nullptr;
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

}  // namespace
