// Bring-up against the simulated world: the platform's allocate and open run the NIC layer into the PCIe device,
// the reset handshake, the bootloader session, the target set-up and the download of every file, and the chip
// starts its firmware; the firmware channel after that is not built yet, so the open then fails cleanly.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/adapter.h"
#include "core/seam_recorder.h"
#include "platform/dma/sim_dma.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/port_services.h"
#include "sim/host/platform_peer.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::PeerOptions;
using vk::host::PlatformPeer;
namespace kernel = vk::kernel;

PeerOptions Road() {
  PeerOptions o;
  o.firmwareChannelStandIn = false;
  return o;
}

bool Logged(PlatformPeer& peer, const std::string& fragment) {
  for (const auto& l : peer.TraceLines()) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return kernel::DebugOutputContains(fragment);
}

// Unload after the failed open: nothing of the adapter is left and the leak report is empty.
void ExpectCleanUnload(PlatformPeer& peer) {
  if (peer.AdapterContext()) peer.FreeAdapter();
  peer.Unload();
  EXPECT_FALSE(Logged(peer, "LEAK"));
  EXPECT_EQ(vk::ndis::MappedIoSpaces(), 0u);
  EXPECT_FALSE(vk::ndis::RegisteredInterrupt(peer.AdapterHandle()).registered);
}

TEST(BringUpRoad, OpenRunsTheBringUpToTheFirmwareStartThenStopsAtTheFirmwareChannel) {
  PeerOptions o = Road();
  o.echoDebugger = getenv("VK_ECHO") != nullptr;
  o.world.chip.msi_vectors = 0;
  PlatformPeer peer(o);
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  auto& chip = peer.world().chip();
  // Every attach round resets the chip, downloads and starts the firmware.
  EXPECT_EQ(vk::seams::Count("ol_cvn_attach_firmware_channel"), 3u);
  EXPECT_GE(chip.cold_resets(), 3u);
  EXPECT_EQ(peer.world().boots(), 3u);
  EXPECT_TRUE(Logged(peer, "VR2300 Tessa, devid : 3E detected!"));
  EXPECT_TRUE(Logged(peer, "TARGET TYPE: 13 Vers 0x5020000"));
  EXPECT_TRUE(Logged(peer, "BMI Done."));
  // The board data sits at the address of host-interest item 0x54; the firmware image was started.
  auto board = chip.ReadTarget(vk::chip::TargetChip::kBoardDataAddress, 16);
  auto expected = peer.world().options().files.BoardData();
  EXPECT_EQ(board, std::vector<uint8_t>(expected.begin(), expected.begin() + 16));
  EXPECT_EQ(chip.ReadTarget32(vk::chip::TargetChip::kHostInterest + 0x58), 1u);
  EXPECT_EQ(chip.app_start(), vk::firmware::FirmwareFiles::kImageLoadAddress);
  EXPECT_EQ(peer.OpenCompletions().size(), 1u);
  ExpectCleanUnload(peer);
}

// With the code-swap region switched on, every attach round that downloads sets one up; a round that fails after
// the download gives its region back (the next round, or the end of the open, would otherwise leave it behind).
TEST(BringUpRoad, AttachRoundsThatFailGiveTheirCodeSwapRegionBack) {
  PeerOptions o = Road();
  PlatformPeer peer(o);
  ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
  kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"enableCodeSwap", 1);
  std::vector<uint8_t> records(8 + 64, 0x5A);
  records[4] = 64;
  records[5] = records[6] = records[7] = 0;
  kernel::FileSet(u"\\SystemRoot\\System32\\drivers\\codeswap.bin", records);
  ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  size_t ranges = vk::dma::MappedRanges();
  EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.world().boots(), 3u);
  EXPECT_TRUE(Logged(peer, "ol_setup_firmware_code_swap: total_bytes copied: 64"));
  EXPECT_EQ(vk::dma::MappedRanges(), ranges);
  ExpectCleanUnload(peer);
}

// ----- Faults on the way to the firmware start ----------------------------------------------------------------------
// Each fault fails the open cleanly: the adapter can be freed and the driver unloaded with an empty leak report, no
// interrupt registered and no register range mapped. Where the fault is one the bug-check policy knows, the policy
// gets its code first and, with LE hang detection on (the default), tells the platform the firmware stalled instead
// of bug-checking.

// The code the bug-check policy recorded at position `index` (0: none there).
ULONG RecordedCode(PADAPTER a, LONG index = 0) {
  return ReadAcquire(&MpBugCheckRecordsSinceLoad) > index ? a->BugCheckRecords[index].Code : 0;
}

size_t StallIndications() {
  size_t n = 0;
  for (const auto& i : vk::ndis::StatusIndications()) n += (ULONG)i.code == NDIS_STATUS_WDI_INDICATION_FIRMWARE_STALLED;
  return n;
}

struct Fault {
  const char* name;
  std::function<void(PeerOptions&)> configure;  // the world before it is built
  std::function<void(PlatformPeer&)> arm;       // the world after the allocation, before the open
  std::vector<std::string> logged;
  ULONG firstCode;  // the first code the bug-check policy saw (0: none)
};

std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t length) {
  bytes.resize(length);
  return bytes;
}

TEST(BringUpFaults, EachFaultFailsTheOpenAndLeavesNothingBehind) {
  const std::u16string drivers = u"\\SystemRoot\\System32\\drivers\\";
  const Fault faults[] = {
      {"target never wakes", nullptr,
       [](PlatformPeer& p) {
         p.world().chip().SetAsleep(true);
         p.world().chip().SetUnwakeable(true);
       },
       {"ol_cvn_pci_target_configure: line", "PCIE PollA SCRATCH_3 Failed (1s)",
        "Fail to attach to Adapter during initialization(0)"},
       0x1D4},
      {"bootloader response withheld", nullptr, [](PlatformPeer& p) { p.world().chip().WithholdResponses(true); },
       {"HIFExchangeBMIMsg wait target event timeout", "Fail to attach to Adapter during initialization(0)"}, 0},
      {"firmware file missing", nullptr,
       [&](PlatformPeer& p) { kernel::FileRemove(drivers + kernel::U16(p.world().options().files.firmware_name)); },
       {"ol_read_bin_file_dir:ZwCreateFile failed Status = 0xC0000034", "DRIVERS\\zwlan30.bin"}, 0},
      {"firmware file truncated",
       [](PeerOptions& o) {
         auto bytes = o.world.files.Container();
         o.world.files.container_override = Cut(bytes, bytes.size() / 2);
       },
       nullptr, {"ol_transfer_bin_file: tag offset is error: bin id: 1"}, 0},
      {"container of 48 bytes",
       [](PeerOptions& o) { o.world.files.container_override = Cut(o.world.files.Container(), 48); }, nullptr,
       {"ol_transfer_bin_file: file size error!"}, 0},
      // The 17th write into the target is the firmware image's second chunk.
      {"surprise removal during the download", nullptr,
       [](PlatformPeer& p) { p.world().chip().VanishAfterWrites(17); },
       {"Write chip is not present!", "ERROR 1D3 crash!! but Initialize is in progress"}, 0x1D4},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    PeerOptions o = Road();
    if (f.configure) f.configure(o);
    PlatformPeer peer(o);
    ASSERT_EQ(peer.Load(), STATUS_SUCCESS);
    vk::ndis::ResetOid();
    ASSERT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
    if (f.arm) f.arm(peer);
    EXPECT_NE(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
    for (const auto& line : f.logged) EXPECT_TRUE(Logged(peer, line)) << line;
    EXPECT_EQ(RecordedCode((PADAPTER)peer.AdapterContext()), f.firstCode);
    EXPECT_EQ(StallIndications(), f.firstCode != 0 ? 1u : 0u);
    // No firmware ever started, and nothing bug-checked.
    EXPECT_EQ(peer.world().boots(), 0u);
    EXPECT_TRUE(peer.BugChecks().empty());
    ExpectCleanUnload(peer);
  }
}

// Opens the adapter (the firmware-channel stand-in lets the open succeed) and takes it through a low-power
// transition that tore the firmware down; `attach_rounds` (when not 0) is the adapter's attachRetryCnt.
PADAPTER OpenThenSuspendToD3(PlatformPeer& peer, ULONG attach_rounds = 0) {
  EXPECT_EQ(peer.Load(), STATUS_SUCCESS);
  if (attach_rounds != 0) kernel::RegistrySetDword(PlatformPeer::kAdapterKey, u"attachRetryCnt", attach_rounds);
  EXPECT_EQ(peer.AllocateAdapter(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.OpenAdapter(), NDIS_STATUS_SUCCESS);
  auto a = (PADAPTER)peer.AdapterContext();
  Hw11SuspendNic((PNIC)a->pNic);
  a->DevicePowerState = MP_DEVICE_POWER_D3;
  return a;
}

// The power-up after a low-power transition re-attaches the firmware; when every one of the configured rounds fails
// the NIC hands code 0x1DF to the bug-check policy, which (LE hang detection on) tells the platform the firmware
// stalled; with the platform's shutdown announced nothing is raised.
TEST(BringUpFaults, AResumeWhoseAttachFailsEveryRoundAsksThePolicyForItsCode) {
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "platform shutting down" : "running");
    PlatformPeer peer;
    PADAPTER a = OpenThenSuspendToD3(peer, 2);
    PNIC nic = (PNIC)a->pNic;
    // The firmware file is gone meanwhile.
    if (shutdown) MpAdapterSetPowerFlags(a, MP_ADAPTER_PS_PLATFORM_SHUTDOWN);
    // (Without the firmware channel the suspend's command goes unanswered; the policy records what it raised.)
    LONG recorded = ReadAcquire(&MpBugCheckRecordsSinceLoad);
    vk::ndis::ResetOid();
    kernel::FileRemove(u"\\SystemRoot\\System32\\drivers\\" + kernel::U16(peer.world().options().files.firmware_name));
    uint32_t boots = peer.world().boots();
    EXPECT_EQ(Hw11ResumeNic(nic), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(1)."));
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter during resume(0)."));
    EXPECT_TRUE(Logged(peer, "Hw11ResumeNic: Fail to attach to Adapter after resume."));
    EXPECT_EQ(a->AttachRoundsLeft, 0u);
    EXPECT_EQ(peer.world().boots(), boots);
    EXPECT_EQ(RecordedCode(a, recorded), shutdown ? 0u : 0x1DFu);
    EXPECT_EQ(StallIndications(), shutdown ? 0u : 1u);
    EXPECT_TRUE(peer.BugChecks().empty());
    a->DevicePowerState = MP_DEVICE_POWER_D0;
    peer.CloseAdapter();
    ExpectCleanUnload(peer);
  }
}

// The return to D0 after a power cut re-attaches before it lets the adapter's held work go: the attach's file reads
// do not wait for work items that cannot run. The interrupt the suspend reported inactive is reported active again.
TEST(BringUpFaults, AResumeAfterAPowerCutReadsItsFilesWithWorkHeldAndReactivatesTheInterrupt) {
  PeerOptions o;
  o.world.chip.msi_vectors = 8;
  PlatformPeer peer(o);
  PADAPTER a = OpenThenSuspendToD3(peer);
  PNIC nic = (PNIC)a->pNic;
  EXPECT_EQ(a->InterruptReportedActive, 0u);
  MpAdapterSetStatus(a, MP_ADAPTER_POWER_PAUSED);
  uint32_t boots = peer.world().boots();
  EXPECT_EQ(Hw11ResumeNic(nic), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(peer.world().boots(), boots + 1);
  EXPECT_EQ(a->InterruptReportedActive, 1u);
  ASSERT_FALSE(vk::ndis::InterruptActivityReports().empty());
  EXPECT_TRUE(vk::ndis::InterruptActivityReports().back());
  MpAdapterClearStatus(a, MP_ADAPTER_POWER_PAUSED);
  a->DevicePowerState = MP_DEVICE_POWER_D0;
  peer.CloseAdapter();
  ExpectCleanUnload(peer);
}

}  // namespace
