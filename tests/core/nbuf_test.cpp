// Network buffers: pooled allocation and alignment, reference counts, extra buffers, DMA mapping, wbufs as
// network buffers.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tests/core/nbuf_fixture.h"

namespace {

// Drives the buffer calls against simulated kernel, DMA and NDIS layers, and checks that a
// buffer's own record and its NET_BUFFER tell the same story. The pooled tests build a small
// NbufPool, take buffers from it, and use its free count to see what came back. Later tests pass
// plain wbufs from the stack to the same functions, with a table of fake operations recording the
// releases. SetUp resets the simulators before each test, so failure settings and flush counts
// start from nothing. Counters kept in globals are not part of that reset, so the tests that use
// them clear them first.
class NbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    vk::dma::Reset();
    vk::ndis::ResetFlushCounts();
  }
};

// The skew is where the DMA buffer starts within a page; the offset is the expected distance of
// the data from the start of that buffer.
struct AlignCase {
  ULONG skew, reserve, alignment, offset;
};

TEST_F(NbufTest, DataStartsAfterTheReservePaddedToTheAlignment) {
  // The address is aligned, not the offset. With skew 8, reserve 4 and alignment 16, the data
  // could start at 0xC, is padded up to 0x10, and so lies 8 bytes into the buffer. With skew 1,
  // reserve 3 and alignment 8, address 4 becomes 8, which is offset 7. Alignment 0 means no
  // padding, so the offset is the reserve itself.
  const AlignCase cases[] = {
      {0x8, 4, 16, 8}, {0x8, 4, 0, 4}, {0x0, 4, 16, 16}, {0x0, 0, 16, 0},
      {0x8, 20, 4, 20}, {0x8, 8, 16, 8}, {0x4, 0, 4, 0},  {0x1, 3, 8, 7},
  };
  for (const AlignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "skew " << c.skew << " reserve " << c.reserve << " align " << c.alignment);
    NbufPool pool(1, 512, c.skew);
    yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 2000, c.reserve, c.alignment, 0);
    ASSERT_NE(buf, nullptr);
    PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
    EXPECT_EQ(nb->DataOffset, c.offset);
    EXPECT_EQ(nb->CurrentMdlOffset, c.offset);
    EXPECT_EQ(nb->DataLength, 0u);
    EXPECT_EQ(NET_BUFFER_FIRST_MDL(nb)->ByteCount, 512u);  // the pool's size, whatever was asked
    EXPECT_EQ(buf->nbuf.refcnt, 1);
    EXPECT_EQ(buf->nbuf.pool, pool.pool());
    EXPECT_EQ(yvf_nbuf_data(buf), (PUCHAR)buf->nbuf.dma_buffer + c.offset);
    __yvf_nbuf_free(buf);
  }
}

TEST_F(NbufTest, ReserveLargerThanTheBufferIsRefused) {
  NbufPool pool(1, 64);
  // One byte more than the 64 available. The refusal must also leave the buffer in the pool, which
  // the free count shows.
  EXPECT_EQ(__yvf_nbuf_alloc(pool.pool(), 0, 65, 0, 0), nullptr);
  EXPECT_EQ(pool.FreeCount(), 1);
}

TEST_F(NbufTest, SecondReferenceKeepsTheBufferAndItsExtrasOutOfThePool) {
  NbufPool pool(3, 256);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 0, 4, 0);
  yvf_nbuf_t extra1 = __yvf_nbuf_alloc(pool.pool(), 0, 0, 4, 0);
  yvf_nbuf_t extra2 = __yvf_nbuf_alloc(pool.pool(), 0, 0, 4, 0);
  ASSERT_NE(extra2, nullptr);
  EXPECT_EQ(__yvf_nbuf_alloc(pool.pool(), 0, 0, 4, 0), nullptr);  // empty pool
  yvf_nbuf_add_extra(buf, extra1);
  yvf_nbuf_add_extra(buf, extra2);
  // The second holder is made by hand, so the first free below only lowers the count from 2 to 1.
  InterlockedIncrement(&buf->nbuf.refcnt);

  __yvf_nbuf_free(buf);
  // The extras stay out too: they share the life of the buffer they hang on, whose last reference
  // is still held.
  EXPECT_EQ(pool.FreeCount(), 0);
  EXPECT_EQ(buf->nbuf.refcnt, 1);
  __yvf_nbuf_free(buf);
  // The last free returns three buffers, the main one and its two extras.
  EXPECT_EQ(pool.FreeCount(), 3);
  // A link left behind would tie this buffer to its old chain when it is next allocated.
  EXPECT_EQ(extra1->nbuf.extra_link, nullptr);
  __yvf_nbuf_free(buf);  // once too often: not pushed a second time
  EXPECT_EQ(pool.FreeCount(), 3);
}

TEST_F(NbufTest, ReusedBufferKeepsItsListAndMdl) {
  NbufPool pool(1, 256);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 16, 0, 0);
  auto* nbl = (PNET_BUFFER_LIST)buf->owner;
  // Counted after the first allocation, so an equal count later shows that the second one made no
  // new list.
  uint64_t records = vk::ndis::OutstandingNblRecords();
  // The MDL length, the reserved slot and the class are spoiled here so that the checks after
  // reuse can show they were put right.
  NET_BUFFER_FIRST_MDL(yvf_nbuf_net_buffer(buf))->ByteCount = 10;
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1] = (PVOID)1;
  buf->wb_class = 5;
  __yvf_nbuf_free(buf);

  yvf_nbuf_t again = __yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0);
  // The pool holds a single buffer, so the next allocation has to return the same record.
  ASSERT_EQ(again, buf);
  EXPECT_EQ(again->owner, nbl);
  EXPECT_EQ(vk::ndis::OutstandingNblRecords(), records);
  EXPECT_EQ(NET_BUFFER_FIRST_MDL(yvf_nbuf_net_buffer(again))->ByteCount, 256u);
  EXPECT_EQ(NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[1], nullptr);
  EXPECT_EQ(again->wb_class, 0);
  __yvf_nbuf_free(again);
}

TEST_F(NbufTest, FailedListOrMdlPutsTheBufferBackWithoutLeaking) {
  NbufPool pool(1, 256);
  uint64_t records = vk::ndis::OutstandingNblRecords();
  // The tag picks which allocation fails: first the MDL, then the buffer list. After both failures
  // the list record count and the free count must be as before, and a plain allocation must work
  // again.
  vk::kernel::FailPoolAllocations(1, VK_NDIS_MDL_TAG);
  EXPECT_EQ(__yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0), nullptr);
  vk::kernel::FailPoolAllocations(1, NbufPool::kNblTag);
  EXPECT_EQ(__yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0), nullptr);
  EXPECT_EQ(vk::ndis::OutstandingNblRecords(), records);
  EXPECT_EQ(pool.FreeCount(), 1);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0);
  EXPECT_NE(buf, nullptr);
  __yvf_nbuf_free(buf);
}

TEST_F(NbufTest, MappingRecordsABusAddressOfTheDataBytes) {
  NbufPool pool(1, 256);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 20, 4, 0);
  PUCHAR bytes = yvf_nbuf_put_tail(buf, 8);
  ASSERT_NE(bytes, nullptr);
  std::memcpy(bytes, "firmware", 8);

  // Zero is the success result of mapping.
  EXPECT_EQ(__yvf_nbuf_map(nullptr, buf, 0), 0u);
  EXPECT_EQ(buf->nbuf.num_frags, 1u);
  const yvf_nbuf_frag& frag = buf->nbuf.frags[0];
  EXPECT_NE(frag.paddr, 0u);
  char seen[8];
  ASSERT_TRUE(vk::dma::Read(frag.paddr, seen, 8));
  EXPECT_EQ(std::memcmp(seen, "firmware", 8), 0);
  EXPECT_EQ(frag.len, 8u);
  EXPECT_EQ(vk::ndis::GetFlushCounts().toDevice, 1u);

  // A device writing at the bus address changes the buffer's bytes.
  ASSERT_TRUE(vk::dma::Write(frag.paddr, "FIRM", 4));
  EXPECT_EQ(std::memcmp(yvf_nbuf_data(buf), "FIRMware", 8), 0);

  // Mapping again rewrites the one fragment instead of adding a second.
  __yvf_nbuf_map_single(nullptr, buf, 1);
  EXPECT_EQ(buf->nbuf.num_frags, 1u);
  __yvf_nbuf_unmap(nullptr, buf, 1);
  EXPECT_EQ(buf->nbuf.frags[0].paddr, 0u);
  // The first mapping passed 0 and flushed towards the device; the later map and unmap passed 1
  // and make up these two flushes from it.
  EXPECT_EQ(vk::ndis::GetFlushCounts().fromDevice, 2u);
  __yvf_nbuf_free(buf);

  // Used again at another offset, the buffer's mapping still reaches its bytes.
  buf = __yvf_nbuf_alloc(pool.pool(), 0, 40, 0, 0);
  ASSERT_NE(buf, nullptr);
  std::memcpy(yvf_nbuf_put_tail(buf, 4), "next", 4);
  EXPECT_EQ(__yvf_nbuf_map(nullptr, buf, 0), 0u);
  ASSERT_TRUE(vk::dma::Read(buf->nbuf.frags[0].paddr, seen, 4));
  EXPECT_EQ(std::memcmp(seen, "next", 4), 0);
  // The offset went from 20 to 40, so the bus address must follow the current data pointer and not
  // repeat the one from the earlier mapping.
  EXPECT_EQ(buf->nbuf.frags[0].paddr, (ULONG)MmGetPhysicalAddress(yvf_nbuf_data(buf)).QuadPart);
  __yvf_nbuf_free(buf);
}

TEST_F(NbufTest, DataHelpersStayInsideTheBuffer) {
  NbufPool pool(1, 64);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 16, 0, 0);
  // The reserve of 16 is the whole headroom. A refused push changes nothing, so the next push of 4
  // still counts from 16 and lands on 12.
  EXPECT_EQ(yvf_nbuf_push_head(buf, 17), nullptr);
  EXPECT_EQ(yvf_nbuf_push_head(buf, 4), (PUCHAR)buf->nbuf.dma_buffer + 12);
  EXPECT_EQ(yvf_nbuf_len(buf), 4u);
  EXPECT_EQ(yvf_nbuf_put_tail(buf, 53), nullptr);  // 12 + 4 + 53 > 64
  // 12 + 4 + 48 is exactly 64, so the buffer is full and no tailroom is left.
  EXPECT_NE(yvf_nbuf_put_tail(buf, 48), nullptr);
  EXPECT_EQ(yvf_nbuf_tailroom(buf), 0u);
  // Only 52 bytes are held, so 53 cannot be pulled. Pulling 2 moves the start to 14 and leaves 50.
  EXPECT_EQ(yvf_nbuf_pull_head(buf, 53), nullptr);
  EXPECT_EQ(yvf_nbuf_pull_head(buf, 2), (PUCHAR)buf->nbuf.dma_buffer + 14);
  EXPECT_EQ(yvf_nbuf_net_buffer(buf)->DataLength, 50u);
  // 14 + 51 is 65, one past the end.
  EXPECT_FALSE(yvf_nbuf_set_len(buf, 51));
  __yvf_nbuf_free(buf);
}

// Placing the data window at once moves the record and the NET_BUFFER alike, as a push or pull and a new length
// would, and refuses a window that leaves the backing buffer without changing either.
TEST_F(NbufTest, WindowMovesDataAndLengthTogetherInsideTheBuffer) {
  // A window fits when offset plus length is at most 64: 20 + 44 does, 20 + 45 does not. An empty
  // window may sit right at the end, at 64, but not at 65.
  struct WindowCase {
    ULONG offset, len;
    bool fits;
  };
  const WindowCase cases[] = {
      {20, 44, true},  {20, 45, false}, {4, 10, true},  {0, 64, true},
      {64, 0, true},   {65, 0, false},  {16, 0, true},  {0, 65, false},
  };
  NbufPool pool(1, 64);
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.len);
    yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 16, 0, 0);
    ASSERT_NE(buf, nullptr);
    ASSERT_TRUE(yvf_nbuf_set_len(buf, 8));
    const PUCHAR start = (PUCHAR)buf->nbuf.dma_buffer;
    // After a refusal the old window must still stand: offset 16 from the reserve and the length 8
    // set above.
    const ULONG offset = c.fits ? c.offset : 16, len = c.fits ? c.len : 8;
    EXPECT_EQ(yvf_nbuf_set_window(buf, start + c.offset, c.len), c.fits ? TRUE : FALSE);
    PNET_BUFFER nb = yvf_nbuf_net_buffer(buf);
    EXPECT_EQ(yvf_nbuf_data(buf), start + offset);
    EXPECT_EQ(yvf_nbuf_len(buf), len);
    EXPECT_EQ(nb->DataOffset, offset);
    EXPECT_EQ(nb->CurrentMdlOffset, offset);
    EXPECT_EQ(nb->DataLength, len);
    EXPECT_EQ(yvf_nbuf_headroom(buf), offset);
    __yvf_nbuf_free(buf);
  }
}

// A buffer used again carries nothing of its last use: every byte a reader can see is zero again but what the
// buffer keeps across uses (its memory, list, bus address) and what the allocation sets. The data fragments behind
// the first are the one exception, left as they were: no reader goes past num_frags, which is 0 until mapping makes
// it 1.
TEST_F(NbufTest, RecycledBufferStartsAfresh) {
  NbufPool pool(1, 256);
  yvf_nbuf_t buf = __yvf_nbuf_alloc(pool.pool(), 0, 16, 0, 0);
  ASSERT_NE(buf, nullptr);
  // A copy by value, taken before the record is overwritten, since the pointers in it are needed
  // to restore the buffer and to compare later.
  const wbuf kept = *buf;
  // A previous life that wrote everything, as far as freeing it allows (one reference, no extras).
  std::memset((PUCHAR)buf, 0xA5, sizeof(*buf));
  // These are the fields that must hold real values for the free and the next allocation to work;
  // the fill pattern in them would be followed as a pointer or counted as references.
  buf->nbuf.pool = kept.nbuf.pool;
  buf->nbuf.refcnt = 1;
  buf->nbuf.extra_head = nullptr;
  buf->nbuf.dma_buffer = kept.nbuf.dma_buffer;
  buf->nbuf.mapped_va = kept.nbuf.mapped_va;
  buf->nbuf.mapped_pa = kept.nbuf.mapped_pa;
  buf->owner = kept.owner;
  __yvf_nbuf_free(buf);

  // A different reserve from the first use, so a data pointer left over from it would show.
  yvf_nbuf_t again = __yvf_nbuf_alloc(pool.pool(), 0, 8, 0, 0);
  ASSERT_EQ(again, buf);
  struct Span {
    size_t offset, size;
  };
  // Byte ranges that may be non-zero after reuse. A field added to wbuf is checked for zero unless
  // it is listed here, so one that is meant to survive needs its own entry. The last range skips
  // the first fragment, which must be cleared.
  const Span allowed[] = {
      {offsetof(wbuf, head), sizeof(again->head)},
      {offsetof(wbuf, data), sizeof(again->data)},
      {offsetof(wbuf, size), sizeof(again->size)},
      {offsetof(wbuf, owner), sizeof(again->owner)},
      {offsetof(wbuf, nbuf.pool), sizeof(again->nbuf.pool)},
      {offsetof(wbuf, nbuf.refcnt), sizeof(again->nbuf.refcnt)},
      {offsetof(wbuf, nbuf.dma_buffer), sizeof(again->nbuf.dma_buffer)},
      {offsetof(wbuf, nbuf.mapped_va), sizeof(again->nbuf.mapped_va)},
      {offsetof(wbuf, nbuf.mapped_pa), sizeof(again->nbuf.mapped_pa)},
      {offsetof(wbuf, nbuf.net_buffer), sizeof(again->nbuf.net_buffer)},
      {offsetof(wbuf, nbuf.first_mdl), sizeof(again->nbuf.first_mdl)},
      {offsetof(wbuf, nbuf.frags[1]), sizeof(yvf_nbuf_frag) * (YVF_NBUF_MAX_FRAGS - 1)},
  };
  const auto* bytes = (const UCHAR*)again;
  // Going byte by byte also covers fields this test does not name.
  for (size_t i = 0; i < sizeof(wbuf); i++) {
    bool may_be_set = false;
    for (const Span& a : allowed) may_be_set = may_be_set || (i >= a.offset && i < a.offset + a.size);
    if (!may_be_set) EXPECT_EQ(bytes[i], 0) << "byte " << i << " of the record kept its last use";
  }
  EXPECT_EQ(again->owner, kept.owner);
  EXPECT_EQ(again->nbuf.dma_buffer, kept.nbuf.dma_buffer);
  EXPECT_EQ(again->data, (PUCHAR)kept.nbuf.dma_buffer + 8);
  // The NET_BUFFER and MDL pointers were not restored after the fill, so they must have been set
  // again from the list that was kept.
  EXPECT_EQ(again->nbuf.net_buffer, NET_BUFFER_LIST_FIRST_NB((PNET_BUFFER_LIST)kept.owner));
  EXPECT_EQ(again->nbuf.first_mdl, NET_BUFFER_FIRST_MDL(again->nbuf.net_buffer));
  EXPECT_EQ(yvf_nbuf_len(again), 0u);
  EXPECT_EQ(again->nbuf.num_frags, 0u);
  EXPECT_EQ(again->nbuf.num_extra_frags, 0u);

  // Mapped, it shows one fragment, the data's, at the bus address of its bytes.
  std::memcpy(yvf_nbuf_put_tail(again, 4), "anew", 4);
  EXPECT_EQ(__yvf_nbuf_map(nullptr, again, 0), 0u);
  EXPECT_EQ(again->nbuf.num_frags, 1u);
  EXPECT_EQ(again->nbuf.frags[0].vaddr, yvf_nbuf_data(again));
  EXPECT_EQ(again->nbuf.frags[0].len, 4u);
  char seen[4];
  ASSERT_TRUE(vk::dma::Read(again->nbuf.frags[0].paddr, seen, 4));
  EXPECT_EQ(std::memcmp(seen, "anew", 4), 0);
  __yvf_nbuf_unmap(nullptr, again, 0);
  __yvf_nbuf_free(again);
}

// ----- wbufs used as network buffers ---------------------------------------------------------------------------

int g_freed = 0;
// Holds the error of the latest released wbuf only; each release overwrites it.
ULONG g_freedError = 0;
// Only records the call. The wbufs that use it live on the stack, so there is no memory to give
// back.
VOID RecordFree(wbuf_t buf) {
  ++g_freed;
  g_freedError = buf->error;
}
// A fixed address that the mapping test can recognise in the fragment.
ULONG MapSingle(wbuf_t) { return 0x9000; }
// The slots are filled by position: release is the third and map the sixth. Reordering wbuf_ops
// means reordering this table.
const wbuf_ops kFakeOps = {nullptr, nullptr, RecordFree, nullptr, nullptr, MapSingle, nullptr,
                           nullptr, nullptr, nullptr,    nullptr, nullptr, nullptr,   nullptr};

TEST_F(NbufTest, WbufOfTypeZeroOrOnePassesItsErrorAndIsReleasedThroughItsSlot) {
  g_freed = 0;
  wbuf inner = {}, outer = {};
  inner.ops = &kFakeOps;
  inner.type = WBUF_TX_DATA;
  outer.ops = &kFakeOps;
  outer.type = WBUF_TX_MGMT;
  // Releasing the outer wbuf also releases the linked one, hence two calls, and the outer error is
  // copied to it.
  outer.linked = &inner;
  outer.error = 1;
  __yvf_nbuf_free(&outer);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(inner.error, 1u);

  wbuf beacon = {};
  beacon.ops = &kFakeOps;
  beacon.type = WBUF_TX_BEACON;
  __yvf_nbuf_free(&beacon);  // other types are left alone
  EXPECT_EQ(g_freed, 2);
}

TEST_F(NbufTest, TransmitChainFreeMarksFailedFramesAndReleasesEverything) {
  NbufPool pool(2, 128);
  g_freed = 0;
  wbuf first = {}, second = {};
  first.ops = second.ops = &kFakeOps;
  first.type = second.type = WBUF_TX_MGMT;
  yvf_nbuf_t pooled = __yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0);
  yvf_nbuf_t extra = __yvf_nbuf_alloc(pool.pool(), 0, 0, 0, 0);
  // The extra comes from the pool although its holder does not, so freeing the holder has to send
  // it back there.
  yvf_nbuf_add_extra(&first, extra);
  first.next = pooled;
  pooled->next = &second;
  // The chain mixes both kinds: the two wbufs go through their release slot, while the pooled
  // buffer and the extra go back to the pool. The non-zero status 5 is stored as error 1.
  __yvf_nbuf_tx_free(&first, 5);
  EXPECT_EQ(g_freed, 2);
  EXPECT_EQ(first.error, 1u);
  // Read inside the release call, so the error must be set before the frame is released.
  EXPECT_EQ(g_freedError, 1u);
  EXPECT_EQ(first.nbuf.extra_head, nullptr);
  EXPECT_EQ(pool.FreeCount(), 2);
  // An empty chain is accepted.
  __yvf_nbuf_tx_free(nullptr, 1);
}

TEST_F(NbufTest, MappingAWbufUsesItsMapSlotAndUnmappingFollowsTheType) {
  // A management frame and the management variant carrying a firmware message both get a DMA address.
  for (ULONG type : {WBUF_TX_MGMT, WBUF_TX_MGMT_WMI}) {
    wbuf mgmt = {};
    mgmt.ops = &kFakeOps;
    mgmt.type = type;
    mgmt.length = 60;
    __yvf_nbuf_map(nullptr, &mgmt, 0);
    EXPECT_EQ(mgmt.nbuf.frags[0].paddr, 0x9000u) << type;
    EXPECT_EQ(mgmt.nbuf.frags[0].len, 60u);
    EXPECT_EQ(mgmt.nbuf.num_frags, 1u);
    __yvf_nbuf_unmap(nullptr, &mgmt, 0);
    EXPECT_EQ(mgmt.nbuf.frags[0].paddr, 0u);
    // Unmapping a management frame clears the address but keeps the fragment count, unlike the
    // data frame below, whose count drops to 0.
    EXPECT_EQ(mgmt.nbuf.num_frags, 1u);
  }

  wbuf data = {};
  data.type = WBUF_TX_DATA;
  data.nbuf.num_frags = 3;
  // The whole array is filled, so the loop at the end can show that unmapping clears each entry.
  for (auto& f : data.nbuf.frags) f = {&data, 0x1234, 10};
  __yvf_nbuf_map(nullptr, &data, 0);  // only type 1 is mapped
  EXPECT_EQ(data.nbuf.num_frags, 3u);
  __yvf_nbuf_unmap(nullptr, &data, 0);
  EXPECT_EQ(data.nbuf.num_frags, 0u);
  for (const auto& f : data.nbuf.frags) {
    EXPECT_EQ(f.paddr, 0u);
    EXPECT_EQ(f.len, 0u);
  }
}

TEST_F(NbufTest, ClassFragmentFlagsAndTransmitKind) {
  wbuf beacon = {};
  beacon.type = WBUF_TX_BEACON;
  beacon.wb_class = 2;
  // A beacon reports class 31 whatever its own field holds, here 2.
  EXPECT_EQ(__yvf_nbuf_get_class(&beacon), 31);
  wbuf mgmt = {};
  mgmt.type = WBUF_TX_MGMT;
  __yvf_nbuf_set_class(&mgmt, 6);
  EXPECT_EQ(__yvf_nbuf_get_class(&mgmt), 6);
  EXPECT_EQ(__yvf_nbuf_get_tx_kind(&mgmt), 3u);

  // With one extra fragment, index 0 is that extra and uses bit 0; any index from 1 up means the
  // data.
  mgmt.nbuf.num_extra_frags = 1;
  __yvf_nbuf_set_frag_flag(&mgmt, 0, 1);
  EXPECT_EQ(mgmt.nbuf.frag_flags, 0x01);
  __yvf_nbuf_set_frag_flag(&mgmt, 7, 1);  // beyond the extra fragments: the data's bit 2
  EXPECT_EQ(mgmt.nbuf.frag_flags, 0x05);
  // Index 1 is already past the single extra, so it reads the same bit that index 7 set.
  EXPECT_EQ(__yvf_nbuf_get_frag_flag(&mgmt, 1), 1u);
  __yvf_nbuf_set_frag_flag(&mgmt, 0, 0);
  EXPECT_EQ(__yvf_nbuf_get_frag_flag(&mgmt, 0), 0u);
  // Clearing the extra's flag leaves the data's bit alone: 0x05 becomes 0x04.
  EXPECT_EQ(mgmt.nbuf.frag_flags, 0x04);
}

}  // namespace
