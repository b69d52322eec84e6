// A station joining a BSS from a scan entry.
#include "tests/umac/core/key_world.h"
#include "umac/core/join.h"
#include "umac/mgmt/scan_entry.h"

namespace core80211_test {
namespace {

// Drives ieee80211_sta_join with a hand-built scan entry and checks the BSS node the station ends
// up with. SetUp makes a station vap and fills the entry with an SSID, a BSSID and rates but no
// channel, so each test picks a channel first and then changes the fields it is about. Results are
// read from sta->iv_bss, which is fetched again after a successful join because the join may have
// replaced the node.
class StaJoin : public KeyWorld {
 protected:
  void SetUp() override {
    KeyWorld::SetUp();
    sta = Vap(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    entry.ssid = {'h', 'o', 'm', 'e'};
    const UCHAR bssid[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    std::memcpy(entry.bssid, bssid, 6);
    // A whole element: id 1, length 4, then rates in 500 kbit/s units with the top bit marking a
    // basic rate, so 0x82 is 1 Mbit/s.
    entry.ies[IEEE80211_SE_RATES] = {1, 4, 0x82, 0x84, 0x8B, 0x96};
  }
  ieee80211_vap* sta = nullptr;
  ieee80211_scan_entry entry;
};

TEST_F(StaJoin, ThirtyThreeByteSsidIsRefusedAndLeavesNoNode) {
  entry.chan = offload().Find(6, IEEE80211_CHAN_HT20);
  entry.ssid.assign(33, 'x');
  // Taken before the join, to show that a refusal leaves both the station's node and the node
  // table as they were.
  ieee80211_node* bss = sta->iv_bss;
  ULONG nodes = ieee80211_node_table_count(&ic->ic_sta);
  EXPECT_EQ(ieee80211_sta_join(sta, &entry), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LinesWith("ni->ni_esslen > IEEE80211_NWID_LEN"), 1);
  EXPECT_EQ(ieee80211_node_table_count(&ic->ic_sta), nodes);
  EXPECT_EQ(sta->iv_bss, bss);
  entry.chan = nullptr;
  // 32 bytes is the longest SSID allowed, so this refusal, with its different status, comes from
  // the null channel.
  entry.ssid.assign(32, 'x');
  EXPECT_EQ(ieee80211_sta_join(sta, &entry), STATUS_UNSUCCESSFUL);  // no channel
}

TEST_F(StaJoin, DesiredHt40OnAnHt40MinusChannelAssociatesHt40Minus) {
  entry.chan = offload().Find(6, IEEE80211_CHAN_HT40MINUS);
  ASSERT_NE(entry.chan, nullptr);
  // Above the largest interval the node keeps, which is checked below as 10000.
  entry.intval = 20000;
  entry.tsf = 0x1122334455ULL;
  sta->iv_des_mode = IEEE80211_MODE_11NG_HT40;
  // The rates go into the row of the mode the join ends in, not of the desired mode.
  sta->iv_rates[IEEE80211_MODE_11NG_HT40MINUS] = {4, {2, 4, 11, 22}};
  ASSERT_EQ(ieee80211_sta_join(sta, &entry), STATUS_SUCCESS);
  EXPECT_EQ(LinesWith("Forcing sta to associate in 12 mode"), 1);
  ieee80211_node* bss = sta->iv_bss;
  ASSERT_NE(bss, nullptr);
  EXPECT_EQ(std::memcmp(bss->ni_macaddr, entry.bssid, 6), 0);
  EXPECT_EQ(sta->iv_cur_mode, (ULONG)IEEE80211_MODE_11NG_HT40MINUS);
  EXPECT_EQ(bss->ni_chwidth, 1u);
  EXPECT_EQ(bss->ni_intval, 10000);
  EXPECT_EQ(bss->ni_tstamp, 0x1122334455ULL);
  EXPECT_EQ(bss->ni_esslen, 4);
  EXPECT_EQ(bss->ni_minrate, 0x82);
  // The management rate is the lowest rate, in 500 kbit/s units.
  EXPECT_EQ(wlan_get_param(sta, IEEE80211_MGMT_RATE), 2u);
  EXPECT_EQ(CountMgmt("spectrum"), 1);
  ieee80211_node* found = ieee80211_find_node(&ic->ic_sta, entry.bssid);
  EXPECT_EQ(found, bss);  // a joined bss node stays in the table
  ieee80211_free_node(found);
}

TEST_F(StaJoin, DesiredModeOutsideTheChannelsRowForcesNothing) {
  entry.chan = offload().Find(36, IEEE80211_CHAN_HT40MINUS);
  // HT40MINUS has its extension channel below the primary, so of the pair 36 and 40 it is normally
  // 40 that offers it.
  if (entry.chan == nullptr) entry.chan = offload().Find(40, IEEE80211_CHAN_HT40MINUS);
  ASSERT_NE(entry.chan, nullptr);
  sta->iv_des_mode = IEEE80211_MODE_11NA_HT40;
  ASSERT_EQ(ieee80211_sta_join(sta, &entry), STATUS_SUCCESS);
  EXPECT_EQ(LinesWith("Forcing sta"), 0);
  EXPECT_EQ(sta->iv_bss->ni_chan, entry.chan);
}

TEST_F(StaJoin, PrivacyWithoutSecurityElementsMeansWepAndAnOverlongInterworkingElementIsNotKept) {
  entry.chan = offload().Find(6, IEEE80211_CHAN_HT20);
  entry.capinfo = IEEE80211_CAPINFO_PRIVACY;
  entry.ies[IEEE80211_SE_INTERWORKING] = {107, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};  // 12 bytes whole
  // Two header bytes and a 26-byte body; byte 1 has to say 26 to match.
  entry.ies[IEEE80211_SE_HTCAP] = std::vector<UCHAR>(28, 0);
  entry.ies[IEEE80211_SE_HTCAP][1] = 26;
  ASSERT_EQ(ieee80211_sta_join(sta, &entry), STATUS_SUCCESS);
  ieee80211_node* bss = sta->iv_bss;
  EXPECT_EQ(bss->ni_rsn.rsn_ucastcipherset, 1u);
  EXPECT_EQ(bss->ni_interworking_len, 0);
  EXPECT_NE(bss->ni_flags & IEEE80211_NODE_WEPTKIP, 0u);
  EXPECT_EQ(bss->ni_maxampdu,
            0u);  // WEP peer: the HT capabilities are not parsed on a radio without the WEP/TKIP HT option
  // An RSN element that parses, with a 9-byte interworking element kept whole.
  ClearMgmtCalls();
  // The privacy bit is still set, but the RSN element now decides the cipher. With WEP gone, the
  // unchanged HT element is parsed too: its A-MPDU exponent of 0 gives 2^13 - 1 = 8191.
  entry.ies[IEEE80211_SE_RSN] = {48, 20, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 0x00, 0x0F, 0xAC, 4,
                                 1, 0, 0x00, 0x0F, 0xAC, 2, 0, 0};  // CCMP, PSK
  entry.ies[IEEE80211_SE_INTERWORKING] = {107, 7, 1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(ieee80211_sta_join(sta, &entry), STATUS_SUCCESS);
  bss = sta->iv_bss;
  EXPECT_EQ(bss->ni_rsn.rsn_ucastcipherset, 0x8u);
  EXPECT_EQ(bss->ni_interworking_len, 9);
  EXPECT_EQ(bss->ni_maxampdu, 8191u);  // parsed: the smallest A-MPDU limit
}

}  // namespace
}  // namespace core80211_test
