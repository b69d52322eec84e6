// Database of nodes, ports, servers and transports: buckets, transport moves, duplicate servers, name lookups
// under a mask, removal notices and transport release.
#include <algorithm>
#include <array>
#include <vector>

#include "tests/ipcrouter/router_harness.h"

using namespace ipcr_test;

namespace {

class IpcrDatabase : public RouterTest {};

TEST_F(IpcrDatabase, BucketsAndTransportMoves) {
  Node* n = AddNode(1);
  IPC_ROUTER* r = n->r;
  LinkEnd* low = n->AddLink(1);
  LinkEnd* high = n->AddLink(2);
  low->t->priority = 1;
  for (ULONG node : {1u, 5u, 9u}) {
    IPCR_ADDR a = {node, 3};
    EXPECT_EQ(ipcr_db_find_or_create_port(r, &a, node == 1 ? nullptr : low->t, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, 2, ~0ULL, 0),
              (ULONG)IPCR_OK);
  }
  EXPECT_EQ(r->nodes[1].count, 3u) << "nodes 1, 5 and 9 share bucket 1";
  IPCR_ADDR p35 = {5, 35};
  ipcr_db_find_or_create_port(r, &p35, low->t, nullptr, nullptr, nullptr, nullptr, nullptr, 2, 0xF0, 0);
  IPCR_NODE* five = r->nodes[1].first->next;
  ASSERT_EQ(five->node_id, 5u);
  EXPECT_EQ(five->ports[3].count, 2u) << "ports 3 and 35 share bucket 3";

  // A remote port learned over priority 1 moves to priority 2, and not back; its mask narrows on the move.
  EXPECT_EQ(ipcr_db_find_or_create_port(r, &p35, high->t, nullptr, nullptr, nullptr, nullptr, nullptr, 2, 0x3C, 0),
            (ULONG)IPCR_OK);
  IPCR_PORT* p = ipcr_db_find_port(r, &p35);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->transport, high->t);
  EXPECT_EQ(p->mask, 0x30u);
  ipcr_db_release_port(r, p);
  EXPECT_EQ(ipcr_db_find_or_create_port(r, &p35, low->t, nullptr, nullptr, nullptr, nullptr, nullptr, 2, ~0ULL, 0),
            (ULONG)IPCR_ERR_EXISTS);
  EXPECT_EQ(ipcr_db_port_mask(r, &p35), 0x30u);
  IPCR_ADDR local = {1, 3};
  EXPECT_EQ(ipcr_db_find_or_create_port(r, &local, high->t, nullptr, nullptr, nullptr, nullptr, nullptr, 2, ~0ULL, 0),
            (ULONG)IPCR_ERR_EXISTS)
      << "a local port never moves";
  EXPECT_EQ(ipcr_db_delete_node(r, 9), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_delete_node(r, 9), (ULONG)IPCR_ERR_FAILED);
}

TEST_F(IpcrDatabase, ServersByNameUnderAMaskAndRemovalNotices) {
  Node* n = AddNode(1);
  IPC_ROUTER* r = n->r;
  Port* watcher = OpenPort(n);
  IPCR_ADDR a = {1, 40};
  IPCR_NAME s1 = {0x21, 1}, s2 = {0x21, 2}, other = {0x41, 1};  // 0x21 and 0x41 share a bucket
  EXPECT_EQ(ipcr_db_add_server(r, &a, &s1, nullptr), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_add_server(r, &a, &s1, nullptr), (ULONG)IPCR_ERR_NO_ROUTE) << "identical entry";
  EXPECT_EQ(ipcr_db_add_server(r, &a, &s2, nullptr), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_add_server(r, &a, &other, nullptr), (ULONG)IPCR_OK);
  struct Case {
    IPCR_NAME name;
    ULONG mask;
    ULONG found;
  } cases[] = {{{0x21, 1}, ~0u, 1}, {{0x21, 9}, 0, 2}, {{0x21, 0x101}, 0xFF, 1}, {{0x41, 1}, ~0u, 1}, {{0x61, 1}, 0, 0}};
  for (auto& c : cases) {
    IPCR_LIST<IPCR_LISTING> l;
    EXPECT_EQ(ipcr_db_list_servers(r, IPCR_LIST_BY_NAME, nullptr, nullptr, &c.name, c.mask, &l), c.found)
        << c.name.service << "/" << c.name.instance << " mask " << c.mask;
    ipcr_db_free_listing(&l);
  }
  EXPECT_EQ(ipcr_db_remove_server(r, &s1, &a), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_remove_server(r, &s1, &a), (ULONG)IPCR_ERR_FAILED);
  ipcr_db_remove_server(r, &s2, &a);
  ipcr_db_remove_server(r, &other, &a);

  IPCR_ADDR unknown = {7, 70};
  EXPECT_EQ(ipcr_db_remove_port(r, &unknown), (ULONG)IPCR_ERR_FAILED);
  ASSERT_EQ(watcher->Count(IPCR_EVENT_REMOVE_CLIENT), 1u) << "local ports hear of it anyway";
  EXPECT_EQ(watcher->events[0].data[0], 7u);
  EXPECT_EQ(watcher->events[0].data[1], 70u);
}

// A lookup by name lists in the table's order (a server learned over a link goes first when its service's first
// entry was learned over a link too), under every kind of instance mask, as entries come and go at the head, the
// middle and the end of their service.
TEST_F(IpcrDatabase, NameLookupsListInTheTablesOrder) {
  Node* n = AddNode(1);
  IPC_ROUTER* r = n->r;
  IPCR_TRANSPORT* t = n->AddLink(1)->t;
  struct Step {
    bool add;
    ULONG service, instance, node, port;
  } steps[] = {
      {true, 0x21, 1, 2, 40},      // [40]
      {true, 0x21, 0x101, 1, 41},  // first, since 40 came over a link: [41 40]
      {true, 0x41, 1, 1, 42},      // same bucket, other service
      {true, 0x21, 1, 1, 43},      // [41 40 43]
      {true, 0x21, 2, 2, 44},      // [41 40 43 44]
      {false, 0x21, 0x101, 1, 41}, // [40 43 44]
      {true, 0x21, 0x201, 1, 45},  // first, since 40 came over a link: [45 40 43 44]
      {false, 0x21, 1, 1, 43},     // [45 40 44]
      {true, 0x21, 0x301, 1, 46},  // [45 40 44 46]
  };
  for (const Step& s : steps) {
    IPCR_NAME name = {s.service, s.instance};
    IPCR_ADDR addr = {s.node, s.port};
    EXPECT_EQ(s.add ? ipcr_db_add_server(r, &addr, &name, s.node == 1 ? nullptr : t)
                    : ipcr_db_remove_server(r, &name, &addr),
              (ULONG)IPCR_OK)
        << s.port;
  }
  struct Case {
    IPCR_NAME name;
    ULONG mask;
    std::vector<ULONG> ports;
  } cases[] = {
      {{0x21, 1}, ~0u, {40}},
      {{0x21, 0x401}, 0xFFu, {45, 40, 46}},
      {{0x21, 0x11}, 0x0Fu, {45, 40, 46}},
      {{0x21, 7}, 0, {45, 40, 44, 46}},
      {{0x41, 0}, 0, {42}},
      {{0x61, 1}, 0xFFu, {}},
  };
  for (const Case& c : cases) {
    IPCR_LIST<IPCR_LISTING> l;
    ipcr_db_list_servers(r, IPCR_LIST_BY_NAME, nullptr, nullptr, &c.name, c.mask, &l);
    std::vector<ULONG> ports;
    for (IPCR_LISTING* e = l.first; e; e = e->next) ports.push_back(e->addr.port);
    ipcr_db_free_listing(&l);
    EXPECT_EQ(ports, c.ports) << c.name.service << "/" << c.name.instance << " mask " << c.mask;
  }
}

// Servers of a few ports come and go in a seeded mix, many per port and spread over all buckets, across the index's
// growth and shrinking: the listing by address always holds exactly the port's entries in the order a listing of
// the whole table shows them.
TEST_F(IpcrDatabase, AddressListingsFollowTheTableThroughChurn) {
  Node* n = AddNode(1);
  IPC_ROUTER* r = n->r;
  IPCR_TRANSPORT* t = n->AddLink(1)->t;
  const IPCR_ADDR addrs[] = {{1, 40}, {1, 41}, {2, 40}, {2, 41}};
  using Entry = std::array<ULONG, 4>;
  auto entries = [&](ULONG kind, const IPCR_ADDR* a) {
    IPCR_LIST<IPCR_LISTING> l;
    ipcr_db_list_servers(r, kind, a, nullptr, nullptr, 0, &l);
    std::vector<Entry> v;
    for (IPCR_LISTING* e = l.first; e; e = e->next)
      v.push_back({e->name.service, e->name.instance, e->addr.node, e->addr.port});
    ipcr_db_free_listing(&l);
    return v;
  };
  uint32_t x = 777;
  size_t most = 0;
  for (int step = 0; step < 4000; step++) {
    x = x * 1103515245u + 12345u;
    const IPCR_ADDR& a = addrs[(x >> 8) % 4];
    IPCR_NAME name = {(x >> 12) % 96, (x >> 20) % 4};
    // Mostly adds until 2,000 steps, mostly removals after, so the table grows past the index's first size and
    // empties again.
    bool add = ((x >> 24) % 4 != 0) == (step < 2000);
    if (add) ipcr_db_add_server(r, &a, &name, a.node == 1 ? nullptr : t);
    else ipcr_db_remove_server(r, &name, &a);
    if (step % 50 != 49) continue;
    const std::vector<Entry> all = entries(IPCR_LIST_ALL, nullptr);
    most = std::max(most, all.size());
    for (const IPCR_ADDR& q : addrs) {
      std::vector<Entry> want;
      for (const Entry& e : all)
        if (e[2] == q.node && e[3] == q.port) want.push_back(e);
      ASSERT_EQ(entries(IPCR_LIST_BY_ADDRESS, &q), want) << "step " << step << ", " << q.node << ":" << q.port;
    }
  }
  EXPECT_GT(most, 512u) << "the index grew several times";
}

TEST_F(IpcrDatabase, TransportsAreReleasedByReference) {
  Node* n = AddNode(1);
  IPC_ROUTER* r = n->r;
  auto* t = (IPCR_TRANSPORT*)IpcrAlloc(sizeof(IPCR_TRANSPORT));
  EXPECT_EQ(ipcr_db_take_transport(r, t), (ULONG)IPCR_ERR_ARG) << "not listed";
  ASSERT_EQ(ipcr_db_add_transport(r, t), (ULONG)IPCR_OK);
  ASSERT_EQ(ipcr_db_take_transport(r, t), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_remove_transport(r, t), (ULONG)IPCR_OK);
  EXPECT_EQ(ipcr_db_remove_transport(r, t), (ULONG)IPCR_ERR_ARG);
  ipcr_db_release_transport(r, t);  // the taken reference
  ipcr_db_release_transport(r, t);  // count 0: freed (the pool check at tear-down proves it)
}

}  // namespace
