// The connect road against the simulated world: the platform scans, hands the access point it found to the connect
// task, and the station joins, authenticates and associates over the air; the platform sees the association result
// and then the connect completion, each once, in that order.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/kernel/sim_control.h"
#include "platform/wdi/wdi_messages.h"
#include "sim/air/access_point.h"
#include "sim/host/datapath_platform.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "wdi/wdi_control.h"

namespace {

namespace kernel = vk::kernel;
using vk::host::WdiAnswer;

class ConnectRoad : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    vk::air::ApConfig c;
    c.ssid = "vk-open";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x01};
    c.channel = vk::air::Channel::Of(1);
    c.security = vk::air::Security::Open;
    ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    // The platform runs its data path beside the control path: the station's management frames leave through it.
    dp_ = std::make_unique<vk::host::DataPathPlatform>();
    ASSERT_EQ(dp_->Initialize(peer_.AdapterContext()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(dp_->Start(), NDIS_STATUS_SUCCESS);
    dp_->handlers().TalTxRxAddPortHandler(dp_->context(), 0);
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    kernel::Settle();
    // A connect task still running keeps the port; the adapter's close ends it.
    WDI_DELETE_PORT_PARAMETERS del{0, 0};
    if (port_ != nullptr && !wdi_->TaskOutstanding()) wdi_->SendMessage(OID_WDI_TASK_DELETE_PORT, 0xFFFF, &del);
    if (dp_) {
      dp_->Stop();
      dp_->Deinitialize();
    }
    WdiAdapter::TearDown();
  }
  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::air::AccessPoint> ap_;
};

TEST_F(ConnectRoad, AnOpenAccessPointIsJoinedAuthenticatedAndAssociated) {
  WDI_BSS_ENTRY candidate{};
  std::vector<uint8_t> beacon;
  ASSERT_TRUE(ScanForTheAccessPoint(1, &candidate, &beacon));
  WDI_SSID_ENTRY ssid{(PUCHAR)"vk-open", 7};
  ULONG open = 1, none = 0;
  WDI_CONNECT_PARAMETERS params = ConnectParameters(&ssid, &open, &none, &candidate);
  const size_t before = wdi_->Indications().size();
  WdiAnswer task = wdi_->SendMessage(OID_WDI_TASK_CONNECT, 0, &params);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE, 5000);
  std::vector<ULONG> seen;
  for (size_t i = before; i < wdi_->Indications().size(); i++) {
    const auto& ind = wdi_->Indications()[i];
    if (ind.code == 0x4005004Cu || ind.code == NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE) {
      seen.push_back(ind.code);
      EXPECT_EQ(ind.header.Status, 0) << std::hex << ind.code;
      EXPECT_EQ(ind.header.TransactionId, task.header.TransactionId);
    }
  }
  EXPECT_EQ(seen, (std::vector<ULONG>{0x4005004Cu, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE}));
  auto info = ap_->StationInfoOf(vk::air::Mac{port_->CurrentMacAddress[0], port_->CurrentMacAddress[1],
                                               port_->CurrentMacAddress[2], port_->CurrentMacAddress[3],
                                               port_->CurrentMacAddress[4], port_->CurrentMacAddress[5]});
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->associated);
  EXPECT_EQ(info->aid, 1);
  for (const auto& p : wdi_->Problems()) ADD_FAILURE() << p;
}

}  // namespace
