// The packet log: enabling the firmware and the data path's subscriptions, pausing by reading, sizes, the ring and
// its reader across the wrap, and the transmit processors.
#include <algorithm>
#include <list>
#include <random>

#include "diag/pktlog.h"
#include "tests/diag/diag_world.h"

namespace {

using diagtest::Bytes;

// The subscribers on the data-path device's list of an event (a list closed into a loop counts past 8).
size_t Subscribers(ol_txrx_pdev* pdev, ULONG event) {
  size_t n = 0;
  for (wdi_event_subscribe* s = pdev->wdi_event_list[event - WDI_EVENT_BASE]; s != nullptr && n <= 8; s = s->priv_next) {
    n++;
  }
  return n;
}

// A target's packet-log message.
Bytes Message(uint16_t type, uint32_t ts, const Bytes& payload, uint16_t flags = 0, int size = -1) {
  Bytes b;
  diagtest::Put32(b, flags);
  diagtest::Put32(b, type | (uint32_t)(size < 0 ? payload.size() : (size_t)size) << 16);
  diagtest::Put32(b, ts);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

class PacketLog : public diagtest::DiagWorld {
 protected:
  void SetUp() override {
    DiagWorld::SetUp();
    pktlog_tables_install();
    scn_->pl_dev = pdev_->pl_dev;
    pktlog_dev_set_scn(scn_);
    ASSERT_EQ(g_pktlog_attach_ops->attach(scn_), STATUS_SUCCESS);
    pl_ = scn_->pl_dev->pl_info;
    NdisAllocateSpinLock(&scn_->scn_lock);
    NdisAllocateSpinLock(&scn_->radio.ic_vap_lock);
  }
  void TearDown() override {
    g_pktlog_attach_ops->detach(scn_);
    scn_->radio.ic_vap_list.tqh_first = nullptr;
    for (auto& v : vdevs_) scn_->vap_by_vdev[v->vdev_id] = nullptr;
    for (auto& v : vdevs_) free(v);
    NdisFreeSpinLock(&scn_->scn_lock);
    NdisFreeSpinLock(&scn_->radio.ic_vap_lock);
    for (yvf_nbuf_t b : nbufs_) __yvf_nbuf_free(b);
    pdev_->tx_desc.array = nullptr;
    pdev_->tx_desc.pool_size = 0;
    DiagWorld::TearDown();
  }

  // A target's message as the data path hands it to the subscribers of its event.
  void Send(ULONG event, const Bytes& msg) {
    pktlog_msg_view view{msg.data(), (ULONG)msg.size()};
    wdi_event_handler(event, pdev_, &view);
  }
  // A network buffer of the rig's pool holding `data` behind `headroom` bytes (freed on teardown).
  yvf_nbuf_t Buffer(const Bytes& data, ULONG headroom = 0) {
    yvf_nbuf_t b = __yvf_nbuf_alloc(hif_->pool(), 2048, headroom, 0, 0);
    EXPECT_NE(b, nullptr);
    if (b == nullptr) return nullptr;
    PUCHAR p = yvf_nbuf_put_tail(b, (ULONG)data.size());
    std::memcpy(p, data.data(), data.size());
    nbufs_.push_back(b);
    return b;
  }
  // A vap of the offload device with its firmware vdev, as the vdev create leaves it: on the radio's vap list and in
  // the device's vdev map, with its beacon buffer (the 802.11 header) when one is given.
  void Vdev(UCHAR id, const Bytes& mac, const Bytes& beacon = {}) {
    auto* cv = (cvn_vap*)calloc(1, sizeof(cvn_vap));
    cv->iv.iv_ic = &scn_->radio;
    cv->cvn_scn = scn_;
    KeInitializeEvent(&cv->event_refs_gone, NotificationEvent, FALSE);
    std::memcpy(cv->iv.iv_myaddr, mac.data(), 6);
    cv->vdev_id = id;
    cv->ready = 1;
    if (!beacon.empty()) {
      beacons_.push_back(beacon);
      bufs_.push_back(std::make_unique<mgmt_buf>());
      bufs_.back()->data = beacons_.back().data();
      bufs_.back()->length = (ULONG)beacon.size();
      cv->beacon_buf = bufs_.back().get();
    }
    cv->iv.iv_next = scn_->radio.ic_vap_list.tqh_first;
    scn_->radio.ic_vap_list.tqh_first = &cv->iv;
    scn_->vap_by_vdev[id] = cv;
    vdevs_.push_back(cv);
  }
  // The data path's transmit descriptor pool of `n` descriptors, all free (each free one's first word links the next).
  void DescriptorPool(USHORT n) {
    descs_.assign(n, ol_tx_desc{});
    headers_.assign(n, Bytes(8, 0));
    for (USHORT i = 0; i < n; i++) {
      descs_[i].htt_desc = headers_[i].data();
      if (i + 1 < n) descs_[i].u.next_free = &descs_[i + 1];
    }
    pdev_->tx_desc.array = descs_.data();
    pdev_->tx_desc.pool_size = n;
  }
  // Descriptor `id` in use for `frame`, its transmit header `header`.
  void UseDescriptor(USHORT id, const Bytes& frame, const Bytes& header) {
    headers_[id] = header;
    descs_[id].u.frame = Buffer(frame);
    descs_[id].htt_desc = headers_[id].data();  // the assignment may have moved the bytes
    descs_[id].in_use = 1;
  }
  // Everything the reader returns (header read first, which pauses), and the data alone.
  Bytes ReadData() {
    Bytes out((size_t)pl_->buffer_size);
    ULONG needed = 0, written = 0;
    EXPECT_EQ(g_pktlog_tool_ops->read_data(scn_, out.data(), (ULONG)out.size(), &needed, &written), STATUS_SUCCESS);
    out.resize(written);
    return out;
  }
  struct Rec {
    uint16_t type;
    uint32_t ts;
    Bytes payload;
  };
  static std::vector<Rec> Parse(const Bytes& data) {
    std::vector<Rec> out;
    size_t i = 0;
    while (i + 12 <= data.size()) {
      uint16_t size = (uint16_t)(data[i + 6] | data[i + 7] << 8);
      Rec r{(uint16_t)(data[i + 4] | data[i + 5] << 8),
            (uint32_t)(data[i + 8] | data[i + 9] << 8 | data[i + 10] << 16 | (uint32_t)data[i + 11] << 24), {}};
      if (i + 12 + size > data.size()) break;
      r.payload.assign(data.begin() + (long)i + 12, data.begin() + (long)(i + 12 + size));
      out.push_back(r);
      i += 12 + size;
    }
    return out;
  }
  LONG Offset(int which) { return (LONG)(pl_->buf[8 + 4 * which] | pl_->buf[9 + 4 * which] << 8 |
                                         pl_->buf[10 + 4 * which] << 16 | (ULONG)pl_->buf[11 + 4 * which] << 24); }

  ath_pktlog_info* pl_ = nullptr;
  std::vector<yvf_nbuf_t> nbufs_;
  std::vector<ol_tx_desc> descs_;
  std::vector<Bytes> headers_;
  std::vector<cvn_vap*> vdevs_;
  std::list<Bytes> beacons_;
  std::vector<std::unique_ptr<mgmt_buf>> bufs_;
};

TEST_F(PacketLog, StartingSubscribesTheRequestedEventsAndTellsTheFirmware) {
  struct Case {
    ULONG mask;
    std::vector<ULONG> events;
    ULONG fw_mask;
  };
  const Case cases[] = {
      {0, {256, 257, 258, 259, 260}, 0xF},
      {1, {256}, 2},
      {2, {257, 258}, 1},
      {0xC, {259, 260}, 0xC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    target_->frames.clear();
    ASSERT_EQ(pktlog_start_logging(scn_, c.mask), STATUS_SUCCESS);
    for (ULONG e = 256; e <= 260; e++) {
      bool wanted = std::find(c.events.begin(), c.events.end(), e) != c.events.end();
      EXPECT_EQ(Subscribers(pdev_, e), wanted ? 1u : 0u) << e;
    }
    auto cmds = Commands(WMI_PDEV_PKTLOG_ENABLE_CMDID);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(cmds[0].valid);
    EXPECT_EQ(Words(cmds[0]), (std::vector<ULONG>{0x00A50008, 0, c.fw_mask}));
    // A second start while logging changes nothing.
    ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
    EXPECT_EQ(Commands(WMI_PDEV_PKTLOG_ENABLE_CMDID).size(), 1u);
    EXPECT_EQ((ULONG)pl_->state_mask, c.mask == 0 ? PKTLOG_DEFAULT_MASK : c.mask);
    ASSERT_EQ(g_pktlog_tool_ops->stop(scn_), STATUS_SUCCESS);
    auto off = Commands(WMI_PDEV_PKTLOG_DISABLE_CMDID);
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(Words(off[0]), (std::vector<ULONG>{0x00A60004, 0}));
    for (ULONG e = 256; e <= 260; e++) EXPECT_EQ(Subscribers(pdev_, e), 0u);
    EXPECT_EQ(pl_->buf, nullptr);
  }
  EXPECT_EQ(g_pktlog_tool_ops->stop(scn_), STATUS_SUCCESS);
  EXPECT_TRUE(diagtest::Logged("pktlog already stopped"));
}

TEST_F(PacketLog, AStartTheFirmwareRefusedLeavesEachSubscriberOnItsListOnce) {
  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_NIC_SHUTDOWN);  // the WMI channel refuses commands
  EXPECT_EQ(pktlog_start_logging(scn_, 1), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(diagtest::Logged("Device cannot be enabled, pktlog_enable"));
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_NIC_SHUTDOWN);
  ASSERT_EQ(pktlog_start_logging(scn_, 3), STATUS_SUCCESS);
  for (ULONG e = 256; e <= 258; e++) EXPECT_EQ(Subscribers(pdev_, e), 1u) << e;
  ASSERT_EQ(g_pktlog_tool_ops->stop(scn_), STATUS_SUCCESS);
  for (ULONG e = 256; e <= 260; e++) EXPECT_EQ(Subscribers(pdev_, e), 0u) << e;
}

TEST_F(PacketLog, ReadingTheHeaderPausesAndTheNextStartResumesTheSavedMask) {
  ASSERT_EQ(pktlog_start_logging(scn_, 2), STATUS_SUCCESS);
  Bytes header(8);
  ULONG needed = 0, written = 0;
  EXPECT_EQ(g_pktlog_tool_ops->read_header(scn_, header.data(), 7, &needed, &written), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(needed, 8u);
  ASSERT_EQ(g_pktlog_tool_ops->read_header(scn_, header.data(), 8, &needed, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 8u);
  EXPECT_EQ(header, (Bytes{0xB9, 0x07, 0x76, 0x00, 0x1A, 0x27, 0, 0}));
  EXPECT_EQ(pl_->state_mask, 0);
  EXPECT_EQ(pl_->paused_mask, 2);
  // Paused: nothing is recorded.
  Send(WDI_EVENT_RX_DESC, Message(7, 1, {1, 2, 3}));
  EXPECT_TRUE(ReadData().empty());
  ASSERT_EQ(pktlog_start_logging(scn_, 8), STATUS_SUCCESS);
  EXPECT_EQ(pl_->state_mask, 2);
  EXPECT_EQ(Commands(WMI_PDEV_PKTLOG_ENABLE_CMDID).size(), 1u);
  Send(WDI_EVENT_RX_DESC, Message(7, 2, {1, 2, 3}));
  EXPECT_EQ(Parse(ReadData()).size(), 1u);
}

TEST_F(PacketLog, SizesChangeOnlyWhileStopped) {
  ASSERT_EQ(pktlog_start_logging(scn_, 0), STATUS_SUCCESS);
  EXPECT_EQ(g_pktlog_tool_ops->set_size(scn_, 4096), STATUS_SUCCESS);
  EXPECT_EQ(pl_->buffer_size, PKTLOG_DEFAULT_BUFSIZE);
  EXPECT_EQ(pktlog_setsize(scn_, 4096), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(g_pktlog_tool_ops->stop(scn_), STATUS_SUCCESS);
  EXPECT_EQ(g_pktlog_tool_ops->set_size(scn_, 4096), STATUS_SUCCESS);
  EXPECT_EQ(pl_->buffer_size, 4096);
  EXPECT_EQ(pktlog_setsize(scn_, -1), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(pktlog_start_logging(scn_, 0), STATUS_SUCCESS);
  ASSERT_NE(pl_->buf, nullptr);
  Bytes header(8);
  ULONG needed = 0, written = 0;
  g_pktlog_tool_ops->read_header(scn_, header.data(), 8, &needed, &written);  // pauses
  ASSERT_EQ(pktlog_setsize(scn_, 0), STATUS_SUCCESS);
  EXPECT_EQ(pl_->buf, nullptr);
  EXPECT_EQ(pl_->buffer_size, 4096);
  Bytes small(100);
  EXPECT_EQ(g_pktlog_tool_ops->read_data(scn_, small.data(), 100, &needed, &written), STATUS_SUCCESS);
  EXPECT_EQ(written, 0u);  // no buffer: nothing to read
}

TEST_F(PacketLog, APayloadThatDoesNotFitGoesToTheStartAndTheReaderKeepsTheOrder) {
  ASSERT_EQ(g_pktlog_tool_ops->set_size(scn_, 100), STATUS_SUCCESS);
  KEVENT wrapped;
  KeInitializeEvent(&wrapped, NotificationEvent, FALSE);
  adapter_->PktlogEvent = &wrapped;
  ASSERT_EQ(pktlog_start_logging(scn_, 0), STATUS_SUCCESS);
  Send(WDI_EVENT_RX_DESC, Message(7, 1, Bytes(30, 0xA1)));  // [0, 42)
  Send(WDI_EVENT_RX_DESC, Message(7, 2, Bytes(30, 0xA2)));  // [42, 84)
  EXPECT_EQ(KeReadStateEvent(&wrapped), 0);
  Send(WDI_EVENT_RX_DESC, Message(7, 3, Bytes(20, 0xA3)));  // header [84, 96), payload [0, 20)
  EXPECT_EQ(Offset(2), 95);  // the wrap offset marks the header's last byte
  EXPECT_EQ(Offset(1), 20);
  EXPECT_EQ(Offset(0), 42);  // the first record was overwritten
  EXPECT_EQ(KeReadStateEvent(&wrapped), 1);
  std::vector<Rec> recs = Parse(ReadData());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].ts, 2u);
  EXPECT_EQ(recs[1].ts, 3u);
  EXPECT_EQ(recs[1].payload, Bytes(20, 0xA3));
  adapter_->PktlogEvent = nullptr;
}

TEST_F(PacketLog, RecordsThatCannotFitOrLieAboutTheirSizeAreRefused) {
  ASSERT_EQ(g_pktlog_tool_ops->set_size(scn_, 100), STATUS_SUCCESS);
  ASSERT_EQ(pktlog_start_logging(scn_, 0), STATUS_SUCCESS);
  Send(WDI_EVENT_RX_DESC, Message(7, 1, Bytes(89, 1)));             // 12 + 89 > 100
  Send(WDI_EVENT_RATE_FIND, Message(7, 2, Bytes(4, 1), 0, 65535));  // more than was delivered
  Bytes shortMsg = {1, 2, 3};
  Send(WDI_EVENT_RATE_UPDATE, shortMsg);
  EXPECT_TRUE(diagtest::Logged("Invalid data in process_rate_find"));
  EXPECT_TRUE(diagtest::Logged("Unable to process RC_UPDATE"));
  EXPECT_TRUE(ReadData().empty());
  Send(WDI_EVENT_RX_DESC, Message(7, 3, Bytes(88, 1)));  // exactly fits
  EXPECT_EQ(Parse(ReadData()).size(), 1u);
}

TEST_F(PacketLog, ReadBackIsAlwaysTheNewestRecordsInOrder) {
  const LONG S = 1024;
  ASSERT_EQ(g_pktlog_tool_ops->set_size(scn_, S), STATUS_SUCCESS);
  std::mt19937 rng(7);
  for (int round = 0; round < 20; round++) {
    ASSERT_EQ(pktlog_start_logging(scn_, 0), STATUS_SUCCESS);
    std::vector<Rec> sent;
    int n = 1 + (int)(rng() % 60);
    for (int i = 0; i < n; i++) {
      Rec r{7, (uint32_t)(round * 1000 + i), Bytes(rng() % (S / 2 - 12))};
      for (auto& b : r.payload) b = (uint8_t)rng();
      Send(WDI_EVENT_RX_DESC, Message(r.type, r.ts, r.payload));
      sent.push_back(r);
    }
    std::vector<Rec> got = Parse(ReadData());
    ASSERT_FALSE(got.empty());
    ASSERT_LE(got.size(), sent.size());
    size_t first = sent.size() - got.size();
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].ts, sent[first + i].ts);
      EXPECT_EQ(got[i].payload, sent[first + i].payload);
    }
    ASSERT_EQ(g_pktlog_tool_ops->stop(scn_), STATUS_SUCCESS);
  }
}

// 802.11 header bytes: frame control with the given DS bits, addresses 1 to 3 ending in 0x11 0x1N, sequence 0x3412.
Bytes Header80211(uint8_t ds) {
  Bytes h(24, 0);
  h[0] = 0x08;
  h[1] = ds;
  for (int a = 0; a < 3; a++) {
    h[4 + 6 * a + 4] = 0x11;
    h[4 + 6 * a + 5] = (uint8_t)(0x10 + a + 1);
  }
  h[22] = 0x12;
  h[23] = 0x34;
  return h;
}

TEST_F(PacketLog, TransmitRecordsCarryTheFrameIdentity) {
  ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
  struct Case {
    uint8_t ds;
    Bytes identity;  // fc, seq, bssid, source and destination tails, 0
  };
  const Case cases[] = {
      {1, {0x08, 0x01, 0x12, 0x34, 0x11, 0x11, 0x12, 0x11, 0x13, 0x11, 0, 0}},
      {2, {0x08, 0x02, 0x12, 0x34, 0x12, 0x11, 0x13, 0x11, 0x11, 0x11, 0, 0}},
      {0, {0x08, 0x00, 0x12, 0x34, 0x13, 0x11, 0x12, 0x11, 0x11, 0x11, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.ds);
    Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_FRM_HDR, 1, Header80211(c.ds)));
    Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_CTRL, 2, Bytes(300, 0x5A)));
    std::vector<Rec> recs = Parse(ReadData());
    ASSERT_FALSE(recs.empty());
    const Rec& r = recs.back();
    ASSERT_EQ(r.payload.size(), PKTLOG_TX_CTRL_SIZE);
    EXPECT_EQ(Bytes(r.payload.begin(), r.payload.begin() + 12), c.identity);
    EXPECT_EQ(Bytes(r.payload.begin() + 12, r.payload.end()), Bytes(228, 0x5A));
    ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);  // undo the reader's pause
  }
  // A tagged beacon message of an unknown vdev leaves the identity; a known vdev's beacon gives its own.
  Vdev(4, {2, 0, 0, 0, 0, 4}, Header80211(1));
  Vdev(5, {2, 0, 0, 0, 0, 5});  // no beacon buffer
  auto identityAfter = [&](uint8_t vdev) {
    Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_VIRT_ADDR, 3, {vdev, 0, 0, 0xFF}));
    Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_CTRL, 4, {}));
    Bytes last = Parse(ReadData()).back().payload;
    return Bytes(last.begin(), last.begin() + 12);
  };
  EXPECT_EQ(identityAfter(9), cases[2].identity);
  EXPECT_EQ(identityAfter(5), cases[2].identity);
  EXPECT_EQ(identityAfter(4), cases[0].identity);
}

TEST_F(PacketLog, DescriptorRecordsCollectEachFramesWordAndRefuseShortFrames) {
  ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
  DescriptorPool(8);
  Bytes frame(24, 0);
  frame[4] = 0xDD;
  frame[5] = 0xEE;  // the destination address's last two bytes
  frame[11] = 0x5C;  // the source's
  UseDescriptor(5, frame, {0, 0, 3, 0, 0x34, 0x12, 0, 0});
  UseDescriptor(6, frame, {0, 0, 3, 0, 0x78, 0x56, 0, 0});
  Vdev(3, {0, 1, 2, 3, 0xBB, 0xCC});
  // Ids the target names that hold no frame are passed over: a free descriptor (4) and one beyond the pool (9).
  Bytes payload(28, 0);
  payload[0] = 4;
  payload.insert(payload.end(), {5, 0, 4, 0, 9, 0, 6, 0});
  Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_MSDU_ID, 1, payload));
  std::vector<Rec> recs = Parse(ReadData());
  ASSERT_EQ(recs.size(), 1u);
  ASSERT_EQ(recs[0].payload.size(), PKTLOG_TX_DESC_SIZE);
  EXPECT_EQ(Bytes(recs[0].payload.begin() + 28, recs[0].payload.begin() + 34), (Bytes{0x34, 0x12, 0x78, 0x56, 0, 0}));
  // The frame identity took the source and destination from the frame; vdev 3's vap has no BSS node yet, so it is
  // not one the radio lists and the BSSID is 0.
  ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
  Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_CTRL, 9, {}));
  Bytes identity = Parse(ReadData()).back().payload;
  EXPECT_EQ(Bytes(identity.begin() + 4, identity.begin() + 10), (Bytes{0, 0, 0x5C, 0x00, 0xEE, 0xDD}));
  // A frame of 11 bytes ends the message without a record.
  ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
  UseDescriptor(7, Bytes(11, 0), {0, 0, 3, 0, 0, 0, 0, 0});
  Bytes bad(28, 0);
  bad[0] = 1;
  bad.insert(bad.end(), {7, 0});
  Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_MSDU_ID, 2, bad));
  EXPECT_TRUE(diagtest::Logged("TX frame does not have a valid address\n"));
  EXPECT_EQ(Parse(ReadData()).size(), 2u);
  // A count beyond the ids delivered reads only those delivered.
  ASSERT_EQ(pktlog_start_logging(scn_, 1), STATUS_SUCCESS);
  Bytes many(28, 0);
  many[0] = 200;
  many.insert(many.end(), {5, 0});
  Send(WDI_EVENT_TX_STATUS, Message(PKTLOG_TYPE_TX_MSDU_ID, 3, many));
  EXPECT_EQ(Parse(ReadData()).size(), 3u);
}

TEST_F(PacketLog, RemoteReceiveRecordsTakeTheDescriptorBeforeEachFrame) {
  ASSERT_EQ(pktlog_start_logging(scn_, 2), STATUS_SUCCESS);
  // Received buffers as the data path chains them: the receive descriptor in front of each frame's data.
  Bytes first(300, 0x11), second(300, 0x22);
  first[248 - 88] = 0x78;  // the timestamp sits 88 bytes before the frame data
  yvf_nbuf_t b1 = Buffer(first, 0), b2 = Buffer(second, 0);
  ASSERT_NE(yvf_nbuf_pull_head(b1, 248), nullptr);
  ASSERT_NE(yvf_nbuf_pull_head(b2, 248), nullptr);
  b1->next = b2;
  wdi_event_handler(WDI_EVENT_RX_DESC_REMOTE, pdev_, b1);
  b1->next = nullptr;
  std::vector<Rec> recs = Parse(ReadData());
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].type, PKTLOG_TYPE_RX_REMOTE);
  EXPECT_EQ(recs[0].ts & 0xFF, 0x78u);
  EXPECT_EQ(recs[0].payload.size(), PKTLOG_RX_DESC_SIZE);
  EXPECT_EQ(recs[1].payload, Bytes(248, 0x22));
  // A buffer with less than a descriptor in front of its data ends the chain's records.
  ASSERT_EQ(pktlog_start_logging(scn_, 2), STATUS_SUCCESS);
  yvf_nbuf_t bare = Buffer(Bytes(64, 0x33), 100);
  wdi_event_handler(WDI_EVENT_RX_DESC_REMOTE, pdev_, bare);
  EXPECT_TRUE(diagtest::Logged("Unable to process RX info"));
  EXPECT_EQ(Parse(ReadData()).size(), 2u);
}

}  // namespace
