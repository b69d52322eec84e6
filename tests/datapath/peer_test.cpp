// Data-path ports and peers: local peer ids, the target's peer ids and the references they hold, the MAC hash,
// peer deletion with the platform's confirm, peer states and settings.
#include "tests/datapath/datapath_fixture.h"

namespace vk::test {
namespace {

std::array<uint8_t, 6> Mac(uint8_t last, uint8_t fifth = 0x10) { return {0x02, 0x00, 0x00, 0x00, fifth, last}; }

bool Announced(host::DataPathPlatform& dp, const uint8_t mac[6]) {
  for (const auto& p : dp.Peers()) {
    if (std::memcmp(p.mac, mac, 6) == 0) return true;
  }
  return false;
}

TEST_F(DataPathTest, FortyOneLocalIdsThenNoneAndAFreedIdIsTheNextGiven) {
  DataPathSetup setup;
  setup.station = false;
  Bring(setup);
  auto own = Mac(0, 0xEE);
  ol_txrx_vdev* v = ol_txrx_vdev_attach(pdev(), own.data(), 1, wlan_op_mode_sta);
  ASSERT_NE(v, nullptr);
  ol_txrx_peer_attach(pdev(), v, own.data());
  ol_txrx_peer* self = ol_txrx_peer_lookup_addr(pdev(), own.data());
  ASSERT_NE(self, nullptr);
  EXPECT_TRUE(self->flags & OL_TXRX_PEER_FLAG_SELF);
  EXPECT_EQ(self->local_id, 0);
  EXPECT_FALSE(Announced(*dp_, own.data()));  // a self peer is not announced
  std::vector<ol_txrx_peer*> peers;
  for (uint8_t i = 1; i <= 41; i++) {
    auto m = Mac(i);
    ol_txrx_peer_attach(pdev(), v, m.data());
    peers.push_back(ol_txrx_peer_lookup_addr(pdev(), m.data()));
  }
  EXPECT_EQ(peers[39]->local_id, 40);
  EXPECT_EQ(peers[40]->local_id, OL_TXRX_INVALID_LOCAL_PEER_ID);  // the 42nd live peer
  EXPECT_TRUE(Announced(*dp_, peers[0]->mac_addr));
  EXPECT_EQ(ol_txrx_peer_find_by_local_id(pdev(), 40), peers[39]);
  EXPECT_EQ(ol_txrx_peer_find_by_local_id(pdev(), 41), nullptr);
  OL_TXRX_LOCAL_PEER_ID_FREE(pdev(), peers[6]);
  auto next = Mac(42);
  ol_txrx_peer_attach(pdev(), v, next.data());
  EXPECT_EQ(ol_txrx_peer_lookup_addr(pdev(), next.data())->local_id, peers[6]->local_id);
  // The device's detach deletes what nobody unmapped; the port goes with its last peer.
  ol_txrx_vdev_detach(v, nullptr, nullptr);
}

int g_vdev_freed = 0;
VOID VdevFreed(PVOID context) { g_vdev_freed += (int)(ULONG_PTR)context; }

TEST_F(DataPathTest, ThePeersReferencesFollowTheTargetsIdsAndTheLastPeerFreesAWaitingPort) {
  Bring();
  auto x = Mac(1);
  ol_txrx_peer_attach(pdev(), vdev(), x.data());
  ol_txrx_peer* p = ol_txrx_peer_lookup_addr(pdev(), x.data());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->ref_cnt, 2);
  fw().SendRaw(firmware::HttFirmware::PeerMap(10, 0, x.data()));
  kernel::Settle();
  EXPECT_EQ(p->ref_cnt, 2);  // the first id takes the lookup's reference
  fw().SendRaw(firmware::HttFirmware::PeerMap(11, 0, x.data()));
  kernel::Settle();
  EXPECT_EQ(p->ref_cnt, 3);
  EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 10), p);
  EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 11), p);
  // A map for a MAC nobody created, and an id above the maximum, change nothing.
  auto stranger = Mac(2);
  fw().SendRaw(firmware::HttFirmware::PeerMap(12, 0, stranger.data()));
  fw().SendRaw(firmware::HttFirmware::PeerMap((uint16_t)(pdev()->max_peer_id + 1), 0, x.data()));
  kernel::Settle();
  EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 12), nullptr);
  EXPECT_EQ(p->ref_cnt, 3);
  fw().SendRaw(firmware::HttFirmware::PeerUnmap(10));
  fw().SendRaw(firmware::HttFirmware::PeerUnmap(11));
  kernel::Settle();
  EXPECT_EQ(p->ref_cnt, 1);
  EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 10), nullptr);
  ol_txrx_peer_detach(p);  // the platform confirms at once: the host's release deletes it
  EXPECT_EQ(ol_txrx_peer_lookup_addr(pdev(), x.data()), nullptr);

  // A port detached while it has a peer waits for it; the peer's last reference frees the port, callback after.
  auto own = Mac(0, 0xEE), y = Mac(3);
  ol_txrx_vdev* v = ol_txrx_vdev_attach(pdev(), own.data(), 2, wlan_op_mode_ap);
  ol_txrx_peer_attach(pdev(), v, y.data());
  ol_txrx_peer* q = ol_txrx_peer_lookup_addr(pdev(), y.data());
  g_vdev_freed = 0;
  ol_txrx_vdev_detach(v, VdevFreed, (PVOID)1);
  EXPECT_EQ(g_vdev_freed, 0);
  ol_txrx_peer_detach(q);
  EXPECT_EQ(g_vdev_freed, 0);  // the target's reference is still held
  ol_txrx_peer_unref_delete(q);
  EXPECT_EQ(g_vdev_freed, 1);
}

// A group owner's vdev is switched to a plain access point's, which deletes and creates the target's own peer, and
// the new BSS's node adds a second own peer (made with one reference) before the first node goes; the target's map
// of the new peer comes after the first peer's unmap, or before it, and then with a Wi-Fi Direct device port of
// the same address first in the hash. Each target id lands on the live own peer of the port it names, never on a
// peer being deleted, and holds a reference of its own: the target's later unmap leaves the peer the node holds.
TEST_F(DataPathTest, ATargetIdLandsOnTheLiveOwnPeerOfItsPortAndHoldsItsOwnReference) {
  Bring();
  auto own = Mac(0, 0xEE);
  auto send = [&](const std::vector<uint8_t>& m) {
    fw().SendRaw(m);
    kernel::Settle();
  };
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared);
    ol_txrx_vdev* dev = shared ? ol_txrx_vdev_attach(pdev(), own.data(), 1, wlan_op_mode_sta) : nullptr;
    ol_txrx_vdev* go = ol_txrx_vdev_attach(pdev(), own.data(), 2, wlan_op_mode_ap);
    ol_txrx_peer* dev_self = shared ? ol_txrx_peer_attach(pdev(), dev, own.data()) : nullptr;
    ol_txrx_peer* first = ol_txrx_peer_attach(pdev(), go, own.data());
    if (shared) send(firmware::HttFirmware::PeerMap(0, 1, own.data()));
    send(firmware::HttFirmware::PeerMap(1, 2, own.data()));
    EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 1), first) << "the own peer of the port the target names";
    ol_txrx_peer* second = ol_txrx_peer_attach(pdev(), go, own.data());
    EXPECT_EQ(second->ref_cnt, 1) << "a second own peer of a port";
    ol_txrx_peer_detach(first);  // the first node goes; its target id still holds it
    if (!shared) send(firmware::HttFirmware::PeerUnmap(1));
    send(firmware::HttFirmware::PeerMap(2, 2, own.data()));
    EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 2), second) << "not the peer being deleted";
    if (shared) send(firmware::HttFirmware::PeerUnmap(1));  // the first peer's last reference
    EXPECT_EQ(ol_txrx_peer_find_by_id(pdev(), 1), nullptr);
    send(firmware::HttFirmware::PeerUnmap(2));  // the target deletes its own peer again (another type switch)
    EXPECT_EQ(__atomic_load_n(&second->ref_cnt, __ATOMIC_SEQ_CST), 1) << "the node's reference stays the node's";
    EXPECT_EQ(ol_txrx_peer_find_by_local_id(pdev(), second->local_id), second);
    ol_txrx_peer_detach(second);
    g_vdev_freed = 0;
    ol_txrx_vdev_detach(go, VdevFreed, (PVOID)1);
    EXPECT_EQ(g_vdev_freed, 1) << "the group owner's port had no peer left";
    if (shared) {
      send(firmware::HttFirmware::PeerUnmap(0));
      ol_txrx_peer_detach(dev_self);
      ol_txrx_vdev_detach(dev, VdevFreed, (PVOID)1);
      EXPECT_EQ(g_vdev_freed, 2);
    }
  }
}

TEST_F(DataPathTest, TheMacHashFoldsTheAddresssWords) {
  Bring();
  struct Case {
    std::array<uint8_t, 6> a, b;
    bool same;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, true},
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x33, 0x44, 0x55, 0x66, 0x11, 0x22}, true},  // words permuted
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x55, 0x66, 0x11, 0x22, 0x33, 0x44}, true},
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x11, 0x22, 0x33, 0x44, 0x55, 0x67}, false},
  };
  EXPECT_EQ(ol_txrx_peer_hash_index(pdev(), cases[0].a.data()), 0u);
  for (const auto& c : cases) {
    EXPECT_EQ(ol_txrx_peer_hash_index(pdev(), c.a.data()) == ol_txrx_peer_hash_index(pdev(), c.b.data()), c.same);
  }
  // (max peer id + 1) x 2 rounded up to a power of two bins.
  ULONG bins = pdev()->peer_hash.mask + 1;
  EXPECT_GE(bins, 2 * (pdev()->max_peer_id + 1));
  EXPECT_LT(bins / 2, 2 * (pdev()->max_peer_id + 1));
}

TEST_F(DataPathTest, APeerDeletionThePlatformConfirmsLaterFreesOnceWhateverConfirmsFollow) {
  DataPathSetup setup;
  setup.dp.sync_delete_confirm = false;
  Bring(setup);
  auto x = Mac(1);
  ol_txrx_peer_attach(pdev(), vdev(), x.data());
  ol_txrx_peer* p = ol_txrx_peer_lookup_addr(pdev(), x.data());
  USHORT id = p->local_id;
  ol_txrx_peer_unref_delete(p);  // what the target's unmap would drop
  ol_txrx_peer_detach(p);
  auto pending = dp_->PendingDeletes();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].second, id);
  EXPECT_EQ(ol_txrx_peer_find_by_local_id(pdev(), id), p);
  dp_->ConfirmDelete(0, id);
  EXPECT_EQ(ol_txrx_peer_lookup_addr(pdev(), x.data()), nullptr);
  dp_->ConfirmDelete(0, id);  // a second confirm finds nothing to free
  EXPECT_TRUE(Logged("TalHandler_TalTxRxPeerDeleteConfirm: ERROR. peer = NULL"));
  // A confirm that races the host's own deletion releases the peer once.
  auto y = Mac(2);
  ol_txrx_peer_attach(pdev(), vdev(), y.data());
  ol_txrx_peer* q = ol_txrx_peer_lookup_addr(pdev(), y.data());
  InterlockedExchange(&q->delete_confirmed, 1);
  LONG refs = q->ref_cnt;
  dp_->ConfirmDelete(0, q->local_id);
  EXPECT_TRUE(Logged("error race happened"));
  EXPECT_EQ(q->ref_cnt, refs);
}

TEST_F(DataPathTest, PeerStatesChooseTheTransmitFilterAndUpdatesStoreTheirValues) {
  Bring();
  ol_txrx_peer* p = ap_peer();
  ASSERT_NE(p, nullptr);
  struct Case {
    ULONG state;
    USHORT ether_type;
    ULONG verdict;
  };
  const Case cases[] = {{OL_TXRX_PEER_STATE_DISC, 0x888E, 0xFFFFFFFFu}, {OL_TXRX_PEER_STATE_CONN, 0x888E, 0},
                        {OL_TXRX_PEER_STATE_CONN, 0x88B4, 0},            {OL_TXRX_PEER_STATE_CONN, 0x0800, 0xFFFFFFFFu},
                        {OL_TXRX_PEER_STATE_AUTH, 0x0800, 0}};
  for (const auto& c : cases) {
    ol_txrx_peer_state_update(p, c.state);
    EXPECT_EQ(p->tx_ethertype_filter(p, nullptr, c.ether_type), c.verdict) << c.state << " " << c.ether_type;
  }
  UCHAR b = 9;
  ol_txrx_peer_update(p, &b, 1);
  EXPECT_EQ(p->param1, 9);
  ULONG cipher = 7;
  ol_txrx_peer_update(p, &cipher, 3);
  EXPECT_EQ(p->security[1].sec_type, 7u);
  cipher = 9;
  ol_txrx_peer_update(p, &cipher, 3);
  EXPECT_EQ(p->security[0].sec_type, 0u);
  ol_txrx_peer_update(p, &b, 4);
  EXPECT_TRUE(Logged("ERROR: unknown param 4 in ol_txrx_peer_update"));
  // The monitor port: one at a time.
  EXPECT_EQ(ol_txrx_set_monitor_mode_vap(pdev(), vdev()), 0u);
  EXPECT_EQ(ol_txrx_set_monitor_mode_vap(pdev(), vdev()), 0xFFFFFFFFu);
  EXPECT_EQ(ol_txrx_set_monitor_mode_vap(pdev(), nullptr), 0u);
}

}  // namespace
}  // namespace vk::test
