// Desired peers of a discovery and the peer frequency cache, against a scan table of P2P entries.

#include "p2p_device_fixture.h"
#include "p2p_peer_entries.h"
#include "umac/mgmt/aplist.h"
#include "umac/p2p/p2p_peer.h"

namespace p2pdev {
namespace {

// The device vap's desired-BSSID list as the AP-list settings keep it.
std::vector<std::vector<uint8_t>> DesiredOf(ieee80211_vap* vap) {
  // Entries the getter fails on are left out, so the size can be smaller than the list's count.
  // The bytes are copied, so a result stays valid when the list changes later.
  std::vector<std::vector<uint8_t>> out;
  for (ULONG i = 0; i < wlan_aplist_get_desired_bssid_count(vap); i++) {
    UCHAR* b = nullptr;
    if (wlan_aplist_get_desired_bssid(vap, i, &b) == 0) out.emplace_back(b, b + 6);
  }
  return out;
}

const uint8_t kPeerB[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
// The group owner's transmitter address. It differs from the device addresses kPeer and kPeerB, so
// a frame from it can be tied to a device only through a scan entry.
const uint8_t kGoIf[6] = {0x06, 0xAA, 0xBB, 0xCC, 0xDD, 0x03};

// Calls the peer functions directly on a zeroed protocol object, with no state machine behind it.
// Only the members assigned in SetUp and Filters are filled in.
class P2pPeerTest : public P2pDeviceTest {
 protected:
  void SetUp() override {
    P2pDeviceTest::SetUp();
    ASSERT_NE(Create(), nullptr);
    // The entry list is a static shared by all tests of the binary, so each test starts by
    // emptying it.
    PeerEntriesClear();
    wlan_aplist_set_desired_bssid_wildcard(p2p->vap);
    prot.vap = p2p->vap;
    prot.ic = ic;
    prot.osdev = ic->ic_osdev;
    p2p_desired_peer_init(&prot);
    NdisAllocateSpinLock(&prot.param_lock);  // the frequency cache's
  }
  void TearDown() override {
    // Must precede PeerEntriesClear: the count walks the entries, and an emptied list would report
    // 0 whatever had leaked.
    EXPECT_EQ(PeerEntryExtraRefs(), 0) << "every reference a lookup took is dropped";
    NdisFreeSpinLock(&prot.desired_peer.lock);
    PeerEntriesClear();
    if (disc != nullptr) free(disc);
    P2pDeviceTest::TearDown();
  }
  // A discovery record holding these filters.
  void Filters(std::vector<p2p_device_filter> filters) {
    // One block holds the header and, right behind it, the filter array that filter_offset points
    // to. Call this once per test, since TearDown frees only the last record.
    const size_t size = sizeof(p2p_disc_scan_info) + filters.size() * sizeof(p2p_device_filter);
    disc = static_cast<p2p_disc_scan_info*>(calloc(1, size));
    disc->filter_offset = sizeof(p2p_disc_scan_info);
    disc->num_filters = static_cast<uint32_t>(filters.size());
    memcpy(p2p_disc_filters(disc), filters.data(), filters.size() * sizeof(p2p_device_filter));
    prot.curr_disc_scan_info = disc;
    // Takes only the protocol object, so the filled record has to be in curr_disc_scan_info first.
    set_device_filters(&prot);
  }
  static p2p_device_filter Filter(const uint8_t* addr, uint8_t bitmask, const std::string& ssid = "") {
    p2p_device_filter f{};
    memcpy(f.dev_addr, addr, 6);
    f.bitmask = bitmask;
    f.ssid_len = static_cast<uint32_t>(ssid.size());
    memcpy(f.ssid, ssid.data(), ssid.size());
    f.wildcard = ssid == "DIRECT-";
    return f;
  }
  // The entry keeps the `listen` pointer, so the channel must outlive every lookup. A test's local
  // is enough, as TearDown reads only reference counts.
  ieee80211_scan_entry* Add(const uint8_t* mac, const uint8_t* dev, const std::string& ssid,
                            ieee80211_channel* listen, uint32_t age = 0) {
    return PeerEntryAdd(mac, dev, ssid, listen, age);
  }
  // Returns 1 once the desired peers are complete, otherwise 0.
  int Frame(const uint8_t* ta, uint32_t freq = 2437) {
    p2p_rx_frame_desc d{ta, freq};
    return update_dev_filters(&prot, &d);
  }

  ieee80211_p2p_prot prot{};
  p2p_disc_scan_info* disc = nullptr;
};

TEST_F(P2pPeerTest, OneDeviceFilterCompletesOnThePeersFrame) {
  Filters({Filter(kPeer, P2P_FILTER_MATCH_DEVICE)});
  ASSERT_EQ(DesiredOf(p2p->vap).size(), 2u);
  EXPECT_EQ(DesiredOf(p2p->vap)[0], std::vector<uint8_t>(kBroadcast, kBroadcast + 6));
  EXPECT_EQ(DesiredOf(p2p->vap)[1], std::vector<uint8_t>(kPeer, kPeer + 6));
  EXPECT_EQ(Frame(kPeerB), 0);
  EXPECT_EQ(Frame(kPeer), 1);
  clear_desired_peer(&prot);
  // The list drops the peer at once, with no frame in between; only the filters wait for one.
  EXPECT_EQ(DesiredOf(p2p->vap).size(), 1u);
  EXPECT_EQ(Frame(kPeer), 0) << "the next frame applies the clear";
  EXPECT_EQ(prot.desired_peer.filters_active, 0);
}

TEST_F(P2pPeerTest, TwoFiltersCompleteOnlyWhenBothAreSeen) {
  Filters({Filter(kPeer, P2P_FILTER_MATCH_DEVICE), Filter(kPeerB, P2P_FILTER_MATCH_DEVICE)});
  EXPECT_EQ(DesiredOf(p2p->vap).size(), 1u) << "the desired-BSSID list follows a single device filter only";
  EXPECT_EQ(Frame(kPeer), 0);
  EXPECT_GE(LinesWith("Filter 1 not discovered yet. Do not indicate.\n"), 1);
  // kPeer is not sent again: its filter stays discovered from the earlier frame.
  EXPECT_EQ(Frame(kPeerB), 1);
}

TEST_F(P2pPeerTest, GroupFilterNeedsTheGroupOwnerOnTheReceiveFrequency) {
  ieee80211_channel ch6{};
  ch6.ic_freq = 2437;
  ch6.ic_ieee = 6;
  Filters({Filter(kPeer, P2P_FILTER_MATCH_DEVICE | P2P_FILTER_MATCH_GO, "DIRECT-ab")});
  EXPECT_EQ(Frame(kPeer), 0) << "matched by address, but the group owner is not found yet";
  Add(kGoIf, kPeer, "DIRECT-xx", &ch6);
  EXPECT_EQ(Frame(kGoIf), 0) << "another group's SSID";
  // The "DIRECT-xx" entry stays in the table with the same addresses, so the lookup has to pass
  // over it to reach this one.
  Add(kGoIf, kPeer, "DIRECT-ab", &ch6);
  EXPECT_EQ(Frame(kGoIf, 2412), 0) << "another frequency";
  EXPECT_EQ(Frame(kGoIf, 2437), 1);
}

TEST_F(P2pPeerTest, FindPeerByModeAndTheAgeOfGroupOwnerEntries) {
  ieee80211_channel ch11{};
  ch11.ic_freq = 2462;
  // The bare "DIRECT-" makes entry 0 a device entry; the longer name below makes entry 1 a group
  // owner's.
  Add(kPeer, kPeer, "DIRECT-", &ch11, 80000);
  Add(kGoIf, kPeerB, "DIRECT-ab", &ch11, 80000);
  ieee80211_scan_entry* se = nullptr;
  p2p_scan_p2p_info info{};
  ASSERT_EQ(find_p2p_peer(&prot, kPeer, P2P_FIND_BY_DEVICE, nullptr, &se, &info), 1) << "a device entry of any age";
  EXPECT_EQ(info.listen_chan, &ch11);
  // Each successful find hands out a reference, dropped here before the next find reuses `se`.
  PeerEntryRelease(se);
  p2p_ssid_record grp{9, {'D', 'I', 'R', 'E', 'C', 'T', '-', 'a', 'b'}};
  EXPECT_EQ(find_p2p_peer(&prot, kPeerB, P2P_FIND_BY_GROUP, &grp, &se, &info), 0) << "a group owner 80 s old";
  // Only the age changes, from 80 s to 1 s, so the same lookup succeeding shows that age alone
  // refused it.
  PeerEntrySetAge(PeerEntryAt(1), 1000);
  ASSERT_EQ(find_p2p_peer(&prot, kPeerB, P2P_FIND_BY_GROUP, &grp, &se, &info), 1);
  EXPECT_EQ(se, PeerEntryAt(1));
  PeerEntryRelease(se);
  uint32_t freq = 0;
  ASSERT_EQ(find_p2p_GO_listen_freq(&prot, kPeerB, &grp, &freq), 1);
  EXPECT_EQ(freq, 2462u);
  ASSERT_EQ(find_p2p_device_listen_freq(&prot, kPeer, &freq), 1);
  EXPECT_EQ(freq, 2462u);
  p2p_prot_update_p2p_cache(&prot, kPeer, nullptr, 0, 2412);  // heard more recently than the entry
  // Entry 0 is still 80000 ms old and the cache record 0 ms, so the answer moves from 2462 to
  // 2412.
  ASSERT_EQ(find_p2p_device_listen_freq(&prot, kPeer, &freq), 1);
  EXPECT_EQ(freq, 2412u);
}

TEST_F(P2pPeerTest, CacheExpiresAfterAMinuteAndReplacesTheOldest) {
  uint32_t freq = 0;
  uint32_t age = 0;
  const uint8_t ssid[] = {'D', 'I', 'R', 'E', 'C', 'T', '-', 'q'};
  p2p_prot_update_p2p_cache(&prot, kPeer, nullptr, 0, 2412);
  vk::kernel::AdvanceMs(1000);
  p2p_prot_update_p2p_cache(&prot, nullptr, ssid, sizeof(ssid), 2437);
  ASSERT_EQ(p2p_prot_find_p2p_cache(&prot, nullptr, ssid, sizeof(ssid), &freq, &age), 1);
  EXPECT_EQ(freq, 2437u);
  // kPeer's record is now 1000 + 60000 = 61000 ms old and the SSID's exactly 60000, which still
  // counts as fresh.
  vk::kernel::AdvanceMs(60000);
  EXPECT_EQ(p2p_prot_find_p2p_cache(&prot, kPeer, nullptr, 0, &freq, &age), 0) << "61 s old";
  EXPECT_GE(LinesWith("Expired in cache"), 1);
  ASSERT_EQ(p2p_prot_find_p2p_cache(&prot, nullptr, ssid, sizeof(ssid), &freq, &age), 1);
  EXPECT_EQ(age, 60000u);

  // With the two records above these make twelve. The 10 ms steps give each its own time, so the
  // oldest is unambiguous: kPeer's, at 61100 ms against the SSID's 60100.
  for (uint8_t i = 0; i < 10; i++) {
    const uint8_t addr[6] = {0x02, 0, 0, 0, 2, i};
    vk::kernel::AdvanceMs(10);
    p2p_prot_update_p2p_cache(&prot, addr, nullptr, 0, 2462);
  }
  const uint8_t newcomer[6] = {0x02, 0, 0, 0, 3, 0};
  p2p_prot_update_p2p_cache(&prot, newcomer, nullptr, 0, 5180);
  EXPECT_EQ(memcmp(prot.p2p_cache[0].addr, newcomer, 6), 0) << "the oldest entry (kPeer's) was replaced";
  ASSERT_EQ(p2p_prot_find_p2p_cache(&prot, newcomer, nullptr, 0, &freq, &age), 1);
  EXPECT_EQ(freq, 5180u);
}

}  // namespace
}  // namespace p2pdev
