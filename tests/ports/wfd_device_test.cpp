// The Wi-Fi Direct device port on an opened adapter: its engine object and vap with the port's tables, the unsafe
// channel list, stop, power and reset, suspend and resume keeping the advertised identity across the engine
// object's deletion, and the dispatch of the engine's device events.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/ndis/sim_ndis_oid.h"
#include "ports/nic_accessors.h"
#include "ports/port_roles.h"
#include "ports/port_services.h"
#include "ports/wfd_device.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap.h"
#include "umac/core/osdev.h"
#include "umac/core/vap_events.h"
#include "umac/p2p/p2p_disc.h"
#include "umac/p2p/p2p_prot_module.h"

namespace {

using vk::ports_test::AddPort;
using vk::ports_test::Logged;
using vk::ports_test::RemovePort;
namespace kernel = vk::kernel;
using Bytes = std::vector<UCHAR>;

class WfdDevice : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    port_ = AddPort(Adapter(), 1, WFDDEV_PORT);
    ASSERT_NE(port_, nullptr);
  }
  void TearDown() override {
    if (port_ != nullptr) RemovePort(Adapter(), port_);
    EXPECT_EQ(kernel::PoolOutstandingWithTag(P2P_WFD_DEVICE_TAG), 0u);
    OpenedAdapter::TearDown();
  }
  PP2P_WFD_DEVICE Dev() { return P2pWfdDevice(port_); }
  // How often the action-frame queue was flushed so far.
  size_t Flushes() {
    size_t n = 0;
    for (const auto& l : peer_.TraceLines()) n += l.find("flush all act frames") != std::string::npos;
    return n;
  }
  ieee80211_p2p_prot* Prot() { return Dev()->P2pProtHandle; }
  ULONG VapCount() {
    ULONG n = 0;
    auto* ic = (ieee80211_radio*)Hw11GetScn((PNIC)Adapter()->pNic);
    for (ieee80211_vap* v = ic->ic_vap_list.tqh_first; v != nullptr; v = v->iv_next) n++;
    return n;
  }
  bool MiscTableRegistered() {
    for (int i = 0; i < IEEE80211_MAX_MISC_EVENT_TABLES; i++)
      if (port_->Vap->iv_misc_evtable[i] == &P2pWfdVapMiscEvents && port_->Vap->iv_misc_arg[i] == port_) return true;
    return false;
  }
  Bytes Disallowed() {
    return Bytes(Prot()->disallowed_chans, Prot()->disallowed_chans + Prot()->num_disallowed_chans);
  }
  PMP_PORT port_ = nullptr;
};

TEST_F(WfdDevice, CreationMakesTheEngineObjectWithItsVapCarryingThePortsTables) {
  ASSERT_NE(Prot(), nullptr);
  EXPECT_EQ(port_->PortType, WFDDEV_PORT);
  ieee80211_vap* vap = port_->Vap;
  ASSERT_NE(vap, nullptr);
  EXPECT_EQ(vap, wlan_p2p_get_vap(wlan_p2p_prot_get_p2p_device(Prot())));
  EXPECT_EQ(vap->iv_os_handle, port_);
  EXPECT_EQ(vap->iv_evtable, &P2pWfdVapOsEvents);
  EXPECT_TRUE(MiscTableRegistered());
  EXPECT_EQ(vap->iv_des_mode, P2P_WFD_VAP_PHYMODE);
  EXPECT_EQ(std::memcmp(vap->iv_myaddr, port_->AllocatedMacAddress, 6), 0) << "the engine took the port's address";
  EXPECT_EQ(Dev()->ActionFrameQueue.First, nullptr);
  EXPECT_EQ(Dev()->ActionFrameQueue.Last, &Dev()->ActionFrameQueue.First);
  EXPECT_GT(kernel::PoolOutstandingWithTag(P2P_WFD_DEVICE_TAG), 0u);
  // Free: the queue is flushed and the engine object goes with its vap.
  const ULONG vaps = VapCount();
  const size_t flushes = Flushes();
  RemovePort(Adapter(), port_);
  port_ = nullptr;
  EXPECT_EQ(Flushes() - flushes, 2u) << "terminate stops, free flushes";
  kernel::Settle();
  EXPECT_EQ(VapCount(), vaps - 1);
}

// The unsafe channel list reaches the saved copy and the engine alike, cut to 50; a restore applies without saving.
TEST_F(WfdDevice, UnsafeChannelsAreCutToFiftySavedAndAppliedAndAnswerTheChannelSwitchQuestion) {
  Bytes sixty(60);
  for (size_t i = 0; i < sixty.size(); i++) sixty[i] = (UCHAR)(i + 1);
  const struct {
    Bytes list;
    size_t kept;
  } cases[] = {{{}, 0}, {{1, 6, 11}, 3}, {Bytes(sixty.begin(), sixty.begin() + 50), 50}, {sixty, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.size());
    // The offload layer's LTE report arrives through misc slot 14.
    P2pWfdVapMiscEvents.misc_unsafe_channels(port_, c.list.data(), (ULONG)c.list.size(), 6UL);
    const Bytes kept(c.list.begin(), c.list.begin() + c.kept);
    EXPECT_EQ(Dev()->UnsafeChannelCount, c.kept);
    EXPECT_EQ(Bytes(Dev()->UnsafeChannelList, Dev()->UnsafeChannelList + Dev()->UnsafeChannelCount), kept);
    EXPECT_EQ(Dev()->BestChannel, 6);
    EXPECT_EQ(Disallowed(), kept);
  }
  EXPECT_EQ(P2pWfdNotifyChannelSwitch(port_, 50), 0u);
  EXPECT_EQ(P2pWfdNotifyChannelSwitch(port_, 51), 1u) << "cut from the list";
  EXPECT_EQ(P2pWfdNotifyChannelSwitch(nullptr, 1), 1u) << "no device port";
  const UCHAR other[] = {149, 153};
  P2pWfdSetUnsafeChannels(port_, other, 2, 149, TRUE);
  EXPECT_EQ(Disallowed(), Bytes({149, 153}));
  EXPECT_EQ(Dev()->UnsafeChannelCount, 50u) << "a restore saves nothing";
  EXPECT_EQ(Dev()->BestChannel, 6);
}

TEST_F(WfdDevice, PowerEventOneKeepsThePortRunningEveryOtherStopsItAndADot11ResetClearsTheListenState) {
  ASSERT_EQ(Prot()->prot_state, 1u);
  const size_t flushes = Flushes();
  EXPECT_EQ(Port11SetPower(port_, 1, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Flushes(), flushes);
  EXPECT_EQ(Prot()->prot_state, 1u);
  EXPECT_EQ(Port11SetPower(port_, 3, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Flushes(), flushes + 1);
  EXPECT_EQ(Prot()->prot_state, 0u);
  EXPECT_TRUE(Logged(peer_, "P2pWfd11StopPort: Port=1 vap="));
  // Before a dot11 reset the listen state is cleared.
  ASSERT_EQ(wlan_p2p_prot_set_param(Prot(), WLAN_P2P_PROT_LISTEN_ST_DISC, 1), 0);
  kernel::Settle();
  P2pWfdPreMpResetRequest(port_);
  kernel::Settle();
  EXPECT_EQ(Prot()->listen_state, 0u);
}

// A reset that did not reset the firmware keeps the vap's peer in the firmware and the data path: the engine's
// BSS must not leave them with a freed node, through the next reset and the port's removal.
TEST_F(WfdDevice, AResetEndWithoutAFirmwareResetKeepsTheVapsPeerSound) {
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(P2pWfdResetStart(port_), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(P2pWfdResetEnd(port_), NDIS_STATUS_SUCCESS);
    kernel::Settle();
    ieee80211_node* bss = port_->Vap->iv_bss;
    ASSERT_NE(bss, nullptr);
    EXPECT_EQ(std::memcmp(bss->ni_bssid, port_->Vap->iv_myaddr, 6), 0);
    EXPECT_EQ(Prot()->prot_state, 1u);
  }
  RemovePort(Adapter(), port_);
  port_ = nullptr;
  kernel::Settle();
}

// Everything the platform advertised comes back on the new engine object after a suspend and resume.
TEST_F(WfdDevice, SuspendAndResumeRestoreTheAdvertisedIdentityAndTheUnsafeChannels) {
  const UCHAR primary[8] = {0x00, 0x07, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x01};
  const UCHAR secondary[16] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05,
                               0x00, 0x0A, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x02};
  const Bytes probe_req = {0xDD, 0x05, 0x00, 0x50, 0xF2, 0x10, 0x01};
  const Bytes probe_resp = {0xDD, 0x06, 0x50, 0x6F, 0x9A, 0x0A, 0x00, 0x06};
  const char name[] = "Kitchen Display";
  ieee80211_p2p_prot* prot = Prot();
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY, 0x25), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, 0x07), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_GROUP_CAPABILITY, 0x0A), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_MAX_GROUP_LIMIT, 3), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param(prot, WLAN_P2P_PROT_CONFIG_METHODS, 0x0188), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, (void*)name, sizeof(name) - 1), 0);
  ASSERT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, (void*)primary, 8), 0);
  auto* sec = (UCHAR*)ieee80211_osdev_zalloc(port_->Scn->ic_osdev, sizeof(secondary));
  std::memcpy(sec, secondary, sizeof(secondary));
  ASSERT_EQ(wlan_p2p_prot_set_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, sec, sizeof(secondary)), 0);
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, 0, probe_req.data(), (uint32_t)probe_req.size()), 0);
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(prot, 2, probe_resp.data(), (uint32_t)probe_resp.size()), 0);
  kernel::Settle();
  const UCHAR unsafe[] = {1, 13};
  P2pWfdSetUnsafeChannels(port_, unsafe, 2, 6, FALSE);

  const size_t flushes = Flushes();
  Port11SuspendPortByType(port_);
  EXPECT_EQ(Dev()->P2pProtHandle, nullptr);
  EXPECT_EQ(port_->Vap, nullptr);
  EXPECT_EQ(Flushes(), flushes + 1);
  ASSERT_EQ(Port11NotifyPowerState(port_), NDIS_STATUS_SUCCESS);
  kernel::Settle();
  prot = Prot();
  ASSERT_NE(prot, nullptr);
  ASSERT_NE(port_->Vap, nullptr);
  EXPECT_TRUE(MiscTableRegistered());

  const struct {
    uint32_t id, value;
  } params[] = {{WLAN_P2P_PROT_DEVICE_CAPABILITY, 0x25},
                {WLAN_P2P_PROT_DEVICE_CAPABILITY_AUX, 0x07},
                {WLAN_P2P_PROT_GROUP_CAPABILITY, 0x0A},
                {WLAN_P2P_PROT_MAX_GROUP_LIMIT, 3},
                {WLAN_P2P_PROT_CONFIG_METHODS, 0x0188}};
  for (const auto& p : params) {
    uint32_t v = 0;
    EXPECT_EQ(wlan_p2p_prot_get_param(prot, p.id, &v), 0);
    EXPECT_EQ(v, p.value) << p.id;
  }
  char got_name[33] = {};
  uint32_t len = sizeof(got_name);
  ASSERT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_DEVICE_NAME, got_name, &len), 0);
  EXPECT_EQ(std::string(got_name, len), name);
  UCHAR got_primary[8] = {};
  len = 8;
  ASSERT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_PRIMARY_DEVICE_TYPE, got_primary, &len), 0);
  EXPECT_EQ(std::memcmp(got_primary, primary, 8), 0);
  UCHAR got_secondary[16] = {};
  len = 2;
  ASSERT_EQ(wlan_p2p_prot_get_param_array(prot, WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, got_secondary, &len), 0);
  EXPECT_EQ(std::memcmp(got_secondary, secondary, 16), 0);
  EXPECT_EQ(Dev()->SavedSecondaryDeviceTypes, nullptr) << "the engine took the list over";
  for (const auto& [kind, want] : {std::pair{0u, probe_req}, std::pair{2u, probe_resp}}) {
    UCHAR ie[64] = {};
    len = sizeof(ie);
    ASSERT_EQ(wlan_p2p_prot_get_app_ie(prot, kind, ie, &len, sizeof(ie)), 0) << kind;
    EXPECT_EQ(Bytes(ie, ie + len), want) << kind;
  }
  EXPECT_EQ(Dev()->SavedProbeRequestIe, nullptr);
  EXPECT_EQ(Dev()->SavedProbeResponseIe, nullptr);
  EXPECT_EQ(Disallowed(), Bytes({1, 13}));
}

// A port freed while suspended gives back what the suspend saved.
TEST_F(WfdDevice, AFreeAfterASuspendReleasesTheSavedBuffers) {
  const UCHAR ie[] = {0xDD, 0x03, 0x00, 0x50, 0xF2};
  ASSERT_EQ(wlan_p2p_prot_set_app_ie(Prot(), 2, ie, sizeof(ie)), 0);
  auto* sec = (UCHAR*)ieee80211_osdev_zalloc(port_->Scn->ic_osdev, 8);
  const UCHAR type[8] = {0x00, 0x01, 0x00, 0x50, 0xF2, 0x04, 0x00, 0x05};
  std::memcpy(sec, type, 8);
  ASSERT_EQ(wlan_p2p_prot_set_param_array(Prot(), WLAN_P2P_PROT_SECONDARY_DEVICE_TYPES, sec, 8), 0);
  Port11SuspendPortByType(port_);
  EXPECT_NE(Dev()->SavedProbeResponseIe, nullptr);
  EXPECT_EQ(Dev()->SavedSecondaryDeviceTypeCount, 1u);
  // TearDown frees the port and finds no block of the port's tag left, and no leak at unload.
}

TEST_F(WfdDevice, EngineEventsReachTheirHandlers) {
  constexpr ULONG kDiscoveryComplete = 0x4005003D;
  const struct {
    ULONG type;
    ULONG indication;  // the status indication it sends, 0 for none
  } cases[] = {
      {P2P_WFD_EVENT_DISC_SCAN_COMPLETE, kDiscoveryComplete},
      {P2P_WFD_EVENT_BG_DISC_SCAN_COMPLETE, kDiscoveryComplete},
      {P2P_WFD_EVENT_CHAN_ATTRIBUTES, 0x4005007A},
      {77, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const size_t before = vk::ndis::StatusIndications().size();
    p2p_prot_event_chan_attr event{};  // the largest of the events these types read
    event.kind = c.type;
    P2pWfdDevEventHandler(port_, &event);
    const auto after = vk::ndis::StatusIndications();
    ASSERT_EQ(after.size(), before + (c.indication != 0 ? 1 : 0));
    if (c.indication != 0) EXPECT_EQ((ULONG)after.back().code, c.indication);
  }
  EXPECT_TRUE(Logged(peer_, "BG_DISCOVER scan cycle complete"));
  EXPECT_TRUE(Logged(peer_, "unhandled indication from P2P Prot Device, type=77"));

  // A transmit event without a request names nothing to complete.
  WFD_TX_EVENT tx{};
  tx.Kind = P2P_WFD_EVENT_TX_COMPLETE;
  tx.FrameType = 1;
  const size_t before = vk::ndis::StatusIndications().size();
  P2pWfdDevEventHandler(port_, &tx);
  EXPECT_EQ(vk::ndis::StatusIndications().size(), before);

  // The preferred group-owner channel goes to the adapter with the time of the choice.
  kernel::AdvanceMs(1234);
  LARGE_INTEGER now;
  NdisGetSystemUpTimeEx(&now);
  p2p_prot_event_op_chan op{P2P_WFD_EVENT_GO_OP_CHANNEL, 115, 36};
  P2pWfdDevEventHandler(port_, &op);
  EXPECT_EQ(Adapter()->PreferredGoOpChannel, 36);
  EXPECT_EQ(Adapter()->PreferredGoOpClass, 115);
  EXPECT_EQ(Adapter()->PreferredGoChoiceTimeMs, (ULONGLONG)now.QuadPart);
  EXPECT_TRUE(Logged(peer_, "update Go  Prefer op chan 0,reg 0 => 36 , 115"));
}

}  // namespace
