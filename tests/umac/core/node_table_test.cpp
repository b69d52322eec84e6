// Node table: references, lookups, removal, iteration and the inactivity pass.
#include <atomic>

#include "tests/umac/core/core80211_fixture.h"
#include "tests/umac/core/mgmt_standin.h"
#include "umac/core/join.h"
#include "umac/core/node.h"
#include "umac/mgmt/mgmt_frame.h"

namespace core80211_test {
namespace {

class NodeTable : public Core80211Test {
 protected:
  void SetUp() override {
    Core80211Test::SetUp();
    ClearMgmtCalls();
    Attach();
    ap = wlan_vap_create(ic, IEEE80211_M_HOSTAP, 0, 0, kApMac, nullptr);
    ASSERT_NE(ap, nullptr);
    ASSERT_NE(ap->iv_bss, nullptr);
  }
  static std::vector<UCHAR> Mac(UCHAR last, UCHAR second = 0) { return {0x02, 0x10, 0x20, second, 0x40, last}; }
  ieee80211_node* Add(const std::vector<UCHAR>& mac) { return ieee80211_alloc_node(&ic->ic_sta, ap, mac.data()); }

  static constexpr UCHAR kApMac[6] = {0x00, 0x03, 0x7F, 0x00, 0x00, 0x01};
  ieee80211_vap* ap = nullptr;
};

TEST_F(NodeTable, LookupTakesAReferenceAndFreeGivesItBack) {
  ieee80211_node* ni = Add(Mac(7));
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_refcnt, 2);  // the caller's and the table's
  ieee80211_node* found = ieee80211_find_node(&ic->ic_sta, Mac(7).data());
  EXPECT_EQ(found, ni);
  EXPECT_EQ(ni->ni_refcnt, 3);
  ieee80211_free_node(found);
  EXPECT_EQ(ni->ni_refcnt, 2);
  // A node in the same hash chain (same last byte) is told apart by the other bytes.
  ieee80211_node* other = Add(Mac(7, 9));
  EXPECT_EQ(ieee80211_find_node(&ic->ic_sta, Mac(8).data()), nullptr);
  ieee80211_node* again = ieee80211_find_node(&ic->ic_sta, Mac(7).data());
  EXPECT_EQ(again, ni);
  ieee80211_free_node(again);
  EXPECT_EQ(ieee80211_sta_leave(ni), 1);
  EXPECT_EQ(ieee80211_sta_leave(ni), 0);  // no longer in the table
  EXPECT_EQ(ni->ni_refcnt, 1);
  EXPECT_EQ(ieee80211_find_node(&ic->ic_sta, Mac(7).data()), nullptr);
  ieee80211_free_node(ni);
  ieee80211_sta_leave(other);
  ieee80211_free_node(other);
}

TEST_F(NodeTable, NodeForADeletedVapIsNotCreated) {
  ULONG before = ieee80211_node_table_count(&ic->ic_sta);
  ULONG nodes = ap->iv_node_count;
  ap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_DELETED;
  EXPECT_EQ(Add(Mac(1)), nullptr);
  EXPECT_EQ(ieee80211_dup_bss(ap, Mac(1).data()), nullptr);
  EXPECT_EQ(ieee80211_node_table_count(&ic->ic_sta), before);
  EXPECT_EQ(ieee80211_find_node(&ic->ic_sta, Mac(1).data()), nullptr);
  EXPECT_EQ(ap->iv_node_count, nodes);
  ap->iv_flags_ext2 &= ~IEEE80211_FEXT2_VAP_DELETED;
}

TEST_F(NodeTable, BssReferenceIsRefusedOnceTheCountReachedZero) {
  ieee80211_node* bss = ieee80211_ref_bss_node(ap);
  ASSERT_EQ(bss, ap->iv_bss);
  EXPECT_EQ(bss->ni_refcnt, 2);
  ieee80211_free_node(bss);
  LONG saved = bss->ni_refcnt;
  bss->ni_refcnt = 0;  // the last reference is being dropped on another thread
  EXPECT_EQ(ieee80211_ref_bss_node(ap), nullptr);
  EXPECT_EQ(bss->ni_refcnt, 0);
  bss->ni_refcnt = saved;
}

TEST_F(NodeTable, GroupTransmitLookupOnAnEmptyAccessPointCountsADrop) {
  const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(ieee80211_find_txnode(ap, bcast), nullptr);
  EXPECT_EQ(ap->iv_stats.is_mcast_drop, 1u);
  ieee80211_node* sta = Add(Mac(3));
  ASSERT_EQ(ieee80211_node_join(sta), 0);
  ieee80211_node* tx = ieee80211_find_txnode(ap, bcast);
  EXPECT_EQ(tx, ap->iv_bss);
  ieee80211_free_node(tx);
  tx = ieee80211_find_txnode(ap, Mac(3).data());
  EXPECT_EQ(tx, sta);
  ieee80211_free_node(tx);
  EXPECT_EQ(ap->iv_stats.is_mcast_drop, 1u);
  _ieee80211_node_leave(sta);
  ieee80211_free_node(sta);
}

struct IterProbe {
  int calls = 0;
  bool lock_free = true;
};

TEST_F(NodeTable, StationIteratorCallsBack128OutsideTheLockAndCountsAll) {
  std::vector<ieee80211_node*> nodes;
  for (int i = 0; i < 130; ++i) {
    ieee80211_node* ni = Add(Mac((UCHAR)i, (UCHAR)(i >> 4)));
    ASSERT_NE(ni, nullptr);
    ni->ni_associd = (USHORT)(IEEE80211_AID_FLAGS | (i + 1));  // more stations than the vap's ids: marked by hand
    nodes.push_back(ni);
  }
  ieee80211_node* unassociated = Add(Mac(200, 200));
  IterProbe probe;
  ULONG n = wlan_node_authorize(
      ap,
      [](void* arg, ieee80211_node* ni) {
        auto* p = (IterProbe*)arg;
        ++p->calls;
        // The table lock raises to dispatch level: a callback at passive level runs outside it.
        p->lock_free = p->lock_free && KeGetCurrentIrql() == PASSIVE_LEVEL && ni->ni_refcnt >= 3;
      },
      &probe);
  EXPECT_EQ(n, 130u);
  EXPECT_EQ(probe.calls, 128);
  EXPECT_TRUE(probe.lock_free);
  EXPECT_EQ(wlan_iterate_station_list(ap, nullptr, nullptr), 131u);  // mode 3 counts the unassociated one too
  for (ieee80211_node* ni : nodes) EXPECT_EQ(ni->ni_refcnt, 2);     // every reference was given back
  for (ieee80211_node* ni : nodes) {
    ni->ni_associd = 0;
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
  }
  ieee80211_sta_leave(unassociated);
  ieee80211_free_node(unassociated);
}

TEST_F(NodeTable, InactivityProbesAnIdleStationThenDeauthenticatesIt) {
  ieee80211_node* sta = Add(Mac(5));
  ASSERT_EQ(ieee80211_node_join(sta), 0);
  ieee80211_node_authorize(sta);
  const int start = sta->ni_inact;
  ASSERT_EQ(start, 12);  // the authentication threshold set at join (authorisation only lowers it)
  // The access point's own bss node is in the table; its counter runs down in every pass.
  ASSERT_EQ(ieee80211_create_ibss_node(ap, (const UCHAR*)"net", 3), STATUS_SUCCESS);
  ap->iv_bss->ni_inact = 3;
  // The vap is up and the radio takes its management frames: null-data probes are recorded, and every frame
  // completes at once unacknowledged (the station is gone).
  ap->iv_flags_ext2 |= IEEE80211_FEXT2_VAP_CONNECTED;
  ic->ic_mgtstart = [](ieee80211_radio*, PVOID wbuf) -> int {
    auto* b = static_cast<mgmt_buf*>(wbuf);
    if (b->data[0] == 0x48) Record("nulldata", b->ni, b->ni->ni_vap, b->ni->ni_macaddr, 0);
    mgmt_tx_status ts{MGMT_TX_FAILED_RETRIES, 0};
    ieee80211_complete_wbuf(b, &ts);
    return 0;
  };
  int passes = 0;
  while (CountMgmt("deauth") == 0 && passes < 40) {
    vk::kernel::AdvanceMs(IEEE80211_INACT_INTERVAL_MS);
    ieee80211_inact_timeout(nullptr, ic, nullptr, nullptr);  // the radio's inactivity timer routine
    ++passes;
    if (CountMgmt("deauth") == 0) {
      // Probed in every pass once the counter is at most 6, never before.
      EXPECT_EQ(sta->ni_inact, start - passes);
      EXPECT_EQ(CountMgmt("nulldata"), sta->ni_inact <= 6 ? 7 - sta->ni_inact : 0) << "pass " << passes;
    }
  }
  EXPECT_EQ(passes, start);
  EXPECT_EQ(CountMgmt("nulldata"), 6);
  ASSERT_EQ(CountMgmt("deauth"), 1);
  EXPECT_EQ(MgmtCalls().back().value, 2u);  // reason 2
  EXPECT_EQ(std::memcmp(MgmtCalls().back().mac, Mac(5).data(), 6), 0);
  EXPECT_EQ(ap->iv_stats.is_inact_timeout, 1u);
  // The bss node's counter runs down but it is never probed nor timed out.
  EXPECT_EQ(ap->iv_bss->ni_inact, 0);
  for (const auto& c : MgmtCalls()) EXPECT_NE(c.ni, ap->iv_bss);
  _ieee80211_node_leave(sta);
  ieee80211_free_node(sta);
}

// A temporary node takes the bss node's identity while the own BSS is created again in place on another thread: it
// gets one BSS's security, never half of each.
TEST_F(NodeTable, ATemporaryNodeCopiesTheOwnBssWhileItIsRecreated) {
  // Each creation takes one of two security settings whole.
  constexpr ULONG kCiphers[2] = {0x10, 0x08};
  constexpr USHORT kKeyMgmt[2] = {0x2, 0x1};
  ap->iv_flags |= IEEE80211_F_PRIVACY;
  ap->iv_rsn.rsn_ucastcipherset = kCiphers[0];
  ap->iv_rsn.rsn_keymgmtset = kKeyMgmt[0];
  ASSERT_EQ(ieee80211_create_ibss_node(ap, (const UCHAR*)"net", 3), STATUS_SUCCESS);
  std::atomic<bool> done{false};
  vk::kernel::Thread recreate([&] {
    for (int i = 0; !done.load() || i < 50; i++) {
      ap->iv_rsn.rsn_ucastcipherset = kCiphers[i % 2];
      ap->iv_rsn.rsn_keymgmtset = kKeyMgmt[i % 2];
      if (ieee80211_create_ibss_node(ap, (const UCHAR*)"net", 3) != STATUS_SUCCESS) break;
    }
  });
  int mixed = 0;
  const UCHAR peer[6] = {0x02, 0x10, 0x20, 0, 0x40, 0x77};
  for (int i = 0; i < 200; i++) {
    ieee80211_node* tmp = ieee80211_tmp_node(ap, peer);
    ASSERT_NE(tmp, nullptr);
    const ieee80211_rsnparms rsn = tmp->ni_rsn;
    if ((tmp->ni_capinfo & IEEE80211_CAPINFO_PRIVACY) == 0 ||
        !((rsn.rsn_ucastcipherset == kCiphers[0] && rsn.rsn_keymgmtset == kKeyMgmt[0]) ||
          (rsn.rsn_ucastcipherset == kCiphers[1] && rsn.rsn_keymgmtset == kKeyMgmt[1])))
      mixed++;
    ieee80211_sta_leave(tmp);
    ieee80211_free_node(tmp);
  }
  done = true;
  recreate.join();
  EXPECT_EQ(mixed, 0);
}

TEST_F(NodeTable, CountReachingZeroWhileInTheTableDoesNotFreeTheNode) {
  ieee80211_node* ni = Add(Mac(9));
  ieee80211_free_node(ni);  // the caller's
  ieee80211_free_node(ni);  // once too often: the table's own reference
  EXPECT_EQ(LinesWith("fatal error, node free before clear from ni table"), 1);
  ieee80211_node* found = ieee80211_find_node(&ic->ic_sta, Mac(9).data());
  ASSERT_EQ(found, ni);  // still reachable and still a live record (ASan checks the reads)
  EXPECT_EQ(found->ni_refcnt, 2);
  EXPECT_EQ(ieee80211_sta_leave(found), 1);
  ieee80211_free_node(found);
}

TEST_F(NodeTable, LateAttachOfAStationVapAllocatesNoBitmap) {
  ieee80211_vap* sta = wlan_vap_create(ic, IEEE80211_M_STA, 0, 0, nullptr, nullptr);
  ASSERT_NE(sta, nullptr);
  EXPECT_EQ(sta->iv_aid_bitmap, nullptr);
  EXPECT_NE(sta->iv_bss, nullptr);
  EXPECT_NE(ap->iv_aid_bitmap, nullptr);
}

TEST_F(NodeTable, ReceiveNodeOfAFrameIsAddressTwoExceptForMostControlFrames) {
  ieee80211_node* ni = Add(Mac(4));
  std::vector<UCHAR> data(24, 0);
  data[0] = 0x08;
  std::memcpy(&data[10], Mac(4).data(), 6);
  ieee80211_node* rx = ieee80211_find_node_locked_by_addr(ic, data.data(), (ULONG)data.size());
  EXPECT_EQ(rx, ni);
  ieee80211_free_node(rx);
  std::vector<UCHAR> cts(10, 0);  // control frame: address 1 only
  cts[0] = 0xC4;
  std::memcpy(&cts[4], Mac(4).data(), 6);
  rx = ieee80211_find_node_locked_by_addr(ic, cts.data(), (ULONG)cts.size());
  EXPECT_EQ(rx, ni);
  ieee80211_free_node(rx);
  EXPECT_EQ(ieee80211_find_node_locked_by_addr(ic, data.data(), 12), nullptr);  // too short for address 2
  ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
}

// A reset of the BSS gives its stations' ids back at once. A station's node still held elsewhere (a frame on its way
// out) goes later; by then its id may be another station's, which must keep it: two stations with one id would share
// the power-save and group bits the id indexes.
TEST_F(NodeTable, AResetStationFreedLateLeavesItsIdToTheStationThatGotItSince) {
  ieee80211_node* held = Add(Mac(3));
  ASSERT_EQ(ieee80211_node_join(held), 0);
  const USHORT first_id = IEEE80211_AID(held->ni_associd);
  ASSERT_EQ(ieee80211_reset_bss(ap), STATUS_SUCCESS);
  ieee80211_node* next = Add(Mac(4));
  ASSERT_EQ(ieee80211_node_join(next), 0);
  EXPECT_EQ(IEEE80211_AID(next->ni_associd), first_id) << "the reset gave the id back";
  ieee80211_free_node(held);  // the last reference of the reset station
  ieee80211_node* third = Add(Mac(5));
  ASSERT_EQ(ieee80211_node_join(third), 0);
  EXPECT_NE(IEEE80211_AID(third->ni_associd), IEEE80211_AID(next->ni_associd));
  for (ieee80211_node* ni : {next, third}) {
    _ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
  }
}

}  // namespace
}  // namespace core80211_test
