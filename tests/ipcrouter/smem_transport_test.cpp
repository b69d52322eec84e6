// Shared-memory transport over the simulated channel driver: link up on open, whole messages, link loss and
// reopen, malformed, oversized and unreadable messages from the channel, the edge shared by all channel ports, and
// orderly stop.
#include <atomic>
#include <thread>

#include "tests/ipcrouter/smem_harness.h"

using namespace ipcr_test;

namespace {

TEST_F(SmemTest, OpeningTheChannelExchangesHelloAndAnnouncesServers) {
  SmemNode* a = AddNode(1);
  SmemNode* b = AddNode(2);
  Port* server = OpenPort(a);
  Port* watcher = OpenPort(b);
  IPCR_NAME name = {0x42, 1};
  ASSERT_EQ(ipc_router_register_server(server->h, &name), (ULONG)IPCR_OK);
  IPCR_TRANSPORT* ta = a->Join("IPCRTR", 1);
  ASSERT_NE(ta, nullptr);
  vk::kernel::Settle();
  EXPECT_FALSE(ta->link_up) << "one end alone is not a link";
  IPCR_TRANSPORT* tb = b->Join("IPCRTR", 1);
  ASSERT_NE(tb, nullptr);
  vk::kernel::Settle();
  EXPECT_TRUE(ta->link_up && tb->link_up);
  EXPECT_EQ(ta->remote_node, 2u);
  EXPECT_EQ(tb->remote_node, 1u);
  ASSERT_EQ(watcher->Count(IPCR_EVENT_NEW_SERVER), 1u);
  EXPECT_EQ(watcher->events[0].data[2], 1u);

  auto records = channel_->OpenRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "IPCRTR");
  EXPECT_EQ(records[0].flags, 9u) << "flags are ORed with 9";
  EXPECT_EQ(records[0].fifoSize, 64u * 1024u);

  // A three-chunk packet travels as one whole message and arrives intact.
  IPCR_PACKET pkt = ipc_router_pkt_new_with_header_room();
  Bytes payload(300);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i * 7);
  ipc_router_pkt_append(&pkt, payload.data(), 100);
  ipc_router_pkt_append(&pkt, payload.data() + 100, 200);
  ASSERT_NE(pkt->next, nullptr);
  uint64_t before = channel_->MessagesWritten("IPCRTR");
  ASSERT_EQ(ipc_router_send_pkt(watcher->h, &server->addr, pkt), (ULONG)IPCR_OK);
  vk::kernel::Settle();
  EXPECT_EQ(channel_->MessagesWritten("IPCRTR") - before, 1u);
  ASSERT_EQ(server->rx.size(), 1u);
  EXPECT_EQ(server->rx[0].data, payload);
  EXPECT_EQ(server->rx[0].src.node, 2u);
}

// Node 1 with a server, node 2 with a port that hears of it; no channel port yet.
class SmemServerTest : public SmemTest {
 protected:
  void SetUp() override {
    SmemTest::SetUp();
    a = AddNode(1);
    b = AddNode(2);
    server = OpenPort(a);
    watcher = OpenPort(b);
    ipc_router_register_server(server->h, &name);
  }
  SmemNode *a = nullptr, *b = nullptr;
  Port *server = nullptr, *watcher = nullptr;
  IPCR_NAME name = {7, 7};
};

TEST_F(SmemServerTest, ChannelCloseTakesTheLinkDownAndReopenBringsItBack) {
  IPCR_TRANSPORT* ta = a->Join("P0", 1);
  IPCR_TRANSPORT* tb = b->Join("P0", 1);
  vk::kernel::Settle();
  ASSERT_EQ(watcher->Count(IPCR_EVENT_NEW_SERVER), 1u);
  channel_->CloseChannel("P0");
  vk::kernel::Settle();
  EXPECT_FALSE(ta->link_up || tb->link_up);
  EXPECT_EQ(watcher->Count(IPCR_EVENT_REMOVE_SERVER), 1u);
  EXPECT_EQ(ipc_router_send_to(watcher->h, &server->addr, "x", 1), (ULONG)IPCR_ERR_NO_PORT);
  channel_->ReopenChannel("P0");
  vk::kernel::Settle();
  EXPECT_TRUE(ta->link_up && tb->link_up);
  EXPECT_EQ(watcher->Count(IPCR_EVENT_NEW_SERVER), 2u);
  EXPECT_EQ(ipc_router_send_to(watcher->h, &server->addr, "x", 1), (ULONG)IPCR_OK);
  vk::kernel::Settle();
  EXPECT_EQ(server->rx.size(), 1u);
}

// A message the channel refuses (larger than the receiving end's FIFO) is reported to its sender and does not count
// against the destination's flow control: the confirmation rides on the next message instead of being lost with it.
TEST_F(SmemServerTest, AWriteTheChannelRefusesIsReportedAndUncounted) {
  a->Join("P0", 1, 4096);
  b->Join("P0", 1);
  vk::kernel::Settle();
  for (ULONG i = 0; i + 1 < IPCR_FLOW_LIMIT; i++)
    ASSERT_EQ(ipc_router_send_to(watcher->h, &server->addr, "0123456789", 10), (ULONG)IPCR_OK);
  Bytes big(8000, 0x5A);
  EXPECT_NE(ipc_router_send_to(watcher->h, &server->addr, big.data(), (ULONG)big.size()), (ULONG)IPCR_OK);
  EXPECT_EQ(ipc_router_send_to(watcher->h, &server->addr, "last", 4), (ULONG)IPCR_OK);
  vk::kernel::Settle();
  ASSERT_EQ(server->rx.size(), (size_t)IPCR_FLOW_LIMIT);
  EXPECT_EQ(server->rx.back().confirm, 1u) << "the message that reaches the limit asks for confirmation";
  for (size_t i = 0; i + 1 < server->rx.size(); i++) EXPECT_EQ(server->rx[i].confirm, 0u) << i;
}

TEST_F(SmemTest, MalformedMessagesFromTheChannelAreDroppedAndTheLinkStays) {
  SmemNode* a = AddNode(1);
  SmemNode* b = AddNode(2);
  Port* dst = OpenPort(a);
  Port* src = OpenPort(b);
  IPCR_NAME name = {3, 3};
  ipc_router_register_server(dst->h, &name);
  a->Join("F", 1);
  b->Join("F", 1);
  vk::kernel::Settle();
  struct Case {
    const char* what;
    vk::sim::RmxFaults fault;
    size_t delivered;
  } cases[] = {
      {"wrong version byte", [] { vk::sim::RmxFaults f; f.corruptNext = 1; return f; }(), 0},
      {"shorter than a header", [] { vk::sim::RmxFaults f; f.truncateNext = 1; return f; }(), 0},
      {"duplicated", [] { vk::sim::RmxFaults f; f.duplicateNext = 1; return f; }(), 2},
      {"lost", [] { vk::sim::RmxFaults f; f.dropNext = 1; return f; }(), 0},
  };
  for (auto& c : cases) {
    {
      IpcrCurrentScope scope(b->r);
      dst->rx.clear();
      channel_->SetFaults("F", c.fault);
      ipc_router_send_to(src->h, &dst->addr, "0123456789abcdef0123", 20);
      vk::kernel::Settle();
      EXPECT_EQ(dst->rx.size(), c.delivered) << c.what;
    }
    // Confirm the link still carries traffic.
    IpcrCurrentScope scope(a->r);
    ipc_router_send_resume(dst->h, &src->addr);
    vk::kernel::Settle();
  }
  dst->rx.clear();
  ipc_router_send_to(src->h, &dst->addr, "ok", 2);
  vk::kernel::Settle();
  EXPECT_EQ(dst->rx.size(), 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("ipc_router_core: illegible message received from proc:2"));
}

// The registry's Edge is the channel driver's business: it goes out in the open record, while every channel port is
// the same edge of the router, so a node between two others relays nothing and a port of any Edge hears every
// broadcast.
TEST_F(SmemTest, EdgeGoesToTheChannelAndChannelPortsShareOneEdge) {
  SmemNode* n1 = AddNode(1);
  SmemNode* n2 = AddNode(2);
  SmemNode* n3 = AddNode(3);
  IPCR_TRANSPORT* t12 = n1->Join("L12", 0x100);
  IPCR_TRANSPORT* t21 = n2->Join("L12", 1);
  IPCR_TRANSPORT* t23 = n2->Join("L23", 2);
  IPCR_TRANSPORT* t32 = n3->Join("L23", 1);
  // Both links must be up before the servers register, or an announcement waits for the link's next hello.
  auto linksUp = [&] { return IpcrLinkUp(t12) && IpcrLinkUp(t21) && IpcrLinkUp(t23) && IpcrLinkUp(t32); };
  vk::kernel::Settle();
  for (int i = 0; i < 100 && !linksUp(); i++) {
    vk::kernel::AdvanceMs(10);
    vk::kernel::Settle();
  }
  ASSERT_TRUE(linksUp());
  EXPECT_EQ(t12->edge, 1u);
  bool sawEdge = false;
  for (const auto& rec : channel_->OpenRecords()) sawEdge |= rec.name == "L12" && rec.edge == 0x100;
  EXPECT_TRUE(sawEdge) << "the configured Edge reaches the channel driver";

  Port* on1 = OpenPort(n1);
  Port* on2 = OpenPort(n2);
  Port* on3 = OpenPort(n3);
  IPCR_NAME name1 = {0x98, 0}, name3 = {0x99, 0};
  ipc_router_register_server(on1->h, &name1);  // announced after link up over the Edge 0x100 port
  ipc_router_register_server(on3->h, &name3);
  vk::kernel::Settle();
  EXPECT_EQ(on2->Count(IPCR_EVENT_NEW_SERVER), 2u) << "both neighbours heard";
  EXPECT_EQ(on1->Count(IPCR_EVENT_NEW_SERVER), 0u) << "node 2 does not pass node 3's server on";
  EXPECT_EQ(on3->Count(IPCR_EVENT_NEW_SERVER), 0u);
  EXPECT_EQ(ipc_router_send_to(on1->h, &on3->addr, "hop", 3), (ULONG)IPCR_ERR_NO_PORT);
}

Bytes DataTo(const Port* p, size_t payload) {
  Bytes m = Header(IPCR_MSG_DATA, 9, 33, 0, (uint32_t)payload, 1, p->Addr().port);
  m.resize(m.size() + payload, 'd');
  return m;
}

// A message larger than the router takes (no FIFO size: 1 MiB) is dropped without being read whole, and what follows
// it still arrives.
TEST_F(SmemTest, OversizedMessageIsDroppedAndTheLinkGoesOn) {
  SmemNode* a = AddNode(1);
  Port* local = OpenPort(a);
  ASSERT_NE(a->Join("BIG", 1, /*fifo*/ 0), nullptr);
  auto* end = channel_->OpenScriptedEnd("BIG", 0);
  ASSERT_NE(end, nullptr);
  vk::kernel::Settle();
  ASSERT_TRUE(channel_->ScriptedWrite(end, DataTo(local, IPCR_SMEM_MAX_MESSAGE)));
  ASSERT_TRUE(channel_->ScriptedWrite(end, DataTo(local, 8)));
  vk::kernel::Settle();
  ASSERT_EQ(local->rx.size(), 1u);
  EXPECT_EQ(local->rx[0].size, 8u);
  channel_->CloseScriptedEnd(end);
  vk::kernel::Settle();
}

// Messages at the limits of what the channel and the router take, in one stream: a message of no bytes, ones shorter
// than a header, the largest the router takes and one byte more; only the whole messages that fit are delivered, and
// nothing wedges the stream.
TEST_F(SmemTest, MessagesAtTheSizeLimitsAreTakenOrDroppedInStream) {
  SmemNode* a = AddNode(1);
  Port* local = OpenPort(a);
  ASSERT_NE(a->Join("LIM", 1, /*fifo*/ 0), nullptr);
  auto* end = channel_->OpenScriptedEnd("LIM", 0);
  vk::kernel::Settle();
  const uint32_t largest = IPCR_SMEM_MAX_MESSAGE - IPCR_HEADER_V1_SIZE;
  struct Case {
    Bytes msg;
    bool delivered;
  } cases[] = {
      {Bytes{}, false},
      {Bytes(1, 1), false},
      {Bytes(IPCR_HEADER_V1_SIZE - 1, 1), false},
      {DataTo(local, 0), true},
      {DataTo(local, largest), true},
      {DataTo(local, largest + 1), false},
      {DataTo(local, 8), true},
  };
  std::vector<ULONG> want;
  for (auto& c : cases) {
    ASSERT_TRUE(channel_->ScriptedWrite(end, c.msg));
    if (c.delivered) want.push_back((ULONG)(c.msg.size() - IPCR_HEADER_V1_SIZE));
  }
  vk::kernel::Settle();
  std::vector<ULONG> got;
  for (auto& r : local->rx) got.push_back(r.size);
  EXPECT_EQ(got, want);
  channel_->CloseScriptedEnd(end);
  vk::kernel::Settle();
}

// A node reached over two channel ports: the second comes up beside the first, and when the first closes the node's
// servers and ports stay reachable over the second.
TEST_F(SmemServerTest, SecondChannelPortToANodeCarriesOnWhenTheFirstCloses) {
  IPCR_TRANSPORT* ta1 = a->Join("S1", 1);
  IPCR_TRANSPORT* tb1 = b->Join("S1", 1);
  vk::kernel::Settle();
  // Each side's configuration names the node the second channel port reaches.
  IPCR_TRANSPORT* ta2 = a->Join("S2", 1, 64 * 1024, 2);
  IPCR_TRANSPORT* tb2 = b->Join("S2", 1, 64 * 1024, 1);
  vk::kernel::Settle();
  EXPECT_TRUE(IpcrLinkUp(ta1) && IpcrLinkUp(tb1) && IpcrLinkUp(ta2) && IpcrLinkUp(tb2));
  channel_->CloseChannel("S1");
  vk::kernel::Settle();
  EXPECT_FALSE(IpcrLinkUp(ta1) || IpcrLinkUp(tb1));
  EXPECT_EQ(watcher->Count(IPCR_EVENT_REMOVE_SERVER), 0u);
  {
    IpcrCurrentScope scope(b->r);
    ULONG count = 0, found = 0;
    ipc_router_find_servers(watcher->h, &name, nullptr, &count, &found, ~0u);
    EXPECT_EQ(found, 1u);
  }
  EXPECT_EQ(ipc_router_send_to(watcher->h, &server->addr, "x", 1), (ULONG)IPCR_OK);
  vk::kernel::Settle();
  EXPECT_EQ(server->rx.size(), 1u);
}

// Node 1 with a local port, joined over `port` to a scripted remote node 9 whose Hello brought the link up.
struct ScriptedLink {
  SmemNode* node = nullptr;
  Port* local = nullptr;
  IPCR_TRANSPORT* t = nullptr;
  vk::sim::RmxChannel::End* end = nullptr;
};

class SmemScriptedTest : public SmemTest {
 protected:
  void LinkUp(const std::string& port, ScriptedLink* l) {
    l->node = AddNode(1);
    l->local = OpenPort(l->node);
    l->t = l->node->Join(port.c_str(), 1);
    ASSERT_NE(l->t, nullptr);
    l->end = channel_->OpenScriptedEnd(port, 4096);
    vk::kernel::Settle();
    ASSERT_TRUE(channel_->ScriptedWrite(l->end, Control(9, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0})));
    vk::kernel::Settle();
    ASSERT_TRUE(IpcrLinkUp(l->t));
  }
};

// A channel that keeps a message it cannot give is asked again only after a back-off, not in a loop. A message whose
// read keeps failing is dropped (read short, so the channel discards it) and the link goes on; one whose read fails
// only a few times still arrives. Messages are told apart by their sizes (4 behind the failing one, 8 after it).
TEST_F(SmemScriptedTest, FailingReadsBackOffAndAMessageThatKeepsFailingIsDropped) {
  struct Case {
    const char* what;
    uint32_t failures;  // reads the channel fails before it recovers (~0u: until the test clears the fault)
    std::vector<uint32_t> delivered;
  } cases[] = {
      {"three failed reads: the message still arrives", 3, {4, 8}},
      {"four failed reads: the message is dropped", 4, {8}},
      {"reads fail for seconds: dropped once the channel can discard it", ~0u, {8}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string port = "FR" + std::to_string(round++);
    ScriptedLink l;  // a node of its own per case; the data messages are addressed to node 1
    ASSERT_NO_FATAL_FAILURE(LinkUp(port, &l));
    Port* local = l.local;
    IPCR_TRANSPORT* t = l.t;
    auto* end = l.end;
    vk::sim::RmxFaults f;
    if (c.failures == ~0u) f.failReads = true;
    else f.failNextReads = c.failures;
    channel_->SetFaults(port, f);
    uint64_t before = channel_->ReadRequests(port);
    ASSERT_TRUE(channel_->ScriptedWrite(end, DataTo(local, 4)));
    // The world settles while the simulated clock stands still: a back-off waits for time to pass (a loop that
    // kept reading would keep the world from settling).
    vk::kernel::Settle();
    EXPECT_LE(channel_->ReadRequests(port) - before, 1u);
    // A few milliseconds on, the channel has still been asked once: a loop that waits only a moment between tries
    // would have asked it thousands of times (and a read that fails a few times would have got through already).
    vk::kernel::AdvanceMs(5);
    ASSERT_LE(channel_->ReadRequests(port) - before, 1u) << "asked again before the first back-off ran out";
    if (c.failures == ~0u) {
      // Ten seconds of a channel that fails every read: the tries thin out to one a second.
      vk::kernel::AdvanceMs(10000);
      EXPECT_LE(channel_->ReadRequests(port) - before, 20u);
      EXPECT_TRUE(local->rx.empty());
      channel_->SetFaults(port, {});
    }
    vk::kernel::AdvanceMs(2000);
    ASSERT_TRUE(channel_->ScriptedWrite(end, DataTo(local, 8)));
    vk::kernel::Settle();
    std::vector<uint32_t> sizes;
    for (const auto& m : local->rx) sizes.push_back(m.size);
    EXPECT_EQ(sizes, c.delivered);
    EXPECT_TRUE(IpcrLinkUp(t)) << "a message the channel cannot give does not take the link down";
    channel_->CloseScriptedEnd(end);
    vk::kernel::Settle();
  }
}

// The failed reads of a message the channel threw away when it closed do not count against the first message after
// it reopens: that message (the other end's Hello) gets its own tries, so a read that fails once does not cost the
// link.
TEST_F(SmemScriptedTest, FailedReadsBeforeAChannelCloseDoNotCountAfterItReopens) {
  ScriptedLink l;
  ASSERT_NO_FATAL_FAILURE(LinkUp("FC", &l));

  // One try short of the drop: three failed reads of a message the close then clears.
  vk::sim::RmxFaults f;
  f.failReads = true;
  channel_->SetFaults("FC", f);
  uint64_t before = channel_->ReadRequests("FC");
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, DataTo(l.local, 4)));
  vk::kernel::Settle();
  vk::kernel::AdvanceMs(30);
  ASSERT_EQ(channel_->ReadRequests("FC") - before, 3u);
  channel_->CloseChannel("FC");
  vk::kernel::Settle();
  ASSERT_FALSE(IpcrLinkUp(l.t));
  vk::kernel::AdvanceMs(5000);
  EXPECT_EQ(channel_->ReadRequests("FC") - before, 3u) << "nothing is read while the channel is closed";

  f.failReads = false;
  f.failNextReads = 1;
  channel_->SetFaults("FC", f);
  channel_->ReopenChannel("FC");
  vk::kernel::Settle();
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, Control(9, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0})));
  vk::kernel::Settle();
  vk::kernel::AdvanceMs(2000);
  EXPECT_TRUE(IpcrLinkUp(l.t)) << "the Hello is read on its second try";
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, DataTo(l.local, 8)));
  vk::kernel::Settle();
  ASSERT_EQ(l.local->rx.size(), 1u);
  EXPECT_EQ(l.local->rx[0].size, 8u);
  channel_->CloseScriptedEnd(l.end);
  vk::kernel::Settle();
}

// The router stops while its receive thread is inside a read the channel has not answered yet: the channel port is
// closed under the read, which then finds nothing, and the stop finishes cleanly.
TEST_F(SmemScriptedTest, StopWhileAReadIsInTheChannel) {
  ScriptedLink l;
  ASSERT_NO_FATAL_FAILURE(LinkUp("HR", &l));
  vk::sim::RmxFaults f;
  f.holdReadsMs = 50;
  channel_->SetFaults("HR", f);
  uint64_t before = channel_->ReadRequests("HR");
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, DataTo(l.local, 4)));
  vk::kernel::Settle();  // the receive thread waits inside the read; the clock stands still
  ASSERT_EQ(channel_->ReadRequests("HR") - before, 0u) << "the read is still in the channel";
  {
    IpcrCurrentScope scope(l.node->r);
    l.local->Close();
  }
  l.node->Stop();
  EXPECT_EQ(channel_->OpenEnds("HR"), 1u) << "only the scripted end is left";
  EXPECT_TRUE(l.local->rx.empty());
  channel_->CloseScriptedEnd(l.end);
  vk::kernel::Settle();
}

// Holds the first data message a sender encodes until the test lets it go: the sender then holds the transport and
// is about to write over it.
KEVENT g_encodeHeld, g_encodeGo;
std::atomic<bool> g_holdEncode{false};
ULONG HeldEncode(const IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  if (hdr->type == IPCR_MSG_DATA && g_holdEncode.exchange(false)) {
    KeSetEvent(&g_encodeHeld, 0, FALSE);
    KeWaitForSingleObject(&g_encodeGo, Executive, KernelMode, FALSE, nullptr);
  }
  return ipcr_header_v1_encode(hdr, pkt);
}
const IPCR_CODEC kHeldCodec = {HeldEncode, ipcr_header_v1_decode};

// A send that took the transport before the router stopped finishes against what is left of the link once its
// receive thread has ended: it is refused, and nothing it reaches has been freed under it.
TEST_F(SmemScriptedTest, ASendInFlightWhileTheRouterStops) {
  ScriptedLink l;
  ASSERT_NO_FATAL_FAILURE(LinkUp("SS", &l));
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, DataTo(l.local, 4)));  // node 1 learns of port 33 of node 9
  vk::kernel::Settle();
  ASSERT_EQ(l.local->rx.size(), 1u);
  KeInitializeEvent(&g_encodeHeld, NotificationEvent, FALSE);
  KeInitializeEvent(&g_encodeGo, NotificationEvent, FALSE);
  g_holdEncode = true;
  l.t->codec = &kHeldCodec;
  ULONG sent = IPCR_OK;
  vk::kernel::Thread sender([&] {
    IPCR_ADDR remote = {9, 33};
    sent = ipc_router_send_to(l.local->h, &remote, "late", 4);
  });
  KeWaitForSingleObject(&g_encodeHeld, Executive, KernelMode, FALSE, nullptr);
  ipc_router_stop(l.node->r);
  vk::kernel::Settle();  // the link's receive thread has ended
  KeSetEvent(&g_encodeGo, 0, FALSE);
  {
    vk::kernel::ExternalWaitScope outside;
    sender.join();
  }
  EXPECT_NE(sent, (ULONG)IPCR_OK);
  {
    IpcrCurrentScope scope(l.node->r);
    l.local->Close();
  }
  l.node->Stop();
  channel_->CloseScriptedEnd(l.end);
  vk::kernel::Settle();
}


// Holds the first message a receive thread decodes once armed, until the test lets it go.
KEVENT g_decodeHeld, g_decodeGo;
std::atomic<bool> g_holdDecode{false};
ULONG HeldDecode(IPCR_HEADER* hdr, IPCR_PACKET* pkt) {
  ULONG res = ipcr_header_v1_decode(hdr, pkt);
  if (g_holdDecode.exchange(false)) {
    KeSetEvent(&g_decodeHeld, 0, FALSE);
    KeWaitForSingleObject(&g_decodeGo, Executive, KernelMode, FALSE, nullptr);
  }
  return res;
}
const IPCR_CODEC kHeldDecodeCodec = {ipcr_header_v1_encode, HeldDecode};

// A server announcement the receive thread is handling while the router stops: the server and the port record it
// would add come after the tables were emptied, and are refused rather than left behind when the router is freed.
TEST_F(SmemScriptedTest, AnAnnouncementInFlightWhileTheRouterStops) {
  ScriptedLink l;
  ASSERT_NO_FATAL_FAILURE(LinkUp("SS", &l));
  KeInitializeEvent(&g_decodeHeld, NotificationEvent, FALSE);
  KeInitializeEvent(&g_decodeGo, NotificationEvent, FALSE);
  g_holdDecode = true;
  l.t->codec = &kHeldDecodeCodec;
  ASSERT_TRUE(channel_->ScriptedWrite(l.end, Control(9, 1, {IPCR_MSG_NEW_SERVER, 0x55, 1, 9, 33})));
  KeWaitForSingleObject(&g_decodeHeld, Executive, KernelMode, FALSE, nullptr);
  ipc_router_stop(l.node->r);
  KeSetEvent(&g_decodeGo, 0, FALSE);
  vk::kernel::Settle();
  IPCR_LIST<IPCR_LISTING> servers;
  ipcr_db_list_servers(l.node->r, IPCR_LIST_ALL, nullptr, nullptr, nullptr, 0, &servers);
  EXPECT_EQ(servers.count, 0u);
  ipcr_db_free_listing(&servers);
  IPCR_ADDR announced = {9, 33};
  IPCR_PORT* p = ipcr_db_find_port(l.node->r, &announced);
  EXPECT_EQ(p, nullptr) << "no port record of the announcing node either";
  if (p) ipcr_db_release_port(l.node->r, p);
  channel_->CloseScriptedEnd(l.end);
  vk::kernel::Settle();
}

TEST_F(SmemTest, FailedOpenLeavesNoTransport) {
  SmemNode* a = AddNode(1);
  vk::sim::RmxFaults f;
  f.failOpen = true;
  channel_->SetFaults("BAD", f);
  EXPECT_EQ(a->Join("BAD", 1), nullptr);
  EXPECT_EQ(a->r->transports.count, 0u);
  vk::wdf::RegisterSimDevice(u"\\Device\\RMX", nullptr);
  EXPECT_EQ(a->Join("GONE", 1), nullptr) << "no channel driver";
  vk::wdf::RegisterSimDevice(u"\\Device\\RMX", channel_);
}

}  // namespace

namespace {

// A remote node in the test's hands: it speaks the wire protocol byte by byte over the same channel port.
TEST_F(SmemTest, ScriptedRemoteNodeSeesByteExactMessages) {
  SmemNode* a = AddNode(1);
  Port* local = OpenPort(a);
  IPCR_NAME name = {0x51, 2};
  ipc_router_register_server(local->h, &name);
  a->Join("RAW", 1);
  auto* end = channel_->OpenScriptedEnd("RAW", 4096);
  ASSERT_NE(end, nullptr);
  vk::kernel::Settle();
  std::vector<uint8_t> msg;
  ASSERT_TRUE(channel_->ScriptedRead(end, &msg)) << "the router greets the opened channel";
  EXPECT_EQ(Bytes(msg.begin(), msg.end()),
            Control(1, 0xFFFFFFFFu, {IPCR_MSG_HELLO, 0, 0, 0, 0})) << "Hello to the still unknown remote node";
  ASSERT_TRUE(channel_->ScriptedWrite(end, Control(9, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0})));
  vk::kernel::Settle();
  ASSERT_TRUE(channel_->ScriptedRead(end, &msg));
  EXPECT_EQ(Bytes(msg.begin(), msg.end()),
            Control(1, 9, {IPCR_MSG_NEW_SERVER, 0x51, 2, 1, local->Addr().port}));
  EXPECT_FALSE(channel_->ScriptedRead(end, &msg)) << "one Hello per side";

  // The remote node announces a server and sends data to the local port.
  ASSERT_TRUE(channel_->ScriptedWrite(end, Control(9, 1, {IPCR_MSG_NEW_SERVER, 0x60, 1, 9, 33})));
  Bytes data = Header(IPCR_MSG_DATA, 9, 33, 1, 3, 1, local->Addr().port);
  data.insert(data.end(), {'a', 'b', 'c', 0});
  ASSERT_TRUE(channel_->ScriptedWrite(end, data));
  vk::kernel::Settle();
  EXPECT_EQ(local->Count(IPCR_EVENT_NEW_SERVER), 1u);
  ASSERT_EQ(local->rx.size(), 1u);
  EXPECT_EQ(local->rx[0].data, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(local->rx[0].confirm, 1u);
  // The reader confirms: Resume_tx goes back to node 9's control port.
  ipc_router_send_resume(local->h, &local->rx[0].src);
  vk::kernel::Settle();
  ASSERT_TRUE(channel_->ScriptedRead(end, &msg));
  EXPECT_EQ(Bytes(msg.begin(), msg.end()), Control(1, 9, {IPCR_MSG_RESUME_TX, 1, local->Addr().port, 0, 0}));
  // A reply to the remote port: the data header and the payload padded to 4 bytes.
  IPCR_ADDR remote = {9, 33};
  ASSERT_EQ(ipc_router_send_to(local->h, &remote, "xy", 2), (ULONG)IPCR_OK);
  vk::kernel::Settle();
  ASSERT_TRUE(channel_->ScriptedRead(end, &msg));
  Bytes reply = Header(IPCR_MSG_DATA, 1, local->Addr().port, 0, 2, 9, 33);
  reply.insert(reply.end(), {'x', 'y', 0, 0});
  EXPECT_EQ(Bytes(msg.begin(), msg.end()), reply);
  // Bye removes what was learned over the link.
  ASSERT_TRUE(channel_->ScriptedWrite(end, Control(9, 1, {IPCR_MSG_BYE, 0, 0, 0, 0})));
  vk::kernel::Settle();
  EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_SERVER), 1u);
  EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_CLIENT), 1u);
  channel_->CloseScriptedEnd(end);
  vk::kernel::Settle();
}

}  // namespace

namespace {

// A port whose routine answers every message on the receive thread that carried it, and tells the test it did.
KEVENT g_echoAnswered;
ULONG g_echoSent;
VOID EchoOnReceiveThread(IPCR_PORT* port, PVOID, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG, ULONG) {
  ipc_router_pkt_free(&pkt);
  g_echoSent = ipc_router_send_to(port, src, "echo", 4);
  KeSetEvent(&g_echoAnswered, 0, FALSE);
}
VOID EchoEvents(IPCR_PORT*, PVOID, ULONG, const ULONG*) {}

// The router stops just as a receive thread has answered on its channel and waits briefly for the reply: the stop
// and the receive thread's look at whether the link still runs must not race (rounds, since the two meet in time
// only now and then).
TEST_F(SmemScriptedTest, StopRightAfterTheReceiveThreadAnswered) {
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::string name = "EC" + std::to_string(round);
    ScriptedLink l;
    ASSERT_NO_FATAL_FAILURE(LinkUp(name, &l));
    IPCR_PORT* echo = nullptr;
    {
      IpcrCurrentScope scope(l.node->r);
      ASSERT_EQ(ipc_router_open_port(&echo, 0, EchoOnReceiveThread, nullptr, EchoEvents, nullptr, nullptr),
                (ULONG)IPCR_OK);
    }
    KeInitializeEvent(&g_echoAnswered, NotificationEvent, FALSE);
    g_echoSent = IPCR_ERR_FAILED;
    Bytes m = Header(IPCR_MSG_DATA, 9, 33, 0, 4, 1, echo->addr.port);
    m.resize(m.size() + 4, 'q');
    ASSERT_TRUE(channel_->ScriptedWrite(l.end, m));
    KeWaitForSingleObject(&g_echoAnswered, Executive, KernelMode, FALSE, nullptr);
    ipc_router_stop(l.node->r);
    vk::kernel::Settle();
    EXPECT_EQ(g_echoSent, (ULONG)IPCR_OK);
    {
      IpcrCurrentScope scope(l.node->r);
      ipc_router_close_port(echo);
      l.local->Close();
    }
    channel_->CloseScriptedEnd(l.end);
    vk::kernel::Settle();
  }
}

}  // namespace
