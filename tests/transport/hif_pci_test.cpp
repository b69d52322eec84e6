// HIF over copy engines against the simulated chip: the probe's target layout, the service map, sends and
// receives through the pipes, and the register tables behind them.
#include <cstring>
#include <atomic>
#include <functional>
#include <thread>
#include <mutex>

#include "platform/dma/sim_dma.h"
#include "tests/transport/sim_chip_fixture.h"

namespace {

std::vector<uint8_t> Le32s(std::initializer_list<ULONG> words) {
  std::vector<uint8_t> out;
  for (ULONG w : words) {
    for (int i = 0; i < 4; i++) out.push_back((uint8_t)(w >> (8 * i)));
  }
  return out;
}

TEST(RegisterTables, SelectionByTypeAndChipIdAddress) {
  hif_target_reg_table = nullptr;
  hif_host_reg_table = nullptr;
  hif_target_reg_table_attach(9);  // no such target table: nothing selected
  EXPECT_EQ(hif_target_reg_table, nullptr);
  struct Case {
    ULONG type, chip_id_address, ce0, fw_indicator;
  } cases[] = {{7, 0x40EC, 0x57400, 0x9030}, {10, 0x40EC, 0x57400, 0x9030}, {11, 0xF0, 0x34400, 0x3A028},
               {12, 0x8F0, 0x34400, 0x3A028}, {13, 0x8F0, 0x34400, 0x3A028}};
  for (const Case& c : cases) {
    hif_target_reg_table_attach(c.type);
    EXPECT_EQ(TGT_REG(TGT_SOC_CHIP_ID_ADDRESS) | TGT_REG(TGT_RTC_SOC_BASE_ADDRESS), c.chip_id_address) << c.type;
    EXPECT_EQ(TGT_REG(TGT_CE0_BASE_ADDRESS), c.ce0) << c.type;
    EXPECT_EQ(TGT_REG(TGT_FW_INDICATOR_ADDRESS), c.fw_indicator) << c.type;
    EXPECT_EQ(TGT_REG(TGT_DRAM_BASE_ADDRESS), 0x400000u);
  }
  hif_target_reg_table_attach(6);  // a host type, not a target type: 13 stays
  EXPECT_EQ(TGT_REG(TGT_RTC_SOC_BASE_ADDRESS), 0x800u);
  hif_host_reg_table_attach(8);
  EXPECT_EQ(HST_REG(HST_RTC_STATE_COLD_RESET_MASK), 0x400u);
  EXPECT_EQ(HST_REG(HST_TARGET_REG_TABLE_BASE), 0x8000u);
  hif_host_reg_table_attach(11);
  EXPECT_EQ(HST_REG(HST_RTC_STATE_COLD_RESET_MASK), 0x2000u);
  EXPECT_EQ(HST_REG(HST_TARGET_REG_TABLE_BASE), 0x38000u);
  hif_host_reg_table_attach(7);
  EXPECT_EQ(HST_REG(HST_PCIE_LOCAL_BASE_ADDRESS), 0x80000u);
}

TEST(HifServiceMap, PipesOfEachService) {
  struct Case {
    USHORT service;
    int status;
    UCHAR ul, dl;
    int ul_polled;
  } cases[] = {{0x100, 0, 3, 2, 0}, {0x104, 0, 3, 2, 0}, {0x300, 0, 4, 1, 1}, {1, 0, 0, 1, 0},
               {0xFE00, 0, 0, 1, 0}, {0x301, 1, 9, 9, 9}, {2, 1, 9, 9, 9}};
  for (const Case& c : cases) {
    UCHAR ul = 9, dl = 9;
    int ul_polled = 9, dl_polled = 9;
    EXPECT_EQ(HIFMapServiceToPipe(nullptr, c.service, &ul, &dl, &ul_polled, &dl_polled), c.status) << c.service;
    EXPECT_EQ(ul, c.ul) << c.service;
    EXPECT_EQ(dl, c.dl) << c.service;
    EXPECT_EQ(ul_polled, c.ul_polled) << c.service;
    EXPECT_EQ(dl_polled, 0);
  }
}

class HifTest : public SimChipTest {};

TEST_F(HifTest, ProbeWritesTheEngineLayoutWhereTheHostInterestAreaPoints) {
  chip_->WriteTarget32(vk::chip::TargetChip::kPcieStateRecord + 32, 0x100);
  chip_->WriteTarget32(vk::chip::TargetChip::kHostInterest + 0xCC, 0x1);
  ASSERT_EQ(host_->Probe(), 0);
  UCHAR config[HIF_TARGET_CE_CONFIG_BYTES];
  UCHAR map[HIF_TARGET_SERVICE_MAP_BYTES];
  hif_target_ce_config_bytes(config);
  hif_target_service_map_bytes(map);
  auto got_config = chip_->ReadTarget(vk::chip::TargetChip::kPipeConfigArea, sizeof(config));
  auto got_map = chip_->ReadTarget(vk::chip::TargetChip::kServiceMapArea, sizeof(map));
  EXPECT_EQ(got_config, std::vector<uint8_t>(config, config + sizeof(config)));
  EXPECT_EQ(got_map, std::vector<uint8_t>(map, map + sizeof(map)));
  // Golden rows: pipe 4 (host to target, 256 entries of 256 bytes) and the two HTT service entries.
  EXPECT_EQ(std::vector<uint8_t>(got_config.begin() + 96, got_config.begin() + 120), Le32s({4, 2, 256, 256, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(got_map.begin() + 168, got_map.end()), Le32s({0x300, 2, 4, 0x300, 1, 1, 0, 0, 0}));
  EXPECT_EQ(chip_->ReadTarget32(vk::chip::TargetChip::kPcieStateRecord + 32), 0x103u);
  EXPECT_EQ(chip_->ReadTarget32(vk::chip::TargetChip::kHostInterest + 0x100), 0x6D8A0002u);  // revision 2: 2 banks
  EXPECT_EQ(chip_->ReadTarget32(vk::chip::TargetChip::kHostInterest + 0xCC), 0x11u);
  EXPECT_EQ(chip_->Register(0x3A000) & 0x2000u, 0x2000u);
  EXPECT_TRUE(Logged("[HIF] Chip version is 13, revision is 2, BANKS Switched is 2"));
  EXPECT_EQ(hif()->ce_diag, sc()->CE_id_to_state[7]);
  EXPECT_EQ(hif()->pipe_info[1].recv_bufs_needed, 511);
  EXPECT_EQ(hif()->pipe_info[1].buf_sz, 2048u);
}

TEST_F(HifTest, ProbeTakesBanksFromTheRegistryAndFailsWithoutAStateRecord) {
  config_->Group0.BanksSwitched = 5;
  ASSERT_EQ(host_->Probe(), 0);
  EXPECT_EQ(chip_->ReadTarget32(vk::chip::TargetChip::kHostInterest + 0x100), 0x6D8A0005u);
  EXPECT_TRUE(Logged("Use registry settings, now banks_switched=5"));
  HIFShutDownDevice(hif());
  chip_->WriteTarget32(vk::chip::TargetChip::kHostInterest + 0xF8, 0);
  EXPECT_EQ(host_->Probe(), 1);
  EXPECT_TRUE(Logged("cvn: HIF_PCIDeviceProbed pcie state addr is 0"));
  EXPECT_EQ(hif(), nullptr);
  for (CE_state* s : sc()->CE_id_to_state) EXPECT_EQ(s, nullptr);
}

TEST_F(HifTest, KeepAwakeVotesWakeTheTargetAndReportOneThatCannotBeWoken) {
  ASSERT_EQ(HIF_State_Init(sc()), 0);
  chip_->SetAsleep(true);
  HIFTargetSleepStateAdjust(sc(), FALSE, TRUE);
  HIFTargetSleepStateAdjust(sc(), FALSE, TRUE);
  EXPECT_EQ(chip_->Register(0x80004), 1u);
  EXPECT_EQ(hif()->keep_awake_count, 2u);
  EXPECT_EQ(hif()->verified_awake, 1u);
  HIFTargetSleepStateAdjust(sc(), TRUE, FALSE);
  EXPECT_EQ(chip_->Register(0x80004), 1u);  // one vote still held
  HIFTargetSleepStateAdjust(sc(), TRUE, FALSE);
  EXPECT_EQ(chip_->Register(0x80004), 0u);
  EXPECT_EQ(hif()->verified_awake, 0u);
  EXPECT_EQ(MpBugCheckRecordsSinceLoad, 0);

  chip_->SetUnwakeable(true);
  uint64_t start = vk::kernel::Now100ns();
  HIFTargetSleepStateAdjust(sc(), FALSE, TRUE);
  EXPECT_GE(vk::kernel::Now100ns() - start, 8000ull * 10);  // 8000 us of 5-us stalls
  ASSERT_EQ(MpBugCheckRecordsSinceLoad, 1);
  EXPECT_EQ(adapter_->BugCheckRecords[0].Code, 0x1D4u);
  EXPECT_TRUE(Logged("Bug check: 0x1d4, param1:0xbdc"));  // line 3036
  EXPECT_TRUE(Logged("RTC_STATE_ADDRESS:0x1, PCIE_SOC_WAKE_ADDRESS = 0x1"));
  HIFTargetSleepStateAdjust(sc(), TRUE, FALSE);
  // A target that is gone is handed to the policy as lost (0x1D3) before the wake failure is.
  chip_->SetGone(true);
  HIFTargetSleepStateAdjust(sc(), FALSE, TRUE);
  ASSERT_EQ(MpBugCheckRecordsSinceLoad, 3);
  EXPECT_EQ(adapter_->BugCheckRecords[1].Code, 0x1D3u);
  EXPECT_TRUE(Logged("ERROR 1D3 crash!!!"));
  HIFTargetSleepStateAdjust(sc(), TRUE, FALSE);
  chip_->SetGone(false);
}

TEST_F(HifTest, OlderChipFamilyProbesWithItsOwnTables) {
  host_.reset();
  chip_.reset();
  vk::chip::TargetChipConfig older;
  older.device_id = 0x3C;  // host table 8, target table 10
  // A target type whose host-interest area is at 0x400800, where the simulated chip keeps it.
  older.target_type = 11;
  older.chip_id = (12u << 18) | (1u << 8);
  chip_ = std::make_unique<vk::chip::TargetChip>(older);
  host_ = std::make_unique<vk::chip::PcieHostHarness>(*chip_);
  ASSERT_EQ(host_->Probe(), 0);
  EXPECT_EQ(sc()->CE_id_to_state[3]->ctrl_addr, 0x57400u + 3 * 0x400);
  EXPECT_EQ(chip_->SourceEntries(3), 32u);
  EXPECT_EQ(chip_->Register(0x9000) & 0x2000u, 0x2000u);  // core control of the older SoC core base
  EXPECT_TRUE(Logged("[HIF] Chip version is 12, revision is 1, BANKS Switched is 1"));
  UCHAR map[HIF_TARGET_SERVICE_MAP_BYTES];
  hif_target_service_map_bytes(map);
  EXPECT_EQ(chip_->ReadTarget(vk::chip::TargetChip::kServiceMapArea, sizeof(map)), std::vector<uint8_t>(map, map + sizeof(map)));
}

class HifRunningTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    ASSERT_TRUE(StartHif(&upper_));
  }
  void TearDown() override {
    HIFStop(hif());
    // Every posted receive buffer came back.
    EXPECT_EQ(host_->FreeBuffers(), 1200u);
    SimChipTest::TearDown();
  }
  // Waits (in simulated time) until the interrupt-service thread has delivered `n` frames.
  bool WaitReceived(size_t n) {
    for (int i = 0; i < 200 && upper_.Received() < n; i++) {
      chip_->Flush();
      vk::kernel::Settle();
    }
    return upper_.Received() >= n;
  }
  // A pooled buffer holding `bytes`, mapped for the device.
  yvf_nbuf_t Buffer(const std::vector<uint8_t>& bytes) {
    yvf_nbuf_t buf = __yvf_nbuf_alloc(host_->pool(), 2048, 0, 4, 0);
    std::memcpy(yvf_nbuf_put_tail(buf, (ULONG)bytes.size()), bytes.data(), bytes.size());
    __yvf_nbuf_map(host_->osdev(), buf, 0);
    return buf;
  }
  HifUpper upper_;
};

TEST_F(HifRunningTest, ReceivedFramesReachTheUpperLayerByteExactAndBuffersAreReposted) {
  EXPECT_EQ(HIFGetFreeQueueNumber(hif(), 3), 31u);
  EXPECT_EQ(HIFGetFreeQueueNumber(hif(), 4), 1023u);
  ULONG free_before = host_->FreeBuffers();
  for (int i = 0; i < 40; i++) chip_->SendToHost(2, Pattern(60 + i, (uint8_t)i));
  chip_->SendToHost(1, Pattern(2048, 5));
  ASSERT_TRUE(WaitReceived(41)) << upper_.Received();
  // In order within a pipe; the pipes are serviced independently.
  std::vector<std::vector<uint8_t>> on2, on1;
  for (size_t i = 0; i < upper_.received.size(); i++) (upper_.pipes[i] == 2 ? on2 : on1).push_back(upper_.received[i]);
  ASSERT_EQ(on2.size(), 40u);
  for (int i = 0; i < 40; i++) EXPECT_EQ(on2[i], Pattern(60 + i, (uint8_t)i)) << i;
  ASSERT_EQ(on1.size(), 1u);
  EXPECT_EQ(on1[0], Pattern(2048, 5));
  // Every buffer handed up was replaced on its ring, in batches (a pipe's refill tops up every pipe): those not yet
  // replaced are counted as needed, fewer than a batch on each pipe.
  LONG needed = 0;
  for (ULONG p : {1u, 2u}) {
    const hif_pipe_info& pipe = hif()->pipe_info[p];
    EXPECT_GE(pipe.recv_bufs_needed, 0) << p;
    EXPECT_LT(pipe.recv_bufs_needed, pipe.recv_refill_batch) << p;
    needed += pipe.recv_bufs_needed;
  }
  EXPECT_EQ(host_->FreeBuffers(), free_before + (ULONG)needed);
}

// The layer above, keeping every received buffer until the test lets them go (a pool the driver cannot refill from).
struct HoardingHifUpper : HifUpper {
  std::vector<yvf_nbuf_t> held;
  static int Rx(PVOID ctx, yvf_nbuf_t buf, UCHAR pipe) {
    auto* self = (HoardingHifUpper*)ctx;
    std::lock_guard<std::mutex> lk(self->lock);
    self->received.emplace_back(yvf_nbuf_data(buf), yvf_nbuf_data(buf) + yvf_nbuf_len(buf));
    self->pipes.push_back(pipe);
    self->held.push_back(buf);
    return 0;
  }
  hif_msg_callbacks callbacks() { return {this, Tx, Rx, nullptr, Fw}; }
  void Release() {
    std::lock_guard<std::mutex> lk(lock);
    for (yvf_nbuf_t buf : held) __yvf_nbuf_free(buf);
    held.clear();
  }
};

// A started host whose pool has been emptied (the buffers in `taken_`) and whose pipe 2 then used every buffer of
// its ring, none of which could be replaced.
class HifDrainedPipeTest : public HifTest {
 protected:
  bool WaitReceived(size_t n) {
    for (int i = 0; i < 200 && upper_.Received() < n; i++) {
      chip_->Flush();
      vk::kernel::Settle();
    }
    return upper_.Received() >= n;
  }
  void StartAndDrainPipe2() {
    ASSERT_EQ(host_->Probe(), 0);
    cb_ = upper_.callbacks();
    HIFPostInit(hif(), this, &cb_);
    ASSERT_EQ(HIFStart(hif()), 0);
    while (yvf_nbuf_t buf = __yvf_nbuf_alloc(host_->pool(), 2048, 0, 4, 0)) taken_.push_back(buf);
    ASSERT_EQ(host_->FreeBuffers(), 0u);
    ring_ = (ULONG)hif()->pipe_info[2].ce_hdl->dest_ring->nentries - 1;
    for (ULONG i = 0; i < ring_; i++) chip_->SendToHost(2, Pattern(50, (uint8_t)i));
    ASSERT_TRUE(WaitReceived(ring_));
    ASSERT_EQ(hif()->pipe_info[2].recv_bufs_needed, (LONG)ring_);
  }
  void ReturnTheBuffers() {
    for (yvf_nbuf_t buf : taken_) __yvf_nbuf_free(buf);
    taken_.clear();
    upper_.Release();
  }
  // A message on pipe 2 arrives after the `received` ones; then the host stops with every buffer back in the pool.
  void ExpectPipe2ReceivesAndAllBuffersReturn(size_t received) {
    chip_->SendToHost(2, Pattern(70, 0x22));
    EXPECT_TRUE(WaitReceived(received + 1));
    EXPECT_EQ(upper_.Pipes().back(), 2);
    HIFStop(hif());
    upper_.Release();
    EXPECT_EQ(host_->FreeBuffers(), 1200u);
  }
  HoardingHifUpper upper_;
  hif_msg_callbacks cb_{};
  std::vector<yvf_nbuf_t> taken_;
  ULONG ring_ = 0;
};

// A pipe drained while the pool was empty has no completions of its own left to refill it: once buffers are back,
// a message on another pipe (however few) must refill it, or it never receives again.
TEST_F(HifDrainedPipeTest, APipeDrainedWhileThePoolWasEmptyRefillsOnTheNextMessageOfAnyPipe) {
  ASSERT_NO_FATAL_FAILURE(StartAndDrainPipe2());
  ReturnTheBuffers();
  chip_->SendToHost(1, Pattern(60, 0x11));
  ASSERT_TRUE(WaitReceived(ring_ + 1));
  EXPECT_LT(hif()->pipe_info[2].recv_bufs_needed, hif()->pipe_info[2].recv_refill_batch);
  ExpectPipe2ReceivesAndAllBuffersReturn(ring_ + 1);
}

// The same drained pipe with no message on any pipe after the buffers return: nothing completes to retry the
// refill, so the driver must retry on its own, or the pipe is deaf until something else happens to wake it. A target
// that sleeps meanwhile is not woken for it: the retry waits for its resume.
TEST_F(HifDrainedPipeTest, APipeDrainedWhileThePoolWasEmptyRefillsOnceBuffersReturnWithoutAnotherMessage) {
  ol_cvn_softc target{};
  sc()->scn = &target;
  ASSERT_NO_FATAL_FAILURE(StartAndDrainPipe2());
  // Retries while the pool stays empty change nothing and do not stop the retrying.
  vk::kernel::AdvanceMs(500);
  EXPECT_EQ(hif()->pipe_info[2].recv_bufs_needed, (LONG)ring_);
  target.target_status = OL_TARGET_STATUS_SUSPENDED;
  ReturnTheBuffers();
  vk::kernel::AdvanceMs(500);
  vk::kernel::Settle();
  EXPECT_EQ(hif()->pipe_info[2].recv_bufs_needed, (LONG)ring_);
  target.target_status = OL_TARGET_STATUS_UP;
  hif_recv_refill_retry_arm(hif());  // as the resume does
  vk::kernel::AdvanceMs(500);
  vk::kernel::Settle();
  EXPECT_LT(hif()->pipe_info[2].recv_bufs_needed, hif()->pipe_info[2].recv_refill_batch);
  ExpectPipe2ReceivesAndAllBuffersReturn(ring_);
  sc()->scn = nullptr;
}

TEST_F(HifRunningTest, SendsCrossTheRingsAndCompleteWithTheirIds) {
  yvf_nbuf_t buf = Buffer(Pattern(300, 2));
  ASSERT_EQ(HIFSend_head(hif(), 3, 2, 300, buf), 0);
  // The send holds one of the 31 slots until its completion is reaped, which the interrupt-service thread may
  // already have done by now.
  const ULONG free_after_send = HIFGetFreeQueueNumber(hif(), 3);
  EXPECT_TRUE(free_after_send == 30u || free_after_send == 31u) << free_after_send;
  for (int i = 0; i < 100 && upper_.Sent() == 0; i++) vk::kernel::Settle();
  ASSERT_EQ(upper_.Sent(), 1u);
  EXPECT_EQ(upper_.sent[0], std::make_pair(buf, (ULONG)2));
  EXPECT_EQ(HIFGetFreeQueueNumber(hif(), 3), 31u);
  auto seen = Seen("htc");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].pipe, 3u);
  EXPECT_EQ(seen[0].bytes, Pattern(300, 2));
  __yvf_nbuf_free(buf);

  // The polled HTT pipe completes only when polled.
  yvf_nbuf_t data = Buffer(Pattern(64, 7));
  ASSERT_EQ(HIFSend_head(hif(), 4, 1, 64, data), 0);
  chip_->Flush();
  HIFPollSendCompletions(hif(), 4, 0);  // plenty free: nothing reaped
  EXPECT_EQ(upper_.Sent(), 1u);
  HIFPollSendCompletions(hif(), 4, 1);
  ASSERT_EQ(upper_.Sent(), 2u);
  EXPECT_EQ(upper_.sent[1].second, 1u);
  __yvf_nbuf_free(data);
}

TEST_F(HifRunningTest, SendHeadRefusesWithoutEnoughSlotsAndRefusesCutFrames) {
  ULONG pa = 0;
  HostBuffer(Pattern(64, 1), &pa);
  wbuf frame = {};
  frame.nbuf.num_frags = 3;
  for (ULONG i = 0; i < 3; i++) frame.nbuf.frags[i] = {nullptr, pa + 8 * i, 8};
  hif()->pipe_info[3].num_sends_allowed = 2;
  EXPECT_EQ(HIFSend_head(hif(), 3, 2, 24, &frame), HIF_STATUS_NO_RESOURCES);
  EXPECT_EQ(hif()->pipe_info[3].num_sends_allowed, 2u);
  EXPECT_EQ(hif()->pipe_info[3].ce_hdl->src_ring->write_index, 0u);
  hif()->pipe_info[3].num_sends_allowed = 31;
  // Thirteen fragments do not fit one send list: nothing goes out.
  frame.nbuf.num_frags = 13;
  for (ULONG i = 0; i < 13; i++) frame.nbuf.frags[i] = {nullptr, pa + i, 1};
  EXPECT_EQ(HIFSend_head(hif(), 3, 2, 13, &frame), HIF_STATUS_ERROR);
  EXPECT_TRUE(Logged("Some fragments for this net buffer crashed."));
  EXPECT_EQ(hif()->pipe_info[3].num_sends_allowed, 31u);
  EXPECT_TRUE(Seen("htc").empty());
}

TEST_F(HifRunningTest, FirmwareIndicatorEventsReachTheUpperLayerUnlessTheDeviceIsGone) {
  chip_->SetRegister(0x3A028, 0x3);  // initialised, event pending
  EXPECT_EQ(HIF_fw_interrupt_handler(nullptr, sc()), 1);
  EXPECT_EQ(upper_.events, 1);
  EXPECT_EQ(chip_->Register(0x3A028), 0x2u);  // pending bit cleared
  chip_->SetGone(true);
  EXPECT_EQ(HIF_fw_interrupt_handler(nullptr, sc()), 1);
  EXPECT_EQ(upper_.events, 1);
  chip_->SetGone(false);
}

TEST_F(HifRunningTest, CompletionsWithImpossibleByteCountsGiveTheirBuffersBack) {
  ULONG free_before = host_->FreeBuffers();
  // More bad completions than the pipe has buffers, then a good frame: it still finds a buffer.
  chip_->ReportByteCount(2, 0xFFFF, 40);
  for (int i = 0; i < 40; i++) chip_->SendToHost(2, Pattern(64, (uint8_t)i));
  chip_->SendToHost(2, Pattern(100, 0xEE));
  ASSERT_TRUE(WaitReceived(1));
  EXPECT_EQ(upper_.received[0], Pattern(100, 0xEE));
  // The good frame's buffer is replaced with the next refill batch: until then it is the one buffer needed.
  const hif_pipe_info& pipe = hif()->pipe_info[2];
  ASSERT_GT(pipe.recv_refill_batch, 1);
  EXPECT_EQ(pipe.recv_bufs_needed, 1);
  EXPECT_EQ(host_->FreeBuffers(), free_before + 1);
}

// A send completion still queued when HIF stops (the completion routine busy on another thread) reaches the layer
// that sent it, which owns the buffer.
TEST_F(HifRunningTest, StopCompletesQueuedSendsToTheirOwner) {
  yvf_nbuf_t buf = Buffer(Pattern(40, 1));
  ASSERT_EQ(HIFSend_head(hif(), 4, 1, 40, buf), 0);  // the polled pipe: reaped only when asked
  chip_->Flush();
  InterlockedDecrement(&hif()->hif_thread_idle);  // the routine runs elsewhere: completions stay queued
  HIFPollSendCompletions(hif(), 4, 1);
  ASSERT_EQ(upper_.Sent(), 0u);
  HIFStop(hif());
  InterlockedIncrement(&hif()->hif_thread_idle);
  ASSERT_EQ(upper_.Sent(), 1u);
  EXPECT_EQ(upper_.sent[0], std::make_pair(buf, (ULONG)1));
  __yvf_nbuf_free(buf);
}

// Frames the device still has for the host when HIF stops: the stop disables the engines and waits for the device
// before the rings and their posted buffers go back, so the device touches neither afterwards (on a real bus, a
// write into memory the host freed or gave to something else).
TEST_F(HifRunningTest, AfterTheStopTheDeviceNoLongerReachesTheRingsOrTheirBuffers) {
  chip_->SendToHost(2, Pattern(64, 1));
  ASSERT_TRUE(WaitReceived(1));
  const size_t stray = vk::dma::StrayAccesses();
  HIFStop(hif());
  for (ULONG pipe : {1u, 2u}) chip_->SendToHost(pipe, Pattern(64, (uint8_t)pipe));
  chip_->Flush();
  vk::kernel::Settle();
  EXPECT_EQ(vk::dma::StrayAccesses(), stray);
  EXPECT_EQ(upper_.Received(), 1u);
}

// HIF waits for a low-power transition only when the adapter is really suspended for one.
TEST_F(HifTest, StopWaitsOnlyForALowPowerSuspend) {
  struct Case {
    const char* name;
    ULONG status;
    ULONG power_flags;
    ULONG device_power;
    bool waits;
  } cases[] = {
      {"suspended alone", MP_ADAPTER_TARGET_SUSPENDED, 0, MP_DEVICE_POWER_D3, false},
      {"suspended in D3 power-off", MP_ADAPTER_TARGET_SUSPENDED, MP_ADAPTER_PS_D3_POWEROFF_STATE, MP_DEVICE_POWER_D3,
       true},
      {"suspended in D3 with wake-on-wireless", MP_ADAPTER_TARGET_SUSPENDED, MP_ADAPTER_PS_D3_WOW_STATE,
       MP_DEVICE_POWER_D3, true},
      {"suspended in D0 with work held", MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_PAUSED, 0, MP_DEVICE_POWER_D0,
       true},
      {"work held but not suspended", MP_ADAPTER_POWER_PAUSED, MP_ADAPTER_PS_D3_POWEROFF_STATE, MP_DEVICE_POWER_D0,
       false},
      {"returning to D0", MP_ADAPTER_TARGET_SUSPENDED | MP_ADAPTER_POWER_TRANSITION, MP_ADAPTER_PS_D3_WOW_STATE,
       MP_DEVICE_POWER_D3, false},
  };
  HifUpper upper;
  hif_msg_callbacks cb = upper.callbacks();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(host_->Probe(), 0);
    HIFPostInit(hif(), this, &cb);
    ASSERT_EQ(HIFStart(hif()), 0);
    InterlockedExchange(&adapter_->AdapterStatus, (LONG)c.status);
    InterlockedExchange(&adapter_->PowerFlags, (LONG)c.power_flags);
    adapter_->DevicePowerState = c.device_power;
    uint64_t start = vk::kernel::Now100ns();
    HIFStop(hif());
    uint64_t took = vk::kernel::Now100ns() - start;
    InterlockedExchange(&adapter_->AdapterStatus, 0);
    InterlockedExchange(&adapter_->PowerFlags, 0);
    if (c.waits) {
      EXPECT_GE(took, 50ull * 10000);
    } else {
      EXPECT_LT(took, 50ull * 10000);
    }
    HIFShutDownDevice(hif());
  }
}

// Every register access of the engines runs inside a keep-awake vote: with the target free to sleep, an access
// outside one may find it asleep.
TEST_F(HifTest, EngineRegisterAccessesRunInsideAKeepAwakeVote) {
  host_->StopInterruptThread();  // nothing runs but the steps below
  ASSERT_EQ(host_->Probe(), 0);
  HifUpper upper;
  hif_msg_callbacks cb = upper.callbacks();
  HIFPostInit(hif(), this, &cb);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(host_->pool(), 2048, 0, 4, 0);
  std::memcpy(yvf_nbuf_put_tail(buf, 32), Pattern(32, 3).data(), 32);
  __yvf_nbuf_map(host_->osdev(), buf, 0);
  ULONG record[12];
  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"start: receive buffers posted", [&] { ASSERT_EQ(HIFStart(hif()), 0); }},
      {"send", [&] { ASSERT_EQ(HIFSend_head(hif(), 3, 2, 32, buf), 0); }},
      // Sends under a hold touch only host memory; the doorbell they owe rings when the hold ends.
      {"two sends under a hold", [&] {
         HIFSendHold(hif(), 3, TRUE);
         ASSERT_EQ(HIFSend_head(hif(), 3, 2, 32, buf), 0);
         ASSERT_EQ(HIFSend_head(hif(), 3, 2, 32, buf), 0);
         HIFSendHold(hif(), 3, FALSE);
       }},
      {"interrupts disabled", [&] { CE_disable_interrupts_all(sc()); }},
      {"interrupts enabled", [&] { CE_enable_interrupts_all(sc()); }},
      {"interrupts queried", [&] { EXPECT_TRUE(CE_interrupts_enabled(sc())); }},
      {"ring state checked", [&] { CE_check_ring_state(hif()->pipe_info[3].ce_hdl, record); }},
      {"send reaped", [&] {
         PVOID ctx, xfer;
         ULONG b, n, id;
         EXPECT_EQ(CE_completed_send_next(hif()->pipe_info[3].ce_hdl, &ctx, &xfer, &b, &n, &id), 0);
       }},
      // The held sends come from the index the first reap read; only the reap that finds none left reads it again.
      {"held sends reaped, then none left", [&] {
         PVOID ctx, xfer;
         ULONG b, n, id;
         CE_state* ce = hif()->pipe_info[3].ce_hdl;
         EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &b, &n, &id), 0);
         EXPECT_EQ(xfer, (PVOID)buf);
         EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &b, &n, &id), 0);
         EXPECT_EQ(xfer, (PVOID)buf);
         EXPECT_EQ(n, 32u);
         EXPECT_NE(CE_completed_send_next(ce, &ctx, &xfer, &b, &n, &id), 0);
         EXPECT_EQ(ce->src_ring->sw_index, ce->src_ring->write_index);
       }},
      {"stop", [&] { HIFStop(hif()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    chip_->Flush();
    chip_->ClearUnvotedAccesses();
    step.run();
    EXPECT_EQ(chip_->UnvotedAccesses(), std::vector<uint32_t>{});
    EXPECT_EQ(hif()->keep_awake_count, 0u);
  }
  __yvf_nbuf_free(buf);
}

// The layer above, its transmit and receive completions held until released.
struct BlockingUpper : HifUpper {
  KEVENT entered, release;
  BlockingUpper() {
    KeInitializeEvent(&entered, NotificationEvent, FALSE);
    KeInitializeEvent(&release, NotificationEvent, FALSE);
  }
  void Hold() {
    KeSetEvent(&entered, 0, FALSE);
    KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
  }
  static int Tx(PVOID ctx, yvf_nbuf_t buf, ULONG id) {
    ((BlockingUpper*)ctx)->Hold();
    return HifUpper::Tx(ctx, buf, id);
  }
  static int Rx(PVOID ctx, yvf_nbuf_t buf, UCHAR pipe) {
    ((BlockingUpper*)ctx)->Hold();
    return HifUpper::Rx(ctx, buf, pipe);
  }
  hif_msg_callbacks callbacks() { return {this, Tx, Rx, nullptr, Fw}; }
};

// A sender's poll of the HTT pipe runs the completion routine on the sender's thread: a stop meanwhile waits until
// it is done before the completion records and engines go (the record in the routine's hands was freed under it).
TEST_F(HifTest, StopWaitsForACompletionRoutineRunningOnASendersThread) {
  ASSERT_EQ(host_->Probe(), 0);
  BlockingUpper upper;
  hif_msg_callbacks cb = upper.callbacks();
  HIFPostInit(hif(), this, &cb);
  ASSERT_EQ(HIFStart(hif()), 0);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(host_->pool(), 2048, 0, 4, 0);
  std::memcpy(yvf_nbuf_put_tail(buf, 40), Pattern(40, 1).data(), 40);
  __yvf_nbuf_map(host_->osdev(), buf, 0);
  ASSERT_EQ(HIFSend_head(hif(), 4, 1, 40, buf), 0);
  chip_->Flush();
  vk::kernel::Thread sender([&] { HIFPollSendCompletions(hif(), 4, 1); });
  KeWaitForSingleObject(&upper.entered, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> stopped{false};
  vk::kernel::Thread stopper([&] {
    HIFStop(hif());
    stopped = true;
  });
  vk::kernel::AdvanceMs(10);
  EXPECT_FALSE(stopped);
  KeSetEvent(&upper.release, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    sender.join();
    stopper.join();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(upper.Sent(), 1u);
  __yvf_nbuf_free(buf);
}

// The interrupt-service thread's completion routine holds a send's (true) or a receive's (false) record while the
// layer above has its completion: a stop meanwhile waits for it however long the layer above keeps it. A stop that
// gave up after a while freed the records and the engines under the routine, which then put its record back into
// freed memory.
class HifHeldCompletionTest : public SimChipTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HifHeldCompletionTest, StopWaitsForTheInterruptServiceThreadsCompletionRoutineHoweverLongItTakes) {
  const bool send = GetParam();
  ASSERT_EQ(host_->Probe(), 0);
  BlockingUpper upper;
  hif_msg_callbacks cb = upper.callbacks();
  HIFPostInit(hif(), this, &cb);
  ASSERT_EQ(HIFStart(hif()), 0);
  yvf_nbuf_t buf = nullptr;
  if (send) {
    buf = __yvf_nbuf_alloc(host_->pool(), 2048, 0, 4, 0);
    std::memcpy(yvf_nbuf_put_tail(buf, 40), Pattern(40, 1).data(), 40);
    __yvf_nbuf_map(host_->osdev(), buf, 0);
    ASSERT_EQ(HIFSend_head(hif(), 3, 1, 40, buf), 0);  // an interrupt-driven pipe
  } else {
    chip_->SendToHost(2, Pattern(64, 1));
  }
  chip_->Flush();
  KeWaitForSingleObject(&upper.entered, Executive, KernelMode, FALSE, nullptr);
  std::atomic<bool> stopped{false};
  vk::kernel::Thread stopper([&] {
    HIFStop(hif());
    stopped = true;
  });
  vk::kernel::AdvanceMs(5000);
  EXPECT_FALSE(stopped);
  KeSetEvent(&upper.release, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope joining;
    stopper.join();
  }
  EXPECT_TRUE(stopped);
  EXPECT_EQ(send ? upper.Sent() : upper.Received(), 1u);
  if (buf != nullptr) __yvf_nbuf_free(buf);
}

INSTANTIATE_TEST_SUITE_P(SendAndReceive, HifHeldCompletionTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Send" : "Receive"; });
}  // namespace
