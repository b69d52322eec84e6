// The P2P client port on an opened adapter with the Wi-Fi Direct device port.
#include "ports/p2p_client.h"
#include "tests/ports/wfd_fixture.h"
#include "umac/mgmt/connection_sm.h"

namespace {

using vk::ports_test::StationAndDevicePorts;

class P2pClientPort : public StationAndDevicePorts {
 protected:
  void SetUp() override {
    StationAndDevicePorts::SetUp();
    MPGlobalDebugComponents = ~0u;
    MPGlobalDebugLevel = 5;
    client_ = vk::ports_test::AddPort(Adapter(), 2, WFDCLIENT_PORT);
    if (client_ == nullptr) {
      for (const auto& d : vk::kernel::DebugOutput()) printf("%s", d.text.c_str());
    }
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_ != nullptr) vk::ports_test::RemovePort(Adapter(), client_);
    StationAndDevicePorts::TearDown();
  }
  PP2P_CLIENT C() { return P2pClientOf(client_); }
  PMP_PORT client_ = nullptr;
};

TEST_F(P2pClientPort, CreationMakesTheVapTheConnectionMachineAndTheEngineClient) {
  ASSERT_NE(client_->Vap, nullptr);
  EXPECT_NE(C()->P2pClientHandle, nullptr);
  EXPECT_NE(C()->ConnectionSm, nullptr);
  EXPECT_EQ(C()->ConnectionSm->reconnect_timeout_ms, 12000u);
  EXPECT_EQ(C()->ConnectionSm->bad_ap_timeout_ms, 50u);
  EXPECT_EQ(C()->ConnectionSm->p2p_fast_roaming, 1);
}

}  // namespace
