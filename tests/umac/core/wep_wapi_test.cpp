// WEP (vectors, weak IVs, ICV errors, refusals) and the WAPI template (packet numbers, parity, replays).
#include <algorithm>

#include "tests/umac/core/cipher_fixture.h"
#include "umac/core/wapi.h"
#include "umac/core/wep.h"

using namespace cipher_test;

namespace {

// 31 bytes of plaintext. WEP adds a 4-byte IV header and a 4-byte ICV, so each encrypted vector
// below is 39 bytes long.
const char* kWepBody = "aaaa030000000800450000540000400040016b55c0a80a02c0a80a0108002f";

// Each test binds k itself. TearDown unbinds it while the world it was bound in still stands, and
// does so even after a test has already unbound it, so Unbind has to accept a key that is no
// longer bound.
struct Wep : CipherWorld {
  ieee80211_key k{};
  void TearDown() override {
    Unbind(&k);
    CipherWorld::TearDown();
  }
};

TEST_F(Wep, Wep40AndWep104MatchTheVectors) {
  struct Case {
    const char* key;
    const char* encrypted;
  } cases[] = {
      {"0102030405",
       "fb0203003f2ebbcec68a14170d3672b701e2fafeee295ba3eb7da0e5a135aacd2d7123ade27f06"},
      {"0102030405060708090a0b0c0d",
       "fb020300c1405326b4c7c433e7fc82edb4b6d2bb56156578bdad4f218c748015d93b32e840e02c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The software flags make the host do the cipher work; without them the payload passes through
    // encapsulation unencrypted, as the IV test below shows.
    Bind(&k, &ieee80211_cipher_wep, Hex(c.key), KEY_FLAG_TX | KEY_FLAG_RX | KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_DECRYPT);
    ((wep_ctx*)k.wk_private)->wc_iv = 0x0302FB;
    std::vector<UCHAR> plain = Concat(DataHeader(), Hex(kWepBody));
    Frame f(plain);
    ASSERT_EQ(wep_encap(&k, f.buf(), 0), 1);
    std::vector<UCHAR> sent = f.Bytes();
    // Offset 24 skips the 802.11 header. The counter 0x0302FB goes out low byte first as fb 02 03,
    // followed by the key id byte 00, and then moves on to 0x0302FC.
    EXPECT_EQ(ToHex(sent.data() + 24, sent.size() - 24), c.encrypted);
    EXPECT_EQ(((wep_ctx*)k.wk_private)->wc_iv, 0x0302FCu);

    Frame r(sent, 64, 64, {30, 31, 50});
    ieee80211_rx_status rs{};
    ASSERT_EQ(wep_decap(&k, r.buf(), 24, &rs), 1);
    EXPECT_EQ(r.Bytes(), plain);
    Unbind(&k);
  }
}

TEST(WepIv, WeakClassesAreRecognised) {
  struct Case {
    UCHAR b0, b1, b2;
    bool weak;
  } cases[] = {{3, 0xFF, 0, true},     {15, 0xFF, 0, true},  {1, 0, 10, true},    {0, 1, 0xFF, true},
               {8, 0xF8, 0xFE, true},  {16, 0xFF, 0, false}, {1, 0, 11, false},   {1, 0, 0xFD, false},
               {2, 0xFF, 0x20, false}, {0, 0, 0, false},     {0xF2, 0x0C, 0xF2, false}};
  // b0 is the low byte of the IV and the first one sent: {3, 0xFF, 0} packs to 0x00FF03. Several
  // rows sit on either side of a limit, such as first byte 15 (weak) against 16 (not weak) with
  // 0xFF second.
  for (const Case& c : cases)
    EXPECT_EQ(wep_iv_is_weak(c.b0 | (c.b1 << 8) | (c.b2 << 16)) != 0, c.weak)
        << (int)c.b0 << "," << (int)c.b1 << "," << (int)c.b2;
}

TEST_F(Wep, IvChoiceStartsAtZeroAndSkipsWeakValues) {
  Bind(&k, &ieee80211_cipher_wep, Hex("0102030405"), KEY_FLAG_TX);
  Frame f(Concat(DataHeader(), Payload(8)));
  // The key id belongs in the top two bits of the fourth header byte: 3 << 6 is 0xC0, hence
  // 000000c0 with IV 0.
  ASSERT_EQ(wep_encap(&k, f.buf(), 3 << 6), 1);
  std::vector<UCHAR> sent = f.Bytes();
  EXPECT_EQ(ToHex(sent.data() + 24, 4), "000000c0");
  EXPECT_EQ(((wep_ctx*)k.wk_private)->wc_iv, 1u);
  EXPECT_EQ(std::vector<UCHAR>(sent.begin() + 28, sent.end()), Payload(8)) << "the target encrypts";

  ((wep_ctx*)k.wk_private)->wc_iv = 0x00FF03;
  Frame g(Concat(DataHeader(), Payload(8)));
  ASSERT_EQ(wep_encap(&k, g.buf(), 0), 1);
  // 0x00FF03 is weak, and so is the rest of that run up to 0x00FF0F. The first value sent is
  // therefore 0x00FF10, and the counter is left one past it.
  EXPECT_EQ(ToHex(g.Bytes().data() + 24, 3), "10ff00");
  EXPECT_EQ(((wep_ctx*)k.wk_private)->wc_iv, 0x00FF11u);
}

TEST_F(Wep, IcvMismatchAndTargetErrorsCountInTheirBlockAndOnTheNode) {
  Bind(&k, &ieee80211_cipher_wep, Hex("0102030405"), KEY_FLAG_TX | KEY_FLAG_RX | KEY_FLAG_SW_ENCRYPT |
                                                          KEY_FLAG_SW_DECRYPT);
  Frame f(Concat(DataHeader(), Payload(30)));
  ASSERT_EQ(wep_encap(&k, f.buf(), 0), 1);
  std::vector<UCHAR> bad = f.Bytes();
  // Byte 40 is the thirteenth encrypted payload byte (24 header + 4 IV + 12). One flipped bit
  // there changes the decrypted text, so the ICV no longer fits.
  bad[40] ^= 0x04;
  Frame r(bad);
  ieee80211_rx_status rs{};
  EXPECT_EQ(wep_decap(&k, r.buf(), 24, &rs), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WEP_ERRORS), 1u);
  EXPECT_EQ(Rx(IEEE80211_RXS_MULTICAST, IEEE80211_RXS_WEP_ERRORS), 0u);
  EXPECT_EQ(peer.ni_stats.ns_rx_wepfail, 1u);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("WEP ICV mismatch on decrypt."));

  // The bytes in f are still intact, as only the copy was damaged. This refusal comes from the
  // receive status alone, yet it raises the same two counters.
  Frame t(f.Bytes());
  ieee80211_rx_status target_error{IEEE80211_RX_DECRYPT_ERROR};
  EXPECT_EQ(wep_decap(&k, t.buf(), 24, &target_error), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WEP_ERRORS), 2u);
  EXPECT_EQ(peer.ni_stats.ns_rx_wepfail, 2u);
}

TEST_F(Wep, RefusalsLeaveFrameAndIvCounterAlone) {
  Bind(&k, &ieee80211_cipher_wep, Hex("0102030405"), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT | KEY_FLAG_SW_DECRYPT);
  // Each pair is one byte short on one side: 3 of the 4 bytes for the IV header, then 3 of the 4
  // for the ICV. The second case would show a header that was prepended before the tail room was
  // checked.
  for (auto [head, tail] : {std::pair<ULONG, ULONG>{3, 64}, {64, 3}}) {
    Frame f(Concat(DataHeader(), Payload(20)), head, tail);
    std::vector<UCHAR> before = f.Bytes();
    EXPECT_EQ(wep_encap(&k, f.buf(), 0), 0);
    EXPECT_EQ(f.Bytes(), before);
    EXPECT_EQ(((wep_ctx*)k.wk_private)->wc_iv, 0u);
  }
  std::vector<UCHAR> frame = Concat(DataHeader(), Payload(8));
  // The lengths run from 0 to 31, one byte less than a header, IV and ICV with an empty body (24 +
  // 4 + 4 = 32).
  for (size_t len = 0; len < 24 + 8; ++len) {
    Frame r(std::vector<UCHAR>(frame.begin(), frame.begin() + len));
    ieee80211_rx_status rs{};
    EXPECT_EQ(wep_decap(&k, r.buf(), 24, &rs), 0) << len;
  }
  // One byte below the shortest key used here, the 5-byte WEP-40 key.
  k.wk_keylen = 4;
  EXPECT_EQ(wep_setkey(&k), 0);
}

// ----- WAPI ----------------------------------------------------------------------------------------------------
struct Wapi : CipherWorld {
  ieee80211_key k{};
  // The opmode must be set before the key's packet numbers, because a station and an access point
  // start from different ones.
  void Start(ULONG opmode) {
    vap.iv_opmode = opmode;
    Bind(&k, &ieee80211_cipher_wpi_sms4, Payload(16), KEY_FLAG_TX | KEY_FLAG_RX);
    EXPECT_EQ(k.wk_keytsc, 1u);
    wlan_wapi_set_key_pn(&vap, &k);
  }
  void TearDown() override {
    Unbind(&k);
    // Checked only after Unbind, so a context that a test bound and did not release shows up here.
    EXPECT_EQ(wpi_sms4_attach_count(), 0);
    CipherWorld::TearDown();
  }
  // The PN field of an encapsulated frame, most significant byte first.
  static std::string SentPn(const std::vector<UCHAR>& f) {
    // The cipher header is 18 bytes: key id at 24, a zero byte at 25, then the 16-byte PN at 26 to
    // 41, least significant byte first.
    std::vector<UCHAR> pn(f.begin() + 26, f.begin() + 42);
    std::reverse(pn.begin(), pn.end());
    return ToHex(pn);
  }
  std::vector<UCHAR> Send(bool group) {
    std::vector<UCHAR> h = DataHeader();
    // The lowest bit of the first byte of address 1 marks a group address.
    if (group) h[4] = 0x01;
    Frame f(Concat(h, Payload(10)));
    EXPECT_EQ(wpi_sms4_encap(&k, f.buf(), 1 << 6), 1);
    return f.Bytes();
  }
  // A received frame carrying this PN (most significant byte first); address 1 group-addressed when asked.
  int Receive(const std::string& pn_hex, bool group = false, std::vector<UCHAR>* out = nullptr) {
    std::vector<UCHAR> h = DataHeader();
    if (group) h[4] = 0x01;
    std::vector<UCHAR> pn = Hex(pn_hex);
    std::reverse(pn.begin(), pn.end());
    std::vector<UCHAR> f = Concat(h, {1, 0});
    // The 16 trailing bytes take the place of the MIC. Their value is arbitrary: with a clean
    // receive status, decapsulation strips them without comparing them.
    f = Concat(Concat(Concat(f, pn), Payload(10)), std::vector<UCHAR>(16, 0xAB));
    Frame fr(f);
    ieee80211_rx_status rs{};
    int ok = wpi_sms4_decap(&k, fr.buf(), 24, &rs);
    if (out != nullptr) *out = fr.Bytes();
    return ok;
  }
};

TEST_F(Wapi, FirstPacketNumbersOfStationAndAccessPoint) {
  Start(IEEE80211_M_STA);
  std::vector<UCHAR> uni = Send(false);
  EXPECT_EQ(SentPn(uni), "5c365c365c365c365c365c365c365c38");
  EXPECT_EQ(uni[24], 1);
  EXPECT_EQ(uni[25], 0);
  // The unicast frame moved the PN by 2, from the initial ...36 to ...38, while the group frame
  // moves it by only 1. wk_keytsc rises by one for either kind, from 1 to 3.
  EXPECT_EQ(SentPn(Send(true)), "5c365c365c365c365c365c365c365c39");
  EXPECT_EQ(k.wk_keytsc, 3u);
  // Start binds the same key again, and TearDown expects no attachment to be left over.
  Unbind(&k);

  Start(IEEE80211_M_HOSTAP);
  EXPECT_EQ(SentPn(Send(false)), "5c365c365c365c365c365c365c365c39");
  EXPECT_EQ(SentPn(Send(true)), "5c365c365c365c365c365c365c365c3a");
}

TEST(WapiPn, AddCarriesAcrossWords) {
  // Word 3 is the least significant: 0xFFFFFFFF + 2 leaves 1 there and carries 1 into word 2.
  ULONG w[4] = {0, 0, 0, 0xFFFFFFFF};
  wlan_wapi_pn_add(w, 2, 4);
  EXPECT_EQ(w[3], 1u);
  EXPECT_EQ(w[2], 1u);
  ULONG all[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE};
  wlan_wapi_pn_add(all, 3, 4);
  EXPECT_EQ(all[0], 0u);  // the carry out of the first word is lost
  EXPECT_EQ(all[3], 1u);
}

TEST_F(Wapi, ReceiveRulesOnAStation) {
  Start(IEEE80211_M_STA);
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365c36"), 0) << "equal to the stored PN";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WAPI_REPLAYS), 1u);
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365c38"), 0) << "even unicast PN on a station";
  // The parity refusal is not counted as a replay, so the counter stays at 1.
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WAPI_REPLAYS), 1u);
  std::vector<UCHAR> got;
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365c38", true, &got), 1) << "group frame, no parity rule";
  std::vector<UCHAR> expect = Concat(DataHeader(), Payload(10));
  expect[4] = 0x01;
  EXPECT_EQ(got, expect);
  EXPECT_EQ(k.wk_keyrsc[IEEE80211_NONQOS_TID], 1u);
  // Odd and above the stored PN, so it passes both rules; the same number a second time is a
  // replay.
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365d01"), 1);
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365d01"), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WAPI_REPLAYS), 2u);
}

TEST_F(Wapi, ReceiveRulesOnAnAccessPoint) {
  Start(IEEE80211_M_HOSTAP);
  // The parity rule is the mirror of the station's: here unicast PNs must be even, and again a
  // refusal leaves the replay counter alone.
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365c39"), 0) << "odd PN on an access point";
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WAPI_REPLAYS), 0u);
  EXPECT_EQ(Receive("5c365c365c365c365c365c365c365c38"), 1);
  ieee80211_rx_status rs{IEEE80211_RX_DECRYPT_ERROR};
  Frame f(Concat(DataHeader(), Payload(60)));
  EXPECT_EQ(wpi_sms4_decap(&k, f.buf(), 24, &rs), 0);
  EXPECT_EQ(Rx(IEEE80211_RXS_UNICAST, IEEE80211_RXS_WAPI_MIC), 1u);
  EXPECT_EQ(peer.ni_stats.ns_rx_wpimic, 1u);
}

TEST_F(Wapi, EncapsulationWithoutRoomFailsBeforeSpendingAPacketNumber) {
  Start(IEEE80211_M_STA);
  // 17 bytes of head room, one less than the 18-byte cipher header.
  Frame f(Concat(DataHeader(), Payload(10)), 17, 64);
  std::vector<UCHAR> before = f.Bytes();
  EXPECT_EQ(wpi_sms4_encap(&k, f.buf(), 0), 0);
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_EQ(k.wk_wapi_txpn[3], 0x5C365C36u);
  EXPECT_EQ(k.wk_keytsc, 1u);
  // The next frame still gets the first number, so the failed attempt left no gap in the sequence.
  EXPECT_EQ(SentPn(Send(false)), "5c365c365c365c365c365c365c365c38");
}

}  // namespace
