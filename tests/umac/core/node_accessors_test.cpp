// Nodes made outside the ordinary allocation, the MAC-based accessors, WAPI set-up and the key-length query.
#include "tests/umac/core/key_world.h"
#include "umac/core/join.h"

namespace core80211_test {
namespace {

const UCHAR kPeer[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
// No test here enters this address in the station table, so every lookup of it must miss.
const UCHAR kNobody[6] = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};

using NodeAccess = KeyWorld;

TEST_F(NodeAccess, TemporaryAndDuplicateNodesHangOffTheBssNode) {
  ieee80211_vap* ap = Vap(IEEE80211_M_HOSTAP);
  ASSERT_EQ(ieee80211_create_ibss_node(ap, (const UCHAR*)"net", 3), STATUS_SUCCESS);
  ieee80211_node* bss = ap->iv_bss;
  EXPECT_EQ(std::memcmp(bss->ni_bssid, ap->iv_myaddr, 6), 0);
  ClearMgmtCalls();
  // Taken after the BSS exists, so the checks below measure only the references that the two new
  // nodes add.
  LONG bss_refs = bss->ni_refcnt;
  ieee80211_node* tmp = ieee80211_tmp_node(ap, kPeer);
  ASSERT_NE(tmp, nullptr);
  EXPECT_EQ(tmp->ni_bss_node, bss);
  EXPECT_EQ(bss->ni_refcnt, bss_refs + 1);
  EXPECT_EQ(std::memcmp(tmp->ni_bssid, bss->ni_bssid, 6), 0);
  ieee80211_node* dup = ieee80211_dup_bss(ap, kNobody);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->ni_table, nullptr);
  EXPECT_NE(dup->ni_flags & IEEE80211_NODE_TEMP, 0u);
  EXPECT_EQ(bss->ni_refcnt, bss_refs + 2);
  EXPECT_EQ(ieee80211_find_node(&ic->ic_sta, kNobody), nullptr);  // never in the table
  // Includes both tmp and dup, which is why the count must be two lower once they are gone.
  ULONG count = ap->iv_node_count;
  ieee80211_free_node(dup);
  // The temporary node is in the table, so it takes two steps: leaving drops the table's reference
  // and the free drops the caller's. The duplicate has no table, and its single free was enough.
  ieee80211_sta_leave(tmp);
  ieee80211_free_node(tmp);
  EXPECT_EQ(bss->ni_refcnt, bss_refs);  // both gave their bss reference back
  EXPECT_EQ(ap->iv_node_count, count - 2);
  EXPECT_EQ(CountMgmt("bss_freed"), 0);
  EXPECT_EQ(CountMgmt("node_leave"), 1);  // the table node's departure reaches MLME, the temporary one's not
}

// Creates the BSS twice in each mode and then walks the radio's nodes, because a lookup by address
// would return one match and hide a second node.
TEST_F(NodeAccess, CreatingTheOwnBssAgainLeavesOneNodeUnderTheVapsAddress) {
  for (ULONG mode : {IEEE80211_M_HOSTAP, IEEE80211_M_IBSS}) {
    ieee80211_vap* vap = Vap(mode);
    ASSERT_EQ(ieee80211_create_ibss_node(vap, (const UCHAR*)"one", 3), STATUS_SUCCESS);
    ASSERT_EQ(ieee80211_create_ibss_node(vap, (const UCHAR*)"two", 3), STATUS_SUCCESS);
    struct Count {
      ieee80211_vap* vap;
      std::vector<ieee80211_node*> found;
    } count{vap, {}};
    ieee80211_iterate_node(
        ic,
        [](void* arg, ieee80211_node* ni) {
          auto* c = static_cast<Count*>(arg);
          // The access point from the first pass is still on the radio during the second, so nodes
          // are filtered by vap as well as by address.
          if (ni->ni_vap == c->vap && std::memcmp(ni->ni_macaddr, c->vap->iv_myaddr, 6) == 0) c->found.push_back(ni);
        },
        &count);
    // Has to stop the test on a mismatch, since the next line indexes found[0].
    ASSERT_EQ(count.found.size(), 1u) << mode;
    EXPECT_EQ(count.found[0], vap->iv_bss) << mode;
    // The name must be the second one, which shows that the surviving node was brought up to date
    // and not merely left over.
    EXPECT_EQ(vap->iv_bss->ni_esslen, 3) << mode;
    EXPECT_EQ(std::memcmp(vap->iv_bss->ni_essid, "two", 3), 0) << mode;
  }
}

// A stopped access point's BSS reset keeps its own node (a peer of the target) in the table, so that starting it
// again takes the same node instead of a second one under the vap's address.
TEST_F(NodeAccess, ResettingAnOwnBssKeepsItsNodeForTheNextStart) {
  ieee80211_vap* vap = Vap(IEEE80211_M_HOSTAP);
  ASSERT_EQ(ieee80211_create_ibss_node(vap, (const UCHAR*)"one", 3), STATUS_SUCCESS);
  ieee80211_node* own = vap->iv_bss;
  ASSERT_EQ(ieee80211_reset_bss(vap), STATUS_SUCCESS);
  EXPECT_EQ(vap->iv_bss, own);
  // A node outside the table has a null ni_table, so this shows that the reset left the node in
  // place.
  EXPECT_NE(own->ni_table, nullptr);
  ASSERT_EQ(ieee80211_create_ibss_node(vap, (const UCHAR*)"two", 3), STATUS_SUCCESS);
  // Comparing with the pointer saved before the reset proves reuse; the walk below then rules out
  // an extra node beside it.
  EXPECT_EQ(vap->iv_bss, own);
  ULONG under_own = 0;
  struct Count {
    ieee80211_vap* vap;
    ULONG* n;
  } count{vap, &under_own};
  ieee80211_iterate_node(
      ic,
      [](void* arg, ieee80211_node* ni) {
        auto* c = static_cast<Count*>(arg);
        if (ni->ni_vap == c->vap && std::memcmp(ni->ni_macaddr, c->vap->iv_myaddr, 6) == 0) ++*c->n;
      },
      &count);
  EXPECT_EQ(under_own, 1u);
}

TEST_F(NodeAccess, MacBasedAccessorsAnswerForUnknownAddresses) {
  ieee80211_vap* ap = Vap(IEEE80211_M_HOSTAP);
  ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, ap, kPeer);
  ULONG state = 0;
  // The disassociation and association accessors answer this for an unknown address, while
  // wlan_node_set_authorize_state answers STATUS_INVALID_PARAMETER. The value is not negative, so
  // NT_SUCCESS would accept it: compare for equality.
  const NTSTATUS kNoNode = (NTSTATUS)0x3FFFFFF3;
  EXPECT_EQ(wlan_node_set_disassoc_done(ap, kNobody, 1), kNoNode);
  EXPECT_EQ(wlan_node_get_disassoc_state(ap, kNobody, &state), kNoNode);
  EXPECT_EQ(wlan_node_set_assoc_status(ap, kNobody, 1, 2), kNoNode);
  // Done bits 0x3 followed by pending bits 0x2 must read back as 1: bit 1 is pending again and
  // only bit 0 still counts as done.
  EXPECT_EQ(wlan_node_set_disassoc_done(ap, kPeer, 0x3), STATUS_SUCCESS);
  EXPECT_EQ(wlan_node_set_disassoc_pending(ap, kPeer, 0x2), STATUS_SUCCESS);
  EXPECT_EQ(wlan_node_get_disassoc_state(ap, kPeer, &state), STATUS_SUCCESS);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(wlan_node_set_assoc_status(ap, kPeer, 17, 3), STATUS_SUCCESS);
  EXPECT_EQ(ni->ni_assoc_status, 17);
  // Storing a status leaves the node marked as pending, and the mark stays until
  // wlan_node_clear_assoc_pending takes it off.
  EXPECT_NE(ni->ni_flags & IEEE80211_NODE_ASSOC_PENDING, 0u);
  EXPECT_EQ(wlan_node_clear_assoc_pending(ap, kPeer), STATUS_SUCCESS);
  EXPECT_EQ(ni->ni_flags & IEEE80211_NODE_ASSOC_PENDING, 0u);
  EXPECT_EQ(wlan_node_set_authorize_state(ap, 1, kNobody), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_node_set_authorize_state(ap, 1, kPeer), STATUS_SUCCESS);
  EXPECT_TRUE(ieee80211_node_has_flag(ni, IEEE80211_NODE_AUTH));
  EXPECT_EQ(ni->ni_refcnt, 2);  // every lookup gave its reference back
  // eCSA: every station of the BSS must support it.
  ASSERT_EQ(ieee80211_create_ibss_node(ap, nullptr, 0), STATUS_SUCCESS);
  // The node never joined, so it is given the access point's BSSID by hand to count as a station
  // of this BSS. Its missing flag then turns the answer to 0.
  std::memcpy(ni->ni_bssid, ap->iv_myaddr, 6);
  EXPECT_EQ(ieee80211_find_node_all_support_ecsa(ap), 0);
  ni->ni_ext_flags |= IEEE80211_NODE_ECSA;
  EXPECT_EQ(ieee80211_find_node_all_support_ecsa(ap), 1);
  ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
}

TEST_F(NodeAccess, WapiSetUpAndDefaultKeyLengths) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  EXPECT_EQ(wlan_setup_wapi(sta, 0x1 | 0x4), STATUS_INVALID_PARAMETER);  // bit 0x2 missing
  EXPECT_NE(sta->iv_flags & IEEE80211_F_PRIVACY, 0u);                   // privacy stays on
  // The refused call is not without effect: the bss node has already been switched to WAPI
  // authentication.
  EXPECT_EQ(sta->iv_bss->ni_authmode, IEEE80211_AUTH_WAPI);
  EXPECT_EQ(wlan_setup_wapi(sta, 0x1 | 0x2 | 0x8 | 0x10), STATUS_SUCCESS);
  // The set holds one bit per authentication mode, numbered by the mode, so WAPI must be the only
  // mode left in it.
  EXPECT_EQ(sta->iv_rsn.rsn_authmodeset, 1u << IEEE80211_AUTH_WAPI);
  EXPECT_EQ(sta->iv_rsn.rsn_keymgmtset, 0x1);
  EXPECT_EQ(sta->iv_rsn.rsn_caps, 1);
  EXPECT_NE(sta->iv_flags_ext2 & IEEE80211_FEXT_WAPI_ENABLE, 0u);
  // Zero turns WAPI off, which clears privacy and puts the bss node back to open authentication.
  EXPECT_EQ(wlan_setup_wapi(sta, 0), STATUS_SUCCESS);
  EXPECT_EQ(sta->iv_flags & IEEE80211_F_PRIVACY, 0u);
  EXPECT_EQ(sta->iv_bss->ni_authmode, IEEE80211_AUTH_OPEN);

  ieee80211_vap* other = Vap(IEEE80211_M_STA);
  // Starts at 9, a value no check expects, so a zero afterwards proves that the query wrote both
  // outputs.
  ULONG group = 9, unicast = 9;
  wlan_get_default_key_lengths(other, &group, &unicast);
  EXPECT_EQ(group, 0u);
  EXPECT_EQ(unicast, 0u);
  other->iv_flags |= IEEE80211_F_PRIVACY;
  wlan_key_request req = Request(IEEE80211_CIPHER_AES_CCM, 1, nullptr);
  ASSERT_EQ(wlan_set_key(other, 2, &req), STATUS_SUCCESS);
  wlan_get_default_key_lengths(other, &group, &unicast);
  // The key has 16 bytes of material, yet the answer is 8, so this is not the key's own length.
  // Unicast stays 0 because only this one key, without a peer address, was set.
  EXPECT_EQ(group, 8u);
  EXPECT_EQ(unicast, 0u);
  // The bss node's lowest multicast and management cipher ids; 7 when a set is empty.
  other->iv_bss->ni_rsn.rsn_mcastcipherset = 0x8 | 0x2;
  other->iv_bss->ni_rsn.rsn_mcastmgmtcipherset = 0;
  // 0x8 | 0x2 has bits 3 and 1 set, and the lower one gives id 1.
  EXPECT_EQ(wlan_get_bss_mcast_cipher(other), 1u);
  EXPECT_EQ(wlan_get_ucast_cipher(other), 1u);
  // This getter follows the management set, not the multicast set filled above: empty gives 7, and
  // 0x40, which is bit 6, gives 6.
  EXPECT_EQ(wlan_get_mcast_cipher(other), 7u);
  other->iv_bss->ni_rsn.rsn_mcastmgmtcipherset = 0x40;
  EXPECT_EQ(wlan_get_mcast_cipher(other), 6u);
}

}  // namespace
}  // namespace core80211_test
