// Test harness for the routing core: routers joined by in-memory links whose messages wait in inboxes until the
// test pumps them (one thread, deterministic order), and ports that record what they receive.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipcrouter/ipc_router.h"
#include "ipcrouter/ipcr_socket.h"
#include "platform/kernel/sim_control.h"

namespace ipcr_test {

using Bytes = std::vector<uint8_t>;

inline Bytes PacketBytes(IPCR_PACKET p) {
  Bytes out;
  for (IPCR_CHUNK* c = p; c; c = c->next) out.insert(out.end(), c->data, c->data + c->data_len);
  return out;
}

// Little-endian words.
inline Bytes Words(std::initializer_list<uint32_t> w) {
  Bytes b;
  for (uint32_t v : w)
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
  return b;
}
inline uint32_t WordAt(const Bytes& b, size_t i) {
  return (uint32_t)b[4 * i] | ((uint32_t)b[4 * i + 1] << 8) | ((uint32_t)b[4 * i + 2] << 16) |
         ((uint32_t)b[4 * i + 3] << 24);
}

struct LinkEnd {
  IPCR_TRANSPORT* t = nullptr;
  LinkEnd* peer = nullptr;
  std::deque<Bytes> inbox;
  std::vector<Bytes> sent;  // every message written by this end
  bool fail_writes = false;
  bool closed = false;
};

inline ULONG LinkOpen(PVOID, IPCR_TRANSPORT*, PVOID*) { return IPCR_OK; }
inline VOID LinkClose(PVOID handle) {
  auto* e = (LinkEnd*)handle;
  e->closed = true;
  IPC_ROUTER* r = e->t->router;
  ipcr_db_remove_transport(r, e->t);
  ipcr_db_release_transport(r, e->t);
  e->t = nullptr;
}
inline ULONG LinkWrite(PVOID handle, IPCR_PACKET pkt) {
  auto* e = (LinkEnd*)handle;
  if (e->fail_writes || e->closed) return IPCR_ERR_FAILED;
  Bytes b = PacketBytes(pkt);
  ipc_router_pkt_free(&pkt);
  e->sent.push_back(b);
  if (e->peer && !e->peer->closed) e->peer->inbox.push_back(b);
  return IPCR_OK;
}
inline const IPCR_TRANSPORT_OPS kLinkOps = {LinkOpen, LinkClose, LinkWrite};

inline VOID FreeBuffer(PVOID base, PVOID) { ExFreePoolWithTag(base, IPCR_POOL_TAG); }

// A message as a transport's receive thread hands it over: the read buffer becomes the packet.
inline IPCR_PACKET WrapBytes(const Bytes& b) {
  auto* buf = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, b.empty() ? 1 : b.size(), IPCR_POOL_TAG);
  if (!b.empty()) memcpy(buf, b.data(), b.size());
  return ipc_router_pkt_wrap(buf, (ULONG)b.size(), FreeBuffer, nullptr);
}

// A link of the router r whose end the caller keeps in `ends`.
inline LinkEnd* AttachLink(IPC_ROUTER* r, ULONG edge, std::vector<std::unique_ptr<LinkEnd>>* ends) {
  auto e = std::make_unique<LinkEnd>();
  auto* t = (IPCR_TRANSPORT*)IpcrAlloc(sizeof(IPCR_TRANSPORT));
  t->name = "LOOP";
  t->remote_node = 0xFFFFFFFFu;
  t->remote_port = IPCR_CONTROL_PORT;
  t->ops = &kLinkOps;
  t->codec = &ipcr_codec_v1;
  t->edge = edge;
  t->priority = 2;
  t->mask = ~0ULL;
  t->handle = e.get();
  t->router = r;
  e->t = t;
  ipcr_db_add_transport(r, t);
  ends->push_back(std::move(e));
  return ends->back().get();
}
struct Node {
  IPC_ROUTER* r;
  std::vector<std::unique_ptr<LinkEnd>> ends;
  explicit Node(ULONG id) : r(new IPC_ROUTER()) { ipc_router_start(r, id); }
  ~Node() { delete r; }
  LinkEnd* AddLink(ULONG edge) { return AttachLink(r, edge, &ends); }
  // Delivers one raw message as if it came over `end`.
  void Inject(LinkEnd* end, const Bytes& b) { ipc_router_process_message(WrapBytes(b), end->t); }
};

inline void Connect(LinkEnd* a, LinkEnd* b) {
  a->peer = b;
  b->peer = a;
}

// Both channel ends opened: each side sends its Hello, as the shared-memory transport does.
inline void OpenLink(LinkEnd* a, LinkEnd* b) {
  for (LinkEnd* e : {a, b}) {
    e->t->hello_sent = 1;
    ipc_router_send_hello(e->t);
  }
}

// Processes queued messages on every node until all inboxes are empty.
inline void Pump(const std::vector<Node*>& nodes) {
  bool any = true;
  while (any) {
    any = false;
    for (Node* n : nodes)
      for (auto& e : n->ends)
        while (!e->inbox.empty() && e->t) {
          Bytes b = std::move(e->inbox.front());
          e->inbox.pop_front();
          n->Inject(e.get(), b);
          any = true;
        }
  }
}

struct Received {
  Bytes data;
  IPCR_ADDR src;
  ULONG size;
  ULONG confirm;
};
struct Event {
  ULONG event;
  ULONG data[4];
};

// A local port that records its traffic. The router calls a port's routines on whichever thread carries the message
// (each transport's receive thread, a sender's thread), so two of them may run at once: the records are kept under
// a lock, as any port's owner keeps its queues. The test reads them once the world has settled.
struct Port {
  IPCR_PORT* h = nullptr;
  std::vector<Received> rx;
  std::vector<Event> events;
  bool freed = false;
  std::mutex lock;
  static VOID Rx(IPCR_PORT*, PVOID ctx, IPCR_PACKET pkt, const IPCR_ADDR* src, ULONG size, ULONG confirm) {
    auto* p = (Port*)ctx;
    Bytes data = PacketBytes(pkt);
    ipc_router_pkt_free(&pkt);
    std::lock_guard<std::mutex> lk(p->lock);
    p->rx.push_back({std::move(data), *src, size, confirm});
  }
  static VOID Ev(IPCR_PORT*, PVOID ctx, ULONG event, const ULONG* data) {
    auto* p = (Port*)ctx;
    std::lock_guard<std::mutex> lk(p->lock);
    if (event == IPCR_EVENT_PORT_FREED) p->freed = true;
    p->events.push_back({event, {data[0], data[1], data[2], data[3]}});
  }
  ULONG Open(IPC_ROUTER* r, ULONG id = 0) {
    IpcrCurrentScope scope(r);
    ULONG res = ipc_router_open_port(&h, id, Rx, this, Ev, this, nullptr);
    if (h) addr = h->addr;
    return res;
  }
  IPCR_ADDR Addr() const { return addr; }
  IPCR_ADDR addr = {};
  void Close() {
    if (h) ipc_router_close_port(h);
    h = nullptr;
  }
  size_t Count(ULONG event) {
    std::lock_guard<std::mutex> lk(lock);
    size_t n = 0;
    for (auto& e : events) n += e.event == event;
    return n;
  }
};

inline Bytes Header(uint32_t type, uint32_t sn, uint32_t sp, uint32_t conf, uint32_t size, uint32_t dn, uint32_t dp,
                    uint32_t version = 1) {
  return Words({version, type, sn, sp, conf, size, dn, dp});
}
inline Bytes Control(uint32_t srcNode, uint32_t dstNode, std::initializer_list<uint32_t> payload) {
  Bytes b = Header(*payload.begin(), srcNode, IPCR_CONTROL_PORT, 0, 20, dstNode, IPCR_CONTROL_PORT);
  Bytes p = Words(payload);
  b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline uint32_t TypeOf(const Bytes& msg) { return WordAt(msg, 1); }
inline size_t CountType(const std::vector<Bytes>& msgs, uint32_t type) {
  size_t n = 0;
  for (auto& m : msgs) n += m.size() >= 8 && TypeOf(m) == type;
  return n;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { vk::kernel::Reset(); }
  void TearDown() override {
    for (auto& p : ports_) p->Close();
    ports_.clear();
    for (auto& n : nodes_) {
      ipc_router_stop(n->r);
      ipcr_socket_layer_free(n->r);
    }
    nodes_.clear();
    EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(IPCR_POOL_TAG), 0u);
    EXPECT_EQ(ipc_router_pkt_bad_markers(), 0);
  }
  Node* AddNode(ULONG id) {
    nodes_.push_back(std::make_unique<Node>(id));
    return nodes_.back().get();
  }
  void PumpAll() {
    std::vector<Node*> v;
    for (auto& n : nodes_) v.push_back(n.get());
    Pump(v);
  }
  // A link between two nodes, opened (both Hellos exchanged); edges as given.
  struct Link {
    LinkEnd* ab;
    LinkEnd* ba;
  };
  Link Join(Node* a, ULONG edgeA, Node* b, ULONG edgeB) {
    Link l = {a->AddLink(edgeA), b->AddLink(edgeB)};
    Connect(l.ab, l.ba);
    OpenLink(l.ab, l.ba);
    PumpAll();
    return l;
  }
  Port* OpenPort(Node* n, ULONG id = 0) {
    ports_.push_back(std::make_unique<Port>());
    EXPECT_EQ(ports_.back()->Open(n->r, id), (ULONG)IPCR_OK);
    return ports_.back().get();
  }
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Port>> ports_;
};

}  // namespace ipcr_test
