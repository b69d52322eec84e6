// Key installation and deletion, and the RSN policy calls of the port layer.
#include "tests/umac/core/key_world.h"
#include "umac/core/ccmp.h"
#include "umac/core/wep.h"
#include "umac/mgmt/aplist.h"

namespace core80211_test {
namespace {

// The lowest bit of the first byte separates the two: clear in 0x02 for a single station, set in
// 0x01 for a group address.
const UCHAR kPeer[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
const UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

class KeyApi : public KeyWorld {
 protected:
  // The registration passes the address of the fixture's events vector as arg, so a static
  // function can record event types in the order they arrive.
  static void OnEvent(ieee80211_vap*, ieee80211_vap_event* ev, void* arg) {
    ((std::vector<ULONG>*)arg)->push_back(ev->type);
  }
  void Listen(ieee80211_vap* vap) { ASSERT_EQ(wlan_vap_register_event_handler(vap, OnEvent, &events), 0); }
  std::vector<ULONG> events;
};

TEST_F(KeyApi, FreshStationAndAdHocVapsTakeTheirRsnDefaultsFromTheRadio) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  EXPECT_EQ(sta->iv_rsn.rsn_authmodeset, 1u << 6);
  EXPECT_EQ(sta->iv_rsn.rsn_keymgmtset, 0x1);
  // Cipher sets hold bit 1 << id. Id 3, called ccmp in the next test, gives 0x8; id 7, called none
  // there, gives the 0x80 that a vap without capabilities takes below.
  EXPECT_EQ(sta->iv_rsn.rsn_ucastcipherset, 0x8u);
  EXPECT_EQ(sta->iv_rsn.rsn_mcastcipherset, 0x8u);
  EXPECT_EQ(sta->iv_rsn.rsn_mcastmgmtcipherset, 0x40u);
  EXPECT_EQ(sta->iv_rsn.rsn_ucastkeylen, 13);
  EXPECT_EQ(sta->iv_rsn.rsn_mcastkeylen, 16);
  EXPECT_EQ(sta->iv_rsn.rsn_caps, 0x3C);
  ieee80211_vap* adhoc = Vap(IEEE80211_M_IBSS);
  EXPECT_EQ(adhoc->iv_rsn.rsn_keymgmtset, 0x2);
  EXPECT_EQ(adhoc->iv_rsn.rsn_caps, 0);
  ieee80211_vap* tkip_adhoc = Vap(IEEE80211_M_IBSS, IEEE80211_C_TKIP | IEEE80211_C_WEP);
  // Without AES-CCM among its capabilities the ad-hoc vap falls back to mode 1, which the next
  // test calls open, instead of bit 6.
  EXPECT_EQ(tkip_adhoc->iv_rsn.rsn_authmodeset, 1u << 1);
  ieee80211_vap* plain = Vap(IEEE80211_M_STA, 0);
  EXPECT_EQ(plain->iv_rsn.rsn_authmodeset, 1u << 1);
  EXPECT_EQ(plain->iv_rsn.rsn_ucastcipherset, 0x80u);
}

TEST_F(KeyApi, AuthenticationModesAndCipherSets) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  const ULONG open_shared[] = {1, 2};
  // Modes 1 and 2 are refused as a list, and the refusal must leave the earlier set in place. Mode
  // 4 below is the way to get both.
  EXPECT_EQ(wlan_set_authmodes(sta, open_shared, 2), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(sta->iv_rsn.rsn_authmodeset, 1u << 6);  // unchanged
  const ULONG autom[] = {4};
  EXPECT_EQ(wlan_set_authmodes(sta, autom, 1), STATUS_SUCCESS);
  // Mode 4 is not stored as a bit of its own: it expands to modes 1 and 2, (1 << 1) | (1 << 2) =
  // 0x6. Setting the mode also rewrites both cipher sets.
  EXPECT_EQ(sta->iv_rsn.rsn_authmodeset, 0x6u);
  EXPECT_EQ(sta->iv_rsn.rsn_ucastcipherset, 0x1u);
  EXPECT_EQ(sta->iv_rsn.rsn_mcastcipherset, 0x1u);
  ULONG out[8];
  // Two modes are set but there is room for one: the first is still written, and the call returns
  // a status. Success returns the count through the same value, so callers must tell the two
  // apart.
  EXPECT_EQ(wlan_get_authmodes(sta, out, 1), (LONG)STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out[0], 1u);
  EXPECT_EQ(wlan_get_authmodes(sta, out, 8), 2);

  const ULONG open[] = {1};
  ASSERT_EQ(wlan_set_authmodes(sta, open, 1), STATUS_SUCCESS);
  const ULONG none[] = {7}, ccmp[] = {3}, tkip[] = {1};
  EXPECT_EQ(wlan_set_ucast_ciphers(sta, none, 1), STATUS_SUCCESS);
  EXPECT_EQ(sta->iv_flags & IEEE80211_F_PRIVACY, 0u);
  // Id 7 alone is stored as an empty set rather than as bit 0x80, and it turns the privacy flag
  // off.
  EXPECT_EQ(sta->iv_rsn.rsn_ucastcipherset, 0u);
  EXPECT_EQ(wlan_set_ucast_ciphers(sta, ccmp, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LinesWith("cipher doesn't match auth mode"), 1);

  ieee80211_vap* no_tkip = Vap(IEEE80211_M_STA, IEEE80211_C_AES_CCM | IEEE80211_C_WEP);
  EXPECT_EQ(no_tkip->iv_rsn.rsn_authmodeset, 1u << 6);
  ULONG before = no_tkip->iv_rsn.rsn_mcastcipherset;
  // This vap has no TKIP capability, so the cipher is refused and the old multicast set stays.
  EXPECT_EQ(wlan_set_mcast_ciphers(no_tkip, tkip, 1), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(no_tkip->iv_rsn.rsn_mcastcipherset, before);
  EXPECT_EQ(wlan_set_ucast_ciphers(no_tkip, ccmp, 1), STATUS_SUCCESS);
  EXPECT_NE(no_tkip->iv_flags & IEEE80211_F_PRIVACY, 0u);
  // An array with no room is an error too, not a count of zero.
  EXPECT_EQ(wlan_get_ucast_ciphers(no_tkip, out, 0), (LONG)STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_get_ucast_ciphers(no_tkip, out, 8), 1);
  EXPECT_EQ(wlan_set_rsn_cipher_param(no_tkip, 5, 1), STATUS_INVALID_PARAMETER);
  // The getter has no separate error result: an unknown parameter comes back as the status itself
  // in the ULONG.
  EXPECT_EQ(wlan_get_rsn_cipher_param(no_tkip, 2), (ULONG)STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_set_rsn_cipher_param(no_tkip, 0, 0x1FF), STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_rsn_cipher_param(no_tkip, 0), 0xFFu);  // low 8 bits
}

TEST_F(KeyApi, MatchOfAPeersRsnRecord) {
  ieee80211_vap* adhoc = Vap(IEEE80211_M_IBSS);
  ieee80211_rsnparms peer = adhoc->iv_rsn;
  EXPECT_EQ(ieee80211_match_rsn_info(adhoc, &peer), 1);
  // Sharing one cipher is not enough here: a peer record with two pairwise ciphers fails although
  // 0x8 is the vap's own.
  peer.rsn_ucastcipherset = 0x8 | 0x2;  // two pairwise ciphers, one of them matching
  EXPECT_EQ(ieee80211_match_rsn_info(adhoc, &peer), 0);
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  peer = sta->iv_rsn;
  peer.rsn_keymgmtset = 0;
  sta->iv_rsn.rsn_keymgmtset = 0;
  EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 1);  // both key-management sets empty
  // A peer that names a key management the vap lacks fails, unlike the case above where neither
  // side names one.
  peer.rsn_keymgmtset = 0x2;
  EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 0);
  // Starts again from the vap's own record, so that the multicast cipher is the one difference
  // left.
  peer = sta->iv_rsn;
  peer.rsn_mcastcipherset = 0x10;
  EXPECT_EQ(ieee80211_match_rsn_info(sta, &peer), 0);
}

TEST_F(KeyApi, ExemptionAndPmkidLists) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  int filters = 0;
  // The hook is a plain function pointer, so its lambda cannot capture. It reaches this test's
  // counter through a static pointer, which is valid only while filters is in scope.
  static int* counter;
  counter = &filters;
  ic->ic_set_privacy_filters = [](ieee80211_vap*) {
    ++*counter;
    return 0;
  };
  UCHAR entries[5 * 12];
  for (size_t i = 0; i < sizeof(entries); ++i) entries[i] = (UCHAR)i;
  // An entry is 12 bytes and the list holds four. The fifth makes the whole call fail before the
  // filters are pushed to the radio, so the counter stays at 0.
  EXPECT_EQ(wlan_set_privacy_exemption_list(sta, entries, 5), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(filters, 0);
  EXPECT_EQ(wlan_set_privacy_exemption_list(sta, entries, 4), STATUS_SUCCESS);
  EXPECT_EQ(filters, 1);
  UCHAR out[4 * 12];
  ULONG count = 0;
  EXPECT_EQ(wlan_get_privacy_exemption_list(sta, out, &count, 3), STATUS_BUFFER_OVERFLOW);
  // On overflow the count still reports the four entries needed, so the caller can come back with
  // a large enough buffer.
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(wlan_get_privacy_exemption_list(sta, out, &count, 4), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(out, entries, sizeof(out)), 0);

  // An entry is a 6-byte address followed by a 16-byte PMKID. Byte 5 tells the addresses apart and
  // byte 6 the PMKIDs.
  UCHAR pmk[3][22] = {};
  for (int i = 0; i < 3; ++i) {
    pmk[i][0] = 0x02;
    pmk[i][5] = (UCHAR)i;
    pmk[i][6] = (UCHAR)(0xA0 + i);
  }
  const UCHAR desired[2][6] = {{0x02, 0, 0, 0, 0, 0}, {0x02, 0, 0, 0, 0, 2}};  // the first and third entries
  ASSERT_EQ(wlan_aplist_set_desired_bssidlist(sta, 2, desired), 0);
  EXPECT_EQ(wlan_set_pmkid_list(sta, &pmk[0][0], 3), STATUS_SUCCESS);
  EXPECT_EQ(sta->iv_pmkid_count, 2);
  // The middle entry's address is not on the desired list, so it is dropped and the list closes
  // up: the third entry lands at index 1, and its PMKID starts with 0xA0 + 2 = 0xA2.
  EXPECT_EQ(sta->iv_pmkid_list[1].pmkid[0], 0xA2);
  // The array holds three entries, so a count of four has to be refused before anything is read.
  // The stored list stays as it was.
  EXPECT_EQ(wlan_set_pmkid_list(sta, &pmk[0][0], 4), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(sta->iv_pmkid_count, 2);
}

TEST_F(KeyApi, KeyMappingKeys) {
  ieee80211_vap* ap = Vap(IEEE80211_M_HOSTAP);
  ULONG nodes = ieee80211_node_table_count(&ic->ic_sta);
  wlan_key_request rx_only = Request(IEEE80211_CIPHER_WEP, 1, kPeer, 13);
  // Index 0xFFFF asks for a key-mapping key, one tied to a peer address. A receive-only one is
  // refused, and the unchanged node count shows that the refusal comes before a node is made.
  EXPECT_EQ(wlan_set_key(ap, 0xFFFF, &rx_only), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_node_table_count(&ic->ic_sta), nodes);  // no node made
  wlan_key_request ccmp = Request(IEEE80211_CIPHER_AES_CCM, 2, kPeer);
  EXPECT_EQ(wlan_set_key(ap, 0xFFFF, &ccmp), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(ieee80211_node_table_count(&ic->ic_sta), nodes);
  // A WEP key-mapping key for an unknown peer makes its node.
  const ULONG autom[] = {4};
  ASSERT_EQ(wlan_set_authmodes(ap, autom, 1), STATUS_SUCCESS);
  wlan_key_request wep = Request(IEEE80211_CIPHER_WEP, 2, kPeer, 13);
  // The key id comes from the request, since the call's own index only says "key mapping". It ends
  // up in ni_ucast_keyid below.
  wep.wkr_keyix = 2;
  ASSERT_EQ(wlan_set_key(ap, 0xFFFF, &wep), STATUS_SUCCESS);
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, kPeer);
  ASSERT_NE(ni, nullptr);
  EXPECT_EQ(ni->ni_refcnt, 2);  // the table's and this lookup's: the key call gave its reference back
  EXPECT_EQ(ni->ni_ucast_keyid, 2);
  EXPECT_EQ(ni->ni_ucastkey.wk_valid, 1u);
  EXPECT_EQ(ni->ni_ucastkey.wk_cipher, &ieee80211_cipher_wep);
  EXPECT_EQ(ni->ni_ucastkey.wk_flags & (KEY_FLAG_TX | KEY_FLAG_RX), KEY_FLAG_TX | KEY_FLAG_RX);
  EXPECT_EQ(wlan_del_key(ap, 0xFFFF, kPeer), STATUS_SUCCESS);
  EXPECT_EQ(ni->ni_ucastkey.wk_valid, 0u);
  EXPECT_EQ(wlan_del_key(ap, 0xFFFF, kPeer), STATUS_INVALID_PARAMETER);  // not valid any more
  ieee80211_free_node(ni);
  // Key material never reaches the log.
  for (const auto& l : vk::kernel::DebugOutput()) EXPECT_EQ(l.text.find("101112"), std::string::npos);
}

TEST_F(KeyApi, DefaultKeys) {
  ieee80211_vap* ap = Vap(IEEE80211_M_HOSTAP);
  wlan_key_request both = Request(IEEE80211_CIPHER_AES_CCM, 2, nullptr);
  ASSERT_EQ(wlan_set_key(ap, 1, &both), STATUS_SUCCESS);
  // A request without an address makes a group key. The mask 0x7 shows that the direction value 2
  // sets both transmit and receive.
  EXPECT_EQ(ap->iv_default_keys[1].wk_flags & 0x7, KEY_FLAG_GROUP | KEY_FLAG_TX | KEY_FLAG_RX);
  wlan_key_request igtk = Request(IEEE80211_CIPHER_AES_CMAC, 2, nullptr);
  // Index 4 is accepted for the integrity cipher and lands in iv_igtk, not among the default keys.
  // The same index with AES-CCM is refused below.
  EXPECT_EQ(wlan_set_key(ap, 4, &igtk), STATUS_SUCCESS);
  EXPECT_EQ(ap->iv_igtk.wk_keyix, 4);
  EXPECT_EQ(ap->iv_igtk.wk_valid, 1u);
  wlan_key_request four = Request(IEEE80211_CIPHER_AES_CCM, 2, nullptr);
  EXPECT_EQ(wlan_set_key(ap, 4, &four), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LinesWith("invalid key index 4"), 1);
  // AES-CCM takes a 16-byte key, so 17 bytes are one too many.
  wlan_key_request too_long = Request(IEEE80211_CIPHER_AES_CCM, 2, nullptr, 17);
  EXPECT_EQ(wlan_set_key(ap, 2, &too_long), STATUS_INVALID_PARAMETER);
  // A CCMP key clears WAPI.
  ap->iv_flags_ext2 |= IEEE80211_FEXT_WAPI_ENABLE;
  ASSERT_EQ(wlan_set_key(ap, 0, &both), STATUS_SUCCESS);
  EXPECT_EQ(ap->iv_flags_ext2 & IEEE80211_FEXT_WAPI_ENABLE, 0u);
  ASSERT_EQ(wlan_set_key(ap, 3, &both), STATUS_SUCCESS);
  // Slots 0, 1 and 3 now hold keys and slot 2 is empty. Choosing the empty slot still succeeds: it
  // takes the transmit flag from the others and makes no key valid.
  EXPECT_EQ(wlan_set_default_keyid(ap, 2), STATUS_SUCCESS);
  EXPECT_EQ(ap->iv_def_txkey, 2);
  for (int i : {0, 1, 3}) EXPECT_EQ(ap->iv_default_keys[i].wk_flags & KEY_FLAG_TX, 0) << i;
  EXPECT_EQ(ap->iv_default_keys[2].wk_valid, 0u);
  ASSERT_EQ(wlan_set_key(ap, 2, &both), STATUS_SUCCESS);
  // The same choice is made again now that slot 2 has a key, and the transmit flag must end up on
  // that key alone.
  EXPECT_EQ(wlan_set_default_keyid(ap, 2), STATUS_SUCCESS);
  EXPECT_NE(ap->iv_default_keys[2].wk_flags & KEY_FLAG_TX, 0);
  EXPECT_EQ(ap->iv_default_keys[0].wk_flags & KEY_FLAG_TX, 0);
  // Deletion.
  EXPECT_EQ(wlan_del_key(ap, 4, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wlan_del_key(ap, 1, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(wlan_del_key(ap, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(LinesWith("wlan_del_key: invalid key index = 4"), 1);
  EXPECT_EQ(LinesWith("wlan_del_key: invalid key"), 2);  // the index line and the not-valid line
}

TEST_F(KeyApi, AnIntegrityKeyForAnAdHocPeerIsRefusedWithoutTouchingTheNode) {
  ieee80211_vap* adhoc = Vap(IEEE80211_M_IBSS);
  // The policy is written straight into the vap so that AES-CCM per-station keys are acceptable. A
  // refusal below then comes from the index, not from the ciphers.
  adhoc->iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  adhoc->iv_rsn.rsn_ucastcipherset = adhoc->iv_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  ieee80211_node* ni = ieee80211_alloc_node(&ic->ic_sta, adhoc, kPeer);
  ASSERT_NE(ni, nullptr);
  // The node keeps four per-station keys; ids 4 and 5 are the integrity key's, which has no place among them.
  std::vector<UCHAR> before((UCHAR*)ni, (UCHAR*)ni + sizeof(*ni));
  for (ULONG index : {4u, 5u}) {
    wlan_key_request igtk = Request(IEEE80211_CIPHER_AES_CMAC, 2, kPeer);
    EXPECT_EQ(wlan_set_key(adhoc, index, &igtk), STATUS_INVALID_PARAMETER) << index;
    // Comparing the whole node byte by byte catches a write past the four keys into the fields
    // behind them, and also a reference that the refused call did not give back.
    EXPECT_EQ(std::vector<UCHAR>((UCHAR*)ni, (UCHAR*)ni + sizeof(*ni)), before) << index;
  }
  EXPECT_EQ(adhoc->iv_igtk.wk_valid, 0u);
  // A per-station key in range is still installed.
  wlan_key_request ccmp = Request(IEEE80211_CIPHER_AES_CCM, 2, kPeer);
  EXPECT_EQ(wlan_set_key(adhoc, 0, &ccmp), STATUS_SUCCESS);
  EXPECT_EQ(ni->ni_persta_keys[0].wk_valid, 1u);
  // The leave gives up the table's reference and the free gives up the one from
  // ieee80211_alloc_node.
  ieee80211_sta_leave(ni);
  ieee80211_free_node(ni);
}

// New material starts a new replay window; the key in use installed again (same index, cipher and bytes, as a
// replayed handshake message makes the supplicant do) changes nothing and does not reach the target again, whose
// own replay state would otherwise start over too: frames heard before would be taken once more.
TEST_F(KeyApi, NewMaterialStartsANewReplayWindowAndAReinstallOfTheKeyInUseKeepsIt) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  std::memcpy(sta->iv_bss->ni_macaddr, kPeer, 6);
  ieee80211_node* bss = ieee80211_alloc_node(&ic->ic_sta, sta, kPeer);
  ieee80211_node_set_bss(sta, bss);
  // An ad-hoc peer's per-station key.
  ieee80211_vap* adhoc = Vap(IEEE80211_M_IBSS);
  adhoc->iv_rsn.rsn_authmodeset = 1u << IEEE80211_AUTH_RSNA;
  adhoc->iv_rsn.rsn_ucastcipherset = adhoc->iv_rsn.rsn_mcastcipherset = 1u << IEEE80211_CIPHER_AES_CCM;
  static const UCHAR kAdhocPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x0A, 0x0D};
  ieee80211_node* mate = ieee80211_alloc_node(&ic->ic_sta, adhoc, kAdhocPeer);
  ASSERT_NE(mate, nullptr);
  struct Case {
    const char* name;
    ieee80211_vap* vap;
    ULONG keyix;
    // The place where the installed key must land, watched directly while the requests go through
    // the public call.
    ieee80211_key* key;
    wlan_key_request req;
    int device_sets;  // what a new key sends the device: a per-station key is the host's own, checked in software
  };
  const Case cases[] = {
      {"group", sta, 0, &sta->iv_default_keys[0], Request(IEEE80211_CIPHER_AES_CCM, 1, nullptr), 1},
      {"pairwise", sta, IEEE80211_KEYIX_NONE, &bss->ni_ucastkey, Request(IEEE80211_CIPHER_AES_CCM, 2, kPeer), 1},
      {"ad-hoc per-station", adhoc, 0, &mate->ni_persta_keys[0], Request(IEEE80211_CIPHER_AES_CCM, 2, kAdhocPeer),
       0},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // A starting receive counter other than zero, so that a fresh window (5) can be told from both
    // cleared memory and the planted 800.
    c.req.wkr_rsc = 5;
    // Hides the station vap declared above: in the ad-hoc case this name stands for the ad-hoc
    // vap.
    ieee80211_vap* sta = c.vap;
    ASSERT_EQ(wlan_set_key(sta, c.keyix, &c.req), STATUS_SUCCESS);
    // Read after the first install, so the checks below count only what the reinstall and the new
    // key send to the target.
    const int sets = target.sets;
    ieee80211_key* k = c.key;
    // Stands in for traffic already received. An install that starts over would turn these into 0,
    // 0 and 5, so each planted value differs from its fresh one.
    k->wk_last_pn = 900;
    k->wk_pn_unconfirmed[3][0] = 901;
    k->wk_keyrsc[3] = 800;
    ASSERT_EQ(wlan_set_key(sta, c.keyix, &c.req), STATUS_SUCCESS);
    EXPECT_EQ(k->wk_last_pn, 900u);
    EXPECT_EQ(k->wk_pn_unconfirmed[3][0], 901u);
    EXPECT_EQ(k->wk_keyrsc[3], 800u);
    EXPECT_EQ(target.sets, sets);
    // Other bytes under the same index are a new key.
    UCHAR other[32];
    for (int i = 0; i < 32; i++) other[i] = (UCHAR)(0x80 + i);
    // Only the key bytes change, while index, cipher and length stay the same. The bytes alone
    // must therefore make it a new key.
    c.req.wkr_keydata = other;
    ASSERT_EQ(wlan_set_key(sta, c.keyix, &c.req), STATUS_SUCCESS);
    EXPECT_EQ(k->wk_last_pn, 0u);
    EXPECT_EQ(k->wk_pn_unconfirmed[3][0], 0u);
    EXPECT_EQ(k->wk_keyrsc[3], 5u);
    // The group and pairwise keys reach the device once more, while the per-station key adds 0.
    EXPECT_EQ(target.sets, sets + c.device_sets);
  }
  ieee80211_sta_leave(mate);
  ieee80211_free_node(mate);
}

TEST_F(KeyApi, PairwiseKeyOfAStationDeliversConnectionUpOnlyUnderAFourWayMode) {
  ieee80211_vap* sta = Vap(IEEE80211_M_STA);
  Listen(sta);
  std::memcpy(sta->iv_bss->ni_macaddr, kPeer, 6);
  // The bss node is out of the table; the key-mapping lookup finds a node in it, so put the peer there as bss.
  ieee80211_node* bss = ieee80211_alloc_node(&ic->ic_sta, sta, kPeer);
  ieee80211_node_set_bss(sta, bss);
  wlan_key_request pairwise = Request(IEEE80211_CIPHER_AES_CCM, 2, kPeer);
  ASSERT_EQ(wlan_set_key(sta, 0xFFFF, &pairwise), STATUS_SUCCESS);
  // Installing the pairwise key completes the connection, so exactly one event is expected. The
  // group keys below must leave the count at 1.
  EXPECT_EQ(events, std::vector<ULONG>{IEEE80211_VAP_EVENT_CONNECTION_UP});
  // A group key never does, whether it names a group address, the zero address or none.
  const UCHAR zero[6] = {};
  for (const UCHAR* mac : {kGroup, zero, (const UCHAR*)nullptr}) {
    wlan_key_request group = Request(IEEE80211_CIPHER_AES_CCM, 1, mac);
    ASSERT_EQ(wlan_set_key(sta, 1, &group), STATUS_SUCCESS);
    EXPECT_EQ(events.size(), 1u) << (mac == nullptr ? "none" : mac == zero ? "zero" : "group");
  }
  // Under open authentication the connection needs no handshake: no event.
  const ULONG open[] = {1};
  ASSERT_EQ(wlan_set_authmodes(sta, open, 1), STATUS_SUCCESS);
  // Changing the authentication mode rewrote the cipher sets, and wlan_set_ucast_ciphers refuses
  // AES-CCM under open authentication, so its bit is put back by hand to let the key be accepted.
  sta->iv_rsn.rsn_ucastcipherset |= 0x8;
  events.clear();
  ASSERT_EQ(wlan_set_key(sta, 0xFFFF, &pairwise), STATUS_SUCCESS);
  EXPECT_TRUE(events.empty());
  // A station's key-mapping key must be for its bss node.
  const UCHAR stranger[6] = {0x02, 1, 2, 3, 4, 5};
  ieee80211_node* other = ieee80211_alloc_node(&ic->ic_sta, sta, stranger);
  wlan_key_request wrong = Request(IEEE80211_CIPHER_AES_CCM, 2, stranger);
  EXPECT_EQ(wlan_set_key(sta, 0xFFFF, &wrong), STATUS_INVALID_PARAMETER);
  // One reference is the table's and one is this test's. The refused call must return the one its
  // lookup took, or the node would outlive the two releases below.
  EXPECT_EQ(other->ni_refcnt, 2);
  ieee80211_sta_leave(other);
  ieee80211_free_node(other);
}

}  // namespace
}  // namespace core80211_test
