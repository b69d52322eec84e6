// Routing core: wire header, packets, Hello/Bye and announcements, data checks, flow control, forwarding,
// name-addressed fan-out and the rule that a link speaks only for the nodes behind it.
#include <algorithm>
#include <array>
#include <functional>
#include <set>

#include "tests/ipcrouter/router_harness.h"

using namespace ipcr_test;

namespace {

TEST(IpcrWireHeader, EncodesAndDecodesByteExact) {
  vk::kernel::Reset();
  const Bytes golden = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x34, 0x12, 0, 0,
                        0x01, 0, 0, 0, 0x0A, 0, 0, 0, 0x07, 0, 0, 0, 0xEF, 0xBE, 0xAD, 0xDE};
  IPCR_HEADER h = {0, IPCR_MSG_DATA, 3, 0x1234, 1, 10, 7, 0xDEADBEEF};
  IPCR_PACKET pkt = ipc_router_pkt_new_with_header_room();
  ASSERT_EQ(ipcr_header_v1_encode(&h, &pkt), (ULONG)IPCR_OK);
  EXPECT_EQ(pkt->next, nullptr) << "the header goes into the headroom";
  EXPECT_EQ(PacketBytes(pkt), golden);
  IPCR_HEADER d = {};
  ASSERT_EQ(ipcr_header_v1_decode(&d, &pkt), (ULONG)IPCR_OK);
  EXPECT_EQ(d.version, 1u);
  EXPECT_EQ(d.type, 1u);
  EXPECT_EQ(d.src_node, 3u);
  EXPECT_EQ(d.src_port, 0x1234u);
  EXPECT_EQ(d.confirm_rx, 1u);
  EXPECT_EQ(d.size, 10u);
  EXPECT_EQ(d.dst_node, 7u);
  EXPECT_EQ(d.dst_port, 0xDEADBEEFu);
  EXPECT_EQ(pkt, nullptr) << "the emptied chunk is freed";

  struct Case {
    Bytes raw;
    ULONG result;
  } cases[] = {
      {Bytes(golden.begin(), golden.begin() + 31), IPCR_ERR_NOMEM},  // short header
      {Bytes{2, 0, 0, 0}, IPCR_ERR_FAILED},                          // wrong version byte
      {Bytes{}, IPCR_ERR_FAILED},                                    // empty first chunk
  };
  for (auto& c : cases) {
    IPCR_PACKET p = WrapBytes(c.raw);
    EXPECT_EQ(ipcr_header_v1_decode(&d, &p), c.result);
    ipc_router_pkt_free(&p);
  }
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
}

TEST(IpcrWireHeader, Version3CarriesWideNameDestinationsInAnOptionalHeader) {
  vk::kernel::Reset();
  IPCR_HEADER wide = {0, IPCR_MSG_NAME_DATA, 2, 0x34, 1, 5, 0x12345, 7};
  IPCR_PACKET pkt = nullptr;
  ASSERT_EQ(ipcr_header_v3_encode(&wide, &pkt), (ULONG)IPCR_OK);
  const Bytes golden = {3, 8, 3, 0, 5, 0, 0, 0, 2, 0, 0x34, 0, 0xFF, 0xFF, 0xFF, 0xFF,
                        3, 8, 0, 0, 0x45, 0x23, 0x01, 0, 7, 0, 0, 0};
  EXPECT_EQ(PacketBytes(pkt), golden);
  IPCR_HEADER d = {};
  ASSERT_EQ(ipcr_header_v3_decode(&d, &pkt), (ULONG)IPCR_OK);
  EXPECT_EQ(d.dst_node, 0x12345u);
  EXPECT_EQ(d.dst_port, 7u);
  EXPECT_EQ(d.confirm_rx, 1u);
  EXPECT_EQ(d.size, 5u);
  EXPECT_EQ(pkt, nullptr);

  IPCR_HEADER narrow = {0, IPCR_MSG_DATA, 2, 3, 0, 0, 4, 5};
  ASSERT_EQ(ipcr_header_v3_encode(&narrow, &pkt), (ULONG)IPCR_OK);
  EXPECT_EQ(ipc_router_pkt_length(pkt), 16u);
  ASSERT_EQ(ipcr_header_v3_decode(&d, &pkt), (ULONG)IPCR_OK);
  EXPECT_EQ(d.dst_node, 4u);

  struct Case {
    Bytes raw;
    ULONG result;
  } cases[] = {
      {Bytes(golden.begin(), golden.begin() + 15), IPCR_ERR_NOMEM},  // short header
      {Bytes(golden.begin(), golden.begin() + 18), IPCR_ERR_NOMEM},  // optional header cut
      {Bytes(golden.begin(), golden.begin() + 24), IPCR_ERR_NOMEM},  // optional header body cut
      {[&] { Bytes b = golden; b[16] = 0; return b; }(), IPCR_ERR_OPTHDR},
      {[&] { Bytes b = golden; b[18] = 1; return b; }(), IPCR_ERR_NOMEM},  // announces another that is missing
      {[&] { Bytes b = golden; b[0] = 1; return b; }(), IPCR_ERR_FAILED},
  };
  for (auto& c : cases) {
    IPCR_PACKET p = WrapBytes(c.raw);
    EXPECT_EQ(ipcr_header_v3_decode(&d, &p), c.result);
    ipc_router_pkt_free(&p);
  }
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
}

TEST(IpcrPacket, AppendPrependReadAndLinearizeKeepContent) {
  vk::kernel::Reset();
  Bytes big(300);
  for (size_t i = 0; i < big.size(); i++) big[i] = (uint8_t)i;
  IPCR_PACKET p = ipc_router_pkt_new();
  EXPECT_EQ(p->capacity, 128u);
  EXPECT_EQ(ipc_router_pkt_append(&p, big.data(), 300), 300u);
  ASSERT_NE(p->next, nullptr);
  EXPECT_EQ(p->data_len, 128u);
  EXPECT_EQ(p->next->data_len, 172u);
  EXPECT_EQ(p->next->capacity, 172u) << "one chunk sized for exactly the rest";
  uint8_t head[16] = {0xAA};
  EXPECT_EQ(ipc_router_pkt_prepend(&p, head, 16), 16u);
  EXPECT_EQ(p->data_len, 144u) << "16 bytes of headroom took the prepend";
  EXPECT_EQ(ipc_router_pkt_prepend(&p, head, 1), 1u);
  EXPECT_EQ(p->data_len, 1u) << "no headroom left: a new chunk in front";
  EXPECT_EQ(ipc_router_pkt_length(p), 317u);
  IPCR_PACKET lin = ipc_router_pkt_linearize(p);
  EXPECT_EQ(lin->next, nullptr);
  EXPECT_EQ(PacketBytes(lin), PacketBytes(p));
  uint8_t out[17];
  EXPECT_EQ(ipc_router_pkt_read(&p, out, 17), 17u);
  EXPECT_EQ(PacketBytes(p), big);
  EXPECT_EQ(ipc_router_pkt_peek(p, 129), nullptr);
  EXPECT_EQ(ipc_router_pkt_peek(p, 128), p->data);
  EXPECT_EQ(ipc_router_pkt_append(&p, nullptr, 4), 0u);
  ipc_router_pkt_free(&p);
  ipc_router_pkt_free(&lin);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
  EXPECT_EQ(ipc_router_pkt_bad_markers(), 0);
}

class IpcrCore : public RouterTest {
 protected:
  // Nodes 1, 2 and 3 in a line, links up; node 2 relays between its two links (edges 1 and 2). A server on node 3
  // (name {0x55, 1}) is announced to a port on node 1 through node 2.
  struct Line {
    Node *n1, *n2, *n3;
    LinkEnd *e12, *e21, *e23, *e32;
    Port *near, *far;
  };
  Line MakeLine() {
    Line l;
    l.n1 = AddNode(1);
    l.n2 = AddNode(2);
    l.n3 = AddNode(3);
    Link a = Join(l.n1, 1, l.n2, 1), b = Join(l.n2, 2, l.n3, 2);
    l.e12 = a.ab;
    l.e21 = a.ba;
    l.e23 = b.ab;
    l.e32 = b.ba;
    l.near = OpenPort(l.n1);
    l.far = OpenPort(l.n3);
    IPCR_NAME name = {0x55, 1};
    ipc_router_register_server(l.far->h, &name);
    PumpAll();
    EXPECT_EQ(l.near->Count(IPCR_EVENT_NEW_SERVER), 1u) << "the announcement crossed node 2";
    return l;
  }
};

TEST_F(IpcrCore, HelloAnnouncesServersAndByeTakesThemBack) {
  Node* a = AddNode(1);
  Node* b = AddNode(2);
  LinkEnd* ab = a->AddLink(1);
  LinkEnd* ba = b->AddLink(1);
  Connect(ab, ba);
  Port* server = OpenPort(a);
  Port* watcher = OpenPort(b);
  IPCR_NAME name = {0x1234, 7};
  ASSERT_EQ(ipc_router_register_server(server->h, &name), (ULONG)IPCR_OK);
  EXPECT_TRUE(ab->sent.empty()) << "nothing but Hello goes over a link that is down";

  OpenLink(ab, ba);
  PumpAll();
  EXPECT_TRUE(ab->t->link_up && ba->t->link_up);
  EXPECT_EQ(CountType(ab->sent, IPCR_MSG_HELLO), 1u);
  EXPECT_EQ(CountType(ba->sent, IPCR_MSG_HELLO), 1u);
  EXPECT_EQ(ba->t->remote_node, 1u);
  ASSERT_EQ(watcher->Count(IPCR_EVENT_NEW_SERVER), 1u);
  const Event& ev = watcher->events[0];
  EXPECT_EQ(ev.data[0], 0x1234u);
  EXPECT_EQ(ev.data[1], 7u);
  EXPECT_EQ(ev.data[2], 1u);
  EXPECT_EQ(ev.data[3], server->Addr().port);

  // Node b sends to the server, so a's record of b's port has a route; then a says Bye.
  ASSERT_EQ(ipc_router_send_to(watcher->h, &server->addr, "hi", 2), (ULONG)IPCR_OK);
  PumpAll();
  ASSERT_EQ(server->rx.size(), 1u);
  EXPECT_EQ(server->rx[0].data, (Bytes{'h', 'i'}));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("TRACE: 0x1:0x1 <- 0x2:0x1 Type: [Data] Conf: 0 Size: 2 If: LOOP"));

  a->Inject(ab, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  EXPECT_FALSE(ab->t->link_up);
  EXPECT_EQ(server->Count(IPCR_EVENT_REMOVE_CLIENT), 1u) << "b's port was learned over the link";
  ba->peer = nullptr;  // b keeps its view; test its own link loss next
  ipc_router_link_down(ba->t);
  EXPECT_EQ(watcher->Count(IPCR_EVENT_REMOVE_SERVER), 1u);
  IpcrCurrentScope scope(b->r);
  IPCR_SERVER_INFO info[2];
  ULONG count = 2, found = 0;
  EXPECT_EQ(ipc_router_find_servers(watcher->h, &name, info, &count, &found, ~0u), (ULONG)IPCR_ERR_FAILED);
  EXPECT_EQ(found, 0u);
}

TEST_F(IpcrCore, DataSizeMustMatchPayloadWithinPadding) {
  Node* a = AddNode(1);
  LinkEnd* in = a->AddLink(1);
  Port* dst = OpenPort(a);
  struct Case {
    uint32_t size;
    size_t payload;
    bool delivered;
  } cases[] = {{10, 12, true}, {10, 10, true}, {10, 13, true}, {10, 14, false}, {10, 16, false}, {10, 9, false},
               {0, 0, true}};
  for (auto& c : cases) {
    vk::kernel::ClearDebugOutput();
    dst->rx.clear();
    Bytes m = Header(IPCR_MSG_DATA, 2, 5, 0, c.size, 1, dst->Addr().port);
    for (size_t i = 0; i < c.payload; i++) m.push_back((uint8_t)('a' + i));
    a->Inject(in, m);
    ASSERT_EQ(dst->rx.size(), c.delivered ? 1u : 0u) << c.size << "/" << c.payload;
    if (c.delivered) {
      EXPECT_EQ(dst->rx[0].data.size(), c.size) << "cut to the header's size";
    } else {
      char line[160];
      snprintf(line, sizeof line, "ipc_router_core: Unexpected msg of size %zu instead of %u received from proc:",
               c.payload, c.size);
      EXPECT_TRUE(vk::kernel::DebugOutputContains(line));
      EXPECT_TRUE(vk::kernel::DebugOutputContains("TRACE: Run-time error! ipc_router_core:"));
    }
  }
  // Control payloads shorter than 20 bytes and illegible headers are dropped whole.
  vk::kernel::ClearDebugOutput();
  Bytes shortCtl = Header(IPCR_MSG_NEW_SERVER, 2, IPCR_CONTROL_PORT, 0, 8, 1, IPCR_CONTROL_PORT);
  Bytes w = Words({4, 1});
  shortCtl.insert(shortCtl.end(), w.begin(), w.end());
  a->Inject(in, shortCtl);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("ipc_router_core: control message too short!"));
  a->Inject(in, Header(IPCR_MSG_DATA, 2, 5, 0, 0, 1, 1, /*version*/ 3));
  EXPECT_TRUE(vk::kernel::DebugOutputContains("ipc_router_core: illegible message received from proc:4294967295"));
}

TEST_F(IpcrCore, FlowControlConfirmsFifthAndResumesBlockedSender) {
  Node* a = AddNode(1);
  Port* s = OpenPort(a);
  Port* d = OpenPort(a);
  const ULONG expect[] = {IPCR_OK, IPCR_OK, IPCR_OK, IPCR_OK, IPCR_OK, IPCR_ERR_EXISTS, IPCR_ERR_EXISTS};
  for (ULONG want : expect) EXPECT_EQ(ipc_router_send_to(s->h, &d->addr, "x", 1), want);
  ASSERT_EQ(d->rx.size(), 5u);
  for (size_t i = 0; i < 5; i++) EXPECT_EQ(d->rx[i].confirm, i == 4 ? 1u : 0u) << i;
  EXPECT_EQ(s->Count(IPCR_EVENT_RESUME_TX), 0u);
  // The reader consumed the confirming message: the sender is told once, with the destination's address.
  ASSERT_EQ(ipc_router_send_resume(d->h, &d->rx[4].src), (ULONG)IPCR_OK);
  ASSERT_EQ(s->Count(IPCR_EVENT_RESUME_TX), 1u);
  EXPECT_EQ(s->events.back().data[0], 1u);
  EXPECT_EQ(s->events.back().data[1], d->Addr().port);
  EXPECT_EQ(ipc_router_send_to(s->h, &d->addr, "x", 1), (ULONG)IPCR_OK);
}

TEST_F(IpcrCore, RemoteReaderResumesSenderWithResumeTx) {
  Node* a = AddNode(1);
  Node* b = AddNode(2);
  LinkEnd* ba = Join(a, 1, b, 1).ba;
  Port* s = OpenPort(a);
  Port* d = OpenPort(b);
  IPCR_NAME name = {9, 9};
  ipc_router_register_server(d->h, &name);
  PumpAll();
  for (int i = 0; i < 6; i++) ipc_router_send_to(s->h, &d->addr, "abc", 3);
  PumpAll();
  ASSERT_EQ(d->rx.size(), 5u);
  EXPECT_EQ(d->rx[4].confirm, 1u);
  EXPECT_EQ(d->rx[0].data.size(), 3u) << "padding is cut off";
  ipc_router_send_resume(d->h, &d->rx[4].src);
  EXPECT_EQ(CountType(ba->sent, IPCR_MSG_RESUME_TX), 1u);
  PumpAll();
  EXPECT_EQ(s->Count(IPCR_EVENT_RESUME_TX), 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("TRACE: <- ~0x2:0x"));
}

TEST_F(IpcrCore, LineForwardsFirstToThirdButNeverBackOverIncomingEdge) {
  Line l = MakeLine();
  Node* n2 = l.n2;
  LinkEnd* e23 = l.e23;
  Port *src = l.near, *far = l.far;
  ASSERT_EQ(ipc_router_send_to(src->h, &far->addr, "ping", 4), (ULONG)IPCR_OK);
  PumpAll();
  ASSERT_EQ(far->rx.size(), 1u);
  EXPECT_EQ(far->rx[0].src.node, 1u);
  EXPECT_EQ(far->rx[0].data, (Bytes{'p', 'i', 'n', 'g'}));

  // A message for node 3 arriving at node 2 over the edge that leads to node 3 is not sent back.
  vk::kernel::ClearDebugOutput();
  size_t before = e23->sent.size();
  n2->Inject(e23, [&] {
    Bytes m = Header(IPCR_MSG_DATA, 3, 77, 0, 4, 3, far->Addr().port);
    m.insert(m.end(), {'b', 'a', 'c', 'k'});
    return m;
  }());
  EXPECT_EQ(e23->sent.size(), before);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("forward 0x3->3 failed due to 2"));
}

// A relay that cannot pass on the message asking for confirmation answers for the destination, which will never see
// it: the sender's count of that destination is reset, the send refused meanwhile is resumed and the next message
// to reach the limit asks again.
TEST_F(IpcrCore, ARelayThatLosesTheConfirmingMessageResumesItsSender) {
  Line l = MakeLine();
  for (int i = 0; i < 4; i++) ASSERT_EQ(ipc_router_send_to(l.near->h, &l.far->addr, "x", 1), (ULONG)IPCR_OK);
  PumpAll();
  ASSERT_EQ(l.far->rx.size(), 4u);
  l.e23->fail_writes = true;  // node 2 cannot pass on the fifth, which asks for confirmation
  ASSERT_EQ(ipc_router_send_to(l.near->h, &l.far->addr, "x", 1), (ULONG)IPCR_OK) << "it left node 1";
  EXPECT_EQ(ipc_router_send_to(l.near->h, &l.far->addr, "x", 1), (ULONG)IPCR_ERR_EXISTS);
  PumpAll();
  l.e23->fail_writes = false;
  EXPECT_EQ(l.far->rx.size(), 4u);
  EXPECT_EQ(CountType(l.e21->sent, IPCR_MSG_RESUME_TX), 1u) << "node 2 answered for node 3";
  EXPECT_EQ(l.near->Count(IPCR_EVENT_RESUME_TX), 1u) << "the refused send may try again";
  for (int i = 0; i < 5; i++) EXPECT_EQ(ipc_router_send_to(l.near->h, &l.far->addr, "y", 1), (ULONG)IPCR_OK) << i;
  PumpAll();
  ASSERT_EQ(l.far->rx.size(), 9u);
  EXPECT_EQ(l.far->rx.back().confirm, 1u) << "the next message to reach the limit asks again";
}

TEST_F(IpcrCore, ControlAboutANodeIsHonouredOnlyFromItsLink) {
  Node* n1 = AddNode(1);
  LinkEnd* toA = n1->AddLink(1);
  LinkEnd* toB = n1->AddLink(2);
  Port* local = OpenPort(n1);
  IPCR_NAME name = {0x10, 1};
  ipc_router_register_server(local->h, &name);
  n1->Inject(toA, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n1->Inject(toB, Control(3, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n1->Inject(toA, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x20, 1, 2, 40}));
  ASSERT_EQ(local->Count(IPCR_EVENT_NEW_SERVER), 1u);
  local->events.clear();

  struct Case {
    const char* what;
    Bytes msg;
  } spoofs[] = {
      {"remove the local server", Control(3, 1, {IPCR_MSG_REM_SERVER, 0x10, 1, 1, local->Addr().port})},
      {"remove node 2's server from node 3's link", Control(3, 1, {IPCR_MSG_REM_SERVER, 0x20, 1, 2, 40})},
      {"fake a server of the local node", Control(3, 1, {IPCR_MSG_NEW_SERVER, 0x30, 1, 1, 99})},
      {"fake a server of node 2", Control(3, 1, {IPCR_MSG_NEW_SERVER, 0x31, 1, 2, 41})},
      {"remove a local client", Control(3, 1, {IPCR_MSG_REM_CLIENT, 1, local->Addr().port, 0, 0})},
      {"remove node 2's client", Control(3, 1, {IPCR_MSG_REM_CLIENT, 2, 40, 0, 0})},
      {"claim to be the local node", Control(1, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0})},
  };
  for (auto& c : spoofs) n1->Inject(toB, c.msg);
  EXPECT_TRUE(local->events.empty()) << "no spoof reached the local port";
  // Data that claims to come from a local port is refused too.
  Bytes fake = Header(IPCR_MSG_DATA, 1, 77, 0, 4, 1, local->Addr().port);
  fake.insert(fake.end(), {'f', 'a', 'k', 'e'});
  n1->Inject(toB, fake);
  EXPECT_TRUE(local->rx.empty());
  EXPECT_TRUE(vk::kernel::DebugOutputContains("handle data from 1->L:1 failed with ret = 10"));
  IpcrCurrentScope scope(n1->r);
  for (ULONG svc : {0x10u, 0x20u}) {
    IPCR_NAME n = {svc, 1};
    ULONG count = 0, found = 0;
    ipc_router_find_servers(local->h, &n, nullptr, &count, &found, ~0u);
    EXPECT_EQ(found, 1u) << svc;
  }
  // The owning link may remove its own server.
  n1->Inject(toA, Control(2, 1, {IPCR_MSG_REM_SERVER, 0x20, 1, 2, 40}));
  EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_SERVER), 1u);
}

// While a node's link is up, a second link that says it is that node comes up only when the configuration names the
// node for it, or once the first link is down; refused, it may not speak for the node (remove its servers, send in
// its name), and the refusal is logged.
TEST_F(IpcrCore, SecondLinkForAConnectedNodeNeedsTheConfiguration) {
  struct Case {
    const char* what;
    bool named;
    bool firstDown;
    bool up;
  } cases[] = {
      {"unnamed second link while the first is up", false, false, false},
      {"second link the configuration names for the node", true, false, true},
      {"unnamed second link once the first is down", false, true, true},
  };
  for (const Case& c : cases) {
    Node* n1 = AddNode(1);
    LinkEnd* first = n1->AddLink(1);
    LinkEnd* second = n1->AddLink(1);
    second->t->node_named = c.named;
    second->t->named_node = 2;
    Port* local = OpenPort(n1);
    n1->Inject(first, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
    n1->Inject(first, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x20, 1, 2, 40}));
    if (c.firstDown) n1->Inject(first, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
    vk::kernel::ClearDebugOutput();
    n1->Inject(second, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
    EXPECT_EQ(IpcrLinkUp(second->t), c.up) << c.what;
    EXPECT_EQ(vk::kernel::DebugOutputContains("control message type=2 about node 2 refused"), !c.up) << c.what;
    size_t removed = local->Count(IPCR_EVENT_REMOVE_SERVER);
    n1->Inject(second, Control(2, 1, {IPCR_MSG_REM_SERVER, 0x20, 1, 2, 40}));
    Bytes data = Header(IPCR_MSG_DATA, 2, 40, 0, 4, 1, local->Addr().port);
    data.insert(data.end(), {'n', 'a', 'm', 'e'});
    n1->Inject(second, data);
    EXPECT_EQ(local->rx.size(), c.up ? 1u : 0u) << c.what;
    if (!c.firstDown)  // else the server went with the first link
      EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_SERVER) - removed, c.up ? 1u : 0u) << c.what;
  }
}

// Two links' Hellos for one node handled at the same moment (each on its link's receive thread): one link comes up,
// the other is refused as a second unnamed link for a node that is up. Both threads are held where they meet, at the
// announcement lock, until both have their Hello in hand.
TEST_F(IpcrCore, HellosOfTwoLinksAtOnceBringOnlyOneUp) {
  Node* n1 = AddNode(1);
  LinkEnd* links[2] = {n1->AddLink(1), n1->AddLink(1)};
  const Bytes hello = Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0});
  ExAcquireFastMutex(&n1->r->announce_lock);
  std::vector<vk::kernel::Thread> threads;
  for (LinkEnd* e : links) threads.emplace_back([n1, e, &hello] { n1->Inject(e, hello); });
  vk::kernel::Settle();  // both receive threads wait
  ExReleaseFastMutex(&n1->r->announce_lock);
  {
    vk::kernel::ExternalWaitScope outside;
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(IpcrLinkUp(links[0]->t) + IpcrLinkUp(links[1]->t), 1);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("control message type=2 about node 2 refused"));
}

// Whatever another node sends, the records the router keeps for it stay bounded: datagrams for a port that does not
// exist leave no record, sources, servers and nodes past their bounds are refused and counted in the log.
TEST_F(IpcrCore, ARemoteNodeCannotGrowTheRouterWithoutBound) {
  Node* n1 = AddNode(1);
  LinkEnd* link = n1->AddLink(1);
  Port* local = OpenPort(n1);
  n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  auto datagram = [&](uint32_t srcNode, uint32_t srcPort, uint32_t dstPort) {
    Bytes m = Header(IPCR_MSG_DATA, srcNode, srcPort, 0, 4, 1, dstPort);
    m.insert(m.end(), {'f', 'l', 'o', 'o'});
    return m;
  };
  struct Flood {
    const char* what;
    std::function<Bytes(uint32_t)> message;
    uint64_t bound;       // pool blocks the flood may leave behind
    const char* refusal;  // the log line of the records refused
  } floods[] = {
      {"datagrams to a port that does not exist", [&](uint32_t i) { return datagram(2, 100 + i, 0x7777); }, 0,
       nullptr},
      {"datagrams from ever new ports", [&](uint32_t i) { return datagram(2, 100 + i, local->Addr().port); },
       IPCR_MAX_PORTS_PER_REMOTE_NODE + 1, "port record for node 2 refused"},  // and the node's record
      {"servers of one port under ever new names",
       [&](uint32_t i) { return Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x1000 + i, 1, 2, 100}); },
       IPCR_MAX_SERVERS_PER_REMOTE_NODE + 2, "server record for node 2 refused"},  // and the node's count and the index
      {"datagrams from ever new nodes", [&](uint32_t i) { return datagram(1000 + i, 5, local->Addr().port); },
       2 * IPCR_MAX_NODES, "node record for node "},  // a node record and its source's port record each
  };
  for (const Flood& f : floods) {
    uint64_t before = vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG);
    vk::kernel::ClearDebugOutput();
    for (uint32_t i = 0; i < 3000; i++) {
      n1->Inject(link, f.message(i));
      if (i == IPCR_MAX_PORTS_PER_REMOTE_NODE + 1 && f.refusal)
        EXPECT_TRUE(vk::kernel::DebugOutputContains(f.refusal)) << f.what;
    }
    EXPECT_LE(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG) - before, f.bound) << f.what;
  }
  // The node's own traffic still goes on within its bounds: a known source is delivered from.
  size_t got = local->rx.size();
  n1->Inject(link, datagram(2, 100, local->Addr().port));
  EXPECT_EQ(local->rx.size(), got + 1);
}

// Port ids another node chooses all alike in their low bits (the old chains' key) still spread over the lookup index:
// no lookup of one of its ports, nor of one it does not have, looks at more than a few records.
TEST_F(IpcrCore, PortIdsAPeerChoosesCannotLengthenALookup) {
  Node* n1 = AddNode(1);
  LinkEnd* link = n1->AddLink(1);
  Port* local = OpenPort(n1);
  n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  auto id = [](uint32_t i) { return 7u + i * IPCR_PORT_BUCKETS; };
  for (uint32_t i = 0; i < IPCR_MAX_PORTS_PER_REMOTE_NODE; i++) {
    Bytes m = Header(IPCR_MSG_DATA, 2, id(i), 0, 4, 1, local->Addr().port);
    m.insert(m.end(), {'f', 'l', 'o', 'o'});
    n1->Inject(link, m);
  }
  ASSERT_EQ(local->rx.size(), IPCR_MAX_PORTS_PER_REMOTE_NODE) << "every source was recorded";
  // With 1024 records in 256 slots a chain is 4 long on average; 24 is far beyond any seed's longest.
  const uint64_t kMostProbes = 24;
  uint64_t worst = 0;
  for (uint32_t i = 0; i <= IPCR_MAX_PORTS_PER_REMOTE_NODE; i++) {
    IPCR_ADDR a = {2, id(i)};  // the last one is not recorded
    uint64_t before = n1->r->port_probes;
    IPCR_PORT* p = ipcr_db_find_port(n1->r, &a);
    EXPECT_EQ(p != nullptr, i < IPCR_MAX_PORTS_PER_REMOTE_NODE) << i;
    ipcr_db_release_port(n1->r, p);
    worst = std::max(worst, n1->r->port_probes - before);
  }
  EXPECT_LE(worst, kMostProbes);
  // Records leave the index with their node's link.
  ipc_router_link_down(link->t);
  IPCR_ADDR first = {2, id(0)};
  EXPECT_EQ(ipcr_db_find_port(n1->r, &first), nullptr);
}

// Server names another node chooses all alike in their bucket bits (the listing's key), half of them one service with
// instances all alike in their low 8 bits: an add, a duplicate and a removal look at a few entries, a lookup by name
// under each kind of mask at a few more than it lists, and a lookup still lists what the table lists, in its order.
TEST_F(IpcrCore, ServerNamesAPeerChoosesCannotLengthenALookup) {
  Node* n1 = AddNode(1);
  IPC_ROUTER* r = n1->r;
  LinkEnd* link = n1->AddLink(1);
  n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  const uint32_t kBase = 7, kHalf = IPCR_MAX_SERVERS_PER_REMOTE_NODE / 2;
  auto service = [&](uint32_t i) { return kBase + (i + 1) * IPCR_SERVER_BUCKETS; };
  for (uint32_t i = 0; i < kHalf; i++) {
    n1->Inject(link, Control(2, 1, {IPCR_MSG_NEW_SERVER, service(i), 1, 2, 40}));
    n1->Inject(link, Control(2, 1, {IPCR_MSG_NEW_SERVER, kBase, i * 256 + 5, 2, 40}));
  }
  using Entry = std::array<uint32_t, 4>;
  auto listing = [&](ULONG kind, const IPCR_NAME* name, ULONG mask) {
    IPCR_LIST<IPCR_LISTING> l;
    ipcr_db_list_servers(r, kind, nullptr, nullptr, name, mask, &l);
    std::vector<Entry> v;
    for (IPCR_LISTING* e = l.first; e; e = e->next)
      v.push_back({e->name.service, e->name.instance, e->addr.node, e->addr.port});
    ipcr_db_free_listing(&l);
    return v;
  };
  const std::vector<Entry> all = listing(IPCR_LIST_ALL, nullptr, 0);
  ASSERT_EQ(all.size(), IPCR_MAX_SERVERS_PER_REMOTE_NODE) << "every server was recorded";
  uint64_t worst = 0;  // entries looked at beyond those listed
  auto probes = [&](const std::function<size_t()>& op) {
    uint64_t before = r->server_probes;
    size_t listed = op();
    worst = std::max(worst, r->server_probes - before - listed);
  };
  struct Lookup {
    IPCR_NAME name;
    ULONG mask;
    size_t found;
  };
  std::vector<Lookup> lookups;
  for (uint32_t i = 0; i < kHalf; i++) {
    lookups.push_back({{service(i), 1}, ~0u, 1});
    lookups.push_back({{service(i), 9}, 0, 1});  // any instance
    lookups.push_back({{kBase, i * 256 + 5}, ~0u, 1});
    lookups.push_back({{kBase, i * 256 + 6}, 0xFFu, 0});
    lookups.push_back({{service(i + kHalf), 1}, ~0u, 0});  // not announced
  }
  lookups.push_back({{kBase, 0x77777705}, 0xFFu, kHalf});
  lookups.push_back({{kBase, 0}, 0, kHalf});
  for (const Lookup& c : lookups) {
    std::vector<Entry> got;
    probes([&] {
      got = listing(IPCR_LIST_BY_NAME, &c.name, c.mask);
      return got.size();
    });
    std::vector<Entry> want;
    for (const Entry& e : all)
      if (e[0] == c.name.service && (e[1] & c.mask) == (c.name.instance & c.mask)) want.push_back(e);
    ASSERT_EQ(want.size(), c.found) << c.name.service << "/" << c.name.instance;
    EXPECT_EQ(got, want) << c.name.service << "/" << c.name.instance << " mask " << c.mask;
  }
  IPCR_ADDR local = {1, 50}, remote = {2, 40};
  IPCR_NAME fresh = {service(kHalf), 1}, known = {service(3), 1};
  struct Change {
    bool add;
    const IPCR_ADDR* addr;
    const IPCR_NAME* name;
    IPCR_TRANSPORT* t;
    ULONG result;
  } changes[] = {{true, &local, &fresh, nullptr, IPCR_OK},
                 {true, &remote, &known, link->t, IPCR_ERR_NO_ROUTE},
                 {false, &remote, &known, nullptr, IPCR_OK},
                 {false, &remote, &known, nullptr, IPCR_ERR_FAILED}};
  for (const Change& c : changes)
    probes([&] {
      EXPECT_EQ(c.add ? ipcr_db_add_server(r, c.addr, c.name, c.t) : ipcr_db_remove_server(r, c.name, c.addr),
                c.result)
          << c.add << " " << c.name->service;
      return size_t{0};
    });
  // A slot holds 2 keys on average at most; 24 is far beyond any seed's longest chain.
  EXPECT_LE(worst, 24u);
  // The rest leave the index with their node's link.
  ipc_router_link_down(link->t);
  IPCR_NAME gone = {service(4), 1};
  EXPECT_TRUE(listing(IPCR_LIST_BY_NAME, &gone, ~0u).empty());
  EXPECT_EQ(listing(IPCR_LIST_BY_NAME, &fresh, ~0u).size(), 1u);
}

// A peer that fills the table with servers of one port, then keeps making and removing another port (New_server
// makes its record, Rem_client removes it with its servers): each removal looks only at the removed port's entries,
// and tells local ports of them in the order the by-address listing has always had (bucket by bucket).
TEST_F(IpcrCore, RemovingAPortsServersLooksOnlyAtThatPort) {
  Node* n1 = AddNode(1);
  IPC_ROUTER* r = n1->r;
  LinkEnd* link = n1->AddLink(1);
  Port* watcher = OpenPort(n1);
  n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  const uint32_t kFiller = IPCR_MAX_SERVERS_PER_REMOTE_NODE - 8;
  for (uint32_t i = 0; i < kFiller; i++)
    n1->Inject(link, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x100 + i, 1, 2, 40}));
  // Announced out of bucket order; services 5 and 37 share a bucket, where a second server of service 5, learned
  // over a link like the first, goes to the bucket's front.
  using Name = std::pair<uint32_t, uint32_t>;
  const Name announced[] = {{5, 9}, {3, 9}, {37, 9}, {1, 9}, {5, 10}};
  const std::vector<Name> bucketOrder = {{1, 9}, {3, 9}, {5, 10}, {5, 9}, {37, 9}};
  for (int round = 0; round < 3; round++) {
    for (const Name& n : announced)
      n1->Inject(link, Control(2, 1, {IPCR_MSG_NEW_SERVER, n.first, n.second, 2, 41}));
    const size_t seen = watcher->events.size();
    const uint64_t before = r->server_probes;
    n1->Inject(link, Control(2, 1, {IPCR_MSG_REM_CLIENT, 2, 41, 0, 0}));
    // Each removal looks at a few entries in each index; the filler's 1,016 are never looked at.
    EXPECT_LE(r->server_probes - before, 100u) << "round " << round;
    std::vector<Name> removed;
    for (size_t i = seen; i < watcher->events.size(); i++)
      if (watcher->events[i].event == IPCR_EVENT_REMOVE_SERVER) {
        EXPECT_EQ(watcher->events[i].data[3], 41u);
        removed.push_back({watcher->events[i].data[0], watcher->events[i].data[1]});
      }
    EXPECT_EQ(removed, bucketOrder) << "round " << round;
  }
  IPCR_LIST<IPCR_LISTING> all;
  EXPECT_EQ(ipcr_db_list_servers(r, IPCR_LIST_ALL, nullptr, nullptr, nullptr, 0, &all), kFiller);
  ipcr_db_free_listing(&all);
}

// Ports of another node come and go (a datagram makes its source's record, Rem_client removes it, the node's link
// goes down and up): every lookup finds exactly the records that exist, so no slot of the index keeps a record that
// left it.
TEST_F(IpcrCore, TheLookupIndexFollowsPortsRemovedAndMadeAgain) {
  Node* n1 = AddNode(1);
  LinkEnd* link = n1->AddLink(1);
  Port* local = OpenPort(n1);
  n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  std::set<uint32_t> live;
  uint32_t x = 12345;
  for (int step = 0; step < 3000; step++) {
    x = x * 1103515245u + 12345u;
    const uint32_t port = (x >> 8) % 600 + 1;
    switch ((x >> 20) % 3) {
      case 0: {
        Bytes m = Header(IPCR_MSG_DATA, 2, port, 0, 4, 1, local->Addr().port);
        m.insert(m.end(), {'f', 'l', 'o', 'o'});
        n1->Inject(link, m);
        live.insert(port);
        break;
      }
      case 1:
        n1->Inject(link, Control(2, 1, {IPCR_MSG_REM_CLIENT, 2, port, 0, 0}));
        live.erase(port);
        break;
      default:
        if (step % 400 != 2) break;
        n1->Inject(link, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
        n1->Inject(link, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
        live.clear();
    }
    for (uint32_t q = 1 + step % 37; q <= 600; q += 37) {
      IPCR_ADDR a = {2, q};
      IPCR_PORT* p = ipcr_db_find_port(n1->r, &a);
      ASSERT_EQ(p != nullptr, live.count(q) == 1) << "step " << step << ", port " << q;
      ipcr_db_release_port(n1->r, p);
    }
  }
}

// A link the configuration does not name may say it is a node while that node's configured link is down; once the
// configured link comes up, the node's traffic goes over it, not over the link that spoke first.
TEST_F(IpcrCore, ConfiguredLinkArrivingSecondCarriesItsNode) {
  Node* n1 = AddNode(1);
  LinkEnd* unnamed = n1->AddLink(1);
  LinkEnd* named = n1->AddLink(1);
  named->t->node_named = TRUE;
  named->t->named_node = 2;
  Port* local = OpenPort(n1);
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x20, 1, 2, 40}));
  n1->Inject(named, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  ASSERT_TRUE(IpcrLinkUp(named->t));
  size_t before = CountType(unnamed->sent, IPCR_MSG_DATA);
  IPCR_ADDR server = {2, 40};
  ASSERT_EQ(ipc_router_send_to(local->h, &server, "data", 4), (ULONG)IPCR_OK);
  PumpAll();
  EXPECT_EQ(CountType(named->sent, IPCR_MSG_DATA), 1u);
  EXPECT_EQ(CountType(unnamed->sent, IPCR_MSG_DATA), before);
  // The unnamed link, still up, no longer speaks for the node: it can neither remove the node's server nor send in
  // its name, and each refusal is logged.
  vk::kernel::ClearDebugOutput();
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_REM_SERVER, 0x20, 1, 2, 40}));
  EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_SERVER), 0u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("control message type=5 about node 2 refused"));
  Bytes data = Header(IPCR_MSG_DATA, 2, 40, 0, 4, 1, local->Addr().port);
  data.insert(data.end(), {'n', 'a', 'm', 'e'});
  n1->Inject(unnamed, data);
  EXPECT_TRUE(local->rx.empty());
  EXPECT_TRUE(vk::kernel::DebugOutputContains("handle data from 2->L:1 failed with ret = 10"));
  // The named link still does, and once it is down the unnamed one speaks for the node again.
  n1->Inject(named, data);
  EXPECT_EQ(local->rx.size(), 1u);
  n1->Inject(named, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  n1->Inject(unnamed, data);
  EXPECT_EQ(local->rx.size(), 2u);
}

// With two configured links and one it does not name up to a node, the node's traffic stays on a configured link
// when the first configured one goes down: the unnamed link no longer speaks for the node, so it must not carry it.
TEST_F(IpcrCore, AConfiguredLinkGoingDownHandsItsNodeToAnotherConfiguredOne) {
  Node* n1 = AddNode(1);
  LinkEnd* unnamed = n1->AddLink(1);
  LinkEnd* named[2] = {n1->AddLink(1), n1->AddLink(1)};
  for (LinkEnd* e : named) {
    e->t->node_named = TRUE;
    e->t->named_node = 2;
  }
  Port* local = OpenPort(n1);
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x20, 1, 2, 40}));
  for (LinkEnd* e : named) n1->Inject(e, Control(2, 1, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n1->Inject(named[0], Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  IPCR_ADDR server = {2, 40};
  ASSERT_EQ(ipc_router_send_to(local->h, &server, "data", 4), (ULONG)IPCR_OK);
  EXPECT_EQ(CountType(named[1]->sent, IPCR_MSG_DATA), 1u);
  EXPECT_EQ(CountType(unnamed->sent, IPCR_MSG_DATA), 0u);
  // The unnamed link going down takes nothing of the node with it.
  n1->Inject(unnamed, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  EXPECT_EQ(local->Count(IPCR_EVENT_REMOVE_SERVER), 0u);
  IPCR_PORT* p = ipcr_db_find_port(n1->r, &server);
  EXPECT_NE(p, nullptr);
  ipcr_db_release_port(n1->r, p);
}

// A node's own link speaks for it: its Hello is taken even when the node was first heard of over another link (a
// relay, or a datagram that named it as its source), and from then on only that link speaks for the node.
TEST_F(IpcrCore, DirectLinkOfANodeTakesOverFromRelayAndSpoofedSource) {
  Line l = MakeLine();
  Node *n1 = l.n1, *n3 = l.n3;
  LinkEnd* e12 = l.e12;
  Port *near = l.near, *far = l.far;

  // The loop closes: a direct link between nodes 1 and 3 opens.
  Link direct = Join(n1, 2, n3, 2);
  LinkEnd *e13 = direct.ab, *e31 = direct.ba;
  EXPECT_TRUE(IpcrLinkUp(e13->t) && IpcrLinkUp(e31->t)) << "node 3's own Hello is taken";
  size_t over12 = e12->sent.size();
  ASSERT_EQ(ipc_router_send_to(near->h, &far->addr, "direct", 6), (ULONG)IPCR_OK);
  PumpAll();
  ASSERT_EQ(far->rx.size(), 1u);
  EXPECT_EQ(CountType(e13->sent, IPCR_MSG_DATA), 1u) << "node 3 is reached over its own link now";
  EXPECT_EQ(e12->sent.size(), over12);
  // Node 2 may no longer speak for node 3.
  n1->Inject(e12, Control(3, 1, {IPCR_MSG_REM_SERVER, 0x55, 1, 3, far->Addr().port}));
  EXPECT_EQ(near->Count(IPCR_EVENT_REMOVE_SERVER), 0u);

  // A datagram that names node 5 as its source arrives over node 2's link before node 5 is heard of; node 5's own
  // Hello over its own link still brings its link up, and node 2's link may not speak for node 5 after that.
  Bytes spoof = Header(IPCR_MSG_DATA, 5, 70, 0, 4, 1, near->Addr().port);
  spoof.insert(spoof.end(), {'f', 'a', 'k', 'e'});
  n1->Inject(e12, spoof);
  ASSERT_EQ(near->rx.size(), 1u);
  LinkEnd* e15 = n1->AddLink(4);
  n1->Inject(e15, Control(5, 0xFFFFFFFFu, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  EXPECT_TRUE(IpcrLinkUp(e15->t));
  n1->Inject(e15, Control(5, 1, {IPCR_MSG_NEW_SERVER, 0x66, 1, 5, 70}));
  EXPECT_EQ(near->Count(IPCR_EVENT_NEW_SERVER), 2u);
  vk::kernel::ClearDebugOutput();
  n1->Inject(e12, spoof);
  EXPECT_EQ(near->rx.size(), 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("handle data from 5->L:"));
}

// Bye ends the link of the node that sends it, and only that: it is never passed on, and a Bye that names another
// node as its sender changes nothing.
TEST_F(IpcrCore, ByeEndsOnlyTheLinkOfItsSender) {
  Node* n1 = AddNode(1);
  Node* n2 = AddNode(2);
  Link l = Join(n1, 1, n2, 1);
  LinkEnd *e12 = l.ab, *e21 = l.ba;
  LinkEnd* e23 = n2->AddLink(2);
  Port* p1 = OpenPort(n1);
  IPCR_NAME name = {0x42, 1};
  ipc_router_register_server(p1->h, &name);  // node 2 learns a port of node 1
  PumpAll();
  n2->Inject(e23, Control(3, 2, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  ASSERT_TRUE(IpcrLinkUp(e23->t));
  // Node 3 says Bye to node 1 through node 2: node 2 ends its link to node 3 and passes nothing on.
  n2->Inject(e23, Control(3, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  EXPECT_FALSE(IpcrLinkUp(e23->t));
  EXPECT_EQ(CountType(e21->sent, IPCR_MSG_BYE), 0u);
  PumpAll();
  EXPECT_TRUE(IpcrLinkUp(e12->t));
  // A Bye over node 2's link that claims node 3 as its sender is refused.
  n1->Inject(e12, Control(3, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  EXPECT_TRUE(IpcrLinkUp(e12->t));
  n1->Inject(e12, Control(2, 1, {IPCR_MSG_BYE, 0, 0, 0, 0}));
  EXPECT_FALSE(IpcrLinkUp(e12->t));
}

TEST_F(IpcrCore, FanOutSendsOneCopyPerTransport) {
  Node* a = AddNode(1);
  LinkEnd* ab = a->AddLink(1);
  LinkEnd* ba = AddNode(2)->AddLink(1);
  Connect(ab, ba);
  OpenLink(ab, ba);
  PumpAll();
  for (ULONG port : {40u, 41u, 42u}) a->Inject(ab, Control(2, 1, {IPCR_MSG_NEW_SERVER, 0x77, 3, 2, port}));
  Port* local1 = OpenPort(a);
  Port* local2 = OpenPort(a);
  Port* sender = OpenPort(a);
  IPCR_NAME name = {0x77, 3};
  ipc_router_register_server(local1->h, &name);
  ipc_router_register_server(local2->h, &name);
  PumpAll();
  size_t before = ab->sent.size();
  IPCR_HEADER h = {0, IPCR_MSG_NAME_DATA, 1, sender->Addr().port, 0, 4, 0x77, 3};
  IPCR_PACKET pkt = nullptr;
  ipc_router_pkt_append(&pkt, "data", 4);
  EXPECT_EQ(ipcr_core_name_fanout(a->r, &h, pkt, nullptr), (ULONG)IPCR_OK);
  EXPECT_EQ(ab->sent.size() - before, 1u);
  EXPECT_EQ(local1->rx.size(), 1u);
  EXPECT_EQ(local2->rx.size(), 1u);
}

TEST_F(IpcrCore, PortIdsWrapAndLocalOnlyPortsCloseQuietly) {
  Node* a = AddNode(1);
  LinkEnd* ab = a->AddLink(1);
  ab->t->link_up = 1;
  a->r->last_port_id = 0xFFFE;
  Port* p1 = OpenPort(a);
  Port* p2 = OpenPort(a);
  EXPECT_EQ(p1->Addr().port, 0xFFFFu);
  EXPECT_EQ(p2->Addr().port, 1u);
  Port dup;
  EXPECT_EQ(dup.Open(a->r, 1), (ULONG)IPCR_ERR_EXISTS);
  EXPECT_EQ(dup.Open(a->r, 0xFFFFFFF0u), (ULONG)IPCR_ERR_ARG);
  ipc_router_send_to(p1->h, &p2->addr, "q", 1);
  p1->Close();
  EXPECT_EQ(CountType(ab->sent, IPCR_MSG_REM_CLIENT), 0u);
  EXPECT_EQ(p2->Count(IPCR_EVENT_REMOVE_CLIENT), 1u);
  // A server port announces its removal on close.
  IPCR_NAME name = {1, 1};
  ipc_router_register_server(p2->h, &name);
  p2->Close();
  EXPECT_EQ(CountType(ab->sent, IPCR_MSG_REM_CLIENT), 1u);
}

TEST_F(IpcrCore, RemServerForUnknownEntryIsNotPassedOn) {
  Node* n2 = AddNode(2);
  LinkEnd* e21 = n2->AddLink(1);
  LinkEnd* e23 = n2->AddLink(2);
  n2->Inject(e21, Control(1, 2, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  n2->Inject(e23, Control(3, 2, {IPCR_MSG_HELLO, 0, 0, 0, 0}));
  size_t before = e23->sent.size();
  n2->Inject(e21, Control(1, 2, {IPCR_MSG_REM_SERVER, 5, 5, 1, 9}));
  EXPECT_EQ(e23->sent.size(), before);
  n2->Inject(e21, Control(1, 2, {IPCR_MSG_NEW_SERVER, 5, 5, 1, 9}));
  n2->Inject(e21, Control(1, 2, {IPCR_MSG_REM_SERVER, 5, 5, 1, 9}));
  EXPECT_EQ(CountType(e23->sent, IPCR_MSG_NEW_SERVER), 1u);
  EXPECT_EQ(CountType(e23->sent, IPCR_MSG_REM_SERVER), 1u);
  EXPECT_EQ(CountType(e21->sent, IPCR_MSG_REM_SERVER), 0u) << "not back over the edge it came from";
}

}  // namespace

