// The receive side below TAL: receive indications written into the ring as the target writes them, reorder after a
// block-ack agreement, flush and release ranges, the replay check, the privacy-exemption filter and in-order
// delivery. The port's receive callback is replaced by a recorder; every case ends with every ring buffer either
// posted again or back in the pool.
#include <atomic>
#include <cstring>
#include <map>
#include <tuple>

#include "datapath/ol_rx.h"
#include "offload/ol_rx_monitor.h"
#include "offload/ol_softc.h"
#include "offload/ol_wow.h"
#include "umac/core/michael.h"
#include "tests/datapath/datapath_fixture.h"
#include "transport/htc.h"

namespace vk::test {
namespace {

struct Received {
  std::vector<uint8_t> bytes;
  UCHAR tid;
};
std::vector<Received> g_received;

VOID Record(PVOID, USHORT, yvf_nbuf_t msdus, UCHAR tid) {
  while (msdus != nullptr) {
    yvf_nbuf_t next = msdus->next;
    g_received.push_back({std::vector<uint8_t>(yvf_nbuf_data(msdus), yvf_nbuf_data(msdus) + yvf_nbuf_len(msdus)), tid});
    msdus->next = nullptr;
    __yvf_nbuf_free(msdus);
    msdus = next;
  }
}

// One MPDU as the target writes it into a receive buffer.
struct Mpdu {
  uint16_t seq = 0;
  uint16_t ether_type = 0x0800;
  bool encrypted = false;
  bool mcast = false;
  bool first = true;
  bool last = true;
  uint64_t pn = 0;
  uint16_t length = 64;
  uint8_t mark = 0;  // the frame's byte 40, to tell frames apart
  uint8_t key_idx = 0;  // the index of the key the target decrypted with
};

class RxTest : public DataPathTest {
 protected:
  void SetUp() override {
    Bring();
    g_received.clear();
    vdev()->rx = Record;
    Partial();
    baseline_ = Accounted();
  }
  void TearDown() override {
    EXPECT_EQ(Accounted(), baseline_) << "a receive buffer was lost or freed twice";
    DataPathTest::TearDown();
  }
  htt_instance* htt() { return pdev()->htt_pdev; }
  htt_rx_ring_state& ring() { return htt()->rx_ring; }
  yvf_nbuf_pool* pool() { return HTCOsDevNbufPool(pdev()->osdev); }
  ULONG peer_id() { return ap_peer()->peer_ids[0]; }
  // Buffers posted plus buffers free in the pool.
  size_t Accounted() {
    return (size_t)ring().fill_cnt + QueryDepthSList(&pool()->FreeList) - TransportRefillsOwed();
  }

  // The ring in partial reorder offload; the peer's frames go through the replay check when `pn` is set.
  void Partial(bool pn = false) {
    htt_rx_detach(htt());
    htt()->rx_full_reorder_offload = 0;
    ASSERT_EQ(htt_rx_attach(htt()), 0);
    ap_peer()->rx_deliver_fn = pn ? ol_rx_pn_check_and_deliver : ol_rx_deliver;
  }
  void Full() {
    htt_rx_detach(htt());
    htt()->rx_full_reorder_offload = 1;
    ASSERT_EQ(htt_rx_attach(htt()), 0);
    ap_peer()->rx_deliver_fn = ol_rx_in_order_deliver;
  }
  void Authorize() { ol_txrx_peer_state_update(ap_peer(), OL_TXRX_PEER_STATE_AUTH); }

  static void Put32(PUCHAR p, ULONG v) { std::memcpy(p, &v, 4); }
  // Writes the frame and descriptor into a buffer whose descriptor starts at `desc`.
  static void WriteBuffer(PUCHAR desc, const Mpdu& m) {
    std::memset(desc, 0, HTT_RX_DESC_SIZE);
    Put32(desc + 4, (m.mcast ? 1u << 2 : 0));
    Put32(desc + 12, (ULONG)m.seq << 16 | (m.encrypted ? 1u << 13 | (ULONG)(m.key_idx & 3) << 30 : 0));
    Put32(desc + 16, (ULONG)m.pn);
    Put32(desc + 20, (ULONG)(m.pn >> 32) & 0xFFFF);
    Put32(desc + 24, m.length);
    Put32(desc + 52, (m.first ? 1u << 14 : 0) | (m.last ? 1u << 15 : 0));
    PUCHAR f = desc + HTT_RX_DESC_SIZE;
    std::memset(f, 0, m.length);
    f[0] = 0x08;
    f[1] = (UCHAR)(0x02 | (m.encrypted ? 0x40 : 0));  // from the distribution system
    std::memcpy(f + 4, kStaMac, 6);
    std::memcpy(f + 10, kBssid, 6);
    f[22] = (UCHAR)(m.seq << 4);
    f[23] = (UCHAR)(m.seq >> 4);
    f[30] = (UCHAR)(m.ether_type >> 8);
    f[31] = (UCHAR)m.ether_type;
    f[40] = m.mark;
  }
  // The next `mpdus.size()` buffers from the read index get these MPDUs.
  void Write(const std::vector<Mpdu>& mpdus) {
    auto* bufs = (yvf_nbuf_t*)ring().buf_array;
    for (size_t i = 0; i < mpdus.size(); i++) {
      WriteBuffer(yvf_nbuf_data(bufs[(ring().sw_rd_idx + i) & ring().size_mask]), mpdus[i]);
    }
  }

  struct Ind {
    ULONG tid = 0;
    std::vector<std::pair<uint8_t, uint8_t>> ranges;  // {status, MPDU count}
    int flush_start = -1, flush_end = 0, rel_start = -1, rel_end = 0;
    std::vector<uint8_t> fw;                          // firmware descriptor bytes, one per MSDU
    ULONG peer = 0xFFFFFFFF;                          // the access point's by default
  };
  void Indicate(const Ind& ind) {
    size_t ranges_at = ((ind.fw.size() + 51) / 4) * 4;
    std::vector<uint8_t> m(ranges_at + 4 * ind.ranges.size(), 0);
    ULONG peer = ind.peer == 0xFFFFFFFF ? peer_id() : ind.peer;
    ULONG w0 = HTT_T2H_MSG_TYPE_RX_IND | ind.tid << 8 | peer << 16;
    ULONG w1 = (ULONG)ind.ranges.size() << 24;
    if (ind.flush_start >= 0) w0 |= 1u << 13, w1 |= (ULONG)ind.flush_start | (ULONG)ind.flush_end << 6;
    if (ind.rel_start >= 0) w0 |= 1u << 14, w1 |= (ULONG)ind.rel_start << 12 | (ULONG)ind.rel_end << 18;
    Put32(m.data(), w0);
    Put32(m.data() + 4, w1);
    m[44] = (uint8_t)ind.fw.size();
    std::copy(ind.fw.begin(), ind.fw.end(), m.begin() + 48);
    for (size_t i = 0; i < ind.ranges.size(); i++) {
      m[ranges_at + 4 * i] = ind.ranges[i].first;
      m[ranges_at + 4 * i + 1] = ind.ranges[i].second;
    }
    Dispatch(m);
  }
  // The message through the HTT dispatcher, as HTC delivers it.
  void Dispatch(const std::vector<uint8_t>& m) {
    HTC_PACKET packet = {};
    packet.pNetBuf = __yvf_nbuf_alloc(pool(), 2048, 0, 4, 0);
    ASSERT_NE(packet.pNetBuf, nullptr);
    std::memcpy(yvf_nbuf_put_tail(packet.pNetBuf, (ULONG)m.size()), m.data(), m.size());
    packet.Status = A_OK;
    htt_t2h_msg_handler(htt(), &packet);
  }
  std::vector<uint8_t> Marks() {
    std::vector<uint8_t> out;
    for (const auto& r : g_received) out.push_back(r.bytes.size() > 40 ? r.bytes[40] : 0xFF);
    return out;
  }
  void AddBa(ULONG tid, ULONG window) { ol_rx_addba_handler(pdev(), peer_id(), tid, window, 0, 0); }

  size_t baseline_ = 0;
};

TEST_F(RxTest, ArraySizesFollowTheWindow) {
  const std::pair<ULONG, ULONG> sizes[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {4, 4}, {5, 8}, {8, 8},
                                           {9, 16}, {17, 32}, {33, 64}, {64, 64}, {200, 64}};
  for (auto [w, size] : sizes) EXPECT_EQ(ol_rx_reorder_array_size(w), size) << w;
}

TEST_F(RxTest, ReorderAfterABlockAckAgreementDeliversInSequenceOnRelease) {
  Authorize();
  AddBa(0, 8);
  // Three MPDUs arrive 2, 0, 1; nothing goes up until the target releases 0..3.
  Write({{.seq = 2, .mark = 2}, {.seq = 0, .mark = 0}, {.seq = 1, .mark = 1}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 3}}});
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);  // replenished at once
  Write({{.seq = 3, .mark = 3}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 0, .rel_end = 3});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0, 1, 2}));
  EXPECT_EQ(ap_peer()->tids_last_seq[0], 0u);
  // A flush with discard drops what is left (3); a flush release of an empty range delivers nothing.
  ol_rx_flush_handler(pdev(), peer_id(), 0, 3, 4, 1);
  ol_rx_flush_handler(pdev(), peer_id(), 0, 0, 8, 0);
  EXPECT_EQ(g_received.size(), 3u);
  EXPECT_EQ(g_received[0].tid, 0);
}

TEST_F(RxTest, FlushAndReleaseTakeTheirSlotsRange) {
  Authorize();
  struct Case {
    ULONG window, start, end;
    bool release;
    std::vector<uint8_t> taken;
  };
  const Case cases[] = {
      {8, 3, 5, true, {3, 4}},
      {8, 3, 3, true, {3, 4, 5, 6, 7, 0, 1, 2}},
      {8, 6, 0xFFFF, false, {6, 7, 0, 1, 2, 3, 4, 5}},  // end 0xFFFF: the whole array
      {1, 5, 5, false, {0}},                           // the built-in slot holds whatever sequence came
  };
  for (const auto& c : cases) {
    AddBa(1, c.window);
    g_received.clear();
    for (uint8_t s = 0; s < c.window; s++) {
      Write({{.seq = s, .mark = s}});
      Indicate({.tid = 1, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
    }
    if (c.release) {
      ol_rx_reorder_release_range(vdev(), ap_peer(), 1, c.start, c.end);
    } else {
      ol_rx_reorder_flush_range(vdev(), ap_peer(), 1, c.start, c.end, 0);
    }
    EXPECT_EQ(Marks(), c.taken) << c.window << " " << c.start << " " << c.end;
    EXPECT_EQ(ap_peer()->tids_next_rel_idx[1], c.end == 0xFFFF ? 0 : c.end);
    ol_rx_delba_handler(pdev(), peer_id(), 1);  // frees what is left
  }
}

TEST_F(RxTest, ErrorMpdusAreCountedOnceAndFreed) {
  Authorize();
  // Status 2 from a known peer: counted once per sequence number, never delivered.
  struct Case {
    uint16_t last, seq;
    ULONG verdict;
  };
  const Case dup[] = {{0, 7, 1}, {0x1000, 7, 1}, {5, 5, 4}, {2100, 5, 1}, {5, 6, 1}, {5, 4, 4}};
  for (const auto& c : dup) {
    ap_peer()->tids_last_cnt_seq[0] = c.last;
    EXPECT_EQ(ol_rx_dup_seq_check(pdev(), ap_peer(), 0, c.seq), c.verdict) << c.last << " " << c.seq;
  }
  ap_peer()->tids_last_cnt_seq[0] = 0;
  Write({{.seq = 5}, {.seq = 5}});
  Indicate({.tid = 0, .ranges = {{2, 2}}});
  EXPECT_EQ(ap_peer()->tids_last_cnt_seq[0], 5u);
  // An unknown peer's good MPDU and a TID outside the records go the same way.
  Write({{.seq = 9}, {.seq = 10}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .peer = 40});
  Indicate({.tid = 20, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
  // A frame the target no longer knows the sender of is counted against the host's peer of that address, which
  // is held only while counted.
  LONG refs = ap_peer()->ref_cnt;
  Write({{.seq = 12}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_PEER_INVALID, 1}}, .peer = 40});
  EXPECT_EQ(ap_peer()->tids_last_cnt_seq[0], 12u);
  EXPECT_EQ(ap_peer()->ref_cnt, refs);
  EXPECT_TRUE(g_received.empty());
}

// Another thread creating and deleting a second port (a station vdev of its own address and id) until it is told to
// stop and has done so at least 200 times: walks of the device's port list meet the links it rewrites.
class SecondPortChurn {
 public:
  static constexpr UCHAR kMac[6] = {0x02, 0x00, 0x00, 0x12, 0x34, 0x77};
  explicit SecondPortChurn(ol_txrx_pdev* pdev)
      : thread_([this, pdev] {
          while (!stop_.load() || rounds_.load() < 200) {
            ol_txrx_vdev* second = ol_txrx_vdev_attach(pdev, kMac, 5, 3);
            if (second != nullptr) ol_txrx_vdev_detach(second, nullptr, nullptr);
            rounds_++;
          }
        }) {}
  ~SecondPortChurn() {
    stop_ = true;
    vk::kernel::ExternalWaitScope joining;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  vk::kernel::Thread thread_;
};

// A frame from a peer the target no longer knows is matched to a port by the receiver address of its header copy.
// The address is the second port's, so the walk passes the first port and reads the links the churn rewrites, and
// may find the port a deletion is freeing.
TEST_F(RxTest, APeerInvalidFramesPortIsFoundWhileAnotherPortComesAndGoes) {
  {
    SecondPortChurn churn(pdev());
    for (int i = 0; i < 300; i++) {
      Write({{.seq = (uint16_t)(i & 0xFFF)}});
      // The descriptor's copy of the 802.11 header: a data frame to the second port.
      auto* bufs = (yvf_nbuf_t*)ring().buf_array;
      PUCHAR wh = yvf_nbuf_data(bufs[ring().sw_rd_idx & ring().size_mask]) + HTT_RX_DESC_WIFI_HDR;
      wh[0] = 0x08;
      std::memcpy(wh + 4, SecondPortChurn::kMac, 6);
      std::memcpy(wh + 10, kBssid, 6);
      Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_PEER_INVALID, 1}}, .peer = 40});
    }
  }
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
}

// The WoW group-key offload picks its station port from the same list. The first port's vap does not take the group
// key here, so the walk goes on past it; the second port has no vap and is passed over too.
TEST_F(RxTest, TheGroupKeyPortIsPickedWhileAnotherPortComesAndGoes) {
  ieee80211_vap* vap = dp_->port(0)->vap;
  ASSERT_NE(vap, nullptr);
  // The data path reads the flags on its own threads: they change as the driver changes them, interlocked.
  auto* flags = (LONG volatile*)&vap->iv_flags_ext2;
  const bool had = (InterlockedOr(flags, 0x40) & 0x40) != 0;
  ASSERT_EQ(pdev()->ctrl_pdev->txrx_pdev, pdev());
  int picked = 0;
  {
    SecondPortChurn churn(pdev());
    for (int i = 0; i < 300; i++) picked += ol_wow_get_gtk_vdev(pdev()->ctrl_pdev) != 0 ? 1 : 0;
  }
  if (!had) InterlockedAnd(flags, ~(LONG)0x40);
  EXPECT_EQ(picked, 0) << "no port takes the key: the default id 0";
  EXPECT_EQ(ol_wow_get_gtk_vdev(pdev()->ctrl_pdev), vdev()->vdev_id) << "the first port takes the key again";
}

TEST_F(RxTest, AFlushWithTheInvalidTidDropsItsMpdusAndKeepsTheRingInStep) {
  Authorize();
  // The target wrote both buffers: the first belongs to the refused indication, the second to the next one.
  Write({{.seq = 1, .mark = 1}, {.seq = 2, .mark = 2}});
  Indicate({.tid = OL_RX_INVALID_TID, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .flush_start = 0, .flush_end = 1});
  EXPECT_TRUE(Logged("got unexpected invalid TID"));
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 2, .rel_end = 3});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{2}));
}

TEST_F(RxTest, MoreMpdusThanBuffersPopsWhatIsPosted) {
  Authorize();
  // Five ranges of 255 MPDUs name more than the fill level posted: the handler stops at the empty ring, frees the
  // error MPDUs and fills the ring again.
  std::vector<std::pair<uint8_t, uint8_t>> ranges(5, {3, 255});
  Indicate({.tid = 0, .ranges = ranges});
  EXPECT_TRUE(g_received.empty());
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
}

TEST_F(RxTest, TestFramesAreStampedWithTheReceiveStatusWhileTheSwitchIsOn) {
  Authorize();
  ol_cvn_softc* scn = pdev()->ctrl_pdev;
  scn->chan_phy_err_cnt = 0x1234ABCD;
  scn->mib_rx_clear_count = 0x01020304;
  scn->mib_cycle_count = 0xA0B0C0D0;
  auto write = [&](uint16_t seq) {
    Write({{.seq = seq, .length = 100}});
    PUCHAR desc = yvf_nbuf_data(((yvf_nbuf_t*)ring().buf_array)[ring().sw_rd_idx]);
    desc[60] = 0x41;  // status byte 0
    PUCHAR f = desc + HTT_RX_DESC_SIZE;
    const uint8_t mark[4] = {0x12, 0x34, 0x00, 0x08};
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = 0x45;
    f[23] = 17;
    f[40] = f[41] = 0x77;
    f[42] = 0x90;
    std::memcpy(f + 54, mark, 4);
  };
  for (ULONG on : {1u, 0u}) {
    scn->test_stamp = on;
    g_received.clear();
    write((uint16_t)(on + 3));
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 0, .rel_end = 1});
    ASSERT_EQ(g_received.size(), 1u);
    const auto& b = g_received[0].bytes;
    if (!on) {
      EXPECT_EQ(b[40], 0x77);
      EXPECT_EQ(b[66], 0);
      continue;
    }
    EXPECT_EQ(b[40], 0);
    EXPECT_EQ(b[41], 0);
    EXPECT_EQ(b[66], 0x41);
    const uint8_t values[10] = {0xAB, 0xCD, 0x01, 0x02, 0x03, 0x04, 0xA0, 0xB0, 0xC0, 0xD0};
    EXPECT_EQ(0, std::memcmp(&b[76], values, 10));
    EXPECT_EQ(b[88], 0);
    EXPECT_EQ(b[89], 4);  // the sequence number, big-endian
  }
}

TEST_F(RxTest, TheReplayCheckDropsOldPacketNumbersPerTid) {
  Partial(true);
  Authorize();
  UCHAR key[8] = {}, pn[16] = {};
  ol_rx_sec_ind_handler(pdev(), peer_id(), 6, 1, key, pn);  // CCMP
  // PNs 10 (first: accepted unchecked), 11, 11 (replay), 9 (replay), 12; TID 1 keeps its own state.
  const std::pair<uint64_t, uint8_t> tid0[] = {{10, 1}, {11, 2}, {11, 3}, {9, 4}, {12, 5}};
  for (auto [p, mark] : tid0) {
    Write({{.seq = mark, .encrypted = true, .pn = p, .mark = mark}});
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = mark, .rel_end = mark + 1});
  }
  Write({{.seq = 0, .encrypted = true, .pn = 1, .mark = 9}});
  Indicate({.tid = 1, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 0, .rel_end = 1});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 5, 9}));
  EXPECT_TRUE(Logged("PN check failed - TID 0"));
  // A later security indication for WAPI primes every TID; one for CCMP clears the primes again.
  UCHAR wapi_pn[16] = {0x36, 0x5C};
  ol_rx_sec_ind_handler(pdev(), peer_id(), 7, 1, key, wapi_pn);
  const ULONG u = OL_RX_PN_SPACE_UCAST;
  for (ULONG t = 0; t < OL_TXRX_NUM_EXT_TIDS; t++) EXPECT_EQ(ap_peer()->tids_last_pn_valid[u][t], 1) << t;
  EXPECT_EQ(0, std::memcmp(ap_peer()->tids_last_pn[u][18], wapi_pn, 16));
  ol_rx_sec_ind_handler(pdev(), peer_id(), 6, 1, key, pn);
  for (ULONG t = 0; t < OL_TXRX_NUM_EXT_TIDS; t++) EXPECT_EQ(ap_peer()->tids_last_pn_valid[u][t], 0) << t;
}

// Unicast and group frames of one TID run under two keys with packet numbers of their own: neither key's frames
// are judged by the other's numbers, a list of both is checked frame by frame, and a group rekey starts only the
// group numbers over, so old unicast frames stay replays.
TEST_F(RxTest, UnicastAndGroupPacketNumbersAreKeptApart) {
  Partial(true);
  Authorize();
  UCHAR key[8] = {}, pn[16] = {};
  ol_rx_sec_ind_handler(pdev(), peer_id(), 6, 1, key, pn);
  ol_rx_sec_ind_handler(pdev(), peer_id(), 6, 0, key, pn);
  uint16_t seq = 0;
  auto hear = [&](std::vector<Mpdu> mpdus) {
    for (auto& m : mpdus) m.seq = seq++, m.encrypted = true;
    Write(mpdus);
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, (uint8_t)mpdus.size()}}, .rel_start = 0, .rel_end = 0});
  };
  for (uint8_t p = 20; p <= 24; p++) hear({{.pn = p, .mark = p}});
  hear({{.mcast = true, .pn = 5, .mark = 105}});  // group PN 5 after unicast PN 24
  // One release holding a unicast and a group MPDU: each against its own key's last number.
  AddBa(0, 8);
  Write({{.seq = 0, .encrypted = true, .pn = 25, .mark = 25}, {.seq = 1, .encrypted = true, .mcast = true, .pn = 6,
                                                                 .mark = 106}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 2}}, .rel_start = 0, .rel_end = 2});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{20, 21, 22, 23, 24, 105, 25, 106}));
  ol_rx_delba_handler(pdev(), peer_id(), 0);
  // The group key changes: its numbers start over; sniffed unicast frames 21..24 sent again stay replays.
  ol_rx_sec_ind_handler(pdev(), peer_id(), 6, 0, key, pn);
  g_received.clear();
  for (uint8_t p = 21; p <= 24; p++) hear({{.pn = p, .mark = p}});
  hear({{.mcast = true, .pn = 1, .mark = 101}});
  hear({{.pn = 26, .mark = 26}});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{101, 26}));
}

// WAPI keeps two pairwise keys side by side (indices 0 and 1) across a unicast rekey, each with packet numbers of
// its own: a frame under one is never judged by the other's numbers, a replay under either is dropped, and a
// new key at one index starts only that index over.
TEST_F(RxTest, WapiPairwiseKeysOfTheTwoIndicesKeepTheirOwnPacketNumbers) {
  Partial(true);
  Authorize();
  UCHAR key[8] = {}, pn0[16] = {0x21}, pn1[16] = {0x01};
  ol_rx_sec_ind_handler(pdev(), peer_id(), 7, 1, key, pn0, 0);
  ol_rx_sec_ind_handler(pdev(), peer_id(), 7, 1, key, pn1, 1);
  uint16_t seq = 0;
  auto hear = [&](uint8_t key_idx, uint64_t pn, uint8_t mark) {
    Write({{.seq = seq, .encrypted = true, .pn = pn, .mark = mark, .key_idx = key_idx}});
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = seq, .rel_end = seq + 1});
    seq++;
  };
  // {key index, PN, mark}: a station takes odd numbers only.
  const std::tuple<uint8_t, uint64_t, uint8_t> frames[] = {
      {0, 0x23, 1},  // fresh under key 0
      {1, 0x03, 2},  // fresh under key 1, though below key 0's last
      {0, 0x23, 3},  // key 0's replay
      {1, 0x03, 4},  // key 1's replay
      {1, 0x21, 5},  // fresh under key 1, though equal to key 0's first: not a replay of it
      {0, 0x25, 6},
  };
  for (auto [idx, pn, mark] : frames) hear(idx, pn, mark);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{1, 2, 5, 6}));
  // Key 1 is replaced: its numbers start over, key 0's stand.
  g_received.clear();
  ol_rx_sec_ind_handler(pdev(), peer_id(), 7, 1, key, pn1, 1);
  hear(1, 0x03, 7);
  hear(0, 0x25, 8);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{7}));
}

TEST_F(RxTest, TheTargetsPnFailuresDropTheirSlotsAndReleaseTheRest) {
  Authorize();
  AddBa(0, 8);
  for (uint8_t s = 4; s < 8; s++) {
    Write({{.seq = s, .mark = s}});
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  }
  const UCHAR failed[] = {6};
  ol_rx_pn_ind_handler(pdev(), peer_id(), 0, 4, 8, 1, failed);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{4, 5, 7}));
  // A range that wraps, with the failures listed by index rather than in the order of the walk: neither failed
  // MPDU may pass.
  g_received.clear();
  for (uint8_t s : {6, 7, 8, 9}) {
    Write({{.seq = s, .mark = s}});
    Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  }
  const UCHAR by_index[] = {0, 6};
  ol_rx_pn_ind_handler(pdev(), peer_id(), 0, 6, 2, 2, by_index);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{7, 9}));
}

TEST_F(RxTest, ThePrivacyExemptionFilter) {
  ol_txrx_peer* p = ap_peer();
  struct Case {
    const char* name;
    ULONG state;
    std::vector<ol_txrx_privacy_filter> filters;
    uint16_t ether_type;
    bool encrypted, mcast, key;
    ULONG drop_unenc, ucast_cipher;
    ULONG drop;
  };
  const Case cases[] = {
      {"unauthorized, no entries: EAPOL dropped", OL_TXRX_PEER_STATE_CONN, {}, 0x888E, false, false, false, 0, 0, 1},
      {"authorized, no entries", OL_TXRX_PEER_STATE_AUTH, {}, 0x0800, false, false, false, 0, 0, 0},
      {"EAPOL with a no-key entry before the key", OL_TXRX_PEER_STATE_CONN, {{0x888E, 1, 2}}, 0x888E, false, false,
       false, 1, 4, 0},
      {"EAPOL with a no-key entry after the key", OL_TXRX_PEER_STATE_CONN, {{0x888E, 1, 2}}, 0x888E, false, false,
       true, 1, 4, 1},
      {"EAPOL after a CCMP key on a station port", OL_TXRX_PEER_STATE_CONN, {{0x888E, 1, 2}}, 0x888E, false, false,
       true, 0, 6, 0},
      {"encrypted WAI", OL_TXRX_PEER_STATE_AUTH, {{0x88B4, 1, 2}}, 0x88B4, true, false, false, 0, 0, 1},
      {"always-entry, encrypted", OL_TXRX_PEER_STATE_AUTH, {{0x0800, 0, 0}}, 0x0800, true, false, false, 0, 0, 1},
      {"packet type must match", OL_TXRX_PEER_STATE_AUTH, {{0x0800, 0, 1}}, 0x0800, true, false, false, 0, 0, 0},
      {"drop_unenc, cipher none", OL_TXRX_PEER_STATE_AUTH, {}, 0x0800, false, false, false, 1, 0, 0},
      {"drop_unenc, cipher set", OL_TXRX_PEER_STATE_AUTH, {}, 0x0800, false, false, false, 1, 6, 1},
  };
  for (const auto& c : cases) {
    ol_txrx_peer_state_update(p, c.state);
    ol_txrx_set_privacy_filters(vdev(), c.filters.data(), (ULONG)c.filters.size());
    ol_txrx_set_drop_unenc(vdev(), c.drop_unenc);
    p->keyinstalled = c.key;
    p->security[OL_RX_SEC_UCAST].sec_type = p->security[OL_RX_SEC_MCAST].sec_type = c.ucast_cipher;
    yvf_nbuf_t b = __yvf_nbuf_alloc(pool(), 2048, 0, 8, 0);
    ASSERT_NE(b, nullptr);
    PUCHAR desc = yvf_nbuf_put_tail(b, HTT_RX_DESC_SIZE + 64);
    ASSERT_EQ(desc, (PUCHAR)htt_rx_msdu_desc_retrieve(htt(), b));
    WriteBuffer(desc, {.ether_type = c.ether_type, .encrypted = c.encrypted, .mcast = c.mcast});
    yvf_nbuf_pull_head(b, HTT_RX_DESC_SIZE);
    EXPECT_EQ(ol_rx_filter(vdev(), p, b, htt_rx_msdu_desc_retrieve(htt(), b)), c.drop) << c.name;
    __yvf_nbuf_free(b);
  }
}

TEST_F(RxTest, AnAmsduFollowsItsFirstMsdusVerdictAndSafeModeTrims) {
  Write({{.seq = 0, .ether_type = 0x0800, .last = false, .mark = 1},
         {.seq = 0, .ether_type = 0x888E, .first = false, .last = false, .mark = 2},
         {.seq = 0, .ether_type = 0x888E, .first = false, .mark = 3}});
  // The peer is not authorized: the IPv4 first MSDU is dropped, and its EAPOL siblings with it.
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 0, .rel_end = 1});
  EXPECT_TRUE(g_received.empty());
  ol_txrx_set_safemode(vdev(), 1);
  Write({{.seq = 1, .encrypted = true, .length = 100, .mark = 4}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 0, .rel_end = 1});
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].bytes.size(), 96u);
}

TEST_F(RxTest, ThePeersDeletionFreesItsWindowsAndDelbaReleasesAndFreesTheArray) {
  Authorize();
  AddBa(2, 16);
  AddBa(3, 8);
  for (uint8_t s = 0; s < 6; s++) {
    Write({{.seq = s, .mark = s}});
    Indicate({.tid = (ULONG)(s & 1 ? 2 : 3), .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  }
  // The end of TID 3's agreement hands up what its window held, in sequence.
  ol_rx_delba_handler(pdev(), peer_id(), 3);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{0, 2, 4}));
  g_received.clear();
  EXPECT_EQ(ap_peer()->tids_rx_reorder[3].array, &ap_peer()->tids_rx_reorder[3].base);
  EXPECT_EQ(ap_peer()->tids_next_rel_idx[3], 0xFFFF);
  // A second agreement for TID 2 replaces the window (and what it holds).
  AddBa(2, 32);
  EXPECT_EQ(ap_peer()->tids_rx_reorder[2].win_sz_mask, 31);
  Write({{.seq = 7}});
  Indicate({.tid = 2, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  // TearDown deletes the port: the peer goes with a frame in its window; nothing is delivered, nothing lost.
  dp_->DeletePort(0);
  Settle();
  EXPECT_TRUE(g_received.empty());
}

// An agreement ends while its window holds frames past the array's wrap and no release told the host where the
// window starts: they still go up in sequence (a later frame first would make the earlier ones replays).
TEST_F(RxTest, DelbaReleasesAWrappedWindowInSequence) {
  Authorize();
  AddBa(3, 8);
  for (uint8_t s : {8, 6, 9, 7}) {
    Write({{.seq = s, .mark = s}});
    Indicate({.tid = 3, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  }
  ASSERT_TRUE(g_received.empty());
  ol_rx_delba_handler(pdev(), peer_id(), 3);
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{6, 7, 8, 9}));
}

TEST_F(RxTest, InOrderIndicationsUnderFullReorderOffload) {
  Full();
  // Two frames by bus address; the second carries the firmware's MIC-error mark and is dropped.
  std::vector<yvf_nbuf_t> picked;
  for (ULONG i = 0; i < 3; i++) {
    yvf_nbuf_t b = htt_rx_hash_list_lookup(htt(), ring().paddrs_ring[i]);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(htt_rx_hash_list_insert(htt(), ring().paddrs_ring[i], b), 0);
    WriteBuffer(yvf_nbuf_data(b), {.seq = (uint16_t)i, .mark = (uint8_t)(10 + i)});
    picked.push_back(b);
  }
  auto message = [&](ULONG peer, bool offload, std::vector<std::pair<ULONG, uint8_t>> recs) {
    std::vector<uint8_t> m(8 + 8 * recs.size(), 0);
    Put32(m.data(), HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND | 5u << 8 | (offload ? 1u << 13 : 0) | peer << 16);
    m[6] = (uint8_t)recs.size();
    for (size_t i = 0; i < recs.size(); i++) {
      Put32(&m[8 + 8 * i], ring().paddrs_ring[recs[i].first]);
      m[12 + 8 * i] = 64;
      m[14 + 8 * i] = recs[i].second;  // firmware byte
    }
    Dispatch(m);
  };
  message(peer_id(), false, {{0, 0}, {1, 0x04}});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{10}));
  EXPECT_EQ(g_received[0].tid, 5);
  // An unknown peer's frames are freed.
  message(40, false, {{2, 0}});
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
  // A message naming a posted buffer and an address never posted fails whole; the buffer it used is replaced.
  std::vector<uint8_t> m(24, 0);
  Put32(m.data(), HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND | 5u << 8 | peer_id() << 16);
  m[6] = 2;
  Put32(&m[8], ring().paddrs_ring[3]);
  m[12] = 64;
  Put32(&m[16], 0xDEAD0000u);
  Dispatch(m);
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_EQ(ring().fill_cnt, (LONG)ring().fill_level);
}

// ----- Defragmentation -------------------------------------------------------------------------------------------------

// The parts one after another, in a buffer sized once.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  size_t n = 0;
  for (const auto& p : parts) n += p.size();
  std::vector<uint8_t> out(n);
  size_t at = 0;
  for (const auto& p : parts) {
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  return out;
}

class DefragTest : public RxTest {
 protected:
  struct Frag {
    uint16_t seq = 0;
    uint8_t no = 0;
    bool more = false;
    std::vector<uint8_t> body;   // behind the header: cipher header, payload, cipher trailer
    bool qos = false, order = false;
    uint8_t mark = 0;            // the payload's first byte when `body` is empty
    uint64_t pn = 0;             // decrypted by the hardware when set
  };
  // A fragment as the target hands it over (with its FCS) in the next posted buffer, then its FRAG_IND.
  void Send(const Frag& f, ULONG peer = 0xFFFFFFFF) {
    std::vector<uint8_t> hdr(24, 0);
    hdr[0] = f.qos ? 0x88 : 0x08;
    hdr[1] = (uint8_t)(0x02 | (f.more ? 0x04 : 0) | (f.order ? 0x80 : 0));
    std::memcpy(&hdr[4], kStaMac, 6);
    std::memcpy(&hdr[10], kBssid, 6);
    std::memcpy(&hdr[16], kGateway, 6);
    hdr[22] = (uint8_t)(f.seq << 4 | f.no);
    hdr[23] = (uint8_t)(f.seq >> 4);
    std::vector<uint8_t> qos;
    if (f.qos) qos = f.order ? std::vector<uint8_t>{0, 0, 0xA1, 0xA2, 0xA3, 0xA4} : std::vector<uint8_t>{0, 0};
    std::vector<uint8_t> body = f.body;
    if (body.empty()) {
      body.assign(40, 0);
      const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
      if (f.no == 0) std::memcpy(body.data(), snap, 8);
      body[8] = f.mark;
    }
    std::vector<uint8_t> frame = Cat({hdr, qos, body, {0xF1, 0xF2, 0xF3, 0xF4}});  // ends with the FCS
    auto* bufs = (yvf_nbuf_t*)ring().buf_array;
    PUCHAR desc = yvf_nbuf_data(bufs[ring().sw_rd_idx]);
    std::memset(desc, 0, HTT_RX_DESC_SIZE);
    Put32(desc + 4, 1u << 13);
    Put32(desc + 12, (ULONG)f.seq << 16 | (f.pn != 0 ? 1u << 13 : 0));
    Put32(desc + 16, (ULONG)f.pn);
    Put32(desc + 24, (ULONG)frame.size());
    Put32(desc + 52, 3u << 14);
    std::memcpy(desc + HTT_RX_DESC_SIZE, frame.data(), frame.size());
    std::vector<uint8_t> m(12, 0);
    ULONG id = peer == 0xFFFFFFFF ? peer_id() : peer;
    m[0] = HTT_T2H_MSG_TYPE_RX_FRAG_IND;
    m[2] = (uint8_t)id;
    m[3] = (uint8_t)(id >> 8);
    Dispatch(m);
  }
  void SetCipher(ULONG cipher, const uint8_t* michael = nullptr) {
    ap_peer()->security[OL_RX_SEC_UCAST].sec_type = cipher;
    if (michael != nullptr) std::memcpy(ap_peer()->security[OL_RX_SEC_UCAST].michael_key, michael, 8);
  }
};

TEST_F(DefragTest, FragmentsAreSortedJoinedAndDeliveredOnce) {
  Authorize();
  // 0, 2, then 1 (the last): joined in order, More Fragments and the fragment number cleared.
  Send({.seq = 7, .no = 0, .more = true, .mark = 10});
  Send({.seq = 7, .no = 2, .more = false, .mark = 12});
  EXPECT_TRUE(g_received.empty());
  Send({.seq = 7, .no = 1, .more = true, .mark = 11});
  Send({.seq = 7, .no = 1, .more = true, .mark = 11});  // after completion: a lone fragment waiting for company
  ASSERT_EQ(g_received.size(), 1u);
  const auto& f = g_received[0].bytes;
  ASSERT_EQ(f.size(), 24u + 3 * 40);
  EXPECT_EQ(f[1] & 0x04, 0);
  EXPECT_EQ(f[22] & 0x0F, 0);
  EXPECT_EQ(f[24 + 8], 10);
  EXPECT_EQ(f[24 + 40 + 8], 11);
  EXPECT_EQ(f[24 + 80 + 8], 12);
  // A repeated fragment is freed; a fragment of another sequence number discards what was stored.
  Send({.seq = 8, .no = 0, .more = true, .mark = 20});
  Send({.seq = 8, .no = 0, .more = true, .mark = 21});
  Send({.seq = 9, .no = 1, .more = false, .mark = 31});  // lands in the same built-in slot
  EXPECT_TRUE(Logged("seq number mismatch"));
  Send({.seq = 9, .no = 0, .more = true, .mark = 30});
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[1].bytes[24 + 8], 30);
  EXPECT_EQ(g_received[1].bytes[24 + 40 + 8], 31);
  // An unfragmented frame goes straight through; so do fragments of an unknown peer: freed.
  Send({.seq = 10, .mark = 40});
  Send({.seq = 11, .no = 0, .more = true}, 40);
  EXPECT_EQ(g_received.size(), 3u);
  ol_rx_frag_flush(htt(), ap_peer(), 0, 0);  // the waiting fragment 1 of sequence 7
}

TEST_F(DefragTest, CipherHeadersComeOffAndTheMichaelMicIsChecked) {
  Authorize();
  // CCMP: an 8-byte header with the ExtIV bit, an 8-byte MIC.
  SetCipher(6);
  std::vector<uint8_t> ccmp(8, 0);
  ccmp[3] = 0x20;
  const std::vector<uint8_t> snap = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  std::vector<uint8_t> body = Cat({ccmp, snap, {0x55}, std::vector<uint8_t>(8, 0xEE)});  // the MIC last
  Send({.seq = 1, .no = 0, .more = false, .body = body, .pn = 1});
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].bytes.size(), 24u + 9);
  EXPECT_EQ(g_received[0].bytes[32], 0x55);
  Send({.seq = 2, .no = 0, .more = false, .body = body, .pn = 1});  // a replayed packet number
  EXPECT_TRUE(Logged("PN Check failed"));
  body[3] = 0;  // no ExtIV
  Send({.seq = 2, .no = 0, .more = false, .body = body, .pn = 2});
  EXPECT_TRUE(Logged("CCMP demic failed"));
  EXPECT_EQ(g_received.size(), 1u);

  // TKIP: the Michael MIC over the joined frame, checked and removed; a wrong one drops the frame.
  const uint8_t key[8] = {0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78};
  SetCipher(4, key);
  auto tkip_body = [&](const std::vector<uint8_t>& data, bool good) {
    std::vector<uint8_t> iv(8, 0);
    iv[3] = 0x20;
    // The MIC of the frame as the station sees it: destination (address 1) and source (address 3, from DS).
    std::vector<uint8_t> mic_hdr(16, 0);
    std::memcpy(mic_hdr.data(), kStaMac, 6);
    std::memcpy(mic_hdr.data() + 6, kGateway, 6);
    std::vector<uint8_t> covered = Cat({mic_hdr, data});
    std::vector<uint8_t> mic(8);
    michael_raw(key, covered.data(), covered.size(), mic.data());
    if (!good) mic[0] ^= 1;
    return Cat({iv, data, mic, std::vector<uint8_t>(4, 0xCC)});  // the ICV last
  };
  std::vector<uint8_t> data = Cat({snap, {0x66}});
  Send({.seq = 3, .no = 0, .more = false, .body = tkip_body(data, true), .pn = 3});
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[1].bytes.size(), 24u + 9);
  Send({.seq = 4, .no = 0, .more = false, .body = tkip_body(data, false), .pn = 4});
  EXPECT_TRUE(Logged("TKIP demic failed"));
  EXPECT_EQ(g_received.size(), 2u);
}

TEST_F(DefragTest, TheQosControlFieldIsStripped) {
  Authorize();
  Send({.seq = 1, .no = 0, .more = false, .qos = true, .order = true, .mark = 7});
  Send({.seq = 2, .no = 0, .more = false, .qos = true, .mark = 8});
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].bytes.size(), 24u + 40);
  EXPECT_EQ(g_received[0].bytes[0], 0x08);
  EXPECT_EQ(g_received[0].bytes[24 + 8], 7);
  EXPECT_EQ(g_received[1].bytes.size(), 24u + 40);
  const std::pair<std::vector<uint8_t>, ULONG> lengths[] = {
      {{0x08, 0x00}, 24}, {{0x08, 0x03}, 30}, {{0x88, 0x00}, 26}, {{0x88, 0x80}, 30}, {{0x88, 0x83}, 36}};
  for (const auto& [fc, len] : lengths) {
    uint8_t wh[2] = {fc[0], fc[1]};
    EXPECT_EQ(ol_rx_defrag_hdrlen(wh), len);
  }
}

// Fragments of one frame must come under one key, one after another: a plaintext fragment slipped in (the port
// letting unencrypted frames through) or a fragment whose packet number does not follow its predecessor's (one sent
// under an earlier key, replayed across a rekey) drops the whole frame.
TEST_F(DefragTest, FragmentsOfOneFrameCarryConsecutivePacketNumbers) {
  Authorize();
  SetCipher(6);
  vdev()->drop_unenc = 0;
  std::vector<uint8_t> ccmp(8, 0);
  ccmp[3] = 0x20;
  auto body = [&](uint8_t mark) { return Cat({ccmp, {mark}, std::vector<uint8_t>(8, 0xEE)}); };
  struct Case {
    const char* what;
    uint64_t pn0, pn1;
    bool delivered;
  };
  const Case cases[] = {
      {"consecutive", 10, 11, true},
      {"second fragment in the clear", 20, 0, false},
      {"a gap (a fragment of another key)", 30, 32, false},
  };
  uint16_t seq = 1;
  for (const Case& c : cases) {
    g_received.clear();
    Send({.seq = seq, .no = 0, .more = true, .body = body(1), .pn = c.pn0});
    Send({.seq = seq, .no = 1, .more = false, .body = body(2), .pn = c.pn1});
    EXPECT_EQ(g_received.size(), c.delivered ? 1u : 0u) << c.what;
    seq++;
  }
  EXPECT_TRUE(Logged("fragment PN mismatch"));
}

// Fragments wait in the reorder slot of their sequence number, where whole MPDUs wait for their release too: the two
// never share a slot, or a lone fragment would go up as a frame, or a whole MPDU be joined to a fragment or freed
// with them.
TEST_F(DefragTest, FragmentsAndWholeMpdusNeverShareASlot) {
  Authorize();
  // A fragment waits in the built-in slot; a whole MPDU arrives and is released: only the MPDU goes up.
  Send({.seq = 7, .no = 0, .more = true, .mark = 70});
  Write({{.seq = 8, .mark = 8}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}, .rel_start = 8, .rel_end = 9});
  EXPECT_EQ(Marks(), (std::vector<uint8_t>{8}));
  Send({.seq = 7, .no = 1, .more = false, .mark = 71});  // the rest of the abandoned frame waits alone
  EXPECT_EQ(g_received.size(), 1u);
  ol_rx_frag_flush(htt(), ap_peer(), 0, 7);
  // A release or flush of the range a waiting fragment is in frees it: its frame can no longer be completed.
  Send({.seq = 9, .no = 0, .more = true, .mark = 90});
  Indicate({.tid = 0, .rel_start = 9, .rel_end = 10});
  Send({.seq = 10, .no = 0, .more = true, .mark = 100});
  Indicate({.tid = 0, .flush_start = 10, .flush_end = 11});
  Send({.seq = 11, .no = 0, .more = true, .mark = 110});
  ol_rx_pn_ind_handler(pdev(), peer_id(), 0, 11, 12, 0, nullptr);
  EXPECT_EQ(g_received.size(), 1u);
  EXPECT_EQ(ap_peer()->tids_rx_reorder[0].base.head, nullptr);
  // A whole MPDU waits in a block-ack window; the last fragment of its sequence number arrives: it is not joined
  // to the MPDU, and the MPDU is released whole.
  g_received.clear();
  AddBa(0, 8);
  Write({{.seq = 3, .mark = 3}});
  Indicate({.tid = 0, .ranges = {{HTT_RX_IND_MPDU_STATUS_OK, 1}}});
  Send({.seq = 3, .no = 1, .more = false, .mark = 31});
  Send({.seq = 3, .no = 0, .more = false, .mark = 30});  // a whole frame through the fragment path goes up at once
  ol_rx_frag_flush(htt(), ap_peer(), 0, 3);             // a fragment flush leaves whole MPDUs alone
  ol_rx_reorder_release_range(vdev(), ap_peer(), 0, 3, 4);
  ASSERT_EQ(g_received.size(), 2u);
  EXPECT_EQ(g_received[0].bytes[24 + 8], 30);
  EXPECT_EQ(g_received[1].bytes.size(), 64u);
  EXPECT_EQ(g_received[1].bytes[40], 3);
}

TEST(DefragMichael, TheAnnexFrameAndTheChain) {
  // The annex TKIP frame: its MIC over destination, source, priority 0 and the MSDU.
  const char* msdu_hex =
      "aaaa03000000080045000054000040004001a555c0a80a02c0a80a0108003ab000000000cd4c05000000000008090a0b0c0d0e0f1011"
      "12131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637";
  std::vector<uint8_t> frame(24, 0);
  const uint8_t da[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x08}, sa[6] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  frame[0] = 0x08;
  std::memcpy(&frame[4], da, 6);
  std::memcpy(&frame[10], sa, 6);
  for (const char* p = msdu_hex; p[0] != 0 && p[1] != 0; p += 2) {
    frame.push_back((uint8_t)std::stoul(std::string(p, 2), nullptr, 16));
  }
  wbuf buf = {};
  buf.type = WBUF_NONE;
  buf.head = buf.data = frame.data();
  buf.length = buf.size = (ULONG)frame.size();
  const uint8_t key[8] = {0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78};
  uint8_t mic[8];
  ASSERT_EQ(ol_rx_michael_mic(key, &buf, 24, (ULONG)frame.size() - 24, mic), 1u);
  const uint8_t expected[8] = {0x68, 0x81, 0xa3, 0xf3, 0xd6, 0x48, 0xd0, 0x3c};
  EXPECT_EQ(0, std::memcmp(mic, expected, 8));
  EXPECT_EQ(ol_rx_michael_mic(key, &buf, 24, (ULONG)frame.size(), mic), 0u) << "data running past the frame";
}

// ----- Monitor mode ----------------------------------------------------------------------------------------------------

struct MonitorSeen {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<MP_RX_METADATA> metadata;
};
VOID MonitorIndicate(PVOID handle, yvf_nbuf_t frame, const MP_RX_METADATA* md) {
  auto* seen = (MonitorSeen*)handle;
  seen->frames.emplace_back(yvf_nbuf_data(frame), yvf_nbuf_data(frame) + yvf_nbuf_len(frame));
  seen->metadata.push_back(*md);
  __yvf_nbuf_free(frame);
}
const MP_PORT_RX_OPS kMonitorOps = {nullptr, nullptr, MonitorIndicate};

TEST(MonitorMetadata, RateAndPhyModeByPreambleKind) {
  struct Case {
    const char* name;
    ULONG rate, freq, rssi;
    ULONG kbps, phy;
    LONG dbm;
  };
  const Case cases[] = {
      {"OFDM code 0xB at 5180", 0x0 | 0xB << 4, 5180, 60, 6000, 1, -36},
      {"OFDM code 3 at 2412", 0x0 | 0x3 << 4, 2412, 96, 12000, 3, 0},
      {"CCK code 10", 0x1 | 10 << 4, 2412, 50, 2000, 2, -46},
      {"CCK code 12", 0x1 | 12 << 4, 2412, 50, 11000, 2, -46},
      {"HT MCS 23, 40 MHz, short GI", 0x2 | 1u << 11 | 23u << 16 | 1u << 23, 2437, 70, 450000, 12, -26},
      {"HT MCS 7, 20 MHz at 5 GHz", 0x2 | 7u << 16, 5200, 70, 65000, 7, -26},
      {"HT MCS 31", 0x2 | 31u << 16, 2437, 70, 0, 0, -26},
      {"fixed", 0x3, 2412, 70, 54000, 1, -26},
      {"unknown kind", 0x7, 2412, 70, 0, 0, -26},
  };
  for (const auto& c : cases) {
    htt_rx_mon_status st = {};
    st.rate = c.rate;
    st.chan_freq = c.freq;
    st.rssi = c.rssi;
    st.tsf = 0x123456789ull;
    MP_RX_METADATA md;
    ol_rx_monitor_metadata(nullptr, &st, &md);
    EXPECT_EQ(md.RateKbps, c.kbps) << c.name;
    EXPECT_EQ(md.PhyMode, c.phy) << c.name;
    EXPECT_EQ(md.RssiDbm, c.dbm) << c.name;
    EXPECT_EQ(md.ChannelMhz, c.freq) << c.name;
    EXPECT_EQ(md.Timestamp, 0x123456789ull) << c.name;
  }
}

// The station port in monitor mode: what the monitor port is given lands in `seen`.
class RxMonitorTest : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    host::StationPort* port = dp_->port(0);
    port->view().RxHandle = &seen;
    port->view().RxOps = &kMonitorOps;
    ASSERT_EQ(ol_txrx_set_monitor_mode_vap(pdev(), vdev()), 0u);
    vdev()->monitor_callback = osif_rx_monitor;
  }
  void TearDown() override {
    EXPECT_TRUE(g_received.empty());
    ol_txrx_set_monitor_mode_vap(pdev(), nullptr);
    RxTest::TearDown();
  }
  MonitorSeen seen;
};

TEST_F(RxMonitorTest, TheMonitorPortGetsErrorMpdusRebuiltWithTheirStatus) {
  // Gate closed: the rebuilt frame is freed unseen.
  Write({{.seq = 1, .length = 64, .mark = 1}});
  Indicate({.tid = 0, .ranges = {{5, 1}}});
  EXPECT_TRUE(seen.frames.empty());
  // Gate open: an MPDU of an unknown peer reaches the monitor port whole, less its FCS.
  adapter()->MonitorGate = 1;
  ol_txrx_set_curchan(pdev(), 2462);
  Write({{.seq = 2, .length = 64, .mark = 2}});
  Indicate({.tid = 0, .ranges = {{5, 1}}, .peer = 40});
  ASSERT_EQ(seen.frames.size(), 1u);
  EXPECT_EQ(seen.frames[0].size(), 60u);
  EXPECT_EQ(seen.frames[0][40], 2);
  EXPECT_EQ(seen.metadata[0].ChannelMhz, 2462u);
  EXPECT_EQ(adapter()->MonitorGate, 1);
  // An MPDU in two buffers reaches the monitor port as one frame; no buffer of it is lost.
  Write({{.seq = 3, .last = false, .length = 64, .mark = 3}, {.seq = 3, .first = false, .length = 64, .mark = 4}});
  Indicate({.tid = 0, .ranges = {{5, 1}}, .peer = 40});
  ASSERT_EQ(seen.frames.size(), 2u);
  ASSERT_EQ(seen.frames[1].size(), 124u);
  EXPECT_EQ(seen.frames[1][40], 3);
  EXPECT_EQ(seen.frames[1][64 + 40], 4);
}

// A decapsulated MPDU is rebuilt for the monitor port from the 802.11 header and the subframe headers the
// descriptors kept, each MSDU's Ethernet header dropped and A-MSDU subframes padded to 4 bytes.
TEST_F(RxMonitorTest, TheMonitorPortGetsDecapsulatedMpdusRebuilt) {
  adapter()->MonitorGate = 1;
  struct Case {
    bool amsdu;
    std::vector<uint16_t> lengths;  // of each MSDU's buffer, Ethernet header included
    size_t size;                    // of the rebuilt frame; 0: none
  };
  const Case cases[] = {
      {false, {64}, 26 + 8 + 50},
      {true, {63, 64}, 26 + 22 + 49 + 1 + 22 + 50},  // the first subframe padded to 4 bytes
      {false, {12}, 0},                              // shorter than its Ethernet header
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    seen.frames.clear();
    std::vector<Mpdu> mpdus;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      mpdus.push_back({.seq = 7, .first = i == 0, .last = i + 1 == c.lengths.size(), .length = c.lengths[i],
                       .mark = (uint8_t)(0x40 + i)});
    }
    Write(mpdus);
    auto* bufs = (yvf_nbuf_t*)ring().buf_array;
    for (size_t i = 0; i < mpdus.size(); i++) {
      PUCHAR desc = yvf_nbuf_data(bufs[(ring().sw_rd_idx + i) & ring().size_mask]);
      Put32(desc + 32, 2u << 8);  // decapsulated to Ethernet
      PUCHAR wh = desc + HTT_RX_DESC_WIFI_HDR;
      wh[0] = 0x88;  // QoS data
      std::memcpy(wh + 4, kStaMac, 6);
      wh[24] = c.amsdu ? 0x80 : 0;
      for (int b = 0; b < 22; b++) wh[28 + b] = (uint8_t)(0xA0 + 0x10 * i + b);
    }
    Indicate({.tid = 0, .ranges = {{5, 1}}, .peer = 40});
    if (c.size == 0) {
      EXPECT_TRUE(seen.frames.empty());
      continue;
    }
    ASSERT_EQ(seen.frames.size(), 1u);
    const auto& f = seen.frames[0];
    ASSERT_EQ(f.size(), c.size);
    EXPECT_EQ(f[0], 0x88);
    EXPECT_EQ(f[24], c.amsdu ? 0x80 : 0);
    size_t at = 26;
    for (size_t i = 0; i < c.lengths.size(); i++) {
      const size_t sub = c.amsdu ? 22 : 8;
      EXPECT_EQ(f[at], 0xA0 + 0x10 * i);
      EXPECT_EQ(f[at + sub - 1], 0xA0 + 0x10 * i + sub - 1);
      EXPECT_EQ(f[at + sub + 40 - 14], 0x40 + i);  // the mark at byte 40 of the MSDU's buffer
      at += (sub + c.lengths[i] - 14 + 3) & ~size_t{3};
    }
  }
}


// The protocol analyser's tree counts each frame at every node its headers lead to. Its nodes hold their children's
// keys for the walk; every protocol must still reach its own node, the first child added included, and a frame of
// no known type, or too short for the next classifier, must stop where the tree does.
TEST_F(RxTest, ProtocolAnalyserCountsEachFrameAtTheNodesOfItsHeaders) {
  ol_txrx_prot_an* root = pdev()->prot_an_rx_sent;
  ASSERT_NE(root, nullptr);
  auto child = [](ol_txrx_prot_an* node, const char* name) -> ol_txrx_prot_an* {
    for (ol_txrx_prot_an* c = node->children; c != nullptr; c = c->next) {
      if (std::strcmp(c->name, name) == 0) return c;
    }
    return nullptr;
  };
  ol_txrx_prot_an* ipv4 = child(root, "IPv4");
  ASSERT_NE(ipv4, nullptr);
  ol_txrx_prot_an* nodes[] = {root, child(root, "ARP"), child(root, "IPv6"), ipv4, child(ipv4, "TCP"),
                              child(ipv4, "UDP"), child(ipv4, "ICMP")};
  for (ol_txrx_prot_an* n : nodes) ASSERT_NE(n, nullptr);
  struct Case {
    const char* what;
    uint16_t ether_type;
    uint8_t ip_protocol;
    ULONG length;
    std::vector<ULONG> counted;  // root, ARP, IPv6, IPv4, TCP, UDP, ICMP
  };
  const Case cases[] = {
      {"ARP, the first child added", 0x0806, 0, 60, {1, 1, 0, 0, 0, 0, 0}},
      {"IPv6", 0x86DD, 0, 60, {1, 0, 1, 0, 0, 0, 0}},
      {"IPv4 TCP, the first of its node's children", 0x0800, 6, 60, {1, 0, 0, 1, 1, 0, 0}},
      {"IPv4 UDP", 0x0800, 17, 60, {1, 0, 0, 1, 0, 1, 0}},
      {"IPv4 ICMP, the last added", 0x0800, 1, 60, {1, 0, 0, 1, 0, 0, 1}},
      {"IPv4 of an unknown protocol", 0x0800, 47, 60, {1, 0, 0, 1, 0, 0, 0}},
      {"IPv4 too short for its protocol byte", 0x0800, 17, 24, {1, 0, 0, 1, 0, 0, 0}},
      {"an unknown type", 0x1234, 0, 60, {1, 0, 0, 0, 0, 0, 0}},
      {"too short for a type", 0x0800, 0, 13, {1, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG before[7];
    for (int i = 0; i < 7; i++) before[i] = nodes[i]->count;
    std::vector<UCHAR> frame(60, 0);
    frame[12] = (UCHAR)(c.ether_type >> 8);
    frame[13] = (UCHAR)c.ether_type;
    frame[14 + 9] = c.ip_protocol;
    ol_txrx_prot_an_walk(root, frame.data(), c.length);
    for (int i = 0; i < 7; i++) EXPECT_EQ(nodes[i]->count - before[i], c.counted[i]) << nodes[i]->name;
  }
}

}  // namespace
}  // namespace vk::test
