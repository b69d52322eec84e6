// The HTT receive ring: filling and refilling, the pops that turn ring buffers into MSDU lists (with descriptors
// written as the target would), the bus-address hash of full reorder offload, and the descriptor readers.
#include <atomic>
#include <cstring>

#include "datapath/htt_rx.h"
#include "tests/datapath/datapath_fixture.h"
#include "transport/htc.h"

namespace vk::test {
namespace {

class HttRxTest : public DataPathTest {
 protected:
  void SetUp() override {
    DataPathSetup setup;
    setup.station = false;
    Bring(setup);
    Reattach(false);  // the simulated target's version selects full reorder offload; most cases here are partial
  }
  htt_instance* htt() { return pdev()->htt_pdev; }
  htt_rx_ring_state& ring() { return htt()->rx_ring; }
  yvf_nbuf_t Posted(ULONG index) { return ((yvf_nbuf_t*)ring().buf_array)[index & ring().size_mask]; }

  // The target's descriptor in the buffer `ahead` places past the read index.
  struct Desc {
    ULONG continuation = 0;
    ULONG length = 0;
    bool last = true;
    bool length_invalid = false;
  };
  void Write(ULONG ahead, const Desc& d) {
    PUCHAR desc = yvf_nbuf_data(Posted(ring().sw_rd_idx + ahead));
    std::memset(desc, 0, HTT_RX_DESC_SIZE);
    ULONG w1 = d.length_invalid ? 1u << 27 : 0, w2 = d.continuation << 16, w6 = d.length, w13 = d.last ? 1u << 15 : 0;
    std::memcpy(desc + 4, &w1, 4);
    std::memcpy(desc + 8, &w2, 4);
    std::memcpy(desc + 24, &w6, 4);
    std::memcpy(desc + 52, &w13, 4);
  }
  yvf_nbuf_t Message(const std::vector<uint8_t>& bytes) {
    yvf_nbuf_t buf = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev()->osdev), 2048, 0, 4, 0);
    EXPECT_NE(buf, nullptr);
    std::memcpy(yvf_nbuf_put_tail(buf, (ULONG)bytes.size()), bytes.data(), bytes.size());
    return buf;
  }
  // An RX_IND carrying `fw` firmware-descriptor bytes.
  yvf_nbuf_t RxInd(const std::vector<uint8_t>& fw) {
    std::vector<uint8_t> m(48 + fw.size() + 8, 0);
    m[0] = HTT_T2H_MSG_TYPE_RX_IND;
    m[44] = (uint8_t)fw.size();
    std::copy(fw.begin(), fw.end(), m.begin() + 48);
    return Message(m);
  }
  // The bytes of an RX_IN_ORD_PADDR_IND naming these buffers (bus address, MSDU length, firmware and information
  // bytes of each).
  struct InOrdRecord {
    ULONG paddr;
    uint16_t len;
    uint8_t fw = 0;
    uint8_t info = 0;
  };
  static std::vector<uint8_t> InOrdInd(const std::vector<InOrdRecord>& records) {
    std::vector<uint8_t> m = {HTT_T2H_MSG_TYPE_RX_IN_ORD_PADDR_IND, 0, 0, 0, 0, 0, (uint8_t)records.size(),
                              (uint8_t)(records.size() >> 8)};
    for (const InOrdRecord& r : records) {
      for (int i = 0; i < 4; i++) m.push_back((uint8_t)(r.paddr >> (8 * i)));
      m.insert(m.end(), {(uint8_t)r.len, (uint8_t)(r.len >> 8), r.fw, r.info});
    }
    return m;
  }
  std::vector<ULONG> Lengths(yvf_nbuf_t head) {
    std::vector<ULONG> out;
    for (yvf_nbuf_t b = head; b != nullptr; b = b->next) out.push_back(yvf_nbuf_len(b));
    return out;
  }
  void FreeAll(yvf_nbuf_t head) {
    while (head != nullptr) {
      yvf_nbuf_t next = head->next;
      htt_rx_frame_free(htt(), head);
      head = next;
    }
  }
  // The buffers the ring holds, counted where they are kept: the slots (partial offload) or the hash.
  ULONG PostedNow() {
    ULONG n = 0;
    if (ring().hash_table != nullptr) {
      for (ULONG b = 0; b < 1024; b++) {  // the hash's buckets
        for (htt_rx_hash_entry* e = ring().hash_table[b].listhead; e != nullptr; e = e->next) n++;
      }
    } else {
      for (ULONG i = 0; i < ring().size; i++) n += Posted(i) != nullptr;
    }
    return n;
  }
  // Switches the ring to full reorder offload (or back).
  void Reattach(bool full) {
    htt_rx_detach(htt());
    htt()->rx_full_reorder_offload = full ? 1 : 0;
    ASSERT_EQ(htt_rx_attach(htt()), 0);
  }
};

TEST_F(HttRxTest, AttachPostsTheFillLevelAndPublishesTheHostIndex) {
  EXPECT_EQ(ring().size, 2048u);
  EXPECT_EQ(ring().fill_level, 1000u);
  EXPECT_EQ(ring().fill_cnt, 1000);
  EXPECT_EQ(*ring().alloc_idx_vaddr, 1000u);
  for (ULONG i = 0; i < 1000; i++) {
    ASSERT_NE(Posted(i), nullptr);
    // The target writes from the descriptor, which starts 8-aligned and says "last MSDU" until written.
    EXPECT_EQ(ring().paddrs_ring[i], Posted(i)->nbuf.frags[0].paddr);
    EXPECT_EQ((ULONG_PTR)yvf_nbuf_data(Posted(i)) & 7, 0u);
    EXPECT_EQ(htt_rx_msdu_last_msdu_flag(htt(), yvf_nbuf_data(Posted(i))), 1u);
  }
  EXPECT_EQ(Posted(1000), nullptr);
}

TEST_F(HttRxTest, AShortageFillsWhatItCanAndTheTimerRefillsFiftyMillisecondsLater) {
  htt_rx_detach(htt());
  // The bring-up's last messages are still being handled on other threads: their buffers go back meanwhile.
  kernel::Settle();
  std::vector<yvf_nbuf_t> held;
  while (yvf_nbuf_t b = __yvf_nbuf_alloc(HTCOsDevNbufPool(pdev()->osdev), 2048, 0, 4, 0)) held.push_back(b);
  for (int i = 0; i < 10; i++) {
    __yvf_nbuf_free(held.back());
    held.pop_back();
  }
  ASSERT_EQ(htt_rx_attach(htt()), 0);
  EXPECT_EQ(ring().fill_cnt, 10);
  EXPECT_EQ(*ring().alloc_idx_vaddr, 10u);
  for (yvf_nbuf_t b : held) __yvf_nbuf_free(b);
  kernel::AdvanceMs(49);
  kernel::Settle();
  EXPECT_EQ(ring().fill_cnt, 10);
  kernel::AdvanceMs(1);
  kernel::Settle();
  EXPECT_EQ(ring().fill_cnt, 1000);
  EXPECT_EQ(*ring().alloc_idx_vaddr, 1000u);
}

TEST_F(HttRxTest, ThePopSplitsLongMsdusAndBoundsWhatTheDescriptorAsks) {
  struct Case {
    const char* name;
    std::vector<Desc> descs;
    std::vector<ULONG> lengths;
    ULONG multi;
  };
  const Case cases[] = {
      {"short", {{0, 100}}, {100}, 0},
      {"one continuation", {{1, 3000}}, {1668, 1332}, 1},
      {"two continuations", {{2, 5000}}, {1668, 1920, 1412}, 1},
      {"too long is clamped", {{0, 2000}}, {1668}, 0},
      {"beyond 0x3000 is left as it is", {{0, 0x3001}}, {1668}, 0},
      {"length not valid", {{0, 100, true, true}}, {1668}, 0},
      {"more continuations than the length needs", {{200, 3000}}, {1668, 1332}, 1},
      {"an A-MSDU of two", {{0, 60, false}, {0, 70}}, {60, 70}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (ULONG i = 0, at = 0; i < c.descs.size(); i++) {
      Write(at, c.descs[i]);
      at += 1 + std::min<ULONG>(c.descs[i].continuation, 2);
    }
    yvf_nbuf_t msg = RxInd({});
    yvf_nbuf_t head = nullptr, tail = nullptr;
    LONG before = ring().fill_cnt;
    EXPECT_EQ(htt_rx_amsdu_pop_ll(htt(), msg, &head, &tail), c.multi);
    EXPECT_EQ(Lengths(head), c.lengths);
    EXPECT_EQ(before - ring().fill_cnt, (LONG)c.lengths.size());
    EXPECT_EQ(tail->next, nullptr);
    FreeAll(head);
    __yvf_nbuf_free(msg);
    htt_rx_ring_replenish(htt());
    EXPECT_EQ(ring().fill_cnt, 1000);
  }
  EXPECT_TRUE(Logged("msdu_len too long!"));
}

TEST_F(HttRxTest, FirmwareDescriptorBytesGoToTheMsdusInOrderAndOnlyAsManyAsTheMessageHolds) {
  Write(0, {0, 60, false});
  Write(1, {0, 60, false});
  Write(2, {0, 60});
  yvf_nbuf_t msg = RxInd({0x01, 0x22});
  yvf_nbuf_t head = nullptr, tail = nullptr;
  htt_rx_amsdu_pop_ll(htt(), msg, &head, &tail);
  std::vector<UCHAR> bytes;
  for (yvf_nbuf_t b = head; b != nullptr; b = b->next) bytes.push_back(*(PUCHAR)htt_rx_msdu_desc_retrieve(htt(), b));
  EXPECT_EQ(bytes, (std::vector<UCHAR>{0x01, 0x22, 0x00}));
  PVOID first = htt_rx_msdu_desc_retrieve(htt(), head);
  EXPECT_EQ(htt_rx_msdu_discard(htt(), first), 1u);
  ULONG discard, forward, inspect;
  htt_rx_msdu_actions(htt(), htt_rx_msdu_desc_retrieve(htt(), head->next), &discard, &forward, &inspect);
  EXPECT_EQ(discard + forward * 2 + inspect * 4, 6u);
  FreeAll(head);
  __yvf_nbuf_free(msg);
}

TEST_F(HttRxTest, TheInOrderPopFindsBuffersByBusAddressAndRefusesOneNeverPosted) {
  Reattach(true);
  EXPECT_TRUE(Logged("HTT: full reorder offload enabled"));
  EXPECT_EQ(ring().fill_cnt, 1000);
  ULONG a = ring().paddrs_ring[7], b = ring().paddrs_ring[3];
  std::vector<uint8_t> m = InOrdInd({{a, 200, 0x02, 0x4B},  // bit 6 of the information byte is the host's
                                      {b, 5000, 0x00, 0x01}});
  yvf_nbuf_t msg = Message(m);
  yvf_nbuf_t head = nullptr, tail = nullptr;
  ASSERT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 1u);
  EXPECT_EQ(Lengths(head), (std::vector<ULONG>{200, 1668}));
  EXPECT_EQ(head->nbuf.rx_flags, 0x0Bu);
  EXPECT_EQ(htt_rx_msdu_forward(htt(), htt_rx_msdu_desc_retrieve(htt(), head)), 1u);
  EXPECT_EQ(ring().fill_cnt, 998);
  FreeAll(head);
  __yvf_nbuf_free(msg);

  // The same addresses again: they are no longer posted. Nothing is popped and nothing is lost.
  msg = Message(m);
  EXPECT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 0u);
  EXPECT_EQ(head, nullptr);
  EXPECT_TRUE(Logged("no entry found for"));
  EXPECT_TRUE(Logged("netbuf pop failed!"));
  __yvf_nbuf_free(msg);
  // A miss fails the whole message, and the buffers it names behind the miss leave the ring with it: the target
  // has used them and will never name them again.
  ULONG c = ring().paddrs_ring[9];
  msg = Message(InOrdInd({{a, 64}, {c, 64}}));
  EXPECT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 0u);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(ring().fill_cnt, 997);
  EXPECT_EQ(htt_rx_hash_list_lookup(htt(), c), nullptr);
  __yvf_nbuf_free(msg);
  // A message whose records run past its end.
  m[6] = 50;
  msg = Message(m);
  EXPECT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 0u);
  __yvf_nbuf_free(msg);
  htt_rx_ring_replenish(htt());
  EXPECT_EQ(ring().fill_cnt, 1000);
}

// Whatever length the target claims, the in-order pop leaves the data right behind the descriptor and never longer
// than a buffer holds, with the NET_BUFFER the platform sees saying the same as the buffer's record.
TEST_F(HttRxTest, TheInOrderPopPlacesTheDataBehindTheDescriptorWithinTheBuffer) {
  Reattach(true);
  struct Case {
    uint16_t claimed;
    ULONG kept;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {HTT_RX_MAX_DATA, HTT_RX_MAX_DATA}, {HTT_RX_MAX_DATA + 1, HTT_RX_MAX_DATA},
                        {0xFFFF, HTT_RX_MAX_DATA}};
  ULONG idx = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "claimed " << c.claimed);
    yvf_nbuf_t msg = Message(InOrdInd({{ring().paddrs_ring[idx++], c.claimed}}));
    yvf_nbuf_t head = nullptr, tail = nullptr;
    ASSERT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 1u);
    const PUCHAR desc = (PUCHAR)htt_rx_msdu_desc_retrieve(htt(), head);
    const PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB((PNET_BUFFER_LIST)head->owner);
    EXPECT_EQ(yvf_nbuf_data(head), desc + HTT_RX_DESC_SIZE);
    EXPECT_EQ(yvf_nbuf_len(head), c.kept);
    EXPECT_EQ(yvf_nbuf_headroom(head), (ULONG)(desc - (PUCHAR)head->nbuf.dma_buffer) + HTT_RX_DESC_SIZE);
    EXPECT_EQ((PUCHAR)head->nbuf.dma_buffer + nb->DataOffset, yvf_nbuf_data(head));
    EXPECT_EQ(nb->CurrentMdlOffset, nb->DataOffset);
    EXPECT_EQ(nb->DataLength, c.kept);
    EXPECT_LE(nb->DataOffset + nb->DataLength, head->size);
    FreeAll(head);
    __yvf_nbuf_free(msg);
  }
  htt_rx_ring_replenish(htt());
  EXPECT_EQ(ring().fill_cnt, 1000);
}

// The pop expects the target to hand buffers back in the order they were posted and fetches ahead on that guess;
// the hash decides. Whatever order the target uses, each record gets the buffer posted at its address, with its
// length, and the ring keeps count: after a reset, across the ring's end, with a buffer put back by address alone.
TEST_F(HttRxTest, TheInOrderPopTakesTheNamedBuffersWhateverOrderTheTargetUses) {
  // The bus address the buffer was posted at: its descriptor's place in the pool buffer.
  auto bus_of = [&](yvf_nbuf_t b) {
    return b->nbuf.mapped_pa + (ULONG)((PUCHAR)htt_rx_msdu_desc_retrieve(htt(), b) - (PUCHAR)b->nbuf.dma_buffer);
  };
  // One message naming the buffers at these ring indices (lengths 100 + index); checks what the pop gives back.
  auto pop = [&](const std::vector<ULONG>& indices) {
    std::vector<InOrdRecord> records;
    for (ULONG idx : indices)
      records.push_back({ring().paddrs_ring[idx & ring().size_mask], (uint16_t)(100 + (idx & 0x3FF))});
    yvf_nbuf_t msg = Message(InOrdInd(records));
    yvf_nbuf_t head = nullptr, tail = nullptr;
    LONG before = ring().fill_cnt;
    EXPECT_EQ(htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail), 1u);
    size_t n = 0;
    for (yvf_nbuf_t b = head; b != nullptr; b = b->next, n++) {
      if (n >= indices.size()) break;
      ULONG idx = indices[n];
      EXPECT_EQ(bus_of(b), ring().paddrs_ring[idx & ring().size_mask]) << "record " << n << " (index " << idx << ")";
      EXPECT_EQ(yvf_nbuf_len(b), 100 + (idx & 0x3FF)) << "record " << n;
      if (b->next == nullptr) EXPECT_EQ(b, tail);
    }
    EXPECT_EQ(n, indices.size());
    EXPECT_EQ(ring().fill_cnt, before - (LONG)indices.size());
    FreeAll(head);
    __yvf_nbuf_free(msg);
  };

  struct Case {
    const char* name;
    std::vector<std::vector<ULONG>> messages;
    std::vector<ULONG> readdressed;  // taken out of the hash and put back by address before the messages
  };
  const Case cases[] = {
      {"in order, one a message", {{0}, {1}, {2}, {3}}, {}},
      {"in order, one message", {{0, 1, 2, 3}}, {}},
      {"reversed", {{3}, {2}, {1}, {0}}, {}},
      {"pairs swapped", {{1}, {0}, {3}, {2}}, {}},
      {"jumps inside and across messages", {{5, 2}, {9}, {3, 4}, {0}, {999}, {1}}, {}},
      {"put back by address", {{0}, {1}, {2}, {3}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh ring each time: what the last one predicted must not matter.
    Reattach(true);
    for (ULONG idx : c.readdressed) {
      ULONG paddr = ring().paddrs_ring[idx];
      yvf_nbuf_t b = htt_rx_hash_list_lookup(htt(), paddr);
      ASSERT_NE(b, nullptr);
      ASSERT_EQ(htt_rx_hash_list_insert(htt(), paddr, b), 0);
    }
    for (const auto& m : c.messages) pop(m);
    htt_rx_ring_replenish(htt());
    EXPECT_EQ(ring().fill_cnt, 1000);
  }

  // Around the ring's end more than once, the oldest posted buffer first and every third pair swapped, refilled
  // behind every message.
  Reattach(true);
  for (ULONG n = 0; n < 2 * ring().size + 5; n++) {
    ULONG oldest = *ring().alloc_idx_vaddr - (ULONG)ring().fill_cnt;
    if (n % 3 == 0) {
      pop({oldest + 1, oldest});
    } else {
      pop({oldest});
    }
    htt_rx_ring_replenish(htt());
    ASSERT_EQ(ring().fill_cnt, 1000) << "message " << n;
    if (HasFailure()) break;
  }
}

// A bucket hands out its block of entries first and single entries beyond it; an entry taken out goes back where it
// came from, in whatever order the addresses leave, so the block serves again and no single entry is left behind.
TEST_F(HttRxTest, AHashBucketReusesItsBlockAndTakesSingleEntriesBeyondIt) {
  Reattach(true);
  // Addresses whose low 24 bits are zero all fall into bucket 0; the buffers are tokens, never dereferenced.
  auto paddr = [](ULONG k) { return (0xE0u + k) << 24; };
  auto token = [](ULONG k) { return (yvf_nbuf_t)(uintptr_t)(0x10000 + 64 * k); };
  constexpr ULONG kAddresses = 14;  // more than a bucket's block
  const ULONG free_before = ring().hash_table[0].free_mask;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    for (ULONG k = 0; k < kAddresses; k++) ASSERT_EQ(htt_rx_hash_list_insert(htt(), paddr(k), token(k)), 0);
    // Some out, block and single entries mixed, and back in: each lands on whatever entry is free then.
    for (ULONG k : {3u, 12u, 0u, 13u, 7u}) EXPECT_EQ(htt_rx_hash_list_lookup(htt(), paddr(k)), token(k));
    for (ULONG k : {12u, 0u, 3u}) ASSERT_EQ(htt_rx_hash_list_insert(htt(), paddr(k), token(k)), 0);
    for (ULONG k : {13u, 7u}) EXPECT_EQ(htt_rx_hash_list_lookup(htt(), paddr(k)), nullptr);
    for (ULONG k = 0; k < kAddresses; k++) {
      if (k == 13 || k == 7) continue;
      EXPECT_EQ(htt_rx_hash_list_lookup(htt(), paddr(k)), token(k)) << k;
    }
    EXPECT_EQ(ring().hash_table[0].free_mask, free_before);
  }
}

// The refill timer fills the ring on its own thread while received messages take buffers off it on another: the
// count both sides read and change is the only thing that orders them, in either offload mode.
TEST_F(HttRxTest, ARefillOnAnotherThreadRacesNothingWithThePops) {
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full reorder offload" : "partial");
    Reattach(full);
    std::atomic<bool> stop{false};
    kernel::Thread timer_like([&] {
      while (!stop.load()) htt_rx_ring_replenish(htt());
    });
    for (int n = 0; n < 2000; n++) {
      yvf_nbuf_t msg = nullptr;
      if (full) {
        // The oldest posted buffer, read under the lock the refill writes the ring under.
        NdisAcquireSpinLock(&ring().hash_lock);
        ULONG oldest = __atomic_load_n(ring().alloc_idx_vaddr, __ATOMIC_ACQUIRE) - (ULONG)ring().fill_cnt;
        ULONG paddr = ring().paddrs_ring[oldest & ring().size_mask];
        NdisReleaseSpinLock(&ring().hash_lock);
        msg = Message(InOrdInd({{paddr, 64}}));
      } else {
        msg = RxInd({});
      }
      yvf_nbuf_t head = nullptr, tail = nullptr;
      if (full) {
        htt_rx_amsdu_rx_in_order_pop_ll(htt(), msg, &head, &tail);
      } else {
        htt_rx_amsdu_pop_ll(htt(), msg, &head, &tail);
      }
      FreeAll(head);
      __yvf_nbuf_free(msg);
    }
    stop = true;
    timer_like.join();
    EXPECT_EQ(ring().fill_cnt, (LONG)PostedNow());
    // Nothing lost or counted twice on the way.
    htt_rx_ring_replenish(htt());
    EXPECT_EQ(ring().fill_cnt, 1000);
  }
}

TEST_F(HttRxTest, TheOffloadPopReadsTheTargetsRecordAtTheReadIndex) {
  PUCHAR rec = yvf_nbuf_data(Posted(ring().sw_rd_idx));
  const UCHAR fields[7] = {0x40, 0x00, 0x05, 0x00, 0x01, 0x06, 0x20};  // length 64, peer 5, vdev 1, TID 6
  std::memcpy(rec, fields, 7);
  ULONG vdev = 0, peer = 0, tid = 0;
  UCHAR fw = 0;
  yvf_nbuf_t head = nullptr, tail = nullptr;
  ASSERT_EQ(htt_rx_offload_msdu_pop(htt(), nullptr, &vdev, &peer, &tid, &fw, &head, &tail), 0u);
  EXPECT_EQ(std::vector<ULONG>({vdev, peer, tid, fw, yvf_nbuf_len(head)}), std::vector<ULONG>({1, 5, 6, 0x20, 64}));
  EXPECT_EQ(head, tail);
  FreeAll(head);
}

TEST_F(HttRxTest, DescriptorReadersTakeTheirFields) {
  std::vector<UCHAR> d(HTT_RX_DESC_SIZE, 0);
  auto put = [&](ULONG word, ULONG v) { std::memcpy(&d[word * 4], &v, 4); };
  put(3, 0xABC << 16 | 1u << 13);
  put(4, 0x44332211);
  put(5, 0xFFFF6655);
  put(11, 0x88770000);
  put(12, 0xCCBBAA99);
  EXPECT_EQ(htt_rx_mpdu_desc_seq_num(htt(), d.data()), 0xABCu);
  EXPECT_EQ(htt_rx_mpdu_is_encrypted(htt(), d.data()), 1u);
  UCHAR pn[16] = {};
  htt_rx_mpdu_desc_pn(htt(), d.data(), pn, 24);
  EXPECT_EQ(std::vector<UCHAR>(pn, pn + 4), (std::vector<UCHAR>{0x11, 0x22, 0x33, 0x00}));
  htt_rx_mpdu_desc_pn(htt(), d.data(), pn, 48);
  EXPECT_EQ(std::vector<UCHAR>(pn, pn + 7), (std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00}));
  htt_rx_mpdu_desc_pn(htt(), d.data(), pn, 128);
  EXPECT_EQ(std::vector<UCHAR>(pn, pn + 16),
            (std::vector<UCHAR>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x77, 0x88, 0x99, 0xAA,
                                0xBB, 0xCC}));
  std::memset(pn, 0xEE, sizeof(pn));
  htt_rx_mpdu_desc_pn(htt(), d.data(), pn, 64);
  EXPECT_EQ(pn[0], 0xEE);
  EXPECT_TRUE(Logged("invalid length spec (64 bits) for PN"));
}

TEST_F(HttRxTest, TheReceiveStatusReadsRateAndSignalFromTheDescriptor) {
  yvf_nbuf_t buf = Posted(ring().sw_rd_idx);
  PUCHAR d = yvf_nbuf_data(buf);
  d[60] = 40;
  d[76] = 7;
  d[83] = 8;     // HT
  d[84] = 0x97;  // 40 MHz with short GI, stream index 2, MCS 7
  ULONG w1 = 1u << 10, w41 = 0x12345678;
  std::memcpy(d + 4, &w1, 4);
  std::memcpy(d + 164, &w41, 4);
  htt_rx_status s;
  htt_rx_desc_rx_status(buf, &s);
  EXPECT_EQ(s.signal[0], 40);
  EXPECT_EQ(s.signal[6], 7);
  EXPECT_EQ(std::vector<UCHAR>({s.bandwidth, s.short_gi, s.streams, s.mcs, s.rate_code, s.extra, s.status_flag}),
            std::vector<UCHAR>({1, 1, 2, 7, 0xA7, 12, 1}));
  EXPECT_EQ(s.tsf, 0x12345678u);
  d[83] = 12;  // VHT: 2 streams, 80 MHz, MCS 9, short GI
  ULONG a1 = 2u << 10 | 2, a2 = 9u << 4 | 1;
  std::memcpy(d + 84, &a1, 4);
  std::memcpy(d + 88, &a2, 4);
  htt_rx_desc_rx_status(buf, &s);
  EXPECT_EQ(std::vector<UCHAR>({s.bandwidth, s.short_gi, s.streams, s.mcs, s.rate_code}),
            std::vector<UCHAR>({2, 1, 2, 9, 0xE9}));
}

}  // namespace
}  // namespace vk::test
