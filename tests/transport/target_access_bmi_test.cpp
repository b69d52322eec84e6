// Target memory access (window and diagnostic engine) and bootloader messages against the simulated chip.
#include <cstring>

#include "offload/ol_softc.h"
#include "tests/transport/sim_chip_fixture.h"
#include "transport/bmi.h"

namespace {

// Checks target memory access and bootloader messages by driving the host code and then looking at
// what the simulated chip stored or recorded. The fixture stops after the probe and does not start
// HIF, so the tests talk to the chip through direct calls rather than through upper-layer
// callbacks. The derived bootloader fixture adds an offload context and its message state on top.
// Tests put data into the chip through one side and read it back through the other, then check the
// recorded transfers or requests to see how the work was split.
class TargetAccessTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    ASSERT_EQ(host_->Probe(), 0);
    // Drops whatever the probe transferred, so that the counts and indexes taken from Seen() cover
    // the test's own accesses.
    chip_->ClearTransfers();
  }
};

// The two addresses are neighbouring words on either side of 0x400000. The returned value alone
// would not tell the paths apart; the absence or presence of a "diag read" transfer does.
TEST_F(TargetAccessTest, WindowServesLowAddressesAndTheEngineTheRest) {
  chip_->SetRegister(0x3FFFFC, 0xCAFEF00D);
  chip_->WriteTarget32(0x400000, 0x11223344);
  ULONG value = 0;
  ASSERT_EQ(HIFDiagRead32(hif(), 0x3FFFFC, &value), 0);
  EXPECT_EQ(value, 0xCAFEF00Du);
  EXPECT_TRUE(Seen("diag read").empty());
  ASSERT_EQ(HIFDiagRead32(hif(), 0x400000, &value), 0);
  EXPECT_EQ(value, 0x11223344u);
  ASSERT_EQ(Seen("diag read").size(), 1u);
  EXPECT_EQ(Seen("diag read")[0].transfer_id, 0x100000u);  // the engine address of DRAM's start

  ASSERT_EQ(HIFDiagWrite32(hif(), 0x400010, 0xA5A5A5A5), 0);
  EXPECT_EQ(chip_->ReadTarget32(0x400010), 0xA5A5A5A5u);
  UCHAR block[8];
  EXPECT_EQ(HIFDiagReadBlock(hif(), 0x3FFFF9, block, 4), (int)STATUS_UNSUCCESSFUL);  // unaligned window read
  ASSERT_EQ(HIFDiagReadBlock(hif(), 0x3FFFFC, block, 4), 0);
  // The register's value is laid out little-endian in the block, so 0xCAFEF00D starts with 0x0D.
  EXPECT_EQ(block[0], 0x0D);
  // Selection 16 is refused, while 3 is accepted and must show up in the chip's select register.
  EXPECT_EQ(HIFMemWindowSelect(hif(), 16), HIF_STATUS_ERROR);
  EXPECT_EQ(HIFMemWindowSelect(hif(), 3), 0);
  EXPECT_EQ(chip_->Register(HIF_MEM_WINDOW_SELECT_ADDRESS), 3u);
}

// 4100 bytes split into 2048 + 2048 + 4, and the 3000-byte write into 2048 + 952, hence three
// reads and two writes.
TEST_F(TargetAccessTest, LongReadsAndWritesRunInChunksOf2048) {
  auto pattern = Pattern(4100, 17);
  chip_->WriteTarget(0x400100, pattern.data(), pattern.size());
  std::vector<uint8_t> got(4100);
  ASSERT_EQ(HIFDiagReadMemEss(hif(), 0x400100, got.data(), 4100), 0);
  EXPECT_EQ(got, pattern);
  auto reads = Seen("diag read");
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].bytes.size(), 2048u);
  EXPECT_EQ(reads[1].bytes.size(), 2048u);
  EXPECT_EQ(reads[2].bytes.size(), 4u);

  auto data = Pattern(3000, 99);
  ASSERT_EQ(HIFDiagWriteMem(hif(), 0x402000, data.data(), 3000), 0);
  EXPECT_EQ(chip_->ReadTarget(0x402000, 3000), data);
  EXPECT_EQ(Seen("diag write").size(), 2u);

  // A range the chip does not have never completes: the read fails with the completion time-out and the
  // engine is left clean for the next transfer.
  EXPECT_EQ(HIFDiagReadMemEss(hif(), 0x4FFFF0, got.data(), 64), HIF_DIAG_STATUS_TIMEOUT);
  EXPECT_TRUE(Logged("HIFDiagReadMemEss failure"));
  EXPECT_EQ(hif_diag_last_failure.status, HIF_DIAG_STATUS_TIMEOUT);
  ASSERT_EQ(HIFDiagReadMemEss(hif(), 0x400100, got.data(), 16), 0);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 16), std::vector<uint8_t>(pattern.begin(), pattern.begin() + 16));
}

// The offload context is a member initialiser, so it exists before BMIInit and outlives
// BMICleanup. Cleanup has to come before the base TearDown, which destroys the harness that hif()
// is taken from.
class BmiTest : public TargetAccessTest {
 protected:
  void SetUp() override {
    TargetAccessTest::SetUp();
    ASSERT_EQ(BMIInit(hif(), scn()), 0);
  }
  void TearDown() override {
    BMICleanup(hif(), scn());
    TargetAccessTest::TearDown();
  }
  ol_cvn_softc* scn() { return scn_.get(); }
  // Copies the chip's requests with this command in the order the chip lists them, so tests can
  // index the pieces of a split transfer.
  std::vector<vk::chip::BmiRequest> Requests(ULONG command) {
    std::vector<vk::chip::BmiRequest> out;
    for (auto& r : chip_->BmiRequests()) {
      if (r.command == command) out.push_back(r);
    }
    return out;
  }
  std::unique_ptr<ol_cvn_softc> scn_ = std::make_unique<ol_cvn_softc>();
};

TEST_F(BmiTest, TargetInfoReadAndWrite) {
  bmi_target_info info = {};
  ASSERT_EQ(BMIGetTargetInfo(hif(), &info, scn()), 0);
  EXPECT_EQ(info.target_ver, 0x5020000u);
  EXPECT_EQ(info.target_type, 13u);

  auto data = Pattern(250, 4);
  ASSERT_EQ(BMIWriteMemory(hif(), 0x400400, data.data(), 250, scn()), 0);
  auto writes = Requests(BMI_WRITE_MEMORY);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].words[1], 0x400400u);
  // A full write carries 244 data bytes; with the 12 bytes ahead of the data that makes a 256-byte
  // message. The 250 bytes therefore go as 244 + 6.
  EXPECT_EQ(writes[0].words[2], 244u);
  EXPECT_EQ(writes[1].words[1], 0x400400u + 244);
  EXPECT_EQ(writes[1].words[2], 8u);  // 6 bytes padded to 8
  EXPECT_EQ(writes[1].length, 12u + 8);
  EXPECT_EQ(chip_->ReadTarget(0x400400, 250), data);

  std::vector<uint8_t> big = Pattern(600, 8);
  chip_->WriteTarget(0x401800, big.data(), big.size());
  std::vector<uint8_t> got(600);
  ASSERT_EQ(BMIReadMemory(hif(), 0x401800, got.data(), 600, scn()), 0);
  EXPECT_EQ(got, big);
  auto reads = Requests(BMI_READ_MEMORY);
  // Reads are split at 256 data bytes, not 244: 600 = 256 + 256 + 88.
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].words[2], 256u);
  EXPECT_EQ(reads[1].words[1], 0x401800u + 256);
  EXPECT_EQ(reads[2].words[2], 88u);
  for (auto& t : Seen("bmi")) EXPECT_EQ(t.transfer_id, 0x3FFFu);

  ULONG value = 0;
  chip_->SetRegister(0x1234, 77);
  ASSERT_EQ(BMIReadSOCRegister(hif(), 0x1234, &value, scn()), 0);
  EXPECT_EQ(value, 77u);
  ASSERT_EQ(BMIWriteSOCRegister(hif(), 0x1238, 5, scn()), 0);
  EXPECT_EQ(chip_->Register(0x1238), 5u);
  chip_->execute_result = 0x42;
  ULONG param = 3;
  // The parameter goes both ways: 3 is passed in, and the chip's execute result replaces it.
  ASSERT_EQ(BMIExecute(hif(), 0x400000, &param, scn()), 0);
  EXPECT_EQ(param, 0x42u);
}

TEST_F(BmiTest, FastDownloadStreamsWholeWordsThenTheTail) {
  auto image = Pattern(1003, 1);
  ASSERT_EQ(BMIFastDownload(hif(), 0x404000, image.data(), 1003, scn()), 0);
  auto lz = Requests(BMI_LZ_DATA);
  // 1003 bytes hold 1000 bytes of whole words, sent as 4 x 248 + 8, which leaves 3 for the tail.
  ASSERT_EQ(lz.size(), 6u);  // 248 x 4, 8, then the 3-byte tail padded to 4
  EXPECT_EQ(lz[0].words[1], 248u);
  EXPECT_EQ(lz[4].words[1], 8u);
  EXPECT_EQ(lz[5].words[1], 4u);
  auto starts = Requests(BMI_LZ_STREAM_START);
  // One download issues two stream starts: the first names the image's address, the second address
  // 0.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].words[1], 0x404000u);
  EXPECT_EQ(starts[1].words[1], 0u);
  // Reads one byte past the image so that the tail's padding can be checked as well.
  auto stored = chip_->ReadTarget(0x404000, 1004);
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 1003), image);
  EXPECT_EQ(stored[1003], 0);

  auto signed_data = Pattern(300, 3);
  ASSERT_EQ(BMISignStreamStart(hif(), 0x405000, signed_data.data(), 300, scn()), 0);
  auto sign = Requests(BMI_SIGN_STREAM_START);
  ASSERT_EQ(sign.size(), 2u);
  // Unlike the split memory write, the second piece does not advance the address; the chip still
  // joins both into a single 300-byte stream.
  EXPECT_EQ(sign[1].words[1], 0x405000u);  // the address stays
  auto streams = chip_->SignStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].address, 0x405000u);
  EXPECT_EQ(streams[0].bytes, signed_data);
}

// Ending the phase drops the command buffer, and a repeated call succeeds without sending
// anything, so the chip sees one BMI_DONE. Later commands fail with -1 on the host. TearDown then
// runs BMICleanup with the buffer pointer already null.
TEST_F(BmiTest, DoneEndsThePhaseOnce) {
  ASSERT_EQ(BMIDone(hif(), scn()), 0);
  EXPECT_TRUE(chip_->bmi_done());
  EXPECT_EQ(scn_->bmi.pBMICmdBuf, nullptr);
  ASSERT_EQ(BMIDone(hif(), scn()), 0);
  EXPECT_TRUE(Logged("BMIDone skipped"));
  UCHAR buf[4];
  EXPECT_EQ(BMIReadMemory(hif(), 0x400000, buf, 4, scn()), -1);
  EXPECT_TRUE(Logged("Command disallowed"));
  bmi_target_info info;
  EXPECT_EQ(BMIGetTargetInfo(hif(), &info, scn()), -1);
  EXPECT_TRUE(Logged("BMI Get Target Info Command disallowed"));
  EXPECT_EQ(Requests(BMI_DONE).size(), 1u);
}

TEST_F(BmiTest, WithheldResponseTimesOutAfterFiveSecondsAndRemovesTheCallbacks) {
  chip_->WithholdResponses(true);
  uint64_t start = vk::kernel::Now100ns();
  bmi_target_info info = {};
  EXPECT_EQ(BMIGetTargetInfo(hif(), &info, scn()), -1);
  // The clock counts 100-ns units, 10000 to the millisecond, so five seconds are 50,000,000.
  EXPECT_GE(vk::kernel::Now100ns() - start, 5000ull * 10000);
  EXPECT_TRUE(Logged("HIFExchangeBMIMsg wait target event timeout"));
  EXPECT_TRUE(Logged("Unable to get target information from the device"));
  EXPECT_EQ(hif()->pipe_info[0].ce_hdl->send_cb, nullptr);
  EXPECT_EQ(hif()->pipe_info[1].ce_hdl->recv_cb, nullptr);
  // Equal indexes mean that nothing is left posted on the receive ring for a late answer to fill.
  EXPECT_EQ(hif()->pipe_info[1].ce_hdl->dest_ring->sw_index, hif()->pipe_info[1].ce_hdl->dest_ring->write_index);
}

// A response due exactly at the 5000-ms limit reaches the interrupt-service thread while the waiter gives up and
// frees its transaction: each round either succeeds or times out cleanly, never a call through a removed
// callback or into the freed record.
TEST_F(BmiTest, ResponseAtTheLimitRacesNoFreedTransaction) {
  chip_->DelayResponsesMs(HIF_BMI_EXCHANGE_TIMEOUT_MS);
  int timeouts = 0;
  // Which side wins depends on thread timing, so the race is repeated many times and either
  // outcome is accepted in each round.
  for (int round = 0; round < 1000; round++) {
    SCOPED_TRACE(round);
    bmi_target_info info = {};
    int status = BMIGetTargetInfo(hif(), &info, scn());
    if (status == 0) {
      EXPECT_EQ(info.target_type, 13u);
      continue;
    }
    ASSERT_EQ(status, -1);
    timeouts++;
    EXPECT_EQ(hif()->pipe_info[0].ce_hdl->send_cb, nullptr);
    EXPECT_EQ(hif()->pipe_info[1].ce_hdl->recv_cb, nullptr);
    // The late answer lands; the engines are set up again in step with the chip, as a new probe would.
    vk::kernel::Settle();
    for (ULONG pipe : {0u, 1u}) {
      CE_fini(hif()->pipe_info[pipe].ce_hdl);
      hif()->pipe_info[pipe].ce_hdl = CE_init(sc(), pipe, &host_CE_config[pipe]);
      ASSERT_NE(hif()->pipe_info[pipe].ce_hdl, nullptr);
    }
    // The time-out removed both callbacks and the engines are now new handles, so both are
    // registered again before the next round's exchange.
    CE_send_cb_register(hif()->pipe_info[0].ce_hdl, hif_bmi_send_complete, &hif()->pipe_info[0], 0);
    CE_recv_cb_register(hif()->pipe_info[1].ce_hdl, hif_bmi_recv_complete, &hif()->pipe_info[1], 0);
  }
  // At least one round must have timed out, otherwise the give-up path was not exercised.
  EXPECT_GT(timeouts, 0);
}

// 4000 ms stays below the 5000-ms limit, so the exchange succeeds; the elapsed time shows that the
// delay really took effect.
TEST_F(BmiTest, LateResponsesStillArriveWithinTheLimit) {
  chip_->DelayResponsesMs(4000);
  uint64_t start = vk::kernel::Now100ns();
  bmi_target_info info = {};
  ASSERT_EQ(BMIGetTargetInfo(hif(), &info, scn()), 0);
  EXPECT_EQ(info.target_type, 13u);
  EXPECT_GE(vk::kernel::Now100ns() - start, 4000ull * 10000);
}

}  // namespace
