// The vap road against the simulated world: vaps created and deleted through the 802.11 core become firmware vdevs
// with matching ids, nodes become firmware and data-path peers, keys installed through the key API reach the
// firmware, vdevs start, stop and restart through the resource manager with the channel manager's consent, and
// power save and vap parameters land in the firmware's books.
#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include "offload/ol_power.h"
#include "offload/ol_scanner.h"
#include "offload/wmi_tlv.h"
#include "offload/ol_vap.h"
#include "offload/wmi_unified.h"
#include "tests/offload/vap_world.h"
#include "transport/pcie.h"
#include "umac/core/key_api.h"
#include "umac/mgmt/beacon.h"

namespace {

namespace kernel = vk::kernel;

const UCHAR kStaA[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x01};
const UCHAR kStaB[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x02};
const UCHAR kAp[6] = {0x00, 0x0B, 0x86, 0x10, 0x20, 0x30};

bool HasPeer(const std::vector<vk::firmware::WmiPeer>& peers, uint32_t vdev_id, const UCHAR* mac) {
  return std::any_of(peers.begin(), peers.end(),
                     [&](const vk::firmware::WmiPeer& p) { return p.vdev_id == vdev_id && !std::memcmp(p.mac, mac, 6); });
}

class VapRoadTest : public VapWorldTest {};

// A pairwise AES-CCM key of 16 bytes for `mac`.
wlan_key_request PairwiseCcmp(const UCHAR* mac, const UCHAR* material) {
  wlan_key_request req = {};
  req.wkr_cipher = IEEE80211_CIPHER_AES_CCM;
  req.wkr_direction = WLAN_KEY_DIR_BOTH;
  req.wkr_keylen = 16;
  req.wkr_macaddr = mac;
  req.wkr_keydata = material;
  return req;
}

// An access point's transmit group key, AES-CCM of 16 bytes, at the vap's default index.
wlan_key_request GroupCcmp(const UCHAR* material) {
  wlan_key_request req = {};
  req.wkr_cipher = IEEE80211_CIPHER_AES_CCM;
  req.wkr_direction = WLAN_KEY_DIR_TX;
  req.wkr_keylen = 16;
  req.wkr_keydata = material;
  return req;
}

TEST_F(VapRoadTest, VapsBecomeFirmwareVdevsWithMatchingIds) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  cvn_vap* cv = ol_cvn_vap(sta);
  EXPECT_EQ(cv->vdev_id, 0);
  auto create = Sent(WMI_VDEV_CREATE_CMDID);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].size(), 28u);
  EXPECT_EQ(Word(create[0], 8), 2u);   // station
  EXPECT_EQ(Word(create[0], 12), 0u);  // no subtype
  EXPECT_EQ(0, std::memcmp(create[0].data() + 16, sta->iv_myaddr, 6));
  auto vdevs = wmi().Vdevs();
  ASSERT_EQ(vdevs.size(), 1u);
  EXPECT_EQ(vdevs[0].type, 2u);
  EXPECT_EQ(0, std::memcmp(vdevs[0].mac, sta->iv_myaddr, 6));
  EXPECT_EQ(vdevs[0].params, (std::map<uint32_t, uint32_t>{{40, 147}, {41, 295}, {42, 300}}));
  // The vap has its data-path port; the station's own node is neither a firmware nor a data-path peer.
  ASSERT_NE(cv->txrx_vdev, nullptr);
  EXPECT_EQ(cv->txrx_vdev->vdev_id, 0);
  EXPECT_EQ(DataPathPorts(), 1u);
  EXPECT_TRUE(wmi().Peers().empty());
  EXPECT_EQ(DataPathPeers(), 0u);

  // Ids go to the smallest free one; creation stops at the resource configuration's vdev count.
  ieee80211_vap* b = CreateVap(IEEE80211_M_STA);
  ieee80211_vap* c = CreateVap(IEEE80211_M_STA);
  ASSERT_TRUE(b != nullptr && c != nullptr);
  EXPECT_EQ(ol_cvn_vap(b)->vdev_id, 1);
  EXPECT_EQ(ol_cvn_vap(c)->vdev_id, 2);
  DeleteVap(b);
  ieee80211_vap* d = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(ol_cvn_vap(d)->vdev_id, 1);
  std::vector<ieee80211_vap*> vaps = {sta, c, d};
  const ULONG max = scn_->wlan_resource_config.num_vdevs;
  EXPECT_EQ(max, wmi().max_vdevs());
  while (scn_->vdev_count < max) {
    ieee80211_vap* v = CreateVap(IEEE80211_M_STA);
    ASSERT_NE(v, nullptr);
    vaps.push_back(v);
  }
  EXPECT_EQ(CreateVap(IEEE80211_M_STA), nullptr);
  EXPECT_TRUE(kernel::DebugOutputContains("the vdev count exceeds the supported number"));
  EXPECT_EQ(scn_->vdev_count, max);
  // At the limit, a vap deleted makes room for one more, which takes the id given back.
  const ULONG freed = ol_cvn_vap(vaps.back())->vdev_id;
  DeleteVap(vaps.back());
  vaps.back() = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(vaps.back(), nullptr);
  EXPECT_EQ(ol_cvn_vap(vaps.back())->vdev_id, freed);
  EXPECT_EQ(scn_->vdev_count, max);
  for (const auto& e : wmi().Errors()) ADD_FAILURE() << e;
  EXPECT_EQ(wmi().Vdevs().size(), max);
  // Every vap's id names a firmware vdev with the vap's address.
  for (ieee80211_vap* v : vaps) {
    auto fw = wmi().Vdevs();
    ASSERT_EQ(fw.count(ol_cvn_vap(v)->vdev_id), 1u);
    EXPECT_EQ(0, std::memcmp(fw[ol_cvn_vap(v)->vdev_id].mac, v->iv_myaddr, 6));
  }
  for (ieee80211_vap* v : vaps) DeleteVap(v);
  EXPECT_TRUE(wmi().Vdevs().empty());
  EXPECT_EQ(scn_->vdev_count, 0u);
  // A mode without a vdev type cannot be created, and leaves the count as it was.
  EXPECT_EQ(CreateVap(IEEE80211_M_AHDEMO), nullptr);
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_TRUE(wmi().Errors().empty());
}

// The P2P device takes the slot kept for it whatever vaps came first (the engine's creation flags without an address:
// P2P device, group owner, client, each with the clone flag): every vap has an address and a vdev of its own, and
// every vdev goes with its vap.
TEST_F(VapRoadTest, EachVapHasItsOwnSlotAddressAndVdev) {
  struct Case {
    const char* second;
    ULONG opmode, flags;
  };
  const Case cases[] = {{"access point", IEEE80211_M_HOSTAP, IEEE80211_CLONE_MACADDR},
                        {"group owner", IEEE80211_M_HOSTAP, IEEE80211_P2PGO_VAP | IEEE80211_CLONE_MACADDR},
                        {"client", IEEE80211_M_STA, IEEE80211_P2PCLI_VAP | IEEE80211_CLONE_MACADDR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    ieee80211_vap* vaps[3] = {CreateVap(IEEE80211_M_STA), CreateVap(c.opmode, c.flags),
                              CreateVap(IEEE80211_M_HOSTAP, IEEE80211_P2PDEV_VAP | IEEE80211_CLONE_MACADDR)};
    for (ieee80211_vap* v : vaps) ASSERT_NE(v, nullptr);
    auto fw = wmi().Vdevs();
    ASSERT_EQ(fw.size(), 3u);
    for (int i = 0; i < 3; i++) {
      const ULONG id = ol_cvn_vap(vaps[i])->vdev_id;
      ASSERT_EQ(fw.count(id), 1u);
      EXPECT_EQ(0, std::memcmp(fw[id].mac, vaps[i]->iv_myaddr, 6));
      for (int j = 0; j < i; j++) {
        EXPECT_NE(id, ol_cvn_vap(vaps[j])->vdev_id);
        EXPECT_NE(0, std::memcmp(vaps[i]->iv_myaddr, vaps[j]->iv_myaddr, 6));
        EXPECT_NE(vaps[i]->iv_unit, vaps[j]->iv_unit);
      }
    }
    EXPECT_EQ(vaps[2]->iv_unit, 1u) << "the P2P device's slot";
    // A second P2P device has no slot left.
    EXPECT_EQ(CreateVap(IEEE80211_M_HOSTAP, IEEE80211_P2PDEV_VAP | IEEE80211_CLONE_MACADDR), nullptr);
    for (int i = 2; i >= 0; i--) DeleteVap(vaps[i]);
    EXPECT_TRUE(wmi().Vdevs().empty());
    EXPECT_EQ(scn_->vdev_count, 0u);
    for (ULONG s = 0; s < OL_VDEV_MAP_COUNT; s++) EXPECT_EQ(scn_->vdev_map[s], OL_VDEV_ID_NONE) << s;
    for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
  }
}

TEST_F(VapRoadTest, NodesBecomeFirmwareAndDataPathPeers) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const ULONG vid = ol_cvn_vap(ap)->vdev_id;
  // The access point's own node is its self peer.
  EXPECT_TRUE(HasPeer(wmi().Peers(), vid, ap->iv_myaddr));
  Mark();
  const ULONG peers_before = scn_->peer_count;
  ieee80211_node* a = AddNode(ap, kStaA);
  ASSERT_NE(a, nullptr);
  auto create = Sent(WMI_PEER_CREATE_CMDID);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].size(), 20u);
  EXPECT_EQ(Word(create[0], 4), vid);
  EXPECT_EQ(0, std::memcmp(create[0].data() + 8, kStaA, 6));
  EXPECT_NE(ol_cvn_node(a)->an_txrx_peer, nullptr);
  EXPECT_EQ(scn_->peer_count, peers_before + 1);
  EXPECT_TRUE(HasPeer(wmi().Peers(), vid, kStaA));
  EXPECT_EQ(wmi_vdev_peer_count(vid), 2);
  // The firmware mapped the peer to the host's data path.
  auto htt = wmi().HttPeerMessages();
  ASSERT_FALSE(htt.empty());
  EXPECT_TRUE(htt.back().map);
  EXPECT_EQ(htt.back().vdev_id, vid);
  EXPECT_EQ(0, std::memcmp(htt.back().mac, kStaA, 6));
  // The host's data path holds the node's peer under the firmware's id.
  EXPECT_EQ(ol_txrx_peer_find_by_id(scn_->txrx_pdev, htt.back().peer_id), ol_cvn_node(a)->an_txrx_peer);
  EXPECT_EQ(DataPathPeers(), 2u);  // with the access point's self peer

  // With the peer limit reached the next node is refused and the count stays.
  const ULONG saved = scn_->wlan_resource_config.num_peers;
  scn_->wlan_resource_config.num_peers = scn_->peer_count;
  EXPECT_EQ(AddNode(ap, kStaB), nullptr);
  EXPECT_TRUE(kernel::DebugOutputContains("the peer count exceeds the supported number"));
  EXPECT_EQ(scn_->peer_count, peers_before + 1);
  scn_->wlan_resource_config.num_peers = saved;

  Mark();
  RemoveNode(a);
  EXPECT_EQ(Sent(WMI_PEER_DELETE_CMDID).size(), 1u);
  EXPECT_FALSE(HasPeer(wmi().Peers(), vid, kStaA));
  EXPECT_FALSE(wmi().HttPeerMessages().back().map);
  EXPECT_EQ(scn_->peer_count, peers_before);

  // The access point's own peer goes before its vdev, also while its node still stands. Deleting the vdev while
  // the host still counts a station's peer on it goes to the bug-check policy first; the firmware keeps a vdev that
  // still has peers.
  ieee80211_node* c = AddNode(ap, kStaB);
  ASSERT_NE(c, nullptr);
  Mark();
  const LONG records = MpBugCheckRecordsSinceLoad;
  ol_cvn_vap_delete_vdev(ap);
  EXPECT_EQ(MpBugCheckRecordsSinceLoad, records + 1);
  EXPECT_TRUE(kernel::DebugOutputContains("CVN_VAP_DELETE_VDEV_BUGCHECK_CODE"));
  EXPECT_FALSE(HasPeer(wmi().Peers(), vid, ap->iv_myaddr));
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_EQ(ol_cvn_vap(ap)->vdev_id, OL_VDEV_ID_NONE);
  EXPECT_EQ(wmi().Errors().size(), 1u);
  EXPECT_EQ(wmi().Vdevs().size(), 1u);
  // The station's peer can no longer be named by a vdev id: the firmware's books are cleared by hand. The nodes
  // that outlived the vdev send no deletion of their own.
  wmi_unified_peer_delete_send(scn_->wmi_handle, kStaB, vid);
  wmi_unified_vdev_delete_send(scn_->wmi_handle, vid);
  EXPECT_TRUE(wmi().Peers().empty());
  EXPECT_TRUE(wmi().Vdevs().empty());
  Mark();
  RemoveNode(c);
  EXPECT_TRUE(Sent(WMI_PEER_DELETE_CMDID).empty());
  DeleteVap(ap);
  EXPECT_EQ(scn_->peer_count, 0u);
  EXPECT_EQ(DataPathPeers(), 0u);
  EXPECT_EQ(DataPathPorts(), 0u);
}

// The init command's configuration, final only after the data path was sized at attach, lets the firmware name
// more peers than the configuration known then: the highest id it allows (peers and the vdevs' own peers) reaches
// the node's peer, the next one reaches nothing.
TEST_F(VapRoadTest, EveryPeerIdTheFirmwaresConfigurationAllowsReachesItsPeer) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const uint8_t vid = (uint8_t)ol_cvn_vap(ap)->vdev_id;
  ieee80211_node* a = AddNode(ap, kStaA);
  ASSERT_NE(a, nullptr);
  ol_txrx_peer* peer = ol_cvn_node(a)->an_txrx_peer;
  ASSERT_NE(peer, nullptr);
  const uint16_t top = (uint16_t)(wmi().max_peers() + wmi().max_vdevs());
  auto& htt = peer_.world().htt();
  htt.SendRaw(vk::firmware::HttFirmware::PeerMap(top, vid, kStaA));
  htt.SendRaw(vk::firmware::HttFirmware::PeerMap((uint16_t)(top + 1), vid, kStaA));
  Settle();
  EXPECT_EQ(ol_txrx_peer_find_by_id(scn_->txrx_pdev, top), peer);
  EXPECT_EQ(ol_txrx_peer_find_by_id(scn_->txrx_pdev, top + 1u), nullptr);
  EXPECT_EQ(ol_txrx_peer_hash_lookup(scn_->txrx_pdev, kStaA, FALSE, TRUE), peer);  // still found by address
  ol_txrx_peer_unref_delete(peer);
  htt.SendRaw(vk::firmware::HttFirmware::PeerUnmap(top));
  Settle();
  RemoveNode(a);
  DeleteVap(ap);
  EXPECT_EQ(DataPathPeers(), 0u);
}

// A node under the access point's own address can outlive the vdev (a station's last frame still being completed
// holds it): the vdev's deletion takes the own peer down, and the data path lets it go once the firmware unmaps it.
// The node must not keep reaching that peer afterwards.
TEST_F(VapRoadTest, AnOwnNodeThatOutlivesItsVdevReachesNoReleasedPeer) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  ieee80211_node* own = AddNode(ap, ap->iv_myaddr);
  ASSERT_NE(own, nullptr);
  ASSERT_NE(ol_cvn_node(own)->an_txrx_peer, nullptr);
  ol_cvn_vap_delete_vdev(ap);
  EXPECT_EQ(DataPathPeers(), 0u) << "the own peer went with its vdev";
  ol_cvn_node_update(own, 3);
  EXPECT_EQ(ol_cvn_node(own)->an_txrx_peer, nullptr) << "the node still names the released peer";
  RemoveNode(own);
  DeleteVap(ap);
  EXPECT_EQ(scn_->peer_count, 0u);
}

// An access point's own BSS is made anew while the vap's node under its own address still stands (the node the vap
// got at attach, out of the table): the target keeps one own peer for the vdev throughout, the new node holds it
// once the old one is gone, and the target's id for it names the node's data-path peer. The own peer goes with the
// last node.
TEST_F(VapRoadTest, AnAccessPointsOwnPeerIsOneWhicheverOwnNodesStandForIt) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const ULONG vid = ol_cvn_vap(ap)->vdev_id;
  ieee80211_node* first = ap->iv_bss;
  ASSERT_NE(first, nullptr);
  ASSERT_NE(ol_cvn_node(first)->an_txrx_peer, nullptr);
  Mark();
  ASSERT_EQ(ieee80211_create_ibss_node(ap, (const UCHAR*)"own", 3), STATUS_SUCCESS);
  ieee80211_node* own = ap->iv_bss;
  ASSERT_NE(own, first) << "the attach's node is out of the table: the new BSS gets a node of its own";
  EXPECT_TRUE(Sent(WMI_PEER_CREATE_CMDID).empty());
  EXPECT_TRUE(Sent(WMI_PEER_DELETE_CMDID).empty()) << "the old node's going leaves the peer the new one holds";
  auto peers = wmi().Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(HasPeer(peers, vid, ap->iv_myaddr));
  ol_txrx_peer* dp = ol_cvn_node(own)->an_txrx_peer;
  ASSERT_NE(dp, nullptr);
  EXPECT_EQ(ol_txrx_peer_find_by_id(scn_->txrx_pdev, peers[0].peer_id), dp);
  EXPECT_EQ(DataPathPeers(), 1u);
  EXPECT_EQ(wmi_vdev_peer_count(vid), 1);
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;

  Mark();
  DeleteVap(ap);
  EXPECT_EQ(Sent(WMI_PEER_DELETE_CMDID).size(), 1u);
  EXPECT_TRUE(wmi().Peers().empty());
  EXPECT_EQ(DataPathPeers(), 0u);
  EXPECT_EQ(scn_->peer_count, 0u);
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

TEST_F(VapRoadTest, KickOutRemovesTheNodeAndItsPeers) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const ULONG vid = ol_cvn_vap(ap)->vdev_id;
  ieee80211_node* a = AddNode(ap, kStaA);
  ASSERT_NE(a, nullptr);
  ieee80211_free_node(a);  // the table keeps it
  ASSERT_TRUE(HasPeer(wmi().Peers(), vid, kStaA));
  ASSERT_TRUE(wmi().KickOut(kStaA, 4));
  Settle();
  EXPECT_TRUE(kernel::DebugOutputContains("kick out sta for kickout wmi event, reason:4"));
  EXPECT_EQ(ieee80211_find_node(&ic_->ic_sta, kStaA), nullptr);
  EXPECT_FALSE(HasPeer(wmi().Peers(), vid, kStaA));
  // A kick-out for an address without a node changes nothing.
  ASSERT_TRUE(wmi().KickOut(kStaB, 1));
  Settle();
  EXPECT_TRUE(kernel::DebugOutputContains("kick out peer mac:02:11:22:33:44:02"));
  DeleteVap(ap);
  EXPECT_TRUE(wmi().Peers().empty());
  EXPECT_TRUE(wmi().Vdevs().empty());
}

// A kick-out naming a vap's own address (an access point's own node stands for its BSS) is refused: the own peer
// stays in the firmware, and the group key installed afterwards is held there.
TEST_F(VapRoadTest, AKickOutOfAVapsOwnAddressIsRefused) {
  for (ULONG opmode : {IEEE80211_M_HOSTAP, IEEE80211_M_STA}) {
    SCOPED_TRACE(opmode);
    ieee80211_vap* vap = CreateVap(opmode);
    ASSERT_NE(vap, nullptr);
    vap->iv_caps |= IEEE80211_C_AES_CCM;
    const ULONG vid = ol_cvn_vap(vap)->vdev_id;
    if (opmode == IEEE80211_M_HOSTAP) {
      // The started BSS's node, under the vap's own address, is one of the radio's nodes.
      ASSERT_EQ(ieee80211_create_ibss_node(vap, (const UCHAR*)"own", 3), STATUS_SUCCESS);
      ieee80211_node* found = ieee80211_find_node(&ic_->ic_sta, vap->iv_myaddr);
      ASSERT_EQ(found, vap->iv_bss);
      ieee80211_free_node(found);
    }
    ieee80211_node* bss = vap->iv_bss;
    const size_t peers = wmi().Peers().size();
    ASSERT_TRUE(wmi().KickOut(vap->iv_myaddr, 1));
    Settle();
    EXPECT_EQ(vap->iv_bss, bss);
    EXPECT_EQ(wmi().Peers().size(), peers);
    if (opmode == IEEE80211_M_HOSTAP) {
      ASSERT_TRUE(HasPeer(wmi().Peers(), vid, vap->iv_myaddr));
      UCHAR material[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
      wlan_key_request group = GroupCcmp(material);
      ASSERT_EQ(wlan_set_key(vap, 1, &group), STATUS_SUCCESS);
      auto fw = wmi().Peers();
      auto own = std::find_if(fw.begin(), fw.end(), [&](const vk::firmware::WmiPeer& p) {
        return p.vdev_id == vid && !std::memcmp(p.mac, vap->iv_myaddr, 6);
      });
      ASSERT_NE(own, fw.end());
      EXPECT_EQ(own->keys.size(), 1u) << "the group key is held by the access point's own peer";
    }
    DeleteVap(vap);
  }
  EXPECT_TRUE(wmi().Peers().empty());
  EXPECT_TRUE(wmi().Vdevs().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

TEST_F(VapRoadTest, KeysReachTheFirmwareAndAStationWaitsForTheInstall) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  sta->iv_caps |= IEEE80211_C_AES_CCM | IEEE80211_C_TKIP | IEEE80211_C_TKIPMIC;
  const ULONG vid = ol_cvn_vap(sta)->vdev_id;
  ieee80211_node* bss = AddNode(sta, kAp);
  ASSERT_NE(bss, nullptr);
  std::memcpy(bss->ni_bssid, kAp, 6);
  ieee80211_node_set_bss(sta, bss);
  ASSERT_TRUE(HasPeer(wmi().Peers(), vid, kAp));
  ol_txrx_peer* peer = ol_cvn_node(bss)->an_txrx_peer;
  ASSERT_NE(peer, nullptr);
  ol_txrx_peer_state_update(peer, OL_TXRX_PEER_STATE_CONN);  // a station's pairwise key waits for the install

  UCHAR material[16];
  for (int i = 0; i < 16; i++) material[i] = (UCHAR)(0xA0 + i);
  wlan_key_request req = PairwiseCcmp(kAp, material);
  Mark();
  const uint64_t t0 = kernel::Now100ns();
  ASSERT_EQ(wlan_set_key(sta, IEEE80211_KEYIX_NONE, &req), STATUS_SUCCESS);
  EXPECT_LT(kernel::Now100ns() - t0, 4000000u);  // the completion ended the wait before 400 ms
  EXPECT_TRUE(kernel::DebugOutputContains("release the Mutex"));
  EXPECT_FALSE(kernel::DebugOutputContains("time out to wait the key installed Complete"));
  auto keys = Sent(WMI_VDEV_INSTALL_KEY_CMDID);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(Word(keys[0], 4), vid);
  EXPECT_EQ(0, std::memcmp(keys[0].data() + 8, kAp, 6));
  EXPECT_EQ(Word(keys[0], 24), 4u);  // AES-CCM
  EXPECT_EQ(Word(keys[0], 84), 16u);
  auto fw = wmi().Peers();
  auto it = std::find_if(fw.begin(), fw.end(), [](const vk::firmware::WmiPeer& p) { return !std::memcmp(p.mac, kAp, 6); });
  ASSERT_NE(it, fw.end());
  ASSERT_EQ(it->keys.size(), 1u);
  EXPECT_EQ(it->keys[0].cipher, 4u);
  EXPECT_EQ(peer->keyinstalled, 1);

  // A firmware that never confirms: the key set (of a new key: the one in use installed again never reaches the
  // firmware) ends by its 400-ms time-out and still counts as done.
  wmi().WithholdKeyCompletions(true);
  material[0] ^= 0xFF;
  const uint64_t t1 = kernel::Now100ns();
  ASSERT_EQ(wlan_set_key(sta, IEEE80211_KEYIX_NONE, &req), STATUS_SUCCESS);
  EXPECT_GE(kernel::Now100ns() - t1, 4000000u);
  EXPECT_TRUE(kernel::DebugOutputContains("time out to wait the key installed Complete"));
  wmi().WithholdKeyCompletions(false);

  // A group key for the broadcast address goes out for the BSS; it is not waited for.
  const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  req.wkr_macaddr = bcast;
  req.wkr_direction = WLAN_KEY_DIR_RX;
  Mark();
  ASSERT_EQ(wlan_set_key(sta, 1, &req), STATUS_SUCCESS);
  auto group = Sent(WMI_VDEV_INSTALL_KEY_CMDID);
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(0, std::memcmp(group[0].data() + 8, kAp, 6));
  EXPECT_EQ(Word(group[0], 16), 1u);
  EXPECT_EQ(Word(group[0], 20) & 1u, 1u);
  // Key bytes are never logged.
  EXPECT_FALSE(kernel::DebugOutputContains("a0:a1:a2"));
  EXPECT_FALSE(kernel::DebugOutputContains("a0a1a2"));

  // The node's cleanup deletes its key and peer in the firmware.
  Mark();
  ieee80211_vap_release_bss_node(sta);
  EXPECT_FALSE(HasPeer(wmi().Peers(), vid, kAp));
  EXPECT_FALSE(wmi().HttPeerMessages().back().map);
  DeleteVap(sta);
  EXPECT_TRUE(wmi().Vdevs().empty());
}

// An access point keeps its group key across a station's associations, so the station is handed the same bytes
// again; the firmware dropped the key with the old association's peer, so this install must reach it. Installed
// once more while the firmware holds it, the key stays as it is.
TEST_F(VapRoadTest, TheSameGroupKeyAfterAReassociationReachesTheFirmwareAgain) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  sta->iv_caps |= IEEE80211_C_AES_CCM;
  const ULONG vid = ol_cvn_vap(sta)->vdev_id;
  UCHAR material[16];
  for (int i = 0; i < 16; i++) material[i] = (UCHAR)(0x30 + i);
  const UCHAR bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  wlan_key_request group = PairwiseCcmp(bcast, material);
  group.wkr_direction = WLAN_KEY_DIR_RX;
  auto group_keys_held = [&] {
    auto fw = wmi().Peers();
    auto it = std::find_if(fw.begin(), fw.end(),
                           [&](const vk::firmware::WmiPeer& p) { return p.vdev_id == vid && !std::memcmp(p.mac, kAp, 6); });
    if (it == fw.end()) return 0;
    return (int)std::count_if(it->keys.begin(), it->keys.end(),
                              [](const vk::firmware::WmiKey& k) { return (k.flags & vk::firmware::kWmiKeyFlagGroup) != 0; });
  };
  for (int association = 0; association < 2; association++) {
    ieee80211_node* bss = AddNode(sta, kAp);
    ASSERT_NE(bss, nullptr);
    std::memcpy(bss->ni_bssid, kAp, 6);
    ieee80211_node_set_bss(sta, bss);
    ASSERT_EQ(group_keys_held(), 0);
    Mark();
    ASSERT_EQ(wlan_set_key(sta, 1, &group), STATUS_SUCCESS);
    EXPECT_EQ(Sent(WMI_VDEV_INSTALL_KEY_CMDID).size(), 1u) << "association " << association;
    EXPECT_EQ(group_keys_held(), 1) << "association " << association;
    Mark();
    ASSERT_EQ(wlan_set_key(sta, 1, &group), STATUS_SUCCESS);
    EXPECT_TRUE(Sent(WMI_VDEV_INSTALL_KEY_CMDID).empty()) << "the key the firmware holds is kept as it is";
    ieee80211_vap_release_bss_node(sta);
    EXPECT_FALSE(HasPeer(wmi().Peers(), vid, kAp));
  }
  DeleteVap(sta);
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

struct Notified {
  ULONG type;
  ieee80211_vap* vap;
};
void Record(ieee80211_resmgr*, ieee80211_resmgr_notification* n, PVOID arg) {
  ((std::vector<Notified>*)arg)->push_back({n->type, n->vap});
}

TEST_F(VapRoadTest, ResourceManagerStartsRestartsAndStopsVdevs) {
  std::vector<Notified> heard;
  ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &heard), 0);
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  cvn_vap* cv = ol_cvn_vap(sta);
  cv->mgmt_rate = 12;
  ieee80211_channel* c36 = Chan(5180);
  ASSERT_NE(c36, nullptr);
  // The station joins an access point on channel 36: the BSS node carries the channel the radio will take.
  ieee80211_node* bss = AddNode(sta, kAp);
  ASSERT_NE(bss, nullptr);
  ieee80211_node_set_bss(sta, bss);
  bss->ni_chan = c36;
  const ULONG ssid_len = 6;
  std::memcpy(sta->iv_des_ssid[0], &ssid_len, 4);
  std::memcpy(sta->iv_des_ssid[0] + 4, "vknet1", 6);
  Mark();
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), sta, c36), OL_STATUS_PENDING);
  auto start = Sent(WMI_VDEV_START_REQUEST_CMDID);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].size(), 116u);
  EXPECT_EQ(Word(start[0], 88), 5180u);
  EXPECT_EQ(Word(start[0], 24), 6u);
  EXPECT_EQ(0, std::memcmp(start[0].data() + 28, "vknet1", 6));
  EXPECT_EQ(wmi().Vdevs()[cv->vdev_id].params[6], 3u);  // management rate 12 (6 Mbit/s) is code 3
  Settle();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].type, IEEE80211_RESMGR_NOTIFY_VAP_STARTED);
  EXPECT_EQ(heard[0].vap, sta);
  EXPECT_EQ(ReadAcquire(&scn_->resmgr_flags) & (LONG)OL_RADIO_FLAG_START_PENDING, 0);
  EXPECT_EQ(ic_->ic_curchan, c36);
  EXPECT_TRUE(wmi().Vdevs()[cv->vdev_id].started);

  // Up needs a BSSID: an all-zero one sends nothing.
  Mark();
  EXPECT_EQ((ULONG)sta->iv_up(sta), 0xFFFFFFFFu);
  EXPECT_TRUE(Sent(WMI_VDEV_UP_CMDID).empty());
  std::memcpy(bss->ni_bssid, kAp, 6);
  bss->ni_associd = 0xC005;
  EXPECT_EQ(sta->iv_up(sta), 0);
  auto up = Sent(WMI_VDEV_UP_CMDID);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Word(up[0], 8), 5u);
  EXPECT_TRUE(wmi().Vdevs()[cv->vdev_id].up);

  // A station's restart: the vdev comes up again before the switch-complete notification.
  ieee80211_channel* c40 = Chan(5200);
  ASSERT_NE(c40, nullptr);
  sta->iv_chanswitch_target = c40;
  Mark();
  EXPECT_EQ((ULONG)Rm()->ops->request_chanswitch(Rm(), sta, c40), OL_STATUS_PENDING);
  EXPECT_EQ(Sent(WMI_VDEV_RESTART_REQUEST_CMDID).size(), 1u);
  Settle();
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[1].type, IEEE80211_RESMGR_NOTIFY_CHAN_SWITCHED);
  EXPECT_EQ(Sent(WMI_VDEV_UP_CMDID).size(), 1u);
  EXPECT_EQ(ic_->ic_curchan, c40);
  EXPECT_EQ(wmi().Vdevs()[cv->vdev_id].freq, 5200u);

  // Stop: the firmware's stopped event sets the vap's event.
  Mark();
  EXPECT_EQ(Rm()->ops->vap_stop(Rm(), sta), 0);
  EXPECT_EQ(Sent(WMI_VDEV_STOP_CMDID).size(), 1u);
  Settle();
  EXPECT_TRUE(NdisWaitEvent(&cv->vdev_stopped_event, 1));
  EXPECT_FALSE(wmi().Vdevs()[cv->vdev_id].started);
  // The BSS stop's wait sees the event; reset, the wait on the firmware's event thread (which would deliver it only
  // afterwards; the settled world sends no event meanwhile) gives up at once instead of blocking that thread.
  EXPECT_TRUE(sta->iv_stopped_event_wait(sta, 2000));
  sta->iv_stopped_event_reset(sta);
  wmi_handle* events = cv->cvn_scn->wmi_handle;
  WritePointerRelease((PVOID volatile*)&events->event_thread, PsGetCurrentThreadId());
  const ULONGLONG before = KeQueryInterruptTime();
  EXPECT_FALSE(sta->iv_stopped_event_wait(sta, 2000));
  EXPECT_EQ(KeQueryInterruptTime(), before);
  WritePointerRelease((PVOID volatile*)&events->event_thread, nullptr);
  EXPECT_EQ(heard.size(), 2u);
  DeleteVap(sta);
  EXPECT_EQ(Rm()->ops->unregister_notification_handler(Rm(), Record, &heard), 0);
}

TEST_F(VapRoadTest, NotificationHandlersAndTheAccessPointsTrafficIndicationMap) {
  // One registration per (handler, argument); sixteen at most.
  std::vector<Notified> heard;
  ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &heard), 0);
  ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &heard), 0);
  EXPECT_EQ(Rm()->ops->unregister_notification_handler(Rm(), Record, &heard), 0);
  EXPECT_EQ((ULONG)Rm()->ops->unregister_notification_handler(Rm(), Record, &heard), 0xC001001Du);
  std::vector<Notified> lists[17];
  for (int i = 0; i < 16; i++) ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &lists[i]), 0);
  EXPECT_EQ((ULONG)Rm()->ops->register_notification_handler(Rm(), Record, &lists[16]), 0xC000009Au);
  for (int i = 0; i < 16; i++) EXPECT_EQ(Rm()->ops->unregister_notification_handler(Rm(), Record, &lists[i]), 0);
  // An access point's traffic-indication map follows its highest association id.
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  cvn_vap* cv = ol_cvn_vap(ap);
  ol_power_ap_vdetach(ap);
  ap->iv_max_aid = 9;
  ol_power_ap_vattach(ap);
  EXPECT_EQ(cv->tim_len, 2u);
  cv->tim_bitmap[1] = 0x80;
  ap->iv_max_aid = 40;
  // Power save filled the vap's traffic-indication operations.
  ASSERT_NE(ap->iv_tim_set, nullptr);
  ASSERT_EQ(ap->iv_tim_resize, ol_power_ap_tim_resize);
  EXPECT_EQ(ap->iv_tim_resize(ap), 0u);
  EXPECT_EQ(cv->tim_len, 5u);
  EXPECT_EQ(cv->tim_bitmap[1], 0x80);
  // The beacon reads the map through the vap: it names the new bitmap.
  ASSERT_EQ(ap->iv_tim_bitmap, cv->tim_bitmap);
  EXPECT_EQ(ap->iv_tim_bitmap_len, 5u);
  EXPECT_EQ(ap->iv_tim_bitmap[1], 0x80);
  ol_power_ap_vdetach(ap);
  EXPECT_EQ(cv->tim_bitmap, nullptr);
  DeleteVap(ap);
}

TEST_F(VapRoadTest, StoppingWhileTheTargetIsHaltedFallsBackOnTheStopTimer) {
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(ap, nullptr);
  const LONG saved = scn_->target_status;
  InterlockedExchange(&scn_->target_status, OL_TARGET_STATUS_HALTED);
  Mark();
  EXPECT_EQ(ap->iv_stopping(ap), 0);
  EXPECT_TRUE(Sent(WMI_VDEV_STOP_CMDID).empty());
  kernel::AdvanceMs(1);
  Settle();
  EXPECT_TRUE(kernel::DebugOutputContains("TIMED OUT WAITING FOR STOPPED EVENT FROM TARGET FOR VAP 0"));
  InterlockedExchange(&scn_->target_status, saved);
  DeleteVap(ap);
}

// The channel manager through the resource manager: three vaps on two frequencies, a refused third, and a start
// the firmware never answers.
struct StartTimeout {
  ieee80211_resmgr* rm;
  ieee80211_vap* vap;
  int fired;
};
VOID StartTimedOut(PVOID, PVOID context, PVOID, PVOID) {
  auto* t = (StartTimeout*)context;
  t->fired++;
  t->rm->ops->vap_stop(t->rm, t->vap);
}

TEST_F(VapRoadTest, ChannelManagerLimitsVdevStartsToTwoFrequencies) {
  std::vector<Notified> heard;
  ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &heard), 0);
  ieee80211_vap* v[4];
  for (auto*& x : v) {
    x = CreateVap(IEEE80211_M_HOSTAP);
    ASSERT_NE(x, nullptr);
  }
  ieee80211_channel* c36 = Chan(5180);
  ieee80211_channel* c40 = Chan(5200);
  ieee80211_channel* c44 = Chan(5220);
  ASSERT_TRUE(c36 && c40 && c44);
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[0], c36), OL_STATUS_PENDING);
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[1], c40), OL_STATUS_PENDING);
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[2], c36), OL_STATUS_PENDING);
  Settle();
  EXPECT_EQ(heard.size(), 3u);
  Mark();
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[3], c44), 0x3FFFFFF3u);
  EXPECT_TRUE(kernel::DebugOutputContains("chanman: Remind - fail to start vap-" + std::to_string(v[3]->iv_unit)));
  EXPECT_TRUE(Sent(WMI_VDEV_START_REQUEST_CMDID).empty());

  // 5200 is given up; the firmware then never answers the start on 5220, and the start timer ends it: the vap is
  // stopped, its frequency released, and a late response completes nothing.
  EXPECT_EQ(Rm()->ops->vap_stop(Rm(), v[1]), 0);
  Settle();
  wmi().WithholdStartResponses(true);
  StartTimeout timeout = {Rm(), v[3], 0};
  ASSERT_EQ(MpTimerInit(ic_->ic_osdev, &v[3]->iv_start_timer, StartTimedOut, &timeout), NDIS_STATUS_SUCCESS);
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[3], c44), OL_STATUS_PENDING);
  kernel::AdvanceMs(OL_VAP_START_TIMEOUT_MS - 1);
  Settle();
  EXPECT_EQ(timeout.fired, 0);
  kernel::AdvanceMs(1);
  Settle();
  EXPECT_EQ(timeout.fired, 1);
  EXPECT_EQ(heard.size(), 3u);
  EXPECT_EQ(ReadAcquire(&ol_cvn_vap(v[3])->vdev_start_pending), 0);
  std::vector<uint8_t> late(36, 0);
  late[0] = ol_cvn_vap(v[3])->vdev_id;
  ASSERT_TRUE(wmi().SendEvent(WMI_VDEV_START_RESP_EVENTID, vk::chip::WmiTlvBytes(40, late)));
  Settle();
  EXPECT_EQ(heard.size(), 3u);
  wmi().WithholdStartResponses(false);
  // 5220 was released: 5200 may be used again.
  EXPECT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v[1], c40), OL_STATUS_PENDING);
  Settle();
  EXPECT_EQ(heard.size(), 4u);
  for (auto* x : v) {
    Rm()->ops->vap_stop(Rm(), x);
    Settle();
    DeleteVap(x);
  }
  EXPECT_EQ(ic_->ic_chanman.cm_used, 0);
  EXPECT_TRUE(wmi().Vdevs().empty());
  EXPECT_EQ(Rm()->ops->unregister_notification_handler(Rm(), Record, &heard), 0);
}

TEST_F(VapRoadTest, VapParametersAndPowerSaveLandInTheFirmware) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  const ULONG vid = ol_cvn_vap(sta)->vdev_id;
  auto params = [&] { return wmi().Vdevs()[vid].params; };
  EXPECT_EQ(ic_->ic_vap_set_param(sta, 76, 600), 0);
  EXPECT_EQ(params()[40], 297u);
  EXPECT_EQ(params()[41], 595u);
  EXPECT_EQ(params()[42], 600u);
  EXPECT_EQ((ULONG)ic_->ic_vap_set_param(sta, 76, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(kernel::DebugOutputContains("Range allowed is : 5 to 65535"));
  EXPECT_EQ(ic_->ic_vap_set_param(sta, 145, 1), 0);  // packet power save, GID match
  EXPECT_EQ(params()[46], 0x80000002u);
  EXPECT_EQ(ol_cvn_vap(sta)->pps_mask, 0x2);
  EXPECT_EQ(ic_->ic_vap_set_param(sta, 145, 0), 0);
  EXPECT_EQ(params()[46], 0x00000002u);
  EXPECT_EQ(ol_cvn_vap(sta)->pps_mask, 0);
  EXPECT_EQ((ULONG)ic_->ic_vap_set_param(sta, 175, 1), 0xFFFFFFFFu);  // EnablePPS5GEBT is off
  EXPECT_EQ((ULONG)ic_->ic_vap_set_param(sta, 200, 1), 0xFFFFFFFFu);
  EXPECT_TRUE(kernel::DebugOutputContains("VAP param unsupported param:200"));

  // Station power save: the attach sends parameters 0..3 and the mode; mode 2 picks its listen interval.
  ieee80211_node* bss = AddNode(sta, kAp);
  ASSERT_NE(bss, nullptr);
  ieee80211_node_set_bss(sta, bss);
  const ULONG config[7] = {0, 3000, 1000, 500, 30, 20, 10};
  ol_power_vdetach(sta);  // the vap setup attached it with the radio's configuration
  ol_power_vattach(sta, config, 1, 0, 0);
  auto fw = wmi().Vdevs()[vid];
  EXPECT_EQ(fw.ps_params, (std::map<uint32_t, uint32_t>{{0, 1}, {1, 1}, {2, 0}, {3, 400}}));
  ASSERT_TRUE(fw.ps_mode.has_value());
  EXPECT_EQ(*fw.ps_mode, 1u);
  EXPECT_EQ(ol_power_sta_set_mode(sta, 0), 0u);
  EXPECT_EQ(*wmi().Vdevs()[vid].ps_mode, 0u);
  ic_->ic_intval = 100;
  ic_->ic_lintval = 20;
  EXPECT_EQ(ol_power_sta_set_mode(sta, 2), 0u);
  EXPECT_EQ(bss->ni_lintval, 10);
  EXPECT_EQ(params()[4], 10u);
  EXPECT_EQ(wmi().Vdevs()[vid].ps_params[3], 20u);
  EXPECT_EQ(ol_power_sta_get_state(sta), 2u);
  EXPECT_EQ(ol_power_sta_set_mode(sta, 2), 0u);
  EXPECT_TRUE(kernel::DebugOutputContains("The power state is not changed newmode=1 oldmode=1"));
  // PS-Poll while sleep is forced is only stored; releasing the forced sleep sends it.
  EXPECT_EQ(ol_power_sta_force_sleep(sta, 1), 0u);
  Mark();
  EXPECT_EQ(ol_power_sta_set_pspoll(sta, 0), 0u);
  EXPECT_TRUE(Sent(WMI_STA_POWERSAVE_PARAM_CMDID).empty());
  EXPECT_EQ(ol_power_sta_force_sleep(sta, 0), 0u);
  EXPECT_EQ(wmi().Vdevs()[vid].ps_params[0], 0u);
  ol_power_vdetach(sta);
  EXPECT_EQ(ol_power_sta_set_mode(sta, 1), 0xC000000Du);
  // Keep-alive by method 1 leaves the ARP-response addresses zero; method 2 fills them.
  ol_keepalive_req ka = {1, 1, 30, {10, 0, 0, 2}, {10, 0, 0, 1}, {0, 1, 2, 3, 4, 5}};
  Mark();
  EXPECT_EQ(wmi_unified_set_keep_alive(ic_, sta, &ka), 0u);
  ka.method = 2;
  EXPECT_EQ(wmi_unified_set_keep_alive(ic_, sta, &ka), 0u);
  auto keepalive = Sent(WMI_STA_KEEPALIVE_CMDID);
  ASSERT_EQ(keepalive.size(), 2u);
  ASSERT_EQ(keepalive[0].size(), 40u);
  EXPECT_EQ(Word(keepalive[0], 12), 1u);
  EXPECT_EQ(Word(keepalive[0], 20), 0x00800010u);
  EXPECT_TRUE(std::all_of(keepalive[0].begin() + 24, keepalive[0].end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Word(keepalive[1], 24), 0x0200000Au);
  EXPECT_EQ(keepalive[1][37], 5);
  DeleteVap(sta);
}

}  // namespace

namespace {

// A thousand create, start, stop and delete cycles of an access point with two stations and their keys leave the
// firmware's and the host's books empty and nothing behind in memory (the leak report is read at unload).
TEST_F(VapRoadTest, AThousandCyclesLeaveEveryBookEmpty) {
  ieee80211_channel* c36 = Chan(5180);
  ASSERT_NE(c36, nullptr);
  UCHAR material[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint32_t maps_before = (uint32_t)wmi().HttPeerMessages().size();
  const uint64_t records_before = vk::kernel::PoolOutstandingWithTag(OL_TXRX_TAG);
  for (int cycle = 0; cycle < 1000; cycle++) {
    SCOPED_TRACE(cycle);
    ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
    ASSERT_NE(ap, nullptr);
    ap->iv_caps |= IEEE80211_C_AES_CCM;
    ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), ap, c36), OL_STATUS_PENDING);
    Settle();  // the stack goes on once the start is notified
    ieee80211_node* stations[2] = {AddNode(ap, kStaA), AddNode(ap, kStaB)};
    for (ieee80211_node* ni : stations) {
      ASSERT_NE(ni, nullptr);
      wlan_key_request req = PairwiseCcmp(ni->ni_macaddr, material);
      ASSERT_EQ(wlan_set_key(ap, IEEE80211_KEYIX_NONE, &req), STATUS_SUCCESS);
    }
    wlan_key_request group = GroupCcmp(material);
    ASSERT_EQ(wlan_set_key(ap, 1, &group), STATUS_SUCCESS);
    if (cycle % 100 == 0) {
      auto peers = wmi().Peers();
      ASSERT_EQ(peers.size(), 3u);  // the access point's self peer and the two stations
      EXPECT_TRUE(HasPeer(peers, ol_cvn_vap(ap)->vdev_id, kStaA));
      // Each firmware peer is the host data path's peer of its id.
      for (const auto& p : peers) {
        ol_txrx_peer* dp = ol_txrx_peer_find_by_id(scn_->txrx_pdev, p.peer_id);
        ASSERT_NE(dp, nullptr);
        EXPECT_EQ(0, std::memcmp(dp->mac_addr, p.mac, 6));
      }
    }
    ASSERT_EQ(Rm()->ops->vap_stop(Rm(), ap), 0);
    for (ieee80211_node* ni : stations) RemoveNode(ni);
    DeleteVap(ap);
    Settle();  // the firmware answers and the command buffers come back before the next cycle
  }
  EXPECT_TRUE(wmi().Vdevs().empty());
  EXPECT_TRUE(wmi().Peers().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
  EXPECT_EQ(wmi().HttPeerMessages().size() - maps_before, 6000u);  // a map and an unmap per peer
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_EQ(scn_->peer_count, 0u);
  for (ULONG id = 0; id < WMI_PEER_COUNT_VDEVS; id++) EXPECT_EQ(wmi_vdev_peer_count(id), 0) << id;
  EXPECT_EQ(ic_->ic_chanman.cm_used, 0);
  EXPECT_EQ(ic_->ic_vap_list.tqh_first, nullptr);
  EXPECT_EQ(ieee80211_node_table_count(&ic_->ic_sta), 0u);
  EXPECT_EQ(DataPathPorts(), 0u);
  EXPECT_EQ(DataPathPeers(), 0u);
  EXPECT_EQ(vk::kernel::PoolOutstandingWithTag(OL_TXRX_TAG), records_before);  // every port and peer freed
}

}  // namespace

namespace {

// A start response that arrives once the vap was stopped, or has left the radio (deleted, its detach still to come),
// is for nobody: the radio keeps its channel and no handler hears of the vap.
TEST_F(VapRoadTest, AStartResponseForAVapStoppedOrBeingDeletedReachesNobody) {
  std::vector<Notified> heard;
  ASSERT_EQ(Rm()->ops->register_notification_handler(Rm(), Record, &heard), 0);
  struct Case {
    ULONG opmode, freq;
    bool deleted;
  };
  const Case cases[] = {{IEEE80211_M_HOSTAP, 5180, true}, {IEEE80211_M_STA, 5200, true}, {IEEE80211_M_STA, 5220, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.freq);
    ieee80211_channel* chan = Chan(c.freq);
    ASSERT_NE(chan, nullptr);
    ieee80211_vap* vap = CreateVap(c.opmode);
    ASSERT_NE(vap, nullptr);
    vap->iv_bsschan = chan;
    const ULONG vid = ol_cvn_vap(vap)->vdev_id;
    wmi().WithholdStartResponses(true);
    ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), vap, chan), OL_STATUS_PENDING);
    Settle();
    ieee80211_channel* before = ic_->ic_curchan;
    ASSERT_NE(before, chan);
    if (c.deleted)
      wlan_vap_delete(vap);
    else
      EXPECT_EQ(Rm()->ops->vap_stop(Rm(), vap), 0);
    std::vector<uint8_t> late(36, 0);
    late[0] = (uint8_t)vid;
    ASSERT_TRUE(wmi().SendEvent(WMI_VDEV_START_RESP_EVENTID, vk::chip::WmiTlvBytes(40, late)));
    Settle();
    EXPECT_TRUE(heard.empty());
    EXPECT_EQ(ic_->ic_curchan, before);
    wmi().WithholdStartResponses(false);
    if (c.deleted)
      ieee80211_vap_detach(vap);
    else
      DeleteVap(vap);
    Settle();
  }
  EXPECT_EQ(Rm()->ops->unregister_notification_handler(Rm(), Record, &heard), 0);
}

}  // namespace

namespace {

// What the firmware's roaming and statistics events tell a station's handlers, counted.
std::atomic<int> g_beacon_misses{0}, g_fw_stats{0};
void CountBeaconMiss(void*, ...) { g_beacon_misses++; }
void CountFwStats(void*, ...) { g_fw_stats++; }
const ieee80211_misc_event_table kCounting = [] {
  ieee80211_misc_event_table t{};
  t.misc_beacon_miss = CountBeaconMiss;
  t.misc_fw_stats = CountFwStats;
  return t;
}();

// A beacon miss and a statistics record for a station's vdev reach the station's handlers while it is one of the
// radio's vaps, and no handler once the 802.11 core deleted it (its detach still to come).
TEST_F(VapRoadTest, RoamingAndStatisticsEventsReachNoVapTheCoreDeleted) {
  using vk::firmware::WmiFirmware;
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted);
    ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    ASSERT_EQ(wlan_vap_register_misc_event_handlers(sta, &g_fw_stats, &kCounting), 0);
    const ULONG vid = ol_cvn_vap(sta)->vdev_id;
    g_beacon_misses = 0;
    g_fw_stats = 0;
    if (deleted) wlan_vap_delete(sta);
    ASSERT_TRUE(wmi().SendEvent(WMI_ROAM_EVENTID, WmiFirmware::RoamTlvs(vid, 2, -70)));
    vk::firmware::WmiVdevStats stats;
    ASSERT_TRUE(wmi().SendEvent(WMI_UPDATE_STATS_EVENTID,
                                WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(vid, stats)}, {}, {})));
    Settle();
    EXPECT_EQ(g_beacon_misses.load(), deleted ? 0 : 1);
    EXPECT_EQ(g_fw_stats.load(), deleted ? 0 : 1);
    if (deleted) {
      ieee80211_vap_detach(sta);
    } else {
      wlan_vap_unregister_misc_event_handlers(sta, &g_fw_stats, &kCounting);
      DeleteVap(sta);
    }
    Settle();
  }
  EXPECT_TRUE(wmi().Vdevs().empty());
}

}  // namespace

namespace {

struct KeySetter {
  ieee80211_vap* vap;
  wlan_key_request* req;
  NTSTATUS rc;
};
VOID SetKeyOnThread(PVOID context) {
  auto* k = (KeySetter*)context;
  k->rc = wlan_set_key(k->vap, IEEE80211_KEYIX_NONE, k->req);
}

// A station's key set waits for an install completion the firmware never sends; meanwhile the access point's node
// leaves (its data-path peer goes), or the whole vap is deleted. The key set ends by its time-out, leaves the peer
// that is gone alone, and the vap's memory stays until it is done (the node it holds keeps the vap).
TEST_F(VapRoadTest, AKeySetWaitingForItsCompletionOutlivesTheNodesPeer) {
  for (bool delete_vap : {false, true}) {
    SCOPED_TRACE(delete_vap);
    ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
    ASSERT_NE(sta, nullptr);
    sta->iv_caps |= IEEE80211_C_AES_CCM;
    ieee80211_node* bss = AddNode(sta, kAp);
    ASSERT_NE(bss, nullptr);
    std::memcpy(bss->ni_bssid, kAp, 6);
    ieee80211_node_set_bss(sta, bss);
    ol_txrx_peer* peer = ol_cvn_node(bss)->an_txrx_peer;
    ASSERT_NE(peer, nullptr);
    ol_txrx_peer_state_update(peer, OL_TXRX_PEER_STATE_CONN);
    // The test's own reference keeps the peer's memory readable after the node lets it go.
    InterlockedIncrement(&peer->ref_cnt);
    UCHAR material[16] = {};
    wlan_key_request req = PairwiseCcmp(kAp, material);
    wmi().WithholdKeyCompletions(true);
    KeySetter setter = {sta, &req, STATUS_UNSUCCESSFUL};
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SetKeyOnThread, &setter),
              STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    ZwClose(handle);
    Settle();
    EXPECT_TRUE(kernel::DebugOutputContains("Start to wait for the key tx complete"));
    if (delete_vap)
      DeleteVap(sta);
    else
      RemoveNode(ieee80211_ref_bss_node(sta));  // the access point leaves
    EXPECT_EQ(__atomic_load_n(&peer->flags, __ATOMIC_SEQ_CST) & OL_TXRX_PEER_FLAG_VALID, 0);  // detached
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(setter.rc, STATUS_SUCCESS);
    EXPECT_TRUE(kernel::DebugOutputContains("time out to wait the key installed Complete"));
    EXPECT_EQ(peer->keyinstalled, 0);  // the key set did not mark the peer that had gone
    ol_txrx_peer_unref_delete(peer);
    wmi().WithholdKeyCompletions(false);
    if (!delete_vap) DeleteVap(sta);
    Settle();
  }
  EXPECT_TRUE(wmi().Vdevs().empty());
  EXPECT_TRUE(wmi().Peers().empty());
}

}  // namespace

namespace {

// A vap whose data-path port cannot be attached is undone: its firmware vdev is deleted, its id and count come back,
// and the radio's list of vaps is left as it was (the half-made vap was never in it).
TEST_F(VapRoadTest, AVapWhoseDataPathPortFailsLeavesTheRadioAsItWas) {
  ieee80211_vap* a = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(a, nullptr);
  vk::kernel::FailPoolAllocations(1, OL_TXRX_TAG);  // the data-path port's record
  EXPECT_EQ(CreateVap(IEEE80211_M_HOSTAP), nullptr);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(scn_->vdev_count, 1u);
  EXPECT_EQ(wmi().Vdevs().size(), 1u);
  EXPECT_EQ(ic_->ic_vap_list.tqh_first, a);
  EXPECT_EQ(ic_->ic_vap_list.tqh_last, &a->iv_next);
  ieee80211_vap* b = CreateVap(IEEE80211_M_HOSTAP);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(ol_cvn_vap(b)->vdev_id, 1);
  EXPECT_EQ(ic_->ic_vap_list.tqh_first, a);
  EXPECT_EQ(a->iv_next, b);
  DeleteVap(a);
  DeleteVap(b);
  EXPECT_EQ(ic_->ic_vap_list.tqh_first, nullptr);
  EXPECT_TRUE(wmi().Vdevs().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
namespace {

// A vap whose vdev was deleted keeps its power-save state; what would go to the firmware for it names no vdev and is
// not sent.
TEST_F(VapRoadTest, PowerSaveOfAVapWithoutVdevSendsNothing) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  const ULONG config[7] = {0, 3000, 1000, 500, 30, 20, 10};
  ol_power_vdetach(sta);  // the vap setup attached it with the radio's configuration
  ol_power_vattach(sta, config, 1, 0, 0);
  ol_cvn_vap_delete_vdev(sta);
  ASSERT_EQ(ol_cvn_vap(sta)->vdev_id, OL_VDEV_ID_NONE);
  Mark();
  ieee80211_node peer = {};
  std::memcpy(peer.ni_macaddr, kStaA, 6);
  ol_keepalive_req ka = {1, 1, 30, {}, {}, {}};
  const std::pair<const char*, ULONG> calls[] = {
      {"force sleep", ol_power_sta_force_sleep(sta, 0)},
      {"ps-poll", ol_power_sta_set_pspoll(sta, 0)},
      {"mode", wmi_unified_set_psmode(sta, 1)},
      {"dtim method", wmi_unified_set_dtim_ps_method(sta, 1, 1, 3)},
      {"peer parameter", wmi_unified_set_ap_ps_param(sta, &peer, 1, 1)},
      {"keep-alive", wmi_unified_set_keep_alive(ic_, sta, &ka)},
  };
  for (const auto& [name, rc] : calls) EXPECT_EQ(rc, 0xFFFFFFFFu) << name;
  for (ULONG id : {WMI_STA_POWERSAVE_MODE_CMDID, WMI_STA_POWERSAVE_PARAM_CMDID, WMI_STA_DTIM_PS_METHOD_CMDID,
                   WMI_AP_PS_PEER_PARAM_CMDID, WMI_STA_KEEPALIVE_CMDID})
    EXPECT_TRUE(Sent(id).empty()) << id;
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
  ol_power_vdetach(sta);
  DeleteVap(sta);
}

}  // namespace

namespace {

// A completed start gives the vap the WMM parameters of its channel's mode, which go to the firmware: the first
// access point on the radio, and a station on every start and restart (the radio also takes the mode of its BSS's
// channel).
TEST_F(VapRoadTest, AStartResponseInitialisesTheWmmParameters) {
  ASSERT_NE(ic_->ic_radio_caps & IEEE80211_C_WMM, 0u);
  ieee80211_channel* c36 = Chan(5180);
  ieee80211_channel* c40 = Chan(5200);
  ASSERT_TRUE(c36 != nullptr && c40 != nullptr);
  ieee80211_vap* ap = CreateVap(IEEE80211_M_HOSTAP);
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_TRUE(ap != nullptr && sta != nullptr);
  Mark();
  ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), ap, c36), OL_STATUS_PENDING);
  Settle();
  EXPECT_EQ(Sent(WMI_PDEV_SET_WMM_PARAMS_CMDID).size(), 1u);
  ASSERT_NE(sta->iv_bss, nullptr);
  sta->iv_bss->ni_chan = c40;  // the station's BSS is on 5200
  ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), sta, c40), OL_STATUS_PENDING);
  Settle();
  EXPECT_EQ(Sent(WMI_PDEV_SET_WMM_PARAMS_CMDID).size(), 2u);
  EXPECT_EQ(ic_->ic_curmode, ieee80211_chan2mode(c40));
  for (ieee80211_vap* v : {ap, sta}) {
    Rm()->ops->vap_stop(Rm(), v);
    Settle();
    DeleteVap(v);
  }
}

// Two access points run on 36; the first ends a switch and moves the radio to 40 before the second has sent a beacon
// since (its desired channel still 36). The radio restarts both vdevs on 40: whichever answer comes last, the radio
// and both BSSs stay on 40 -- a restart's answer must not take the radio back to a channel it left.
TEST_F(VapRoadTest, AccessPointRestartsAfterARadioMoveKeepTheRadioOnItsNewChannel) {
  ieee80211_channel* c36 = Chan(5180);
  ieee80211_channel* c40 = Chan(5200);
  ASSERT_TRUE(c36 != nullptr && c40 != nullptr);
  ieee80211_vap* aps[2] = {CreateVap(IEEE80211_M_HOSTAP), CreateVap(IEEE80211_M_HOSTAP)};
  ASSERT_TRUE(aps[0] != nullptr && aps[1] != nullptr);
  constexpr LONG kRunning = (LONG)(IEEE80211_FEXT2_VAP_READY | IEEE80211_FEXT2_VAP_CONNECTED);
  for (ieee80211_vap* v : aps) {
    v->iv_des_mode = IEEE80211_MODE_11A;
    v->iv_des_chan[IEEE80211_MODE_11A] = c36;
    ieee80211_ap_chanswitch_open(v);
    ASSERT_EQ((ULONG)Rm()->ops->vap_start(Rm(), v, c36), OL_STATUS_PENDING);
    Settle();
    ASSERT_EQ(v->iv_bsschan, c36);
    InterlockedOr((LONG volatile*)&v->iv_flags_ext2, kRunning);
  }
  // The first BSS's end of the switch, as its beacon update makes it: the move logged, its own channels taken.
  NdisAcquireSpinLock(&aps[0]->iv_lock);
  NdisAcquireSpinLock(&ic_->ic_chanswitch_lock);
  ieee80211_chanswitch_log_move(ic_, c36, c40);
  aps[0]->iv_chanswitch_move_mark = ic_->ic_chanswitch_moves;
  aps[0]->iv_des_chan[IEEE80211_MODE_11A] = c40;
  aps[0]->iv_bsschan = c40;
  NdisReleaseSpinLock(&ic_->ic_chanswitch_lock);
  NdisReleaseSpinLock(&aps[0]->iv_lock);
  Mark();
  ic_->ic_curchan = c40;
  ic_->ic_set_channel(ic_, c40);
  Settle();
  EXPECT_EQ(Sent(WMI_VDEV_RESTART_REQUEST_CMDID).size(), 2u);
  EXPECT_EQ(ic_->ic_curchan, c40) << "a restart's answer took the radio back to " << (int)ic_->ic_curchan->ic_ieee;
  for (ieee80211_vap* v : aps) {
    EXPECT_EQ(v->iv_bsschan, c40) << "vap " << v->iv_unit;
    EXPECT_EQ(wmi().Vdevs()[ol_cvn_vap(v)->vdev_id].freq, 5200u);
  }
  for (ieee80211_vap* v : aps) {
    InterlockedAnd((LONG volatile*)&v->iv_flags_ext2, ~kRunning);
    Rm()->ops->vap_stop(Rm(), v);
    Settle();
    DeleteVap(v);
  }
}

}  // namespace
namespace {

// A vap made without a vdev has none in the firmware until it is given one; deleting only the vdev leaves the vap,
// and the vap goes later without a firmware command for a vdev it no longer has.
TEST_F(VapRoadTest, AVapWithoutVdevGetsOneLaterAndLosesItAgain) {
  ieee80211_vap* ap = wlan_vap_create_no_vdev(ic_, IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_MACADDR, nullptr, nullptr);
  ASSERT_NE(ap, nullptr);
  EXPECT_EQ(ol_cvn_vap(ap)->vdev_id, OL_VDEV_ID_NONE);
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_TRUE(wmi().Vdevs().empty());
  ASSERT_EQ(wlan_vap_create_vdev(ap, IEEE80211_M_HOSTAP), 0);
  const ULONG vid = ol_cvn_vap(ap)->vdev_id;
  ASSERT_EQ(vid, 0u);
  auto fw = wmi().Vdevs();
  ASSERT_EQ(fw.count(vid), 1u);
  EXPECT_EQ(fw[vid].type, WMI_VDEV_TYPE_AP);
  EXPECT_EQ(0, std::memcmp(fw[vid].mac, ap->iv_myaddr, 6));
  EXPECT_TRUE(HasPeer(wmi().Peers(), vid, ap->iv_myaddr));  // its own node
  wlan_vap_delete_vdev(ap);
  ic_->ic_vap_delete_vdev(ap);
  EXPECT_EQ(ol_cvn_vap(ap)->vdev_id, OL_VDEV_ID_NONE);
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_TRUE(wmi().Vdevs().empty());
  DeleteVap(ap);
  EXPECT_TRUE(wmi().Peers().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
namespace {

// Every kind of firmware event that names a vdev, for every vdev id the host may hand out and one beyond, and a
// kick-out of each live vap's own address. Sent at once: the host handles them while the test goes on (and has
// handled them, with the commands they made it send, by the test's next settling).
void Flood(vk::firmware::WmiFirmware& fw, ULONG max_vdevs, const std::vector<ieee80211_vap*>& live) {
  using vk::chip::WmiTlvBytes;
  using vk::firmware::WmiFirmware;
  auto words = [](std::initializer_list<uint32_t> w, size_t bytes) {
    std::vector<uint8_t> body(bytes, 0);
    size_t at = 0;
    for (uint32_t v : w) {
      std::memcpy(body.data() + at, &v, 4);
      at += 4;
    }
    return body;
  };
  for (uint32_t v = 0; v <= max_vdevs; v++) {
    fw.SendEvent(WMI_VDEV_START_RESP_EVENTID, WmiTlvBytes(40, words({v, 0, v & 1}, 36)));
    fw.SendEvent(WMI_VDEV_STOPPED_EVENTID, WmiTlvBytes(41, words({v}, 4)));
    fw.SendEvent(WMI_VDEV_INSTALL_KEY_COMPLETE_EVENTID, WmiTlvBytes(42, words({v, 0, 0, 1, 0}, 24)));
    for (uint32_t reason = 1; reason <= 4; reason++) fw.SendEvent(WMI_ROAM_EVENTID, WmiFirmware::RoamTlvs(v, reason, -60));
    fw.SendEvent(WMI_VDEV_MCC_BCN_INTERVAL_CHANGE_REQ_EVENTID, WmiFirmware::MccBeaconIntervalTlvs(v, 100 + v));
    vk::firmware::WmiVdevStats stats;
    stats.rssi[0] = -50;
    fw.SendEvent(WMI_UPDATE_STATS_EVENTID, WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(v, stats)}, {}, {}));
    for (uint32_t event : {WMI_SCAN_EVENT_STARTED, WMI_SCAN_EVENT_BSS_CHANNEL, WMI_SCAN_EVENT_FOREIGN_CHANNEL,
                           WMI_SCAN_EVENT_PREEMPTED, WMI_SCAN_EVENT_RESTARTED, WMI_SCAN_EVENT_DEQUEUED,
                           WMI_SCAN_EVENT_START_FAILED, WMI_SCAN_EVENT_COMPLETED})
      fw.SendEvent(WMI_SCAN_EVENTID, WmiTlvBytes(36, words({event, 0, 2437, 0xA000, 0, v}, 24)));
    for (uint32_t action : {0u, 1u}) fw.SendEvent(WMI_TX_PAUSE_EVENTID, WmiFirmware::TxPauseTlvs(1, action, 1u << v, 0, 0));
    fw.SendEvent(WMI_OFFLOAD_BCN_TX_STATUS_EVENTID, WmiTlvBytes(222, words({v, 0}, 8)));
    std::vector<uint8_t> swba = WmiTlvBytes(67, words({1u << v}, 4));
    const std::vector<uint8_t> tim = WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, WmiTlvBytes(68, words({1}, 32)));
    const std::vector<uint8_t> noa = WmiTlvBytes(WMITLV_TAG_ARRAY_STRUC, WmiTlvBytes(69, words({}, 84)));
    swba.insert(swba.end(), tim.begin(), tim.end());
    swba.insert(swba.end(), noa.begin(), noa.end());
    fw.SendEvent(WMI_HOST_SWBA_EVENTID, swba);
    fw.SendEvent(WMI_WOW_WAKEUP_HOST_EVENTID, WmiTlvBytes(49, words({v, 0, 1, 0}, 16)));  // the access point lost
  }
  for (ieee80211_vap* vap : live) fw.KickOut(vap->iv_myaddr, 1);
}

// Vaps of every kind come and go, round after round, while the firmware's events of every kind for every vdev id
// are handled between and during their creations and deletions. Each vap has its own vdev and address, and at the
// end the firmware's books of vdevs and peers are empty, and so are the host's.
TEST_F(VapRoadTest, VapsOfEveryKindComeAndGoWhileEventsOfEveryKindFlow) {
  struct Kind {
    const char* name;
    ULONG opmode, p2p_mode, flags;
    bool given_address;
  };
  const Kind kinds[] = {
      {"station", IEEE80211_M_STA, 0, IEEE80211_CLONE_MACADDR, false},
      {"access point", IEEE80211_M_HOSTAP, 0, IEEE80211_CLONE_MACADDR, false},
      {"P2P device", IEEE80211_M_HOSTAP, 2, IEEE80211_P2PDEV_VAP | IEEE80211_CLONE_MACADDR, false},
      {"group owner", IEEE80211_M_HOSTAP, 1, IEEE80211_P2PGO_VAP | IEEE80211_CLONE_MACADDR, false},
      {"P2P device on a given address", IEEE80211_M_HOSTAP, 2, IEEE80211_P2PDEV_VAP, true},
      {"client", IEEE80211_M_STA, 1, IEEE80211_P2PCLI_VAP | IEEE80211_CLONE_MACADDR, false},
  };
  const ULONG n = sizeof(kinds) / sizeof(kinds[0]);
  const ULONG max = scn_->wlan_resource_config.num_vdevs;
  vk::firmware::WmiFirmware& fw = peer_.world().wmi();
  for (ULONG round = 0; round < 4 * n; round++) {
    SCOPED_TRACE(round);
    // As many vaps as the firmware takes, of the kinds that follow one another from a different one each round;
    // one P2P device at a time (the two kinds share its slot).
    std::vector<ieee80211_vap*> live;
    std::vector<std::array<UCHAR, 6>> given;
    bool device = false;
    for (ULONG i = 0; i < max && i < n; i++) {
      const Kind& k = kinds[(round + i) % n];
      if ((k.flags & IEEE80211_P2PDEV_VAP) != 0 && std::exchange(device, true)) continue;
      SCOPED_TRACE(k.name);
      Flood(fw, max, live);
      UCHAR mac[6] = {};
      if (k.given_address) {
        ASSERT_EQ(ic_->ic_vap_alloc_macaddr(ic_, mac), 0);
        given.push_back({mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]});
      }
      ieee80211_vap* vap = wlan_vap_create(ic_, k.opmode, k.p2p_mode, k.flags, k.given_address ? mac : nullptr, nullptr);
      Settle();
      ASSERT_NE(vap, nullptr);
      for (ieee80211_vap* other : live) {
        EXPECT_NE(ol_cvn_vap(vap)->vdev_id, ol_cvn_vap(other)->vdev_id);
        EXPECT_NE(0, std::memcmp(vap->iv_myaddr, other->iv_myaddr, 6));
      }
      live.push_back(vap);
    }
    Flood(fw, max, live);
    // The deletions start with a different kind each round.
    std::rotate(live.begin(), live.begin() + round % live.size(), live.end());
    while (!live.empty()) {
      DeleteVap(live.back());
      live.pop_back();
      Settle();
      Flood(fw, max, live);
    }
    for (const auto& mac : given) ic_->ic_vap_free_macaddr(ic_, mac.data());
  }
  Settle();
  EXPECT_TRUE(wmi().Vdevs().empty());
  EXPECT_TRUE(wmi().Peers().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_EQ(scn_->peer_count, 0u);
  for (ULONG s = 0; s < OL_VDEV_MAP_COUNT; s++) {
    EXPECT_EQ(scn_->vdev_map[s], OL_VDEV_ID_NONE) << s;
    EXPECT_EQ(scn_->vap_by_vdev[s], nullptr) << s;
  }
  for (ULONG id = 0; id < WMI_PEER_COUNT_VDEVS; id++) EXPECT_EQ(wmi_vdev_peer_count(id), 0) << id;
  EXPECT_EQ(ic_->ic_vap_list.tqh_first, nullptr);
  EXPECT_EQ(DataPathPorts(), 0u);
  EXPECT_EQ(DataPathPeers(), 0u);
}

}  // namespace
namespace {

// An event for a vdev whose vap the 802.11 core is still making (the offload layer has made the vdev, the vap is
// not yet one of the radio's vaps) is not handed to the vap: the core still writes the vap's words then. Once made,
// the same event reaches it.
std::function<void(ieee80211_vap*)> g_while_creating;
ieee80211_op_vap_create g_offload_create = nullptr;

ieee80211_vap* CreateWithEventInBetween(ieee80211_radio* ic, ULONG opmode, ULONG p2p_mode, ULONG flags,
                                        const UCHAR* mac, PVOID extra) {
  ieee80211_vap* vap = g_offload_create(ic, opmode, p2p_mode, flags, mac, extra);
  if (vap != nullptr) g_while_creating(vap);
  return vap;
}

TEST_F(VapRoadTest, AnEventForAVapStillBeingMadeDoesNotReachIt) {
  using vk::firmware::WmiFirmware;
  auto send_stats = [&](ieee80211_vap* vap, CHAR rssi) {
    vk::firmware::WmiVdevStats stats;
    stats.rssi[0] = rssi;
    peer_.world().wmi().SendEvent(
        WMI_UPDATE_STATS_EVENTID,
        WmiFirmware::UpdateStatsTlvs(2, {}, {WmiFirmware::VdevRecord(ol_cvn_vap(vap)->vdev_id, stats)}, {}, {}));
    Settle();
  };
  g_while_creating = [&](ieee80211_vap* vap) { send_stats(vap, -50); };
  g_offload_create = ic_->ic_vap_create;
  for (ULONG opmode : {IEEE80211_M_STA, IEEE80211_M_HOSTAP}) {
    SCOPED_TRACE(opmode);
    ic_->ic_vap_create = CreateWithEventInBetween;
    ieee80211_vap* vap = CreateVap(opmode);
    ic_->ic_vap_create = g_offload_create;
    ASSERT_NE(vap, nullptr);
    EXPECT_EQ(vap->iv_fw_stats.rssi[0], 0);
    send_stats(vap, -40);
    EXPECT_EQ(vap->iv_fw_stats.rssi[0], -40);
    DeleteVap(vap);
    Settle();
  }
  g_while_creating = nullptr;
}

}  // namespace
namespace {

// A vap whose deletion finishes on a work item (a node reference outlived the detach) while a firmware-event handler
// still uses it: the deletion waits for that handler, and once the handler lets go the deletion ends before the
// world counts as settled, so the vap's vdev, count and slot are free for the next creation.
TEST_F(VapRoadTest, ADeletionWaitingForAnEventHandlerEndsBeforeTheWorldSettles) {
  ieee80211_vap* sta = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(sta, nullptr);
  Settle();
  cvn_vap* handler = ol_cvn_vap_ref_by_vdev_id(scn_, ol_cvn_vap(sta)->vdev_id);
  ASSERT_NE(handler, nullptr);
  ieee80211_node* bss = ieee80211_ref_bss_node(sta);
  ASSERT_NE(bss, nullptr);
  DeleteVap(sta);  // returns at once: the node reference finishes the detach
  ieee80211_free_node(bss);
  Settle();  // the detach's work item now waits for the handler
  ol_cvn_vap_unref(handler);
  Settle();
  EXPECT_EQ(scn_->vdev_count, 0u);
  EXPECT_EQ(scn_->vdev_map[0], OL_VDEV_ID_NONE);
  ieee80211_vap* next = CreateVap(IEEE80211_M_STA);
  ASSERT_NE(next, nullptr);
  DeleteVap(next);
  EXPECT_TRUE(wmi().Vdevs().empty());
  for (const std::string& e : wmi().Errors()) ADD_FAILURE() << e;
}

}  // namespace
