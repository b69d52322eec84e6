// Port security on a station port of an opened adapter: authentication algorithms by NIC support and BSS type, the
// cipher settings, WDI and key-mapping keys installed in the 802.11 core, the default key and the WEP copy for the
// access point, and the association-result and MIC-failure indications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/ndis/sim_ndis.h"
#include "ports/port_roles.h"
#include "ports/port_security.h"
#include "ports/station.h"
#include "sim/host/os_supplicant.h"
#include "sim/host/wdi_peer.h"
#include "tests/ports/port_fixture.h"
#include "umac/core/cmac.h"
#include "umac/core/key_api.h"
#include "umac/core/node.h"
#include "umac/core/rsn.h"
#include "umac/core/vap.h"
#include "umac/core/vap_params.h"
#include "wdi/wdi_control.h"

namespace {

using vk::host::WdiPeer;

// The access point's address. Associate enters it as the BSS peer, and the tests compare it with
// the address recorded for an installed key to tell a pairwise installation from a group one.
const UCHAR kAp[6] = {0x00, 0x03, 0x7F, 0x11, 0x22, 0x33};

// One call of the vap's key-set hook. The values are copied out during the call, so a record stays
// correct if the core later changes or clears the key. An all-zero mac means that the hook was
// given no address.
struct KeySet {
  USHORT flags;
  ULONG cipher;
  UCHAR mac[6];
};
// The hooks in SetUp capture nothing, so what they record lives at namespace scope. SetUp empties
// the list, and a test clears it again just before the step whose installations it counts.
std::vector<KeySet> g_keySets;
// Not reset between tests: the first key allocated in a process gets 4, the next 5, and so on. A
// test must not expect a particular index.
USHORT g_nextKeyIndex = 4;

// Returns 1 for cipher number 4 and 0 for every other, whatever key or buffer is passed. It has
// the signature of the NIC's cipher question because it is called through an untyped table entry.
int OnlyTkip(ieee80211_key*, cipher_buf*, int cipher, int) { return cipher == 4; }

// Puts a station port on the opened adapter and replaces two key hooks of its vap, so that key
// installations are recorded and accepted without firmware. The hooks, the NIC's operation table
// and the NDIS version are state that a test may change; TearDown puts all of them back.
class PortSecurity : public vk::ports_test::OpenedAdapter {
 protected:
  void SetUp() override {
    OpenedAdapter::SetUp();
    wdi_ = MakeWdiPeer();
    port_ = vk::ports_test::AddPort(Adapter(), 0);
    ASSERT_NE(port_, nullptr);
    vap_ = port_->Vap;
    g_keySets.clear();
    // Both hooks are saved before they are replaced, since TearDown needs the original pointers.
    savedKeySet_ = vap_->iv_key_set;
    savedKeyAlloc_ = vap_->iv_key_alloc;
    // The firmware's key slots: an index per key, every installation taken.
    vap_->iv_key_alloc = [](ieee80211_vap*, ieee80211_key*) -> USHORT { return g_nextKeyIndex++; };
    vap_->iv_key_set = [](ieee80211_vap*, ieee80211_key* key, const UCHAR* mac) {
      // A key without a cipher is recorded as 99, so the hook never follows a null wk_cipher and a
      // test comparing ciphers sees a mismatch instead of a crash.
      KeySet s{key->wk_flags, key->wk_cipher != nullptr ? key->wk_cipher->cip_cipher : 99u, {}};
      if (mac != nullptr) std::memcpy(s.mac, mac, 6);
      g_keySets.push_back(s);
      // A nonzero return tells the core that the key was taken.
      return 1;
    };
    nic_ = (PNIC)Adapter()->pNic;
    // Saved for every test, also for those that never swap the table, so TearDown can restore it
    // without asking.
    savedOps_ = nic_->osif_ops;
  }
  // The operation table goes back first because ops_ is a member of this fixture and disappears
  // with it. The vap is reached through the port, so its hooks are restored before RemovePort. The
  // NDIS version is set through a free function and would otherwise carry over into the next test.
  void TearDown() override {
    nic_->osif_ops = savedOps_;
    vk::ndis::SetVersion(0x60032);
    vap_->iv_key_set = savedKeySet_;
    vap_->iv_key_alloc = savedKeyAlloc_;
    vk::ports_test::RemovePort(Adapter(), port_);
    wdi_.reset();
    OpenedAdapter::TearDown();
  }
  // A BSS peer other than the vap itself, in the node table.
  void Associate() {
    // The node is allocated in the station table and then made the vap's BSS, so both a lookup by
    // address and code that asks for the vap's access point arrive at kAp. Tests that expect
    // pairwise keys call this before setting any.
    ieee80211_node* bss = ieee80211_alloc_node(&vap_->iv_ic->ic_sta, vap_, kAp);
    ASSERT_NE(bss, nullptr);
    ieee80211_node_set_bss(vap_, bss);
  }
  // The NIC answers cipher questions from a table of the test's own.
  void NicSupportsOnlyTkip() {
    // The whole table is copied and only entry 2 is replaced, so every other operation the NIC
    // performs during the test still reaches its original function.
    for (int i = 0; i < 257; i++) ops_[i] = savedOps_[i];
    ops_[2] = (PVOID)OnlyTkip;
    nic_->osif_ops = ops_;
  }
  // Passes a list of exactly one algorithm, the only count the setter is shown to take; a list of
  // two is refused with NDIS_STATUS_INVALID_LENGTH.
  NDIS_STATUS SetAuth(ULONG algorithm) { return Port11SetEnabledAuthenticationAlgorithm(port_, &algorithm, 1); }
  WDI_CIPHER_KEY GroupKey(ULONG algorithm, ULONG id, std::vector<UCHAR>& material) {
    // The record borrows the key bytes: it stores material.data(), not a copy, so the vector must
    // outlive the record and must not be resized meanwhile. KeyType stays 0 and no peer is marked
    // present; tests that want a pairwise key change those fields themselves.
    WDI_CIPHER_KEY k{};
    k.Present = WDI_CIPHER_KEY_PRESENT_KEY_ID | WDI_CIPHER_KEY_PRESENT_ALGORITHM | WDI_CIPHER_KEY_PRESENT_DIRECTION;
    k.KeyId = id;
    k.CipherAlgorithm = algorithm;
    k.Direction = 1;
    // The algorithm decides which pointer, length and Present bit carry the key. CCMP and BIP have
    // fields of their own; anything else, WEP and unknown numbers included, travels as plain key
    // material.
    if (algorithm == DOT11_CIPHER_ALGO_CCMP) {
      k.Present |= WDI_CIPHER_KEY_PRESENT_CCMP;
      k.CcmpKey = material.data();
      k.CcmpKeyLength = (ULONG)material.size();
    } else if (algorithm == DOT11_CIPHER_ALGO_BIP) {
      k.Present |= WDI_CIPHER_KEY_PRESENT_BIP;
      k.BipKey = material.data();
      k.BipKeyLength = (ULONG)material.size();
    } else {
      k.Present |= WDI_CIPHER_KEY_PRESENT_PLAIN;
      k.KeyMaterial = material.data();
      k.KeyMaterialLength = (ULONG)material.size();
    }
    return k;
  }

  std::unique_ptr<WdiPeer> wdi_;
  PMP_PORT port_ = nullptr;
  ieee80211_vap* vap_ = nullptr;
  PNIC nic_ = nullptr;
  const PVOID* savedOps_ = nullptr;
  // Must stay alive as long as nic_->osif_ops points at it, which is why it is a member and not a
  // local of NicSupportsOnlyTkip.
  PVOID ops_[257] = {};
  ieee80211_vap_key_set_op savedKeySet_ = nullptr;
  ieee80211_vap_key_alloc_op savedKeyAlloc_ = nullptr;
};

TEST_F(PortSecurity, AuthenticationAlgorithmsSetTheModeAndKeyManagement) {
  // keyMgmt is a bit mask that depends on more than the algorithm. RSNA_PSK gives 0x102 at NDIS
  // 0x60032 but 0x2 at 0x60014, so the newer version adds 0x100; with fast transition at 0x60014
  // it gives 0x40 instead.
  const struct {
    ULONG algorithm;
    ULONG ndisVersion;
    bool ft;
    NDIS_STATUS result;
    ULONG mode, keyMgmt;
  } cases[] = {
      {DOT11_AUTH_ALGO_80211_OPEN, 0x60032, false, 0, IEEE80211_AUTH_OPEN, 0},
      {DOT11_AUTH_ALGO_RSNA_PSK, 0x60032, false, 0, IEEE80211_AUTH_RSNA, 0x102},
      {DOT11_AUTH_ALGO_RSNA_PSK, 0x60014, false, 0, IEEE80211_AUTH_RSNA, 0x2},
      {DOT11_AUTH_ALGO_RSNA, 0x60032, false, 0, IEEE80211_AUTH_RSNA, 0x81},
      {DOT11_AUTH_ALGO_RSNA, 0x60014, true, 0, IEEE80211_AUTH_RSNA, 0x20},
      {DOT11_AUTH_ALGO_RSNA_PSK, 0x60014, true, 0, IEEE80211_AUTH_RSNA, 0x40},
      {DOT11_AUTH_ALGO_WPA_PSK, 0x60014, false, 0, IEEE80211_AUTH_WPA, 0x2},
      {DOT11_AUTH_ALGO_CCKM, 0x60014, false, 0, IEEE80211_AUTH_CCKM, 0x400},
      {DOT11_AUTH_ALGO_WAPI, 0x60014, false, 0, IEEE80211_AUTH_WAPI, 0x3},
      {DOT11_AUTH_ALGO_RSNA_PSK_SHA256, 0x60014, false, 0, IEEE80211_AUTH_RSNA, 0x100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.algorithm << " ndis " << c.ndisVersion << " ft " << c.ft);
    // The version and the mobility flag are set before SetAuth, because the key management is
    // worked out when the algorithm is set. Both are written on every row, so nothing carries over
    // from the row before.
    vk::ndis::SetVersion(c.ndisVersion);
    // The platform enables fast transition through the mobility domain of its candidates.
    StaFromPort(port_)->AssocParamFlags = c.ft ? STA_ASSOC_PARAM_MDIE : 0;
    ASSERT_EQ(SetAuth(c.algorithm), c.result);
    // There is room for two modes although one is expected, so a mode left over from the previous
    // row would show up as a count of 2.
    ULONG modes[2] = {};
    EXPECT_EQ(wlan_get_authmodes(vap_, modes, 2), 1);
    EXPECT_EQ(modes[0], c.mode);
    EXPECT_EQ(wlan_get_rsn_cipher_param(vap_, 3), c.keyMgmt);
    // The association result reads the same algorithm back.
    const ULONG back = c.algorithm == DOT11_AUTH_ALGO_RSNA_PSK_SHA256 ? DOT11_AUTH_ALGO_RSNA : c.algorithm;
    // RSNA_PSK_SHA256 is the one row that does not survive the round trip: it is set with key
    // management 0x100 and reads back as RSNA.
    EXPECT_EQ(PortGetDot11AuthAlgorithm(port_), back);
  }
}

TEST_F(PortSecurity, AuthenticationRefusalsLeaveTheSettingsAlone) {
  // WPA is the baseline. After the four refusals that follow, the mode must still read
  // IEEE80211_AUTH_WPA, which shows that a refused call writes nothing.
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_WPA), NDIS_STATUS_SUCCESS);
  const ULONG two[2] = {1, 7};
  // The count is judged separately from the contents: two entries give INVALID_LENGTH, while a
  // single unusable algorithm gives INVALID_DATA.
  EXPECT_EQ(Port11SetEnabledAuthenticationAlgorithm(port_, two, 2), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_WPA_NONE), NDIS_STATUS_INVALID_DATA);
  // An independent BSS refuses WPA and shared key; RSNA-PSK needs CCMP there.
  StaFromPort(port_)->Config.BssType = STA_BSS_TYPE_INDEPENDENT;
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_WPA_PSK), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_SHARED_KEY), NDIS_STATUS_INVALID_DATA);
  ULONG modes[1] = {};
  wlan_get_authmodes(vap_, modes, 1);
  EXPECT_EQ(modes[0], (ULONG)IEEE80211_AUTH_WPA);
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  // The table in the previous test has 0x102 for this algorithm at NDIS 0x60032; here the 0x100
  // bit has to be absent.
  EXPECT_EQ(wlan_get_rsn_cipher_param(vap_, 3), 0x2u) << "no SHA-256 bits in an independent BSS";
  // From here the NIC denies CCMP and WEP. RSNA-PSK is then refused in the independent BSS but
  // accepted in the infrastructure one, so the CCMP condition belongs to the BSS type and not to
  // the algorithm.
  NicSupportsOnlyTkip();
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_INVALID_DATA);
  StaFromPort(port_)->Config.BssType = STA_BSS_TYPE_INFRASTRUCTURE;
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_SHARED_KEY), NDIS_STATUS_INVALID_DATA) << "no WEP";
}

TEST_F(PortSecurity, CiphersMapAndWepKeyLengthsFollowTheAlgorithm) {
  const struct {
    ULONG algorithm;
    NDIS_STATUS result;
    ULONG index;
  } map[] = {{DOT11_CIPHER_ALGO_NONE, 0, IEEE80211_CIPHER_NONE},   {DOT11_CIPHER_ALGO_WEP40, 0, IEEE80211_CIPHER_WEP},
             {DOT11_CIPHER_ALGO_TKIP, 0, IEEE80211_CIPHER_TKIP},   {DOT11_CIPHER_ALGO_CCMP, 0, IEEE80211_CIPHER_AES_CCM},
             {DOT11_CIPHER_ALGO_BIP, 0, IEEE80211_CIPHER_AES_CMAC}, {WAPI_CIPHER_ALGO_SMS4, 0, IEEE80211_CIPHER_WAPI},
             {DOT11_CIPHER_ALGO_WPA_USE_GROUP, NDIS_STATUS_INVALID_DATA, 0}, {3, NDIS_STATUS_INVALID_DATA, 0}};
  for (const auto& m : map) {
    ULONG index = 0;
    EXPECT_EQ(PortMapCipherAlgorithm(m.algorithm, &index), m.result) << m.algorithm;
    // The index is compared only for mapped ciphers; for a refused one the test makes no promise
    // about the output value.
    if (m.result == 0) EXPECT_EQ(index, m.index) << m.algorithm;
  }
  // The name lookup covers more than the mapping: 0x100 has a name although PortMapCipherAlgorithm
  // refuses it. An unknown number gives a null pointer, which a caller that prints names has to
  // handle.
  EXPECT_STREQ(PortCipherAlgorithmName(0x100), "DOT11_CIPHER_ALGO_WPA_USE_GROUP");
  EXPECT_EQ(PortCipherAlgorithmName(3), nullptr);
  // WEP sets the key length of its direction (under open authentication, which WEP needs in the 802.11 core).
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
  // Parameter 0 is the unicast key length and 1 the multicast one, in bytes: WEP40 is 40 / 8 = 5
  // and WEP104 is 104 / 8 = 13. Plain WEP fixes no length; its row comes after the one that set
  // parameter 0 to 5, so reading 0 proves that the old length was reset.
  const struct {
    bool unicast;
    ULONG algorithm, param, length;
  } wep[] = {{true, DOT11_CIPHER_ALGO_WEP40, 0, 5}, {false, DOT11_CIPHER_ALGO_WEP104, 1, 13},
             {true, DOT11_CIPHER_ALGO_WEP, 0, 0}};
  for (const auto& w : wep) {
    ASSERT_EQ(PortSetEncryption(port_, w.unicast, w.algorithm), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wlan_get_rsn_cipher_param(vap_, w.param), w.length) << w.algorithm;
  }
  // The unicast setter clears the station's keys-pending mark; two ciphers are refused.
  Sta11SetKeysPending(port_, TRUE);
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  const ULONG ccmp = DOT11_CIPHER_ALGO_CCMP;
  EXPECT_EQ(Port11SetEnabledUnicastCipherAlgorithm(port_, &ccmp, 1), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(StaFromPort(port_)->KeysPending);
  const ULONG two[2] = {DOT11_CIPHER_ALGO_CCMP, DOT11_CIPHER_ALGO_TKIP};
  EXPECT_EQ(Port11SetEnabledUnicastCipherAlgorithm(port_, two, 2), NDIS_STATUS_INVALID_LENGTH);
}

TEST_F(PortSecurity, MulticastCipherListsHoldAtMostSixEntries) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  // bytesRead is 12 bytes of header plus 4 per entry: one entry gives 16, two give 20. An unknown
  // cipher is refused only after its entries were counted, hence 20 as well, while seven entries
  // are refused on the header alone, which leaves 12.
  const struct {
    std::vector<ULONG> entries;
    NDIS_STATUS result;
    ULONG bytesRead;
  } cases[] = {
      {{DOT11_CIPHER_ALGO_CCMP}, NDIS_STATUS_SUCCESS, 16},
      {{DOT11_CIPHER_ALGO_CCMP, DOT11_CIPHER_ALGO_TKIP}, NDIS_STATUS_SUCCESS, 20},
      {{DOT11_CIPHER_ALGO_CCMP, 3}, NDIS_STATUS_INVALID_DATA, 20},
      {std::vector<ULONG>(7, DOT11_CIPHER_ALGO_CCMP), NDIS_STATUS_INVALID_LENGTH, 12},
  };
  for (const auto& c : cases) {
    // Three words precede the entries: word 0 stays zero, words 1 and 2 both hold the count. With
    // two ciphers the vector has 5 words, the 20 bytes expected as read.
    std::vector<ULONG> list(3 + c.entries.size());
    list[1] = list[2] = (ULONG)c.entries.size();
    std::copy(c.entries.begin(), c.entries.end(), list.begin() + 3);
    ULONG read = 0;
    EXPECT_EQ(Port11SetMulticastCipherList(port_, list.data(), &read), c.result) << c.entries.size();
    EXPECT_EQ(read, c.bytesRead);
  }
}

TEST_F(PortSecurity, AGroupKeyWithIdZeroBecomesTheDefaultKeyUnlessItIsWep) {
  std::vector<UCHAR> ccmp(16, 0xC1), wep(5, 0x05);
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
  // Key id 2 is made the default while its slot is still empty. The WEP key then goes into slot 0
  // and the default has to stay 2.
  ASSERT_EQ(Port11SetCipherDefaultKeyID(port_, 2), NDIS_STATUS_SUCCESS);
  WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_WEP40, 0, wep);
  // The last argument selects the operation: FALSE installs the key, TRUE deletes it.
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  EXPECT_NE(vap_->iv_default_keys[0].wk_valid, 0u);
  EXPECT_EQ(vap_->iv_def_txkey, 2);
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  k = GroupKey(DOT11_CIPHER_ALGO_CCMP, 0, ccmp);
  // The pending mark is raised and the fast-transition marks are cleared before the key is set, so
  // the checks below can only be met by this one installation.
  Sta11SetKeysPending(port_, TRUE);
  StaFtClearInstalledMarks(StaFromPort(port_));
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_default_keys[0].wk_cipher->cip_cipher, (ULONG)IEEE80211_CIPHER_AES_CCM);
  // The default moved from 2 to 0 without a call to Port11SetCipherDefaultKeyID, unlike after the
  // WEP key with the same id above.
  EXPECT_EQ(vap_->iv_def_txkey, 0);
  EXPECT_FALSE(StaFromPort(port_)->KeysPending);
  EXPECT_TRUE(StaFtGtkInstalled(StaFromPort(port_))) << "the fast-transition state heard of the group key";
  // A group key must raise the group mark alone; otherwise the station would count its pairwise
  // key as present too.
  EXPECT_FALSE(StaFtPtkInstalled(StaFromPort(port_)));
  // Deleting it marks the station's keys pending again.
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_default_keys[0].wk_valid, 0u);
  EXPECT_TRUE(StaFromPort(port_)->KeysPending);
}

TEST_F(PortSecurity, WdiKeyRefusals) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
  // Declared ahead of the table because the records in it point into these vectors.
  std::vector<UCHAR> wep10(10, 0x0A), wep13(13, 0x0D), ccmp(16, 0xC1);
  // The broken CCMP records each start from a complete one and have a single thing changed. For
  // WEP the length decides: 10 bytes is neither 5 nor 13 and is refused, while 13 bytes under the
  // same algorithm and id is accepted.
  const struct {
    const char* what;
    WDI_CIPHER_KEY key;
    NDIS_STATUS result;
  } cases[] = {
      {"WEP of 10 bytes", GroupKey(DOT11_CIPHER_ALGO_WEP, 1, wep10), NDIS_STATUS_INVALID_DATA},
      {"WEP of 13 bytes", GroupKey(DOT11_CIPHER_ALGO_WEP, 1, wep13), NDIS_STATUS_SUCCESS},
      {"unsupported algorithm", GroupKey(0x80000001, 1, ccmp), NDIS_STATUS_INVALID_DATA},
      {"CCMP without its key", [&] {
         WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, ccmp);
         // CcmpKey and its length are still filled in. The Present bit alone decides whether they
         // count, so a pointer without its bit is no key.
         k.Present &= ~WDI_CIPHER_KEY_PRESENT_CCMP;
         return k;
       }(), NDIS_STATUS_INVALID_DATA},
      {"neither peer nor key id", [&] {
         WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, ccmp);
         // GroupKey never sets the peer bit, so without the key id nothing is left to say where
         // the key belongs.
         k.Present &= ~WDI_CIPHER_KEY_PRESENT_KEY_ID;
         return k;
       }(), NDIS_STATUS_INVALID_DATA},
      {"a pairwise key type without a peer", [&] {
         WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, ccmp);
         k.KeyType = 1;
         return k;
       }(), NDIS_STATUS_INVALID_DATA},
  };
  for (const auto& c : cases) EXPECT_EQ(Port11WdiSetCipherKey(port_, &c.key, FALSE), c.result) << c.what;
  // Default key ids run from 0 to 3, matching the slots the tests use; 4 is the first one refused.
  EXPECT_EQ(Port11SetCipherDefaultKeyID(port_, 4), NDIS_STATUS_INVALID_DATA);
}

// An integrity group key is AES-128 under key id 4 or 5: any other id or length is refused and leaves no key.
TEST_F(PortSecurity, AnIntegrityKeyNeedsIdFourOrFiveAndSixteenBytes) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> k16(16, 0xB1), k5(5, 0xB5), k32(32, 0xB3);
  // Each refused row has one fault: a wrong id with 16 bytes, or a valid id with a wrong length.
  // These refusals arrive as STATUS_INVALID_PARAMETER, not as the NDIS_STATUS_INVALID_DATA that
  // WdiKeyRefusals expects, so a caller cannot test for one code alone.
  const struct {
    const char* what;
    ULONG id;
    std::vector<UCHAR>* key;
    NDIS_STATUS result;
  } cases[] = {
      {"id 1", 1, &k16, STATUS_INVALID_PARAMETER},  {"id 6", 6, &k16, STATUS_INVALID_PARAMETER},
      {"5 bytes", 4, &k5, STATUS_INVALID_PARAMETER}, {"32 bytes", 5, &k32, STATUS_INVALID_PARAMETER},
      {"id 4, 16 bytes", 4, &k16, NDIS_STATUS_SUCCESS}, {"id 5, 16 bytes", 5, &k16, NDIS_STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    // Every row starts without an integrity key, so the validity check below speaks of this row's
    // call only.
    ieee80211_clear_igtk(vap_);
    WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_BIP, c.id, *c.key);
    EXPECT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), c.result) << c.what;
    EXPECT_EQ(vap_->iv_igtk.wk_valid != 0, c.result == NDIS_STATUS_SUCCESS) << c.what;
    if (c.result == NDIS_STATUS_SUCCESS) EXPECT_EQ(vap_->iv_igtk.wk_keyix, c.id) << c.what;
  }
}

TEST_F(PortSecurity, TheDefaultWepKeyAlsoServesAsTheAccessPointsPairwiseKey) {
  // The copy needs an access point to be made for, so the BSS node has to exist before the key is
  // set.
  Associate();
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> wep(13, 0x0D);
  WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_WEP104, 1, wep);
  g_keySets.clear();
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  // The key itself, then its copy for the access point: transmit, not group.
  ASSERT_EQ(g_keySets.size(), 2u);
  // Only the two masked flags are compared; other flags on the copy may vary without failing the
  // test.
  EXPECT_EQ(g_keySets[1].flags & (KEY_FLAG_TX | KEY_FLAG_GROUP), KEY_FLAG_TX);
  EXPECT_EQ(std::memcmp(g_keySets[1].mac, kAp, 6), 0);
  EXPECT_EQ(g_keySets[1].cipher, (ULONG)IEEE80211_CIPHER_WEP);
  // Choosing it as the default key installs the copy again.
  g_keySets.clear();
  ASSERT_EQ(Port11SetCipherDefaultKeyID(port_, 1), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(g_keySets.size(), 1u);
  EXPECT_EQ(std::memcmp(g_keySets[0].mac, kAp, 6), 0);
  // An empty slot, or the vap's mark in the group-key path, installs nothing.
  g_keySets.clear();
  // Nothing is checked right after this call. The count of one further down covers both steps: had
  // choosing the empty slot installed anything, it would be 2.
  ASSERT_EQ(Port11SetCipherDefaultKeyID(port_, 3), NDIS_STATUS_SUCCESS);
  vap_->iv_key_handling |= IEEE80211_KEYH_NO_WEP_PEER_COPY;
  k.KeyId = 2;
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_keySets.size(), 1u) << "only the group key itself";
  // CCMP keys get no copy.
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> ccmp(16, 0xC1);
  k = GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, ccmp);
  g_keySets.clear();
  ASSERT_EQ(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Port11SetCipherDefaultKeyID(port_, 1), NDIS_STATUS_SUCCESS);
  // One installation for both calls: setting the CCMP key records itself, and choosing it as the
  // default adds nothing, whereas the same choice with WEP above recorded a copy.
  EXPECT_EQ(g_keySets.size(), 1u);
}

// A station keeps pairwise keys for its access point only: a WEP key for any other peer is refused without that
// peer being entered in the station's node table.
TEST_F(PortSecurity, AStationsPairwiseKeyForAStrangerLeavesNoNodeBehind) {
  Associate();
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_80211_OPEN), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> wep(13, 0x0D);
  WDI_CIPHER_KEY k = GroupKey(DOT11_CIPHER_ALGO_WEP104, 0, wep);
  // Turns the group record into a pairwise one: the peer bit replaces the key id bit, and the
  // direction and key type below follow. The address itself is filled in after that.
  k.Present = (k.Present & ~WDI_CIPHER_KEY_PRESENT_KEY_ID) | WDI_CIPHER_KEY_PRESENT_PEER;
  k.Direction = 3;
  k.KeyType = 1;
  const UCHAR stranger[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x99};
  std::memcpy(k.PeerMacAddress, stranger, 6);
  // Only failure is required here, not a particular status; what matters is that the lookup below
  // finds no node for the address.
  EXPECT_NE(Port11WdiSetCipherKey(port_, &k, FALSE), NDIS_STATUS_SUCCESS);
  ieee80211_node* ni = ieee80211_find_node(&vap_->iv_ic->ic_sta, stranger);
  EXPECT_EQ(ni, nullptr);
  ieee80211_free_node(ni);
}

// One NDIS key-mapping entry: the fixed part and the algorithm's key bytes.
std::vector<UCHAR> MappingEntry(const UCHAR* peer, ULONG algorithm, bool remove, ULONG keyLength) {
  std::vector<UCHAR> body;
  if (algorithm == DOT11_CIPHER_ALGO_CCMP) {
    // The CCMP body has 12 bytes ahead of the key: the packet number in 0 to 5, filler in 6 and 7,
    // and the key length as a little-endian word in 8 to 11. A 16-byte key makes a body of 28 and
    // an entry of 48 bytes.
    body.assign(12 + keyLength, 0x5A);
    for (int i = 0; i < 6; i++) body[i] = (UCHAR)(i + 1);  // packet number
    body[8] = (UCHAR)keyLength;
    body[9] = body[10] = body[11] = 0;
  } else {
    body.assign(keyLength, 0x3C);
  }
  std::vector<UCHAR> e(20 + body.size(), 0);  // sized once: the header, then the key body
  std::memcpy(e.data(), peer, 6);
  std::memcpy(e.data() + 8, &algorithm, 4);
  e[12] = 3;  // both directions
  e[16] = remove ? 1 : 0;
  // This is the size of the whole body, not of the key: 28 for a 16-byte CCMP key. Only the low
  // byte of the field is written, so a body has to stay below 256 bytes.
  e[18] = (UCHAR)body.size();
  std::memcpy(e.data() + 20, body.data(), body.size());
  return e;
}

TEST_F(PortSecurity, KeyMappingKeysAreInstalledForTheAccessPointAndTrailingBytesRefused) {
  Associate();
  const UCHAR zero[6] = {};
  std::vector<UCHAR> keys = MappingEntry(zero, DOT11_CIPHER_ALGO_CCMP, false, 16);
  // The entry is 48 bytes and grows to 58. The ten left over are fewer than the 20 of an entry's
  // fixed part, so they cannot be another entry.
  keys.resize(keys.size() + 10, 0);
  Sta11SetKeysPending(port_, TRUE);
  // The refusal does not undo the entries already processed, so INVALID_DATA from this call must
  // not be read as nothing having changed.
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, keys.data(), (ULONG)keys.size()), NDIS_STATUS_INVALID_DATA);
  // The entry before the trailing bytes was installed, for the access point the zero address names.
  ieee80211_node* ap = ieee80211_find_node(&vap_->iv_ic->ic_sta, kAp);
  ASSERT_NE(ap, nullptr);
  EXPECT_NE(ap->ni_ucastkey.wk_valid, 0u);
  // The packet number bytes 1, 2, 3, 4, 5, 6 are taken with the lowest first, which gives
  // 0x060504030201. Read in the other order the receive counter would start at a wrong value.
  EXPECT_EQ(ap->ni_ucastkey.wk_keyrsc[0], 0x060504030201ull);
  ieee80211_free_node(ap);
  EXPECT_FALSE(StaFromPort(port_)->KeysPending);
  // A delete entry removes it and marks the keys pending.
  std::vector<UCHAR> del = MappingEntry(kAp, DOT11_CIPHER_ALGO_CCMP, true, 16);
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, del.data(), (ULONG)del.size()), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(StaFromPort(port_)->KeysPending);
  // Refusals: nothing, an entry longer than the rest, safe mode.
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, del.data(), 0), NDIS_STATUS_INVALID_DATA);
  // One byte short: the entry claims a body of 28, but only 47 - 20 = 27 bytes follow the fixed
  // part.
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, del.data(), (ULONG)del.size() - 1), NDIS_STATUS_INVALID_DATA);
  // A well-formed array is answered 0 even when an entry's key is refused (a WEP key of 10 bytes): nothing is
  // installed for it.
  std::vector<UCHAR> wep = MappingEntry(kAp, DOT11_CIPHER_ALGO_WEP, false, 10);
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, wep.data(), (ULONG)wep.size()), NDIS_STATUS_SUCCESS);
  ap = ieee80211_find_node(&vap_->iv_ic->ic_sta, kAp);
  ASSERT_NE(ap, nullptr);
  // The delete entry above emptied this slot, so 0 here shows that the refused WEP key did not
  // fill it.
  EXPECT_EQ(ap->ni_ucastkey.wk_valid, 0u);
  ieee80211_free_node(ap);
  // The buffer below is the delete entry that was accepted earlier, so safe mode is the only
  // reason left for refusing it.
  wlan_set_param(vap_, IEEE80211_SAFE_MODE, 1);
  EXPECT_EQ(Port11SetCipherKeyMappingKey(port_, del.data(), (ULONG)del.size()), NDIS_STATUS_INVALID_DEVICE_STATE);
}

TEST_F(PortSecurity, MgmtFrameProtectionSetsTheCapabilities) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  // In the RSN capabilities 0x80 means that management frame protection is supported and 0x40 that
  // it is required. Setting 1 yields 0x80 alone, and setting 0 has to clear both bits, hence the
  // mask 0xC0 below.
  EXPECT_EQ(Port11SetMgmtFrameProtectionLater(port_, 1), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_rsn_cipher_param(vap_, 4) & 0x80, 0x80u);
  EXPECT_EQ(vap_->iv_rsn.rsn_param2, 0x80u);
  EXPECT_EQ(Port11SetMgmtFrameProtectionLater(port_, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_rsn_cipher_param(vap_, 4) & 0xC0, 0u);
  // Only a station port with a vap takes it.
  PMP_PORT client = vk::ports_test::AddPort(Adapter(), 1, WFDCLIENT_PORT);
  EXPECT_EQ(Port11SetMgmtFrameProtectionLater(client, 1), NDIS_STATUS_NOT_SUPPORTED);
  vk::ports_test::RemovePort(Adapter(), client);
  PMP_PORT ap = vk::ports_test::AddPort(Adapter(), 1, EXTAP_PORT);
  EXPECT_EQ(Port11SetMgmtFrameProtectionLater(ap, 1), NDIS_STATUS_NOT_SUPPORTED);
  ieee80211_vap* apVap = ap->Vap;
  // The same port answers NOT_SUPPORTED with a vap and DEVICE_FAILED without one, so the vap is
  // checked before the port type. The pointer is put back before RemovePort gets the port.
  ap->Vap = nullptr;
  EXPECT_EQ(Port11SetMgmtFrameProtectionLater(ap, 1), NDIS_STATUS_DEVICE_FAILED);
  ap->Vap = apVap;
  vk::ports_test::RemovePort(Adapter(), ap);
}

TEST_F(PortSecurity, AssociationResultIsIndicatedOncePerAttempt) {
  PMP_PORT_ASSOC_ATTEMPT attempt = &port_->AssocAttempt;
  ASSERT_NE(attempt, nullptr);
  // ResultIndicated is the latch: the first result sends the indication and sets it, and later
  // results stay silent until it is cleared for a new attempt.
  attempt->ResultIndicated = FALSE;
  attempt->Header.TransactionId = 77;
  Port11IndicateAssociationResult(port_, NDIS_STATUS_SUCCESS, FALSE);
  // This call differs from the first in status and kind, yet adds no indication; the entry checked
  // below is still the successful connect.
  Port11IndicateAssociationResult(port_, NDIS_STATUS_FAILURE, TRUE);
  ASSERT_EQ(wdi_->Indications().size(), 1u);
  EXPECT_EQ(wdi_->Indications()[0].code, NDIS_STATUS_WDI_INDICATION_CONNECT_COMPLETE);
  EXPECT_EQ(wdi_->Indications()[0].header.TransactionId, 77u);
  EXPECT_EQ(wdi_->Indications()[0].header.PortId, port_->PortNumber);
  // The next attempt, a roam, is indicated as such.
  attempt->ResultIndicated = FALSE;
  // The last argument picks the indication, ROAM_COMPLETE for TRUE and CONNECT_COMPLETE for FALSE,
  // and the status travels in the message header.
  Port11IndicateAssociationResult(port_, NDIS_STATUS_FAILURE, TRUE);
  ASSERT_EQ(wdi_->Indications().size(), 2u);
  EXPECT_EQ(wdi_->Indications()[1].code, NDIS_STATUS_WDI_INDICATION_ROAM_COMPLETE);
  EXPECT_EQ(wdi_->Indications()[1].header.Status, NDIS_STATUS_FAILURE);
}

TEST_F(PortSecurity, MicFailureNamesTheTransmitterAndThePort) {
  // Port 2 is used rather than the fixture's port 0, so an indication sent under a fixed or
  // default port id would be noticed.
  PMP_PORT second = vk::ports_test::AddPort(Adapter(), 2);
  UCHAR header[24] = {};
  const UCHAR ta[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  // In an 802.11 header the transmitter is address 2: 2 bytes of frame control, 2 of duration and
  // 6 of address 1 put it at offset 10.
  std::memcpy(header + 10, ta, 6);
  Port11WdiIndicateMicFail(second, header, 1, TRUE);
  ASSERT_EQ(wdi_->Indications().size(), 1u);
  const auto seen = wdi_->Indications()[0];
  EXPECT_EQ(seen.code, NDIS_STATUS_WDI_INDICATION_TKIP_MIC_FAILURE);
  EXPECT_EQ(seen.header.PortId, 2u);
  WDI_TKIP_MIC_FAILURE_PARAMETERS parsed{};
  ASSERT_EQ(WdiParseMessage(WDI_MSG_INDICATION_TKIP_MIC_FAILURE, (ULONG)seen.body.size(), seen.body.data(),
                            &WdiDriverAllocator, &parsed),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(parsed.KeyId, 1u);
  EXPECT_EQ(std::memcmp(parsed.PeerMacAddress, ta, 6), 0);
  EXPECT_EQ(parsed.DefaultKey, 1);
  // The parser was given the allocator for whatever it had to allocate, so the parsed structure is
  // released through the same allocator.
  WdiCleanupMessage(WDI_MSG_INDICATION_TKIP_MIC_FAILURE, &WdiDriverAllocator, &parsed);
  vk::ports_test::RemovePort(Adapter(), second);
}

TEST_F(PortSecurity, ExclusionAndExemptions) {
  EXPECT_EQ(Port11SetExcludeUnencrypted(port_, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_param(vap_, 36), 1u);
  // This flag overrides the request: the setter still answers success, but the vap's parameter
  // ends at 0 instead of 1. A caller cannot learn from the status whether unencrypted frames are
  // excluded.
  vap_->iv_ic->ic_nodrop_unencrypted = 1;
  EXPECT_EQ(Port11SetExcludeUnencrypted(port_, TRUE), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wlan_get_param(vap_, 36), 0u);
  vap_->iv_ic->ic_nodrop_unencrypted = 0;
  // The function is told a count and no byte size, so the buffer really holds all five entries,
  // including for the call that is refused.
  std::vector<UCHAR> list(IEEE80211_EXEMPT_SIZE * 5, 0);
  EXPECT_EQ(Port11SetPrivacyExemptionList(port_, list.data(), 5), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(Port11SetPrivacyExemptionList(port_, list.data(), 1), NDIS_STATUS_SUCCESS);
}

// The platform's key properties: keys are set in the list's order and the first refusal ends the walk, keeping
// the keys before it; deletes and the default key id reach the same vap; a vap in safe mode refuses every key.
constexpr ULONG kAddKeysOid = 0xE440001D, kDeleteKeysOid = 0xE440001E, kDefaultKeyOid = 0xE440001F;

TEST_F(PortSecurity, KeyPropertiesSetKeysInOrderUntilOneFails) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> a(16, 0xA1), b(16, 0xB2), c(16, 0xC3);
  WDI_CIPHER_KEY keys[3] = {GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, a), GroupKey(DOT11_CIPHER_ALGO_CCMP, 2, b),
                            GroupKey(DOT11_CIPHER_ALGO_CCMP, 3, c)};
  keys[1].KeyType = 1;  // pairwise without a peer: refused
  WDI_CIPHER_KEYS_PARAMETERS list{keys, 3};
  // The whole message gets the status of the key that failed. It does not say how many keys were
  // set before it; here slot 1 is filled and slots 2 and 3 are not.
  EXPECT_EQ(wdi_->SendMessage(kAddKeysOid, 0, &list).status, NDIS_STATUS_INVALID_DATA);
  EXPECT_NE(vap_->iv_default_keys[1].wk_valid, 0u);
  EXPECT_EQ(vap_->iv_default_keys[2].wk_valid, 0u);
  EXPECT_EQ(vap_->iv_default_keys[3].wk_valid, 0u) << "not tried after the refusal";

  WDI_DEFAULT_KEY_ID_PARAMETERS def{0, 1, {}};
  EXPECT_EQ(wdi_->SendMessage(kDefaultKeyOid, 0, &def).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_def_txkey, 1);
  WDI_CIPHER_KEYS_PARAMETERS del{keys, 1};
  EXPECT_EQ(wdi_->SendMessage(kDeleteKeysOid, 0, &del).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_default_keys[1].wk_valid, 0u);
  // An empty list is no error: there is nothing to walk, so the property answers success.
  WDI_CIPHER_KEYS_PARAMETERS empty{nullptr, 0};
  EXPECT_EQ(wdi_->SendMessage(kAddKeysOid, 0, &empty).status, NDIS_STATUS_SUCCESS);

  // Safe mode: the keys are the host's, the platform's are refused and nothing is set.
  ASSERT_EQ(wlan_set_param(vap_, IEEE80211_SAFE_MODE, 1), 0);
  g_keySets.clear();
  // The record in this list is the first key from above, which was added without complaint, so the
  // refusal can only come from safe mode.
  EXPECT_EQ(wdi_->SendMessage(kAddKeysOid, 0, &del).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(vap_->iv_default_keys[1].wk_valid, 0u);
  EXPECT_TRUE(g_keySets.empty());
  ASSERT_EQ(wlan_set_param(vap_, IEEE80211_SAFE_MODE, 0), 0);
}

// A delete list is walked whole: a key that is gone already (never set, or its peer left) is reported, but the
// keys behind it are still removed rather than left installed after the platform asked for them to go.
TEST_F(PortSecurity, ADeleteListRemovesEveryKeyItCanEvenPastOneThatIsGone) {
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  std::vector<UCHAR> a(16, 0xA1), b(16, 0xB2);
  WDI_CIPHER_KEY keys[3] = {GroupKey(DOT11_CIPHER_ALGO_CCMP, 3, a), GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, a),
                            GroupKey(DOT11_CIPHER_ALGO_CCMP, 2, b)};
  // Skips keys[0], so ids 1 and 2 are installed and id 3 is not. The delete list then starts with
  // the missing key, and the other two are reached only if the walk goes on past it.
  WDI_CIPHER_KEYS_PARAMETERS add{keys + 1, 2};
  ASSERT_EQ(wdi_->SendMessage(kAddKeysOid, 0, &add).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(vap_->iv_default_keys[3].wk_valid, 0u);
  WDI_CIPHER_KEYS_PARAMETERS del{keys, 3};
  // A failure here does not mean that the keys are still installed, in contrast to the add list,
  // whose walk ends at the first refusal.
  EXPECT_NE(wdi_->SendMessage(kDeleteKeysOid, 0, &del).status, NDIS_STATUS_SUCCESS) << "key 3 was never set";
  EXPECT_EQ(vap_->iv_default_keys[1].wk_valid, 0u);
  EXPECT_EQ(vap_->iv_default_keys[2].wk_valid, 0u);
}

// The refusals of the key properties: no port, no vap (the delete reads its message first), an unreadable message.
TEST_F(PortSecurity, KeyPropertyRefusals) {
  std::vector<UCHAR> a(16, 0xA1);
  WDI_CIPHER_KEY key = GroupKey(DOT11_CIPHER_ALGO_CCMP, 1, a);
  WDI_CIPHER_KEYS_PARAMETERS list{&key, 1};
  WDI_DEFAULT_KEY_ID_PARAMETERS def{0, 1, {}};
  // Read as little-endian words this is type 0x32 with a length of 0x40, or 64 bytes, and just one
  // byte follows.
  const std::vector<uint8_t> garbage = {0x32, 0x00, 0x40, 0x00, 0x01};  // a TLV longer than the body
  for (ULONG oid : {kAddKeysOid, kDeleteKeysOid, kDefaultKeyOid})
    EXPECT_EQ(wdi_->SendMessage(oid, 3, oid == kDefaultKeyOid ? (const void*)&def : &list).status,
              NDIS_STATUS_INVALID_PORT)
        << std::hex << oid;
  ieee80211_vap* vap = port_->Vap;
  port_->Vap = nullptr;
  EXPECT_EQ(wdi_->SendMessage(kAddKeysOid, 0, &list).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(wdi_->SendMessage(kDeleteKeysOid, 0, &list).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(wdi_->SendMessage(kDefaultKeyOid, 0, &def).status, NDIS_STATUS_INVALID_DEVICE_STATE);
  // Send passes the raw bytes on, while SendMessage takes a parameter structure. Both statuses are
  // kept and the vap is put back before they are judged.
  const NDIS_STATUS parseAdd = wdi_->Send(kAddKeysOid, 0, garbage).status;
  const NDIS_STATUS parseDelete = wdi_->Send(kDeleteKeysOid, 0, garbage).status;
  port_->Vap = vap;
  EXPECT_EQ(parseAdd, NDIS_STATUS_INVALID_DEVICE_STATE) << "the vap is looked at first";
  EXPECT_NE(parseDelete, NDIS_STATUS_SUCCESS);
  // With a readable message and no vap the delete answered INVALID_DEVICE_STATE above; any other
  // failure here shows that it parses before it looks at the vap.
  EXPECT_NE(parseDelete, NDIS_STATUS_INVALID_DEVICE_STATE) << "the parse failure wins";
}

// The key records the platform's supplicant plumbs after its handshakes are the ones the add-keys property
// installs: the pairwise key for the access point (transmit and receive), the group key under its id, the
// integrity key as the vap's BIP key.
TEST_F(PortSecurity, TheSupplicantsKeyRecordsInstallThroughTheAddKeysProperty) {
  Associate();
  ASSERT_EQ(SetAuth(DOT11_AUTH_ALGO_RSNA_PSK), NDIS_STATUS_SUCCESS);
  vk::host::KeyPlumbing plumb = vk::host::WdiKeyPlumbing(*wdi_, 0);
  vk::air::Mac bssid;
  std::copy(kAp, kAp + 6, bssid.begin());
  const vk::air::Bytes tk(16, 0x7C);
  const vk::air::GroupKey gtk{2, vk::air::Bytes(16, 0x6B), 5};
  WDI_CIPHER_KEY pairwise = vk::host::PairwiseKeyRecord(bssid, tk), group = vk::host::GroupKeyRecord(gtk);
  // Each plumb call below carries one record, so entry 0 of the list is the pairwise key and entry
  // 1 the group key.
  g_keySets.clear();
  ASSERT_EQ(plumb({&pairwise, 1}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(plumb({&group, 1}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(g_keySets.size(), 2u);
  EXPECT_EQ(std::memcmp(g_keySets[0].mac, kAp, 6), 0);
  // The group flag is part of the mask so that its absence is checked too; a pairwise key that
  // carried it would fail here.
  EXPECT_EQ(g_keySets[0].flags & (KEY_FLAG_TX | KEY_FLAG_RX | KEY_FLAG_GROUP), KEY_FLAG_TX | KEY_FLAG_RX);
  EXPECT_EQ(g_keySets[0].cipher, (ULONG)IEEE80211_CIPHER_AES_CCM);
  EXPECT_NE(g_keySets[1].flags & KEY_FLAG_GROUP, 0u);
  // The slot is the id given in gtk, 2.
  EXPECT_NE(vap_->iv_default_keys[2].wk_valid, 0u);
  const vk::air::GroupKey igtk{4, vk::air::Bytes(16, 0x1C), 3};
  WDI_CIPHER_KEY integrity = vk::host::IntegrityKeyRecord(igtk);
  EXPECT_EQ(plumb({&integrity, 1}), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(vap_->iv_igtk.wk_keyix, 4) << "the integrity key is the vap's own";
  // Checking the first key byte as well as the index shows that the material arrived, not just the
  // id.
  EXPECT_EQ(vap_->iv_igtk.wk_key[0], 0x1C);
}

}  // namespace
