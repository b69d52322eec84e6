// TAL receive: MSDUs a port delivers are grouped per port and TID, indicated to the platform from the indication
// thread and returned to the ring when the platform gives them back; the platform's stop, flush and restart, the
// wake-on-wireless hold, overload and metadata exhaustion. Also the receive filter and the checksum information.
// Every case ends with every buffer it used back in the pool or on the ring.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "datapath/ol_rx.h"
#include "core/wbuf.h"
#include "datapath/tal_rx.h"
#include "tests/datapath/datapath_fixture.h"
#include "wdi/oid_handlers.h"
#include "wdi/wdi_connect.h"

namespace vk::test {
namespace {

class TalRxTest : public DataPathTest {
 protected:
  void Up(DataPathSetup setup = {}) {
    Bring(setup);
    baseline_ = Accounted();
  }
  void TearDown() override {
    if (dp_) {
      RestoreIndications();
      dp_->HoldReceived(false);
      dp_->ReturnHeld();
      Settle();
      EXPECT_EQ(Accounted(), baseline_) << "a receive buffer was lost or freed twice";
      EXPECT_EQ(dp_->rx_metadata_in_use(), 0u);
    }
    DataPathTest::TearDown();
  }
  yvf_nbuf_pool* pool() { return HTCOsDevNbufPool(pdev()->osdev); }
  size_t Accounted() {
    return (size_t)pdev()->htt_pdev->rx_ring.fill_cnt + QueryDepthSList(&pool()->FreeList) - TransportRefillsOwed();
  }
  tal_rx* rx() { return tal_rx_of(pdev()); }

  // Routes the platform's receive indication through `through` until RestoreIndications (or the end of the test);
  // returns the platform's own, for `through` to call.
  WDI_RX_INORDER_DATA_IND RouteIndications(WDI_RX_INORDER_DATA_IND through) {
    WDI_RX_INORDER_DATA_IND& slot = pdev()->tal.callbacks.RxInorderDataIndication;
    if (platform_indication_ == nullptr) platform_indication_ = slot;
    slot = through;
    return platform_indication_;
  }
  void RestoreIndications() {
    if (platform_indication_ == nullptr) return;
    pdev()->tal.callbacks.RxInorderDataIndication = platform_indication_;
    platform_indication_ = nullptr;
  }

  // `n` directed data frames from the access point, marked 0, 1, ... at byte 40 from `mark` on.
  yvf_nbuf_t Msdus(size_t n, uint8_t mark = 0, size_t length = 64) {
    yvf_nbuf_t head = nullptr, tail = nullptr;
    for (size_t i = 0; i < n; i++) {
      yvf_nbuf_t b = __yvf_nbuf_alloc(pool(), 2048, 0, 8, 0);
      EXPECT_NE(b, nullptr);
      if (b == nullptr) break;
      PUCHAR desc = yvf_nbuf_put_tail(b, HTT_RX_DESC_SIZE + (ULONG)length);
      std::memset(desc, 0, HTT_RX_DESC_SIZE + length);
      PUCHAR f = desc + HTT_RX_DESC_SIZE;
      f[0] = 0x08;
      f[1] = 0x02;
      std::memcpy(f + 4, kStaMac, 6);
      std::memcpy(f + 10, kBssid, 6);
      f[30] = 0x08;
      f[40] = (uint8_t)(mark + i);
      yvf_nbuf_pull_head(b, HTT_RX_DESC_SIZE);
      if (tail != nullptr) {
        tail->next = b;
      } else {
        head = b;
      }
      tail = b;
    }
    return head;
  }
  void Deliver(yvf_nbuf_t msdus, UCHAR tid = 0) { osif_tal_rx_deliver_data(&dp_->port(0)->port, 0, msdus, tid); }
  // One frame to each address, marked in order; the marks of those indicated.
  std::vector<uint8_t> DeliverTo(std::initializer_list<const uint8_t*> to) {
    dp_->ClearReceived();
    yvf_nbuf_t msdus = Msdus(to.size());
    yvf_nbuf_t b = msdus;
    for (const uint8_t* a1 : to) {
      std::memcpy(yvf_nbuf_data(b) + 4, a1, 6);
      b = b->next;
    }
    Deliver(msdus);
    Settle();
    std::vector<uint8_t> got;
    for (const auto& f : dp_->Received()) got.push_back(f.bytes.size() > 40 ? f.bytes[40] : 0xFF);
    return got;
  }
  std::vector<size_t> PerIndication() {
    std::vector<size_t> sizes;
    uint64_t last = 0;
    for (const auto& f : dp_->Received()) {
      if (f.indication != last) sizes.push_back(0);
      last = f.indication;
      sizes.back()++;
    }
    return sizes;
  }

  size_t baseline_ = 0;
  WDI_RX_INORDER_DATA_IND platform_indication_ = nullptr;  // while RouteIndications holds the slot
};

TEST_F(TalRxTest, ADeliveryIsIndicatedInEntriesOfTheMergeLimit) {
  Up();
  Deliver(Msdus(40), 3);
  Settle();
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16, 16, 8}));
  auto got = dp_->Received();
  ASSERT_EQ(got.size(), 40u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].bytes[40], i) << i;
    EXPECT_EQ(got[i].tid, 3);
    EXPECT_EQ(got[i].port, 0);
    EXPECT_EQ(got[i].flags, TAL_RX_FLAGS);
  }
  EXPECT_EQ(rx()->outstanding, 0);
}

TEST_F(TalRxTest, HeldFramesJoinOneEntryAndGoUpAtTheRestart) {
  DataPathSetup setup;
  setup.registry = {{u"RxIndMsduNumThresh", 0}, {u"RxMsduConcat", 1}};
  Up(setup);
  adapter()->RxHold = 1;
  Deliver(Msdus(5, 0));
  Deliver(Msdus(7, 5));
  Deliver(Msdus(2, 20), 1);  // another TID: its own entry
  Settle();
  EXPECT_EQ(dp_->received(), 0u);
  EXPECT_TRUE(Logged("Queue the packets"));
  EXPECT_EQ(rx()->queued, 14);
  dp_->handlers().RxRestartHandler(pdev(), WDI_PORT_ANY);
  Settle();
  EXPECT_TRUE(Logged("RxRestart from WOW"));
  EXPECT_EQ(adapter()->RxHold, 0);
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{12, 2}));
}

TEST_F(TalRxTest, StopFlushAndRestart) {
  Up();
  adapter()->RxHold = 1;  // queued, not indicated
  Deliver(Msdus(4));
  dp_->handlers().RxStopHandler(pdev(), WDI_PORT_ANY, nullptr);
  EXPECT_EQ(rx()->stopped_mask, (LONG)TAL_RX_STOPPED_ALL);
  uint64_t confirms = dp_->flush_confirms();
  dp_->handlers().RxFlushHandler(pdev(), WDI_PORT_ANY);
  EXPECT_EQ(dp_->flush_confirms(), confirms + 1);
  EXPECT_EQ(rx()->queued, 0);
  adapter()->RxHold = 0;
  // A stopped port's deliveries go straight back.
  Deliver(Msdus(3));
  EXPECT_TRUE(Logged("is stopped"));
  dp_->handlers().RxRestartHandler(pdev(), 0);
  EXPECT_EQ(rx()->stopped_mask & 1, 0);
  Deliver(Msdus(2));
  Settle();
  EXPECT_EQ(dp_->received(), 2u);
}

TEST_F(TalRxTest, OverloadReturnsNewFramesAndLowResourcesIsFlagged) {
  Up();
  dp_->HoldReceived(true);
  // 45 deliveries of 16: the first 44 bring the outstanding count to 704, the 45th still goes (its frames are
  // counted only once its entry is queued); everything after goes back to the ring unseen.
  for (int i = 0; i < 45; i++) {
    Deliver(Msdus(16));
    Settle();
  }
  EXPECT_EQ(dp_->received(), 720u);
  EXPECT_EQ(rx()->outstanding, 720);
  EXPECT_EQ(rx()->overload_drops, 0);
  Deliver(Msdus(3));
  Settle();
  EXPECT_EQ(dp_->received(), 720u);
  EXPECT_EQ(rx()->overload_drops, 3);  // counted; their buffers are back on the ring (checked at the end)
  // Entries indicated with 640 or more frames outstanding ask the platform to copy and return quickly.
  auto got = dp_->Received();
  EXPECT_EQ(got[623].flags, TAL_RX_FLAGS);
  EXPECT_EQ(got[624].flags, TAL_RX_FLAGS | TAL_RX_FLAG_LOW_RESOURCES);
  EXPECT_EQ(dp_->ReturnHeld(), 45u);
  Settle();
  EXPECT_EQ(rx()->outstanding, 0);
}

TEST_F(TalRxTest, WithoutMetadataTheRestOfTheDeliveryIsDropped) {
  DataPathSetup setup;
  setup.dp.rx_metadata = 4;
  Up(setup);
  dp_->HoldReceived(true);
  Deliver(Msdus(3));
  Settle();
  Deliver(Msdus(5));
  Settle();
  EXPECT_TRUE(Logged("Fatal error, and all msdus discarded"));
  EXPECT_EQ(dp_->received(), 3u);
}

TEST_F(TalRxTest, TheIndicationWaitsForTheResumeAndThePlatformCanPauseIt) {
  Up();
  dp_->SetIndicationStatus((NDIS_STATUS)TAL_RX_STATUS_PAUSED);
  Deliver(Msdus(20));
  Settle();
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16}));  // the platform paused after the first entry
  dp_->SetIndicationStatus(NDIS_STATUS_SUCCESS);
  dp_->ResumeReceive();
  Settle();
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16, 4}));
}

// A pause asked for on another thread (a connect starting) while an indication is under way holds: the status the
// indication returns (success here) does not undo it, and the next entry waits for the resume.
TEST_F(TalRxTest, APauseAskedForDuringAnIndicationHolds) {
  Up();
  using Tap = CallbackTap<struct PauseDuringIndication, VOID, NDIS_HANDLE, ULONG, WDI_PORT_ID, UCHAR, ULONG,
                          PNDIS_STATUS>;
  // The connect task's pause, inside the indication's window (the queue lock is free then, as for any thread).
  Tap::once = [this] { TalHandler_RxPause(pdev()); };
  Tap::original = RouteIndications(Tap::Call);
  Deliver(Msdus(20));
  Settle();
  RestoreIndications();
  EXPECT_EQ(rx()->ind_status, TAL_RX_STATUS_PAUSED);
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16}));
  dp_->ResumeReceive();
  Settle();
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16, 4}));
}

// The platform pauses in an indication's status and resumes (on another thread) before the driver has recorded that
// status: the resume is the later word, and the next entry goes up without another one.
TEST_F(TalRxTest, AResumeBeforeTheIndicationsPauseIsRecordedIsNotLost) {
  Up();
  using Tap = CallbackTap<struct ResumeAfterIndication, VOID, NDIS_HANDLE, ULONG, WDI_PORT_ID, UCHAR, ULONG,
                          PNDIS_STATUS>;
  Tap::once = [this] {
    dp_->SetIndicationStatus(NDIS_STATUS_SUCCESS);
    dp_->ResumeReceive();
  };
  Tap::original = RouteIndications(Tap::Call);
  dp_->SetIndicationStatus((NDIS_STATUS)TAL_RX_STATUS_PAUSED);
  Deliver(Msdus(20));
  Settle();
  RestoreIndications();
  EXPECT_EQ(PerIndication(), (std::vector<size_t>{16, 4}));
  EXPECT_EQ(rx()->ind_status, 0);
}

// The platform's indication, counting those that begin once the stop has returned; `inside` runs within the
// `stop_at`-th.
struct StopRace {
  static inline VOID (*original)(NDIS_HANDLE, ULONG, WDI_PORT_ID, UCHAR, ULONG, PNDIS_STATUS) = nullptr;
  static inline std::atomic<bool> stop_returned{false};
  static inline std::atomic<int> begun_after_stop{0}, calls{0}, stop_at{0};
  static inline std::function<void()> inside;
  static VOID Call(NDIS_HANDLE h, ULONG flags, WDI_PORT_ID port, UCHAR tid, ULONG x, PNDIS_STATUS status) {
    if (stop_returned.load()) begun_after_stop++;
    original(h, flags, port, tid, x, status);
    if (++calls == stop_at.load() && inside) inside();
  }
};

// A stop the platform asks for on another thread while an entry is being indicated waits for that indication to
// end, and once it returns no indication begins until the restart: the entries still queued go back to the ring.
// Each round stops from inside a different entry's indication; after the restart the port indicates again.
TEST_F(TalRxTest, AStopWaitsForTheIndicationUnderWayAndNoneBeginsAfterIt) {
  Up();
  using Race = StopRace;
  Race::original = RouteIndications(Race::Call);
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    Race::stop_returned = false;
    Race::begun_after_stop = 0;
    Race::calls = 0;
    Race::stop_at = round + 1;
    std::atomic<bool> returned_inside{true};
    kernel::Thread stopper;
    Race::inside = [&] {
      stopper = kernel::Thread([&] {
        dp_->handlers().RxStopHandler(pdev(), WDI_PORT_ANY, nullptr);
        Race::stop_returned = true;
      });
      // A millisecond for the stopper to try, a hundred times over, while this indication is still under way.
      LARGE_INTEGER ms;
      ms.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &ms);
      returned_inside = Race::stop_returned.load();
    };
    dp_->ClearReceived();
    for (UCHAR tid = 0; tid < 6; tid++) Deliver(Msdus(4, (uint8_t)(tid * 4)), tid);  // an entry per TID
    Settle();
    {
      kernel::ExternalWaitScope joining;
      if (stopper.joinable()) stopper.join();
    }
    Settle();
    EXPECT_FALSE(returned_inside.load()) << "the stop returned while an indication was under way";
    EXPECT_TRUE(Race::stop_returned.load());
    EXPECT_EQ(Race::begun_after_stop.load(), 0);
    EXPECT_EQ(rx()->stopped_mask, (LONG)TAL_RX_STOPPED_ALL);
    EXPECT_GE(dp_->Received().size(), 4u * (round + 1));
    EXPECT_EQ(rx()->queued, 0);
    dp_->handlers().RxRestartHandler(pdev(), WDI_PORT_ANY);
    dp_->ClearReceived();
    Deliver(Msdus(3));
    Settle();
    EXPECT_EQ(dp_->Received().size(), 3u);
  }
  RestoreIndications();
  Race::inside = nullptr;
}

// The port's packet filter and the platform's multicast list, set through the port layer's own setters, decide
// which of a directed, a broadcast, a listed and an unlisted multicast frame reach the platform.
TEST_F(TalRxTest, ThePortsPacketFilterAndMulticastListDecideWhatIsIndicated) {
  Up();
  PMP_PORT port = &dp_->port(0)->port;
  const uint8_t listed[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}, unlisted[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    ULONG filter;
    ULONG listed_count;  // 0 or 1: `listed` is on the platform's list
    std::vector<uint8_t> taken;  // marks: 0 directed, 1 broadcast, 2 listed, 3 unlisted
  };
  const Case cases[] = {
      {"no filter set", 0, 1, {}},
      {"directed only", 0x1, 1, {0}},
      {"directed, multicast, broadcast", 0xB, 1, {0, 1, 2}},
      {"multicast with an empty list", 0xB, 0, {0, 1}},
      {"all multicast", 0x4, 0, {2, 3}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(MpWdiSetMulticastList(port, listed, c.listed_count), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(MpSetPacketFilter(port, c.filter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(DeliverTo({kStaMac, bcast, listed, unlisted}), c.taken) << c.name;
  }
}

// The platform's list holds at most 32 addresses: of a longer list the first 32 are kept. While the list is replaced
// over and over, an address on every version of it is never filtered out (the receive side reads it whole).
TEST_F(TalRxTest, TheMulticastListIsCutAt32AndReadWholeWhileReplaced) {
  Up();
  PMP_PORT port = &dp_->port(0)->port;
  ASSERT_EQ(MpSetPacketFilter(port, 0x2), NDIS_STATUS_SUCCESS);  // multicast only
  UCHAR list[40][6];
  for (UCHAR i = 0; i < 40; i++) {
    const UCHAR a[6] = {0x01, 0x00, 0x5E, 0x00, 0x01, i};
    std::memcpy(list[i], a, 6);
  }
  // Frames to the 32nd and the 33rd address of a 40-address list: only the 32nd is taken.
  ASSERT_EQ(MpWdiSetMulticastList(port, &list[0][0], 40), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(port->Adapter->MulticastListCount, 32u);
  EXPECT_EQ(DeliverTo({list[31], list[32]}), (std::vector<uint8_t>{0}));
  // Two lists that both hold list[0], first of one and last of 32 in the other, swapped by another thread.
  UCHAR longer[32][6];
  std::memcpy(longer, list[1], 31 * 6);
  std::memcpy(longer[31], list[0], 6);
  // The swapper never sleeps and the deliveries are not settled until it is done (a settle would wait for it).
  std::atomic<bool> stop{false};
  kernel::Thread swapper([&] {
    for (int i = 0; i < 200000 && !stop.load(); i++)
      MpWdiSetMulticastList(port, i % 2 == 0 ? list[0] : longer[0], i % 2 == 0 ? 1 : 32);
  });
  dp_->ClearReceived();
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; round++) {
    yvf_nbuf_t msdus = Msdus(3);
    for (yvf_nbuf_t b = msdus; b != nullptr; b = b->next) std::memcpy(yvf_nbuf_data(b) + 4, list[0], 6);
    Deliver(msdus);
  }
  stop.store(true);
  {
    kernel::ExternalWaitScope joining;
    swapper.join();
  }
  Settle();
  EXPECT_EQ(dp_->Received().size(), 3u * kRounds);
}

TEST(TalRxFilter, ThePacketFilterByFrameKind) {
  const uint8_t own[6] = {2, 0, 0, 0, 0, 1}, listed[6] = {0x01, 0, 0x5E, 0, 0, 1}, other[6] = {0x01, 0, 0x5E, 0, 0, 2};
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  struct Case {
    const char* name;
    uint8_t fc0, fc1;
    const uint8_t* a1;
    ULONG filter;
    ULONG vap_flags, opmode;
    uint16_t ether_type;
    ULONG accept;
    ULONG decrypted = 0;
  };
  const Case cases[] = {
      {"broadcast data without 0x8", 0x08, 0, bcast, 0x7, 0, 3, 0x0800, 0},
      {"broadcast data with 0x8", 0x08, 0, bcast, 0x8, 0, 3, 0x0800, 1},
      {"multicast data with 0x4", 0x08, 0, other, 0x4, 0, 3, 0x0800, 1},
      {"multicast data with 0x2, listed", 0x08, 0, listed, 0x2, 0, 3, 0x0800, 1},
      {"multicast data with 0x2, not listed", 0x08, 0, other, 0x2, 0, 3, 0x0800, 0},
      {"protected-only vap: unprotected EAPOL", 0x08, 0, own, 0x1, 1u << 25, 3, 0x888E, 1},
      {"protected-only vap: unprotected IPv4", 0x08, 0, own, 0xFFFFFFFF, 1u << 25, 3, 0x0800, 0},
      {"protected-only vap: protected IPv4", 0x08, 0x40, own, 0x1, 1u << 25, 3, 0x0800, 1},
      {"protected-only vap: IPv4 the target decrypted", 0x08, 0, own, 0x1, 1u << 25, 3, 0x0800, 1, 1},
      {"monitor vap, promiscuous", 0x08, 0, other, 0x20, 0, 8, 0x0800, 1},
      {"probe request on opmode 4", 0x40, 0, own, 0x200000, 0, 4, 0, 0},
      {"management, promiscuous", 0x40, 0, own, 0x200000, 0, 3, 0, 1},
      {"management directed", 0x80, 0, own, 0x20000, 0, 3, 0, 1},
      {"control broadcast", 0x94, 0, bcast, 0x1000000, 0, 3, 0, 1},
      {"control directed without its bit", 0x94, 0, own, 0x1000000, 0, 3, 0, 0},
      {"reserved type", 0x0C, 0, own, 0xFFFFFFFF, 0, 3, 0, 0},
  };
  for (const auto& c : cases) {
    tal_rx_filter_view v = {};
    v.packet_filter = c.filter;
    v.mcast_count = 1;
    std::memcpy(v.mcast[0], listed, 6);
    v.state_a = v.state_b = 2;
    std::memcpy(v.own_addr, own, 6);
    v.vap_flags = c.vap_flags;
    v.opmode = c.opmode;
    v.decrypted = c.decrypted;
    uint8_t f[64] = {c.fc0, c.fc1};
    std::memcpy(f + 4, c.a1, 6);
    f[30] = (uint8_t)(c.ether_type >> 8);
    f[31] = (uint8_t)c.ether_type;
    EXPECT_EQ(tal_rx_filter_decide(&v, f, sizeof(f)), c.accept) << c.name;
  }
  tal_rx_filter_view v = {};
  v.state_a = v.state_b = 1;
  v.packet_filter = 0xFFFFFFFF;
  uint8_t f[64] = {0x08};
  EXPECT_EQ(tal_rx_filter_decide(&v, f, sizeof(f)), 0u) << "state pair (1, 1)";
  EXPECT_EQ(tal_rx_filter_decide(&v, f, 9), 0u) << "too short for address 1";
}

// An IPv4 frame behind the native Wi-Fi header with a correct TCP or UDP checksum.
std::vector<uint8_t> IpFrame(uint8_t proto, size_t l4_len, uint8_t ihl = 5) {
  std::vector<uint8_t> f(32 + ihl * 4 + l4_len, 0);
  f[0] = 0x08;
  f[30] = 0x08;
  uint8_t* ip = &f[32];
  ip[0] = (uint8_t)(0x40 | ihl);
  size_t total = ihl * 4 + l4_len;
  ip[2] = (uint8_t)(total >> 8);
  ip[3] = (uint8_t)total;
  ip[9] = proto;
  const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
  std::memcpy(ip + 12, src, 4);
  std::memcpy(ip + 16, dst, 4);
  uint8_t* l4 = ip + ihl * 4;
  for (size_t i = 0; i < l4_len; i++) l4[i] = (uint8_t)(i * 7 + 3);
  size_t field = proto == 6 ? 16 : 6;
  l4[field] = l4[field + 1] = 0;
  uint32_t sum = (10 << 8) + 1 + (10 << 8) + 2 + proto + (uint32_t)l4_len;
  for (size_t i = 0; i + 1 < l4_len; i += 2) sum += (uint32_t)l4[i] << 8 | l4[i + 1];
  if (l4_len & 1) sum += (uint32_t)l4[l4_len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t c = (uint16_t)~sum;
  if (c == 0) c = 0xFFFF;
  l4[field] = (uint8_t)(c >> 8);
  l4[field + 1] = (uint8_t)c;
  return f;
}

TEST(TalRxChecksum, TheSoftwareCheck) {
  auto tcp = IpFrame(6, 41);
  EXPECT_EQ(total_checksum(tcp.data(), (ULONG)tcp.size()), 1u);
  auto udp = IpFrame(17, 30);
  EXPECT_EQ(total_checksum(udp.data(), (ULONG)udp.size()), 1u);
  udp[60] ^= 1;
  EXPECT_EQ(total_checksum(udp.data(), (ULONG)udp.size()), 0u);
  auto options = IpFrame(6, 40, 6);
  EXPECT_EQ(total_checksum(options.data(), (ULONG)options.size()), 0u) << "IP options";
  auto icmp = IpFrame(1, 20);
  EXPECT_EQ(total_checksum(icmp.data(), (ULONG)icmp.size()), 0u);
  // An IP length beyond the frame is refused without reading past it.
  auto cut = IpFrame(17, 30);
  cut[35] = 0xF0;
  EXPECT_EQ(total_checksum(cut.data(), (ULONG)cut.size()), 0u);
  EXPECT_EQ(total_checksum(nullptr, 0), 0u);
}

TEST_F(TalRxTest, ChecksumInformationFromTheTargetsVerdicts) {
  Up();
  struct Case {
    const char* name;
    UCHAR offload_byte;  // with bit 6: the firmware's verdicts
    bool ipv4_header_step;
    ULONG expected;
  };
  const Case cases[] = {
      {"TCP/IPv4 good", 0x40 | 1 << 3, false, 14},
      {"TCP/IPv4 good, IP header step", 0x40 | 1 << 3, true, 42},
      {"TCP/IPv4 good, IP failed", 0x40 | 1 << 3 | 0x2, true, 14},
      {"UDP/IPv4 good", 0x40 | 2 << 3, false, 21},
      {"UDP/IPv4 bad", 0x40 | 2 << 3 | 0x1, false, 7},
      {"UDP/IPv6 switch off", 0x40 | 0x4 | 2 << 3, false, 7},
      {"UDP/IPv6 switch off, IP header step", 0x40 | 0x4 | 2 << 3, true, 35},
      {"fragment, software check good", 0x40 | 0x20 | 2 << 3, false, 56},
  };
  PADAPTER a = adapter();
  a->TxCsumTcpIpv4 = a->TxCsumUdpIpv4 = a->TxCsumTcpIpv6 = 1;
  a->TxCsumUdpIpv6 = 0;
  auto frame = IpFrame(17, 30);
  for (const auto& c : cases) {
    a->TxCsumIpv4Header = a->TxCsumIpv4Offload = c.ipv4_header_step ? 1 : 0;
    yvf_nbuf_t b = __yvf_nbuf_alloc(pool(), 2048, 0, 8, 0);
    ASSERT_NE(b, nullptr);
    std::memset(yvf_nbuf_put_tail(b, HTT_RX_DESC_SIZE), 0, HTT_RX_DESC_SIZE);
    yvf_nbuf_pull_head(b, HTT_RX_DESC_SIZE);
    std::memcpy(yvf_nbuf_put_tail(b, (ULONG)frame.size()), frame.data(), frame.size());
    b->nbuf.rx_flags = c.offload_byte;
    tal_rx_fill_out_oobdata(pdev(), b);
    EXPECT_EQ((ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO((PNET_BUFFER_LIST)b->owner, TcpIpChecksumNetBufferListInfo),
              c.expected)
        << c.name;
    __yvf_nbuf_free(b);
  }
}

TEST_F(TalRxTest, ReceiveFragmentsComeFromTheirPoolAndGoBack) {
  Up();
  PVOID holder[2] = {nullptr, adapter()};
  wbuf_t a = wbuf_alloc(holder, WBUF_RX_COPY, 1500);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, TAL_RX_FRAGMENT_BUFFER);
  auto* f = (PMPFRAGMENT)a->owner;
  EXPECT_EQ(f->Mdl, f->OrgMdl);
  EXPECT_EQ(f->Nb->DataLength, 1500u);
  EXPECT_EQ(rx()->frag_count, 1);
  EXPECT_EQ(wbuf_alloc(holder, WBUF_RX_COPY, TAL_RX_FRAGMENT_BUFFER + 1), nullptr);
  // The record's data buffer cannot be had: the record goes back and nothing is counted.
  kernel::FailPoolAllocations(1, OL_TXRX_POOL_TAG, 1);
  EXPECT_EQ(wbuf_alloc(holder, WBUF_RX_COPY, 100), nullptr);
  kernel::ClearPoolFailures();
  EXPECT_TRUE(Logged("Allocate RX_FRAGMENT share memory fail!"));
  EXPECT_EQ(rx()->frag_count, 1);
  a->ops->release_chain(a);
  EXPECT_EQ(rx()->frag_count, 0);
  // A freed fragment is had again from the lists.
  wbuf_t b = wbuf_alloc(holder, WBUF_RX_COPY, 64);
  ASSERT_NE(b, nullptr);
  b->ops->release_chain(b);
  EXPECT_FALSE(Logged("Failed to release all RxFragments"));
}

}  // namespace
}  // namespace vk::test
