// AES (FIPS-197 appendix C), AES-128-CMAC (NIST SP 800-38B), the BIP MIC, the integrity key store, the none
// cipher and the management-frame-protection tests.
#include "tests/umac/core/cipher_fixture.h"
#include "umac/core/aes.h"
#include "umac/core/aes_sbox.h"
#include "umac/core/cmac.h"
#include "umac/core/ccmp.h"
#include "umac/core/none_cipher.h"
#include "umac/core/tkip.h"
#include "umac/core/wapi.h"
#include "umac/core/wep.h"

using namespace cipher_test;

namespace {

struct AesVector {
  const char* key;
  const char* ct;
};
const char* kAesPlain = "00112233445566778899aabbccddeeff";
const AesVector kAes[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, MatchesFips197InPlaceAndOutOfPlace) {
  for (const AesVector& v : kAes) {
    std::vector<UCHAR> key = Hex(v.key);
    key.resize(32, 0);
    aes_context ctx;
    aes_set_key(&ctx, key.data(), (int)std::string(v.key).size() * 4);
    EXPECT_EQ(ctx.rounds, (int)std::string(v.key).size() / 8 + 6);
    std::vector<UCHAR> in = Hex(kAesPlain), out(16, 0);
    aes_encrypt(&ctx, in.data(), out.data());
    EXPECT_EQ(ToHex(out), v.ct) << v.key;
    aes_encrypt(&ctx, in.data(), in.data());
    EXPECT_EQ(ToHex(in), v.ct) << "in place, " << v.key;
    // The two-block form gives the same blocks as two single calls.
    std::vector<UCHAR> a = Hex(kAesPlain), b = Hex(v.ct), ea(16), eb(16);
    aes_encrypt_block2(ctx.ek, ctx.rounds, a.data(), ea.data(), b.data(), eb.data());
    aes_encrypt(&ctx, b.data(), b.data());
    EXPECT_EQ(ToHex(ea), v.ct);
    EXPECT_EQ(eb, b);
  }
}

TEST(Aes, UnsupportedKeyLengthLogsAndLeavesOutputAlone) {
  vk::kernel::Reset();
  CaptureLogs();
  std::vector<UCHAR> key(32, 0x42);
  aes_context ctx;
  aes_set_key(&ctx, key.data(), 40);
  EXPECT_EQ(ctx.rounds, 0);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Invalid key size (40)."));
  std::vector<UCHAR> in = Hex(kAesPlain), out(16, 0xA5);
  aes_encrypt(&ctx, in.data(), out.data());
  EXPECT_EQ(out, std::vector<UCHAR>(16, 0xA5));
}

struct CmacVector {
  const char* msg;
  const char* mac;
};
const char* kCmacKey = "2b7e151628aed2a6abf7158809cf4f3c";
const CmacVector kCmac[] = {
    {"", "bb1d6929e95937287fa37d129b756746"},
    {"6bc1bee22e409f96e93d7e117393172a", "070a16b46b4d4144f79bdd9dd04a287c"},
    {"6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411",
     "dfa66747de9ae63030ca32611497c827"},
    {"6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b1"
     "7ad2b417be66c3710",
     "51f0bebf7e3b9d92fc49741779363cfe"},
};

TEST(Cmac, MatchesSp800_38bWholeAndInPieces) {
  aes_context ctx;
  aes_set_key(&ctx, Hex(kCmacKey).data(), 128);
  for (const CmacVector& v : kCmac) {
    std::vector<UCHAR> msg = Hex(v.msg);
    UCHAR tag[16];
    aes_cmac(&ctx, msg.data(), msg.size(), tag);
    EXPECT_EQ(ToHex(tag, 16), v.mac) << msg.size() << " bytes";
    // Fed in uneven pieces, including a piece that ends exactly on a block boundary.
    aes_cmac_state st;
    aes_cmac_init(&st, &ctx);
    size_t pos = 0;
    for (size_t step : {1u, 15u, 16u, 7u, 64u}) {
      size_t n = std::min(step, msg.size() - pos);
      aes_cmac_update(&st, msg.data() + pos, n);
      pos += n;
    }
    aes_cmac_final(&st, tag);
    EXPECT_EQ(ToHex(tag, 16), v.mac) << msg.size() << " bytes in pieces";
  }
}

struct IgtkWorld : CipherWorld {
  NTSTATUS Store(size_t len, UCHAR fill, USHORT keyid = 4) {
    std::vector<UCHAR> material(len, fill);
    wlan_key_request req{};
    req.wkr_cipher = IEEE80211_CIPHER_AES_CMAC;
    req.wkr_keylen = (ULONG)len;
    req.wkr_keydata = material.data();
    req.wkr_rsc = 4;
    req.wkr_tsc = 9;
    return ieee80211_set_igtk(&vap, keyid, &req);
  }
  void TearDown() override {
    ieee80211_clear_igtk(&vap);
    CipherWorld::TearDown();
  }
};

TEST_F(IgtkWorld, BipMicMatchesTheAnnexBroadcastDeauthentication) {
  std::vector<UCHAR> igtk = Hex("4ea9543e09cf2b1eca66ffc58bdecbcf");
  ASSERT_EQ(ieee80211_set_igtk_from_fw(&vap, 4, 16, 4, 4, igtk.data()), STATUS_SUCCESS);
  std::vector<UCHAR> mpdu = Hex(
      "c0000000ffffffffffff020000000000020000000000090002004c10040004000000000048dfbfa7b8278872");
  // AAD: frame control with retry, power management and more data cleared, then the three addresses.
  std::vector<UCHAR> aad = {mpdu[0], (UCHAR)(mpdu[1] & ~0x38)};
  aad.insert(aad.end(), mpdu.begin() + 4, mpdu.begin() + 22);
  ASSERT_EQ(aad.size(), 20u);
  std::vector<UCHAR> body(mpdu.begin() + 24, mpdu.end());
  UCHAR mic[8];
  EXPECT_EQ(ieee80211_cmac_calc_mic(&vap.iv_igtk, aad.data(), body.data(), (ULONG)body.size(), mic), 1);
  EXPECT_EQ(ToHex(mic, 8), "48dfbfa7b8278872");
  EXPECT_EQ(vap.iv_igtk.wk_keyix, 4);
  EXPECT_EQ(vap.iv_igtk.wk_flags & (KEY_FLAG_GROUP | KEY_FLAG_MGMT), 0);
}

TEST_F(IgtkWorld, OverlongKeyIsRefusedAndTheStoredKeyStays) {
  ASSERT_EQ(Store(16, 0x11), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_igtk.wk_valid, 1u);
  EXPECT_EQ(vap.iv_igtk.wk_flags & (KEY_FLAG_GROUP | KEY_FLAG_MGMT), KEY_FLAG_GROUP | KEY_FLAG_MGMT);
  EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 4u);
  EXPECT_EQ(vap.iv_igtk.wk_keytsc, 9u);
  ieee80211_key before = vap.iv_igtk;
  EXPECT_EQ(Store(17, 0x22, 5), (NTSTATUS)0xC000000D);
  EXPECT_EQ(std::memcmp(&before, &vap.iv_igtk, sizeof(before)), 0);
}

// A replayed group-key message makes the supplicant install the integrity key in use again: its receive counter
// must stay where the frames heard so far moved it (a protected broadcast deauthentication heard before would
// otherwise pass again). New material, or the same bytes under the other key id, starts from the given counter.
TEST_F(IgtkWorld, AReinstallOfTheKeyInUseKeepsItsReplayCounterAndNewMaterialStartsOver) {
  ASSERT_EQ(Store(16, 0x11), STATUS_SUCCESS);
  vap.iv_igtk.wk_keyrsc[0] = 20;  // what the frames accepted since moved it to
  vap.iv_igtk.wk_keytsc = 30;
  ASSERT_EQ(Store(16, 0x11), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 20u);
  EXPECT_EQ(vap.iv_igtk.wk_keytsc, 30u);
  struct Case {
    UCHAR fill;
    USHORT keyid;
  };
  for (const Case& c : {Case{0x12, 4}, Case{0x12, 5}}) {
    vap.iv_igtk.wk_keyrsc[0] = 20;
    ASSERT_EQ(Store(16, c.fill, c.keyid), STATUS_SUCCESS);
    EXPECT_EQ(vap.iv_igtk.wk_keyrsc[0], 4u) << (int)c.keyid;
    EXPECT_EQ(vap.iv_igtk.wk_keyix, c.keyid);
  }
}

TEST_F(IgtkWorld, SecondKeyReusesTheScheduleAndAllocationFailureLeavesKeyInvalid) {
  ASSERT_EQ(Store(16, 0x11), STATUS_SUCCESS);
  void* schedule = vap.iv_igtk.wk_private;
  uint64_t allocations = vk::kernel::GetPoolStats().allocations;
  ASSERT_EQ(Store(16, 0x33, 5), STATUS_SUCCESS);
  EXPECT_EQ(vap.iv_igtk.wk_private, schedule);
  EXPECT_EQ(vk::kernel::GetPoolStats().allocations, allocations);
  EXPECT_EQ(vap.iv_igtk.wk_keyix, 5);

  ieee80211_clear_igtk(&vap);
  EXPECT_EQ(vap.iv_igtk.wk_private, nullptr);
  vk::kernel::FailPoolAllocations(1);
  EXPECT_EQ(Store(16, 0x44), (NTSTATUS)0xC000009A);
  vk::kernel::ClearPoolFailures();
  EXPECT_EQ(vap.iv_igtk.wk_valid, 0u);
  EXPECT_EQ(vap.iv_igtk.wk_key[0], 0x44);
  UCHAR mic[8], aad[20] = {}, body[20] = {};
  EXPECT_EQ(ieee80211_cmac_calc_mic(&vap.iv_igtk, aad, body, sizeof(body), mic), 0);
}

TEST_F(CipherWorld, NoneCipherRefusesAndCountsOnItsVap) {
  ieee80211_key k{};
  k.wk_cipher = &ieee80211_cipher_none;
  k.wk_private = ieee80211_cipher_none.cip_attach(&vap, &k);
  EXPECT_EQ(k.wk_private, &vap);
  k.wk_valid = 1;
  Frame f(Concat(DataHeader(), Payload(20)));
  std::vector<UCHAR> before = f.Bytes();
  EXPECT_EQ(k.wk_cipher->cip_encap(&k, f.buf(), 2 << 6), 0);
  EXPECT_EQ(k.wk_cipher->cip_enmic(&k, f.buf(), 1, 0), 0);
  ieee80211_rx_status rs{};
  EXPECT_EQ(k.wk_cipher->cip_decap(&k, f.buf(), 24, &rs), 0);
  EXPECT_EQ(vap.iv_crypto_stats.is_tx_nokey, 2u);
  EXPECT_EQ(f.Bytes(), before);
  EXPECT_TRUE(vk::kernel::DebugOutputContains("Key id 2 is not set (encap)."));
}

TEST_F(CipherWorld, TemplatesRegisterInTheirSlotAndContextsComeFromTheRadio) {
  const ieee80211_cipher* all[] = {&ieee80211_cipher_wep, &ieee80211_cipher_tkip, &ieee80211_cipher_ccmp,
                                   &ieee80211_cipher_wpi_sms4};
  wep_register(&ic);
  tkip_register(&ic);
  ccmp_register(&ic);
  wpi_sms4_register(&ic);
  for (const ieee80211_cipher* cip : all) EXPECT_EQ(ic.ic_ciphers[cip->cip_cipher], cip) << cip->cip_name;
  EXPECT_EQ(ic.ic_ciphers[IEEE80211_CIPHER_AES_CCM]->cip_header, 8u);
  EXPECT_EQ(ic.ic_ciphers[IEEE80211_CIPHER_TKIP]->cip_miclen, 8u);
  EXPECT_EQ(ic.ic_ciphers[IEEE80211_CIPHER_WAPI]->cip_trailer, 16u);
  // A context that cannot be allocated is counted on the vap and leaves the key without one.
  for (const ieee80211_cipher* cip : all) {
    ieee80211_key k{};
    vk::kernel::FailPoolAllocations(1);
    EXPECT_EQ(cip->cip_attach(&vap, &k), nullptr) << cip->cip_name;
    vk::kernel::ClearPoolFailures();
  }
  EXPECT_EQ(vap.iv_crypto_stats.is_crypto_nomem, 4u);
  wep_unregister(&ic);
  tkip_unregister(&ic);
  ccmp_unregister(&ic);
  wpi_sms4_unregister(&ic);
  for (const ieee80211_cipher* cip : all) EXPECT_EQ(ic.ic_ciphers[cip->cip_cipher], nullptr);
}

TEST_F(CipherWorld, ManagementFrameProtectionTests) {
  struct Case {
    USHORT vap_caps, node_caps;
    int enabled;
  } cases[] = {{0x40, 0x00, 1}, {0x80, 0x80, 1}, {0x80, 0x00, 0}, {0xC0, 0x00, 1}, {0x00, 0x80, 0}};
  for (const Case& c : cases) {
    vap.iv_rsn.rsn_caps = c.vap_caps;
    peer.ni_rsn.rsn_caps = c.node_caps;
    EXPECT_EQ(ieee80211_is_pmf_enabled(&vap, &peer), c.enabled) << std::hex << c.vap_caps << "/" << c.node_caps;
  }
  vap.iv_rsn.rsn_caps = 0x80;
  EXPECT_EQ(wlan_vap_is_pmf_required(&vap), 1);
  vap.iv_rsn.rsn_caps = 0x40;
  EXPECT_EQ(wlan_vap_is_pmf_required(&vap), 0);
}

}  // namespace

// The portable and the vector block-pair forms side by side: the vector form's S-box against the reference on every
// byte, the published AES and CCMP vectors through each form, and frames of every length class (whole blocks, a
// short tail, chained buffers cut inside a block) sealed alike by both and opened by the other.
namespace {

TEST(AesVectorForm, SBoxMatchesTheReferenceOnEveryByte) {
  if (!aes_pair_impl_available(AES_PAIR_VECTOR)) GTEST_SKIP() << "this processor has no vector form";
  for (int base = 0; base < 256; base += 32) {
    UCHAR in[32], out[32];
    for (int i = 0; i < 32; ++i) in[i] = (UCHAR)(base + i);
    ASSERT_TRUE(aes_vector_sub_bytes(in, out));
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], aes_tables::kSBox.s[base + i]) << "byte " << base + i;
  }
}

struct PairFormCase {
  const char* name;
  aes_pair_impl impl;
};
const PairFormCase kPairForms[] = {{"portable", AES_PAIR_PORTABLE}, {"vector", AES_PAIR_VECTOR}};

struct AesPairForms : CipherWorld {
  ieee80211_key form_tx{}, form_rx{};
  void TearDown() override {
    Unbind(&form_tx);
    Unbind(&form_rx);
    // Back to what the first pair would have chosen.
    if (!aes_pair_impl_select(AES_PAIR_VECTOR)) aes_pair_impl_select(AES_PAIR_PORTABLE);
    CipherWorld::TearDown();
  }
  void FormKeys(const char* tk) {
    Bind(&form_tx, &ieee80211_cipher_ccmp, Hex(tk), KEY_FLAG_TX | KEY_FLAG_SW_ENCRYPT);
    Bind(&form_rx, &ieee80211_cipher_ccmp, Hex(tk), KEY_FLAG_RX | KEY_FLAG_SW_DECRYPT);
  }
  // Room before each buffer's data; odd values put the body at odd addresses.
  ULONG form_headroom = 64;
  std::vector<UCHAR> Seal(const std::vector<UCHAR>& plain, ULONGLONG pn, std::vector<size_t> cuts = {}) {
    form_tx.wk_keytsc = pn - 1;
    Frame f(plain, form_headroom, CCMP_MIC_LEN, cuts);  // no room beyond the MIC
    EXPECT_EQ(ccmp_encap(&form_tx, f.buf(), 0), 1);
    return f.Bytes();
  }
  // Opens bytes (cut like `cuts`); the opened frame, or nothing when refused.
  // The receive buffers have no tail room: a read past the frame's last buffer lands outside its allocation.
  std::vector<UCHAR> Open(const std::vector<UCHAR>& bytes, std::vector<size_t> cuts = {}, int hdrlen = 24) {
    form_rx.wk_last_pn = 0;
    std::memset(form_rx.wk_keyrsc, 0, sizeof(form_rx.wk_keyrsc));
    Frame r(bytes, form_headroom, 0, cuts);
    ieee80211_rx_status rs{};
    if (ccmp_decap(&form_rx, r.buf(), hdrlen, &rs) != 1) return {};
    return r.Bytes();
  }
};

TEST_F(AesPairForms, PublishedVectorsThroughEachForm) {
  struct {
    const char* key;
    const char* ct;
  } const aes[] = {
      {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
  };
  const char* tk = "c97c1f67ce371185514a8a19f2bdd52f";
  const char* plain = "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050";
  const char* sealed =
      "0848c32c0fd2e128a57c5030f1844408abaea5b8fcba80330ce70020769703b5f3d0a2fe9a3dbf2342a643e43246e80c3c04d019784"
      "5ce0b16f97623";
  for (const PairFormCase& form : kPairForms) {
    SCOPED_TRACE(form.name);
    if (!aes_pair_impl_select(form.impl)) {
      ASSERT_NE(form.impl, AES_PAIR_PORTABLE) << "the portable form runs everywhere";
      continue;
    }
    for (const auto& v : aes) {
      std::vector<UCHAR> key = Hex(v.key);
      aes_context ctx;
      aes_set_key(&ctx, key.data(), (int)key.size() * 8);
      // The known block in either lane, its ciphertext in the other.
      std::vector<UCHAR> in = Hex("00112233445566778899aabbccddeeff"), ct = Hex(v.ct), out0(16), out1(16);
      aes_encrypt_block2(ctx.ek, ctx.rounds, in.data(), out0.data(), ct.data(), out1.data());
      EXPECT_EQ(ToHex(out0), v.ct) << v.key;
      std::vector<UCHAR> twice = ct;
      aes_encrypt(&ctx, twice.data(), twice.data());
      EXPECT_EQ(out1, twice) << v.key;
      aes_encrypt_block2(ctx.ek, ctx.rounds, ct.data(), out0.data(), in.data(), out1.data());
      EXPECT_EQ(ToHex(out1), v.ct) << v.key;
    }
    FormKeys(tk);
    std::vector<UCHAR> bytes = Seal(Hex(plain), 0xb5039776e70cULL);
    EXPECT_EQ(ToHex(bytes), sealed);
    EXPECT_EQ(ToHex(Open(Hex(sealed))), plain);
    Unbind(&form_tx);
    Unbind(&form_rx);
  }
}

TEST_F(AesPairForms, EveryLengthClassSealsAlikeAndOpensOnTheOtherForm) {
  if (!aes_pair_impl_available(AES_PAIR_VECTOR)) GTEST_SKIP() << "this processor has no vector form";
  FormKeys("000102030405060708090a0b0c0d0e0f");
  ULONGLONG pn = 100;
  for (size_t body : {0u, 1u, 15u, 16u, 17u, 32u, 47u, 100u, 1500u}) {
    // Whole buffer; cut inside the first body block; cut after the first body blocks, inside a later one.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, {24 + 5}, {24 + 8 + 37}}) {
      if (!cuts.empty() && cuts.back() >= 24 + body) continue;
      SCOPED_TRACE("body " + std::to_string(body) + ", buffers " + std::to_string(cuts.size() + 1));
      std::vector<UCHAR> plain = Concat(DataHeader(), Payload(body, (UCHAR)body));
      ++pn;
      aes_pair_impl_select(AES_PAIR_PORTABLE);
      std::vector<UCHAR> by_portable = Seal(plain, pn, cuts);
      aes_pair_impl_select(AES_PAIR_VECTOR);
      std::vector<UCHAR> by_vector = Seal(plain, pn, cuts);
      ASSERT_EQ(by_vector, by_portable);
      ASSERT_EQ(by_vector.size(), plain.size() + CCMP_HEADER_LEN + CCMP_MIC_LEN);

      std::vector<size_t> rx_cuts;
      for (size_t c : cuts) rx_cuts.push_back(c + CCMP_HEADER_LEN);
      EXPECT_EQ(Open(by_portable, rx_cuts), plain);
      aes_pair_impl_select(AES_PAIR_PORTABLE);
      EXPECT_EQ(Open(by_vector, rx_cuts), plain);
      // A flipped bit of the last body byte (or of the MIC when there is no body) fails the MIC on both forms.
      std::vector<UCHAR> bad = by_vector;
      bad[bad.size() - CCMP_MIC_LEN - (body > 0 ? 1 : 0)] ^= 0x01;
      EXPECT_TRUE(Open(bad, rx_cuts).empty());
      aes_pair_impl_select(AES_PAIR_VECTOR);
      EXPECT_TRUE(Open(bad, rx_cuts).empty());
    }
  }
}

TEST_F(AesPairForms, EveryBodyLengthAndCutAgreesAcrossFormsAndRefusesEveryTamperedField) {
  if (!aes_pair_impl_available(AES_PAIR_VECTOR)) GTEST_SKIP() << "this processor has no vector form";
  FormKeys("2b7e151628aed2a6abf7158809cf4f3c");
  std::vector<size_t> bodies;
  for (size_t n = 0; n <= 64; ++n) bodies.push_back(n);
  for (size_t n = 1495; n <= 1505; ++n) bodies.push_back(n);
  struct {
    std::vector<UCHAR> header;
    ULONG headroom;
  } const shapes[] = {
      {DataHeader(), 64},                                 // body 16-byte aligned
      {Concat(DataHeader(0x88, 0x01), {0x03, 0x00}), 61},  // QoS header, body at an odd address
  };
  ULONGLONG pn = 1000;
  for (const auto& shape : shapes) {
    form_headroom = shape.headroom;
    const size_t hdr = shape.header.size();
    for (size_t body : bodies) {
      // One buffer; a cut on the first block boundary, one inside a block that moves with the length, one near the
      // end; and for one length a cut at every offset of the first two blocks.
      std::vector<std::vector<size_t>> cut_sets{{}};
      std::vector<size_t> offsets{16, 1 + body % 31};
      if (body == 40)
        for (size_t c = 1; c < 32; ++c) offsets.push_back(c);
      if (body > 40) offsets.push_back(body - 17);
      for (size_t c : offsets)
        if (c < body) cut_sets.push_back({hdr + c});
      for (const std::vector<size_t>& cuts : cut_sets) {
        SCOPED_TRACE("header " + std::to_string(hdr) + ", body " + std::to_string(body) + ", cut " +
                     (cuts.empty() ? std::string("none") : std::to_string(cuts[0] - hdr)));
        const std::vector<UCHAR> plain = Concat(shape.header, Payload(body, (UCHAR)(body * 3)));
        ++pn;
        ASSERT_TRUE(aes_pair_impl_select(AES_PAIR_PORTABLE));
        const std::vector<UCHAR> by_portable = Seal(plain, pn, cuts);
        ASSERT_TRUE(aes_pair_impl_select(AES_PAIR_VECTOR));
        const std::vector<UCHAR> by_vector = Seal(plain, pn, cuts);
        ASSERT_EQ(ToHex(by_vector), ToHex(by_portable));
        std::vector<size_t> rx_cuts;
        for (size_t c : cuts) rx_cuts.push_back(c + CCMP_HEADER_LEN);
        ASSERT_EQ(ToHex(Open(by_vector, rx_cuts, (int)hdr)), ToHex(plain));
        if (!cuts.empty() || (body > 64 && body != 1501)) continue;  // tampering once per length class
        // A flipped bit anywhere the MIC covers: address 1 (AAD), the PN (nonce), first / last body byte, the MIC.
        std::vector<size_t> spots{4, hdr, by_vector.size() - 1, by_vector.size() - CCMP_MIC_LEN};
        if (body > 0) {
          spots.push_back(hdr + CCMP_HEADER_LEN);
          spots.push_back(by_vector.size() - CCMP_MIC_LEN - 1);
        }
        for (aes_pair_impl impl : {AES_PAIR_VECTOR, AES_PAIR_PORTABLE}) {
          ASSERT_TRUE(aes_pair_impl_select(impl));
          for (size_t at : spots) {
            std::vector<UCHAR> bad = by_vector;
            bad[at] ^= 0x10;
            EXPECT_TRUE(Open(bad, rx_cuts, (int)hdr).empty()) << "flipped byte " << at << ", form " << impl;
          }
        }
      }
    }
  }
}

}  // namespace
