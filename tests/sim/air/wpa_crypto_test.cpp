// Published vectors for the key derivations and ciphers, and the two handshake roles against each other.
#include "sim/air/wpa_crypto.h"

#include <gtest/gtest.h>

#include "sim/air/tkip_crypto.h"
#include "sim/air/wpa_handshake.h"
#include "tests/sim/air/air_fixture.h"

namespace air_test {
namespace {

TEST(WpaCrypto, KnownAnswersOfDerivationsAndWrap) {
  // PSK mapping and the SHA-1 PRF as the standard's annex gives them; key wrap from RFC 3394 section 4.1.
  EXPECT_EQ(PmkFromPassphrase("password", "IEEE"),
            Hex("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"));
  EXPECT_EQ(PmkFromPassphrase("ThisIsAPassword", "ThisIsASSID"),
            Hex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"));
  EXPECT_EQ(PrfSha1(Bytes(20, 0x0b), "prefix", Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'}, 512),
            Hex("bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb"
                "67753e7439ae242edb8373698356cf5a"));
  Bytes kek = Hex("000102030405060708090a0b0c0d0e0f");
  Bytes wrapped = AesKeyWrap(kek, Hex("00112233445566778899aabbccddeeff"));
  EXPECT_EQ(wrapped, Hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5"));
  EXPECT_EQ(AesKeyUnwrap(kek, wrapped), Hex("00112233445566778899aabbccddeeff"));
  wrapped[3] ^= 1;
  EXPECT_FALSE(AesKeyUnwrap(kek, wrapped));
}

TEST(WpaCrypto, CcmpAndBipMatchTheAnnexFrames) {
  struct Case {
    const char* tk;
    uint64_t pn;
    const char* plain;
    const char* protected_frame;
  } cases[] = {
      {"c97c1f67ce371185514a8a19f2bdd52f", 0xb5039776e70c,
       "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050",
       "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5f3d0a2fe9a3dbf2342a643e43246e80c3c04d019"
       "7845ce0b16f97623"},
      // A unicast deauthentication (management nonce flag).
      {"66ed21042f9f26d7115706e40414cf2e", 1, "c000000002000000010002000000000002000000000060000200",
       "c0400000020000000100020000000000020000000000600001000020000000001d07cafd0409bb8bafef"},
  };
  for (const Case& c : cases) {
    Bytes tk = Hex(c.tk), plain = Hex(c.plain), prot = Hex(c.protected_frame);
    // The annex frame has the Protected bit already set in its plaintext header; ours sets it.
    Bytes in = plain;
    in[1] &= ~0x40;
    Bytes out = CcmpEncrypt(tk, in.data(), in.size(), c.pn, 0);
    EXPECT_EQ(out, prot) << c.plain;
    auto back = CcmpDecrypt(tk, prot.data(), prot.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pn, c.pn);
    EXPECT_EQ(back->mpdu, in);
    prot[prot.size() - 12] ^= 0x80;  // a body bit
    EXPECT_FALSE(CcmpDecrypt(tk, prot.data(), prot.size()));
  }
  // BIP over a broadcast deauthentication, key id 4, IPN 4.
  Bytes igtk = Hex("4ea9543e09cf2b1eca66ffc58bdecbcf");
  Bytes deauth = Hex("c0000000ffffffffffff02000000000002000000000009000200");
  Bytes mmie = BipProtect(igtk, 4, 4, deauth.data(), deauth.size());
  EXPECT_EQ(mmie, Hex("c0000000ffffffffffff020000000000020000000000090002004c10040004000000000048dfbfa7b8278872"));
  auto v = BipVerify(igtk, mmie.data(), mmie.size());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->key_id, 4);
  EXPECT_EQ(v->ipn, 4u);
  mmie[25] ^= 1;  // the reason code
  EXPECT_FALSE(BipVerify(igtk, mmie.data(), mmie.size()));
}

// Runs the two roles against each other; answers what the supplicant ended with.
struct HandshakeRun {
  bool completed = false;
  std::string failure;
  Bytes auth_tk, supp_tk;
  std::optional<GroupKey> gtk, igtk;
};

HandshakeRun Handshake(uint32_t akm, bool mfp, const std::string& auth_pass, const std::string& supp_pass) {
  Rsne ap;
  ap.akms = {akm};
  Rsne sta = ap;
  if (mfp) {
    ap.capabilities = kRsnCapMfpCapable | kRsnCapMfpRequired;
    sta.capabilities = kRsnCapMfpCapable;
    ap.group_mgmt_cipher = sta.group_mgmt_cipher = kCipherBipCmac;
  }
  HandshakeParams a{PmkFromPassphrase(auth_pass, "net"), {2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, akm,
                    RsneElement(ap), RsneElement(sta)};
  HandshakeParams s = a;
  s.pmk = PmkFromPassphrase(supp_pass, "net");
  GroupKey gtk{1, Bytes(16, 0x11), 5};
  GroupKey igtk{4, Bytes(16, 0x22), 9};
  Authenticator auth(a, gtk, mfp ? std::optional<GroupKey>(igtk) : std::nullopt);
  Supplicant supp(s, std::array<uint8_t, 32>{7});
  HandshakeRun r;
  Bytes to_supp = auth.Start(std::array<uint8_t, 32>{3});
  for (int i = 0; i < 3 && !to_supp.empty(); i++) {
    HandshakeStep ss = supp.Receive(to_supp.data(), to_supp.size());
    if (!ss.failure.empty()) r.failure = "supplicant: " + ss.failure;
    if (ss.reply.empty()) break;
    HandshakeStep as = auth.Receive(ss.reply.data(), ss.reply.size());
    if (!as.failure.empty()) r.failure = "authenticator: " + as.failure;
    r.completed = as.completed && ss.completed;
    to_supp = as.reply;
  }
  r.auth_tk = auth.ptk().tk;
  r.supp_tk = supp.ptk().tk;
  r.gtk = supp.gtk();
  r.igtk = supp.igtk();
  return r;
}

// TKIP's parts against the published vectors: the Michael chain and the MIC of the annex frame, the annex
// per-packet keys, and RC4 with its ICV through the WEP encapsulations; then whole frames.
TEST(Tkip, PartsMatchThePublishedVectors) {
  Bytes key(8, 0);
  const char* chain[][2] = {{"", "82925c1ca1d130b8"},         {"4d", "434721ca40639b3f"},
                            {"4d69", "e8f9becae97e5d29"},     {"4d6963", "90038fc6cf13c1db"},
                            {"4d696368", "d55e100510128986"}, {"4d69636861656c", "0a942b124ecaa546"}};
  for (const auto& v : chain) {
    Bytes msg = Hex(v[0]);
    key = Michael(key.data(), msg.data(), msg.size());  // each MIC keys the next line
    EXPECT_EQ(key, Hex(v[1])) << v[0];
  }
  const Bytes tk = Hex("1234567890123456789012345678901234567890123456789012345678901234");
  Bytes in = Hex("020304050608" "020304050607" "00000000");
  Bytes msdu = Hex(
      "aaaa03000000080045000054000040004001a555c0a80a02c0a80a0108003ab000000000cd4c05000000000008090a0b0c0d0e"
      "0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334353637");
  in.insert(in.end(), msdu.begin(), msdu.end());
  EXPECT_EQ(Michael(tk.data() + 16, in.data(), in.size()), Hex("6881a3f3d648d03c"));

  const Bytes annex_tk = Hex("000102030405060708090a0b0c0d0e0f");
  const Mac ta = {0x10, 0x22, 0x33, 0x44, 0x55, 0x66};
  EXPECT_EQ(TkipPacketKey(annex_tk.data(), ta, 0), Hex("00200033ea8d2f60ca6d1374234a660b"));
  EXPECT_EQ(TkipPacketKey(annex_tk.data(), ta, 1), Hex("00200190ffdc314389a9d9d074fd20aa"));

  const Bytes body = Hex("aaaa030000000800450000540000400040016b55c0a80a02c0a80a0108002f");
  const struct {
    const char* key;
    const char* sealed;
  } wep[] = {{"0102030405", "3f2ebbcec68a14170d3672b701e2fafeee295ba3eb7da0e5a135aacd2d7123ade27f06"},
             {"0102030405060708090a0b0c0d", "c1405326b4c7c433e7fc82edb4b6d2bb56156578bdad4f218c748015d93b32e840e02c"}};
  for (const auto& v : wep) {
    Bytes rc4_key = Hex("fb0203");
    Bytes k = Hex(v.key);
    rc4_key.insert(rc4_key.end(), k.begin(), k.end());
    EXPECT_EQ(Rc4WithIcv(rc4_key, body.data(), body.size()), Hex(v.sealed)) << v.key;
  }
}

TEST(Tkip, FramesRoundTripAndForgeriesAreCaught) {
  const Bytes tk = Hex("1234567890123456789012345678901234567890123456789012345678901234");
  const Mac sta = {0x02, 0, 0, 0, 0, 0x10}, ap = {0x02, 0, 0, 0, 0x0A, 0x01};
  Bytes frame = DataHeader(true, 5, sta, ap, ap, 7, kFcFromDs);
  Bytes payload = Hex("aaaa0300000008004500");
  frame.insert(frame.end(), payload.begin(), payload.end());
  const uint64_t tsc = 0x0000A1B2C3D4E5F6ull & 0xFFFFFFFFFFFFull;
  Bytes sealed = TkipEncrypt(tk, frame.data(), frame.size(), tsc, 1);
  ASSERT_EQ(sealed.size(), frame.size() + 8 + 8 + 4);
  auto plain = TkipDecrypt(tk, sealed.data(), sealed.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mpdu, frame);
  EXPECT_EQ(plain->tsc, tsc);
  EXPECT_EQ(plain->key_id, 1);
  EXPECT_TRUE(plain->mic_ok);
  // A flipped bit fails the ICV.
  Bytes tampered = sealed;
  tampered[tampered.size() - 10] ^= 1;
  EXPECT_FALSE(TkipDecrypt(tk, tampered.data(), tampered.size()));
  // Sealed with another Michael key (a forger who got the ICV right): decrypted, the MIC fails.
  Bytes other_mic = tk;
  other_mic[16] ^= 1;
  plain = TkipDecrypt(tk, TkipEncrypt(other_mic, frame.data(), frame.size(), tsc, 1).data(), sealed.size());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->mic_ok);
  // The supplicant's frames (To DS) carry the other Michael key.
  Bytes up = DataHeader(true, 0, ap, sta, ap, 8, kFcToDs);
  up.insert(up.end(), payload.begin(), payload.end());
  Bytes sealed_up = TkipEncrypt(other_mic, up.data(), up.size(), 2, 0);
  plain = TkipDecrypt(tk, sealed_up.data(), sealed_up.size());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->mic_ok);
}

// The last fragment of a long MSDU can hold fewer bytes than the Michael MIC it carries a piece of: it still
// decrypts (Michael is checked on the joined MSDU). Frames shorter than their cipher header and trailer, or without
// the extended IV, are refused.
TEST(Tkip, ShortFragmentsDecryptAndShortOrUnextendedFramesAreRefused) {
  const Bytes tk = Hex("1234567890123456789012345678901234567890123456789012345678901234");
  const Mac sta = {0x02, 0, 0, 0, 0, 0x10}, ap = {0x02, 0, 0, 0, 0x0A, 0x01};
  Bytes tail = DataHeader(true, 0, sta, ap, ap, 9, kFcFromDs);
  tail[22] |= 3;  // fragment 3, the last
  const Bytes piece = Hex("5a5b5c");
  tail.insert(tail.end(), piece.begin(), piece.end());
  Bytes sealed = TkipEncrypt(tk, tail.data(), tail.size(), 40, 0);
  ASSERT_EQ(sealed.size(), tail.size() + 8 + 4);
  auto plain = TkipDecrypt(tk, sealed.data(), sealed.size());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->mpdu, tail);
  EXPECT_EQ(plain->tsc, 40u);

  Bytes whole = DataHeader(true, 0, sta, ap, ap, 10, kFcFromDs);
  whole.push_back(0xAA);
  sealed = TkipEncrypt(tk, whole.data(), whole.size(), 41, 0);
  ASSERT_TRUE(TkipDecrypt(tk, sealed.data(), sealed.size()));
  Bytes no_ext_iv = sealed;
  no_ext_iv[whole.size() - 1 + 3] &= (uint8_t)~0x20;
  EXPECT_FALSE(TkipDecrypt(tk, no_ext_iv.data(), no_ext_iv.size()));
  // Cut short: an MSDU without room for its MIC, a fragment without room for its ICV, a bare IV.
  const size_t header = whole.size() - 1;
  for (size_t cut : {header + 8 + 8 + 3, header + 8 + 3, header + 8, header + 3}) {
    EXPECT_FALSE(TkipDecrypt(tk, sealed.data(), cut)) << cut;
  }
  Bytes tail_sealed = TkipEncrypt(tk, tail.data(), tail.size(), 42, 0);
  EXPECT_FALSE(TkipDecrypt(tk, tail_sealed.data(), tail.size() - piece.size() + 8 + 3));
}

TEST(WpaHandshake, RolesAgreeOnKeysOrRefuseAWrongPassphrase) {
  struct Case {
    uint32_t akm;
    bool mfp;
    const char* supp_pass;
    bool completes;
    const char* failure;
  } cases[] = {
      {kAkmPsk, false, "correct horse", true, ""},
      {kAkmPskSha256, true, "correct horse", true, ""},
      {kAkmPsk, false, "wrong horse", false, "authenticator: message 2 MIC"},
      {kAkmPskSha256, true, "wrong horse", false, "authenticator: message 2 MIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.supp_pass + std::string(c.mfp ? " mfp" : ""));
    HandshakeRun r = Handshake(c.akm, c.mfp, "correct horse", c.supp_pass);
    EXPECT_EQ(r.completed, c.completes);
    EXPECT_EQ(r.failure, c.failure);
    if (!c.completes) continue;
    EXPECT_EQ(r.auth_tk, r.supp_tk);
    ASSERT_TRUE(r.gtk);
    EXPECT_EQ(r.gtk->key, Bytes(16, 0x11));
    EXPECT_EQ(r.gtk->rsc, 5u);
    EXPECT_EQ(r.igtk.has_value(), c.mfp);
    if (c.mfp) EXPECT_EQ(r.igtk->rsc, 9u);
  }
}

TEST(WpaHandshake, ReadersStayInsideTheirLengths) {
  EapolKey k;
  k.key_info = 2 | kKeyInfoAck;
  k.key_data = {kEidRsn, 2, 1, 0};
  Bytes pdu = EapolKeyBytes(k);
  ASSERT_TRUE(ParseEapolKey(pdu.data(), pdu.size()));
  EXPECT_FALSE(ParseEapolKey(pdu.data(), pdu.size() - 1));  // key data runs past the frame
  pdu[pdu.size() - 5] = 0xFF;                                 // key data length beyond the body
  EXPECT_FALSE(ParseEapolKey(pdu.data(), pdu.size()));
  // KDEs: a GTK longer than its element, an IGTK of the wrong size, padding ends the walk.
  EXPECT_FALSE(ParseKeyData(Hex("dd16000fac010100").data(), 8));
  EXPECT_FALSE(ParseKeyData(Hex("dd0a000fac0904000000000000").data(), 13));
  auto pad = ParseKeyData(Hex("30020100dd000000").data(), 8);
  ASSERT_TRUE(pad);
  EXPECT_TRUE(pad->rsne);
  // RSNE: counts that claim more suites than the element holds.
  EXPECT_FALSE(ParseRsne(Hex("0100000fac040200000fac04").data(), 12));
  auto r = ParseRsne(Hex("0100000fac040100000fac040100000fac06c000").data(), 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->akms, std::vector<uint32_t>{kAkmPskSha256});
  EXPECT_EQ(r->capabilities, 0x00C0);
}

}  // namespace
}  // namespace air_test
