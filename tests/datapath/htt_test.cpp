// HTT: the service connection, the target set-up messages, the message words, download lengths, and the decoding
// of the target's messages (odd id counts, credits, versions, indication readers, cut messages).
#include <algorithm>

#include "tests/datapath/datapath_fixture.h"
#include "transport/htc.h"

namespace vk::test {
namespace {

// A message as HTC hands it to the HTT endpoint: a pooled buffer holding `bytes`.
yvf_nbuf_t Message(ol_txrx_pdev* pdev, const std::vector<uint8_t>& bytes) {
  yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev->osdev), 2048, 0, 4, 0);
  if (buf == nullptr) return nullptr;
  std::memcpy(yvf_nbuf_put_tail(buf, (ULONG)bytes.size()), bytes.data(), bytes.size());
  return buf;
}

// Hands the message straight to the HTT handler on the calling thread, so a test can check the
// result right after the call without settling. It returns void because ASSERT_NE needs that, and
// a failed assertion leaves only this function, not the test that called it.
void Dispatch(ol_txrx_pdev* pdev, const std::vector<uint8_t>& bytes) {
  HTC_PACKET packet = {};
  packet.pNetBuf = Message(pdev, bytes);
  packet.Status = A_OK;
  ASSERT_NE(packet.pNetBuf, nullptr);
  htt_t2h_msg_handler(pdev->htt_pdev, &packet);
}

// Pairs a PktLogEnable registry value with the enable bits the ring set-up message must then carry
// in the low half of its word 4.
struct RingCase {
  uint32_t pktlog;
  uint32_t enable;
};
class HttSetupTest : public DataPathTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(HttSetupTest, TheServiceConnectsWithoutCreditFlowAndTheTargetLearnsTheVersionRequestAndTheRing) {
  DataPathSetup setup;
  setup.station = false;
  setup.registry = {{u"PktLogEnable", GetParam().pktlog}};
  Bring(setup);
  // The flag check sits inside the loop and would pass unnoticed if no connect frame matched, so
  // finding the frame is asserted separately. Service id and flags are read as little-endian byte
  // pairs, at bytes 2 and 4.
  bool connected = false;
  for (const auto& f : peer_->world().htc().Frames()) {
    if (f.endpoint == 0 && f.payload.size() >= 6 && f.payload[0] == HTC_MSG_CONNECT_SERVICE_ID &&
        (f.payload[2] | f.payload[3] << 8) == HTT_DATA_MSG_SVC) {
      connected = true;
      EXPECT_TRUE((f.payload[4] | f.payload[5] << 8) & HTC_CONNECT_FLAGS_DISABLE_CREDIT_FLOW_CTRL);
    }
  }
  EXPECT_TRUE(connected);
  auto m = fw().Messages();
  // The messages are checked by position: the version request has to come first and the ring
  // configuration second. Later ones are allowed but not looked at.
  ASSERT_GE(m.size(), 2u);
  EXPECT_EQ(m[0].words, std::vector<uint32_t>{0});  // VERSION_REQ, 4 bytes
  ASSERT_EQ(m[1].words.size(), 10u);                // RX_RING_CFG, 40 bytes
  const htt_rx_ring_state& ring = pdev()->htt_pdev->rx_ring;
  EXPECT_EQ(m[1].words[0], 0x0102u);
  EXPECT_EQ(m[1].words[1], ring.alloc_idx_paddr);
  EXPECT_EQ(m[1].words[2], ring.base_paddr);
  // The low half is the ring's size in slots, the high half the 1920 bytes of a buffer.
  EXPECT_EQ(m[1].words[3], 2048u | 1920u << 16);
  // Only the low half depends on the packet log setting; the mask leaves the high half unchecked.
  EXPECT_EQ(m[1].words[4] & 0xFFFF, GetParam().enable);
  EXPECT_EQ(m[1].words[9], 0x00020001u);
}

INSTANTIATE_TEST_SUITE_P(PacketLog, HttSetupTest, ::testing::Values(RingCase{0, 0x0FF2}, RingCase{1, 0xFFFF}));

// The two flags say which log line the target's version must cause. Both are checked in every
// case, so a major mismatch must not also be logged as a compatible difference.
struct VersionCase {
  uint8_t major, minor;
  bool warning, incompatible;
};
class HttVersionTest : public DataPathTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(HttVersionTest, AnyTargetVersionIsAcceptedAndADifferentOneLogged) {
  DataPathSetup setup;
  setup.station = false;
  setup.peer.world.htt.version_major = GetParam().major;
  setup.peer.world.htt.version_minor = GetParam().minor;
  Bring(setup);
  // The target's version arrives in a message, so pending work has to finish before the fields and
  // the log are read.
  kernel::Settle();
  EXPECT_EQ(pdev()->htt_pdev->tgt_ver_major, GetParam().major);
  EXPECT_EQ(pdev()->htt_pdev->tgt_ver_minor, GetParam().minor);
  EXPECT_EQ(Logged("host/target HTT versions are different, though compatible"), GetParam().warning);
  EXPECT_EQ(Logged("Incompatible host/target HTT versions"), GetParam().incompatible);
}

INSTANTIATE_TEST_SUITE_P(Versions, HttVersionTest,
                         ::testing::Values(VersionCase{3, 26, false, false}, VersionCase{3, 25, true, false},
                                           VersionCase{2, 26, false, true}));

TEST(HttWords, AggregationLimitsOutsideTheirRangesLeaveTheirFieldsEmpty) {
  struct Case {
    ULONG ampdu, amsdu, word;
  };
  // The A-MPDU limit goes in from bit 8 and the A-MSDU limit from bit 16, above a low byte of 5:
  // 64 and 31 give 0x40 << 8 | 0x1F << 16 | 5 = 0x001F4005. 65, 32 and zero fall just outside the
  // accepted ranges and leave zero bits.
  const Case cases[] = {{64, 31, 0x001F4005}, {65, 32, 0x5}, {0, 0, 0x5}, {1, 1, 0x00010105}};
  for (const auto& c : cases) EXPECT_EQ(htt_aggr_cfg_word(c.ampdu, c.amsdu), c.word) << c.ampdu << "/" << c.amsdu;
  EXPECT_EQ(htt_aggr_cfg_ex_word(3, 31), 0x00031F0Au);
  EXPECT_EQ(htt_aggr_cfg_ex_word(3, 32), 0x0003000Au);
}

TEST_F(DataPathTest, StatisticsMasksOfSeventeenBitsAreRefusedBeforeAnythingIsSent) {
  Bring();
  size_t before = fw().Messages().size();
  // 0x10000 has only bit 16 set, the first bit that does not fit. It is tried as the first mask
  // here and as the request's second field below, where the refusal comes back as all ones.
  EXPECT_EQ(htt_h2t_dbg_stats_get(pdev()->htt_pdev, 0x10000, 0, 0xFF, 0, 0), -1);
  ol_txrx_stats_req req = {0x3, 0x10000};
  EXPECT_EQ(ol_txrx_fw_stats_get(vdev(), &req), 0xFFFFFFFFu);
  EXPECT_EQ(fw().Messages().size(), before);
  EXPECT_EQ(htt_h2t_dbg_stats_get(pdev()->htt_pdev, 0x3, 0x1, 0xFF, 7, 0x1122334455667788ull), 0);
  // Limits out of range do not stop this message: the call returns 0 and the bare word 0x5 is
  // still sent, which is why two messages are expected after the refusals.
  EXPECT_EQ(ol_txrx_aggr_cfg(vdev(), 65, 32), 0u);
  auto m = fw().Messages();
  ASSERT_EQ(m.size(), before + 2);
  // The second mask starts at bit 8 of its word, 0xFF fills the top byte of the third above the 7,
  // and the 64-bit value follows low half first.
  EXPECT_EQ(m[before].words, (std::vector<uint32_t>{0x303, 0x100, 0xFF000007, 0x55667788, 0x11223344}));
  EXPECT_EQ(m[before + 1].words, std::vector<uint32_t>{0x5});
}

TEST_F(DataPathTest, TheDownloadCarriesTheDescriptorAndTheFramesHeadUpToTheDownloadLength) {
  Bring();
  struct Case {
    size_t length;
    uint32_t download;  // frame bytes downloaded: the HTC payload less the 16-byte descriptor
  };
  // With the 16-byte descriptor the downloads are 32, 74 and 74 bytes, so 58 frame bytes is the
  // cap: a 58-byte frame just fits, and a 176-byte one is cut to it.
  const Case cases[] = {{16, 16}, {58, 58}, {176, 58}};  // 40 bytes -> 32 after HTC's 8, 200 -> 74
  for (const auto& c : cases) {
    std::vector<uint8_t> frame = DataFrame(64);
    frame.resize(c.length);
    ASSERT_EQ(dp_->Queue(0, frame.data(), frame.size()), NDIS_STATUS_SUCCESS);
    dp_->Send();
    ASSERT_TRUE(dp_->WaitReleased());
    auto seen = fw().TxFrames();
    EXPECT_EQ(seen.back().download, c.download) << c.length;
    ASSERT_EQ(seen.back().frame.size(), frame.size());
    // Bytes 22 and 23 hold the 802.11 sequence control field, which can differ from what was
    // queued, so the sent value is copied in before comparing. The 16-byte frame ends before that
    // field.
    if (frame.size() >= 24) std::copy_n(seen.back().frame.begin() + 22, 2, frame.begin() + 22);  // its number
    EXPECT_EQ(seen.back().frame, frame);
  }
}

TEST_F(DataPathTest, AnOddCountOfIdsTakesTheSlotAfterTheLastIdUnlessItIsPadding) {
  Bring();
  // Withholding keeps all four ids outstanding, so only the hand-made messages below complete
  // frames.
  fw().SetCompletionMode(firmware::HttCompletionMode::Withhold);
  std::vector<uint16_t> frame_ids(4);
  auto f = DataFrame(100);
  for (auto& id : frame_ids) ASSERT_EQ(dp_->Queue(0, f.data(), f.size(), 0, &id), NDIS_STATUS_SUCCESS);
  dp_->Send();
  auto seen = fw().TxFrames();
  ASSERT_EQ(seen.size(), 4u);
  // The count byte says 3 but four ids are written, since an odd count leaves one slot to fill up
  // the last word.
  auto message = [&](uint16_t fourth) {
    std::vector<uint8_t> m = {HTT_T2H_MSG_TYPE_TX_COMPL_IND, 0, 3, 0};
    for (uint16_t id : {seen[0].desc_id, seen[1].desc_id, seen[2].desc_id, fourth}) {
      m.push_back((uint8_t)id);
      m.push_back((uint8_t)(id >> 8));
    }
    return m;
  };
  // The fourth slot holds a real id, so it replaces the third: id2 is skipped and stays
  // outstanding.
  fw().SendRaw(message(seen[3].desc_id));  // (id0, id1, id3)
  kernel::Settle();
  auto done = [&] {
    std::vector<uint16_t> ids;
    for (const auto& o : dp_->Outcomes()) ids.push_back(o.frame_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  std::vector<uint16_t> expect = {frame_ids[0], frame_ids[1], frame_ids[3]};
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(done(), expect);
  // 0xFFFF marks the slot as padding, so the third id counts this time. id0 and id1 are named
  // again and must not complete twice.
  fw().SendRaw(message(0xFFFF));  // (id0, id1, id2): only id2 was still waiting
  kernel::Settle();
  ASSERT_TRUE(dp_->WaitReleased());
  EXPECT_EQ(dp_->Outcomes().size(), 4u);
  EXPECT_EQ(dp_->stray_completions(), 0u);
  fw().ReleaseWithheld(0);  // late answers for completed frames change nothing
  kernel::Settle();
  EXPECT_EQ(dp_->stray_completions(), 0u);
}

TEST_F(DataPathTest, CreditUpdatesAddOrTakeAwayTheirDelta) {
  Bring();
  LONG credit = pdev()->target_tx_credit;
  EXPECT_EQ(credit, 1024);
  fw().CreditUpdate(-5);
  kernel::Settle();
  // From 1024 the credit goes to 1019 and then to 1026, so it may rise above its starting value.
  EXPECT_EQ(pdev()->target_tx_credit, credit - 5);
  fw().CreditUpdate(7);
  kernel::Settle();
  EXPECT_EQ(pdev()->target_tx_credit, credit + 2);
}

TEST_F(DataPathTest, IndicationReadersFindTheirFieldsAndCutMessagesAreDropped) {
  Bring();
  // A receive indication with 10 firmware-descriptor bytes: its MPDU ranges start at word 15.
  std::vector<uint8_t> ind(64, 0);
  ind[0] = HTT_T2H_MSG_TYPE_RX_IND;
  ind[1] = 0x60 | 5;  // TID 5, flush and release present
  // Sequence numbers take six bits each from bit 0 up, and the range count starts at bit 24, which
  // makes it byte 7 of the message.
  uint32_t w1 = 3 | 9u << 6 | 4u << 12 | 6u << 18 | 1u << 24;  // flush 3..9, release 4..6, one MPDU range
  std::memcpy(&ind[4], &w1, 4);
  ind[44] = 10;
  ind[60] = 1;  // the range: status ok, two MPDUs
  ind[61] = 2;
  Dispatch(pdev(), ind);
  // The firmware bytes start at byte 48 and their 10 are padded to 12, so the ranges start at byte
  // 60, word 15.
  EXPECT_EQ(pdev()->htt_pdev->rx_ring.mpdu_range_offset, 15u);
  yvf_nbuf_t msg = Message(pdev(), ind);
  ULONG start = 0, end = 0, count = 0, status = 0;
  EXPECT_EQ(htt_rx_ind_flush(pdev()->htt_pdev, msg), 1u);
  EXPECT_EQ(htt_rx_ind_release(pdev()->htt_pdev, msg), 1u);
  htt_rx_ind_flush_seq_range(pdev()->htt_pdev, msg, &start, &end);
  EXPECT_EQ(start, 3u);
  EXPECT_EQ(end, 9u);
  htt_rx_ind_release_seq_range(pdev()->htt_pdev, msg, &start, &end);
  EXPECT_EQ(start, 4u);
  EXPECT_EQ(end, 6u);
  htt_rx_ind_mpdu_range_entry(pdev()->htt_pdev, msg, 0, &count, &status);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(status, 1u);
  __yvf_nbuf_free(msg);

  // Messages cut short of what their counts promise are dropped unread and counted.
  // (No receive buffer is taken off the ring for them.)
  std::vector<uint8_t> ranges_beyond = ind;
  // The 64-byte message has room for one 4-byte range after byte 60; nine would need 36 bytes.
  ranges_beyond[7] = 9;  // nine ranges do not fit
  const std::vector<uint8_t> cuts[] = {{HTT_T2H_MSG_TYPE_RX_IND, 0, 0, 0},
                                       ranges_beyond,
                                       {HTT_T2H_MSG_TYPE_PEER_MAP, 0, 3, 0, 1, 2},
                                       {HTT_T2H_MSG_TYPE_TX_COMPL_IND, 0, 9, 0, 1, 0},
                                       {HTT_T2H_MSG_TYPE_RX_PN_IND, 0, 0, 0, 0, 0, 200, 0},
                                       {HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND, 0, 0, 0, 0, 0, 4, 0},
                                       {HTT_T2H_MSG_TYPE_SEC_IND, 0, 0, 0}};
  for (const auto& c : cuts) {
    // Both counters are read afresh for each message, so each must add exactly one error and leave
    // the ring's fill count alone.
    ULONG errors = pdev()->htt_pdev->htc_err_cnt;
    LONG posted = pdev()->htt_pdev->rx_ring.fill_cnt;
    Dispatch(pdev(), c);
    EXPECT_EQ(pdev()->htt_pdev->htc_err_cnt, errors + 1) << (int)c[0];
    EXPECT_EQ(pdev()->htt_pdev->rx_ring.fill_cnt, posted) << (int)c[0];
  }
}

}  // namespace
}  // namespace vk::test
