// The group owner's start channel (the smart group-owner feature) and the private settings of the group-owner
// channel: connection sharing and the device's operating channel.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/sim_control.h"
#include "ports/ap.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/radio.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/oid_handlers.h"

namespace {

namespace kernel = vk::kernel;
using vk::ports_test::Logged;

class WfdGroupStart : public vk::ports_test::StationAndDevicePorts {
 protected:
  // The base class has to run first, because the group owner is added to the adapter that it
  // opens.
  void SetUp() override {
    StationAndDevicePorts::SetUp();
    AddGroupOwner();
  }
  // The device learned channel 11 (class 81) from a peer `AgoMs` ago.
  void Learned(ULONG AgoMs) {
    // The uptime is in milliseconds and the subtraction is unsigned, so the system must have been
    // up for at least AgoMs or the learned time wraps to a huge value.
    LARGE_INTEGER now;
    NdisGetSystemUpTimeEx(&now);
    Adapter()->PreferredGoOpChannel = 11;
    Adapter()->PreferredGoOpClass = 81;
    Adapter()->PreferredGoChoiceTimeMs = (ULONGLONG)now.QuadPart - AgoMs;
  }
};

TEST_F(WfdGroupStart, AChannelLearnedWithinAMinuteReplacesTheAdvertisedOne) {
  // Two minutes of uptime leave room for the oldest learned time, 61 s ago.
  kernel::AdvanceMs(120000);
  const UCHAR country[3] = {'U', 'S', 4};
  const struct {
    const char* name;
    UCHAR smart;
    ULONG ago;
    UCHAR channel;
    ULONG flag;
  } cases[] = {
      {"learned 30 s ago", 1, 30000, 11, 1},
      {"learned 61 s ago", 1, 61000, 6, 1},
      {"smart group owner off", 0, 30000, 6, 0},
  };
  // With the advertised channel 6, a channel learned 30000 ms ago wins and gives 11, while one of
  // 61000 ms is past the minute and 6 stays. The flag follows the feature switch and not the age,
  // so it is 1 in both cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Adapter()->EnableSmartGO = c.smart;
    // Cleared for each row, so that a 1 afterwards comes from this start.
    go_->SmartGoEnabled = 0;
    Learned(c.ago);
    MpWfdGroupStartParameters(go_, country, 81, 6);
    EXPECT_EQ(MP_GET_AP(go_)->DesiredChannel, c.channel);
    EXPECT_EQ(MP_GET_AP(go_)->DesiredBand, 1u);
    EXPECT_EQ(go_->SmartGoEnabled, c.flag);
  }
  EXPECT_TRUE(Logged(peer_, "Ad OpChan updated( 30000 ms): Class=81, Num=11"));
  // A 5-GHz start stays in its band when nothing was learned.
  Adapter()->EnableSmartGO = 1;
  // Channel 0 alone means that nothing was learned: the class and the recent time of the last row
  // are still in place.
  Adapter()->PreferredGoOpChannel = 0;
  MpWfdGroupStartParameters(go_, country, 115, 36);
  EXPECT_EQ(MP_GET_AP(go_)->DesiredChannel, 36);
  EXPECT_EQ(MP_GET_AP(go_)->DesiredBand, 0u);
  // Channel 14 (2484 MHz) is the last one of the 2.4-GHz band.
  MpWfdGroupStartParameters(go_, country, 82, 14);
  EXPECT_EQ(MP_GET_AP(go_)->DesiredChannel, 14);
  EXPECT_EQ(MP_GET_AP(go_)->DesiredBand, 1u);
}

// The engine learns group-owner channels on its own thread while the platform starts a group: the start reads a
// channel, class and time that belong together.
TEST_F(WfdGroupStart, AChannelLearnedWhileTheGroupStartsIsReadWhole) {
  Adapter()->EnableSmartGO = 1;
  const UCHAR country[3] = {'U', 'S', 4};
  vk::kernel::Thread engine([this] {
    for (int i = 0; i < 200; i++) {
      // Even rounds teach class 81 with channel 11, odd rounds class 115 with channel 36.
      p2p_prot_event_op_chan op{P2P_WFD_EVENT_GO_OP_CHANNEL, (uint8_t)(i % 2 != 0 ? 115 : 81),
                                (uint8_t)(i % 2 != 0 ? 36 : 11)};
      P2pWfdDevEventHandler(device_, &op);
    }
  });
  for (int i = 0; i < 200; i++) {
    MpWfdGroupStartParameters(go_, country, 81, 6);
    const UCHAR chosen = MP_GET_AP(go_)->DesiredChannel;
    // The advertised 6 is a valid result too, since a start may run before the engine's first
    // event.
    EXPECT_TRUE(chosen == 6 || chosen == 11 || chosen == 36) << (int)chosen;
  }
  // The thread uses this fixture and must end before the test does. The loop above has only
  // non-fatal checks, so the join is always reached.
  engine.join();
}

TEST_F(WfdGroupStart, ConnectionSharingNeedsAChannelThePhyModeCanUse) {
  ieee80211_radio* ic = go_->Scn;
  ULONG read = 0, needed = 0;
  const struct {
    UCHAR mode, channel;
    NDIS_STATUS status;
    const char* line;
  } cases[] = {
      {3, 15, NDIS_STATUS_FAILURE, "SetICSChannel Failure 15"},
      {3, 170, NDIS_STATUS_FAILURE, "SetICSChannel Failure 170"},
      {26, 6, NDIS_STATUS_FAILURE, "SetICSPhymode Failure 26"},
      {3, 36, NDIS_STATUS_FAILURE, "phymode = 3, channel = 36, they are not match"},
      {3, 6, NDIS_STATUS_SUCCESS, "SetICSChannelPhymode phymode = 3, channel = 6"},
  };
  // Channels 15 and 170 and mode 26 are refused by themselves. Channel 36 is refused for its
  // pairing with mode 3, which accepts channel 6.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ic->ic_bSetICSChanPyh = 0;
    // The mode is in the second byte and the channel in the third.
    UCHAR b[3] = {0, c.mode, c.channel};
    EXPECT_EQ(MpWfdSetICSChannelPhymode(go_, b, sizeof(b), &read, &needed), c.status);
    EXPECT_TRUE(Logged(peer_, c.line));
    EXPECT_EQ(ic->ic_bSetICSChanPyh, c.status == NDIS_STATUS_SUCCESS ? 1u : 0u);
  }
  // The successful row is the last one, so its values are what the radio holds after the loop.
  EXPECT_EQ(ic->ic_sap_op_chan, 6);
  EXPECT_EQ(ic->ic_sap_phymode, 3u);
  UCHAR two[2] = {0, 3};
  EXPECT_EQ(MpWfdSetICSChannelPhymode(go_, two, sizeof(two), &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  ic->ic_bSetICSChanPyh = 0;
}

TEST_F(WfdGroupStart, TheOperatingChannelSettingGoesWholeToTheDevice) {
  // Starts at 99 so that the 4 shows the refused call wrote it.
  ULONG read = 99, needed = 0;
  // The channel is the last of the five bytes, so a buffer of four would lose it. The refusal
  // reports the 4 bytes given and the 5 needed.
  UCHAR setting[5] = {0, 0, 0, 0, 11};
  EXPECT_EQ(MpWfdSetOperatingChannel(device_, setting, 4, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(read, 4u);
  EXPECT_EQ(needed, 5u);
  EXPECT_EQ(MpWfdSetOperatingChannel(device_, setting, 5, &read, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(read, 5u);
  EXPECT_EQ(device_->Scn->WfdOpChan, 11);
}

}  // namespace
