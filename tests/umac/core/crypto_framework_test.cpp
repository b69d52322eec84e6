// Cipher framework: registration, the key life cycle with its software fall-back, and the frame paths.
#include "tests/umac/core/cipher_fixture.h"
#include "tests/umac/core/key_world.h"
#include "umac/core/ccmp.h"
#include "umac/core/wep.h"

namespace core80211_test {
namespace {

using Crypto = KeyWorld;

TEST_F(Crypto, RegistrationKeepsTheFirstTemplateOfAnId) {
  EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_AES_CCM], &ieee80211_cipher_ccmp);
  EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_NONE], &ieee80211_cipher_none);
  // A cipher id can lie within the table and still have no template, so a lookup must expect null
  // here.
  EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_AES_OCB], nullptr);
  // The copy has the same id but another address, and that is enough to count as a different
  // template: the slot keeps the first one and the attempt is logged.
  ieee80211_cipher other = ieee80211_cipher_ccmp;
  other.cip_name = "OTHER";
  ieee80211_crypto_register(ic, &other);
  EXPECT_EQ(ic->ic_ciphers[IEEE80211_CIPHER_AES_CCM], &ieee80211_cipher_ccmp);
  EXPECT_EQ(LinesWith("Cipher OTHER registered with a different template."), 1);
  ieee80211_crypto_register(ic, &ieee80211_cipher_ccmp);  // the same template again: silent
  EXPECT_EQ(LinesWith("registered with a different template"), 1);
  // 8 is the first id past the end of the table, so it has to be refused before it is used as an
  // index.
  other.cip_cipher = 8;
  ieee80211_crypto_register(ic, &other);
  EXPECT_EQ(LinesWith("Cipher OTHER has an invalid cipher index 8."), 1);
  ieee80211_crypto_register(ic, nullptr);
  EXPECT_EQ(LinesWith("cip is NULL."), 1);
  EXPECT_EQ(ieee80211_crypto_cipher_supported(ic, IEEE80211_CIPHER_WAPI), 1);
  EXPECT_EQ(ieee80211_crypto_cipher_supported(ic, 8), 0);
  EXPECT_EQ(ieee80211_cipher_to_capability(IEEE80211_CIPHER_WAPI), 0x40000u);
  EXPECT_EQ(ieee80211_cipher_to_capability(IEEE80211_CIPHER_AES_CMAC), 0u);
}

TEST_F(Crypto, FreshVapKeysAreOnTheNoneCipher) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  EXPECT_EQ(vap->iv_def_txkey, 0);
  for (const ieee80211_key& k : vap->iv_default_keys) {
    EXPECT_EQ(k.wk_cipher, &ieee80211_cipher_none);
    // The none cipher has no context of its own; its private pointer is simply the vap.
    EXPECT_EQ(k.wk_private, vap);
    // 0xFFFF marks a key without a target index.
    EXPECT_EQ(k.wk_keyix, 0xFFFF);
    EXPECT_EQ(k.wk_flags, 0x0003);
    EXPECT_EQ(k.wk_valid, 0u);
  }
}

TEST_F(Crypto, NewKeyIdsOutsideTheTableAndTheIntegrityKey) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  ieee80211_key* k = &vap->iv_default_keys[0];
  // The whole record is saved because the integrity key call reports success while leaving every
  // byte of the key alone.
  ieee80211_key before = *k;
  EXPECT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CMAC, KEY_FLAG_RX, k), 1);
  EXPECT_EQ(std::memcmp(&before, k, sizeof(before)), 0);
  // An id outside the table is counted as a bad cipher.
  EXPECT_EQ(_ieee80211_crypto_newkey(vap, 8, KEY_FLAG_RX, k), 0);
  EXPECT_EQ(vap->iv_crypto_stats.is_crypto_badcipher, 1u);
  EXPECT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_OCB, KEY_FLAG_RX, k), 0);  // no template
}

TEST_F(Crypto, NewKeyFallsBackToSoftwareAndFailsWithoutATargetIndex) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA, IEEE80211_C_TKIP | IEEE80211_C_WEP);  // no CCMP capability
  ieee80211_key* k = &vap->iv_default_keys[1];
  target.next_index = 0xFFFF;
  EXPECT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, KEY_FLAG_RX | KEY_FLAG_SW_ENCRYPT | 0x400, k), 0);
  // Both software bits were added on the way and stay on the key even though the call returned 0.
  EXPECT_EQ(k->wk_flags & 0x0110, 0x0110);
  EXPECT_EQ(k->wk_flags & 0x400, 0);  // bits above 7 never come from the caller
  EXPECT_EQ(vap->iv_crypto_stats.is_crypto_keyfail, 1u);
  EXPECT_EQ(LinesWith("Unable to setup cipher AES-CCM."), 1);
  EXPECT_EQ(LinesWith("No h/w support for cipher AES-CCM, falling back to s/w"), 1);
}

TEST_F(Crypto, NewKeyWithoutATargetIndexRetriesInSoftware) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  ieee80211_key* k = &vap->iv_default_keys[1];
  target.next_index = 0xFFFF;
  EXPECT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_TKIP, KEY_FLAG_RX, k), 0);
  EXPECT_EQ(vap->iv_crypto_stats.is_crypto_swfallback, 1u);
  EXPECT_EQ(k->wk_flags, KEY_FLAG_RX | 0x0110 | 0x0220);
  // The first request is for hardware; when it yields no index the software bits are added and the
  // target is asked once more, which fails too because next_index is still 0xFFFF.
  EXPECT_EQ(target.allocs, 2);
}

TEST_F(Crypto, SameCipherAndFlagsKeepTheContextAndIndex) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  ieee80211_key* k = &vap->iv_default_keys[2];
  ASSERT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, KEY_FLAG_RX, k), 1);
  void* ctx = k->wk_private;
  USHORT ix = k->wk_keyix;
  EXPECT_EQ(ix, 10);
  ASSERT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, KEY_FLAG_RX, k), 1);
  EXPECT_EQ(k->wk_private, ctx);
  EXPECT_EQ(k->wk_keyix, ix);
  // The second call with equal cipher and flags reuses the binding, so the target is not asked for
  // another index.
  EXPECT_EQ(target.allocs, 1);
  // Other flags attach a new context.
  ASSERT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, KEY_FLAG_RX | KEY_FLAG_TX, k), 1);
  EXPECT_EQ(k->wk_cipher, &ieee80211_cipher_ccmp);
}

TEST_F(Crypto, DeleteOfAnInvalidOrPerStationSoftwareKeyTouchesNothing) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  ieee80211_key* k = &vap->iv_default_keys[0];
  // The key was never set, so it is not valid; deleting it counts as success without a call to the
  // target.
  EXPECT_EQ(_ieee80211_crypto_delkey(vap, k, nullptr), 1);
  EXPECT_EQ(target.deletes, 0);
  ASSERT_EQ(_ieee80211_crypto_newkey(vap, IEEE80211_CIPHER_AES_CCM, KEY_FLAG_RX | KEY_FLAG_SW_PERSTA, k), 1);
  k->wk_keyix = 4;
  k->wk_keylen = 16;
  ASSERT_EQ(_ieee80211_crypto_setkey(vap, k, nullptr, nullptr), 1);
  EXPECT_EQ(target.sets, 0);  // a per-station software key with index 4 or more stays on the host
  EXPECT_EQ(_ieee80211_crypto_delkey(vap, k, nullptr), 1);
  // The delete reports success but the key stays valid, because a key kept on the host is left
  // alone here.
  EXPECT_EQ(k->wk_valid, 1u);
  EXPECT_EQ(target.deletes, 0);
  k->wk_keyix = 11;
  // Without the per-station flag, and with index 11, the same key now counts as one the target
  // holds, so the delete goes through.
  k->wk_flags &= ~KEY_FLAG_SW_PERSTA;
  // Even when the target answers 0 the host side is cleared: the delete returns 1, the key turns
  // invalid and its index goes back to 0xFFFF.
  target.delete_result = 0;
  EXPECT_EQ(_ieee80211_crypto_delkey(vap, k, nullptr), 1);
  EXPECT_EQ(k->wk_valid, 0u);
  EXPECT_EQ(k->wk_keyix, 0xFFFF);
  EXPECT_EQ(vap->iv_crypto_stats.is_crypto_delkey, 1u);
  EXPECT_EQ(k->wk_cipher, &ieee80211_cipher_ccmp);  // template and context stay bound
}

TEST_F(Crypto, GroupFrameWithoutADefaultTransmitKeyIsNotProtected) {
  ieee80211_vap* vap = Vap(IEEE80211_M_HOSTAP);
  vap->iv_flags |= IEEE80211_F_PRIVACY;
  // A group frame is protected with the vap's default transmit key, and 0xFFFF says that none is
  // chosen; the log prints it as 65535.
  vap->iv_def_txkey = 0xFFFF;
  std::vector<UCHAR> frame = cipher_test::Concat(cipher_test::DataHeader(0xD0, 0x40), cipher_test::Payload(10));
  frame[4] = 0xFF;  // group address 1
  cipher_test::Frame f(frame);
  EXPECT_EQ(ieee80211_crypto_encap(vap->iv_bss, f.buf()), nullptr);
  EXPECT_EQ(vap->iv_crypto_stats.is_tx_nodefkey, 1u);
  EXPECT_EQ(LinesWith("No default transmit key, deftxkey=65535"), 1);
  vap->iv_flags &= ~IEEE80211_F_PRIVACY;
  EXPECT_EQ(ieee80211_crypto_encap(vap->iv_bss, f.buf()), nullptr);
  // The default key is still missing, but with privacy off the call ends with this message
  // instead.
  EXPECT_EQ(LinesWith("Privacy not enabled on vap."), 1);
}

TEST_F(Crypto, ShortReceivedFramesCountTooShortInTheirDirection) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  vap->iv_flags |= IEEE80211_F_PRIVACY;
  // A frame needs its header plus 8 bytes of WEP overhead, 4 of IV and key id and 4 of checksum,
  // so with a 24-byte header 31 is one byte short. The last two cases have enough bytes but a bad
  // header length: 38 leaves only 2 bytes after it, and 20 is less than the smallest data header.
  struct Case {
    size_t len;
    bool group;
    int hdrlen;
  } cases[] = {{31, false, 24}, {31, true, 24}, {26, false, 24}, {12, true, 24}, {40, false, 38}, {40, false, 20}};
  // Slot 0 counts unicast and slot 1 group frames. Both are compared after each case, so a count
  // in the wrong direction shows at once.
  ULONGLONG counted[2] = {0, 0};
  for (const Case& c : cases) {
    std::vector<UCHAR> frame(c.len, 0);
    frame[0] = 0x08;
    frame[1] = 0x41;
    if (c.group) frame[4] = 0x01;
    // No head or tail room, so the buffer ends exactly where the frame does.
    cipher_test::Frame f(frame, 0, 0);
    EXPECT_EQ(ieee80211_crypto_decap(vap->iv_bss, f.buf(), c.hdrlen, nullptr), nullptr) << c.len;
    ++counted[c.group ? 1 : 0];
    EXPECT_EQ(vap->iv_rx_stats[0][IEEE80211_RXS_TOO_SHORT], counted[0]) << c.len;
    EXPECT_EQ(vap->iv_rx_stats[1][IEEE80211_RXS_TOO_SHORT], counted[1]) << c.len;
  }
  EXPECT_GE(LinesWith("WEP data frame too short, len=31."), 2);
  // Privacy off: counted on the vap and the node, nothing read.
  vap->iv_flags &= ~IEEE80211_F_PRIVACY;
  cipher_test::Frame f(std::vector<UCHAR>(40, 0), 0, 0);
  EXPECT_EQ(ieee80211_crypto_decap(vap->iv_bss, f.buf(), 24, nullptr), nullptr);
  EXPECT_EQ(vap->iv_rx_noprivacy, 1u);
  EXPECT_EQ(vap->iv_bss->ni_stats.ns_rx_noprivacy, 1u);
}

TEST_F(Crypto, FrameShorterThanItsCiphersHeaderAndTrailerIsDroppedBeforeDecapsulation) {
  ieee80211_vap* vap = Vap(IEEE80211_M_STA);
  vap->iv_flags |= IEEE80211_F_PRIVACY;
  wlan_key_request req = Request(IEEE80211_CIPHER_AES_CCM, 1, nullptr);
  vap->iv_rsn.rsn_mcastcipherset = 0x8;
  ASSERT_EQ(wlan_set_key(vap, 0, &req), STATUS_SUCCESS);
  // 24 header + 8 CCMP header + 7 bytes: the 8-byte MIC cannot be there.
  std::vector<UCHAR> frame(39, 0);
  frame[0] = 0x08;
  frame[1] = 0x41;
  frame[24 + 3] = 0x20;  // extended IV, key id 0
  cipher_test::Frame f(frame, 0, 0);
  // The 39 bytes pass the general minimum of 24 + 8 = 32, but CCMP needs 24 + 8 + 8 = 40, so the
  // drop has to come from the check against the key's own cipher.
  EXPECT_EQ(ieee80211_crypto_decap(vap->iv_bss, f.buf(), 24, nullptr), nullptr);
  EXPECT_EQ(vap->iv_rx_stats[0][IEEE80211_RXS_TOO_SHORT], 1u);
  EXPECT_EQ(vap->iv_rx_stats[0][IEEE80211_RXS_CCMP_FORMAT], 0u);  // the cipher never saw it
}

TEST_F(Crypto, HeaderSizes) {
  struct Case {
    UCHAR fc0, fc1;
    // The base is 24 bytes. QoS data (0x88) adds 2 and both DS bits (0x03) add a 6-byte fourth
    // address, so together they give 32; the protected bit 0x40 adds nothing.
    int size;
  } cases[] = {{0x08, 0x00, 24}, {0x88, 0x00, 26}, {0x08, 0x03, 30}, {0x88, 0x03, 32}, {0xD0, 0x40, 24}};
  for (const Case& c : cases) {
    // Two bytes are enough because the size depends on the frame control field alone.
    UCHAR wh[2] = {c.fc0, c.fc1};
    EXPECT_EQ(ieee80211_hdrsize(wh), c.size) << std::hex << (int)c.fc0 << " " << (int)c.fc1;
  }
  UCHAR qos[2] = {0x88, 0x00};
  ic->ic_state_flags |= IEEE80211_RADIO_STATE_HDR_PAD;
  // With header padding on, the 26-byte QoS header is rounded up to a multiple of four.
  EXPECT_EQ(ieee80211_crypto_hdrspace(ic, qos), 28);
}

}  // namespace
}  // namespace core80211_test
