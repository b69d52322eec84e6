// Action frames of a station port through the U11 protocol over the whole world: the platform's send-request task
// on a foreign channel makes a one-channel scan, the frame goes out there and the task completes with the frame's
// outcome; a public frame from the air reaches the platform as a received action frame.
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

using vk::host::WdiAnswer;

class U11Road : public vk::ports_test::WdiAdapter {
 protected:
  void SetUp() override {
    WdiAdapter::SetUp();
    port_ = CreateStationPort();
    ASSERT_NE(port_, nullptr);
    vk::air::ApConfig c;
    c.ssid = "vk-gas";
    c.bssid = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x0B};
    c.channel = vk::air::Channel::Of(11);
    ap_ = std::make_unique<vk::air::AccessPoint>(peer_.world().air(), c);
    peer_.world().air().SetPathLoss(ap_.get(), peer_.world().wmi().radio(), 40);
    ASSERT_NO_FATAL_FAILURE(StartDataPath(dp_));
  }
  void TearDown() override {
    ap_.reset();
    peer_.world().chip().Flush();
    vk::kernel::Settle();
    EndStationRoad(port_, dp_);
    WdiAdapter::TearDown();
  }
  WdiAnswer SendRequest(const UCHAR peer[6], ULONG timeout_ms) {
    WDI_SEND_ACTION_FRAME_PARAMETERS send{};
    send.Present = (1u << 2) | (1u << 4) | (1u << 5);
    std::memcpy(send.PeerMacAddress, peer, 6);
    send.Channel = {3, 11, 1};
    send.Frame = frame_;
    send.FrameLength = sizeof(frame_);
    send.SendTimeout = timeout_ms;
    send.PostAckDwellTime = 40;
    return wdi_->SendMessage(OID_WDI_TASK_SEND_REQUEST_ACTION_FRAME, 0, &send);
  }
  // The transmissions of our action frame on the air.
  std::vector<vk::air::AirRecord> OurFrames() {
    std::vector<vk::air::AirRecord> out;
    for (const auto& r : peer_.world().air().History())
      if (r.mpdu.size() == 24 + sizeof(frame_) && r.mpdu[0] == 0xD0 && r.mpdu[24] == 4 && r.mpdu[25] == 10)
        out.push_back(r);
    return out;
  }
  UCHAR frame_[6] = {0x04, 0x0A, 0x01, 0x6C, 0x02, 0x00};  // a public GAS initial request
  PMP_PORT port_ = nullptr;
  std::unique_ptr<vk::host::DataPathPlatform> dp_;
  std::unique_ptr<vk::air::AccessPoint> ap_;
};

TEST_F(U11Road, RequestOnAForeignChannelIsScannedToSentAndCompleted) {
  const UCHAR ap[6] = {0x02, 0x00, 0x00, 0x00, 0x0B, 0x0B};
  const size_t scans = peer_.world().wmi().Scans().size();
  const WdiAnswer task = SendRequest(ap, 300);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE, 2000);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), 1u);
  for (const auto& i : wdi_->Indications()) {
    if (i.code != NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE) continue;
    EXPECT_EQ(i.header.Status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(i.header.TransactionId, task.header.TransactionId);
  }
  // One scan of channel 11 alone took the radio there; the frame went out on it and was acknowledged.
  const auto all = peer_.world().wmi().Scans();
  ASSERT_EQ(all.size(), scans + 1);
  EXPECT_EQ(all.back().channels, std::vector<uint32_t>{2462});
  const auto sent = OurFrames();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().channel.number, 11);
  EXPECT_TRUE(sent.back().acked);
}

TEST_F(U11Road, RequestToNobodyFailsAtTheEndOfTheDwell) {
  const UCHAR nobody[6] = {0x02, 0x00, 0x00, 0x00, 0x0E, 0x0E};
  const WdiAnswer task = SendRequest(nobody, 200);
  ASSERT_EQ(task.status, NDIS_STATUS_SUCCESS);
  RunUntil(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE, 2000);
  ASSERT_EQ(Count(NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE), 1u);
  for (const auto& i : wdi_->Indications())
    if (i.code == NDIS_STATUS_WDI_INDICATION_SEND_REQUEST_ACTION_FRAME_COMPLETE)
      EXPECT_EQ(i.header.Status, NDIS_STATUS_FAILURE);
  EXPECT_FALSE(OurFrames().empty());
  for (const auto& r : OurFrames()) EXPECT_FALSE(r.acked);
}

}  // namespace
