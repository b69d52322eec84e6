// Database of nodes, ports, servers and transports: buckets, transport moves, duplicate servers, name lookups
// under a mask, removal notices and transport release.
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
