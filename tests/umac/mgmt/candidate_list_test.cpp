// The candidate AP list: which scan entries a connection may use, how they are ranked and ordered, and the
// references the list holds.
#include <atomic>
#include <functional>

#include "platform/kernel/sim_control.h"
#include "tests/umac/mgmt/mgmt_fixture.h"
#include "umac/core/vap_accessors.h"
#include "umac/core/vap_params.h"
#include "umac/mgmt/aplist.h"
#include "umac/mgmt/candidate_list.h"
#include "umac/mgmt/scan_table.h"

namespace {

constexpr ULONG kChanA = IEEE80211_CHAN_A;
constexpr ULONG kChanB = IEEE80211_CHAN_B;
constexpr ULONG kChanG = IEEE80211_CHAN_G;

ULONGLONG NowMs() { return vk::kernel::Now100ns() / 10000; }

// Entries made by hand: every field the list reads is set here, elements point into the entry's own buffer.
struct FakeEntry {
  ieee80211_scan_entry se{};
  ieee80211_channel ch{};
  UCHAR ies[64]{};

  FakeEntry(UCHAR last, CHAR rssi, ULONG chan_flags, USHORT freq) {
    se.se_refcount = 1;
    se.se_rssi = rssi;
    se.se_capinfo = 0x0001;
    const UCHAR b[6] = {0x02, 0, 0, 0, 0x0C, last};
    std::memcpy(se.se_bssid, b, 6);
    std::memcpy(se.se_macaddr, b, 6);
    ch.ic_flags = chan_flags;
    ch.ic_freq = freq;
    se.se_chan = &ch;
    se.se_timestamp = (ULONG)NowMs();
    // SSID "net", rates 6 and 12 Mb/s (no basic bit: any local rate set covers them).
    const UCHAR base[] = {0, 3, 'n', 'e', 't', 1, 2, 0x0C, 0x18};
    std::memcpy(ies, base, sizeof(base));
    se.se_ie_list[SE_IE_SSID] = ies;
    se.se_ie_list[SE_IE_RATES] = ies + 5;
  }
  // Adds an element after the base ones (one extra at most).
  void Add(ULONG slot, std::initializer_list<UCHAR> elem) {
    std::copy(elem.begin(), elem.end(), ies + 16);
    se.se_ie_list[slot] = ies + 16;
  }
};

class CandidateList : public MgmtFixture {
 protected:
  ieee80211_candidate_list* cl = nullptr;
  ieee80211_aplist_config* ap = nullptr;

  void SetUp() override {
    MgmtFixture::SetUp();
    vap.iv_opmode = IEEE80211_M_STA;
    vk::kernel::AdvanceMs(100000);  // room for the marks and stamps of the past
    vap.iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
    cl = static_cast<ieee80211_candidate_list*>(vap.iv_candidate_list);
    ap = static_cast<ieee80211_aplist_config*>(vap.iv_aplist);
    ASSERT_NE(cl, nullptr);
    ASSERT_NE(ap, nullptr);
    // The world's radio keeps one table for all its vaps.
    if (wlan_candidate_list_get_scan_table(&vap) == nullptr) {
      ASSERT_EQ(ieee80211_scan_table_create(&ic, &ic.ic_scan_table, nullptr), 0);
      wlan_candidate_list_change_scan_table(&vap, 0);
      ASSERT_NE(wlan_candidate_list_get_scan_table(&vap), nullptr);
    }
  }
  void TearDown() override {
    wlan_candidate_list_free(&vap);
    ieee80211_scan_table_terminate(&ic.ic_scan_table);
    MgmtFixture::TearDown();
  }
  bool Match(FakeEntry& e, ULONG reject_high_cost = 1, ULONG max_age = 5000, ULONG rank = 1) {
    return ieee80211_candidate_aplist_match_entry(cl, &e.se, reject_high_cost, nullptr, max_age, rank) != 0;
  }
  void SetSsid(const char* s) {
    ieee80211_ssid_entry e{};
    e.len = (ULONG)std::strlen(s);
    std::memcpy(e.ssid, s, e.len);
    ASSERT_EQ(wlan_set_desired_ssidlist(&vap, 1, &e), 0);
  }
  // A beacon of transmitter 02:..:hi:lo with SSID "net" into the table the list reads.
  ieee80211_scan_entry* Store(UCHAR hi, UCHAR lo, LONG rssi) {
    return StoreIn(wlan_candidate_list_get_scan_table(&vap), hi, lo, rssi, &chan);
  }
  ieee80211_scan_entry* StoreIn(PVOID table, UCHAR hi, UCHAR lo, LONG rssi, ieee80211_channel* on) {
    Bytes f(36 + 9, 0);
    f[0] = 0x80;
    const UCHAR ta[6] = {0x02, 0, 0, 0, hi, lo};
    std::memcpy(f.data() + 10, ta, 6);
    std::memcpy(f.data() + 16, ta, 6);
    f[32] = 100;
    f[34] = 0x01;
    const UCHAR ies[] = {0, 3, 'n', 'e', 't', 1, 2, 0x0C, 0x18};
    std::memcpy(f.data() + 36, ies, sizeof(ies));
    return ieee80211_scan_table_update_with_ref(&vap, f.data(), (ULONG)f.size(), 0x80, rssi, on, table, 0);
  }
};

TEST_F(CandidateList, InterpolationAndRankOfTheListedExamples) {
  struct Case {
    const char* what;
    CHAR rssi;
    ULONG flags;
    int current;  // 0 none, 1 the entry itself, 2 another entry
    ULONG utility;
    ULONG rank;
  } cases[] = {
      {"11a, no current BSS", 30, kChanA, 0, 30503, 15 + 61},
      {"11a, the current BSS", 20, kChanA, 1, 26580, 15 + 53},
      {"11a, another than the current BSS", 20, kChanA, 2, 16500, 15 + 33},
      {"11a, adjusted RSSI 0", 6, kChanA, 0, 0, 15},
      {"11b, adjusted RSSI below 0", 2, kChanB, 0, 1, 5},
      {"11g, adjusted RSSI 0", 6, kChanG, 0, 1, 5},
      {"11g, above the top point", 120, kChanG, 0, 28000, 5 + 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeEntry e(1, c.rssi, c.flags, 5180), other(2, 50, kChanA, 5180);
    ieee80211_scan_entry* current = c.current == 0 ? nullptr : c.current == 1 ? &e.se : &other.se;
    ASSERT_TRUE(ieee80211_candidate_aplist_match_entry(cl, &e.se, 1, current, 5000, 1));
    EXPECT_EQ(e.se.se_utility, c.utility);
    EXPECT_EQ(e.se.se_rank, c.rank);
  }
  // Between points the division truncates toward zero, also for negative values.
  const ieee80211_rssi_point t[] = {{10, -5}, {0, 0}};
  EXPECT_EQ(ieee80211_interpolate_rssi_table(3, t, 2), -1);
  EXPECT_EQ(ieee80211_interpolate_rssi_table(-4, t, 2), 0);
}

TEST_F(CandidateList, LoadPreferenceAndDemeritShapeTheUtility) {
  FakeEntry e(1, 30, kChanA, 5180), other(2, 50, kChanA, 5180);
  e.Add(SE_IE_QBSSLOAD, {11, 5, 1, 0, 70, 0, 0});  // channel utilization 70
  ASSERT_TRUE(Match(e));
  EXPECT_EQ(e.se.se_chan_load, 70u);
  // While roaming the current BSS's load is lowered by 60 (below 1 it is 0), every other entry's raised by 60.
  ieee80211_calculate_bss_rank(&vap, &e.se, &e.se);
  EXPECT_EQ(e.se.se_chan_load, 10u);
  ieee80211_calculate_bss_rank(&vap, &e.se, &other.se);
  EXPECT_EQ(e.se.se_chan_load, 130u);
  e.ies[20] = 50;
  ieee80211_calculate_bss_rank(&vap, &e.se, &e.se);
  EXPECT_EQ(e.se.se_chan_load, 0u);
  // Preference 1 adds 201 x 5000; a demerit 4096 ms after the disconnect halves the utility but not the rank.
  FakeEntry p(3, 30, kChanA, 5180);
  p.se.se_pref = 1;
  p.se.se_demerit = 1;
  p.se.se_last_disconnect_time = NowMs() - 4096;
  ASSERT_TRUE(Match(p));
  EXPECT_EQ(p.se.se_utility, (30503u + 201u * 5000u) / 2);
  EXPECT_EQ(p.se.se_rank, 15u + (30503u + 201u * 5000u) / 500);
  EXPECT_EQ(p.se.se_demerit, 1);
  // Past 8192 ms the demerit is forgotten.
  p.se.se_rank = 0;
  p.se.se_last_disconnect_time = NowMs() - 9000;
  ieee80211_calculate_bss_rank(&vap, &p.se, nullptr);
  EXPECT_EQ(p.se.se_demerit, 0);
  EXPECT_EQ(p.se.se_utility, 30503u + 201u * 5000u);
}

TEST_F(CandidateList, EachCheckRejectsWithItsReason) {
  const UCHAR other_bssid[1][6] = {{0x02, 0, 0, 0, 0x0C, 0x99}};
  const UCHAR hessid[6] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};
  // The radio checks mobility domain 0x1234 with capability 1; the entry carries the one given.
  auto mobility = [&](FakeEntry& e, USHORT id, UCHAR cap) {
    ic.ic_assoc_flag = 1;
    const UCHAR md[5] = {54, 3, 0x34, 0x12, 0x01};
    std::memcpy(ic.ic_mdie, md, 5);
    e.Add(SE_IE_MDIE, {54, 3, (UCHAR)id, (UCHAR)(id >> 8), cap});
  };
  struct Case {
    const char* reason;  // "" for an accepted entry
    std::function<void(FakeEntry&)> setup;
  } cases[] = {
      {"", [](FakeEntry&) {}},
      {"Reject (Flushed)", [](FakeEntry& e) { e.se.se_timestamp = 0; }},
      {"Reject (Old Entry)", [](FakeEntry& e) { e.se.se_timestamp = (ULONG)(NowMs() - 5000); }},
      {"Reject (High Cost)", [](FakeEntry& e) { e.se.se_assoc_cost = 11; }},
      {"", [](FakeEntry& e) { e.se.se_assoc_cost = 10; }},
      {"Reject (Deleting)", [](FakeEntry& e) { e.se.se_refcount = 0; }},
      {"Reject Marked radar detected AP", [](FakeEntry& e) { e.se.se_block_duration = 1000; }},
      {"Reject (mismatched BSS)", [](FakeEntry& e) { e.se.se_capinfo = 0x0002; }},
      {"Reject (hidden SSID)", [this](FakeEntry& e) { SetSsid("net"); e.ies[1] = 0; }},
      {"Reject (mismatched SSID)", [this](FakeEntry& e) { SetSsid("nex"); }},
      {"Reject (mismatched SSID)", [this](FakeEntry& e) { SetSsid("ne"); }},
      {"", [this](FakeEntry& e) { SetSsid("net"); }},
      {"Reject (Not in desired BSSID list)",
       [&](FakeEntry&) { ASSERT_EQ(wlan_aplist_set_desired_bssidlist(&vap, 1, other_bssid), 0); }},
      {"doesn't contain interworking IE",
       [&](FakeEntry&) { std::memcpy(vap.iv_des_hessid[0], hessid, 6); vap.iv_hessid_count = 1; }},
      {"scan entry doesn't contain hessid",
       [&](FakeEntry& e) {
         std::memcpy(vap.iv_des_hessid[0], hessid, 6);
         vap.iv_hessid_count = 1;
         e.Add(SE_IE_INTERWORKING, {107, 3, 0, 0, 0});
       }},
      {"scan entry hessid:99",
       [&](FakeEntry& e) {
         std::memcpy(vap.iv_des_hessid[0], hessid, 6);
         vap.iv_hessid_count = 1;
         e.Add(SE_IE_INTERWORKING, {107, 7, 0, 0x99, 0x20, 0x30, 0x40, 0x50, 0x60});
       }},
      {"",
       [&](FakeEntry& e) {
         std::memcpy(vap.iv_des_hessid[0], hessid, 6);
         vap.iv_hessid_count = 1;
         e.Add(SE_IE_INTERWORKING, {107, 9, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
       }},
      {"", [&](FakeEntry&) { std::memset(vap.iv_des_hessid[0], 0xFF, 6); vap.iv_hessid_count = 1; }},
      {"Reject (Not in desired PHY list)",
       [&](FakeEntry&) { vap.iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_11G); }},
      {"", [&](FakeEntry&) { vap.iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_11A); }},
      {"Reject (Mismatched data rate)", [](FakeEntry& e) { e.ies[8] = 0x80 | 0x7E; }},
      {"Reject (Mismatched security)", [](FakeEntry& e) { e.se.se_capinfo |= 0x0010; }},
      {"Reject (Mismatched security)", [&](FakeEntry&) { vap.iv_flags |= IEEE80211_F_PRIVACY; }},
      {"", [&](FakeEntry& e) { e.se.se_capinfo |= 0x0010; vap.iv_wps_mode = 1; }},
      {"Reject (Mobility Domain Verification Failed)", [&](FakeEntry& e) { mobility(e, 0x1234, 0x00); }},
      {"Reject (Mobility Domain Verification Failed)", [&](FakeEntry& e) { mobility(e, 0x1235, 0x01); }},
      {"", [&](FakeEntry& e) { mobility(e, 0x1234, 0x01); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.reason != 0 ? c.reason : "accepted");
    // Defaults: any SSID, any BSSID, no HESSID, any mode, open security, no mobility-domain check.
    wlan_set_desired_ssidlist(&vap, 0, nullptr);
    wlan_aplist_set_desired_bssid_wildcard(&vap);
    vap.iv_hessid_count = 0;
    vap.iv_des_modes = IEEE80211_MODE_BIT(IEEE80211_MODE_AUTO);
    vap.iv_flags &= ~IEEE80211_F_PRIVACY;
    vap.iv_wps_mode = 0;
    ic.ic_assoc_flag = 0;
    FakeEntry e(1, 30, kChanA, 5180);
    vk::kernel::ClearDebugOutput();
    c.setup(e);
    bool accepted = Match(e);
    EXPECT_EQ(accepted, *c.reason == 0);
    if (*c.reason != 0) {
      bool seen = false;
      for (const auto& line : vk::kernel::DebugOutput()) seen |= line.text.find(c.reason) != std::string::npos;
      EXPECT_TRUE(seen);
    }
  }
}

TEST_F(CandidateList, BadApMarksHoldForTheirTimeoutThenExpire) {
  struct Case {
    ULONG marked_ago_ms;
    ULONG extended;
    bool accepted;
  } cases[] = {{5000, 0, false}, {6000, 0, false}, {7000, 0, true}, {7000, 1, false}, {21000, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.marked_ago_ms << " ms, extended " << c.extended);
    FakeEntry e(1, 30, kChanA, 5180);
    e.se.se_status = 1;
    e.se.se_bad_ap_time = NowMs() - c.marked_ago_ms;
    e.se.se_bad_ap_extended = c.extended;
    EXPECT_EQ(Match(e), c.accepted);
    EXPECT_EQ(e.se.se_status, c.accepted ? 0u : 1u);
    EXPECT_EQ(e.se.se_bad_ap_time == 0, c.accepted);
  }
}

TEST_F(CandidateList, BuildHoldsAtMost32ReferencesSortedBestFirst) {
  std::vector<ieee80211_scan_entry*> stored;
  for (UCHAR i = 0; i < 40; ++i) stored.push_back(Store(0, i, 10 + i));
  // The walk stops at 32: the last eight entries are never examined nor referenced.
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  ASSERT_EQ(wlan_candidate_list_count(&vap), 32u);
  for (UCHAR i = 0; i < 40; ++i)
    EXPECT_EQ(wlan_scan_entry_reference_count(stored[i]), i < 32 ? 3u : 2u) << (int)i;
  // Best first: the strongest of those taken, with the head bonus and its status cleared.
  ieee80211_scan_entry* head = wlan_candidate_list_get(&vap, 0);
  EXPECT_EQ(head, stored[31]);
  for (ULONG i = 1; i < 32; ++i)
    EXPECT_GE(wlan_candidate_list_get(&vap, i - 1)->se_utility, wlan_candidate_list_get(&vap, i)->se_utility);
  EXPECT_GE(head->se_rank, 256u);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 32), nullptr);
  EXPECT_EQ(wlan_candidate_list_any_match(&vap, 1, nullptr, 5000), 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 32u);
  // A rebuild first drops the old references; a free drops them all.
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  EXPECT_EQ(wlan_scan_entry_reference_count(stored[0]), 3u);
  wlan_candidate_list_free(&vap);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u);
  for (ieee80211_scan_entry* se : stored) {
    EXPECT_EQ(wlan_scan_entry_reference_count(se), 2u);
    wlan_scan_entry_remove_reference(se);
  }
}

// The listed 11a entry at RSSI 30 (utility 30503, rank 76) heads its list with the head's 256 on top: 332.
TEST_F(CandidateList, TheHeadOfABuildTakesItsBonusOverTheRank) {
  chan.ic_flags = kChanA;
  chan.ic_freq = 5180;
  chan.ic_ieee = 36;
  ieee80211_scan_entry* se = Store(0, 1, 30);
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  ASSERT_EQ(wlan_candidate_list_count(&vap), 1u);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 0), se);
  EXPECT_EQ(se->se_utility, 30503u);
  EXPECT_EQ(se->se_rank, 332u);
  wlan_candidate_list_free(&vap);
  wlan_scan_entry_remove_reference(se);
}

TEST_F(CandidateList, AnEmptyBuildClearsExpiredBadApMarksInTheWholeTable) {
  ieee80211_scan_entry* fresh = Store(0, 1, 30);
  ieee80211_scan_entry* old = Store(0, 2, 30);
  fresh->se_status = 1;
  fresh->se_bad_ap_time = NowMs() - 1000;
  old->se_status = 1;
  old->se_bad_ap_time = NowMs() - 1000;
  old->se_bad_ap_extended = 1;
  // Nothing passes the age limit; the marks are then aged on the bad-AP timeout alone.
  vk::kernel::AdvanceMs(6000);
  wlan_candidate_list_build(&vap, 1, nullptr, 1, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u);
  EXPECT_EQ(wlan_candidate_list_any_match(&vap, 1, nullptr, 1), 0);
  EXPECT_EQ(fresh->se_status, 0u);
  EXPECT_EQ(fresh->se_bad_ap_time, 0u);
  EXPECT_EQ(old->se_status, 0u);
  // Without rank-and-sort nothing is aged.
  fresh->se_status = 1;
  fresh->se_bad_ap_time = NowMs() - 7000;
  wlan_candidate_list_build(&vap, 1, nullptr, 1, 0);
  EXPECT_EQ(fresh->se_status, 1u);
  wlan_scan_entry_remove_reference(fresh);
  wlan_scan_entry_remove_reference(old);
}

TEST_F(CandidateList, ComparesOrderEqualUtilityByLoadAndTheStationPrefersStrong5GHz) {
  FakeEntry a(1, 25, kChanG, 2437), b(2, 15, kChanA, 5180), c(3, 30, kChanA, 5180);
  a.se.se_utility = b.se.se_utility = 100;
  a.se.se_chan_load = 20;
  b.se.se_chan_load = 10;
  EXPECT_GT(ieee80211_aplist_compare_utility(nullptr, &a.se, &b.se), 0);  // the larger load sorts first
  c.se.se_utility = 50;
  vap.iv_connect_rssi_thresh = 20;
  struct Case {
    ieee80211_scan_entry* x;
    ieee80211_scan_entry* y;
    bool x_first;
  } cases[] = {
      {&a.se, &b.se, true},   // strong 2.4 GHz beats weak 5 GHz
      {&b.se, &a.se, false},
      {&c.se, &a.se, true},   // two strong: 5 GHz first whatever the utilities
      {&a.se, &c.se, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(cl, k.x, k.y) > 0, k.x_first);
  // While roaming the default compare decides.
  cl->current_bss = &b.se;
  EXPECT_LT(ieee80211_aplist_compare_scan_entry_ranking_5G_prefer_connect_only(cl, &c.se, &a.se), 0);
  cl->current_bss = nullptr;
}

TEST_F(CandidateList, PrioritizeMovesTheBssidToTheHeadAndAlwaysCrownsIt) {
  ieee80211_scan_entry* s[3] = {Store(0, 1, 40), Store(0, 2, 30), Store(0, 3, 20)};
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  ASSERT_EQ(wlan_candidate_list_count(&vap), 3u);
  ASSERT_EQ(wlan_candidate_list_get(&vap, 0), s[0]);
  ULONG head_rank = s[0]->se_rank, third_rank = s[2]->se_rank;
  s[2]->se_status = 1;
  wlan_candidate_list_prioritize_bssid(&vap, s[2]->se_bssid);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 0), s[2]);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 1), s[0]);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 2), s[1]);
  EXPECT_EQ(s[2]->se_rank, third_rank + 256);
  EXPECT_EQ(s[2]->se_status, 0u);
  const UCHAR absent[6] = {9, 9, 9, 9, 9, 9};
  wlan_candidate_list_prioritize_bssid(&vap, absent);
  EXPECT_EQ(s[2]->se_rank, third_rank + 512);
  EXPECT_EQ(s[0]->se_rank, head_rank);
  // The second table is selected and back; a bad selector changes nothing.
  PVOID own = wlan_candidate_list_get_scan_table(&vap);
  wlan_candidate_list_change_scan_table(&vap, 1);
  EXPECT_EQ(wlan_candidate_list_get_scan_table(&vap), vap.iv_scan_table2);
  wlan_candidate_list_change_scan_table(&vap, 2);
  EXPECT_EQ(wlan_candidate_list_get_scan_table(&vap), vap.iv_scan_table2);
  wlan_candidate_list_change_scan_table(&vap, 0);
  EXPECT_EQ(wlan_candidate_list_get_scan_table(&vap), own);
  wlan_candidate_list_free(&vap);
  for (ieee80211_scan_entry* se : s) wlan_scan_entry_remove_reference(se);
}

// The candidate scan table is filled once, from the platform's list at connect; a rescan only refreshes the vap's
// own table. A candidate heard again there on its channel is as fresh as that frame, so a later rebuild (whose
// maximum age is the time since the last full scan) still takes it; heard only on another channel, it stays old.
TEST_F(CandidateList, ACandidateOfThePlatformsTableIsAsFreshAsTheOwnScansHeardIt) {
  PVOID own = wlan_get_scan_table(&vap);
  ASSERT_NE(own, nullptr);
  bool made = false;
  if (vap.iv_scan_table2 == nullptr) {
    ASSERT_EQ(ieee80211_scan_table_create(&ic, &vap.iv_scan_table2, nullptr), 0);
    made = true;
  }
  wlan_candidate_list_change_scan_table(&vap, 1);
  ieee80211_scan_entry* handed = StoreIn(vap.iv_scan_table2, 0, 7, 40, &chan);
  ASSERT_NE(handed, nullptr);
  vk::kernel::AdvanceMs(4000);
  wlan_candidate_list_build(&vap, 1, nullptr, 2000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u) << "handed over 4 s ago, before the last full scan";

  ieee80211_channel other = chan;
  other.ic_freq = (USHORT)(chan.ic_freq + 25);
  other.ic_ieee = (UCHAR)(chan.ic_ieee + 5);
  ieee80211_scan_entry* elsewhere = StoreIn(own, 0, 7, 40, &other);
  ASSERT_NE(elsewhere, nullptr);
  wlan_candidate_list_build(&vap, 1, nullptr, 2000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u) << "heard on another channel only";

  vk::kernel::AdvanceMs(500);
  ieee80211_scan_entry* heard = StoreIn(own, 0, 7, 40, &chan);
  ASSERT_NE(heard, nullptr);
  wlan_candidate_list_build(&vap, 1, nullptr, 2000, 1);
  ASSERT_EQ(wlan_candidate_list_count(&vap), 1u);
  EXPECT_EQ(wlan_candidate_list_get(&vap, 0), handed) << "the platform's entry, refreshed";

  // A flushed candidate stays flushed, whatever the air says.
  wlan_candidate_list_free(&vap);
  handed->se_timestamp = 0;
  wlan_candidate_list_build(&vap, 1, nullptr, 2000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u);

  wlan_candidate_list_free(&vap);
  for (ieee80211_scan_entry* se : {handed, elsewhere, heard}) wlan_scan_entry_remove_reference(se);
  wlan_candidate_list_change_scan_table(&vap, 0);
  if (made) ieee80211_scan_table_terminate(&vap.iv_scan_table2);
}

// The intake refreshes the entries (the BSSID, signal and channel with every frame) while a traced build ranks them,
// a prioritize looks for one by its BSSID, and another list's ordering compares their utility.
TEST_F(CandidateList, ABuildRanksAndTracesEntriesWhileTheIntakeRefreshesThem) {
  vap.iv_debug = ~0ULL;
  ieee80211_scan_entry* s[2] = {Store(0x0C, 1, 40), Store(0x0C, 2, 30)};
  ASSERT_NE(s[0], nullptr);
  ASSERT_NE(s[1], nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> heard{0};
  vk::kernel::Thread intake([&] {
    for (int i = 0; !done.load() || heard.load() < 50; i++) {
      ieee80211_scan_entry* again = Store(0x0C, (UCHAR)(1 + i % 2), 20 + i % 30);
      if (again != nullptr) wlan_scan_entry_remove_reference(again);
      ieee80211_aplist_compare_utility(nullptr, s[0], s[1]);
      heard++;
    }
  });
  const UCHAR second[6] = {0x02, 0, 0, 0, 0x0C, 2};
  for (int i = 0; i < 50 || heard.load() < 100; i++) {
    wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
    EXPECT_EQ(wlan_candidate_list_count(&vap), 2u);
    wlan_candidate_list_prioritize_bssid(&vap, second);
    EXPECT_EQ(wlan_candidate_list_get(&vap, 0), s[1]);
  }
  done = true;
  intake.join();
  vap.iv_debug = 0;
  wlan_candidate_list_free(&vap);
  for (ieee80211_scan_entry* se : s) wlan_scan_entry_remove_reference(se);
}

// Two vaps' lists rank the same entries at once, each under its own lock only, while a failed connection marks one
// of them again and again (a demerit from long ago, and a bad-AP mark that has run out): the rank, utility, channel
// load and marks are the BSS's, shared by both lists.
TEST_F(CandidateList, TwoVapsListsRankTheSameEntriesWhileAConnectionMarksThem) {
  ieee80211_scan_entry* s[2] = {Store(0x0C, 1, 40), Store(0x0C, 2, 30)};
  ASSERT_NE(s[0], nullptr);
  ASSERT_NE(s[1], nullptr);
  PVOID place = nullptr;
  ASSERT_EQ(ieee80211_candidate_list_vattach(&place, &vap, wlan_candidate_list_get_scan_table(&vap), nullptr), 0);
  auto* second = static_cast<ieee80211_candidate_list*>(place);
  std::atomic<bool> done{false};
  std::atomic<int> built{0};
  vk::kernel::Thread other([&] {
    while (!done.load() || built.load() < 50) {
      ieee80211_candidate_list_build(second, 1, nullptr, 5000, 1);
      EXPECT_EQ(second->count, 2u);
      built++;
    }
  });
  for (int i = 0; i < 50 || built.load() < 100; i++) {
    const ULONGLONG now = NowMs();
    NdisAcquireSpinLock(&s[0]->se_frame_lock);
    s[0]->se_demerit = 1;
    s[0]->se_last_disconnect_time = now - 10000;
    s[0]->se_status = 1;
    s[0]->se_bad_ap_time = now - 60000;
    NdisReleaseSpinLock(&s[0]->se_frame_lock);
    wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
    EXPECT_EQ(wlan_candidate_list_count(&vap), 2u);
  }
  done = true;
  other.join();
  EXPECT_EQ(s[0]->se_demerit, 0) << "the demerit ran out";
  EXPECT_EQ(s[0]->se_status, 0u) << "the bad-AP mark ran out";
  ieee80211_candidate_list_vdetach(&place);
  wlan_candidate_list_free(&vap);
  for (ieee80211_scan_entry* se : s) wlan_scan_entry_remove_reference(se);
}

// The station marks an entry from its own threads (a failed attempt's cost, a roam's reset of it, a channel switch's
// radar block) while a list matches the same entry: the marks are read under the entry's frame lock, as written.
TEST_F(CandidateList, AListMatchesAnEntryWhileTheStationMarksItsCostAndBlock) {
  ieee80211_scan_entry* se = Store(0x0C, 3, 40);
  ASSERT_NE(se, nullptr);
  auto mark = [se](ULONG cost, ULONG block_ms) {
    NdisAcquireSpinLock(&se->se_frame_lock);
    se->se_assoc_cost = cost;
    se->se_block_duration = block_ms;
    NdisReleaseSpinLock(&se->se_frame_lock);
  };
  std::atomic<bool> done{false};
  std::atomic<int> marked{0};
  vk::kernel::Thread station([&] {
    for (int i = 0; !done.load() || i < 100; i++) {
      mark(i % 3 == 0 ? IEEE80211_CANDIDATE_HIGH_COST + 1 : 0, i % 3 == 1 ? 1000 : 0);
      marked++;
    }
    mark(0, 0);
  });
  for (int i = 0; i < 2000 || marked.load() < 100; i++) {
    wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
    EXPECT_LE(wlan_candidate_list_count(&vap), 1u);
    wlan_candidate_list_free(&vap);
  }
  done = true;
  station.join();
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 1u) << "neither costly nor blocked any more";
  wlan_candidate_list_free(&vap);
  mark(IEEE80211_CANDIDATE_HIGH_COST + 1, 0);
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u) << "too costly";
  wlan_candidate_list_free(&vap);
  mark(0, 1000);
  wlan_candidate_list_build(&vap, 1, nullptr, 5000, 1);
  EXPECT_EQ(wlan_candidate_list_count(&vap), 0u) << "blocked";
  wlan_candidate_list_free(&vap);
  wlan_scan_entry_remove_reference(se);
}

}  // namespace
