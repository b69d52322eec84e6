// Bring-up against the simulated world: the platform's allocate and open run the NIC layer into the PCIe device,
// the reset handshake, the bootloader session, the target set-up and the download of every file, and the chip
// starts its firmware; the firmware channel after that is not built yet, so the open then fails cleanly.
#include <gtest/gtest.h>

#include "core/seam_recorder.h"
#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_interrupt.h"
#include "sim/host/platform_peer.h"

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
  EXPECT_FALSE(kernel::DebugOutputContains("LEAK"));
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

}  // namespace
