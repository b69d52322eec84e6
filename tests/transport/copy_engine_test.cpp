// Copy engines against the simulated chip's engine models.
#include <thread>

#include "tests/transport/sim_chip_fixture.h"
#include "transport/copy_engine.h"

namespace {

TEST(CopyEngineRingSize, RoundsUpToAPowerOfTwo) {
  struct Case {
    ULONG requested, entries;
  } cases[] = {{16, 16}, {20, 32}, {3, 4}, {2, 2}, {1024, 1024}, {1, 1}, {5, 8}, {0, 0}, {0x80000001u, 0}};
  for (const Case& c : cases) EXPECT_EQ(CE_ring_entries(c.requested), c.entries) << c.requested;
}

class CopyEngineTest : public SimChipTest {
 protected:
  void SetUp() override {
    SimChipTest::SetUp();
    ASSERT_EQ(HIF_State_Init(sc()), 0);
  }
  CE_state* Engine(ULONG id, ULONG src, ULONG dst = 0, ULONG flags = 0) {
    CE_attr attr = {flags, 0, src, 2048, dst, nullptr};
    return CE_init(sc(), id, &attr);
  }
};

TEST_F(CopyEngineTest, SourceRingTakesOneLessThanItsEntriesAndReapsIdsInOrder) {
  CE_state* ce = Engine(3, 20);  // rounds up to 32
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->src_ring->nentries, 32u);
  EXPECT_EQ(chip_->SourceEntries(3), 32u);
  ULONG pa = 0;
  HostBuffer(Pattern(64, 1), &pa);
  for (ULONG i = 0; i < 31; i++) ASSERT_EQ(CE_send(ce, (PVOID)(ULONG_PTR)(i + 1), pa, 64, i, 0), 0) << i;
  EXPECT_EQ(CE_send(ce, (PVOID)99, pa, 64, 31, 0), CE_STATUS_RING_FULL);
  auto seen = Seen("htc");
  ASSERT_EQ(seen.size(), 31u);
  EXPECT_EQ(seen[5].transfer_id, 5u);
  EXPECT_EQ(seen[5].bytes, Pattern(64, 1));
  for (ULONG i = 0; i < 31; i++) {
    PVOID ctx = nullptr, xfer = nullptr;
    ULONG buf = 0, nbytes = 0, id = 0;
    ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0) << i;
    EXPECT_EQ(id, i);
    EXPECT_EQ(xfer, (PVOID)(ULONG_PTR)(i + 1));
    EXPECT_EQ(nbytes, 64u);
  }
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_EQ(CE_send(ce, nullptr, pa, 64, 1, 0), 0);  // room again
  CE_fini(ce);
}

TEST_F(CopyEngineTest, SendListLimitsAndGatheredTransfer) {
  CE_state* ce = Engine(3, 16);
  ASSERT_NE(ce, nullptr);
  CE_sendlist list;
  CE_sendlist_init(&list);
  ULONG pa = 0;
  HostBuffer(Pattern(12, 9), &pa);
  EXPECT_EQ(CE_sendlist_buf_add(&list, pa, 0, 0), STATUS_INVALID_PARAMETER);
  for (ULONG i = 0; i < 12; i++) ASSERT_EQ(CE_sendlist_buf_add(&list, pa + i, 1, 0), STATUS_SUCCESS);
  EXPECT_EQ(CE_sendlist_buf_add(&list, pa, 1, 0), STATUS_BUFFER_OVERFLOW);

  // 4 single sends leave 11 free entries: a 12-item list is refused whole.
  for (ULONG i = 0; i < 4; i++) ASSERT_EQ(CE_send(ce, nullptr, pa, 1, i, 0), 0);
  ULONG before = ce->src_ring->write_index;
  EXPECT_EQ(CE_sendlist_send(ce, (PVOID)7, &list, 3), CE_STATUS_RING_FULL);
  EXPECT_EQ(ce->src_ring->write_index, before);

  CE_sendlist empty;
  CE_sendlist_init(&empty);
  EXPECT_EQ(CE_sendlist_send(ce, nullptr, &empty, 0), CE_STATUS_BAD_SENDLIST);

  // Three items reach the target as one transfer; the intermediate fragments come back with the marker.
  CE_state* ce0 = Engine(4, 16);
  CE_sendlist three;
  CE_sendlist_init(&three);
  CE_sendlist_buf_add(&three, pa, 4, 0);
  CE_sendlist_buf_add(&three, pa + 4, 4, 0);
  CE_sendlist_buf_add(&three, pa + 8, 4, 0);
  ASSERT_EQ(CE_sendlist_send(ce0, (PVOID)0x55, &three, 77), 0);
  auto seen = Seen("htc");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().pipe, 4u);
  EXPECT_EQ(seen.back().transfer_id, 77u);
  EXPECT_EQ(seen.back().bytes, Pattern(12, 9));
  std::vector<PVOID> contexts;
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  while (CE_completed_send_next(ce0, &ctx, &xfer, &buf, &nbytes, &id) == 0) contexts.push_back(xfer);
  EXPECT_EQ(contexts, (std::vector<PVOID>{CE_SENDLIST_ITEM_CTXT, CE_SENDLIST_ITEM_CTXT, (PVOID)0x55}));
  CE_fini(ce0);
  CE_fini(ce);
}

TEST_F(CopyEngineTest, ReceivesOnlyIntoPostedBuffers) {
  CE_state* ce = Engine(2, 0, 4);
  ASSERT_NE(ce, nullptr);
  ULONG pa0 = 0, pa1 = 0;
  PUCHAR b0 = HostBuffer(std::vector<uint8_t>(2048), &pa0);
  HostBuffer(std::vector<uint8_t>(2048), &pa1);
  chip_->SendToHost(2, Pattern(100, 3), 9);
  chip_->Flush();
  PVOID ctx, xfer;
  ULONG buf, nbytes, id, flags;
  EXPECT_EQ(CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags), CE_STATUS_NONE);  // none posted
  ASSERT_EQ(CE_recv_buf_enqueue(ce, (PVOID)0xA, pa0), 0);
  ASSERT_EQ(CE_recv_buf_enqueue(ce, (PVOID)0xB, pa1), 0);
  ASSERT_EQ(CE_recv_buf_enqueue(ce, (PVOID)0xC, pa1), 0);
  EXPECT_EQ(CE_recv_buf_enqueue(ce, (PVOID)0xD, pa1), CE_STATUS_NONE);  // 4 entries hold 3
  chip_->Flush();
  ASSERT_EQ(CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags), 0);
  EXPECT_EQ(xfer, (PVOID)0xA);
  EXPECT_EQ(buf, pa0);
  EXPECT_EQ(nbytes, 100u);
  EXPECT_EQ(id, 9u);
  EXPECT_EQ(std::vector<uint8_t>(b0, b0 + 100), Pattern(100, 3));
  EXPECT_EQ(CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags), CE_STATUS_NONE);
  // The two buffers still posted come back at stop.
  EXPECT_EQ(CE_revoke_recv_next(ce, &ctx, &xfer, &buf), 0);
  EXPECT_EQ(xfer, (PVOID)0xB);
  EXPECT_EQ(CE_revoke_recv_next(ce, &ctx, &xfer, &buf), 0);
  EXPECT_EQ(CE_revoke_recv_next(ce, &ctx, &xfer, &buf), CE_STATUS_NONE);
  CE_fini(ce);
}

// Batches post what fits, in order, and the index they write covers exactly the buffers posted: a frame lands only
// in a posted buffer, once, and a batch that wraps around the ring's end loses none.
TEST_F(CopyEngineTest, ReceiveBufferBatchesPostExactlyWhatFits) {
  CE_state* ce = Engine(2, 0, 8);  // holds 7
  ASSERT_NE(ce, nullptr);
  constexpr ULONG kBufs = 12;
  ULONG pa[kBufs];
  PUCHAR va[kBufs];
  PVOID xfers[kBufs];
  for (ULONG i = 0; i < kBufs; i++) {
    va[i] = HostBuffer(std::vector<uint8_t>(256), &pa[i]);
    xfers[i] = (PVOID)(ULONG_PTR)(i + 1);
  }
  EXPECT_EQ(CE_recv_bufs_enqueue(ce, xfers, pa, 5), 5u);
  EXPECT_EQ(CE_recv_bufs_enqueue(ce, xfers + 5, pa + 5, 5), 2u);  // the ring is full after two
  EXPECT_EQ(CE_recv_bufs_enqueue(ce, xfers + 10, pa + 10, 1), 0u);
  for (ULONG f = 0; f < 9; f++) chip_->SendToHost(2, Pattern(20 + f, (uint8_t)f), f);
  chip_->Flush();
  // Frames land in the posted buffers in order; the two beyond them wait for buffers.
  auto reap = [&](ULONG first, ULONG frames, ULONG buf0) {
    for (ULONG f = first; f < first + frames; f++) {
      PVOID ctx, xfer;
      ULONG buf, nbytes, id, flags;
      const ULONG b = (buf0 + f - first) % kBufs;
      ASSERT_EQ(CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags), 0) << f;
      EXPECT_EQ(xfer, xfers[b]);
      EXPECT_EQ(buf, pa[b]);
      EXPECT_EQ(id, f);
      EXPECT_EQ(std::vector<uint8_t>(va[b], va[b] + nbytes), Pattern(20 + f, (uint8_t)f));
    }
    PVOID ctx, xfer;
    ULONG buf, nbytes, id, flags;
    EXPECT_EQ(CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags), CE_STATUS_NONE);
  };
  reap(0, 7, 0);
  // A batch across the ring's end: the waiting frames take its first two buffers, the other three stay posted.
  EXPECT_EQ(CE_recv_bufs_enqueue(ce, xfers + 7, pa + 7, 5), 5u);
  chip_->Flush();
  reap(7, 2, 7);
  for (ULONG b = 9; b < kBufs; b++) {
    PVOID ctx, xfer;
    ULONG buf;
    ASSERT_EQ(CE_revoke_recv_next(ce, &ctx, &xfer, &buf), 0);
    EXPECT_EQ(xfer, xfers[b]);
  }
  PVOID ctx, xfer;
  ULONG buf;
  EXPECT_EQ(CE_revoke_recv_next(ce, &ctx, &xfer, &buf), CE_STATUS_NONE);
  CE_fini(ce);
}

// The host polls a posted descriptor while the engine is writing it, as a driver polling a real ring does: every
// transfer is seen whole (its byte count only after its data), in order.
TEST_F(CopyEngineTest, ReceivesPolledWhileTheEngineWritesArriveWhole) {
  CE_state* ce = Engine(2, 0, 4);
  ASSERT_NE(ce, nullptr);
  constexpr ULONG kFrames = 2000;
  ULONG pa[3];
  PUCHAR va[3];
  for (int i = 0; i < 3; i++) {
    va[i] = HostBuffer(std::vector<uint8_t>(256), &pa[i]);
    ASSERT_EQ(CE_recv_buf_enqueue(ce, (PVOID)(ULONG_PTR)i, pa[i]), 0);
  }
  // Frames arrive from another thread, so that the engine writes while the host polls.
  vk::kernel::Thread feeder([&] {
    for (ULONG f = 0; f < kFrames; f++) chip_->SendToHost(2, Pattern(16 + f % 200, (uint8_t)f), f & 0x3FFF);
  });
  ULONG received = 0;
  for (ULONG spins = 0; received < kFrames && spins < 100000000; spins++) {
    PVOID ctx, xfer;
    ULONG buf, nbytes, id, flags;
    if (CE_completed_recv_next(ce, &ctx, &xfer, &buf, &nbytes, &id, &flags) != 0) continue;
    auto i = (ULONG_PTR)xfer;
    ASSERT_EQ(id, received);
    ASSERT_EQ(std::vector<uint8_t>(va[i], va[i] + nbytes), Pattern(16 + received % 200, (uint8_t)received));
    ASSERT_EQ(CE_recv_buf_enqueue(ce, xfer, pa[i]), 0);
    received++;
  }
  {
    vk::kernel::ExternalWaitScope joining;
    feeder.join();
  }
  EXPECT_EQ(received, kFrames);
  chip_->Flush();
  CE_fini(ce);
}

struct ServiceLog {
  std::vector<ULONG> ids;
  static void Send(CE_state*, PVOID ctx, PVOID, ULONG, ULONG, ULONG id) { ((ServiceLog*)ctx)->ids.push_back(id); }
};

TEST_F(CopyEngineTest, ImpossibleReadIndexRaisesTheIndexErrorInsteadOfReaping) {
  CE_state* ce = Engine(3, 32);
  ASSERT_NE(ce, nullptr);
  ServiceLog log;
  CE_send_cb_register(ce, ServiceLog::Send, &log, 1);
  ULONG pa = 0;
  HostBuffer(Pattern(8, 0), &pa);
  ASSERT_EQ(CE_send(ce, nullptr, pa, 8, 1, 0), 0);
  chip_->Flush();
  chip_->CorruptSourceReadIndex(3, 0x400);
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_TRUE(adapter_->PowerFlags & MP_ADAPTER_PS_CE_INDEX_ERROR);
  EXPECT_TRUE(Logged("first time, hw_index: 0x400"));
  CE_per_engine_service(sc(), 3);
  ASSERT_GE(MpBugCheckRecordsSinceLoad, 1);
  EXPECT_EQ(adapter_->BugCheckRecords[0].Code, 0x1DEu);
  EXPECT_TRUE(log.ids.empty());
  // An index inside the ring but beyond what was posted is just as impossible.
  adapter_->PowerFlags = 0;
  chip_->CorruptSourceReadIndex(3, 5);
  ce->src_ring->hw_index = ce->src_ring->sw_index;
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_TRUE(adapter_->PowerFlags & MP_ADAPTER_PS_CE_INDEX_ERROR);
  CE_fini(ce);
}

TEST_F(CopyEngineTest, SourceReadIndexOfAllOnesIsNeverKept) {
  CE_state* ce = Engine(3, 32);
  ASSERT_NE(ce, nullptr);
  ULONG pa = 0;
  HostBuffer(Pattern(8, 0), &pa);
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  // One read of all ones (the device gone for a moment) is read again: the completed send is reaped.
  ASSERT_EQ(CE_send(ce, (PVOID)1, pa, 8, 1, 0), 0);
  chip_->Flush();
  chip_->CorruptSourceReadIndex(3, 0xFFFFFFFF, 1);
  ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0);
  EXPECT_EQ(xfer, (PVOID)1);
  EXPECT_EQ(ReadAcquire(&ce->target_absent), CE_TARGET_ABSENT_NONE);

  // A device that stays gone: nothing is reaped, nothing is kept, no index error; the absence goes to the
  // target-presence check. Back again, the ring reaps as before.
  ASSERT_EQ(CE_send(ce, (PVOID)2, pa, 8, 2, 0), 0);
  chip_->Flush();
  chip_->CorruptSourceReadIndex(3, 0xFFFFFFFF);
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_NE(ce->src_ring->hw_index, 0xFFFFFFFFu);
  EXPECT_FALSE(adapter_->PowerFlags & MP_ADAPTER_PS_CE_INDEX_ERROR);
  EXPECT_EQ(ReadAcquire(&ce->target_absent), CE_TARGET_ABSENT_REPORTED);  // handed to the presence check once
  chip_->ClearCorruption();
  ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0);
  EXPECT_EQ(xfer, (PVOID)2);
  ASSERT_EQ(CE_send(ce, (PVOID)3, pa, 8, 3, 0), 0);
  chip_->Flush();
  ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0);
  EXPECT_EQ(xfer, (PVOID)3);
  CE_fini(ce);
}

TEST_F(CopyEngineTest, SurpriseRemovalTouchesNoRegisterAndInterruptsFollowCallbacks) {
  CE_state* ce = Engine(3, 32);
  ASSERT_NE(ce, nullptr);
  ServiceLog log;
  CE_send_cb_register(ce, ServiceLog::Send, &log, 0);
  EXPECT_TRUE(CE_interrupts_enabled(sc()));
  CE_disable_interrupts_all(sc());
  EXPECT_FALSE(CE_interrupts_enabled(sc()));
  EXPECT_EQ(sc()->ce_interrupts_enabled, 0);
  CE_enable_interrupts_all(sc());
  EXPECT_TRUE(CE_interrupts_enabled(sc()));

  MpAdapterSetStatus(adapter_.get(), MP_ADAPTER_SURPRISE_REMOVED);
  ULONG pa = 0;
  HostBuffer(Pattern(8, 0), &pa);
  ASSERT_EQ(CE_send(ce, nullptr, pa, 8, 1, 0), 0);  // the descriptor is written, the doorbell is not
  EXPECT_TRUE(Seen("htc").empty());
  EXPECT_FALSE(CE_interrupts_enabled(sc()));
  MpAdapterClearStatus(adapter_.get(), MP_ADAPTER_SURPRISE_REMOVED);
  CE_fini(ce);
}

TEST_F(CopyEngineTest, RingStateCheckSeesOutstandingSends) {
  CE_state* ce = Engine(3, 32);
  ServiceLog log;
  CE_send_cb_register(ce, ServiceLog::Send, &log, 1);
  ULONG record[12];
  EXPECT_EQ(CE_check_ring_state(ce, record), 0u);
  ULONG pa = 0;
  HostBuffer(Pattern(8, 0), &pa);
  ASSERT_EQ(CE_send(ce, nullptr, pa, 8, 1, 0), 0);
  ULONG status = CE_check_ring_state(ce, record);
  EXPECT_EQ(status & 4u, 4u);  // sent and not reaped
  EXPECT_EQ(record[7], 1u);    // write index
  CE_per_engine_service(sc(), 3);
  EXPECT_EQ(log.ids, std::vector<ULONG>{1});
  EXPECT_EQ(CE_check_ring_state(ce, record), 0u);
  CE_fini(ce);
}

// Sends posted while senders hold the doorbell (their own, or another thread's) reach the target only when the
// last holder lets go, with one doorbell; a let-go without a hold cannot cut a later hold short; the index rung
// after the ring wrapped is the one the sends reached.
TEST_F(CopyEngineTest, HeldDoorbellRingsOnceWhenTheLastHolderLetsGo) {
  CE_state* ce = Engine(3, 4);
  ASSERT_NE(ce, nullptr);
  ULONG pa = 0;
  HostBuffer(Pattern(16, 2), &pa);
  for (ULONG i = 0; i < 3; i++) ASSERT_EQ(CE_send(ce, nullptr, pa, 16, i, 0), 0);
  ASSERT_EQ(Seen("htc").size(), 3u);
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  for (ULONG i = 0; i < 3; i++) ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0);
  CE_send_hold(ce, FALSE);  // nothing held: ignored
  CE_send_hold(ce, TRUE);
  CE_send_hold(ce, TRUE);
  const uint64_t rung = chip_->doorbells();
  ASSERT_EQ(CE_send(ce, nullptr, pa, 16, 3, 0), 0);
  vk::kernel::Thread other([&] { EXPECT_EQ(CE_send(ce, nullptr, pa, 16, 4, 0), 0); });
  {
    vk::kernel::ExternalWaitScope joining;
    other.join();
  }
  ASSERT_EQ(CE_send(ce, nullptr, pa, 16, 5, 0), 0);  // the write index wrapped to 2
  CE_send_hold(ce, FALSE);
  EXPECT_EQ(Seen("htc").size(), 3u);
  EXPECT_EQ(chip_->doorbells(), rung);
  CE_send_hold(ce, FALSE);
  auto seen = Seen("htc");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[5].transfer_id, 5u);
  EXPECT_EQ(chip_->doorbells() - rung, 1u);
  ASSERT_EQ(CE_send(ce, nullptr, pa, 16, 6, 0), CE_STATUS_RING_FULL);
  CE_fini(ce);
}

// A send taken back before the target read it (a diagnostic or bootloader exchange that timed out) leaves the
// software index past the last index read; the target still reads the entry. The completions of later sends must
// be reaped all the same (the index read then is behind the software index: it is read again, not trusted).
TEST_F(CopyEngineTest, SendsAfterOneTakenBackStillComplete) {
  CE_state* ce = Engine(3, 8);
  ASSERT_NE(ce, nullptr);
  ULONG pa = 0;
  HostBuffer(Pattern(16, 4), &pa);
  PVOID ctx, xfer;
  ULONG buf, nbytes, id;
  CE_send_hold(ce, TRUE);
  ASSERT_EQ(CE_send(ce, (PVOID)1, pa, 16, 1, 0), 0);
  ASSERT_EQ(CE_cancel_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0);
  EXPECT_EQ(xfer, (PVOID)1);
  ASSERT_EQ(CE_send(ce, (PVOID)2, pa, 16, 2, 0), 0);
  // The target has read neither yet: its index, behind the software index, is no index error and reaps nothing.
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_FALSE(adapter_->PowerFlags & MP_ADAPTER_PS_CE_INDEX_ERROR);
  CE_send_hold(ce, FALSE);  // the target reads the taken-back entry now
  ASSERT_EQ(CE_send(ce, (PVOID)3, pa, 16, 3, 0), 0);
  ASSERT_EQ(Seen("htc").size(), 3u);
  for (ULONG i = 2; i <= 3; i++) {
    ASSERT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), 0) << i;
    EXPECT_EQ(xfer, (PVOID)(ULONG_PTR)i);
    EXPECT_EQ(id, i);
  }
  EXPECT_EQ(CE_completed_send_next(ce, &ctx, &xfer, &buf, &nbytes, &id), CE_STATUS_NONE);
  EXPECT_FALSE(adapter_->PowerFlags & MP_ADAPTER_PS_CE_INDEX_ERROR);
  CE_fini(ce);
}

}  // namespace
