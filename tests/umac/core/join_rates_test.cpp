// Association accounting of an access point and the rate-set exchange.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/kernel/sim_control.h"
#include "tests/umac/core/key_world.h"
#include "umac/core/join.h"
#include "umac/core/rates.h"

namespace core80211_test {
namespace {

class Join : public KeyWorld {
 protected:
  void SetUp() override {
    KeyWorld::SetUp();
    ap = Vap(IEEE80211_M_HOSTAP);
    ASSERT_NE(ap, nullptr);
    ap->iv_bsschan = offload().Find(6, IEEE80211_CHAN_HT20);
    ASSERT_NE(ap->iv_bsschan, nullptr);
  }
  ieee80211_node* Station(int i) {
    const UCHAR mac[6] = {0x02, 0x44, 0x00, (UCHAR)(i >> 8), 0x01, (UCHAR)i};
    return ieee80211_alloc_node(&ic->ic_sta, ap, mac);
  }
  static void Rates(ieee80211_node* ni, std::vector<UCHAR> rates) {
    ni->ni_rates.rs_nrates = (UCHAR)rates.size();
    std::memcpy(ni->ni_rates.rs_rates, rates.data(), rates.size());
  }
  void Leave(ieee80211_node* ni) {
    _ieee80211_node_leave(ni);
    ieee80211_free_node(ni);
  }
  ieee80211_vap* ap = nullptr;
};

TEST_F(Join, AssociationIdsRunOutAtTheVapsMaximum) {
  std::vector<ieee80211_node*> stations;
  for (int i = 1; i <= 127; ++i) {
    ieee80211_node* ni = Station(i);
    ASSERT_EQ(ieee80211_node_join(ni), 0);
    EXPECT_EQ(ni->ni_associd, 0xC000 | i);
    stations.push_back(ni);
  }
  EXPECT_EQ(ap->iv_sta_assoc, 127u);
  ieee80211_node* extra = Station(500);
  EXPECT_EQ(ieee80211_node_join(extra), -1);
  EXPECT_EQ(LinesWith("aid (128) greater than max aid (128)"), 1);
  EXPECT_EQ(extra->ni_table, nullptr);  // the node left
  EXPECT_EQ(ap->iv_sta_assoc, 127u);
  ieee80211_free_node(extra);
  // A second join changes nothing; a leave frees the id for the next station; a second leave changes nothing.
  EXPECT_EQ(ieee80211_node_join(stations[4]), 0);
  EXPECT_EQ(ic->ic_sta_assoc, 127);
  ieee80211_node* fifth = stations[4];
  _ieee80211_node_leave(fifth);
  _ieee80211_node_leave(fifth);
  EXPECT_EQ(ap->iv_sta_assoc, 126u);
  EXPECT_EQ(ic->ic_sta_assoc, 126);
  ieee80211_free_node(fifth);
  ieee80211_node* again = Station(600);
  ASSERT_EQ(ieee80211_node_join(again), 0);
  EXPECT_EQ(again->ni_associd, 0xC000 | 5);
  stations[4] = again;
  for (ieee80211_node* ni : stations) Leave(ni);
  EXPECT_EQ(ap->iv_sta_assoc, 0u);
  EXPECT_EQ(ic->ic_sta_assoc, 0);
}

TEST_F(Join, FirstNonErpStationEnablesProtectionAndTheLastRestoresShortPreamble) {
  ieee80211_vap* other = Vap(IEEE80211_M_HOSTAP);
  ap->iv_11b_allowed = 1;
  ic->ic_erp_protection = 1;
  ic->ic_protmode = 1;
  ic->ic_radio_caps |= IEEE80211_C_SHPREAMBLE;
  ic->ic_radio_flags.set(IEEE80211_F_SHPREAMBLE);
  other->iv_misc_flags = 0;
  ieee80211_node* b1 = Station(1);
  ieee80211_node* b2 = Station(2);
  ieee80211_node* g = Station(3);
  Rates(b1, {2, 4, 11, 22});
  Rates(b2, {2, 4, 11, 22});
  Rates(g, {2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108});  // sorted, as the rate set-up leaves it
  g->ni_capinfo = b1->ni_capinfo = b2->ni_capinfo = IEEE80211_CAPINFO_SHORT_SLOTTIME;  // b1, b2 long preamble
  ASSERT_EQ(ieee80211_node_join(g), 0);
  EXPECT_NE(g->ni_flags & IEEE80211_NODE_ERP, 0u);
  EXPECT_EQ(ic->ic_nonerpsta, 0);
  ASSERT_EQ(ieee80211_node_join(b1), 0);
  EXPECT_EQ(ic->ic_nonerpsta, 1);
  EXPECT_NE(ic->ic_radio_flags & IEEE80211_F_USEPROT, 0u);
  EXPECT_EQ(ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE, 0u);
  EXPECT_NE(other->iv_misc_flags & IEEE80211_MISC_ERP_CHANGED, 0u);  // every vap of the radio
  EXPECT_EQ(LinesWith("Enable use of protection."), 1);
  ASSERT_EQ(ieee80211_node_join(b2), 0);
  EXPECT_EQ(ic->ic_nonerpsta, 2);
  Leave(b1);
  EXPECT_EQ(ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE, 0u);  // one non-ERP station is left
  EXPECT_NE(ic->ic_radio_flags & IEEE80211_F_USEPROT, 0u);
  vk::kernel::AdvanceMs(10000);  // no neighbour asked for protection for as long as the hold lasts
  Leave(b2);
  EXPECT_EQ(ic->ic_nonerpsta, 0);
  EXPECT_NE(ic->ic_radio_flags & IEEE80211_F_SHPREAMBLE, 0u);
  EXPECT_EQ(ic->ic_radio_flags & IEEE80211_F_USEBARKER, 0u);
  EXPECT_EQ(ic->ic_radio_flags & IEEE80211_F_USEPROT, 0u) << "the last one's leave drops protection";
  Leave(g);
}

// A table reset takes the association lock under the node table's, and a walk of the radio's vaps takes the node
// table's lock under the radio's vap lock: the first non-ERP station's join marks every vap, and must not take the
// vap lock under the association lock, or a join, a reset and a walk on three threads wait for each other for ever.
TEST_F(Join, TheFirstNonErpJoinMarksTheVapsOutsideTheAssociationLock) {
  static ieee80211_radio* cycle_radio;
  static ieee80211_vap* cycle_ap;
  static vk::kernel::Thread *cycle_resetter, *cycle_walker;
  static KEVENT cycle_reset, cycle_walked;
  static std::atomic<bool> cycle_started;
  cycle_radio = ic;
  cycle_ap = ap;
  cycle_started = false;
  vk::kernel::Thread resetter, walker;
  cycle_resetter = &resetter;
  cycle_walker = &walker;
  KEVENT joined;
  for (KEVENT* e : {&joined, &cycle_reset, &cycle_walked}) KeInitializeEvent(e, NotificationEvent, FALSE);
  ap->iv_11b_allowed = 1;
  ic->ic_erp_protection = 1;
  ic->ic_protmode = 1;
  ap->iv_misc_flags = 0;
  // Under the association lock, before the vaps are marked: a reset comes to wait for the association lock while
  // it holds the table's, and then a walk of the vaps to wait for the table's while it holds the vap lock.
  ic->ic_update_protmode = [](ieee80211_vap*) -> int {
    if (cycle_started.exchange(true)) return 0;
    *cycle_resetter = vk::kernel::Thread([] {
      ieee80211_node_table_reset(&cycle_radio->ic_sta, cycle_ap);
      KeSetEvent(&cycle_reset, 0, FALSE);
    });
    while (KeReadStateEvent(&cycle_reset) == 0 && vk::kernel::ThreadsSpinningOn(&cycle_radio->ic_assoc_lock.SpinLock) == 0) {
    }
    *cycle_walker = vk::kernel::Thread([] {
      wlan_iterate_vap_list(cycle_radio, [](void*, ieee80211_vap*) {}, nullptr);
      KeSetEvent(&cycle_walked, 0, FALSE);
    });
    // The stand-in's read-write lock is a spin lock at its start.
    while (KeReadStateEvent(&cycle_walked) == 0 &&
           vk::kernel::ThreadsSpinningOn((const volatile void*)cycle_radio->ic_sta.nt_nodelock) == 0) {
    }
    return 0;
  };
  ieee80211_node* b = Station(1);
  Rates(b, {2, 4, 11, 22});
  vk::kernel::Thread joiner([&] {
    EXPECT_EQ(ieee80211_node_join(b), 0);
    KeSetEvent(&joined, 0, FALSE);
  });
  LARGE_INTEGER limit;
  limit.QuadPart = -10000LL * 10000;  // 10 s of simulated time: all three are done at once unless they deadlock
  PVOID all[3] = {&joined, &cycle_reset, &cycle_walked};
  if (KeWaitForMultipleObjects(3, all, WaitAll, Executive, KernelMode, FALSE, &limit, nullptr) != STATUS_SUCCESS) {
    std::fprintf(stderr, "the join, the table reset and the vap walk wait for each other's lock\n");
    std::abort();  // the three threads never end: nothing to join
  }
  {
    const vk::kernel::ExternalWaitScope joining;
    joiner.join();
    resetter.join();
    walker.join();
  }
  EXPECT_TRUE(cycle_started);
  EXPECT_EQ(ic->ic_nonerpsta, 0) << "the reset after the join dropped the station";
  EXPECT_NE(ap->iv_misc_flags & IEEE80211_MISC_ERP_CHANGED, 0u) << "the vaps were not marked";
  ic->ic_update_protmode = nullptr;
  Leave(b);
}

// A stop resets the BSS: the stations it drops from the table no longer count as associated, so the next BSS of the
// vap (and the radio's protection) starts from none instead of refusing stations as full.
TEST_F(Join, TheStationsABssResetDropsNoLongerCount) {
  ap->iv_11b_allowed = 1;
  ic->ic_erp_protection = 1;
  ieee80211_node* b = Station(1);
  ieee80211_node* g = Station(2);
  Rates(b, {2, 4, 11, 22});
  Rates(g, {2, 4, 11, 12, 18, 22, 24, 36, 48, 72, 96, 108});
  g->ni_flags |= IEEE80211_NODE_HT;
  for (ieee80211_node* ni : {b, g}) ASSERT_EQ(ieee80211_node_join(ni), 0);
  ASSERT_EQ(ap->iv_sta_assoc, 2u);
  ASSERT_EQ(ic->ic_nonerpsta, 1);
  ASSERT_EQ(ieee80211_reset_bss(ap), STATUS_SUCCESS);
  EXPECT_EQ(ap->iv_sta_assoc, 0u);
  EXPECT_EQ(ic->ic_sta_assoc, 0);
  EXPECT_EQ(ic->ic_nonerpsta, 0);
  EXPECT_EQ(ic->ic_ht_sta_assoc, 0);
  for (ieee80211_node* ni : {b, g}) {
    _ieee80211_node_leave(ni);  // a late leave of a dropped station counts nothing twice
    ieee80211_free_node(ni);
  }
  EXPECT_EQ(ap->iv_sta_assoc, 0u);
  ieee80211_node* next = Station(3);
  ASSERT_EQ(ieee80211_node_join(next), 0);
  EXPECT_EQ(next->ni_associd, 0xC000 | 1);
  EXPECT_EQ(ap->iv_sta_assoc, 1u);
  Leave(next);
}

TEST_F(Join, AnIntolerantStationNarrowsTheBssOutsideTheAssociationLock) {
  ieee80211_channel* ht40 = offload().Find(6, IEEE80211_CHAN_HT40PLUS);
  ASSERT_NE(ht40, nullptr);
  ap->iv_bsschan = ht40;
  ap->iv_chwidth = 1;
  // The switch takes the node table's lock, which the table's reset holds while it takes the association lock: it
  // must not run under the association lock, or a join and a reset on two threads wait for each other for ever.
  static ieee80211_radio* radio;
  static int switches, under_assoc_lock;
  radio = ic;
  switches = under_assoc_lock = 0;
  ic->ic_set_channel = [](ieee80211_radio*, ieee80211_channel*) -> int {
    switches++;
    if (!KeTestSpinLock(&radio->ic_assoc_lock.SpinLock)) under_assoc_lock++;
    return 0;
  };
  ieee80211_node* tolerant = Station(1);
  tolerant->ni_flags |= IEEE80211_NODE_HT;
  ASSERT_EQ(ieee80211_node_join(tolerant), 0);
  EXPECT_EQ(switches, 0);
  ieee80211_node* intolerant = Station(2);
  intolerant->ni_flags |= IEEE80211_NODE_HT | IEEE80211_NODE_40_INTOLERANT;
  ASSERT_EQ(ieee80211_node_join(intolerant), 0);
  EXPECT_EQ(ap->iv_chwidth, 0);
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(under_assoc_lock, 0) << "the BSS switched under the association lock";
  Leave(intolerant);
  Leave(tolerant);
}

TEST_F(Join, ConcurrentJoinsAndLeavesKeepTheCountersAndIdsExact) {
  constexpr int kThreads = 4, kPerThread = 24, kRounds = 20;
  std::vector<std::vector<ieee80211_node*>> nodes(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) nodes[t].push_back(Station(t * 100 + i));
  {
    vk::kernel::ExternalWaitScope wait;  // the test thread joins host threads
    std::vector<vk::kernel::Thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int r = 0; r < kRounds; ++r)
          for (ieee80211_node* ni : nodes[t]) {
            if (ieee80211_node_join(ni) != 0) continue;
            if (r + 1 < kRounds) _ieee80211_node_leave(ni);  // node cleanup gives the id back
          }
      });
    for (auto& th : threads) th.join();
  }
  // After the last round every node that is still in the table is associated once.
  ULONG associated = 0;
  std::vector<bool> seen(128, false);
  for (auto& list : nodes)
    for (ieee80211_node* ni : list)
      if (ni->ni_associd != 0 && ni->ni_associd_removed == 0) {
        ++associated;
        ULONG aid = IEEE80211_AID(ni->ni_associd);
        ASSERT_LT(aid, 128u);
        EXPECT_FALSE(seen[aid]) << "id " << aid << " given twice";
        seen[aid] = true;
      }
  EXPECT_EQ(ap->iv_sta_assoc, associated);
  EXPECT_EQ(ic->ic_sta_assoc, associated);
  for (auto& list : nodes)
    for (ieee80211_node* ni : list) Leave(ni);
  EXPECT_EQ(ap->iv_sta_assoc, 0u);
  EXPECT_EQ(ic->ic_sta_assoc, 0);
}

class RateSets : public Join {};

TEST_F(RateSets, RatesAndExtendedRatesBeyond36KeepThirtySix) {
  ieee80211_node* ni = Station(1);
  std::vector<UCHAR> rates = {1, 8, 2, 4, 11, 22, 12, 18, 24, 36};
  std::vector<UCHAR> xrates = {50, 32};
  for (int i = 0; i < 32; ++i) xrates.push_back((UCHAR)(40 + i));
  EXPECT_EQ(ieee80211_setup_rates(ni, rates.data(), xrates.data(), 0), 1);
  EXPECT_EQ(ni->ni_rates.rs_nrates, 36);
  EXPECT_EQ(ni->ni_rates.rs_rates[35], 40 + 27);
  EXPECT_EQ(ap->iv_stats.is_rs_toobig, 1u);
  EXPECT_EQ(LinesWith("Extended rate set too large; only using 28 of 32 rates"), 1);
  // A rates element that alone claims more than a set holds is cut, not read beyond.
  std::vector<UCHAR> long_rates = {1, 40};
  for (int i = 0; i < 40; ++i) long_rates.push_back((UCHAR)(2 + i));
  EXPECT_EQ(ieee80211_setup_rates(ni, long_rates.data(), nullptr, 0), 1);
  EXPECT_EQ(ni->ni_rates.rs_nrates, 36);
  ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
}

TEST_F(RateSets, MandatoryRateCheckAndBasicRates) {
  ieee80211_rateset only54 = {1, {108}}, only9 = {1, {18}}, basic1 = {2, {0x82, 18}};
  EXPECT_EQ(ieee80211_check_mandatory_rates(ap, &only54), 1);
  EXPECT_EQ(LinesWith("wrh: nrs->rs_rates=6C"), 1);
  EXPECT_EQ(ieee80211_check_mandatory_rates(ap, &only9), 0);
  EXPECT_EQ(ieee80211_check_mandatory_rates(ap, &basic1), 1);
  // A peer basic rate the local set lacks fails the rate check.
  ieee80211_rateset peer = {2, {0x82, 0x80 | 100}};
  EXPECT_EQ(ieee80211_check_rate(ap, ap->iv_bsschan, &peer), 0);
  peer.rs_rates[1] = 12;
  EXPECT_EQ(ieee80211_check_rate(ap, ap->iv_bsschan, &peer), ap->iv_rates[IEEE80211_MODE_11G].rs_nrates > 0 ? 1 : 0);
  UCHAR too_many[37] = {};
  ieee80211_rateset before = ap->iv_rates[IEEE80211_MODE_11G];
  EXPECT_EQ(wlan_set_vap_supported_rates(ap, IEEE80211_MODE_11G, too_many, 37), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(std::memcmp(&before, &ap->iv_rates[IEEE80211_MODE_11G], sizeof(before)), 0);
}

// The transmit streams come from the radio's transmit chain mask and its chain configuration: with one stream the
// peer's MCS 8 and above are not taken.
TEST_F(RateSets, TransmitStreamsFollowTheChainMaskAndConfiguration) {
  struct {
    UCHAR tx_chainmask, chain_config;
    UCHAR rates, streams;
  } cases[] = {
      {0x3, 1, 8, 1},   // two chains configured for one stream
      {0x3, 2, 16, 2},  // two chains, two streams
      {0x1, 2, 8, 1},   // one transmit chain, whatever the configuration
      {0x7, 3, 16, 2},  // three streams here; the peer offers two
  };
  for (const auto& c : cases) {
    ieee80211_node* ni = Station(1);
    ic->ic_tx_chainmask = c.tx_chainmask;
    ic->ic_chain_config = c.chain_config;
    ULONG mode = ieee80211_chan2mode(ni->ni_chan);
    ASSERT_LT(mode, (ULONG)IEEE80211_MODE_MAX);
    ieee80211_rateset& local = ic->ic_sup_ht_rates[mode];
    local.rs_nrates = 16;
    for (int i = 0; i < 16; ++i) local.rs_rates[i] = (UCHAR)i;
    std::vector<UCHAR> htcap(2 + 26, 0);
    htcap[0] = 45;
    htcap[1] = 26;
    htcap[2 + 3] = 0xFF;  // MCS 0-7
    htcap[2 + 4] = 0xFF;  // MCS 8-15
    EXPECT_EQ(ieee80211_setup_ht_rates(ni, htcap.data(), IEEE80211_F_DOXSECT), 1);
    EXPECT_EQ(ni->ni_htrates.rs_nrates, c.rates) << (int)c.tx_chainmask << "/" << (int)c.chain_config;
    for (int i = 0; i < ni->ni_htrates.rs_nrates; ++i) EXPECT_LT(ni->ni_htrates.rs_rates[i], c.rates);
    EXPECT_EQ(ni->ni_streams, c.streams) << (int)c.tx_chainmask << "/" << (int)c.chain_config;
    ieee80211_sta_leave(ni);
    ieee80211_free_node(ni);
  }
}

TEST_F(RateSets, VhtStreamNotSupportedOnEitherSideIsNotNegotiated) {
  // Maps hold two bits per stream from the low end: 0 MCS 0-7, 1 MCS 0-8, 2 MCS 0-9, 3 not supported.
  struct {
    USHORT radio, peer;  // the radio's transmit and receive maps; the peer's (from the air) likewise
    ULONG flags;
    USHORT negotiated;
    UCHAR streams;
    int result;
  } cases[] = {
      {0xFFFA, 0xFFF5, IEEE80211_F_DOXSECT, 0xFFF5, 2, 1},  // two streams, the smaller range of each
      {0xFFFA, 0xFFCC, IEEE80211_F_DOXSECT, 0xFFFC, 1, 1},  // the peer lacks stream 2: stream 3 is past the gap
      {0xFFFA, 0xFFF3, IEEE80211_F_DOXSECT, 0xFFFF, 0, 1},  // nor stream 1: nothing is negotiated
      {0xFFFA, 0xFFCC, 0, 0xFFFC, 1, 1},                    // taken as it is, up to its gap
      {0xFFFA, 0xFFF3, IEEE80211_F_DOXSECT | IEEE80211_F_DOBRS, 0xFFFF, 0, 0},  // the basic stream is missing
  };
  ieee80211_node* ni = Station(1);
  ic->ic_vht_basic_mcs = 0xFFFC;  // stream 1, MCS 0-7
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    ic->ic_vht_tx_mcs = ic->ic_vht_rx_mcs = c.radio;
    ni->ni_vht_txmap = ni->ni_vht_rxmap = c.peer;
    EXPECT_EQ(ieee80211_setup_vht_rates(ni, nullptr, c.flags), c.result);
    EXPECT_EQ(ni->ni_vht_txmap, c.negotiated);
    EXPECT_EQ(ni->ni_vht_rxmap, c.negotiated);
    EXPECT_EQ(ni->ni_streams, c.streams);
  }
  ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
}

}  // namespace
}  // namespace core80211_test
