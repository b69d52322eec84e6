// The Wi-Fi Direct road against the simulated world: a station port turned into the Wi-Fi Direct device port (with
// its engine object, and the channel attributes the platform hears of), then a discover task whose scans find the
// Wi-Fi Direct devices on the air and report them as BSS entries until the task completes with its own header.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "ports/wfd_device.h"
#include "sim/air/p2p_peer.h"
#include "sim/world.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/vap.h"
#include "umac/p2p/p2p_prot_module.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::air::P2pPeer;
using vk::air::P2pPeerConfig;

class WfdRoad : public vk::ports_test::WdiAdapter {
 protected:
  void TearDown() override {
    if (device_ != nullptr) vk::ports_test::RemovePort(Adapter(), device_);
    peers_.clear();
    WdiAdapter::TearDown();
  }
  void AddPeer(uint8_t last, uint8_t listen) {
    P2pPeerConfig c;
    c.name = c.device_name = "peer-" + std::to_string(last);
    c.device_address = {0x02, 0x00, 0x00, 0x00, 0xD0, last};
    c.listen_channel = listen;
    c.listen_ms = 300;
    peers_.push_back(std::make_unique<P2pPeer>(peer_.world().air(), c));
    peer_.world().air().SetPathLoss(peers_.back().get(), peer_.world().wmi().radio(), 50);
  }
  size_t Count(ULONG code) {
    size_t n = 0;
    for (const auto& i : wdi_->Indications()) n += i.code == code;
    return n;
  }
  // The transmitters of the BSS entries indicated so far.
  std::set<uint8_t> Reported() {
    std::set<uint8_t> found;
    for (const auto& i : wdi_->Indications()) {
      if (i.code != NDIS_STATUS_WDI_INDICATION_BSS_ENTRY_LIST) continue;
      WDI_BSS_LIST_PARAMETERS list{};
      if (WdiParseMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, (ULONG)i.body.size(), i.body.data(), &WdiDriverAllocator,
                          &list) != NDIS_STATUS_SUCCESS)
        continue;
      for (ULONG k = 0; k < list.EntryCount; k++)
        if (list.Entries[k].Bssid[4] == 0xD0) found.insert(list.Entries[k].Bssid[5]);
      WdiCleanupMessage(WDI_MSG_INDICATION_BSS_ENTRY_LIST, &WdiDriverAllocator, &list);
    }
    return found;
  }
  PMP_PORT device_ = nullptr;
  std::vector<std::unique_ptr<P2pPeer>> peers_;
};

TEST_F(WfdRoad, TheDevicePortFindsTheWifiDirectDevicesOnTheAir) {
  AddPeer(1, 1);
  AddPeer(2, 6);
  AddPeer(3, 11);
  PMP_PORT station = vk::ports_test::AddPort(Adapter(), 1);
  ASSERT_NE(station, nullptr);
  ASSERT_EQ(Port11SetCurrentOperationMode(station, &device_, WDI_OPERATION_MODE_P2P_DEVICE), NDIS_STATUS_SUCCESS);
  ASSERT_NE(device_, nullptr);
  ASSERT_EQ(device_->PortType, WFDDEV_PORT);
  ASSERT_NE(P2pWfdDevice(device_)->P2pProtHandle, nullptr) << "the engine object came with the port";
  ASSERT_EQ(Adapter()->PortList[1], device_);

  // What WDI control sends once the operation mode is the device's.
  WfdIndicateOpchanAttributes(device_);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES), 1u);
  WDI_P2P_OPERATING_CHANNEL_ATTRIBUTES_PARAMETERS attributes{};
  const auto& seen = wdi_->Indications().back();
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, (ULONG)seen.body.size(),
                            seen.body.data(), &WdiDriverAllocator, &attributes),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(attributes.ListenChannel.CountryString[2], 4);
  EXPECT_EQ(attributes.ListenChannel.OperatingClass, 81);
  EXPECT_GT(attributes.ChannelList.EntryCount, 0u);
  WdiCleanupMessage(WDI_MSG_INDICATION_P2P_OPERATING_CHANNEL_ATTRIBUTES, &WdiDriverAllocator, &attributes);

  // A discovery on the social channels, long enough for every device to be heard while it listens.
  std::vector<ULONG> social = {1, 6, 11};
  WDI_P2P_CHANNEL_SUBLIST sub{social.data(), (ULONG)social.size()};
  WDI_P2P_CHANNEL_GROUP group{0, 0, 0, &sub, 1};
  WDI_P2P_DISCOVER_PARAMETERS discover{};
  discover.DiscoverType = 3;  // auto
  discover.ScanType = 1;
  discover.TimeLimit = 6000;
  discover.ActiveDwellTime = 120;
  discover.ChannelGroups = &group;
  discover.ChannelGroupCount = 1;
  const vk::host::WdiAnswer started = wdi_->SendMessage(OID_WDI_TASK_P2P_DISCOVER, 1, &discover);
  ASSERT_EQ(started.status, NDIS_STATUS_SUCCESS);
  for (int t = 0; t < 300 && Reported().size() < 3; t++) {
    kernel::AdvanceMs(10);
    kernel::Settle();
  }
  EXPECT_EQ(Reported(), (std::set<uint8_t>{1, 2, 3})) << "every device was reported as a BSS entry";
  // The platform ends the discovery once it has what it looked for; the task completes with its own header.
  EXPECT_TRUE(wdi_->TaskOutstanding());
  EXPECT_EQ(vk::ports_test::AbortDiscoverAndSettle(*wdi_, started.header.TransactionId, 1), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(wdi_->TaskOutstanding());
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_P2P_DISCOVERY_COMPLETE), 1u);
  EXPECT_EQ(wdi_->Indications().back().header.TransactionId, started.header.TransactionId);
  EXPECT_EQ(P2pWfdDevice(device_)->DiscoverActive, 0);
}

}  // namespace
