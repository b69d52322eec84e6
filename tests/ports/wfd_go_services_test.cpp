// The group owner's power-save commands, the transmit-rate monitor of the Wi-Fi Direct ports and a client port's
// association-request elements.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/config.h"
#include "platform/kernel/sim_control.h"
#include "offload/wmi_ids.h"
#include "ports/ap.h"
#include "ports/port_roles.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/core/radio.h"
#include "umac/core/vap.h"
#include "umac/core/node.h"
#include "umac/core/join.h"
#include "umac/p2p/p2p_go.h"
#include "wdi/adapter_indications.h"
#include "wdi/wdi_control.h"

namespace {

using vk::ports_test::Logged;

class WfdGoServices : public vk::ports_test::StationAndDevicePorts {
 protected:
  // NoA schedules in the OID's form: iterations, offset, duration, an unused word.
  static std::vector<UCHAR> Schedules(size_t Bytes) {
    std::vector<UCHAR> b(Bytes);
    for (size_t i = 0; i + 16 <= Bytes; i += 16) {
      const ULONG words[4] = {(ULONG)(3 + i), 0x12345, (ULONG)(0x10020 + i), 0xDEAD};
      std::memcpy(b.data() + i, words, sizeof(words));
    }
    return b;
  }
  // Commands of the id the firmware got since the last call.
  size_t FirmwareCommands(uint32_t id) {
    // The commands reach the firmware through the transport's threads.
    for (int i = 0; i < 3; i++) {
      peer_.world().chip().Flush();
      vk::kernel::Settle();
    }
    auto all = peer_.world().wmi().Commands();
    size_t n = 0;
    for (size_t i = seen_; i < all.size(); i++) n += all[i].id == id;
    seen_ = all.size();
    return n;
  }
  size_t seen_ = 0;
};

TEST_F(WfdGoServices, NoticeOfAbsenceTakesOneOrTwoSchedulesOfSixteenBytes) {
  AddGroupOwner();
  const struct {
    size_t bytes;
    NDIS_STATUS status;
    ULONG needed;
    size_t sets;  // schedules handed to the group owner
  } cases[] = {
      {8, NDIS_STATUS_BUFFER_OVERFLOW, 16, 0},  {16, NDIS_STATUS_SUCCESS, 0, 1},
      {32, NDIS_STATUS_SUCCESS, 0, 1},          {20, NDIS_STATUS_INVALID_DATA, 0, 0},
      {48, NDIS_STATUS_INVALID_DATA, 0, 0},     {4096, NDIS_STATUS_INVALID_DATA, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    FirmwareCommands(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID);
    std::vector<UCHAR> b = Schedules(c.bytes);
    ULONG needed = 0;
    EXPECT_EQ(MpCvnP2PSetNoa(go_, b.data(), (ULONG)b.size(), nullptr, &needed), c.status);
    EXPECT_EQ(needed, c.needed);
    EXPECT_EQ(FirmwareCommands(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID), c.sets);
  }
  // Every length up to three schedules, each in a buffer of exactly that size: only whole schedules are read.
  for (ULONG bytes = 0; bytes <= 48; bytes++) {
    SCOPED_TRACE(bytes);
    std::vector<UCHAR> exact = Schedules(bytes);
    const NDIS_STATUS want = bytes < 16                     ? NDIS_STATUS_BUFFER_OVERFLOW
                             : (bytes == 16 || bytes == 32) ? NDIS_STATUS_SUCCESS
                                                            : NDIS_STATUS_INVALID_DATA;
    EXPECT_EQ(MpCvnP2PSetNoa(go_, exact.empty() ? nullptr : exact.data(), bytes, nullptr, nullptr), want);
  }
  // Each schedule is logged with the values as the OID gave them; the device port reaches the group owner.
  EXPECT_TRUE(Logged(peer_, "NOA#2: num_iterations=19, Offset=74565, Dur=65584"));
  EXPECT_TRUE(Logged(peer_, "too many schedules=256"));
  std::vector<UCHAR> one = Schedules(16);
  FirmwareCommands(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID);
  EXPECT_EQ(MpCvnP2PSetNoa(device_, one.data(), 16, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(FirmwareCommands(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID), 1u);
  // The group owner's own refusal comes back: without its beacon period it cannot place a schedule.
  go_->Vap->iv_bss->ni_intval = 0;
  EXPECT_EQ(MpCvnP2PSetNoa(go_, one.data(), 16, nullptr, nullptr), (NDIS_STATUS)0xFFFFFFFF);
  EXPECT_TRUE(Logged(peer_, "SetNoaSchedule returns err=0xffffffff"));
  EXPECT_EQ(FirmwareCommands(WMI_FWTEST_P2P_SET_NOA_PARAM_CMDID), 0u);
}

TEST_F(WfdGoServices, CtWindowAndOpportunisticPowerSaveReachTheGroupOwner) {
  UCHAR value[4] = {10, 0, 0, 0};
  ULONG needed = 0;
  EXPECT_EQ(MpCvnP2PSetCtWindow(device_, value, 3, nullptr, &needed), NDIS_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(needed, 4u);
  EXPECT_EQ(MpCvnP2PSetCtWindow(device_, value, 4, nullptr, nullptr), NDIS_STATUS_INVALID_DATA) << "no group owner";
  EXPECT_TRUE(Logged(peer_, "MpCvnP2PSetCtWindow: Error: cmd only on GO port."));
  AddGroupOwner();
  FirmwareCommands(WMI_P2P_SET_OPPPS_PARAM_CMDID);
  EXPECT_EQ(MpCvnP2PSetCtWindow(device_, value, 4, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(MpCvnP2PSetOppPs(go_, value, 4, nullptr, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(FirmwareCommands(WMI_P2P_SET_OPPPS_PARAM_CMDID), 2u) << "each setting reaches the firmware";
  EXPECT_EQ(MP_GET_AP(go_)->P2pGoHandle->ctwindow, 10);
  EXPECT_EQ(MP_GET_AP(go_)->P2pGoHandle->oppps, 10);
  EXPECT_TRUE(Logged(peer_, "MpCvnP2PSetCtWindow: CT Window is set to 10"));
  EXPECT_TRUE(Logged(peer_, "MpCvnP2PSetOppPs: Opp PS is set to 10"));
}

// The client's transmit rate is indicated when it moved by the configured step at least; 100 switches it off.
TEST_F(WfdGoServices, TheRateMonitorIndicatesMovesOfAtLeastTheStep) {
  PMP_PORT client = station_;  // a client port in all that the monitor reads
  client->PortType = WFDCLIENT_PORT;
  client->PortState = MP_PORT_STATE_OP;
  client->MediaStreamingEnabled = 1;
  ieee80211_radio* ic = client->Vap->iv_ic;
  ASSERT_NE(client->Vap->iv_bss, nullptr);
  auto saved_rate = ic->ic_node_getrate;
  static ULONG kbps;
  ic->ic_node_getrate = [](ieee80211_node*, ULONG) { return (int)kbps; };
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(Adapter(), 0);
  const ULONG saved_step = g0->txRateChangeThreshWfd;
  const struct {
    ULONG step, from, to;
    bool indicated;
  } cases[] = {{2, 54000, 52000, true}, {2, 54000, 53000, false}, {100, 54000, 12000, false}, {2, 54000, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << ": " << c.from << " -> " << c.to);
    g0->txRateChangeThreshWfd = c.step;
    MpWdiSetLinkSpeeds(MpWdiPortState(client), 24000000, c.from * 1000);
    kbps = c.to;
    P2pHandleFwStatisticsEvent(client);
    ULONG rx = 0, tx = 0;
    MpWdiGetLinkSpeeds(MpWdiPortState(client), &rx, &tx);
    EXPECT_EQ(tx, c.indicated ? c.to * 1000 : c.from * 1000);
    EXPECT_EQ(rx, 24000000u);
  }
  // Without streaming (and no test switch) nothing is read.
  client->MediaStreamingEnabled = 0;
  kbps = 1000;
  g0->txRateChangeThreshWfd = 2;
  P2pHandleFwStatisticsEvent(client);
  ULONG rx = 0, tx = 0;
  MpWdiGetLinkSpeeds(MpWdiPortState(client), &rx, &tx);
  EXPECT_EQ(tx, 54000000u);
  g0->txRateChangeThreshWfd = saved_step;
  ic->ic_node_getrate = saved_rate;
  client->PortType = EXTSTA_PORT;
}

// The group owner's connected peer is a station of its vap (its own BSS node is none); without one the port is
// not connected.
TEST_F(WfdGoServices, TheGroupOwnersConnectedPeerIsAStationOfItsVap) {
  AddGroupOwner();
  UCHAR peer[6] = {};
  EXPECT_FALSE(PortGetConnectedPeerAddress(go_, peer));
  const UCHAR kStation[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  ieee80211_node* sta = ieee80211_alloc_node(&go_->Vap->iv_ic->ic_sta, go_->Vap, kStation);
  ASSERT_NE(sta, nullptr);
  ASSERT_EQ(ieee80211_node_join(sta), 0);
  EXPECT_TRUE(PortGetConnectedPeerAddress(go_, peer));
  EXPECT_EQ(std::memcmp(peer, kStation, 6), 0);
  _ieee80211_node_leave(sta);
  ieee80211_free_node(sta);
  EXPECT_FALSE(PortGetConnectedPeerAddress(go_, peer));
}

}  // namespace
