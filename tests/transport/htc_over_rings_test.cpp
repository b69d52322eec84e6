// HTC and WMI over the real host interface and copy engines to the simulated chip's HTC layer.
#include "offload/wmi_ids.h"
#include "platform/dma/dma.h"
#include "sim/chip/htc_firmware.h"
#include "sim/chip/pcie_host_harness.h"
#include "tests/transport/firmware_channel_fixture.h"
#include "transport/hif_pci.h"

namespace {

class HtcOverRingsTest : public FirmwareChannelTest {
 protected:
  void SetUp() override {
    FirmwareChannelTest::SetUp();
    chip_ = std::make_unique<vk::chip::TargetChip>();
    host_ = std::make_unique<vk::chip::PcieHostHarness>(*chip_);
    fw_ = std::make_unique<vk::chip::ChipHtcFirmware>(*chip_);
    ASSERT_EQ(host_->Probe(), 0);
    fw_->Boot();
  }
  void TearDown() override {
    if (htc_ != nullptr) HTCStop(htc_);
    if (wmi_ != nullptr) wmi_unified_free(wmi_);
    wmi_ = nullptr;
    if (htc_ != nullptr) HTCDestroy(htc_);
    htc_ = nullptr;
    fw_.reset();
    host_.reset();
    chip_.reset();
    FirmwareChannelTest::TearDown();
  }
  // HTC, the HTT data service and the WMI control service connected, setup complete sent.
  void Connect() {
    htc_ = HTCCreate(host_->hif(), &initInfo_, osdev());
    ASSERT_NE(htc_, nullptr);
    ASSERT_EQ(HTCWaitTarget(htc_), A_OK);
    HTCServiceConnectResp resp = {};
    ASSERT_EQ(ConnectHtt(&resp), A_OK);
    wmi_ = wmi_unified_attach(scn(), osdev());
    ASSERT_NE(wmi_, nullptr);
    ASSERT_EQ(wmi_unified_connect_htc_service(wmi_, htc_), 0u);
    ASSERT_EQ(HTCStart(htc_), A_OK);
  }
  // Data frames of the HTT endpoint, each in its own buffer record over one block of bus-addressed memory.
  HTC_PACKET_QUEUE DataFrames(ULONG count, ULONG payload) {
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = 0xFFFFFFFFll;
    ULONG stride = HTC_HDR_LENGTH + payload;
    block_ = (PUCHAR)MmAllocateContiguousMemory(count * stride, highest);
    ULONG pa = (ULONG)MmGetPhysicalAddress(block_).QuadPart;
    frames_.resize(count);
    packets_.resize(count);
    HTC_PACKET_QUEUE queue;
    INIT_HTC_PACKET_QUEUE(&queue);
    for (ULONG i = 0; i < count; i++) {
      wbuf& b = frames_[i];
      b.type = WBUF_NONE;
      b.head = b.data = block_ + i * stride;
      b.size = b.length = stride;
      b.data[HTC_HDR_LENGTH] = (UCHAR)i;
      b.nbuf.num_frags = 1;
      b.nbuf.frags[0] = {b.data, pa + i * stride, stride};
      HTC_PACKET& p = packets_[i];
      p.Endpoint = 1;
      p.pNetBuf = &b;
      p.pBuffer = b.data + HTC_HDR_LENGTH;
      p.ActualLength = payload;
      HTC_PACKET_ENQUEUE(&queue, &p);
    }
    return queue;
  }
  size_t FramesOn(uint8_t endpoint) {
    size_t n = 0;
    for (auto& f : fw_->Frames()) n += f.endpoint == endpoint;
    return n;
  }

  std::unique_ptr<vk::chip::TargetChip> chip_;
  std::unique_ptr<vk::chip::PcieHostHarness> host_;
  std::unique_ptr<vk::chip::ChipHtcFirmware> fw_;
  // Outlive the stop in TearDown, which completes whatever is still on the rings.
  std::vector<wbuf> frames_;
  std::vector<HTC_PACKET> packets_;
  PUCHAR block_ = nullptr;

 public:
  ~HtcOverRingsTest() override {
    if (block_ != nullptr) MmFreeContiguousMemory(block_);
  }
};

TEST_F(HtcOverRingsTest, ReadyConnectAndAWmiCommandCrossTheRings) {
  Connect();
  auto assigned = fw_->Assigned();
  EXPECT_EQ(assigned[HTT_DATA_MSG_SVC], 1);
  EXPECT_EQ(assigned[WMI_CONTROL_SVC], 2);

  for (int i = 0; i < 6; i++) {  // more than the 4 credits of Ready: the chip's credit reports keep WMI going
    std::vector<uint8_t> block = {0x04, 0x00, 0x57, 0x00, (uint8_t)i, 0, 0, 0};
    ASSERT_EQ(wmi_unified_cmd_send(wmi_, Command(block), (ULONG)block.size(), WMI_VDEV_DELETE_CMDID), 0u) << i;
    for (int n = 0; n < 50; n++) {
      size_t wmi_frames = 0;
      for (auto& f : fw_->Frames()) wmi_frames += f.endpoint == 2;
      if (wmi_frames > (size_t)i) break;
      vk::kernel::Settle();
    }
  }
  std::vector<vk::chip::ChipHtcFrame> wmi;
  for (auto& f : fw_->Frames()) {
    if (f.endpoint == 2) wmi.push_back(f);
  }
  ASSERT_EQ(wmi.size(), 6u);
  EXPECT_EQ(wmi[5].pipe, 3u);
  ASSERT_EQ(wmi[5].payload.size(), 12u);
  ULONG word0 = wmi[5].payload[0] | wmi[5].payload[1] << 8 | wmi[5].payload[2] << 16;
  EXPECT_EQ(word0, 0x5002u);
  EXPECT_EQ(std::vector<uint8_t>(wmi[5].payload.begin() + 4, wmi[5].payload.end()),
            (std::vector<uint8_t>{0x04, 0x00, 0x57, 0x00, 5, 0, 0, 0}));
  EXPECT_EQ(fw_->setup_complete(), 1u);
}

// The data pipe holds 1023 sends: a batch larger than that goes out in full once the completions reaped at the end
// of the send have freed room, without waiting for another send call (the link is idle afterwards).
TEST_F(HtcOverRingsTest, DataBatchLargerThanThePipeGoesOutWhole) {
  Connect();
  // Completions of the data pipe may also be reaped on the interrupt-service thread: counted atomically.
  static volatile LONG completed;
  InterlockedExchange(&completed, 0);
  htc_->EndPoint[1].EpCallBacks.EpTxComplete = [](PVOID, HTC_PACKET*) { InterlockedIncrement(&completed); };
  ASSERT_EQ(HIFGetFreeQueueNumber(host_->hif(), 4), 1023u);
  HTC_PACKET_QUEUE queue = DataFrames(1030, 8);
  EXPECT_EQ(HTCSendDataDirect(htc_, &queue), A_OK);
  // The sender goes on, or a completion on the interrupt-service thread does; nothing else happens on the link.
  for (int i = 0; i < 100 && FramesOn(1) < 1030; i++) vk::kernel::Settle();
  NdisAcquireSpinLock(&htc_->HTCTxLock);
  EXPECT_EQ(htc_->EndPoint[1].TxQueue.Depth, 0u);
  NdisReleaseSpinLock(&htc_->HTCTxLock);
  EXPECT_EQ(FramesOn(1), 1030u);
  EXPECT_EQ(fw_->Frames().back().payload[0], (uint8_t)1029);
  // Reaped and completed: every frame back to its owner.
  HIFPollSendCompletions(host_->hif(), 4, 1);
  for (int i = 0; i < 100 && ReadAcquire(&completed) < 1030; i++) vk::kernel::Settle();
  EXPECT_EQ(ReadAcquire(&completed), 1030);
}

// A batch of data frames rings the data pipe's doorbell once, not once a frame: each doorbell costs the target a
// wake-up and the host a posted write. Every frame still reaches the target, and a later batch rings it again.
TEST_F(HtcOverRingsTest, DataBatchRingsTheDoorbellOncePerBatch) {
  Connect();
  HTC_PACKET_QUEUE queue = DataFrames(200, 8);
  HTC_PACKET_QUEUE first;
  INIT_HTC_PACKET_QUEUE(&first);
  for (int i = 0; i < 100; i++) HTC_PACKET_ENQUEUE(&first, HTC_PACKET_DEQUEUE(&queue));
  for (HTC_PACKET_QUEUE* batch : {&first, &queue}) {
    const size_t on_target = FramesOn(1);
    const uint64_t rung = chip_->doorbells();
    EXPECT_EQ(HTCSendDataDirect(htc_, batch), A_OK);
    EXPECT_EQ(chip_->doorbells() - rung, 1u);
    for (int i = 0; i < 100 && FramesOn(1) < on_target + 100; i++) vk::kernel::Settle();
    EXPECT_EQ(FramesOn(1), on_target + 100);
  }
  EXPECT_EQ(fw_->Frames().back().payload[0], (uint8_t)199);
}

}  // namespace
