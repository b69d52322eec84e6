// wbuf handles: the slot table of each type, the flat, management and receive slots, chain copy, wbuf_alloc,
// wbuf_copy, reset and the hidden trailer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/nbuf.h"
#include "core/wbuf.h"
#include "platform/kernel/sim_control.h"
#include "tests/core/debug_settings_guard.h"

namespace {

// Records of a fake owner pool (management frames, receive fragments, internal transmit frames alike).
struct FakeRecord {
  // The handle lives inside its record, and its owner field points back to the record, which is
  // how the callbacks and RecordOf get from one to the other.
  wbuf w;
  // With the 48 bytes of headroom that pooled transmit frames get, 208 of these 256 bytes are left
  // for the frame.
  UCHAR buffer[256];
  ULONG bus;
  MDL mdl;
  NET_BUFFER nb;
  bool inUse;
  // Counts across reuse of the record, so a test that wants the releases of one buffer zeroes it
  // after the allocation.
  int releases;
};

// The service callbacks get no pool argument, so they reach the running test's records through
// this pointer. It is null outside WbufTest tests.
std::vector<FakeRecord>* g_records = nullptr;

// Hands out the first free record whatever the type and length, so a freed record is the next one
// reused when those before it are busy. The return value is the owner and the handle goes out
// through record, which stays unwritten when the pool is full. There is no lock: one thread at a
// time may use the pool.
PVOID OwnerAlloc(PVOID adapter, ULONG type, ULONG length, wbuf_t* record) {
  for (FakeRecord& r : *g_records) {
    if (!r.inUse) {
      r.inUse = true;
      *record = &r.w;
      return &r;
    }
  }
  return nullptr;
}
// Needs buf->owner still set when it is called. It does not refuse a second release but counts it,
// so a double release shows up in releases even though inUse looks right.
VOID OwnerRelease(wbuf_t buf) {
  auto* r = (FakeRecord*)buf->owner;
  r->inUse = false;
  ++r->releases;
}
// Describes the full 256 bytes for every type; the headroom is taken out of them by the code under
// test.
BOOLEAN OwnerBuffer(ULONG type, PVOID owner, wbuf_owner_buffer* out) {
  auto* r = (FakeRecord*)owner;
  *out = {r->buffer, sizeof(r->buffer), r->bus, &r->mdl, &r->nb};
  return TRUE;
}
// The five null entries are the transmit services (map, copy, retreat, trailer, tid). Pooled
// buffers are served by the first three alone.
const wbuf_owner_services kServices = {OwnerAlloc, OwnerRelease, OwnerBuffer, nullptr, nullptr, nullptr, nullptr, nullptr};

class WbufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vk::kernel::Reset();
    // Sized once, before any address is taken: handles, MdlChain and g_records point into the
    // vector, so a later resize would leave them dangling.
    records_.resize(4);
    for (size_t i = 0; i < records_.size(); ++i) {
      std::memset(&records_[i], 0, sizeof(FakeRecord));
      // Each record gets its own bus range, for example 0x80002000 for record 2. The 0x1000 step
      // is larger than the 256-byte buffer, so an address tells which record it came from.
      records_[i].bus = 0x80000000u + 0x1000u * (ULONG)i;
      records_[i].nb.MdlChain = &records_[i].mdl;
    }
    g_records = &records_;
    wbuf_set_owner_services(&kServices);
    // Some tests search the debug output for message text, so the level, components and bypass are
    // set before each test.
    MpSetDebugLevel(2);
    MpSetDebugComponents(0xFFFFFFFF);
    MpSetDebugBypassEtw(1);
  }
  // The services go first, because OwnerAlloc dereferences g_records without a null check.
  void TearDown() override {
    wbuf_set_owner_services(nullptr);
    g_records = nullptr;
  }
  size_t InUse() const {
    size_t n = 0;
    for (const FakeRecord& r : records_) n += r.inUse ? 1 : 0;
    return n;
  }
  // Valid only for a handle whose owner is a FakeRecord. Tests also call it after a free, which
  // relies on the owner field surviving the release.
  FakeRecord& RecordOf(wbuf_t buf) { return *(FakeRecord*)buf->owner; }

  DebugSettingsGuard guard_;
  std::vector<FakeRecord> records_;
  // Passed to wbuf_alloc as its first argument. OwnerAlloc ignores the adapter it is given, so the
  // fake pool never follows this pointer.
  struct {
    PVOID device;
    PVOID adapter;
  } holder_ = {nullptr, (PVOID)0x1234};
};

// 'x' for a filled slot, '-' for an empty one, slots 0 to 13.
std::string SlotsOf(const wbuf_ops* ops) {
  // The order here fixes what each character position means: position 7 is push and position 12 is
  // copy_out. The expected strings must change with it.
  const void* slots[14] = {(void*)ops->init,      (void*)ops->release_chain, (void*)ops->free,
                           (void*)ops->map_sg,    (void*)ops->unmap_sg,      (void*)ops->map_single,
                           (void*)ops->unmap_single, (void*)ops->push,       (void*)ops->pull,
                           (void*)ops->put,       (void*)ops->trim,          (void*)ops->concat,
                           (void*)ops->copy_out,  (void*)ops->hdr_refresh};
  std::string s;
  for (const void* slot : slots) s += slot ? 'x' : '-';
  return s;
}

TEST(WbufOps, EachTypeFillsTheSlotsOfItsTable) {
  // Read by position: "--xxx--x-x--xx" has no init or release_chain, fills free, map_sg and
  // unmap_sg, then push, put, copy_out and hdr_refresh. A nullptr entry means that the type has no
  // table at all.
  const char* expected[WBUF_TYPE_COUNT] = {
      "--xxx--x-x--xx",  // 0 platform frame
      "--xxxxxx-xx-x-",  // 1 management
      "--x--xxx-xx---",  // 2 beacon
      "xx---xx-xxxxx-",  // 3 receive
      "xx------xxxxx-",  // 4 receive copy
      "xxxxx--x-x---x",  // 5 internal transmit
      nullptr,           // 6 none
      "-xxxxxxx-xx---",  // 7 management variant
  };
  for (ULONG t = 0; t < WBUF_TYPE_COUNT; ++t) {
    SCOPED_TRACE(t);
    if (expected[t] == nullptr) {
      EXPECT_EQ(wbuf_ops_table[t], nullptr);
      continue;
    }
    ASSERT_NE(wbuf_ops_table[t], nullptr);
    EXPECT_EQ(SlotsOf(wbuf_ops_table[t]), expected[t]);
  }
  // The strings only tell filled slots from empty ones, so a wrong function in a filled slot would
  // pass them. These checks pin selected slots to their exact function.
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_MGMT]->push, &wbuf_flat_push);
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_MGMT]->unmap_sg, &wbuf_noop);
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_BEACON]->map_single, &wbuf_beacon_map_single);
  EXPECT_EQ(wbuf_ops_table[WBUF_RX]->map_single, &wbuf_rx_dma_address);
  EXPECT_EQ(wbuf_ops_table[WBUF_RX_COPY]->release_chain, &wbuf_rx_copy_release);
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_INTERNAL]->push, &wbuf_pull_update);
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_MGMT_WMI]->release_chain, &wbuf_mgmt_free);
  EXPECT_EQ(wbuf_ops_table[WBUF_TX_DATA]->copy_out, &wbuf_tx_copy);
}

TEST_F(WbufTest, ManagementBufferHas48BytesOfHeadroomAndMapsToItsBusAddress) {
  wbuf_t buf = wbuf_alloc(&holder_, WBUF_TX_MGMT, 100);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(buf->data - buf->head, 48);
  EXPECT_EQ(buf->size, 256u);
  EXPECT_EQ(buf->ops, wbuf_ops_table[WBUF_TX_MGMT]);
  // Push moves data back from head + 48 to head + 24 and adds 24 to the length. The refused push
  // that follows must leave both as they are.
  EXPECT_EQ(buf->ops->push(buf, 24), buf->head + 24);
  EXPECT_EQ(buf->length, 24u);
  EXPECT_EQ(buf->ops->push(buf, 25), nullptr);  // only 24 bytes of room are left in front
  EXPECT_EQ(buf->length, 24u);

  EXPECT_EQ(buf->ops->map_sg(buf), NDIS_STATUS_SUCCESS);
  // The bus address follows data, not head: the record's bus address plus the 24 bytes still in
  // front of the frame.
  EXPECT_EQ(buf->dma_addr, RecordOf(buf).bus + 24);
  EXPECT_EQ(buf->ops->map_single(buf), RecordOf(buf).bus + 24);

  // The frame now ends at head + 48 (24 bytes of room plus 24 of length), so 208 bytes are free
  // and 209 is one too many. The refusal leaves the length at 24, which is why the next put gives
  // 34.
  EXPECT_EQ(buf->ops->put(buf, 256 - 48 + 1), NDIS_STATUS_RESOURCES);  // past the end of the frame buffer
  EXPECT_EQ(buf->ops->put(buf, 10), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(buf->length, 34u);
  buf->ops->trim(buf, 4);
  EXPECT_EQ(buf->length, 30u);

  // Setting every bit beforehand makes the check after the free show exactly which bits survive
  // it.
  buf->flags = 0xFFFFFFFF;
  buf->ops->free(buf);
  EXPECT_EQ(buf->flags, WBUF_FLAGS_KEPT_BY_MGMT_FREE);
  EXPECT_EQ(buf->length, 0u);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(WbufTest, ManagementBufferFreedTwiceGoesBackToItsPoolOnce) {
  for (ULONG type : {WBUF_TX_MGMT, WBUF_TX_BEACON, WBUF_TX_MGMT_WMI}) {
    wbuf_t buf = wbuf_alloc(&holder_, type, 60);
    ASSERT_NE(buf, nullptr);
    FakeRecord& record = RecordOf(buf);
    // Each round gets the same first record back, so the count of the round before has to be
    // cleared.
    record.releases = 0;
    // Covers both ways into the free: the network buffer call for one type and the table's free
    // slot for the other two. The second call works on a handle already back in the pool and must
    // not reach OwnerRelease again.
    if (type == WBUF_TX_MGMT) {
      __yvf_nbuf_free(buf);  // as a network buffer
      __yvf_nbuf_free(buf);
    } else {
      buf->ops->free(buf);
      buf->ops->free(buf);
    }
    EXPECT_EQ(record.releases, 1) << type;
    EXPECT_EQ(InUse(), 0u);
  }
  // Taken from the pool again, it can be freed again.
  wbuf_t again = wbuf_alloc(&holder_, WBUF_TX_MGMT, 60);
  ASSERT_NE(again, nullptr);
  RecordOf(again).releases = 0;
  again->ops->free(again);
  EXPECT_EQ(RecordOf(again).releases, 1);
}

// While the data path sends a frame of the stack it holds a second reference: the record goes back to its pool only
// when both holders have freed it, and a free beyond that is refused.
TEST_F(WbufTest, ManagementBufferWithTwoHoldersGoesBackAfterTheSecondFree) {
  wbuf_t buf = wbuf_alloc(&holder_, WBUF_TX_MGMT, 60);
  ASSERT_NE(buf, nullptr);
  FakeRecord& record = RecordOf(buf);
  record.releases = 0;
  // An allocated buffer starts with one reference, so this makes two: the first free leaves one
  // and the second reaches zero and releases the record.
  InterlockedIncrement(&buf->nbuf.refcnt);
  buf->ops->free(buf);  // the stack's completion
  EXPECT_EQ(record.releases, 0);
  EXPECT_EQ(InUse(), 1u);
  __yvf_nbuf_free(buf);  // the data path, done with the frame
  EXPECT_EQ(record.releases, 1);
  buf->ops->free(buf);
  EXPECT_EQ(record.releases, 1);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(WbufTest, AllocationRefusesUnpooledTypesAndFramesThatDoNotFit) {
  // The first three have no pool to take from, and 9 is none of the eight types in the slot table
  // test.
  for (ULONG type : {WBUF_TX_DATA, WBUF_RX, WBUF_NONE, 9u}) {
    EXPECT_EQ(wbuf_alloc(&holder_, type, 10), nullptr) << type;
  }
  // The limit is 256 - 48 = 208 bytes: 209 is refused without keeping a record, while the beacon
  // below fits with exactly 208.
  EXPECT_EQ(wbuf_alloc(&holder_, WBUF_TX_MGMT_WMI, 256 - 48 + 1), nullptr);
  EXPECT_EQ(InUse(), 0u);
  wbuf_t beacon = wbuf_alloc(&holder_, WBUF_TX_BEACON, 256 - 48);
  ASSERT_NE(beacon, nullptr);
  EXPECT_EQ(__yvf_nbuf_get_class(beacon), 31);
  // Free records remain in the pool, so the null result comes from the missing services alone.
  wbuf_set_owner_services(nullptr);
  EXPECT_EQ(wbuf_alloc(&holder_, WBUF_TX_MGMT, 10), nullptr);
}

TEST_F(WbufTest, ManagementSlotsWithoutTheirRecordRefuse) {
  // Zero-initialized, so it has a type and operations but no owner. The slots must report this
  // instead of following the null pointer.
  wbuf orphan = {};
  orphan.type = WBUF_TX_MGMT;
  orphan.ops = wbuf_ops_table[WBUF_TX_MGMT];
  EXPECT_EQ(orphan.ops->map_sg(&orphan), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(orphan.ops->map_single(&orphan), 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("wbuf_mgmt_map_sg, pTxMMPDU is NULL\n"));
  // Mapped as a network buffer it gets no fragment, so a send has no bus address 0 to post.
  orphan.length = 40;
  EXPECT_EQ(__yvf_nbuf_map(nullptr, &orphan, 0), YVF_NBUF_MAP_FAILED);
  EXPECT_EQ(orphan.nbuf.num_frags, 0u);
  EXPECT_EQ(orphan.nbuf.frags[0].len, 0u);
  wbuf rx = {};
  rx.type = WBUF_RX;
  wbuf_rx_init(&rx, 10);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("wbuf_rx_init, pMpFragment is NULL\n"));
  // Called directly, since the orphan's own table holds the management version of this slot.
  EXPECT_EQ(wbuf_tx_map_sg(&orphan), NDIS_STATUS_INVALID_DATA);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("wbuf_tx_map_sg, pMpTxd is NULL\n"));
}

// Three received buffers "ABCDE" "FGHIJ" "KLMNO" chained.
std::vector<wbuf> MakeChain(std::vector<std::string>& texts) {
  // Sized up front because next points at elements of this vector; returning it keeps the element
  // storage, so the links stay valid. The data pointers lead into texts, which must outlive the
  // chain and stay unchanged.
  std::vector<wbuf> chain(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::memset(&chain[i], 0, sizeof(wbuf));
    chain[i].type = WBUF_RX;
    chain[i].ops = wbuf_ops_table[WBUF_RX];
    chain[i].data = chain[i].head = (PUCHAR)texts[i].data();
    chain[i].length = (ULONG)texts[i].size();
    if (i > 0) chain[i - 1].next = &chain[i];
  }
  return chain;
}

// One request and the bytes it should yield; the length of expected is also the count copy_out
// should return.
struct CopyCase {
  ULONG offset, length;
  const char* expected;
};

TEST(WbufChainCopy, CopiesAcrossBufferBoundariesFromAnyOffset) {
  std::vector<std::string> texts = {"ABCDE", "FGHIJ", "KLMNO"};
  std::vector<wbuf> chain = MakeChain(texts);
  // For offset 7, length 6, the copy skips "ABCDE", starts 2 bytes into "FGHIJ" with "HIJ" and
  // goes on with "KLM". Offset 12, length 10 finds only 3 bytes and returns 3. An offset at the
  // end of the chain (15) or past it (40) returns 0.
  const CopyCase cases[] = {
      {0, 15, "ABCDEFGHIJKLMNO"}, {7, 6, "HIJKLM"}, {5, 5, "FGHIJ"}, {12, 10, "MNO"},
      {4, 2, "EF"},               {15, 1, ""},       {40, 3, ""},     {3, 0, ""},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    char out[32] = {};
    ULONG n = chain[0].ops->copy_out(&chain[0], c.offset, c.length, out);
    EXPECT_EQ(n, std::strlen(c.expected));
    EXPECT_EQ(std::string(out, n), c.expected);
  }
}

TEST_F(WbufTest, CopyHoldsTheSameBytesInANewReceiveCopy) {
  std::vector<std::string> texts = {"ABCDE", "FGHIJ"};
  std::vector<wbuf> chain = MakeChain(texts);
  chain[0].length = 10;  // the frame's length spans the chain
  wbuf_t copy = wbuf_copy(&holder_, &chain[0]);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->type, WBUF_RX_COPY);
  EXPECT_EQ(copy->length, 10u);
  EXPECT_EQ(std::string((char*)copy->data, 5), "ABCDE");
  // The MDL and the NET_BUFFER describe the same bytes as the wbuf, so both must carry the copied
  // length too.
  EXPECT_EQ(RecordOf(copy).mdl.ByteCount, 10u);
  EXPECT_EQ(RecordOf(copy).nb.DataLength, 10u);
  copy->ops->release_chain(copy);
  EXPECT_EQ(InUse(), 0u);
}

// Reports one byte less than asked for and writes nothing, as a source that runs out early would.
ULONG ShortCopy(wbuf_t, ULONG, ULONG length, PVOID) { return length - 1; }

TEST_F(WbufTest, CopyOfAShortSourceReturnsNothingAndKeepsNothing) {
  // Only slot 12, copy_out, is filled, so the copy can use nothing else of the source's table.
  const wbuf_ops shortOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, ShortCopy, nullptr};
  wbuf src = {};
  src.ops = &shortOps;
  src.type = WBUF_RX;
  src.length = 20;
  // The copy asks for 20 bytes and is told 19. It must then give the new record back, which the
  // InUse check below confirms.
  EXPECT_EQ(wbuf_copy(&holder_, &src), nullptr);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(WbufTest, ReceiveSlotsKeepTheFragmentsMdlAndNetBufferInStep) {
  wbuf_t a = wbuf_alloc(&holder_, WBUF_RX_COPY, 100);
  wbuf_t b = wbuf_alloc(&holder_, WBUF_RX_COPY, 100);
  ASSERT_NE(b, nullptr);
  // For a receive buffer init sets the frame length and puts data at head; for an internal
  // transmit buffer the same slot reserves headroom instead.
  a->ops->init(a, 100);
  EXPECT_EQ(a->data, a->head);
  EXPECT_EQ(RecordOf(a).mdl.ByteCount, 100u);
  // Pull takes 24 bytes off the front: 100 - 24 = 76 are left, and the MDL's start address moves
  // along with data. Pulling 77 is then one byte too many and is refused.
  EXPECT_EQ(a->ops->pull(a, 24), a->head + 24);
  EXPECT_EQ(a->length, 76u);
  EXPECT_EQ(MmGetMdlVirtualAddress(&RecordOf(a).mdl), a->head + 24);
  EXPECT_EQ(RecordOf(a).nb.DataLength, 76u);
  EXPECT_EQ(a->ops->pull(a, 77), nullptr);
  a->ops->trim(a, 6);
  EXPECT_EQ(a->length, 70u);
  EXPECT_EQ(RecordOf(a).mdl.ByteCount, 70u);

  b->ops->init(b, 10);
  // Links the buffers twice, through next and through the MDL chain, so that both views cover the
  // same frame. Releasing the head then frees both records.
  a->ops->concat(a, b);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(RecordOf(a).mdl.Next, &RecordOf(b).mdl);
  a->ops->release_chain(a);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(WbufTest, ReceiveReleaseRestoresTheWholeBufferAndResets) {
  wbuf_t buf = &records_[0].w;
  // The record is bound by hand instead of through wbuf_alloc, so it is marked in use here for the
  // release to be visible.
  records_[0].inUse = true;
  wbuf_init(buf, WBUF_RX, 256, &records_[0]);
  EXPECT_EQ(buf->head, records_[0].buffer);
  EXPECT_EQ(buf->dma_addr, records_[0].bus);
  // Init and pull leave the MDL at buffer + 8 with 52 bytes. The release must bring it back to the
  // start and the full 256 bytes, or the next frame in this record would get too small a buffer.
  buf->ops->init(buf, 60);
  buf->ops->pull(buf, 8);
  buf->wb_class = 3;
  buf->ops->release_chain(buf);
  EXPECT_EQ(MmGetMdlVirtualAddress(&records_[0].mdl), records_[0].buffer);
  EXPECT_EQ(records_[0].mdl.ByteCount, 256u);
  EXPECT_EQ(buf->length, 0u);
  EXPECT_EQ(buf->wb_class, 0);
  EXPECT_EQ(buf->head, records_[0].buffer);  // kept by the reset
  EXPECT_FALSE(records_[0].inUse);
}

TEST_F(WbufTest, HiddenTrailerIsTakenBackOnlyWhenMarked) {
  wbuf_t buf = wbuf_alloc(&holder_, WBUF_TX_INTERNAL, 50);
  ASSERT_NE(buf, nullptr);
  // Reserves 16 bytes in front and leaves the length at 0, so the put of 20 gives a length of
  // exactly 20.
  buf->ops->init(buf, 16);
  EXPECT_EQ(buf->data, buf->head + 16);
  EXPECT_EQ(buf->ops->put(buf, 20), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RecordOf(buf).nb.DataLength, 20u);
  wbuf_trim_trailer(buf);
  EXPECT_EQ(buf->length, 20u);
  // The mark makes the next call give 4 bytes back, 20 to 24, in the wbuf, the MDL and the
  // NET_BUFFER alike. The call also clears the mark, so the bytes cannot be added twice.
  buf->flags |= WBUF_FLAG_TRAILER_HIDDEN;
  wbuf_trim_trailer(buf);
  EXPECT_EQ(buf->length, 24u);
  EXPECT_EQ(RecordOf(buf).mdl.ByteCount, 24u);
  EXPECT_EQ(RecordOf(buf).nb.DataLength, 24u);
  EXPECT_EQ(buf->flags & WBUF_FLAG_TRAILER_HIDDEN, 0u);
  buf->ops->free(buf);
  EXPECT_EQ(InUse(), 0u);
}

// Transmit records as the data path would serve them: the retreat, trailer, copy and mapping calls are recorded.
struct TxLog {
  // Retreated adds up bytes while the other two count calls. The log is global because the
  // callbacks get no context, and the test resets it before use.
  ULONG retreated = 0, trailers = 0, mapped = 0;
  bool refuseRetreat = false;
} g_tx;
BOOLEAN TxRetreat(wbuf_t, ULONG n) {
  if (g_tx.refuseRetreat) return FALSE;
  g_tx.retreated += n;
  return TRUE;
}
NDIS_STATUS TxTrailer(wbuf_t) {
  ++g_tx.trailers;
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS TxMap(wbuf_t) {
  ++g_tx.mapped;
  return NDIS_STATUS_SUCCESS;
}
// The 0x77 fill differs from the zeroed frame, so finding it in the output proves that the bytes
// came through this service.
ULONG TxCopy(wbuf_t, PVOID dest, ULONG offset, ULONG length) {
  std::memset(dest, 0x77, length);
  return length;
}
// The tid has bit 3 set on purpose for the check below: wbuf_get_tid returns 6, which is 0xE
// without that bit, while wbuf_classify returns the priority 5 as it is.
BOOLEAN TxTid(wbuf_t, PULONG tid, PULONG priority) {
  *tid = 0xE;
  *priority = 5;
  return TRUE;
}

TEST_F(WbufTest, PlatformFrameSlotsGoThroughTheTransmitRecord) {
  const wbuf_owner_services tx = {OwnerAlloc, OwnerRelease, OwnerBuffer, TxMap, TxCopy, TxRetreat, TxTrailer, TxTid};
  wbuf_set_owner_services(&tx);
  g_tx = {};
  UCHAR frame[64] = {};
  wbuf buf = {};
  wbuf_init(&buf, WBUF_TX_DATA, 0, &records_[0]);
  EXPECT_EQ(buf.owner, nullptr);  // a platform frame gets only its type and operations
  buf.owner = &records_[0];
  // Data starts in the middle of the frame so that there is room for the push, which moves it from
  // offset 32 to 24.
  buf.data = frame + 32;
  buf.length = 10;
  EXPECT_EQ(buf.ops->push(&buf, 8), frame + 24);
  EXPECT_EQ(g_tx.retreated, 8u);
  EXPECT_EQ(buf.length, 18u);
  // A refused retreat must leave the frame as it was: push returns null and the length stays 18.
  g_tx.refuseRetreat = true;
  EXPECT_EQ(buf.ops->push(&buf, 8), nullptr);
  EXPECT_EQ(buf.length, 18u);
  EXPECT_EQ(buf.ops->put(&buf, 8), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_tx.trailers, 1u);
  EXPECT_EQ(buf.ops->map_sg(&buf), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_tx.mapped, 1u);
  UCHAR out[4] = {};
  EXPECT_EQ(buf.ops->copy_out(&buf, 2, 4, out), 4u);
  EXPECT_EQ(out[3], 0x77);
  EXPECT_EQ(wbuf_get_tid(&buf), 6u);
  EXPECT_EQ(wbuf_classify(&buf), 5u);
  // Without a record there is nothing to ask for a tid, so both calls fall back to 0.
  buf.owner = nullptr;
  EXPECT_EQ(wbuf_get_tid(&buf), 0u);
  EXPECT_EQ(wbuf_classify(&buf), 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("wbuf_classify, pTxd is NULL\n"));
}

// The completion of a platform frame, and the state of its wbuf when the record goes back.
struct TxDone {
  // The callbacks save what they see because the reset wipes the wbuf before the test can look at
  // it.
  int completions = 0;
  ULONG completedError = 0;
  ULONG completedLength = 0;
  ULONG errorAtReturn = 0;
} g_done;
VOID TxComplete(wbuf_t buf) {
  ++g_done.completions;
  g_done.completedError = buf->error;
  g_done.completedLength = buf->length;
}
// Notes the error before releasing the record, since this is the last point where the owner sees
// the wbuf.
VOID TxReturn(wbuf_t buf) {
  g_done.errorAtReturn = buf->error;
  OwnerRelease(buf);
}

TEST_F(WbufTest, PlatformFrameCompletesWithItsErrorBeforeTheReset) {
  wbuf_owner_services tx = {OwnerAlloc, TxReturn, OwnerBuffer, TxMap, TxCopy, TxRetreat, TxTrailer, TxTid};
  // Set by name after the positional list, which stops at the tid service; without this line
  // tx_complete is null.
  tx.tx_complete = TxComplete;
  wbuf_set_owner_services(&tx);
  // Covers success and failure. The error is stored as a mark and not as its value, so 5 arrives
  // as 1.
  for (ULONG error : {0u, 5u}) {
    g_done = {};
    UCHAR frame[64] = {};
    wbuf buf = {};
    wbuf_init(&buf, WBUF_TX_DATA, 0, nullptr);
    // Set by hand because wbuf_init binds no owner to a platform frame.
    buf.owner = &records_[0];
    records_[0].inUse = true;
    buf.data = frame;
    buf.length = 40;
    __yvf_nbuf_tx_free(&buf, error);  // the firmware layers give a transmitted chain back
    EXPECT_EQ(g_done.completions, 1);
    EXPECT_EQ(g_done.completedError, error != 0 ? 1u : 0u) << error;
    EXPECT_EQ(g_done.completedLength, 40u);
    // The record goes back reset but for the failure mark: its owner completes the record with the outcome too.
    EXPECT_EQ(g_done.errorAtReturn, error != 0 ? 1u : 0u) << error;
    EXPECT_EQ(buf.length, 0u);
    EXPECT_FALSE(records_[0].inUse);
  }
}

// A thread that frees management buffers (the interrupt's completion routine) while the data path installs and
// removes its own table: every free reads the installed tables, so an installation must publish a table whole to
// readers on other threads. The data path's table never serves a management buffer.
int g_dataPathReleases = 0;
// Counts without returning the record, so a management buffer sent here by mistake would show in
// the count and also stay in use.
VOID DataPathRelease(wbuf_t) { ++g_dataPathReleases; }
// Lives on the test's stack and is written by the thread, so the test reads freed only after
// waiting for the thread to end.
struct FreeingThread {
  PVOID holder;
  int rounds;
  int freed;
};
// Holds at most one record at a time, so the pool of 4 cannot run out. A failed allocation is
// skipped and leaves freed below rounds, which the final check catches. The installing thread
// never touches the pool, so the fake needs no lock.
VOID FreeManagementBuffers(PVOID context) {
  auto* c = (FreeingThread*)context;
  for (int i = 0; i < c->rounds; ++i) {
    wbuf_t buf = wbuf_alloc(c->holder, WBUF_TX_MGMT_WMI, 60);
    if (buf == nullptr) continue;
    buf->ops->free(buf);
    ++c->freed;
  }
}

TEST_F(WbufTest, ManagementBuffersFreedOnAnotherThreadWhileTheDataPathInstallsItsTable) {
  wbuf_owner_services dataPath = {};
  dataPath.owner_release = DataPathRelease;
  g_dataPathReleases = 0;
  FreeingThread freeing = {&holder_, 500, 0};
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, FreeManagementBuffers,
                                 &freeing),
            STATUS_SUCCESS);
  PVOID thread;
  // The wait needs the thread object, not the handle. The reference taken here keeps the object
  // valid after the handle is closed and is dropped after the wait.
  ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  for (int i = 0; i < 500; ++i) {
    wbuf_set_data_path_owner_services(&dataPath);
    wbuf_set_data_path_owner_services(nullptr);
  }
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(freeing.freed, 500);
  EXPECT_EQ(g_dataPathReleases, 0);
  EXPECT_EQ(InUse(), 0u);
}

TEST(WbufReset, KeepsBindingAndTheKeptFlagBits) {
  UCHAR area[64] = {};
  UCHAR copy[WBUF_HDR_COPY_SIZE] = {};
  wbuf buf = {};
  buf.type = WBUF_TX_MGMT;
  buf.ops = wbuf_ops_table[WBUF_TX_MGMT];
  buf.head = area;
  buf.data = area + 8;
  buf.length = 40;
  buf.size = 64;
  buf.hdr_copy = copy;
  buf.flags = WBUF_FLAG_HDR_REFRESH;
  // Each byte holds its own index, so copy[0] = 8 and copy[31] = 39 show that the copy starts at
  // data, not at head.
  for (int i = 0; i < 64; ++i) area[i] = (UCHAR)i;
  EXPECT_EQ(wbuf_hdr_refresh(&buf), area + 8);
  EXPECT_EQ(copy[0], 8);
  EXPECT_EQ(copy[31], 39);

  buf.flags = 0xFFFFFFFF;
  buf.nbuf.num_frags = 2;
  buf.error = 1;
  wbuf_reset(&buf);
  // Starting from all ones, the reset keeps the upper 16 bits and, of the lower 16, only bits 13
  // and 3 (0x2008).
  EXPECT_EQ(buf.flags, 0xFFFF2008u);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.length, 0u);
  EXPECT_EQ(buf.nbuf.num_frags, 0u);
  EXPECT_EQ(buf.error, 0u);
  // Head, size and operations tie the wbuf to its buffer and type, so they must survive the reset
  // for the record to be used again.
  EXPECT_EQ(buf.head, area);
  EXPECT_EQ(buf.size, 64u);
  EXPECT_EQ(buf.ops, wbuf_ops_table[WBUF_TX_MGMT]);
}

}  // namespace
